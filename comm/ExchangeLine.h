#pragma once
// The rules every request and its answer keep on a byte link, whatever
// framing runs above it (the servo packet engines on a serial port or a TCP
// socket, the Modbus RTU client on a serial port). They are written here once.
//
// An answer is known by its device and its form: its size and what the
// framing tells apart beyond the size (a status's success or refusal, a
// Modbus function). A request names the answers it awaits; one that awaits
// none (a sync or broadcast write) never waits and is never in doubt.
//
// One exchange, in this order:
//   1. takeTurn(request, awaited)  Waits while a device still owes an answer
//      the request could take (never past that answer's late span), then
//      hands what the link holds over as stray.
//   2. writeRequest(bytes, limit)  The request's window starts once its
//      bytes have left (the framing sets replyWindow as it starts to wait).
//   3. The framing reads. A whole answer it passes over goes to noteStray
//      (it discharges what its device owed in that form); the answer it takes
//      goes to takeAnswer. When takeAnswer says the answer is in doubt, the
//      framing reads on for settleMs() for a second answer that the request
//      would take: one there means the two cannot be told apart (the request
//      fails, and the second goes to noteStray); then endDoubt(second came).
//   4. markUnanswered(window) when the wait ended without an awaited answer:
//      its device owes it for the late span.
// Whoever lets the line go for others first calls awaitOwedAnswers.
//
// The rules:
//  - Nothing that arrived before a request answers it.
//  - An answer owed holds a request that could take it (the same device, a
//    form in common) until it arrives or its late span (kLateWindows of the
//    window, kMinLateMs to kMaxLateMs) is over: an answer up to a second late
//    never answers another request. A repeat of the very same request goes
//    at once: a late answer answers the same question.
//  - Past its late span an owed answer is in doubt for one span more: a
//    request that takes an answer of its form reads on to the end of its
//    window, since its own answer follows a late one. A request whose
//    answer was in doubt leaves its own answer in doubt as long, so that two
//    or three late answers in a row shift no stream; that doubt breeds no
//    further doubt.
//  - For two spans more an answer of that form that comes is taken for it
//    (a device answers in order), not for the answer a later request owes.
//  - An answer certainly its own leaves nothing owed, whatever the window.
//  - The end of a run waits only for what devices that answered on the link
//    owe, within the late span: a silent ID owes nobody anything.
//  - What is held stays bounded, whatever a peer sends.
//  - A link that can no longer carry bytes ends every wait at once.

#include "comm/CancellationToken.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <bitset>

class QIODevice;

class ExchangeLine
{
public:
    // What one answer looks like on the wire.
    struct AnswerForm
    {
        int size = 0;       // bytes; 0: any size of its kinds
        quint32 kinds = 0;  // what the framing tells apart besides the size, a bit each; 0: no answer
        bool fits(const AnswerForm &other) const;
    };
    // One device's answer that a request awaits, in one form or another.
    struct Awaited
    {
        int device = 0;
        AnswerForm form;
        AnswerForm otherForm; // a second form it takes (a refusal); kinds 0 when none
        bool takes(const AnswerForm &answer) const;
        bool sharesAFormWith(const Awaited &other) const;
    };

    // An answer owed is awaited this many of its request's windows...
    static constexpr int kLateWindows = 4;
    // ...but at least this long, ms: an answer up to a second late never
    // answers another request, with room for a loaded line or relay.
    static constexpr qint64 kMinLateMs = 1500;
    // ...and at most this long, ms: the longest timeout a user can set would
    // otherwise hold a request for weeks.
    static constexpr qint64 kMaxLateMs = 2000;
    // The longest a request whose answer is in doubt reads on, ms. Its own
    // answer follows a late one, within its window: on a slow link (a bridge
    // over a network, a loaded relay) that may be a while after. A window of
    // many seconds (a long latency set by the user) reads on no longer than
    // a late span.
    static constexpr qint64 kMaxSettleMs = kMaxLateMs;
    // The line is quiet once nothing arrived for this long, ms.
    static constexpr qint64 kQuietMs = 3;
    // The most bytes held between two reads of a wait: more than two of the
    // largest packets any framing takes, so a flood costs bounded memory.
    static constexpr qsizetype kMaxHeld = 160 * 1024;

    // How long after a wait that ended without its answer that answer may
    // still come, for a request whose window was `windowMs`.
    static qint64 lateSpan(qint64 windowMs);

    ExchangeLine();
    virtual ~ExchangeLine();
    ExchangeLine(const ExchangeLine &) = delete;
    ExchangeLine &operator=(const ExchangeLine &) = delete;

    // The link; not owned.
    QIODevice *device = nullptr;
    // Bytes read from the device and not yet consumed.
    QByteArray rxBuffer;
    CancellationToken *token = nullptr; // lent by the transport; not owned
    // Set when a wait found the link down; every wait then ends at once. A
    // request on a link that is up again clears it.
    bool linkLost = false;
    qint64 lastArrivalTime = 0; // steady ms when bytes last arrived
    // The window of the last reply wait, ms: the framing sets it as the wait starts.
    qint64 replyWindow = 0;
    // The wall clock of the framings' packet clocks, in ms since the epoch,
    // and the steady clock of what is owed, in ms. Tests and fuzzers replace
    // them to step time by hand.
    qint64 (*wallClock)() = &QDateTime::currentMSecsSinceEpoch;
    qint64 (*steadyClock)() = &steadyMs;

