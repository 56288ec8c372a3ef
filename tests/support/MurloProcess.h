#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

// The real murlo binary, started by a test or a bench in a process group of its own (ended with
// it, and killed with it should it die), with its log lines collected as they come.
class MurloProcess {
public:
    MurloProcess();  // the murlo of this build tree
    explicit MurloProcess(const QString& program);
    ~MurloProcess();  // SIGTERM, then SIGKILL to the whole group

    // Before start: a variable of the child's environment, e.g. another DISPLAY.
    void setEnvironment(const QString& name, const QString& value);
    void start();
    qint64 pid() const { return m_process.processId(); }

    QStringList lines() const { return m_lines; }
    // When line `index` was read: as soon as this process handles its events once it is written.
    std::chrono::steady_clock::time_point arrivalOf(qsizetype index) const { return m_arrivals.at(size_t(index)); }
    // Waits for the first log line from `from` on that starts with `prefix`, handling this
    // process's events meanwhile; the line, or none after `timeout`.
    std::optional<QString> waitForLine(const QString& prefix, qsizetype from = 0,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The exit code once it has ended by itself, or none after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void sendSignal(int signal);

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
};
