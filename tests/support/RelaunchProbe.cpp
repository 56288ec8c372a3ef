// murlo-relaunch-probe FOLDER: the first run writes FOLDER/first, relaunches itself through the
// permissions model and writes FOLDER/first-quit once its event loop has ended; the run it
// started finds FOLDER/first and only writes FOLDER/second.
#include "Views/PermissionsModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {
void touch(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QDir folder(application.arguments().value(1));
    if (folder.exists(QStringLiteral("first"))) {
        touch(folder.filePath(QStringLiteral("second")));
        return 0;
    }
    touch(folder.filePath(QStringLiteral("first")));
    PermissionsModel::shared().relaunch();
    const int result = QCoreApplication::exec();
    touch(folder.filePath(QStringLiteral("first-quit")));
    return result;
}
