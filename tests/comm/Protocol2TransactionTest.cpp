// Protocol 2.0 transactions against simulated devices: result codes from their
// causes, reply windows, reply matching, the device's error byte, and the
// completion signals.
#include "EngineOnBus.h"

#include "comm/CancellationToken.h"
#include "comm/QvxProtocol2.h"
#include "platform/OutputSink.h"
#include "tests/support/HexText.h"
#include "tests/support/QtPrinters.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using sim::fromHex;

namespace {

// Written into every output beforehand, so an output still at 0xAA afterwards was left alone.
constexpr uchar kUntouched = 0xAA;

// A bus with device 1 (model 1020, firmware 53) whose bytes at 132 are 00 08 00 00, which is 2048
// little-endian and is what each plain read below expects.
struct Bus : EngineOnBus<QvxProtocol2>
{
    Bus()
    {
        open();
        bus.addDevice(sim::Device::protocol2(1, 1020, 53));
        bus.setMemory(1, 132, fromHex("00 08 00 00"));
    }
};

// Sets the token's state from another thread after `ms`, as the interrupt
// handler would.
struct LateInterrupt
{
    std::thread thread;
    LateInterrupt(CancellationToken &token, int ms)
        : thread([&token, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            // The compare-exchange sets the state from 0 to 1 only if it is still 0, leaving any
            // other state the token has reached by then.
            int running = 0;
            token.state.compare_exchange_strong(running, 1);
        })
    {
    }
    // Joining in the destructor keeps the thread from outliving the token it refers to.
    ~LateInterrupt() { thread.join(); }
};

// A wall clock a hundred times as fast: long reply windows pass in moments.
qint64 fastClockUs()
{
    // Milliseconds times 100 000 read as microseconds, so each real millisecond counts as 100. A
    // 10 000 ms window therefore ends after about 100 ms.
    return QDateTime::currentMSecsSinceEpoch() * 100 * 1000;
}

} // namespace

// Every case fails a 4-byte read at 132 in its own way. Each checks the code, that no output was
// touched, the log lines, and that the engine left its transaction.
TEST(Protocol2Transaction, EachResultCodeComesFromItsCause)
{
    struct Case
    {
        const char *name;
        std::function<void(Bus &, CancellationToken &)> arrange;
        int expected;
        QStringList logs;
        // When above 0, a LateInterrupt sets the token after this many ms.
        int interruptAfterMs = 0;
    };
    // The reply to the read is 15 bytes: 13 of packet, then the CRC at bytes 13 and 14. Flipping
    // byte 14 with 0x5A gives exactly the bytes the corrupt-reply log must show.
    QByteArray corrupted = sim::status2(1, 0, fromHex("00 08 00 00"));
    corrupted[14] = static_cast<char>(corrupted.at(14) ^ 0x5A);
    // Cut to 12 bytes, the reply lacks its last data byte and both CRC bytes, while its LEN 08
    // still announces instruction, error, four data bytes and CRC.
    const Case cases[] = {
        {"silent device", [](Bus &b, CancellationToken &) { b.fault(1, [](auto &f) { f.silent = true; }); },
         COMM_RX_TIMEOUT, {}},
        {"corrupt reply", [](Bus &b, CancellationToken &) { b.fault(1, [](auto &f) { f.corruptChecksum = true; }); },
         COMM_RX_CORRUPT,
         {"COMM_RX_CORRUPT: crc error", "read data = " + hexOf(corrupted)}},
        // The answer begun, the line quiet to the window's end: it came damaged.
        {"an answer cut short",
         [](Bus &b, CancellationToken &) { b.fault(1, [](auto &f) { f.truncateTo = 12; }); }, COMM_RX_CORRUPT,
         {"COMM_RX_CORRUPT: rx time out", "read data size = 12", "read data = FF FF FD 00 01 08 00 55 00 00 08 00"}},
        {"failed write", [](Bus &b, CancellationToken &) { b.port.close(); }, COMM_TX_FAIL, {}},
        {"cancelled token",
         [](Bus &b, CancellationToken &t) {
             // A silent device plus 5000 ms of extra latency makes the wait last seconds, so only
             // the token set after 30 ms can end it.
             b.fault(1, [](auto &f) { f.silent = true; });
             b.engine.line().setExtraLatency(5000);
             b.engine.line().lendToken(&t);
         },
         COMM_CANCELLED, {}, 30},
        {"deadline passing during the wait",
         [](Bus &b, CancellationToken &t) {
             b.fault(1, [](auto &f) { f.silent = true; });
             b.engine.line().setExtraLatency(5000);
             b.engine.line().lendToken(&t);
             t.hasDeadline = true;
             // A deadline 50 ms ahead, in nanoseconds, well within the long wait.
             t.deadline = CancellationToken::steadyNowNs() + 50 * 1000000LL;
         },
         COMM_CANCELLED, {}},
        {"deadline passed before the send",
         [](Bus &b, CancellationToken &t) {
             b.engine.line().lendToken(&t);
             t.hasDeadline = true;
             // The deadline is already one nanosecond past when the read is called.
             t.deadline = CancellationToken::steadyNowNs() - 1;
         },
         COMM_CANCELLED, {}},
    };
    for (const Case &c : cases) {
        // A fresh bus and token for each case, so no fault or lent token carries over.
        Bus b;
        CancellationToken token;
        c.arrange(b, token);
        // The interrupt starts only after arrange has lent the token. The optional is destroyed,
        // and its thread joined, at the end of each iteration.
        std::optional<LateInterrupt> interrupt;
        if (c.interruptAfterMs > 0)
            interrupt.emplace(token, c.interruptAfterMs);
        // Filled with the sentinel so the checks below can show that no failing case wrote into
        // the caller's buffers.
        uchar data[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        uchar error = kUntouched;
        EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), c.expected) << c.name;
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), QByteArray(4, '\xAA')) << c.name;
        EXPECT_EQ(error, kUntouched) << c.name;
        EXPECT_EQ(b.logs, c.logs) << c.name;
        // The engine must be out of its transaction whichever way the call ended.
        EXPECT_FALSE(b.engine.inTransaction) << c.name;
        // Only for cases that were not cancelled must the line hold nothing once the call returns.
        if (c.expected != COMM_CANCELLED) {
            EXPECT_TRUE(b.engine.line().held().isEmpty()) << c.name;
        }
    }
}

