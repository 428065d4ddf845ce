#include "platform/RegularFile.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int openRegularDescriptor(const QString &path, QString &error)
{
    // Without O_NONBLOCK, opening a FIFO waits until some writer opens it.
    const int fd = openDescriptor(QFile::encodeName(path), O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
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

} // namespace platform
