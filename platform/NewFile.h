#pragma once
// Files the program writes afresh, such as a log: created only where nothing
// is (no file, no link, no FIFO, no device), in one step, so that nothing
// already there is opened, overwritten, followed or waited on.

#include <QFile>
#include <QString>

namespace platform {

// Creates `path` (readable and writable by all the mask allows) and opens it
// into `file`, write-only and unbuffered. False with the reason in `error`
// otherwise; `*taken` then says whether something was already at that name.
bool createNewFile(const QString &path, QFile &file, QString &error, bool *taken);

// Whether the open `file` is still the one at `path`: false once the file,
// or a folder above it, was removed or moved, or another put in its place.
bool stillAtName(const QFile &file, const QString &path);

} // namespace platform
