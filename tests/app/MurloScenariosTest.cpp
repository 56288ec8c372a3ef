// Murlo in every mode and through its failures, as a user meets them. Each suite runs in a process
// of its own; a suite keeps one murlo running through its scenarios.
#include "MurloFixture.h"
#include "support/StatusNotifierMenu.h"
#include "support/X11Facts.h"

#include "Models/AppSettings.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUrl>

namespace {

using FirstLaunch = MurloFixture;
using DownloadCut = MurloFixture;
using DictationModes = MurloFixture;
using WithoutXTest = MurloFixture;

// Switches the session's accessibility bus, as the desktop's settings do.
void setAccessibilityBus(bool enabled)
{
    // Set goes through the standard properties interface of the accessibility bus object on the
    // session bus; the reply is not inspected.
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.freedesktop.DBus.Properties"));
    // The property value travels as a D-Bus variant, so the bool is wrapped in QDBusVariant rather
    // than passed bare.
    status.call(QStringLiteral("Set"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                QVariant::fromValue(QDBusVariant(enabled)));
}

QString encoded(const QString& text)
{
    // Lets text with spaces, quotes or angle brackets travel as one space-separated word of a
    // target command; "the user's own words" becomes "the%20user%27s%20own%20words".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

TEST_F(FirstLaunch, ShowsSetupAndDownloadProgressThenClosesSetupThroughItsMainButton)
{
    // The tray host comes up before murlo starts, and the download comes from the hub's "slow"
    // endpoint; up to 120 s is allowed for the model to load.
    rig.startTrayHost(TrayHost::statusNotifier);
    // Set in this process's environment before start() launches murlo.
    qputenv("HF_ENDPOINT", hub.endpoint("slow").toUtf8());
    murlo.start();
    std::optional<StatusNotifierMenu> tray;
    // The lambda reassigns tray on each poll, so once murlo's item shows up the found menu stays
    // in tray for the later checks.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (tray = StatusNotifierMenu::of(pid_t(murlo.pid()))).has_value(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return windowTitled("Welcome to Murlo").has_value(); }, 10000));
    // The first entry is the status line; only its prefix is compared because the progress text
    // after it changes, and on failure every entry is printed.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return tray->entries().value(0).startsWith("(⬇︎ Downloading model… "); }, 20000))
        << tray->entries().join('\n').toStdString();
    screenshot(QStringLiteral("first-launch-downloading.png"));
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("✅ Ambrel initialized successfully"), 0, std::chrono::seconds(120)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->entries().value(0) == "(● Ready)"; }, 10000));

    // Everything granted and ready: the main button is the window's default, Return presses it.
    ASSERT_EQ(rig.run({"xdotool", "search", "--name", "Welcome to Murlo", "windowactivate", "--sync"}), 0);
    ASSERT_EQ(rig.run({"xdotool", "key", "Return"}), 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return !windowTitled("Welcome to Murlo").has_value(); }, 5000));
}

TEST_F(DownloadCut, FailedSetupSaysWhyInTheTrayAndRetryResumesIt)
{
    rig.startTrayHost(TrayHost::statusNotifier);
    // Gives the endpoint a byte count just past half the served model; a 75,000-byte file gives
    // "cut-38500".
    const qint64 size = QFileInfo(served.filePath("ggml-tiny.en.bin")).size();
    qputenv("HF_ENDPOINT", hub.endpoint(QStringLiteral("cut-%1").arg(size / 2 + 1000)).toUtf8());
    murlo.start();
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("❌ Failed to initialize Ambrel: ")));
    std::optional<StatusNotifierMenu> tray;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (tray = StatusNotifierMenu::of(pid_t(murlo.pid()))).has_value(); }, 10000));
    // "(⚠︎ " opens the failure status, and the reason that follows must mention the interruption.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->entries().value(0).startsWith("(⚠︎ "); }, 5000));
    EXPECT_TRUE(tray->entries().value(0).contains("interrupted")) << tray->entries().value(0).toStdString();
    EXPECT_EQ(tray->toolTip(), "Setup failed");

    // After the retry the model must load, and a full dictation into the default target proves it
    // is usable.
    ASSERT_TRUE(tray->choose("Retry Setup"));
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("✅ Ambrel initialized successfully")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->entries().value(0) == "(● Ready)"; }, 10000));
    rig.startTarget();
    const QString text = dictateWithHotkey();
    EXPECT_EQ(rig.settledTargetText(), text);
}

