#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class AccessibilityTrust;
class CaptureAuthorization;
class Workspace;

// The two permissions Murlo needs (microphone, accessibility) as observable values, refreshed on
// demand or every 0.8 s while polling; their requests; and the relaunch of the app. The
// microphone's probe asks the sound server, which may not answer for a while: it runs on a worker
// thread, except for the first answer, which creation waits for.
class PermissionsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasMicrophone READ hasMicrophone NOTIFY hasMicrophoneChanged)
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY hasAccessibilityChanged)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY allGrantedChanged)

public:
    struct Platform {
        CaptureAuthorization& capture;
        AccessibilityTrust& trust;
        Workspace& workspace;
    };

    // The one instance the app uses, on the desktop's facilities; created (and refreshed) on first use.
    static PermissionsModel& shared();

    explicit PermissionsModel(Platform platform, QObject* parent = nullptr);

    bool hasMicrophone() const { return m_hasMicrophone; }
    bool hasAccessibility() const { return m_hasAccessibility; }
    bool allGranted() const { return m_hasMicrophone && m_hasAccessibility; }

    // Reads the trust at once and starts a microphone probe unless one is running.
    Q_INVOKABLE void refresh();
    // Reads both afresh; completes once the microphone's probe has answered.
    QCoro::Task<> awaitRefresh();
    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPolling();
    Q_INVOKABLE void requestMicrophone();
    Q_INVOKABLE void requestAccessibility();
    // Starts a new instance of the app, then ends this one.
    Q_INVOKABLE void relaunch();

    // Runs before the new instance starts: lets go of what it will claim.
    std::function<void()> beforeRelaunch;

signals:
    void hasMicrophoneChanged();
    void hasAccessibilityChanged();
    void allGrantedChanged();

private:
    void readTrust();
    void setHasMicrophone(bool value);

    Platform m_platform;
    int m_probesRunning = 0;
    bool m_hasMicrophone = false;
    bool m_hasAccessibility = false;
    QPointer<QTimer> m_timer;
};
