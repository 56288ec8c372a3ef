#pragma once

typedef struct _XDisplay Display;

// Collects X protocol errors of one display instead of letting Xlib's default handler exit the
// process (a key grab held by another client fails with BadAccess).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to handle every request so far; returns the first error code, or 0.
    int sync();

private:
    Display* m_display;
};
