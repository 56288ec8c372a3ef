/*
 * Inspects a process's tray item over the session bus the way a tray host would. The watcher's
 * list of "service/path" strings is read by registeredItems, ownerOf maps the service part to the
 * pid that owns it, and of builds a handle from the first item of that pid together with the menu
 * path the item advertises. The handle keeps only those three names and makes fresh bus calls for
 * each query; entries and choose both fetch the menu's top level afresh, so they see the menu as
 * it is at that moment.
 */
#include "StatusNotifierMenu.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QVariantMap>

namespace {

const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

QStringList registeredItems()
{
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"));
    return watcher.property("RegisteredStatusNotifierItems").toStringList();
}

pid_t ownerOf(const QString& item)
{
    // The text before the first '/' is the bus name.
    const QString service = item.section(QLatin1Char('/'), 0, 0);
    // The bus daemon reports which process owns the name.
    return pid_t(QDBusConnection::sessionBus().interface()->servicePid(service).value());
}

struct Entry {
    int id = 0;
    QVariantMap properties;
};

// The top level of a layout (ia{sv}av): each child's id and properties.
QList<Entry> children(const QDBusArgument& layout)
{
    QList<Entry> entries;
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument item = child.variant().value<QDBusArgument>();
        Entry entry;
        item.beginStructure();
        item >> entry.id >> entry.properties;
        item.endStructure();
        entries << entry;
    }
    layout.endArray();
    layout.endStructure();
    return entries;
}

// A dbusmenu shortcut: a list of key lists, e.g. [["Control", ","]].
QString shortcutText(const QVariant& value)
{
    const QDBusArgument argument = value.value<QDBusArgument>();
    QStringList keys;
    argument.beginArray();
    while (!argument.atEnd()) {
        QStringList combination;
        argument >> combination;
        keys << combination.join(QLatin1Char('+'));
    }
    argument.endArray();
    return keys.join(QLatin1Char(' '));
}

QString title(const QVariantMap& properties)
{
    // Mnemonics are marked with "_" and a literal underscore doubled.
    QString label = properties.value(QStringLiteral("label")).toString();
    label.replace(QStringLiteral("__"), QStringLiteral("\x01"));
    label.remove(QLatin1Char('_'));
    return label.replace(QStringLiteral("\x01"), QStringLiteral("_"));
}

}  // namespace

StatusNotifierMenu::StatusNotifierMenu(QString service, QString itemPath, QString menuPath)
    : m_service(std::move(service))
    , m_itemPath(std::move(itemPath))
    , m_menuPath(std::move(menuPath))
{
}

std::optional<StatusNotifierMenu> StatusNotifierMenu::of(pid_t pid)
{
    // The first registered item owned by the pid wins; registeredItemsOf counts them all.
    for (const QString& item : registeredItems()) {
        if (ownerOf(item) != pid)
            continue;
        const QString service = item.section(QLatin1Char('/'), 0, 0);
        // An item ":1.42/StatusNotifierItem" splits into the service ":1.42" and the path
        // "/StatusNotifierItem".
        const QString path = QLatin1Char('/') + item.section(QLatin1Char('/'), 1);
        QDBusInterface properties(service, path, QStringLiteral("org.kde.StatusNotifierItem"));
        const auto menu = properties.property("Menu").value<QDBusObjectPath>();
        return StatusNotifierMenu(service, path, menu.path());
    }
    return std::nullopt;
}

int StatusNotifierMenu::registeredItemsOf(pid_t pid)
{
    int count = 0;
    // Counting every item of the pid, rather than stopping at the first, shows whether it
    // registered more than one.
    for (const QString& item : registeredItems())
        count += ownerOf(item) == pid ? 1 : 0;
    return count;
}

QString StatusNotifierMenu::toolTip() const
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        m_service, m_itemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    // An error reply, for an item without a tooltip or one that has gone, gives an empty string.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    // (icon name, icon pixmaps, title, description)
    const QDBusArgument tip = reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QString iconName;
    QString tipTitle;
    tip.beginStructure();
    tip >> iconName;
    // The pixmaps are read and thrown away only to reach the title behind them; the description is
    // never read.
    tip.beginArray();
    while (!tip.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        tip.beginStructure();
        tip >> width >> height >> bytes;
        tip.endStructure();
    }
    tip.endArray();
    tip >> tipTitle;
    tip.endStructure();
    return tipTitle;
}

bool StatusNotifierMenu::activate() const
{
    QDBusInterface item(m_service, m_itemPath, QStringLiteral("org.kde.StatusNotifierItem"));
    // The point passed is (0, 0); true means the item replied without an error, not that anything
    // happened in it.
    return item.call(QStringLiteral("Activate"), 0, 0).type() == QDBusMessage::ReplyMessage;
}

QStringList StatusNotifierMenu::entries() const
{
    QDBusInterface menu(m_service, m_menuPath, kMenuInterface);
    menu.call(QStringLiteral("AboutToShow"), 0);
    // Parent 0 is the root, depth 1 returns its direct children only, and an empty property list
    // asks for all properties.
    const QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), 0, 1, QStringList{});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return {};
    QStringList out;
    for (const Entry& entry : children(reply.arguments().at(1).value<QDBusArgument>())) {
        const QVariantMap& p = entry.properties;
        // An entry without "visible" or "enabled" counts as visible and enabled.
        if (!p.value(QStringLiteral("visible"), true).toBool())
            continue;
        if (p.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
            out << QStringLiteral("---");
            continue;
        }
        QString text = title(p);
        if (p.contains(QStringLiteral("shortcut")))
            text += QStringLiteral(" [") + shortcutText(p.value(QStringLiteral("shortcut"))) + QLatin1Char(']');
        // An entry "_Quit" with shortcut [["Control","Q"]] that is disabled reads "(Quit
        // [Control+Q])".
        out << (p.value(QStringLiteral("enabled"), true).toBool() ? text : QLatin1Char('(') + text + QLatin1Char(')'));
    }
    return out;
}

bool StatusNotifierMenu::choose(const QString& wanted) const
{
    QDBusInterface menu(m_service, m_menuPath, kMenuInterface);
    menu.call(QStringLiteral("AboutToShow"), 0);
    const QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), 0, 1, QStringList{});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return false;
    for (const Entry& entry : children(reply.arguments().at(1).value<QDBusArgument>())) {
        // The comparison uses the label with mnemonics removed, so `wanted` is the plain title;
        // the first entry whose title matches is clicked.
        if (title(entry.properties) != wanted)
            continue;
        const QDBusMessage sent =
            menu.call(QStringLiteral("Event"), entry.id, QStringLiteral("clicked"),
                      QVariant::fromValue(QDBusVariant(QString())), uint(QDateTime::currentSecsSinceEpoch()));
        return sent.type() == QDBusMessage::ReplyMessage;
    }
    return false;
}
