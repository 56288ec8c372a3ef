/*
 * Drives TextInsertionService against a real target application on the rig's X server and reads
 * back the text the target's field settles on. Text goes in through the accessibility bus, through
 * synthesized typing, or through a clipboard paste. The fixture starts the target before every
 * test and waits until its field has the accessibility focus. platform() builds a service from the
 * real keyboard and clipboard with fake accessibility and trust, so a test can force the typing or
 * paste path. Commands to the target go through the rig as text lines with percent-encoded
 * arguments. Several tests hold keys or change the layout or lock state, then check or restore
 * that state, because the X server outlives each test.
 */
#include "support/DesktopRig.h"
#include "fakes/FakeSystemFacilities.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "fakes/ScriptedAccessibility.h"

#include "Models/AppSettings.h"
#include "Services/HotkeyManager.h"
#include "Services/SystemFacilities.h"
#include "Services/TextInsertionService.h"

#include "input/Accessibility.h"
#include "input/KeyboardEvents.h"
#include "input/Pasteboard.h"
#include "system/AccessibilityTrust.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Mixes accented Latin letters, a euro sign, CJK and an emoji with a skin-tone modifier, so a
// single insertion covers multi-byte UTF-8 and surrogate pairs.
const QString kSample = QStringLiteral("héllo € 日本 👍🏽");

// UTF-8 followed by percent-encoding keeps spaces and non-ASCII characters from splitting or
// garbling a space-separated command to the target.
QString pct(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// Modifier keys the X server still has down.
QStringList heldModifiers()
{
    // keys is the 256-bit map that XQueryKeymap fills, one bit per keycode; for example, keycode
    // 37 is bit 5 of byte 4.
    Display* display = XOpenDisplay(nullptr);
    char keys[32];
    XQueryKeymap(display, keys);
    QStringList held;
    // Only the left Alt and left Super keys are checked; both Control and both Shift keys are
    // checked.
    for (KeySym modifier : {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Super_L}) {
        const KeyCode keycode = XKeysymToKeycode(display, modifier);
        if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))))
            held << QString::fromLatin1(XKeysymToString(modifier));
    }
    XCloseDisplay(display);
    return held;
}

// More distinct characters outside the layout than Xvfb's 19 spare keycodes hold (two each), so
// spare keycodes are remapped while the target may still be reading earlier mappings.
QString manyOthers()
{
    const QString others = QStringLiteral("éàüßøåñçЖжλπ日本語中文한국€£¥→✓ĦŁŒſƒǅΩЯαβγδεζηθικμνξο");
    QString text;
    // Three passes, each picking index (i * 7 + round) modulo the length, with a plain letter
    // after each pick. The same characters therefore come back far apart, after their earlier
    // keycodes have been reused.
    for (int round = 0; round < 3; ++round) {
        for (qsizetype i = 0; i < others.size(); ++i) {
            text += others.at((i * 7 + round) % others.size());
            // u'a' + i % 26 cycles through a to z between the other characters.
            text += QChar(char16_t(u'a' + i % 26));
        }
    }
    return text;
}

QStringList targetWith(const QStringList& options)
{
    // The first element is the program to launch (fixed at build time as TARGET_APP_PATH); the
    // options follow it.
    return QStringList{QStringLiteral(TARGET_APP_PATH)} + options;
}

// The target registers with the accessibility bus shortly after its window shows.
void waitForFocusedElement(int attempts = 100)
{
    // By default this allows 100 attempts of 50 ms, about five seconds, for the target to
    // register.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (SystemFacilities::accessibility().focusedElement().ok())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the target's text field never had the accessibility focus";
}

class TextInsertionDesktopTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Some tests restart the target later with extra options; SetUp always starts the plain
        // target first.
        rig.startTarget();
        waitForFocusedElement();
    }
    void TearDown() override { rig.stopTarget(); }

    // Real keyboard and clipboard; `accessibility` and `trust` chosen by the test.
    TextInsertionService::Platform platform(Accessibility& accessibility, AccessibilityTrust& trust)
    {
        // Fields in the order of TextInsertionService::Platform: trust, accessibility, keyboard
        // events, pasteboard, restore state, a blocking sleep in microseconds, and a scheduler
        // that runs work after a delay in milliseconds.
        return {trust,
                accessibility,
                SystemFacilities::keyboardEvents(),
                SystemFacilities::pasteboard(),
                clipboardRestore,
                [](int microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); },
                [](int milliseconds, std::function<void()> work) {
                    // Parented to the application object, so the work runs on the event loop of
                    // the main thread.
                    QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(work));
                }};
    }

    // Accessibility that is not there, so insertion falls back to typing.
    CallLog unusedCalls;
    ScriptedAccessibility unavailable{unusedCalls};
    FakeAccessibilityTrust untrusted;
    FakeAccessibilityTrust trusted;
    // Shared with each service built by platform(), so a test can check whether a clipboard
    // restore is still pending.
    ClipboardRestoreState clipboardRestore;
    DesktopRig& rig = desktopRig();

    // Called explicitly by tests that use the fakes. apiDisabled makes the accessibility path fail
    // at the focus lookup, so trusted leads to typing and untrusted leads to pasting.
    void SetUpFakes()
    {
        unavailable.focusError = AXError::apiDisabled;
        trusted.trusted = true;
    }
};

TEST_F(TextInsertionDesktopTest, AccessibilityInsertsAtTheCaret)
{
    // Sets the field to "ab" and puts the caret between a and b; waitForTarget blocks until the
    // target confirms.
    rig.sendToTarget("set " + pct("ab"));
    rig.sendToTarget("caret 1");
    ASSERT_TRUE(rig.waitForTarget("caret"));
    TextInsertionService service;
    LogCapture capture;
    service.insertText(kSample);
    const QStringList log = capture.lines();
    EXPECT_TRUE(log.contains("✅ Text inserted via Accessibility API")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("   Successfully set selected text"));
    // The sample must land at the caret, between a and b.
    EXPECT_EQ(rig.settledTargetText(), "a" + kSample + "b");
}

TEST_F(TextInsertionDesktopTest, SelectionIsReplacedThroughAccessibility)
{
    rig.sendToTarget("set " + pct("a👍🏽 old b"));
    rig.sendToTarget("select 5 5");  // UTF-16 units: " old ", after the four units of a👍🏽
    ASSERT_TRUE(rig.waitForTarget("selected"));
    const auto focused = SystemFacilities::accessibility().focusedElement();
    ASSERT_TRUE(focused.ok()) << accessibilityErrorName(focused.error).toStdString();
    // The range read through the accessibility bus counts characters rather than UTF-16 units, so
    // it differs from the offsets sent to the target.
    const auto range = focused.value->selectedTextRange();
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range.value.location, 2);  // a, 👍🏽
    EXPECT_EQ(range.value.length, 5);
    EXPECT_EQ(focused.value->setSelectedText("日本").error, AXError::success);
    // Only the selected span is replaced; the text on either side stays.
    EXPECT_EQ(rig.settledTargetText(), "a👍🏽日本b");
}

TEST_F(TextInsertionDesktopTest, TypingDeliversAnyTextWhenAccessibilityIsUnavailable)
{
    SetUpFakes();
    // Unavailable accessibility together with trusted forces the typing path.
    TextInsertionService service(platform(unavailable, trusted));
    LogCapture capture;
    service.insertText(kSample);
    EXPECT_TRUE(capture.lines().contains("✅ Text inserted via synthesized typing"));
    // The typed text must arrive whole, including the emoji and its modifier.
    EXPECT_EQ(rig.settledTargetText(), kSample);
}

