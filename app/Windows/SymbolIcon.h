#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// The desktop icon theme's names for a symbol, most fitting first; none for symbols the themes
// have no counterpart of.
QStringList themeIconNames(const QString& symbol);

// The icon for a symbol name ("mic.fill", "arrow.down.circle", …): the desktop icon theme's where
// it has one, else Murlo's own drawing. "mic.circle.fill" is always Murlo's red one.
QIcon symbolIcon(const QString& name);
