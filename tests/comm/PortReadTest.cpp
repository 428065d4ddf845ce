// The serial transport's reads: the polling reads with their link check and
// statistics, the multi-graph read, the whole-table read with the trace for
// exactly one call, and the notifying read.
#include "PortOnBus.h"

#include "platform/OutputSink.h"
#include "tests/support/QtPrinters.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using sim::fromHex;

namespace {

struct Poll
{
    int result;
    int id;
    int address;
    int length;
    QByteArray data;
    int error;
};

// Every updateCompleted and graphReadCompleted (update reads as address -1).
struct PollLog
{
    QList<Poll> polls;
    QList<qint64> ticks;
    // Both signals append to one list, so the order of arrival across the two kinds is kept, and
    // ticks[i] always belongs to polls[i].
    explicit PollLog(QvxPort &port)
    {
        QObject::connect(&port, &QvxComm::updateCompleted,
                         [this](int r, uchar id, ushort length, const QByteArray &d, uchar e, qlonglong tick) {
                             polls << Poll{r, id, -1, length, d, e};
                             ticks << tick;
                         });
        QObject::connect(&port, &QvxComm::graphReadCompleted,
                         [this](int r, uchar id, ushort address, ushort length, const QByteArray &d, uchar e,
                                qlonglong tick) {
                             polls << Poll{r, id, address, length, d, e};
                             ticks << tick;
                         });
    }
};

// Collects everything the output sink receives while run executes; begin and end always pair here,
// and assertions inside run still report as usual.
QByteArray traced(const std::function<void()> &run)
{
    QByteArray out;
    platform::OutputSink::beginCapture(&out);
    run();
    platform::OutputSink::endCapture();
    return out;
}

} // namespace

// Each case builds a fresh bus, so a fault set in one case never reaches the next.
TEST(PortPoll, ReadsEmitTheirBytesAlsoWhenTheyFail)
{
    enum Fault { None, Silent, Refusing };
    struct Case
    {
        const char *name;
        Fault fault;
        bool graph;
        int result;
        int error;
    };
    // A refused read keeps COMM_OK as its result: the refusal shows only in the error byte, while
    // a silent servo gives COMM_RX_TIMEOUT with error 0.
    const Case cases[] = {
        {"update read", None, false, COMM_OK, 0},
        {"graph read", None, true, COMM_OK, 0},
        {"update read timing out", Silent, false, COMM_RX_TIMEOUT, 0},
        {"graph read timing out", Silent, true, COMM_RX_TIMEOUT, 0},
        {"update read refused", Refusing, false, COMM_OK, 0x04},
        {"graph read refused", Refusing, true, COMM_OK, 0x04},
    };
    for (const Case &c : cases) {
        PortOnBus b;
        b.addServo(1);
        // The graph read asks for these six bytes at 130; the update read takes 10 bytes from
        // address 0, as the comparison below shows.
        b.bus.setMemory(1, 130, fromHex("01 02 03 04 05 06"));
        ASSERT_TRUE(b.open()) << c.name;
        const auto poll = [&] { return c.graph ? b.port->readGraph(1, 130, 6) : b.port->readUpdate(1, 10); };
        // A good read first: what a failed one hands on must not be its bytes.
        ASSERT_EQ(poll(), COMM_OK) << c.name;
        if (c.fault == Silent)
            b.fault(1, [](sim::Faults &f) { f.silent = true; });
        if (c.fault == Refusing)
            b.fault(1, [](sim::Faults &f) {
                f.error = 0x04;
                f.omitData = true;
            });
        // Attached after the good read, so the log holds only the faulted read and its size must
        // be exactly 1.
        PollLog log(*b.port);
        // The signal's tick must be no earlier than this wall-clock reading taken before the read.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const int result = poll();
        EXPECT_EQ(result, c.result) << c.name;
        ASSERT_EQ(log.polls.size(), 1) << c.name;
        const Poll &p = log.polls[0];
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.id, 1) << c.name;
        EXPECT_EQ(p.address, c.graph ? 130 : -1) << c.name;
        EXPECT_EQ(p.length, c.graph ? 6 : 10) << c.name;
        // The data is always as long as the request, even when nothing came back.
        ASSERT_EQ(p.data.size(), c.graph ? 6 : 10) << c.name;
        EXPECT_EQ(p.error, c.error) << c.name;
        if (c.fault == None)
            EXPECT_EQ(p.data, b.bus.memory(1, c.graph ? 130 : 0, c.graph ? 6 : 10)) << c.name;
        else
            EXPECT_EQ(p.data, QByteArray(p.data.size(), '\0')) << c.name << ": no bytes of the read before";
        EXPECT_GE(log.ticks[0], before) << c.name;
    }
}