TEST(Protocol2Transaction, AnInterruptEndsTheWaitForBytesToLeave)
{
    // A line whose far end reads nothing: once the terminal's buffer is full,
    // the packet's bytes stay queued in the serial port.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt make the slave end openable, and ptsname gives its path for
    // QSerialPort.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    QSerialPort port(QString::fromLocal8Bit(::ptsname(master)));
    port.setBaudRate(57600);
    ASSERT_TRUE(port.open(QIODevice::ReadWrite));
    // The kernel passes written bytes on to the terminal's reader a moment
    // after a write has been refused, which makes room again: the line is
    // full once a write after a pause takes nothing.
    const QByteArray filler(1024, '\0');
    // Writes 1024-byte blocks straight to the port's descriptor until a write takes nothing, and
    // returns how many bytes went in.
    const auto fill = [&] {
        qsizetype taken = 0;
        ssize_t n = 0;
        while ((n = ::write(port.handle(), filler.constData(), size_t(filler.size()))) > 0)
            taken += n;
        return taken;
    };
    bool full = false;
    // Up to 100 rounds 20 ms apart, 2 s in all.
    for (int round = 0; round < 100 && !full; ++round) {
        // The line counts as full when a whole round takes no byte and the last write failed with
        // EAGAIN.
        full = fill() == 0 && errno == EAGAIN;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(full) << "the terminal kept taking bytes for 2 s";

    ExchangeLine loop;

    QvxProtocol2 engine{loop};
    engine.line().setLink(&port);
    engine.line().setBaudRate(57600);
    engine.line().setExtraLatency(5000); // the bytes would be waited for for seconds
    CancellationToken token;
    engine.line().lendToken(&token);
    // 1000 bytes cannot fit into the full line, so they stay queued in the port.
    const QByteArray data(1000, '\x01');
    uchar error = kUntouched;
    int result = COMM_OK;
    {
        // Scoped so the destructor joins the interrupt thread before the result is checked.
        const LateInterrupt interrupt(token, 100);
        result = engine.writeTxRx(1, 0, ushort(data.size()), reinterpret_cast<const uchar *>(data.constData()), &error);
    }
    EXPECT_EQ(result, COMM_CANCELLED);
    EXPECT_GT(port.bytesToWrite(), 0) << "the wait ended with the bytes still queued";
    EXPECT_EQ(error, kUntouched);
    port.close();
    ::close(master);
}

TEST(Protocol2Transaction, ReadReturnsTheDataAndTheDeviceErrorByte)
{
    Bus b;
    uchar data[4] = {};
    uchar error = kUntouched;
    ASSERT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), fromHex("00 08 00 00"));
    // Error 0 from a device with no fault set.
    EXPECT_EQ(error, 0);

    // The hardware-alert bit alone comes back with the data.
    b.fault(1, [](auto &f) { f.error = 0x80; });
    ASSERT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK);
    EXPECT_EQ(error, 0x80);
}

