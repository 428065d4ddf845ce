#pragma once
// The rules every request and its answers keep on a byte link, whatever
// framing runs above it (the servo packet engines on a serial port or a TCP
// socket, the Modbus RTU client on a serial port), and the one loop that
// keeps them. A link owns one loop: its packet engines share it, so one
// table of what is owed and one set of answer times serve every request on
// the link. A framing (comm/ExchangeFraming.h) is handed to each exchange:
// it only cuts whole packets out of what the link holds (cutPacket) and names
// each one's device and form (whoseAnswer); everything else is here.
//
// An answer is known by its device and its form: its size, what the framing
// tells apart beyond the size (a status's success or refusal, a Modbus
// function or its exception) and what it echoes of its request (a Modbus
// write's register and value). A request names the answers it awaits, in the
// order they come, each with its own window; one that awaits none (a sync or
// broadcast write) never waits for an answer and is never in doubt.
//
// One exchange (exchange), in this order:
//   1. The turn: the request waits while a device still owes an answer whose
//      form its own success could have (never past that answer's late span,
//      and never for a device that has stayed silent through one), then for
//      a quiet line; what the link holds is handed over as stray.
//   2. The write; each awaited answer's window starts once the request has
//      left, or once the answer before it came or was given up.
//   3. The wait: each packet the request takes is its answer; a packet that
//      answers a later entry of the same request is kept for it; any other
//      is stray (a whole one discharges what its device owed in that form).
//      A wait reads what the link holds before it gives up at its deadline.
//   4. An answer in doubt (a device's earlier answer in its form may have
//      come in its place) reads on for a second one: the later of two is its
//      own (a device answers in order).
//   5. Each awaited answer that did not come is owed by its device from the
//      moment it is given up; one that came damaged is not (it came: its
//      request failed).
// listen sends a request and hands on every answer for a while (a broadcast
// ping). Whoever lets the line go for others first calls awaitOwedAnswers.
//
// Answers carry no request number: what tells a late answer from a request's
// own is its form, or else its time. Reads are asked so that their form tells
// (comm/DistinctRead.h): a read whose answer would have the form of one its
// device owes asks for a few bytes more, and is never in doubt. The rules
// below decide what form cannot, and never take an answer that may be another
// request's for a request's own.
//
// The rules:
//  - Nothing that arrived before a request answers it.
//  - An answer is judged by when it arrived, not by when the program looked:
//    what the link holds when a wait's deadline has passed came in time, and
//    bytes a look found long after the link was last seen empty (a loaded
//    machine, a stopped process) are judged by the earliest they could have
//    come; when they came is then not known. Each packet is timed by its own
//    arrival (one kept for a later entry of a row too). This link's answer
//    times are measured only from clean answers seen to come in their own
//    turn, from a device that owed nothing.
//  - A damaged packet ends a wait only where it may be the awaited answer:
//    one whose header names another device, or a form the request takes in
//    none, is passed over (in a row, one naming a later entry's device is
//    that entry's answer). An answer begun (its device named) that the line
//    stopped sending well before its window's end came cut short: damaged
//    too. A damaged packet discharges nothing its device owes.
//  - A damaged answer that came in its window is its device's answer: the
//    request fails, nothing is owed for it, it is no miss, and it ends its
//    device's run of misses.
//  - An answer owed may come for its late span (kLateWindows of the window,
//    kMinLateMs to kMaxLateMs), and holds a request whose success could be
//    it (the same device, a form in common beyond a refusal) until it
//    arrives or that span is over, unless its device stayed silent through a
//    late span and has not answered since. A repeat of the very same request
//    goes at once (a late answer answers the same question). A read
//    (noRepeat) waits for none: it is asked in another form, and where no
//    form is left an answer in doubt fails it.
//  - A request whose only form in common with an owed answer is a refusal
//    goes at once; a refusal it takes is in doubt. A refusal is a failure
//    whoever's it is, and never becomes a success.
//  - An owed answer is remembered for kForgetSpans of its late span. While
//    it is, an answer of its form that a request takes is in doubt, and one
//    that comes is taken for it (the oldest first), not for an answer a later
//    request owes. An answer that came is never owed.
//  - A take in doubt reads on for a second answer: as long as this link's
//    answers take (twice the slowest but one of its recent clean answer
//    times, measured in µs, and on after every answer that comes meanwhile)
//    when it came as they come; to the end of its window when it came far
//    later (past their time by kLateMarginUs and the link's extra latency,
//    which is how far its answers may stray), is a refusal, is the first take
//    after the owed answer's hold ran out, or while an answer it may be may
//    still come, and before any answer was measured. A device answers in
//    order: once every answer it owed has come, the next is the request's
//    own. Answers that cannot be told apart (more owed than came, or one
//    that came damaged) fail the request.
//  - An answer in doubt of another request's answer that came alone is the
//    request's own only when nothing else can it be: no answer it may be
//    could still come when it came (each is past its late span, at the
//    earliest moment it can have come), it came where this link's answers
//    come (not far later; found after the program was held up, not even
//    possibly far later), its device is not behind (it missed two or
//    more requests in a row, one of them another than this), and the request
//    is no read (noRepeat, and every row: a read's answer is a value, never
//    taken in doubt however late the earlier answer came).
//    Else it is taken for the earlier answer: the request fails, never
//    reporting another request's value, and its own is owed, holding nobody.
//  - The devices of a row answer in its order: what was kept for a later
//    entry and came before the answer an entry took as its own came before
//    the request; an answer of an entry's device that came behind a later
//    entry's answer to this request (whole, from a device owing nothing it
//    could be) is not that entry's own.
//  - A device that missed and then stayed silent through a whole late span
//    holds no request until it answers again: it costs requests their own
//    windows, as a silent ID does.
//  - The end of a run waits only for what devices that answered on the link
//    owe, within the late span: a silent ID owes nobody anything.
//  - A request waits for a quiet line (kQuietMs) whenever bytes that no
//    request took arrived within it; a line that never goes quiet holds it
//    at most kFloodHoldMs.
//  - On a shared link (setShared: a TCP-to-serial bridge hands every client
//    every answer on its bus) every answer of another client is a stray, and
//    a refusal or a damaged answer names nothing of the request it answers:
//    a take of either is in doubt of another client's answer. It reads on to
//    the end of its window for an answer that can only be its own (one of its
//    forms beyond a refusal), and takes that; with none, it fails as it came
//    (two or more of them cannot be told apart), and its own answer is still
//    owed. A damaged packet that may be the awaited answer ends no wait there:
//    alone, it is taken at the end of the window. A refusal that no request
//    takes there discharges nothing owed. The forms of the answers no request
//    took there (another client's) count as owed for reads: a read never asks
//    in one of them.
//  - What no rule can pass (the packets carry no request number): an answer
//    later than its late span (kForgetSpans of it, for a read) may be taken
//    as a later request's of its form, while that one's own is lost; and on a
//    shared link another client's answer of a request's own form is taken
//    as the request's.
//  - What is held stays bounded, whatever a peer sends.
//  - A link that can no longer carry bytes ends every wait at once.

