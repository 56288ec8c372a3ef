/*
 * Unit-tests TextInsertionService with fakes for every platform part. Accessibility answers are
 * scripted, and the keyboard and pasteboard record each call into one CallLog. Sleeps are logged
 * instead of taken, and scheduled work is queued for the test to run by hand. Tests compare both
 * the log lines the service writes and the ordered call list with expected values. This pins the
 * order of attempts (selected text, then the whole value, then typing, or the clipboard when
 * untrusted) and the exact chunking of events. The clipboard tests drive the restore by calling
 * pasteboard.fetch() or runScheduled() in the order each scenario needs.
 */
#include "fakes/CallLog.h"
#include "fakes/FakeSystemFacilities.h"
#include "support/LogCapture.h"
#include "fakes/RecordingKeyboardEvents.h"
#include "fakes/RecordingPasteboard.h"
#include "fakes/ScriptedAccessibility.h"

#include "Services/TextInsertionService.h"

#include <gtest/gtest.h>

namespace {

// Expected log lines; the three-space indent marks a detail line under an attempt.
const QString kAttempt = QStringLiteral("🔤 TextInsertionService: Attempting to insert text...");
const QString kTrusted = QStringLiteral("   Accessibility permission: true");
const QString kUntrusted = QStringLiteral("   Accessibility permission: false");
const QString kRole = QStringLiteral("   Focused element role: text");
const QString kViaAccessibility = QStringLiteral("✅ Text inserted via Accessibility API");
const QString kFallingBack = QStringLiteral("⚠️ Accessibility API failed, typing via synthesized keystrokes");
const QString kViaTyping = QStringLiteral("✅ Text inserted via synthesized typing");
const QString kViaClipboard = QStringLiteral("⚠️ No accessibility permission, using clipboard method");
const QString kPasted = QStringLiteral("✅ Text inserted via clipboard paste");

class TextInsertionServiceTest : public testing::Test {
protected:
    struct Scheduled {
        int milliseconds;
        std::function<void()> work;
    };

    // Trusted by default, so tests start on the accessibility path.
    TextInsertionServiceTest() { trust.trusted = true; }

    QStringList insert(const QString& text)
    {
        LogCapture log;
        service.insertText(text);
        return log.lines();
    }

    // exchange empties the queue first, so work scheduled while this runs waits for a later call.
    void runScheduled()
    {
        auto pending = std::exchange(scheduled, {});
        for (auto& s : pending)
            s.work();
    }

