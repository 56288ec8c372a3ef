#pragma once

#include "input/Pasteboard.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Accessibility;
class AccessibilityTrust;
class KeyboardEvents;

// The user's clipboard while inserted text is on it. Insertions that follow one another before
// the restore share it, so the last restore gives back what the user had before the first.
struct ClipboardRestoreState {
    std::optional<QList<PasteboardItem>> snapshot;
    bool pending = false;
    quint64 generation = 0;  // only the restore of the last insertion may run
};

// Puts text at the focus of the frontmost application (accessibility, else synthesized typing;
// the clipboard and a paste keystroke when this process is not trusted) and erases characters
// there. Synchronous on the caller's thread, apart from the clipboard restore, which waits until
// the target has fetched the pasted text (2 s at most). When no keystroke can be posted the text
// stays on the clipboard for the user to paste.
class TextInsertionService : public QObject {
    Q_OBJECT

public:
    struct Platform {
        AccessibilityTrust& trust;
        Accessibility& accessibility;
        KeyboardEvents& keyboard;
        Pasteboard& pasteboard;
        ClipboardRestoreState& clipboardRestore;
        std::function<void(int microseconds)> sleep;
        // Runs `work` once on the main thread after `milliseconds`.
        std::function<void(int milliseconds, std::function<void()> work)> schedule;
    };

    explicit TextInsertionService(QObject* parent = nullptr);  // the desktop's facilities
    TextInsertionService(Platform platform, QObject* parent = nullptr);

    Q_INVOKABLE void insertText(const QString& text);
    Q_INVOKABLE void deleteCharacters(int count);
    Q_INVOKABLE bool hasAccessibilityPermission() const;
    Q_INVOKABLE void requestAccessibilityPermission();

private:
    bool insertTextViaAccessibility(const QString& text);
    void insertTextViaTyping(const QString& text);
    // Whether the paste keystroke was posted.
    bool insertTextViaClipboard(const QString& text);

    Platform m_platform;
};
