/*
 * Inserts text at the focus of another application and erases characters there, using only the
 * facilities, sleep and scheduler in its Platform, so tests can supply their own. When trusted,
 * insertText tries the accessibility path (replace the selection, else rewrite the value) and
 * falls back to synthesized typing; when not trusted it puts the text on the clipboard and posts a
 * paste keystroke. A ClipboardRestoreState shared across calls lets only the latest insertion put
 * the user's clipboard back.
 */
#include "TextInsertionService.h"

#include "Core/Log.h"
#include "Services/SystemFacilities.h"

#include "input/Accessibility.h"
#include "input/KeyboardEvents.h"
#include "system/AccessibilityTrust.h"

#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace {

// Up to 20 UTF-16 units per key event: a 45-unit text goes out as chunks of 20, 20 and 5.
constexpr qsizetype kUnitsPerTypingEvent = 20;
constexpr int kPauseAfterTypedChunkUs = 3000;
constexpr quint16 kPasteKey = 9;  // V
constexpr int kPauseBeforePasteUs = 50000;
constexpr int kPauseWithinPasteUs = 10000;
constexpr int kRestoreCeilingMs = 2000;  // a target that never fetches the text
constexpr quint16 kEraseKey = 51;        // Delete (backspace)
constexpr int kPauseAfterEraseUs = 1000;
constexpr quint16 kTypingKey = 0;

// A function-local static, so every service built from the desktop platform shares one restore
// state and their restores see each other.
TextInsertionService::Platform desktopPlatform()
{
    static ClipboardRestoreState clipboardRestore;
    return {
        SystemFacilities::accessibilityTrust(),
        SystemFacilities::accessibility(),
        SystemFacilities::keyboardEvents(),
        SystemFacilities::pasteboard(),
        clipboardRestore,
        [](int microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); },
        [](int milliseconds, std::function<void()> work) {
            // With the application object as context the work runs on its thread, and not at all
            // if that object is destroyed first.
            QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(work));
        },
    };
}

// UTF-16 index of the end of the first `count` grapheme clusters, or none when the text has fewer.
std::optional<qsizetype> graphemeOffset(const QString& text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (qsizetype i = 0; i < count; ++i) {
        position = finder.toNextBoundary();
        if (position < 0)
            return std::nullopt;
    }
    return position;
}

// A field that corrects what it is given (smart quotes) took the text all the same.
void logWhenChanged(TextWrite write)
{
    if (write == TextWrite::changedByApplication)
        logLine(QStringLiteral("   The application changed the inserted text"));
}

// Every representation of every item; items without any add nothing.
std::optional<QList<PasteboardItem>> takeSnapshot(Pasteboard& pasteboard)
{
    // When the pasteboard returns no item list there is no snapshot, and the later restore writes
    // nothing.
    auto items = pasteboard.items();
    if (!items)
        return std::nullopt;
    QList<PasteboardItem> snapshot;
    for (const PasteboardItem& item : *items) {
        if (!item.isEmpty())
            snapshot.append(item);
    }
    return snapshot;
}

}  // namespace

TextInsertionService::TextInsertionService(QObject* parent)
    : TextInsertionService(desktopPlatform(), parent)
{
}

TextInsertionService::TextInsertionService(Platform platform, QObject* parent)
    : QObject(parent)
    , m_platform(std::move(platform))
{
}

bool TextInsertionService::hasAccessibilityPermission() const
{
    return m_platform.trust.isTrusted();
}

void TextInsertionService::requestAccessibilityPermission()
{
    m_platform.trust.requestTrust();
}

void TextInsertionService::insertText(const QString& text)
{
    logLine(QStringLiteral("🔤 TextInsertionService: Attempting to insert text..."));
    const bool trusted = hasAccessibilityPermission();  // asks the accessibility bus: once
    logLine(QStringLiteral("   Accessibility permission: ")
            + (trusted ? QStringLiteral("true") : QStringLiteral("false")));
    if (trusted) {
        // Typing reports no failure, so in the trusted branch the text is logged as inserted
        // either way.
        if (insertTextViaAccessibility(text)) {
            logLine(QStringLiteral("✅ Text inserted via Accessibility API"));
            return;
        }
        logLine(QStringLiteral("⚠️ Accessibility API failed, typing via synthesized keystrokes"));
        insertTextViaTyping(text);
        logLine(QStringLiteral("✅ Text inserted via synthesized typing"));
        return;
    }
    logLine(QStringLiteral("⚠️ No accessibility permission, using clipboard method"));
    if (insertTextViaClipboard(text))
        logLine(QStringLiteral("✅ Text inserted via clipboard paste"));
    else
        logLine(QStringLiteral(
            "⚠️ Cannot post the paste keystroke: the text is on the clipboard, paste it with Ctrl+V"));
}

