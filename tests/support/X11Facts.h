#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

// What the X server and the window manager say about the rig's display.

// Whether the server repeats the space bar while it is held (per key and globally).
bool spaceBarRepeats();

// The title of the window manager's active window.
QString activeWindowName();

struct WindowFacts {
    unsigned long desktop = 0;  // _NET_WM_DESKTOP; 0xFFFFFFFF is every workspace
    QStringList types;          // _NET_WM_WINDOW_TYPE
    QStringList states;         // _NET_WM_STATE
    bool acceptsFocus = true;   // WM_HINTS input
    QRect geometry;             // on the screen
};

// The first mapped window titled `title`, as the window manager manages it.
std::optional<WindowFacts> windowTitled(const QString& title);