// Each case puts other traffic before the right reply or spreads the reply out. The read still
// succeeds with the data and error 0, and the logs and count of received items show how the extra
// bytes were handled.
TEST(Protocol2Transaction, ReplyMatching)
{
    struct Case
    {
        const char *name;
        std::function<void(sim::Faults &)> fault;
        QStringList logs;
        int receivedItems; // packets the receive step accepted
    };
    // Bytes that cannot begin a packet are logged as removed. A whole status from ID 3 is accepted
    // as a received item but not as the answer, hence two items. A header whose instruction byte
    // is 02, not a status's 55, is dropped.
    const Case cases[] = {
        {"noise before the reply is logged and dropped", [](auto &f) { f.noise = fromHex("00 11"); },
         {"COMM_RX_CORRUPT: remove unnecessary packets", "remove data = 00 11"}, 1},
        {"another device's status first is skipped",
         [](auto &f) { f.noise = sim::status2(3, 0, fromHex("01 02 03 04")); }, {}, 2},
        {"a reply in single bytes is assembled", [](auto &f) { f.byteGapMs = 2; }, {}, 1},
        {"a header that cannot start a status is dropped byte by byte",
         [](auto &f) { f.noise = fromHex("FF FF FD 00 01 03 00 02"); },
         {"COMM_RX_CORRUPT: remove unnecessary packets", "remove data = FF FD 00 01 03 00 02"}, 1},
    };
    for (const Case &c : cases) {
        Bus b; // with the reply slack: these are about what arrives, not when
        b.fault(1, c.fault);
        uchar data[4] = {};
        uchar error = kUntouched;
        EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK) << c.name;
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), fromHex("00 08 00 00")) << c.name;
        EXPECT_EQ(error, 0) << c.name;
        EXPECT_EQ(b.logs, c.logs) << c.name;
        // itemData(1) holds the received items, one per packet the receive step accepted.
        EXPECT_EQ(b.itemData(1).size(), c.receivedItems) << c.name;
    }
}

TEST(Protocol2Transaction, StuffingIsRemovedFromWhatArrives)
{
    Bus b;
    // The data holds the mark, so the reply is stuffed: 15 bytes plus one FD make 16. The data
    // must still come back without the FD.
    b.bus.setMemory(1, 132, fromHex("FF FF FD 00"));
    uchar data[4] = {};
    uchar error = kUntouched;
    ASSERT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), fromHex("FF FF FD 00"));
    // The received item holds the packet as it crossed the link.
    ASSERT_EQ(b.itemData(1).size(), 1);
    // sim::status2 yields the stuffed form here, as its size of 16 shows.
    EXPECT_EQ(b.itemData(1).first(), sim::status2(1, 0, fromHex("FF FF FD 00")));
    EXPECT_EQ(b.itemData(1).first().size(), 16);
}

