// The program's two front ends read the same simulated devices (zephlet-sim)
// and must show every value alike: the interactive console in its get and
// table rows, script mode in its get and table records, as text and as JSON.
// Beside them, the console's value choice writes only values within the
// item's bounds, whatever the length of its label list, as the devices' own
// record of what arrived shows.

#include "tests/device/DescriptionFolder.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <utility>

namespace {

// A small model of its own, one item per case.
const QByteArray kDescription = DescriptionFolder::withItems(
    QStringLiteral("Name=\"VR-1\" ModelNumber=\"4250\" Type=\"Quorvex2\" MinimumVersion=\"0\""),
    QStringLiteral(
        "<Item Address=\"0\" Memory=\"1\" Name=\"Model Number\" RW=\"1\" Length=\"2\" UI=\"0\"/>"
        "<Item Address=\"6\" Memory=\"1\" Name=\"Firmware Version\" RW=\"1\" Length=\"1\" UI=\"0\"/>"
        "<Item Address=\"7\" Memory=\"1\" Name=\"ID\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"252\" UI=\"1\"/>"
        // Value names counted from Min 0 and from Min 1, and a value past the names.
        "<Item Address=\"10\" Memory=\"2\" Name=\"Power State\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"2\" UI=\"3\""
        " Label=\"Off:Standby:On\"/>"
        "<Item Address=\"11\" Memory=\"2\" Name=\"Protocol Type\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"2\" UI=\"3\""
        " Label=\"Protocol 1.0:Protocol 2.0\"/>"
        "<Item Address=\"12\" Memory=\"2\" Name=\"Backup Protocol\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"2\" UI=\"3\""
        " Label=\"Protocol 1.0:Protocol 2.0\"/>"
        "<Item Address=\"13\" Memory=\"2\" Name=\"Gear Stage\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"5\" UI=\"3\""
        " Label=\"Low:High\"/>"
        // The top bit set, with and without a sign rule, at every width.
        "<Item Address=\"16\" Memory=\"2\" Name=\"Byte Plain\" RW=\"1\" Length=\"1\" UI=\"1\"/>"
        "<Item Address=\"17\" Memory=\"2\" Name=\"Byte Signed\" RW=\"1\" Length=\"1\" UI=\"1\" Sign=\"128\"/>"
        "<Item Address=\"18\" Memory=\"2\" Name=\"Word Plain\" RW=\"1\" Length=\"2\" UI=\"1\"/>"
        "<Item Address=\"20\" Memory=\"2\" Name=\"Word Signed\" RW=\"1\" Length=\"2\" UI=\"1\" Sign=\"32768\"/>"
        "<Item Address=\"24\" Memory=\"2\" Name=\"Long Plain\" RW=\"1\" Length=\"4\" UI=\"1\"/>"
        "<Item Address=\"28\" Memory=\"2\" Name=\"Long Signed\" RW=\"1\" Length=\"4\" UI=\"1\" Sign=\"2147483648\"/>"
        "<Item Address=\"32\" Memory=\"2\" Name=\"Long Below Zero\" RW=\"1\" Length=\"4\" Min=\"-100\" Max=\"100\""
        " UI=\"1\"/>"
        // Bits are named from bit 0, whatever the Min.
        "<Item Address=\"36\" Memory=\"2\" Name=\"Alarm Bits\" RW=\"1\" Length=\"1\" Min=\"1\" Max=\"7\" UI=\"8\""
        " Label=\"Voltage:Heat:Load\"/>"
        // Value choices whose label list is shorter than, as long as and longer than the range.
        "<Item Address=\"40\" Memory=\"2\" Name=\"Short Choice\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"4\" UI=\"3\""
        " Label=\"One:Two\"/>"
        "<Item Address=\"41\" Memory=\"2\" Name=\"Equal Choice\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"2\" UI=\"3\""
        " Label=\"One:Two\"/>"
        "<Item Address=\"42\" Memory=\"2\" Name=\"Long Choice\" RW=\"3\" Length=\"1\" Min=\"1\" Max=\"2\" UI=\"3\""
        " Label=\"-:Protocol 1.0:Protocol 2.0\"/>"
        // Signed by another item: "-addr44" while the item at 44 is above 0,
        // "addr56" while the item at 56 is below 0; at 64 the reference is 0.
        "<Item Address=\"44\" Memory=\"2\" Name=\"Goal Limit\" RW=\"3\" Length=\"2\" UI=\"1\"/>"
        "<Item Address=\"46\" Memory=\"2\" Name=\"Byte Goal\" RW=\"3\" Length=\"1\" Min=\"-addr44\""
        " Max=\"addr44\" UI=\"5\"/>"
        "<Item Address=\"48\" Memory=\"2\" Name=\"Word Goal\" RW=\"3\" Length=\"2\" Min=\"-addr44\""
        " Max=\"addr44\" UI=\"5\"/>"
        "<Item Address=\"52\" Memory=\"2\" Name=\"Long Goal\" RW=\"3\" Length=\"4\" Min=\"-addr44\""
        " Max=\"addr44\" UI=\"11\"/>"
        "<Item Address=\"56\" Memory=\"2\" Name=\"Offset Base\" RW=\"3\" Length=\"4\" UI=\"1\"/>"
        "<Item Address=\"60\" Memory=\"2\" Name=\"Offset Goal\" RW=\"3\" Length=\"2\" Min=\"addr56\" UI=\"1\"/>"
        "<Item Address=\"62\" Memory=\"2\" Name=\"Free Goal\" RW=\"3\" Length=\"2\" Min=\"-addr64\" UI=\"1\"/>"
        "<Item Address=\"64\" Memory=\"2\" Name=\"Free Limit\" RW=\"3\" Length=\"2\" UI=\"1\"/>"
        // The entry after "~" names the last value, however long the range.
        "<Item Address=\"68\" Memory=\"2\" Name=\"Tail Low\" RW=\"3\" Length=\"4\" Min=\"0\" Max=\"100000\""
        " UI=\"3\" Label=\"{0}:~:end\"/>"
        "<Item Address=\"72\" Memory=\"2\" Name=\"Tail End\" RW=\"3\" Length=\"4\" Min=\"0\" Max=\"100000\""
        " UI=\"3\" Label=\"{0}:~:end\"/>"
        // A name for each of 65536 values, each name a hundred numbers long.
        "<Item Address=\"76\" Memory=\"2\" Name=\"Repeat\" RW=\"3\" Length=\"2\" Min=\"0\" Max=\"65535\" UI=\"3\""
        " Label=\"") + QStringLiteral("{0}").repeated(100) + QStringLiteral("\"/>"));

// ID 1 holds the model above, ID 2 is an AR-240 of the built-in descriptions.
const QStringList kDevices{
    QStringLiteral("id=1,model=4250,fw=1,size=80,mem=68:ffff0000,mem=72:a0860100,mem=10:01,mem=11:01,mem=12:02,mem=13:04,mem=16:80,mem=17:80,"
                   "mem=18:0180,mem=20:0180,mem=24:ffffff80,mem=28:ffffff80,mem=32:ffffff80,mem=36:05,"
                   "mem=44:7503,mem=46:f9,mem=48:9cff,mem=52:f9ffffff,mem=56:f0ffffff,mem=60:f6ff,mem=62:9cff"),
    QStringLiteral("id=2,model=1020,mem=13:01,mem=2:21436587,mem=36:7503,mem=44:09010000,mem=100:9cff,"
                   "mem=104:f9ffffff"),
};

struct ValueCase
{
    int id;
    const char *item;
    qint64 number;
    const char *name; // null: the value has no name, and a record shows its number
    // A value shown scaled instead: the console's value column, a record's
    // display text, and the unit that script mode's text puts after it.
    const char *scaledColumn = nullptr;
    const char *scaledDisplay = nullptr;
    const char *unit = nullptr;
};

const ValueCase kValues[] = {
    {1, "Power State", 1, "Standby"},
    {1, "Protocol Type", 1, "Protocol 1.0"},
    {1, "Backup Protocol", 2, "Protocol 2.0"},
    {1, "Gear Stage", 4, nullptr},
    {1, "Byte Plain", 128, nullptr},
    {1, "Byte Signed", -128, nullptr},
    {1, "Word Plain", 32769, nullptr},
    {1, "Word Signed", -32767, nullptr},
    {1, "Long Plain", 2164260863LL, nullptr},
    {1, "Long Signed", -2130706433LL, nullptr},
    {1, "Long Below Zero", -2130706433LL, nullptr},
    {1, "Alarm Bits", 5, "Voltage, Load"},
    // Signed by another item that no command has read before: the first
    // read of each asks the device for the item its sign rule names.
    {1, "Byte Goal", -7, nullptr},
    {1, "Word Goal", -100, nullptr},
    {1, "Long Goal", -7, nullptr},
    {1, "Offset Goal", -10, nullptr},
    {1, "Free Goal", 65436, nullptr},
    {1, "Tail Low", 65535, "65535"},
    {1, "Tail End", 100000, "end"},
    // The built-in AR-240: Protocol Type counts from Min 1; Model Information has no sign rule.
    {2, "Protocol Type", 1, "Protocol 1.0"},
    {2, "Model Information", 2271560481LL, nullptr},
    {2, "Goal PWM", -100, nullptr, "-11.30 [%]", "-11.3", "%"},
    {2, "Goal Velocity", -7, nullptr, "-1.60 [rev/min]", "-1.603", "rev/min"},
};

// What a record shows as the display value: the name, or the number of a value without one.
QString displayOf(const ValueCase &c)
{
    if (c.scaledDisplay)
        return QString::fromUtf8(c.scaledDisplay);
    return c.name ? QString::fromUtf8(c.name) : QString::number(c.number);
}

// One console row: its decimal and its value columns.
struct Row
{
    qint64 number = 0;
    QString valueColumn;
};

// One script record of an item: its number and its display text.
struct Record
{
    qint64 number = 0;
    QString display;
};

// The real program in a working folder whose "xml" folder holds `descriptions`
// (file name, content), beside the simulated devices `devices`.
class OnSimulatedDevices : public ::testing::Test
{
protected:
    OnSimulatedDevices(const QList<QPair<QString, QByteArray>> &descriptions, const QStringList &devices)
        : sim_(devices)
    {
        QDir(folder_.path()).mkdir(QStringLiteral("xml"));
        for (const auto &[name, content] : descriptions)
            folder_.write(QStringLiteral("xml/") + name, content);
        // The program finds the descriptions in the "xml" folder of its working folder.
        QDir::setCurrent(folder_.path());
    }
    ~OnSimulatedDevices() override { QDir::setCurrent(previous_); }