#include "comm/CancellationToken.h"
#include "comm/CommResult.h"
#include "comm/ExchangeFraming.h"

#include <QByteArray>
#include <QList>

#include <array>
#include <functional>
#include <optional>

class QIODevice;

class ExchangeLine
{
public:
    using AnswerForm = ExchangeFraming::AnswerForm;
    using AnswerFrom = ExchangeFraming::AnswerFrom;
    using Cut = ExchangeFraming::Cut;
    // A device number that stands for any device (a bootloader answering on
    // another ID than it was asked on).
    static constexpr int kAnyDevice = -1;
    // One device's answer that a request awaits, in one form or another.
    struct Awaited
    {
        int device = 0;
        AnswerForm form;
        AnswerForm otherForm; // a second form it takes (a refusal); kinds 0 when none
        qint64 windowMs = 0;  // how long its turn waits for it
        bool takes(int from, const AnswerForm &answer) const;
    };
    // One request: its bytes and the answers it awaits, in the order they come.
    struct Request
    {
        QByteArray bytes;
        QList<Awaited> awaited;
        int sendLimitMs = 0;   // its bytes must have left the link by then
        // Its answer must be certainly its own (a value: every read): never a
        // repeat's earlier answer, never one alone in doubt of another's.
        bool noRepeat = false;
        bool cancellable = true; // a cancelled token ends its waits
    };
    // What became of one awaited answer.
    struct Answer
    {
        int result = COMM_RX_TIMEOUT; // COMM_OK once taken
        QByteArray packet;  // as it came
        bool ambiguous = false; // two or more came and which was its own cannot be told
        // one came alone and was taken for an earlier request's: its own
        // still to come (or not)
        bool displaced = false;
        // what it took may be another client's (a refusal or a damaged
        // answer on a shared link): its own may still come
        bool unsure = false;
    };

