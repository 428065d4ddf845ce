// The CSV graph log over a synthetic stream of multi-graph reads (its header
// and rows byte for byte, with and without the device's tick), the refusals
// of its start, and multi-aging with the multi-graph and the log started
// through QvxControl on the simulated bus.
#include "ControlOnBus.h"

#include "comm/CommResult.h"
#include "comm/QvxModbus.h"
#include "comm/QvxPort.h"
#include "control/MultiAgingFeatures.h"
#include "device/QvxControlItem.h"
#include "platform/FileName.h"
#include "platform/Folder.h"
#include "tests/sim/SimModbus.h"
#include "tests/support/CaseTable.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/QtPrinters.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QvxControlItem makeItem(const QString &name, quint16 address, quint16 length, quint32 sign = 0,
                        const QString &max = QString())
{
    QvxControlItem item;
    item.name = name;
    item.address = address;
    item.length = length;
    item.sign = sign;
    item.max = max;
    return item;
}

QByteArray le(qint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

qvx::MultiGraphReadResult reply(int id, int address, const QByteArray &data)
{
    return {uchar(id), ushort(address), ushort(data.size()), data, 0, COMM_OK};
}

// The result of a servo that gave no reply to the read.
qvx::MultiGraphReadResult silent(int id, int address, int length)
{
    return {uchar(id), ushort(address), ushort(length), QByteArray(), 0, COMM_RX_TIMEOUT};
}

// The log of a feature set whose slots the test builds itself; nothing of it touches a bus.
struct LogOnly
{
    QTemporaryDir dir;
    QvxPort transport{false};
    MultiAgingFeatures features{transport, [](uchar) { return std::nullopt; }};
    std::deque<QvxControlItem> items; // the slots point at these

    LogOnly() { features.folder = dir.path(); }

    void addSlot(int id, const QvxControlItem &item, const QString &color, int yAxis,
                 const QString &modelName = QStringLiteral("AR-240"))
    {
        items.push_back(item);
        features.graphSlots.append({&items.back(), color, yAxis, id, modelName, 1020, 53, item.name});
    }

    QString fileText() const
    {
        const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files);
        if (files.size() != 1)
            return QStringLiteral("<%1 files>").arg(files.size());
        QFile file(dir.filePath(files.first()));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<unreadable>");
        return QString::fromUtf8(file.readAll());
    }

    QString fileName() const { return QDir(dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files).value(0); }
};

// The records of `text` as an RFC 4180 reader takes them, a line ending in
// CR LF or LF; nothing when the text breaks the format: a quote inside a field
// that does not begin with one, text after a closing quote, a carriage return
// alone outside quotes, or a quote left open.
std::optional<QList<QStringList>> readCsv(const QString &text)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool inQuotes = false;
    bool closed = false; // the field was quoted and its quotes are closed
    const auto at = [&text](qsizetype i) { return i < text.size() ? text.at(i) : QChar(); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            if (c != QLatin1Char('"')) {
                field += c;
            } else if (at(i + 1) == QLatin1Char('"')) {
                field += text.at(++i);
            } else {
                inQuotes = false;
                closed = true;
            }
        } else if (c == QLatin1Char(',') || c == QLatin1Char('\n')
                   || (c == QLatin1Char('\r') && at(i + 1) == QLatin1Char('\n'))) {
            record << field;
            field.clear();
            closed = false;
            if (c == QLatin1Char(','))
                continue;
            i += c == QLatin1Char('\r') ? 1 : 0;
            records << record;
            record.clear();
        } else if (closed || c == QLatin1Char('\r') || (c == QLatin1Char('"') && !field.isEmpty())) {
            return std::nullopt;
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
        } else {
            field += c;
        }
    }
    if (inQuotes)
        return std::nullopt;
    if (!field.isEmpty() || closed || !record.isEmpty())
        records << (record << field);
    return records;
}

} // namespace

TEST(GraphLog, RowsOfASampleStreamTimedByTheReads)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("Present Position"), 132, 4, 2147483648u), QStringLiteral("ff0000"), 1);
    log.addSlot(2, makeItem(QStringLiteral("Present Current"), 126, 2, 32768), QStringLiteral("00ff00"), 2);
    log.features.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(log.features.startLogging());
    EXPECT_TRUE(log.features.loggingTimer->isActive());
    EXPECT_EQ(log.features.loggingTimer->interval(), 100000);
    MultiAgingFeatures &f = log.features;

    f.onLoggingTimer(); // no sample yet: no row
    f.onMultiGraphReadCompleted(0, {reply(2, 126, le(-5, 2)), reply(1, 132, le(100, 4))}, 1000);
    f.onMultiGraphReadCompleted(0, {reply(1, 132, le(300, 4)), reply(2, 126, le(7, 2))}, 1010);
    f.onLoggingTimer();
    f.onLoggingTimer(); // nothing new: no row, never a sentinel
    // A read no servo answered adds nothing; one that servo 2 did not answer
    // keeps servo 1's value, and servo 2's cells are empty.
    f.onMultiGraphReadCompleted(COMM_RX_TIMEOUT, {silent(1, 132, 4), silent(2, 126, 2)}, 1020);
    f.onLoggingTimer();
    f.onMultiGraphReadCompleted(COMM_RX_TIMEOUT, {reply(1, 130, le(0, 2) + le(-2, 4)), silent(2, 126, 2)}, 1025);
    f.onLoggingTimer();
    f.stopLogging();
    f.logging.log(QStringLiteral("stray")); // after the stop: not written
    EXPECT_FALSE(f.loggingTimer->isActive());
    EXPECT_EQ(log.fileText(),
              "Quorvex Graph,3\n"
              "ItemCount,2\n"
              "1,1020,AR-240,Present Position,ff0000,1\n"
              "2,1020,AR-240,Present Current,00ff00,2\n"
              "Time[ms],[1]Present Position,[2]Present Current,"
              "[1]Present Position(min),[1]Present Position(max),[1]Present Position(avg),"
              "[2]Present Current(min),[2]Present Current(max),[2]Present Current(avg)\n"
              "10,300,7,100,300,200,-5,7,1\n"
              "25,-2,,-2,-2,-2,,,\n");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}_\\d{6}_\\[1,2\\]AR-240_log\\.csv$"))
                    .match(log.fileName())
                    .hasMatch())
        << log.fileName().toStdString();
    EXPECT_EQ(QString::fromUtf8(out.take()),
              QStringLiteral("[INFO] Logging : %1/%2\nLogging started, interval: 100000[ms]\n")
                  .arg(log.dir.path(), log.fileName()));
    // Only the latest sample is kept, however long the run.
    EXPECT_EQ(f.samplesStored, 3u);
    ASSERT_TRUE(f.latestSample.has_value());
    EXPECT_EQ(f.latestSample->time, 25);
}

