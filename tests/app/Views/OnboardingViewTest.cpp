/*
 * Checks the onboarding window's rows, progress, warning and buttons as microphone and
 * accessibility permissions and the model setup change. The fixture chooses small.en and removes
 * its cache folder so setup must download through a scripted provider. grant sets the fake
 * authorization and trust and waits for the permissions object to pick them up. Teardown releases
 * any held download and waits for setup to end before restoring base.en.
 */
#include "ViewFixture.h"

#include "Services/ModelCatalogue.h"
#include "Windows/OnboardingWindow.h"

#include "ambrel/ModelHub.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

class OnboardingViewTest : public ViewFixture {
protected:
    OnboardingViewTest()
    {
        AppSettings::shared().setWhisperModel("small.en");
        // The folder is built from the hub's default cache root, the catalogue's repository and
        // the variant name.
        QDir(QString::fromStdString(ambrel::defaultCacheRoot().string()) + "/" + ModelCatalogue::repository
             + "/openai_whisper-small.en")
            .removeRecursively();  // so the setup downloads it
    }
    ~OnboardingViewTest() override
    {
        downloads->holdDownload = false;
        downloads->downloadError.reset();
        // Waiting until setup has ended keeps a running setup from carrying on into the next test.
        waitFor([this] { return setup.phase() == SetupPhase::ready || setup.phase().value() == SetupPhase::failed; });
        AppSettings::shared().setWhisperModel("base.en");
    }

    void grant(bool microphone, bool accessibility)
    {
        authorization.current =
            microphone ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
        trust.trusted = accessibility;
        permissions.refresh();  // the sound server is asked off the main thread
        // Waits until both permissions read back as requested.
        waitFor([&] {
            return permissions.hasMicrophone() == microphone && permissions.hasAccessibility() == accessibility;
        });
    }

    ScriptedSpeechEngineProvider* downloads = nullptr;
    // Declared after downloads, so scriptedProvider's assignment to it is not overwritten by its
    // nullptr initializer.
    TranscriptionService setup{scriptedProvider(downloads)};
};

TEST_F(OnboardingViewTest, RowsButtonsAndWarningFollowPermissionsAndTheModel)
{
    OnboardingWindow window(permissions, setup);
    window.show();

    // Neither permission, model downloading.
    downloads->holdDownload = true;
    downloads->progressSteps = {0.4};
    setup.initialize();
    // Setup is held at the scripted progress of 0.4 while the permission states change.
    ASSERT_TRUE(waitFor([&] { return setup.initializationProgress() == 0.4; }));
    grant(false, false);
    settle();
    EXPECT_TRUE(shows(window, "microphoneRow")
                && item(window, "microphoneRow")->findChild<QQuickItem*>("grant")->isVisible());
    EXPECT_TRUE(item(window, "accessibilityRow")->findChild<QQuickItem*>("grant")->isVisible());
    EXPECT_TRUE(shows(window, "permissionsWarning"));
    // Without both permissions the main button keeps its Continue title but stays disabled.
    EXPECT_EQ(text(window, "mainButton"), "Continue");
    EXPECT_FALSE(item(window, "mainButton")->isEnabled());

    // Both granted, still downloading: the progress and its text, no warning.
    grant(true, true);
    settle();
    EXPECT_FALSE(shows(window, "permissionsWarning"));
    EXPECT_TRUE(item(window, "microphoneRow")->findChild<QQuickItem*>("granted")->isVisible());
    EXPECT_TRUE(shows(window, "modelProgress"));
    EXPECT_DOUBLE_EQ(item(window, "modelProgress")->property("value").toDouble(), 0.4);
    // The status text under the progress mirrors the service's status message.
    EXPECT_EQ(text(window, "modelStatus"), setup.statusMessage());
    EXPECT_FALSE(item(window, "mainButton")->isEnabled());

    // Model ready, accessibility missing.
    downloads->holdDownload = false;
    ASSERT_TRUE(waitFor([&] { return setup.isInitialized(); }));
    grant(true, false);
    settle();
    EXPECT_TRUE(shows(window, "modelReady"));
    EXPECT_TRUE(shows(window, "modelCheck"));
    EXPECT_TRUE(shows(window, "permissionsWarning"));
    EXPECT_FALSE(item(window, "mainButton")->isEnabled());

    // All ready: the main button, and Return, complete the setup.
    grant(true, true);
    settle();
    EXPECT_EQ(text(window, "mainButton"), "Start Using Murlo");
    EXPECT_TRUE(item(window, "mainButton")->isEnabled());
    QSignalSpy completed(&window, &OnboardingWindow::completed);
    // Return acts like the main button and emits completed once.
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(completed.count(), 1);
}

TEST_F(OnboardingViewTest, FailedSetupShowsItsMessageAndKeepsRestart)
{
    // The scripted download fails, so setup ends in the failed phase with this message.
    downloads->downloadError = "Cannot reach the model hub";
    grant(true, true);
    OnboardingWindow window(permissions, setup);
    window.show();
    setup.initialize();
    ASSERT_TRUE(waitFor([&] { return setup.phase().value() == SetupPhase::failed; }));
    settle();
    EXPECT_TRUE(shows(window, "modelFailure"));
    EXPECT_EQ(text(window, "modelFailure"), "Cannot reach the model hub");
    // A failed setup keeps the main button disabled while the restart button stays available.
    EXPECT_FALSE(item(window, "mainButton")->isEnabled());
    EXPECT_TRUE(item(window, "restartButton")->isEnabled());
}

}  // namespace