    // An answer owed is awaited this many of its request's windows...
    static constexpr int kLateWindows = 4;
    // ...but at least this long, ms: an answer up to a second late never
    // answers another request, with room for a loaded line or relay.
    static constexpr qint64 kMinLateMs = 1500;
    // ...and at most this long, ms: the longest timeout a user can set would
    // otherwise hold a request for weeks.
    static constexpr qint64 kMaxLateMs = 2000;
    // How many of its late spans an owed answer is remembered (and a take of
    // its form in doubt): an answer that late still makes no refusal a success.
    static constexpr int kForgetSpans = 4;
    // The line is quiet once nothing arrived for this long, ms.
    static constexpr qint64 kQuietMs = 3;
    // A line that never goes quiet (another master, a flood) holds a request
    // at most this long past its turn, ms.
    static constexpr qint64 kFloodHoldMs = 2000;
    // The most bytes held between two reads of a wait: more than two of the
    // largest packets any framing takes, so a flood costs bounded memory.
    static constexpr qsizetype kMaxHeld = 160 * 1024;
    // How many recent clean answer times the read-on after a doubt is measured by.
    static constexpr int kAnswerTimes = 8;

    // How long after a wait that ended without its answer that answer may
    // still come, for a request whose window was `windowMs`.
    static qint64 lateSpan(qint64 windowMs);

    ExchangeLine();
    ~ExchangeLine();
    ExchangeLine(const ExchangeLine &) = delete;
    ExchangeLine &operator=(const ExchangeLine &) = delete;

    // The link; not owned.
    void setLink(QIODevice *link) { device = link; }
    QIODevice *link() const { return device; }
    // The transport's cancellation token; not owned.
    void lendToken(CancellationToken *lent) { token = lent; }
    CancellationToken *lentToken() const { return token; }
    // The line's rate in bits per second, and the ms added to every packet
    // time-out on it; the framings size their windows by them.
    void setBaudRate(int bitsPerSecond) { baudRate_ = bitsPerSecond; }
    int baudRate() const { return baudRate_; }
    void setExtraLatency(int ms) { extraLatency_ = ms; }
    int extraLatency() const { return extraLatency_; }
    // Whether other clients share the link and hear its answers (see the
    // rule book above: a take on a shared link may be another client's).
    void setShared(bool shared) { shared_ = shared; }
    // Bytes read from the link and not yet consumed.
    const QByteArray &held() const { return rxBuffer; }
    // Whether a wait found the link down; every wait then ends at once. A
    // request on a link that is up again clears it.
    bool linkWasLost() const { return linkLost; }
    // The steady clock of every wait and of what is owed, in µs: a read-on
    // lasts as long as a link's answers take, a fraction of a millisecond on
    // a serial line. Tests and fuzzers replace it to step time by hand.
    void setSteadyClock(qint64 (*clockUs)()) { steadyClockUs = clockUs; }

    // The two token tests: whether the lent token is set or past its deadline,
    // and how long one blocking call may wait given `ms`.
    bool isCancelled() const;
    int remainingWait(int ms) const;

    // Whether the link reports that it can no longer carry bytes.
    bool isLinkDown() const;

