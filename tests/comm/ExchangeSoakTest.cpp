// A seeded random-fault soak of the exchange rules on every transport's real
// path: serial protocol 2.0 and 1.0 on the simulated bus, the TCP client
// through the bridge to it, and Modbus (one servo: a libmodbus server; two
// servos: the simulated bus's Modbus servos). Each run sends a stream of
// reads, writes and pings from a fixed seed while its devices lose, damage,
// refuse and delay their replies (50 ms to 3 s, and bursts of late replies
// around the late span) and then die (never answer again), alone or beside a
// second, healthy servo; some runs add a mix of their own (Mix): damaged
// replies in bursts, pauses of the program itself, the faulty servo's late
// damaged answer landing in the other servo's window just ahead of its
// answer, cut answers, a damaged answer after misses, noise ahead of Modbus
// answers. SOAK_VERBOSE=1 prints every request of a run. Every reply's fate is
// scripted ahead (sim::ReplyFate), so each result is judged against what the
// device did:
//
//  - A wrong value: a read or ping reported as success with another value
//    than the device's, or a failed or refused read that handed back a value.
//  - A false success: a write reported as success although the device
//    refused it, was dead, or did not hold the value when the write returned
//    (it took another request's answer before its own could come).
//  - A false failure: a request that failed although its device sent its
//    reply intact and at once (noise ahead of it is no fault of the reply;
//    the bus's record, where the line keeps one, shows it left early in its
//    window), while no late reply could hold the line: every late reply the
//    judge armed (and every reply queued behind one, since a device answers
//    in order) was out well before the request began (kSettleMs), and no
//    reply that came on time went untaken within two late spans before (a
//    loaded machine may deliver one late). Lost, damaged and cut replies
//    before it do not excuse it, nor another device's late answer held to
//    land just ahead of it: an answer that never comes costs waiting, never
//    a failure, and one that came is owed by nobody. Only the first answer a
//    device gives after two or more of its replies in a row missed their
//    windows is not judged: alone, it cannot be told from the oldest of
//    several queued behind a late one. A reply that came in its window,
//    damaged or cut too, ends such a row. Every transport gets kSlackMs
//    beyond its window (Modbus through its reply slack). A verdict names the
//    reply's time on the line and what came just ahead of it.
//
// A fate that no one could tell apart is never armed: a reply lost, or a
// device dead, while a late reply of the same device may still come (that
// late reply would come in place of the lost one, exactly as an answer).
// Late replies do not pile up past a few seconds: one later than its request
// is remembered (four late spans) could pass for any request's answer.
#include "comm/CommResult.h"
#include "comm/ExchangeLine.h"
#include "comm/QvxModbus.h"
#include "comm/QvxPort.h"
#include "comm/QvxProtocol.h"
#include "comm/QvxProtocolComm.h"
#include "comm/QvxTcpClient.h"
#include "device/ProtocolConstants.h"
#include "server/TCPServer.h"
#include "tests/server/ListeningPort.h"
#include "tests/sim/ModbusPeers.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/ThreadPauses.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::ReplyFate;

// The value a read that gave none leaves untouched.
constexpr int kUntouched = 0x5EEDBEEF;
// Extra latency on links that take one: a loaded machine that delivers a
// reply late still delivers it inside the request's window.
constexpr int kSlackMs = 300;
// How long after the last reply that may still come a request counts as
// undisturbed, ms: slack for a loaded machine's bus thread and relays.
constexpr qint64 kSettleMs = 500;
constexpr int kSeries = 8;

enum class Op { Read, ReadOther, Write, Ping };

const char *opName(Op op)
{
    switch (op) {
    case Op::Read:
        return "read";
    case Op::ReadOther:
        return "read-other";
    case Op::Write:
        return "write";
    case Op::Ping:
        break;
    }
    return "ping";
}

std::string fateName(const ReplyFate &fate)
{
    static const char *const kinds[] = {"intact", "lost", "damaged", "refused", "silent", "cut"};
    std::string name = kinds[fate.kind];
    if (fate.delayMs > 0)
        name += " +" + std::to_string(fate.delayMs) + "ms";
    if (fate.aheadOfNext)
        name += ", held ahead of the next answer";
    if (!fate.noise.isEmpty())
        name += ", noise " + fate.noise.toHex(' ').toStdString() + " ahead";
    return name;
}

struct Outcome
{
    int result = COMM_OK;
    int value = kUntouched;
    uchar error = 0;
};

// --- the lines
// -------------------------------------------------------------------------------

// A transport's real path to its devices (IDs 1 and up), with their items:
// a series of reads of one width, each with a value of its own per device; a
// read of another width (ReadOther); an item that writes change; a ping.
class Line
{
public:
    virtual ~Line() = default;
    virtual QString unusable() const = 0;
    virtual QList<Op> ops() const = 0;
    // The window of an item read, ms, kSlackMs in it.
    virtual int windowMs() const = 0;
    virtual bool refused(uchar error) const = 0;
    virtual Outcome run(quint8 device, Op op, int item, int value) = 0;
    // The value a read of `item` or a ping must give.
    virtual int expected(quint8 device, Op op, int item) const = 0;
    // The written item as the device holds it.
    virtual int held(quint8 device) const = 0;
    // A write's value, different for every `k`.
    virtual int writeValue(quint8 device, int k) const = 0;
    // The fate of the device's reply to its next request but those scripted.
    virtual void script(quint8 device, const ReplyFate &fate) = 0;
    // How many requests the device received.
    virtual int taken(quint8 device) const = 0;
    // Every request the devices received, with when its reply went out, in
    // order; nothing where the line keeps no record.
    virtual std::optional<QList<sim::Instruction>> record() const = 0;
};

