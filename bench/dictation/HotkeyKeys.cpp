/*
 * Fakes the Ctrl+Shift+Space hotkey through XTest on its own display connection. The constructor
 * looks up the three keycodes once. press sends all key-downs and waits with XSync until the
 * server has handled them. release lets go of Space first and stamps the time right after flushing
 * it.
 */
#include "HotkeyKeys.h"

#include <stdexcept>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

HotkeyKeys::HotkeyKeys()
    : m_display(XOpenDisplay(nullptr))
{
    int event, error, major, minor;
    if (!m_display || !XTestQueryExtension(m_display, &event, &error, &major, &minor))
        throw std::runtime_error("no X display with XTEST");
    m_ctrl = XKeysymToKeycode(m_display, XK_Control_L);
    m_shift = XKeysymToKeycode(m_display, XK_Shift_L);
    m_space = XKeysymToKeycode(m_display, XK_space);
}

HotkeyKeys::~HotkeyKeys()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void HotkeyKeys::press()
{
    for (const KeyCode key : {m_ctrl, m_shift, m_space})
        XTestFakeKeyEvent(m_display, key, True, CurrentTime);
    XSync(m_display, False);
}

std::chrono::steady_clock::time_point HotkeyKeys::release()
{
    XTestFakeKeyEvent(m_display, m_space, False, CurrentTime);
    XFlush(m_display);
    // Stamped after XFlush and before the other key-ups, so it marks Space's key-up leaving the
    // client.
    const auto sent = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(m_display, m_shift, False, CurrentTime);
    XTestFakeKeyEvent(m_display, m_ctrl, False, CurrentTime);
    XSync(m_display, False);
    return sent;
}
