#include "comm/ExchangeLine.h"

#include "comm/CommResult.h"
#include "platform/LinkIo.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QIODevice>
#include <algorithm>
#include <QSerialPort>

namespace {
constexpr qint64 kNsPerMs = 1000000;
// The largest wait, in ns, whose whole milliseconds still fit an int.
constexpr qint64 kLargestIntWaitNs = 2147483647999999LL;
constexpr qint64 kNsPerUs = 1000;
constexpr qint64 kUsPerMs = 1000;
// Slices of the waits, µs: short enough that a cancellation ends them at once.
constexpr qint64 kTurnSliceUs = 10 * kUsPerMs;
constexpr qint64 kAnswerSliceUs = kUsPerMs;
// The most answers one missed request (or a device's reads of one form) is
// owed for: a poll of a dead device misses again and again, and each miss is
// not one more answer to come; but a device behind answers every one, and
// fewer counted than it sends would take its last late one for a later
// request's own.
constexpr int kMostOwedOfOne = 255;
// How long a take in doubt reads on, in this link's slowest (but one) recent
// answer times: a second answer queued behind the first comes within that.
constexpr qint64 kReadOnAnswers = 2;
// What a take in doubt reads on beyond that, µs: the wake-up of a waiting thread.
constexpr qint64 kReadOnMarginUs = 200;
// How much later than that an answer in doubt may come and still be taken
// for the request's own, µs: the hiccups of a loaded machine, far below the
// window a late answer lands anywhere in.
constexpr qint64 kLateMarginUs = 10000;
// A device that missed this many requests in a row is behind, or was away.
constexpr int kMissesBehind = 2;
// A take in doubt reads on at most this long, ms.
constexpr qint64 kReadOnCapMs = 2000;
// How much longer than its own wait and the empty look's before it a look
// may take and still tell when its bytes came, µs: a thread's wake-up on a
// busy machine. A look slower than that was held up (a stopped process).
constexpr qint64 kPromptLookUs = 2000;
// How many looks a wait takes at its deadline, while they bring bytes: what
// the link holds then came in time, however late the program looked.
constexpr int kLooksAtDeadline = 64;

constexpr qint64 us(qint64 ms)
{
    return ms * kUsPerMs;
}
} // namespace

ExchangeLine::ExchangeLine() = default;

ExchangeLine::~ExchangeLine() = default;

// The framing of one call for its length; a call within another's keeps the
// outer one's when it ends.
class ExchangeLine::Handed
{
public:
    Handed(ExchangeLine &line, ExchangeFraming &framing)
        : line_(line)
        , outer_(line.framing_)
    {
        line_.framing_ = &framing;
    }
    ~Handed() { line_.framing_ = outer_; }
    Handed(const Handed &) = delete;
    Handed &operator=(const Handed &) = delete;

private:
    ExchangeLine &line_;
    ExchangeFraming *outer_;
};

ExchangeLine::AnswerFrom ExchangeLine::whoseAnswer(const QByteArray &packet) const
{
    return framing_->whoseAnswer(packet);
}

quint32 ExchangeLine::refusalKinds() const
{
    return framing_->refusalKinds();
}

bool ExchangeLine::mayBeAnotherClients(bool damaged, const AnswerForm &form) const
{
    return shared_ && (damaged || (form.kinds & refusalKinds()) != 0);
}

bool ExchangeLine::isCancelled() const
{
    return token && token->cancelled();
}

int ExchangeLine::remainingWait(int ms) const
{
    if (!token)
        return ms;
    if (token->hasDeadline) {
        const qint64 left = token->deadline - CancellationToken::steadyNowNs();
        if (left < kNsPerMs)
            return 0;
        if (left <= kLargestIntWaitNs) {
            const qint64 leftMs = left / kNsPerMs;
            if (ms >= leftMs)
                return static_cast<int>(leftMs);
        }
    }
    return ms > 0 ? ms : 0;
}

bool ExchangeLine::isLinkDown() const
{
    if (!device || !device->isOpen() || !device->isReadable())
        return true;
    // A pulled adapter reports a resource error; a terminal whose other end
    // hung up reads as the end of its data, a read error. Both stay until the
    // port is opened again.
    if (const auto *serial = qobject_cast<const QSerialPort *>(device))
        return serial->error() == QSerialPort::ResourceError || serial->error() == QSerialPort::ReadError;
    // A connection the peer ended carries nothing more once its last bytes are read.
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device))
        return socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() <= 0;
    return false;
}

qintptr ExchangeLine::linkHandle() const
{
    if (const auto *serial = qobject_cast<const QSerialPort *>(device))
        return serial->isOpen() ? serial->handle() : -1;
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device))
        return socket->socketDescriptor();
    return -1;
}

bool ExchangeLine::boundHeld()
{
    if (rxBuffer.size() <= kMaxHeld)
        return false;
    rxBuffer.remove(0, rxBuffer.size() - kMaxHeld);
    return true;
}

void ExchangeLine::dropFront(qsizetype count)
{
    rxBuffer.remove(0, qMin(count, rxBuffer.size()));
}

