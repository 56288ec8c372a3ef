/*
 * Drives a Python GTK entry started through the desktop rig and checks that TextInsertionService
 * writes into it, both through the accessibility API and by typed keys. Each test sends the target
 * text commands such as set, caret and select, waits for its acknowledgement where needed, then
 * compares the entry's settled text with the expected result. SetUp starts a plain entry and waits
 * for it to hold the accessibility focus. Tests that need options start it again with them, and
 * TearDown stops it.
 */
#include "support/DesktopRig.h"
#include "fakes/FakeSystemFacilities.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "fakes/ScriptedAccessibility.h"

#include "Services/SystemFacilities.h"
#include "Services/TextInsertionService.h"

#include "input/Accessibility.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Percent-encodes the UTF-8 bytes so that spaces and non-ASCII characters reach the target command
// as plain ASCII.
QString pct(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// GTK counts offsets in code points and insert lengths in UTF-8 bytes, where Qt counts UTF-16
// units for both: text beyond the Basic Multilingual Plane tells them apart.
class GtkTargetDesktopTest : public testing::Test {
protected:
    void SetUp() override { startEntry({}); }
    void TearDown() override { rig.stopTarget(); }

    void startEntry(const QStringList& options)
    {
        rig.startTarget(QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral(GTK_TARGET_PATH)} + options);
        // Polls up to 100 times at 50 ms, about five seconds, until some element holds the
        // accessibility focus, and fails the test if none ever does.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (SystemFacilities::accessibility().focusedElement().ok())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the GTK field never had the accessibility focus";
    }

    DesktopRig& rig = desktopRig();
};

TEST_F(GtkTargetDesktopTest, InsertsAtTheCaretAfterAnEmoji)
{
    rig.sendToTarget("set " + pct("👍🏽ab"));
    rig.sendToTarget("caret 3");  // after 👍🏽 and a: three code points
    ASSERT_TRUE(rig.waitForTarget("caret"));
    TextInsertionService service;
    LogCapture capture;
    service.insertText(QStringLiteral("é€日本👍🏽"));
    EXPECT_TRUE(capture.lines().contains("✅ Text inserted via Accessibility API"));
    // Caret 3 counted in code points falls after the a, so the insertion lands between a and b.
    // Counted in UTF-16 units, 3 would fall inside the emoji.
    EXPECT_EQ(rig.settledTargetText(), "👍🏽aé€日本👍🏽b");
}

TEST_F(GtkTargetDesktopTest, SelectionBehindAnEmojiIsReadAndReplaced)
{
    rig.sendToTarget("set " + pct("a👍🏽 old b"));
    rig.sendToTarget("select 3 5");  // code points: a, 👍, 🏽, then " old "
    ASSERT_TRUE(rig.waitForTarget("selected"));
    const auto focused = SystemFacilities::accessibility().focusedElement();
    ASSERT_TRUE(focused.ok());
    const auto range = focused.value->selectedTextRange();
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range.value.location, 2);  // a, 👍🏽
    EXPECT_EQ(range.value.length, 5);
    // Replacing the selection swaps out exactly " old ", keeping both code points of the emoji and
    // the trailing b.
    EXPECT_EQ(focused.value->setSelectedText("日本").error, AXError::success);
    EXPECT_EQ(rig.settledTargetText(), "a👍🏽日本b");
}

// GDK reloads the keyboard map on its own schedule: the spare keycodes must still carry the
// characters when it does, also in an entry that spends 5 ms on every key press.
TEST_F(GtkTargetDesktopTest, TypingReachesTheEntryIntact)
{
    CallLog unused;
    ScriptedAccessibility unavailable(unused);
    // The fake accessibility reports the API as disabled while trust is granted, so the text has
    // to reach the entry as real keyboard events.
    unavailable.focusError = AXError::apiDisabled;
    FakeAccessibilityTrust trusted;
    trusted.trusted = true;
    ClipboardRestoreState clipboardRestore;
    TextInsertionService service({trusted,
                                  unavailable,
                                  SystemFacilities::keyboardEvents(),
                                  SystemFacilities::pasteboard(),
                                  clipboardRestore,
                                  [](int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); },
                                  {}});
    const QString text =
        QStringLiteral("héllo € 日本 👍🏽 ĦŁŒſƒǅΩЯ ñçЖжλπ語中文한국£¥→✓ done");
    // Starts the entry afresh for each delay, once answering key presses at once and once spending
    // 5 ms on each.
    for (const char* delay : {"0", "5"}) {
        startEntry({"--key-delay-ms", delay});
        service.insertText(text + text);
        // Waits up to 1000 ms for the typed text to settle before comparing it.
        EXPECT_EQ(rig.settledTargetText(std::chrono::milliseconds(1000)), text + text) << delay << " ms per key";
    }
}

TEST_F(GtkTargetDesktopTest, AccessibilityWriteThatTheEntryChangesCountsAsDone)
{
    // With --smart-quotes the entry rewrites the apostrophe, so the text read back differs from
    // what was written. The service must still log the accessibility write as a success.
    startEntry({"--smart-quotes"});
    TextInsertionService service;
    LogCapture capture;
    service.insertText(QStringLiteral("don't stop"));
    const QStringList log = capture.lines();
    EXPECT_EQ(rig.settledTargetText(), QStringLiteral("don’t stop"));
    EXPECT_TRUE(log.contains("✅ Text inserted via Accessibility API")) << log.join('\n').toStdString();
}

}  // namespace
