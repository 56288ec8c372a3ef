#pragma once

#include <QByteArray>

#include <sys/types.h>

// Ends the process groups it watches, and removes a folder, when this process ends however it
// ends (a crash, SIGKILL): a watcher forked at its creation waits for its pipe to close.
// PR_SET_PDEATHSIG reaches only a rig's own children, not the helpers they start in their group
// (the accessibility bus's dbus-daemon).
class ProcessGroupReaper {
public:
    explicit ProcessGroupReaper(const QByteArray& folder);
    ~ProcessGroupReaper();  // the watcher ends the groups still watched, removes the folder, exits
    ProcessGroupReaper(const ProcessGroupReaper&) = delete;
    ProcessGroupReaper& operator=(const ProcessGroupReaper&) = delete;

    void watch(pid_t group);
    // Once the group has ended: its id may be given to someone else's.
    void forget(pid_t group);

private:
    void send(qint32 message);

    int m_pipe = -1;
    pid_t m_watcher = -1;
};