// One murlo serves every block, so each block restores push-to-talk on and live mode off, and
// lines are searched only from that block's `from`.
TEST_F(DictationModes, EveryModeAndEveryInsertionPathEndsWithTheFinalText)
{
    AppSettings& settings = AppSettings::shared();
    settings.setLiveMode(LiveMode::off);
    settings.setUsePushToTalk(true);
    launch();

    {
        SCOPED_TRACE("push-to-talk into a GTK entry");
        rig.startTarget({QStringLiteral("/usr/bin/python3"), QStringLiteral(GTK_TARGET_PATH)});
        const QString text = dictateWithHotkey();
        EXPECT_EQ(rig.settledTargetText(), text);
    }
    {
        SCOPED_TRACE("an entry that exposes no text: typed");
        // NO_AT_BRIDGE=1 keeps this GTK entry off the accessibility bus, so the text can only
        // arrive by typing, which the log since `from` must confirm.
        rig.startTarget({QStringLiteral("env"), QStringLiteral("NO_AT_BRIDGE=1"), QStringLiteral("/usr/bin/python3"),
                         QStringLiteral(GTK_TARGET_PATH)});
        const qsizetype from = murlo.lines().size();
        const QString text = dictateWithHotkey();
        EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(1000)), text);
        EXPECT_TRUE(murlo.lines().mid(from).contains("✅ Text inserted via synthesized typing"));
    }

    rig.startTarget();
    // The toggle and preview blocks write into the same default target without a reset, so their
    // texts pile up here in order.
    QString expected;
    {
        SCOPED_TRACE("toggle mode: press to start, press to stop");
        settings.setUsePushToTalk(false);
        const qsizetype from = murlo.lines().size();
        // The same key press starts and, below, stops the recording once push-to-talk is off.
        ASSERT_EQ(rig.run({"xdotool", "key", "ctrl+shift+space"}), 0);
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
        EXPECT_TRUE(microphone.play(speech));
        ASSERT_EQ(rig.run({"xdotool", "key", "ctrl+shift+space"}), 0);
        expected += finalTextFrom(from);
        EXPECT_EQ(rig.settledTargetText(), expected);
        settings.setUsePushToTalk(true);
    }
    {
        SCOPED_TRACE("preview: the caption shows in the indicator, the text arrives once");
        settings.setLiveMode(LiveMode::preview);
        // With a one-second interval a live transcript line must show up while the hotkey is still
        // held.
        settings.setLiveTranscriptionInterval(1.0);
        const qsizetype from = murlo.lines().size();
        holdHotkey();
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
        EXPECT_TRUE(microphone.play(speech));
        EXPECT_TRUE(murlo.waitForLine(QStringLiteral("📝 Live transcript: "), from));
        EXPECT_TRUE(QTest::qWaitFor(
            [] {
                const auto indicator = windowTitled("Murlo recording indicator");
                return indicator && indicator->geometry.height() > 80;  // grown to hold the caption
            },
            5000));
        screenshot(QStringLiteral("preview-caption.png"));
        releaseHotkey();
        expected += finalTextFrom(from);
        EXPECT_EQ(rig.settledTargetText(), expected);
    }
    {
        SCOPED_TRACE("live typing: typed while speaking, the final text without stray characters");
        settings.setLiveMode(LiveMode::liveTyping);
        // After "set " with nothing after it the target is compared with this dictation alone, so
        // the command leaves it empty.
        rig.sendToTarget("set ");
        const qsizetype from = murlo.lines().size();
        holdHotkey();
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
        EXPECT_TRUE(microphone.play(speech));
        EXPECT_TRUE(murlo.waitForLine(QStringLiteral("✍️ Live diff: typing tail "), from));
        // Typing while speaking must not move focus away from the target window.
        EXPECT_EQ(activeWindowName(), "Murlo target");
        releaseHotkey();
        const QString text = finalTextFrom(from);
        // Compared as std::string so a mismatch prints both texts, followed by the murlo log since
        // `from`.
        EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(1000)).toStdString(), text.toStdString())
            << murlo.lines().mid(from).join('\n').toStdString();
        settings.setLiveMode(LiveMode::off);
    }
    {
        SCOPED_TRACE("two dictations back to back, the second while the first is transcribed");
        rig.sendToTarget("set ");
        const qsizetype from = murlo.lines().size();
        holdHotkey();
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
        EXPECT_TRUE(microphone.play(speech));
        releaseHotkey();
        // The second dictation starts only after the first one's transcription has begun, so the
        // two overlap.
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🔊 Starting transcription of: murlo_recording_"), from));
        const qsizetype second = murlo.lines().size();
        holdHotkey();
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), second));
        EXPECT_TRUE(microphone.play(speech));
        releaseHotkey();
        const QString first = finalTextFrom(from);
        // Earlier dictations of the same speech have the same final line: look from this one on.
        const qsizetype afterFirst = murlo.lines().indexOf(finalLine + '"' + first + '"', from) + 1;
        const QString later = finalTextFrom(afterFirst);
        // Both texts must arrive, the first before the second.
        EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(1000)), first + later);
    }
    {
        SCOPED_TRACE("accessibility bus off: pasted, and the user's clipboard comes back");
        rig.sendToTarget("set ");
        // The clipboard gets both a plain and an HTML form, so the check below proves both come
        // back.
        rig.sendToTarget("clipboard-set " + encoded("the user's own words") + " "
                         + encoded("<b>the user's own words</b>"));
        ASSERT_TRUE(rig.waitForTarget("clipboard-set"));
        // With the bus off, murlo pastes through the clipboard, and some log line since `from`
        // must mention the clipboard.
        setAccessibilityBus(false);
        const qsizetype from = murlo.lines().size();
        const QString text = dictateWithHotkey();
        EXPECT_EQ(rig.settledTargetText(), text);
        EXPECT_TRUE(murlo.lines().mid(from).filter("clipboard", Qt::CaseInsensitive).size() > 0)
            << murlo.lines().mid(from).join('\n').toStdString();
        QTest::qWait(2500);  // the restore comes after the paste fetched the text, or 2 s on
        rig.sendToTarget("clipboard-dump");
        // The target's reply after "clipboard " must hold both forms exactly as they were set.
        EXPECT_EQ(rig.waitForTarget("clipboard "),
                  "text=" + encoded("the user's own words") + " html=" + encoded("<b>the user's own words</b>"));
        // Switched back on so later blocks run with the bus as at the start.
        setAccessibilityBus(true);
    }
    {
        SCOPED_TRACE("the sound server dies mid-recording: what was said arrives, the next one works");
        rig.sendToTarget("set ");
        const qsizetype from = murlo.lines().size();
        holdHotkey();
        ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
        EXPECT_TRUE(microphone.play(speech));
        // The sound server is killed after the speech but before the release.
        microphone.kill();
        const QString text = finalTextFrom(from);  // without a release
        releaseHotkey();
        EXPECT_EQ(rig.settledTargetText(), text);
        // An empty string from start() means the sound server is back; a second dictation then has
        // to work.
        ASSERT_EQ(microphone.start(), QString());
        rig.sendToTarget("set ");
        const QString next = dictateWithHotkey();
        EXPECT_EQ(rig.settledTargetText(), next);
    }
}