TEST(PortPoll, LinkCheckReopensOrGivesUpWithoutSignal)
{
    // Gives a real second port name that the serial port can be moved to behind the transport's
    // back.
    sim::SimBus other; // a second port the serial port may be left on
    // The path exists but is a directory, so it names no device at all.
    QTemporaryDir notATerminal; // there, but no device
    struct Case
    {
        const char *name;
        std::function<void(PortOnBus &)> arrange;
        int result;
        QStringList events;
    };
    const Case cases[] = {
        // The port was named "/dev/pts/N"; QSerialPort calls it "pts/N". That
        // is the same port and must not be reopened at every poll.
        {"open port: nothing to do", [](PortOnBus &b) { b.open(); b.events.clear(); }, COMM_OK, {}},
        {"closed port is reopened", [](PortOnBus &b) { b.open(); b.port->close(); b.events.clear(); }, COMM_OK,
         {"playStopped", "openSucceed 57600"}},
        {"port left on another device is reopened",
         [&other](PortOnBus &b) {
             b.open();
             // The serial port is reopened directly on another name; the transport's remembered
             // name no longer matches, so the link check must close it ("closed") and reopen its
             // own.
             b.port->serial_port->close();
             b.port->serial_port->setPortName(other.portName());
             b.port->serial_port->open(QIODevice::ReadWrite);
             b.events.clear();
         },
         COMM_OK, {"playStopped", "closed", "openSucceed 57600"}},
        {"closed port that cannot reopen",
         [](PortOnBus &b) {
             // The open fails, yet the expected openFailed at the read shows the name is kept and
             // tried again by the link check.
             b.port->open(QStringLiteral("/dev/null"), 57600); // a device, but no terminal
             b.events.clear();
         },
         COMM_NOT_AVAILABLE, {"playStopped", "openFailed 57600"}},
        {"closed port whose name is no device is not tried",
         [&notATerminal](PortOnBus &b) {
             b.port->open(notATerminal.path(), 57600);
             b.events.clear();
         },
         COMM_NOT_AVAILABLE, {}},
        // A pulled adapter: each try would write and sync a lock file.
        {"closed port whose device is missing is not tried",
         [](PortOnBus &b) {
             b.port->open(QStringLiteral("/dev/zephlet-no-such-port"), 57600);
             b.events.clear();
         },
         COMM_NOT_AVAILABLE, {}},
    };
    for (const Case &c : cases) {
        PortOnBus b;
        b.addServo(1);
        c.arrange(b);
        PollLog log(*b.port);
        // A reopen emits playStopped before openSucceed or openFailed, as each case's event list
        // shows.
        EXPECT_EQ(b.port->readUpdate(1, 4), c.result) << c.name;
        // An unavailable port sends no signal; every other outcome emits exactly one.
        EXPECT_EQ(log.polls.size(), c.result == COMM_NOT_AVAILABLE ? 0 : 1) << c.name;
        EXPECT_EQ(b.events, c.events) << c.name;
    }
}