bool TextInsertionService::insertTextViaAccessibility(const QString& text)
{
    const auto focused = m_platform.accessibility.focusedElement();
    // Both a failed query and a query that succeeds with no element end here; the latter is logged
    // as noValue.
    if (!focused.ok() || !focused.value) {
        const AXError error = focused.ok() ? AXError::noValue : focused.error;
        logLine(QStringLiteral("   Could not get focused element: ") + accessibilityErrorName(error));
        return false;
    }
    AccessibleElement& element = *focused.value;
    if (const auto role = element.role(); role.ok())
        logLine(QStringLiteral("   Focused element role: ") + role.value);

    const auto selectedText = element.setSelectedText(text);
    if (selectedText.ok()) {
        logLine(QStringLiteral("   Successfully set selected text"));
        logWhenChanged(selectedText.value);
        return true;
    }
    logLine(QStringLiteral("   Failed to set selected text: ") + accessibilityErrorName(selectedText.error));

    const auto value = element.value();
    // Without the current value a rewrite would lose the field's content, so the method gives up.
    if (!value.ok())
        return false;
    const auto range = element.selectedTextRange();
    const QString& current = value.value;
    // The text goes in front of a selection, which stays.
    const auto split = range.ok() ? graphemeOffset(current, range.value.location) : std::nullopt;
    const QString newValue = split ? current.left(*split) + text + current.mid(*split) : current + text;

    const auto written = element.setValue(newValue);
    if (written.ok()) {
        logLine(QStringLiteral("   Successfully set value attribute"));
        logWhenChanged(written.value);
        return true;
    }
    logLine(QStringLiteral("   Failed to set value: ") + accessibilityErrorName(written.error));
    return false;
}

void TextInsertionService::insertTextViaTyping(const QString& text)
{
    const auto source = m_platform.keyboard.createEventSource();
    // No source or empty text: nothing is posted and prepareText is not called.
    if (!source || text.isEmpty())
        return;
    source->prepareText(text);
    qsizetype length = 0;
    for (qsizetype start = 0; start < text.size(); start += length) {
        length = std::min(kUnitsPerTypingEvent, text.size() - start);
        // A character of two UTF-16 units stays whole: its high surrogate goes with the next event.
        if (length > 1 && start + length < text.size() && text.at(start + length - 1).isHighSurrogate())
            --length;
        const QString chunk = text.mid(start, length);
        // A down and an up, both carrying the chunk; an event that cannot be created is skipped,
        // not retried.
        for (const bool keyDown : {true, false}) {
            auto event = source->createKeyboardEvent(kTypingKey, keyDown);
            if (!event)
                continue;
            event->flags = 0;
            event->unicodeString = chunk;
            source->post(*event);
        }
        m_platform.sleep(kPauseAfterTypedChunkUs);
    }
}

bool TextInsertionService::insertTextViaClipboard(const QString& text)
{
    ClipboardRestoreState& restore = m_platform.clipboardRestore;
    Pasteboard& pasteboard = m_platform.pasteboard;
    const auto source = m_platform.keyboard.createEventSource();
    auto down = source ? source->createKeyboardEvent(kPasteKey, true) : std::nullopt;
    auto up = source ? source->createKeyboardEvent(kPasteKey, false) : std::nullopt;
    if (!down || !up) {
        // The text is the only copy of the dictation: no restore, pending or new, may take it.
        ++restore.generation;
        restore.pending = false;
        restore.snapshot.reset();
        pasteboard.setString(text, {});
        return false;
    }

    // While an earlier insertion's restore is pending the clipboard holds its text, not the user's.
    if (!restore.pending)
        restore.snapshot = takeSnapshot(pasteboard);
    // The generation is bumped before anything is scheduled, so a restore left from an earlier
    // insertion finds a newer generation and does nothing, while the snapshot taken before the
    // first insertion stays for this one's restore.
    restore.pending = true;
    const quint64 generation = ++restore.generation;
    // Runs at most once per insertion: from the pasteboard's callback or from the 2 s timer,
    // whichever comes first, as the other finds pending cleared. It holds references into the
    // platform, which must outlive it.
    const auto restoreOnce = [&restore, &pasteboard, generation] {
        if (generation != restore.generation || !restore.pending)
            return;
        restore.pending = false;
        const auto snapshot = std::exchange(restore.snapshot, std::nullopt);
        // An empty or absent snapshot leaves the dictated text on the clipboard.
        if (!snapshot || snapshot->isEmpty())
            return;
        pasteboard.writeItems(*snapshot);
    };

    // Order: clipboard, 50 ms pause, key-down with the command flag, 10 ms pause, key-up, then the
    // 2 s restore timer.
    pasteboard.setString(text, restoreOnce);
    m_platform.sleep(kPauseBeforePasteUs);
    down->flags = ModifierFlag::command;
    source->post(*down);
    m_platform.sleep(kPauseWithinPasteUs);
    up->flags = ModifierFlag::command;
    source->post(*up);
    m_platform.schedule(kRestoreCeilingMs, restoreOnce);
    return true;
}

void TextInsertionService::deleteCharacters(int count)
{
    const auto source = m_platform.keyboard.createEventSource();
    // Each backspace is an unmodified down and up followed by a 1 ms pause, even when its events
    // could not be created; a count of 0 or less posts nothing and skips the final wait.
    for (int i = 0; i < count; ++i) {
        auto down = source ? source->createKeyboardEvent(kEraseKey, true) : std::nullopt;
        auto up = source ? source->createKeyboardEvent(kEraseKey, false) : std::nullopt;
        if (down && up) {
            down->flags = 0;
            up->flags = 0;
            source->post(*down);
            source->post(*up);
        }
        m_platform.sleep(kPauseAfterEraseUs);
    }
    // Live typing inserts next, maybe through the accessibility bus: the backspaces come first.
    if (source && count > 0)
        source->waitUntilHandled();
}
