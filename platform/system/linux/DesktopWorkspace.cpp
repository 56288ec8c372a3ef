/*
 * Carries out workspace requests with Qt: URLs go to the desktop's handler, new instances and
 * settings panels start as detached processes, and terminate quits the Qt event loop.
 */
#include "DesktopWorkspace.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

bool DesktopWorkspace::openUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

void DesktopWorkspace::openNewInstance(std::function<void(bool started)> completion)
{
    const bool started =
        QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
    completion(started);
}

bool DesktopWorkspace::openAccessibilitySettings()
{
    struct Panel {
        const char* desktop;
        const char* program;
        const char* argument;
    };
    static constexpr Panel kPanels[] = {
        {"GNOME", "gnome-control-center", "universal-access"},
        {"Unity", "gnome-control-center", "universal-access"},
        {"KDE", "systemsettings", "kcm_access"},
    };
    // XDG_CURRENT_DESKTOP may list several names separated by colons: "ubuntu:GNOME" matches the
    // GNOME row, and the comparison ignores case.
    const QString desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    for (const Panel& panel : kPanels) {
        if (!desktops.split(QLatin1Char(':')).contains(QLatin1String(panel.desktop), Qt::CaseInsensitive))
            continue;
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(panel.program));
        // When a desktop matches but its program is not on PATH, the loop moves on to the next row
        // instead of failing.
        if (!program.isEmpty())
            return QProcess::startDetached(program, {QString::fromLatin1(panel.argument)});
    }
    return false;
}

void DesktopWorkspace::terminate()
{
    QCoreApplication::quit();
}
