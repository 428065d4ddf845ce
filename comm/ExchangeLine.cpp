#include "comm/ExchangeLine.h"

#include "comm/CommResult.h"
#include "platform/LinkIo.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QIODevice>
#include <QSerialPort>

namespace {
constexpr qint64 kNsPerMs = 1000000;
// The largest wait, in ns, whose whole milliseconds still fit an int.
constexpr qint64 kLargestIntWaitNs = 2147483647999999LL;
// Slices of the waits, ms: short enough that a cancellation ends them at once.
constexpr qint64 kTurnSliceMs = 10;
} // namespace

ExchangeLine::ExchangeLine() = default;

ExchangeLine::~ExchangeLine() = default;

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

bool ExchangeLine::takeIn(const char *data, qint64 size)
{
    if (size <= 0)
        return false;
    noteArrival(true);
    rxBuffer.append(data, size);
    const bool dropped = boundHeld();
    noteArrival(false);
    lastArrivalTime = steadyClock();
    return dropped;
}

QByteArray ExchangeLine::readHeld()
{
    // As much as is there: a read of the whole bound would allocate it every time.
    return device->read(qMin<qint64>(device->bytesAvailable(), kMaxHeld));
}

bool ExchangeLine::takeInHeld()
{
    if (!device)
        return false;
    const QByteArray held = readHeld();
    return takeIn(held.constData(), held.size());
}

