/*
 * Decides trust from two conditions: XTEST on the X server, and the accessibility bus's IsEnabled
 * property read over the session D-Bus. Trust is requested by setting that property to true. The
 * XTEST answer is cached after the first connection that opens, while the bus is asked on every
 * call.
 */
#include "X11AccessibilityTrust.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// The bus launcher answers at once; one that hangs must not hold up the caller for long.
constexpr int kBusTimeoutMs = 1000;

// Builds a Properties call that names the org.a11y.Status interface and IsEnabled; for Set, the
// caller appends the value.
QDBusMessage statusCall(const QString& method)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), method);
    message << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    return message;
}

bool accessibilityBusEnabled()
{
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(statusCall(QStringLiteral("Get")), QDBus::Block, kBusTimeoutMs);
    // An error or timeout reply counts as disabled; the value arrives wrapped in a D-Bus variant
    // that has to be unwrapped.
    return reply.type() == QDBusMessage::ReplyMessage
           && reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

}  // namespace

bool X11AccessibilityTrust::isTrusted()
{
    // The bus is not queried when XTEST is missing.
    return hasXTest() && accessibilityBusEnabled();
}

bool X11AccessibilityTrust::hasXTest()
{
    if (m_hasXTest)
        return *m_hasXTest;
    Display* display = XOpenDisplay(nullptr);
    // A failed open is not cached, so a later call tries again.
    if (!display)
        return false;
    int eventBase, errorBase, major, minor;
    m_hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    XCloseDisplay(display);
    return *m_hasXTest;
}

void X11AccessibilityTrust::requestTrust()
{
    QDBusMessage message = statusCall(QStringLiteral("Set"));
    message << QVariant::fromValue(QDBusVariant(true));
    // Blocks for up to 2000 ms, twice kBusTimeoutMs, and ignores the reply.
    QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
}
