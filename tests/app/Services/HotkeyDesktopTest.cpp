/*
 * Exercises HotkeyManager against a real X server: xdotool presses and releases the combination
 * while the test spins the Qt event loop, through which the hot key's X events arrive. Helpers
 * probe server state over their own Xlib connections, checking whether the keyboard can still be
 * grabbed and whether a key auto-repeats. Each test starts from key code 49 with modifiers 768,
 * which the manager logs as Space with Ctrl+Shift. The tests check one press and one release for a
 * held combination, the retry of a grab another client holds, and auto-repeat being turned off
 * while held and restored afterwards.
 */
#include "support/DesktopRig.h"
#include "support/LogCapture.h"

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
    // Processes events in slices of up to 10 ms until the deadline, so the loop can overrun it by
    // about one slice.
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Nobody holds a grab of the keyboard: every key event goes to the focused window.
bool keyboardIsFree()
{
    Display* display = XOpenDisplay(nullptr);
    // The grab succeeds only if no other client holds an active keyboard grab. XCloseDisplay ends
    // the probe's own grab, so it leaves nothing behind.
    const bool free =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime)
        == GrabSuccess;
    XCloseDisplay(display);
    return free;
}

class HotkeyDesktopTest : public testing::Test {
protected:
    void SetUp() override
    {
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
    EXPECT_TRUE(keyboardIsFree()) << "a repeated press took the keyboard again";
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
    processEventsFor(200);
    EXPECT_FALSE(manager.isHotkeyPressed());
    // Exactly one press and one release despite the server's repeats, both on the main thread. The
    // flag is already set when the press callback runs and already cleared for the release.
    EXPECT_EQ(seen, (QStringList{"pressed main=1 flag=1", "released main=1 flag=0"}));
}

// Log lines written while the event loop runs, until one has come or 10 s have passed.
QStringList firstLogLines()
{
    QStringList lines;
    QElapsedTimer timer;
    timer.start();
    // Each 20 ms slice gets a fresh capture. The result is the lines of the first slice that
    // logged anything, or an empty list after 10 s.
    while (lines.isEmpty() && timer.elapsed() < 10000) {
        LogCapture slice;
        processEventsFor(20);
        lines = slice.lines();
    }
    return lines;
}

// At a relaunch the old instance may still hold the grab while it ends.
TEST_F(HotkeyDesktopTest, CombinationGrabbedByAnotherClientIsRetriedThenReported)
{
    struct Case {
        const char* name;
        bool otherLetsGo;
        QString reported;
    };
    const Case cases[] = {
        {"let go after the first try", true, "Hotkey registered: Space with modifiers: Ctrl+Shift"},
        {"kept", false, "❌ Failed to register hotkey: Ctrl+Shift+Space is already grabbed by another client"},
    };
    for (const Case& c : cases) {
        Display* other = XOpenDisplay(nullptr);
        ASSERT_NE(other, nullptr);
        const KeyCode space = XKeysymToKeycode(other, XK_space);
        // A second connection grabs Ctrl+Shift+Space on the root window, so the manager's own grab
        // is refused.
        XGrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);

        HotkeyManager manager;
        {
            LogCapture first;
            manager.registerHotkey();
            // The first refusal is not logged at once, because the manager keeps trying.
            EXPECT_EQ(first.lines(), QStringList{}) << c.name << ": reported before retrying";
        }
        // Closing the other connection releases its grab, so a retry can succeed. In the kept case
        // the connection stays open until the failure has been logged.
        if (c.otherLetsGo)
            XCloseDisplay(other);
        EXPECT_EQ(firstLogLines(), QStringList{c.reported}) << c.name;
        if (!c.otherLetsGo)
            XCloseDisplay(other);
    }
}

bool autoRepeats(KeySym keysym)
{
    Display* display = XOpenDisplay(nullptr);
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    XKeyboardState state;
    XGetKeyboardControl(display, &state);
    XCloseDisplay(display);
    // auto_repeats holds one bit per keycode, eight per byte. For example, keycode 65 is bit 1 of
    // byte 8.
    return state.auto_repeats[keycode / 8] & (1 << (keycode % 8));
}

TEST_F(HotkeyDesktopTest, KeyRepeatsAgainAfterItsReleaseAndAfterAnInstanceThatDiedHoldingIt)
{
    // What an instance killed while the key was held leaves behind: the server keeps it.
    Display* display = XOpenDisplay(nullptr);
    XKeyboardControl control{};
    control.key = XKeysymToKeycode(display, XK_space);
    control.auto_repeat_mode = AutoRepeatModeOff;
    // Turns off auto-repeat for the space keycode alone, leaving every other key as it was.
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    XCloseDisplay(display);
    ASSERT_FALSE(autoRepeats(XK_space));

    HotkeyManager manager;
    manager.registerHotkey();
    EXPECT_TRUE(autoRepeats(XK_space)) << "the next grab resets it";

    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl+shift+space"}), 0);
    // Polls in 10 ms slices for up to about five seconds until the press arrives.
    for (int i = 0; i < 500 && !manager.isHotkeyPressed(); ++i)
        processEventsFor(10);
    ASSERT_TRUE(manager.isHotkeyPressed());
    EXPECT_FALSE(autoRepeats(XK_space)) << "held: its repeats would reach the focused window";
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
    for (int i = 0; i < 500 && manager.isHotkeyPressed(); ++i)
        processEventsFor(10);
    ASSERT_FALSE(manager.isHotkeyPressed());
    // Releasing the combination restores the key's auto-repeat.
    EXPECT_TRUE(autoRepeats(XK_space));
}

}  // namespace