bool ExchangeLine::takeIn(const char *data, qint64 size, qint64 lookAt, qint64 waitUs)
{
    if (size <= 0)
        return false;
    framing_->noteArrival(true);
    rxBuffer.append(data, size);
    const bool dropped = boundHeld();
    framing_->noteArrival(false);
    const qint64 now = steadyClockUs();
    lastArrivalUs = now;
    ++arrivals_;
    // They came after the last look that found the link empty began; a look
    // that followed it at once and ended as it could saw them come.
    const bool exact = seenEmptyAt_ > 0 && lookAt - seenEmptyAt_ <= seenEmptyWaitUs_ + kPromptLookUs
                       && now - lookAt <= waitUs + kPromptLookUs;
    arrival_ = exact ? Arrival{now, true} : Arrival{qMin(qMax(seenEmptyAt_, qint64(1)), now), false};
    // What the link held is read: it is empty as of now.
    seenEmptyAt_ = now;
    seenEmptyWaitUs_ = 0;
    return dropped;
}

QByteArray ExchangeLine::readHeld()
{
    // As much as is there: a read of the whole bound would allocate it every time.
    return device->read(qMin<qint64>(device->bytesAvailable(), kMaxHeld));
}

bool ExchangeLine::takeInHeld(ExchangeFraming &framing)
{
    const Handed handed(*this, framing);
    return takeInHeld();
}

bool ExchangeLine::takeInHeld()
{
    return takeInHeldAt(steadyClockUs(), 0);
}

bool ExchangeLine::takeInHeldAt(qint64 lookAt, qint64 waitUs)
{
    if (!device)
        return false;
    const QByteArray held = readHeld();
    return takeIn(held.constData(), held.size(), lookAt, waitUs);
}

bool ExchangeLine::pullArrivals(int waitMs)
{
    return pullFor(us(qMax(waitMs, 0)));
}

bool ExchangeLine::pullFor(qint64 waitUs)
{
    if (!device)
        return false;
    const qint64 lookAt = steadyClockUs();
    // Bytes the device took in on its own (in its event loop, or while a
    // write left) came first: they are taken before the link is asked.
    if (device->bytesAvailable() > 0) {
        takeInHeldAt(lookAt, 0);
        return true;
    }
    if (isLinkDown()) {
        linkLost = true;
        return false;
    }
    const qintptr handle = linkHandle();
    if (handle < 0) {
        device->waitForReadyRead(static_cast<int>(qMin<qint64>((waitUs + kUsPerMs - 1) / kUsPerMs, INT_MAX)));
        if (device->bytesAvailable() <= 0) {
            linkLost = isLinkDown();
            noteSeenEmpty(lookAt, waitUs);
            return false;
        }
        takeInHeldAt(lookAt, waitUs);
        return true;
    }
    // The link's own wait and read: no wake-up of the device's notifiers and
    // no time-out report for every slice a reply wait takes.
    if (platform::waitForLinkInputUs(handle, waitUs) == platform::LinkInput::None) {
        noteSeenEmpty(lookAt, waitUs);
        return false;
    }
    char chunk[4096];
    const qint64 got = platform::readLinkNow(handle, chunk, sizeof chunk);
    if (got > 0) {
        takeIn(chunk, got, lookAt, waitUs);
        return true;
    }
    if (got < 0 || linkGone(handle)) {
        // The device looks for itself, so that it reports the loss as it
        // would in its event loop; every wait then ends at once.
        device->waitForReadyRead(0);
        linkLost = true;
    }
    return false;
}

void ExchangeLine::noteSeenEmpty(qint64 lookAt, qint64 waitUs)
{
    seenEmptyAt_ = lookAt;
    seenEmptyWaitUs_ = waitUs;
}

bool ExchangeLine::linkGone(qintptr handle)
{
    return platform::waitForLinkInput(handle, 0) == platform::LinkInput::HungUp;
}

qint64 ExchangeLine::steadyUs()
{
    return CancellationToken::steadyNowNs() / kNsPerUs;
}

qint64 ExchangeLine::remainingWaitUs(qint64 waitUs) const
{
    waitUs = qMax(waitUs, qint64(0));
    if (!token || !token->hasDeadline)
        return waitUs;
    const qint64 left = (token->deadline - CancellationToken::steadyNowNs()) / kNsPerUs;
    return qBound(qint64(0), left, waitUs);
}

qint64 ExchangeLine::lateSpan(qint64 windowMs)
{
    return qBound(kMinLateMs, kLateWindows * qMax(windowMs, qint64(0)), kMaxLateMs);
}

// --- forms ---------------------------------------------------------------------------------

bool ExchangeLine::AnswerForm::fits(const AnswerForm &other) const
{
    const bool sizeFits = size == other.size || size == 0 || other.size == 0;
    const bool echoFits = echo == other.echo || echo == 0 || other.echo == 0;
    return sizeFits && echoFits && (kinds & other.kinds) != 0;
}

namespace {
bool sameDevice(int a, int b)
{
    return a == b || a == ExchangeLine::kAnyDevice || b == ExchangeLine::kAnyDevice;
}
bool inTable(int device)
{
    return device >= 0 && device < 256;
}
} // namespace

bool ExchangeLine::Awaited::takes(int from, const AnswerForm &answer) const
{
    return sameDevice(device, from) && (form.fits(answer) || otherForm.fits(answer));
}

// --- who answered, and who went silent ---------------------------------------------------------

void ExchangeLine::markHeard(int device, qint64 now)
{
    if (!inTable(device))
        return;
    heardAt_[size_t(device)] = qMax(now, qint64(1));
    silentAfter_[size_t(device)] = 0;
    missedInARow_[size_t(device)] = 0;
}

