#include "control/AgingConfig.h"

#include "console/io/Console.h"
#include "device/XmlSafety.h"
#include "platform/FileName.h"
#include "platform/Folder.h"
#include "platform/RegularFile.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <optional>

namespace {

// The first element named `tag` anywhere below `parent`, or a null element.
QDomElement firstBelow(const QDomElement &parent, const QString &tag)
{
    return parent.elementsByTagName(tag).item(0).toElement();
}

// Every element named `tag` anywhere below `parent`, in document order.
QList<QDomElement> allBelow(const QDomElement &parent, const QString &tag)
{
    QList<QDomElement> out;
    const QDomNodeList nodes = parent.elementsByTagName(tag);
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomElement element = nodes.item(i).toElement();
        if (!element.isNull())
            out.append(element);
    }
    return out;
}

// The attribute as a signed 32-bit decimal; a text that is no such number gives 0.
int number(const QDomElement &element, const QString &name, const QString &fallback)
{
    bool ok = false;
    const int value = element.attribute(name, fallback).toInt(&ok, 10);
    return ok ? value : 0;
}

// "value1" to "value<count>" of the element.
QList<int> numberedValues(const QDomElement &element, int count)
{
    QList<int> values;
    for (int n = 1; n <= count; ++n)
        values.append(number(element, QStringLiteral("value%1").arg(n), QString()));
    return values;
}

// The idCount of a "MultiAgingOption" element as the options take it.
int idCountOf(const QDomElement &aging)
{
    return std::min(number(aging, QStringLiteral("idCount"), QStringLiteral("1")), AgingConfig::kMaxIdCount);
}

// How many values the write items of the file's multi-aging section hold:
// one per servo of idCount, at least one, for each item.
qint64 writeValues(const QDomElement &root)
{
    const QDomElement aging = firstBelow(root, QStringLiteral("MultiAgingOption"));
    const QDomElement writes = firstBelow(aging, QStringLiteral("WriteItems"));
    if (writes.isNull())
        return 0;
    return qint64(writes.elementsByTagName(QStringLiteral("Item")).count()) * std::max(1, idCountOf(aging));
}

struct ParseError
{
    QString message;
    qint64 line = 0;
    qint64 column = 0;
};

bool parse(const QByteArray &content, QDomDocument &document, ParseError &error)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const QDomDocument::ParseResult result = document.setContent(content);
    error = {result.errorMessage, result.errorLine, result.errorColumn};
    return bool(result);
#else
    int line = 0;
    int column = 0;
    const bool ok = document.setContent(content, &error.message, &line, &column);
    error.line = line;
    error.column = column;
    return ok;
#endif
}

// What the passes over the text find before any document is built: where a
// bound of the file's shape is first crossed.
struct TextBound
{
    QString reason;
    qint64 line = 0;
    qint64 column = 0;
};

// The first bound the text crosses; nothing when it crosses none, or when it
// is not well-formed before that point (the parse then reports it). Entity
// declarations are refused before the root's start is read, so neither this
// pass nor the document build ever expands one.
std::optional<TextBound> crossedBound(const QByteArray &content)
{
    if (const std::optional<xml_safety::Place> crowded = xml_safety::crowdedElement(content, AgingConfig::kMaxAttributes))
        return TextBound{xml_safety::moreAttributesThan(AgingConfig::kMaxAttributes), crowded->line, crowded->column};
    QXmlStreamReader reader(content);
    switch (xml_safety::readToRoot(reader)) {
    case xml_safety::Prologue::Root:
        break;
    case xml_safety::Prologue::Broken:
        return std::nullopt;
    case xml_safety::Prologue::Refused:
        return TextBound{reader.errorString(), reader.lineNumber(), reader.columnNumber()};
    }
    xml_safety::Nesting nesting;
    qint64 nodes = 0;
    for (QXmlStreamReader::TokenType token = reader.tokenType(); !reader.atEnd(); token = reader.readNext()) {
        if (!nesting.admit(reader))
            return TextBound{reader.errorString(), reader.lineNumber(), reader.columnNumber()};
        if (token != QXmlStreamReader::StartElement)
            continue;
        nodes += 1 + reader.attributes().size();
        if (nodes > AgingConfig::kMaxNodes)
            return TextBound{QStringLiteral("more than %1 elements and attributes").arg(AgingConfig::kMaxNodes),
                             reader.lineNumber(), reader.columnNumber()};
    }
    return std::nullopt;
}

} // namespace

QString AgingConfig::path(const QString &workingFolder)
{
    return workingFolder + QStringLiteral("/aging") + QStringLiteral("/config.xml");
}