    // The console with these lines as its input, after a network delay that
    // lets a loaded machine's late reply count.
    QString console(const QByteArray &lines) const
    {
        const QByteArray open = "timeout " + QByteArray::number(sim::kReplySlackMs) + "\nopen "
                                + sim_.portName().toUtf8() + " 1000000\n";
        const ProgramResult run = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), {}, open + lines);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        return QString::fromUtf8(run.out);
    }

    // Script mode with these commands after the port and the network delay.
    ProgramResult run(const QList<QByteArray> &commands, bool json, const QList<QByteArray> &options = {}) const
    {
        QList<QByteArray> arguments = options;
        if (json)
            arguments << "--json";
        arguments << "-e" << "open " + sim_.portName().toUtf8() + " 1000000";
        arguments << "-e" << "timeout " + QByteArray::number(sim::kReplySlackMs);
        for (const QByteArray &command : commands)
            arguments << "-e" << command;
        return runProgram(qEnvironmentVariable("ZEPHLET_CLI"), arguments);
    }

    // The same, for a run whose every command succeeds: its standard output.
    QString script(const QList<QByteArray> &commands, bool json, const QList<QByteArray> &options = {}) const
    {
        const ProgramResult result = run(commands, json, options);
        EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
        return QString::fromUtf8(result.out);
    }

    // The WRITE instructions the devices received, e.g. "2.0 1 WRITE 28 00 02".
    QByteArrayList writes() const
    {
        QByteArrayList lines;
        for (const QByteArray &line : sim_.received())
            if (line.contains(" WRITE "))
                lines.append(line);
        return lines;
    }

    QString previous_ = QDir::currentPath();
    DescriptionFolder folder_;
    SimProgram sim_;
};

