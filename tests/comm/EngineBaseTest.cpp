// What both engines share: the token tests, the time-out formula, the trace,
// the return to idle, and the value records with their meta-types.
#include "comm/CancellationToken.h"
#include "comm/QvxCommRecords.h"
#include "comm/QvxProtocol1.h"
#include "comm/QvxProtocol2.h"
#include "comm/QvxRecords.h"
#include "platform/OutputSink.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/QtPrinters.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Nanoseconds in one millisecond, so the deadline offsets below read as millisecond amounts.
constexpr qint64 kMs = 1000000; // ns

} // namespace

// Without a lent token a wait passes unchanged, even a negative one. With one, a negative wait
// becomes zero, and a deadline caps the wait at the whole milliseconds left, rounded down. For
// example, 5.5 ms left and 20 asked gives 5, and under 1 ms left gives 0.
TEST(CancellationToken, RemainingWaitFollowsTheDeadline)
{
    struct Case
    {
        const char *name;
        bool lent;
        bool hasDeadline;
        qint64 leftNs; // deadline minus now
        int ms;
        int expected;
    };
    const Case cases[] = {
        {"no token keeps any value", false, false, 0, -5, -5},
        {"no token keeps zero", false, false, 0, 0, 0},
        {"token without deadline passes positive waits", true, false, 0, 20, 20},
        {"token turns a negative wait into zero", true, false, 0, -5, 0},
        {"less than 1 ms left gives zero", true, true, kMs / 2, 20, 0},
        {"a passed deadline gives zero", true, true, -50 * kMs, 20, 0},
        {"a short wait fits before the deadline", true, true, 5 * kMs + kMs / 2, 1, 1},
        {"a long wait is cut to the whole ms left", true, true, 5 * kMs + kMs / 2, 20, 5},
        {"4.9 ms left gives 4", true, true, 4 * kMs + 9 * kMs / 10, 20, 4},
        {"a deadline beyond int range leaves the wait", true, true, 3000000000LL * kMs, 20, 20},
    };
    // A fresh line, engine and token each case, so a token lent in one case is never seen by the
    // next.
    for (const Case &c : cases) {
        ExchangeLine loop;
        QvxProtocol2 engine{loop};
        CancellationToken token;
        if (c.lent)
            engine.line().lendToken(&token);
        token.hasDeadline = c.hasDeadline;
        // The deadline is set even when hasDeadline is false; those rows use 0 ns left and expect
        // it to be ignored.
        token.deadline = CancellationToken::steadyNowNs() + c.leftNs;
        EXPECT_EQ(engine.line().remainingWait(c.ms), c.expected) << c.name;
    }
}

// Any nonzero state cancels, even with a far deadline, without the deadline counting as passed. A
// deadline counts as passed only when hasDeadline is set and the time is past; the switched-off
// row has a passed time yet neither passes nor cancels.
TEST(CancellationToken, CancelsOnStateOrPassedDeadline)
{
    struct Case
    {
        const char *name;
        int state;
        bool hasDeadline;
        qint64 leftNs; // deadline minus now
        bool deadlinePassed;
        bool cancelled;
    };
    const Case cases[] = {
        {"running, no deadline", 0, false, -50 * kMs, false, false},
        {"interrupted before a far deadline", 1, true, 60000 * kMs, false, true},
        {"past its deadline", 2, true, 60000 * kMs, false, true},
        {"deadline not yet reached", 0, true, 60000 * kMs, false, false},
        {"deadline passed", 0, true, -1, true, true},
        {"a deadline that is switched off", 0, false, -1, false, false},
    };
    for (const Case &c : cases) {
        CancellationToken token;
        token.state = c.state;
        token.hasDeadline = c.hasDeadline;
        token.deadline = CancellationToken::steadyNowNs() + c.leftNs;
        EXPECT_EQ(token.deadlinePassed(), c.deadlinePassed) << c.name;
        EXPECT_EQ(token.cancelled(), c.cancelled) << c.name;
    }

    // The engines ask the token they are lent, and without one nothing cancels them.
    ExchangeLine loop;
    QvxProtocol1 engine{loop};
    EXPECT_FALSE(engine.line().isCancelled()) << "no token";
    CancellationToken token;
    engine.line().lendToken(&token);
    EXPECT_FALSE(engine.line().isCancelled());
    token.state = 1;
    EXPECT_TRUE(engine.line().isCancelled());
    token.state = 0;
    token.hasDeadline = true;
    // Half a millisecond left: the line is not cancelled, yet remainingWait already rounds the
    // time left down to zero.
    token.deadline = CancellationToken::steadyNowNs() + kMs / 2;
    EXPECT_EQ(engine.line().remainingWait(10), 0) << "not cancelled yet, but no time left to wait";
}

