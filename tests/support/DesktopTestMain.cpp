#include "DesktopRig.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {
DesktopRig* g_rig = nullptr;
}

DesktopRig& desktopRig()
{
    return *g_rig;
}

// gtest main for desktop tests: a private HOME and XDG folders (as TestMain), then the desktop
// rig, then a QApplication on the rig's display. The rig is stopped when the tests end.
int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murlo-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/.config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/.local/share").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/.cache").constData(), 1);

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