class FrontEndValues : public OnSimulatedDevices
{
protected:
    FrontEndValues()
        : OnSimulatedDevices({{QStringLiteral("vr-1.xml"), kDescription}}, kDevices)
    {
    }
};

// The console's rows (get, set and table alike) by item name, in the order printed.
QList<QPair<QString, Row>> consoleRows(const QString &output)
{
    static const QRegularExpression row(
        QStringLiteral(R"(^\d+ *: (.+?) *: +(-?\d+)(?: :|,) +0x[0-9A-F]+ : (.*)$)"));
    QList<QPair<QString, Row>> rows;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = row.match(line);
        if (m.hasMatch())
            rows.append({m.captured(1), Row{m.captured(2).toLongLong(), m.captured(3)}});
    }
    return rows;
}

std::optional<Row> rowOf(const QList<QPair<QString, Row>> &rows, const QString &name)
{
    for (const auto &[rowName, row] : rows)
        if (rowName == name)
            return row;
    return std::nullopt;
}

Record recordOf(const QJsonObject &item)
{
    return {item.value(QStringLiteral("value")).toInteger(), item.value(QStringLiteral("display_value")).toString()};
}

// The console shows a name in the value column (a bit field's names each
// followed by ", "), a script record shows it as the display value, or the
// number when the value has no name.
void expectSameValue(const ValueCase &c, const std::optional<Row> &row, const std::optional<Record> &record,
                     const QString &where)
{
    const QString name = c.scaledColumn ? QString::fromUtf8(c.scaledColumn)
                         : c.name       ? QString::fromUtf8(c.name)
                                        : QString();
    ASSERT_TRUE(row) << "no console row, " << where.toStdString();
    EXPECT_EQ(row->number, c.number) << "console, " << where.toStdString();
    QString column = row->valueColumn;
    if (column.endsWith(QStringLiteral(", ")))
        column.chop(2);
    column = column.trimmed(); // a scaled value is right-aligned
    EXPECT_EQ(column, name) << "console, " << where.toStdString();
    ASSERT_TRUE(record) << "no record, " << where.toStdString();
    EXPECT_EQ(record->number, c.number) << "script, " << where.toStdString();
    EXPECT_EQ(record->display, displayOf(c)) << "script, " << where.toStdString();
}

