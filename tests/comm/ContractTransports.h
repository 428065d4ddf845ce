#pragma once
// The transports of the exchange tests, each with one device on its real
// path (those on the simulated bus with a second beside it), behind one
// interface: the faults of the device's answers, its items' values and what
// it took.
//
//   Serial2 / Serial1  QvxPort on the simulated bus (a pty pair)
//   Bridge             QvxTcpClient through the TCP-to-serial bridge to the simulated bus
//   Modbus             QvxModbus against a libmodbus RTU server on a socat pty pair
//
// Every device holds two items of the same width with different values (A and
// B), and a series of more: an answer taken for the wrong request shows as
// another item's value.

#include "comm/CommResult.h"
#include "comm/ExchangeLine.h"
#include "comm/QvxModbus.h"
#include "comm/QvxPort.h"
#include "comm/QvxTcpClient.h"
#include "device/BaseConstants.h"
#include "device/ProtocolConstants.h"
#include "server/TCPServer.h"
#include "tests/server/ListeningPort.h"
#include "tests/sim/ModbusPeers.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModbus.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/QtPrinters.h"
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

namespace contract {

using sim::fromHex;

constexpr quint8 kId = 1;
constexpr quint8 kOtherId = 3;

// One read of an item: result, value (untouched: kUntouched) and error byte.
constexpr int kUntouched = 0x5EEDBEEF;
struct Read
{
    int result = COMM_OK;
    int value = kUntouched;
    uchar error = 0xEE;
};

// A transport with one device on its real path.
class Transport
{
public:
    virtual ~Transport() = default;
    virtual const char *name() const = 0;
    virtual QString unusable() const = 0; // why the path could not be set up; empty when it was

    // The item values the device holds.
    virtual int valueA() const = 0;
    virtual int valueB() const = 0;
    virtual Read readA() = 0;
    virtual Read readB() = 0;
    // A request that answers with data of another size than the items (a ping).
    virtual int ask() = 0;
    // A read whose answer has the size of the ping's answer (protocol 2.0: the
    // first three bytes of A) and the value it must give; transports without
    // one give no value.
    virtual std::optional<int> askSizedValue() const { return std::nullopt; }
    virtual Read readAskSized() { return {}; }
    // A request whose answer carries no data (a write of 1 to the command byte);
    // its result and the device's error byte.
    virtual Read command() = 0;
    // Whether the command byte changed on the device.
    virtual bool commandLanded() = 0;
    // Writes 3 to the byte after the command byte, whose neighbour (the
    // command byte) holds 0x5A: the result, and the two bytes as the device
    // then holds them (a Modbus transport writes a byte as a read and a
    // write of the register that holds both).
    virtual int writeNeighbour(QByteArray *bytes) = 0;
    // Whether an error byte says the device refused.
    virtual bool refused(uchar error) const = 0;

    // Faults of the device's next answer: it comes `ms` late; an answer of
    // the same device to some other request comes just before it; its
    // checksum is wrong. clearFaults ends them; refuse makes the device
    // refuse everything until cleared.
    virtual void answerLate(int ms) = 0;
    virtual void foreignAnswerFirst() = 0;
    virtual void corruptAnswer() = 0;
    virtual void refuse() = 0;
    // The device refuses everything until cleared, and its next answer (a
    // refusal) comes `ms` late.
    virtual void refuseLate(int ms) = 0;
    virtual void clearFaults() = 0;
    // The device's next `count` answers are lost: it carries their requests out.
    virtual void loseAnswers(int count) = 0;
    // The device's next `count` answers each come `ms` late: after the late
    // one before them (a queue), or `apart`, each on its own time (as a relay's
    // may) where the transport's device can.
    virtual void answerLateFor(int ms, int count, bool apart) = 0;
    // The next answer `lateMs` late, every answer after it `slowMs` after its
    // request: a slow link (a bridge over a network).
    virtual void answerLateThenSlowly(int lateMs, int slowMs) = 0;
    virtual bool answersApart() const { return true; }
    // Waits until every answer made late on its own time has come out.
    virtual void awaitApartAnswers() {}
    // A second device beside the first (ID kOtherId), where the transport has
    // one: a read of an item of A's width from it, and its next answer made
    // `ms` late and damaged (cleared by clearFaults).
    virtual bool hasOtherDevice() const { return false; }
    virtual Read readOther() { return {}; }
    virtual void otherAnswersLateDamaged(int /*ms*/) {}
    // The device's answers come cut short, their first half and then
    // nothing, until cleared; false where the transport cannot cut them.
    virtual bool cutAnswers() { return false; }
    // A reboot and a clear of the multi-turn position, where the transport has them.
    virtual std::optional<Read> reboot() { return std::nullopt; }
    virtual std::optional<Read> clear() { return std::nullopt; }

