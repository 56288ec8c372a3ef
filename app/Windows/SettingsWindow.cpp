/*
 * Builds a settings window on the shared QML engine: the shared settings and transcription service
 * are passed by reference, while the per-window objects arrive as unique_ptrs and are reparented
 * to the window, so they live and die with it. Closing schedules the window's deletion.
 */
#include "SettingsWindow.h"

#include "Models/AppSettings.h"
#include "Services/AutostartEntry.h"
#include "Services/TextInsertionService.h"
#include "Services/TranscriptionService.h"
#include "Views/HotkeyCapture.h"
#include "Views/SettingsLinks.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/ViewEngine.h"
#include "Windows/WindowPlacement.h"

namespace {

// Hands an object to the window, which deletes it with itself.
QObject* ownedBy(QObject* owner, std::unique_ptr<QObject> object)
{
    // Once the window is the parent, QObject ownership deletes the object; release drops the
    // unique_ptr's claim so it is not deleted twice.
    object->setParent(owner);
    return object.release();
}

}  // namespace

SettingsWindow::SettingsWindow(Content content)
    : QQuickView(&viewEngine(), nullptr)
{
    setTitle(QStringLiteral("Murlo Settings"));
    setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
             | Qt::WindowMinimizeButtonHint);
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(450, 400);
    setInitialProperties({
        {QStringLiteral("settings"), QVariant::fromValue<QObject*>(&content.settings)},
        {QStringLiteral("transcription"), QVariant::fromValue<QObject*>(&content.transcription)},
        {QStringLiteral("textInsertion"), QVariant::fromValue(ownedBy(this, std::move(content.textInsertion)))},
        {QStringLiteral("capture"), QVariant::fromValue(ownedBy(this, std::move(content.capture)))},
        {QStringLiteral("selfTest"), QVariant::fromValue(ownedBy(this, std::move(content.selfTest)))},
        {QStringLiteral("links"), QVariant::fromValue(ownedBy(this, std::move(content.links)))},
        {QStringLiteral("autostart"), QVariant::fromValue(ownedBy(this, std::move(content.autostart)))},
    });
    setSource(QUrl(QStringLiteral("qrc:/views/SettingsView.qml")));
}

void SettingsWindow::bringToFront()
{
    // Re-centred on every call, even when already showing.
    centreOnScreen(*this);
    show();
    raise();
    requestActivate();
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    QQuickView::closeEvent(event);
    // deleteLater, not delete: the window is still inside its own event handler.
    deleteLater();
}