bool ExchangeLine::pullArrivals(int waitMs)
{
    if (!device)
        return false;
    // Bytes the device took in on its own (in its event loop, or while a
    // write left) came first: they are taken before the link is asked.
    if (device->bytesAvailable() > 0) {
        takeInHeld();
        return true;
    }
    if (isLinkDown()) {
        linkLost = true;
        return false;
    }
    const qintptr handle = linkHandle();
    if (handle < 0) {
        device->waitForReadyRead(waitMs);
        if (device->bytesAvailable() <= 0) {
            linkLost = isLinkDown();
            return false;
        }
        takeInHeld();
        return true;
    }
    // The link's own wait and read: no wake-up of the device's notifiers and
    // no time-out report for every slice a reply wait takes.
    if (platform::waitForLinkInput(handle, waitMs) == platform::LinkInput::None)
        return false;
    char chunk[4096];
    const qint64 got = platform::readLinkNow(handle, chunk, sizeof chunk);
    if (got > 0) {
        takeIn(chunk, got);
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

bool ExchangeLine::linkGone(qintptr handle)
{
    return platform::waitForLinkInput(handle, 0) == platform::LinkInput::HungUp;
}

qint64 ExchangeLine::steadyMs()
{
    return CancellationToken::steadyNowNs() / kNsPerMs;
}

qint64 ExchangeLine::lateSpan(qint64 windowMs)
{
    return qBound(kMinLateMs, kLateWindows * qMax(windowMs, qint64(0)), kMaxLateMs);
}

// --- forms ---------------------------------------------------------------------------------

bool ExchangeLine::AnswerForm::fits(const AnswerForm &other) const
{
    const bool sizeFits = size == other.size || size == 0 || other.size == 0;
    return sizeFits && (kinds & other.kinds) != 0;
}

bool ExchangeLine::Awaited::takes(const AnswerForm &answer) const
{
    return form.fits(answer) || otherForm.fits(answer);
}

bool ExchangeLine::Awaited::sharesAFormWith(const Awaited &other) const
{
    return device == other.device
           && (form.fits(other.form) || form.fits(other.otherForm) || otherForm.fits(other.form)
               || otherForm.fits(other.otherForm));
}

// --- what is owed --------------------------------------------------------------------------

void ExchangeLine::markHeard(int device)
{
    if (device >= 0 && device < int(heard_.size()))
        heard_.set(static_cast<size_t>(device));
}

bool ExchangeLine::heard(int device) const
{
    return device >= 0 && device < int(heard_.size()) && heard_.test(static_cast<size_t>(device));
}

void ExchangeLine::prune(qint64 now)
{
    owed_.removeIf([now](const Owed &o) { return now >= o.forgetAt; });
}

qint64 ExchangeLine::heldUntil(const QByteArray &request, const QList<Awaited> &awaited, qint64 now)
{
    prune(now);
    qint64 until = 0;
    for (const Owed &o : std::as_const(owed_)) {
        if (o.until <= now || o.request == request)
            continue;
        for (const Awaited &a : awaited) {
            if (a.sharesAFormWith(o.answer)) {
                until = qMax(until, o.until);
                break;
            }
        }
    }
    return until;
}

void ExchangeLine::addOwed(const Awaited &answer, qint64 until, qint64 doubtUntil, qint64 forgetAt, bool fromDoubt)
{
    for (Owed &o : owed_) {
        // The same request missed again, or a newer doubt of the same answer:
        // one entry, the later times.
        const bool sameAnswer = o.answer.device == answer.device && o.fromDoubt == fromDoubt
                                && (o.request == lastRequest_ || (fromDoubt && o.answer.sharesAFormWith(answer)));
        if (sameAnswer) {
            o.answer = answer;
            o.request = lastRequest_;
            o.until = qMax(o.until, until);
            o.doubtUntil = qMax(o.doubtUntil, doubtUntil);
            o.forgetAt = qMax(o.forgetAt, forgetAt);
            return;
        }
    }
    if (owed_.size() >= kMaxOwed)
        owed_.removeFirst();
    owed_.append(Owed{answer, lastRequest_, until, doubtUntil, forgetAt, fromDoubt});
}

template <class Until>
void ExchangeLine::awaitQuietAfter(Until until)
{
    bool waited = false;
    qint64 pastEndSince = -1;
    for (;;) {
        if (isCancelled() || linkLost)
            return;
        const qint64 now = steadyClock();
        const qint64 end = until(now);
        qint64 left = end - now;
        if (left <= 0) {
            // Nothing to wait for, or once waited, a quiet line: then it may go.
            const qint64 quietFor = now - lastArrivalTime;
            if (!waited || quietFor >= kQuietMs)
                return;
            // A line that never goes quiet (another master, a flood) holds
            // it no longer than a late span.
            if (pastEndSince < 0)
                pastEndSince = now;
            if (now - pastEndSince >= kMaxLateMs)
                return;
            left = kQuietMs - quietFor;
        }
        waited = true;
        if (pullArrivals(remainingWait(static_cast<int>(qBound(qint64(1), left, kTurnSliceMs)))))
            handOverStray(false); // an owed answer that arrives ends its wait
    }
}

int ExchangeLine::takeTurn(const QByteArray &request, const QList<Awaited> &awaited)
{
    // A closed or hung-up link takes nothing: refused here, without asking it.
    linkLost = isLinkDown();
    if (linkLost)
        return COMM_TX_FAIL;
    lastRequest_ = request;
    pending_ = awaited;
    doubt_ = false;
    if (!awaited.isEmpty())
        awaitQuietAfter([&](qint64 now) { return heldUntil(request, awaited, now); });
    if (linkLost)
        return COMM_TX_FAIL;
    if (isCancelled())
        return COMM_CANCELLED;
    // What the link already holds came before the request: it answers nothing.
    pullArrivals(0);
    if (linkLost)
        return COMM_TX_FAIL;
    if (!rxBuffer.isEmpty())
        handOverStray(true);
    sentAt_ = steadyClock();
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
            sentAt_ = steadyClock();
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
    sentAt_ = steadyClock(); // the window starts once the request has left
    return COMM_OK;
}

void ExchangeLine::noteStray(int device, const AnswerForm &form)
{
    if (form.kinds == 0)
        return;
    markHeard(device);
    const qint64 now = steadyClock();
    // The oldest answer the device owes in that form is the one that came,
    // even one past its doubt: a device answers in order, and an answer
    // later still than that is not taken for the answer of a request after it.
    for (qsizetype i = 0; i < owed_.size(); ++i) {
        const Owed &o = owed_.at(i);
        if (o.answer.device == device && now < o.forgetAt && o.answer.takes(form)) {
            owed_.removeAt(i);
            return;
        }
    }
}

bool ExchangeLine::takeAnswer(int device, const AnswerForm &form)
{
    markHeard(device);
    Awaited own{device, form, {}};
    for (qsizetype i = 0; i < pending_.size(); ++i) {
        if (pending_.at(i).device == device) {
            own = pending_.takeAt(i);
            break;
        }
    }
    const qint64 now = steadyClock();
    doubt_ = false;
    doubtFromMiss_ = false;
    for (const Owed &o : std::as_const(owed_)) {
        if (o.answer.device != device || o.request == lastRequest_ || now >= o.doubtUntil || !o.answer.takes(form))
            continue;
        doubt_ = true;
        doubtFromMiss_ = doubtFromMiss_ || !o.fromDoubt;
    }
    if (doubt_) {
        doubtful_ = own;
        takenAt_ = now;
    }
    return doubt_;
}

qint64 ExchangeLine::settleMs() const
{
    const qint64 end = qMin(sentAt_ + qMax(replyWindow, qint64(0)), takenAt_ + kMaxSettleMs);
    return qBound(kQuietMs, end - steadyClock(), kMaxSettleMs);
}

void ExchangeLine::endDoubt(bool secondCame)
{
    if (!doubt_ || secondCame || !doubtFromMiss_)
        return;
    // It may have taken the late answer while its own is late too: its own
    // is in doubt for as long as a missed one would be.
    const qint64 span = lateSpan(replyWindow);
    addOwed(doubtful_, takenAt_, takenAt_ + 2 * span, takenAt_ + 2 * span, true);
}

void ExchangeLine::markUnanswered(qint64 windowMs)
{
    if (pending_.isEmpty())
        return;
    const qint64 now = steadyClock();
    const qint64 span = lateSpan(windowMs);
    for (const Awaited &a : std::as_const(pending_))
        addOwed(a, now + span, now + 2 * span, now + 4 * span, false);
    pending_.clear();
    doubt_ = false;
}

bool ExchangeLine::lastAnswerUncertain() const
{
    return doubt_;
}

int ExchangeLine::awaitCertainTurn(int device)
{
    awaitQuietAfter([this, device](qint64 now) {
        prune(now);
        qint64 until = 0;
        for (const Owed &o : std::as_const(owed_)) {
            if (o.answer.device == device)
                until = qMax(until, o.doubtUntil);
        }
        return until;
    });
    if (linkLost)
        return COMM_TX_FAIL;
    return isCancelled() ? COMM_CANCELLED : COMM_OK;
}

void ExchangeLine::awaitOwedAnswers()
{
    if (!isLinkDown()) {
        awaitQuietAfter([this](qint64 now) {
            prune(now);
            qint64 until = 0;
            for (const Owed &o : std::as_const(owed_)) {
                if (!o.fromDoubt && o.until > now && heard(o.answer.device))
                    until = qMax(until, o.until);
            }
            return until;
        });
        if (!linkLost)
            pullArrivals(0);
        if (!rxBuffer.isEmpty())
            handOverStray(true);
    }
    forgetUnanswered();
}

void ExchangeLine::forgetUnanswered()
{
    owed_.clear();
    pending_.clear();
    lastRequest_.clear();
    doubt_ = false;
    heard_.reset();
}