TEST(GraphLog, TheDeviceTickTimesTheRowsAndHasNoStatistics)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("Realtime Tick"), 120, 2, 0, QStringLiteral("32767")), QString(), 0);
    log.addSlot(1, makeItem(QStringLiteral("Present Position"), 132, 4, 2147483648u), QStringLiteral("ff0000"), 1);
    // A graph item that names the tick itself, with no servo: named by the
    // item alone, and no read brings it a value.
    log.addSlot(-1, makeItem(QStringLiteral("Realtime Tick"), 120, 2), QStringLiteral("0000ff"), 2);
    MultiAgingFeatures &f = log.features;
    f.useRealtimeTick = true;
    f.tickWrap = 32767;
    f.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(f.startLogging());
    const auto read = [&](int tick, int position, qlonglong at) {
        f.onMultiGraphReadCompleted(0, {reply(1, 120, le(tick, 2) + QByteArray(10, '\0') + le(position, 4))}, at);
    };
    read(32760, 100, 5000); // the first sample is time 0
    f.onLoggingTimer();
    read(5, 200, 9999);  // the tick wrapped: 5 - 32760 + 32767 = 12 ms later
    read(30, 250, 9999); // 25 ms more
    f.onLoggingTimer();
    f.stopLogging();
    EXPECT_EQ(log.fileText(),
              "Quorvex Graph,3\n"
              "ItemCount,3\n"
              "1,1020,AR-240,Realtime Tick,,0\n"
              "1,1020,AR-240,Present Position,ff0000,1\n"
              "-1,1020,AR-240,Realtime Tick,0000ff,2\n"
              "Time[ms],[1]Realtime Tick,[1]Present Position,Realtime Tick,"
              "[1]Present Position(min),[1]Present Position(max),[1]Present Position(avg)\n"
              "0,32760,100,,100,100,100\n"
              "37,30,250,,200,250,225\n");
    EXPECT_EQ(f.elapsedTicks, 37);
}

// While the servo with the device's tick gives no reply, the reads' own times
// time the samples, so that no other servo's value is lost; the device's tick
// times them again from the second sample on that has it.
TEST(GraphLog, ASampleWithoutTheDeviceTickIsTimedByItsRead)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("Realtime Tick"), 120, 2, 0, QStringLiteral("32767")), QString(), 0);
    log.addSlot(2, makeItem(QStringLiteral("Present Position"), 132, 4, 2147483648u), QStringLiteral("ff0000"), 1);
    MultiAgingFeatures &f = log.features;
    f.useRealtimeTick = true;
    f.tickWrap = 32767;
    f.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(f.startLogging());
    const auto read = [&](std::optional<int> tick, int position, qlonglong at) {
        f.onMultiGraphReadCompleted(
            tick ? COMM_OK : COMM_RX_TIMEOUT,
            {tick ? reply(1, 120, le(*tick, 2)) : silent(1, 120, 2), reply(2, 132, le(position, 4))}, at);
        f.onLoggingTimer();
    };
    read(100, 10, 5000);          // time 0
    read(std::nullopt, 11, 5020); // the tick's servo silent: 20 ms by the reads
    read(std::nullopt, 12, 5045); // 25 more
    read(150, 13, 5065);          // its tick is back: 20 more by the reads
    read(180, 14, 5080);          // 30 more by the device's tick
    f.stopLogging();
    EXPECT_EQ(log.fileText().split('\n').mid(5),
              (QStringList{"0,100,10,10,10,10", "20,,11,11,11,11", "45,,12,12,12,12", "65,150,13,13,13,13",
                           "95,180,14,14,14,14", ""}));
}

// A value the servo refused, or whose bytes its reply did not carry, is a
// missing sample: an empty cell, left out of the statistics.
TEST(GraphLog, ARefusedOrShortReadIsAMissingSampleNotAZero)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("Present Position"), 132, 4, 2147483648u), QStringLiteral("ff0000"), 1);
    log.addSlot(2, makeItem(QStringLiteral("Present Current"), 126, 2, 32768), QStringLiteral("00ff00"), 2);
    MultiAgingFeatures &f = log.features;
    f.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(f.startLogging());
    const qvx::MultiGraphReadResult refused{1, 132, 4, QByteArray(), 0x07}; // error 7, no data
    f.onMultiGraphReadCompleted(0, {reply(1, 132, le(100, 4)), reply(2, 126, le(5, 2))}, 1000);
    f.onMultiGraphReadCompleted(0, {refused, reply(2, 126, le(7, 2))}, 1010);
    f.onMultiGraphReadCompleted(0, {reply(1, 132, le(300, 4)), reply(2, 126, le(9, 1))}, 1020); // one byte of two
    f.onLoggingTimer();
    f.onMultiGraphReadCompleted(0, {refused, reply(2, 120, le(1, 2))}, 1030); // the item lies beyond the reply
    f.onLoggingTimer();
    f.stopLogging();
    const QStringList rows = log.fileText().split('\n').mid(5);
    EXPECT_EQ(rows, (QStringList{"20,300,,100,300,200,5,7,6", "30,,,,,,,,", ""}));
}

namespace {

// Three protocol 2.0 servos (IDs 1 to 3) graphed by their positions through
// the serial transport on the simulated bus. The test reads and writes the
// rows itself: each read, then one row, so that a read the log keeps is one
// row. Read n finds 1000 * ID + n in every servo, so a row shows where each
// of its values came from.
struct ThreeServoGraph
{
    static constexpr int kServos = 3;
    sim::SimBus bus;
    QTemporaryDir dir;
    QvxPort port{false};
    MultiAgingFeatures features{port, [](uchar) { return std::nullopt; }};
    std::deque<QvxControlItem> items; // the slots point at these
    qvx::MultiGraphReadParams params;
    int reads = 0;
    QList<int> rowReads; // the read of each row written

    explicit ThreeServoGraph(int latencyMs)
    {
        for (quint8 id = 1; id <= kServos; ++id) {
            bus.addDevice(sim::Device::protocol2(id, 1020, 53));
            items.push_back(makeItem(QStringLiteral("Present Position"), 132, 4));
            features.graphSlots.append({&items.back(), QStringLiteral("ff0000"), 1, id, QStringLiteral("AR-240"),
                                        1020, 53, QStringLiteral("Present Position")});
            params[id] = qvx::MultiGraphReadParam{id, 132, 135, 4};
        }
        features.folder = dir.path();
        features.config.loggingInterval = 100000; // the test writes the rows
        port.setTimeout(latencyMs);
    }

    bool start(bool fast)
    {
        if (!bus.isOpen() || !port.open(bus.portName(), 1000000))
            return false;
        port.startMultiGraph(params, 20, fast);
        port.stopMultiGraph(); // the test reads
        OutputCapture out;
        return features.startLogging();
    }

    static QString value(int id, int read) { return QString::number(1000 * id + read); }

    // One read, then one row.
    void readAndLog()
    {
        ++reads;
        for (quint8 id = 1; id <= kServos; ++id)
            bus.setMemory(id, 132, le(value(id, reads).toInt(), 4));
        port.readMultiGraph(params);
        if (features.sampleCount > 0)
            rowReads << reads; // the read is kept: the row comes
        features.onLoggingTimer();
    }

