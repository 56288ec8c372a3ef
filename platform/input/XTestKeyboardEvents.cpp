#include "XTestKeyboardEvents.h"
#include "VirtualKeys.h"

#include <QTimer>

#include <algorithm>
#include <list>
#include <map>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Spare keycodes keep the characters mapped this long after typing, so a slow target still
// finds them when it reads the keyboard map.
constexpr int kRevertDelayMs = 500;

KeySym keysymForCodePoint(uint codePoint)
{
    if (codePoint == '\n' || codePoint == '\r')
        return XK_Return;
    if (codePoint == '\t')
        return XK_Tab;
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return codePoint;
    return 0x01000000 | codePoint;
}

}  // namespace

class XTestKeyboardEvents::Connection {
public:
    Connection()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        int eventBase, errorBase, major, minor;
        if (!XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor)) {
            XCloseDisplay(m_display);
            m_display = nullptr;
            return;
        }
        findSpareKeycodes();
        m_revertTimer.setSingleShot(true);
        m_revertTimer.setInterval(kRevertDelayMs);
        QObject::connect(&m_revertTimer, &QTimer::timeout, [this] { revertSpareKeycodes(); });
    }

    ~Connection()
    {
        if (!m_display)
            return;
        revertSpareKeycodes();
        XCloseDisplay(m_display);
    }

    bool isUsable() const { return m_display != nullptr; }

    KeyCode keycodeFor(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    // Modifier keys that carry `flags`, pressed for the duration of one key event.
    void pressFor(KeyCode keycode, ModifierFlags flags)
    {
        releaseHeldModifiers(flags);
        for (const auto& [flag, keysym] : kFlagKeys) {
            if (!(flags & flag) || isModifierHeld(flag))
                continue;
            const KeyCode modifier = keycodeFor(keysym);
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
        XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        for (KeyCode modifier : m_pressedModifiers)
            XTestFakeKeyEvent(m_display, modifier, False, CurrentTime);
        m_pressedModifiers.clear();
        XSync(m_display, False);
    }

    void type(const QString& text)
    {
        releaseHeldModifiers(0);
        const QList<uint> codePoints = text.toUcs4();
        const size_t batchSize = std::max<size_t>(1, m_spare.size() / 2);
        for (qsizetype start = 0; start < codePoints.size();) {
            // Map as many characters as fit without reusing a keycode of this batch.
            std::vector<KeyCode> keycodes;
            std::map<KeySym, KeyCode> batch;
            std::vector<KeyCode> changed;
            qsizetype end = start;
            for (; end < codePoints.size(); ++end) {
                const KeySym keysym = keysymForCodePoint(codePoints[end]);
                auto found = batch.find(keysym);
                if (found != batch.end()) {
                    keycodes.push_back(found->second);
                    continue;
                }
                if (batch.size() == batchSize)
                    break;
                const KeyCode keycode = spareKeycodeFor(keysym, changed);
                batch.emplace(keysym, keycode);
                keycodes.push_back(keycode);
            }
            writeMappings(changed);
            for (KeyCode keycode : keycodes) {
                XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
                XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
            }
            XSync(m_display, False);
            start = end;
        }
        if (!codePoints.isEmpty())
            m_revertTimer.start();
    }

private:
    static constexpr std::pair<ModifierFlags, KeySym> kFlagKeys[] = {
        {ModifierFlag::command, XK_Control_L},
        {ModifierFlag::shift, XK_Shift_L},
        {ModifierFlag::option, XK_Alt_L},
        {ModifierFlag::control, XK_Super_L},
    };

    bool isModifierHeld(ModifierFlags flag) const
    {
        for (KeyCode keycode : heldModifierKeys()) {
            if (flagOfModifierKey(keycode) == flag)
                return true;
        }
        return false;
    }

    ModifierFlags flagOfModifierKey(KeyCode keycode) const
    {
        const KeySym keysym = baseKeysym(keycode);
        switch (keysym) {
        case XK_Control_L: case XK_Control_R: return ModifierFlag::command;
        case XK_Shift_L: case XK_Shift_R: return ModifierFlag::shift;
        case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return ModifierFlag::option;
        case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R: return ModifierFlag::control;
        default: return 0;
        }
    }

    KeySym baseKeysym(KeyCode keycode) const
    {
        int width = 0;
        KeySym* syms = XGetKeyboardMapping(m_display, keycode, 1, &width);
        const KeySym keysym = (syms && width > 0) ? syms[0] : NoSymbol;
        if (syms)
            XFree(syms);
        return keysym;
    }

    // Modifier keys that are down now, lock keys excepted.
    std::vector<KeyCode> heldModifierKeys() const
    {
        char keys[32];
        XQueryKeymap(m_display, keys);
        std::vector<KeyCode> held;
        XModifierKeymap* map = XGetModifierMapping(m_display);
        for (int modifier = 0; modifier < 8; ++modifier) {
            if (modifier == LockMapIndex)
                continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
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
            if (flag != 0 && (keep & flag))
                continue;
            XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
            released = true;
        }
        if (released)
            XSync(m_display, False);
    }

    void findSpareKeycodes()
    {
        int minKeycode = 0, maxKeycode = 0;
        XDisplayKeycodes(m_display, &minKeycode, &maxKeycode);
        int width = 0;
        KeySym* syms = XGetKeyboardMapping(m_display, minKeycode, maxKeycode - minKeycode + 1, &width);
        if (!syms)
            return;
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            const KeySym* row = syms + (keycode - minKeycode) * width;
            if (std::all_of(row, row + width, [](KeySym s) { return s == NoSymbol; }))
                m_spare.push_back(keycode);
        }
        XFree(syms);
        m_width = width;
        m_leastRecentlyUsed.assign(m_spare.begin(), m_spare.end());
    }

    KeyCode spareKeycodeFor(KeySym keysym, std::vector<KeyCode>& changed)
    {
        for (auto it = m_leastRecentlyUsed.begin(); it != m_leastRecentlyUsed.end(); ++it) {
            if (m_mapped.count(*it) && m_mapped[*it] == keysym) {
                const KeyCode keycode = *it;
                m_leastRecentlyUsed.erase(it);
                m_leastRecentlyUsed.push_back(keycode);
                return keycode;
            }
        }
        const KeyCode keycode = m_leastRecentlyUsed.front();
        m_leastRecentlyUsed.pop_front();
        m_leastRecentlyUsed.push_back(keycode);
        m_mapped[keycode] = keysym;
        changed.push_back(keycode);
        return keycode;
    }

    // One request per run of neighbouring keycodes: every request makes each client reload its map.
    void writeMappings(std::vector<KeyCode> keycodes)
    {
        std::sort(keycodes.begin(), keycodes.end());
        for (size_t i = 0; i < keycodes.size();) {
            size_t j = i + 1;
            while (j < keycodes.size() && keycodes[j] == keycodes[j - 1] + 1)
                ++j;
            std::vector<KeySym> syms(static_cast<size_t>(m_width) * (j - i), NoSymbol);
            for (size_t k = i; k < j; ++k) {
                const auto it = m_mapped.find(keycodes[k]);
                const KeySym keysym = it == m_mapped.end() ? NoSymbol : it->second;
                // Both shift levels, so a lone upper-case keysym is not lowered.
                syms[(k - i) * m_width] = keysym;
                if (m_width > 1)
                    syms[(k - i) * m_width + 1] = keysym;
            }
            XChangeKeyboardMapping(m_display, keycodes[i], m_width, syms.data(), static_cast<int>(j - i));
            i = j;
        }
        if (!keycodes.empty())
            XSync(m_display, False);
    }

    void revertSpareKeycodes()
    {
        m_revertTimer.stop();
        std::vector<KeyCode> used;
        for (const auto& [keycode, keysym] : m_mapped)
            used.push_back(keycode);
        m_mapped.clear();
        writeMappings(used);
    }

    Display* m_display = nullptr;
    int m_width = 1;
    std::vector<KeyCode> m_spare;
    std::list<KeyCode> m_leastRecentlyUsed;
    std::map<KeyCode, KeySym> m_mapped;
    std::vector<KeyCode> m_pressedModifiers;
    QTimer m_revertTimer;
};

namespace {

class XTestKeyboardEventSource : public KeyboardEventSource {
public:
    explicit XTestKeyboardEventSource(std::shared_ptr<XTestKeyboardEvents::Connection> connection)
        : m_connection(std::move(connection))
    {
    }

    std::optional<KeyEvent> createKeyboardEvent(quint16 virtualKeyCode, bool keyDown) override
    {
        const auto key = virtualKey(virtualKeyCode);
        if (!key || m_connection->keycodeFor(key->keysym) == 0)
            return std::nullopt;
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
        const auto key = virtualKey(event.virtualKey);
        const KeyCode keycode = key ? m_connection->keycodeFor(key->keysym) : 0;
        if (keycode == 0)
            return;
        if (event.keyDown)
            m_connection->pressFor(keycode, event.flags);
        else
            m_connection->releaseFor(keycode);
    }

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
    if (!m_connection->isUsable())
        return nullptr;
    return std::make_shared<XTestKeyboardEventSource>(m_connection);
}
