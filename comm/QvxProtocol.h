#pragma once
// Base of the packet engines (protocol 1.0 and 2.0). An engine turns one bus
// operation into instruction packets written to an I/O device and status packets
// read back from it, synchronously on the calling thread. The base holds what
// both engines share: the time-out formula, the hex trace, the engines' signals, and the receive loops and stream parser, which
// work on either packet framing. The link, its receive buffer, the
// cancellation token, the line's rate and latency and the rules of which bytes
// may answer a request are the link's exchange loop (ExchangeLine), which both
// engines of a link share; an engine is the framing it hands that loop.

#include "comm/ExchangeFraming.h"
#include "comm/ExchangeLine.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

class QIODevice;
class QTimer;

class QvxProtocol : public QObject, public ExchangeFraming
{
    Q_OBJECT

public:
    // One packet that crossed the link, for tracing and replay.
    struct PacketItem
    {
        qint64 tick = 0;   // wall-clock ms since the epoch when the item was made
        int direction = 0; // 0 sent, 1 received
        QString protocol;  // "1.0" or "2.0" (or the serial transport's protocol text)
        QByteArray data;   // the bytes exactly as they crossed the link
        QString text;      // carried by the record; empty
        bool flag = false;
        int reserved1 = -1;
        int reserved2 = -1;
        int reserved3 = -1;
        int reserved4 = 0;
    };

    // One requested range of a bulk or fast bulk read.
    struct BulkReadParam
    {
        int id = 0;      // low byte goes into the packet
        int address = 0; // low 16 bits go into the packet
        int length = 0;  // low 16 bits go into the packet
    };

    // What one device returned for one range.
    struct BulkReadResult
    {
        int id = 0;
        int address = 0; // copied from the request
        int length = 0;  // copied from the request
        QByteArray data;
        int error = -1; // the device's status error byte; -1 until a reply was taken
        // COMM_OK once the device's reply was taken; otherwise why there is
        // none (COMM_RX_TIMEOUT for a device that did not answer).
        int result = -3001;
    };

    // `line` is the link's exchange loop; not owned.
    explicit QvxProtocol(ExchangeLine &line, QObject *parent = nullptr);
    ~QvxProtocol() override;

    ExchangeLine &line() const { return *line_; }

    // The engine operations. Every int result is a result code (comm/CommResult.h);
    // out-parameters are written only on COMM_OK.
    virtual QString version() const = 0;
    virtual int ping(uchar id, ushort *model_number, uchar *firmware_version, uchar *error) = 0;
    virtual int readTxRx(uchar id, ushort address, ushort length, uchar *data, uchar *error) = 0;
    virtual int writeTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error) = 0;
    virtual int regWriteTxRx(uchar id, ushort address, ushort length, const uchar *data) = 0;
    virtual int action(uchar id) = 0;
    virtual int factoryReset(uchar id) = 0;
    virtual int reboot(uchar id) = 0;
    virtual int digitalReset(uchar id) = 0;
    virtual int clear(uchar id, uchar param) = 0;
    virtual int multiturnClear(uchar id, uchar param) = 0;
    virtual int sysWriteTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error) = 0;
    // Parses bytes that arrive while no transaction waits for them.
    virtual void onReadyRead() = 0;
    virtual int broadcastPing(int wait_ms) = 0;
    // The bulk reads: once the request has left, one result per range, in
    // request order, each saying whether its device answered. A device that
    // does not answer costs its own range only. COMM_OK when every device
    // answered; otherwise the first range's failure. A request that did not
    // leave gives no result.
    virtual int bulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results) = 0;
    virtual int bulkWrite(const QByteArray &param) = 0;
    virtual int syncRead() = 0;
    virtual int syncWrite(ushort address, ushort data_length, const QByteArray &param) = 0;
    virtual int shufflePing(int wait_ms) = 0;
    virtual int shuffleId(uchar id, QByteArray data, int wait_ms, int count) = 0;
    virtual int fastSyncRead() = 0;
    virtual int fastBulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results) = 0;
    virtual int auxBackup(uchar id) = 0;
    virtual int auxRestore(uchar id) = 0;
    virtual int dumpReadData(uchar id, ushort address, ushort length, uchar type, QByteArray *out) = 0;
    // Back to the idle receive state: buffer emptied, no transaction, stream
    // parser reset.
    virtual void resetState();

    // Packet time-out in ms for a packet of `bytes` bytes at the line's baud
    // rate: ten bit times per byte plus 34 ms plus the line's extra latency.
    int packetTimeoutFor(int bytes) const;

    // With `verbose` on, writes one "[TX] " or "[RX] " line of hex bytes to
    // standard output.
    void trace(bool received, const QByteArray &bytes) const;

    // True while a receive step collects replies; the transport then leaves
    // arriving bytes to the running loop instead of the stream parser.
    bool inTransaction = false;
    bool verbose = false;  // hex trace switch
    // The longest packet the running reply wait can take; 0: any the framing takes.
    qsizetype largestReply = 0;

    // Receivers of outputPacket that only pass it on (the transport's relay),
    // and whether anyone receives it behind them. Set by the transport; a
    // packet nobody receives is not made into an item at all.
    int packetRelays = 0;
    bool packetsHeardBehindRelays = false;

