// Murlo as a user runs it: the real binary with a private home on the desktop rig with a tray
// host, the audio rig's virtual microphone as the default source, and the local hub serving a
// synthetic model under the name "tiny.en". Each suite runs in a process of its own.
#include "MurloFixture.h"
#include "support/StatusNotifierMenu.h"
#include "support/X11Facts.h"

#include <QTest>

#include <csignal>

namespace {

using MurloOnStatusNotifierPanel = MurloFixture;
using MurloOnXEmbedTray = MurloFixture;

TEST_F(MurloOnStatusNotifierPanel, SetsUpDictatesFromTheHotkeyAndTheTrayAndQuitsCleanly)
{
    rig.startTrayHost(TrayHost::statusNotifier);
    launch();

    // The tray: one item, its menu in order, the model ready.
    std::optional<StatusNotifierMenu> tray;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (tray = StatusNotifierMenu::of(pid_t(murlo.pid()))).has_value(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray->entries().value(0) == "(● Ready)"; }, 10000))
        << tray->entries().join('\n').toStdString();
    EXPECT_EQ(tray->entries(),
              (QStringList{"(● Ready)", "---", "Start Recording", "---", "Setup & Permissions…",
                           "Settings... [Control+,]", "Send Feedback…", "---", "Quit Murlo [Control+Q]"}));
    EXPECT_EQ(tray->toolTip(), "Murlo");
    const auto icon = drawnTrayIcon(QStringLiteral("murlo-status-notifier-tray.png"));
    ASSERT_TRUE(icon);

    // Push-to-talk into the application in front.
    rig.startTarget();
    const QString first = dictateWithHotkey();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(rig.settledTargetText(), first);

    // A left click on the tray starts a recording, a second one stops it.
    qsizetype from = murlo.lines().size();
    click(*icon, 1);
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->toolTip() == "Recording"; }, 5000));
    // The indicator floats above everything on every workspace and leaves the focus where it was.
    std::optional<WindowFacts> indicator;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return (indicator = windowTitled("Murlo recording indicator")).has_value(); }, 5000));
    if (indicator) {
        EXPECT_EQ(indicator->desktop, 0xFFFFFFFFul);
        EXPECT_TRUE(indicator->states.contains("_NET_WM_STATE_ABOVE")) << indicator->states.join(' ').toStdString();
        EXPECT_FALSE(indicator->acceptsFocus);
    }
    EXPECT_EQ(activeWindowName(), "Murlo target");
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->entries().value(2) == "Stop Recording"; }, 5000));
    screenshot(QStringLiteral("murlo-status-notifier-recording.png"));
    EXPECT_TRUE(microphone.play(speech));
    click(*icon, 1);
    const QString second = finalTextFrom(from);
    EXPECT_EQ(rig.settledTargetText(), first + second);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !windowTitled("Murlo recording indicator"); }, 5000));

    // The menu as the panel draws it.
    QTest::qWait(1000);
    click(*icon, 3);
    QTest::qWait(500);
    screenshot(QStringLiteral("murlo-status-notifier-menu.png"));
    ASSERT_EQ(rig.run({"xdotool", "key", "Escape"}), 0);

    // A second murlo hands over to this one and leaves.
    {
        MurloProcess again;
        again.start();
        EXPECT_EQ(again.waitForExit(), 0);
        EXPECT_TRUE(again.lines().contains("Murlo is already running: showing its setup window."));
        EXPECT_EQ(StatusNotifierMenu::registeredItemsOf(pid_t(again.pid())), 0);
    }
    EXPECT_EQ(StatusNotifierMenu::registeredItemsOf(pid_t(murlo.pid())), 1);
    EXPECT_EQ(rig.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Welcome to Murlo"}), 0);

    // "Quit Murlo" while the hotkey is held: the process ends and the key repeats again.
    from = murlo.lines().size();
    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl+shift+space"}), 0);
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    EXPECT_FALSE(spaceBarRepeats());
    ASSERT_TRUE(tray->choose("Quit Murlo"));
    EXPECT_EQ(murlo.waitForExit(), 0);
    EXPECT_TRUE(spaceBarRepeats());
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
}

TEST_F(MurloOnXEmbedTray, ShowsItsIconAndMenuTogglesFromTheTrayAndEndsOnSigterm)
{
    rig.startTrayHost(TrayHost::xembed);
    rig.startCompositor();
    launch();
    const auto icon = drawnTrayIcon(QStringLiteral("murlo-xembed-tray.png"));
    ASSERT_TRUE(icon);

    rig.startTarget();
    qsizetype from = murlo.lines().size();
    click(*icon, 1);
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    // Under a compositor only the pill is drawn: the desktop shows through the rest of the window,
    // which stands below the icon since a top panel leaves no room above.
    std::optional<WindowFacts> shown;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (shown = windowTitled("Murlo recording indicator")).has_value(); }, 5000));
    EXPECT_GT(shown->geometry.top(), icon->bottom());
    QImage recording;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {  // the compositor paints in its own time
            recording = screenshot(QStringLiteral("murlo-xembed-recording.png"));
            return recording.pixelColor(shown->geometry.center()).lightness() < 60;  // the dark pill
        },
        10000))
        << murlo.lines().mid(from).join('\n').toStdString();
    EXPECT_EQ(recording.pixelColor(shown->geometry.left() + 2, shown->geometry.center().y()),
              recording.pixelColor(10, 790));
    EXPECT_TRUE(microphone.play(speech));
    click(*icon, 1);
    EXPECT_EQ(rig.settledTargetText(), finalTextFrom(from));

    // A click on the indicator stops the recording and leaves the focus with the application.
    from = murlo.lines().size();
    click(*icon, 1);
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    std::optional<WindowFacts> indicator;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (indicator = windowTitled("Murlo recording indicator")).has_value(); }, 5000));
    QTest::qWait(300);
    click(indicator->geometry, 1);
    EXPECT_TRUE(murlo.waitForLine(QStringLiteral("⏹️ Stopping recording..."), from));
    EXPECT_EQ(activeWindowName(), "Murlo target");
    murlo.waitForLine(QStringLiteral("❌ Transcription failed"), from, std::chrono::seconds(20));  // silence

    click(*icon, 3);
    EXPECT_EQ(rig.run({"xdotool", "search", "--sync", "--onlyvisible", "--pid", QString::number(murlo.pid())}), 0);
    QTest::qWait(300);
    screenshot(QStringLiteral("murlo-xembed-menu.png"));
    ASSERT_EQ(rig.run({"xdotool", "key", "Escape"}), 0);

    from = murlo.lines().size();
    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl+shift+space"}), 0);
    ASSERT_TRUE(murlo.waitForLine(QStringLiteral("🎙️ Recording started..."), from));
    murlo.sendSignal(SIGTERM);
    EXPECT_EQ(murlo.waitForExit(), 0);
    EXPECT_TRUE(spaceBarRepeats());
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
}

}  // namespace