    // The window in which an item read's answer is awaited, ms.
    virtual int windowMs() const = 0;
    // Sets the extra latency a user gives a slow link, where the transport has one.
    virtual void setExtraLatency(int) {}
    // Widens every window by `ms`: the extra latency, or the reply slack of a
    // transport whose windows are fixed.
    virtual void widenWindows(int ms) { setExtraLatency(ms); }
    // A read of the register that holds the command byte: the very request
    // a byte write sends to read the byte beside it, where a byte write reads
    // one (Modbus); and the register set on the device.
    virtual std::optional<Read> readCommandRegister() { return std::nullopt; }
    // The next answer, a read's, comes `ms` late with `value`: what the
    // register held when it was asked.
    virtual void answerLateWith(int /*ms*/, quint16 /*value*/) {}

    // Items of the width of A and B, each with a value of its own.
    static constexpr int kSeries = 8;
    virtual int seriesValue(int i) const = 0;
    virtual Read readSeries(int i) = 0;
    // A command without data with a window of its own (a factory reset);
    // where commands are register writes, the command.
    virtual Read reset() { return command(); }
    // Lets the line go as the end of a run does, then opens it afresh: the
    // next run's link.
    virtual bool relink() = 0;
    // How many requests the device has taken so far.
    virtual int taken() const = 0;
};

// Three bytes from `address` as a number, low byte first.
inline Read readThreeBytes(QvxProtocolComm &link, int address)
{
    Read r;
    uchar data[3] = {};
    r.result = link.readTxRx(kId, static_cast<ushort>(address), 3, data, &r.error);
    if (r.result == COMM_OK)
        r.value = data[0] | data[1] << 8 | data[2] << 16;
    return r;
}

// A factory reset of the device: its result, and the error byte of the status
// it took (which the reset's completion carries).
inline Read resetOf(QvxProtocolComm &link)
{
    Read r;
    const QMetaObject::Connection done =
        QObject::connect(&link, &QvxComm::resetCompleted, [&r](int, uchar, uchar error) { r.error = error; });
    uchar ignored = 0;
    r.result = link.reset(kId, ignored);
    QObject::disconnect(done);
    return r;
}

// A reboot and a clear of the multi-turn position: their results.
inline std::optional<Read> rebootOf(QvxProtocolComm &link)
{
    Read r;
    quint8 error = 0;
    r.result = link.reboot(kId, error);
    r.error = error;
    return r;
}

inline std::optional<Read> clearOf(QvxProtocolComm &link)
{
    Read r;
    quint8 error = 0;
    r.result = link.clear(kId, 1, error);
    r.error = error;
    return r;
}

// A transport whose device is on the simulated bus: its faults are the bus's.
class SimulatedDeviceTransport : public Transport
{
public:
    void answerLate(int ms) override { setFaults([ms](sim::Faults &f) { f.delayMs = ms; }); }
    void loseAnswers(int count) override { setFaults([count](sim::Faults &f) { f.lose = count; }); }
    void answerLateFor(int ms, int count, bool apart) override
    {
        setFaults([ms, count, apart](sim::Faults &f) {
            f.delayMs = ms;
            f.delayCount = count;
            f.delayApart = apart;
        });
    }
    void answerLateThenSlowly(int lateMs, int slowMs) override
    {
        setFaults([lateMs, slowMs](sim::Faults &f) {
            f.delayMs = lateMs;
            f.delayCount = 1;
            f.delayAfterMs = slowMs;
        });
    }
    void corruptAnswer() override { setFaults([](sim::Faults &f) { f.corruptChecksum = true; }); }
    bool cutAnswers() override
    {
        // The header, the ID and the length of every status, the rest never.
        const int half = protocol() == sim::Protocol::V2 ? 7 : 4;
        setFaults([half](sim::Faults &f) { f.truncateTo = half; });
        return true;
    }
    bool hasOtherDevice() const override { return true; }
    void otherAnswersLateDamaged(int ms) override
    {
        sim::Faults f;
        f.corruptChecksum = true;
        f.delayMs = ms;
        f.delayCount = 1;
        f.delayApart = true;
        bus().setFaults(kOtherId, f, protocol());
    }

protected:
    virtual sim::SimBus &bus() = 0;
    virtual sim::Protocol protocol() const = 0;
    // The second device's faults cleared, beside the first's.
    void clearOtherFaults() { bus().setFaults(kOtherId, {}, protocol()); }
    // The device's faults: the defaults, changed by `set`.
    virtual void setFaults(const std::function<void(sim::Faults &)> &set) = 0;
};

// --- the serial engines ------------------------------------------------------------------------

class SerialTransport : public SimulatedDeviceTransport
{
public:
    explicit SerialTransport(sim::Protocol protocol)
        : protocol_(protocol)
        , port_(std::make_unique<QvxPort>(true))
    {
        const bool v2 = protocol == sim::Protocol::V2;
        sim::Device dev = v2 ? sim::Device::protocol2(kId, 1020, 53) : sim::Device::protocol1(kId, 12, 7, 128);
        bus_.addDevice(dev);
        bus_.addDevice(v2 ? sim::Device::protocol2(kOtherId, 1020, 53) : sim::Device::protocol1(kOtherId, 12, 7, 128));
        bus_.setMemory(kId, itemA(), v2 ? fromHex("10 27 00 00") : fromHex("E8 03"), protocol);
        bus_.setMemory(kId, itemB(), v2 ? fromHex("00 FC FF FF") : fromHex("D0 07"), protocol);
        for (int i = 0; i < kSeries; ++i) {
            QByteArray bytes;
            for (int k = 0; k < width(); ++k)
                bytes.append(static_cast<char>((seriesValue(i) >> (8 * k)) & 0xFF));
            bus_.setMemory(kId, seriesAddress(i), bytes, protocol);
        }
        opened_ = bus_.isOpen() && openPort();
    }

