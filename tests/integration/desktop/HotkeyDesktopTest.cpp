/*
 * Drives HotkeyManager on the rig's X display. Keys typed with xdotool reach the manager only
 * through this process's Qt event loop, so each step pumps events afterwards. One test holds the
 * combination while the server auto-repeats, expecting exactly one press and one release on the
 * main thread, with isHotkeyPressed already updated inside each callback. The other has a second X
 * client grab the combination first, then expects a logged failure and a later successful
 * registration.
 */
#include "DesktopRig.h"
#include "LogCapture.h"

#include "Models/AppSettings.h"
#include "Services/HotkeyManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

// Handles this process's events for a while (the hot key's X events arrive through them).
void processEventsFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // Each processEvents call is capped at 10 ms, so the loop overshoots the deadline by at most
    // about that much.
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class HotkeyDesktopTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Fixed before each test so registration uses the combination that the expected log lines
        // and the xdotool keys below both name.
        AppSettings::shared().setHotkeyKeyCode(49);
        AppSettings::shared().setHotkeyModifiers(768);
    }
    DesktopRig& rig = desktopRig();
};

TEST_F(HotkeyDesktopTest, HeldCombinationGivesOnePressAndOneReleaseOnTheMainThread)
{
    HotkeyManager manager;
    QStringList seen;
    manager.onHotkeyPressed = [&] {
        seen << QStringLiteral("pressed main=%1 flag=%2")
                    .arg(QThread::currentThread() == qApp->thread())
                    .arg(manager.isHotkeyPressed());
    };
    manager.onHotkeyReleased = [&] {
        seen << QStringLiteral("released main=%1 flag=%2")
                    .arg(QThread::currentThread() == qApp->thread())
                    .arg(manager.isHotkeyPressed());
    };
    {
        LogCapture log;
        manager.registerHotkey();
        EXPECT_EQ(log.lines(), QStringList{"Hotkey registered: Space with modifiers: Ctrl+Shift"});
    }

    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl+shift+space"}), 0);
    processEventsFor(1000);  // held: the server repeats the key meanwhile
    EXPECT_TRUE(manager.isHotkeyPressed());
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
    processEventsFor(200);
    EXPECT_FALSE(manager.isHotkeyPressed());
    EXPECT_EQ(seen, (QStringList{"pressed main=1 flag=1", "released main=1 flag=0"}));
}

TEST_F(HotkeyDesktopTest, CombinationGrabbedByAnotherClientIsLoggedAndSurvived)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode space = XKeysymToKeycode(other, XK_space);
    XGrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XSync waits until the server has applied the grab, so the manager's own attempt is sure to
    // collide with it.
    XSync(other, False);

    HotkeyManager manager;
    LogCapture log;
    manager.registerHotkey();
    EXPECT_EQ(log.lines(), QStringList{"❌ Failed to register hotkey: Ctrl+Shift+Space is already grabbed by another client"});
    XCloseDisplay(other);

    // The facility is still usable once the other client has let go.
    LogCapture again;
    manager.registerHotkey();
    EXPECT_EQ(again.lines(), QStringList{"Hotkey registered: Space with modifiers: Ctrl+Shift"});
}

}  // namespace
