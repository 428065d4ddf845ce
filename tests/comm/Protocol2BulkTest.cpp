// Protocol 2.0 operations on many devices: broadcast ping, sync and bulk
// writes, bulk and fast bulk reads.
#include "EngineOnBus.h"

#include "comm/CancellationToken.h"
#include "comm/QvxProtocol2.h"
#include "tests/support/HexText.h"
#include "tests/support/QtPrinters.h"

#include <functional>
#include <gtest/gtest.h>

using sim::fromHex;

namespace {

using Result = QvxProtocol::BulkReadResult;

// Three protocol 2.0 devices (IDs 1, 2 and 5) and one protocol 1.0 device,
// which keeps quiet on protocol 2.0 traffic.
struct Bus : EngineOnBus<QvxProtocol2>
{
    CancellationToken token; // lent to the engine by a case that needs it
    Bus()
    {
        open();
        // Devices are added in the order 1, 5, 2, so results in ID order 1, 2, 5 do not just
        // repeat the order they were added.
        bus.addDevice(sim::Device::protocol2(1, 1020, 53));
        bus.addDevice(sim::Device::protocol2(5, 3100, 12));
        bus.addDevice(sim::Device::protocol2(2, 1130, 40));
        // The protocol 1.0 device at ID 3 must never show up in a found list.
        bus.addDevice(sim::Device::protocol1(3, 12, 7));
        // Data for the bulk cases at 132: device 1 holds 00 08 00 00, device 2 holds 11 22 33 44;
        // device 5 has nothing planted there.
        bus.setMemory(1, 132, fromHex("00 08 00 00"));
        bus.setMemory(2, 132, fromHex("11 22 33 44"));
    }
};

// A range its device answered, and one it did not (with why).
Result answered(int id, int address, int length, const QByteArray &data, int error)
{
    // A range whose device replied: result COMM_OK with the device's data and error byte.
    return {id, address, length, data, error, COMM_OK};
}
Result missing(int id, int address, int length, int why)
{
    // A range without a reply: no data, error -1 as no error byte arrived, and the result code
    // says why.
    return {id, address, length, QByteArray(), -1, why};
}

// Renders each result as {id @address +length [data] e error r result} for the failure message.
std::string describe(const QList<Result> &results)
{
    std::string out;
    for (const Result &r : results)
        out += "{" + std::to_string(r.id) + " @" + std::to_string(r.address) + " +" + std::to_string(r.length) +
               " [" + r.data.toHex(' ').toStdString() + "] e" + std::to_string(r.error) + " r" +
               std::to_string(r.result) + "} ";
    return out;
}

// Compares every field, index by index, so the order of the results matters too.
bool same(const QList<Result> &a, const QList<Result> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].address != b[i].address || a[i].length != b[i].length ||
            a[i].data != b[i].data || a[i].error != b[i].error || a[i].result != b[i].result)
            return false;
    }
    return true;
}

// Prints the actual results when the comparison fails.
#define EXPECT_RESULTS(actual, expected) EXPECT_TRUE(same(actual, expected)) << describe(actual)

struct BulkCase
{
    const char *name;
    std::function<void(Bus &)> arrange;
    int expected;
    QList<Result> results;
};
using BulkOperation = int (QvxProtocol2::*)(const QList<QvxProtocol::BulkReadParam> &, QList<Result> *);

// Each case gets a fresh Bus, applies its arrangement, then runs the same operation on the same
// ranges.
void expectBulk(BulkOperation read, const QList<QvxProtocol::BulkReadParam> &ranges, const QList<BulkCase> &cases)
{
    for (const BulkCase &c : cases) {
        Bus b;
        c.arrange(b);
        QList<Result> results;
        EXPECT_EQ((b.engine.*read)(ranges, &results), c.expected) << c.name;
        EXPECT_RESULTS(results, c.results) << c.name;
    }
}

// These match the constructor arguments of devices 1, 2 and 5 in Bus.
const Found kDevice1{1, 1020, 53};
const Found kDevice2{2, 1130, 40};
const Found kDevice5{5, 3100, 12};

} // namespace

