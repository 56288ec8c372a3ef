/*
 * Drives the settings window through its QML items as a user would, and checks what each tab shows
 * and what reaches the shared settings, the autostart file, the hotkey facility and the fakes. The
 * fixture stores a known hotkey and language, registers the hotkey and waits for the window to be
 * active before any test runs. Tests that change the shared settings put them back at the end,
 * because the same settings object serves every test.
 */
#include "ViewFixture.h"

#include "fakes/RecordingHotKeyFacility.h"
#include "fakes/ScriptedSpeechSynthesizer.h"

#include "Services/AutostartEntry.h"
#include "Services/HotkeyManager.h"
#include "Views/HotkeyCapture.h"
#include "Views/SettingsLinks.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/SettingsWindow.h"

#include <QFile>
#include <QKeyEvent>
#include <QQuickItem>
#include <X11/keysym.h>

namespace {

class SettingsViewTest : public ViewFixture {
protected:
    SettingsViewTest()
    {
        // The hotkey tab shows this stored pair as Ctrl+Shift+Space, and it is registered before
        // any test starts listening for a new one.
        AppSettings::shared().setHotkeyKeyCode(49);
        AppSettings::shared().setHotkeyModifiers(0x0300);
        AppSettings::shared().setLanguage("en");
        hotkeys.registerHotkey();
        window.show();
        window.requestActivate();
        // Tests send key events to this window, so they wait until it is active first.
        waitFor([this] { return window.isActive(); });
    }

    SettingsWindow::Content content() { return settingsContent(transcription); }

    void showTab(int index)
    {
        item(window, "tabs")->setProperty("currentIndex", index);
        settle();
    }

    // A combo box choice as the user makes it: the entry, then its activation.
    static void choose(QQuickItem* combo, int index)
    {
        combo->setProperty("currentIndex", index);
        QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
    }

    // A key press as X delivers it: with its keysym as the native virtual key.
    void press(int key, Qt::KeyboardModifiers modifiers, quint32 keysym)
    {
        // The native scan code and native modifiers stay zero, and only the keysym is carried, in
        // the native virtual key slot.
        QKeyEvent event(QEvent::KeyPress, key, modifiers, 0, keysym, 0);
        QCoreApplication::sendEvent(&window, &event);
    }

    // It is built from the fixture's transcription service before the constructor body runs, so
    // the hotkey and language are stored after the window already exists.
    SettingsWindow window{content()};
};

TEST_F(SettingsViewTest, GeneralTabRowsFollowTheirPreferences)
{
    AppSettings& settings = AppSettings::shared();
    settings.setLiveMode(LiveMode::off);
    settings.setDebugMode(false);
    settle();
    EXPECT_FALSE(shows(window, "intervalRow"));
    EXPECT_EQ(text(window, "liveModeExplanation"), LiveMode(LiveMode::off).explanation());
    EXPECT_FALSE(shows(window, "debugCaption"));
    EXPECT_FALSE(shows(window, "openDebugFolder"));

    // Index 1 of the picker is the preview mode, and choosing it shows the interval row with the
    // stored 3.0 s.
    choose(item(window, "liveModePicker"), 1);  // preview
    settings.setDebugMode(true);
    settle();
    EXPECT_EQ(settings.liveMode(), LiveMode::preview);
    EXPECT_TRUE(shows(window, "intervalRow"));
    EXPECT_EQ(text(window, "intervalValue"), "3.0s");
    EXPECT_TRUE(shows(window, "debugCaption"));
    EXPECT_TRUE(shows(window, "openDebugFolder"));

    // The sliders move in half steps within their ranges.
    const struct {
        const char* slider;
        std::function<double()> stored;
        double lowest;
        double highest;
    } sliders[] = {
        {"intervalSlider", [&] { return settings.liveTranscriptionInterval(); }, 1.0, 10.0},
        {"gainSlider", [&] { return settings.inputGain(); }, 1.0, 20.0},
    };
    // Each step is followed by moved, as a drag would send it. Two increases differ by 0.5, and 60
    // steps in either direction exceed the 18 half steps of 1 to 10 and the 38 of 1 to 20, so the
    // value must stop at each end.
    for (const auto& s : sliders) {
        QQuickItem* slider = item(window, s.slider);
        QMetaObject::invokeMethod(slider, "increase");
        QMetaObject::invokeMethod(slider, "moved");
        const double first = s.stored();
        QMetaObject::invokeMethod(slider, "increase");
        QMetaObject::invokeMethod(slider, "moved");
        EXPECT_DOUBLE_EQ(s.stored() - first, 0.5) << s.slider;
        for (int i = 0; i < 60; ++i) {
            QMetaObject::invokeMethod(slider, "decrease");
            QMetaObject::invokeMethod(slider, "moved");
        }
        EXPECT_DOUBLE_EQ(s.stored(), s.lowest) << s.slider;
        for (int i = 0; i < 60; ++i) {
            QMetaObject::invokeMethod(slider, "increase");
            QMetaObject::invokeMethod(slider, "moved");
        }
        EXPECT_DOUBLE_EQ(s.stored(), s.highest) << s.slider;
    }
    // Puts back the shared settings this test changed.
    settings.setLiveTranscriptionInterval(3.0);
    settings.setInputGain(1.0);
    settings.setDebugMode(false);
}

TEST_F(SettingsViewTest, StartAtLoginRoundTripsThroughTheAutostartFile)
{
    // With no file, the switch must start off in a new window.
    QFile::remove(AutostartEntry::path());
    SettingsWindow fresh(content());
    fresh.show();
    QQuickItem* toggle = item(fresh, "autostartSwitch");
    EXPECT_FALSE(toggle->property("checked").toBool());

    // toggle flips the checked state and toggled is the signal a user's flip sends; the file is
    // read straight after, so it must already be written.
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    QFile written(AutostartEntry::path());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(written.readAll());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"/usr/bin/murlo\"\n"));
    written.close();

    // What a new window shows is read from the file: switched off by the desktop's own panel.
    QFile edited(AutostartEntry::path());
    ASSERT_TRUE(edited.open(QIODevice::Append));
    // Hidden=true, appended by another program, must turn the switch off in a new window, so the
    // state comes from the file and is not kept in memory.
    edited.write("Hidden=true\n");
    edited.close();
    SettingsWindow later(content());
    later.show();
    EXPECT_FALSE(item(later, "autostartSwitch")->property("checked").toBool());

    // The first window still shows the switch on, so this flip turns it off and the file must be
    // deleted.
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_FALSE(QFile::exists(AutostartEntry::path()));
}

