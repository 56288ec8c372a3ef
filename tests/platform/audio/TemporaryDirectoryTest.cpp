/*
 * Checks the helpers that pick private per-user folders: userTemporaryDirectory under
 * XDG_RUNTIME_DIR and userRecordingDirectory under XDG_CACHE_HOME. Each test points both variables
 * into fresh temporary folders, then checks the resulting path, its 0700 mode, reuse on a second
 * call, tightening of an existing folder that is too open, and that a symbolic link put where a
 * folder would go is never followed. For the runtime folder a planted link leads to a fallback
 * under /tmp named with the user id; for the recording folder it leads to failure.
 */
#include "audio/TemporaryDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    // lstat reports a link's own mode rather than its target's; if it fails the zeroed struct
    // yields 0.
    struct stat status {};
    ::lstat(path.toUtf8().constData(), &status);
    return status.st_mode & 0777;
}

class TemporaryDirectoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // The cache path names a subfolder that does not exist yet, so the helper must create the
        // intermediate folders itself.
        qputenv("XDG_CACHE_HOME", cache.filePath(QStringLiteral("cache")).toUtf8());
    }
    QTemporaryDir runtime;
    QTemporaryDir cache;
    // Target of planted links; it must stay empty.
    QTemporaryDir elsewhere;
};

TEST_F(TemporaryDirectoryTest, MakesAPrivateFolderInTheRuntimeDirectory)
{
    const auto folder = userTemporaryDirectory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, runtime.filePath(QStringLiteral("murlo")));
    EXPECT_TRUE(QFileInfo(*folder).isDir());
    EXPECT_EQ(modeOf(*folder), 0700u);
    EXPECT_EQ(userTemporaryDirectory(), folder) << "a second call reuses it";
}

TEST_F(TemporaryDirectoryTest, ClosesAnOpenFolderOfOurs)
{
    const QString path = runtime.filePath(QStringLiteral("murlo"));
    // mkdir is subject to the umask, so chmod forces the too-open 0777 mode.
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0777), 0);
    ::chmod(path.toUtf8().constData(), 0777);
    EXPECT_EQ(userTemporaryDirectory(), path);
    EXPECT_EQ(modeOf(path), 0700u);
}

TEST_F(TemporaryDirectoryTest, NeverUsesAPlantedLink)
{
    const QString planted = runtime.filePath(QStringLiteral("murlo"));
    // The fallback folder name carries the user id.
    const QString fallback = QStringLiteral("/tmp/murlo-%1").arg(::getuid());
    const bool fallbackExisted = QFileInfo::exists(fallback);
    ASSERT_EQ(::symlink(elsewhere.path().toUtf8().constData(), planted.toUtf8().constData()), 0);
    const auto folder = userTemporaryDirectory();
    // The folder is removed only when this test created it; rmdir removes only an empty folder.
    if (!fallbackExisted)
        QDir().rmdir(fallback);  // leave /tmp as it was
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, planted);
    EXPECT_EQ(*folder, fallback);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST_F(TemporaryDirectoryTest, RecordingsGoToAPrivateFolderInTheCacheFolder)
{
    const auto folder = userRecordingDirectory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, cache.filePath(QStringLiteral("cache/murlo/recordings")));
    EXPECT_EQ(modeOf(*folder), 0700u);
    EXPECT_EQ(modeOf(cache.filePath(QStringLiteral("cache/murlo"))), 0700u);
    EXPECT_EQ(userRecordingDirectory(), folder) << "a second call reuses it";
}

TEST_F(TemporaryDirectoryTest, RecordingFolderIsNeverAPlantedLink)
{
    // A link is planted at each level in turn, each time under a fresh cache folder.
    for (const char* level : {"cache/murlo", "cache/murlo/recordings"}) {
        QTemporaryDir fresh;
        qputenv("XDG_CACHE_HOME", fresh.filePath(QStringLiteral("cache")).toUtf8());
        const QString planted = fresh.filePath(QString::fromLatin1(level));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).path()));
        ASSERT_EQ(::symlink(elsewhere.path().toUtf8().constData(), planted.toUtf8().constData()), 0);
        EXPECT_FALSE(userRecordingDirectory()) << level;
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << level;
    }
}

}  // namespace