    // One whole exchange, its packets cut by `framing`: the turn, the write
    // and the awaited answers, one Answer each in *answers. COMM_OK when
    // every one was taken; when the request did not leave, why
    // (COMM_TX_FAIL, COMM_CANCELLED, ...) with *answers empty; else the first
    // awaited answer's failure.
    int exchange(ExchangeFraming &framing, const Request &request, QList<Answer> *answers);
    // Sends `request` (which awaits nothing) and, for waitMs from its leaving,
    // hands every whole answer that `framing` cuts to `heard`; true from it
    // ends the wait with COMM_OK. COMM_RX_TIMEOUT at the end of the wait; the
    // send's failure; COMM_CANCELLED; COMM_RX_FAIL when the link went down.
    int listen(ExchangeFraming &framing, const Request &request, int waitMs,
               const std::function<bool(QByteArray &)> &heard);

    // Reads the line, handing what comes to `framing` as stray, until nothing
    // a device that answered on the link owes can still come; then nothing is
    // owed. For whoever lets the line go for others.
    void awaitOwedAnswers(ExchangeFraming &framing);
    // A new link: nothing late can come on it, and no device answered on it.
    void forgetUnanswered();
    // A new link as far as this side knows: nothing held, nothing lost, nothing owed.
    void forgetLink();

    // The one way bytes come in outside an exchange: what the device holds
    // (at most kMaxHeld) is appended to what is held, its arrival told to
    // `framing` and stamped. True when the bound dropped old bytes for it.
    bool takeInHeld(ExchangeFraming &framing);

    // What a framing does with the held bytes once it has judged them: drops
    // `count` of them from the front, or all of them.
    void dropFront(qsizetype count);
    void clearHeld() { rxBuffer.clear(); }
    // A whole answer of `device` that no request takes: it discharges the
    // oldest answer its device owes in that form.
    void noteStray(int device, const AnswerForm &form);

    // What `device` is remembered to owe that an answer of `form` could be:
    // nothing; only answers past their late span; or one that may still come
    // (on a shared link, a form of another client's answers too).
    // A request whose answer's form its device owes nothing in is never in
    // doubt (comm/DistinctRead.h asks reads so).
    enum class Owing { Nothing, Remembered, Due };
    Owing owing(int device, const AnswerForm &form) const;

    static qint64 steadyUs();

private:
    QIODevice *device = nullptr;
    QByteArray rxBuffer; // read from the device and not yet consumed
    CancellationToken *token = nullptr;
    bool linkLost = false;
    qint64 lastArrivalUs = 0; // steady µs when bytes last arrived
    qint64 (*steadyClockUs)() = &steadyUs;
    int baudRate_ = 57600;
    int extraLatency_ = 0;
    bool shared_ = false;
    // The framing of the exchange in progress: handed to exchange, listen,
    // awaitOwedAnswers and takeInHeld for their length.
    ExchangeFraming *framing_ = nullptr;
    class Handed;
    // The framing's hooks that the rules ask.
    AnswerFrom whoseAnswer(const QByteArray &packet) const;
    quint32 refusalKinds() const;
    // On a shared link, whether an answer that fits a request may be another
    // client's: one that came `damaged`, or a refusal.
    bool mayBeAnotherClients(bool damaged, const AnswerForm &form) const;

    // Appends what the link has to what is held, waiting up to waitMs for
    // bytes when none are pending. Returns whether bytes came. A link that can
    // no longer deliver is lost instead of waited for. At most kMaxHeld bytes
    // are held: the oldest go first.
    bool pullArrivals(int waitMs);
    // The native handle of the device (a serial port's, a socket's); -1 for
    // another kind of device or one that is not open.
    qintptr linkHandle() const;
    // Keeps what is held within kMaxHeld, dropping the oldest bytes of a flood
    // (they answer nothing); true when it dropped any.
    bool boundHeld();
    bool takeInHeld();

    // Answers a device owes for `request`: as many as it missed of it.
    struct Owed
    {
        Awaited answer;
        QByteArray request;
        int count = 1;
        // Its request went unanswered (not an answer taken for an earlier
        // one): while it may still come, a request whose success could be
        // it waits, unless its device stayed silent through a late span.
        bool holds = true;
        qint64 dueUntil = 0; // steady µs: till then it may still come (its late span)
        qint64 forgetAt = 0; // steady µs: till then an answer of its form is in doubt, or taken for it
        bool takenPastHold = false; // a request took an answer of its form after its hold
    };
    QList<Owed> owed_;
    // Reads of one form of a device share one entry, so a bus of many
    // devices each owing answers in every form a read may take stays within it.
    static constexpr qsizetype kMaxOwed = 1024;
    // Whether `owed` holds a request whose success could be it at `now`.
    bool holdsNow(const Owed &owed, qint64 now) const;
    // On a shared link, the forms of answers no request here took (another
    // client's), each until when it is remembered: a read here is not asked
    // in one of them.
    struct StrayForm
    {
        int device = 0;
        AnswerForm form;
        qint64 until = 0;
    };
    QList<StrayForm> strayForms_;
    void noteStrayForm(int device, const AnswerForm &form, qint64 now);

