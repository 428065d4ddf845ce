// The program stopped, as a loaded machine's scheduler stops it, across the
// end of an owed answer's late span, through the real program on a serial
// line and through the TCP client and the bridge. One protocol 2.0 servo at
// 57600 whose first and third replies are a little over a late span late
// (the replies behind them wait: it answers in order): a ping, a read of
// 116, a read of 132 and that read again. The read of 116 misses; its answer leaves the bus inside
// its late span, while the program is stopped. No read reports another
// item's value, however long the stop and wherever it falls.
#include "comm/CommResult.h"
#include "comm/QvxPort.h"
#include "comm/QvxTcpClient.h"
#include "tests/server/BridgeOnBus.h"
#include "tests/sim/ReplyFate.h"
#include "tests/sim/SimBus.h"
#include "tests/support/ThreadPauses.h"

#include <gtest/gtest.h>

namespace {

constexpr quint8 kServo = 1;
const QByteArray kAt116 = QByteArray::fromHex("74747474");
const QByteArray kAt132 = QByteArray::fromHex("84848484");

void arrange(sim::SimBus &bus, int lateMs)
{
    bus.addDevice(sim::Device::protocol2(kServo, 1020, 53));
    bus.setMemory(kServo, 116, kAt116);
    bus.setMemory(kServo, 132, kAt132);
    const sim::ReplyFate late{sim::ReplyFate::Intact, lateMs};
    const sim::ReplyFate atOnce{sim::ReplyFate::Intact, 0};
    bus.scriptReplies(kServo, {late, atOnce, late, atOnce});
}

// The four requests on `comm`, the program stopped `stopAtMs` after the
// ping left for `stopMs`: what each read reported.
void expectNoReadTakesAnother(QvxProtocolComm &comm, int stopAtMs, int stopMs)
{
    // The thread stopped once (a signal whose handler sleeps), wherever it is.
    const ThreadPauses stop(stopAtMs, stopMs, true);
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0;
    comm.ping(kServo, &model, &firmware, &error);
    const struct
    {
        ushort address;
        QByteArray value;
    } reads[] = {{116, kAt116}, {132, kAt132}, {132, kAt132}};
    for (const auto &r : reads) {
        uchar data[4] = {};
        error = 0;
        const int result = comm.readTxRx(kServo, r.address, 4, data, &error);
        if (result == COMM_OK && error == 0) {
            EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), r.value) << "a read of " << r.address;
        }
    }
}

struct StopCase
{
    int atMs;
    int forMs;
};

} // namespace

// A serial line's windows are about 35 ms: the servo is taken as gone silent
// about 1,535 ms after the ping left, and the read of 116's late span ends
// about 1,573 ms after it.
TEST(StoppedProgram, NoReadTakesAnEarlierReadsAnswerOnASerialLine)
{
    for (const StopCase &s : {StopCase{1548, 32}, StopCase{1540, 100}, StopCase{1565, 30}}) {
        SCOPED_TRACE("stopped " + std::to_string(s.forMs) + " ms from " + std::to_string(s.atMs) + " ms");
        sim::SimBus bus;
        arrange(bus, 1560);
        QvxPort port(false);
        port.setTimeout(0);
        ASSERT_TRUE(port.open(bus.portName(), 57600));
        expectNoReadTakesAnother(port, s.atMs, s.forMs);
        port.close();
    }
}

// A TCP link's windows are about 135 ms (its latency is at least 100 ms): the
// servo is taken as gone silent about 1,635 ms after the ping, and the read
// of 116's late span ends about 1,770 ms after it.
TEST(StoppedProgram, NoReadTakesAnEarlierReadsAnswerThroughTheBridge)
{
    for (const StopCase &s : {StopCase{1645, 150}, StopCase{1655, 130}, StopCase{1700, 80}}) {
        SCOPED_TRACE("stopped " + std::to_string(s.forMs) + " ms from " + std::to_string(s.atMs) + " ms");
        BridgeOnBus b;
        arrange(b.bus, 1660);
        ASSERT_TRUE(b.start());
        QvxTcpClient client;
        client.setTimeout(0);
        ASSERT_TRUE(client.open(QStringLiteral("127.0.0.1"), b.port()));
        expectNoReadTakesAnother(client, s.atMs, s.forMs);
        client.close();
    }
}