bool ExchangeLine::heard(int device) const
{
    return inTable(device) && heardAt_[size_t(device)] != 0;
}

bool ExchangeLine::goneSilent(int device, qint64 now) const
{
    return inTable(device) && silentAfter_[size_t(device)] != 0 && now >= silentAfter_[size_t(device)];
}

// --- what is owed --------------------------------------------------------------------------

void ExchangeLine::prune(qint64 now)
{
    owed_.removeIf([now](const Owed &o) { return now >= o.forgetAt; });
}

bool ExchangeLine::couldTakeSuccess(const Awaited &mine, const Owed &owed) const
{
    if (!sameDevice(mine.device, owed.answer.device))
        return false;
    // Only what is more than a refusal: a refusal fails the request whoever's it is.
    for (AnswerForm m : {mine.form, mine.otherForm}) {
        m.kinds &= ~refusalKinds();
        if (m.kinds != 0 && (m.fits(owed.answer.form) || m.fits(owed.answer.otherForm)))
            return true;
    }
    return false;
}

bool ExchangeLine::repeats(const Request &request, const Owed &owed)
{
    return !request.noRepeat && owed.request == request.bytes;
}

qint64 ExchangeLine::heldUntil(const Request &request, qint64 now)
{
    prune(now);
    // A read waits for no owed answer: it is asked in a form no owed answer
    // has, and where none is left an answer in doubt fails it (a row is not
    // held up for one of its devices).
    if (request.noRepeat)
        return 0;
    qint64 until = 0;
    for (const Owed &o : std::as_const(owed_)) {
        if (!holdsNow(o, now) || repeats(request, o))
            continue;
        for (const Awaited &a : request.awaited) {
            if (couldTakeSuccess(a, o)) {
                until = qMax(until, o.dueUntil);
                break;
            }
        }
    }
    return until;
}

bool ExchangeLine::holdsNow(const Owed &owed, qint64 now) const
{
    return owed.holds && owed.dueUntil > now && !goneSilent(owed.answer.device, now);
}

void ExchangeLine::addOwed(const Awaited &answer, const Request &request, qint64 now, Unanswered why)
{
    const qint64 span = us(lateSpan(answer.windowMs));
    // An answer taken for an earlier one is its device's answer all the same:
    // it is no miss, and holds nobody up.
    const bool missed = why == Unanswered::Missed;
    if (missed && inTable(answer.device)) {
        if (silentAfter_[size_t(answer.device)] == 0)
            silentAfter_[size_t(answer.device)] = now + span; // its first miss since it last answered
        missedInARow_[size_t(answer.device)] = qMin(missedInARow_[size_t(answer.device)] + 1, 255);
    }
    const qint64 dueUntil = now + span;
    const qint64 forgetAt = now + kForgetSpans * span;
    for (Owed &o : owed_) {
        // The same request missed again (or any read: none is taken as
        // another's repeat), in the same form: one more answer of it may come.
        if ((o.request == request.bytes || request.noRepeat) && o.answer.device == answer.device
            && o.answer.form.fits(answer.form) && o.answer.form.size == answer.form.size && o.holds == missed) {
            o.count = qMin(o.count + 1, kMostOwedOfOne);
            o.dueUntil = qMax(o.dueUntil, dueUntil);
            o.forgetAt = qMax(o.forgetAt, forgetAt);
            o.takenPastHold = false;
            return;
        }
    }
    if (owed_.size() >= kMaxOwed) {
        // The one forgotten soonest goes, one that holds nobody up first.
        qsizetype drop = 0;
        for (qsizetype i = 1; i < owed_.size(); ++i) {
            const Owed &o = owed_.at(i);
            const Owed &d = owed_.at(drop);
            const bool itHolds = holdsNow(o, now);
            const bool dropHolds = holdsNow(d, now);
            if ((dropHolds && !itHolds) || (itHolds == dropHolds && o.forgetAt < d.forgetAt))
                drop = i;
        }
        owed_.removeAt(drop);
    }
    owed_.append(Owed{answer, request.bytes, 1, missed, dueUntil, forgetAt, false});
}

ExchangeLine::Doubts ExchangeLine::doubtsOf(const Request &request, int device, const AnswerForm &form, qint64 when)
{
    prune(when);
    // A late answer of the very same request answers the same question,
    // unless its answers make a row (each of several devices must answer
    // this one read).
    const bool row = request.awaited.size() > 1;
    Doubts doubts;
    for (const Owed &o : std::as_const(owed_)) {
        if (!o.answer.takes(device, form))
            continue;
        doubts.owed.append(o.answer);
        doubts.remembered += o.count;
        if (row || !repeats(request, o)) {
            doubts.another += o.count;
            if (o.dueUntil > when)
                doubts.due += o.count;
        }
    }
    return doubts;
}

void ExchangeLine::noteStrayForm(int device, const AnswerForm &form, qint64 now)
{
    if (!shared_)
        return;
    const qint64 until = now + kForgetSpans * us(kMinLateMs);
    for (StrayForm &f : strayForms_) {
        if (f.device == device && f.form.size == form.size && f.form.kinds == form.kinds) {
            f.until = until;
            return;
        }
    }
    if (strayForms_.size() >= kMaxOwed)
        strayForms_.removeFirst(); // the one heard longest ago goes first
    strayForms_.append({device, form, until});
}