TEST_F(TextInsertionDesktopTest, TypingKeepsEveryCharacterWhenSpareKeycodesRunOut)
{
    SetUpFakes();
    // Holds enough distinct characters outside the keymap that keycodes must be remapped partway
    // through the text.
    const QString text = manyOthers();
    TextInsertionService service(platform(unavailable, trusted));
    service.insertText(text);
    EXPECT_EQ(rig.settledTargetText(), text);
}

// A browser or Electron field spends milliseconds on every key press: it reads the keyboard map
// long after the key events were sent.
TEST_F(TextInsertionDesktopTest, TypingKeepsEveryCharacterInASlowTarget)
{
    SetUpFakes();
    // Restarts the target so it sleeps 5 ms on every key press; the fakes skip accessibility, so
    // no focus wait is needed.
    rig.startTarget(targetWith({"--key-delay-ms", "5"}));
    const QString text = manyOthers();
    TextInsertionService service(platform(unavailable, trusted));
    service.insertText(text);
    // Gives the slower target 2000 ms to settle.
    EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(2000)), text);
}

// Typed text arrives as given whatever the keyboard's lock and group, and leaves them as they were.
TEST_F(TextInsertionDesktopTest, TypingDeliversTheTextWhateverTheKeyboardState)
{
    SetUpFakes();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Captures the locked group and whether Caps Lock is locked as one string, to compare before
    // and after typing.
    const auto keyboardState = [display] {
        XkbStateRec state;
        XkbGetState(display, XkbUseCoreKbd, &state);
        return QStringLiteral("group=%1 lock=%2").arg(state.locked_group).arg((state.locked_mods & LockMask) != 0);
    };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> tearDown;
        QString text;
    };
    const Case cases[] = {
        // typing events carry 20 UTF-16 units: 👍 is units 19-20, 𝄞 units 39-40
        {"characters split between two typing events", [] {}, [] {},
         QString(19, QLatin1Char('a')) + QStringLiteral("👍🏽") + QString(16, QLatin1Char('b'))
             + QStringLiteral("𝄞 end")},
        {"caps lock on",
         [display] {
             XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
             XSync(display, False);
         },
         [display] {
             XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
             XSync(display, False);
         },
         QStringLiteral("hello wörld, Hello WÖRLD ßé")},
        {"second layout group active (us,ru)",
         [&] {
             // Adds a second layout and locks group 1, the second one; the tear-down returns to
             // group 0 and the single us layout.
             ASSERT_EQ(rig.run({"setxkbmap", "-layout", "us,ru"}), 0);
             XkbLockGroup(display, XkbUseCoreKbd, 1);
             XSync(display, False);
         },
         [&] {
             XkbLockGroup(display, XkbUseCoreKbd, 0);
             XSync(display, False);
             ASSERT_EQ(rig.run({"setxkbmap", "-layout", "us"}), 0);
         },
         QStringLiteral("hello wörld, привет")},
    };
    TextInsertionService service(platform(unavailable, trusted));
    for (const Case& c : cases) {
        // Empties the field and lets the target settle for 100 ms before the case changes the
        // keyboard state.
        rig.sendToTarget(QStringLiteral("set "));
        rig.settledTargetText(std::chrono::milliseconds(100));
        c.setUp();
        const QString before = keyboardState();
        service.insertText(c.text);
        EXPECT_EQ(rig.settledTargetText(), c.text) << c.name;
        // The service must leave the lock and the group exactly as it found them.
        EXPECT_EQ(keyboardState(), before) << c.name;
        c.tearDown();
    }
    XCloseDisplay(display);
}

