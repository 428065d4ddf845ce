// Clients that share the bridge: every client hears every answer on the bus,
// so a TCP client must take only its own. A raw client whose reads of servo 1
// are refused runs beside the TCP client's reads (back to back, and at a
// steady pace), and two TCP clients read items of two sizes while every tenth
// reply of the servo comes damaged. No read may report another read's value,
// and every read whose own reply came clean succeeds.
#include "BridgeOnBus.h"

#include "comm/CommResult.h"
#include "comm/QvxTcpClient.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/CaseTable.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

constexpr quint8 kServo = 1;
constexpr int kTableSize = 256;
// Four 4-byte items and four 1-byte items, each holding a value of its own.
const ushort kWideAt[] = {200, 204, 208, 212};
const int kWideValue[] = {0x11223344, 0x55667788, 0x0A0B0C0D, 0x71727374};
const ushort kNarrowAt[] = {220, 221, 222, 223};
const int kNarrowValue[] = {0x21, 0x42, 0x63, 0x84};

QByteArray le32(int v)
{
    QByteArray b(4, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i)
        b[i] = char((quint32(v) >> (8 * i)) & 0xFF);
    return b;
}

void addServo(sim::SimBus &bus)
{
    bus.addDevice(sim::Device::protocol2(kServo, 1020, 53, kTableSize));
    for (int i = 0; i < 4; ++i) {
        bus.setMemory(kServo, kWideAt[i], le32(kWideValue[i]));
        bus.setMemory(kServo, kNarrowAt[i], QByteArray(1, char(kNarrowValue[i])));
    }
}

// A TCP client of the bridge, connected with slack for a loaded machine.
bool connectClient(QvxTcpClient &client, quint16 port)
{
    client.setTimeout(sim::kReplySlackMs);
    for (int attempt = 0; attempt < 3; ++attempt) { // the connect window is 100 ms
        if (client.open("127.0.0.1", port))
            return true;
    }
    return false;
}

// What became of each read of a run: its own value, another item's value,
// a refusal, or a failure with its result.
enum class Outcome { Own, Wrong, Refused, Failed };

struct Reads
{
    QList<Outcome> outcomes;
    QList<int> results;
    int count(Outcome o) const { return int(outcomes.count(o)); }
};

// `count` reads of 4-byte items (`wide`) or 1-byte items, the four in turn.
Reads readInTurn(QvxTcpClient &client, bool wide, int count)
{
    Reads r;
    for (int i = 0; i < count; ++i) {
        const int k = i % 4;
        int value = -1;
        uchar error = 0;
        const int result = wide ? client.read4Byte(kServo, kWideAt[k], &value, &error)
                                : client.read1Byte(kServo, kNarrowAt[k], &value, &error);
        r.results << result;
        if (result != COMM_OK)
            r.outcomes << Outcome::Failed;
        else if (error != 0)
            r.outcomes << Outcome::Refused;
        else
            r.outcomes << (value == (wide ? kWideValue[k] : kNarrowValue[k]) ? Outcome::Own : Outcome::Wrong);
    }
    return r;
}

// READ of one byte at an address past the table: refused.
const QByteArray kReadPastTheTable = sim::packet2(kServo, 0x02, sim::fromHex("2C 01 01 00"));

// A bare client whose reads of servo 1 lie past its table, so that every one
// is refused (an error status without data), on a thread of its own until
// stopped: back to back (the next as soon as a refusal came) or every `everyMs`
// (then its `request` may be any other).
class RefusedReader
{
public:
    RefusedReader(quint16 port, int everyMs, const QByteArray &request = kReadPastTheTable)
        : fd_(connectLoopback(port))
        , everyMs_(everyMs)
        , request_(request)
    {
        if (fd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~RefusedReader()
    {
        stop();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    int sent() const { return sent_; }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        const QByteArray &request = request_;
        const QByteArray refusal = sim::status2(kServo, 0x07);
        QByteArray heard;
        while (!stopping_) {
            if (::send(fd_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
                return;
            ++sent_;
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(everyMs_ > 0 ? everyMs_ : 200);
            // Back to back: until the refusal came (the bus answers in order,
            // so it is this request's); at a pace: until the next is due.
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      due - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0 || stopping_)
                    break;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, int(left)) <= 0)
                    continue;
                char chunk[4096];
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                heard.append(chunk, n);
                const qsizetype at = heard.indexOf(refusal);
                if (at >= 0) {
                    heard.remove(0, at + refusal.size());
                    if (everyMs_ <= 0)
                        break;
                }
                if (heard.size() > 4096)
                    heard = heard.right(refusal.size());
            }
        }
    }