// Both oversized lengths are refused before anything goes out: no signal, no tick recorded and no
// instruction on the bus.
TEST(PortPoll, ReadLongerThanTheReceiveBufferIsRefused)
{
    PortOnBus b;
    b.addServo(1);
    ASSERT_TRUE(b.open());
    PollLog log(*b.port);
    EXPECT_EQ(b.port->readUpdate(1, QvxProtocolComm::kRxBufferSize + 1), COMM_UNSUPPORTED);
    EXPECT_EQ(b.port->readGraph(1, 0, 65535), COMM_UNSUPPORTED);
    EXPECT_TRUE(log.polls.isEmpty());
    EXPECT_EQ(b.port->lastPollTick, 0);
    EXPECT_TRUE(b.bus.received().isEmpty());

    // The whole buffer is still a length a read may ask for (the servo
    // refuses a range beyond its table).
    EXPECT_NE(b.port->readUpdate(1, QvxProtocolComm::kRxBufferSize), COMM_UNSUPPORTED);
    ASSERT_EQ(log.polls.size(), 1);
    EXPECT_EQ(log.polls[0].data.size(), QvxProtocolComm::kRxBufferSize);
}

TEST(PortPoll, StatisticsKeepTheLastHundredGaps)
{
    PortOnBus b;
    b.addServo(1);
    ASSERT_TRUE(b.open());
    EXPECT_EQ(b.port->readUpdate(1, 2), COMM_OK);
    // The first read sets lastPollTick; only the second read can yield a gap.
    EXPECT_NE(b.port->lastPollTick, 0);
    EXPECT_TRUE(b.port->pollGaps.isEmpty()); // the first read has no gap
    EXPECT_EQ(b.port->readGraph(1, 0, 2), COMM_OK);
    EXPECT_EQ(b.port->pollGaps.size(), 1);

    // 150 gaps exceed the window, so the oldest are dropped and the size stays at kGapWindow.
    for (int i = 0; i < 150; ++i)
        b.port->measureUpdatePeriod();
    EXPECT_EQ(b.port->pollGaps.size(), QvxComm::kGapWindow);
    double sum = 0;
    for (const qint64 gap : std::as_const(b.port->pollGaps))
        sum += static_cast<double>(gap);
    // The mean is the plain average of the gaps still in the window.
    EXPECT_DOUBLE_EQ(b.port->meanPollPeriod, sum / QvxComm::kGapWindow);

    // Closing clears the gaps, and the next open starts with tick and mean at zero.
    b.port->close();
    EXPECT_TRUE(b.port->pollGaps.isEmpty());
    ASSERT_TRUE(b.open());
    EXPECT_EQ(b.port->lastPollTick, 0);
    EXPECT_EQ(b.port->meanPollPeriod, 0);
}

