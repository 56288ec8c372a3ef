/*
 * Tests the tray status item: the pure functions that choose the menu title and icon for a setup
 * phase, the feedback mail link, and the StatusItem menu and icon wired to a DictationController
 * and a TranscriptionService from DictationFixture. The fixture builds a status item over the
 * shared controller and service and reads its menu as the user sees it. Tests that need a setup in
 * progress build their own TranscriptionService on a scripted provider and a fresh StatusItem
 * observing it. Tests that change the model setting set it back to base.en at the end.
 */
#include "support/DictationFixture.h"

#include "StatusItem/FeedbackMail.h"
#include "StatusItem/StatusAppearance.h"
#include "StatusItem/StatusItem.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

namespace {

// The download percentage is rounded down, so 0.427 shows 42% and 0.999 shows 99%; a failure shows
// its own message.
TEST(StatusAppearanceTest, MenuStatusTitlePerSetupPhase)
{
    const struct {
        SetupPhase phase;
        double progress;
        const char* title;
    } cases[] = {
        {SetupPhase::idle, 0.0, "Preparing…"},
        {SetupPhase::downloading, 0.0, "⬇︎ Downloading model… 0%"},
        {SetupPhase::downloading, 0.427, "⬇︎ Downloading model… 42%"},
        {SetupPhase::downloading, 0.999, "⬇︎ Downloading model… 99%"},
        {SetupPhase::downloading, 1.0, "⬇︎ Downloading model… 100%"},
        {SetupPhase::loading, 1.0, "⚙︎ Loading model…"},
        {SetupPhase::ready, 1.0, "● Ready"},
        {SetupPhase::failure("Could not reach the model hub"), 0.3, "⚠︎ Could not reach the model hub"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusMenuTitle(c.phase, c.progress), QString::fromUtf8(c.title)) << c.title;
}

// All three setup phases share one symbol; only ready with recording on picks the recording
// symbol, the one case here that sets its third field.
TEST(StatusAppearanceTest, SymbolPerSetupPhaseAndRecordingState)
{
    const StatusSymbol settingUp{"arrow.down.circle", "Setting up…"};
    const StatusSymbol ready{"mic.fill", "Murlo"};
    const StatusSymbol recording{"mic.circle.fill", "Recording", true};
    const struct {
        SetupPhase phase;
        bool isRecording;
        StatusSymbol symbol;
    } cases[] = {
        {SetupPhase::idle, false, settingUp},
        {SetupPhase::downloading, false, settingUp},
        {SetupPhase::loading, false, settingUp},
        {SetupPhase::ready, false, ready},
        {SetupPhase::failure("x"), false, {"exclamationmark.triangle", "Setup failed"}},
        {SetupPhase::ready, true, recording},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusSymbol(c.phase, c.isRecording), c.symbol) << c.symbol.name.toStdString();
}

TEST(FeedbackMailTest, LinkCarriesVersionBuildSystemAndModel)
{
    const FeedbackMail mail{"1.2", "7", "Debian GNU/Linux 12 (bookworm)", "base.en"};
    // The body is two empty lines, a dash separator, then app version with build, system and
    // model, one per line.
    EXPECT_EQ(mail.body(), "\n\n———\nMurlo 1.2 (7)\nDebian GNU/Linux 12 (bookworm)\nModel: base.en");
    EXPECT_EQ(mail.link().toEncoded(),
              "mailto:feedback@murlo.example.org?subject=Murlo%20Feedback&body=%0A%0A%E2%80%94%E2%80%94%E2%80%94"
              "%0AMurlo%201.2%20(7)%0ADebian%20GNU/Linux%2012%20(bookworm)%0AModel:%20base.en");

    const FeedbackMail unknown{"", "7", "Debian GNU/Linux 12 (bookworm)", "base.en"};
    // An empty version appears as "?".
    EXPECT_TRUE(unknown.body().contains("\nMurlo ? (7)\n"));

    // A hand-edited model name cannot add fields to the mail.
    const FeedbackMail edited{"1.2", "7", "Linux", "x&cc=someone@example.org"};
    // "&" and "=" are percent-encoded, so the text stays inside the body field instead of starting
    // a cc field.
    EXPECT_TRUE(edited.link().toEncoded().endsWith("Model:%20x%26cc%3Dsomeone@example.org"));
}

class StatusItemTest : public DictationFixture {
protected:
    // Builds the tray icon and its menu before any test body runs.
    StatusItemTest() { item.setupStatusItem(); }

    // Each entry as "title [shortcut]", separators as "---", disabled entries in parentheses.
    QStringList menuEntries() const
    {
        QStringList entries;
        for (const QAction* action : item.menu()->actions()) {
            // Hidden entries are skipped, which is why the retry entry does not appear while setup
            // is ready.
            if (!action->isVisible())
                continue;
            QString entry = action->isSeparator() ? QStringLiteral("---") : displayed(action->text());
            // A shortcut is listed only if it is also shown in the context menu.
            if (!action->shortcut().isEmpty() && action->isShortcutVisibleInContextMenu())
                entry += " [" + action->shortcut().toString(QKeySequence::NativeText) + "]";
            entries << (action->isEnabled() ? entry : "(" + entry + ")");
        }
        return entries;
    }

    // A menu title as the user reads it: "&&" shows one ampersand.
    static QString displayed(QString title) { return title.replace("&&", "&"); }

    // Returns the first entry whose displayed title matches, or nullptr if none does.
    QAction* action(const QString& text) const
    {
        for (QAction* each : item.menu()->actions()) {
            if (displayed(each->text()) == text)
                return each;
        }
        return nullptr;
    }

    // Initialized after the DictationFixture base, so controller and transcription already exist.
    StatusItem item{controller, transcription};
};

TEST_F(StatusItemTest, MenuHoldsItsItemsInOrderWithTheirShortcuts)
{
    // The first entry is the status title, shown but disabled.
    EXPECT_EQ(menuEntries(), (QStringList{"(● Ready)", "---", "Start Recording", "---", "Setup & Permissions…",
                                          "Settings... [Ctrl+,]", "Send Feedback…", "---", "Quit Murlo [Ctrl+Q]"}));
    EXPECT_EQ(item.trayIcon()->toolTip(), "Murlo");

    const struct {
        const char* title;
        void (StatusItem::*signal)();
    } choices[] = {
        {"Setup & Permissions…", &StatusItem::setupWindowRequested},
        {"Settings...", &StatusItem::settingsRequested},
        {"Send Feedback…", &StatusItem::feedbackRequested},
        {"Quit Murlo", &StatusItem::quitRequested},
    };
    for (const auto& choice : choices) {
        // A fresh spy per choice, so each count covers only the entry just triggered.
        QSignalSpy spy(&item, choice.signal);
        action(choice.title)->trigger();
        EXPECT_EQ(spy.count(), 1) << choice.title;
    }
}

TEST_F(StatusItemTest, LeftClickAndTheRecordItemToggleRecordingAndTheIconFollows)
{
    QObject::connect(&item, &StatusItem::recordingToggled, &controller, &DictationController::toggleRecording);
    // Trigger is a plain left click; it toggles recording through the connection above.
    emit item.trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitFor([&] { return controller.isRecording(); }));
    EXPECT_EQ(item.trayIcon()->toolTip(), "Recording");
    // Emitting aboutToShow lets the menu refresh the record entry's title before it is looked up.
    emit item.menu()->aboutToShow();
    EXPECT_EQ(action("Stop Recording") != nullptr, true);

    // A context activation opens the menu; nothing else.
    emit item.trayIcon()->activated(QSystemTrayIcon::Context);  // the menu opens; nothing else
    EXPECT_TRUE(controller.isRecording());

    action("Stop Recording")->trigger();
    EXPECT_FALSE(controller.isRecording());
    EXPECT_EQ(item.trayIcon()->toolTip(), "Murlo");
    EXPECT_NE(action("Start Recording"), nullptr);
    // Recording is stopped, so the fixture waits for the controller to settle before teardown.
    ASSERT_TRUE(waitForIdle());
}

TEST_F(StatusItemTest, StatusFollowsTheModelSetupFromPreparingToReady)
{
    ScriptedSpeechEngineProvider* downloads = nullptr;
    // scriptedProvider hands back the fake through the pointer argument so the test can script it.
    TranscriptionService setup(scriptedProvider(downloads));
    downloads->holdDownload = true;
    downloads->progressSteps = {0.1, 0.427};
    AppSettings::shared().setWhisperModel("tiny.en");  // not in the cache yet
    StatusItem fresh(controller, setup);
    fresh.setupStatusItem();
    fresh.observeSetupState();
    // Before setup starts the phase is idle, which shows "Preparing…".
    EXPECT_EQ(fresh.menu()->actions().first()->text(), "Preparing…");
    EXPECT_EQ(fresh.trayIcon()->toolTip(), "Setting up…");

    setup.initialize();
    // The second progress step, 0.427, is shown rounded down to 42% while the download is held.
    ASSERT_TRUE(waitFor([&] { return fresh.menu()->actions().first()->text() == "⬇︎ Downloading model… 42%"; }));
    downloads->holdDownload = false;
    ASSERT_TRUE(waitFor([&] { return fresh.menu()->actions().first()->text() == "● Ready"; }));
    EXPECT_EQ(fresh.trayIcon()->toolTip(), "Murlo");
    // Restores the model setting for the tests that follow.
    AppSettings::shared().setWhisperModel("base.en");
}

TEST_F(StatusItemTest, FailedSetupOffersARetry)
{
    ScriptedSpeechEngineProvider* downloads = nullptr;
    TranscriptionService setup(scriptedProvider(downloads));
    downloads->downloadError = "Cannot reach the model hub";
    AppSettings::shared().setWhisperModel("medium");  // not in the cache
    StatusItem failing(controller, setup);
    failing.setupStatusItem();
    failing.observeSetupState();
    setup.initialize();
    ASSERT_TRUE(
        waitFor([&] { return failing.menu()->actions().first()->text() == "⚠︎ Cannot reach the model hub"; }));
    EXPECT_EQ(failing.trayIcon()->toolTip(), "Setup failed");
    // The retry entry sits just below the status title and is visible only once setup has failed.
    QAction* retry = failing.menu()->actions().at(1);
    EXPECT_TRUE(retry->isVisible());
    QSignalSpy retried(&failing, &StatusItem::retryRequested);
    retry->trigger();
    EXPECT_EQ(retried.count(), 1);
    AppSettings::shared().setWhisperModel("base.en");
}

}  // namespace
