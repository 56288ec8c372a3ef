#include "support/DesktopRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A window of one colour at `geometry`, placed there without the window manager.
void showColouredWindow(QWidget& window, const QColor& colour, const QRect& geometry)
{
    window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    QPalette palette;
    palette.setColor(QPalette::Window, colour);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(geometry);
    window.show();
}

bool nearly(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4
           && std::abs(a.blue() - b.blue()) <= 4;
}

// The rig's screenshots show `expected` at `point` (a frame may lag behind); false after 10 s.
bool screenShows(const QColor& expected, const QPoint& point)
{
    QTemporaryDir folder(QDir::homePath() + QStringLiteral("/screenshots-XXXXXX"));
    const QString path = folder.filePath(QStringLiteral("screen.png"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (desktopRig().screenshot(path) && nearly(QImage(path).pixelColor(point), expected))
            return true;
    }
    return false;
}

}  // namespace

TEST(Compositor, BlendsATranslucentWindowWithTheOneBelow)
{
    QWidget below;
    QWidget above;
    showColouredWindow(below, Qt::red, QRect(100, 100, 200, 200));
    above.setWindowOpacity(0.5);
    showColouredWindow(above, Qt::white, QRect(150, 150, 100, 100));
    const QPoint overlap(200, 200);

    // Without a compositing manager the window's opacity is ignored.
    EXPECT_TRUE(screenShows(Qt::white, overlap));
    desktopRig().startCompositor();
    EXPECT_TRUE(screenShows(QColor(255, 128, 128), overlap));
    desktopRig().stopCompositor();
    EXPECT_TRUE(screenShows(Qt::white, overlap));
}
