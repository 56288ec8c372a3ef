/*
 * Judges trust by whether a fresh X display connection offers the XTEST extension, and requests
 * trust by setting the accessibility bus's status property over the session bus.
 */
#include "X11AccessibilityTrust.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

bool X11AccessibilityTrust::isTrusted()
{
    // Opens a new connection on every call and closes it before returning; no display means
    // untrusted.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int eventBase, errorBase, major, minor;
    const bool hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    XCloseDisplay(display);
    return hasXTest;
}

void X11AccessibilityTrust::requestTrust()
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    message << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
            << QVariant::fromValue(QDBusVariant(true));
    // Blocks for up to 2000 ms and ignores the reply, so a failure goes unreported.
    QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
}