    // The two token tests: whether the lent token is set or past its deadline,
    // and how long one blocking call may wait given `ms`.
    bool isCancelled() const;
    int remainingWait(int ms) const;

    // Whether the link reports that it can no longer carry bytes.
    bool isLinkDown() const;
    // Appends what the device has to rxBuffer, waiting up to waitMs for bytes
    // when none are pending. Returns whether bytes came. A link that can no
    // longer deliver sets linkLost instead of waiting. rxBuffer keeps at most
    // kMaxHeld bytes: the oldest go first.
    bool pullArrivals(int waitMs);

    // Step 1: the turn of a request that awaits `awaited` (empty: no answer).
    // COMM_OK; COMM_TX_FAIL when the link is down; COMM_CANCELLED.
    int takeTurn(const QByteArray &request, const QList<Awaited> &awaited);
    // Step 2: its bytes, which must leave within limitMs. COMM_OK;
    // COMM_TX_FAIL when the link did not take them (all) in time; COMM_CANCELLED.
    int writeRequest(const QByteArray &bytes, int limitMs);
    // Step 3: a whole answer of `device` that the request does not take.
    void noteStray(int device, const AnswerForm &form);
    // Step 3: the answer the request takes. True when it is in doubt: a device's
    // late answer in that form may have come in its place.
    bool takeAnswer(int device, const AnswerForm &form);
    // How long a request whose answer is in doubt reads on for a second, ms:
    // to the end of its window, at most kMaxSettleMs after the take.
    qint64 settleMs() const;
    // The reading on ended; `secondCame` when a second answer came (given to
    // noteStray).
    void endDoubt(bool secondCame);
    // Step 4: the wait for the last request's answers ended without some of
    // them (time-out, corrupt answer, cancellation): each may still come, up
    // to the late span of `windowMs` later.
    void markUnanswered(qint64 windowMs);

    // Whether the answer the last request took was in doubt.
    bool lastAnswerUncertain() const;
    // Waits until nothing `device` owes can still come or be in doubt, so that
    // its next request's answer is certainly its own.
    // COMM_OK; COMM_TX_FAIL when the link went down; COMM_CANCELLED.
    int awaitCertainTurn(int device);
    // Reads the line, dropping what comes, until nothing a device that
    // answered on the link owes can still come; then nothing is owed. For
    // whoever lets the line go for others.
    void awaitOwedAnswers();
    // A new link: nothing late can come on it, and no device answered on it.
    void forgetUnanswered();

    static qint64 steadyMs();

protected:
    // What the link holds, now in rxBuffer: the framing passes whole answers
    // on (noteStray) as traffic nobody asked for. With `beforeRequest` it
    // drops what is left, so that no fragment joins the next answer; else an
    // incomplete packet stays for its rest.
    virtual void handOverStray(bool beforeRequest) = 0;

    // Told just before and right after arrived bytes are appended to rxBuffer.
    virtual void noteArrival(bool /*begins*/) {}
    // The native handle of the device (a serial port's, a socket's); -1 for
    // another kind of device or one that is not open.
    qintptr linkHandle() const;
    // Keeps rxBuffer within kMaxHeld, dropping the oldest bytes of a flood
    // (they answer nothing); true when it dropped any.
    bool boundHeld();
    // The one way bytes come in: what the device holds (at most kMaxHeld) is
    // appended to rxBuffer, and its arrival noted and stamped. True when the
    // bound dropped old bytes for it.
    bool takeInHeld();

private:
    // An answer a device owes for `request`.
    struct Owed
    {
        Awaited answer;
        QByteArray request;
        qint64 until = 0;      // steady ms: till then a request that could take it waits
        qint64 doubtUntil = 0; // steady ms: till then an answer taken in its form is in doubt
        // steady ms: till then an answer of its form that comes may be this
        // one, very late, and not the answer of the entry it seems to discharge
        qint64 forgetAt = 0;
        bool fromDoubt = false; // owed by a request whose answer was in doubt
    };
    QList<Owed> owed_;
    static constexpr qsizetype kMaxOwed = 64;

    // The request in flight and the answers it still awaits.
    QByteArray lastRequest_;
    QList<Awaited> pending_;
    qint64 sentAt_ = 0;
    // Its take was in doubt; the answer taken, when; whether the doubt came
    // from an answer missed (not only from another doubt).
    bool doubt_ = false;
    Awaited doubtful_;
    qint64 takenAt_ = 0;
    bool doubtFromMiss_ = false;
    // Devices that answered on this link.
    std::bitset<256> heard_;

    void markHeard(int device);
    bool heard(int device) const;
    // Drops entries that are past their forgetAt.
    void prune(qint64 now);
    // Until when a request that awaits `awaited` must wait; 0: it may go.
    qint64 heldUntil(const QByteArray &request, const QList<Awaited> &awaited, qint64 now);
    void addOwed(const Awaited &answer, qint64 until, qint64 doubtUntil, qint64 forgetAt, bool fromDoubt);
    // Waits, taking in and handing over what arrives, until `until(now)` is
    // past and the line has been quiet kQuietMs; a line that never goes quiet
    // holds it at most kMaxLateMs longer.
    template <class Until>
    void awaitQuietAfter(Until until);
    bool takeIn(const char *data, qint64 size);
    QByteArray readHeld();
    static bool linkGone(qintptr handle);
};