    const char *name() const override { return protocol_ == sim::Protocol::V2 ? "serial 2.0" : "serial 1.0"; }
    QString unusable() const override { return opened_ ? QString() : QStringLiteral("the port did not open"); }
    int valueA() const override { return protocol_ == sim::Protocol::V2 ? 10000 : 1000; }
    int valueB() const override { return protocol_ == sim::Protocol::V2 ? -1024 : 2000; }
    Read readA() override { return read(itemA()); }
    Read readB() override { return read(itemB()); }
    Read readOther() override { return read(itemA(), kOtherId); }

    int ask() override
    {
        ushort model = 0;
        uchar fw = 0;
        uchar error = 0;
        return port_->ping(kId, &model, &fw, &error);
    }

    Read command() override
    {
        Read r;
        r.result = port_->write1Byte(kId, kCommandByte, 1, &r.error);
        return r;
    }

    std::optional<int> askSizedValue() const override
    {
        return protocol_ == sim::Protocol::V2 ? std::optional<int>(valueA() & 0xFFFFFF) : std::nullopt;
    }
    Read readAskSized() override { return readThreeBytes(*port_, itemA()); }

    bool commandLanded() override { return bus_.memory(kId, kCommandByte, 1, protocol_) != fromHex("00"); }

    int writeNeighbour(QByteArray *bytes) override
    {
        bus_.setMemory(kId, kCommandByte, fromHex("5A 00"), protocol_);
        uchar error = 0;
        const int result = port_->write1Byte(kId, kCommandByte + 1, 3, &error);
        *bytes = bus_.memory(kId, kCommandByte, 2, protocol_);
        return result;
    }

