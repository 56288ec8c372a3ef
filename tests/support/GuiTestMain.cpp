#include "support/PrivateUserFolders.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// gtest main for tests of widgets and windows that need no real desktop: private user folders
// and a QApplication on Qt's offscreen platform.
int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murlo-test-XXXXXX"));
    if (!home.isValid() || !usePrivateUserFolders(home.path()))
        return 2;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