    CallLog calls;
    FakeAccessibilityTrust trust;
    ScriptedAccessibility accessibility{calls};
    RecordingKeyboardEvents keyboard{calls};
    RecordingPasteboard pasteboard{calls};
    ClipboardRestoreState clipboardRestore;
    std::vector<Scheduled> scheduled;
    // Sleeps are recorded as "sleep N" in microseconds among the other calls, so their position in
    // the sequence is checked.
    TextInsertionService service{{
        trust,
        accessibility,
        keyboard,
        pasteboard,
        clipboardRestore,
        [this](int microseconds) { calls.add(QStringLiteral("sleep %1").arg(microseconds)); },
        [this](int milliseconds, std::function<void()> work) {
            scheduled.push_back({milliseconds, std::move(work)});
        },
    }};
};

TEST_F(TextInsertionServiceTest, AcceptedSelectedTextIsOneWriteAndNoKeyEvents)
{
    const QStringList log = insert(QStringLiteral("hello"));
    EXPECT_EQ(log, (QStringList{kAttempt, kTrusted, kRole, "   Successfully set selected text", kViaAccessibility}));
    // Only the selected-text write happens: no value write, key events or sleeps.
    EXPECT_EQ(calls.calls, QStringList{"setSelectedText hello"});
}

TEST_F(TextInsertionServiceTest, RejectedSelectedTextFallsBackToTheValueAtTheSelectionStart)
{
    struct Case {
        const char* name;
        QString value;
        AXResult<TextRange> range;
        QString expected;
    };
    // Each case gives the value and selection the element reports, and the value the service must
    // write, with XY inserted at the selection start. A location past the end or an unreadable
    // range appends XY. A selection of 5 at 6 inserts at 6, before "world", and deletes nothing.
    const Case cases[] = {
        {"location 5 of 11", "Hello world", {AXError::success, {5, 0}}, "HelloXY world"},
        {"location beyond the end", "Hello world", {AXError::success, {20, 0}}, "Hello worldXY"},
        {"range unreadable", "Hello world", {AXError::cannotComplete, {}}, "Hello worldXY"},
        {"selection stays behind the text", "Hello world", {AXError::success, {6, 5}}, "Hello XYworld"},
        {"location 0", "Hello world", {AXError::success, {0, 0}}, "XYHello world"},
        // offsets count what the user sees: 👍🏽 is two code points, four UTF-16 units
        {"grapheme clusters", "👍🏽é👍🏽", {AXError::success, {1, 0}}, "👍🏽XYé👍🏽"},
    };
    for (const Case& c : cases) {
        calls.calls.clear();
        // Rejecting the selected-text write sends the service on to writing the whole value.
        accessibility.element->selectedTextError = AXError::failure;
        accessibility.element->valueResult = {AXError::success, c.value};
        accessibility.element->rangeResult = c.range;
        const QStringList log = insert(QStringLiteral("XY"));
        EXPECT_EQ(calls.calls, (QStringList{"setSelectedText XY", "setValue " + c.expected})) << c.name;
        EXPECT_EQ(log, (QStringList{kAttempt, kTrusted, kRole, "   Failed to set selected text: failure",
                                    "   Successfully set value attribute", kViaAccessibility}))
            << c.name;
    }
}

TEST_F(TextInsertionServiceTest, FailedAccessibilityTypesInstead)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedAccessibility&)> setUp;
        QStringList accessibilityLog;
        QStringList accessibilityCalls;
    };
    // Typing takes over when there is no focused element, the bus is off, the value can't be read,
    // or the rejected value can't be written. Each case's calls show how far accessibility got
    // first; when the role can't be read, no role line is logged.
    const Case cases[] = {
        {"no focused element",
         [](ScriptedAccessibility& a) { a.focusError = AXError::noValue; },
         {"   Could not get focused element: noValue"},
         {}},
        {"accessibility bus off",
         [](ScriptedAccessibility& a) { a.focusError = AXError::apiDisabled; },
         {"   Could not get focused element: apiDisabled"},
         {}},
        {"value unreadable",
         [](ScriptedAccessibility& a) {
             a.element->selectedTextError = AXError::attributeUnsupported;
             a.element->valueResult = {AXError::attributeUnsupported, {}};
             a.element->roleResult = {AXError::cannotComplete, {}};
         },
         {"   Failed to set selected text: attributeUnsupported"},
         {"setSelectedText hi"}},
        {"value rejected",
         [](ScriptedAccessibility& a) {
             a.element->selectedTextError = AXError::failure;
             a.element->valueResult = {AXError::success, "abc"};
             a.element->valueError = AXError::cannotComplete;
         },
         {kRole, "   Failed to set selected text: failure", "   Failed to set value: cannotComplete"},
         {"setSelectedText hi", "setValue abchi"}},
    };
    for (const Case& c : cases) {
        calls.calls.clear();
        // A fresh scripted accessibility for each case, so one case's failures don't carry into
        // the next.
        ScriptedAccessibility scripted(calls);
        c.setUp(scripted);
        TextInsertionService typing({trust,
                                     scripted,
                                     keyboard,
                                     pasteboard,
                                     clipboardRestore,
                                     [this](int us) { calls.add(QStringLiteral("sleep %1").arg(us)); },
                                     {}});
        LogCapture capture;
        typing.insertText(QStringLiteral("hi"));
        const QStringList log = capture.lines();
        const QStringList expectedLog =
            QStringList{kAttempt, kTrusted} + c.accessibilityLog + QStringList{kFallingBack, kViaTyping};
        EXPECT_EQ(log, expectedLog) << c.name;
        // One prepare of the whole text, then one down/up pair carrying the text with key 0 and no
        // flags, then a 3000 µs pause.
        const QStringList typed{"prepare hi", "post down 0 flags=0 text=hi", "post up 0 flags=0 text=hi", "sleep 3000"};
        EXPECT_EQ(calls.calls, c.accessibilityCalls + typed) << c.name;
    }
}