    bool refused(uchar error) const override
    {
        return protocol_ == sim::Protocol::V2 ? (error & 0x7F) != 0 : (error & 0x58) != 0;
    }

    std::optional<Read> reboot() override { return rebootOf(*port_); }
    std::optional<Read> clear() override
    {
        if (protocol_ != sim::Protocol::V2)
            return std::nullopt;
        return clearOf(*port_);
    }

    void foreignAnswerFirst() override
    {
        const bool v2 = protocol_ == sim::Protocol::V2;
        // The answer to a read of another width, then the true answer of the read.
        const QByteArray foreign =
            v2 ? sim::status2(kId, 0, fromHex("34 12")) : sim::packet1(kId, 0, fromHex("34 12 00 00"));
        const QByteArray a = bus_.memory(kId, itemA(), width(), protocol_);
        const QByteArray answer = v2 ? sim::status2(kId, 0, a) : sim::packet1(kId, 0, a);
        bus_.setResponder([foreign, answer](const sim::Instruction &) { return std::optional<QByteArray>(foreign + answer); });
    }


    void refuse() override { refuseLate(0); }

    void refuseLate(int ms) override
    {
        const quint8 error = protocol_ == sim::Protocol::V2 ? 0x07 : 0x08; // Access / Range
        setFaults([error, ms](sim::Faults &f) {
            f.error = error;
            f.omitData = true;
            f.delayMs = ms;
        });
    }

    void clearFaults() override
    {
        bus_.setResponder({});
        setFaults([](sim::Faults &) {});
        clearOtherFaults();
    }

    int windowMs() const override { return port_->qvx_protocol->packetTimeoutFor(width() + 11); }
    void setExtraLatency(int ms) override { port_->setTimeout(ms); }

    int seriesValue(int i) const override { return width() == 4 ? 100000 * (i + 1) + 7 : 100 * (i + 1) + 3; }
    Read readSeries(int i) override { return read(seriesAddress(i)); }

    Read reset() override { return resetOf(*port_); }
    int taken() const override { return static_cast<int>(bus_.received().size()); }

    bool relink() override
    {
        port_->awaitOwedAnswers();
        port_->close();
        port_ = std::make_unique<QvxPort>(true);
        return openPort();
    }

private:
    static constexpr int kCommandByte = 24;
    int seriesAddress(int i) const { return protocol_ == sim::Protocol::V2 ? 160 + 4 * i : 60 + 2 * i; }

    bool openPort()
    {
        port_->setProtocolVersion(protocol_ == sim::Protocol::V2 ? kProtocolVersion2 : kProtocolVersion1);
        // Windows long enough that a loaded machine seldom misses one.
        port_->setTimeout(60);
        return port_->open(bus_.portName(), 57600);
    }

    int itemA() const { return protocol_ == sim::Protocol::V2 ? 132 : 36; }
    int itemB() const { return protocol_ == sim::Protocol::V2 ? 136 : 38; }
    int width() const { return protocol_ == sim::Protocol::V2 ? 4 : 2; }

    Read read(int address, quint8 id = kId)
    {
        Read r;
        r.result = width() == 4 ? port_->read4Byte(id, address, &r.value, &r.error)
                                : port_->read2Byte(id, address, &r.value, &r.error);
        return r;
    }

    void setFaults(const std::function<void(sim::Faults &)> &set) override
    {
        sim::Faults f;
        set(f);
        bus_.setFaults(kId, f, protocol_);
    }
    sim::SimBus &bus() override { return bus_; }
    sim::Protocol protocol() const override { return protocol_; }
    void awaitApartAnswers() override { bus_.waitForLateReplies(10000); }