ExchangeLine::Owing ExchangeLine::owing(int device, const AnswerForm &form) const
{
    const qint64 now = steadyClockUs();
    // On a shared link a form that another client's answers have (its answers
    // come here too) may come at any moment.
    for (const StrayForm &f : strayForms_) {
        if (f.until > now && sameDevice(f.device, device) && f.form.fits(form))
            return Owing::Due;
    }
    Owing owes = Owing::Nothing;
    for (const Owed &o : owed_) {
        if (o.forgetAt <= now || !o.answer.takes(device, form))
            continue;
        if (o.dueUntil > now)
            return Owing::Due;
        owes = Owing::Remembered;
    }
    return owes;
}

void ExchangeLine::noteStray(int device, const AnswerForm &form)
{
    if (form.kinds == 0)
        return;
    const qint64 now = steadyClockUs();
    markHeard(device, now);
    noteStrayForm(device, form, now);
    if (mayBeAnotherClients(false, form))
        return; // another client's, for all anyone knows
    prune(now);
    // The oldest answer the device owes in that form is the one that came,
    // even one past its hold: a device answers in order, and an answer later
    // still than that is not taken for the answer of a request after it.
    for (qsizetype i = 0; i < owed_.size(); ++i) {
        Owed &o = owed_[i];
        if (o.answer.takes(device, form)) {
            if (--o.count <= 0)
                owed_.removeAt(i);
            return;
        }
    }
}

// --- the turn and the write ----------------------------------------------------------------

template <class Until>
bool ExchangeLine::awaitQuietAfter(Until until)
{
    bool waited = false;
    qint64 pastEndSince = -1;
    for (;;) {
        if (isCancelled() || linkLost)
            return waited;
        const qint64 now = steadyClockUs();
        qint64 left = until(now) - now;
        if (left <= 0) {
            // Bytes no request took that arrived a moment ago may be the
            // start of more (a late answer still on the wire): the line must
            // be quiet first. Answers taken leave nothing to wait for.
            const qint64 quietFor = now - lastArrivalUs;
            if (arrivals_ == accountedArrivals_ || quietFor >= us(kQuietMs))
                return waited;
            // A line that never goes quiet (another master, a flood) holds
            // it no longer than its bound.
            if (pastEndSince < 0)
                pastEndSince = now;
            if (now - pastEndSince >= us(kFloodHoldMs))
                return waited;
            left = us(kQuietMs) - quietFor;
        }
        waited = true;
        if (pullFor(remainingWaitUs(qBound(qint64(1), left, kTurnSliceUs))))
            framing_->handOverStray(false); // an owed answer that arrives ends its wait
    }
}

int ExchangeLine::takeTurn(const Request &request)
{
    // A closed or hung-up link takes nothing: refused here, without asking it.
    linkLost = isLinkDown();
    if (linkLost)
        return COMM_TX_FAIL;
    // What the link holds arrived before the request: it is taken in (and
    // stamped) first, so that an owed answer among it ends a wait for it.
    if (pullArrivals(0))
        framing_->handOverStray(false);
    const bool waited =
        awaitQuietAfter([&](qint64 now) { return request.awaited.isEmpty() ? 0 : heldUntil(request, now); });
    // What the link holds came before the request: it answers nothing,
    // whether the request goes or not.
    if (waited && !linkLost && !isCancelled())
        pullArrivals(0);
    if (!rxBuffer.isEmpty())
        framing_->handOverStray(true);
    if (linkLost)
        return COMM_TX_FAIL;
    if (isCancelled())
        return COMM_CANCELLED;
    sentAt_ = steadyClockUs();
    return COMM_OK;
}

int ExchangeLine::writeRequest(const QByteArray &bytes, int limitMs)
{
    if (isCancelled())
        return COMM_CANCELLED;
    QByteArray rest = bytes;
    // A small packet goes straight to the link, without a wait for it to be
    // writable first; what it does not take now follows through the device.
    const qintptr handle = device->bytesToWrite() == 0 ? linkHandle() : -1;
    if (handle >= 0) {
        const qint64 taken = platform::writeLinkNow(handle, bytes.constData(), bytes.size());
        if (taken < 0) {
            device->waitForReadyRead(0); // the device finds out why, and reports a loss itself
            return COMM_TX_FAIL;
        }
        if (taken == bytes.size()) {
            sentAt_ = steadyClockUs();
            return COMM_OK;
        }
        rest = bytes.mid(taken);
    }
    const qint64 written = device->write(rest);
    if (isCancelled())
        return COMM_CANCELLED;
    if (written != rest.size())
        return COMM_TX_FAIL; // closed or failing link: nothing (or not all) was taken

    // Wait for the bytes to leave in steps of at most 1 ms, so that an interrupt
    // ends the wait at once; the whole wait never runs past the deadline.
    const int limit = remainingWait(limitMs);
    QElapsedTimer waited;
    waited.start();
    while (device->bytesToWrite() > 0) {
        const qint64 left = limit - waited.elapsed();
        const bool progressed = device->waitForBytesWritten(static_cast<int>(qBound(qint64(0), left, qint64(1))));
        if (isCancelled())
            return COMM_CANCELLED;
        if (!progressed && (left <= 0 || isLinkDown()))
            return COMM_TX_FAIL;
    }
    sentAt_ = steadyClockUs(); // the window starts once the request has left
    return COMM_OK;
}

