#include "X11TextTyper.h"
#include "input/linux/X11ErrorTrap.h"

#include <QList>

#include <algorithm>
#include <thread>

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Windows without _NET_WM_PING: a spare key keeps its character at least this long after it was
// typed, time enough for a responsive target to read it.
constexpr auto kTargetReadTime = std::chrono::milliseconds(60);
// A target that has not answered by then is hung: typing goes on without it.
constexpr auto kPingTimeout = std::chrono::seconds(2);
constexpr int kClearDelayMs = 500;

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

// The shift level a key of `type` gives while `modifiers` are down.
int levelFor(const XkbKeyTypeRec& type, unsigned int modifiers)
{
    const unsigned int relevant = modifiers & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.mods.mask == relevant)
            return entry.level;
    }
    return 0;
}

// The group of the key that the keyboard's `group` selects, by the key's out-of-range rule.
int groupOfKey(XkbDescPtr keyboard, int keycode, int group)
{
    const int groups = XkbKeyNumGroups(keyboard, keycode);
    if (group < groups)
        return group;
    const unsigned char info = XkbKeyGroupInfo(keyboard, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: return XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
    case XkbClampIntoRange: return groups - 1;
    default: return group % groups;
    }
}

// The symbols the typer gives a spare key: none, one level, or two (plain and Shift).
std::vector<KeySym> symbolsFor(KeySym plain, KeySym shifted)
{
    if (shifted != NoSymbol)
        return {plain, shifted};
    if (plain != NoSymbol)
        return {plain};
    return {};
}

std::vector<KeySym> symbolsOf(XkbDescPtr keyboard, int keycode)
{
    const KeySym* syms = XkbKeySymsPtr(keyboard, keycode);
    std::vector<KeySym> symbols(syms, syms + XkbKeyNumSyms(keyboard, keycode));
    if (std::all_of(symbols.begin(), symbols.end(), [](KeySym s) { return s == NoSymbol; }))
        symbols.clear();
    return symbols;
}

}  // namespace

X11TextTyper::X11TextTyper(Display* display)
    : m_display(display)
{
    m_clearTimer.setSingleShot(true);
    m_clearTimer.setInterval(kClearDelayMs);
    QObject::connect(&m_clearTimer, &QTimer::timeout, [this] { clearSpareKeys(); });
}

X11TextTyper::~X11TextTyper()
{
    clearSpareKeys();
}

void X11TextTyper::prepare(const QString& text)
{
    XkbDescPtr keyboard = readKeyboard();
    if (!keyboard)
        return;
    watchActiveWindow();
    const std::vector<unsigned long> wanted = charactersOutside(text, readLayout(keyboard));
    std::vector<Slot*> taken;
    std::map<Slot*, unsigned long> changes;
    for (unsigned long keysym : wanted) {
        Slot* slot = slotCarrying(keysym);
        if (!slot) {
            slot = slotToReuse(taken, wanted);
            if (!slot)
                break;  // the rest waits for its turn in type()
            slot->keysym = keysym;
            changes[slot] = keysym;
        }
        taken.push_back(slot);
    }
    remap(keyboard, changes);
    XSync(m_display, False);
    XkbFreeKeyboard(keyboard, 0, True);
    m_clearTimer.start();
}