enum class Path { Serial2, Serial1, Bridge, Modbus };

// Items of the Modbus servos, as registers: the model number in register 0
// and the firmware version in the low byte of register 3 (what a ping reads).
constexpr int kSeriesRegister = 20;
constexpr int kOtherRegister = 30; // and 31: a read of two registers
constexpr int kWriteRegister = 40;
constexpr quint16 kModel = 1020;
constexpr quint8 kFirmware = 53;

int series16(quint8 device, int item)
{
    return 100 * (item + 1) + 3 + 10 * device;
}

int other32(quint8 device)
{
    return 0x00120034 + device;
}

QByteArray littleEndian(qint64 value, int width)
{
    QByteArray bytes;
    for (int k = 0; k < width; ++k)
        bytes.append(static_cast<char>((value >> (8 * k)) & 0xFF));
    return bytes;
}

qint64 fromLittleEndian(const QByteArray &bytes)
{
    qint64 value = 0;
    for (qsizetype k = bytes.size() - 1; k >= 0; --k)
        value = value << 8 | static_cast<quint8>(bytes.at(k));
    return value;
}

bool refusedOn(Path path, uchar error)
{
    switch (path) {
    case Path::Serial2:
    case Path::Bridge:
        return (error & 0x7F) != 0;
    case Path::Serial1:
        return (error & 0x58) != 0;
    case Path::Modbus:
        break;
    }
    return error != 0;
}

// Reads and writes through a transport's item calls: the same for every line.
Outcome runOn(QvxComm &link, Path path, quint8 device, Op op, int item, int value)
{
    Outcome o;
    const bool v2 = path == Path::Serial2 || path == Path::Bridge;
    const bool modbus = path == Path::Modbus;
    switch (op) {
    case Op::Read: {
        if (v2)
            o.result = link.read4Byte(device, static_cast<ushort>(160 + 4 * item), &o.value, &o.error);
        else
            o.result = link.read2Byte(
                device, static_cast<ushort>(modbus ? 2 * (kSeriesRegister + item) : 60 + 2 * item), &o.value, &o.error);
        break;
    }
    case Op::ReadOther:
        if (v2) {
            // Three bytes: an answer as long as a ping's.
            uchar data[3] = {};
            o.result = static_cast<QvxProtocolComm &>(link).readTxRx(device, 132, 3, data, &o.error);
            if (o.result == COMM_OK && !refusedOn(path, o.error))
                o.value = data[0] | data[1] << 8 | data[2] << 16;
        } else if (modbus) {
            o.result = link.read4Byte(device, 2 * kOtherRegister, &o.value, &o.error);
        } else {
            o.result = link.read1Byte(device, 120, &o.value, &o.error);
        }
        break;
    case Op::Write:
        if (v2)
            o.result = link.write4Byte(device, 200, value, &o.error);
        else
            o.result = link.write2Byte(device, static_cast<ushort>(modbus ? 2 * kWriteRegister : 100), value, &o.error);
        break;
    case Op::Ping: {
        ushort model = 0;
        uchar firmware = 0;
        o.result = link.ping(device, &model, &firmware, &o.error);
        // A refused ping carries no identity.
        if (o.result == COMM_OK && !refusedOn(path, o.error))
            o.value = model | firmware << 16;
        break;
    }
    }
    // A Modbus read sets 0 once its wait ended, before it judges the answer.
    if (modbus && op != Op::Write && o.value == 0 && (o.result != COMM_OK || o.error != 0))
        o.value = kUntouched;
    return o;
}

int expectedOn(Path path, quint8 device, Op op, int item)
{
    const bool v2 = path == Path::Serial2 || path == Path::Bridge;
    switch (op) {
    case Op::Read:
        return v2 ? 100000 * (item + 1) + 7 + 1000 * device : series16(device, item);
    case Op::ReadOther:
        if (v2)
            return 0x123450 + device;
        return path == Path::Modbus ? other32(device) : 0x50 + device;
    case Op::Ping:
    case Op::Write:
        break;
    }
    return kModel | kFirmware << 16;
}

// Devices on the simulated bus: the serial engines on its pty, the TCP client
// through the bridge to it, or the Modbus transport to its Modbus servos.
class BusLine : public Line
{
public:
    BusLine(Path path, int devices)
        : path_(path)
    {
        for (int id = 1; id <= devices; ++id)
            addDevice(static_cast<quint8>(id));
        if (!bus_.isOpen())
            return;
        switch (path) {
        case Path::Serial2:
        case Path::Serial1: {
            auto port = std::make_unique<QvxPort>(true);
            port->setProtocolVersion(path == Path::Serial2 ? kProtocolVersion2 : kProtocolVersion1);
            port->setTimeout(kSlackMs);
            opened_ = port->open(bus_.portName(), 57600);
            window_ = port->qvx_protocol->packetTimeoutFor(15);
            link_ = std::move(port);
            break;
        }
        case Path::Bridge: {
            auto client = std::make_unique<QvxTcpClient>();
            client->setTimeout(kSlackMs);
            bridge_ = std::make_unique<TCPServer>();
            opened_ = bridge_->start(QStringLiteral("127.0.0.1"), 0, bus_.portName(), 57600)
                && client->open(QStringLiteral("127.0.0.1"), listeningPort(*bridge_));
            window_ = client->qvx_protocol->packetTimeoutFor(15);
            link_ = std::move(client);
            break;
        }
        case Path::Modbus: {
            auto modbus = std::make_unique<QvxModbus>();
            modbus->replySlackMs = kSlackMs;
            opened_ = modbus->open(bus_.portName(), 115200);
            window_ = QvxModbus::kItemTimeoutMs + kSlackMs;
            link_ = std::move(modbus);
            break;
        }
        }
    }
    ~BusLine() override
    {
        if (link_)
            link_->close();
        if (bridge_)
            bridge_->stop();
    }

