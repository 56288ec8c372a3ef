/*
 * Posts synthetic key events through the XTEST extension on an X display connection that the
 * Connection class opens and owns, together with the text typer used for whole strings.
 * XTestKeyboardEvents holds one shared Connection and hands out event sources only when that
 * connection opened and XTEST is present, so each source's calls reach a usable display and typer.
 * A source turns a virtual key code into a keycode through its keysym. A key-down presses the
 * modifier keys its flags ask for, and the matching key-up releases the key and exactly those
 * modifiers. Modifier keys already down are released first, so they cannot combine with the
 * synthetic input.
 */
#include "XTestKeyboardEvents.h"
#include "input/VirtualKeys.h"
#include "input/linux/X11TextTyper.h"

#include <memory>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

class XTestKeyboardEvents::Connection {
public:
    Connection()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        int eventBase, errorBase, major, minor;
        // Every fake event needs XTEST, so a display without it is closed and treated as if none
        // had opened; isUsable then reports false and no typer exists.
        if (!XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor)) {
            XCloseDisplay(m_display);
            m_display = nullptr;
            return;
        }
        // The typer is built on this same display, so it has to be destroyed before the display
        // closes.
        m_typer = std::make_unique<X11TextTyper>(m_display);
    }

    ~Connection()
    {
        if (!m_display)
            return;
        // Destroyed first because it was made with m_display, which closes on the next line.
        m_typer.reset();
        XCloseDisplay(m_display);
    }

    bool isUsable() const { return m_display != nullptr; }

    // Returns 0 when no key of the current keyboard mapping carries the keysym; every caller
    // treats 0 as "cannot post".
    KeyCode keycodeFor(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    // Modifier keys that carry `flags`, pressed for the duration of one key event.
    void pressFor(KeyCode keycode, ModifierFlags flags)
    {
        // Held modifiers outside `flags` are released, and those inside are kept and not pressed
        // twice. Example: flags shift|command while the user holds Alt and Shift: Alt is released,
        // Shift stays down, only the Control_L keycode is pressed, then the key.
        releaseHeldModifiers(flags);
        for (const auto& [flag, keysym] : kFlagKeys) {
            // Skips flags not asked for and flags whose key is already down, so m_pressedModifiers
            // holds only keys this method itself pressed.
            if (!(flags & flag) || isModifierHeld(flag))
                continue;
            const KeyCode modifier = keycodeFor(keysym);
            // A modifier whose keysym has no keycode on this keyboard is left out; the key is
            // still pressed without it.
            if (modifier == 0)
                continue;
            XTestFakeKeyEvent(m_display, modifier, True, CurrentTime);
            m_pressedModifiers.push_back(modifier);
        }
        XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
        XSync(m_display, False);
    }

    void releaseFor(KeyCode keycode)
    {
        // The key goes up before its modifiers, so the application still sees the whole
        // combination when the key is released; clearing the list lets the next pressFor start
        // afresh.
        XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        for (KeyCode modifier : m_pressedModifiers)
            XTestFakeKeyEvent(m_display, modifier, False, CurrentTime);
        m_pressedModifiers.clear();
        XSync(m_display, False);
    }

    void prepare(const QString& text) { m_typer->prepare(text); }
    void waitUntilHandled() { m_typer->waitUntilHandled(); }

    void type(const QString& text)
    {
        // keep is 0, so every held modifier key is released before the typer types, including keys
        // with no known flag.
        releaseHeldModifiers(0);
        m_typer->type(text);
    }

private:
    // Modifiers are pressed in this table's order, each flag through the left-hand keysym beside
    // it; flagOfModifierKey maps both left and right variants back to the flag.
    static constexpr std::pair<ModifierFlags, KeySym> kFlagKeys[] = {
        {ModifierFlag::command, XK_Control_L},
        {ModifierFlag::shift, XK_Shift_L},
        {ModifierFlag::option, XK_Alt_L},
        {ModifierFlag::control, XK_Super_L},
    };

    bool isModifierHeld(ModifierFlags flag) const
    {
        // Reads the live keymap on each call, so a modifier the user presses or lets go between
        // events is seen.
        for (KeyCode keycode : heldModifierKeys()) {
            if (flagOfModifierKey(keycode) == flag)
                return true;
        }
        return false;
    }

    ModifierFlags flagOfModifierKey(KeyCode keycode) const
    {
        // Only the keycode's first keysym counts, so shifted or second-group symbols do not change
        // the answer; NoSymbol falls to the default and gives 0.
        const KeySym keysym = baseKeysym(keycode);
        switch (keysym) {
        case XK_Control_L:
        case XK_Control_R: return ModifierFlag::command;
        case XK_Shift_L:
        case XK_Shift_R: return ModifierFlag::shift;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R: return ModifierFlag::option;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R: return ModifierFlag::control;
        default: return 0;
        }
    }

    KeySym baseKeysym(KeyCode keycode) const
    {
        int width = 0;
        // Asks for one keycode; width is the number of keysyms per keycode, and the array is
        // allocated by Xlib, hence the XFree.
        KeySym* syms = XGetKeyboardMapping(m_display, keycode, 1, &width);
        const KeySym keysym = (syms && width > 0) ? syms[0] : NoSymbol;
        if (syms)
            XFree(syms);
        return keysym;
    }

    // Modifier keys that are down now, lock keys excepted.
    std::vector<KeyCode> heldModifierKeys() const
    {
        // XQueryKeymap fills 32 bytes, one bit per keycode 0–255: keycode 50 is bit 2 of byte 6.
        char keys[32];
        XQueryKeymap(m_display, keys);
        std::vector<KeyCode> held;
        XModifierKeymap* map = XGetModifierMapping(m_display);
        // The modifier map has 8 rows of max_keypermod keycodes each; the lock row is skipped, so
        // Caps Lock is never released.
        for (int modifier = 0; modifier < 8; ++modifier) {
            if (modifier == LockMapIndex)
                continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                // Zero entries are unused slots in a row.
                if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))))
                    held.push_back(keycode);
            }
        }
        XFreeModifiermap(map);
        return held;
    }

    // Held modifiers would turn typed text into shortcuts: let them go, and never press them
    // again, so none is left stuck whether or not the user still holds it.
    void releaseHeldModifiers(ModifierFlags keep)
    {
        bool released = false;
        for (KeyCode keycode : heldModifierKeys()) {
            const ModifierFlags flag = flagOfModifierKey(keycode);
            // A key with no known flag is never kept, whatever `keep` holds.
            if (flag != 0 && (keep & flag))
                continue;
            XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
            released = true;
        }
        if (released)
            XSync(m_display, False);
    }

    Display* m_display = nullptr;
    std::unique_ptr<X11TextTyper> m_typer;
    // Keycodes pressed by the last pressFor, released and cleared by releaseFor.
    std::vector<KeyCode> m_pressedModifiers;
};