    int fd_ = -1;
    int everyMs_ = 0;
    QByteArray request_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> sent_ = 0;
    std::thread thread_;
};

struct RefusalCase
{
    const char *what;
    int everyMs; // 0: back to back
};

const RefusalCase kRefusalCases[] = {
    {"back to back", 0},
    {"every 20 ms", 20},
};

class BesideRefusals : public ::testing::TestWithParam<RefusalCase>
{
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.what;
}

} // namespace

TEST_P(BesideRefusals, TheTcpClientTakesOnlyItsOwnAnswers)
{
    BridgeOnBus b;
    addServo(b.bus);
    ASSERT_TRUE(b.start());
    QvxTcpClient client;
    ASSERT_TRUE(connectClient(client, b.port()));
    RefusedReader other(b.port(), GetParam().everyMs);
    ASSERT_TRUE(other.connected());
    // The other client's refusals are on the bus before the reads start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.sent() >= 3; }, kWaitMs));

    constexpr int kReads = 200;
    const Reads r = readInTurn(client, true, kReads);
    other.stop();
    EXPECT_EQ(r.count(Outcome::Wrong), 0) << "reads that reported another item's value";
    EXPECT_EQ(r.count(Outcome::Refused), 0) << "reads that took the other client's refusal";
    EXPECT_EQ(r.count(Outcome::Own), kReads);
    EXPECT_GT(other.sent(), 3) << "the other client's reads did not run beside";
    client.close();
}

INSTANTIATE_TEST_SUITE_P(Cases, BesideRefusals, ::testing::ValuesIn(kRefusalCases), CaseNamedByWhat());

TEST(BridgeShared, TwoTcpClientsWithDamagedRepliesTakeNoWrongValueAndFailNoCleanAnswer)
{
    BridgeOnBus b;
    addServo(b.bus);
    constexpr int kReadsEach = 60;
    // Every tenth reply on the bus comes damaged, whoever asked.
    QList<sim::ReplyFate> fates;
    for (int i = 0; i < 2 * kReadsEach; ++i)
        fates << sim::ReplyFate{i % 10 == 4 ? sim::ReplyFate::Damaged : sim::ReplyFate::Intact, 0};
    b.bus.scriptReplies(kServo, fates);
    ASSERT_TRUE(b.start());

    QvxTcpClient wideClient;
    ASSERT_TRUE(connectClient(wideClient, b.port()));
    Reads narrow;
    std::atomic<bool> narrowConnected = false;
    std::atomic<bool> go = false;
    std::thread narrowThread([&] {
        QvxTcpClient narrowClient;
        narrowConnected = connectClient(narrowClient, b.port());
        while (!go)
            std::this_thread::yield();
        if (narrowConnected)
            narrow = readInTurn(narrowClient, false, kReadsEach);
        narrowClient.close();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return narrowConnected.load(); }, kWaitMs));
    go = true;
    const Reads wide = readInTurn(wideClient, true, kReadsEach);
    narrowThread.join();
    wideClient.close();

    // Which reply each read had: the bus took each client's reads in its
    // order, and gave its replies their fates in the order the reads came.
    const QList<sim::Instruction> received = b.bus.received();
    ASSERT_EQ(received.size(), 2 * kReadsEach);
    QList<bool> wideDamaged;
    QList<bool> narrowDamaged;
    for (qsizetype i = 0; i < received.size(); ++i) {
        const bool damaged = fates.at(i).kind == sim::ReplyFate::Damaged;
        // A read may ask for bytes below its item: its last byte tells the item.
        const QByteArray &p = received.at(i).params;
        const int last = quint8(p.at(0)) + (quint8(p.at(1)) << 8) + quint8(p.at(2)) + (quint8(p.at(3)) << 8) - 1;
        const bool wideRead = std::any_of(std::begin(kWideAt), std::end(kWideAt), [&](ushort at) {
            return last == at + 3;
        });
        (wideRead ? wideDamaged : narrowDamaged) << damaged;
    }
    ASSERT_EQ(wideDamaged.size(), kReadsEach);
    ASSERT_EQ(narrowDamaged.size(), kReadsEach);
    const struct
    {
        const char *what;
        const Reads *reads;
        const QList<bool> *damaged;
    } clients[] = {{"4-byte", &wide, &wideDamaged}, {"1-byte", &narrow, &narrowDamaged}};
    for (const auto &[what, reads, damaged] : clients) {
        int cleanFailed = 0;
        int damagedTaken = 0;
        for (qsizetype i = 0; i < damaged->size(); ++i) {
            if (damaged->at(i))
                damagedTaken += reads->results.at(i) != COMM_RX_CORRUPT ? 1 : 0;
            else
                cleanFailed += reads->outcomes.at(i) != Outcome::Own ? 1 : 0;
        }
        EXPECT_EQ(reads->count(Outcome::Wrong), 0) << what << " reads that reported another item's value";
        EXPECT_EQ(cleanFailed, 0) << what << " reads whose own reply came clean and that did not take it";
        EXPECT_EQ(damagedTaken, 0) << what << " reads whose own reply came damaged and that did not fail so";
    }
}

