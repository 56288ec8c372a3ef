#include "ProcessGroupReaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace {

constexpr int kMaxGroups = 64;

// Runs in the forked watcher: async-signal-safe calls only.
[[noreturn]] void watchOver(int input, const char* folder)
{
    pid_t groups[kMaxGroups];
    int count = 0;
    qint32 message = 0;
    while (read(input, &message, sizeof message) == sizeof message) {
        if (message > 0 && count < kMaxGroups) {
            groups[count++] = message;
        } else if (message < 0) {
            for (int i = 0; i < count; ++i) {
                if (groups[i] == -message) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
    for (int i = 0; i < count; ++i)
        kill(-groups[i], SIGKILL);
    if (folder[0] != '\0')
        execl("/bin/rm", "rm", "-rf", "--", folder, static_cast<char*>(nullptr));
    _exit(0);
}

}  // namespace

ProcessGroupReaper::ProcessGroupReaper(const QByteArray& folder)
{
    int fds[2];
    // Close-on-exec: a helper that outlived the rig must not keep the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();  // a Ctrl+C meant for the test must not end its watcher first
        // Holding the test's standard output would keep ctest waiting for it.
        close_range(0, fds[0] - 1, 0);
        close_range(fds[0] + 1, ~0U, 0);
        watchOver(fds[0], folder.constData());
    }
    close(fds[0]);
    m_pipe = fds[1];
    m_watcher = pid;
}

ProcessGroupReaper::~ProcessGroupReaper()
{
    close(m_pipe);
    waitpid(m_watcher, nullptr, 0);
}

void ProcessGroupReaper::watch(pid_t group)
{
    send(group);
}

void ProcessGroupReaper::forget(pid_t group)
{
    send(-group);
}

void ProcessGroupReaper::send(qint32 message)
{
    if (write(m_pipe, &message, sizeof message) != sizeof message)
        throw std::runtime_error("the process group watcher is gone");
}
