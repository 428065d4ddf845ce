/*
 * Reads a device in pieces of at most 64 KiB, growing the array one piece at a time.
 */
#include "platform/FileContents.h"

#include <QIODevice>

#include <algorithm>

namespace platform {

namespace {
constexpr qint64 kPieceBytes = 64 * 1024;
} // namespace

QByteArray readAtMost(QIODevice &device, qint64 most, bool *failed)
{
    QByteArray bytes;
    if (failed)
        *failed = false;
    // A bound of zero or less reads nothing: an empty array, not failed.
    while (bytes.size() < most) {
        const qsizetype had = bytes.size();
        bytes.resize(had + std::min(kPieceBytes, most - had));
        const qint64 got = device.read(bytes.data() + had, bytes.size() - had);
        // A failed read (-1) gives its piece back; zero means the end.
        bytes.resize(had + std::max<qint64>(got, 0));
        if (got < 0 && failed)
            *failed = true;
        if (got <= 0)
            break;
    }
    return bytes;
}

} // namespace platform