// The expected values fit a base of 34 ms, plus the bytes' time at ten bits a byte rounded down,
// plus the extra latency. For example, 100 bytes at 9600 baud take 104 ms, giving 138, and 11
// bytes at 57600 baud with 200 ms latency give 34 + 1 + 200 = 235. Sums past int range stop at
// INT_MAX.
TEST(PacketClock, TimeoutFollowsBaudRateBytesAndLatency)
{
    struct Case
    {
        int baud;
        int latency;
        int bytes;
        int expected;
    };
    const Case cases[] = {
        {57600, 0, 11, 35}, {1000000, 0, 11, 34}, {9600, 0, 11, 45},
        {9600, 0, 100, 138}, {57600, 0, 0, 34},  {57600, 200, 11, 235},
        // A huge extra latency gives the longest wait, never a negative one.
        {57600, std::numeric_limits<int>::max(), 11, std::numeric_limits<int>::max()},
        {57600, std::numeric_limits<int>::max() - 30, 11, std::numeric_limits<int>::max()},
    };
    ExchangeLine loop;
    QvxProtocol2 engine{loop};
    for (const Case &c : cases) {
        engine.line().setBaudRate(c.baud);
        engine.line().setExtraLatency(c.latency);
        EXPECT_EQ(engine.packetTimeoutFor(c.bytes), c.expected) << c.baud << " baud, " << c.bytes << " bytes";
    }
}

TEST(PacketTrace, WritesOneHexLinePerPacketOnlyWhenVerbose)
{
    ExchangeLine loop;
    QvxProtocol2 engine{loop};
    QByteArray out;
    platform::OutputSink::beginCapture(&out);
    // Not verbose yet, so this packet writes nothing to the capture.
    engine.trace(false, sim::fromHex("FF FF FD 00 01 03 00 01 19 4E"));
    engine.verbose = true;
    engine.trace(false, sim::fromHex("FF FF FD 00 01 03 00 01 19 4E"));
    engine.trace(true, sim::fromHex("0a ff"));
    // An empty packet still gives its own line, with the prefix and its trailing space.
    engine.trace(false, QByteArray());
    platform::OutputSink::endCapture();
    EXPECT_EQ(out, "[TX] FF FF FD 00 01 03 00 01 19 4E\n[RX] 0A FF\n[TX] \n");
}

// onReadyRead keeps a packet's unfinished start on the line until its rest arrives; resetState
// must drop those bytes and leave the transaction.
TEST(UnparsedBytes, ResetStateReturnsToIdle)
{
    ExchangeLine loop;
    QvxProtocol2 engine{loop};
    // The start of a packet, held for its rest.
    QBuffer link;
    link.setData(sim::fromHex("FF FF FD 00 01"));
    ASSERT_TRUE(link.open(QIODevice::ReadOnly));
    engine.line().setLink(&link);
    engine.onReadyRead();
    ASSERT_EQ(engine.line().held(), sim::fromHex("FF FF FD 00 01"));
    // Set by hand so that the reset visibly clears it.
    engine.inTransaction = true;
    engine.resetState();
    EXPECT_TRUE(engine.line().held().isEmpty());
    EXPECT_FALSE(engine.inTransaction);
    // The QBuffer is declared after the engine and so is destroyed first; detaching it keeps the
    // line from pointing at a destroyed device.
    engine.line().setLink(nullptr);
}

