/*
 * Tests the app delegate's launch and menu actions, building the app from the fixture's fakes
 * through the Facilities it is given. The fixture holds the model download open, so a test can
 * inspect the app before setup finishes. The destructor then lets the download finish and waits
 * for the ready phase before the fakes are destroyed.
 */
#include "support/DictationFixture.h"

#include "fakes/RecordingHotKeyFacility.h"
#include "fakes/ScriptedSpeechSynthesizer.h"

#include "AppDelegate.h"
#include "Core/SingleInstance.h"
#include "Services/HotkeyManager.h"
#include "StatusItem/StatusItem.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/OnboardingWindow.h"

#include <QMenu>

namespace {

// The app built from substitutes, before its launch.
class AppDelegateTest : public DictationFixture {
protected:
    AppDelegateTest()
    {
        // Keeps the first download pending until the destructor lets it go.
        downloads.holdDownload = true;
        AppSettings::shared().setWhisperModel("small.en");  // not in the cache: the launch downloads it
    }
    // A download still held would resume after its service is gone.
    ~AppDelegateTest() override
    {
        held->holdDownload = false;
        // Waiting for the ready phase means no download work is still running when the members are
        // destroyed.
        waitFor([this] { return setup.phase() == SetupPhase::ready; });
        AppSettings::shared().setWhisperModel("base.en");
    }

    // Each factory builds a fresh service from the fixture's fakes; the two trailing insertion
    // callbacks do nothing.
    AppDelegate::Facilities facilities()
    {
        return {
            [] { return std::make_unique<AudioRecorderService>(std::make_unique<ScriptedCaptureEngine>()); },
            [this] {
                return std::make_unique<TextInsertionService>(
                    TextInsertionService::Platform{trust, accessibility, keyboard, pasteboard, clipboardRestore,
                                                   [](int) {}, [](int, std::function<void()>) {}});
            },
            [this] { return std::make_unique<HotkeyManager>(hotKeys); },
            [this] { return std::make_unique<TranscriptionSelfTest>(setup, synthesizer); },
            setup,
            permissions,
            alertSound,
            workspace,
        };
    }

    RecordingHotKeyFacility hotKeys;
    ScriptedSpeechSynthesizer synthesizer;
    // Declared before setup because scriptedProvider(held) stores the provider's address here
    // while setup is built, and downloads, declared after setup, binds to it. Reordering these
    // members would dereference a null pointer.
    ScriptedSpeechEngineProvider* held = nullptr;
    TranscriptionService setup{scriptedProvider(held)};
    ScriptedSpeechEngineProvider& downloads = *held;
};

TEST_F(AppDelegateTest, LaunchShowsTheTrayRegistersTheHotkeyOpensSetupThenStartsTheModel)
{
    AppDelegate app(facilities(), nullptr);
    app.applicationDidFinishLaunching();

    // Everything but the model setup happens within the launch.
    ASSERT_NE(app.statusItem(), nullptr);
    EXPECT_TRUE(app.statusItem()->trayIcon()->isVisible());
    EXPECT_EQ(app.statusItem()->menu()->actions().first()->text(), "Preparing…");
    EXPECT_EQ(hotKeys.registrationsMade, 1);
    ASSERT_NE(app.onboardingWindow(), nullptr);
    EXPECT_TRUE(app.onboardingWindow()->isVisible());
    EXPECT_EQ(app.onboardingWindow()->title(), "Welcome to Murlo");
    // The download starts only after the launch has returned.
    EXPECT_EQ(downloads.downloads, 0);

    ASSERT_TRUE(waitFor([&] { return downloads.downloads == 1; }));
    ASSERT_TRUE(waitFor(
        [&] { return app.statusItem()->menu()->actions().first()->text().startsWith("⬇︎ Downloading model…"); }));

    // The hotkey reaches the controller: not ready yet, so the setup window again.
    app.onboardingWindow()->hide();
    hotKeys.press();
    ASSERT_TRUE(waitFor([&] { return app.onboardingWindow()->isVisible(); }));
    hotKeys.release();
    // The blocked press sounds the alert once.
    EXPECT_EQ(alertSound.plays, 1);
}

TEST_F(AppDelegateTest, SetupWindowIsKeptWhenClosedAndSettingsWindowsComeAsOften)
{
    AppDelegate app(facilities(), nullptr);
    app.applicationDidFinishLaunching();
    OnboardingWindow* first = app.onboardingWindow();
    first->close();
    // Asking for setup again shows the same window object, not a new one.
    emit app.statusItem()->setupWindowRequested();
    EXPECT_EQ(app.onboardingWindow(), first);
    EXPECT_TRUE(first->isVisible());

    const qsizetype before = QGuiApplication::topLevelWindows().size();
    emit app.statusItem()->settingsRequested();
    emit app.statusItem()->settingsRequested();
    QList<QWindow*> settings;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->title() == "Murlo Settings" && window->isVisible())
            settings << window;
    }
    // Each request opens its own settings window.
    ASSERT_EQ(settings.size(), 2);
    EXPECT_EQ(settings.first()->size(), QSize(450, 400));
    settings.first()->close();
    // before was counted ahead of both settings windows, so before + 1 means the closed window is
    // gone, not merely hidden.
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::topLevelWindows().size() == before + 1; }));
}

TEST_F(AppDelegateTest, FeedbackOpensTheMailAndQuitEndsTheEventLoop)
{
    AppDelegate app(facilities(), nullptr);
    app.applicationDidFinishLaunching();
    emit app.statusItem()->feedbackRequested();
    emit app.statusItem()->quitRequested();
    ASSERT_EQ(workspace.calls.size(), 2);
    EXPECT_TRUE(workspace.calls[0].startsWith("openUrl mailto:feedback@murlo.example.org?subject=Murlo"));
    EXPECT_EQ(workspace.calls[1], "terminate");
}

TEST_F(AppDelegateTest, RestartGivesUpTheHotkeyAndTheInstanceBeforeTheSuccessorStarts)
{
    QTemporaryDir folder;
    SingleInstance instance(folder.path());
    ASSERT_TRUE(instance.claim());
    AppDelegate app(facilities(), &instance);
    app.applicationDidFinishLaunching();
    ASSERT_EQ(hotKeys.live.size(), 1u);

    bool hotkeyFree = false;
    bool instanceFree = false;
    // Runs at the point where the successor would start, and records whether the hotkey and the
    // single-instance claim had already been given up by then.
    workspace.whenOpeningNewInstance = [&] {
        hotkeyFree = hotKeys.live.empty();
        instanceFree = SingleInstance(folder.path()).claim();
    };
    permissions.relaunch();
    EXPECT_TRUE(hotkeyFree);
    EXPECT_TRUE(instanceFree);
    // Termination comes after the successor's start and may come later, hence the wait.
    EXPECT_TRUE(waitFor([&] { return workspace.calls.contains("terminate"); }));
}

}  // namespace
