#pragma once

#include <QString>

#include <optional>

// The one table from macOS virtual key codes to X keysyms and display names.
struct VirtualKey {
    quint16 code;
    quint32 keysym;
    const char* name;
};

std::optional<VirtualKey> virtualKey(quint16 code);
// The entry whose key produces `keysym`.
std::optional<VirtualKey> virtualKeyForKeysym(quint32 keysym);

// Ctrl+Shift style names of a modifier set, in a fixed order.
QString modifierNames(quint64 flags);