void X11TextTyper::type(const QString& text)
{
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.isEmpty())
        return;
    XkbDescPtr keyboard = readKeyboard();
    if (!keyboard)
        return;
    // Spare keys and the layout's own letters would come out in capitals: type with Caps Lock
    // off, and give it back afterwards (the target sees both changes in order with the keys).
    XkbStateRec state;
    const bool capsLock = XkbGetState(m_display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
    if (capsLock)
        XkbLockModifiers(m_display, XkbUseCoreKbd, LockMask, 0);
    watchActiveWindow();
    const Layout layout = readLayout(keyboard);
    const std::vector<unsigned long> wanted = charactersOutside(text, layout);

    std::vector<Tap> taps;
    std::vector<Slot*> taken;
    std::map<Slot*, unsigned long> changes;
    const auto flush = [&] {
        remap(keyboard, changes);
        sendTaps(taps);
        const auto now = Clock::now();
        for (Slot* slot : taken) {
            slot->unconfirmed = true;
            slot->lastUsed = now;
        }
        taps.clear();
        taken.clear();
        changes.clear();
    };
    for (uint codePoint : codePoints) {
        const KeySym keysym = keysymForCodePoint(codePoint);
        if (const auto onLayout = layout.find(keysym); onLayout != layout.end()) {
            taps.push_back(onLayout->second);
            continue;
        }
        Slot* slot = slotCarrying(keysym);
        if (!slot) {
            slot = slotToReuse(taken, wanted);
            if (!slot && !taken.empty()) {
                flush();  // every spare key is waiting to be typed
                slot = slotToReuse(taken, wanted);
            }
            if (!slot)
                continue;  // a keyboard without spare keycodes
            slot->keysym = keysym;
            changes[slot] = keysym;
        }
        if (std::find(taken.begin(), taken.end(), slot) == taken.end())
            taken.push_back(slot);
        taps.push_back(Tap{slot->keycode, slot->level == 1});
    }
    flush();
    if (capsLock)
        XkbLockModifiers(m_display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(m_display, False);
    XkbFreeKeyboard(keyboard, 0, True);
    m_clearTimer.start();
}

// The keyboard map as it is now, with the spare keys found in it.
XkbDescPtr X11TextTyper::readKeyboard()
{
    XkbDescPtr keyboard = XkbGetMap(m_display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard)
        refreshSlots(keyboard);
    return keyboard;
}

// Spare keys are those without symbols and those still carrying what this typer put there;
// another client may have remapped the keyboard meanwhile (setxkbmap).
void X11TextTyper::refreshSlots(XkbDescPtr keyboard)
{
    std::vector<Slot> plain, shifted;
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
        const auto symbols = symbolsOf(keyboard, keycode);
        const auto old = [&](int level) {
            return std::find_if(m_slots.begin(), m_slots.end(),
                                [&](const Slot& s) { return s.keycode == keycode && s.level == level; });
        };
        const auto oldPlain = old(0), oldShifted = old(1);
        if (oldPlain != m_slots.end() && oldShifted != m_slots.end()
            && symbols == symbolsFor(oldPlain->keysym, oldShifted->keysym)) {
            plain.push_back(*oldPlain);
            shifted.push_back(*oldShifted);
        } else if (symbols.empty()) {
            const auto code = static_cast<unsigned char>(keycode);
            plain.push_back(Slot{code, 0, NoSymbol, false, {}});
            shifted.push_back(Slot{code, 1, NoSymbol, false, {}});
        }
    }
    // Plain levels first: they are typed without Shift.
    m_slots = std::move(plain);
    m_slots.insert(m_slots.end(), shifted.begin(), shifted.end());
}

// Characters the active group has on keys that need no modifier or Shift alone (Caps Lock is off
// while typing). A key held down (the hot key's) would be let go by typing it: its characters
// take spare keys instead.
X11TextTyper::Layout X11TextTyper::readLayout(XkbDescPtr keyboard) const
{
    Layout layout;
    XkbStateRec state;
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success)
        return layout;
    const unsigned int locked = state.locked_mods & ~LockMask;
    char down[32];
    XQueryKeymap(m_display, down);
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
        const bool spare =
            std::any_of(m_slots.begin(), m_slots.end(), [keycode](const Slot& s) { return s.keycode == keycode; });
        if (spare || XkbKeyNumGroups(keyboard, keycode) == 0 || (down[keycode / 8] & (1 << (keycode % 8))))
            continue;
        const int group = groupOfKey(keyboard, keycode, state.group);
        const XkbKeyTypeRec& type = *XkbKeyKeyType(keyboard, keycode, group);
        const int plainLevel = levelFor(type, locked);
        const int shiftedLevel = levelFor(type, locked | ShiftMask);
        for (const bool shifted : {false, true}) {
            const int level = shifted ? shiftedLevel : plainLevel;
            if ((shifted && level == plainLevel) || level >= XkbKeyGroupsWidth(keyboard, keycode))
                continue;
            const KeySym keysym = XkbKeySymEntry(keyboard, keycode, level, group);
            if (keysym != NoSymbol)
                layout.try_emplace(keysym, Tap{static_cast<unsigned char>(keycode), shifted});
        }
    }
    return layout;
}

