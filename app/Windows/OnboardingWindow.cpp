/*
 * Builds the setup window on the shared QML engine, hands the view the permissions and
 * transcription objects by pointer, and relays the view's completed signal; bringToFront centres
 * it only when hidden, so a window the user moved keeps its place.
 */
#include "OnboardingWindow.h"

#include "Services/TranscriptionService.h"
#include "Views/PermissionsModel.h"
#include "Windows/ViewEngine.h"
#include "Windows/WindowPlacement.h"

#include <QQuickItem>

OnboardingWindow::OnboardingWindow(PermissionsModel& permissions, TranscriptionService& transcription)
    : QQuickView(&viewEngine(), nullptr)
{
    setTitle(QStringLiteral("Welcome to Murlo"));
    setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setResizeMode(QQuickView::SizeViewToRootObject);
    setInitialProperties({{QStringLiteral("permissions"), QVariant::fromValue<QObject*>(&permissions)},
                          {QStringLiteral("transcription"), QVariant::fromValue<QObject*>(&transcription)}});
    setSource(QUrl(QStringLiteral("qrc:/views/OnboardingView.qml")));
    // Without a root object the QML failed to load, and completed is never relayed.
    if (rootObject())
        connect(rootObject(), SIGNAL(completed()), this, SIGNAL(completed()));
}

void OnboardingWindow::bringToFront()
{
    if (!isVisible())
        centreOnScreen(*this);
    show();
    raise();
    requestActivate();
}
