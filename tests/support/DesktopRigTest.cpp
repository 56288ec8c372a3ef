/*
 * One test forks a child that starts a rig, reports the rig's runtime folder over a pipe and then
 * sleeps until killed; the parent kills it with SIGKILL and checks that no process carrying a
 * random environment entry survives and that the folder disappears. The entry is set in the child
 * before start(), so every process the rig spawns inherits it, and scanning /proc for it finds
 * them all.
 */
#include "support/DesktopRig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ids of the processes whose environment holds `entry`.
QList<pid_t> processesWith(const QByteArray& entry)
{
    QList<pid_t> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = name.toInt(&isPid);
        QFile environ(QStringLiteral("/proc/%1/environ").arg(name));
        // The environment is split on NUL, so only a whole variable matches: "MURLO_RIG_CHECK=12"
        // does not match "MURLO_RIG_CHECK=123".
        if (isPid && environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry))
            found << pid;
    }
    return found;
}

// A test process that dies outright (SIGKILL, or SIGPIPE from a closed output) runs no clean-up:
// its rig must still end every process it started, their helpers included, and its folder.
TEST(DesktopRigTest, RigOfAKilledTestLeavesNoProcessAndNoFolder)
{
    // A random value keeps processes of other runs from being counted.
    const QByteArray value = QByteArray::number(QRandomGenerator::global()->generate64());
    const QByteArray entry = "MURLO_RIG_CHECK=" + value;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(report[0]);
        setenv("MURLO_RIG_CHECK", value.constData(), 1);
        DesktopRig rig;
        try {
            rig.start();
        } catch (const std::exception&) {
            // _exit skips destructors and atexit handlers in the forked copy; the parent then
            // reads end of file, gets an empty folder and fails the assertion.
            _exit(2);
        }
        const QByteArray folder = qgetenv("XDG_RUNTIME_DIR") + '\n';
        if (write(report[1], folder.constData(), size_t(folder.size())) != folder.size())
            _exit(2);
        for (;;)
            pause();
    }
    close(report[1]);
    QByteArray folder;
    char c;
    // Reads one byte at a time until the newline, or until end of file when the child exits
    // without writing.
    while (read(report[0], &c, 1) == 1 && c != '\n')
        folder += c;
    close(report[0]);
    ASSERT_FALSE(folder.isEmpty()) << "the rig did not start";
    EXPECT_GE(processesWith(entry).size(), 5) << "Xvfb, the bus, the accessibility bus and its launcher, openbox";

    // SIGKILL runs no destructor, so only the rig's watcher can clean up.
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    QElapsedTimer waited;
    waited.start();
    QList<pid_t> left;
    // One timer bounds both waits, polling every 50 ms for at most 10 s in all.
    while (!(left = processesWith(entry)).isEmpty() && waited.elapsed() < 10000)
        QThread::msleep(50);
    for (pid_t pid : left) {
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        command.open(QIODevice::ReadOnly);
        ADD_FAILURE() << "left running: " << command.readAll().replace('\0', ' ').toStdString();
        kill(pid, SIGKILL);
    }
    while (QFileInfo::exists(QString::fromLocal8Bit(folder)) && waited.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_FALSE(QFileInfo::exists(QString::fromLocal8Bit(folder)));
    // Removes a folder that was left behind after its failure has been recorded.
    QDir(QString::fromLocal8Bit(folder)).removeRecursively();
}

}  // namespace
