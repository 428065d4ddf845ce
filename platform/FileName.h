#pragma once
// Text that came from outside the program (a model name from a description
// file, say) made fit to stand in one file name: it can neither name another
// folder nor break the line a path is printed on. And text from outside (a
// file name, a name, label or unit from a description) made fit to be shown
// in a line of output.

#include <QString>

namespace platform {

// `text` with every character that cannot stand in one file name here (the
// folder separator, NUL) and every control character (a line break, say)
// replaced by '_'; any other text stays as it is.
QString fileNamePart(const QString &text);

// `text` as a line of output shows it: every control character (an escape
// that would drive the terminal, a line break that would start a line of its
// own, C1 codes such as CSI) written as "\x" and two hexadecimal digits,
// anything else as it is. Both front ends show every name, label and unit
// of a description through it (JSON records carry them as they are).
QString shownText(const QString &text);
// Whether shownText escapes the character.
bool isControlCharacter(QChar c);

} // namespace platform
