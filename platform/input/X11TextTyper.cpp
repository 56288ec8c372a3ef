#include "X11TextTyper.h"

#include <QList>

#include <algorithm>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// A target reads the keyboard map when it handles the change notice, which can be a while after
// the change: a spare keycode keeps its character at least this long after it was typed.
constexpr auto kTargetReadTime = std::chrono::milliseconds(60);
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

}  // namespace

X11TextTyper::X11TextTyper(Display* display)
    : m_display(display)
{
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(m_display, &minKeycode, &maxKeycode);
    int width = 0;
    KeySym* syms = XGetKeyboardMapping(m_display, minKeycode, maxKeycode - minKeycode + 1, &width);
    if (syms) {
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            const KeySym* row = syms + (keycode - minKeycode) * width;
            if (std::all_of(row, row + width, [](KeySym s) { return s == NoSymbol; }))
                m_spare.push_back(SpareKey{static_cast<unsigned char>(keycode), NoSymbol, {}});
        }
        XFree(syms);
    }
    m_clearTimer.setSingleShot(true);
    m_clearTimer.setInterval(kClearDelayMs);
    QObject::connect(&m_clearTimer, &QTimer::timeout, [this] { clearSpareKeys(); });
}

X11TextTyper::~X11TextTyper()
{
    clearSpareKeys();
}

void X11TextTyper::type(const QString& text)
{
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.isEmpty())
        return;
    const auto layout = readLayout();
    std::vector<Tap> pending;
    std::map<unsigned char, Remap> remaps;
    for (uint codePoint : codePoints) {
        const KeySym keysym = keysymForCodePoint(codePoint);
        if (const auto onLayout = layout.find(keysym); onLayout != layout.end()) {
            pending.push_back(onLayout->second);
            continue;
        }
        SpareKey* spare = spareCarrying(keysym);
        if (!spare) {
            spare = spareToReuse(pending, remaps);
            if (!spare) {
                flush(pending, remaps);  // every spare key is waiting to be typed
                spare = spareToReuse(pending, remaps);
            }
            if (!spare)
                continue;  // a keyboard without spare keycodes
            remaps[spare->keycode] = Remap{keysym, spare->lastUsed};
            spare->keysym = keysym;
        }
        pending.push_back(Tap{spare->keycode, false});
    }
    flush(pending, remaps);
    m_clearTimer.start();
}

// Characters the current layout has on its first two levels, so most text needs no remapping.
// With Caps Lock on, letters would come out in the wrong case, and a key held down (the hot
// key's) would be let go by typing it: those characters take spare keys instead.
std::map<unsigned long, X11TextTyper::Tap> X11TextTyper::readLayout() const
{
    std::map<unsigned long, Tap> layout;
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(m_display, &minKeycode, &maxKeycode);
    int width = 0;
    KeySym* syms = XGetKeyboardMapping(m_display, minKeycode, maxKeycode - minKeycode + 1, &width);
    if (!syms)
        return layout;
    XkbStateRec state;
    const bool capsLock = XkbGetState(m_display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
    char down[32];
    XQueryKeymap(m_display, down);
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const bool spare = std::any_of(m_spare.begin(), m_spare.end(), [keycode](const SpareKey& s) { return s.keycode == keycode; });
        if (spare || (down[keycode / 8] & (1 << (keycode % 8))))
            continue;
        const KeySym* row = syms + (keycode - minKeycode) * width;
        for (int level = 0; level < std::min(width, 2); ++level) {
            const KeySym keysym = row[level];
            if (keysym == NoSymbol || (level == 1 && keysym == row[0]))
                continue;
            KeySym lower, upper;
            XConvertCase(keysym, &lower, &upper);
            if (capsLock && lower != upper)
                continue;
            layout.try_emplace(keysym, Tap{static_cast<unsigned char>(keycode), level == 1});
        }
    }
    XFree(syms);
    return layout;
}

X11TextTyper::SpareKey* X11TextTyper::spareCarrying(unsigned long keysym)
{
    for (SpareKey& spare : m_spare) {
        if (spare.keysym == keysym)
            return &spare;
    }
    return nullptr;
}

// The spare key used longest ago among those no pending tap needs.
X11TextTyper::SpareKey* X11TextTyper::spareToReuse(const std::vector<Tap>& pending,
                                                   const std::map<unsigned char, Remap>& remaps)
{
    SpareKey* chosen = nullptr;
    for (SpareKey& spare : m_spare) {
        const bool needed = remaps.count(spare.keycode)
            || std::any_of(pending.begin(), pending.end(), [&](const Tap& tap) { return tap.keycode == spare.keycode; });
        if (!needed && (!chosen || spare.lastUsed < chosen->lastUsed))
            chosen = &spare;
    }
    return chosen;
}

// Remaps the batch's spare keys in one request (each request makes every client reload its
// keyboard map), once the target has had time to read what they carried, then types the batch.
void X11TextTyper::flush(std::vector<Tap>& pending, std::map<unsigned char, Remap>& remaps)
{
    if (!remaps.empty()) {
        Clock::time_point lastRead{};
        std::map<unsigned char, unsigned long> keysyms;
        for (const auto& [keycode, remap] : remaps) {
            lastRead = std::max(lastRead, remap.previousUse + kTargetReadTime);
            keysyms[keycode] = remap.keysym;
        }
        if (lastRead > Clock::now())
            std::this_thread::sleep_until(lastRead);
        writeMappings(keysyms);
    }
    const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (const Tap& tap : pending) {
        if (tap.shifted)
            XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, tap.keycode, True, CurrentTime);
        XTestFakeKeyEvent(m_display, tap.keycode, False, CurrentTime);
        if (tap.shifted)
            XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
    }
    XSync(m_display, False);
    const auto now = Clock::now();
    for (SpareKey& spare : m_spare) {
        if (std::any_of(pending.begin(), pending.end(), [&](const Tap& tap) { return tap.keycode == spare.keycode; }))
            spare.lastUsed = now;
    }
    pending.clear();
    remaps.clear();
}

// One XKB request for the whole span of keycodes; the keys in between are sent back as they are.
void X11TextTyper::writeMappings(const std::map<unsigned char, unsigned long>& keysyms)
{
    if (keysyms.empty())
        return;
    XkbDescPtr keyboard = XkbGetMap(m_display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard)
        return;
    for (const auto& [keycode, keysym] : keysyms) {
        XkbSymMapPtr map = &keyboard->map->key_sym_map[keycode];
        if (keysym == NoSymbol) {
            XkbResizeKeySyms(keyboard, keycode, 0);
            map->group_info = XkbSetNumGroups(map->group_info, 0);
        } else {
            KeySym* syms = XkbResizeKeySyms(keyboard, keycode, 1);
            if (!syms)
                continue;
            syms[0] = keysym;
            map->kt_index[0] = XkbOneLevelIndex;  // the same character at every shift level
            map->group_info = XkbSetNumGroups(map->group_info, 1);
        }
        map->width = 1;
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = keysyms.begin()->first;
    changes.num_key_syms = keysyms.rbegin()->first - keysyms.begin()->first + 1;
    XkbChangeMap(m_display, keyboard, &changes);
    XkbFreeKeyboard(keyboard, 0, True);
    XSync(m_display, False);
}

void X11TextTyper::clearSpareKeys()
{
    m_clearTimer.stop();
    std::map<unsigned char, unsigned long> cleared;
    for (SpareKey& spare : m_spare) {
        if (spare.keysym != NoSymbol)
            cleared[spare.keycode] = NoSymbol;
        spare.keysym = NoSymbol;
    }
    writeMappings(cleared);
}