// --- the wait ------------------------------------------------------------------------------

int ExchangeLine::nextPacket(qint64 deadline, bool cancellable, Came *came)
{
    int looksAtDeadline = kLooksAtDeadline;
    cutShort_ = {};
    for (;;) {
        const Cut cut = framing_->cutPacket(&came->packet);
        if (cut != Cut::Incomplete) {
            came->arrival = arrival_;
            came->damaged = cut == Cut::Damaged;
            came->order = ++packetsCut_;
            return came->damaged ? COMM_RX_CORRUPT : COMM_OK;
        }
        int ended = COMM_OK;
        if (cancellable && isCancelled())
            ended = COMM_CANCELLED;
        else if (linkLost)
            ended = COMM_RX_FAIL;
        else if (steadyClockUs() > deadline) {
            // The program may have looked late (a loaded machine, a stopped
            // process): what the link holds now came in time.
            if (looksAtDeadline-- > 0 && pullFor(0))
                continue;
            ended = COMM_RX_TIMEOUT;
            // An answer begun that the line stopped sending well before the
            // wait's end came cut short; one still arriving may yet be whole.
            if (!rxBuffer.isEmpty() && lastArrivalUs + us(kQuietMs) <= deadline)
                cutShort_ = framing_->begunAnswer();
        }
        if (ended != COMM_OK) {
            framing_->endWait(ended);
            return ended;
        }
        const qint64 left = deadline - steadyClockUs();
        pullFor(remainingWaitUs(qBound(qint64(0), left + 1, kAnswerSliceUs)));
    }
}

int ExchangeLine::exchange(ExchangeFraming &framing, const Request &request, QList<Answer> *answers)
{
    const Handed handed(*this, framing);
    int result = takeTurn(request);
    if (result == COMM_OK) {
        framing_->beforeWrite();
        result = writeRequest(request.bytes, request.sendLimitMs);
    }
    if (result != COMM_OK) {
        answers->clear();
        return result;
    }
    framing_->noteSent(request.bytes);
    return awaitAnswers(request, answers);
}

int ExchangeLine::listen(ExchangeFraming &framing, const Request &request, int waitMs,
                         const std::function<bool(QByteArray &)> &heard)
{
    const Handed handed(*this, framing);
    int result = takeTurn(request);
    if (result == COMM_OK) {
        framing_->beforeWrite();
        result = writeRequest(request.bytes, request.sendLimitMs);
    }
    if (result != COMM_OK)
        return result;
    framing_->noteSent(request.bytes);
    const qint64 deadline = sentAt_ + us(qMax(waitMs, 0));
    for (;;) {
        Came came;
        result = nextPacket(deadline, request.cancellable, &came);
        if (result == COMM_RX_CORRUPT)
            continue; // a damaged answer is dropped; the others are still listened for
        if (result != COMM_OK)
            return result;
        // Whatever its device owed in that form has come.
        const AnswerFrom from = whoseAnswer(came.packet);
        noteStray(from.device, from.form);
        noteAccounted();
        if (heard(came.packet))
            return COMM_OK;
    }
}

int ExchangeLine::awaitAnswers(const Request &request, QList<Answer> *answers)
{
    const qsizetype count = request.awaited.size();
    answers->resize(count);
    Kept kept(count);
    qint64 turnStart = sentAt_;
    int ended = COMM_OK; // cancelled or the link lost: nothing more is waited for
    for (qsizetype i = 0; i < count; ++i) {
        const Awaited &awaited = request.awaited.at(i);
        Answer &answer = (*answers)[i];
        answer = Answer{};
        KeptFor early = std::exchange(kept[i], KeptFor{});
        std::optional<Came> first = std::move(early.first);
        if (!first && ended != COMM_OK) {
            answer.result = ended;
        } else if (!first) {
            const qint64 deadline = turnStart + us(qMax(awaited.windowMs, qint64(0)));
            // A damaged one that may have been another client's: taken only
            // if its own does not come in the window.
            std::optional<Came> damagedCame;
            for (;;) {
                Came came;
                const int got = nextPacket(deadline, request.cancellable, &came);
                if (got == COMM_OK || got == COMM_RX_CORRUPT) {
                    if (!mayBeOwn(request, i, came, &kept))
                        continue;
                    if (came.damaged && mayBeAnotherClients(true, {})) {
                        damagedCame = came;
                        continue; // its own may still come
                    }
                    first = came;
                } else if (got == COMM_RX_TIMEOUT && damagedCame) {
                    first = damagedCame;
                } else if (got == COMM_RX_TIMEOUT && awaited.takes(cutShort_.device, cutShort_.form)) {
                    first = Came{{}, arrival_, true, ++packetsCut_}; // it came cut short: damaged
                } else {
                    answer.result = got;
                    if (got == COMM_CANCELLED || got == COMM_RX_FAIL)
                        ended = got;
                }
                break;
            }
        }
        if (first)
            answer = takeAnswer(request, i, *first, std::move(early.later), turnStart, &kept);
        // An answer that did not come is owed by its device, from now: it
        // may come while a later entry is awaited, and then discharges this.
        // A damaged answer that came in its window was its device's answer
        // (or answers it cannot tell apart): the request failed, and its
        // device owes nothing for it. What it took unsure of whose it was
        // (another client's, for all it knows) leaves its own to come.
        if (answer.result != COMM_OK && answer.result != COMM_RX_CORRUPT)
            addOwed(awaited, request, steadyClockUs(),
                    answer.displaced ? Unanswered::Displaced : Unanswered::Missed);
        else if (answer.unsure)
            addOwed(awaited, request, steadyClockUs(), Unanswered::Displaced);
        turnStart = steadyClockUs();
    }
    for (const Answer &a : std::as_const(*answers)) {
        if (a.result != COMM_OK)
            return a.result;
    }
    return COMM_OK;
}