    sim::Protocol protocol_;
    sim::SimBus bus_;
    std::unique_ptr<QvxPort> port_;
    bool opened_ = false;
};

// --- the TCP client through the bridge -------------------------------------------------------

class BridgeTransport : public SimulatedDeviceTransport
{
public:
    BridgeTransport()
    {
        bus_.addDevice(sim::Device::protocol2(kId, 1020, 53));
        bus_.addDevice(sim::Device::protocol2(kOtherId, 1020, 53));
        bus_.setMemory(kId, kItemA, fromHex("10 27 00 00"));
        bus_.setMemory(kId, kItemB, fromHex("00 FC FF FF"));
        for (int i = 0; i < kSeries; ++i) {
            const int v = seriesValue(i);
            const char bytes[] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
            bus_.setMemory(kId, kSeriesStart + 4 * i, QByteArray(bytes, sizeof bytes));
        }
        QObject::connect(&bridge_, &TCPServer::serialDataReceived, &bridge_,
                         [this](qlonglong bytes) { forwarded_ += bytes; });
        if (!bus_.isOpen() || !bridge_.start(QStringLiteral("127.0.0.1"), 0, bus_.portName(), 57600))
            return;
        const quint16 port = listeningPort(bridge_);
        opened_ = port != 0 && client_.open(QStringLiteral("127.0.0.1"), port);
    }
    ~BridgeTransport() override
    {
        client_.close();
        bridge_.stop();
    }

    const char *name() const override { return "TCP through the bridge"; }
    QString unusable() const override { return opened_ ? QString() : QStringLiteral("the bridge did not connect"); }
    int valueA() const override { return 10000; }
    int valueB() const override { return -1024; }
    Read readA() override { return read(kItemA); }
    Read readB() override { return read(kItemB); }
    Read readOther() override { return read(kItemA, kOtherId); }

    int ask() override
    {
        ushort model = 0;
        uchar fw = 0;
        uchar error = 0;
        return client_.ping(kId, &model, &fw, &error);
    }

    Read command() override
    {
        Read r;
        r.result = client_.write1Byte(kId, kCommandByte, 1, &r.error);
        return r;
    }

    std::optional<int> askSizedValue() const override { return valueA() & 0xFFFFFF; }
    Read readAskSized() override { return readThreeBytes(client_, kItemA); }

    bool commandLanded() override { return bus_.memory(kId, kCommandByte, 1) != fromHex("00"); }

    int writeNeighbour(QByteArray *bytes) override
    {
        bus_.setMemory(kId, kCommandByte, fromHex("5A 00"));
        uchar error = 0;
        const int result = client_.write1Byte(kId, kCommandByte + 1, 3, &error);
        *bytes = bus_.memory(kId, kCommandByte, 2);
        return result;
    }
    bool refused(uchar error) const override { return (error & 0x7F) != 0; }
    std::optional<Read> reboot() override { return rebootOf(client_); }
    std::optional<Read> clear() override { return clearOf(client_); }

    void foreignAnswerFirst() override
    {
        const QByteArray foreign = sim::status2(kId, 0, fromHex("34 12"));
        const QByteArray answer = sim::status2(kId, 0, bus_.memory(kId, kItemA, 4));
        bus_.setResponder([foreign, answer](const sim::Instruction &) { return std::optional<QByteArray>(foreign + answer); });
    }


    void refuse() override { refuseLate(0); }

    void refuseLate(int ms) override
    {
        setFaults([ms](sim::Faults &f) {
            f.error = 0x07;
            f.omitData = true;
            f.delayMs = ms;
        });
    }

    void clearFaults() override
    {
        bus_.setResponder({});
        setFaults([](sim::Faults &) {});
        clearOtherFaults();
    }

    int windowMs() const override { return client_.qvx_protocol->packetTimeoutFor(15); }
    void setExtraLatency(int ms) override { client_.setTimeout(ms); }

    int seriesValue(int i) const override { return 100000 * (i + 1) + 7; }
    Read readSeries(int i) override { return read(kSeriesStart + 4 * i); }

    Read reset() override { return resetOf(client_); }
    int taken() const override { return static_cast<int>(bus_.received().size()); }

    bool relink() override
    {
        client_.awaitOwedAnswers();
        client_.close();
        return client_.open(QStringLiteral("127.0.0.1"), listeningPort(bridge_));
    }

    QvxTcpClient &client() { return client_; }
    quint16 bridgePort() { return listeningPort(bridge_); }

private:
    static constexpr int kItemA = 132;
    static constexpr int kItemB = 136;
    static constexpr int kCommandByte = 24;
    static constexpr int kSeriesStart = 160;

