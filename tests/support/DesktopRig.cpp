/*
 * Builds a throwaway X desktop for UI tests out of child processes and tears it down in reverse.
 * start makes a private runtime folder, then starts a virtual X server, a session bus, the
 * accessibility bus and a window manager, exporting DISPLAY, DBUS_SESSION_BUS_ADDRESS and
 * XDG_RUNTIME_DIR into this process so later children and Qt inherit them. Every child gets its
 * own process group registered with the reaper, and terminate signals the whole group. The target
 * app is driven over pipes: lines go in on its stdin, and its stdout is buffered and split into
 * lines, with the latest text line remembered. A tray host, a compositor and a second display can
 * be started and stopped between tests.
 */
#include "DesktopRig.h"
#include "support/ProcessGroupReaper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#ifndef TARGET_APP_PATH
#error TARGET_APP_PATH must name the target app
#endif
#ifndef XFCE_PANEL_CONFIG_PATH
#error XFCE_PANEL_CONFIG_PATH must name the panel configuration
#endif

namespace {

using namespace std::chrono_literals;

// Reports a rig failure by throwing std::runtime_error with the message.
[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

// A window may vanish while the tree is walked; Xlib's default handler would exit the process.
int ignoreXError(Display*, XErrorEvent*)
{
    // Xlib ignores the return value; returning here swallows the error instead of exiting.
    return 0;
}

bool hasProperty(Display* display, Window window, Atom property)
{
    int count = 0;
    Atom* properties = XListProperties(display, window, &count);
    const bool found = properties && std::find(properties, properties + count, property) != properties + count;
    if (properties)
        XFree(properties);
    return found;
}

// Reads a single 32-bit CARDINAL; Xlib hands format-32 data back as an array of long, hence the
// unsigned long read. A missing property, another type or another length gives nullopt.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property)
{
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data)
            == Success
        && data) {
        if (count == 1 && format == 32)
            value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

// Empty when the query fails or the window has no children.
std::vector<Window> childrenOf(Display* display, Window window)
{
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
        result.assign(children, children + count);
        XFree(children);
    }
    return result;
}

// The viewable XEmbed clients (they carry _XEMBED_INFO) below `window`, in screen coordinates.
void collectEmbedded(Display* display, Window window, Atom xembedInfo, QList<QRect>& rects)
{
    // Only viewable windows count; a window without _XEMBED_INFO is searched deeper, while an
    // embedded client ends the descent.
    for (Window child : childrenOf(display, window)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, child, &attributes) || attributes.map_state != IsViewable)
            continue;
        if (!hasProperty(display, child, xembedInfo)) {
            collectEmbedded(display, child, xembedInfo, rects);
            continue;
        }
        int x = 0, y = 0;
        Window unused;
        // The client's origin is translated to root coordinates, giving its on-screen rectangle.
        if (XTranslateCoordinates(display, child, attributes.root, 0, 0, &x, &y, &unused))
            rects.append(QRect(x, y, attributes.width, attributes.height));
    }
}

// The windows of process `pid` (_NET_WM_PID) below `window`.
void collectWindowsOf(Display* display, Window window, Atom wmPid, unsigned long pid, std::vector<Window>& found)
{
    // A matching window is collected and its children are not searched; nullopt never equals the
    // pid, so windows without the property are descended into.
    for (Window child : childrenOf(display, window)) {
        if (cardinalProperty(display, child, wmPid) == pid)
            found.push_back(child);
        else
            collectWindowsOf(display, child, wmPid, pid, found);
    }
}

}  // namespace

DesktopRig::DesktopRig() = default;

// Tears down whatever is still running.
DesktopRig::~DesktopRig()
{
    stop();
}

// Forks and execs `command`. The pipes are O_CLOEXEC so stray copies close on exec, while the dup2
// copies onto stdin and stdout, which lose that flag, survive into the program.
DesktopRig::Child DesktopRig::spawn(const QStringList& command, bool captureOutput, bool pipeInput)
{
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (captureOutput && pipe2(out, O_CLOEXEC) != 0)
        fail(QStringLiteral("pipe failed"));
    if (pipeInput && pipe2(in, O_CLOEXEC) != 0)
        fail(QStringLiteral("pipe failed"));
    // args owns the byte arrays that argv points into, so it must outlive the exec call.
    std::vector<QByteArray> args;
    for (const QString& arg : command)
        args.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        fail(QStringLiteral("fork failed"));
    if (pid == 0) {
        setpgid(0, 0);                     // its own group, so its helpers stop with it
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // and it ends with the test even when the test crashes
        if (captureOutput) {
            dup2(out[1], STDOUT_FILENO);
        } else {
            // Uncaptured output goes to /dev/null; stdin is left as the parent's when no input
            // pipe is asked for.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
        }
        if (pipeInput)
            dup2(in[0], STDIN_FILENO);
        execvp(argv[0], argv.data());
        // Reached only if exec fails; 127 is the conventional exit status for that.
        _exit(127);
    }
    // The group is set in both parent and child, so it exists whichever runs first.
    setpgid(pid, pid);
    m_reaper->watch(pid);
    Child child{pid, -1};
    if (captureOutput) {
        close(out[1]);
        child.output = out[0];
    }
    if (pipeInput) {
        close(in[0]);
        // The write end is parked in m_pendingInput for the caller to claim, as startTarget does.
        m_pendingInput = in[1];
    }
    return child;
}