TEST(AutostartEntryTest, ExecQuotesAProgramPathWithSpacesAndSpecialCharacters)
{
    AutostartEntry entry("/opt/My Apps/mur\"lo$");
    entry.setEnabled(true);
    QFile written(AutostartEntry::path());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Inside the double quotes, a quote and a dollar sign in the path each get a backslash before
    // them, while the spaces are left as they are.
    EXPECT_TRUE(QString::fromUtf8(written.readAll()).contains("\nExec=\"/opt/My Apps/mur\\\"lo\\$\"\n"));
    entry.setEnabled(false);
    EXPECT_FALSE(entry.isEnabled());
}

TEST_F(SettingsViewTest, TranscriptionTabShowsTheSetupAndStoresTheChoices)
{
    showTab(2);
    EXPECT_TRUE(shows(window, "statusReady"));
    EXPECT_EQ(text(window, "currentModel"), "base.en");

    ScriptedSpeechEngineProvider* downloads = nullptr;
    TranscriptionService setup(scriptedProvider(downloads));
    SettingsWindow downloading(settingsContent(setup));
    downloading.show();
    item(downloading, "tabs")->setProperty("currentIndex", 2);
    AppSettings::shared().setWhisperModel("medium.en");
    // A second window on its own service, whose scripted provider holds the download at 0.429 of
    // the way, so the downloading status can be read.
    downloads->holdDownload = true;
    downloads->progressSteps = {0.429};
    setup.initialize();
    ASSERT_TRUE(waitFor([&] { return setup.initializationProgress() == 0.429; }));
    settle();
    EXPECT_TRUE(shows(downloading, "statusDownloading"));
    // 0.429 is shown as 42%, so the percentage drops the fraction and does not round up to 43.
    EXPECT_EQ(text(downloading, "downloadPercent"), "42%");
    downloads->holdDownload = false;
    ASSERT_TRUE(waitFor([&] { return setup.isInitialized(); }));
    AppSettings::shared().setWhisperModel("base.en");

    QQuickItem* languages = item(window, "languagePicker");
    // Index 1 of the language picker stores auto and index 4 of the model picker stores small.en;
    // both are put back afterwards.
    choose(languages, 1);
    EXPECT_EQ(AppSettings::shared().language(), "auto");
    QQuickItem* models = item(window, "modelPicker");
    choose(models, 4);
    EXPECT_EQ(AppSettings::shared().whisperModel(), "small.en");
    AppSettings::shared().setWhisperModel("base.en");
    AppSettings::shared().setLanguage("en");
}

