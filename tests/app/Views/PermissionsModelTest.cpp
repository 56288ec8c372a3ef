/*
 * Checks the permissions model against fake capture authorization, accessibility trust and
 * workspace objects, which each test sets before it builds a model. A model reads both permissions
 * when it is made and again on each refresh, and the microphone answer may arrive later than the
 * trust answer. A polling timer repeats the refresh until it is stopped. Requests ask the platform
 * and then refresh, and relaunch opens a new instance and terminates on a later event loop turn.
 */
#include "fakes/FakeSystemFacilities.h"
#include "support/LogCapture.h"

#include "Views/PermissionsModel.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class PermissionsModelTest : public testing::Test {
protected:
    // The three fakes are declared before the platform, so they are built first; the platform
    // takes them by reference, and tests change their fields to steer the next model or refresh.
    FakeCaptureAuthorization capture;
    FakeAccessibilityTrust trust;
    FakeWorkspace workspace;
    PermissionsModel::Platform platform{capture, trust, workspace};
};

TEST_F(PermissionsModelTest, CreationReadsBothPermissions)
{
    struct Case {
        CaptureAuthorizationStatus status;
        bool trusted;
        bool microphone;
        bool allGranted;
    };
    const Case cases[] = {
        {CaptureAuthorizationStatus::authorized, true, true, true},
        {CaptureAuthorizationStatus::authorized, false, true, false},
        {CaptureAuthorizationStatus::denied, true, false, false},
        {CaptureAuthorizationStatus::restricted, true, false, false},
        {CaptureAuthorizationStatus::notDetermined, true, false, false},
    };
    // Each case builds its own model after setting the fakes, because both values are read at
    // construction; only an authorized status counts as the microphone, and all granted needs
    // both.
    for (const Case& c : cases) {
        capture.current = c.status;
        trust.trusted = c.trusted;
        PermissionsModel model(platform);
        EXPECT_EQ(model.hasMicrophone(), c.microphone);
        EXPECT_EQ(model.hasAccessibility(), c.trusted);
        EXPECT_EQ(model.allGranted(), c.allGranted);
    }
}

TEST_F(PermissionsModelTest, RefreshNotifiesEveryAssignmentEvenWhenUnchanged)
{
    PermissionsModel model(platform);
    QSignalSpy microphone(&model, &PermissionsModel::hasMicrophoneChanged);
    QSignalSpy accessibility(&model, &PermissionsModel::hasAccessibilityChanged);
    // Two refreshes with nothing changed still give two signals on each spy, so listeners are told
    // on every refresh, not only on a change of value.
    QCoro::waitFor(model.awaitRefresh());
    QCoro::waitFor(model.awaitRefresh());
    EXPECT_EQ(microphone.count(), 2);
    EXPECT_EQ(accessibility.count(), 2);
}

TEST_F(PermissionsModelTest, PollingPicksUpTrustWithOneTimerAtMost)
{
    PermissionsModel model(platform);
    model.stopPolling();  // not polling: nothing happens
    model.startPolling();
    // A second start must reuse the running timer: exactly one timer child, with an 800 ms
    // interval and running, is expected.
    model.startPolling();
    EXPECT_EQ(model.findChildren<QTimer*>().size(), 1);
    const QTimer* timer = model.findChild<QTimer*>();
    EXPECT_EQ(timer->interval(), 800);
    EXPECT_TRUE(timer->isActive());

    trust.trusted = true;
    QSignalSpy changed(&model, &PermissionsModel::hasAccessibilityChanged);
    // Nothing but the polling timer can notice the fake's trust change here, so the signal must
    // come within five seconds.
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(model.hasAccessibility());

    model.stopPolling();
    EXPECT_TRUE(model.findChildren<QTimer*>().isEmpty());
}

TEST_F(PermissionsModelTest, DeniedMicrophoneRequestOnlyRefreshes)
{
    capture.current = CaptureAuthorizationStatus::denied;
    PermissionsModel model(platform);
    QSignalSpy microphone(&model, &PermissionsModel::hasMicrophoneChanged);
    model.requestMicrophone();
    ASSERT_EQ(capture.completions.size(), 1u);
    // The fake keeps the request's completion, and calling it with false plays a denied answer.
    capture.completions[0](false);
    EXPECT_EQ(microphone.count(), 0);  // the refresh waits for the event loop
    ASSERT_TRUE(microphone.wait(5000));
    EXPECT_FALSE(model.hasMicrophone());
}

TEST_F(PermissionsModelTest, SoundServerThatDoesNotAnswerNeverHoldsUpTheRefresh)
{
    capture.current = CaptureAuthorizationStatus::authorized;
    PermissionsModel model(platform);
    capture.current = CaptureAuthorizationStatus::denied;
    capture.hung = true;
    trust.trusted = true;
    QSignalSpy microphone(&model, &PermissionsModel::hasMicrophoneChanged);
    // The fake's hung flag keeps the microphone probe from answering; the refresh must return
    // without it, with trust already read.
    model.refresh();
    EXPECT_FALSE(capture.answeredWhileHung) << "the refresh waited for the sound server";
    EXPECT_TRUE(model.hasAccessibility()) << "the trust is read at once";
    EXPECT_TRUE(model.hasMicrophone()) << "the last answer stands until the probe's";

    capture.hung = false;
    // Once the probe may answer, the denied status replaces the old authorized one within ten
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.hasMicrophone(); }, 10000));
}

TEST_F(PermissionsModelTest, AccessibilityRequestAsksOpensTheSettingsAndLogsWhenThereAreNone)
{
    // The settings are opened in both cases, and the warning is logged only when the desktop has
    // none; each case makes one trust request, hence two at the end.
    for (const bool known : {true, false}) {
        workspace.calls.clear();
        workspace.hasAccessibilitySettings = known;
        PermissionsModel model(platform);
        LogCapture log;
        model.requestAccessibility();
        EXPECT_EQ(workspace.calls, QStringList{"openAccessibilitySettings"});
        EXPECT_EQ(log.lines(),
                  known ? QStringList{}
                        : QStringList{"⚠️ No accessibility settings known for this desktop: the accessibility "
                                      "bus was switched on directly"});
    }
    EXPECT_EQ(trust.requests, 2);
}

TEST_F(PermissionsModelTest, RelaunchStartsAnInstanceThenTerminatesWhateverTheOutcome)
{
    for (const bool starts : {true, false}) {
        workspace.calls.clear();
        workspace.instanceStarts = starts;
        PermissionsModel model(platform);
        model.relaunch();
        EXPECT_EQ(workspace.calls, QStringList{"openNewInstance"});
        // One turn of the event loop is enough for terminate to follow, whether the new instance
        // started or not.
        QCoreApplication::processEvents();
        EXPECT_EQ(workspace.calls, (QStringList{"openNewInstance", "terminate"}));
    }
}

}  // namespace