void ExchangeLine::keep(qsizetype index, const Came &came, Kept *kept)
{
    KeptFor &early = (*kept)[index];
    if (!early.first) {
        early.first = came;
        return;
    }
    // Its device answered again: its take weighs the first and the last.
    dropKept(early.later);
    early.later = came;
}

void ExchangeLine::dropKeptBefore(qsizetype index, quint64 order, Kept *kept)
{
    // Answers come in the order of the entries: one kept for a later entry
    // that came before the answer taken as this entry's own came before this
    // request. (Only an answer taken as its own says so: of two that cannot
    // be told apart, either may have been.)
    for (qsizetype k = index + 1; k < kept->size(); ++k) {
        KeptFor &early = (*kept)[k];
        for (std::optional<Came> *came : {&early.first, &early.later}) {
            if (*came && (*came)->order < order)
                dropKept(*came);
        }
        if (!early.first)
            early.first = std::exchange(early.later, std::nullopt);
    }
}

namespace {
// Whether `test` holds for what an entry after `index` would take as its own
// of what was kept for it: the last its device sent (a device answers in
// order, an earlier answer first).
template <class KeptList, class Test>
bool anyKeptForLater(qsizetype index, const KeptList &kept, Test test)
{
    for (qsizetype k = index + 1; k < kept.size(); ++k) {
        const auto &early = kept.at(k);
        const auto &last = early.later ? early.later : early.first;
        if (last && test(*last))
            return true;
    }
    return false;
}
} // namespace

bool ExchangeLine::keptBefore(qsizetype index, quint64 order, const Kept &kept) const
{
    return anyKeptForLater(index, kept, [&](const Came &came) {
        if (came.order >= order || came.damaged)
            return false;
        // One whose device owes nothing it could be answers this request.
        const AnswerFrom from = whoseAnswer(came.packet);
        return std::none_of(owed_.cbegin(), owed_.cend(),
                            [&](const Owed &o) { return o.answer.takes(from.device, from.form); });
    });
}

void ExchangeLine::dropKept(std::optional<Came> &kept)
{
    if (kept && !kept->damaged) {
        const AnswerFrom from = whoseAnswer(kept->packet);
        noteStray(from.device, from.form);
    }
    kept.reset();
}

bool ExchangeLine::mayBeOwn(const Request &request, qsizetype index, const Came &came, Kept *kept)
{
    const AnswerFrom from = whoseAnswer(came.packet);
    // A damaged packet whose header names nobody may be anyone's.
    if ((came.damaged && from.form.kinds == 0) || request.awaited.at(index).takes(from.device, from.form))
        return true;
    for (qsizetype k = index + 1; k < request.awaited.size(); ++k) {
        if (request.awaited.at(k).takes(from.device, from.form)) {
            keep(k, came, kept);
            return false;
        }
    }
    // Another device's, or of another form: a whole one discharges what its
    // device owed in that form; a damaged one is passed over.
    if (!came.damaged)
        noteStray(from.device, from.form);
    return false;
}

ExchangeLine::AnswerFrom ExchangeLine::whoseCame(const Came &came, const Awaited &awaited) const
{
    const AnswerFrom from = came.packet.isEmpty() ? AnswerFrom{} : whoseAnswer(came.packet);
    if (came.damaged && from.form.kinds == 0)
        return {awaited.device, awaited.form};
    return from;
}

