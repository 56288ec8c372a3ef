#include "support/DesktopRig.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

// Each suite runs in a process of its own: Qt picks the D-Bus tray or XEmbed at its first tray icon.

namespace {

// A colour nothing else on the rig's desktop has, so a screenshot shows where the icon is drawn.
const QColor kIconColour(230, 40, 40);

QIcon discIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kIconColour);
    painter.drawEllipse(4, 4, 56, 56);
    painter.end();
    return QIcon(pixmap);
}

bool isIconColour(const QColor& colour)
{
    return std::abs(colour.red() - kIconColour.red()) <= 8 && std::abs(colour.green() - kIconColour.green()) <= 8
           && std::abs(colour.blue() - kIconColour.blue()) <= 8;
}

// Handles this process's events until `done` holds; false after 10 s.
bool processEventsUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class TrayHostTest : public testing::Test {
protected:
    void TearDown() override { rig.stopTrayHost(); }

    // A screenshot for a person to look at: kept in MURLO_KEEP_SCREENSHOTS when set, else
    // removed with the test.
    QImage screenshot(const QString& name)
    {
        const QString kept = qEnvironmentVariable("MURLO_KEEP_SCREENSHOTS");
        const QString path = (kept.isEmpty() ? m_screenshots.path() : kept) + QLatin1Char('/') + name;
        if (!kept.isEmpty())
            QDir().mkpath(kept);
        return rig.screenshot(path) ? QImage(path) : QImage();
    }

    // The one icon the host shows, once the screen shows it drawn; `name` holds that screenshot.
    // (The host embeds the window before it is painted, and until then clicks on it are lost.)
    std::optional<QRect> waitForDrawnIcon(const QString& name)
    {
        std::optional<QRect> drawn;
        processEventsUntil([&] {
            const QList<QRect> rects = rig.trayIconRects();
            if (rects.size() == 1 && isIconColour(screenshot(name).pixelColor(rects.first().center())))
                drawn = rects.first();
            return drawn.has_value();
        });
        return drawn;
    }

    void click(const QRect& rect, int button)
    {
        const QPoint centre = rect.center();
        ASSERT_EQ(rig.run({"xdotool", "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click",
                           QString::number(button)}),
                  0);
    }

    DesktopRig& rig = desktopRig();
    QTemporaryDir m_screenshots{QDir::homePath() + QStringLiteral("/screenshots-XXXXXX")};
};

using XEmbedTray = TrayHostTest;
using StatusNotifierTray = TrayHostTest;

QSize screenSize()
{
    return QGuiApplication::primaryScreen()->size();
}

void expectTraySized(const QRect& rect)
{
    EXPECT_GE(rect.width(), 16);
    EXPECT_LE(rect.width(), 48);
    EXPECT_GE(rect.height(), 16);
    EXPECT_LE(rect.height(), 48);
}

// Qt took the D-Bus path: the watcher lists an item served by this process (from a connection Qt
// opens for it).
bool itemOfThisProcessRegistered()
{
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"));
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const QStringList items = watcher.property("RegisteredStatusNotifierItems").toStringList();
    return std::any_of(items.begin(), items.end(), [&](const QString& item) {
        return bus->servicePid(item.section(QLatin1Char('/'), 0, 0)).value() == QCoreApplication::applicationPid();
    });
}

QSystemTrayIcon::ActivationReason reason(const QList<QVariant>& signal)
{
    return signal.at(0).value<QSystemTrayIcon::ActivationReason>();
}

}  // namespace

TEST_F(XEmbedTray, IconIsEmbeddedDrawnAndAnswersClicks)
{
    rig.startTrayHost(TrayHost::xembed);
    QSystemTrayIcon icon(discIcon());
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"));
    icon.setContextMenu(&menu);
    QSignalSpy activated(&icon, &QSystemTrayIcon::activated);
    icon.show();

    const auto rect = waitForDrawnIcon(QStringLiteral("xembed-tray.png"));
    ASSERT_TRUE(rect);
    expectTraySized(*rect);
    EXPECT_LT(rect->bottom(), 24);  // trayer along the top edge, at the right end
    EXPECT_GT(rect->left(), screenSize().width() - 48);

    click(*rect, 1);
    ASSERT_TRUE(processEventsUntil([&] { return !activated.isEmpty(); }));
    EXPECT_EQ(reason(activated.first()), QSystemTrayIcon::Trigger);

    click(*rect, 3);
    EXPECT_TRUE(processEventsUntil([&] { return menu.isVisible(); }));
    menu.hide();
}

TEST_F(StatusNotifierTray, ItemIsRegisteredDrawnAndActivatedByThePanel)
{
    rig.startTrayHost(TrayHost::statusNotifier);
    QSystemTrayIcon icon(discIcon());
    QSignalSpy activated(&icon, &QSystemTrayIcon::activated);
    icon.show();

    EXPECT_TRUE(processEventsUntil(itemOfThisProcessRegistered));

    const auto rect = waitForDrawnIcon(QStringLiteral("status-notifier-tray.png"));
    ASSERT_TRUE(rect);
    expectTraySized(*rect);
    EXPECT_GT(rect->top(), screenSize().height() - 33);  // the panel along the bottom edge, at the left end
    EXPECT_LT(rect->right(), 48);

    // The panel calls the item's Activate; its menu it draws itself, from the exported D-Bus menu.
    click(*rect, 1);
    ASSERT_TRUE(processEventsUntil([&] { return !activated.isEmpty(); }));
    EXPECT_EQ(reason(activated.first()), QSystemTrayIcon::Trigger);
}