// The second display lacks XTEST, so murlo cannot post the paste key and must leave the text on
// the clipboard.
TEST_F(WithoutXTest, TheTextStaysOnTheClipboardAndTheLogSaysToPasteIt)
{
    // No keystroke can be posted on this display; the tray item answers through the session's
    // panel, on the rig's own display.
    rig.startTrayHost(TrayHost::statusNotifier);
    // "-extension XTEST" starts the second X server with XTEST disabled, and murlo is pointed at
    // that display.
    const QString display = rig.startSecondDisplay({QStringLiteral("-extension"), QStringLiteral("XTEST")});
    murlo.setEnvironment(QStringLiteral("DISPLAY"), display);
    launch();
    std::optional<StatusNotifierMenu> tray;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (tray = StatusNotifierMenu::of(pid_t(murlo.pid()))).has_value(); }, 10000));

    const qsizetype from = murlo.lines().size();
    // Each activation toggles recording: this first one starts it and the next one stops it.
    ASSERT_TRUE(tray->activate());
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    EXPECT_TRUE(microphone.play(speech));
    ASSERT_TRUE(tray->activate());
    const QString text = finalTextFrom(from);
    EXPECT_TRUE(murlo.waitForLine(
        QStringLiteral("⚠️ Cannot post the paste keystroke: the text is on the clipboard, paste it with Ctrl+V"),
        from));
    QTest::qWait(2500);  // no restore comes to take it away
    QProcess clipboard;
    // Reads the clipboard on the same display murlo used, since each X display has its own
    // clipboard.
    clipboard.start(QStringLiteral("xclip"), {QStringLiteral("-display"), display, QStringLiteral("-selection"),
                                              QStringLiteral("clipboard"), QStringLiteral("-o")});
    ASSERT_TRUE(clipboard.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(clipboard.readAllStandardOutput()), text);
}

}  // namespace
