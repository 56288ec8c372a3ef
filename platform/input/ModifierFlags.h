#pragma once

#include <QtGlobal>

// Modifier flags of hot keys and synthesized events. The values are macOS's CGEventFlags so the
// app's logic and stored preferences carry over unchanged; on X11 they mean Ctrl, Shift, Alt, Super.
namespace ModifierFlag {
constexpr quint64 command = 0x100000;  // Ctrl
constexpr quint64 shift = 0x20000;     // Shift
constexpr quint64 option = 0x80000;    // Alt
constexpr quint64 control = 0x40000;   // Super
constexpr quint64 all = command | shift | option | control;
}  // namespace ModifierFlag

using ModifierFlags = quint64;
