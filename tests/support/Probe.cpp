// murlo-test-probe get                     prints every preference as name=value, one a line
// murlo-test-probe set NAME VALUE          writes one preference through its property
// murlo-test-probe log TEXT                writes TEXT as a log line, then exits without flushing
#include "Core/Log.h"
#include "Models/AppSettings.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QTextStream>
#include <unistd.h>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    AppSettings& settings = AppSettings::shared();
    const QMetaObject* meta = settings.metaObject();

    if (args.value(0) == QLatin1String("log") && args.size() == 2) {
        useUnbufferedStandardOutput();
        logLine(args[1]);
        _exit(0);  // skips stdio's exit-time flush: only an unbuffered line survives
    }
    if (args.value(0) == QLatin1String("get") && args.size() == 1) {
        QTextStream out(stdout);
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
            out << meta->property(i).name() << '=' << meta->property(i).read(&settings).toString() << '\n';
        return 0;
    }
    if (args.value(0) == QLatin1String("set") && args.size() == 3) {
        const int index = meta->indexOfProperty(args[1].toUtf8().constData());
        if (index < 0)
            return 2;
        return meta->property(index).write(&settings, args[2]) ? 0 : 3;
    }
    return 2;
}
