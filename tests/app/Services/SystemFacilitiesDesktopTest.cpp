/*
 * Exercises the Linux system facilities against a live desktop rig: an X server, the accessibility
 * bus reached over D-Bus, and a PulseAudio server started by the tests that need one. Each test
 * sets one piece of desktop state, such as the DISPLAY variable, the bus's IsEnabled property or
 * PULSE_SERVER. It then checks what X11AccessibilityTrust, PulseCaptureAuthorization,
 * CanberraAlertSound or the shared PermissionsModel reports or does. The trust and silent-server
 * tests put DISPLAY, the bus and PULSE_SERVER back when they finish, because later tests in the
 * same process read that state. The relaunch test runs a separate probe program and looks for the
 * files it leaves in a temporary folder.
 */
#include "support/DesktopRig.h"
#include "support/PulseAudioRig.h"

#include "Services/SystemFacilities.h"
#include "Views/PermissionsModel.h"

#include "system/linux/CanberraAlertSound.h"
#include "system/linux/PulseCaptureAuthorization.h"
#include "system/linux/X11AccessibilityTrust.h"

#include <QCoro/QCoroTask>
#include <QDBusInterface>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Fixture whose only member is a reference to the rig returned by desktopRig(); it starts nothing
// itself.
class SystemFacilitiesDesktopTest : public testing::Test {
protected:
    DesktopRig& rig = desktopRig();
};

// Reads IsEnabled from org.a11y.Status on the bus daemon; a read that fails gives an invalid
// QVariant, which converts to false.
bool accessibilityBusEnabled()
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    return status.property("IsEnabled").toBool();
}

// Writes IsEnabled and reads it back, so a test case knows the bus really is in the state it
// expects.
void switchAccessibilityBus(bool on)
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    ASSERT_TRUE(status.setProperty("IsEnabled", on));
    ASSERT_EQ(accessibilityBusEnabled(), on);
}

// Qt and GTK applications expose their text only while the accessibility bus is switched on.
TEST_F(SystemFacilitiesDesktopTest, TrustNeedsXTestAndTheAccessibilityBusSwitchedOn)
{
    // Saved so that DISPLAY points back at the rig's own server after each case and after the
    // test.
    const QByteArray rigDisplay = qgetenv("DISPLAY");
    struct Case {
        const char* name;
        QByteArray display;
        bool busOn;
        bool trusted;
    };
    // Only the first case is trusted: turning the bus off, starting a second X server without the
    // XTEST extension, or naming a display number with no server must each make trust false. The
    // third case's server is started while the array is built, before any case runs.
    const Case cases[] = {
        {"XTEST, bus on", rigDisplay, true, true},
        {"bus off", rigDisplay, false, false},
        {"no XTEST", rig.startSecondDisplay({"-extension", "XTEST"}).toLatin1(), true, false},
        {"no X server", ":99999", true, false},
    };
    for (const Case& c : cases) {
        // The bus and DISPLAY are both set before the trust object is constructed, so each check
        // sees only this case's state.
        switchAccessibilityBus(c.busOn);
        qputenv("DISPLAY", c.display);
        X11AccessibilityTrust trust;
        EXPECT_EQ(trust.isTrusted(), c.trusted) << c.name;
        qputenv("DISPLAY", rigDisplay);
    }
    // Leaves the bus switched on, and checks that the shared model agrees with the trusted set-up.
    switchAccessibilityBus(true);
    EXPECT_TRUE(PermissionsModel::shared().hasAccessibility());
}

TEST_F(SystemFacilitiesDesktopTest, AccessibilityRequestSwitchesTheAccessibilityBusOn)
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    // Starts from a bus that is switched off, so the request's effect can be seen.
    ASSERT_TRUE(status.setProperty("IsEnabled", false));
    ASSERT_FALSE(accessibilityBusEnabled());
    PermissionsModel::shared().requestAccessibility();
    EXPECT_TRUE(accessibilityBusEnabled());
}

