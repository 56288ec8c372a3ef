#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <sys/stat.h>
#include <gtest/gtest.h>

// Points HOME and the XDG folders (runtime included) at a fresh private folder before anything
// reads them, so no test ever touches the user's configuration, documents, desktop or runtime
// files. Child processes inherit it.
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
    // Private temporary files (recordings, snapshots) go under the runtime folder.
    const QByteArray runtime = root + "/runtime";
    if (mkdir(runtime.constData(), 0700) != 0)
        return 2;
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);

    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
