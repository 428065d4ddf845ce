#include "device/XmlSafety.h"

#include "platform/FileContents.h"

#include <QIODevice>
#include <QStringDecoder>

#include <algorithm>
#include <iterator>

namespace xml_safety {

Bounded readBounded(QIODevice &file, qint64 limit, QByteArray *bytes)
{
    bool failed = false;
    const auto outcome = [&] {
        return failed ? Bounded::Failed : bytes->size() > limit ? Bounded::TooLarge : Bounded::Read;
    };
    if (!file.isTextModeEnabled() || file.isSequential()) {
        *bytes = platform::readAtMost(file, limit + 1, &failed);
        return outcome();
    }
    // Text mode reads byte by byte to drop carriage returns, and its count is
    // not the file's: the bytes are read as they are, and once more in text
    // mode only when they hold a carriage return.
    const qint64 start = file.pos();
    file.setTextModeEnabled(false);
    *bytes = platform::readAtMost(file, limit + 1, &failed);
    file.setTextModeEnabled(true);
    if (outcome() != Bounded::Read)
        return outcome();
    if (bytes->contains('\r') && file.seek(start))
        *bytes = platform::readAtMost(file, limit, &failed);
    return outcome();
}

bool Nesting::admit(QXmlStreamReader &xml)
{
    if (tooDeep_)
        return false;
    if (xml.isEndElement())
        --depth_;
    if (!xml.isStartElement() || ++depth_ <= kMaxDepth)
        return true;
    tooDeep_ = true;
    xml.raiseError(QStringLiteral("elements nested deeper than %1").arg(kMaxDepth));
    return false;
}

QString largerThan(qint64 limit)
{
    return QStringLiteral("larger than %1 bytes").arg(limit);
}

namespace {

// Text of either width: the bytes of UTF-8 or the units of a decoded text.
template <typename Char>
class Scan
{
public:
    Scan(const Char *text, qsizetype size) : m_text(text), m_size(size) {}