TEST_F(FrontEndValues, BothFrontEndsShowTheSameNumberAndName)
{
    QByteArray consoleInput;
    QList<QByteArray> commands;
    for (const ValueCase &c : kValues) {
        const QByteArray get = "get " + QByteArray::number(c.id) + " ";
        consoleInput += get + c.item + "\n";
        commands.append(get + '"' + c.item + '"'); // script mode takes a name with blanks quoted
    }
    consoleInput += "table 1\n";
    commands.append("table 1");

    // The console: one row per get, then the table's rows.
    const QString consoleOut = console(consoleInput);
    const QList<QPair<QString, Row>> rows = consoleRows(consoleOut);
    const qsizetype gets = std::size(kValues);
    ASSERT_GT(rows.size(), gets) << consoleOut.toStdString();
    const QList<QPair<QString, Row>> tableRows = rows.mid(gets);

    // Script mode as JSON: one record per get, then the table's.
    const QStringList jsonLines = script(commands, true).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(jsonLines.size(), gets + 3) << jsonLines.join(QLatin1Char('\n')).toStdString();
    QList<QJsonObject> records;
    for (const QString &line : jsonLines)
        records.append(QJsonDocument::fromJson(line.toUtf8()).object());
    QMap<QString, Record> tableRecords;
    const QJsonObject table = records.last().value(QStringLiteral("data")).toObject();
    for (const QJsonValue &item : table.value(QStringLiteral("items")).toArray())
        tableRecords.insert(item.toObject().value(QStringLiteral("name")).toString(), recordOf(item.toObject()));

    // Script mode as text: "<item>: <display>" after each device line.
    const QString text = script(commands, false);

    for (qsizetype i = 0; i < gets; ++i) {
        const ValueCase &c = kValues[i];
        const QString item = QString::fromUtf8(c.item);
        SCOPED_TRACE(QStringLiteral("ID %1 %2").arg(c.id).arg(item).toStdString());
        ASSERT_EQ(rows.at(i).first, item) << consoleOut.toStdString();
        const QJsonObject record = records.at(i + 2).value(QStringLiteral("data")).toObject();
        expectSameValue(c, rows.at(i).second, recordOf(record.value(QStringLiteral("item")).toObject()), "get");
        const QString display = displayOf(c);
        const QString unit = c.unit ? QLatin1Char(' ') + QString::fromUtf8(c.unit) : QString();
        EXPECT_TRUE(text.contains(QLatin1Char('\n') + item + QStringLiteral(": ") + display + unit + QLatin1Char('\n')))
            << text.toStdString();
        if (c.id != 1)
            continue;
        expectSameValue(c, rowOf(tableRows, item),
                        tableRecords.contains(item) ? std::optional<Record>(tableRecords.value(item)) : std::nullopt,
                        "table");
        EXPECT_TRUE(text.contains(QStringLiteral("  ") + item + QStringLiteral("  ") + display + QLatin1Char('\n')))
            << text.toStdString();
    }
}

// A value written to an item signed by another item is shown under the same
// sign rule: script mode's set record reads the item the rule names, and the
// console reads back the number that was written.
TEST_F(FrontEndValues, AWrittenValueSignedByAnotherItemKeepsItsSign)
{
    const ValueCase cases[] = {
        {1, "Byte Goal", -5, nullptr},
        {1, "Word Goal", -300, nullptr},
        {1, "Long Goal", -70000, nullptr},
        {1, "Offset Goal", -2, nullptr},
        {2, "Goal Velocity", -7, nullptr, "-1.60 [rev/min]", "-1.603", "rev/min"},
    };
    QList<QByteArray> commands;
    QByteArray consoleInput;
    for (const ValueCase &c : cases) {
        commands.append("set " + QByteArray::number(c.id) + " \"" + c.item + "\" " + QByteArray::number(c.number));
        consoleInput += "get " + QByteArray::number(c.id) + " " + c.item + "\n";
    }
    const QStringList lines =
        script(commands, true, {"--allow-write"}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)) + 2) << lines.join(QLatin1Char('\n')).toStdString();
    const QList<QPair<QString, Row>> rows = consoleRows(console(consoleInput));
    ASSERT_EQ(rows.size(), qsizetype(std::size(cases)));
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        const ValueCase &c = cases[i];
        SCOPED_TRACE(c.item);
        const QJsonObject data = QJsonDocument::fromJson(lines.at(i + 2).toUtf8()).object().value(QStringLiteral("data")).toObject();
        EXPECT_EQ(data.value(QStringLiteral("value")).toInteger(), c.number);
        expectSameValue(c, rows.at(i).second, recordOf(data.value(QStringLiteral("item")).toObject()), "set");
    }
}

// The read a sign rule needs is made only for an item whose sign another
// item decides: a script get of any other item reads that item alone.
TEST_F(FrontEndValues, AScriptGetReadsAnotherItemOnlyWhenItsSignRuleNamesOne)
{
    const struct
    {
        const char *item;
        QByteArrayList reads; // the READs received: address and length, little-endian
    } cases[] = {
        {"Word Plain", {"2.0 1 READ 12 00 02 00"}},
        {"Long Below Zero", {"2.0 1 READ 20 00 04 00"}}, // a decimal Min names no item
        {"Word Goal", {"2.0 1 READ 30 00 02 00", "2.0 1 READ 2C 00 02 00"}},
        {"Free Goal", {"2.0 1 READ 3E 00 02 00", "2.0 1 READ 40 00 02 00"}}, // read, and not signed by it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        const qsizetype before = sim_.received().size();
        script({"get 1 \"" + QByteArray(c.item) + '"'}, true);
        QByteArrayList reads;
        for (const QByteArray &line : sim_.received().mid(before))
            if (line.contains(" READ "))
                reads.append(line);
        EXPECT_EQ(reads, c.reads);
    }
}

