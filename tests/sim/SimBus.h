#pragma once
// A simulated servo bus on a pseudo-terminal pair. The bus serves the master
// side on a thread of its own; the program under test opens portName() (the
// slave side) with QSerialPort as it would open a real adapter. Devices answer
// protocol 1.0 and 2.0 instructions from their byte tables, with the faults set
// on them, and every instruction that arrives is recorded.
//
// All member functions may be called from any thread.

#include "tests/sim/SimBootloader.h"
#include "tests/sim/SimDevice.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace sim {

// Extra latency in ms that tests give the code under test on top of its reply
// window, so that a reply the loaded machine delivers late still lands inside
// it. Only the tests about time-outs run with the bare window.
constexpr int kReplySlackMs = 1000;
// The slack of the firmware update tests. An update waits long for its own
// replies whatever the slack (kUpdateLatencyMs), so this one serves the
// looks for a device (the board probe's pings, the way back's) and the
// commands around the update: a probe of a bus without a board is four
// unanswered looks, each its window and this slack.
constexpr int kLookSlackMs = 300;

// Waits until the bus on the line of `fd` (the slave side of a simulated
// bus's pty, as a program under test holds it) has read every byte written on
// it, for at most 2 s; returns at once for any other descriptor. The simulated
// line's tcdrain: see SimBus.cpp.
void drainLine(int fd);

// One instruction as the bus received it.
struct Instruction
{
    qint64 atMs = 0; // ms since the bus started
    // When its reply began to go on the line, ms since the bus started (-1:
    // none went, none yet, or one that keeps its own time, Faults::delayApart).
    qint64 repliedAtMs = -1;
    // When each reply of it that kept its own time began to go, in the order
    // they went (ms since the bus started).
    QList<qint64> lateAtMs;
    Protocol protocol = Protocol::V2;
    quint8 id = 0;
    quint8 code = 0;   // the instruction byte
    QByteArray params; // parameters, stuffing removed
    QByteArray raw;    // the packet as it arrived
    bool boot = false; // a bootloader packet (protocol 2.0 with FF FF FD 0A)

    // "PING", "READ", "WRITE", "SYNC_WRITE", ... or "INST_xx" for unknown codes;
    // "BOOT_xx" for bootloader packets.
    QString name() const;
    // One line of the instruction log: protocol, ID, name and the parameters in
    // hex, e.g. "2.0 1 WRITE 40 00 01".
    QString logLine() const;
    // Whether it is a READ (a Modbus Read Holding Registers) whose range
    // takes in `address` (a read may ask for more around what it reads).
    bool readsAddress(int address) const;
    // Whether it is the instruction of this log line, as the program may ask
    // it: a READ whose range takes in the whole range the line reads counts.
    bool asks(const QString &line) const;
};

class SimBus
{
public:
    SimBus();
    ~SimBus();
    SimBus(const SimBus &) = delete;
    SimBus &operator=(const SimBus &) = delete;

    // False when no pseudo-terminal could be had; errorString() says why.
    bool isOpen() const;
    QString errorString() const;
    // The path of the slave side, e.g. "/dev/pts/7".
    QString portName() const;

    // Devices answer on their ID and protocol; adding one with the ID and
    // protocol of another replaces it.
    void addDevice(const Device &device);
    // Adds a device beside any that hold its ID and protocol: an ID clash, as
    // when two new servos arrive with the same ID. The shuffle instruction
    // reaches all of them; other instructions reach the first.
    void addSharedDevice(const Device &device);
    void removeDevice(quint8 id, Protocol protocol = Protocol::V2);
    std::optional<Device> device(quint8 id, Protocol protocol = Protocol::V2) const;
    QByteArray memory(quint8 id, int address, int length, Protocol protocol = Protocol::V2) const;
    void setMemory(quint8 id, int address, const QByteArray &bytes, Protocol protocol = Protocol::V2);
    void setFaults(quint8 id, const Faults &faults, Protocol protocol = Protocol::V2);

