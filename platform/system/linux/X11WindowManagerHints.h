#pragma once

// What Qt cannot ask of an X11 window manager by itself.

// Shows a mapped or unmapped window on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF).
void placeOnAllWorkspaces(unsigned long window);

// Whether a compositing manager runs on the default screen, so a translucent window shows what
// is below it instead of black.
bool compositingManagerRunning();
