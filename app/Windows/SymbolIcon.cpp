/*
 * Maps symbol names to freedesktop theme icon names through one static table, and resolves an icon
 * from the first of those names the current theme has, else from a bundled SVG named after the
 * symbol.
 */
#include "SymbolIcon.h"

#include <QHash>
#include <QStringList>

namespace {

// Freedesktop icon names, most fitting first. No "-symbolic" ones: they are drawn dark and vanish
// on a dark panel.
const QHash<QString, QStringList>& themeNames()
{
    // A function-local static: built once, on first call, with initialisation that C++ makes
    // thread-safe.
    static const QHash<QString, QStringList> names{
        {QStringLiteral("mic.fill"), {QStringLiteral("audio-input-microphone")}},
        {QStringLiteral("arrow.down.circle"),
         {QStringLiteral("download"), QStringLiteral("emblem-downloads"), QStringLiteral("folder-download")}},
        {QStringLiteral("exclamationmark.triangle"), {QStringLiteral("dialog-warning")}},
        {QStringLiteral("gear"), {QStringLiteral("preferences-system")}},
        {QStringLiteral("keyboard"), {QStringLiteral("input-keyboard")}},
        {QStringLiteral("waveform"), {QStringLiteral("audio-x-generic")}},
        {QStringLiteral("lock.shield"), {QStringLiteral("security-high")}},
        {QStringLiteral("internaldrive"), {QStringLiteral("drive-harddisk")}},
    };
    return names;
}

}  // namespace

QStringList themeIconNames(const QString& symbol)
{
    // Unlisted symbols, "mic.circle.fill" among them, get an empty list.
    return themeNames().value(symbol);
}

QIcon symbolIcon(const QString& name)
{
    for (const QString& themeName : themeNames().value(name)) {
        if (QIcon::hasThemeIcon(themeName))
            return QIcon::fromTheme(themeName);
    }
    // An unlisted symbol, or a theme with none of its names, falls back to the resource, e.g.
    // ":/icons/gear.svg".
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}
