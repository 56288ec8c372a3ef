#pragma once

#include <chrono>

struct _XDisplay;

// Ctrl+Shift+Space held and let go through XTest on $DISPLAY, as a user's fingers would.
class HotkeyKeys {
public:
    // Throws std::runtime_error when the display or its XTEST extension is missing.
    HotkeyKeys();
    ~HotkeyKeys();
    HotkeyKeys(const HotkeyKeys&) = delete;
    HotkeyKeys& operator=(const HotkeyKeys&) = delete;

    void press();
    // Lets go of Space, then Shift and Ctrl; returns the moment Space's key-up was sent.
    std::chrono::steady_clock::time_point release();

private:
    _XDisplay* m_display = nullptr;
    unsigned char m_ctrl = 0;
    unsigned char m_shift = 0;
    unsigned char m_space = 0;
};
