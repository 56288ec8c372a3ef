/*
 * Holds whether the microphone and accessibility permissions are granted and keeps both values
 * current. Accessibility trust is read directly each time. The microphone status is probed on a
 * worker through awaitRefresh, and refresh skips a new probe while one is still out, so the
 * polling timer cannot pile probes up. Requests go to the platform, and their answers come back
 * through refresh.
 */
#include "PermissionsModel.h"

#include "Core/BackgroundWork.h"
#include "Core/Log.h"
#include "Services/SystemFacilities.h"

#include "system/AccessibilityTrust.h"
#include "system/CaptureAuthorization.h"
#include "system/Workspace.h"

#include <QCoreApplication>

namespace {
constexpr int kPollingIntervalMs = 800;
}

PermissionsModel& PermissionsModel::shared()
{
    // Created on first use and never deleted, so it lives for the rest of the process.
    static auto* model = new PermissionsModel({SystemFacilities::captureAuthorization(),
                                               SystemFacilities::accessibilityTrust(), SystemFacilities::workspace()});
    return *model;
}

PermissionsModel::PermissionsModel(Platform platform, QObject* parent)
    : QObject(parent)
    , m_platform(platform)
{
    // Whoever creates the model reads allGranted() next: the first answer is there at once.
    setHasMicrophone(m_platform.capture.status() == CaptureAuthorizationStatus::authorized);
    readTrust();
}

void PermissionsModel::refresh()
{
    // A probe is still out, so only the trust is read now.
    if (m_probesRunning > 0) {
        readTrust();
        return;
    }
    awaitRefresh();
}

QCoro::Task<> PermissionsModel::awaitRefresh()
{
    readTrust();
    // The probe reads through a copied pointer rather than this. The guard tells whether the model
    // still exists after the wait; if it is gone, nothing of it is touched.
    QPointer<PermissionsModel> self(this);
    CaptureAuthorization* capture = &m_platform.capture;
    auto probe = [capture] { return capture->status() == CaptureAuthorizationStatus::authorized; };
    ++m_probesRunning;
    const bool microphone = co_await runInBackground(std::move(probe));
    if (!self)
        co_return;
    --m_probesRunning;
    setHasMicrophone(microphone);
}

void PermissionsModel::readTrust()
{
    m_hasAccessibility = m_platform.trust.isTrusted();
    // Both signals fire on every read, whether or not the value changed.
    emit hasAccessibilityChanged();
    emit allGrantedChanged();
}

void PermissionsModel::setHasMicrophone(bool value)
{
    m_hasMicrophone = value;
    emit hasMicrophoneChanged();
    emit allGrantedChanged();
}

void PermissionsModel::startPolling()
{
    // Keeps at most one timer: a second start replaces the first. Deleting through the QPointer
    // also sets it to null.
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
    // The answer itself is ignored. refresh reads the status afresh on the main loop, where the
    // guard first checks that the model still exists.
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
    if (!m_platform.workspace.openAccessibilitySettings())
        logLine(QStringLiteral(
            "⚠️ No accessibility settings known for this desktop: the accessibility bus was switched on directly"));
}

void PermissionsModel::relaunch()
{
    if (beforeRelaunch)
        beforeRelaunch();
    Workspace& workspace = m_platform.workspace;
    // Whatever the new instance's launch reports, this instance ends, queued onto the main loop.
    workspace.openNewInstance([&workspace](bool) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&workspace] { workspace.terminate(); }, Qt::QueuedConnection);
    });
}
