/*
 * Unit tests for HotkeyManager over RecordingHotKeyFacility, a fake that keeps current
 * registrations in live, counts registrationsMade, refuses grabs while failWith is set and
 * triggers stored callbacks through press and release. The helper registerWith writes a key code
 * and modifiers to the shared settings, registers the hot key and returns what was logged. The
 * cases cover key and modifier conversion, rejection of unknown codes, and replacement on
 * re-registration. They also cover removal on unregister or destruction, retries of a refused
 * grab, and press and release reaching the callbacks on the event loop.
 */
#include "support/LogCapture.h"
#include "fakes/RecordingHotKeyFacility.h"

#include "Models/AppSettings.h"
#include "Services/HotkeyManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class HotkeyManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppSettings::shared().setHotkeyKeyCode(49);
        AppSettings::shared().setHotkeyModifiers(768);
    }

    // Settings are written first because registerHotkey takes the key and modifiers from
    // AppSettings. The capture holds only the lines of this one call.
    QStringList registerWith(qint64 keyCode, qint64 modifiers)
    {
        AppSettings::shared().setHotkeyKeyCode(keyCode);
        AppSettings::shared().setHotkeyModifiers(modifiers);
        LogCapture log;
        manager.registerHotkey();
        return log.lines();
    }

    RecordingHotKeyFacility facility;
    // Declared after facility, so the facility is built before and destroyed after the manager it
    // is given to.
    HotkeyManager manager{facility};
};

TEST_F(HotkeyManagerTest, DefaultsRegisterSpaceWithCommandAndShift)
{
    const QStringList log = registerWith(49, 768);
    ASSERT_EQ(facility.live.size(), 1u);
    EXPECT_EQ(facility.live[0]->key, Key::space);
    EXPECT_EQ(facility.live[0]->modifiers, ModifierFlag::command | ModifierFlag::shift);
    // 768 is 0x100 | 0x200, which the modifier cases below map to 0x100000 and 0x20000. Together
    // they log as mods0x120000.
    EXPECT_EQ(log, QStringList{"Hotkey registered: key49 with modifiers: mods0x120000"});
}

TEST_F(HotkeyManagerTest, EveryCodeOfTheTableIsAcceptedAsItsKey)
{
    const int accepted[] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   9,   11,  12,  13,  14,  15,  16,  17,  31,  32,
                            34, 35, 37, 38, 40, 45, 46, 18,  19,  20,  21,  22,  23,  25,  26,  28,  29,  36,  48,
                            49, 51, 53, 96, 97, 98, 99, 100, 101, 103, 109, 111, 118, 120, 122, 123, 124, 125, 126};
    // Each of the 57 codes must become the Key with the same numeric value.
    ASSERT_EQ(std::size(accepted), 57u);
    for (int code : accepted) {
        const auto key = HotkeyManager::carbonKeyCodeToKey(code);
        ASSERT_TRUE(key) << code;
        EXPECT_EQ(static_cast<int>(*key), code);
    }
}

TEST_F(HotkeyManagerTest, RejectedCodeIsLoggedAndLeavesNothingRegistered)
{
    // punctuation, ISO section, modifiers, keypad, F13 and up, beyond the table, negative
    const qint64 rejected[] = {10, 24, 27, 30, 33, 39, 41, 42, 43,  44,  47,  50,  54,     55, 56,
                               58, 59, 63, 65, 67, 76, 82, 92, 105, 106, 127, 128, 100000, -1, -49};
    // A valid registration comes first, so each rejection must also remove what was registered
    // before it.
    registerWith(49, 768);
    for (qint64 code : rejected) {
        const QStringList log = registerWith(code, 768);
        // The log line quotes the code as given, including negatives and values past the table.
        EXPECT_EQ(log, QStringList{QStringLiteral("Failed to convert key code: %1").arg(code)});
        EXPECT_TRUE(facility.live.empty()) << code;
    }
}

TEST_F(HotkeyManagerTest, ModifierBitsConvertToFlagsAndStrayBitsAreDropped)
{
    struct Case {
        qint64 carbon;
        ModifierFlags flags;
    };
    // 0x1A00 is 0x1000 | 0x800 | 0x200, and each of those bits maps to its own flag. Adding 0x400
    // changes nothing, and 0x400 | 0x1 | 0x2000 maps to no flag at all.
    const Case cases[] = {
        {0x1A00, 0x40000 | 0x80000 | 0x20000},
        {0x1A00 | 0x400, 0x40000 | 0x80000 | 0x20000},
        {0x100, 0x100000},
        {0x400 | 0x1 | 0x2000, 0},
        {0, 0},
    };
    for (const Case& c : cases) {
        // Key code 0 is in the accepted table, so only the modifiers vary between cases.
        registerWith(0, c.carbon);
        ASSERT_EQ(facility.live.size(), 1u);
        EXPECT_EQ(facility.live[0]->modifiers, c.flags) << c.carbon;
    }
}

TEST_F(HotkeyManagerTest, RegisteringTwiceLeavesOneRegistration)
{
    registerWith(49, 768);
    registerWith(49, 768);
    // Both calls reach the facility, but the first registration is ended before the second,
    // leaving one live.
    EXPECT_EQ(facility.registrationsMade, 2);
    EXPECT_EQ(facility.live.size(), 1u);
}

