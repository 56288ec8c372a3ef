#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// A process's tray item as a StatusNotifierItem host sees it: registered with the watcher, with
// its icon's tooltip and its menu exported over D-Bus (com.canonical.dbusmenu).
class StatusNotifierMenu {
public:
    // The item `pid` registered, if any.
    static std::optional<StatusNotifierMenu> of(pid_t pid);
    static int registeredItemsOf(pid_t pid);

    QString toolTip() const;
    // Each entry as "title [shortcut]", separators as "---", disabled entries in parentheses;
    // asks the menu to get ready first, as a host does before it opens it.
    QStringList entries() const;
    // A left click on the item, as the host passes it on.
    bool activate() const;
    // Clicks the entry with this title, as the host does when the user chooses it.
    bool choose(const QString& title) const;

private:
    StatusNotifierMenu(QString service, QString itemPath, QString menuPath);

    QString m_service;
    QString m_itemPath;
    QString m_menuPath;
};
