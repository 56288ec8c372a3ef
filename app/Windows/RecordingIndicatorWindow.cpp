/*
 * Hosts the recording indicator's QML view. The constructor chooses a translucent window or a
 * black one cut to shape, depending on the compositor, feeds the view the recorder and the live
 * transcript, and routes its taps to stop the dictation. showAbovePointer fixes the position once
 * and notes which side of the pointer the window landed on; fitContent then grows the window to
 * the view's implicit height in that direction, and maskToContent, run after every animation step
 * without a compositor, cuts the window to the pill and the visible caption.
 */
#include "RecordingIndicatorWindow.h"

#include "Controller/DictationController.h"
#include "Services/AudioRecorderService.h"
#include "Windows/ViewEngine.h"
#include "Windows/WindowPlacement.h"

#include "system/linux/X11WindowManagerHints.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <cmath>

RecordingIndicatorWindow::RecordingIndicatorWindow(AudioRecorderService& recorder, DictationController& dictation)
    : QQuickView(&viewEngine(), nullptr)
{
    setTitle(QStringLiteral("Murlo recording indicator"));  // never shown; names it for assistive tools
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setResizeMode(QQuickView::SizeRootObjectToView);
    // The alpha buffer has to be in the format before the window is created; it only shows through
    // where a compositor blends windows.
    if (compositingManagerRunning()) {
        QSurfaceFormat surface = format();
        surface.setAlphaBufferSize(8);
        setFormat(surface);
        setColor(Qt::transparent);
    } else {
        setColor(Qt::black);  // the pill's own colour; the window is cut to the pill's shape below
    }
    // `size` here is the class's 250×80 constant, which hides QWindow::size() inside the class.
    resize(size);

    setInitialProperties({{QStringLiteral("audioRecorder"), QVariant::fromValue<QObject*>(&recorder)},
                          {QStringLiteral("currentTranscript"), dictation.currentTranscript()}});
    setSource(QUrl(QStringLiteral("qrc:/views/RecordingIndicatorView.qml")));
    QQuickItem* view = rootObject();
    // Without a root object none of the connections below exist: no caption updates, no resizing,
    // no tap, no masking.
    if (!view)
        return;
    // The caption follows the dictation's transcript; the view keeps its own animation state.
    connect(&dictation, &DictationController::currentTranscriptChanged, view,
            [view, &dictation] { view->setProperty("currentTranscript", dictation.currentTranscript()); });
    connect(view, &QQuickItem::implicitHeightChanged, this, &RecordingIndicatorWindow::fitContent);
    // String-based because tapped is declared in QML; a wrong name only fails at run time with a
    // warning.
    connect(view, SIGNAL(tapped()), &dictation, SLOT(stopRecordingAndTranscribe()));
    if (!compositingManagerRunning())
        connect(this, &QQuickWindow::afterAnimating, this, &RecordingIndicatorWindow::maskToContent);
}

void RecordingIndicatorWindow::showAbovePointer()
{
    const QPoint pointer = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(pointer);
    const QPoint position = positionAbovePointer(pointer, size, gapAbovePointer, screen ? screen->geometry() : QRect());
    // False when positionAbovePointer moved the window below the pointer for lack of room, so
    // later growth goes downward, away from the pointer.
    m_growsUpward = position.y() < pointer.y();
    setPosition(position);
    fitContent();
    // Creating the native window first gives winId() a value to apply the workspace hint to,
    // before the window is shown and again once it is.
    create();
    placeOnAllWorkspaces(winId());
    show();
    placeOnAllWorkspaces(winId());
}

// A caption makes the content taller: the window grows away from the pointer.
void RecordingIndicatorWindow::fitContent()
{
    const QQuickItem* view = rootObject();
    if (!view)
        return;
    // Never lower than 80: an implicit height of 112.4 gives 113.
    const int height = std::max(size.height(), int(std::ceil(view->implicitHeight())));
    if (height == this->height())
        return;
    // Keeps the bottom edge fixed when growing upward: at y 500 and height 80, growing to 113
    // moves y to 580 − 113 = 467.
    const int bottom = y() + this->height();
    resize(size.width(), height);
    if (m_growsUpward)
        setY(bottom - height);
}

namespace {

QRegion roundedRect(const QRect& rect, int radius)
{
    // Half the shorter side at most, so the corner circles never overlap.
    radius = std::min({radius, rect.width() / 2, rect.height() / 2});
    // Two crossing bars cover all but the corners; circles of diameter 2·radius round them off.
    // QRect::right() is left + width − 1, hence the +1.
    QRegion region(rect.adjusted(radius, 0, -radius, 0));
    region += rect.adjusted(0, radius, 0, -radius);
    const QSize corner(2 * radius, 2 * radius);
    region += QRegion(QRect(rect.topLeft(), corner), QRegion::Ellipse);
    region += QRegion(QRect(QPoint(rect.right() + 1 - corner.width(), rect.top()), corner), QRegion::Ellipse);
    region += QRegion(QRect(QPoint(rect.left(), rect.bottom() + 1 - corner.height()), corner), QRegion::Ellipse);
    region += QRegion(QRect(QPoint(rect.right() + 1 - corner.width(), rect.bottom() + 1 - corner.height()), corner),
                      QRegion::Ellipse);
    return region;
}

QRect sceneRect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

}  // namespace

// Without a compositor nothing is see-through: the window takes the shape of what it shows.
void RecordingIndicatorWindow::maskToContent()
{
    const QQuickItem* view = rootObject();
    const auto* pill = view ? view->findChild<QQuickItem*>(QStringLiteral("pill")) : nullptr;
    const auto* caption = view ? view->findChild<QQuickItem*>(QStringLiteral("caption")) : nullptr;
    if (!pill || !caption)
        return;
    // A radius of half the pill's height gives fully round ends.
    QRegion shape = roundedRect(sceneRect(pill), int(pill->height() / 2));
    if (caption->isVisible())
        shape += roundedRect(sceneRect(caption), 8);
    // Runs on every animation frame, so the mask is only replaced when the shape changed.
    if (shape != mask())
        setMask(shape);
}