TEST(Protocol2BroadcastPing, FindsEveryDeviceInIdOrderAndEndsWithTheWait)
{
    struct Case
    {
        const char *name;
        std::function<void(Bus &)> arrange;
        QList<Found> found;
        QStringList logs;
    };
    // Device 2's answer: 6A 04 is 1130 low byte first and 28 is 40. With three parameters the
    // status is 14 bytes, so byte 13 is its last CRC byte.
    QByteArray corrupt2 = sim::status2(2, 0, fromHex("6A 04 28"));
    corrupt2[13] = static_cast<char>(corrupt2.at(13) ^ 0x5A);
    // Damaged or cut answers cost only their own device; a status from ID 9 is taken without a
    // find or a log, while one from ID 253 is logged and skipped.
    const Case cases[] = {
        {"three devices", [](Bus &) {}, {kDevice1, kDevice2, kDevice5}, {}},
        {"a corrupt answer costs only its own bytes",
         [](Bus &b) { b.fault(2, [](auto &f) { f.corruptChecksum = true; }); }, {kDevice1, kDevice5},
         {"COMM_RX_CORRUPT: crc error", "read data = " + hexOf(corrupt2)}},
        {"a cut-off answer costs only its own bytes", [](Bus &b) { b.fault(2, [](auto &f) { f.truncateTo = 10; }); },
         {kDevice1, kDevice5},
         {"COMM_RX_CORRUPT: crc error", "read data = " + hexOf(sim::status2(2, 0, fromHex("6A 04 28")).left(10))}},
        {"a 15-byte status is taken without a find",
         [](Bus &b) { b.fault(2, [](auto &f) { f.noise = sim::status2(9, 0, fromHex("01 02 03 04")); }); },
         {kDevice1, kDevice2, kDevice5}, {}},
        {"an answer from ID 253 is skipped byte by byte",
         [](Bus &b) { b.fault(2, [](auto &f) { f.noise = sim::status2(253, 0, fromHex("01 02 03")); }); },
         {kDevice1, kDevice2, kDevice5},
         {"COMM_RX_CORRUPT: remove unnecessary packets",
          "remove data = " + hexOf(sim::status2(253, 0, fromHex("01 02 03")).mid(1))}},
        {"a stuffed answer is found", [](Bus &b) { b.bus.addDevice(sim::Device::protocol2(7, 0xFFFF, 0xFD)); },
         {kDevice1, kDevice2, kDevice5, {7, 0xFFFF, 0xFD}}, {}},
        {"a header with a length no answer has is noise",
         [](Bus &b) { b.fault(1, [](auto &f) { f.noise = fromHex("FF FF FD 00 01 00 10 55 00 00"); }); },
         {kDevice1, kDevice2, kDevice5},
         {"COMM_RX_CORRUPT: remove unnecessary packets", "remove data = FF FD 00 01 00 10 55 00 00"}},
        {"an answer behind a longer packet is not left waiting",
         [](Bus &b) { b.fault(1, [](auto &f) { f.noise = sim::status2(9, 0, fromHex("01 02 03 04 05")); }); },
         {kDevice1, kDevice2, kDevice5}, {}},
    };
    for (const Case &c : cases) {
        Bus b;
        c.arrange(b);
        // A listening time with room for a loaded machine to get every answer out.
        EXPECT_EQ(b.engine.broadcastPing(600), COMM_RX_TIMEOUT) << c.name;
        // The found list is compared in order: IDs 1, 2, 5, plus 7 when that device is added.
        EXPECT_EQ(b.found, c.found) << c.name;
        EXPECT_EQ(b.logs, c.logs) << c.name;
        EXPECT_TRUE(b.itemData(1).isEmpty()) << c.name << ": answers make no items";
        EXPECT_FALSE(b.engine.inTransaction) << c.name;
    }
}

TEST(Protocol2BroadcastPing, TheLastAnswerBehindALongerPacketInPiecesIsFound)
{
    // The longer packet comes byte by byte, so the wait first wants all of it;
    // the answer behind it is shorter and nothing follows it.
    Bus b;
    // The noise is a status from ID 9 with five parameters, sent one byte per millisecond just
    // before device 5's answer.
    b.fault(5, [](auto &f) {
        f.noise = sim::status2(9, 0, fromHex("01 02 03 04 05"));
        f.byteGapMs = 1;
    });
    // A wider window so the byte-by-byte noise and the answer behind it can all arrive.
    EXPECT_EQ(b.engine.broadcastPing(2000), COMM_RX_TIMEOUT);
    EXPECT_EQ(b.found, (QList<Found>{kDevice1, kDevice2, kDevice5}));
    EXPECT_TRUE(b.logs.isEmpty()) << b.logs.join(QLatin1Char('\n')).toStdString();
}