ExchangeLine::Answer ExchangeLine::takeAnswer(const Request &request, qsizetype index, const Came &first,
                                              std::optional<Came> then, qint64 turnStart, Kept *kept)
{
    const Awaited &awaited = request.awaited.at(index);
    const AnswerFrom got = whoseCame(first, awaited);
    const qint64 takenAt = steadyClockUs();
    // Judged by when it came, not by when the program looked. One that came
    // before its turn began (kept while an earlier entry was awaited) came
    // as soon as it could.
    const qint64 took = qMax(qMin(first.arrival.us, takenAt) - turnStart, qint64(0));
    const bool afterMisses = inTable(got.device) && missedInARow_[size_t(got.device)] >= kMissesBehind;
    markHeard(got.device, takenAt); // a damaged answer is its device's answer too
    // What it may be is judged as at the earliest moment it can have come.
    const Doubts doubts = doubtsOf(request, got.device, got.form, qMin(first.arrival.us, takenAt));
    Answer damaged;
    damaged.result = COMM_RX_CORRUPT;
    // On a shared link a damaged answer names nothing of the request it
    // answers: it may be another client's, the request's own still to come.
    damaged.unsure = shared_;
    const bool anothers = mayBeAnotherClients(false, got.form);
    if (doubts.owed.isEmpty() && !anothers) {
        // Its device answered again while an earlier entry was awaited: the
        // first came before this request (its device answers in order).
        if (then) {
            Came later = *std::exchange(then, std::nullopt);
            std::optional<Came> earlier = first;
            dropKept(earlier);
            return takeAnswer(request, index, later, std::nullopt, turnStart, kept);
        }
        dropKeptBefore(index, first.order, kept);
        if (first.damaged)
            return damaged;
        // How long this link's answers take, from a device that owed nothing
        // else (an answer queued behind late ones took longer than the link),
        // timed from its own turn.
        if (!owesAnything(got.device) && first.arrival.exact && first.arrival.us >= turnStart)
            noteAnswerTime(took);
        noteAccounted();
        return taken(first.packet);
    }

    // A device's earlier answer may have come in place of this one, which
    // then follows it. The device answers in order: the answers it owed come
    // first, the request's own last.
    const qint64 windowEnd = turnStart + us(qMax(awaited.windowMs, qint64(0)));
    const qint64 latest = qMin(windowEnd, takenAt + us(kReadOnCapMs));
    const qint64 answersTake = linkAnswersTake();
    // Found after the program was held up, it came somewhere between the last
    // look that found the link empty and now: it may have come far later
    // than this link's answers come unless even now is not.
    const qint64 tookAtMost = first.arrival.exact ? took : qMax(qMin(takenAt, windowEnd) - turnStart, took);
    const bool late = cameFarLater(tookAtMost, answersTake);
    // Back after missing several requests, one of which was another than
    // this: the first answer may be the oldest it owes, the answers of the
    // others queued behind it and its own past the window. (A repeat's late
    // answer answers the same question.)
    const bool behind = afterMisses && doubts.another > 0;
    const bool firstPastHold = takeFirstPastHold(got.device, got.form, takenAt);
    const bool refusal = (got.form.kinds & refusalKinds()) != 0;
    qint64 until = latest;
    if (!readsToWindowEnd(doubts.due, answersTake, late || behind, refusal, firstPastHold))
        until = qMin(qMax(turnStart + answersTake, takenAt) + kReadOnMarginUs, latest);

    // Answers it takes that an owed one may be, in order; an empty one came
    // damaged (it may have been either).
    QList<QByteArray> candidates{first.damaged ? QByteArray() : first.packet};
    quint64 lastOrder = first.order; // when the last of them came
    qsizetype owedSeen = 0; // answers only an owed one can be
    qsizetype othersMaybe = anothers ? 1 : 0; // candidates that may be another client's
    bool certain = false;
    while (!certain) {
        Came next;
        int result = COMM_OK;
        if (then) { // another of its device came while an earlier entry was awaited
            next = *std::exchange(then, std::nullopt);
            result = next.damaged ? COMM_RX_CORRUPT : COMM_OK;
        } else {
            result = nextPacket(until, request.cancellable, &next);
        }
        const bool cut = result == COMM_RX_TIMEOUT && awaited.takes(cutShort_.device, cutShort_.form);
        if (result != COMM_OK && result != COMM_RX_CORRUPT && !cut)
            break;
        bool own = true;
        bool owed = true;
        bool doubtful = false;
        if (cut || result == COMM_RX_CORRUPT) {
            if (!cut && !mayBeOwn(request, index, next, kept))
                continue; // another's, damaged
            next.packet.clear(); // damaged: whose it was cannot be read
            doubtful = mayBeAnotherClients(true, {});
        } else {
            const AnswerFrom from = whoseAnswer(next.packet);
            own = awaited.takes(from.device, from.form);
            owed = false;
            for (const Awaited &d : doubts.owed)
                owed = owed || d.takes(from.device, from.form);
            if (!own && !owed) {
                mayBeOwn(request, index, next, kept);
                continue;
            }
            if (own && keptBefore(index, next.order, *kept)) {
                // Behind an answer a later entry's device gave this request:
                // its device answered this request before that, so this one
                // is an earlier answer, out of the row's turn.
                noteStray(from.device, from.form);
                continue;
            }
            doubtful = mayBeAnotherClients(false, from.form);
            if (owed && !own) {
                noteStray(from.device, from.form);
                owedSeen += doubtful ? 0 : 1;
            }
        }
        // More may follow as closely.
        if (answersTake >= 0)
            until = qMax(until, qMin(steadyClockUs() + answersTake + kReadOnMarginUs, latest));
        if (own) {
            candidates.append(next.packet);
            lastOrder = next.order;
        }
        if (own && doubtful)
            ++othersMaybe;
        // Certainly its own: the ones before it were owed, or every answer
        // owed has come and this is one more (another client's count for nothing).
        const qsizetype seen = candidates.size() + owedSeen - othersMaybe;
        certain = (own && !owed && !doubtful) || (seen >= 2 && seen > doubts.remembered);
        if (cut)
            break; // the wait is over
    }
    // Its own is the last it took; the answers before it were owed ones.
    handOnAllButLast(candidates);
    const QByteArray &last = candidates.last();
    if (certain && !last.isEmpty()) {
        dropKeptBefore(index, lastOrder, kept);
        noteAccounted();
        return taken(last);
    }
    if (certain || candidates.size() > 1 || last.isEmpty()) {
        // Its own came damaged; or answers it cannot tell apart came, fewer
        // than were owed and its own.
        damaged.ambiguous = !certain && candidates.size() > 1;
        return damaged;
    }
    // Alone. It is the request's own only where nothing else can it be: no
    // answer of another request that it may be can still come (each is past
    // its late span, as at the earliest moment the answer can have come), it
    // came where this link's answers come (however late the program looked),
    // its device is not behind, and it carries no value (a
    // read's answer that may be an earlier read's, however late that one
    // came, is never taken). Else it is taken for the earlier answer it was
    // in doubt of, and the request's own is still to come: the request fails
    // rather than report another request's value. (A repeat's earlier answer
    // answers the same question; a row is a read of each of its devices,
    // every earlier answer another request's.)
    const bool read = request.noRepeat || request.awaited.size() > 1;
    if (doubts.another > 0 && (read || doubts.due > 0 || late || behind)) {
        noteStray(got.device, got.form);
        noteAccounted();
        Answer answer;
        answer.displaced = true;
        return answer;
    }
    noteAccounted();
    Answer answer = taken(first.packet);
    // One that may be another client's leaves the request's own still to come.
    answer.unsure = anothers;
    return answer;
}

