/*
 * Builds the application at launch and connects its parts. Services are made from the `Facilities`
 * factories and handed by reference to the dictation controller and the tray. Signals from the
 * controller, the tray and the single-instance guard are wired to the window and menu operations
 * in this class. `applicationDidFinishLaunching` must run before any other operation, since the
 * others dereference the services it creates. Long-lived parts are owned through `unique_ptr`.
 * Settings windows are only tracked, through `QPointer`, and the destructor removes windows before
 * the services they show.
 */
#include "AppDelegate.h"

#include "BuildInfo.h"
#include "Controller/DictationController.h"
#include "Core/MainThreadTask.h"
#include "Core/SingleInstance.h"
#include "Models/AppSettings.h"
#include "Services/AudioRecorderService.h"
#include "Services/AutostartEntry.h"
#include "Services/HotkeyManager.h"
#include "Services/SystemFacilities.h"
#include "Services/TextInsertionService.h"
#include "Services/TranscriptionService.h"
#include "StatusItem/FeedbackMail.h"
#include "StatusItem/StatusItem.h"
#include "Views/HotkeyCapture.h"
#include "Views/PermissionsModel.h"
#include "Views/SettingsLinks.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/OnboardingWindow.h"
#include "Windows/RecordingIndicatorWindow.h"
#include "Windows/SettingsWindow.h"

#include "system/Workspace.h"

#include <QCoreApplication>
#include <QSysInfo>

// Factories give a fresh instance on each call, so every settings window gets its own text
// insertion service and self test. The transcription service, permissions, alert sound and
// workspace are shared objects passed by reference.
AppDelegate::Facilities AppDelegate::Facilities::desktop()
{
    return {
        [] { return std::make_unique<AudioRecorderService>(); },
        [] { return std::make_unique<TextInsertionService>(); },
        [] { return std::make_unique<HotkeyManager>(); },
        [] { return std::make_unique<TranscriptionSelfTest>(); },
        TranscriptionService::shared(),
        PermissionsModel::shared(),
        SystemFacilities::alertSound(),
        SystemFacilities::workspace(),
    };
}

// Only stores its inputs: no service exists until `applicationDidFinishLaunching` runs.
AppDelegate::AppDelegate(Facilities facilities, SingleInstance* instance, QObject* parent)
    : QObject(parent)
    , m_facilities(std::move(facilities))
    , m_instance(instance)
{
}

// Windows before the services they show; the hotkey manager's end lets go of the grab.
AppDelegate::~AppDelegate()
{
    // Settings windows are not owned through a `unique_ptr`. A `QPointer` whose window is already
    // gone yields null, and deleting null does nothing.
    for (const QPointer<SettingsWindow>& window : std::as_const(m_settingsWindows))
        delete window.data();
    // The recording window and the tray hold references to the controller and the recorder, so
    // they go first. The controller then goes before the recorder, text insertion and hotkey
    // members, which are destroyed after this body in reverse declaration order.
    m_recordingWindow.reset();
    m_onboardingWindow.reset();
    m_statusItem.reset();
    m_dictation.reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // These three must exist before the controller is built, because it keeps references to them.
    m_audioRecorder = m_facilities.makeAudioRecorder();
    m_textInsertionService = m_facilities.makeTextInsertionService();
    m_hotkeyManager = m_facilities.makeHotkeyManager();
    m_dictation = std::make_unique<DictationController>(
        DictationController::Services{*m_audioRecorder, m_facilities.transcriptionService, *m_textInsertionService,
                                      m_facilities.permissions, m_facilities.alertSound});
    // The controller only emits requests; opening and closing windows for them happens here.
    connect(m_dictation.get(), &DictationController::setupWindowRequested, this, &AppDelegate::showOnboardingWindow);
    connect(m_dictation.get(), &DictationController::recordingIndicatorRequested, this,
            &AppDelegate::showRecordingIndicator);
    connect(m_dictation.get(), &DictationController::recordingIndicatorDismissed, this,
            &AppDelegate::hideRecordingIndicator);

    // The tray is built after the controller because it keeps a reference to it.
    m_statusItem = std::make_unique<StatusItem>(*m_dictation, m_facilities.transcriptionService);
    m_statusItem->setupStatusItem();
    connect(m_statusItem.get(), &StatusItem::recordingToggled, m_dictation.get(),
            &DictationController::toggleRecording);
    connect(m_statusItem.get(), &StatusItem::setupWindowRequested, this, &AppDelegate::showOnboardingWindow);
    connect(m_statusItem.get(), &StatusItem::settingsRequested, this, &AppDelegate::openSettings);
    connect(m_statusItem.get(), &StatusItem::feedbackRequested, this, &AppDelegate::sendFeedback);
    connect(m_statusItem.get(), &StatusItem::quitRequested, this, &AppDelegate::quitApp);
    connect(m_statusItem.get(), &StatusItem::retryRequested, this, &AppDelegate::startModelSetup);

    // Comes after `m_dictation` exists, because the hotkey callbacks capture a pointer to it.
    setupHotkey();

    // Must be set before the onboarding check, `startModelSetup` and `openSettings`, which all
    // dereference it.
    m_transcriptionService = &m_facilities.transcriptionService;
    m_statusItem->observeSetupState();

    // On launch the setup window opens if any permission is missing or the model is not loaded
    // yet.
    if (!m_facilities.permissions.allGranted() || !m_transcriptionService->isInitialized())
        showOnboardingWindow();

    if (m_instance)
        connect(m_instance, &SingleInstance::showSetupRequested, this, &AppDelegate::showOnboardingWindow);
    // The guard makes a relaunch callback that arrives after this delegate is deleted do nothing.
    m_facilities.permissions.beforeRelaunch = [self = QPointer(this)] {
        if (self)
            self->prepareForSuccessor();
    };

    // Model setup starts last, once the tray observes the setup state and any setup window is
    // already up to show progress.
    startModelSetup();
}

