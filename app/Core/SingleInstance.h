#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// One Murlo per user session: the first process claims a lock in the private runtime folder and
// listens there; a later one asks it to show its setup window instead of grabbing the hotkey and
// adding a second tray icon.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `folder` holds the lock and the socket; it must be private to the user.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance.
    bool claim();
    // Tells the running instance to show its setup window; false when none answered.
    bool askRunningInstanceToShowSetup();
    // Gives up the claim, for a successor about to start.
    void release();

signals:
    void showSetupRequested();

private:
    void readRequests();

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