    QString unusable() const override { return opened_ ? QString() : QStringLiteral("the link did not open"); }
    QList<Op> ops() const override
    {
        if (path_ == Path::Serial1) // a protocol 1.0 ping is a ping and a read
            return {Op::Read, Op::ReadOther, Op::Write};
        return {Op::Read, Op::ReadOther, Op::Write, Op::Ping};
    }
    int windowMs() const override { return window_; }
    bool refused(uchar error) const override { return refusedOn(path_, error); }
    Outcome run(quint8 device, Op op, int item, int value) override
    {
        return runOn(*link_, path_, device, op, item, value);
    }
    int expected(quint8 device, Op op, int item) const override { return expectedOn(path_, device, op, item); }
    int held(quint8 device) const override
    {
        switch (protocol()) {
        case sim::Protocol::V2:
            return static_cast<qint32>(fromLittleEndian(bus_.memory(device, 200, 4)));
        case sim::Protocol::V1:
            return static_cast<int>(fromLittleEndian(bus_.memory(device, 100, 2, sim::Protocol::V1)));
        case sim::Protocol::Modbus:
            break;
        }
        return static_cast<int>(fromLittleEndian(bus_.memory(device, 2 * kWriteRegister, 2, sim::Protocol::Modbus)));
    }
    int writeValue(quint8 device, int k) const override
    {
        return protocol() == sim::Protocol::V2 ? 5000000 + 10 * k + device : 20000 + 2 * k + device;
    }
    void script(quint8 device, const ReplyFate &fate) override { bus_.scriptReplies(device, {fate}, protocol()); }
    int taken(quint8 device) const override
    {
        int count = 0;
        for (const sim::Instruction &in : bus_.received())
            count += in.id == device;
        return count;
    }
    std::optional<QList<sim::Instruction>> record() const override { return bus_.received(); }

private:
    sim::Protocol protocol() const
    {
        switch (path_) {
        case Path::Serial1:
            return sim::Protocol::V1;
        case Path::Modbus:
            return sim::Protocol::Modbus;
        case Path::Serial2:
        case Path::Bridge:
            break;
        }
        return sim::Protocol::V2;
    }

    void addDevice(quint8 id)
    {
        switch (protocol()) {
        case sim::Protocol::V2: {
            bus_.addDevice(sim::Device::protocol2(id, kModel, kFirmware));
            for (int i = 0; i < kSeries; ++i)
                bus_.setMemory(id, 160 + 4 * i, littleEndian(expectedOn(path_, id, Op::Read, i), 4));
            bus_.setMemory(id, 132, littleEndian(expectedOn(path_, id, Op::ReadOther, 0), 4));
            break;
        }
        case sim::Protocol::V1: {
            const auto v1 = sim::Protocol::V1;
            bus_.addDevice(sim::Device::protocol1(id, 12, 7, 128));
            for (int i = 0; i < kSeries; ++i)
                bus_.setMemory(id, 60 + 2 * i, littleEndian(series16(id, i), 2), v1);
            bus_.setMemory(id, 120, littleEndian(expectedOn(path_, id, Op::ReadOther, 0), 1), v1);
            break;
        }
        case sim::Protocol::Modbus: {
            const auto mb = sim::Protocol::Modbus;
            bus_.addDevice(sim::Device::modbus(id, kModel, kFirmware));
            for (int i = 0; i < kSeries; ++i)
                bus_.setMemory(id, 2 * (kSeriesRegister + i), littleEndian(series16(id, i), 2), mb);
            bus_.setMemory(id, 2 * kOtherRegister, littleEndian(other32(id), 4), mb);
            break;
        }
        }
    }

    Path path_;
    sim::SimBus bus_;
    std::unique_ptr<TCPServer> bridge_;
    std::unique_ptr<QvxComm> link_;
    int window_ = 0;
    bool opened_ = false;
};

// One servo: a libmodbus RTU server (written by nobody here) on a socat pty
// pair.
class LibmodbusLine : public Line
{
public:
    LibmodbusLine()
    {
        if (!link_.isOpen())
            return;
        QList<quint16> registers(64, 0);
        registers[0] = kModel;
        registers[3] = kFirmware;
        for (int i = 0; i < kSeries; ++i)
            registers[kSeriesRegister + i] = static_cast<quint16>(series16(1, i));
        registers[kOtherRegister] = static_cast<quint16>(other32(1) & 0xFFFF);
        registers[kOtherRegister + 1] = static_cast<quint16>(other32(1) >> 16);
        server_ = std::make_unique<sim::LibmodbusServer>(link_.serverSide(), 115200, 1, registers);
        modbus_.replySlackMs = kSlackMs;
        opened_ = server_->isReady() && modbus_.open(link_.programSide(), 115200);
    }
    ~LibmodbusLine() override { modbus_.close(); }

    QString unusable() const override
    {
        if (!link_.isOpen())
            return link_.error();
        return opened_ ? QString() : QStringLiteral("the Modbus link did not open");
    }
    QList<Op> ops() const override { return {Op::Read, Op::ReadOther, Op::Write, Op::Ping}; }
    int windowMs() const override { return QvxModbus::kItemTimeoutMs + kSlackMs; }
    bool refused(uchar error) const override { return refusedOn(Path::Modbus, error); }
    Outcome run(quint8 device, Op op, int item, int value) override
    {
        return runOn(modbus_, Path::Modbus, device, op, item, value);
    }
    int expected(quint8 device, Op op, int item) const override { return expectedOn(Path::Modbus, device, op, item); }
    int held(quint8) const override { return server_->reg(kWriteRegister); }
    int writeValue(quint8, int k) const override { return 20000 + k; }
    void script(quint8, const ReplyFate &fate) override { server_->scriptReplies({fate}); }
    int taken(quint8) const override { return server_->requests(); }
    std::optional<QList<sim::Instruction>> record() const override { return std::nullopt; }

private:
    sim::PtyLink link_;
    std::unique_ptr<sim::LibmodbusServer> server_;
    QvxModbus modbus_;
    bool opened_ = false;
};