bool ExchangeLine::readsToWindowEnd(int due, qint64 answersTake, bool farLater, bool refusal, bool firstPastHold)
{
    // An answer that came as this link's answers come is most likely its
    // own, and anything that follows does so as closely: it reads on as long
    // as they take. To the end of its window: before any answer was
    // measured; while an answer owed may still come (it lands anywhere in
    // the window); after one that came far later than they do (it most
    // likely stands before its own) or first from a device behind; after a
    // refusal (it fails its request whoever's it is, so one taken for the
    // request's own costs it dearly); and after the first take past an owed
    // answer's hold (where that answer is likeliest to land, its own behind it).
    return answersTake < 0 || due > 0 || farLater || refusal || firstPastHold;
}

bool ExchangeLine::cameFarLater(qint64 took, qint64 answersTake) const
{
    // Before any answer was measured, nothing says how this link's answers
    // come. The latency the link was given is how far its answers may stray
    // from their usual time.
    return answersTake >= 0 && took > answersTake + kLateMarginUs + us(qMax(extraLatency_, 0));
}

ExchangeLine::Answer ExchangeLine::taken(const QByteArray &packet)
{
    Answer answer;
    answer.result = COMM_OK;
    answer.packet = packet;
    return answer;
}

void ExchangeLine::handOnAllButLast(const QList<QByteArray> &candidates)
{
    for (qsizetype k = 0; k + 1 < candidates.size(); ++k) {
        if (!candidates.at(k).isEmpty()) {
            const AnswerFrom f = whoseAnswer(candidates.at(k));
            noteStray(f.device, f.form);
        }
    }
}

bool ExchangeLine::takeFirstPastHold(int device, const AnswerForm &form, qint64 now)
{
    bool first = false;
    for (Owed &o : owed_) {
        if (o.holds && o.dueUntil <= now && !o.takenPastHold && o.answer.takes(device, form)) {
            o.takenPastHold = true;
            first = true;
        }
    }
    return first;
}

bool ExchangeLine::owesAnything(int device) const
{
    for (const Owed &o : owed_) {
        if (sameDevice(o.answer.device, device))
            return true;
    }
    return false;
}

void ExchangeLine::noteAnswerTime(qint64 us)
{
    answerTimes_[size_t(nextAnswerTime_)] = qMax(us, qint64(0));
    nextAnswerTime_ = (nextAnswerTime_ + 1) % kAnswerTimes;
    answerTimeCount_ = qMin(answerTimeCount_ + 1, kAnswerTimes);
}

qint64 ExchangeLine::linkAnswersTake() const
{
    // The slowest but one: a single answer held up once (the first after an
    // open, a scheduler's hiccup) would otherwise set every read-on after it.
    if (answerTimeCount_ == 0)
        return -1;
    qint64 slowest = 0;
    qint64 next = 0;
    for (int i = 0; i < answerTimeCount_; ++i) {
        const qint64 t = answerTimes_[size_t(i)];
        if (t > slowest) {
            next = slowest;
            slowest = t;
        } else if (t > next) {
            next = t;
        }
    }
    return kReadOnAnswers * (answerTimeCount_ < 2 ? slowest : next);
}

void ExchangeLine::noteAccounted()
{
    if (rxBuffer.isEmpty())
        accountedArrivals_ = arrivals_;
}

// --- the end of a run ----------------------------------------------------------------------

void ExchangeLine::awaitOwedAnswers(ExchangeFraming &framing)
{
    const Handed handed(*this, framing);
    if (!isLinkDown()) {
        awaitQuietAfter([this](qint64 now) {
            prune(now);
            qint64 until = 0;
            for (const Owed &o : std::as_const(owed_)) {
                if (holdsNow(o, now) && heard(o.answer.device))
                    until = qMax(until, o.dueUntil);
            }
            return until;
        });
        if (!linkLost)
            pullArrivals(0);
        if (!rxBuffer.isEmpty())
            framing_->handOverStray(true);
    }
    forgetUnanswered();
}

void ExchangeLine::forgetLink()
{
    rxBuffer.clear();
    linkLost = false;
    forgetUnanswered();
}

void ExchangeLine::forgetUnanswered()
{
    owed_.clear();
    strayForms_.clear();
    heardAt_.fill(0);
    silentAfter_.fill(0);
    missedInARow_.fill(0);
    answerTimeCount_ = 0;
    nextAnswerTime_ = 0;
    accountedArrivals_ = arrivals_;
}
