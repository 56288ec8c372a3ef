#include "RecordingIndicatorWindow.h"

#include "Windows/WindowPlacement.h"

#include "platform/system/X11WindowManagerHints.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

RecordingIndicatorWindow::RecordingIndicatorWindow()
{
    setTitle(QStringLiteral("Murlo recording indicator"));  // never shown; names it for assistive tools
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(size);
    if (compositingManagerRunning()) {
        QSurfaceFormat surface = format();
        surface.setAlphaBufferSize(8);
        setFormat(surface);
        setColor(Qt::transparent);
    } else {
        setColor(QColor(0x26, 0x26, 0x2b));
    }
}

void RecordingIndicatorWindow::showAbovePointer()
{
    const QPoint pointer = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(pointer);
    setPosition(positionAbovePointer(pointer, size, gapAbovePointer, screen ? screen->geometry() : QRect()));
    create();
    placeOnAllWorkspaces(winId());
    show();
    placeOnAllWorkspaces(winId());
}
