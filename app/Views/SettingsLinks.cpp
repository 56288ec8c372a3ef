/*
 * Exposes the debug recordings' folder and the accessibility settings to the settings window,
 * opening both through the desktop workspace.
 */
#include "SettingsLinks.h"

#include "Services/AudioRecorderService.h"

#include "system/Workspace.h"

#include <QDir>
#include <QUrl>

SettingsLinks::SettingsLinks(Workspace& workspace, QObject* parent)
    : QObject(parent)
    , m_workspace(workspace)
{
}

QString SettingsLinks::debugFolder() const
{
    const QString folder = AudioRecorderService::debugFolder();
    const QString home = QDir::homePath();
    // The "/" stops a home of "/home/u" from matching "/home/u2/x". "/home/u/Desktop" becomes
    // "~/Desktop".
    return folder.startsWith(home + QLatin1Char('/')) ? QLatin1Char('~') + folder.mid(home.size()) : folder;
}

void SettingsLinks::openDebugFolder()
{
    const QString folder = AudioRecorderService::debugFolder();
    QDir().mkpath(folder);
    m_workspace.openUrl(QUrl::fromLocalFile(folder));
}

void SettingsLinks::openAccessibilitySettings()
{
    m_workspace.openAccessibilitySettings();
}
