#pragma once

#include <QString>

// How to turn text typed earlier into a new text at the cursor: erase what follows the longest
// common prefix, then type the new tail. Counted in user-perceived characters (grapheme
// clusters), compared by canonical equivalence, so «é» in either normal form is one character
// and one backspace.
struct LiveDiff {
    qint64 prefixLength = 0;
    qint64 deleteCount = 0;
    QString tail;
    qint64 newLength = 0;

    static LiveDiff between(const QString& from, const QString& to);
};