// Sends SIGTERM to the child's whole group and polls for up to 200 × 10 ms = 2 s, then SIGKILLs
// the group in any case, reaps the child if it had not exited and unregisters it from the reaper.
void DesktopRig::terminate(Child& child)
{
    const pid_t group = child.pid;
    if (group > 0) {
        kill(-group, SIGTERM);
        bool exited = false;
        for (int i = 0; i < 200 && !exited; ++i) {
            exited = waitpid(group, nullptr, WNOHANG) == group;
            if (!exited)
                std::this_thread::sleep_for(10ms);
        }
        kill(-group, SIGKILL);  // it, if still there, and helpers left in its group
        if (!exited)
            waitpid(group, nullptr, 0);
        m_reaper->forget(group);
    }
    if (child.output >= 0)
        close(child.output);
    child = Child{};
}

// Reads one byte at a time, polling every 20 ms; on timeout or end of file without a newline it
// returns what was gathered, possibly empty.
QByteArray DesktopRig::readLine(int fd, std::chrono::milliseconds timeout)
{
    QByteArray line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line.append(c);
    }
    return line;
}

void DesktopRig::start()
{
    // A fresh private folder for the runtime directory, the bus socket and the bus's
    // configuration.
    char pattern[] = "/tmp/murlo-desktop-rig-XXXXXX";
    if (!mkdtemp(pattern))
        fail(QStringLiteral("cannot create the rig's runtime folder"));
    m_runtime = pattern;
    // The reaper must exist before the first spawn, which registers each child with it.
    m_reaper = std::make_unique<ProcessGroupReaper>(m_runtime);
    setenv("XDG_RUNTIME_DIR", m_runtime.constData(), 1);

    m_xvfb =
        spawn({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
               QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
              true);
    // With -displayfd 1, Xvfb writes its display number to stdout, here the captured pipe, once it
    // is ready.
    const QByteArray number = readLine(m_xvfb.output, 10s).trimmed();
    if (number.isEmpty())
        fail(QStringLiteral("Xvfb did not report a display"));
    // A reported "0" becomes ":0".
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    setenv("DISPLAY", m_display.toLatin1().constData(), 1);

    const QByteArray busAddress = "unix:path=" + m_runtime + "/bus";
    // The services it starts (xfconfd, which holds the panel's settings) keep their settings in
    // the rig's folder, whatever the test's environment.
    m_bus = spawn({QStringLiteral("env"), QStringLiteral("XDG_CONFIG_HOME=") + QString::fromLocal8Bit(busConfigHome()),
                   QStringLiteral("dbus-daemon"), QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1"), QStringLiteral("--address=") + QString::fromLatin1(busAddress)},
                  true);
    // With --print-address=1 the daemon prints its address once listening, so the first line means
    // it is up.
    if (readLine(m_bus.output, 10s).isEmpty())
        fail(QStringLiteral("dbus-daemon did not start"));
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.constData(), 1);
    // Unset so clients find the accessibility bus through the session bus.
    unsetenv("AT_SPI_BUS_ADDRESS");

    m_a11y = spawn({QStringLiteral("/usr/libexec/at-spi-bus-launcher"), QStringLiteral("--launch-immediately"),
                    QStringLiteral("--a11y=1")},
                   false);
    // The launcher owns org.a11y.Bus once the accessibility bus runs. (Calling the name itself
    // would have the session bus start a second launcher.)
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!nameHasOwner(QStringLiteral("org.a11y.Bus"))) {
        if (std::chrono::steady_clock::now() > deadline)
            fail(QStringLiteral("the accessibility bus did not start"));
        std::this_thread::sleep_for(50ms);
    }
    // The window manager runs without session management.
    m_openbox = spawn({QStringLiteral("openbox"), QStringLiteral("--sm-disable")}, false);
    // A window mapped before the window manager runs is never given the focus.
    if (!waitForWindowManager(10s))
        fail(QStringLiteral("openbox did not start managing the display"));
}

QByteArray DesktopRig::busConfigHome() const
{
    return m_runtime + "/config";
}

