#include "SettingsWindow.h"

#include "Windows/WindowPlacement.h"

SettingsWindow::SettingsWindow()
{
    setTitle(QStringLiteral("Murlo Settings"));
    setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
             | Qt::WindowMinimizeButtonHint);
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(450, 400);
}

void SettingsWindow::bringToFront()
{
    centreOnScreen(*this);
    show();
    raise();
    requestActivate();
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    QQuickView::closeEvent(event);
    deleteLater();
}
