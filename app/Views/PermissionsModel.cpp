#include "PermissionsModel.h"

#include "Services/SystemFacilities.h"

#include "platform/system/AccessibilityTrust.h"
#include "platform/system/CaptureAuthorization.h"
#include "platform/system/Workspace.h"

#include <QCoreApplication>

namespace {
constexpr int kPollingIntervalMs = 800;
}

PermissionsModel& PermissionsModel::shared()
{
    static auto* model = new PermissionsModel({SystemFacilities::captureAuthorization(),
                                               SystemFacilities::accessibilityTrust(),
                                               SystemFacilities::workspace()});
    return *model;
}

PermissionsModel::PermissionsModel(Platform platform, QObject* parent)
    : QObject(parent)
    , m_platform(platform)
{
    refresh();
}

void PermissionsModel::refresh()
{
    m_hasMicrophone = m_platform.capture.status() == CaptureAuthorizationStatus::authorized;
    emit hasMicrophoneChanged();
    emit allGrantedChanged();
    m_hasAccessibility = m_platform.trust.isTrusted();
    emit hasAccessibilityChanged();
    emit allGrantedChanged();
}

void PermissionsModel::startPolling()
{
    stopPolling();
    m_timer = new QTimer(this);
    m_timer->setInterval(kPollingIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &PermissionsModel::refresh, Qt::QueuedConnection);
    m_timer->start();
}

void PermissionsModel::stopPolling()
{
    delete m_timer;
}

void PermissionsModel::requestMicrophone()
{
    QPointer<PermissionsModel> self(this);
    m_platform.capture.requestAccess([self](bool) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->refresh();
            },
            Qt::QueuedConnection);
    });
}

void PermissionsModel::requestAccessibility()
{
    m_platform.trust.requestTrust();
    m_platform.workspace.openAccessibilitySettings();
}

void PermissionsModel::relaunch()
{
    if (beforeRelaunch)
        beforeRelaunch();
    Workspace& workspace = m_platform.workspace;
    workspace.openNewInstance([&workspace](bool) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&workspace] { workspace.terminate(); }, Qt::QueuedConnection);
    });
}