    Read read(int address, quint8 id = kId)
    {
        Read r;
        r.result = client_.read4Byte(id, address, &r.value, &r.error);
        return r;
    }

    void setFaults(const std::function<void(sim::Faults &)> &set) override
    {
        sim::Faults f;
        set(f);
        bus_.setFaults(kId, f);
    }
    sim::SimBus &bus() override { return bus_; }
    sim::Protocol protocol() const override { return sim::Protocol::V2; }
    // Out of the devices, and on to the client: the bridge passed on every
    // byte the line carried (it sends them before it says so).
    void awaitApartAnswers() override
    {
        bus_.waitForLateReplies(10000);
        EXPECT_TRUE(QTest::qWaitFor([this] { return forwarded_ >= bus_.bytesWritten(); }, 10000))
            << "the bridge passed on " << forwarded_ << " bytes of " << bus_.bytesWritten();
    }

    sim::SimBus bus_;
    qint64 forwarded_ = 0; // bytes the bridge passed from the line to its clients
    TCPServer bridge_;
    QvxTcpClient client_;
    bool opened_ = false;
};

// --- the Modbus transport against libmodbus --------------------------------------------------

class ModbusTransport : public Transport
{
public:
    ModbusTransport()
    {
        if (!link_.isOpen())
            return;
        QList<quint16> registers(64, 0);
        registers[kRegisterA] = 4343;
        registers[kRegisterB] = 1000;
        for (int i = 0; i < kSeries; ++i)
            registers[kSeriesRegister + i] = static_cast<quint16>(seriesValue(i));
        server_ = std::make_unique<sim::LibmodbusServer>(link_.serverSide(), kBaud, kId, registers);
        opened_ = server_->isReady() && modbus_.open(link_.programSide(), kBaud);
    }

    const char *name() const override { return "Modbus"; }
    QString unusable() const override
    {
        if (!link_.isOpen())
            return link_.error();
        return opened_ ? QString() : QStringLiteral("the Modbus link did not open");
    }
    int valueA() const override { return 4343; }
    int valueB() const override { return 1000; }
    Read readA() override { return read(2 * kRegisterA); }
    Read readB() override { return read(2 * kRegisterB); }

    int ask() override
    {
        ushort model = 0;
        uchar fw = 0;
        uchar error = 0;
        return modbus_.ping(kId, &model, &fw, &error);
    }

    Read command() override
    {
        Read r;
        r.error = 0;
        r.result = modbus_.write2Byte(kId, 2 * kCommandRegister, 1, &r.error);
        return r;
    }

    bool commandLanded() override { return server_->reg(kCommandRegister) != 0; }

    int writeNeighbour(QByteArray *bytes) override
    {
        server_->setRegister(kCommandRegister, 0x005A); // the even byte 0x5A, the odd byte 0
        uchar error = 0;
        const int result = modbus_.write1Byte(kId, 2 * kCommandRegister + 1, 3, &error);
        const quint16 reg = server_->reg(kCommandRegister);
        bytes->clear();
        bytes->append(static_cast<char>(reg & 0xFF));
        bytes->append(static_cast<char>(reg >> 8));
        return result;
    }
    bool refused(uchar error) const override { return error != 0; }
    void answerLate(int ms) override { set([ms](sim::PeerFaults &f) { f.delayNextMs = ms; }); }
    void loseAnswers(int count) override { set([count](sim::PeerFaults &f) { f.loseNext = count; }); }
    // The server answers one request after another.
    bool answersApart() const override { return false; }
    void answerLateFor(int ms, int count, bool) override
    {
        set([ms, count](sim::PeerFaults &f) {
            f.delayNextMs = ms;
            f.delayCount = count;
        });
    }
    void answerLateThenSlowly(int lateMs, int slowMs) override
    {
        set([lateMs, slowMs](sim::PeerFaults &f) {
            f.delayNextMs = lateMs;
            f.delayCount = 1;
            f.delayAfterMs = slowMs;
        });
    }