TEST_F(FrontEndValues, TheValueChoiceWritesOnlyWithinTheBounds)
{
    struct Case
    {
        const char *item;
        // Choice lines: those right after the opening rule, those right
        // before the closing rule (null: the same), and any others between.
        const char *first;
        const char *last;
        const char *between;
        QByteArrayList refused; // answers refused before the last one
        const char *taken;
        const char *success;
        const char *written; // the WRITE that arrived
    };
    const Case cases[] = {
        // Two names for the four values 1 to 4: the unnamed ones are not offered.
        {"Short Choice", "  1 : One\n  2 : Two\n", nullptr, nullptr, {"3", "4", "5"}, "2",
         "change Short Choice to Two", "2.0 1 WRITE 28 00 02"},
        {"Equal Choice", "  1 : One\n  2 : Two\n", nullptr, nullptr, {"0", "3"}, "1", "change Equal Choice to One",
         "2.0 1 WRITE 29 00 01"},
        // Three names for the values 1 and 2: the third would name 3, above Max.
        {"Long Choice", "  2 : Protocol 1.0\n", nullptr, nullptr, {"3", "1"}, "2",
         "change Long Choice to Protocol 1.0", "2.0 1 WRITE 2A 00 02"},
        // The entry after "~" names the last value of the range: 100000, not 65535.
        {"Tail Low", "  0 : 0\n  1 : 1\n", "  99999 : 99999\n  100000 : end\n",
         "\n  65534 : 65534\n  65535 : 65535\n  65536 : 65536\n", {"100001", "-1"}, "100000",
         "change Tail Low to end", "2.0 1 WRITE 44 00 A0 86 01 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        const qsizetype before = writes().size();
        const QByteArray answers = c.refused.join('\n') + "\n" + c.taken + "\n";
        const QString out = console(QByteArray("set 1 ") + c.item + "\n" + answers);
        const QString rule = QString(30, QLatin1Char('-')) + QLatin1Char('\n');
        const QString first = QString::fromUtf8(c.first);
        const QString last = c.last ? QString::fromUtf8(c.last) : first;
        EXPECT_TRUE(out.contains(rule + first)) << out.left(2000).toStdString();
        EXPECT_TRUE(out.contains(last + rule)) << out.right(2000).toStdString();
        if (c.between) {
            EXPECT_TRUE(out.contains(QString::fromUtf8(c.between)));
        }
        EXPECT_EQ(out.count(QStringLiteral("[Error] Invalid item index\n")), c.refused.size())
            << out.right(2000).toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("[Success] ") + QString::fromUtf8(c.success) + QLatin1Char('\n')))
            << out.right(2000).toStdString();
        EXPECT_EQ(writes().mid(before), QByteArrayList{c.written});
    }
}

// The value choice names its values one at a time as it prints them: 65536
// names of a hundred numbers each, some 30 MB of text, are never held at
// once, so the console's memory at its peak stays near that of a console
// that only reads an item. (Held, they took some five times their printed
// size, and a name of two thousand numbers took gigabytes.)
TEST_F(FrontEndValues, TheValueChoiceHoldsNoListOfItsNames)
{
    // The sanitizer of a test build keeps freed memory aside to catch late
    // uses, up to 256 MB, which would count as the program's own: the
    // programs run here keep none.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    const auto restore = qScopeGuard([&] { qputenv("ASAN_OPTIONS", options); });
    const auto measured = [&](const QByteArray &lines) {
        const QByteArray open = "timeout " + QByteArray::number(sim::kReplySlackMs) + "\nopen "
                                + sim_.portName().toUtf8() + " 1000000\n";
        const ProgramResult result = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), {}, open + lines);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return std::make_pair(QString::fromUtf8(result.out), result.peakKiB);
    };
    const long plainKiB = measured("get 1 Repeat\n").second;
    // No answer: the end of the input ends the question, nothing is written.
    const qsizetype before = writes().size();
    const auto [out, peakKiB] = measured("set 1 Repeat\n");
    const QString lastName = QStringLiteral("65535").repeated(100);
    EXPECT_TRUE(out.contains(QStringLiteral("\n  65535 : ") + lastName + QLatin1Char('\n')
                             + QString(30, QLatin1Char('-'))))
        << out.right(1000).toStdString();
    EXPECT_EQ(writes().size(), before);
    constexpr long kSlackKiB = 50 * 1024;
    EXPECT_LT(peakKiB, plainKiB + kSlackKiB) << "KiB at the peak, against " << plainKiB << " KiB";
}

// Models whose items reach to the end of the address space, or past the end of
// the item at the highest address: a table whose one read cannot cover every
// item fails, and one that can shows every value the device holds, in both
// front ends; never a row of a number that nobody read.
QByteArray coverageModel(int modelNumber, const QString &name, const QString &lastItem)
{
    return DescriptionFolder::withItems(
        QStringLiteral("Name=\"%1\" ModelNumber=\"%2\" Type=\"Quorvex2\" MinimumVersion=\"0\"").arg(name).arg(modelNumber),
        QStringLiteral("<Item Address=\"7\" Memory=\"1\" Name=\"ID\" RW=\"3\" Length=\"1\" UI=\"1\"/>"
                       "<Item Address=\"100\" Memory=\"2\" Name=\"X\" RW=\"3\" Length=\"4\" UI=\"1\"/>")
            + lastItem);
}