// A field that corrects what it is given (smart quotes) took the text: it must not get it again.
TEST_F(TextInsertionDesktopTest, AccessibilityWriteThatTheTargetChangesCountsAsDone)
{
    // --smart-quotes makes the target turn the straight apostrophe into a curly one. The changed
    // text must be accepted, not typed a second time.
    rig.startTarget(targetWith({"--smart-quotes"}));
    // Needed again because the target was restarted after SetUp's wait.
    waitForFocusedElement();
    TextInsertionService service;
    LogCapture capture;
    service.insertText(QStringLiteral("don't stop"));
    const QStringList log = capture.lines();
    EXPECT_EQ(rig.settledTargetText(), QStringLiteral("don’t stop"));
    EXPECT_TRUE(log.contains("✅ Text inserted via Accessibility API")) << log.join('\n').toStdString();
}

// Thousands of list rows beside the field must not make the field hard to find.
TEST_F(TextInsertionDesktopTest, AccessibilityFindsTheFieldInAWindowWithThousandsOfRows)
{
    // 6000 rows, and only 20 attempts (about one second) for the focus to appear; this short limit
    // is what the test measures.
    rig.startTarget(targetWith({"--rows", "6000"}));
    waitForFocusedElement(20);
    TextInsertionService service;
    LogCapture capture;
    service.insertText(QStringLiteral("found"));
    const QStringList log = capture.lines();
    EXPECT_TRUE(log.contains("✅ Text inserted via Accessibility API")) << log.join('\n').toStdString();
    EXPECT_EQ(rig.settledTargetText(), QStringLiteral("found"));
}

TEST_F(TextInsertionDesktopTest, TypingWhileModifiersAreHeldArrivesPlainAndLeavesNoneStuck)
{
    SetUpFakes();
    // Holds Ctrl and Shift down on the X server before typing starts.
    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl", "keydown", "shift"}), 0);
    TextInsertionService service(platform(unavailable, trusted));
    service.insertText(QStringLiteral("plain ä"));
    EXPECT_EQ(rig.settledTargetText(), "plain ä");
    // No modifier may still be down after the service has typed.
    EXPECT_TRUE(heldModifiers().isEmpty()) << heldModifiers().join(' ').toStdString();
    // A key typed afterwards must arrive plain, which shows no modifier is still in effect.
    ASSERT_EQ(rig.run({"xdotool", "type", "x"}), 0);
    EXPECT_EQ(rig.settledTargetText(), "plain äx");
}

TEST_F(TextInsertionDesktopTest, DeleteCharactersErasesBeforeTheCaret)
{
    rig.sendToTarget("set " + pct("abcdef"));
    ASSERT_TRUE(rig.waitForTarget("text"));
    TextInsertionService service;
    // The three characters before the caret must go, leaving abc.
    service.deleteCharacters(3);
    EXPECT_EQ(rig.settledTargetText(), "abc");
    EXPECT_TRUE(heldModifiers().isEmpty());
}

TEST_F(TextInsertionDesktopTest, ClipboardPasteWhenUntrustedAndThePreviousClipboardComesBack)
{
    SetUpFakes();
    // Puts both a text and an HTML flavour on the clipboard through the target, so the restore
    // must bring back both.
    rig.sendToTarget("clipboard-set " + pct("old text") + " " + pct("<b>old</b>"));
    ASSERT_TRUE(rig.waitForTarget("clipboard-set"));
    // Untrusted sends the service down the clipboard-paste path.
    TextInsertionService service(platform(unavailable, untrusted));
    LogCapture capture;
    service.insertText(kSample);
    EXPECT_TRUE(capture.lines().contains("✅ Text inserted via clipboard paste"));
    EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(600)), kSample);  // the restore runs meanwhile

    // By this point the target has fetched the pasted text, so the restore has run and nothing is
    // pending.
    EXPECT_FALSE(clipboardRestore.pending);
    rig.sendToTarget("clipboard-dump");
    const auto dump = rig.waitForTarget("clipboard");
    ASSERT_TRUE(dump);
    EXPECT_EQ(*dump, "text=" + pct("old text") + " html=" + pct("<b>old</b>"));
    EXPECT_TRUE(heldModifiers().isEmpty());
}

