#include "PrivateUserFolders.h"

#include <cstdlib>
#include <sys/stat.h>

bool usePrivateUserFolders(const QString& root)
{
    const QByteArray base = root.toUtf8();
    setenv("HOME", base.constData(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/.config").constData(), 1);
    setenv("XDG_DATA_HOME", (base + "/.local/share").constData(), 1);
    setenv("XDG_CACHE_HOME", (base + "/.cache").constData(), 1);
    // The single-instance lock and socket go under the runtime folder; recordings under the cache.
    const QByteArray runtime = base + "/runtime";
    if (mkdir(runtime.constData(), 0700) != 0)
        return false;
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    // Qt Quick keeps its shader cache in the cache folder it saw first, which may be a test's own
    // temporary one, made again after the test removed it.
    setenv("QT_DISABLE_SHADER_DISK_CACHE", "1", 1);
    return true;
}
