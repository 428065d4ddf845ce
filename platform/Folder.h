#pragma once
// The entries of a folder and the working folder, by the names the system
// has for them: every name, whatever its bytes (decodeFileName). Qt's own
// listing passes over a name that is not UTF-8 without a word, and its
// working folder turns such a byte into U+FFFD, which then names nothing.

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

// Whether anything stands at `path`, a link looked at and not followed: a
// link to nothing, or one of a loop, is something there that cannot be read.
bool entryExists(const QString &path);

} // namespace platform
