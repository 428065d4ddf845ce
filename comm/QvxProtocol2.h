#pragma once
// Packet engine of servo protocol 2.0: header FF FF FD 00, 16-bit length,
// byte stuffing and CRC-16. Single-device instructions, the broadcast ping,
// sync and bulk transfers, and the stream parser for bytes that arrive outside
// a transaction.

#include "comm/DistinctRead.h"
#include "comm/QvxProtocol.h"

#include <functional>

class QvxProtocol2 : public QvxProtocol
{
    Q_OBJECT

public:
    enum Instruction : uchar {
        Ping = 0x01,
        Read = 0x02,
        Write = 0x03,
        RegWrite = 0x04,
        Action = 0x05,
        FactoryReset = 0x06,
        Reboot = 0x08,
        SystemWrite = 0x0D,
        Clear = 0x10,
        Aux = 0x20,
        Status = 0x55,
        SyncRead = 0x82,
        SyncWrite = 0x83,
        BulkRead = 0x92,
        BulkWrite = 0x93,
        FastBulkRead = 0x9A,
        Shuffle = 0xC4,
    };
    static constexpr uchar kBroadcastId = 0xFE;
    // Largest packet sent: bytes after stuffing, before the CRC.
    static constexpr int kMaxSendSize = 4096;
    // Largest packet received, in bytes (LEN + 7).
    static constexpr int kMaxReceiveSize = 61440;

    explicit QvxProtocol2(ExchangeLine &line, QObject *parent = nullptr);

    QString version() const override;
    int ping(uchar id, ushort *model_number, uchar *firmware_version, uchar *error) override;
    int readTxRx(uchar id, ushort address, ushort length, uchar *data, uchar *error) override;
    int writeTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error) override;
    int regWriteTxRx(uchar id, ushort address, ushort length, const uchar *data) override;
    int action(uchar id) override;
    int factoryReset(uchar id) override;
    int reboot(uchar id) override;
    int digitalReset(uchar id) override;
    int clear(uchar id, uchar param) override;
    int multiturnClear(uchar id, uchar param) override;
    int sysWriteTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error) override;
    void onReadyRead() override;
    int broadcastPing(int wait_ms) override;
    int bulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results) override;
    int bulkWrite(const QByteArray &param) override;
    int syncRead() override;
    int syncWrite(ushort address, ushort data_length, const QByteArray &param) override;
    int shufflePing(int wait_ms) override;
    int shuffleId(uchar id, QByteArray data, int wait_ms, int count) override;
    int fastSyncRead() override;
    int fastBulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results) override;
    int auxBackup(uchar id) override;
    int auxRestore(uchar id) override;
    int dumpReadData(uchar id, ushort address, ushort length, uchar type, QByteArray *out) override;

    // Unscrambles `length` identification bytes of a shuffle answer with the
    // keystream that `seed` starts.
    static void descramble(uchar seed, const uchar *input, uchar *output, int length);

    // Byte stuffing: from offset 7 on, FF FF FD is followed by an extra FD, and
    // LEN counts the extra bytes. Both work in place and fix LEN.
    static void addStuffing(QByteArray &packet);
    // Expects a packet with its two CRC bytes, which are never unstuffed.
    static void removeStuffing(QByteArray &packet);
    // CRC-16 (polynomial 0x8005, initial value as given, MSB first, no final
    // XOR) over the first `size` bytes of data, continuing from `crc`.
    static ushort updateCrc(ushort crc, const QByteArray &data, ushort size);

    // Send step: stuffs the packet (built without CRC), checks its size, appends
    // the CRC and writes it, awaiting no answer; on return the packet holds
    // the bytes as sent.
    int txPacket(QByteArray &packet);
    // Sends the packet (built without CRC) and waits for the addressed
    // device's reply within its instruction's window, as one exchange.
    int txRxPacket(QByteArray &packet, QByteArray *reply, uchar *error, bool keepStuffing);

    // The answers a packet (before stuffing) awaits: none for a packet no
    // device answers or whose answers are listened for (a broadcast ping).
    static QList<Awaited> awaitedAnswer(const QByteArray &packet);
    // The same, each with the window its instruction is given.
    QList<Awaited> awaitedWithWindows(const QByteArray &packet) const;
    // Kinds of answer forms this engine tells apart.
    static constexpr quint32 kSuccessStatus = 1; // a status whose error number is 0
    static constexpr quint32 kRefusalStatus = 2; // one whose error number is set
    static constexpr quint32 kBootStatus = 4;    // a bootloader status (FF FF FD 0A)
    static constexpr quint32 kAnyStatus = kSuccessStatus | kRefusalStatus;
    // Whose answer a received packet is and its form: as it came, and with
    // its stuffing removed.
    static AnswerFrom answerOf(const QByteArray &packet);
    static AnswerFrom plainAnswerOf(const QByteArray &plain);
    // The same of a status that begins `bytes` and is not whole: its ID and
    // LEN name the device and the size, its error byte (once there) the kind.
    static AnswerFrom begunAnswerOf(const QByteArray &bytes);
    // An instruction packet before stuffing and CRC.
    static QByteArray instructionPacket(uchar id, uchar instruction, const QByteArray &params = QByteArray());

    // Bootloader packets: the packet bootloader speaks this protocol with
    // FF FF FD 0A as its header. Every operation below sends one packet and
    // waits for the bootloader's status (also on the broadcast ID). The error
    // byte is written only on COMM_OK, each reply value only when the reply
    // carries it.
    enum BootInstruction : uchar {
        BootReset = 0x06,
        BootF1 = 0xF1,
        BootTransfer = 0xF7,
        BootRestart = 0xF8,
        BootFA = 0xFA,
        // A standard-header instruction of the same family.
        InstructionF9 = 0xF9,
    };
    static constexpr uchar kBootHeaderMark = 0x0A;
    int bootCommand06(uchar id, uchar *error);
    int bootCommandF8(uchar id, uchar *error);
    int bootCommandF8(uchar id, quint32 value, uchar *error);
    int bootCommandF1(uchar id, uchar *value, uchar *error);
    int bootCommandFA(uchar id, quint32 a, quint16 b, quint16 *value, uchar *error);
    int bootCommandFA(uchar id, quint32 a, quint32 b, quint16 c, quint16 *value, uchar *error);
    // Transfer start (mode, image size): the reply carries an index and a total.
    int bootReadF7(uchar id, uchar mode, quint32 size, quint16 *index, quint32 *total, uchar *error);
    int bootReadF7(uchar id, uchar mode, quint32 a, quint32 b, quint16 *index, quint32 *total, uchar *error);
    // One block: mode, block index, then `length` data bytes as they are.
    int bootWriteF7(uchar id, uchar mode, quint16 index, quint16 length, const uchar *data, quint16 *replyIndex,
                    quint32 *total, uchar *error);
    // Sends a packet built by the caller (before stuffing and CRC) and takes the
    // whole reply, stuffing removed.
    // Its reply is one bootloader status, stuffing removed; a status shorter
    // than its fixed part is dropped like a bad header.
    int txRxBootPacket(QByteArray &packet, QByteArray *reply, uchar *error);
    // Standard header FF FF FD 00, instruction 0xF9, no parameters.
    int commandF9(uchar id, uchar *error);
    // A bootloader-header packet before stuffing and CRC.
    static QByteArray bootPacket(uchar id, uchar instruction, const QByteArray &params = QByteArray());

