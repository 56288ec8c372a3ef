/*
 * Shows the tray icon and its menu, and keeps them in step with the dictation controller's
 * recording flag and the transcription service's setup phase and progress. setupStatusItem builds
 * the menu and icon and follows the recording flag; observeSetupState adds the setup signals.
 * Either may run first, because each update method returns early while its widget does not exist
 * yet. The menu's choices are passed on unchanged as this object's signals.
 */
#include "StatusItem.h"

#include "Controller/DictationController.h"
#include "Services/TranscriptionService.h"
#include "StatusItem/StatusAppearance.h"
#include "Windows/SymbolIcon.h"

#include <QAction>
#include <QMenu>

StatusItem::StatusItem(DictationController& dictation, TranscriptionService& transcription, QObject* parent)
    : QObject(parent)
    , m_dictation(dictation)
    , m_transcription(transcription)
{
}

// Defined here, where QMenu is a complete type, so the unique_ptr members can delete it.
// m_trayIcon is declared after m_menu, so it is destroyed first, while the menu it shows still
// exists.
StatusItem::~StatusItem() = default;

void StatusItem::setupStatusItem()
{
    m_menu = std::make_unique<QMenu>();
    // Disabled, it only reports; updateStatusMenuItem replaces this text at the end of setup.
    m_statusMenuItem = m_menu->addAction(QStringLiteral("Preparing…"));
    m_statusMenuItem->setEnabled(false);
    // Only while the setup has failed: the way to try again without restarting Murlo.
    m_retryMenuItem = m_menu->addAction(QStringLiteral("Retry Setup"), this, &StatusItem::retryRequested);
    m_retryMenuItem->setVisible(false);
    m_menu->addSeparator();
    m_recordMenuItem = m_menu->addAction(recordMenuTitle(false), this, &StatusItem::recordingToggled);
    m_menu->addSeparator();
    // "&&": a single ampersand would mark the next letter as the mnemonic and vanish.
    m_menu->addAction(QStringLiteral("Setup && Permissions…"), this, &StatusItem::setupWindowRequested);
    QAction* settings = m_menu->addAction(QStringLiteral("Settings..."), this, &StatusItem::settingsRequested);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setShortcutVisibleInContextMenu(true);
    m_menu->addAction(QStringLiteral("Send Feedback…"), this, &StatusItem::feedbackRequested);
    m_menu->addSeparator();
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Murlo"), this, &StatusItem::quitRequested);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutVisibleInContextMenu(true);
    // The record item's title is refreshed each time the menu opens, as well as on every recording
    // change.
    connect(m_menu.get(), &QMenu::aboutToShow, this, &StatusItem::updateMenuItemTitle);

    m_trayIcon = std::make_unique<QSystemTrayIcon>();
    m_trayIcon->setContextMenu(m_menu.get());
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, &StatusItem::statusItemClicked);
    // A recording change alters both the icon and the record item's title.
    connect(&m_dictation, &DictationController::isRecordingChanged, this, [this] {
        updateStatusIcon();
        updateMenuItemTitle();
    });
    // Draws the current state at once, so the icon is set before the tray shows it.
    updateStatusIcon();
    updateStatusMenuItem();
    m_trayIcon->show();
}

void StatusItem::observeSetupState()
{
    // Delivered after the change, on the main loop, and once now with the current values.
    connect(
        &m_transcription, &TranscriptionService::phaseChanged, this,
        [this] {
            updateStatusIcon();
            updateStatusMenuItem();
        },
        Qt::QueuedConnection);
    connect(&m_transcription, &TranscriptionService::initializationProgressChanged, this,
            &StatusItem::updateStatusMenuItem, Qt::QueuedConnection);
    // Queued as well, so the first draw runs on the main loop after the caller returns, like the
    // later changes.
    QMetaObject::invokeMethod(
        this,
        [this] {
            updateStatusIcon();
            updateStatusMenuItem();
        },
        Qt::QueuedConnection);
}

void StatusItem::updateStatusIcon()
{
    // Before setupStatusItem there is nothing to draw on.
    if (!m_trayIcon)
        return;
    const StatusSymbol symbol = statusSymbol(m_transcription.phase(), m_dictation.isRecording());
    m_trayIcon->setIcon(symbolIcon(symbol.name));
    m_trayIcon->setToolTip(symbol.accessibilityDescription);
}

void StatusItem::updateStatusMenuItem()
{
    if (!m_statusMenuItem)
        return;
    m_statusMenuItem->setText(statusMenuTitle(m_transcription.phase(), m_transcription.initializationProgress()));
    m_statusMenuItem->setVisible(true);
    // Retry shows only in the failed phase and hides again on any other phase.
    m_retryMenuItem->setVisible(m_transcription.phase().value() == SetupPhase::failed);
}

void StatusItem::updateMenuItemTitle()
{
    if (m_recordMenuItem)
        m_recordMenuItem->setText(recordMenuTitle(m_dictation.isRecording()));
}

// A right click opens the menu by itself; a left click toggles recording.
void StatusItem::statusItemClicked(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons, such as a context request, a double click or a middle click, are ignored.
    if (reason == QSystemTrayIcon::Trigger)
        emit recordingToggled();
}