TEST(Protocol2BroadcastPing, NoiseWithoutHeaderIsLoggedWhenTheWaitEnds)
{
    EngineOnBus<QvxProtocol2> b;
    ASSERT_TRUE(b.open());
    // Every instruction is answered with three bytes that hold no header.
    b.bus.setResponder([](const sim::Instruction &) { return std::optional<QByteArray>(fromHex("00 11 22")); });
    EXPECT_EQ(b.engine.broadcastPing(300), COMM_RX_TIMEOUT);
    // Headerless bytes are logged only once the wait ends, as an rx time out.
    EXPECT_EQ(b.logs, QStringList({"COMM_RX_CORRUPT: rx time out", "read data = 00 11 22"}));
    EXPECT_TRUE(b.engine.line().held().isEmpty());
}

TEST(Protocol2BroadcastPing, ACancelledTokenEndsTheWait)
{
    Bus b;
    CancellationToken token;
    token.hasDeadline = true;
    // 50 ms in nanoseconds, far inside the 60000 ms window.
    token.deadline = CancellationToken::steadyNowNs() + 50 * 1000000LL;
    b.engine.line().lendToken(&token);
    // Cancellation ends the wait with COMM_CANCELLED, empties the line and closes the transaction.
    EXPECT_EQ(b.engine.broadcastPing(60000), COMM_CANCELLED);
    EXPECT_TRUE(b.engine.line().held().isEmpty());
    EXPECT_FALSE(b.engine.inTransaction);
}

TEST(Protocol2SyncBulkWrite, EveryListedDeviceTakesItsBlockWithoutAnswering)
{
    Bus b;
    // Per device: ID then 4 bytes, 01 10 20 30 40 and 02 50 60 70 80.
    EXPECT_EQ(b.engine.syncWrite(116, 4, fromHex("01 10 20 30 40 02 50 60 70 80")), COMM_OK);
    // Each entry is ID, 2-byte address, 2-byte length, data: ID 1 gets 01 at 64 (40 00), ID 5 gets
    // AA BB at 65 (41 00).
    EXPECT_EQ(b.engine.bulkWrite(fromHex("01 40 00 01 00 01 05 41 00 02 00 AA BB")), COMM_OK);
    // Both packets must be on the wire before memory is checked.
    ASSERT_TRUE(b.bus.waitForReceived(2, 2000));
    EXPECT_EQ(b.bus.memory(1, 116, 4), fromHex("10 20 30 40"));
    EXPECT_EQ(b.bus.memory(2, 116, 4), fromHex("50 60 70 80"));
    EXPECT_EQ(b.bus.memory(1, 64, 1), fromHex("01"));
    EXPECT_EQ(b.bus.memory(5, 65, 2), fromHex("AA BB"));
    EXPECT_TRUE(b.itemData(1).isEmpty()) << "nothing was read";
}

// One result per range in request order. A device that does not answer
// costs its own range only; the replies of one read come in request order, so
// an answer ahead of an earlier range's reply is from an earlier read.
TEST(Protocol2BulkRead, TakesOneReplyPerRangeInRequestOrder)
{
    // Device 2 is listed first, so request order differs from ID order.
    const QList<QvxProtocol::BulkReadParam> ranges{{2, 132, 4}, {1, 132, 2}};
    const Result two = answered(2, 132, 4, fromHex("11 22 33 44"), 0);
    const Result one = answered(1, 132, 2, fromHex("00 08"), 0);
    // A status of device 1 with two bytes of data, as a late answer to an earlier read.
    const QByteArray earlierAnswerOf1 = sim::status2(1, 0, fromHex("AA BB"));
    // A status without data still counts as answered, with its error byte; when one range fails,
    // the call returns that range's failure code while the other range keeps its data.
    expectBulk(&QvxProtocol2::bulkRead, ranges, {
        {"both answer", [](Bus &) {}, COMM_OK, {two, one}},
        {"the second stays silent", [](Bus &b) { b.fault(1, [](auto &f) { f.silent = true; }); }, COMM_RX_TIMEOUT,
         {two, missing(1, 132, 2, COMM_RX_TIMEOUT)}},
        {"the first stays silent: the second is kept",
         [](Bus &b) { b.fault(2, [](auto &f) { f.silent = true; }); }, COMM_RX_TIMEOUT,
         {missing(2, 132, 4, COMM_RX_TIMEOUT), one}},
        {"a short reply gives no data, never its CRC",
         [](Bus &b) {
             // Error 0x07 with the data left out: the range is answered with empty data and error
             // 7.
             b.fault(2, [](auto &f) {
                 f.omitData = true;
                 f.error = 0x07;
             });
         },
         COMM_OK, {answered(2, 132, 4, QByteArray(), 7), one}},
        {"the first reply corrupt: the second is kept",
         [](Bus &b) { b.fault(2, [](auto &f) { f.corruptChecksum = true; }); }, COMM_RX_CORRUPT,
         {missing(2, 132, 4, COMM_RX_CORRUPT), one}},
        {"an answer of the second ahead of the first's is an earlier read's",
         [=](Bus &b) { b.fault(2, [=](auto &f) { f.noise = earlierAnswerOf1; }); }, COMM_OK, {two, one}},
        {"the first silent: of two answers of the second, the later is its own",
         [=](Bus &b) {
             // Device 2 is silent and device 1 sends the stale answer before its own: the first
             // range's wait takes neither of them, and the second range gets the later one.
             b.fault(2, [](auto &f) { f.silent = true; });
             b.fault(1, [=](auto &f) { f.noise = earlierAnswerOf1; });
         },
         COMM_RX_TIMEOUT, {missing(2, 132, 4, COMM_RX_TIMEOUT), one}},
        {"cancelled while the first is awaited: the second, come meanwhile, is kept",
         [](Bus &b) {
             b.fault(2, [](auto &f) { f.silent = true; });
             // Well inside the first range's window, and long after the second's reply came.
             b.token.hasDeadline = true;
             // 700 ms in nanoseconds.
             b.token.deadline = CancellationToken::steadyNowNs() + 700 * 1000000LL;
             b.engine.line().lendToken(&b.token);
         },
         COMM_CANCELLED, {missing(2, 132, 4, COMM_CANCELLED), one}},
    });
}

