#pragma once
// Text that came from outside the program (a model name from a description
// file, say) made fit to stand in one file name: it can neither name another
// folder nor break the line a path is printed on. Text from outside (a file
// name, a name, label or unit from a description) made fit to be shown in a
// line of output. And file names as the system has them: bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace platform {

// `text` with every character that cannot stand in one file name here (the
// folder separator, NUL) and every control character (a line break, say)
// replaced by '_'; any other text stays as it is.
QString fileNamePart(const QString &text);

// `text` as a line of output shows it: every control character (an escape
// that would drive the terminal, a line break that would start a line of its
// own, C1 codes such as CSI) written as "\x" and two hexadecimal digits,
// anything else as it is. A byte of a file name that is not UTF-8 (as
// decodeFileName keeps it) is written the same way, as that byte. Both front
// ends show every name, label and unit of a description through it (JSON
// records carry them as they are).
QString shownText(const QString &text);
// Whether shownText escapes the character.
bool isControlCharacter(QChar c);

// A name on disk is bytes, and not every name is UTF-8: a file copied from
// another system may be named in Latin-1 ("AR-240_\xFF.ecp"). decodeFileName
// reads UTF-8 where the bytes are UTF-8 and keeps each other byte as a code
// unit of its own, U+DC80 to U+DCFF, which no UTF-8 text decodes to;
// encodeFileName gives every such unit back as its byte. So a name read from
// the system and handed back opens the same file, whatever its bytes, where
// Qt's own decoding turns such a byte into U+FFFD and loses it.
QString decodeFileName(QByteArrayView bytes);
QByteArray encodeFileName(const QString &name);

} // namespace platform