std::unique_ptr<Line> makeLine(Path path, int devices)
{
    if (path == Path::Modbus && devices == 1)
        return std::make_unique<LibmodbusLine>();
    return std::make_unique<BusLine>(path, devices);
}

// --- the soak
// --------------------------------------------------------------------------------

enum class Scenario {
    OneServo, // every kind of fault, then it falls silent for good
    TwoServos, // the same on one servo beside a healthy one
};

// Beside the faults every run has, a run may add: damaged replies in bursts
// (two to four in a row); pauses of the program (the thread that sends and
// reads stopped 60 ms every half second, as a loaded machine or a SIGSTOP
// from outside stops it, while the devices go on answering); the faulty
// servo's answer held and damaged until it lands in the next request's
// window, that request being the other servo's, just ahead of its answer
// (two servos); cut answers (half a packet, then nothing), alone, in a row,
// or after a lost one; two or three lost replies and then a damaged one; or
// noise bytes ahead of answers (Modbus: 00, 00 00, FF or a few random bytes).
enum class Mix { Plain, DamagedBursts, Paused, OtherLateDamaged, CutAnswers, DamagedAfterMisses, Noise };

struct Case
{
    Path path;
    Scenario scenario;
    std::uint32_t seed;
    int steps;
    Mix mix = Mix::Plain;
};

std::string caseName(const Case &c)
{
    static const char *const paths[] = {"Serial2", "Serial1", "Bridge", "Modbus"};
    static const char *const scenarios[] = {"OneServo", "TwoServos"};
    static const char *const mixes[] = {"",           "_DamagedBursts",      "_Paused", "_OtherLateDamaged",
                                        "_CutAnswers", "_DamagedAfterMisses", "_Noise"};
    return std::string(paths[int(c.path)]) + "_" + scenarios[int(c.scenario)] + mixes[int(c.mix)] + "_"
           + std::to_string(c.seed);
}

// One request and what came of it.
struct Step
{
    int index = 0;
    quint8 device = 1;
    Op op = Op::Read;
    int item = 0;
    int value = 0; // a write's
    int nth = 0;   // of its device's requests, from 0
    ReplyFate fate;
    qint64 start = 0;
    qint64 end = 0; // steady ms
    Outcome out;
    bool judged = false; // for a false failure
    std::string verdict;
};

std::string describe(const Line &line, const Step &s)
{
    std::ostringstream text;
    text << "#" << s.index << " t=" << s.start << ".." << s.end << " dev " << int(s.device) << " " << opName(s.op);
    if (s.op == Op::Read)
        text << " item " << s.item;
    if (s.op == Op::Write)
        text << " " << s.value;
    text << " [" << fateName(s.fate) << "] -> result " << s.out.result << " error " << int(s.out.error);
    if (s.op != Op::Write && s.out.value != kUntouched)
        text << " value " << s.out.value << " (device's " << line.expected(s.device, s.op, s.item) << ")";
    if (s.judged)
        text << " judged";
    if (!s.verdict.empty())
        text << "  <== " << s.verdict;
    return text.str();
}

// What a faulty servo does with a reply, by a draw out of 100.
enum class Plan { Intact, Lost, Damaged, Late, Refused, LateRefusal, Burst };

Plan planOf(int draw)
{
    if (draw < 45)
        return Plan::Intact;
    if (draw < 53)
        return Plan::Lost;
    if (draw < 60)
        return Plan::Damaged;
    if (draw < 72)
        return Plan::Late;
    if (draw < 77)
        return Plan::Refused;
    if (draw < 80)
        return Plan::LateRefusal;
    if (draw < 87)
        return Plan::Burst;
    return Plan::Intact;
}

// Faults armed only where nothing late of the device can still come: a late
// reply that came then could pass for the lost one, and late replies would pile
// up.
bool needsQuietLine(Plan plan)
{
    return plan == Plan::Lost || plan == Plan::Late || plan == Plan::LateRefusal || plan == Plan::Burst;
}

// Noise ahead of an answer, by a draw: a NUL (a Modbus broadcast address),
// two of them, a byte of ones, or one to three bytes of anything.
QByteArray noiseOf(int draw)
{
    switch (draw % 4) {
    case 0:
        return QByteArray(1, '\0');
    case 1:
        return QByteArray(2, '\0');
    case 2:
        return QByteArray(1, '\xFF');
    default:
        break;
    }
    QByteArray bytes;
    for (int k = 0; k <= draw % 3; ++k)
        bytes.append(static_cast<char>((draw * 37 + k * 101) & 0xFF));
    return bytes;
}

class Soak
{
public:
    Soak(Line &line, const Case &c)
        : line_(line)
        , case_(c)
        , random_(c.seed)
        , span_(ExchangeLine::lateSpan(line.windowMs()))
    {
    }

