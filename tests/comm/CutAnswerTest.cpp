// Answers the line stopped sending before their end, cut at every length,
// through the real serial path on both servo protocols: in a single exchange
// (a read, a write's status) and in a bulk read, where the next servo's
// answer follows the cut one at once. An answer cut once its device is named
// (its ID came) came damaged: its request fails with COMM_RX_CORRUPT and its
// device owes nothing. Cut before its ID, nothing names its device: a miss,
// whose answer the device may still owe. Either way the request after it
// takes its own answer.
#include "tests/comm/EngineOnBus.h"

#include "comm/QvxProtocol1.h"
#include "comm/QvxProtocol2.h"

#include <gtest/gtest.h>

namespace {

using Form = ExchangeLine::AnswerForm;
constexpr int kWindowSlackMs = 250; // a loaded machine delivers the cut bytes well inside the window

template <class Engine>
struct CutBus : EngineOnBus<Engine>
{
    explicit CutBus(sim::Protocol p)
    {
        this->protocol = p;
        this->engine.line().setExtraLatency(kWindowSlackMs);
    }
    // The next reply of `id` (and only that one) arrives cut to `bytes`.
    void cutNext(quint8 id, int bytes)
    {
        this->fault(id, [bytes](sim::Faults &f) { f.truncateTo = bytes; });
    }
    void whole(quint8 id)
    {
        this->fault(id, [](sim::Faults &) {});
    }
};

// Where the ID is in a status of each protocol: a cut of more bytes names
// its device.
constexpr int kIdAt2 = 4;
constexpr int kIdAt1 = 2;

template <class Engine>
void expectCut(CutBus<Engine> &b, quint8 id, int cut, int idAt, int result, const Form &form, const char *what)
{
    SCOPED_TRACE(std::string(what) + ", cut to " + std::to_string(cut) + " bytes");
    const bool named = cut > idAt;
    EXPECT_EQ(result, named ? COMM_RX_CORRUPT : COMM_RX_TIMEOUT);
    EXPECT_EQ(b.engine.line().owing(id, form) == ExchangeLine::Owing::Nothing, named)
        << "a damaged answer came: nothing is owed for it; a miss is owed";
}

} // namespace

// One protocol's single exchanges: a 4-byte read of `address` whose answer
// is `statusSize` + 4 bytes, a 1-byte write of `writeAt` answered by a status
// of `statusSize`, each cut at every length, and the same request after it.
struct SingleExchanges
{
    int idAt;
    int statusSize;
    quint32 kinds;
    ushort address;
    QByteArray value;
    ushort writeAt;
};

template <class Engine>
void expectEveryCutLength(CutBus<Engine> &b, const SingleExchanges &p)
{
    const Form readForm{p.statusSize + 4, p.kinds};
    const Form statusForm{p.statusSize, p.kinds};
    for (int cut = 1; cut < p.statusSize + 4; ++cut) {
        uchar data[4] = {};
        uchar error = 0;
        b.cutNext(1, cut);
        const int result = b.engine.readTxRx(1, p.address, 4, data, &error);
        b.whole(1);
        expectCut(b, 1, cut, p.idAt, result, readForm, "a 4-byte read");
        EXPECT_EQ(b.engine.readTxRx(1, p.address, 4, data, &error), COMM_OK) << cut;
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(data), 4), p.value) << cut;
        b.engine.line().forgetUnanswered();
    }
    for (int cut = 1; cut < p.statusSize; ++cut) {
        const uchar value = 1;
        uchar error = 0;
        b.cutNext(1, cut);
        const int result = b.engine.writeTxRx(1, p.writeAt, 1, &value, &error);
        b.whole(1);
        expectCut(b, 1, cut, p.idAt, result, statusForm, "a write's status");
        EXPECT_EQ(b.engine.writeTxRx(1, p.writeAt, 1, &value, &error), COMM_OK) << cut;
        b.engine.line().forgetUnanswered();
    }
}

TEST(CutAnswers, Protocol2AnswerCutFromItsIdOnCameDamaged)
{
    CutBus<QvxProtocol2> b(sim::Protocol::V2);
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    b.bus.setMemory(1, 132, sim::fromHex("00 08 00 00"));
    ASSERT_TRUE(b.open());
    expectEveryCutLength(b, {kIdAt2, 11, QvxProtocol2::kSuccessStatus, 132, sim::fromHex("00 08 00 00"), 65});
}

TEST(CutAnswers, Protocol1AnswerCutFromItsIdOnCameDamaged)
{
    CutBus<QvxProtocol1> b(sim::Protocol::V1);
    b.bus.addDevice(sim::Device::protocol1(1, 12, 7));
    b.bus.setMemory(1, 36, sim::fromHex("00 02 00 00"), sim::Protocol::V1);
    ASSERT_TRUE(b.open());
    expectEveryCutLength(b, {kIdAt1, 6, QvxProtocol1::kStatus, 36, sim::fromHex("00 02 00 00"), 25});
}

// In a bulk read the next servo answers right behind the cut one: the cut
// answer ends where the next one's header begins. Only the cut servo's range
// fails, and the next poll takes every servo's own value.
TEST(CutAnswers, ABulkReadServoWhoseAnswerIsCutFailsItsOwnRangeOnly)
{
    CutBus<QvxProtocol2> b(sim::Protocol::V2);
    for (quint8 id = 1; id <= 3; ++id) {
        b.bus.addDevice(sim::Device::protocol2(id, 1020, 53));
        b.bus.setMemory(id, 132, QByteArray(1, char(id)) + sim::fromHex("08 00 00"));
    }
    ASSERT_TRUE(b.open());
    const QList<QvxProtocol::BulkReadParam> row{{1, 132, 4}, {2, 132, 4}, {3, 132, 4}};
    const Form readForm{15, QvxProtocol2::kSuccessStatus};
    for (int cut = 1; cut < 15; ++cut) {
        QList<QvxProtocol::BulkReadResult> results;
        b.cutNext(2, cut);
        b.engine.bulkRead(row, &results);
        b.whole(2);
        ASSERT_EQ(results.size(), 3) << cut;
        expectCut(b, 2, cut, kIdAt2, results.at(1).result, readForm, "servo 2 of a bulk read");
        EXPECT_TRUE(results.at(1).data.isEmpty()) << cut;
        for (const int k : {0, 2}) {
            EXPECT_EQ(results.at(k).result, COMM_OK) << cut << ", servo " << k + 1;
            EXPECT_EQ(results.at(k).data, QByteArray(1, char(k + 1)) + sim::fromHex("08 00 00")) << cut;
        }
        results.clear();
        b.engine.bulkRead(row, &results);
        ASSERT_EQ(results.size(), 3) << cut;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(results.at(k).result, COMM_OK) << cut << ", servo " << k + 1;
            EXPECT_EQ(results.at(k).data, QByteArray(1, char(k + 1)) + sim::fromHex("08 00 00")) << cut;
        }
        b.engine.line().forgetUnanswered();
    }
}
