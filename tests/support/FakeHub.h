#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The local stand-in for the model hub (fake_hub.py beside it), serving the files of
// one folder on 127.0.0.1. Started by the constructor, stopped by the destructor.
class FakeHub {
public:
    explicit FakeHub(const QString& servedFolder);
    ~FakeHub();

    bool isRunning() const { return m_port > 0; }
    // Endpoint whose requests behave as `mode` says: ok, cut-N, badsum, slow, 500.
    QString endpoint(const QString& mode = QStringLiteral("ok")) const;
    QStringList requests() const;

private:
    QTemporaryDir m_folder;
    QProcess m_server;
    int m_port = 0;
};