    // When bytes arrived, as far as the looks at the link tell. A look that
    // finds bytes long after the link was last seen empty (the program was
    // slow to look: a loaded machine, a stopped process) knows only that
    // they came after that; they are judged by that earliest time, and make
    // no answer time.
    struct Arrival
    {
        qint64 us = 0;
        bool exact = false;
    };
    Arrival arrival_; // of the bytes last taken in
    quint64 packetsCut_ = 0; // packets cut in every wait so far, in order
    // The last look that found the link empty: when it started, and how
    // long it could wait, µs.
    qint64 seenEmptyAt_ = 0;
    qint64 seenEmptyWaitUs_ = 0;

    qint64 sentAt_ = 0; // steady µs: the last request left
    // Arrivals counted, and how many of them were all taken as answers.
    quint64 arrivals_ = 0;
    quint64 accountedArrivals_ = 0;
    // Recent clean answer times, µs: from an answer's turn to its take.
    std::array<qint64, kAnswerTimes> answerTimes_{};
    int answerTimeCount_ = 0;
    int nextAnswerTime_ = 0;
    // Per device: when it last answered (0: never on this link), and until
    // when it may still be only late after its first miss since (0: no miss).
    std::array<qint64, 256> heardAt_{};
    std::array<qint64, 256> silentAfter_{};
    std::array<int, 256> missedInARow_{}; // requests missed since it last answered

    void markHeard(int device, qint64 now);
    bool heard(int device) const;
    // It missed, and stayed silent through that miss's late span.
    bool goneSilent(int device, qint64 now) const;
    // Drops entries that are past their forgetAt.
    void prune(qint64 now);
    bool couldTakeSuccess(const Awaited &mine, const Owed &owed) const;
    // Whether `request` is the very request `owed` was owed for, sent again:
    // a late answer of that one answers the same question, unless the request
    // must be sure of its own answer (noRepeat).
    static bool repeats(const Request &request, const Owed &owed);
    // Until when a request that awaits `awaited` must wait; 0: it may go.
    qint64 heldUntil(const Request &request, qint64 now);
    // What became of an awaited answer that its request did not take.
    enum class Unanswered {
        Missed,   // nothing of it came: it holds the requests its answer could answer for its late span
        Displaced // an answer came and was taken for an earlier one: its device answered, and it holds nobody
    };
    void addOwed(const Awaited &answer, const Request &request, qint64 now, Unanswered why);
    // What a take of `form` from `device` for `request` may be besides its own.
    struct Doubts
    {
        QList<Awaited> owed; // the answers owed it may be
        int remembered = 0;  // how many answers of them are owed
        // How many of them are another request's (a late answer of the very
        // same single request answers the same question; a row's does not:
        // each device must answer this one read)...
        int another = 0;
        // ...and how many of those may still come (their late span is not over).
        int due = 0;
    };
    // As at `when`: the earliest moment the answer can have come.
    Doubts doubtsOf(const Request &request, int device, const AnswerForm &form, qint64 when);