class TableCoverage : public OnSimulatedDevices
{
protected:
    TableCoverage()
        : OnSimulatedDevices(
              {
                  {QStringLiteral("tw-1.xml"),
                   coverageModel(4251, QStringLiteral("TW-1"),
                                 QStringLiteral("<Item Address=\"65534\" Memory=\"2\" Name=\"AtEnd\" RW=\"3\""
                                                " Length=\"4\" UI=\"1\"/>"))},
                  {QStringLiteral("tw-2.xml"),
                   coverageModel(4252, QStringLiteral("TW-2"),
                                 QStringLiteral("<Item Address=\"65535\" Memory=\"2\" Name=\"AtEnd\" RW=\"3\""
                                                " Length=\"1\" UI=\"1\"/>"))},
                  // The item at the highest address ends before the one below it does.
                  {QStringLiteral("tw-3.xml"),
                   coverageModel(4253, QStringLiteral("TW-3"),
                                 QStringLiteral("<Item Address=\"102\" Memory=\"2\" Name=\"Inside\" RW=\"3\""
                                                " Length=\"1\" UI=\"1\"/>"))},
              },
              {QStringLiteral("id=1,model=4251,size=65535,mem=100:ffffffff"),
               QStringLiteral("id=2,model=4252,size=65535,mem=100:ffffffff"),
               QStringLiteral("id=3,model=4253,size=104,mem=100:ffffffff")})
    {
    }
};

