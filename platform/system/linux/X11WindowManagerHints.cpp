/*
 * Sends window-manager requests that Qt lacks, each over a short-lived Xlib connection of its own.
 * One puts a window on every workspace through _NET_WM_DESKTOP; the other asks whether the
 * compositing-manager selection for the default screen has an owner.
 */
#include "X11WindowManagerHints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace {

constexpr unsigned long kAllWorkspaces = 0xFFFFFFFFul;

}  // namespace

void placeOnAllWorkspaces(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    // The property is read when the window is mapped; the message moves a window already shown.
    const unsigned long value = kAllWorkspaces;
    // Xlib takes format-32 data as an array of long-sized values, hence the unsigned long.
    XChangeProperty(display, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = desktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(kAllWorkspaces);
    event.xclient.data.l[1] = 2;  // source: a pager-like request, honoured without user time
    // Sent to the root window with the substructure masks so that the window manager receives it;
    // XCloseDisplay flushes the queued requests before the connection closes.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XCloseDisplay(display);
}

bool compositingManagerRunning()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // For screen 0 the selection is named _NET_WM_CM_S0.
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    // False creates the atom if it does not exist yet; a new atom simply has no owner.
    const bool running = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
    XCloseDisplay(display);
    return running;
}