// Asks the bus daemon through dbus-send and looks for "boolean true" in the printed reply.
bool DesktopRig::nameHasOwner(const QString& name)
{
    return outputOf({QStringLiteral("dbus-send"), QStringLiteral("--session"), QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name})
        .contains("boolean true");
}

// Polls the root window every 20 ms for _NET_SUPPORTING_WM_CHECK holding exactly one window, on a
// connection of its own that is closed before returning.
bool DesktopRig::waitForWindowManager(std::chrono::milliseconds timeout)
{
    Display* display = XOpenDisplay(m_display.toLatin1().constData());
    if (!display)
        return false;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long count, remaining;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &remaining, &data)
                == Success
            && data) {
            managed = count == 1;
            XFree(data);
        }
        if (!managed)
            std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(display);
    return managed;
}

bool DesktopRig::waitForSelectionOwner(const char* selection, std::chrono::milliseconds timeout)
{
    Display* display = XOpenDisplay(m_display.toLatin1().constData());
    if (!display)
        return false;
    const Atom atom = XInternAtom(display, selection, False);
    bool owned = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // owned is assigned before the deadline test, so the result of the last check is returned.
    while (!(owned = XGetSelectionOwner(display, atom) != None) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    XCloseDisplay(display);
    return owned;
}

// The target and optional pieces go first, then the core children in reverse order of start, then
// the runtime folder, and the reaper last since terminate still uses it.
void DesktopRig::stop()
{
    stopTarget();
    stopCompositor();
    stopTrayHost();
    terminate(m_secondXvfb);
    terminate(m_openbox);
    terminate(m_a11y);
    terminate(m_bus);
    terminate(m_xvfb);
    if (!m_runtime.isEmpty()) {
        QDir(QString::fromLocal8Bit(m_runtime)).removeRecursively();
        m_runtime.clear();
    }
    m_reaper.reset();
}

// Replaces any second server; the extra arguments follow the defaults, and the returned name, such
// as ":1", is not exported to the environment.
QString DesktopRig::startSecondDisplay(const QStringList& arguments)
{
    terminate(m_secondXvfb);
    m_secondXvfb = spawn(QStringList{QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"),
                                     QStringLiteral("-nolisten"), QStringLiteral("tcp")}
                             + arguments,
                         true);
    const QByteArray number = readLine(m_secondXvfb.output, 10s).trimmed();
    if (number.isEmpty())
        fail(QStringLiteral("the second Xvfb did not report a display"));
    return QStringLiteral(":") + QString::fromLatin1(number);
}

void DesktopRig::startTarget()
{
    startTarget({QStringLiteral(TARGET_APP_PATH)});
}

void DesktopRig::startTarget(const QStringList& command)
{
    stopTarget();
    // Set only around the spawn, so only the target inherits it.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    m_target = spawn(command, true, true);
    // Takes the input pipe's write end that spawn parked.
    m_targetInput = m_pendingInput;
    m_pendingInput = -1;
    unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    // Output from a previous target is discarded.
    m_targetBuffer.clear();
    m_lastText.clear();
    // The target must print a line beginning with "ready" within 15 s.
    if (!waitForTarget(QStringLiteral("ready"), 15s))
        fail(QStringLiteral("the target app did not get the focus"));
}

void DesktopRig::stopTarget()
{
    // Closing its stdin first lets the target see end of input before it is signalled.
    if (m_targetInput >= 0) {
        close(m_targetInput);
        m_targetInput = -1;
    }
    terminate(m_target);
}

void DesktopRig::sendToTarget(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    if (write(m_targetInput, bytes.constData(), bytes.size()) != bytes.size())
        fail(QStringLiteral("cannot write to the target app"));
}

// Returns a complete buffered line first; otherwise alternates Qt event processing with 5 ms polls
// of the target's output. End of file or a read error gives nullopt even if a partial line is
// buffered. A line "text a%20b" also stores "a b" as the last text.
std::optional<QString> DesktopRig::nextTargetLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const qsizetype newline = m_targetBuffer.indexOf('\n');
        if (newline >= 0) {
            const QString line = QString::fromUtf8(m_targetBuffer.left(newline));
            m_targetBuffer.remove(0, newline + 1);
            if (line.startsWith(QLatin1String("text ")))
                m_lastText = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5).toUtf8()));
            return line;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{m_target.output, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buffer[4096];
            const ssize_t n = read(m_target.output, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            m_targetBuffer.append(buffer, n);
        }
    }
}