    void run()
    {
        const int devices = case_.scenario == Scenario::TwoServos ? 2 : 1;
        // The faulty servo dies after three quarters of its requests.
        const int diesAfter = case_.steps * 3 / (4 * devices);
        std::array<int, 3> sent {};
        int burstLeft = 0;
        int damagedLeft = 0;
        int cutLeft = 0;
        int missesLeft = 0; // lost replies before a damaged one
        int cleanLeft = 0;  // requests answered at once after a mix's row of faults
        bool toTheOther = false; // a held answer lands in the other servo's next window
        for (int k = 0; k < case_.steps; ++k) {
            Step s;
            s.index = k;
            // Every draw is made whatever is used, so that a seed gives one plan.
            const int deviceDraw = pick(100);
            const int opDraw = pick(100);
            const int itemDraw = pick(kSeries - 1);
            const int fateDraw = pick(100);
            const int delayDraw = pick(2951);
            const int burstDraw = pick(3);
            const int aroundDraw = pick(801);
            const int smallDraw = pick(151);
            const int spoilDraw = pick(8);
            // A mix with a fault of its own draws once more (the others' plans stay as they were).
            const int mixDraw = case_.mix >= Mix::OtherLateDamaged ? pick(100) : 100;
            // After its death the dead servo gets a quarter of a two-servo
            // stream. A mix's row of faults and the clean requests after it
            // go to the faulty servo, one after the other.
            const bool inRow = case_.mix >= Mix::OtherLateDamaged
                && (missesLeft > 0 || cutLeft > 0 || cleanLeft > 0 || damagedLeft > 0) && !dead_;
            s.device = !inRow && (toTheOther || (devices == 2 && deviceDraw >= (dead_ ? 25 : 50))) ? 2 : 1;
            toTheOther = false;
            s.op = pickOp(opDraw);
            // Never the item read just before: an answer taken for another read
            // shows.
            s.item = (lastItem_[s.device] + 1 + itemDraw) % kSeries;
            if (s.op == Op::Read)
                lastItem_[s.device] = s.item;
            s.value = line_.writeValue(s.device, k);
            const bool faulty = s.device == 1;
            // The mix's own fault, beside those drawn as in every run.
            const bool ownFault = faulty && mixDraw < 25 && damagedLeft == 0 && burstLeft == 0 && cutLeft == 0
                && missesLeft == 0 && cleanLeft == 0 && !dead_ && sent[1] < diesAfter;
            const bool held = ownFault && case_.mix == Mix::OtherLateDamaged && devices == 2;
            const bool misses = ownFault && case_.mix == Mix::DamagedAfterMisses;
            // A fault that needs a line where nothing late can still come
            // waits for one: the plan stays the seed's, whatever the timing.
            const bool needsQuiet = faulty && burstLeft == 0 && !dead_
                && (sent[1] >= diesAfter || needsQuietLine(planOf(fateDraw)) || missesLeft > 0 || cleanLeft > 0 || held
                    || misses);
            if (needsQuiet)
                awaitSettled();
            s.start = (ExchangeLine::steadyUs() / 1000);
            const bool quiet = s.start > busyEnd_ + kSettleMs && s.start > unexplainedUntil_;
            if (faulty && damagedLeft > 0) {
                --damagedLeft;
                s.fate.kind = ReplyFate::Damaged;
            } else if (faulty && missesLeft > 0 && quiet) {
                s.fate.kind = ReplyFate::Lost;
                if (--missesLeft == 0)
                    damagedLeft = 1;
            } else if (faulty && cutLeft > 0) {
                --cutLeft;
                s.fate.kind = ReplyFate::Cut;
                ++mixFaults;
            } else if (faulty && cleanLeft > 0) {
                --cleanLeft; // answered at once: the row before it must not fail it
            } else if (faulty && burstLeft > 0) {
                --burstLeft;
                s.fate.delayMs = smallDraw;
                if (spoilDraw == 0)
                    s.fate.kind = ReplyFate::Damaged;
                else if (spoilDraw == 1)
                    s.fate.kind = ReplyFate::Refused;
            } else if (faulty && dead_) {
                s.fate.kind = ReplyFate::Silent;
            } else if (faulty && sent[1] >= diesAfter && quiet) {
                dead_ = true;
                s.fate.kind = ReplyFate::Silent;
            } else if (held && quiet) {
                s.fate.kind = ReplyFate::Damaged;
                s.fate.aheadOfNext = true;
                toTheOther = true;
                ++mixFaults;
            } else if (misses && quiet) {
                s.fate.kind = ReplyFate::Lost;
                armMix(&s.fate, burstDraw, &damagedLeft, &cutLeft, &missesLeft, &cleanLeft);
            } else if (faulty) {
                s.fate = fateFor(fateDraw, delayDraw, aroundDraw, quiet);
                if (planOf(fateDraw) == Plan::Burst && quiet)
                    burstLeft = 1 + burstDraw;
                armMix(&s.fate, burstDraw, &damagedLeft, &cutLeft, &missesLeft, &cleanLeft);
            }
            const bool answers = s.fate.kind != ReplyFate::Lost && s.fate.kind != ReplyFate::Silent;
            if (case_.mix == Mix::Noise && mixDraw < 60 && answers) {
                s.fate.noise = noiseOf(smallDraw);
                ++mixFaults;
            }
            s.nth = sent[s.device]++;
            line_.script(s.device, s.fate);
            s.out = line_.run(s.device, s.op, s.item, s.value);
            s.end = (ExchangeLine::steadyUs() / 1000);
            judge(s, quiet);
            steps_.push_back(s);
        }
        // Once every reply still queued is out, the devices that live answer a
        // last stretch of requests as on a healthy bus: nothing of the faults
        // is left to fail them.
        awaitSettled();
        for (int k = 0; k < kTail && (devices == 2 || !dead_); ++k) {
            Step s;
            s.index = case_.steps + k;
            s.device = devices == 2 && (dead_ || k % 2 == 1) ? 2 : 1;
            s.op = line_.ops().at(k % line_.ops().size());
            s.item = k % kSeries;
            s.value = line_.writeValue(s.device, s.index);
            s.start = (ExchangeLine::steadyUs() / 1000);
            s.nth = sent[s.device]++;
            line_.script(s.device, s.fate);
            s.out = line_.run(s.device, s.op, s.item, s.value);
            s.end = (ExchangeLine::steadyUs() / 1000);
            judge(s, s.start > busyEnd_ + kSettleMs && s.start > unexplainedUntil_);
            steps_.push_back(s);
        }
        // Each device took each request once.
        awaitSettled();
        for (int d = 1; d <= devices; ++d) {
            QDeadlineTimer deadline(5000);
            while (line_.taken(quint8(d)) < sent[size_t(d)] && !deadline.hasExpired())
                QTest::qWait(20);
            takenRight_ = takenRight_ && line_.taken(quint8(d)) == sent[size_t(d)];
            if (line_.taken(quint8(d)) != sent[size_t(d)])
                std::cout << "device " << d << " took " << line_.taken(quint8(d)) << " requests of " << sent[size_t(d)]
                          << ": the fates do not match the requests\n";
        }
    }