TEST_F(TableCoverage, EveryRowHoldsTheDevicesValueOrTheTableFails)
{
    const struct
    {
        int id;
        const char *refusal; // the start of the failure's text; null when the table is shown
        QMap<QString, qint64> rows;
    } cases[] = {
        // An item that would reach past address 65535 is not made at all.
        {1, nullptr, {{"ID", 1}, {"X", 4294967295LL}}},
        {2, "Control table of TW-2 is 65536 bytes", {}},
        {3, nullptr, {{"ID", 3}, {"X", 4294967295LL}, {"Inside", 255}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const QByteArray table = "table " + QByteArray::number(c.id);

        const QString consoleOut = console(table + "\n");
        QMap<QString, qint64> consoleValues;
        for (const auto &[name, row] : consoleRows(consoleOut))
            consoleValues.insert(name, row.number);

        const ProgramResult record = run({table}, true);
        const QJsonObject json =
            QJsonDocument::fromJson(record.out.split('\n').value(2)).object();
        QMap<QString, qint64> recordValues;
        for (const QJsonValue &item : json.value("data").toObject().value("items").toArray())
            recordValues.insert(item.toObject().value("name").toString(), item.toObject().value("value").toInteger());

        if (c.refusal) {
            EXPECT_TRUE(consoleOut.contains(QStringLiteral("[Error] ") + QLatin1String(c.refusal)))
                << consoleOut.toStdString();
            EXPECT_EQ(record.exitCode, 1) << record.out.toStdString();
            EXPECT_FALSE(json.value("success").toBool(true)) << record.out.toStdString();
            EXPECT_TRUE(json.value("error").toObject().value("message").toString().startsWith(QLatin1String(c.refusal)))
                << record.out.toStdString();
        } else {
            EXPECT_EQ(record.exitCode, 0) << record.out.toStdString();
        }
        EXPECT_EQ(consoleValues, c.rows) << consoleOut.toStdString();
        EXPECT_EQ(recordValues, c.rows) << record.out.toStdString();
    }
}

// A description may name a model, an item, a value or a unit with character
// references to control characters: a line break, a carriage return, NEL, and
// the C1 codes CSI and OSC that drive a terminal. Both front ends show them
// escaped, so that a name neither drives the terminal nor breaks its line
// (where a record could end and a forged one begin); JSON keeps them as they are.
struct ControlCharacter
{
    const char *reference; // as the description writes it
    const char *shown;     // as a line shows it
    char16_t character;
};

const ControlCharacter kControlCharacters[] = {
    {"&#10;", "\\x0A", 0x0A}, {"&#13;", "\\x0D", 0x0D}, {"&#x85;", "\\x85", 0x85},
    {"&#x9B;", "\\x9B", 0x9B}, {"&#x9D;", "\\x9D", 0x9D},
};

// For each character, at 10 + 2k: "Named<c>Choice" valued 1, named "O<c>n";
// at 11 + 2k: "Scaled<c>Value" valued 5, in the unit "m<c>A".
QByteArray controlCharacterModel()
{
    QString name = QStringLiteral("CC-");
    QString items;
    int address = 10;
    for (const ControlCharacter &c : kControlCharacters) {
        const QString ref = QString::fromLatin1(c.reference);
        name += ref;
        items += QStringLiteral("<Item Address=\"%1\" Memory=\"2\" Name=\"Named%2Choice\" RW=\"3\" Length=\"1\""
                                " Min=\"0\" Max=\"1\" UI=\"3\" Label=\"Off:O%2n\"/>"
                                "<Item Address=\"%3\" Memory=\"2\" Name=\"Scaled%2Value\" RW=\"3\" Length=\"1\""
                                " UI=\"1\" Unit=\"m%2A\" Scale=\"1\"/>")
                     .arg(address)
                     .arg(ref)
                     .arg(address + 1);
        address += 2;
    }
    return DescriptionFolder::withItems(
        QStringLiteral("Name=\"%1\" ModelNumber=\"4260\" Type=\"Quorvex2\" MinimumVersion=\"0\"").arg(name),
        QStringLiteral("<Item Address=\"0\" Memory=\"1\" Name=\"Model Number\" RW=\"1\" Length=\"2\" UI=\"0\"/>"
                       "<Item Address=\"6\" Memory=\"1\" Name=\"Firmware Version\" RW=\"1\" Length=\"1\" UI=\"0\"/>"
                       "<Item Address=\"7\" Memory=\"1\" Name=\"ID\" RW=\"3\" Length=\"1\" UI=\"1\"/>")
            + items);
}

class ShownNames : public OnSimulatedDevices
{
protected:
    ShownNames()
        : OnSimulatedDevices({{QStringLiteral("cc.xml"), controlCharacterModel()}},
                             {QStringLiteral("id=1,model=4260,fw=1,size=20,mem=10:01050105010501050105")})
    {
    }

    // The model's name as a line shows it.
    static QString shownModel()
    {
        QString name = QStringLiteral("CC-");
        for (const ControlCharacter &c : kControlCharacters)
            name += QLatin1String(c.shown);
        return name;
    }

    // No control character but the line ends.
    static void expectNoControlCharacter(const QString &out)
    {
        for (const QChar c : out)
            ASSERT_TRUE(c == QLatin1Char('\n') || c.category() != QChar::Other_Control)
                << int(c.unicode()) << '\n' << out.toStdString();
    }
};

TEST_F(ShownNames, EveryNameLabelAndUnitShowsItsControlCharactersEscaped)
{
    // The console: the identification, a table, the chooser over the
    // "Named..." items (sorted, so the line break's first), and the value choice.
    const QString consoleOut = console("ping 1\ntable 1\nset 1 Named\n1\n1\n");
    expectNoControlCharacter(consoleOut);
    const QStringList consoleLines = consoleOut.split(QLatin1Char('\n'));
    const auto line = [&](const QString &wanted) {
        EXPECT_TRUE(consoleLines.contains(wanted)) << wanted.toStdString() << '\n' << consoleOut.toStdString();
    };
    line(QStringLiteral("[ID:001] %1, v1").arg(shownModel()));
    line(QStringLiteral("0    : Model Number              :       4260 :     0x10A4 : %1").arg(shownModel()));
    int address = 10;
    for (const ControlCharacter &c : kControlCharacters) {
        SCOPED_TRACE(c.reference);
        const QString shown = QLatin1String(c.shown);
        const QString named = QStringLiteral("Named%1Choice").arg(shown);
        const QString scaled = QStringLiteral("Scaled%1Value").arg(shown);
        line(QStringLiteral("%1   : %2 :          1 :       0x01 : O%3n")
                 .arg(address)
                 .arg(named.leftJustified(25))
                 .arg(shown));
        line(QStringLiteral("%1   : %2 :          5 :       0x05 :        5 [m%3A]")
                 .arg(address + 1)
                 .arg(scaled.leftJustified(25))
                 .arg(shown));
        line(QStringLiteral("%1 : %2").arg((address - 10) / 2 + 1).arg(named));
        address += 2;
    }
    line(QStringLiteral("  1 : O\\x0An"));
    line(QStringLiteral("[Success] change Named\\x0AChoice to O\\x0An"));

    // Script mode's text records.
    const QString text = script({"ping 1", "table 1"}, false);
    expectNoControlCharacter(text);
    const QStringList textLines = text.split(QLatin1Char('\n'));
    const QString device = QStringLiteral("ID 1: %1 (model 4260, firmware 1)").arg(shownModel());
    EXPECT_EQ(textLines.count(device), 2) << text.toStdString();
    address = 10;
    for (const ControlCharacter &c : kControlCharacters) {
        SCOPED_TRACE(c.reference);
        const QString shown = QLatin1String(c.shown);
        const QString named = QStringLiteral("%1  1  rw  ram  Named%2Choice  O%2n").arg(address).arg(shown);
        const QString scaled = QStringLiteral("%1  1  rw  ram  Scaled%2Value  5 m%2A").arg(address + 1).arg(shown);
        EXPECT_TRUE(textLines.contains(named)) << text.toStdString();
        EXPECT_TRUE(textLines.contains(scaled)) << text.toStdString();
        address += 2;
    }

    // JSON records carry the names as the description gives them.
    const QStringList records = script({"table 1"}, true).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(records.size(), 3);
    const QJsonObject table = QJsonDocument::fromJson(records.at(2).toUtf8()).object().value("data").toObject();
    QStringList names;
    for (const QJsonValue &item : table.value("items").toArray())
        names.append(item.toObject().value("name").toString());
    for (const ControlCharacter &c : kControlCharacters)
        EXPECT_TRUE(names.contains(QStringLiteral("Named") + QChar(c.character) + QStringLiteral("Choice")))
            << names.join(QLatin1Char('|')).toStdString();
}

// Names that reach the console's line through completion and the history.
class TypedNames : public OnSimulatedDevices
{
protected:
    TypedNames()
        : OnSimulatedDevices(
              {{QStringLiteral("typed.xml"),
                DescriptionFolder::withItems(
                    QStringLiteral("Name=\"TN-1\" ModelNumber=\"4261\" Type=\"Quorvex2\" MinimumVersion=\"0\""),
                    QStringLiteral("<Item Address=\"0\" Memory=\"1\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                                   "<Item Address=\"10\" Memory=\"2\" Name=\"Zq&#10;Limit\" RW=\"3\" Length=\"1\"/>"
                                   "<Item Address=\"11\" Memory=\"2\" Name=\"Yq&#13;Limit\" RW=\"3\" Length=\"1\"/>"
                                   "<Item Address=\"12\" Memory=\"2\" Name=\"Xq&#x9B;Limit\" RW=\"3\" Length=\"1\"/>"
                                   "<Item Address=\"13\" Memory=\"2\" Name=\"Hq  Offset \" RW=\"3\" Length=\"1\"/>"
                                   "<Item Address=\"14\" Memory=\"2\" Name=\"Kq Offsets\" RW=\"3\" Length=\"1\"/>"))}},
              {QStringLiteral("id=1,model=4261,fw=1,size=20,mem=10:0708090A0B")})
    {
    }
};

// A name with a line break, a carriage return or CSI, put into the line by
// Tab or Up: the command finds the item, and neither the line nor a message
// that repeats it gives the terminal the character itself.
TEST_F(TypedNames, ReachTheTerminalEscapedThroughTheLineAndTheMessages)
{
    const QString out = console("get 1 zq\t\n"         // Tab
                                "\x1b[A\n"              // Up: the history
                                "get 1 yq\tx\n"         // no such item
                                "set 1 xq\t 80\n");     // the announcement and the success line
    for (const char *raw : {"Zq\n", "Yq\r", "Xq\xC2\x9B"})
        EXPECT_FALSE(out.contains(QString::fromUtf8(raw))) << raw << '\n' << out.toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.count(QStringLiteral("10   : Zq\\x0ALimit               :          7 :       0x07 : ")), 2)
        << out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Error] Item not found: Yq\\x0DLimitx"))) << out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] Setting Xq\\x9BLimit to 80"))) << out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Success] write Xq\\x9BLimit 80 OK"))) << out.toStdString();
    EXPECT_EQ(writes(), QByteArrayList{"2.0 1 WRITE 0C 00 50"});
}