signals:
    void logMessage(QString msg);
    void resetCompleted(int result, uchar id, uchar error);
    void rebootCompleted(int result, uchar id, uchar error);
    void clearCompleted(int result, uchar id, uchar error);
    void multiturnClearCompleted(int result, uchar id, uchar error);
    void updateRxStatus(bool status);
    void updateTxStatus(bool status);
    void outputPacket(PacketItem packet_item);
    void qvxFound(uchar id, ushort model_number, uchar firmware_version);
    void shufflePingStatus(uchar id, uchar org_id, ushort model_number, uchar firmware_version);
    void shuffleIdStatus(uchar id, uchar org_id, ushort model_number, uchar firmware_version);
    void auxBackupCompleted(int result, uchar id, uchar error);
    void auxRestoreCompleted(int result, uchar id, uchar error);

protected:
    using Request = ExchangeLine::Request;
    using Awaited = ExchangeLine::Awaited;
    using Answer = ExchangeLine::Answer;

    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;
    // Whether an item for outputPacket reaches anyone.
    bool packetsHeard() const;

    // One of the completion signals (resetCompleted, rebootCompleted, ...).
    using Completion = void (QvxProtocol::*)(int result, uchar id, uchar error);

    // Verdicts of a framing's size tests besides a packet size.
    static constexpr qsizetype kPending = 0; // the fields that decide have not all arrived
    static constexpr qsizetype kReject = -1; // these bytes cannot start a packet

    // What the shared receive loops need to know of an engine's packet format.
    struct Framing
    {
        QByteArray header;
        int streamMinimum; // bytes the stream parser waits for before it judges the head
        int replyMinimum;  // bytes a reply wait wants before it judges the head
        // Size of the packet whose header is at p, as the stream parser judges it:
        // kPending, kReject or the whole size.
        qsizetype (*streamPacketSize)(const QByteArray &buffer, qsizetype p);
        // Size of the reply whose header is at the front (at least replyMinimum
        // bytes held), or kReject when a reply wait does not take it.
        qsizetype (*replyPacketSize)(const QByteArray &buffer);
        bool (*checksumMatches)(const QByteArray &buffer, qsizetype p, qsizetype size);
        QString checksumLog;    // logged when a reply fails its checksum
        QString checksumReason; // reason of a stream discard for a bad checksum
        bool logSizeOnTimeout;  // a reply time-out also logs the size of what was held
        bool traceStreamPackets;
        bool traceReplies = true;    // replies taken by a reply wait go to the hex trace
        bool testsToken = true;      // a reply wait ends early when the lent token is cancelled
        // Whose answer a whole packet (as it came, stuffing and all) is, and
        // its form; a form without kinds for a packet that answers nothing.
        AnswerFrom (*answerOf)(const QByteArray &packet) = nullptr;
        // A listener's wait (the answers to a broadcast): bytes without a
        // header stay until the wait ends, since a header may still complete;
        // the answers are announced by whoever listens, not by the cut; and
        // what is held when the wait ends goes, however it ends.
        bool listens = false;
        // Whose answer a packet is that begins at the front of `bytes` (its
        // header) and is not whole, so far as its first bytes tell; none
        // (nullptr, or kinds 0) where they name no device.
        AnswerFrom (*begunAnswerOf)(const QByteArray &bytes) = nullptr;
    };
    virtual const Framing &framing() const = 0;

    // One request complete with its checksum, in the exchange of every link:
    // its turn, its write (item and trace), its awaited answers cut by `f`
    // (the engine's own framing, or another packet family such as the
    // bootloader's). Every Answer's packet is as it came.
    int exchangePackets(const Framing &f, const Request &request, QList<Answer> *answers);
    // Sends `packet`, complete with its checksum, awaiting no answer.
    int sendPacket(const QByteArray &packet);
    // Sends `packet` and hands every whole answer that `f` cuts within wait_ms to `heard`.
    int listenPackets(const Framing &f, const QByteArray &packet, int wait_ms,
                      const std::function<bool(QByteArray &)> &heard);

    // The hooks of the exchange: cut by the framing of the wait in progress.
    // What arrived outside a reply wait (handOverStray): whole packets reach
    // the stream parser's listeners as stray traffic; before a request a
    // fragment is dropped so that it cannot join the next reply.
    Cut cutPacket(QByteArray *packet) override;
    AnswerFrom whoseAnswer(const QByteArray &packet) const override;
    AnswerFrom begunAnswer() const override;
    void beforeWrite() override;
    void noteSent(const QByteArray &bytes) override;
    void endWait(int result) override;
    void handOverStray(bool beforeRequest) override;
    void noteArrival(bool begins) override;
    // The framing of the wait in progress, and the bytes it wants before it
    // judges the head (grows while a packet is incomplete).
    const Framing *cutting_ = nullptr;
    qsizetype wanted_ = 0;

    // One log line: the label and the bytes in hex, at most 256 of them.
    void logBytes(const QString &label, const QByteArray &bytes);
    static QString hexText(const QByteArray &bytes);
    PacketItem makeItem(int direction, const QByteArray &data) const;

    // Stream parser shared by both engines (the body of onReadyRead): what
    // the device has, then parseHeld.
    void parseArrivals();
    // Parses what is held: each whole packet is announced, damage is logged and
    // dropped, an incomplete packet waits for the rest.
    void parseHeld();
    // Offset (> 0) of the first complete valid packet behind the head, or -1.
    // Keeps the possible packet starts between calls and searches only new bytes.
    int scanHeaders();
    void discardCorrupt(qsizetype count, const QString &reason);
    void onInterByteTimeout();
    void startInterByteTimer();
    void clearHeaderPositions();

    ExchangeLine *line_;
    QTimer *interByteTimer = nullptr;
    QList<int> headerPositions;
    int packetReceivers_ = 0; // connections to outputPacket, the relays included
    int rescanFrom = 1;
};

Q_DECLARE_METATYPE(QvxProtocol::PacketItem)