TEST(ValueRecords, DefaultsAreThoseOfTheContract)
{
    const qvx::MultiGraphReadParam graph;
    EXPECT_EQ(graph.startAddress, 9999);
    EXPECT_EQ(graph.endAddress, 0);
    EXPECT_EQ(graph.length, 0);

    const qvx::MultiAgingOption multi;
    EXPECT_EQ(multi.interval, 20);
    EXPECT_EQ(multi.repeat, 0);
    EXPECT_EQ(multi.idCount, 1);
    EXPECT_TRUE(multi.writeItems.isEmpty());

    const qvx::MotionAgingOption motion;
    EXPECT_TRUE(motion.steps.isEmpty());
    EXPECT_EQ(QList<int>({motion.goalPositionAddress, motion.profileVelocityAddress,
                          motion.profileAccelerationAddress, motion.movingStatusAddress}),
              QList<int>({116, 112, 108, 123}));

    // An error of -1 marks a result no status has filled.
    const QvxProtocol::BulkReadResult result;
    EXPECT_EQ(result.error, -1);
    const qvx::HandPresetData preset;
    EXPECT_TRUE(preset.firstValues.isEmpty());
    EXPECT_EQ(preset.trailer, (std::array<qint16, 4>{}));
}

TEST(ValueRecords, MetaTypesAreKnownByTheirPublishedNames)
{
    ExchangeLine loop;
    QvxProtocol2 engine{loop}; // registers on construction
    const std::pair<const char *, QMetaType> names[] = {
        {"QvxProtocol::PacketItem", QMetaType::fromType<QvxProtocol::PacketItem>()},
        {"qvx::MultiGraphReadParams", QMetaType::fromType<qvx::MultiGraphReadParams>()},
        {"qvx::MultiGraphReadResults", QMetaType::fromType<qvx::MultiGraphReadResults>()},
        {"QvxComm::AgingDatas", QMetaType::fromType<QvxCommRecords::AgingDatas>()},
        {"QvxComm::MultiAgingParams", QMetaType::fromType<QvxCommRecords::MultiAgingParams>()},
        {"qvx::MultiAgingOption", QMetaType::fromType<qvx::MultiAgingOption>()},
        {"qvx::MotionAgingOption", QMetaType::fromType<qvx::MotionAgingOption>()},
        {"qvx::HandPresetData", QMetaType::fromType<qvx::HandPresetData>()},
    };
    // Each published name must resolve to the very type id of the C++ type; the QvxCommRecords
    // types are published under QvxComm names, so they are looked up by those.
    for (const auto &[name, type] : names) {
        const QMetaType byName = QMetaType::fromName(name);
        EXPECT_TRUE(byName.isValid()) << name;
        EXPECT_EQ(byName.id(), type.id()) << name;
    }
}

TEST(ValueRecords, PacketItemsTravelThroughQueuedConnections)
{
    ExchangeLine loop;
    QvxProtocol2 engine{loop};
    QObject receiver;
    QList<QvxProtocol::PacketItem> got;
    // A queued connection copies the PacketItem through the event loop, which needs its meta-type
    // registered; this is the path that registration serves.
    QObject::connect(
        &engine, &QvxProtocol::outputPacket, &receiver, [&](const QvxProtocol::PacketItem &i) { got << i; },
        Qt::QueuedConnection);
    // A whole packet the stream parser finds on the link.
    const QByteArray status = sim::status2(1, 0, QByteArray());
    QBuffer link;
    link.setData(status);
    ASSERT_TRUE(link.open(QIODevice::ReadOnly));
    engine.line().setLink(&link);
    engine.onReadyRead();
    // The slot has not run yet: a queued emission is delivered only once the event loop runs.
    EXPECT_TRUE(got.isEmpty());
    // qWaitFor spins the event loop for up to a second until the queued item arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.isEmpty(); }, 1000));
    EXPECT_EQ(got[0].data, status);
    EXPECT_EQ(got[0].direction, 1);
    EXPECT_EQ(got[0].protocol, "2.0");
    // Detached before the local QBuffer is destroyed, as in the reset test.
    engine.line().setLink(nullptr);
}
