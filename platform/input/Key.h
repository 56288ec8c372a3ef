#pragma once

#include <QtGlobal>

// The keys a hot key can be made of, valued as macOS virtual key codes (ANSI key positions).
// clang-format off
enum class Key : quint16 {
    a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9, b = 11, q = 12, w = 13,
    e = 14, r = 15, y = 16, t = 17, o = 31, u = 32, i = 34, p = 35, l = 37, j = 38, k = 40, n = 45,
    m = 46,
    one = 18, two = 19, three = 20, four = 21, six = 22, five = 23, nine = 25, seven = 26,
    eight = 28, zero = 29,
    returnKey = 36, tab = 48, space = 49, deleteKey = 51, escape = 53,
    f5 = 96, f6 = 97, f7 = 98, f3 = 99, f8 = 100, f9 = 101, f11 = 103, f10 = 109, f12 = 111,
    f4 = 118, f2 = 120, f1 = 122,
    leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126,
};
// clang-format on