    int wrong = 0;
    int falseSuccesses = 0;
    int falseFailures = 0;
    int judged = 0;
    int failed = 0;
    int faults = 0;
    int mixFaults = 0; // the mix's own faults armed

    bool takenRight() const { return takenRight_; }
    void print(std::ostream &out, bool everyStep) const
    {
        for (const Step &s : steps_) {
            if (everyStep || !s.verdict.empty())
                out << describe(line_, s) << '\n';
        }
    }
    // The requests judged falsely failed, by number ("#7 #12").
    std::string falselyFailed() const
    {
        std::string list;
        for (const Step &s : steps_) {
            if (s.verdict.rfind("FALSE FAILURE", 0) == 0)
                list += (list.empty() ? "#" : " #") + std::to_string(s.index);
        }
        return list;
    }

    // Requests after the faults, to the devices that live.
    static constexpr int kTail = 8;

private:
    void awaitSettled() const
    {
        QDeadlineTimer settled(
            qMax<qint64>(0, qMax(busyEnd_ + kSettleMs, unexplainedUntil_) - (ExchangeLine::steadyUs() / 1000)));
        while (!settled.hasExpired())
            QTest::qWait(20);
        QTest::qWait(10);
    }

    int pick(int n) { return static_cast<int>(random_() % std::uint32_t(n)); }

    Op pickOp(int draw) const
    {
        const QList<Op> ops = line_.ops();
        // Reads of the series half the time, the others in equal parts.
        if (draw < 50)
            return Op::Read;
        return ops.at(1 + (draw - 50) % (ops.size() - 1));
    }

    // A reply's fate, from the draws.
    ReplyFate fateFor(int draw, int delayDraw, int aroundDraw, bool quiet) const
    {
        ReplyFate f;
        const Plan plan = planOf(draw);
        if (needsQuietLine(plan) && !quiet)
            return f;
        switch (plan) {
        case Plan::Intact:
            break;
        case Plan::Lost:
            f.kind = ReplyFate::Lost;
            break;
        case Plan::Damaged:
            f.kind = ReplyFate::Damaged;
            break;
        case Plan::Late:
            f.delayMs = 50 + delayDraw;
            break;
        case Plan::Refused:
            f.kind = ReplyFate::Refused;
            break;
        case Plan::LateRefusal:
            f.kind = ReplyFate::Refused;
            f.delayMs = 50 + delayDraw;
            break;
        case Plan::Burst:
            // The first of a burst: late by about the late span past its window.
            f.delayMs = line_.windowMs() + static_cast<int>(span_) - 400 + aroundDraw;
            break;
        }
        return f;
    }

    // What the mix makes of a fault just drawn, the faults it has follow,
    // and the requests answered at once after them.
    void armMix(ReplyFate *fate, int burstDraw, int *damagedLeft, int *cutLeft, int *missesLeft, int *cleanLeft)
    {
        const bool damaged = fate->kind == ReplyFate::Damaged && fate->delayMs == 0;
        const bool lost = fate->kind == ReplyFate::Lost;
        switch (case_.mix) {
        case Mix::DamagedBursts:
            if (damaged)
                *damagedLeft = 1 + burstDraw;
            break;
        case Mix::CutAnswers:
            // A damaged reply is cut instead, and more may follow; a lost one
            // is followed by a cut one.
            if (damaged) {
                fate->kind = ReplyFate::Cut;
                *cutLeft = burstDraw;
                *cleanLeft = 2;
                ++mixFaults;
            } else if (lost) {
                *cutLeft = 1;
                *cleanLeft = 2;
            }
            break;
        case Mix::DamagedAfterMisses:
            // One or two more lost, then a damaged one.
            if (lost) {
                *missesLeft = 1 + burstDraw % 2;
                *cleanLeft = 2;
                ++mixFaults;
            }
            break;
        case Mix::Plain:
        case Mix::Paused:
        case Mix::OtherLateDamaged:
        case Mix::Noise:
            break;
        }
    }

    // The bus's record of the step's request: nothing where the line keeps
    // none; a record without a reply time when none went out (yet).
    std::optional<sim::Instruction> recordOf(const Step &s) const
    {
        const std::optional<QList<sim::Instruction>> record = line_.record();
        if (!record)
            return std::nullopt;
        int seen = 0;
        for (const sim::Instruction &in : *record) {
            if (in.id == s.device && seen++ == s.nth)
                return in;
        }
        return sim::Instruction{};
    }

