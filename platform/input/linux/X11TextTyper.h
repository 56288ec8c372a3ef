#pragma once

#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XkbDesc* XkbDescPtr;

// Types any text with XTEST, whatever the keyboard layout, group and lock state: characters the
// active group has are typed with their own keys, the others through spare keycodes (those
// without symbols), two characters a key (plain and Shift). The spare keycodes are cleared again
// shortly after typing ends.
//
// A target reads the keyboard map when it handles the change notice, which can be long after the
// change (a busy target): a spare key is remapped only once the target has handled every key event
// sent before, proven by a _NET_WM_PING round trip to the active window, or for windows without
// that protocol a while after the key was last typed.
class X11TextTyper {
public:
    explicit X11TextTyper(Display* display);
    ~X11TextTyper();
    X11TextTyper(const X11TextTyper&) = delete;
    X11TextTyper& operator=(const X11TextTyper&) = delete;

    // Puts as many of the text's characters outside the layout on spare keys as they hold, in one
    // keyboard map change, so typing the text in pieces needs no further change.
    void prepare(const QString& text);
    // Modifiers must be up already. Returns once the X server has every key event.
    void type(const QString& text);
    // Returns once the focused window has handled every key event sent so far: a _NET_WM_PING
    // round trip, or a while for windows without that protocol.
    void waitUntilHandled();

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {  // one level of a spare key
        unsigned char keycode;
        int level;
        unsigned long keysym;  // NoSymbol when free
        bool unconfirmed;      // typed since the target last proved it had read the map
        Clock::time_point lastUsed;
    };
    struct Tap {
        unsigned char keycode;
        bool shifted;
    };
    using Layout = std::map<unsigned long, Tap>;

    XkbDescPtr readKeyboard();
    void refreshSlots(XkbDescPtr keyboard);
    Layout readLayout(XkbDescPtr keyboard) const;
    std::vector<unsigned long> charactersOutside(const QString& text, const Layout& layout) const;
    Slot* slotCarrying(unsigned long keysym);
    Slot* slotToReuse(const std::vector<Slot*>& taken, const std::vector<unsigned long>& wanted);
    void remap(XkbDescPtr keyboard, const std::map<Slot*, unsigned long>& changes);
    void sendTaps(const std::vector<Tap>& taps);
    void waitUntilRead(const std::vector<Slot*>& used);
    bool pingTarget();
    void watchActiveWindow();
    void clearSpareKeys();

    Display* m_display;
    std::vector<Slot> m_slots;
    unsigned long m_target = 0;  // the window typed into last
    bool m_targetAnswersPing = false;
    long m_pingSerial = 0;
    QTimer m_clearTimer;
};