    // Every well-formed instruction received, in order, each with when its
    // reply went out.
    QList<Instruction> received() const;
    // How many received instructions have this code (any protocol, any ID).
    int receivedCount(quint8 code) const;
    void clearReceived();
    // Waits until at least `count` instructions were received; for instructions
    // that get no reply. Returns false when timeoutMs passed first.
    bool waitForReceived(int count, int timeoutMs) const;
    // Packets that arrived with a bad CRC or checksum (not recorded, not answered).
    int corruptPackets() const;
    // Waits until every late reply that keeps its own time (Faults::delayApart)
    // has gone out. Returns false when timeoutMs passed first.
    bool waitForLateReplies(int timeoutMs) const;
    // The bytes written to the line so far.
    qint64 bytesWritten() const;

    // Appends each instruction's log line to this file, flushed per line.
    bool setLogFile(const QString &path);
    // Puts bytes on the line as if another station sent them.
    void sendRaw(const QByteArray &bytes);
    // Echo mode: every byte received is sent straight back and nothing is
    // parsed (a bare link, to measure the round trip of the line itself).
    void setEcho(bool on);
    // The line becomes a plain pseudo-terminal whose reader is slow, as a
    // socat link or a serial-over-network adapter is: the bus reads what
    // arrived only `delayMs` after it arrived, and a drain of the line
    // returns at once, as on any pty, instead of waiting for the bus; bytes
    // written wait unread on the line meanwhile (0: the simulated UART again).
    void setSlowReader(int delayMs);
    // The other end goes away, as when a USB adapter is pulled: the bus stops
    // serving and closes the master side; the slave side now reports a hang-up.
    void hangUp();

    // Answers instructions in place of the devices, for device behaviour they
    // lack: the reply bytes (empty: no reply), or nothing to let the devices
    // answer as usual. Every instruction is still recorded. It runs on the bus
    // thread with the bus lock held, so it must not call back into the bus.
    using Responder = std::function<std::optional<QByteArray>(const Instruction &)>;
    void setResponder(Responder responder);

    // The devices' reply to the `nth` arrival of the instruction with this
    // log line (e.g. "2.0 1 REBOOT"; a READ: any that takes in its range) is
    // lost, damaged or cut on its way back; the instruction itself is carried
    // out as usual. Rules add up.
    void spoilReply(const QString &logLine, Spoil spoil, int nth = 1);
    // The device's replies to its next instructions, one fate each in the
    // order the instructions arrive, added after those still scripted; an
    // instruction that a responder answers takes none. A refusal is an error
    // status (protocol 2.0: Access; 1.0: Range) or exception 4 (Modbus).
    void scriptReplies(quint8 id, const QList<ReplyFate> &fates, Protocol protocol = Protocol::V2);

    // Called as a bootloader answers the program's entry (its first prompt),
    // with the device's ID, on the bus thread before the answer goes out: a
    // test changes the world there (an image file, say) between what the
    // program did before the entry and what it does after. It runs with the
    // bus lock held, so it must not call back into the bus.
    using EntryHook = std::function<void(quint8 id)>;
    void setEntryHook(EntryHook hook);

    // Gives a device a bootloader, which it enters when it is rebooted.
    void setBootloader(quint8 id, const BootloaderSetup &setup, Protocol protocol = Protocol::V2);
    // The device is in its bootloader now (as after switching it on); false
    // when it has no bootloader.
    bool startBootloader(quint8 id, Protocol protocol = Protocol::V2);
    bool inBootloader() const;
    // The image the bootloader last received (sum bytes removed), and whether
    // the bootloader judged it complete.
    QByteArray bootImage() const;
    bool bootImageComplete() const;
    // Every read of the line while a bootloader ran, with its time.
    QList<Arrival> bootArrivals() const;
    // Writes each image a bootloader received to this file when its device restarts.
    void setBootImageFile(const QString &path);
    // Waits until no bootloader runs (the device restarted into its application).
    bool waitForApplication(int timeoutMs) const;
    // The device is switched off and on: a bootloader of its that runs is
    // gone, the device restarts (at its factory rate when it comes back so),
    // and with a bootloader it starts in it, which starts the application
    // when nothing reaches it within `windowMs`. False when no such device.
    bool switchOffAndOn(quint8 id, int windowMs, Protocol protocol = Protocol::V2);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sim
