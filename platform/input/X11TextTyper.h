#pragma once

#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <vector>

typedef struct _XDisplay Display;

// Types any text with XTEST, whatever the keyboard layout: characters the layout has are typed
// with their own keys, the others through spare keycodes (those without symbols) remapped for
// the purpose. The spare keycodes are cleared again shortly after typing ends.
class X11TextTyper {
public:
    explicit X11TextTyper(Display* display);
    ~X11TextTyper();
    X11TextTyper(const X11TextTyper&) = delete;
    X11TextTyper& operator=(const X11TextTyper&) = delete;

    // Modifiers must be up already. Returns once the X server has every key event.
    void type(const QString& text);

private:
    using Clock = std::chrono::steady_clock;
    struct SpareKey {
        unsigned char keycode;
        unsigned long keysym;  // NoSymbol when free
        Clock::time_point lastUsed;
    };
    struct Tap {
        unsigned char keycode;
        bool shifted;
    };
    struct Remap {
        unsigned long keysym;
        Clock::time_point previousUse;
    };

    std::map<unsigned long, Tap> readLayout() const;
    SpareKey* spareCarrying(unsigned long keysym);
    SpareKey* spareToReuse(const std::vector<Tap>& pending, const std::map<unsigned char, Remap>& remaps);
    void flush(std::vector<Tap>& pending, std::map<unsigned char, Remap>& remaps);
    void writeMappings(const std::map<unsigned char, unsigned long>& keysyms);
    void clearSpareKeys();

    Display* m_display;
    std::vector<SpareKey> m_spare;
    QTimer m_clearTimer;
};
