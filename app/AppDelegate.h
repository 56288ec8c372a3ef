#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AlertSound;
class AudioRecorderService;
class DictationController;
class HotkeyManager;
class OnboardingWindow;
class PermissionsModel;
class RecordingIndicatorWindow;
class SettingsWindow;
class SingleInstance;
class StatusItem;
class TextInsertionService;
class TranscriptionSelfTest;
class TranscriptionService;
class Workspace;

// The composition root: created by the entry point, lives as long as the process. The launch
// sequence builds the services, the tray and the dictation controller and wires them; the
// operations below are the entries the tray, the hotkey and the windows reach.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // What the app is built from; tests hand in substitutes.
    struct Facilities {
        std::function<std::unique_ptr<AudioRecorderService>()> makeAudioRecorder;
        std::function<std::unique_ptr<TextInsertionService>()> makeTextInsertionService;
        std::function<std::unique_ptr<HotkeyManager>()> makeHotkeyManager;
        std::function<std::unique_ptr<TranscriptionSelfTest>()> makeSelfTest;
        TranscriptionService& transcriptionService;
        PermissionsModel& permissions;
        AlertSound& alertSound;
        Workspace& workspace;

        static Facilities desktop();
    };

    // `instance` (may be null) is given up before a restart and asked for the setup window.
    AppDelegate(Facilities facilities, SingleInstance* instance, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();

    DictationController* dictation() const { return m_dictation.get(); }
    StatusItem* statusItem() const { return m_statusItem.get(); }
    OnboardingWindow* onboardingWindow() const { return m_onboardingWindow.get(); }
    RecordingIndicatorWindow* recordingWindow() const { return m_recordingWindow.get(); }

    void showOnboardingWindow();
    void openSettings();
    void sendFeedback();
    void quitApp();
    // Finds or downloads the chosen model and loads it; also the tray's "Retry Setup".
    void startModelSetup();
    void showRecordingIndicator();
    void hideRecordingIndicator();

private:
    void setupHotkey();
    void prepareForSuccessor();
    void forgetOnboardingWindow();

    Facilities m_facilities;
    SingleInstance* m_instance;
    std::unique_ptr<AudioRecorderService> m_audioRecorder;
    std::unique_ptr<TextInsertionService> m_textInsertionService;
    std::unique_ptr<HotkeyManager> m_hotkeyManager;
    TranscriptionService* m_transcriptionService = nullptr;
    std::unique_ptr<DictationController> m_dictation;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<OnboardingWindow> m_onboardingWindow;
    std::unique_ptr<RecordingIndicatorWindow> m_recordingWindow;
    QList<QPointer<SettingsWindow>> m_settingsWindows;
};