    int takeTurn(const Request &request);
    // The awaited answers of `request`, which has just left: steps 3 to 5 of
    // an exchange, one Answer each.
    int awaitAnswers(const Request &request, QList<Answer> *answers);
    int writeRequest(const QByteArray &bytes, int limitMs);
    // A packet as it came, whole or damaged, and when.
    struct Came
    {
        QByteArray packet;
        Arrival arrival;
        bool damaged = false;
        quint64 order = 0; // the how-many-th packet the link cut
    };
    // What came for a later entry of a request than the one waited for: the
    // first packet, and the last of any more its device sent.
    struct KeptFor
    {
        std::optional<Came> first;
        std::optional<Came> later;
    };
    using Kept = QList<KeptFor>;
    // Waits until `deadline` (steady µs) for the next whole packet; what the
    // link holds when the deadline has passed is read before the wait gives
    // up. COMM_OK; COMM_RX_CORRUPT (a damaged one); COMM_RX_TIMEOUT (what it
    // found cut short in cutShort_); COMM_CANCELLED; COMM_RX_FAIL when the
    // link went down.
    int nextPacket(qint64 deadline, bool cancellable, Came *came);
    // What the last wait that ran out held: the start of an answer that the
    // line stopped sending before the wait's end (kinds 0: none).
    AnswerFrom cutShort_;
    // Whose answer `came` is; a damaged one that names nobody may be anyone's.
    AnswerFrom whoseCame(const Came &came, const Awaited &awaited) const;
    // The take of awaited answer `index`, `first`, in its turn from
    // `turnStart`: certain, or read on for a second answer (`then`, when
    // its device sent another while an earlier entry was awaited).
    Answer takeAnswer(const Request &request, qsizetype index, const Came &first, std::optional<Came> then,
                      qint64 turnStart, Kept *kept);
    // Whether `came` may be awaited answer `index`'s; else it is kept for a
    // later entry that takes it (what was kept for that one and after it came
    // before this request, and is stray), or passed over (a whole one as stray).
    bool mayBeOwn(const Request &request, qsizetype index, const Came &came, Kept *kept);
    void keep(qsizetype index, const Came &came, Kept *kept);
    // Entry `index` took the packet cut `order`-th as its own: what was kept
    // for a later entry and came before it answers an earlier request, and
    // is stray.
    void dropKeptBefore(qsizetype index, quint64 order, Kept *kept);
    void dropKept(std::optional<Came> &kept);
    // Whether something kept for an entry after `index` that certainly
    // answers this request (whole, from a device that owes nothing it could
    // be) came before the packet cut `order`-th.
    bool keptBefore(qsizetype index, quint64 order, const Kept &kept) const;
    // Whether this take of `form` is the first after the hold of an answer
    // owed in it ran out (and marks it so).
    bool takeFirstPastHold(int device, const AnswerForm &form, qint64 now);
    bool owesAnything(int device) const;
    void noteAnswerTime(qint64 us);
    // How long this link's answers take, µs, as a take in doubt reads on for
    // them: twice the slowest but one of its recent clean answers; -1 before any.
    qint64 linkAnswersTake() const;
    // Whether a take in doubt reads on to the end of its window rather than
    // as long as the link's answers take.
    static bool readsToWindowEnd(int due, qint64 answersTake, bool farLater, bool refusal, bool firstPastHold);
    // Whether an answer that took `took` µs from its turn came far later than
    // this link's answers come, beyond the link's extra latency (never before
    // any was measured).
    bool cameFarLater(qint64 took, qint64 answersTake) const;
    static Answer taken(const QByteArray &packet);
    // Hands every candidate but the last on as stray (a damaged one, empty, discharges nothing).
    void handOnAllButLast(const QList<QByteArray> &candidates);
    // Bytes that arrived up to now were all taken, when nothing is left held.
    void noteAccounted();
    // Waits, taking in and handing over what arrives, until `until(now)` is
    // past and bytes that arrived unasked have left the line quiet kQuietMs;
    // a line that never goes quiet holds it at most kFloodHoldMs longer.
    // Whether it waited at all.
    template <class Until>
    bool awaitQuietAfter(Until until);
    // pullArrivals with a wait in µs; remainingWait in µs.
    bool pullFor(qint64 waitUs);
    qint64 remainingWaitUs(qint64 waitUs) const;
    // `lookAt` and `waitUs`: when the look that found the bytes started,
    // and how long it could wait.
    bool takeIn(const char *data, qint64 size, qint64 lookAt, qint64 waitUs);
    bool takeInHeldAt(qint64 lookAt, qint64 waitUs);
    void noteSeenEmpty(qint64 lookAt, qint64 waitUs);
    QByteArray readHeld();
    static bool linkGone(qintptr handle);
};
