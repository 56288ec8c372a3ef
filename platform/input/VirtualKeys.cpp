#include "VirtualKeys.h"
#include "input/ModifierFlags.h"

#include <QStringList>

#include <array>

#include <X11/keysym.h>

namespace {

constexpr std::array kTable{
    VirtualKey{0, XK_a, "A"},
    VirtualKey{1, XK_s, "S"},
    VirtualKey{2, XK_d, "D"},
    VirtualKey{3, XK_f, "F"},
    VirtualKey{4, XK_h, "H"},
    VirtualKey{5, XK_g, "G"},
    VirtualKey{6, XK_z, "Z"},
    VirtualKey{7, XK_x, "X"},
    VirtualKey{8, XK_c, "C"},
    VirtualKey{9, XK_v, "V"},
    VirtualKey{11, XK_b, "B"},
    VirtualKey{12, XK_q, "Q"},
    VirtualKey{13, XK_w, "W"},
    VirtualKey{14, XK_e, "E"},
    VirtualKey{15, XK_r, "R"},
    VirtualKey{16, XK_y, "Y"},
    VirtualKey{17, XK_t, "T"},
    VirtualKey{18, XK_1, "1"},
    VirtualKey{19, XK_2, "2"},
    VirtualKey{20, XK_3, "3"},
    VirtualKey{21, XK_4, "4"},
    VirtualKey{22, XK_6, "6"},
    VirtualKey{23, XK_5, "5"},
    VirtualKey{25, XK_9, "9"},
    VirtualKey{26, XK_7, "7"},
    VirtualKey{28, XK_8, "8"},
    VirtualKey{29, XK_0, "0"},
    VirtualKey{31, XK_o, "O"},
    VirtualKey{32, XK_u, "U"},
    VirtualKey{34, XK_i, "I"},
    VirtualKey{35, XK_p, "P"},
    VirtualKey{36, XK_Return, "Return"},
    VirtualKey{37, XK_l, "L"},
    VirtualKey{38, XK_j, "J"},
    VirtualKey{40, XK_k, "K"},
    VirtualKey{45, XK_n, "N"},
    VirtualKey{46, XK_m, "M"},
    VirtualKey{48, XK_Tab, "Tab"},
    VirtualKey{49, XK_space, "Space"},
    VirtualKey{51, XK_BackSpace, "Backspace"},
    VirtualKey{53, XK_Escape, "Escape"},
    VirtualKey{96, XK_F5, "F5"},
    VirtualKey{97, XK_F6, "F6"},
    VirtualKey{98, XK_F7, "F7"},
    VirtualKey{99, XK_F3, "F3"},
    VirtualKey{100, XK_F8, "F8"},
    VirtualKey{101, XK_F9, "F9"},
    VirtualKey{103, XK_F11, "F11"},
    VirtualKey{109, XK_F10, "F10"},
    VirtualKey{111, XK_F12, "F12"},
    VirtualKey{118, XK_F4, "F4"},
    VirtualKey{120, XK_F2, "F2"},
    VirtualKey{122, XK_F1, "F1"},
    VirtualKey{123, XK_Left, "Left"},
    VirtualKey{124, XK_Right, "Right"},
    VirtualKey{125, XK_Down, "Down"},
    VirtualKey{126, XK_Up, "Up"},
};

}  // namespace

std::optional<VirtualKey> virtualKey(quint16 code)
{
    for (const VirtualKey& key : kTable) {
        if (key.code == code)
            return key;
    }
    return std::nullopt;
}

std::optional<VirtualKey> virtualKeyForKeysym(quint32 keysym)
{
    for (const VirtualKey& key : kTable) {
        if (key.keysym == keysym)
            return key;
    }
    return std::nullopt;
}

QString modifierNames(quint64 flags)
{
    QStringList names;
    if (flags & ModifierFlag::command)
        names << QStringLiteral("Ctrl");
    if (flags & ModifierFlag::option)
        names << QStringLiteral("Alt");
    if (flags & ModifierFlag::shift)
        names << QStringLiteral("Shift");
    if (flags & ModifierFlag::control)
        names << QStringLiteral("Super");
    return names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1Char('+'));
}
