/*
 * Turns (name, description) pairs into port entries sorted by the number in each name, takes those
 * pairs from QSerialPortInfo or from a source set in its place, and reads a comma-separated answer
 * into the ports it picks. systemPortEntries asks the replaceable source first.
 */
#include "control/PortList.h"

#include "console/io/Console.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <utility>

QList<PortEntry> portEntries(const QList<QPair<QString, QString>> &ports)
{
    QList<PortEntry> entries;
    for (const auto &[name, description] : ports) {
        if (name.isEmpty())
            continue;
        // QChar::isDigit is the Unicode decimal-digit category, ASCII digits included.
        const auto digit = std::find_if(name.cbegin(), name.cend(), [](QChar c) { return c.isDigit(); });
        if (digit == name.cend())
            continue;
        PortEntry entry;
        // Parses from the first digit to the end: "COM12" gives "12", so 12; "tty0a" gives "0a",
        // which fails, so 0.
        entry.number = name.mid(digit - name.cbegin()).toInt(nullptr, 10);
        entry.name = name;
        entry.title = description.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, description);
        entries.append(entry);
    }
    // Stable, so ports with equal numbers keep the system's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PortEntry &a, const PortEntry &b) { return a.number < b.number; });
    return entries;
}

namespace {

PortSource &portSource()
{
    // Empty until setPortSource fills it, which sends systemPortEntries to QSerialPortInfo.
    static PortSource source;
    return source;
}

} // namespace

void setPortSource(PortSource source)
{
    portSource() = std::move(source);
}

QList<PortEntry> systemPortEntries()
{
    if (portSource())
        return portEntries(portSource()());
    QList<QPair<QString, QString>> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.append({info.portName(), info.description()});
    return portEntries(ports);
}

QList<PortEntry> selectPorts(const QString &answer, const QList<PortEntry> &ports)
{
    QList<PortEntry> selection;
    // Empty parts are dropped: "1,,2" gives two parts.
    const QStringList parts = answer.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        bool ok = false;
        const int number = part.trimmed().toInt(&ok, 10);
        if (!ok) {
            Console::instance().printWarning(QStringLiteral("Invalid input: ") + part);
        } else if (number == 0) {
            // Ports picked before the 0 are dropped and later parts go unread: "2,0" gives every
            // port.
            return ports;
        } else if (number < 1 || number > ports.size()) {
            Console::instance().printWarning(QStringLiteral("Invalid port number: ") + QString::number(number));
        } else {
            // Answers count from 1: "3" takes ports.at(2).
            selection.append(ports.at(number - 1));
        }
    }
    return selection;
}
