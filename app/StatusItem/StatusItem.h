#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class DictationController;
class QAction;
class QMenu;
class TranscriptionService;

// The tray icon and its menu. It draws what the dictation controller and the speech model's setup
// state say, holds no state of its own, and reports the user's choices as signals.
class StatusItem : public QObject {
    Q_OBJECT

public:
    StatusItem(DictationController& dictation, TranscriptionService& transcription, QObject* parent = nullptr);
    ~StatusItem() override;

    // Creates the icon and the menu and puts them in the tray.
    void setupStatusItem();
    // Follows the setup phase and the download progress from now on.
    void observeSetupState();

    QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    QMenu* menu() const { return m_menu.get(); }

signals:
    void recordingToggled();
    void retryRequested();
    void setupWindowRequested();
    void settingsRequested();
    void feedbackRequested();
    void quitRequested();

private:
    void updateStatusIcon();
    void updateStatusMenuItem();
    void updateMenuItemTitle();
    void statusItemClicked(QSystemTrayIcon::ActivationReason reason);

    DictationController& m_dictation;
    TranscriptionService& m_transcription;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    QAction* m_statusMenuItem = nullptr;
    QAction* m_retryMenuItem = nullptr;
    QAction* m_recordMenuItem = nullptr;
};
