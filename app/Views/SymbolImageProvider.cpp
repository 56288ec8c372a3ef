/*
 * Answers image requests for symbols by name. A colour after "?" selects the app's own drawing;
 * otherwise the desktop theme is tried first. The drawings are SVG resources, recoloured by text
 * replacement and rendered at the requested size.
 */
#include "SymbolImageProvider.h"

#include "Windows/SymbolIcon.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace {

constexpr int kDefaultSize = 24;
const QByteArray kDrawingColour = QByteArrayLiteral("#000000");  // what the drawings are filled with

QPixmap ownDrawing(const QString& name, const QColor& colour, const QSize& size)
{
    QFile file(QStringLiteral(":/symbols/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // Every "#000000" in the SVG becomes the colour. The hex form drops alpha, which the pass
    // below restores as opacity.
    svg.replace(kDrawingColour, colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    if (colour.alphaF() < 1.0) {
        QPixmap faded(size);
        faded.fill(Qt::transparent);
        QPainter fader(&faded);
        fader.setOpacity(colour.alphaF());
        fader.drawPixmap(0, 0, pixmap);
        return faded;
    }
    return pixmap;
}

}  // namespace

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Pixmap)
{
}

QPixmap SymbolImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize)
{
    // "check?34c759" splits into the name "check" and the colour "34c759"; without a "?" the
    // colour is empty.
    const QString name = id.section(QLatin1Char('?'), 0, 0);
    const QString colour = id.section(QLatin1Char('?'), 1);
    // A dimension that is not given, or is 0 or less, falls back to 24: a request of 0 by 48
    // yields 24 by 48.
    const QSize wanted(requestedSize.width() > 0 ? requestedSize.width() : kDefaultSize,
                       requestedSize.height() > 0 ? requestedSize.height() : kDefaultSize);
    if (size)
        *size = wanted;
    if (colour.isEmpty()) {
        for (const QString& themeName : themeIconNames(name)) {
            if (QIcon::hasThemeIcon(themeName))
                return QIcon::fromTheme(themeName).pixmap(wanted);
        }
        return ownDrawing(name, QGuiApplication::palette().color(QPalette::WindowText), wanted);
    }
    return ownDrawing(name, QColor(QLatin1Char('#') + colour), wanted);
}