TEST(Protocol2Transaction, EachInstructionWaitsItsOwnReplyWindow)
{
    struct Case
    {
        const char *name;
        std::function<int(QvxProtocol2 &)> run;
        qint64 window; // ms, as given to the packet that went
    };
    // The timing engine sits on a line with no link and only computes the read's window.
    // packetTimeoutFor(15) covers a 4-byte reply: 11 bytes of frame plus 4 of data.
    uchar data[4] = {};
    uchar e = 0;
    ExchangeLine loop;
    QvxProtocol2 timing{loop};
    const Case cases[] = {
        {"ping", [&](QvxProtocol2 &p) { return p.ping(1, nullptr, nullptr, &e); }, 35},
        {"read of 4 bytes", [&](QvxProtocol2 &p) { return p.readTxRx(1, 132, 4, data, &e); },
         qint64(timing.packetTimeoutFor(15))},
        {"write", [&](QvxProtocol2 &p) { return p.writeTxRx(1, 64, 1, data, &e); }, 35},
        {"system write", [&](QvxProtocol2 &p) { return p.sysWriteTxRx(1, 64, 1, data, &e); }, 35},
        {"reboot", [&](QvxProtocol2 &p) { return p.reboot(1); }, 35},
        {"factory reset", [&](QvxProtocol2 &p) { return p.factoryReset(1); }, 500},
        {"clear", [&](QvxProtocol2 &p) { return p.clear(1, 1); }, 10000},
        {"multi-turn clear", [&](QvxProtocol2 &p) { return p.multiturnClear(1, 0); }, 10000},
        {"aux backup", [&](QvxProtocol2 &p) { return p.auxBackup(1); }, 2000},
        {"aux restore", [&](QvxProtocol2 &p) { return p.auxRestore(1); }, 2000},
    };
    for (const Case &c : cases) {
        // Whether the answer comes within a bare window is the machine's
        // load: the window the wait was given is what this is about, each on
        // a fresh line (a missed answer would change what the next asks).
        Bus b;
        b.engine.line().setExtraLatency(0); // the bare windows
        const int result = c.run(b.engine);
        // With no slack an answer may land after the bare window, so a timeout is accepted as
        // well.
        EXPECT_TRUE(result == COMM_OK || result == COMM_RX_TIMEOUT) << c.name << ": " << result;
        // windowOfSent gives the window, in ms, that the wait for the sent packet was given.
        EXPECT_EQ(b.windowOfSent(), c.window) << c.name;
    }
}

TEST(Protocol2Transaction, ALateReplyCountsOnlyInsideItsWindow)
{
    Bus b;
    b.engine.line().setExtraLatency(0); // the bare windows
    // 150 ms lies between the two windows, 35 and 500 ms, so the same delay is inside one window
    // and outside the other.
    b.fault(1, [](auto &f) { f.delayMs = 150; });
    EXPECT_EQ(b.engine.factoryReset(1), COMM_OK) << "within 500 ms";
    EXPECT_EQ(b.engine.reboot(1), COMM_RX_TIMEOUT) << "past 35 ms";
}

TEST(Protocol2Transaction, AReplyLaterThanItsWindowNeverAnswersTheNextRequest)
{
    // Present Position 2048, Present Velocity -1 (FF FF FF FF).
    Bus b;
    b.bus.setMemory(1, 128, fromHex("FF FF FF FF"));
    b.listen();
    // The delay is past both the window and its slack, so the first read gives up and its reply
    // arrives afterwards.
    b.fault(1, [](auto &f) { f.delayMs = sim::kReplySlackMs + 300; });
    uchar data[4] = {};
    uchar error = kUntouched;
    EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_RX_TIMEOUT);
    // The second read is sent with no fault set.
    b.fault(1, [](auto &) {});
    // Address 128 holds FF FF FF FF, unlike 132, so taking the late reply would have given 00 08
    // 00 00 here.
    EXPECT_EQ(b.engine.readTxRx(1, 128, 4, data, &error), COMM_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), 4), fromHex("FF FF FF FF"));
    // The late reply reached the stream parser as stray traffic.
    EXPECT_TRUE(b.itemData(1).contains(sim::status2(1, 0, fromHex("00 08 00 00"))));
}

