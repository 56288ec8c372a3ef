/*
 * Opens a display connection of its own for each call, reads the root window's active window, then
 * that window's process id, and closes the connection again; a missing, zero or malformed property
 * yields no process.
 */
#include "X11ActiveWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    // Asks for one 32-bit item at offset 0, of the given type only.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &remaining,
                           &data)
            != Success
        || !data)
        return std::nullopt;
    std::optional<unsigned long> value;
    // Xlib hands format-32 items back as longs in memory, so the value is read as unsigned long
    // even where long is 64 bits.
    if (count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
}

}  // namespace

std::optional<pid_t> activeWindowProcess()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    std::optional<pid_t> process;
    const auto window = cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (window && *window != 0) {
        if (const auto pid = cardinalProperty(display, *window, "_NET_WM_PID", XA_CARDINAL))
            process = static_cast<pid_t>(*pid);
    }
    XCloseDisplay(display);
    return process;
}
