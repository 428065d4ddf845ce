#include "platform/FileName.h"

namespace platform {

QString fileNamePart(const QString &text)
{
    QString part = text;
    for (QChar &c : part) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    return part;
}

QString shownText(const QString &text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control) {
            shown += c;
            continue;
        }
        // The control characters are C0, DEL and C1: all below 0x100.
        shown += QLatin1String("\\x");
        shown += QLatin1Char(kDigits[(c.unicode() >> 4) & 0xF]);
        shown += QLatin1Char(kDigits[c.unicode() & 0xF]);
    }
    return shown;
}

} // namespace platform