    // What the line shows of a falsely failed request: when its answer left,
    // the answers of other requests that left in its window just ahead of it,
    // and what became of its device's requests since one was answered.
    std::string onTheLine(const Step &s, const std::optional<sim::Instruction> &mine) const
    {
        std::string before;
        for (auto earlier = steps_.crbegin(); earlier != steps_.crend(); ++earlier) {
            if (earlier->device != s.device)
                continue;
            if (earlier->out.result == COMM_OK)
                break;
            before = " #" + std::to_string(earlier->index) + " [" + fateName(earlier->fate) + "] "
                     + std::to_string(earlier->out.result) + (before.empty() ? "" : ",") + before;
        }
        if (!before.empty())
            before = "; its device's requests since one was answered:" + before;
        return answerOnTheLine(mine) + before;
    }

    std::string answerOnTheLine(const std::optional<sim::Instruction> &mine) const
    {
        if (!mine)
            return "its answer left intact at once (this line keeps no record)";
        std::string text = "its answer left intact " + std::to_string(mine->repliedAtMs - mine->atMs)
                           + " ms after the request reached the bus (window " + std::to_string(line_.windowMs())
                           + " ms)";
        std::array<int, 3> seen {};
        const QList<sim::Instruction> record = line_.record().value_or(QList<sim::Instruction>());
        for (const sim::Instruction &in : record) {
            const int nth = size_t(in.id) < seen.size() ? seen[in.id]++ : -1;
            if (in.repliedAtMs < mine->atMs || in.repliedAtMs > mine->repliedAtMs || in.atMs >= mine->atMs)
                continue;
            for (const Step &earlier : steps_) {
                if (earlier.device == in.id && earlier.nth == nth)
                    text += "; just ahead of it: device " + std::to_string(in.id) + "'s answer to #"
                            + std::to_string(earlier.index) + " [" + fateName(earlier.fate) + "]";
            }
        }
        return text;
    }

    void judge(Step &s, bool quiet)
    {
        const Outcome &o = s.out;
        const bool ok = o.result == COMM_OK && !line_.refused(o.error);
        const bool hasReply = s.fate.kind != ReplyFate::Lost && s.fate.kind != ReplyFate::Silent;
        faults += s.fate.kind != ReplyFate::Intact || s.fate.delayMs > 0 || s.fate.aheadOfNext || !s.fate.noise.isEmpty();
        failed += !ok;
        if (s.op != Op::Write) {
            if (ok && o.value != line_.expected(s.device, s.op, s.item))
                verdict(s, "WRONG VALUE", &wrong);
            else if (!ok && o.value != kUntouched)
                verdict(s, "WRONG VALUE: a failed or refused read handed one back", &wrong);
        } else if (ok) {
            if (s.fate.kind == ReplyFate::Refused || s.fate.kind == ReplyFate::Silent)
                verdict(s, "FALSE SUCCESS: the device did not carry it out", &falseSuccesses);
            else if (line_.held(s.device) != s.value)
                verdict(s,
                    "FALSE SUCCESS: the device does not hold the value (" + std::to_string(line_.held(s.device)) + ")",
                    &falseSuccesses);
        }
        // Its reply came in its window: it left at once on a line that no
        // late reply held up, and the bus's record (where kept) shows it
        // left early in the window.
        const std::optional<sim::Instruction> mine = recordOf(s);
        const bool early = !mine || (mine->repliedAtMs >= 0 && mine->repliedAtMs - mine->atMs <= line_.windowMs() / 2);
        const bool cameInWindow = hasReply && s.fate.delayMs == 0 && !s.fate.aheadOfNext && quiet && early;
        int &missed = missedInARow_[s.device];
        s.judged = cameInWindow && s.fate.kind == ReplyFate::Intact && missed < 2;
        // A reply that came in its window, damaged or cut too, ends a row of
        // misses; so does an answer taken. Otherwise the device missed, as
        // far as the judge can tell.
        missed = cameInWindow || o.result == COMM_OK ? 0 : missed + 1;
        judged += s.judged;
        if (s.judged && !ok)
            verdict(s, "FALSE FAILURE: " + onTheLine(s, mine), &falseFailures);

        // What of this request may still come after it returned.
        if (!hasReply || s.fate.aheadOfNext)
            return; // a held answer comes within the next request, which is another device's
        if (!quiet || s.fate.delayMs > 0) {
            // It queued behind a late reply, or is one: what it did not take
            // comes once the device is through with those before it.
            // (One that took an answer had its own come right behind it.)
            if (o.result != COMM_OK)
                busyEnd_ = qMax(busyEnd_, qMax(s.end, busyEnd_) + s.fate.delayMs);
        } else if (o.result == COMM_RX_TIMEOUT && !s.judged && s.fate.noise.isEmpty()
                   && (s.fate.kind == ReplyFate::Intact || s.fate.kind == ReplyFate::Refused)) {
            // Its reply left at once and was not taken: a loaded machine's
            // (one judged a false failure is counted, and one behind noise
            // was lost to it: neither excuses anything).
            unexplainedUntil_ = qMax(unexplainedUntil_, s.end + 2 * span_);
        }
    }

    static void verdict(Step &s, const std::string &what, int *count)
    {
        s.verdict = what;
        ++*count;
    }

    Line &line_;
    Case case_;
    std::mt19937 random_;
    qint64 span_;
    std::vector<Step> steps_;
    std::array<int, 3> lastItem_ {};
    std::array<int, 3> missedInARow_ {}; // replies of each device that missed their windows, since one came
    bool dead_ = false;
    bool takenRight_ = true;
    // Steady ms: until when a reply of an earlier request may still come (an
    // upper bound), and until when a reply that came on time and was not
    // taken may.
    qint64 busyEnd_ = 0;
    qint64 unexplainedUntil_ = 0;
};

class ExchangeSoak : public ::testing::TestWithParam<Case>
{
};

