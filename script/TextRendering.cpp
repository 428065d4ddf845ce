/*
 * formatText picks a layout by comparing the record's command name exactly, and each layout reads
 * its values through the small readers here (text, integer, mapOf, listOf), so a missing key or a
 * value of another type gives empty text, 0 or an empty container rather than an error. The
 * layouts build a list of lines and joined turns it into the final text. deviceLine and valueText
 * are shared by several layouts, and any command without a layout of its own goes to genericText,
 * which walks the data map recursively through prettyPrint.
 */
#include "script/TextRendering.h"

#include "platform/FileName.h"

#include <QMetaType>
#include <QVariantList>

namespace script {

namespace {

// A value as a line shows it: a name a description gives (a model, an item,
// a label, a unit) may hold control characters, which must neither drive the
// terminal nor start a line of their own.
QString text(const QVariantMap &map, const QString &key)
{
    // toString gives a number's digits, and gives empty text for a map or a list.
    return platform::shownText(map.value(key).toString());
}

int integer(const QVariantMap &map, const QString &key)
{
    // toInt yields 0 for a missing key or an unconvertible value; a string such as "12" reads as
    // 12.
    return map.value(key).toInt();
}

QVariantMap mapOf(const QVariant &value)
{
    // The type must match exactly: a value held as any other type, even another container, reads
    // as an empty map.
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QVariantList listOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

QString joined(const QStringList &lines)
{
    // The trailing newline is added even to an empty list, which gives "\n".
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString rangeText(const QVariantMap &data)
{
    const QVariantMap range = mapOf(data.value(QStringLiteral("range")));
    // A range {start: 1, end: 247} gives "1-247"; a missing or non-map range gives "0-0".
    return QStringLiteral("%1-%2").arg(integer(range, QStringLiteral("start"))).arg(integer(range, QStringLiteral("end")));
}

QString portsText(const QVariantMap &data)
{
    const QVariantList ports = listOf(data.value(QStringLiteral("ports")));
    if (ports.isEmpty())
        return QStringLiteral("No serial ports found.\n");
    QStringList lines{QStringLiteral("Available ports:")};
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const QVariantMap port = mapOf(ports.at(i));
        QString title = text(port, QStringLiteral("title"));
        if (title.isEmpty())
            title = text(port, QStringLiteral("name"));
        // Ports are numbered from 1 in list order, so the first shows as "  1. <title>"; the name
        // stands in for an empty title.
        lines.append(QStringLiteral("  %1. %2").arg(i + 1).arg(title));
    }
    return joined(lines);
}

QString scanText(const QVariantMap &data)
{
    // The scan range line comes first whether or not any device was found.
    QStringList lines{QStringLiteral("Scan range: ") + rangeText(data)};
    const QVariantList devices = listOf(data.value(QStringLiteral("devices")));
    if (devices.isEmpty()) {
        lines.append(QStringLiteral("No devices found."));
    } else {
        lines.append(QStringLiteral("Devices:"));
        for (const QVariant &device : devices)
            lines.append(QStringLiteral("  ") + deviceLine(mapOf(device)));
    }
    return joined(lines);
}

QString itemText(const QVariantMap &data, bool isSet)
{
    // The item's own fields sit in a nested "item" map, while deviceLine reads the id and model
    // from the top level of data.
    const QVariantMap item = mapOf(data.value(QStringLiteral("item")));
    QStringList lines{
        deviceLine(data),
        QStringLiteral("%1: %2").arg(text(item, QStringLiteral("name")), valueText(item)),
        QStringLiteral("  Address: %1, length: %2, access: %3, memory: %4")
            .arg(QString::number(integer(item, QStringLiteral("address"))),
                 QString::number(integer(item, QStringLiteral("length"))), text(item, QStringLiteral("access")),
                 text(item, QStringLiteral("memory"))),
    };
    // Only a set can show the acknowledgement or display error; a get never does, even when those
    // keys are present.
    if (isSet && data.value(QStringLiteral("acknowledged")).toBool())
        lines.append(QStringLiteral("Write acknowledged."));
    // The value was written, but the read that decides how it is shown failed.
    if (isSet && data.contains(QStringLiteral("display_error")))
        lines.append(QStringLiteral("Display read failed: ")
                     + text(mapOf(data.value(QStringLiteral("display_error"))), QStringLiteral("message")));
    return joined(lines);
}

QString tableText(const QVariantMap &data)
{
    QStringList lines{
        deviceLine(data),
        QStringLiteral("Address range: ") + rangeText(data),
        QStringLiteral("Address  Size  Access  Memory  Name  Value"),
    };
    // A missing or non-list "items" leaves the table with its two header lines and the column
    // titles only.
    for (const QVariant &element : listOf(data.value(QStringLiteral("items")))) {
        const QVariantMap item = mapOf(element);
        lines.append(QStringLiteral("%1  %2  %3  %4  %5  %6")
                         .arg(QString::number(integer(item, QStringLiteral("address"))),
                              QString::number(integer(item, QStringLiteral("length"))),
                              text(item, QStringLiteral("access")), text(item, QStringLiteral("memory")),
                              text(item, QStringLiteral("name")), valueText(item)));
    }
    return joined(lines);
}

QString statusText(const QVariantMap &data)
{
    QStringList lines{deviceLine(data), QStringLiteral("Status:")};
    for (const QVariant &element : listOf(data.value(QStringLiteral("items")))) {
        const QVariantMap item = mapOf(element);
        // An unnamed status item is labelled by its key instead.
        QString label = text(item, QStringLiteral("name"));
        if (label.isEmpty())
            label = text(item, QStringLiteral("key"));
        lines.append(QStringLiteral("  %1: %2").arg(label, valueText(item)));
    }
    return joined(lines);
}

QString acknowledgedText(const QString &command, const QVariantMap &data)
{
    // id and parameter go through text, so a numeric id shows as its digits and a missing one as
    // empty.
    return QStringLiteral("%1 acknowledged for ID %2 (parameter %3).\n")
        .arg(command, text(data, QStringLiteral("id")), text(data, QStringLiteral("parameter")));
}

QString genericText(const QString &command, const QVariantMap &data)
{
    // An empty data map gives the single line "<command>: OK".
    if (data.isEmpty())
        return command + QStringLiteral(": OK\n");
    QStringList lines;
    // QVariantMap iterates in sorted key order, so top-level entries appear alphabetically, not in
    // the order they were inserted.
    for (auto it = data.constBegin(); it != data.constEnd(); ++it)
        prettyPrint(lines, it.key(), it.value(), 0);
    return joined(lines);
}

} // namespace

QString variantText(const QVariant &value)
{
    // Booleans are caught before toString, which would otherwise give "true"/"false".
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    // A string list is joined first so every element shows; the result is escaped like any other
    // value.
    if (value.typeId() == QMetaType::QStringList)
        return platform::shownText(value.toStringList().join(QStringLiteral(", ")));
    return platform::shownText(value.toString());
}

QString valueText(const QVariantMap &item)
{
    QString value = text(item, QStringLiteral("display_value"));
    // display_value wins when it is non-empty; the raw value is used only when the key exists.
    // Example: display_value "", value 3.3, unit "V" gives "3.3 V".
    if (value.isEmpty() && item.contains(QStringLiteral("value")))
        value = variantText(item.value(QStringLiteral("value")));
    const QString unit = text(item, QStringLiteral("unit"));
    // The unit is appended even to an empty value, which then reads " <unit>".
    if (!unit.isEmpty())
        value += QLatin1Char(' ') + unit;
    return value;
}

QString deviceLine(const QVariantMap &device)
{
    // The id is always shown, as 0 when it is missing.
    QString line = QStringLiteral("ID %1").arg(integer(device, QStringLiteral("id")));
    const QString model = text(device, QStringLiteral("model"));
    if (!model.isEmpty())
        line += QStringLiteral(": ") + model;
    // Presence is tested, not the value, so a model number 0 still shows; firmware is shown only
    // inside these parentheses.
    if (device.contains(QStringLiteral("model_number"))) {
        line += QStringLiteral(" (model %1").arg(integer(device, QStringLiteral("model_number")));
        if (device.contains(QStringLiteral("firmware")))
            line += QStringLiteral(", firmware %1").arg(integer(device, QStringLiteral("firmware")));
        line += QLatin1Char(')');
    }
    return line;
}

void prettyPrint(QStringList &lines, const QString &key, const QVariant &value, int depth)
{
    const QString indent(2 * depth, QLatin1Char(' '));
    if (value.typeId() == QMetaType::QVariantMap) {
        lines.append(indent + key + QLatin1Char(':'));
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            prettyPrint(lines, it.key(), it.value(), depth + 1);
        return;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        lines.append(indent + key + QLatin1Char(':'));
        for (const QVariant &element : value.toList()) {
            // A map element gets a bare dash line and its entries two levels deeper. Example: key
            // "a" at depth 0 holding [{x: 1}] gives "a:", "  -", "    x: 1".
            if (element.typeId() == QMetaType::QVariantMap) {
                lines.append(indent + QStringLiteral("  -"));
                const QVariantMap map = element.toMap();
                for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                    prettyPrint(lines, it.key(), it.value(), depth + 2);
            } else {
                // Any other element is written on its dash line through variantText.
                lines.append(indent + QStringLiteral("  - ") + variantText(element));
            }
        }
        return;
    }
    lines.append(indent + key + QStringLiteral(": ") + variantText(value));
}

QString formatText(const ScriptResult &record)
{
    const QString &command = record.command;
    const QVariantMap &data = record.data;
    if (command == QLatin1String("port"))
        return portsText(data);
    if (command == QLatin1String("open"))
        return QStringLiteral("Port opened: %1 at %2 bps.\n")
            .arg(text(data, QStringLiteral("port")), QString::number(integer(data, QStringLiteral("baudrate"))));
    if (command == QLatin1String("close")) {
        if (data.value(QStringLiteral("was_open")).toBool())
            return QStringLiteral("Port closed: %1.\n").arg(text(data, QStringLiteral("port")));
        return QStringLiteral("Port is already closed.\n");
    }
    if (command == QLatin1String("protocol"))
        return QStringLiteral("Protocol version: %1\n").arg(text(data, QStringLiteral("version")));
    if (command == QLatin1String("timeout"))
        return QStringLiteral("Network delay: %1 ms\n").arg(integer(data, QStringLiteral("network_delay_ms")));
    if (command == QLatin1String("scan"))
        return scanText(data);
    if (command == QLatin1String("ping"))
        return deviceLine(data) + QLatin1Char('\n');
    if (command == QLatin1String("get") || command == QLatin1String("set"))
        return itemText(data, command == QLatin1String("set"));
    if (command == QLatin1String("table"))
        return tableText(data);
    if (command == QLatin1String("status"))
        return statusText(data);
    if (command == QLatin1String("reset") || command == QLatin1String("reboot"))
        return acknowledgedText(command, data);
    // A clear without an id falls through to the generic layout.
    if (command == QLatin1String("clear") && data.contains(QStringLiteral("id")))
        return acknowledgedText(command, data);
    if (command == QLatin1String("help") || command == QLatin1String("license")
        || command == QLatin1String("copyright")) {
        QString body = data.value(QStringLiteral("text")).toString(); // lines of our own
        if (!body.endsWith(QLatin1Char('\n')))
            body += QLatin1Char('\n');
        return body;
    }
    // Commands with no fixed layout, including unknown ones, end here.
    return genericText(command, data);
}

} // namespace script
