/*
 * Runs a Python HTTP server as a child process, learns its port from the first line it prints, and
 * reads back the request log it writes into a private temporary folder.
 */
#include "FakeHub.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

FakeHub::FakeHub(const QString& servedFolder)
{
    m_server.setProgram(QStringLiteral("/usr/bin/python3"));
    m_server.setArguments({QStringLiteral(FAKE_HUB_SCRIPT), servedFolder, m_folder.filePath("requests.log")});
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Its own group, ended as one; and it ends with the test even when the test crashes.
    m_server.setChildProcessModifier([] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    m_server.start();
    // If the server fails to start or prints nothing within 10 s, the port stays 0 and isRunning()
    // is false.
    if (m_server.waitForStarted(10000) && m_server.waitForReadyRead(10000))
        m_port = m_server.readLine().trimmed().toInt();
}

FakeHub::~FakeHub()
{
    if (m_server.processId() > 0)
        ::kill(-pid_t(m_server.processId()), SIGKILL);
    m_server.waitForFinished(5000);
}

QString FakeHub::endpoint(const QString& mode) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(mode);
}

QStringList FakeHub::requests() const
{
    QFile log(m_folder.filePath("requests.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
