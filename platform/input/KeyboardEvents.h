#pragma once

#include "input/ModifierFlags.h"

#include <QString>

#include <memory>
#include <optional>

// One synthesized key transition: a macOS virtual key code, the modifiers it carries (replacing
// whatever the user holds) and, when set, the text it types instead of the key's own character.
struct KeyEvent {
    quint16 virtualKey = 0;
    bool keyDown = true;
    ModifierFlags flags = 0;
    QString unicodeString;
};

class KeyboardEventSource {
public:
    virtual ~KeyboardEventSource() = default;
    // None when the key code has no counterpart on this keyboard.
    virtual std::optional<KeyEvent> createKeyboardEvent(quint16 virtualKey, bool keyDown) = 0;
    // Delivers the event to the focused application before returning.
    virtual void post(const KeyEvent& event) = 0;
    // Text about to be posted as the unicode strings of several events: the source may get ready
    // for all of it at once (XTEST puts its characters on spare keys in one keyboard map change).
    virtual void prepareText(const QString& text) = 0;
    // Returns once the focused application has handled every event posted so far, so that what
    // reaches it by another way (the accessibility bus) comes after them.
    virtual void waitUntilHandled() = 0;
};

class KeyboardEvents {
public:
    virtual ~KeyboardEvents() = default;
    // None when events cannot be synthesized (no display, no XTEST).
    virtual std::shared_ptr<KeyboardEventSource> createEventSource() = 0;
};
