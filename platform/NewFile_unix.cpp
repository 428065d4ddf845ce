#include "platform/NewFile.h"

#include "platform/FileName.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool createNewFile(const QString &path, QFile &file, QString &error, bool *taken)
{
    *taken = false;
    const QByteArray name = encodeFileName(path);
    if (name.contains('\0')) {
        error = qt_error_string(EINVAL);
        return false;
    }
    // O_EXCL with O_CREAT: a name in use, of whatever kind, fails the open; a
    // symbolic link is not followed, and a FIFO is never opened, so never
    // waited on.
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *taken = errno == EEXIST;
        error = qt_error_string(errno);
        return false;
    }
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        error = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

bool stillAtName(const QFile &file, const QString &path)
{
    struct stat opened{};
    struct stat named{};
    if (::fstat(file.handle(), &opened) != 0 || opened.st_nlink == 0)
        return false;
    if (::stat(encodeFileName(path).constData(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace platform