    // The value cells of every row written.
    QList<QStringList> rows() const
    {
        QFile file(features.logging.path());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> out;
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines.mid(2 + kServos + 1))
            out << line.split(',').mid(1, kServos);
        return out;
    }
};

struct SilentServo
{
    const char *what;
    bool fast;
    int id;        // 1: the first servo of the read, 3: the last
    int from;      // the first read it does not answer (1: from the start)
    bool damaged;  // it answers, with a damaged reply, instead of keeping silent
    bool chained;  // the fast read's chain ends at it: the servos after it give nothing either
};

void PrintTo(const SilentServo &c, std::ostream *os)
{
    *os << c.what;
}

class SilentServoInTheGraph : public ::testing::TestWithParam<SilentServo>
{
};

} // namespace

// A servo that does not answer gives empty cells; every servo that answered
// the read has its value in that read's row.
TEST_P(SilentServoInTheGraph, TheOtherServosRowsAreAllLogged)
{
    const SilentServo &c = GetParam();
    constexpr int kReads = 3;
    ThreeServoGraph graph(sim::kReplySlackMs);
    ASSERT_TRUE(graph.start(c.fast));
    for (int n = 1; n <= kReads; ++n) {
        if (n == c.from) {
            sim::Faults fault;
            fault.silent = !c.damaged;
            fault.corruptChecksum = c.damaged;
            graph.bus.setFaults(quint8(c.id), fault);
        }
        graph.readAndLog();
    }
    QList<QStringList> expected;
    for (int n = 1; n <= kReads; ++n) {
        QStringList cells;
        for (int id = 1; id <= ThreeServoGraph::kServos; ++id) {
            const bool out = n >= c.from && (id == c.id || (c.chained && id > c.id));
            cells << (out ? QString() : ThreeServoGraph::value(id, n));
        }
        if (cells != QStringList(ThreeServoGraph::kServos, QString()))
            expected << cells; // a read no servo answered adds no row
    }
    EXPECT_EQ(graph.rows(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SilentServoInTheGraph,
    ::testing::Values(
        SilentServo{"bulk read, the first servo silent from the start", false, 1, 1, false, false},
        SilentServo{"bulk read, the last servo silent from the start", false, 3, 1, false, false},
        SilentServo{"bulk read, the first servo dies mid-run", false, 1, 2, false, false},
        SilentServo{"bulk read, the last servo dies mid-run", false, 3, 2, false, false},
        SilentServo{"bulk read, the first servo's replies damaged", false, 1, 2, true, false},
        SilentServo{"bulk read, the last servo's replies damaged", false, 3, 2, true, false},
        SilentServo{"fast bulk read, the first servo silent from the start: the chain ends at it", true, 1, 1, false,
                    true},
        SilentServo{"fast bulk read, the last servo silent from the start", true, 3, 1, false, true},
        SilentServo{"fast bulk read, the first servo dies mid-run: the chain ends at it", true, 1, 2, false, true},
        SilentServo{"fast bulk read, the last servo dies mid-run", true, 3, 2, false, true}),
    CaseNamedByWhat());

// Servo 3's reply to the first read comes long after its window, holding the
// replies after it back; they come in a burst, answering several reads at
// once. Each row holds values of its own read only; a servo whose answer to
// it did not come is an empty cell, never another read's value.
TEST(GraphLog, NoRowMixesReadsAfterABurstOfLateReplies)
{
    ThreeServoGraph graph(150); // a window of some 185 ms at 1 Mbaud
    ASSERT_TRUE(graph.start(false));
    sim::Faults late;
    late.delayMs = 600;
    graph.bus.setFaults(3, late);
    graph.readAndLog(); // its reply is late, and holds back the replies to the next reads
    graph.bus.setFaults(3, sim::Faults());
    // Reads until one after the burst has every servo's value (at most 40).
    const auto whole = [](const QStringList &cells) { return !cells.contains(QString()); };
    do {
        graph.readAndLog();
    } while (graph.reads < 40 && (graph.reads < 5 || graph.rows().isEmpty() || !whole(graph.rows().last())));
    const QList<QStringList> rows = graph.rows();
    ASSERT_EQ(rows.size(), graph.rowReads.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const int read = graph.rowReads.at(i);
        for (int id = 1; id <= ThreeServoGraph::kServos; ++id) {
            const QString &cell = rows.at(i).at(id - 1);
            EXPECT_TRUE(cell.isEmpty() || cell == ThreeServoGraph::value(id, read))
                << "read " << read << ", servo " << id << ": " << cell.toStdString();
        }
    }
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(whole(rows.last())) << "the servos answer whole reads again";
}

namespace {

struct UserText
{
    const char *what;
    QString name;
    QString color;
    // The two as the slot's line in the header has them.
    QString nameWritten;
    QString colorWritten;
};

void PrintTo(const UserText &c, std::ostream *os)
{
    *os << c.what;
}

class GraphLogText : public ::testing::TestWithParam<UserText>
{
};

} // namespace

// A colour or item name is written as its user gave it, yet stays one field:
// an RFC 4180 reader gets back every header line, the column names and the row.
TEST_P(GraphLogText, ReadsBackAsOneFieldWhateverItHolds)
{
    const UserText &c = GetParam();
    LogOnly log;
    log.addSlot(1, makeItem(c.name, 126, 2), c.color, 1);
    MultiAgingFeatures &f = log.features;
    f.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(f.startLogging());
    f.onMultiGraphReadCompleted(0, {reply(1, 126, le(5, 2))}, 1000);
    f.onLoggingTimer();
    f.stopLogging();

    const QString text = log.fileText();
    const QString slotLine = QStringLiteral("1,1020,AR-240,%1,%2,1").arg(c.nameWritten, c.colorWritten);
    EXPECT_EQ(text.section(QLatin1Char('\n'), 0, 2 + slotLine.count(QLatin1Char('\n'))),
              QStringLiteral("Quorvex Graph,3\nItemCount,1\n") + slotLine);
    const std::optional<QList<QStringList>> records = readCsv(text);
    ASSERT_TRUE(records.has_value()) << text.toStdString();
    const QString column = QStringLiteral("[1]") + c.name;
    EXPECT_EQ(*records, (QList<QStringList>{
                            {QStringLiteral("Quorvex Graph"), QStringLiteral("3")},
                            {QStringLiteral("ItemCount"), QStringLiteral("1")},
                            {QStringLiteral("1"), QStringLiteral("1020"), QStringLiteral("AR-240"), c.name, c.color,
                             QStringLiteral("1")},
                            {QStringLiteral("Time[ms]"), column, column + QStringLiteral("(min)"),
                             column + QStringLiteral("(max)"), column + QStringLiteral("(avg)")},
                            {QStringLiteral("0"), QStringLiteral("5"), QStringLiteral("5"), QStringLiteral("5"),
                             QStringLiteral("5")},
                        }))
        << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, GraphLogText,
    ::testing::Values(
        UserText{"plain texts stay as they are", QStringLiteral("Present Current"), QStringLiteral("00ff00"),
                 QStringLiteral("Present Current"), QStringLiteral("00ff00")},
        UserText{"a colour beginning with a quote", QStringLiteral("Present Current"), QStringLiteral("\"red"),
                 QStringLiteral("Present Current"), QStringLiteral("\"\"\"red\"")},
        UserText{"a colour with a comma", QStringLiteral("Present Current"), QStringLiteral("red,green"),
                 QStringLiteral("Present Current"), QStringLiteral("\"red,green\"")},
        UserText{"a colour with a line break and a header after it", QStringLiteral("Present Current"),
                 QStringLiteral("red\nTime[ms],x"), QStringLiteral("Present Current"),
                 QStringLiteral("\"red\nTime[ms],x\"")},
        UserText{"a colour with a carriage return", QStringLiteral("Present Current"), QStringLiteral("red\r"),
                 QStringLiteral("Present Current"), QStringLiteral("\"red\r\"")},
        UserText{"an item name with quotes", QStringLiteral("Goal \"A\""), QStringLiteral("00ff00"),
                 QStringLiteral("\"Goal \"\"A\"\"\""), QStringLiteral("00ff00")},
        UserText{"an item name with a comma", QStringLiteral("Goal, Present"), QStringLiteral("00ff00"),
                 QStringLiteral("\"Goal, Present\""), QStringLiteral("00ff00")},
        UserText{"an item name with a line break", QStringLiteral("Goal\r\nPresent"), QStringLiteral("00ff00"),
                 QStringLiteral("\"Goal\r\nPresent\""), QStringLiteral("00ff00")},
        UserText{"both with all of them", QStringLiteral("\"a,\nb\""), QStringLiteral(",\"\r\n"),
                 QStringLiteral("\"\"\"a,\nb\"\"\""), QStringLiteral("\",\"\"\r\n\"")}),
    CaseNamedByWhat());

// The model name in the log's file name comes from a description file: the
// log lands in its folder under one name, whatever the name holds, and the
// header keeps the name as it was.
TEST(GraphLog, TheModelNameStaysWithinTheLogsOwnName)
{
    const struct
    {
        const char *what;
        QString model;
        QString inFileName;
    } cases[] = {
        {"a plain name", QStringLiteral("AR-240"), QStringLiteral("AR-240")},
        {"a folder separator", QStringLiteral("AR/240"), QStringLiteral("AR_240")},
        {"a way out of the folder", QStringLiteral("/../../AR-240"), QStringLiteral("_.._.._AR-240")},
        {"a line break and a NUL", QStringLiteral("AR\n240") + QChar(u'\0'), QStringLiteral("AR_240_")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogOnly log;
        log.addSlot(1, makeItem(QStringLiteral("LED"), 65, 1), QStringLiteral("00ff00"), 1, c.model);
        log.features.config.loggingInterval = 100000;
        OutputCapture out;
        ASSERT_TRUE(log.features.startLogging()) << out.take().toStdString();
        log.features.stopLogging();
        EXPECT_EQ(QDir(log.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
        const QString name = log.fileName();
        EXPECT_TRUE(name.endsWith(QStringLiteral("_[1]") + c.inFileName + QStringLiteral("_log.csv")))
            << name.toStdString();
        EXPECT_TRUE(log.fileText().contains(QStringLiteral(",1020,")));
    }
}

TEST(GraphLog, StartsWithoutSlotsOrWithoutAFileAreRefused)
{
    LogOnly log;
    OutputCapture out;
    EXPECT_FALSE(log.features.startLogging());
    EXPECT_EQ(QString::fromUtf8(out.take()), QStringLiteral("[Error] No graph items\n"));
    EXPECT_FALSE(log.features.loggingTimer->isActive());

    log.addSlot(3, makeItem(QStringLiteral("LED"), 65, 1), QString(), 0);
    log.features.folder = log.dir.filePath(QStringLiteral("no-such-folder"));
    EXPECT_FALSE(log.features.startLogging());
    const QString text = QString::fromUtf8(out.take());
    const QString path = log.features.folder + QLatin1Char('/');
    EXPECT_TRUE(text.startsWith(QStringLiteral("[INFO] Logging : ") + path)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n[Error] Failed to open log file: ") + path)) << text.toStdString();
    EXPECT_FALSE(log.features.loggingTimer->isActive());
    log.features.onMultiGraphReadCompleted(0, {reply(3, 65, le(1, 1))}, 1);
    log.features.onLoggingTimer(); // nowhere to write: nothing happens
    EXPECT_FALSE(QDir(log.features.folder).exists());
}

namespace {

// Opens the FIFO at `path` for reading should a writer still wait on it after
// `ms`, so that a test of code that would block on it ends (and fails).
class FifoRescue
{
public:
    FifoRescue(const QString &path, int ms)
        : thread_([this, name = QFile::encodeName(path), ms] {
            QElapsedTimer waited;
            waited.start();
            while (!done_ && waited.elapsed() < ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done_)
                return;
            rescued_ = true;
            const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
            while (!done_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fd >= 0)
                ::close(fd);
        })
    {
    }
    ~FifoRescue()
    {
        done_ = true;
        thread_.join();
    }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;
    bool rescued() const { return rescued_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> rescued_{false};
    std::thread thread_;
};

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

// A log is a new file: whatever is at its name already is never opened,
// written, followed or waited on; the log takes the next free name.
TEST(LogFile, NeverOpensWhatIsAtItsName)
{
    const struct
    {
        const char *what;
        std::function<void(const QDir &)> arrange;
        QString writtenAs;
        std::function<void(const QDir &)> check; // what was there is as it was
    } cases[] = {
        {"nothing", [](const QDir &) {}, QStringLiteral("log.csv"), [](const QDir &) {}},
        {"a file",
         [](const QDir &d) {
             QFile f(d.filePath(QStringLiteral("log.csv")));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("keep me\n");
         },
         QStringLiteral("log_2.csv"),
         [](const QDir &d) { EXPECT_EQ(contents(d.filePath(QStringLiteral("log.csv"))), "keep me\n"); }},
        {"a link to a file",
         [](const QDir &d) {
             QFile f(d.filePath(QStringLiteral("other.txt")));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("keep me\n");
             ASSERT_TRUE(QFile::link(d.filePath(QStringLiteral("other.txt")), d.filePath(QStringLiteral("log.csv"))));
         },
         QStringLiteral("log_2.csv"),
         [](const QDir &d) {
             EXPECT_EQ(contents(d.filePath(QStringLiteral("other.txt"))), "keep me\n");
             EXPECT_TRUE(QFileInfo(d.filePath(QStringLiteral("log.csv"))).isSymLink());
         }},
        {"a link to nothing",
         [](const QDir &d) {
             ASSERT_TRUE(QFile::link(d.filePath(QStringLiteral("missing.txt")), d.filePath(QStringLiteral("log.csv"))));
         },
         QStringLiteral("log_2.csv"),
         [](const QDir &d) { EXPECT_FALSE(QFileInfo::exists(d.filePath(QStringLiteral("missing.txt")))); }},
        {"a FIFO",
         [](const QDir &d) { ASSERT_EQ(::mkfifo(QFile::encodeName(d.filePath(QStringLiteral("log.csv"))).constData(), 0600), 0); },
         QStringLiteral("log_2.csv"), [](const QDir &) {}},
        {"a folder", [](const QDir &d) { ASSERT_TRUE(d.mkdir(QStringLiteral("log.csv"))); },
         QStringLiteral("log_2.csv"), [](const QDir &) {}},
        {"files at the name and the next",
         [](const QDir &d) {
             for (const char *name : {"log.csv", "log_2.csv"}) {
                 QFile f(d.filePath(QLatin1String(name)));
                 ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                 f.write(name);
             }
         },
         QStringLiteral("log_3.csv"),
         [](const QDir &d) { EXPECT_EQ(contents(d.filePath(QStringLiteral("log_2.csv"))), "log_2.csv"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QDir d(dir.path());
        c.arrange(d);
        const QString path = d.filePath(QStringLiteral("log.csv"));
        const FifoRescue rescue(path, 10000);
        Logging log;
        ASSERT_TRUE(log.start(path)) << log.errorString().toStdString();
        EXPECT_FALSE(rescue.rescued()) << "the start waited on the FIFO";
        EXPECT_EQ(log.path(), d.filePath(c.writtenAs));
        EXPECT_TRUE(log.log(QStringLiteral("row")));
        log.stop();
        EXPECT_EQ(contents(d.filePath(c.writtenAs)), "row\n");
        c.check(d);
    }
}

TEST(LogFile, RefusesWhenEveryNameIsTaken)
{
    QTemporaryDir dir;
    const QDir d(dir.path());
    for (int n = 1; n <= Logging::kMaxNames; ++n) {
        QFile f(d.filePath(n == 1 ? QStringLiteral("log.csv") : QStringLiteral("log_%1.csv").arg(n)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    Logging log;
    EXPECT_FALSE(log.start(d.filePath(QStringLiteral("log.csv"))));
    EXPECT_EQ(log.errorString(), QStringLiteral("every name up to %1 is taken")
                                     .arg(d.filePath(QStringLiteral("log_%1.csv").arg(Logging::kMaxNames))));
    EXPECT_FALSE(log.log(QStringLiteral("row")));
    EXPECT_EQ(d.entryList(QDir::Files).size(), Logging::kMaxNames);
}

// A stop and a start within the same second (the time in the name is to the
// second) give two logs; the first keeps its rows.
TEST(GraphLog, TwoStartsWithinOneSecondGiveTwoLogs)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("LED"), 65, 1), QString(), 0);
    MultiAgingFeatures &f = log.features;
    f.config.loggingInterval = 100000;
    QString text;
    // Both starts must fall in one second: on a slow machine, again until they do.
    for (int attempt = 0; attempt < 20; ++attempt) {
        for (const QString &name : QDir(log.dir.path()).entryList(QDir::Files))
            QFile::remove(log.dir.filePath(name));
        OutputCapture out;
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(f.startLogging());
        f.onMultiGraphReadCompleted(0, {reply(1, 65, le(7, 1))}, 1000);
        f.onLoggingTimer();
        f.stopLogging();
        ASSERT_TRUE(f.startLogging());
        f.stopLogging();
        text = QString::fromUtf8(out.take());
        if (QDateTime::currentSecsSinceEpoch() == second)
            break;
    }
    const QStringList files = QDir(log.dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2) << text.toStdString();
    EXPECT_TRUE(files.at(1).endsWith(QStringLiteral("_log_2.csv"))) << files.at(1).toStdString();
    const QString first = log.dir.filePath(files.at(0));
    const QString second = log.dir.filePath(files.at(1));
    EXPECT_TRUE(contents(first).endsWith("\n0,7,7,7,7\n")) << contents(first).toStdString();
    EXPECT_EQ(text, QStringLiteral("[INFO] Logging : %1\nLogging started, interval: 100000[ms]\n"
                                   "[INFO] Logging : %2\nLogging started, interval: 100000[ms]\n")
                        .arg(first, second));
}

// Rows written into a file no longer in its folder would be lost, unseen.
TEST(GraphLog, TheLogFolderRemovedMidRunStopsTheLog)
{
    LogOnly log;
    log.addSlot(1, makeItem(QStringLiteral("LED"), 65, 1), QString(), 0);
    MultiAgingFeatures &f = log.features;
    f.folder = log.dir.filePath(QStringLiteral("aging"));
    ASSERT_TRUE(QDir(log.dir.path()).mkdir(QStringLiteral("aging")));
    f.config.loggingInterval = 100000;
    OutputCapture out;
    ASSERT_TRUE(f.startLogging());
    f.onMultiGraphReadCompleted(0, {reply(1, 65, le(7, 1))}, 1000);
    f.onLoggingTimer();
    const QString path = f.logging.path();
    out.take();
    ASSERT_TRUE(QDir(f.folder).removeRecursively());
    f.onMultiGraphReadCompleted(0, {reply(1, 65, le(8, 1))}, 1020);
    f.onLoggingTimer();
    EXPECT_EQ(QString::fromUtf8(out.take()),
              QStringLiteral("[Error] Logging stopped: cannot write %1: the file was removed or moved\n").arg(path));
    EXPECT_FALSE(f.loggingTimer->isActive());
}

// A working folder whose path is not UTF-8 (a folder copied from another
// system, named in Latin-1) takes the log in its "aging" folder all the same,
// and the path is shown with that byte escaped.
TEST(GraphLog, TheLogGoesIntoAWorkingFolderWhosePathIsNotUtf8)
{
    QTemporaryDir base;
    const QByteArray canonical = QFile::encodeName(QDir(base.path()).canonicalPath());
    const QByteArray work = canonical + "/w\xfe";
    const QByteArray aging = work + "/aging";
    // Qt's removal of the temporary folder would not see the names.
    const auto cleanup = qScopeGuard([&] {
        QStringList names;
        QString error;
        if (platform::folderEntries(platform::decodeFileName(aging), names, error)) {
            for (const QString &name : names)
                ::unlink((aging + '/' + platform::encodeFileName(name)).constData());
        }
        ::rmdir(aging.constData());
        ::rmdir(work.constData());
    });
    ASSERT_EQ(::mkdir(work.constData(), 0700), 0);
    ASSERT_EQ(::mkdir(aging.constData(), 0700), 0);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(work.constData()), 0);
    QvxPort transport{false};
    MultiAgingFeatures f{transport, [](uchar) { return std::nullopt; }};
    ASSERT_EQ(::chdir(previous), 0);

    QvxControlItem led = makeItem(QStringLiteral("LED"), 65, 1);
    f.graphSlots.append({&led, QString(), 0, 1, QStringLiteral("AR-240"), 1020, 53, led.name});
    f.config.loggingInterval = 100000;
    OutputCapture out;
    const bool started = f.startLogging();
    f.stopLogging();
    const QByteArray printed = out.take();
    EXPECT_TRUE(started) << printed.toStdString();
    QStringList names;
    QString error;
    ASSERT_TRUE(platform::folderEntries(platform::decodeFileName(aging), names, error)) << error.toStdString();
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(platform::encodeFileName(f.logging.path()), aging + '/' + platform::encodeFileName(names.first()));
    EXPECT_TRUE(printed.startsWith("[INFO] Logging : " + canonical + "/w\\xFE/aging/" + names.first().toUtf8() + "\n"))
        << printed.toStdString();
}

// The Modbus transport has no bulk read: the multi-graph says it does not run
// there, instead of running without a sample.
TEST(GraphLog, TheMultiGraphSaysItDoesNotRunOverModbus)
{
    control_test::TestModel ts;
    QvxModbus modbus;
    MultiAgingFeatures f{modbus, [&ts](uchar) {
                             return std::optional<MultiAgingFeatures::Device>{
                                 {&ts.model(), control_test::kTestModelNumber, control_test::kTestFirmware}};
                         }};
    f.config.graphItems = {{QStringLiteral("ff0000"), 1, QStringLiteral("Present Position"), 1}};
    OutputCapture out;
    EXPECT_FALSE(f.startMultiGraph());
    EXPECT_TRUE(QString::fromUtf8(out.take())
                    .endsWith(QStringLiteral("[Error] Multi-graph not started: this link has no multi-graph read\n")));
    EXPECT_FALSE(modbus.multiGraphTimer->isActive());
}

// Nor has it a sync or bulk write: multi-aging says it does not start there,
// sends nothing to the servo, and starts neither the graph nor the log,
// instead of running without writing a step.
TEST(GraphLog, MultiAgingSaysItDoesNotRunOverModbus)
{
    control_test::TestModel ts;
    sim::ModbusServo servo(1, 256);
    ASSERT_TRUE(servo.isOpen());
    QvxModbus modbus;
    ASSERT_TRUE(modbus.open(servo.portName(), 115200));
    MultiAgingFeatures f{modbus, [&ts](uchar) {
                             return std::optional<MultiAgingFeatures::Device>{
                                 {&ts.model(), control_test::kTestModelNumber, control_test::kTestFirmware}};
                         }};
    f.config.multiAgingOption.mode = 1; // the TS-100's Present PWM and Goal PWM
    f.config.multiAgingOption.ids = {1};
    f.config.multiAgingOption.writeItems = {{0, 0, {10}}};
    f.config.multiAgingOption.preWrite = true;
    f.config.graphItems = {{QStringLiteral("ff0000"), 1, QStringLiteral("Present PWM"), 1}};
    OutputCapture out;
    f.startMultiAging();
    EXPECT_EQ(QString::fromUtf8(out.take()),
              QStringLiteral("Creating multi-aging data...\n"
                             "[Error] Multi-aging not started: protocol MODBUS has no sync or bulk write, so no step "
                             "could be written\n"));
    EXPECT_EQ(modbus.agingMode, 0);
    EXPECT_FALSE(modbus.multiAgingTimer->isActive());
    EXPECT_FALSE(f.loggingTimer->isActive());
    EXPECT_FALSE(servo.waitForRequests(1, 200));
}

namespace control_test {

// Multi-aging through QvxControl: an AR-240 at ID 2 beside the TS-100 at ID 1.
class MultiAgingOnBus : public ControlOnBus
{
protected:
    void SetUp() override
    {
        ControlOnBus::SetUp();
        QString error;
        const std::optional<sim::Device> ar240 = sim::builtInDevice(1020, 2, 53, &error);
        ASSERT_TRUE(ar240) << error.toStdString();
        bus_.addDevice(*ar240);
        ASSERT_TRUE(QDir::current().mkdir(QStringLiteral("aging")));
    }
    void TearDown() override { control_->multiAging().stopMultiAging(); }

    MultiAgingFeatures &features() { return control_->multiAging(); }
    // The log file (the one in the "aging" folder).
    static QString logPath()
    {
        const QStringList files = QDir(QStringLiteral("aging")).entryList({QStringLiteral("*.csv")}, QDir::Files);
        return files.size() == 1 ? QDir(QStringLiteral("aging")).absoluteFilePath(files.first()) : QString();
    }
};

TEST_F(MultiAgingOnBus, StartsTheAgingTheGraphAndTheLog)
{
    AgingConfig &config = features().config;
    config.multiAgingOption.ids = {2};
    config.multiAgingOption.writeItems = {{0, 0, {2048}}};
    config.loggingInterval = 40;
    for (int i = 0; i < 32; ++i)
        config.graphItems.append({QStringLiteral("ff0000"), 2, QStringLiteral("Present Position"), 1});
    config.graphItems.append({QString(), 2, QStringLiteral("No Such Item"), 1});
    features().startMultiAging();
    EXPECT_EQ(control_->transport()->agingMode, 2);
    EXPECT_TRUE(control_->transport()->multiGraphTimer->isActive());
    EXPECT_EQ(control_->transport()->multiGraphTimer->interval(), 10);
    ASSERT_EQ(features().graphSlots.size(), MultiAgingFeatures::kMaxSlots);
    EXPECT_EQ(features().graphSlots.first().itemName, QStringLiteral("Realtime Tick"));
    EXPECT_EQ(features().tickWrap, 32767);
    // One range covers the tick (120) and the position (132..135).
    ASSERT_EQ(features().multiGraphParams.size(), 1);
    EXPECT_EQ(features().multiGraphParams[2].startAddress, 120);
    EXPECT_EQ(features().multiGraphParams[2].length, 16);

    const QString text = out();
    const QString identity = QStringLiteral("[ID:002] AR-240, v53\n");
    EXPECT_TRUE(text.startsWith(QStringLiteral("Creating multi-aging data...\n") + identity
                                + QStringLiteral("Multi-aging started, mode: Position, interval: 20[ms]\n"
                                                 "Creating multi-graph data...\n")
                                + identity + QStringLiteral("Realtime Tick detected.\n")))
        << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("[WARN] At most 31 graph items are sampled: Present Position of ID 2 skipped\n")),
              2);
    EXPECT_TRUE(text.contains(QStringLiteral("Multi-graph started, interval: 10[ms]\n[INFO] Logging : ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("Logging started, interval: 40[ms]\n"))) << text.toStdString();

    // The engines and the logging timer run on this thread's event loop.
    const QStringList files = QDir(QStringLiteral("aging")).entryList({QStringLiteral("*.csv")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile file(QStringLiteral("aging/") + files.first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            lines += file.readAll().split('\n');
            return lines.count() > 2 + 2 + 31 + 1;
        },
        20000));
    EXPECT_EQ(lines.at(1), QByteArray("ItemCount,31"));
    EXPECT_EQ(lines.at(2), QByteArray("2,1020,AR-240,Realtime Tick,,0"));
    const QList<QByteArray> header = lines.at(2 + 31).split(',');
    EXPECT_EQ(header.size(), 1 + 31 + 30 * 3);
    features().stopMultiAging();
    EXPECT_EQ(control_->transport()->agingMode, 0);
    EXPECT_FALSE(control_->transport()->multiGraphTimer->isActive());
    EXPECT_FALSE(features().loggingTimer->isActive());
    EXPECT_GE(bus_.receivedCount(0x92), 1); // BULK_READ
    EXPECT_GE(bus_.receivedCount(0x83), 1); // SYNC_WRITE
}

TEST_F(MultiAgingOnBus, ServoWithoutABusWatchdogPreWritesAddressZero)
{
    AgingConfig &config = features().config;
    config.multiAgingOption.mode = 1; // the TS-100's Present PWM and Goal PWM
    config.multiAgingOption.ids = {kDevice};
    config.multiAgingOption.writeItems = {{0, 0, {10}}};
    config.multiAgingOption.preWrite = true;
    config.multiAgingOption.preWriteValue = 40;
    features().startMultiAging();
    EXPECT_EQ(control_->transport()->agingMode, 2);
    QStringList writes;
    for (const sim::Instruction &i : bus_.received()) {
        if (i.name() == QStringLiteral("WRITE"))
            writes << QString::fromLatin1(i.params.toHex(' '));
    }
    EXPECT_EQ(writes, (QStringList{"00 00 00", "00 00 02"}));
    // No graph items: the log does not start.
    EXPECT_TRUE(out().endsWith(QStringLiteral("[Error] No graph items\n")));
    EXPECT_FALSE(features().loggingTimer->isActive());
}

TEST_F(MultiAgingOnBus, UnknownModeOrSilentServoEndsTheStart)
{
    struct Case
    {
        const char *name;
        int mode;
        int id;
        QString error;
    };
    const Case cases[] = {
        {"mode 4", 4, 2, "[Error] Present item not found\n"},
        {"no goal item", 0, int(kDevice), "[Error] Goal item not found\n"},
        {"silent servo", 0, 9, "[Error] ID 9 : COMM_RX_TIMEOUT\n[Error] Multi-aging not started: ID 9 could not be identified\n"},
    };
    for (const Case &c : cases) {
        features().config.multiAgingOption.mode = c.mode;
        features().config.multiAgingOption.ids = {c.id};
        features().startMultiAging();
        EXPECT_EQ(control_->transport()->agingMode, 0) << c.name;
        const QString text = out();
        EXPECT_TRUE(text.contains(c.error)) << c.name << ": " << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Multi-aging started"))) << c.name;
    }
}

// A servo whose table ends before the graph's range refuses every read of it
// (error 7, no data): its cells stay empty, never a 0 the servo did not send.
TEST_F(MultiAgingOnBus, AServoRefusingTheReadGivesEmptyCellsOnTheBus)
{
    sim::Device shortTable = *bus_.device(kDevice);
    shortTable.table.truncate(120); // Present Position lies at 132
    bus_.addDevice(shortTable);
    AgingConfig &config = features().config;
    config.graphItems = {{QStringLiteral("ff0000"), kDevice, QStringLiteral("Present Position"), 1},
                         {QStringLiteral("00ff00"), 2, QStringLiteral("Present Position"), 1}};
    config.loggingInterval = 30;
    features().startMultiGraph();
    ASSERT_TRUE(features().startLogging());
    // Slots: the AR-240's tick, then the two positions; statistics for the positions.
    const QString path = logPath();
    QStringList rows;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QFile file(path);
            rows = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n').mid(6)
                                                   : QStringList();
            return rows.size() > 3;
        },
        20000))
        << "rows written: " << rows.join('\n').toStdString();
    features().stopMultiAging();
    for (const QString &row : rows.mid(0, rows.size() - 1)) {
        const QStringList cells = row.split(',');
        ASSERT_EQ(cells.size(), 1 + 3 + 2 * 3) << row.toStdString();
        EXPECT_EQ(cells.mid(2, 1), QStringList{QString()}) << "[1]Present Position: " << row.toStdString();
        EXPECT_EQ(cells.mid(4, 3), QStringList(3, QString())) << "its statistics: " << row.toStdString();
        for (const int i : {1, 3, 7, 8, 9})
            EXPECT_FALSE(cells.at(i).isEmpty()) << "cell " << i << " of the answering servo: " << row.toStdString();
    }
}

// A failed write (here a file that may grow no further, as on a full disk)
// stops the log with the file and the system's reason; the file keeps whole rows.
TEST_F(MultiAgingOnBus, AFailedWriteStopsTheLogAndLeavesWholeRows)
{
    AgingConfig &config = features().config;
    config.graphItems = {{QStringLiteral("ff0000"), 2, QStringLiteral("Present Position"), 1}};
    config.loggingInterval = 20;
    features().startMultiGraph();
    ASSERT_TRUE(features().startLogging());
    const QString path = logPath();
    const qint64 header = QFileInfo(path).size();
    out();
    {
        // Room for a row and part of the next: rows are some 30 bytes.
        const FileSizeLimit full(static_cast<rlim_t>(header + 45));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !features().loggingTimer->isActive(); }, 20000))
            << "the log went on writing";
    }
    EXPECT_EQ(out(), QStringLiteral("[Error] Logging stopped: cannot write %1: File too large\n").arg(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.endsWith('\n')) << text.toStdString();
    const QList<QByteArray> lines = text.split('\n');
    const qsizetype columns = lines.at(3).count(',');
    ASSERT_GE(lines.size(), 6) << "a row before the disk was full";
    for (const QByteArray &row : lines.mid(4, lines.size() - 5))
        EXPECT_EQ(row.count(','), columns) << row.toStdString();
    EXPECT_TRUE(control_->transport()->multiGraphTimer->isActive()) << "only the log stopped";
}

namespace {

struct StartCase
{
    const char *what;
    std::function<void(AgingConfig &, sim::SimBus &, QvxControl &)> arrange;
    bool multiAging; // start multi-aging (which starts the rest), else the multi-graph and the log
    QString error;   // the one error line (after `servoError`)
    QStringList started; // the start lines, in order
    QString servoError = {}; // the error line a servo's identification printed before it
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.what;
}

// Multi-aging of the AR-240 at ID 2, graphed by its position.
void agingOfServo2(AgingConfig &config, sim::SimBus &, QvxControl &)
{
    config.multiAgingOption.ids = {2};
    config.multiAgingOption.writeItems = {{0, 0, {2048}}};
    config.graphItems = {{QStringLiteral("ff0000"), 2, QStringLiteral("Present Position"), 1}};
    config.loggingInterval = 1000;
}

// The same, then `change` on its options.
std::function<void(AgingConfig &, sim::SimBus &, QvxControl &)> agingOfServo2With(
    std::function<void(AgingConfig &)> change)
{
    return [change](AgingConfig &config, sim::SimBus &bus, QvxControl &control) {
        agingOfServo2(config, bus, control);
        change(config);
    };
}

const QString kAgingStarted = QStringLiteral("Multi-aging started, mode: Position, interval: 20[ms]");
const QString kGraphStarted = QStringLiteral("Multi-graph started, interval: 10[ms]");
const QString kLogStarted = QStringLiteral("Logging started, interval: 1000[ms]");

} // namespace

class StartOutcome : public MultiAgingOnBus, public ::testing::WithParamInterface<StartCase>
{
};

// Each start line follows what the engine did; a start that did not happen
// says why, and what depends on it does not start either.
TEST_P(StartOutcome, StartLinesFollowTheEngines)
{
    const StartCase &c = GetParam();
    c.arrange(features().config, bus_, *control_);
    out();
    if (c.multiAging) {
        features().startMultiAging();
    } else {
        features().startMultiGraph();
        if (control_->transport()->multiGraphTimer->isActive())
            features().startLogging();
    }
    const QString text = out();
    QStringList started;
    QStringList errors;
    for (const QString &line : text.split('\n')) {
        if (line.contains(QStringLiteral(" started, ")))
            started << line;
        if (line.startsWith(QStringLiteral("[Error]")))
            errors << line;
    }
    EXPECT_EQ(started, c.started) << text.toStdString();
    QStringList expectedErrors;
    for (const QString &line : {c.servoError, c.error}) {
        if (!line.isEmpty())
            expectedErrors << line;
    }
    EXPECT_EQ(errors, expectedErrors) << text.toStdString();
    EXPECT_EQ(control_->transport()->agingMode == 2, c.started.contains(kAgingStarted));
    EXPECT_EQ(control_->transport()->multiGraphTimer->isActive(), c.started.contains(kGraphStarted));
    EXPECT_EQ(features().loggingTimer->isActive(), c.started.contains(kLogStarted));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartOutcome,
    ::testing::Values(
        StartCase{"all three start", agingOfServo2, true, QString(), {kAgingStarted, kGraphStarted, kLogStarted}},
        StartCase{"a refused present-value read",
                  [](AgingConfig &config, sim::SimBus &bus, QvxControl &) {
                      sim::Device shortTable = *bus.device(1);
                      shortTable.table.truncate(90); // Present PWM lies at 100
                      bus.addDevice(shortTable);
                      config.multiAgingOption.mode = 1;
                      config.multiAgingOption.ids = {1};
                      config.multiAgingOption.writeItems = {{0, 0, {10}}};
                      config.graphItems = {{QStringLiteral("ff0000"), 2, QStringLiteral("Present Position"), 1}};
                  },
                  true, "[Error] Multi-aging not started: ID 1 refused the read of its present value (error 7)", {}},
        StartCase{"multi-aging interval 0", agingOfServo2With([](AgingConfig &c) {
                      c.multiAgingOption.interval = 0;
                      c.multiAgingOption.writeItems = {{100, 0, {2048}}};
                  }),
                  true, "[Error] Multi-aging not started: interval 0[ms] is not above 0", {}},
        StartCase{"a negative multi-aging interval", agingOfServo2With([](AgingConfig &c) { c.multiAgingOption.interval = -5; }),
                  true, "[Error] Multi-aging not started: interval -5[ms] is not above 0", {}},
        StartCase{"a profile of ten million steps", agingOfServo2With([](AgingConfig &c) {
                      c.multiAgingOption.interval = 1;
                      c.multiAgingOption.writeItems = {{10'000'000, 0, {2048}}};
                  }),
                  true, "[Error] Multi-aging not started: one cycle would take more than 100000 steps", {}},
        StartCase{"the longest play time", agingOfServo2With([](AgingConfig &c) {
                      c.multiAgingOption.interval = 1;
                      c.multiAgingOption.writeItems = {{2147483647, 0, {2048}}};
                  }),
                  true, "[Error] Multi-aging not started: one cycle would take more than 100000 steps", {}},
        StartCase{"another aging run in progress",
                  [](AgingConfig &config, sim::SimBus &bus, QvxControl &control) {
                      agingOfServo2(config, bus, control);
                      control.transport()->agingMode = 1; // plain aging runs
                  },
                  true, "[Error] Multi-aging not started: another aging run is in progress", {}},
        StartCase{"a negative multi-graph interval",
                  agingOfServo2With([](AgingConfig &c) { c.multiGraphInterval = static_cast<quint32>(-5); }), true,
                  "[Error] Multi-graph not started: interval -5[ms] is not above 0", {kAgingStarted}},
        StartCase{"multi-graph interval 0", agingOfServo2With([](AgingConfig &c) { c.multiGraphInterval = 0; }), false,
                  "[Error] Multi-graph not started: interval 0[ms] is not above 0", {}},
        StartCase{"logging interval 0", agingOfServo2With([](AgingConfig &c) { c.loggingInterval = 0; }), true,
                  "[Error] Logging not started: interval 0[ms] is not above 0", {kAgingStarted, kGraphStarted}},
        StartCase{"a negative logging interval", agingOfServo2With([](AgingConfig &c) { c.loggingInterval = -1; }), false,
                  "[Error] Logging not started: interval -1[ms] is not above 0", {kGraphStarted}},
        StartCase{"a graph servo that does not answer once the aging runs",
                  agingOfServo2With([](AgingConfig &c) {
                      c.graphItems = {{QStringLiteral("ff0000"), 9, QStringLiteral("Present Position"), 1}};
                  }),
                  true, "[Error] Multi-graph not started: ID 9 could not be identified", {kAgingStarted},
                  "[Error] ID 9 : COMM_RX_TIMEOUT"},
        StartCase{"the aging's servo, whose reply to the graph's identify ping is lost",
                  [](AgingConfig &config, sim::SimBus &bus, QvxControl &control) {
                      agingOfServo2(config, bus, control);
                      sim::Faults lost;
                      lost.keep = 2; // the aging's identify ping and present-value read
                      lost.lose = 1;
                      bus.setFaults(2, lost);
                  },
                  true, "[Error] Multi-graph not started: ID 2 could not be identified", {kAgingStarted},
                  "[Error] ID 2 : COMM_RX_TIMEOUT"},
        StartCase{"protocol 1.0 servos",
                  [](AgingConfig &config, sim::SimBus &bus, QvxControl &control) {
                      QString error;
                      bus.addDevice(*sim::builtInDevice(12, 3, 0, &error)); // CV-110, protocol 1.0
                      control.setProtocolVersion(QStringLiteral("1.0"));
                      config.multiAgingOption.ids = {3};
                      config.multiAgingOption.writeItems = {{0, 0, {512}}};
                      config.graphItems = {{QStringLiteral("ff0000"), 3, QStringLiteral("Present Position"), 1}};
                  },
                  true,
                  "[Error] Multi-aging not started: protocol 1.0 has no sync or bulk write, so no step could be "
                  "written",
                  {}},
        StartCase{"the multi-graph of protocol 1.0 servos",
                  [](AgingConfig &config, sim::SimBus &bus, QvxControl &control) {
                      QString error;
                      bus.addDevice(*sim::builtInDevice(12, 3, 0, &error)); // CV-110, protocol 1.0
                      control.setProtocolVersion(QStringLiteral("1.0"));
                      config.graphItems = {{QStringLiteral("ff0000"), 3, QStringLiteral("Present Position"), 1}};
                  },
                  false,
                  "[Error] Multi-graph not started: protocol 1.0 has no bulk read, so no sample could be taken",
                  {}}),
    CaseNamedByWhat());

} // namespace control_test
