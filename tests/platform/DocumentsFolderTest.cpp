// The user's documents folder, found where Qt finds it but by the bytes the
// system has: a home folder, a configuration folder or a folder setting that
// is not UTF-8 names its own folder, never one with U+FFFD in its name.
#include "platform/FileName.h"
#include "platform/Folder.h"

#include <QByteArray>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Case
{
    const char *what;
    std::optional<QByteArray> home;           // HOME; unset when none
    std::optional<QByteArray> configuration;  // XDG_CONFIG_HOME; unset when none
    std::optional<QByteArray> userDirs;       // "user-dirs.dirs" in the configuration folder; none when none
    QByteArray folder;                        // the documents folder's bytes
};

void setOrUnset(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

// Writes `bytes` to the file `path`, making the folders on its way: by the
// bytes of the names, which Qt's own calls would not keep.
void writeFile(const QByteArray &path, const QByteArray &bytes)
{
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0700);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path.toStdString();
    EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::close(fd);
}

} // namespace

TEST(DocumentsFolder, IsFoundWhereQtFindsItWhateverTheBytesOfItsPath)
{
    const auto previous = [](const char *name) {
        return qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    };
    const std::optional<QByteArray> previousHome = previous("HOME");
    const std::optional<QByteArray> previousConfiguration = previous("XDG_CONFIG_HOME");
    QTemporaryDir base;
    const QByteArray root = QFile::encodeName(base.path());
    const QByteArray latin1Home = root + "/hm\xE9";
    const QByteArray home = root + "/home";
    const QByteArray configuration = root + "/conf";
    const Case cases[] = {
        {"a home folder in Latin-1", latin1Home, std::nullopt, std::nullopt, latin1Home + "/Documents"},
        {"a home folder in UTF-8", root + "/hm\xC3\xA9", std::nullopt, std::nullopt,
         root + "/hm\xC3\xA9/Documents"},
        {"a home folder named with a slash at its end", home + "/", std::nullopt, std::nullopt, home + "/Documents"},
        // Qt's home is then the root, and its documents folder "//Documents".
        {"no home folder", std::nullopt, configuration, std::nullopt, "//Documents"},
        {"the folder setting under $HOME", latin1Home, configuration,
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         latin1Home + "/Dokumente"},
        {"the folder setting in Latin-1, with a slash at its end", home, configuration,
         "XDG_DOCUMENTS_DIR=\"" + root + "/D\xF6k/\"\r\n", root + "/D\xF6k"},
        {"the last setting counts", home, configuration,
         "XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=$HOME/b\n", home + "/b"},
        {"a setting of another folder only", home, configuration, "XDG_MUSIC_DIR=\"$HOME/M\"\n", home + "/Documents"},
        {"the configuration folder under a home folder in Latin-1", latin1Home, std::nullopt,
         "XDG_DOCUMENTS_DIR=\"$HOME/Dok\"\n", latin1Home + "/Dok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setOrUnset("HOME", c.home);
        setOrUnset("XDG_CONFIG_HOME", c.configuration);
        const QByteArray settings =
            (c.configuration ? *c.configuration : c.home.value_or(QByteArray()) + "/.config") + "/user-dirs.dirs";
        if (c.userDirs)
            writeFile(settings, *c.userDirs);
        const QString found = platform::documentsFolder();
        EXPECT_EQ(platform::encodeFileName(found), c.folder) << platform::shownText(found).toStdString();
        // Where every byte is UTF-8, Qt finds the same folder.
        if (c.folder.isValidUtf8() && c.home.value_or(QByteArray()).isValidUtf8()) {
            EXPECT_EQ(found, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        }
        if (c.userDirs)
            ::unlink(settings.constData());
    }
    setOrUnset("HOME", previousHome);
    setOrUnset("XDG_CONFIG_HOME", previousConfiguration);
    // Qt's removal of the temporary folder would not see the names that are not UTF-8.
    for (const QByteArray &folder : {latin1Home + "/.config", latin1Home})
        ::rmdir(folder.constData());
}