TEST(Protocol2Transaction, APingOrReadTakesOnlyAReplyOfItsOwnSize)
{
    // Ahead of each right reply the device sends one of another size: a READ
    // reply before the ping's, a 2-byte reply with an error number (no
    // refusal: it carries data) before a 4-byte read's.
    Bus b;
    // The ping (0x01) gets a 4-data-byte status before its own 3 bytes, FC 03 35: model 0x03FC =
    // 1020 and firmware 0x35 = 53. READ (0x02) gets a 2-byte status with error 1 before the 4-byte
    // one. Any other instruction returns nullopt.
    b.bus.setResponder([](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.code == 0x01)
            return sim::status2(1, 0, fromHex("11 22 33 44")) + sim::status2(1, 0, fromHex("FC 03 35"));
        if (in.code == 0x02)
            return sim::status2(1, 0x01, fromHex("11 22")) + sim::status2(1, 0, fromHex("00 08 00 00"));
        return std::nullopt;
    });
    ushort model = 0;
    uchar firmware = 0;
    uchar error = kUntouched;
    EXPECT_EQ(b.engine.ping(1, &model, &firmware, &error), COMM_OK);
    EXPECT_EQ(model, 1020);
    EXPECT_EQ(firmware, 53);
    uchar data[4] = {};
    // Error 0 shows the read took the second reply, not the first with error 1.
    EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), 4), fromHex("00 08 00 00"));
    EXPECT_EQ(error, 0);
}

TEST(Protocol2Transaction, AHeaderWithALengthNoReplyHasIsNoise)
{
    Bus b;
    // Its LEN bytes 00 10 give 0x1000, far beyond the LEN 8 of a 4-byte read's reply. The header
    // is therefore taken as noise, and the real reply after it is read.
    b.fault(1, [](auto &f) { f.noise = fromHex("FF FF FD 00 01 00 10 55 00 00"); });
    uchar data[4] = {};
    uchar error = kUntouched;
    EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), COMM_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), 4), fromHex("00 08 00 00"));
}

TEST(Protocol2Transaction, BroadcastAndActionReturnRightAfterTheWrite)
{
    Bus b;
    b.bus.addDevice(sim::Device::protocol2(2, 1130, 40));
    const uchar on = 1;
    uchar error = kUntouched;
    // 0xFE addresses both devices, and no reply is awaited.
    EXPECT_EQ(b.engine.writeTxRx(0xFE, 64, 1, &on, &error), COMM_OK);
    EXPECT_EQ(error, kUntouched) << "no reply was matched";
    EXPECT_EQ(b.engine.action(1), COMM_OK);
    // Both packets, the write and the ACTION, have reached the bus.
    ASSERT_TRUE(b.bus.waitForReceived(2, 2000));
    // Both devices hold the written 1 at address 64.
    EXPECT_EQ(b.bus.memory(1, 64, 1), fromHex("01"));
    EXPECT_EQ(b.bus.memory(2, 64, 1), fromHex("01"));
    EXPECT_TRUE(b.itemData(1).isEmpty()) << "nothing was read";
}

TEST(Protocol2Transaction, AStuffedReadRequestAwaitsTheLengthItAskedFor)
{
    // Address 0xFFFF and length 0x00FD put FF FF FD into the request, which goes
    // out stuffed; the reply awaited is still 253 data bytes long.
    Bus b;
    // The table reaches 0xFFFF + 0xFD, so the 253 bytes from 0xFFFF exist.
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53, 0xFFFF + 0xFD));
    const QByteArray expected(0xFD, '\x3C');
    b.bus.setMemory(1, 0xFFFF, expected);
    QByteArray data(0xFD, '\0');
    uchar error = kUntouched;
    ASSERT_EQ(b.engine.readTxRx(1, 0xFFFF, 0xFD, reinterpret_cast<uchar *>(data.data()), &error), COMM_OK);
    // Address FF FF and length FD 00 give FF FF FD FD 00 after stuffing, and LEN 08 is the plain
    // 07 plus one. The CRC is taken from the sent bytes themselves.
    EXPECT_EQ(b.sent(0), fromHex("FF FF FD 00 01 08 00 02 FF FF FD FD 00") + b.sent(0).right(2));
    EXPECT_EQ(data, expected);
    EXPECT_EQ(error, 0);
}