TEST_F(SystemFacilitiesDesktopTest, MicrophoneFollowsTheSoundServerAndItsDefaultSource)
{
    PermissionsModel& model = PermissionsModel::shared();
    QTemporaryDir folder;
    // Points the sound client into the empty temporary folder, so the first refresh finds no
    // server there.
    PulseAudioRig::pointAtMissingServer(folder);
    // awaitRefresh is a coroutine task; waitFor runs an event loop until the task ends, so the
    // flags below reflect the current server.
    QCoro::waitFor(model.awaitRefresh());
    EXPECT_FALSE(model.hasMicrophone());
    // The microphone is one of the permissions, so allGranted is false while it is missing.
    EXPECT_FALSE(model.allGranted());

    // start() yields an empty string when it succeeds; any other string is an error message, which
    // the assertion prints.
    PulseAudioRig pulse(48000, 1);
    ASSERT_EQ(pulse.start(), QString());
    QCoro::waitFor(model.awaitRefresh());
    EXPECT_TRUE(model.hasMicrophone());
    EXPECT_TRUE(model.allGranted());

    // Killing the server in the middle of the test must turn the microphone off again at the next
    // refresh.
    pulse.kill();
    QCoro::waitFor(model.awaitRefresh());
    EXPECT_FALSE(model.hasMicrophone());
}

// The setup window's "Grant" must not freeze while a sound server keeps it waiting.
TEST_F(SystemFacilitiesDesktopTest, MicrophoneRequestToASoundServerThatDoesNotAnswerReturnsAtOnce)
{
    // Restored at the end so that later tests reach the rig's server again.
    const QByteArray previous = qgetenv("PULSE_SERVER");
    QTemporaryDir folder;
    QLocalServer silent;  // takes the connection, never answers
    ASSERT_TRUE(silent.listen(folder.filePath("native")));
    // The unix: prefix makes the client connect to this socket. The listener accepts the
    // connection and never replies, so the request can end only by failing or timing out.
    qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(folder.filePath("native")));
    // Shared and atomic so the callback can set it from any thread and outlive this frame; -1
    // means no answer yet, and the bool then stores 0 or 1.
    auto answer = std::make_shared<std::atomic<int>>(-1);
    PulseCaptureAuthorization authorization;
    authorization.requestAccess([answer](bool granted) { *answer = granted; });
    // Checked as soon as requestAccess returns: any answer here would mean the call blocked until
    // the server responded.
    EXPECT_EQ(*answer, -1) << "the request waited for the server";
    // Processes events for up to 10 s while waiting for the callback; a silent server must end in
    // a refusal, stored as 0.
    EXPECT_TRUE(QTest::qWaitFor([&] { return *answer != -1; }, 10000));
    EXPECT_EQ(*answer, 0);
    qputenv("PULSE_SERVER", previous);
}

// The alert goes to the sound server's default sink, which on the rig feeds the virtual microphone.
TEST_F(SystemFacilitiesDesktopTest, AlertSoundIsHeardOnTheSoundServer)
{
    PulseAudioRig pulse(48000, 1);
    ASSERT_EQ(pulse.start(), QString());
    // parec records raw 16-bit little-endian mono at 48 kHz from the vmic source, which the
    // comment above says receives the default sink's output.
    QProcess recorder;
    recorder.start(QStringLiteral("parec"),
                   {"--device=vmic", "--format=s16le", "--channels=1", "--rate=48000", "--raw"});
    ASSERT_TRUE(recorder.waitForStarted(5000));
    // Gives the recorder time to connect before the sound starts; the 1500 ms wait afterwards
    // covers the length of the sound.
    QTest::qWait(300);
    CanberraAlertSound sound;
    sound.play();
    QTest::qWait(1500);
    recorder.terminate();
    recorder.waitForFinished(5000);
    const QByteArray samples = recorder.readAllStandardOutput();
    // Reads the raw bytes as signed 16-bit samples; the size / 2 bound skips a trailing odd byte.
    const auto* values = reinterpret_cast<const qint16*>(samples.constData());
    int loudest = 0;
    for (qsizetype i = 0; i < samples.size() / 2; ++i)
        loudest = std::max(loudest, std::abs(int(values[i])));
    // A peak above 1000 out of 32767 means a sound was heard, not silence. The byte count tells an
    // empty recording apart from a quiet one.
    EXPECT_GT(loudest, 1000) << samples.size() << " bytes recorded";
}

TEST_F(SystemFacilitiesDesktopTest, RelaunchStartsANewInstanceAndEndsThisOne)
{
    QTemporaryDir folder;
    QProcess first;
    // The probe gets the folder as its argument. first-quit is checked once this process has
    // exited. second is polled for up to 20 s, because the new instance runs on its own.
    first.start(QStringLiteral(RELAUNCH_PROBE_PATH), {folder.path()});
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("first-quit")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(folder.filePath("second")); }, 20000));
}

}  // namespace
