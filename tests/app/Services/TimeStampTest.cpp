/*
 * Checks that decimalText gives the shortest decimal text that reads back as the same double while
 * still showing a point, and that currentTimeStamp counts seconds since 1970.
 */
#include "Services/TimeStamp.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeStampTest, DecimalTextIsTheShortestRoundTripWithAPoint)
{
    const std::pair<double, const char*> cases[] = {
        {48000.0, "48000.0"},
        {1765584000.0, "1765584000.0"},
        {1765584000.25, "1765584000.25"},
        {1765584000.123456, "1765584000.123456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {44100.5, "44100.5"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(decimalText(value), text);
        // Parsing the text must give back the exact double, so 0.1 + 0.2 needs all seventeen
        // significant digits.
        EXPECT_EQ(decimalText(value).toDouble(), value);
    }
}

TEST(TimeStampTest, CurrentTimeStampCountsSecondsSince1970)
{
    // 2024-01-01 and 2100-01-01: any clock this runs on lies between.
    EXPECT_GT(currentTimeStamp(), 1704067200.0);
    EXPECT_LT(currentTimeStamp(), 4102444800.0);
}

}  // namespace
