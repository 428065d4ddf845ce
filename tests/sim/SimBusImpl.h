#pragma once
// Inside of SimBus, shared by its link code (SimBus.cpp) and its device
// behaviour (SimAnswers.cpp). Not for use outside tests/sim.

#include "tests/sim/SimBootloader.h"
#include "tests/sim/SimBus.h"

#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

struct SimBus::Impl
{
    // The link: pty master (ours) and slave (held open so the master never sees
    // a hang-up while the program under test reopens the port), and a pipe
    // that wakes the bus thread to stop.
    int master = -1;
    int slave = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    QString port;
    QString error;
    std::thread thread;
    // Late replies that keep their own time, each on a thread of its own, and
    // how many of them have not gone out yet.
    std::vector<std::thread> latecomers;
    std::atomic<int> lateInFlight{0};
    std::atomic<qint64> bytesWritten{0}; // to the line, by the devices and sendRaw
    std::atomic<bool> stopping{false};
    std::atomic<bool> echo{false};
    std::atomic<int> slowReadMs{0}; // the reader's delay before it reads arrivals (setSlowReader)
    QElapsedTimer clock;
    QByteArray inbox; // bytes received and not yet cut into packets (bus thread only)
    qint64 inboxGrewMs = 0; // when the inbox last grew (bus thread only)
    // The port's rate when the bytes that last grew the inbox were read (bus
    // thread only): it was taken before the read, while the program that sent
    // them still waited for them to leave (see drainLine).
    int inboxBaud = 0;

    // Everything below is guarded by `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable receivedChanged;
    QList<Device> devices;
    QList<Instruction> received;
    quint64 receivedEpoch = 0; // counts clearReceived: an index into `received` is of one epoch
    // Replies held back until the bus next answers anything
    // (ReplyFate::aheadOfNext), with the instruction each answers.
    struct HeldBack
    {
        QList<Reply> replies;
        qsizetype index = 0;
        quint64 epoch = 0;
    };
    QList<HeldBack> heldBack;
    int corrupt = 0;
    std::FILE *log = nullptr;
    int lineBaud = 0; // the port's rate when the instruction being answered arrived
    Responder responder;
    EntryHook entryHook;
    // Replies spoiled on their way back: to the `nth` arrival of the
    // instruction with `line` (its log line).
    struct SpoilRule
    {
        QString line;
        Spoil spoil = Spoil::Lost;
        int nth = 1;
        int seen = 0;
    };
    QList<SpoilRule> spoilRules;
    // The bootloader that runs, the device it belongs to, what it read, and
    // the image it last received.
    std::optional<Bootloader> boot;
    quint8 bootId = 0;
    Protocol bootProtocol = Protocol::V2;
    QList<Arrival> arrivals;
    QByteArray bootImage;
    bool bootImageComplete = false;
    QString bootImageFile;
    qint64 bootWindowEndsMs = -1; // the running bootloader's window (-1: none)

    std::mutex writeMutex; // one writer on the line at a time

    bool open();
    void close();
    // Whether the bootloader that runs hears the line at `baud`: at its own
    // rate, directly or through a relaying board in front.
    bool bootloaderHears(int baud) const;
    // Ends the serving thread; the line stays as it is.
    void stopServing();
    void run();
    void cutPackets();
    // Whether requests are cut as Modbus RTU: a Modbus device is on the bus
    // and no bootloader holds the line.
    bool servesModbus();
    // One Modbus request from the front of the inbox: its size when taken,
    // 0 while it is incomplete, -1 when the front is no Modbus request.
    int cutModbus();
    void take(const Instruction &instruction);
    // Puts the replies on the line in order, each after its delay; `leaving`
    // runs just before the first byte of them goes, and just before each
    // reply that keeps its own time goes (apart: true), on that reply's thread.
    void send(const QList<Reply> &replies, const std::function<void(bool apart)> &leaving = {});
    // The reply to received[index] of that epoch leaves now (apart: one
    // that keeps its own time).
    void noteReplied(qsizetype index, quint64 epoch, bool apart);
    // With `mutex` held: the device enters its bootloader; the bootloader's
    // image and end are taken over.
    void enterBootloader(const Device &device);
    void followBootloader();
    // With `mutex` held: a bootloader that was not reached within its
    // device's window starts the application; bytes that arrive in time close
    // the window for good.
    void closeBootWindow(bool bytesArrived);
    // When the bus thread must next wake for the bootloader (-1: never).
    int bootWaitMs();
    bool pause(int ms);
    void writeAll(const QByteArray &bytes);

    // Device behaviour, called with `mutex` held: the replies to one instruction.
    Device *find(quint8 id, Protocol protocol);
    // Counts down the faults that last a number of replies.
    void spendFaults(const Instruction &instruction, QList<Reply> *replies);
    // With `mutex` held: the next scripted fate of the device an instruction
    // is for, taken off its script; nothing when none is left.
    std::optional<ReplyFate> takeFate(const Instruction &instruction);
    // Shapes the replies to an instruction (or a device's part of a bulk
    // read) as their fate says: lost, damaged, cut, late, behind noise.
    static void shape(const ReplyFate &fate, QList<Reply> *replies);
    // The device's refusal of an instruction, which it does not carry out.
    QList<Reply> refuse(const Instruction &instruction);
    // Spoils the replies to an instruction that a spoil rule names.
    void spoilReplies(const Instruction &instruction, QList<Reply> *replies);
    // The device whatever rate the line runs at (for the test's own looks).
    Device *held(quint8 id, Protocol protocol);
    // Whether the device hears the line: a device set to another rate than the
    // port's receives only garbage.
    bool hears(const Device &device) const;
    // Whether a listener at `rate` (0: any) hears the line running at `baud`:
    // through a relaying board in front of it (other than itself), or directly.
    bool reaches(int rate, const Device *listener, int baud) const;
    QList<Reply> answer(const Instruction &instruction);
    QList<Reply> answer2(const Instruction &instruction);
    QList<Reply> broadcast2(const Instruction &instruction);
    QList<Reply> shuffle2(const Instruction &instruction);
    QList<Reply> answer1(const Instruction &instruction);
    QList<Reply> answerModbus(const Instruction &instruction);
};

} // namespace sim