// The distinct characters of `text` that need spare keys, in order of first appearance.
std::vector<unsigned long> X11TextTyper::charactersOutside(const QString& text, const Layout& layout) const
{
    std::vector<unsigned long> others;
    for (uint codePoint : text.toUcs4()) {
        const KeySym keysym = keysymForCodePoint(codePoint);
        if (!layout.count(keysym) && std::find(others.begin(), others.end(), keysym) == others.end())
            others.push_back(keysym);
    }
    return others;
}

X11TextTyper::Slot* X11TextTyper::slotCarrying(unsigned long keysym)
{
    for (Slot& slot : m_slots) {
        if (slot.keysym == keysym)
            return &slot;
    }
    return nullptr;
}

// A slot not `taken` by the batch: a free one, else one whose character the text does not need,
// else one whose character comes later; the one used longest ago among equals.
X11TextTyper::Slot* X11TextTyper::slotToReuse(const std::vector<Slot*>& taken, const std::vector<unsigned long>& wanted)
{
    const auto rank = [&](const Slot& slot) {
        if (slot.keysym == NoSymbol)
            return 0;
        return std::find(wanted.begin(), wanted.end(), slot.keysym) == wanted.end() ? 1 : 2;
    };
    Slot* chosen = nullptr;
    for (Slot& slot : m_slots) {
        if (std::find(taken.begin(), taken.end(), &slot) != taken.end())
            continue;
        if (!chosen || rank(slot) < rank(*chosen) || (rank(slot) == rank(*chosen) && slot.lastUsed < chosen->lastUsed))
            chosen = &slot;
    }
    return chosen;
}

// Writes the changed slots in one XKB request over the span of their keycodes (every request
// makes each client reload its keyboard map; the keys in between are sent back as they are),
// once the target has read what the slots carried before.
void X11TextTyper::remap(XkbDescPtr keyboard, const std::map<Slot*, unsigned long>& changes)
{
    if (changes.empty())
        return;
    std::vector<Slot*> overwritten;
    std::vector<unsigned char> keycodes;
    for (const auto& [slot, keysym] : changes) {
        overwritten.push_back(slot);
        keycodes.push_back(slot->keycode);
    }
    waitUntilRead(overwritten);
    for (unsigned char keycode : keycodes) {
        KeySym levels[2] = {NoSymbol, NoSymbol};
        for (const Slot& slot : m_slots) {
            if (slot.keycode == keycode)
                levels[slot.level] = slot.keysym;
        }
        const auto symbols = symbolsFor(levels[0], levels[1]);
        XkbSymMapPtr map = &keyboard->map->key_sym_map[keycode];
        KeySym* syms = XkbResizeKeySyms(keyboard, keycode, static_cast<int>(symbols.size()));
        if (!syms && !symbols.empty())
            continue;
        std::copy(symbols.begin(), symbols.end(), syms);
        map->kt_index[0] = symbols.size() == 2 ? XkbTwoLevelIndex : XkbOneLevelIndex;
        map->group_info = XkbSetGroupInfo(symbols.empty() ? 0 : 1, XkbWrapIntoRange, 0);
        map->width = std::max<unsigned char>(1, static_cast<unsigned char>(symbols.size()));
    }
    const auto [first, last] = std::minmax_element(keycodes.begin(), keycodes.end());
    XkbMapChangesRec request{};
    request.changed = XkbKeySymsMask;
    request.first_key_sym = *first;
    request.num_key_syms = *last - *first + 1;
    XkbChangeMap(m_display, keyboard, &request);
}

