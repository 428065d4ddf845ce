/*
 * Turns the program's arguments into text that keeps each non-UTF-8 byte as a unit of its own
 * (decodeFileName), gives those bytes back for system calls (encodeFileName), masks them for
 * display, and opens a named file for reading while refusing a folder.
 */
#include "platform/CommandLine.h"

#include "platform/FileDescriptor.h"
#include "platform/FileName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QStringList commandLineArguments(int argc, const char *const *argv)
{
    // Read as file names are: a byte that is not UTF-8 is kept as a unit of its own.
    QStringList arguments;
    arguments.reserve(argc);
    // The null test also stops at a null entry before argc is reached.
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments.append(decodeFileName(QByteArrayView(argv[i], qsizetype(std::strlen(argv[i])))));
    return arguments;
}

bool hasUndecodableBytes(const QString &argument)
{
    return !argument.isValidUtf16();
}

QByteArray argumentBytes(const QString &argument)
{
    return encodeFileName(argument);
}

QString displayable(const QString &text)
{
    // Valid UTF-16 holds no lone surrogate, so the text is returned shared, not copied.
    if (text.isValidUtf16())
        return text;
    QString shown = text;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        // A high surrogate followed by a low one is a character beyond U+FFFF and is skipped
        // whole; in "a", U+DCFF, "b" the lone unit at index 1 becomes U+FFFD.
        if (c.isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            shown[i] = QChar::ReplacementCharacter;
    }
    return shown;
}

bool openForReading(const QByteArray &path, QFile &file, QString &error)
{
    const int fd = openDescriptor(path, O_RDONLY, error);
    if (fd < 0)
        return false;
    struct stat status{};
    // The check looks at the opened descriptor, not the path, so it sees the file that was opened;
    // if fstat itself fails, the file is still adopted.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        error = qt_error_string(EISDIR);
        return false;
    }
    return adoptForReading(fd, file, error);
}

} // namespace platform