void AgingConfig::load(const QString &path)
{
    const Console &console = Console::instance();
    // Whatever stands under the name is looked at: a link to nothing or one
    // of a loop is a file that cannot be read, not no file.
    if (!platform::entryExists(path))
        return;
    console.printInfo(QStringLiteral("Loading Config XML file: ") + platform::shownText(path));
    // A reason may quote the file (an entity's name, say): its control
    // characters are shown escaped, as a name's are.
    const auto refuse = [&console](const QString &reason) {
        console.printError(QStringLiteral("Failed to load XML file: ") + platform::shownText(reason));
    };
    QFile file;
    QString error;
    if (!platform::openRegularFile(path, file, error)) {
        refuse(error);
        return;
    }
    // One byte past the bound tells a file that is too large, also one that
    // grew after it was opened.
    QByteArray content;
    const xml_safety::Bounded read = xml_safety::readBounded(file, kMaxFileBytes, &content);
    const QString readError = file.errorString();
    file.close();
    if (read != xml_safety::Bounded::Read) {
        refuse(read == xml_safety::Bounded::TooLarge ? xml_safety::largerThan(kMaxFileBytes) : readError);
        return;
    }
    if (const std::optional<TextBound> bound = crossedBound(content)) {
        refuse(QStringLiteral("%1 (line %2, column %3)").arg(bound->reason).arg(bound->line).arg(bound->column));
        return;
    }
    QDomDocument document;
    ParseError parseError;
    if (!parse(content, document, parseError)) {
        console.printError(QStringLiteral("XML parsing failed - Line: %1, Column: %2, Error: %3")
                               .arg(parseError.line)
                               .arg(parseError.column)
                               .arg(platform::shownText(parseError.message)));
        return;
    }
    const QDomElement root = document.documentElement();
    if (root.tagName() != QStringLiteral("Config")) {
        console.printError(QStringLiteral("root element not found"));
        return;
    }
    if (const qint64 values = writeValues(root); values > kMaxWriteValues) {
        refuse(QStringLiteral("%1 write values (items times idCount), more than %2").arg(values).arg(kMaxWriteValues));
        return;
    }

    const QDomElement aging = firstBelow(root, QStringLiteral("MultiAgingOption"));
    if (!aging.isNull()) {
        qvx::MultiAgingOption &option = multiAgingOption;
        option.mode = number(aging, QStringLiteral("mode"), QStringLiteral("0"));
        option.interval = number(aging, QStringLiteral("interval"), QStringLiteral("20"));
        option.repeat = number(aging, QStringLiteral("repeat"), QStringLiteral("0"));
        option.idCount = number(aging, QStringLiteral("idCount"), QStringLiteral("1"));
        if (option.idCount > kMaxIdCount) {
            console.printWarning(QStringLiteral("idCount %1 is more than the %2 servo IDs; %2 are read")
                                     .arg(option.idCount)
                                     .arg(kMaxIdCount));
            option.idCount = kMaxIdCount;
        }
        const QDomElement ids = firstBelow(aging, QStringLiteral("IdItems"));
        if (!ids.isNull())
            option.ids = numberedValues(ids, option.idCount);
        const QDomElement writes = firstBelow(aging, QStringLiteral("WriteItems"));
        if (!writes.isNull()) {
            option.writeItems.clear();
            for (const QDomElement &item : allBelow(writes, QStringLiteral("Item"))) {
                option.writeItems.append({number(item, QStringLiteral("playTime"), QStringLiteral("0")),
                                          number(item, QStringLiteral("delayTime"), QStringLiteral("0")),
                                          numberedValues(item, option.idCount)});
            }
        }
    }

    const QDomElement reads = firstBelow(firstBelow(root, QStringLiteral("MultiGraphOption")), QStringLiteral("ReadItems"));
    if (!reads.isNull()) {
        multiGraphInterval = static_cast<quint32>(number(reads, QStringLiteral("interval"), QStringLiteral("10")));
        graphItems.clear();
        for (const QDomElement &item : allBelow(reads, QStringLiteral("Item"))) {
            graphItems.append({item.attribute(QStringLiteral("color")),
                               number(item, QStringLiteral("id"), QStringLiteral("-1")),
                               item.attribute(QStringLiteral("name")),
                               number(item, QStringLiteral("yAxis"), QStringLiteral("0"))});
        }
    }

    const QDomElement graph = firstBelow(firstBelow(root, QStringLiteral("LoggingOption")), QStringLiteral("Graph"));
    if (!graph.isNull())
        loggingInterval = number(graph, QStringLiteral("interval"), QStringLiteral("1000"));
}