void X11TextTyper::sendTaps(const std::vector<Tap>& taps)
{
    const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (const Tap& tap : taps) {
        if (tap.shifted)
            XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, tap.keycode, True, CurrentTime);
        XTestFakeKeyEvent(m_display, tap.keycode, False, CurrentTime);
        if (tap.shifted)
            XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
    }
    XSync(m_display, False);
}

// Returns once the target has handled the key events that typed what `used` carry.
void X11TextTyper::waitUntilRead(const std::vector<Slot*>& used)
{
    if (std::none_of(used.begin(), used.end(), [](const Slot* s) { return s->unconfirmed; }))
        return;
    if (m_targetAnswersPing && pingTarget()) {
        for (Slot& slot : m_slots)
            slot.unconfirmed = false;
        return;
    }
    Clock::time_point readBy{};
    for (Slot* slot : used) {
        if (slot->unconfirmed)
            readBy = std::max(readBy, slot->lastUsed + kTargetReadTime);
        slot->unconfirmed = false;
    }
    std::this_thread::sleep_until(readBy);
}

void X11TextTyper::waitUntilHandled()
{
    watchActiveWindow();
    if (m_targetAnswersPing && pingTarget())
        return;
    std::this_thread::sleep_for(kTargetReadTime);
}

// A _NET_WM_PING round trip: the target answers it after every event sent to it before, key
// events and keyboard map notices included. Toolkits send the answer to the root window with
// different event masks: listen with both.
bool X11TextTyper::pingTarget()
{
    const Window root = DefaultRootWindow(m_display);
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(m_display, "_NET_WM_PING", False);
    XSelectInput(m_display, root, StructureNotifyMask | SubstructureNotifyMask);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = m_target;
    request.xclient.message_type = protocols;
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(ping);
    request.xclient.data.l[1] = ++m_pingSerial;
    request.xclient.data.l[2] = static_cast<long>(m_target);
    bool answered = false;
    {
        X11ErrorTrap trap(m_display);
        XSendEvent(m_display, m_target, False, NoEventMask, &request);
        answered = trap.sync() != 0;  // the window is gone, and nobody is left to read
    }
    const auto deadline = Clock::now() + kPingTimeout;
    while (!answered) {
        while (!answered && XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            answered = event.type == ClientMessage && event.xclient.message_type == protocols
                       && static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == m_pingSerial;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (answered || left <= 0)
            break;
        pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(left));
    }
    XSelectInput(m_display, root, NoEventMask);
    return answered;
}

// The window typed into is the window manager's active one; a new one is watched only once the
// last has read what it was sent.
void X11TextTyper::watchActiveWindow()
{
    Window active = 0;
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (count == 1 && format == 32)
            active = *reinterpret_cast<Window*>(data);
        XFree(data);
    }
    if (active == m_target)
        return;
    std::vector<Slot*> all;
    for (Slot& slot : m_slots)
        all.push_back(&slot);
    waitUntilRead(all);
    m_target = active;
    m_targetAnswersPing = false;
    if (!active)
        return;
    X11ErrorTrap trap(m_display);
    Atom* protocols = nullptr;
    int protocolCount = 0;
    if (XGetWMProtocols(m_display, active, &protocols, &protocolCount)) {
        const Atom ping = XInternAtom(m_display, "_NET_WM_PING", False);
        m_targetAnswersPing = std::find(protocols, protocols + protocolCount, ping) != protocols + protocolCount;
        XFree(protocols);
    }
    trap.sync();
}

void X11TextTyper::clearSpareKeys()
{
    m_clearTimer.stop();
    if (std::all_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.keysym == NoSymbol; }))
        return;
    XkbDescPtr keyboard = readKeyboard();
    if (!keyboard)
        return;
    std::map<Slot*, unsigned long> cleared;
    for (Slot& slot : m_slots) {
        if (slot.keysym != NoSymbol)
            cleared[&slot] = NoSymbol;
        slot.keysym = NoSymbol;
    }
    remap(keyboard, cleared);
    XSync(m_display, False);
    XkbFreeKeyboard(keyboard, 0, True);
}