TEST(Protocol2BulkRead, EachRangeWaitsForItsOwnWindow)
{
    Bus b;
    b.engine.line().setExtraLatency(0); // the bare window
    QList<Result> results;
    // Whether the answer comes within a bare window is the machine's load: the
    // window the wait was given is what this is about.
    b.engine.bulkRead({{1, 132, 4}}, &results);
    EXPECT_EQ(b.windowOfSent(), 37) << "packetTimeoutFor(19) at 57600 baud";
}

TEST(Protocol2FastBulkRead, SplitsTheCombinedReplyPerRange)
{
    const QList<QvxProtocol::BulkReadParam> ranges{{1, 132, 4}, {2, 132, 4}};
    const Result two = answered(2, 132, 4, fromHex("11 22 33 44"), 0);
    // Both ranges read 4 bytes at 132, in ID order.
    expectBulk(&QvxProtocol2::fastBulkRead, ranges, {
        {"two devices", [](Bus &) {}, COMM_OK, {answered(1, 132, 4, fromHex("00 08 00 00"), 0), two}},
        {"stuffing inside the first block does not shift the second",
         [](Bus &b) { b.bus.setMemory(1, 132, fromHex("FF FF FD 00")); }, COMM_OK,
         {answered(1, 132, 4, fromHex("FF FF FD 00"), 0), two}},
        {"a reply that ends early yields the blocks it holds; the devices after them did not answer",
         [](Bus &b) { b.bus.removeDevice(2); }, COMM_RX_TIMEOUT,
         {answered(1, 132, 4, fromHex("00 08 00 00"), 0), missing(2, 132, 4, COMM_RX_TIMEOUT)}},
        {"no reply", [](Bus &b) { b.fault(1, [](auto &f) { f.silent = true; }); }, COMM_RX_TIMEOUT,
         {missing(1, 132, 4, COMM_RX_TIMEOUT), missing(2, 132, 4, COMM_RX_TIMEOUT)}},
    });
}

TEST(Protocol2FastBulkRead, ReadsTheBlocksAtTheirOffsets)
{
    // Blocks of 8 bytes from offset 8: data at 10 and 18; the last two bytes
    // are the packet CRC.
    Bus b;
    QList<Result> results;
    ASSERT_EQ(b.engine.fastBulkRead({{1, 132, 4}, {2, 132, 4}}, &results), COMM_OK);
    ASSERT_EQ(b.itemData(1).size(), 1);
    const QByteArray reply = b.itemData(1).first();
    ASSERT_EQ(reply.size(), 24);
    // The results are compared with slices of the raw reply item, so the split offsets are
    // checked, not just the values.
    EXPECT_EQ(reply.mid(10, 4), results[0].data);
    EXPECT_EQ(reply.mid(18, 4), results[1].data);
}