// The restore of the user's clipboard waits for this.
TEST_F(TextInsertionDesktopTest, ClipboardTextTellsWhenTheTargetFetchedIt)
{
    auto fetched = std::make_shared<bool>(false);
    // The callback fires when another client fetches the text, not when the text is set.
    SystemFacilities::pasteboard().setString(QStringLiteral("fetch me"), [fetched] { *fetched = true; });
    rig.settledTargetText(std::chrono::milliseconds(300));  // events handled: nobody has read it
    EXPECT_FALSE(*fetched);
    rig.sendToTarget("clipboard-dump");
    const auto dump = rig.waitForTarget("clipboard");
    ASSERT_TRUE(dump);
    EXPECT_TRUE(dump->startsWith("text=" + pct("fetch me"))) << dump->toStdString();
    // The target's read must trigger the callback within 5 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return *fetched; }, 5000));
}

}  // namespace

namespace {

// How long the X server waits before it repeats a held key.
std::chrono::milliseconds repeatDelay()
{
    // XkbGetAutoRepeatRate reports both values in milliseconds; only the delay is used.
    Display* display = XOpenDisplay(nullptr);
    unsigned int delay = 0, interval = 0;
    XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
    XCloseDisplay(display);
    return std::chrono::milliseconds(delay);
}

// Live typing happens while the push-to-talk combination is held, for as long as the user speaks:
// past the key's auto-repeat delay. The field must keep the focus, and typed text and erasing
// must reach it.
TEST_F(TextInsertionDesktopTest, LiveTypingReachesTheFieldWhileTheHotkeyIsHeldForSeconds)
{
    SetUpFakes();
    // The same key code and modifiers are set back at the end of the F5 test below.
    AppSettings::shared().setHotkeyKeyCode(49);
    AppSettings::shared().setHotkeyModifiers(768);
    HotkeyManager hotkey;
    hotkey.registerHotkey();
    ASSERT_EQ(rig.run({"xdotool", "keydown", "ctrl+shift+space"}), 0);
    // Processes events in 10 ms slices, up to 50 times, until the manager sees the press.
    for (int i = 0; i < 50 && !hotkey.isHotkeyPressed(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(hotkey.isHotkeyPressed());
    // Keeps the combination held past the auto-repeat delay plus half a second, into the time when
    // a held key repeats.
    QTest::qWait(int((repeatDelay() + std::chrono::milliseconds(500)).count()));

    const auto focused = SystemFacilities::accessibility().focusedElement();
    EXPECT_TRUE(focused.ok()) << accessibilityErrorName(focused.error).toStdString();

    QString typed;
    // Twelve copies of a line of accented and symbol characters, long enough to span many typing
    // events.
    for (int i = 0; i < 12; ++i)
        typed += QStringLiteral("Schöne Grüße, naïve café №%1 — déjà vu → ok. ").arg(i);
    const QString tail = QStringLiteral("… Ende ✓");
    TextInsertionService service(platform(unavailable, trusted));
    service.insertText(typed);
    // chopped(100) counts UTF-16 units, and that matches 100 deleted characters here because every
    // character in typed takes one unit.
    service.deleteCharacters(100);
    service.insertText(tail);
    const QString expected = typed.chopped(100) + tail;
    EXPECT_EQ(rig.settledTargetText(), expected);

    // Releases the keys in reverse order; the text must not change, which shows the combination
    // never reached the field.
    ASSERT_EQ(rig.run({"xdotool", "keyup", "space", "keyup", "shift", "keyup", "ctrl"}), 0);
    for (int i = 0; i < 50 && hotkey.isHotkeyPressed(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(hotkey.isHotkeyPressed());
    EXPECT_EQ(rig.settledTargetText(), expected);  // the combination itself typed nothing
}

// Key events of the real keyboard that press the hot key (F5 here, so no modifier is involved)
// after the first typed event, and hold it until the text is typed.
class HotkeyPressedWhileTyping : public KeyboardEvents {
public:
    // Wraps the real source, so every call except post passes straight through to it.
    std::shared_ptr<KeyboardEventSource> createEventSource() override
    {
        return std::make_shared<Source>(SystemFacilities::keyboardEvents().createEventSource());
    }

private:
    // Keeps its own X connection for the fake F5 press. The destructor releases F5, so the key
    // goes up when the service drops the source.
    struct Source : KeyboardEventSource {
        explicit Source(std::shared_ptr<KeyboardEventSource> real)
            : real(std::move(real))
            , display(XOpenDisplay(nullptr))
            , f5(XKeysymToKeycode(display, XK_F5))
        {
        }
        ~Source() override
        {
            XTestFakeKeyEvent(display, f5, False, CurrentTime);
            XCloseDisplay(display);
        }
        std::optional<KeyEvent> createKeyboardEvent(quint16 virtualKey, bool keyDown) override
        {
            return real->createKeyboardEvent(virtualKey, keyDown);
        }
        void prepareText(const QString& text) override { real->prepareText(text); }
        void waitUntilHandled() override { real->waitUntilHandled(); }
        // After the first key-up this source posts, presses F5 once through XTEST. It then retries
        // for up to 50 × 5 ms = 250 ms until the keyboard can be grabbed, which shows the hotkey's
        // grab has ended.
        void post(const KeyEvent& event) override
        {
            real->post(event);
            if (event.keyDown || pressed)
                return;
            pressed = true;
            XTestFakeKeyEvent(display, f5, True, CurrentTime);
            XSync(display, False);
            // Until the hot key's grab is let go every key event goes to its client: give it
            // a moment, as the user's next key would.
            for (int i = 0; i < 50 && !keyboardUngrabbed(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        bool keyboardUngrabbed()
        {
            // If a grab of our own succeeds, no other client holds the keyboard; the grab is
            // released at once.
            if (XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime)
                != GrabSuccess)
                return false;
            XUngrabKeyboard(display, CurrentTime);
            XSync(display, False);
            return true;
        }

        std::shared_ptr<KeyboardEventSource> real;
        Display* display;
        KeyCode f5;
        bool pressed = false;
    };
};

TEST_F(TextInsertionDesktopTest, HotkeyPressedDuringTypingTakesNoTypedText)
{
    SetUpFakes();
    AppSettings::shared().setHotkeyKeyCode(96);  // F5
    AppSettings::shared().setHotkeyModifiers(0);
    HotkeyManager hotkey;
    QStringList seen;
    // Records the thread each callback runs on; main=1 means the application's main thread.
    hotkey.onHotkeyPressed = [&] {
        seen << QStringLiteral("pressed main=%1").arg(QThread::currentThread() == qApp->thread());
    };
    hotkey.onHotkeyReleased = [&] {
        seen << QStringLiteral("released main=%1").arg(QThread::currentThread() == qApp->thread());
    };
    hotkey.registerHotkey();

    HotkeyPressedWhileTyping keyboard;
    auto typing = platform(unavailable, trusted);
    // Same parts as the typing platform, but with the keyboard that presses F5.
    TextInsertionService service({typing.trust, typing.accessibility, keyboard, typing.pasteboard,
                                  typing.clipboardRestore, typing.sleep, typing.schedule});
    const QString text = manyOthers();
    service.insertText(text);  // the key goes up when the event source does
    EXPECT_EQ(rig.settledTargetText(), text);
    for (int i = 0; i < 50 && seen.size() < 2; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Exactly one press and one release, both on the main thread, with the typed text unchanged.
    EXPECT_EQ(seen, (QStringList{"pressed main=1", "released main=1"}));
    // Puts back the hotkey that the other tests use.
    AppSettings::shared().setHotkeyKeyCode(49);
    AppSettings::shared().setHotkeyModifiers(768);
}

}  // namespace