// Lines not starting with `prefix` are discarded; the rest of the matching line is returned
// trimmed, so a line "ready" gives an empty string.
std::optional<QString> DesktopRig::waitForTarget(const QString& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = nextTargetLine(left);
        if (!line)
            return std::nullopt;
        if (line->startsWith(prefix))
            return line->mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

// Consumes lines until none arrives within `settle`, then returns the last text seen.
QString DesktopRig::settledTargetText(std::chrono::milliseconds settle)
{
    while (nextTargetLine(settle)) {
    }
    return m_lastText;
}

// Reads until end of file, which comes once every holder of the pipe's write end has closed it,
// then reaps the child and unregisters it.
QByteArray DesktopRig::outputOf(const QStringList& command)
{
    Child child = spawn(command, true);
    QByteArray output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(child.output, buffer, sizeof buffer)) > 0)
        output.append(buffer, n);
    close(child.output);
    waitpid(child.pid, nullptr, 0);
    m_reaper->forget(child.pid);
    return output;
}

// Returns the exit status, or -1 when the child ended by a signal.
int DesktopRig::run(const QStringList& command)
{
    Child child = spawn(command, false);
    int status = 0;
    waitpid(child.pid, &status, 0);
    m_reaper->forget(child.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DesktopRig::startTrayHost(TrayHost host)
{
    stopTrayHost();
    if (host == TrayHost::xembed) {
        m_trayHost = spawn({QStringLiteral("trayer"), QStringLiteral("--edge"), QStringLiteral("top"),
                            QStringLiteral("--align"), QStringLiteral("right"), QStringLiteral("--widthtype"),
                            QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24")},
                           false);
        // The tray is up once trayer owns the system tray selection for screen 0.
        if (!waitForSelectionOwner("_NET_SYSTEM_TRAY_S0", 10s))
            fail(QStringLiteral("trayer did not take the system tray selection"));
        return;
    }
    // xfconfd, started by the bus, reads the panel's configuration from the bus's XDG_CONFIG_HOME.
    const QString folder =
        QString::fromLocal8Bit(busConfigHome()) + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml");
    const QString config = folder + QStringLiteral("/xfce4-panel.xml");
    // QFile::copy will not overwrite an existing file, so any old configuration is removed first.
    QFile::remove(config);
    if (!QDir().mkpath(folder) || !QFile::copy(QStringLiteral(XFCE_PANEL_CONFIG_PATH), config))
        fail(QStringLiteral("cannot write the panel configuration"));
    m_trayHost = spawn({QStringLiteral("xfce4-panel"), QStringLiteral("--sm-client-disable")}, false);
    if (!waitForStatusNotifierHost(15s))
        fail(QStringLiteral("xfce4-panel did not register a StatusNotifierItem host"));
}

bool DesktopRig::waitForStatusNotifierHost(std::chrono::milliseconds timeout)
{
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Qt takes the D-Bus path once the name is owned; items are shown once a host registered.
        if (nameHasOwner(watcher)
            && outputOf({QStringLiteral("dbus-send"), QStringLiteral("--session"), QStringLiteral("--print-reply"),
                         QStringLiteral("--dest=") + watcher, QStringLiteral("/StatusNotifierWatcher"),
                         QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("string:") + watcher,
                         QStringLiteral("string:IsStatusNotifierHostRegistered")})
                   .contains("boolean true"))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void DesktopRig::stopTrayHost()
{
    terminate(m_trayHost);
}

QList<QRect> DesktopRig::trayIconRects()
{
    // Without a tray host there is nothing to search.
    if (m_trayHost.pid <= 0)
        return {};
    Display* display = XOpenDisplay(m_display.toLatin1().constData());
    if (!display)
        return {};
    // Windows may vanish during the walk; XSync collects errors still pending before the previous
    // handler is restored.
    auto* previousHandler = XSetErrorHandler(ignoreXError);
    std::vector<Window> hostWindows;
    collectWindowsOf(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WM_PID", False),
                     static_cast<unsigned long>(m_trayHost.pid), hostWindows);
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    QList<QRect> rects;
    for (Window window : hostWindows)
        collectEmbedded(display, window, xembedInfo, rects);
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    XCloseDisplay(display);
    return rects;
}

void DesktopRig::startCompositor()
{
    stopCompositor();
    m_compositor = spawn({QStringLiteral("xcompmgr")}, false);
    // Compositing is running once the compositor owns the _NET_WM_CM_S0 selection.
    if (!waitForSelectionOwner("_NET_WM_CM_S0", 10s))
        fail(QStringLiteral("xcompmgr did not start compositing"));
}

void DesktopRig::stopCompositor()
{
    terminate(m_compositor);
}

bool DesktopRig::screenshot(const QString& pngPath) const
{
    // Needs a QGuiApplication; grabbing window 0 captures the whole screen, and false means no
    // app, no screen or a failed save.
    QScreen* screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    return screen && screen->grabWindow(0).save(pngPath, "PNG");
}
