/*
 * Runs a private pulseaudio daemon from a script written into its own temporary folder and talks
 * to it only through a Unix socket in that folder. start writes the script, launches the daemon in
 * a fresh process group, points this process at it through PULSE_SERVER and polls with pactl until
 * it answers. play and the client tools it starts reach the same socket through clientEnvironment,
 * so start must succeed first. kill ends the whole group and is what the destructor calls.
 */
#include "PulseAudioRig.h"

#include <QFile>
#include <QTest>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

PulseAudioRig::PulseAudioRig(int sampleRate, int channelCount)
    : m_sampleRate(sampleRate)
    , m_channelCount(channelCount)
{
}

PulseAudioRig::~PulseAudioRig()
{
    kill();
}

QString PulseAudioRig::start()
{
    // The folder is made when the rig is constructed; the script, socket and state all live in it,
    // so nothing can start without it.
    if (!m_folder.isValid())
        return QStringLiteral("no private folder");
    // The null source paces the virtual microphone; the uplink sink feeds it.
    const QString script =
        QStringLiteral(
            "load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
            "load-module module-null-source source_name=vmic_master max_latency_msec=20 rate=%2 channels=%3\n"
            "load-module module-virtual-source source_name=vmic master=vmic_master uplink_sink=vmic_feed\n"
            "set-default-source vmic\n")
            .arg(socketPath())
            .arg(m_sampleRate)
            .arg(m_channelCount);
    QFile scriptFile(m_folder.filePath(QStringLiteral("rig.pa")));
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0)
        return QStringLiteral("cannot write the daemon script");
    scriptFile.close();

    // Every path the daemon reads or writes is pointed into the private folder, so it loads none
    // of the user's configuration and leaves nothing behind.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_folder.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), m_folder.filePath(QStringLiteral("state")));
    // A PULSE_SERVER already set in this process, by an earlier start or by pointAtMissingServer,
    // would otherwise reach the daemon.
    environment.remove(QStringLiteral("PULSE_SERVER"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Without a bus address libdbus would start a session bus of its own for the X display
    // (dbus-launch --autolaunch), which forks away from every process group and outlives the test.
    environment.remove(QStringLiteral("DISPLAY"));
    m_daemon.setProcessEnvironment(environment);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    // Its own group, ended as one; and it ends with the test even when the test crashes.
    m_daemon.setChildProcessModifier([] {
        // Runs in the child between fork and exec: the daemon leads a group whose id is its own
        // pid, which kill signals as a whole.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // -n skips the default script so only the rig's modules load; staying in the foreground keeps
    // the QProcess pid the group id, and an idle time of -1 keeps it alive with no clients.
    m_daemon.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("-F"), scriptFile.fileName(), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disable-shm=yes"),
                    QStringLiteral("--log-level=error")});
    // This only confirms the program was executed; readiness is checked below.
    if (!m_daemon.waitForStarted(10000))
        return QStringLiteral("pulseaudio did not start: %1").arg(m_daemon.errorString());

    const QByteArray server = "unix:" + QFile::encodeName(socketPath());
    // Set in this process's own environment so in-process clients reach the rig rather than the
    // user's server.
    qputenv("PULSE_SERVER", server);
    // Ready once a client gets an answer.
    const bool ready = QTest::qWaitFor(
        [this] {
            // A daemon that has died ends the wait at once; the state check after the wait turns
            // it into a failure.
            if (m_daemon.state() != QProcess::Running)
                return true;
            // Each attempt runs pactl info against the rig's socket; exit code 0 means the daemon
            // accepted a connection.
            QProcess info;
            info.setProcessEnvironment(clientEnvironment());
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            return info.waitForFinished(5000) && info.exitCode() == 0;
        },
        15000);
    if (!ready || m_daemon.state() != QProcess::Running)
        return QStringLiteral("pulseaudio did not come up");
    return {};
}

void PulseAudioRig::kill()
{
    // Makes repeated calls, and the destructor after an explicit kill, do nothing.
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(m_daemon.processId()), SIGKILL);
    m_daemon.waitForFinished(10000);
}

bool PulseAudioRig::play(const QString& soundFile)
{
    QProcess player;
    player.setProcessEnvironment(clientEnvironment());
    player.setProcessChannelMode(QProcess::ForwardedChannels);
    // The uplink sink feeds the virtual source, which is the default source, so whatever records
    // from the default hears this file.
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=vmic_feed"), soundFile});
    // Keep the event loop turning meanwhile: the recorder publishes its level through it.
    const bool finished = QTest::qWaitFor([&] { return player.state() == QProcess::NotRunning; }, 60000);
    // False on a timeout after 60 s, on a crash or on a nonzero exit code.
    return finished && player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
}

void PulseAudioRig::pointAtMissingServer(const QTemporaryDir& folder)
{
    // Nothing here creates "no-server" in the caller's folder, so clients fail to connect.
    qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(folder.filePath(QStringLiteral("no-server"))));
}

QProcessEnvironment PulseAudioRig::clientEnvironment() const
{
    // Child tools get the socket explicitly, and HOME is the rig's folder as it was for the
    // daemon.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socketPath());
    environment.insert(QStringLiteral("HOME"), m_folder.path());
    return environment;
}
