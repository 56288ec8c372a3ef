// Every window in its main states, and the indicator over an application, as the desktop shows
// them: under a window manager and a compositor, in a light and a dark palette. The screenshots
// land in the build folder for a person to look at; the checks here are that each window shows,
// fits its content and keeps the focus where it belongs.
#include "support/DesktopRig.h"
#include "ViewFixture.h"

#include "fakes/RecordingHotKeyFacility.h"
#include "fakes/ScriptedSpeechSynthesizer.h"

#include "Services/AutostartEntry.h"
#include "Services/HotkeyManager.h"
#include "Views/HotkeyCapture.h"
#include "Views/SettingsLinks.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/OnboardingWindow.h"
#include "Windows/RecordingIndicatorWindow.h"
#include "Windows/SettingsWindow.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QTest>
#include <QUrl>

namespace {

// Only the listed roles are set; every other role keeps the value of a default-constructed
// QPalette. The three Disabled entries grey out button, window and input text in disabled
// controls.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 48));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::AlternateBase, QColor(52, 52, 56));
    palette.setColor(QPalette::Text, QColor(235, 235, 235));
    palette.setColor(QPalette::Button, QColor(60, 60, 64));
    palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    return palette;
}

// Each palette in a process of its own: Qt Quick Controls keep the palette their first window saw.
class ViewScreenshots : public ViewFixture {
protected:
    // The compositor is started once for the whole suite and stopped after its last test, so every
    // test in the suite shares it.
    static void SetUpTestSuite() { desktopRig().startCompositor(); }
    static void TearDownTestSuite() { desktopRig().stopCompositor(); }

    // The application palette is set here, before the test body creates any window. A fixed hotkey
    // key code and modifier mask is stored in the shared settings and registered, so every run
    // shows the same binding.
    explicit ViewScreenshots(const char* palette)
        : m_palette(palette)
    {
        // Any palette name other than "dark" falls back to the current style's standard palette.
        QApplication::setPalette(m_palette == "dark" ? darkPalette() : QApplication::style()->standardPalette());
        QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
        AppSettings::shared().setHotkeyKeyCode(49);
        AppSettings::shared().setHotkeyModifiers(0x0300);
        hotkeys.registerHotkey();
    }
    // holdDownload is released first so that a download held by setupWindow can finish; otherwise
    // the wait for ready or failed could not end. The shared settings the tests change are then
    // put back.
    ~ViewScreenshots() override
    {
        downloads->holdDownload = false;
        waitFor([this] { return setup.phase() == SetupPhase::ready || setup.phase().value() == SetupPhase::failed; });
        AppSettings::shared().setWhisperModel("base.en");
        AppSettings::shared().setDebugMode(false);
        AppSettings::shared().setLiveMode(LiveMode::off);
    }

    // The screen around `window`, its frame included, as "<name>-<palette>.png"; the whole screen
    // with a negative margin.
    QImage shoot(QWindow& window, const QString& name, int margin = 12)
    {
        QTest::qWait(400);  // the window manager, the compositor and the layout catch up
        // For name "indicator" under the dark palette, this gives
        // SCREENSHOT_DIR/indicator-dark.png.
        const QString path = QStringLiteral(SCREENSHOT_DIR "/%1-%2.png").arg(name, m_palette);
        EXPECT_TRUE(rig.screenshot(path));
        // The rig writes the whole screen to the path, and that file is read back here.
        const QImage screen(path);
        // With a negative margin the full-screen file is left as written and returned unchanged.
        if (margin < 0)
            return screen;
        // The frame is grown by the margin on every side. With the default 12, a frame at
        // (100,100) sized 450x400 is cropped at (88,88) sized 474x424. The crop then overwrites
        // the full-screen file.
        const QImage shot = screen.copy(window.frameGeometry().adjusted(-margin, -margin, margin, margin));
        shot.save(path);
        return shot;
    }

    // Everything the view lays out comes to lie inside the window: nothing cut off at its edges.
    static void expectFits(QQuickView& window)
    {
        const QQuickItem* root = window.rootObject();
        ASSERT_NE(root, nullptr);
        // The sizes are polled until the layout settles. The 0.5 slack absorbs fractional item
        // sizes, and on failure both sizes are printed.
        EXPECT_TRUE(waitFor([&] {
            return root->width() <= window.width() + 0.5 && root->height() <= window.height() + 0.5;
        })) << root->width()
            << "x" << root->height() << " in " << window.width() << "x" << window.height();
    }

    void setupWindow();
    void settingsWindowTabs();
    void indicatorOverAnApplication();

    QString m_palette;
    DesktopRig& rig = desktopRig();
    // This member is declared before setup, so it is already null when setup's initializer hands
    // it to scriptedProvider. Members are initialised in declaration order, so reordering these
    // two would change that.
    ScriptedSpeechEngineProvider* downloads = nullptr;
    TranscriptionService setup{scriptedProvider(downloads)};
};