TEST(Protocol2Transaction, AnExchangeRefusesToAwaitABroadcastRead)
{
    Bus b;
    for (const uchar instruction : {QvxProtocol2::BulkRead, QvxProtocol2::SyncRead}) {
        // Broadcast ID 0xFE with one range: ID 1, address 84 00, length 04 00.
        QByteArray packet = QvxProtocol2::instructionPacket(0xFE, instruction, fromHex("01 84 00 04 00"));
        const QByteArray plain = packet;
        QByteArray reply;
        uchar error = kUntouched;
        // The exchange returns COMM_NOT_AVAILABLE and leaves reply and error as they were.
        EXPECT_EQ(b.engine.txRxPacket(packet, &reply, &error, false), COMM_NOT_AVAILABLE) << int(instruction);
        EXPECT_TRUE(reply.isEmpty());
        EXPECT_EQ(error, kUntouched);
        // It went all the same, awaiting nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return b.bus.received().size() == 1; }, 5000)) << int(instruction);
        // Only the CRC was added, because these bytes hold no mark.
        EXPECT_EQ(b.sent(), plain + b.sent().right(2)) << int(instruction);
        b.bus.clearReceived();
    }
}

TEST(Protocol2Transaction, PingReportsModelAndFirmware)
{
    Bus b;
    ushort model = 0;
    uchar fw = 0;
    uchar error = kUntouched;
    ASSERT_EQ(b.engine.ping(1, &model, &fw, &error), COMM_OK);
    EXPECT_EQ(model, 1020);
    EXPECT_EQ(fw, 53);
    EXPECT_EQ(error, 0);
}

TEST(Protocol2Transaction, APingReplyWithoutIdentityIsNotReadBeyondItsEnd)
{
    Bus b;
    // A reply without the model and firmware bytes, carrying error 2.
    b.fault(1, [](auto &f) {
        f.omitData = true;
        f.error = 0x02;
    });
    ushort model = 0xBEEF;
    uchar fw = kUntouched;
    uchar error = kUntouched;
    ASSERT_EQ(b.engine.ping(1, &model, &fw, &error), COMM_OK);
    EXPECT_EQ(error, 0x02) << "the device's answer reaches the caller";
    // Outputs the short reply has no bytes for keep their earlier values.
    EXPECT_EQ(model, 0xBEEF);
    EXPECT_EQ(fw, kUntouched);
}

TEST(Protocol2Transaction, ARefusedReadEndsWithTheDevicesErrorNotATimeout)
{
    struct Case
    {
        const char *name;
        quint8 error;
        int expected;
        uchar expectedError;
    };
    // A reply without data answers the read only when its error byte has bits other than 0x80.
    // 0x07 and 0x84 do; 0x00 and 0x80 do not, and the read then waits out its window.
    const Case cases[] = {
        {"access error", 0x07, COMM_OK, 0x07},
        {"data range error with the alert bit", 0x84, COMM_OK, 0x84},
        {"no error number: not an answer to this read", 0x00, COMM_RX_TIMEOUT, kUntouched},
        {"alert bit alone: not an answer to this read", 0x80, COMM_RX_TIMEOUT, kUntouched},
    };
    for (const Case &c : cases) {
        Bus b;
        b.fault(1, [&](auto &f) {
            f.omitData = true;
            f.error = c.error;
        });
        uchar data[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        uchar error = kUntouched;
        EXPECT_EQ(b.engine.readTxRx(1, 132, 4, data, &error), c.expected) << c.name;
        EXPECT_EQ(error, c.expectedError) << c.name;
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), QByteArray(4, '\xAA')) << c.name << ": data untouched";
    }
}

TEST(Protocol2Transaction, TheDumpReadDoesNotTakeARefusalForData)
{
    Bus b; // the dump region (address bit 15) lies outside the simulated table
    QByteArray out = "stale";
    // Address 0x0010 with bit 15 set is 0x8010. The reply to it is a refusal, which is passed
    // over, so the read times out and the stale contents are cleared.
    EXPECT_EQ(b.engine.dumpReadData(1, 0x0010, 4, 3, &out), COMM_RX_TIMEOUT);
    EXPECT_TRUE(out.isEmpty()) << "a failed dump hands on no packet, the refusal it passed over least of all";

    // Device 1 is added again, now with a table up to 0x8020 that covers 0x8010.
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53, 0x8020));
    b.bus.setMemory(1, 0x8010, fromHex("01 02 03 04"));
    ASSERT_EQ(b.engine.dumpReadData(1, 0x0010, 4, 3, &out), COMM_OK);
    // out receives the whole status packet, not only the four data bytes.
    EXPECT_EQ(out, sim::status2(1, 0, fromHex("01 02 03 04")));
}

