#pragma once

#include <QQuickImageProvider>

// "image://symbol/<name>" for the views: the desktop icon theme's icon where it has one, else
// Murlo's own drawing in the window text colour; "image://symbol/<name>?<colour>" is always Murlo's
// drawing in that colour, given as hex digits without "#" (the views colour state icons: a green
// check, an orange warning).
class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();

    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};
