/*
 * Reads the X server's keyboard controls to tell whether a held space key repeats; false when no
 * display opens.
 */
#include "KeyRepeat.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

bool spaceBarRepeats()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    XCloseDisplay(display);
    return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[space / 8] & (1 << (space % 8)));
}
