/*
 * Reaches folders through their raw bytes: each name is turned into bytes with encodeFileName
 * before a system call and back into text with decodeFileName after it. documentsFolder first
 * finds the home folder, then asks userDocumentsFolder, which reads "user-dirs.dirs" with
 * readFileContents; when that gives nothing, the result is "Documents" below home.
 */
#include "platform/Folder.h"

#include "platform/FileContents.h"
#include "platform/FileName.h"

#include <QDir>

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
    // A C call would cut the name at an embedded NUL and open another folder, so such a name is
    // refused as EINVAL.
    DIR *dir = path.contains('\0') ? nullptr : ::opendir(path.constData());
    if (!dir) {
        const int reason = path.contains('\0') ? EINVAL : errno;
        if (missing)
            *missing = reason == ENOENT;
        error = qt_error_string(reason);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; errno is cleared first so that
        // only an error leaves it nonzero.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names.append(decodeFileName(QByteArrayView(name, qsizetype(std::strlen(name)))));
    }
    // errno is read before closedir, which may change it.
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
        // ERANGE means the buffer was too small. It doubles from 4096, the last try being 2 MiB;
        // any other failure, such as a removed folder, gives ".".
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return QStringLiteral(".");
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// Far beyond any "user-dirs.dirs" (a dozen short lines): a larger file is
// not read, and the documents folder is then the home folder's.
constexpr qsizetype kMostUserDirsBytes = 64 * 1024;

// An environment variable's value as the file name it holds.
QString environmentPath(const char *name)
{
    return decodeFileName(qgetenv(name));
}

QString homeFolder()
{
    const QString home = environmentPath("HOME");
    // An empty HOME gives "/"; cleanPath turns "/home/u/" into "/home/u".
    return QDir::cleanPath(home.isEmpty() ? QDir::rootPath() : home);
}

// The folder the last XDG_DOCUMENTS_DIR line of "user-dirs.dirs" names (its
// quotes taken off, a "$HOME" at its start put in, a "/" at its end cut),
// or empty when none does.
QString userDocumentsFolder(const QString &home)
{
    QString configuration = environmentPath("XDG_CONFIG_HOME");
    if (configuration.isEmpty())
        configuration = home + QStringLiteral("/.config");
    QByteArray bytes;
    qsizetype size = 0;
    // A size above the bound means more bytes than the bound were there: the file counts as
    // absent.
    if (!readFileContents(configuration + QStringLiteral("/user-dirs.dirs"), bytes, &size, kMostUserDirsBytes)
        || size > kMostUserDirsBytes)
        return {};
    // The buffer may be longer than what was read.
    bytes.truncate(size);
    static constexpr char kKey[] = "XDG_DOCUMENTS_DIR=";
    QString folder;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith(kKey))
            continue;
        // sizeof counts the key's closing NUL.
        QByteArray value = line.mid(qsizetype(sizeof kKey) - 1);
        if (value.size() > 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        // Each matching line overwrites the last, so the final one wins; "$HOME/Docs" with home
        // "/home/u" gives "/home/u/Docs".
        folder = value.startsWith("$HOME") ? home + decodeFileName(value.mid(5)) : decodeFileName(value);
    }
    // A folder of just "/" keeps its slash.
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

} // namespace

QString documentsFolder()
{
    const QString home = homeFolder();
    const QString named = userDocumentsFolder(home);
    return named.isEmpty() ? home + QStringLiteral("/Documents") : named;
}

bool entryExists(const QString &path)
{
    const QByteArray name = encodeFileName(path);
    struct stat status{};
    // lstat does not follow a link, so a dangling link still counts as there.
    return !name.contains('\0') && ::lstat(name.constData(), &status) == 0;
}

} // namespace platform
