/*
 * Checks PermissionsModel against three fakes (capture authorization, accessibility trust and
 * workspace) passed to it together as one Platform. Each test sets the fakes' state before it
 * builds a model, because the model reads both permissions when it is created. Some effects, such
 * as the refresh after a microphone answer and the terminate after a relaunch, happen only once
 * the event loop runs. Those tests therefore check once before and once after
 * QCoreApplication::processEvents.
 */
#include "FakeSystemFacilities.h"

#include "Views/PermissionsModel.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class PermissionsModelTest : public testing::Test {
protected:
    FakeCaptureAuthorization capture;
    FakeAccessibilityTrust trust;
    FakeWorkspace workspace;
    // Declared after the three fakes so they are already constructed when it is initialized from
    // them, since members are initialized in declaration order.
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
    // Only the authorized status counts as having the microphone, and allGranted needs both that
    // and trust, so only the first row is fully granted.
    const Case cases[] = {
        {CaptureAuthorizationStatus::authorized, true, true, true},
        {CaptureAuthorizationStatus::authorized, false, true, false},
        {CaptureAuthorizationStatus::denied, true, false, false},
        {CaptureAuthorizationStatus::restricted, true, false, false},
        {CaptureAuthorizationStatus::notDetermined, true, false, false},
    };
    for (const Case& c : cases) {
        // The fakes are changed before each model is built, because the model reads them only at
        // creation or on refresh.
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
    // The fakes do not change between the two calls, yet each call must emit both signals once,
    // giving counts of two.
    model.refresh();
    model.refresh();
    EXPECT_EQ(microphone.count(), 2);
    EXPECT_EQ(accessibility.count(), 2);
}

TEST_F(PermissionsModelTest, PollingPicksUpTrustWithOneTimerAtMost)
{
    PermissionsModel model(platform);
    // Stopping when not polling must be harmless and must not leave a timer behind.
    model.stopPolling();  // not polling: nothing happens
    model.startPolling();
    // A second start must not add a second timer: exactly one child QTimer with an 800 ms interval
    // is expected.
    model.startPolling();
    EXPECT_EQ(model.findChildren<QTimer*>().size(), 1);
    const QTimer* timer = model.findChild<QTimer*>();
    EXPECT_EQ(timer->interval(), 800);
    EXPECT_TRUE(timer->isActive());

    trust.trusted = true;
    QSignalSpy changed(&model, &PermissionsModel::hasAccessibilityChanged);
    // wait() runs the event loop for up to 5 s, letting the polling timer fire and pick up the new
    // trust value.
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(model.hasAccessibility());

    model.stopPolling();
    // Stopping removes the timer from the model's children instead of only stopping it.
    EXPECT_TRUE(model.findChildren<QTimer*>().isEmpty());
}

TEST_F(PermissionsModelTest, DeniedMicrophoneRequestOnlyRefreshes)
{
    capture.current = CaptureAuthorizationStatus::denied;
    PermissionsModel model(platform);
    QSignalSpy microphone(&model, &PermissionsModel::hasMicrophoneChanged);
    model.requestMicrophone();
    ASSERT_EQ(capture.completions.size(), 1u);
    // Calls the completion the model handed to the fake, as the system would with a denied answer.
    capture.completions[0](false);
    EXPECT_EQ(microphone.count(), 0);  // the refresh waits for the event loop
    QCoreApplication::processEvents();
    EXPECT_EQ(microphone.count(), 1);
    EXPECT_FALSE(model.hasMicrophone());
}

TEST_F(PermissionsModelTest, AccessibilityRequestAsksAndOpensTheSettings)
{
    PermissionsModel model(platform);
    model.requestAccessibility();
    EXPECT_EQ(trust.requests, 1);
    EXPECT_EQ(workspace.calls, QStringList{"openAccessibilitySettings"});
}

TEST_F(PermissionsModelTest, RelaunchStartsAnInstanceThenTerminatesWhateverTheOutcome)
{
    for (const bool starts : {true, false}) {
        workspace.calls.clear();
        workspace.instanceStarts = starts;
        PermissionsModel model(platform);
        model.relaunch();
        EXPECT_EQ(workspace.calls, QStringList{"openNewInstance"});
        // The terminate call comes only after the event loop runs, whether or not the new instance
        // started.
        QCoreApplication::processEvents();
        EXPECT_EQ(workspace.calls, (QStringList{"openNewInstance", "terminate"}));
    }
}

}  // namespace