    std::optional<Place> crowded(int most) const
    {
        qsizetype at = 0;
        while ((at = find(at, '<')) < m_size) {
            // The parts whose text is no markup, and where each ends.
            static const char *const kSkipped[][2] = {
                {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
            const auto skipped = std::find_if(std::begin(kSkipped), std::end(kSkipped),
                                              [&](const auto &part) { return startsWith(at, part[0]); });
            if (skipped != std::end(kSkipped)) {
                at = find(at + qsizetype(qstrlen((*skipped)[0])), (*skipped)[1]);
                if (at == m_size)
                    return std::nullopt;
                at += qsizetype(qstrlen((*skipped)[1]));
                continue;
            }
            const qsizetype tag = at;
            int attributes = 0;
            Char quote = 0;
            for (++at; at < m_size; ++at) {
                const Char c = m_text[at];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == Char('"') || c == Char('\'')) {
                    quote = c;
                } else if (c == Char('>') || c == Char('<')) {
                    break; // a '<' begins the next tag of a text that is no XML
                } else if (c == Char('=') && ++attributes > most) {
                    return placeOf(tag);
                }
            }
        }
        return std::nullopt;
    }

private:
    // The first `c` from `from` on, or the end.
    qsizetype find(qsizetype from, char c) const
    {
        return qsizetype(std::find(m_text + from, m_text + m_size, Char(c)) - m_text);
    }
    // The first `text` from `from` on, or the end.
    qsizetype find(qsizetype from, const char *text) const
    {
        for (qsizetype at = find(from, text[0]); at < m_size; at = find(at + 1, text[0]))
            if (startsWith(at, text))
                return at;
        return m_size;
    }
    bool startsWith(qsizetype at, const char *text) const
    {
        for (; *text; ++text, ++at)
            if (at >= m_size || m_text[at] != Char(*text))
                return false;
        return true;
    }
    // Line and column of `at`, the column in UTF-16 units as a reader counts
    // them (a byte-order mark not counted).
    Place placeOf(qsizetype at) const
    {
        Place place{1, 1};
        qsizetype lineStart = 0;
        for (qsizetype i = 0; i < at; ++i) {
            if (m_text[i] == Char('\n')) {
                ++place.line;
                lineStart = i + 1;
            }
        }
        for (qsizetype i = lineStart; i < at; ++i)
            place.column += unitsOf(i);
        return place;
    }
    qint64 unitsOf(qsizetype i) const
    {
        if constexpr (sizeof(Char) == 1) {
            const auto c = static_cast<unsigned char>(m_text[i]);
            const bool bom = i < 3 && m_size >= 3 && qstrncmp(reinterpret_cast<const char *>(m_text), "\xEF\xBB\xBF", 3) == 0;
            return bom || (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
        } else {
            return 1;
        }
    }

    const Char *m_text;
    qsizetype m_size;
};

// The encoding the declaration at the start of `text` names, if any.
QByteArray declaredEncoding(QStringView text)
{
    text = text.left(256); // a declaration is short: the look stays bounded
    if (text.startsWith(QChar(0xFEFF)))
        text = text.sliced(1);
    if (!text.startsWith(QLatin1String("<?xml")))
        return {};
    const qsizetype end = text.indexOf(QLatin1String("?>"));
    const qsizetype name = text.indexOf(QLatin1String("encoding"));
    if (end < 0 || name < 0 || name > end)
        return {};
    qsizetype at = name + 8;
    const auto skipSpace = [&] {
        while (at < end && text.at(at).isSpace())
            ++at;
    };
    skipSpace();
    if (at >= end || text.at(at) != QLatin1Char('='))
        return {};
    ++at;
    skipSpace();
    if (at >= end || (text.at(at) != QLatin1Char('"') && text.at(at) != QLatin1Char('\'')))
        return {};
    const qsizetype close = text.indexOf(text.at(at), at + 1);
    if (close < 0 || close > end)
        return {};
    return text.sliced(at + 1, close - at - 1).toLatin1();
}

std::optional<Place> crowdedText(const QString &text, int most)
{
    return Scan<char16_t>(reinterpret_cast<const char16_t *>(text.utf16()), text.size()).crowded(most);
}

// Whether the text of a document type declaration, "<!DOCTYPE Name ...>", has
// an internal subset ("[...]") with more than white space in it. Its name and
// external identifier come first; only a quoted identifier may hold a '['.
bool declaresSomething(QStringView doctype)
{
    QChar quote;
    for (qsizetype i = 0; i < doctype.size(); ++i) {
        const QChar c = doctype.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('[')) {
            const qsizetype close = doctype.lastIndexOf(QLatin1Char(']'));
            return close > i && !doctype.sliced(i + 1, close - i - 1).trimmed().isEmpty();
        }
    }
    return false;
}

} // namespace

std::optional<Place> crowdedElement(QByteArrayView bytes, int most)
{
    // The encoding a byte-order mark (or the shape of the first '<') gives,
    // UTF-16 or UTF-32, and the one the declaration names: the text as a
    // reader decodes it, where the place is counted as the reader counts.
    QString decoded;
    const std::optional<QStringConverter::Encoding> marked = QStringConverter::encodingForData(bytes, u'<');
    if (marked && *marked != QStringConverter::Utf8) {
        decoded = QStringDecoder(*marked).decode(bytes);
        if (std::optional<Place> place = crowdedText(decoded, most))
            return place;
    }
    const QByteArray name = declaredEncoding(
        decoded.isNull() ? QString::fromLatin1(bytes.first(std::min<qsizetype>(bytes.size(), 256))) : decoded);
    if (!name.isEmpty() && QStringConverter::encodingForName(name.constData()) != QStringConverter::Utf8) {
        QStringDecoder declared(name.constData());
        if (declared.isValid()) {
            if (std::optional<Place> place = crowdedText(declared.decode(bytes), most))
                return place;
        }
    }
    // And the bytes as UTF-8, which every encoding that keeps ASCII as it is
    // agrees with: whatever a reader makes of the file, no element of more
    // attributes gets past.
    return Scan<char>(bytes.data(), bytes.size()).crowded(most);
}

QString moreAttributesThan(int most)
{
    return QStringLiteral("an element with more than %1 attributes").arg(most);
}

Prologue readToRoot(QXmlStreamReader &xml, Nesting *nesting)
{
    int declarations = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.hasError())
            return Prologue::Broken;
        if (xml.isDTD()) {
            if (++declarations > 1) {
                xml.raiseError(QStringLiteral("Multiple DTD sections are not allowed"));
                return Prologue::Broken;
            }
            // The reader lists every entity the declaration declares, parameter
            // entities included, and has expanded none of them yet.
            if (!xml.entityDeclarations().isEmpty()) {
                xml.raiseError(QStringLiteral("an entity declaration"));
                return Prologue::Refused;
            }
            // Attribute defaults it does not list, yet gives to every element
            // they name: whatever the subset declares is refused alike.
            if (declaresSomething(xml.text())) {
                xml.raiseError(QStringLiteral("declarations in a document type declaration"));
                return Prologue::Refused;
            }
        }
        if (xml.isStartElement()) {
            if (nesting)
                nesting->admit(xml);
            return Prologue::Root;
        }
    }
    return Prologue::Broken;
}

} // namespace xml_safety