TEST_F(TextInsertionServiceTest, TypingSendsTwentyUtf16UnitsPerEventPairWithAPauseEach)
{
    accessibility.focusError = AXError::noValue;
    // 45 units split into chunks of 20, 20 and 5, each with its own event pair and a 3000 µs
    // pause.
    const QString text = QString(20, QLatin1Char('a')) + QString(20, QLatin1Char('b')) + QString(5, QLatin1Char('c'));
    ASSERT_EQ(text.size(), 45);
    insert(text);
    const QString a(20, QLatin1Char('a')), b(20, QLatin1Char('b')), c(5, QLatin1Char('c'));
    EXPECT_EQ(calls.calls, (QStringList{
                               "prepare " + text,
                               "post down 0 flags=0 text=" + a,
                               "post up 0 flags=0 text=" + a,
                               "sleep 3000",
                               "post down 0 flags=0 text=" + b,
                               "post up 0 flags=0 text=" + b,
                               "sleep 3000",
                               "post down 0 flags=0 text=" + c,
                               "post up 0 flags=0 text=" + c,
                               "sleep 3000",
                           }));
}

TEST_F(TextInsertionServiceTest, TypingKeepsACharacterOfTwoUnitsInOneEvent)
{
    accessibility.focusError = AXError::noValue;
    const QString a(19, QLatin1Char('a'));
    // Nineteen a's put the emoji's high surrogate at unit 19, the last unit of a 20-unit chunk.
    // The first chunk therefore ends at 19 units, and the next 20 units (four for the emoji, 16
    // b's) go together.
    const QString text = a + QStringLiteral("👍🏽") + QString(16, QLatin1Char('b')) + QStringLiteral("😀");
    ASSERT_TRUE(text.at(19).isHighSurrogate());
    insert(text);
    EXPECT_EQ(calls.calls, (QStringList{
                               "prepare " + text,
                               "post down 0 flags=0 text=" + a,
                               "post up 0 flags=0 text=" + a,
                               "sleep 3000",
                               // the second event starts one unit early and ends before 😀 as usual
                               "post down 0 flags=0 text=" + text.mid(19, 20),
                               "post up 0 flags=0 text=" + text.mid(19, 20),
                               "sleep 3000",
                               "post down 0 flags=0 text=" + text.mid(39),
                               "post up 0 flags=0 text=" + text.mid(39),
                               "sleep 3000",
                           }));
}

TEST_F(TextInsertionServiceTest, WriteTheApplicationChangedIsDoneAndLogged)
{
    // The fake reports that the application changed the written text; the service logs this and
    // counts the insertion as done, with no retry.
    accessibility.element->write = TextWrite::changedByApplication;
    EXPECT_EQ(insert(QStringLiteral("don't")),
              (QStringList{kAttempt, kTrusted, kRole, "   Successfully set selected text",
                           "   The application changed the inserted text", kViaAccessibility}));
    EXPECT_EQ(calls.calls, QStringList{"setSelectedText don't"});

    calls.calls.clear();
    // The same applies when the change comes through the whole-value write.
    accessibility.element->selectedTextError = AXError::failure;
    accessibility.element->valueResult = {AXError::success, "x"};
    EXPECT_EQ(insert(QStringLiteral("don't")),
              (QStringList{kAttempt, kTrusted, kRole, "   Failed to set selected text: failure",
                           "   Successfully set value attribute", "   The application changed the inserted text",
                           kViaAccessibility}));
    EXPECT_EQ(calls.calls, (QStringList{"setSelectedText don't", "setValue xdon't"}));
}

