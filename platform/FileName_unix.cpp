#include "platform/FileName.h"
#include "platform/Utf8.h"

namespace platform {

namespace {

// The code units that stand for the bytes 0x80 to 0xFF of a name that are not UTF-8.
constexpr char16_t kFirstByteUnit = 0xDC80;
constexpr char16_t kLastByteUnit = 0xDCFF;

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

// Whether the unit at `i` stands for a byte of a name: one of those units,
// not the second half of a pair (a character beyond U+FFFF).
bool isByteUnit(QStringView text, qsizetype i)
{
    const char16_t c = text[i].unicode();
    return c >= kFirstByteUnit && c <= kLastByteUnit && (i == 0 || !isHighSurrogate(text[i - 1].unicode()));
}

// The length of the well-formed UTF-8 sequence at `p` (before `end`), or 0.
int sequenceLength(const unsigned char *p, const unsigned char *end)
{
    char32_t code = 0;
    return decodeUtf8(p, end, &code);
}

} // namespace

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
    // The units a byte of a file name may stand for (or the second half of a pair).
    const auto mayBeByte = [](char16_t c) { return unsigned(char16_t(c - kFirstByteUnit) <= kLastByteUnit - kFirstByteUnit); };
    // Nearly every text holds none: it is shared as it is, not copied. The
    // look goes through the whole text without a branch, which the compiler
    // does many characters at a time (a value list shows millions).
    const char16_t *units = QStringView(text).utf16();
    unsigned any = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        any |= isControl(units[i]) | mayBeByte(units[i]);
    if (!any)
        return text;
    QString shown;
    shown.reserve(text.size() + 8);
    qsizetype plain = 0; // start of the characters not yet copied, none of them shown escaped
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = units[i];
        if (!isControl(c) && !isByteUnit(text, i))
            continue;
        shown += QStringView(text).sliced(plain, i - plain);
        const unsigned byte = isControl(c) ? c : unsigned(c - kFirstByteUnit + 0x80);
        shown += QLatin1String("\\x");
        shown += QLatin1Char(kDigits[(byte >> 4) & 0xF]);
        shown += QLatin1Char(kDigits[byte & 0xF]);
        plain = i + 1;
    }
    shown += QStringView(text).sliced(plain);
    return shown;
}

QString decodeFileName(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *const end = p + bytes.size();
    QString name;
    name.reserve(bytes.size());
    while (p != end) {
        const unsigned char *run = p;
        int length = 0;
        while (run != end && (length = sequenceLength(run, end)) > 0)
            run += length;
        if (run != p)
            name += QString::fromUtf8(reinterpret_cast<const char *>(p), run - p);
        p = run;
        if (p != end)
            name += QChar(char16_t(kFirstByteUnit + (*p++ - 0x80))); // never below 0x80: ASCII is UTF-8
    }
    return name;
}

QByteArray encodeFileName(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype from = 0; // the start of the text not encoded yet
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (!isByteUnit(name, i))
            continue;
        bytes += QStringView(name).sliced(from, i - from).toUtf8();
        bytes += char(name.at(i).unicode() - kFirstByteUnit + 0x80);
        from = i + 1;
    }
    bytes += QStringView(name).sliced(from).toUtf8();
    return bytes;
}

} // namespace platform