    void foreignAnswerFirst() override
    {
        // The answer to a read of two registers where the item read awaits one.
        const QByteArray foreign = ModbusAnswer::read(kId, {0x1234, 0x5678});
        set([foreign](sim::PeerFaults &f) { f.beforeNext = foreign; });
    }

    void corruptAnswer() override { set([](sim::PeerFaults &f) { f.corruptNext = true; }); }
    void refuse() override { set([](sim::PeerFaults &f) { f.refuseWith = 4; }); }
    void refuseLate(int ms) override
    {
        set([ms](sim::PeerFaults &f) {
            f.refuseWith = 4;
            f.delayNextMs = ms;
        });
    }
    void clearFaults() override { set([](sim::PeerFaults &) {}); }
    int windowMs() const override { return QvxModbus::kItemTimeoutMs + modbus_.replySlackMs; }
    void widenWindows(int ms) override { modbus_.replySlackMs = ms; }
    std::optional<Read> readCommandRegister() override { return read(2 * kCommandRegister); }
    void answerLateWith(int ms, quint16 value) override
    {
        set([ms, value](sim::PeerFaults &f) {
            f.delayNextMs = ms;
            f.answerNextWith = {value};
        });
    }

    // Another write to the command register than command()'s: a repeat of
    // the very same request may take that request's late answer.
    Read reset() override
    {
        Read r;
        r.error = 0;
        r.result = modbus_.write2Byte(kId, 2 * kCommandRegister, 2, &r.error);
        return r;
    }

    int seriesValue(int i) const override { return 100 * (i + 1) + 3; }
    Read readSeries(int i) override { return read(2 * (kSeriesRegister + i)); }

    int taken() const override { return server_->requests(); }

    bool relink() override
    {
        modbus_.awaitOwedAnswers();
        modbus_.close();
        return modbus_.open(link_.programSide(), kBaud);
    }

private:
    static constexpr int kBaud = 115200;
    static constexpr int kSeriesRegister = 20;
    static constexpr int kRegisterA = 10;
    static constexpr int kRegisterB = 11;
    static constexpr int kCommandRegister = 12;

    // Modbus RTU answer frames, for the faults.
    struct ModbusAnswer
    {
        static QByteArray read(quint8 id, const QList<quint16> &values)
        {
            QByteArray body;
            body.append(static_cast<char>(id));
            body.append('\x03');
            body.append(static_cast<char>(2 * values.size()));
            for (const quint16 v : values) {
                body.append(static_cast<char>(v >> 8));
                body.append(static_cast<char>(v & 0xFF));
            }
            return sim::modbusFrame(body);
        }
    };

    Read read(int address)
    {
        Read r;
        r.error = 0;
        r.result = modbus_.read2Byte(kId, static_cast<ushort>(address), &r.value, &r.error);
        if ((r.result != COMM_OK || r.error != 0) && r.value == 0)
            r.value = kUntouched; // a failed or refused read sets 0 there: no value either way
        return r;
    }

    void set(const std::function<void(sim::PeerFaults &)> &change)
    {
        sim::PeerFaults f;
        change(f);
        server_->setFaults(f);
    }

    sim::PtyLink link_;
    std::unique_ptr<sim::LibmodbusServer> server_;
    QvxModbus modbus_;
    bool opened_ = false;
};

// --- the table ---------------------------------------------------------------------------------

inline std::unique_ptr<Transport> makeTransport(const std::string &name)
{
    if (name == "Serial2")
        return std::make_unique<SerialTransport>(sim::Protocol::V2);
    if (name == "Serial1")
        return std::make_unique<SerialTransport>(sim::Protocol::V1);
    if (name == "Bridge")
        return std::make_unique<BridgeTransport>();
    return std::make_unique<ModbusTransport>();
}

// Waits until the device has taken every request sent after it had taken
// `before`: a busy device takes a request only once its late answer is out,
// and faults changed before then would still reach it.
inline void awaitTaken(const Transport &t, int before, int sent)
{
    QDeadlineTimer deadline(5000);
    while (t.taken() < before + sent && !deadline.hasExpired())
        QTest::qWait(10);
}

} // namespace contract
