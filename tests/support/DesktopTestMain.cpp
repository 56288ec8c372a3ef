#include "support/DesktopRig.h"
#include "support/PrivateUserFolders.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {
DesktopRig* g_rig = nullptr;
}

DesktopRig& desktopRig()
{
    return *g_rig;
}

// gtest main for desktop tests: private user folders, then the desktop
// rig, then a QApplication on the rig's display. The rig is stopped when the tests end.
int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murlo-test-XXXXXX"));
    if (!home.isValid() || !usePrivateUserFolders(home.path()))
        return 2;

    DesktopRig rig;
    g_rig = &rig;
    try {
        rig.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "desktop rig: %s\n", error.what());
        return 2;
    }
    int result = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    rig.stop();
    return result;
}
