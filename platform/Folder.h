#pragma once
// The entries of a folder, the working folder and the user's documents
// folder, by the names the system has for them: every name, whatever its
// bytes (decodeFileName). Qt's own listing passes over a name that is not
// UTF-8 without a word, and its working, home and documents folders turn such
// a byte into U+FFFD, which then names nothing.

#include <QString>
#include <QStringList>

namespace platform {

// The names of every entry of `folder` but "." and "..", in the system's
// order. False with the system's reason in `error` when the folder cannot be
// read; `missing` (may be null) then tells whether nothing is there at all.
bool folderEntries(const QString &folder, QStringList &names, QString &error, bool *missing = nullptr);

// The working folder; "." when the system cannot say (it was removed), so
// that a path below it names nothing rather than a folder of the root.
QString workingFolder();

// The user's documents folder, found as Qt's QStandardPaths finds it: the
// XDG_DOCUMENTS_DIR that "user-dirs.dirs" in the configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config) names, "$HOME" in it put in, or
// else "Documents" in the home folder ($HOME, cleaned; "/" when unset). But
// every byte is kept: a home folder named in Latin-1 ("/home/j\xE9r\xF4me")
// is the folder it names.
QString documentsFolder();

// Whether anything stands at `path`, a link looked at and not followed: a
// link to nothing, or one of a loop, is something there that cannot be read.
bool entryExists(const QString &path);

} // namespace platform
