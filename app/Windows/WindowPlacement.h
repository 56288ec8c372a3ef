#pragma once

#include <QPoint>
#include <QRect>

class QWindow;

// Puts the window in the middle of its screen's free area.
void centreOnScreen(QWindow& window);

// Where a window of `size` goes to sit centred `gap` pixels above `pointer`, kept inside `screen`;
// below the pointer when there is no room above it.
QPoint positionAbovePointer(QPoint pointer, QSize size, int gap, QRect screen);
