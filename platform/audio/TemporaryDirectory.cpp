#include "TemporaryDirectory.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes `path` if missing and accepts it only as a real folder of ours, closed to others.
bool isPrivateFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
    if (ok && (status.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<QString> userTemporaryDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString path = runtime + QStringLiteral("/murlo");
        if (isPrivateFolder(path))
            return path;
    }
    const QString fallback = QStringLiteral("/tmp/murlo-%1").arg(::getuid());
    if (isPrivateFolder(fallback))
        return fallback;
    return std::nullopt;
}

std::optional<QString> userRecordingDirectory()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return std::nullopt;
    const QString parent = cache + QStringLiteral("/murlo");
    const QString path = parent + QStringLiteral("/recordings");
    if (isPrivateFolder(parent) && isPrivateFolder(path))
        return path;
    return std::nullopt;
}
