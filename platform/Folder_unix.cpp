#include "platform/Folder.h"

#include "platform/FileName.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool folderEntries(const QString &folder, QStringList &names, QString &error, bool *missing)
{
    names.clear();
    if (missing)
        *missing = false;
    const QByteArray path = encodeFileName(folder);
    DIR *dir = path.contains('\0') ? nullptr : ::opendir(path.constData());
    if (!dir) {
        const int reason = path.contains('\0') ? EINVAL : errno;
        if (missing)
            *missing = reason == ENOENT;
        error = qt_error_string(reason);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names.append(decodeFileName(QByteArrayView(name, qsizetype(std::strlen(name)))));
    }
    const int reason = errno;
    ::closedir(dir);
    if (reason != 0) {
        error = qt_error_string(reason);
        return false;
    }
    return true;
}

QString workingFolder()
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return decodeFileName(QByteArrayView(buffer.data(), qsizetype(std::strlen(buffer.data()))));
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return QStringLiteral(".");
        buffer.resize(buffer.size() * 2);
    }
}

bool entryExists(const QString &path)
{
    const QByteArray name = encodeFileName(path);
    struct stat status{};
    return !name.contains('\0') && ::lstat(name.constData(), &status) == 0;
}

} // namespace platform
