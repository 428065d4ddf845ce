#include "platform/RegularFile.h"

#include "platform/FileDescriptor.h"
#include "platform/FileName.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// What a file of this mode is, in words: "a FIFO", "a folder", ...
QString kindOf(mode_t mode)
{
    const char *kind = S_ISLNK(mode)                    ? "a symbolic link"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "something";
    return QLatin1String(kind);
}

} // namespace

int openRegularDescriptor(const QString &path, QString &error)
{
    // Without O_NONBLOCK, opening a FIFO waits until some writer opens it.
    const int fd = openDescriptor(encodeFileName(path), O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
    if (fd < 0)
        return -1;
    // Checked on the open file, so that nothing can be put in its place between
    // the check and the open.
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    // The flag stays: reads of a file on a disk never wait anyway, while a
    // regular file of the kernel's whose reads wait for news (/proc/kmsg)
    // then fails its read at once instead of holding the start.
    return fd;
}

bool openRegularFile(const QString &path, QFile &file, QString &error)
{
    const int fd = openRegularDescriptor(path, error);
    return fd >= 0 && adoptForReading(fd, file, error);
}

bool mayReplaceWithFile(const QString &path, QString &error)
{
    const QByteArray name = encodeFileName(path);
    struct stat status{};
    if (name.contains('\0')) {
        error = qt_error_string(EINVAL);
        return false;
    }
    if (::lstat(name.constData(), &status) != 0) {
        if (errno == ENOENT)
            return true; // the writer creates it (or fails on a missing folder)
        error = qt_error_string(errno);
        return false;
    }
    if (S_ISREG(status.st_mode))
        return true;
    error = QStringLiteral("%1, not a regular file").arg(kindOf(status.st_mode));
    return false;
}

QString notRegularFile(const QString &path)
{
    const QByteArray name = encodeFileName(path);
    if (name.contains('\0'))
        return qt_error_string(EINVAL);
    struct stat entry{};
    if (::lstat(name.constData(), &entry) != 0)
        return qt_error_string(errno);
    if (S_ISREG(entry.st_mode))
        return {};
    if (!S_ISLNK(entry.st_mode))
        return QStringLiteral("%1, not a regular file").arg(kindOf(entry.st_mode));
    struct stat target{};
    if (::stat(name.constData(), &target) != 0)
        return errno == ENOENT ? QStringLiteral("a link to nothing")
                               : QStringLiteral("a link that cannot be followed (%1)").arg(qt_error_string(errno));
    if (S_ISREG(target.st_mode))
        return {};
    return QStringLiteral("a link to %1, not a regular file").arg(kindOf(target.st_mode));
}

} // namespace platform
