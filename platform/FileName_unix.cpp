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

namespace {

// The control characters (Unicode's Cc): C0, DEL and C1; without a branch.
unsigned isControl(char16_t c)
{
    return unsigned(c < 0x20) | unsigned(char16_t(c - 0x7F) <= 0x9F - 0x7F);
}

} // namespace

bool isControlCharacter(QChar c)
{
    return isControl(c.unicode()) != 0;
}

QString shownText(const QString &text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Nearly every text holds none: it is shared as it is, not copied. The
    // look goes through the whole text without a branch, which the compiler
    // does many characters at a time (a value list shows millions).
    const char16_t *units = QStringView(text).utf16();
    unsigned any = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        any |= isControl(units[i]);
    if (!any)
        return text;
    QString shown;
    shown.reserve(text.size() + 8);
    qsizetype plain = 0; // start of the characters not yet copied, none of them a control character
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isControl(units[i]))
            continue;
        shown += QStringView(text).sliced(plain, i - plain);
        shown += QLatin1String("\\x");
        shown += QLatin1Char(kDigits[(units[i] >> 4) & 0xF]);
        shown += QLatin1Char(kDigits[units[i] & 0xF]);
        plain = i + 1;
    }
    shown += QStringView(text).sliced(plain);
    return shown;
}

} // namespace platform
