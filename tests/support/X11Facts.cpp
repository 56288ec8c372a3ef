/*
 * Answers questions about the X display for tests: whether the space bar auto-repeats, the active
 * window's name, and facts about a viewable window with a given title. Every function opens its
 * own display connection and closes it before returning, so nothing is shared between calls. The
 * helpers read 32-bit window properties, window names and atom names, and walk the window tree
 * depth first.
 */
#include "X11Facts.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <functional>
#include <vector>

namespace {

std::vector<unsigned long> longs(Display* display, Window window, const char* name, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // At most 64 items are read; a missing property or one of another type or format gives an
    // empty vector.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actualType, &format,
                           &count, &remaining, &data)
            == Success
        && data && format == 32) {
        // Xlib hands format-32 data out as an array of longs, so this cast matches the buffer.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return values;
}

QString nameOf(Display* display, Window window)
{
    char* name = nullptr;
    QString text;
    // WM_NAME, taken as UTF-8; a window without one gives an empty string.
    if (XFetchName(display, window, &name) && name)
        text = QString::fromUtf8(name);
    if (name)
        XFree(name);
    return text;
}

QStringList atomNames(Display* display, const std::vector<unsigned long>& atoms)
{
    QStringList names;
    for (unsigned long atom : atoms) {
        char* name = XGetAtomName(display, atom);
        names << QString::fromLatin1(name);
        XFree(name);
    }
    return names;
}

// Depth first over the whole tree; stops at the first window `match` accepts.
Window find(Display* display, Window window, const std::function<bool(Window)>& match)
{
    // Checked before the children, so a matching parent wins over any matching descendant.
    if (match(window))
        return window;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // A window whose children cannot be queried counts as having none; 0 means nothing matched.
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            found = find(display, children[i], match);
    }
    if (children)
        XFree(children);
    return found;
}

}  // namespace

bool spaceBarRepeats()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    XCloseDisplay(display);
    // auto_repeats holds one bit per keycode, eight per byte: keycode 65 is bit 1 of byte 8. Both
    // the global switch and that key's bit must be on.
    return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[space / 8] & (1 << (space % 8)));
}

QString activeWindowName()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    // The window manager publishes the focused window on the root; without that property the name
    // is empty.
    const auto active = longs(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    const QString name = active.empty() ? QString() : nameOf(display, active.front());
    XCloseDisplay(display);
    return name;
}

std::optional<WindowFacts> windowTitled(const QString& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    const Window window = find(display, DefaultRootWindow(display), [&](Window candidate) {
        XWindowAttributes attributes{};
        // Only mapped, viewable windows count, so an unmapped window with the same title is passed
        // over.
        return XGetWindowAttributes(display, candidate, &attributes) && attributes.map_state == IsViewable
               && nameOf(display, candidate) == title;
    });
    std::optional<WindowFacts> facts;
    if (window) {
        facts.emplace();
        // A window without _NET_WM_DESKTOP gets desktop 0.
        const auto desktop = longs(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
        facts->desktop = desktop.empty() ? 0 : desktop.front() & 0xFFFFFFFFul;  // Xlib hands 32-bit items out as longs
        facts->types = atomNames(display, longs(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM));
        facts->states = atomNames(display, longs(display, window, "_NET_WM_STATE", XA_ATOM));
        XWindowAttributes attributes{};
        Window child = 0;
        int x = 0;
        int y = 0;
        // The window's origin is translated into root coordinates; if either call fails, geometry
        // keeps its default.
        if (XGetWindowAttributes(display, window, &attributes)
            && XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
            facts->geometry = QRect(x, y, attributes.width, attributes.height);
        if (XWMHints* hints = XGetWMHints(display, window)) {
            // A window with no input hint is taken to accept focus; without WM hints at all the
            // field keeps its default.
            facts->acceptsFocus = !(hints->flags & InputHint) || hints->input;
            XFree(hints);
        }
    }
    XCloseDisplay(display);
    return facts;
}