TEST_F(HotkeyManagerTest, UnregisterAndDestructionEndTheRegistration)
{
    registerWith(49, 768);
    manager.unregisterHotkey();
    EXPECT_TRUE(facility.live.empty());
    {
        // A second manager on the same facility must end its registration when it is destroyed.
        HotkeyManager other(facility);
        other.registerHotkey();
        EXPECT_EQ(facility.live.size(), 1u);
    }
    EXPECT_TRUE(facility.live.empty());
}

// Log lines written while the event loop runs, until `done` holds for them or `limitMs` have passed.
QStringList logUntil(const std::function<bool(const QStringList&)>& done, int limitMs = 10000)
{
    QStringList lines;
    QElapsedTimer timer;
    timer.start();
    // Each 20 ms wait gets its own capture and the lines add up. done is checked before the first
    // wait, so a predicate that never holds waits out the whole limit.
    while (!done(lines) && timer.elapsed() < limitMs) {
        LogCapture slice;
        QTest::qWait(20);
        lines += slice.lines();
    }
    return lines;
}

// At a relaunch the old instance may still hold the grab for a moment.
TEST_F(HotkeyManagerTest, RefusedGrabIsRetriedForTwoSecondsBeforeItIsReported)
{
    struct Case {
        const char* name;
        bool otherLetsGo;
        QString reported;
    };
    const Case cases[] = {
        {"let go meanwhile", true, "Hotkey registered: key49 with modifiers: mods0x120000"},
        {"kept", false, "❌ Failed to register hotkey: Ctrl+Shift+Space is already grabbed by another client"},
    };
    for (const Case& c : cases) {
        // While failWith is set the facility refuses. Clearing it before the event loop runs lets
        // a later retry succeed.
        facility.failWith = "Ctrl+Shift+Space is already grabbed by another client";
        QStringList log;
        {
            LogCapture first;
            manager.registerHotkey();
            log = first.lines();
        }
        if (c.otherLetsGo)
            facility.failWith = nullptr;
        // The one expected outcome line, success or failure, comes from retries that run within
        // the event loop.
        log += logUntil([](const QStringList& lines) { return !lines.isEmpty(); });
        EXPECT_EQ(log, QStringList{c.reported}) << c.name;
        EXPECT_EQ(facility.live.size(), c.otherLetsGo ? 1u : 0u) << c.name;
        // Unregistering before the next case clears the registration and stops any pending
        // retries.
        manager.unregisterHotkey();
    }
}

TEST_F(HotkeyManagerTest, UnregisteringEndsTheRetries)
{
    facility.failWith = "Ctrl+Shift+Space is already grabbed by another client";
    manager.registerHotkey();
    manager.unregisterHotkey();
    facility.failWith = nullptr;
    // Past the retry window: nothing was grabbed behind the successor's back, nothing reported.
    EXPECT_EQ(logUntil([](const QStringList&) { return false; }, 2500), QStringList{});
    EXPECT_TRUE(facility.live.empty());
}

TEST_F(HotkeyManagerTest, PressAndReleaseReachTheCallbacksOnTheEventLoopAfterTheFlag)
{
    registerWith(49, 768);
    QStringList seen;
    manager.onHotkeyPressed = [&] { seen << QStringLiteral("pressed %1").arg(manager.isHotkeyPressed()); };
    manager.onHotkeyReleased = [&] { seen << QStringLiteral("released %1").arg(manager.isHotkeyPressed()); };

    facility.press();
    EXPECT_TRUE(seen.isEmpty());  // scheduled, not called from the facility's callback
    facility.release();
    QCoreApplication::processEvents();
    // The press callback sees the flag already set, and the release callback sees it cleared.
    EXPECT_EQ(seen, (QStringList{"pressed 1", "released 0"}));
    EXPECT_FALSE(manager.isHotkeyPressed());
}

TEST_F(HotkeyManagerTest, WithoutCallbacksPressesStillToggleTheFlag)
{
    registerWith(49, 768);
    int changes = 0;
    // The change signal fires once per press and once per release even when no callbacks are set.
    QObject::connect(&manager, &HotkeyManager::isHotkeyPressedChanged, [&] { ++changes; });
    facility.press();
    QCoreApplication::processEvents();
    EXPECT_TRUE(manager.isHotkeyPressed());
    facility.release();
    QCoreApplication::processEvents();
    EXPECT_FALSE(manager.isHotkeyPressed());
    EXPECT_EQ(changes, 2);
}

TEST_F(HotkeyManagerTest, PressPendingWhenTheManagerGoesIsDropped)
{
    int calls = 0;
    std::function<void()> down;
    {
        HotkeyManager shortLived(facility);
        shortLived.onHotkeyPressed = [&] { ++calls; };
        shortLived.registerHotkey();
        down = facility.live.at(0)->onDown;
        // Schedules a press, then the manager is destroyed before the event loop runs it.
        down();
    }
    down();  // a callback the facility still held
    QCoreApplication::processEvents();
    // Neither the scheduled press nor a later call of the held callback reaches the destroyed
    // manager.
    EXPECT_EQ(calls, 0);
}

}  // namespace