// Each servo's result says whether it answered: one that does not costs its
// own range only (the fast read's chain ends at it, so the servos after it
// give no block either).
TEST(PortPoll, MultiGraphReadsThePreparedListInIdOrder)
{
    struct Reply
    {
        int result;
        QByteArray data;
    };
    struct Case
    {
        const char *name;
        bool fast;
        int silentId; // 0: none
        const char *instruction;
        int result;
        Reply servo1;
        Reply servo3;
    };
    const Reply value1{COMM_OK, fromHex("00 08")};
    const Reply value3{COMM_OK, fromHex("01 02 03 04")};
    const Reply none{COMM_RX_TIMEOUT, QByteArray()};
    // Any silent servo makes the overall result COMM_RX_TIMEOUT, while the per-servo results say
    // which one answered.
    const Case cases[] = {
        {"bulk read", false, 0, "BULK_READ", COMM_OK, value1, value3},
        {"fast bulk read", true, 0, "FAST_BULK_READ", COMM_OK, value1, value3},
        {"bulk read, the second servo silent", false, 3, "BULK_READ", COMM_RX_TIMEOUT, value1, none},
        {"bulk read, the first servo silent", false, 1, "BULK_READ", COMM_RX_TIMEOUT, none, value3},
        {"fast bulk read, the second servo silent", true, 3, "FAST_BULK_READ", COMM_RX_TIMEOUT, value1, none},
        {"fast bulk read, the first servo silent", true, 1, "FAST_BULK_READ", COMM_RX_TIMEOUT, none, none},
    };
    for (const Case &c : cases) {
        PortOnBus b;
        b.addServo(1);
        b.addServo(3);
        // Servo 1 keeps its default memory, whose two bytes at 132 are the 00 08 expected in
        // value1.
        b.bus.setMemory(3, 132, fromHex("01 02 03 04"));
        if (c.silentId != 0)
            b.fault(quint8(c.silentId), [](sim::Faults &f) { f.silent = true; });
        ASSERT_TRUE(b.open()) << c.name;
        qvx::MultiGraphReadParams params;
        // Entered as 3 then 1; the prepared list must come out in id order, 1 then 3.
        params[3] = qvx::MultiGraphReadParam{3, 132, 135, 4};
        params[1] = qvx::MultiGraphReadParam{1, 132, 133, 2};
        // Starting fills bulk_read_params; stopping right away halts periodic reading but leaves
        // the list for the direct readMultiGraph({}) below.
        b.port->startMultiGraph(params, 100000, c.fast);
        b.port->stopMultiGraph();
        ASSERT_EQ(b.port->bulk_read_params.size(), 2) << c.name;
        EXPECT_EQ(b.port->bulk_read_params[0].id, 1) << c.name;
        EXPECT_EQ(b.port->bulk_read_params[1].id, 3) << c.name;

        QList<int> results;
        qvx::MultiGraphReadResults got;
        QObject::connect(b.port.get(), &QvxComm::multiGraphReadCompleted,
                         [&](int r, const qvx::MultiGraphReadResults &res, qlonglong) {
                             results << r;
                             got = res;
                         });
        EXPECT_EQ(b.port->readMultiGraph({}), c.result) << c.name;
        EXPECT_EQ(results, QList<int>{c.result}) << c.name;
        EXPECT_EQ(b.bus.received().last().name(), QString::fromLatin1(c.instruction)) << c.name;
        // Per servo: id, then address and length little-endian, e.g. 01 | 84 00 (address 132) | 02
        // 00 (length 2), then 03 | 84 00 | 04 00.
        EXPECT_EQ(b.bus.received().last().params, fromHex("01 84 00 02 00 03 84 00 04 00")) << c.name;
        ASSERT_EQ(got.size(), 2) << c.name;
        const Reply expected[] = {c.servo1, c.servo3};
        for (int i = 0; i < 2; ++i) {
            // Results come in id order with address 132 whether or not the servo answered.
            EXPECT_EQ(got[i].id, i == 0 ? 1 : 3) << c.name;
            EXPECT_EQ(got[i].address, 132) << c.name;
            EXPECT_EQ(got[i].result, expected[i].result) << c.name << ", servo " << got[i].id;
            EXPECT_EQ(got[i].data, expected[i].data) << c.name << ", servo " << got[i].id;
        }
    }
}

TEST(PortTrace, VerboseTracesExactlyTheOneRead)
{
    PortOnBus b;
    b.addServo(1);
    ASSERT_TRUE(b.open());
    uchar table[16] = {};
    uchar error = 0xAA;
    // A read (0x02) of address 0, length 16, both little-endian; the reply is the status packet
    // with servo 1's first 16 bytes.
    const QByteArray request = sim::packet2(1, 0x02, fromHex("00 00 10 00"));
    const QByteArray reply = sim::status2(1, 0, b.bus.memory(1, 0, 16));

    // One [TX] and one [RX] line, hex bytes in upper case separated by spaces, each ending in a
    // newline.
    EXPECT_EQ(traced([&] { EXPECT_EQ(b.port->readVerbose(1, 16, table, &error, true), COMM_OK); }),
              "[TX] " + request.toHex(' ').toUpper() + "\n[RX] " + reply.toHex(' ').toUpper() + "\n");
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(table), 16), b.bus.memory(1, 0, 16));
    EXPECT_FALSE(b.port->qvx_protocol1->verbose);
    EXPECT_FALSE(b.port->qvx_protocol2->verbose);

    // A trace left on before is off after a quiet whole-table read.
    b.port->setVerbose(true);
    EXPECT_EQ(traced([&] { b.port->readVerbose(1, 16, table, &error, false); }), QByteArray());
    EXPECT_EQ(traced([&] { b.port->ping(1, nullptr, nullptr, nullptr); }), QByteArray());
}

