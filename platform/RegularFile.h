#pragma once
// Opening a file that must be an ordinary file of data, such as a settings
// file read at every start: a FIFO, a device or a folder under its name is
// refused at once, never waited on (opening a FIFO for reading waits for a
// writer, and a device may deliver bytes without end). A file the program
// replaces as a whole must likewise be one, or not be there yet.

#include <QFile>
#include <QString>

namespace platform {

// Opens `path` (links followed) for reading when it is a regular file: the
// open descriptor, or -1 with the reason in `error`. Its reads never wait: one
// that would fails (EAGAIN). Every file a user hands the program to read whole
// (descriptions, config.xml, firmware images) is opened here.
int openRegularDescriptor(const QString &path, QString &error);

// The same into `file`. False with the reason in `error` otherwise.
bool openRegularFile(const QString &path, QFile &file, QString &error);

// Whether a new regular file may take the place of `path`: nothing is there
// yet, or a regular file is. A link is looked at, not followed: a writer that
// renames its new file into place must never turn a FIFO, a device, a folder
// or a link into a file of its own, nor write through a link to its target.
// False with the reason in `error` ("a FIFO, not a regular file").
bool mayReplaceWithFile(const QString &path, QString &error);

// Why `path` (links followed) is no regular file to read, for a warning that
// names an entry of a folder passed over: "a FIFO, not a regular file", "a
// link to a device, not a regular file", "a link to nothing", or the
// system's reason when it cannot be looked at. Empty for a regular file. Only
// looks: nothing is opened.
QString notRegularFile(const QString &path);

} // namespace platform