TEST_F(SettingsViewTest, ChangeHotkeyTakesTheNextCombinationEscapeCancelsATakenOneIsRefused)
{
    showTab(1);
    EXPECT_EQ(text(window, "hotkeyText"), "Ctrl+Shift+Space");
    QQuickItem* button = item(window, "changeHotkeyButton");

    // Escape: nothing changes, the old hotkey is grabbed again.
    QMetaObject::invokeMethod(button, "clicked");
    settle();
    EXPECT_EQ(text(window, "hotkeyText"), "Press new hotkey...");
    EXPECT_EQ(text(window, "changeHotkeyButton"), "Cancel");
    EXPECT_TRUE(hotKeyFacility.live.empty());  // let go while listening
    press(Qt::Key_Escape, Qt::NoModifier, XK_Escape);
    settle();
    EXPECT_EQ(text(window, "hotkeyText"), "Ctrl+Shift+Space");
    ASSERT_EQ(hotKeyFacility.live.size(), 1u);
    EXPECT_EQ(hotKeyFacility.live.front()->key, Key::space);

    // A modifier alone and a plain letter keep it listening; Ctrl+Alt+K becomes the hotkey.
    QMetaObject::invokeMethod(button, "clicked");
    settle();
    press(Qt::Key_Control, Qt::ControlModifier, XK_Control_L);
    press(Qt::Key_K, Qt::NoModifier, XK_k);
    // Still listening, so no key is grabbed yet.
    EXPECT_TRUE(hotKeyFacility.live.empty());
    press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, XK_k);
    settle();
    // The new combination is stored as a key code and modifier pair and grabbed in place of the
    // old one.
    EXPECT_EQ(AppSettings::shared().hotkeyKeyCode(), 40);
    EXPECT_EQ(AppSettings::shared().hotkeyModifiers(), 0x0900);
    EXPECT_EQ(text(window, "hotkeyText"), "Ctrl+Alt+K");
    ASSERT_EQ(hotKeyFacility.live.size(), 1u);
    EXPECT_EQ(hotKeyFacility.live.front()->key, Key::k);

    // A function key needs no modifier; a combination another application holds is refused.
    QMetaObject::invokeMethod(button, "clicked");
    settle();
    // The fake's failure message and taken key make the grab of F5 fail; the window reports this
    // as a refusal, and the stored key code stays that of K.
    hotKeyFacility.failWith = "F5 is already grabbed by another client";
    hotKeyFacility.takenKey = Key::f5;
    press(Qt::Key_F5, Qt::NoModifier, XK_F5);
    settle();
    EXPECT_TRUE(shows(window, "hotkeyRefusal"));
    EXPECT_TRUE(text(window, "hotkeyRefusal").startsWith("F5 is taken by another application"));
    EXPECT_EQ(AppSettings::shared().hotkeyKeyCode(), 40);
    hotKeyFacility.failWith = nullptr;
    ASSERT_EQ(hotKeyFacility.live.size(), 1u);  // the old one, again
    EXPECT_EQ(hotKeyFacility.live.front()->key, Key::k);
}

TEST_F(SettingsViewTest, TestTabShowsTheResultOrTheError)
{
    showTab(3);
    EXPECT_FALSE(shows(window, "resultSection"));
    EXPECT_FALSE(shows(window, "errorSection"));

    QMetaObject::invokeMethod(item(window, "runTestButton"), "clicked");
    settle();
    // The button is disabled while a run lasts and enabled again when it ends, which is what the
    // wait watches for.
    EXPECT_FALSE(item(window, "runTestButton")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return item(window, "runTestButton")->isEnabled(); }));
    EXPECT_TRUE(shows(window, "resultSection"));
    EXPECT_EQ(text(window, "resultText"), "Got: \"final text\"");

    // With the synthesizer failing, the error section replaces the result section.
    synthesizer.error = "espeak-ng could not speak";
    QMetaObject::invokeMethod(item(window, "runTestButton"), "clicked");
    ASSERT_TRUE(waitFor([&] { return shows(window, "errorSection"); }));
    EXPECT_FALSE(shows(window, "resultSection"));
    EXPECT_EQ(text(window, "errorText"), "espeak-ng could not speak");
}

TEST_F(SettingsViewTest, PermissionsTabOffersTheAccessibilityBusUntilItIsOn)
{
    // trusted is set before the window is built, because the window reads it at creation.
    trust.trusted = false;
    SettingsWindow untrusted(content());
    untrusted.show();
    item(untrusted, "tabs")->setProperty("currentIndex", 4);
    settle();
    EXPECT_TRUE(shows(untrusted, "grantAccessibility"));

    // Trust is granted before the click, so the next check hides the button.
    trust.trusted = true;
    QMetaObject::invokeMethod(item(untrusted, "grantAccessibility"), "clicked");
    EXPECT_EQ(trust.requests, 1);
    ASSERT_TRUE(waitFor([&] { return !shows(untrusted, "grantAccessibility"); }));  // checked again a second later

    QMetaObject::invokeMethod(item(untrusted, "openAccessibilitySettings"), "clicked");
    EXPECT_TRUE(workspace.calls.contains("openAccessibilitySettings"));
}

}  // namespace