TEST_F(TextInsertionServiceTest, TypingNothingOrWithoutAnEventSourceSendsNothing)
{
    // An empty string still produces the usual log lines but posts nothing, not even a prepare.
    accessibility.focusError = AXError::noValue;
    const QStringList log = insert(QString());
    EXPECT_EQ(log,
              (QStringList{kAttempt, kTrusted, "   Could not get focused element: noValue", kFallingBack, kViaTyping}));
    EXPECT_TRUE(calls.calls.isEmpty());

    // Without an event source, typing sends nothing at all.
    keyboard.sourceAvailable = false;
    insert(QStringLiteral("text"));
    EXPECT_TRUE(calls.calls.isEmpty());
}

TEST_F(TextInsertionServiceTest, UntrustedPastesAndRestoresEveryRepresentationOnceTheTargetFetchedTheText)
{
    // Untrusted goes straight to the clipboard; the user's clipboard holds two items, each with
    // several types.
    trust.trusted = false;
    const QList<PasteboardItem> previous{
        {{"text/plain", "first"}, {"text/html", "<b>first</b>"}},
        {{"text/plain", "second"}, {"image/png", QByteArray("\x89PNG", 4)}},
    };
    pasteboard.contents = previous;

    const QStringList log = insert(QStringLiteral("pasted"));
    EXPECT_EQ(log, (QStringList{kAttempt, kUntrusted, kViaClipboard, kPasted}));
    // One change of the clipboard's owner, then the paste.
    EXPECT_EQ(calls.calls, (QStringList{"setString pasted", "sleep 50000", "post down 9 flags=100000 text=",
                                        "sleep 10000", "post up 9 flags=100000 text="}));
    ASSERT_EQ(scheduled.size(), 1u);
    // A 2000 ms ceiling restore is queued as a fallback in case nobody fetches the text.
    EXPECT_EQ(scheduled[0].milliseconds, 2000) << "the ceiling";

    calls.calls.clear();
    // The target fetching the text restores both items in one write.
    pasteboard.fetch();
    EXPECT_EQ(calls.calls, QStringList{"writeItems 2"});
    EXPECT_EQ(pasteboard.contents, previous);
    // The ceiling running afterwards writes nothing more.
    runScheduled();
    EXPECT_EQ(calls.calls, QStringList{"writeItems 2"}) << "restored once";
}

TEST_F(TextInsertionServiceTest, TextNobodyFetchesIsReplacedByTheUsersClipboardAtTheCeiling)
{
    trust.trusted = false;
    const QList<PasteboardItem> users{{{"text/plain", "mine"}}};
    pasteboard.contents = users;
    insert(QStringLiteral("pasted"));
    calls.calls.clear();
    // Before any fetch or ceiling, the pasted text stays on the clipboard.
    EXPECT_EQ(pasteboard.contents, (QList<PasteboardItem>{{{"text/plain", "pasted"}}})) << "waits for the fetch";
    // With no fetch, the ceiling alone restores the clipboard.
    runScheduled();
    EXPECT_EQ(calls.calls, QStringList{"writeItems 1"});
    EXPECT_EQ(pasteboard.contents, users);
    pasteboard.fetch();
    EXPECT_EQ(calls.calls, QStringList{"writeItems 1"}) << "restored once";
}

