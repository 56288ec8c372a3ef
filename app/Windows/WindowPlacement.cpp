#include "WindowPlacement.h"

#include <QScreen>
#include <QWindow>

#include <algorithm>

void centreOnScreen(QWindow& window)
{
    const QScreen* screen = window.screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    window.setPosition(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

QPoint positionAbovePointer(QPoint pointer, QSize size, int gap, QRect screen)
{
    QPoint position(pointer.x() - size.width() / 2, pointer.y() - gap - size.height());
    if (!screen.isValid())
        return position;
    // No room above (a pointer on a top panel's tray icon): below it, never over what was clicked.
    if (position.y() < screen.top())
        position.setY(pointer.y() + gap);
    position.setX(std::clamp(position.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
    position.setY(std::min(position.y(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    return position;
}