// `planChecked`: the seed is one of the suite's, whose plan is known to arm
// enough faults.
void soakOnce(const Case &c, bool planChecked = true)
{
    const int devices = c.scenario == Scenario::TwoServos ? 2 : 1;
    const std::unique_ptr<Line> line = makeLine(c.path, devices);
    ASSERT_TRUE(line->unusable().isEmpty()) << line->unusable().toStdString();
    QElapsedTimer took;
    took.start();
    Soak soak(*line, c);
    {
        std::optional<ThreadPauses> pauses;
        if (c.mix == Mix::Paused)
            pauses.emplace(500, 60);
        soak.run();
    }
    std::cout << caseName(c) << ": " << c.steps + Soak::kTail << " requests, " << soak.faults << " with a fault ("
              << soak.mixFaults << " of the mix's own), " << soak.failed << " failed, " << soak.judged
              << " judged for a false failure; " << soak.wrong << " wrong values, " << soak.falseSuccesses
              << " false successes, " << soak.falseFailures << " false failures";
    if (soak.falseFailures > 0)
        std::cout << " (" << soak.falselyFailed() << ")";
    std::cout << "; " << took.elapsed() << " ms\n";
    const bool clean = soak.wrong == 0 && soak.falseSuccesses == 0 && soak.falseFailures == 0;
    if (!clean || !soak.takenRight() || qEnvironmentVariableIsSet("SOAK_VERBOSE")) {
        std::cout << "seed " << c.seed << ", every request:\n";
        soak.print(std::cout, true);
    }
    EXPECT_TRUE(soak.takenRight()) << "a request reached its device other than once";
    EXPECT_EQ(soak.wrong, 0);
    EXPECT_EQ(soak.falseSuccesses, 0);
    EXPECT_EQ(soak.falseFailures, 0);
    // The faults were armed, and requests were judged for a false failure:
    // at least those after the faults, to a device that lives.
    if (planChecked) {
        EXPECT_GE(soak.faults, c.steps / 10);
        EXPECT_GE(soak.mixFaults, c.mix >= Mix::OtherLateDamaged ? 2 : 0);
        EXPECT_GE(soak.judged, c.scenario == Scenario::TwoServos ? Soak::kTail : 0);
    }
}

TEST_P(ExchangeSoak, EveryResultIsTheDevicesOwn)
{
    soakOnce(GetParam());
}

// The same on more seeds, each case's seed onwards, when ZEPHLET_SOAK_SEEDS
// asks for them: a longer soak run by hand, beside the suite's fixed one.
TEST_P(ExchangeSoak, MoreSeedsWhenAskedFor)
{
    const int more = qEnvironmentVariableIntValue("ZEPHLET_SOAK_SEEDS");
    if (more <= 0)
        GTEST_SKIP() << "ZEPHLET_SOAK_SEEDS is not set";
    for (int k = 1; k <= more && !HasFailure(); ++k) {
        Case c = GetParam();
        c.seed += static_cast<std::uint32_t>(k) * 7919u;
        SCOPED_TRACE(caseName(c));
        soakOnce(c, false);
    }
}

// A seed each; the soak as a whole stays within three minutes.
const Case kCases[] = {
    {Path::Serial2, Scenario::OneServo, 1101, 24}, {Path::Serial2, Scenario::TwoServos, 1102, 32},
    {Path::Serial1, Scenario::OneServo, 2101, 24}, {Path::Serial1, Scenario::TwoServos, 2102, 32},
    {Path::Bridge, Scenario::OneServo, 3101, 24}, {Path::Bridge, Scenario::TwoServos, 3102, 32},
    {Path::Modbus, Scenario::OneServo, 4101, 24}, {Path::Modbus, Scenario::TwoServos, 4102, 32},
    {Path::Serial2, Scenario::TwoServos, 1103, 40, Mix::DamagedBursts},
    {Path::Serial1, Scenario::TwoServos, 2103, 40, Mix::DamagedBursts},
    {Path::Bridge, Scenario::TwoServos, 3103, 40, Mix::DamagedBursts},
    {Path::Modbus, Scenario::TwoServos, 4103, 40, Mix::DamagedBursts},
    {Path::Serial2, Scenario::TwoServos, 1104, 32, Mix::Paused},
    {Path::Bridge, Scenario::OneServo, 3104, 24, Mix::Paused},
    {Path::Serial2, Scenario::TwoServos, 1105, 32, Mix::OtherLateDamaged},
    {Path::Serial1, Scenario::TwoServos, 2105, 32, Mix::OtherLateDamaged},
    {Path::Bridge, Scenario::TwoServos, 3105, 32, Mix::OtherLateDamaged},
    {Path::Modbus, Scenario::TwoServos, 4115, 32, Mix::OtherLateDamaged},
    {Path::Serial2, Scenario::OneServo, 1106, 32, Mix::CutAnswers},
    {Path::Serial1, Scenario::OneServo, 2116, 32, Mix::CutAnswers},
    {Path::Bridge, Scenario::TwoServos, 3116, 32, Mix::CutAnswers},
    {Path::Modbus, Scenario::OneServo, 4106, 32, Mix::CutAnswers},
    {Path::Serial2, Scenario::TwoServos, 1107, 32, Mix::DamagedAfterMisses},
    {Path::Serial1, Scenario::OneServo, 2107, 32, Mix::DamagedAfterMisses},
    {Path::Bridge, Scenario::OneServo, 3107, 32, Mix::DamagedAfterMisses},
    {Path::Modbus, Scenario::TwoServos, 4107, 32, Mix::DamagedAfterMisses},
    {Path::Modbus, Scenario::TwoServos, 4128, 32, Mix::Noise},
    {Path::Modbus, Scenario::TwoServos, 4109, 32, Mix::Noise},
};

INSTANTIATE_TEST_SUITE_P(EveryTransport, ExchangeSoak, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case> &row) { return caseName(row.param); });

} // namespace