// Shoots the onboarding window twice. The first shot has the model download held at 0.4 with
// microphone and accessibility denied; the second follows the finished download with every
// permission granted.
void ViewScreenshots::setupWindow()
{
    AppSettings::shared().setWhisperModel("medium.en");
    QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/huggingface").removeRecursively();
    downloads->holdDownload = true;
    // There is a single scripted progress step, which is the exact value waited for below.
    downloads->progressSteps = {0.4};
    authorization.current = CaptureAuthorizationStatus::denied;
    trust.trusted = false;
    permissions.refresh();
    // The result of this wait is not checked, so the test carries on even if the permissions never
    // report as missing.
    waitFor([&] { return !permissions.hasMicrophone() && !permissions.hasAccessibility(); });
    OnboardingWindow window(permissions, setup);
    window.bringToFront();
    setup.initialize();
    // An exact float comparison works here because the progress value is the scripted step itself.
    ASSERT_TRUE(waitFor([&] { return setup.initializationProgress() == 0.4; }));
    expectFits(window);
    shoot(window, "setup-missing-permissions-downloading");

    downloads->holdDownload = false;
    ASSERT_TRUE(waitFor([&] { return setup.isInitialized(); }));
    authorization.current = CaptureAuthorizationStatus::authorized;
    trust.trusted = true;
    permissions.refresh();
    waitFor([&] { return permissions.allGranted(); });
    expectFits(window);
    shoot(window, "setup-ready");
}

// Turns on preview live mode and debug mode and clears trust, then shoots each of the five tabs in
// one window whose size must stay 450x400.
void ViewScreenshots::settingsWindowTabs()
{
    AppSettings::shared().setLiveMode(LiveMode::preview);
    AppSettings::shared().setDebugMode(true);
    trust.trusted = false;
    SettingsWindow window(settingsContent(transcription));
    window.bringToFront();
    ASSERT_TRUE(waitFor([&] { return window.isActive(); }));
    EXPECT_EQ(window.size(), QSize(450, 400));
    // The names are in tab order and only used in file names. The loop bound of 5 must match this
    // array's length.
    const char* tabs[] = {"general", "hotkey", "transcription", "test", "permissions"};
    for (int index = 0; index < 5; ++index) {
        item(window, "tabs")->setProperty("currentIndex", index);
        // On the hotkey tab the button is clicked once before the shot and once after. The shot
        // therefore shows whatever state the first click gives, and the window leaves that state
        // before the next tab.
        if (index == 1)
            QMetaObject::invokeMethod(item(window, "changeHotkeyButton"), "clicked");
        if (index == 3) {
            // On the test tab the self-test runs, and the shot waits until resultSection shows.
            QMetaObject::invokeMethod(item(window, "runTestButton"), "clicked");
            ASSERT_TRUE(waitFor([&] { return shows(window, "resultSection"); }));
        }
        shoot(window, QStringLiteral("settings-%1").arg(QString::fromLatin1(tabs[index])));
        if (index == 1)
            QMetaObject::invokeMethod(item(window, "changeHotkeyButton"), "clicked");
    }
}

// A target application gets a line of text and recording starts. The indicator is placed above the
// pointer and shot three times over the whole screen: plain, with a caption, and hovered.
void ViewScreenshots::indicatorOverAnApplication()
{
    rig.startTarget();
    // Percent-encoding turns the spaces and comma into escapes, so the text reaches the rig as one
    // word after "set".
    rig.sendToTarget("set " + QString::fromLatin1(QUrl::toPercentEncoding("Dear team, the meeting moves to")));
    rig.nextTargetLine();
    controller.toggleRecording();
    ASSERT_TRUE(waitFor([&] { return controller.isRecording(); }));
    RecordingIndicatorWindow window(recorder, controller);
    QCursor::setPos(640, 470);  // under the application's window, which the rig centres: the indicator stands over it
    window.showAbovePointer();
    speak(1.0);
    // The margin of -1 keeps the whole screen, so the target application under the indicator is in
    // the shot.
    shoot(window, "indicator", -1);
    controller.setCurrentTranscript(
        "Dear team, the meeting moves to Thursday at ten, in the large room on the third floor");
    shoot(window, "indicator-caption", -1);
    // Hover is forced through the root item's property rather than by moving the pointer.
    window.rootObject()->setProperty("isHovering", true);
    shoot(window, "indicator-hover", -1);
    expectFits(window);
    // Both checks require that showing and updating the indicator never took activation or
    // keyboard focus away from the target application.
    EXPECT_FALSE(window.isActive());
    EXPECT_NE(QGuiApplication::focusWindow(), &window);
    controller.stopRecordingAndTranscribe();
    // Waiting for idle lets the transcription end before the window and the target are torn down.
    ASSERT_TRUE(waitForIdle());
    rig.stopTarget();
}

// TEST_F needs a default-constructible fixture, so each palette gets its own subclass that passes
// the palette name.
struct LightPalette : ViewScreenshots {
    LightPalette()
        : ViewScreenshots("light")
    {
    }
};
struct DarkPalette : ViewScreenshots {
    DarkPalette()
        : ViewScreenshots("dark")
    {
    }
};

// Each test only runs the shared body, under the palette its fixture chose.
TEST_F(LightPalette, SetupWindow)
{
    setupWindow();
}
TEST_F(LightPalette, SettingsWindowTabs)
{
    settingsWindowTabs();
}
TEST_F(LightPalette, IndicatorOverAnApplicationKeepsItsFocus)
{
    indicatorOverAnApplication();
}
TEST_F(DarkPalette, SetupWindow)
{
    setupWindow();
}
TEST_F(DarkPalette, SettingsWindowTabs)
{
    settingsWindowTabs();
}
TEST_F(DarkPalette, IndicatorOverAnApplicationKeepsItsFocus)
{
    indicatorOverAnApplication();
}

}  // namespace