// A name with two blanks in a row and one at its end: what completion
// writes, the command finds, without a list to choose from.
TEST_F(TypedNames, ANameWithRunsOfBlanksIsFoundAsCompletionWritesIt)
{
    const QString out = console("get 1 hq\t\n"            // completed: "Hq  Offset "
                                "set 1 hq\t 80\n"         // its value after one blank more
                                "get 1 kq  offsets \n");  // blanks typed without care
    EXPECT_FALSE(out.contains(QStringLiteral("Choose item number"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("not found"))) << out.toStdString();
    const QStringList lines = out.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("13   : Hq  Offset                :         10 :       0x0A : ")))
        << out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Success] write Hq  Offset  80 OK"))) << out.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("14   : Kq Offsets                :         11 :       0x0B : ")))
        << out.toStdString();
    EXPECT_EQ(writes(), QByteArrayList{"2.0 1 WRITE 0D 00 50"});
}

class OpenFailures : public OnSimulatedDevices
{
protected:
    OpenFailures()
        : OnSimulatedDevices({}, {QStringLiteral("id=1,model=1020")})
    {
    }
};

// An open that fails says why, in the console's line and in the record: a
// user tells a port another program holds from a misspelt name or a file.
TEST_F(OpenFailures, SayTheSystemsReasonInBothFrontEnds)
{
    const QString cli = qEnvironmentVariable("ZEPHLET_CLI");
    const QByteArray port = sim_.portName().toUtf8();
    // Another program holds the simulated port: a console that opened it.
    ChildProcess holder(cli, {});
    holder.write("open " + port + " 57600\n");
    ASSERT_TRUE(holder.waitForOutput("Port opened successfully")) << holder.out().toStdString();

    const struct
    {
        QByteArray name;
        QByteArray reason;
    } cases[] = {
        {"/dev/zephlet-no-such-port", "No such file or directory"},
        {folder_.write(QStringLiteral("a-file"), "not a port").toUtf8(), "not a serial port"},
        {port, "Device or resource busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const ProgramResult console = runProgram(cli, {}, "open " + c.name + " 57600\n");
        EXPECT_TRUE(console.out.contains(">>> open " + c.name + " 57600\n[Error] Failed to open port: " + c.reason
                                         + "\n>>> "))
            << console.out.toStdString();

        const ProgramResult script = runProgram(cli, {"--json", "-e", "open " + c.name + " 57600"});
        EXPECT_EQ(script.exitCode, 1);
        const QJsonObject error = QJsonDocument::fromJson(script.out).object().value("error").toObject();
        EXPECT_EQ(error.value("code").toString(), "port_open_failed") << script.out.toStdString();
        EXPECT_EQ(error.value("message").toString(), "Failed to open port " + c.name + ": " + c.reason);
        EXPECT_EQ(error.value("details").toObject().value("reason").toString(), c.reason);
    }
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
}

} // namespace
