/*
 * Checks positionAbovePointer on a 1280x800 screen for a 250x80 window with a gap of 20. A pointer
 * at (640,400) gives (640-125, 400-20-80) = (515,300). Near an edge, x is clamped into the screen.
 * A pointer at y 12 puts the window below it instead, at 12+20 = 32.
 */
#include "Windows/WindowPlacement.h"

#include <QSize>

#include <gtest/gtest.h>

namespace {

TEST(WindowPlacementTest, IndicatorSitsCentredAboveThePointerAndStaysOnTheScreen)
{
    const QRect screen(0, 0, 1280, 800);
    const QSize size(250, 80);
    const struct {
        const char* name;
        QPoint pointer;
        QPoint position;
    } cases[] = {
        {"middle of the screen", {640, 400}, {515, 300}},
        {"near the left edge", {10, 400}, {0, 300}},
        {"on a tray icon at the top right", {1270, 12}, {1030, 32}},
        {"on a tray icon at the bottom left", {12, 790}, {0, 690}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(positionAbovePointer(c.pointer, size, 20, screen), c.position) << c.name;
}

}  // namespace
