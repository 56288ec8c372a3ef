#pragma once

#include <QIcon>
#include <QString>

// The icon for a symbol name ("mic.fill", "arrow.down.circle", …): the desktop icon theme's where
// it has one, else Murlo's own drawing. "mic.circle.fill" is always Murlo's red one.
QIcon symbolIcon(const QString& name);