TEST(PortTrace, CommandFormsWithErrorLeaveTheTraceOff)
{
    struct Case
    {
        const char *name;
        std::function<int(QvxPort &, quint8 &)> run;
        bool traces; // with verbose asked for
    };
    const Case cases[] = {
        {"reset, verbose", [](QvxPort &p, quint8 &e) { return p.reset(1, e, true); }, true},
        {"reboot, verbose", [](QvxPort &p, quint8 &e) { return p.reboot(1, e, true); }, true},
        {"clear, verbose", [](QvxPort &p, quint8 &e) { return p.clear(1, 1, e, true); }, true},
        {"reset", [](QvxPort &p, quint8 &e) { return p.reset(1, e); }, false},
        {"reboot", [](QvxPort &p, quint8 &e) { return p.reboot(1, e); }, false},
        {"clear", [](QvxPort &p, quint8 &e) { return p.clear(1, 1, e); }, false},
    };
    for (const Case &c : cases) {
        PortOnBus b;
        b.addServo(1);
        // The test expects error 0 back although the simulated servo is given 0x80, so these
        // commands do not return that bit in their error.
        b.fault(1, [](sim::Faults &f) { f.error = 0x80; }); // an alert the error byte would carry
        ASSERT_TRUE(b.open()) << c.name;
        // Switched on before each case, so even the non-verbose form must end with both protocol
        // flags off.
        b.port->setVerbose(true); // whatever it was before
        quint8 error = 0xAA;
        int result = -1;
        const QByteArray out = traced([&] { result = c.run(*b.port, error); });
        EXPECT_EQ(result, COMM_OK) << c.name;
        EXPECT_EQ(error, 0) << c.name;
        // The verbose form traces exactly one request and its reply.
        EXPECT_EQ(out.count("[TX] "), c.traces ? 1 : 0) << c.name;
        EXPECT_EQ(out.count("[RX] "), c.traces ? 1 : 0) << c.name;
        EXPECT_FALSE(b.port->qvx_protocol1->verbose || b.port->qvx_protocol2->verbose) << c.name;
    }
}

TEST(PortRead, NotifyingReadAnnouncesTheBytesOfItsBuffer)
{
    PortOnBus b;
    b.addServo(1);
    ASSERT_TRUE(b.open());
    QList<QList<int>> heads;
    QByteArray bytes;
    QObject::connect(b.port.get(), &QvxPort::readCompleted,
                     [&](int r, uchar id, ushort address, ushort length, const QByteArray &d, uchar e) {
                         heads << QList<int>{r, id, address, length, e};
                         bytes = d;
                     });
    uchar error = 0xAA;
    // The buffer lies inside the port's own receive buffer, so the bytes of the first read are
    // still there when the refused read runs.
    uchar *buffer = b.port->rx_buffer + 100;
    EXPECT_EQ(b.port->readAndNotify(1, 132, 4, buffer, &error), COMM_OK);
    EXPECT_EQ(heads, (QList<QList<int>>{{COMM_OK, 1, 132, 4, 0}}));
    // These four bytes are servo 1's default memory at 132, copied from the buffer into the
    // signal.
    EXPECT_EQ(bytes, fromHex("00 08 00 00"));

    // Refused: the error byte, and none of the bytes read before.
    b.fault(1, [](sim::Faults &f) {
        f.error = 0x04;
        f.omitData = true;
    });
    EXPECT_EQ(b.port->readAndNotify(1, 132, 4, buffer, &error), COMM_OK);
    EXPECT_EQ(heads.last(), (QList<int>{COMM_OK, 1, 132, 4, 0x04}));
    // Although the buffer still holds 00 08 00 00, the refused read announces four zero bytes with
    // error 0x04.
    EXPECT_EQ(bytes, QByteArray(4, '\0'));
}