protected:
    const Framing &framing() const override;
    quint32 refusalKinds() const override;

private:
    // A status without data; a PING's status, with model number and firmware version.
    static constexpr qsizetype kSmallestStatus = 11;
    static constexpr qsizetype kPingReply = 14;

    // Stuffs a packet built without CRC, checks its size and appends the CRC.
    int seal(QByteArray &packet);
    // Seals `packet` (built without CRC) and exchanges it for the answers it
    // awaits, cut by `f`; *answers is empty when it did not leave.
    int askPacket(const Framing &f, QByteArray &packet, QList<Answer> *answers);
    // The one reply of `request`, exchanged, into *reply and *error.
    int awaitReplyOf(const Request &request, QByteArray *reply, uchar *error, bool keepStuffing);
    // What a request that awaits no reply gives: a broadcast read cannot be
    // one request's reply.
    static int broadcastReadResult(const QByteArray &plain);
    // Sends the packet, awaits the reply and emits `completed` with the result,
    // the ID and the error byte (0 unless a reply was matched).
    int signalledCommand(QByteArray packet, uchar id, Completion completed);
    int writeInstruction(uchar instruction, uchar id, ushort address, ushort length, const uchar *data,
                         uchar *error);
    static QByteArray bulkParameterBlock(const QList<BulkReadParam> &params);
    // Sends `packet` (before stuffing) and listens for wait_ms for the status
    // packets of any devices, handing each that passes its CRC to `take`,
    // stuffing still in; `take` returns true to end the wait with COMM_OK.
    // Otherwise the wait ends with COMM_RX_TIMEOUT (or COMM_CANCELLED).
    int listenForAnswers(QByteArray &packet, int wait_ms, const std::function<bool(QByteArray &)> &take);
    // While listening, answers are cut as a listener does: noise without a
    // header is kept until the wait ends, and an answer of an ID above 252 is
    // dropped byte by byte.
    const Framing &listenFraming() const;
    static qsizetype listenedAnswerSize(const QByteArray &buffer);
    // One answer to the shuffle instruction, identification unscrambled.
    struct ShuffleAnswer
    {
        uchar deviceId = 0; // the ID the answer came from
        uchar idValue = 0;  // the ID value inside the scrambled bytes
        ushort modelNumber = 0;
        uchar firmware = 0;
        uchar error = 0; // error number (bits 0 to 6 of the error byte)
    };
    // False for a packet that is not a shuffle answer (any size but 16 bytes).
    static bool readShuffleAnswer(QByteArray packet, ShuffleAnswer *out);

    // The bootloader's replies: their header, size test and trace.
    static const Framing &bootFraming();
    // One bootloader operation whose reply values start at offset 9.
    int bootTransaction(uchar id, uchar instruction, const QByteArray &params, QByteArray *reply, uchar *error);
    // A bootloader operation whose reply carries the 16-bit index and the
    // 32-bit total, each taken when the reply holds it.
    int indexedBootTransaction(uchar id, uchar instruction, const QByteArray &params, quint16 *index,
                               quint32 *total, uchar *error);

    // The range a read of `length` bytes at `address` of `id` asks for, so
    // that its answer's size is one the device owes no answer in.
    ReadSpan readSpan(int id, int address, int length) const;

    static qsizetype streamPacketSize(const QByteArray &buffer, qsizetype p);
    static qsizetype replyPacketSize(const QByteArray &buffer);
    static qsizetype bootReplySize(const QByteArray &buffer);
    static bool crcMatches(const QByteArray &buffer, qsizetype p, qsizetype size);
};
