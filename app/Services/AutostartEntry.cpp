/*
 * Manages the login autostart entry as a desktop file whose presence and flags are the only state.
 * isEnabled opens and scans the file again on every call. setEnabled either writes the whole file
 * atomically, with the program quoted for its Exec line, or deletes it, and then always notifies
 * so bound views read the file again.
 */
#include "AutostartEntry.h"

#include "Core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// The Exec key's quoting: the path in double quotes, with ", `, $ and \ escaped.
QString quotedForExec(const QString& program)
{
    // Each of the four characters gets a backslash before it, so /opt/a$b becomes "/opt/a\$b" with
    // the quotes included, and a path with spaces stays one argument.
    QString escaped;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

}  // namespace

AutostartEntry::AutostartEntry(QString program, QObject* parent)
    : QObject(parent)
    , m_program(std::move(program))
{
}

QString AutostartEntry::path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/org.example.Murlo.desktop");
}

bool AutostartEntry::isEnabled() const
{
    QFile file(path());
    // A missing or unreadable file means disabled.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only keys inside the [Desktop Entry] group count; a switch-off line under another header, or
    // before any header, is ignored.
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inMainGroup = line == QLatin1String("[Desktop Entry]");
        else if (inMainGroup
                 && (line == QLatin1String("Hidden=true") || line == QLatin1String("X-GNOME-Autostart-enabled=false")))
            return false;
    }
    // Reached when the file opened and no exact trimmed switch-off line was found, including an
    // empty file.
    return true;
}

void AutostartEntry::setEnabled(bool enabled)
{
    if (!enabled) {
        // An entry that is already missing counts as removed, with no log line.
        if (QFileInfo::exists(path()) && !QFile::remove(path()))
            logLine(QStringLiteral("❌ Could not remove the autostart entry %1").arg(path()));
        // Emitted on failure too, so listeners read the real state again.
        emit enabledChanged();
        return;
    }
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QSaveFile file(path());
    const QByteArray text = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Murlo\n"
                                           "Comment=Push-to-talk dictation\n"
                                           "Exec=%1\n"
                                           "Icon=org.example.Murlo\n"
                                           "Terminal=false\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(quotedForExec(m_program))
                                .toUtf8();
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed open
    // or short write leaves any previous file untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        logLine(QStringLiteral("❌ Could not write the autostart entry %1: %2").arg(path(), file.errorString()));
    emit enabledChanged();
}
