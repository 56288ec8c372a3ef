/*
 * Runs the whole app: sets the application identity, makes sure only one instance serves the
 * session, then builds the delegate and its signal bridge and enters the event loop.
 */
#include "MurloApp.h"

#include "AppDelegate.h"
#include "BuildInfo.h"
#include "Core/Log.h"
#include "Core/SingleInstance.h"
#include "Core/TerminationSignals.h"

#include "audio/TemporaryDirectory.h"

#include <QApplication>
#include <QTimer>

#include <optional>

int MurloApp::run(int argc, char* argv[])
{
    useUnbufferedStandardOutput();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murlo"));
    QApplication::setOrganizationName(QStringLiteral("Murlo"));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildInfo::version));
    QApplication::setDesktopFileName(QStringLiteral("org.example.Murlo"));
    QApplication::setQuitOnLastWindowClosed(false);  // lives in the tray, windows come and go

    std::optional<SingleInstance> instance;
    // With no private folder the single-instance check is skipped and the delegate gets no
    // SingleInstance.
    if (const std::optional<QString> folder = userTemporaryDirectory()) {
        instance.emplace(*folder);
        if (!instance->claim()) {
            if (instance->askRunningInstanceToShowSetup()) {
                logLine(QStringLiteral("Murlo is already running: showing its setup window."));
                // Exit code 0 when the running instance took the request, 1 when it did not
                // answer.
                return 0;
            }
            logLine(QStringLiteral("❌ Murlo is already running but does not answer."));
            return 1;
        }
    }

    AppDelegate delegate(AppDelegate::Facilities::desktop(), instance ? &*instance : nullptr);
    // Declared after the delegate so it is destroyed first, and its callback cannot reach a
    // destroyed delegate.
    TerminationSignals terminationSignals([&delegate] { delegate.quitApp(); });
    // Delivered once the event loop is running.
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return QApplication::exec();
}
