/*
 * Checks that LiveDiff::between turns an old and a new transcript into what typing needs: the
 * length of their shared prefix, how many characters to erase after it, the tail to type and the
 * new length. All of these are counted in user-perceived characters, so a skin-toned emoji or an
 * accented letter counts once.
 */
#include "Controller/LiveDiff.h"

#include <gtest/gtest.h>

namespace {

TEST(LiveDiffTest, ErasesPastTheCommonPrefixInUserPerceivedCharacters)
{
    const QString skinTone = QStringLiteral("👍🏽");      // two code points, four UTF-16 units
    const QString composed = QStringLiteral("caf\u00e9");     // é as one code point
    const QString decomposed = QStringLiteral("cafe\u0301");  // e and a combining accent
    // Each case gives both texts and the four fields expected back; name only labels a failure.
    const struct {
        const char* name;
        QString from;
        QString to;
        qint64 prefix;
        qint64 deletes;
        QString tail;
        qint64 length;
    } cases[] = {
        {"typing onto nothing", "", "Hello", 0, 0, "Hello", 5},
        {"revised last word", "Hello world", "Hello word", 9, 2, "d", 10},
        {"changed ending", "Hello", "Help", 3, 2, "p", 4},
        {"shortened", "abc", "ab", 2, 1, "", 2},
        {"equal", "same text", "same text", 9, 0, "", 9},
        {"nothing in common", "x", "y", 0, 1, "y", 1},
        {"grown", "hello wor", "hello world", 9, 0, "ld", 11},
        {"emoji with skin tone replaced", "ok " + skinTone, "ok !", 3, 1, "!", 4},
        {"emoji with skin tone kept", "a" + skinTone, "a" + skinTone + "b", 2, 0, "b", 3},
        {"é in both normal forms", composed + " x", decomposed + " y", 5, 1, "y", 6},
    };
    // For example, "Hello world" to "Hello word" shares "Hello wor" (9), leaves "ld" to erase (2),
    // types "d", and ends 10 long. The composed and decomposed é compare equal, so "café x" to
    // "café y" keeps 5 and erases one.
    for (const auto& c : cases) {
        const LiveDiff diff = LiveDiff::between(c.from, c.to);
        EXPECT_EQ(diff.prefixLength, c.prefix) << c.name;
        EXPECT_EQ(diff.deleteCount, c.deletes) << c.name;
        EXPECT_EQ(diff.tail, c.tail) << c.name;
        EXPECT_EQ(diff.newLength, c.length) << c.name;
    }
}

}  // namespace