namespace {

// Event source over a Connection it shares, which keeps the connection alive while any source or
// the factory still holds it.
class XTestKeyboardEventSource : public KeyboardEventSource {
public:
    explicit XTestKeyboardEventSource(std::shared_ptr<XTestKeyboardEvents::Connection> connection)
        : m_connection(std::move(connection))
    {
    }

    std::optional<KeyEvent> createKeyboardEvent(quint16 virtualKeyCode, bool keyDown) override
    {
        const auto key = virtualKey(virtualKeyCode);
        // An event is made only for a key that can be posted now: a known virtual key whose keysym
        // has a keycode on this keyboard.
        if (!key || m_connection->keycodeFor(key->keysym) == 0)
            return std::nullopt;
        // A bare event for the key; its remaining fields are zero or empty.
        return KeyEvent{virtualKeyCode, keyDown, 0, {}};
    }

    void post(const KeyEvent& event) override
    {
        if (!event.unicodeString.isEmpty()) {
            // The text is typed once, with the key-down; the key-up only ends the event pair.
            if (event.keyDown)
                m_connection->type(event.unicodeString);
            return;
        }
        // The keycode is looked up again at post time because the keyboard mapping can change
        // after the event was made; a key that no longer maps is dropped silently.
        const auto key = virtualKey(event.virtualKey);
        const KeyCode keycode = key ? m_connection->keycodeFor(key->keysym) : 0;
        if (keycode == 0)
            return;
        if (event.keyDown)
            m_connection->pressFor(keycode, event.flags);
        else
            m_connection->releaseFor(keycode);
    }

    void prepareText(const QString& text) override { m_connection->prepare(text); }
    void waitUntilHandled() override { m_connection->waitUntilHandled(); }

private:
    std::shared_ptr<XTestKeyboardEvents::Connection> m_connection;
};

}  // namespace

XTestKeyboardEvents::XTestKeyboardEvents()
    : m_connection(std::make_shared<Connection>())
{
}

XTestKeyboardEvents::~XTestKeyboardEvents() = default;

std::shared_ptr<KeyboardEventSource> XTestKeyboardEvents::createEventSource()
{
    // Without XTEST no source is made and callers get nullptr.
    if (!m_connection->isUsable())
        return nullptr;
    return std::make_shared<XTestKeyboardEventSource>(m_connection);
}
