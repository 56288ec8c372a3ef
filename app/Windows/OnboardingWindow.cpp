#include "OnboardingWindow.h"

#include "Windows/WindowPlacement.h"

OnboardingWindow::OnboardingWindow()
{
    setTitle(QStringLiteral("Welcome to Murlo"));
    setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setResizeMode(QQuickView::SizeViewToRootObject);
    resize(520, 560);  // until its content says otherwise
}

void OnboardingWindow::bringToFront()
{
    if (!isVisible())
        centreOnScreen(*this);
    show();
    raise();
    requestActivate();
}