// A client whose servo answers late, its first two answers after their
// windows (each keeping its own time), beside a neighbour whose answers land
// in its windows every 25 ms: refusals, or answers that come damaged. A read that
// takes nothing certainly its own (the neighbour's refusal or damaged
// answer, for all it knows) still owes its own answer: its late answer never
// answers the next read, which asks in another form, and no read reports
// another item's value.
TEST(BridgeShared, AReadThatTookAnotherClientsAnswerStillOwesItsOwn)
{
    // The neighbour's reads of 240, answered at once (they spend none of
    // the servo's late replies): refused, or damaged.
    const QByteArray neighboursRead = sim::packet2(kServo, 0x02, sim::fromHex("F0 00 04 00"));
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "beside damaged answers" : "beside refusals");
        BridgeOnBus b;
        addServo(b.bus);
        b.bus.setMemory(kServo, 100, QByteArray::fromHex("64"));
        b.bus.setMemory(kServo, 101, QByteArray::fromHex("65"));
        b.bus.setResponder([damaged](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (!in.readsAddress(240))
                return std::nullopt;
            if (!damaged)
                return sim::status2(kServo, 0x07);
            QByteArray answer = sim::status2(kServo, 0, QByteArray(4, '\x5A'));
            answer[answer.size() - 1] = char(answer.at(answer.size() - 1) ^ 0x33);
            return answer;
        });
        // Windows of about 135 ms (a TCP link's latency is at least 100 ms):
        // the first two answers come after theirs, the others in them.
        sim::Faults late;
        late.delayMs = 200;
        late.delayCount = 2;
        late.delayAfterMs = 50;
        late.delayApart = true;
        b.bus.setFaults(kServo, late);
        ASSERT_TRUE(b.start());
        QvxTcpClient client;
        ASSERT_TRUE(connectClient(client, b.port()));
        client.setTimeout(0);
        RefusedReader neighbour(b.port(), 25, neighboursRead);
        ASSERT_TRUE(neighbour.connected());
        int wrong = 0;
        int own = 0;
        for (int i = 0; i < 30; ++i) {
            const ushort at = i % 2 == 0 ? 101 : 100;
            int value = -1;
            uchar error = 0;
            const int result = client.read1Byte(kServo, at, &value, &error);
            if (result != COMM_OK || error != 0)
                continue;
            if (value == at)
                ++own;
            else
                ADD_FAILURE() << "read " << i << " of " << at << " reported " << value << " (" << ++wrong << ")";
        }
        neighbour.stop();
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(own, 0) << "the reads go on";
        client.close();
    }
}