// Without XTEST nothing can post Ctrl+V: a restore would take the only copy of the dictation.
TEST_F(TextInsertionServiceTest, WithoutKeystrokesTheTextStaysOnTheClipboardForTheUserToPaste)
{
    trust.trusted = false;
    pasteboard.contents = QList<PasteboardItem>{{{"text/plain", "mine"}}};
    // Leaves a restore pending from the first insertion.
    insert(QStringLiteral("earlier"));  // its restore is still pending
    calls.calls.clear();

    keyboard.sourceAvailable = false;
    const QStringList log = insert(QStringLiteral("dictated"));
    // Without an event source, the text stays on the clipboard and the earlier pending restore is
    // dropped: neither fetch nor ceiling writes anything.
    EXPECT_EQ(log, (QStringList{
                       kAttempt, kUntrusted, kViaClipboard,
                       "⚠️ Cannot post the paste keystroke: the text is on the clipboard, paste it with Ctrl+V"}));
    EXPECT_EQ(calls.calls, QStringList{"setString dictated"});
    pasteboard.fetch();
    runScheduled();
    EXPECT_EQ(calls.calls, QStringList{"setString dictated"}) << "nothing restored";
    EXPECT_EQ(pasteboard.contents, (QList<PasteboardItem>{{{"text/plain", "dictated"}}}));
}

TEST_F(TextInsertionServiceTest, RestoreLeavesTheTextWhenThePasteboardHadNothing)
{
    trust.trusted = false;
    // Three ways of having nothing: an empty list, no readable clipboard, and one item with no
    // types. None of them is written back over the pasted text.
    const std::optional<QList<PasteboardItem>> nothing[] = {QList<PasteboardItem>{}, std::nullopt,
                                                            QList<PasteboardItem>{PasteboardItem{}}};
    for (const auto& before : nothing) {
        pasteboard.contents = before;
        insert(QStringLiteral("kept"));
        calls.calls.clear();
        pasteboard.fetch();
        runScheduled();
        EXPECT_TRUE(calls.calls.isEmpty());
        EXPECT_EQ(pasteboard.contents, (QList<PasteboardItem>{{{"text/plain", "kept"}}}));
    }
}

TEST_F(TextInsertionServiceTest, InsertionsBeforeTheRestoreGiveBackTheClipboardOfBeforeTheFirst)
{
    trust.trusted = false;
    const QList<PasteboardItem> users{{{"text/plain", "mine"}, {"text/html", "<i>mine</i>"}}};
    pasteboard.contents = users;
    insert(QStringLiteral("one"));
    insert(QStringLiteral("two"));
    ASSERT_EQ(scheduled.size(), 2u);
    // The first ceiling fires after a second insertion and restores nothing, so "two" stays.
    scheduled[0].work();  // the first one's ceiling no longer restores
    EXPECT_EQ(pasteboard.contents, (QList<PasteboardItem>{{{"text/plain", "two"}}}));
    // Fetching the second text restores the clipboard as it was before "one".
    pasteboard.fetch();
    EXPECT_EQ(pasteboard.contents, users);

    // Once restored, the next insertion saves the clipboard afresh.
    const QList<PasteboardItem> later{{{"text/plain", "later"}}};
    pasteboard.contents = later;
    // "three" saves "later", not the older user clipboard, so later is what its fetch restores.
    insert(QStringLiteral("three"));
    pasteboard.fetch();
    EXPECT_EQ(pasteboard.contents, later);
}

TEST_F(TextInsertionServiceTest, DeleteCharactersSendsOneBackspacePairPerCharacterThenWaitsForTheTarget)
{
    // Each backspace is key 51, down then up, followed by 1000 µs; one final wait lets the target
    // handle them all.
    service.deleteCharacters(3);
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << "post down 51 flags=0 text="
                 << "post up 51 flags=0 text="
                 << "sleep 1000";
    expected << "wait until handled";  // before anything arrives through the accessibility bus
    EXPECT_EQ(calls.calls, expected);

    calls.calls.clear();
    // Zero characters posts nothing and skips the wait.
    service.deleteCharacters(0);
    EXPECT_TRUE(calls.calls.isEmpty());
}

TEST_F(TextInsertionServiceTest, PermissionQueryAndRequestGoToTheTrust)
{
    // The query reads the trust's flag, and each request is counted on the trust object.
    EXPECT_TRUE(service.hasAccessibilityPermission());
    trust.trusted = false;
    EXPECT_FALSE(service.hasAccessibilityPermission());
    service.requestAccessibilityPermission();
    EXPECT_EQ(trust.requests, 1);
}

}  // namespace
