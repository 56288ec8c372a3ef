/*
 * Runs a program in its own process group and collects its standard output as lines. Output is
 * split each time readyReadStandardOutput fires, and each line gets an arrival time at the same
 * index. waitForLine pumps events and waits for output until a line matches, the time runs out or
 * the process ends; the destructor and sendSignal signal the whole group.
 */
#include "MurloProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

MurloProcess::MurloProcess()
    : MurloProcess(QStringLiteral(MURLO_PATH))
{
}

MurloProcess::MurloProcess(const QString& program)
{
    m_process.setProgram(program);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // setpgid and PR_SET_PDEATHSIG run in the child, so the group can be signalled as one and dies
    // with the test.
    m_process.setChildProcessModifier([] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
}

MurloProcess::~MurloProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    sendSignal(SIGTERM);
    if (!m_process.waitForFinished(5000)) {
        sendSignal(SIGKILL);
        m_process.waitForFinished(5000);
    }
}

void MurloProcess::setEnvironment(const QString& name, const QString& value)
{
    // The first call copies the system environment so the child keeps every other variable; later
    // calls add to that copy.
    QProcessEnvironment environment = m_process.processEnvironment().isEmpty()
                                          ? QProcessEnvironment::systemEnvironment()
                                          : m_process.processEnvironment();
    environment.insert(name, value);
    m_process.setProcessEnvironment(environment);
}

void MurloProcess::start()
{
    m_process.start();
    m_process.waitForStarted();
}

void MurloProcess::readOutput()
{
    m_pending += m_process.readAllStandardOutput();
    // All lines from one read share the same timestamp.
    const auto now = std::chrono::steady_clock::now();
    qsizetype newline;
    // A trailing partial line stays in m_pending until its newline arrives.
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_pending.left(newline));
        m_arrivals.push_back(now);
        m_pending.remove(0, newline + 1);
    }
}

std::optional<QString> MurloProcess::waitForLine(const QString& prefix, qsizetype from,
                                                 std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        for (qsizetype i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].startsWith(prefix))
                return m_lines[i];
        }
        // Lines already read are scanned before giving up on an ended process.
        if (timer.elapsed() > timeout.count() || m_process.state() == QProcess::NotRunning)
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Waiting for output emits readyRead, which calls readOutput and appends lines before the
        // next scan.
        m_process.waitForReadyRead(20);
    }
}

std::optional<int> MurloProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (!m_process.waitForFinished(int(timeout.count())))
        return std::nullopt;
    // Collects output that arrived between the last read and the exit.
    readOutput();
    // A crash or a kill gives no exit code.
    if (m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

void MurloProcess::sendSignal(int signal)
{
    if (m_process.processId() > 0)
        ::kill(-pid_t(m_process.processId()), signal);
}