void AppDelegate::startModelSetup()
{
    // The pointer is copied into the task, so the task does not depend on `this`. The tray's retry
    // calls this again.
    TranscriptionService* transcription = m_transcriptionService;
    startOnMainThread([transcription] { return transcription->initialize(); });
}

void AppDelegate::setupHotkey()
{
    // Hotkey events that arrive after the controller is destroyed are ignored instead of reaching
    // a dangling pointer.
    QPointer<DictationController> dictation(m_dictation.get());
    m_hotkeyManager->onHotkeyPressed = [dictation] {
        if (dictation)
            dictation->handleHotkeyDown();
    };
    m_hotkeyManager->onHotkeyReleased = [dictation] {
        if (dictation)
            dictation->handleHotkeyUp();
    };
    // Registration happens only after both callbacks are set, so no key event finds them empty.
    m_hotkeyManager->registerHotkey();
}

// The successor claims the instance and grabs the hotkey while this process is still ending.
void AppDelegate::prepareForSuccessor()
{
    // The hotkey grab is released before the instance, so the successor can take both.
    m_hotkeyManager->unregisterHotkey();
    if (m_instance)
        m_instance->release();
}

void AppDelegate::showOnboardingWindow()
{
    // Only one onboarding window exists at a time. Repeated requests from the controller, the tray
    // or a second launch just bring it to the front.
    if (!m_onboardingWindow) {
        m_onboardingWindow = std::make_unique<OnboardingWindow>(m_facilities.permissions, *m_transcriptionService);
        connect(m_onboardingWindow.get(), &OnboardingWindow::completed, this, &AppDelegate::forgetOnboardingWindow);
    }
    m_onboardingWindow->bringToFront();
}

// Called from the window's own button: it goes once that event is over.
void AppDelegate::forgetOnboardingWindow()
{
    if (!m_onboardingWindow)
        return;
    m_onboardingWindow->close();
    // Releasing clears the pointer at once, so a later request builds a new window. The object
    // itself is deleted only after the emitting event returns.
    m_onboardingWindow.release()->deleteLater();
}

void AppDelegate::openSettings()
{
    // Each call opens a new, independent window with its own text insertion service, hotkey
    // capture, self test, links and autostart entry.
    auto* window = new SettingsWindow({
        AppSettings::shared(),
        *m_transcriptionService,
        m_facilities.makeTextInsertionService(),
        std::make_unique<HotkeyCapture>(*m_hotkeyManager),
        m_facilities.makeSelfTest(),
        std::make_unique<SettingsLinks>(m_facilities.workspace),
        std::make_unique<AutostartEntry>(QCoreApplication::applicationFilePath()),
    });
    // Drops entries whose windows were already deleted, so the list does not grow with every
    // opening.
    m_settingsWindows.removeAll(nullptr);
    m_settingsWindows.append(window);
    window->bringToFront();
}

void AppDelegate::sendFeedback()
{
    // The mail carries the build version and number, the OS name and the chosen speech model.
    const FeedbackMail mail{QString::fromLatin1(BuildInfo::version), QString::fromLatin1(BuildInfo::build),
                            QSysInfo::prettyProductName(), AppSettings::shared().whisperModel()};
    const QUrl link = mail.link();
    // If the mail link is not valid, nothing is opened.
    if (link.isValid())
        m_facilities.workspace.openUrl(link);
}

void AppDelegate::quitApp()
{
    m_facilities.workspace.terminate();
}

// A window still up from a dictation that is finishing is replaced, not left behind.
void AppDelegate::showRecordingIndicator()
{
    // The setting is read at each recording. When it is off, no window exists, so the later hide
    // returns early.
    if (!AppSettings::shared().showFloatingIndicator())
        return;
    hideRecordingIndicator();
    // A fresh window per recording, bound to the recorder for levels and to the controller for
    // state.
    m_recordingWindow = std::make_unique<RecordingIndicatorWindow>(*m_audioRecorder, *m_dictation);
    m_recordingWindow->showAbovePointer();
}

// Deleted once the current event is over: a click on the indicator may be what ends it.
void AppDelegate::hideRecordingIndicator()
{
    if (!m_recordingWindow)
        return;
    m_recordingWindow->hide();
    m_recordingWindow.release()->deleteLater();
}
