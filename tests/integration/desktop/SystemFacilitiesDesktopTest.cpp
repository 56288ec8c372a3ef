/*
 * Runs the system facilities against the desktop rig's real X display, D-Bus and PulseAudio
 * server. Accessibility trust follows XTEST, and a request switches the accessibility bus on. The
 * microphone follows the sound server. The alert sound is recorded back from the virtual
 * microphone with parec. Relaunch is observed through a probe program's marker files.
 */
#include "DesktopRig.h"
#include "PulseAudioRig.h"

#include "Services/SystemFacilities.h"
#include "Views/PermissionsModel.h"

#include "platform/system/CanberraAlertSound.h"
#include "platform/system/X11AccessibilityTrust.h"

#include <QDBusInterface>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class SystemFacilitiesDesktopTest : public testing::Test {
protected:
    DesktopRig& rig = desktopRig();
};

TEST_F(SystemFacilitiesDesktopTest, AccessibilityFollowsXTest)
{
    EXPECT_TRUE(PermissionsModel::shared().hasAccessibility());  // the rig's Xvfb has XTEST

    const QByteArray rigDisplay = qgetenv("DISPLAY");
    X11AccessibilityTrust trust;
    // The second display runs with XTEST switched off, so trust is refused there; DISPLAY is
    // restored at the end for later tests.
    qputenv("DISPLAY", rig.startSecondDisplay({"-extension", "XTEST"}).toLatin1());
    EXPECT_FALSE(trust.isTrusted());
    qputenv("DISPLAY", ":99999");  // no X server at all
    EXPECT_FALSE(trust.isTrusted());
    qputenv("DISPLAY", rigDisplay);
    EXPECT_TRUE(trust.isTrusted());
}

bool accessibilityBusEnabled()
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    return status.property("IsEnabled").toBool();
}

TEST_F(SystemFacilitiesDesktopTest, AccessibilityRequestSwitchesTheAccessibilityBusOn)
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    // The bus is switched off first, so the final check can only pass if requestAccessibility
    // turned it on.
    ASSERT_TRUE(status.setProperty("IsEnabled", false));
    ASSERT_FALSE(accessibilityBusEnabled());
    PermissionsModel::shared().requestAccessibility();
    EXPECT_TRUE(accessibilityBusEnabled());
}

TEST_F(SystemFacilitiesDesktopTest, MicrophoneFollowsTheSoundServerAndItsDefaultSource)
{
    PermissionsModel& model = PermissionsModel::shared();
    QTemporaryDir folder;
    // Refresh while no server answers: no microphone, and allGranted false with it.
    PulseAudioRig::pointAtMissingServer(folder);
    model.refresh();
    EXPECT_FALSE(model.hasMicrophone());
    EXPECT_FALSE(model.allGranted());

    PulseAudioRig pulse(48000, 1);
    ASSERT_EQ(pulse.start(), QString());
    model.refresh();
    EXPECT_TRUE(model.hasMicrophone());
    EXPECT_TRUE(model.allGranted());

    // Refreshing after the kill checks that an earlier grant is not kept.
    pulse.kill();
    model.refresh();
    EXPECT_FALSE(model.hasMicrophone());
}

// The alert goes to the sound server's default sink, which on the rig feeds the virtual microphone.
TEST_F(SystemFacilitiesDesktopTest, AlertSoundIsHeardOnTheSoundServer)
{
    PulseAudioRig pulse(48000, 1);
    ASSERT_EQ(pulse.start(), QString());
    QProcess recorder;
    recorder.start(QStringLiteral("parec"), {"--device=vmic", "--format=s16le", "--channels=1", "--rate=48000", "--raw"});
    ASSERT_TRUE(recorder.waitForStarted(5000));
    // The pause lets parec connect before the alert plays, so its start is not lost.
    QTest::qWait(300);
    CanberraAlertSound sound;
    sound.play();
    // Recording runs 1.5 s after play so the whole alert is captured before parec is stopped.
    QTest::qWait(1500);
    recorder.terminate();
    recorder.waitForFinished(5000);
    const QByteArray samples = recorder.readAllStandardOutput();
    // The raw s16le stream is read as 16-bit samples; halving the byte count drops a trailing odd
    // byte.
    const auto* values = reinterpret_cast<const qint16*>(samples.constData());
    int loudest = 0;
    for (qsizetype i = 0; i < samples.size() / 2; ++i)
        loudest = std::max(loudest, std::abs(int(values[i])));
    // A peak above 1000, about 3% of the 32767 full scale, shows a sound was heard rather than
    // silence.
    EXPECT_GT(loudest, 1000) << samples.size() << " bytes recorded";
}

TEST_F(SystemFacilitiesDesktopTest, RelaunchStartsANewInstanceAndEndsThisOne)
{
    QTemporaryDir folder;
    QProcess first;
    first.start(QStringLiteral(RELAUNCH_PROBE_PATH), {folder.path()});
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("first-quit")));
    // The new instance starts only after the probe exits, so its marker is awaited for up to 20 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(folder.filePath("second")); }, 20000));
}

}  // namespace