TEST(Protocol2Transaction, CompletionSignalsCarryResultIdAndErrorByte)
{
    using Signal = void (QvxProtocol::*)(int, uchar, uchar);
    struct Case
    {
        const char *name;
        std::function<int(QvxProtocol2 &)> run;
        Signal signal;
    };
    const Case cases[] = {
        {"factory reset", [](QvxProtocol2 &p) { return p.factoryReset(1); }, &QvxProtocol::resetCompleted},
        {"reboot", [](QvxProtocol2 &p) { return p.reboot(1); }, &QvxProtocol::rebootCompleted},
        {"clear", [](QvxProtocol2 &p) { return p.clear(1, 2); }, &QvxProtocol::clearCompleted},
        {"multi-turn clear", [](QvxProtocol2 &p) { return p.multiturnClear(1, 0); },
         &QvxProtocol::multiturnClearCompleted},
        {"aux backup", [](QvxProtocol2 &p) { return p.auxBackup(1); }, &QvxProtocol::auxBackupCompleted},
        {"aux restore", [](QvxProtocol2 &p) { return p.auxRestore(1); }, &QvxProtocol::auxRestoreCompleted},
    };
    for (const Case &c : cases) {
        // Each operation runs once with a reply carrying error 5 and once with a silent device.
        for (const bool answered : {true, false}) {
            Bus b;
            if (!answered)
                b.engine.line().setSteadyClock(&fastClockUs); // CLEAR's ten seconds pass in a tenth
            b.fault(1, [&](auto &f) {
                f.error = 0x05;
                f.silent = !answered;
            });
            int result = 0;
            // completions gathers the arguments of each emission of the signal while the call
            // runs.
            const QList<QList<int>> emitted = b.completions(c.signal, [&] { result = c.run(b.engine); });
            // With no reply, the signal carries error 0.
            const QList<int> expected = answered ? QList<int>{COMM_OK, 1, 5} : QList<int>{COMM_RX_TIMEOUT, 1, 0};
            EXPECT_EQ(result, expected[0]) << c.name << (answered ? "" : " (silent)");
            // Exactly one emission, holding result, ID 1 and the error byte.
            EXPECT_EQ(emitted, QList<QList<int>>{expected}) << c.name << (answered ? "" : " (silent)");
        }
    }
}

TEST(Protocol2Transaction, AFailedWriteIsSignalledWithZeroError)
{
    Bus b;
    b.port.close();
    int result = 0;
    // ID 7 has no device: the write fails first, and the signal still carries that ID with error
    // 0.
    EXPECT_EQ(b.completions(&QvxProtocol::rebootCompleted, [&] { result = b.engine.reboot(7); }),
              (QList<QList<int>>{{COMM_TX_FAIL, 7, 0}}));
    EXPECT_EQ(result, COMM_TX_FAIL);
}

TEST(Protocol2Transaction, OperationsWithoutProtocolSupportSendNothing)
{
    Bus b;
    EXPECT_EQ(b.engine.digitalReset(1), COMM_UNSUPPORTED);
    EXPECT_EQ(b.engine.syncRead(), COMM_UNSUPPORTED);
    EXPECT_EQ(b.engine.fastSyncRead(), COMM_UNSUPPORTED);
    uchar e = 0;
    // The ping after the three calls must be the only packet the bus has seen.
    b.engine.ping(1, nullptr, nullptr, &e);
    EXPECT_EQ(b.bus.received().size(), 1) << "only the ping went out";
}

TEST(Protocol2Transaction, TheTraceShowsBothDirections)
{
    Bus b;
    b.engine.verbose = true;
    QByteArray out;
    platform::OutputSink::beginCapture(&out);
    uchar e = 0;
    // CRC 19 4E is 0x4E19, the ping CRC from the CRC test, sent low byte first. The RX line shows
    // the ping reply as upper-case hex with spaces.
    const int result = b.engine.ping(1, nullptr, nullptr, &e);
    platform::OutputSink::endCapture();
    ASSERT_EQ(result, COMM_OK);
    EXPECT_EQ(out, "[TX] FF FF FD 00 01 03 00 01 19 4E\n[RX] "
                       + sim::status2(1, 0, fromHex("FC 03 35")).toHex(' ').toUpper() + "\n");
}
