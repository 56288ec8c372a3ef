/*
 * Exercises the permission checks on the real desktop rig. Accessibility trust follows whether the
 * X display offers XTEST, and a request switches the accessibility D-Bus status on. The microphone
 * follows whether the rig's PulseAudio server is reachable. Relaunch is checked through a helper
 * program that leaves marker files in a temporary folder.
 */
#include "DesktopRig.h"
#include "PulseAudioRig.h"

#include "Services/SystemFacilities.h"
#include "Views/PermissionsModel.h"

#include "platform/system/X11AccessibilityTrust.h"

#include <QDBusInterface>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class PermissionsDesktopTest : public testing::Test {
protected:
    DesktopRig& rig = desktopRig();
};

TEST_F(PermissionsDesktopTest, AccessibilityFollowsXTest)
{
    EXPECT_TRUE(PermissionsModel::shared().hasAccessibility());  // the rig's Xvfb has XTEST

    const QByteArray rigDisplay = qgetenv("DISPLAY");
    X11AccessibilityTrust trust;
    // This second display runs with XTEST switched off, so trust must be refused there.
    qputenv("DISPLAY", rig.startSecondDisplay({"-extension", "XTEST"}).toLatin1());
    EXPECT_FALSE(trust.isTrusted());
    qputenv("DISPLAY", ":99999");  // no X server at all
    EXPECT_FALSE(trust.isTrusted());
    // DISPLAY is restored last so the remaining checks and later tests reach the rig's server
    // again.
    qputenv("DISPLAY", rigDisplay);
    EXPECT_TRUE(trust.isTrusted());
}

bool accessibilityBusEnabled()
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    return status.property("IsEnabled").toBool();
}

TEST_F(PermissionsDesktopTest, AccessibilityRequestSwitchesTheAccessibilityBusOn)
{
    QDBusInterface status(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                          QStringLiteral("org.a11y.Status"));
    // Switching the bus off first proves that requestAccessibility turned it on, rather than
    // finding it already on.
    ASSERT_TRUE(status.setProperty("IsEnabled", false));
    ASSERT_FALSE(accessibilityBusEnabled());
    PermissionsModel::shared().requestAccessibility();
    EXPECT_TRUE(accessibilityBusEnabled());
}

TEST_F(PermissionsDesktopTest, MicrophoneFollowsTheSoundServerAndItsDefaultSource)
{
    PermissionsModel& model = PermissionsModel::shared();
    QTemporaryDir folder;
    // With nothing listening where the sound server is looked for, refresh must report no
    // microphone and so not everything granted.
    PulseAudioRig::pointAtMissingServer(folder);
    model.refresh();
    EXPECT_FALSE(model.hasMicrophone());
    EXPECT_FALSE(model.allGranted());

    PulseAudioRig pulse(48000, 1);
    ASSERT_EQ(pulse.start(), QString());
    model.refresh();
    EXPECT_TRUE(model.hasMicrophone());
    EXPECT_TRUE(model.allGranted());

    // Refreshing after the kill checks that the model drops a grant it saw before.
    pulse.kill();
    model.refresh();
    EXPECT_FALSE(model.hasMicrophone());
}

TEST_F(PermissionsDesktopTest, RelaunchStartsANewInstanceAndEndsThisOne)
{
    QTemporaryDir folder;
    QProcess first;
    first.start(QStringLiteral(RELAUNCH_PROBE_PATH), {folder.path()});
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("first-quit")));
    // The second instance appears only after the probe has exited, so its marker is awaited for up
    // to 20 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(folder.filePath("second")); }, 20000));
}

}  // namespace
