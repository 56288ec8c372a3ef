// MurloApp: the process entry.
#include "AppDelegate.h"
#include "Core/Log.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    useUnbufferedStandardOutput();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murlo"));
    QApplication::setOrganizationName(QStringLiteral("Murlo"));
    QApplication::setQuitOnLastWindowClosed(false); // lives in the tray, windows come and go

    AppDelegate delegate;
    return QApplication::exec();
}
