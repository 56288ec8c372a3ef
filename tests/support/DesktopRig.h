#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class ProcessGroupReaper;

enum class TrayHost {
    xembed,  // trayer along the top edge, right-aligned, 24 px high
    // xfce4-panel along the bottom edge, 32 px high, holding only its status tray at the left
    // end: it owns org.kde.StatusNotifierWatcher and also embeds XEmbed icons.
    statusNotifier,
};

// A private desktop for tests: Xvfb, a session D-Bus with the accessibility bus, openbox, and on
// demand the target application, a tray host and a compositing manager. Every process runs in a
// process group of its own and is stopped by its group; should the test die, a watcher ends the
// groups and removes the rig's folder. Nothing touches the user's session. start()
// points DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process at the rig, so it must run before
// any X or D-Bus connection is made (before the QGuiApplication exists).
class DesktopRig {
public:
    DesktopRig();
    ~DesktopRig();
    DesktopRig(const DesktopRig&) = delete;
    DesktopRig& operator=(const DesktopRig&) = delete;

    // Throws std::runtime_error with what failed.
    void start();
    void stop();

    QString display() const { return m_display; }

    // Starts the target app (or another program speaking its protocol) and waits for it to
    // report that its text field has the focus.
    void startTarget();
    void startTarget(const QStringList& command);
    void stopTarget();
    pid_t targetPid() const { return m_target.pid; }
    // Sends one command line to the target (see tests/fixtures/target-app).
    void sendToTarget(const QString& line);
    // The next line the target writes, processing this process's Qt events while waiting
    // (a paste asks this process for the clipboard).
    std::optional<QString> nextTargetLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads target lines until one starts with `prefix`; returns the rest of that line.
    std::optional<QString> waitForTarget(const QString& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The field's text once it has stayed unchanged for `settle`.
    QString settledTargetText(std::chrono::milliseconds settle = std::chrono::milliseconds(300));

    // Another X server with extra Xvfb arguments (e.g. "-extension XTEST"), stopped with the rig.
    QString startSecondDisplay(const QStringList& arguments);

    // Runs a program on the rig's display and waits for it; returns its exit code.
    int run(const QStringList& command);

    // Starts the host (stopping another one) and waits until it serves tray icons. Qt chooses
    // between StatusNotifierItem and XEmbed once per process, at its first tray icon: start the
    // host before any QSystemTrayIcon exists, and use one host per test process.
    void startTrayHost(TrayHost host);
    void stopTrayHost();
    // Screen rectangles of the windows embedded in the running host: trayer's icon windows; the
    // panel's status tray, which draws its items in a row (with one item, that item).
    QList<QRect> trayIconRects();

    // xcompmgr, so translucent windows blend with what lies below; waits until it composites.
    void startCompositor();
    void stopCompositor();

    // Saves the whole display as PNG. Needs the QGuiApplication on the rig's display.
    bool screenshot(const QString& pngPath) const;

private:
    struct Child {
        pid_t pid = -1;
        int output = -1;  // read end of its standard output, or -1
    };
    Child spawn(const QStringList& command, bool captureOutput, bool pipeInput = false);
    void terminate(Child& child);
    QByteArray outputOf(const QStringList& command);
    QByteArray readLine(int fd, std::chrono::milliseconds timeout);
    QByteArray busConfigHome() const;
    bool nameHasOwner(const QString& name);
    bool waitForWindowManager(std::chrono::milliseconds timeout);
    bool waitForSelectionOwner(const char* selection, std::chrono::milliseconds timeout);
    bool waitForStatusNotifierHost(std::chrono::milliseconds timeout);

    QByteArray m_runtime;
    std::unique_ptr<ProcessGroupReaper> m_reaper;
    QString m_display;
    Child m_xvfb, m_bus, m_a11y, m_openbox, m_target, m_secondXvfb, m_trayHost, m_compositor;
    int m_targetInput = -1;
    int m_pendingInput = -1;
    QByteArray m_targetBuffer;
    QString m_lastText;
};

// The rig of a desktop test program, started by its main before the tests run.
DesktopRig& desktopRig();
