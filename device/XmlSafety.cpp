#include "device/XmlSafety.h"

#include "platform/FileContents.h"

#include <QIODevice>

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
