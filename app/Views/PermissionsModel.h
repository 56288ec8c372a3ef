#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class AccessibilityTrust;
class CaptureAuthorization;
class Workspace;

// The two permissions Murlo needs (microphone, accessibility) as observable values, refreshed on
// demand or every 0.8 s while polling; their requests; and the relaunch of the app.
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

    Q_INVOKABLE void refresh();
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
    Platform m_platform;
    bool m_hasMicrophone = false;
    bool m_hasAccessibility = false;
    QPointer<QTimer> m_timer;
};
