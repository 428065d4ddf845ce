#pragma once
// What the description header and the description reader share: attribute
// lookup, the value kinds of the format, and the steps of one pass over a
// file with the streaming reader.

#include "device/QvxDescriptionHeader.h"
#include "device/XmlSafety.h"

#include <QString>
#include <QXmlStreamReader>

namespace description_xml {

using Attributes = QXmlStreamAttributes;

// An absent attribute reads its default text; a present but empty one reads
// as empty text (so RW="" is 0, not the default 1).
inline QString attr(const Attributes &attributes, const char *name, const QString &fallback = QString())
{
    const QLatin1String key(name);
    for (const QXmlStreamAttribute &attribute : attributes)
        if (attribute.qualifiedName() == key)
            return attribute.value().toString();
    return fallback;
}

inline bool isElement(const QXmlStreamReader &xml, const char *name)
{
    return xml.qualifiedName() == QLatin1String(name);
}

inline int toInt(const QString &text)
{
    return text.toInt(nullptr, 10); // 0 when not a number or outside 32 bits
}

inline quint16 toU16(const QString &text)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    return ok && v <= 0xFFFF ? static_cast<quint16>(v) : 0;
}

// The key of the description whose root element has these attributes.
QvxModelKey keyOf(const Attributes &device);

// The streaming reader of one pass over a file, with the depth of the
// elements open bounded (xml_safety::Nesting) in every step below.
class Stream : public QXmlStreamReader
{
public:
    using QXmlStreamReader::QXmlStreamReader;

    xml_safety::Nesting nesting;
};

// Names are taken as written, prefix and all. Reads up to the root's start
// (xml_safety::readToRoot).
xml_safety::Prologue startReading(Stream &xml);

// Past the root's start, the three steps below refuse a document type
// declaration as the document builder the loader once used refused it, so a
// file costs the warning it always did.

// The next start element inside the current element; false at its end or on an error.
bool readNextChild(Stream &xml);
// Reads to the end of the current element, past all it holds.
void skipElement(Stream &xml);
// Reads what is left of the file; true when all of it was well-formed.
bool readToEnd(Stream &xml);
// The reader's error: a refusal when the prologue was refused or the
// elements were nested too deep, else a fault of the XML.
QvxXmlError errorOf(const Stream &xml, xml_safety::Prologue prologue = xml_safety::Prologue::Root);

} // namespace description_xml
