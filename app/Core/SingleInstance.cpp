/*
 * Keeps one process per user session: claim takes a lock file in the folder and only then serves a
 * local socket beside it, and a process that loses the lock connects to that socket and sends a
 * single show-setup line. The server turns each such line from any client into showSetupRequested.
 * release closes the server before dropping the lock, and the destructor calls it.
 */
#include "SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

namespace {

const QByteArray kShowSetup = QByteArrayLiteral("show-setup\n");
constexpr int kAnswerTimeoutMs = 2000;
constexpr int kConnectAttempts = 20;  // the running one may be starting its server right now

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent)
    , m_folder(std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    release();
}

bool SingleInstance::claim()
{
    auto lock = std::make_unique<QLockFile>(m_folder + QStringLiteral("/murlo.lock"));
    // tryLock(0) returns at once instead of waiting for the holder; m_lock is kept only on
    // success, so a process that loses holds nothing.
    if (!lock->tryLock(0))
        return false;
    m_lock = std::move(lock);

    const QString socket = m_folder + QStringLiteral("/murlo.socket");
    QLocalServer::removeServer(socket);  // left by a process that died; we hold the lock
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::readRequests);
    m_server->listen(socket);
    return true;
}

bool SingleInstance::askRunningInstanceToShowSetup()
{
    QLocalSocket socket;
    // 2000 / 20 gives 100 ms per connect wait and 100 ms of sleep after each miss, so a silent
    // instance is given up on after about 4 s.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        socket.connectToServer(m_folder + QStringLiteral("/murlo.socket"));
        if (socket.waitForConnected(kAnswerTimeoutMs / kConnectAttempts))
            break;
        QThread::msleep(kAnswerTimeoutMs / kConnectAttempts);
    }
    if (socket.state() != QLocalSocket::ConnectedState)
        return false;
    socket.write(kShowSetup);
    if (!socket.waitForBytesWritten(kAnswerTimeoutMs))
        return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::release()
{
    // The server goes first so the socket is closed before another process can take the lock and
    // replace it.
    m_server.reset();
    m_lock.reset();
}

void SingleInstance::readRequests()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        auto handle = [this, client] {
            // canReadLine leaves a partial line buffered until its newline arrives; any line other
            // than the exact request is read and dropped.
            while (client->canReadLine()) {
                if (client->readLine() == kShowSetup)
                    emit showSetupRequested();
            }
        };
        connect(client, &QLocalSocket::readyRead, this, handle);
        // Called directly as well, since data may already have arrived before readyRead was
        // connected.
        handle();
    }
}
