/*
 * Turns SIGTERM and SIGINT into a main-thread callback through a socket pair: the handler writes
 * the signal number as one byte into one end, and a QSocketNotifier on the other end reads it and
 * calls the stored function.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};  // written by the handler, read on the main thread

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent)
    , m_onSignal(std::move(onSignal))
{
    // If the pair cannot be made, no handler is installed and both signals keep their default
    // behaviour.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char received;
        if (::read(g_signalPipe[1], &received, 1) == 1 && m_onSignal)
            m_onSignal();
    });

    struct sigaction action {};
    action.sa_handler = &TerminationSignals::notify;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // The defaults come back before the notifier and sockets go, so a late signal no longer
    // reaches notify.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    m_notifier.reset();
    for (int& end : g_signalPipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

// Only async-signal-safe calls here.
void TerminationSignals::notify(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}
