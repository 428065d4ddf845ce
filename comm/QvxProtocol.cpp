#include "comm/QvxProtocol.h"

#include "comm/CommMetaTypes.h"
#include "comm/CommResult.h"
#include "platform/OutputSink.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaMethod>
#include <QSerialPort>
#include <QTimer>

#include <limits>
#include <utility>

namespace {
// The most bytes one log line shows in hex.
constexpr qsizetype kLoggedBytes = 256;
} // namespace

QvxProtocol::QvxProtocol(ExchangeLine &line, QObject *parent)
    : QObject(parent)
    , line_(&line)
    , interByteTimer(new QTimer(this))
{
    registerCommMetaTypes();
    interByteTimer->setSingleShot(true);
    connect(interByteTimer, &QTimer::timeout, this, [this] { onInterByteTimeout(); });
}

QvxProtocol::~QvxProtocol() = default;

namespace {
const QMetaMethod &outputPacketSignal()
{
    static const QMetaMethod method = QMetaMethod::fromSignal(&QvxProtocol::outputPacket);
    return method;
}
} // namespace

void QvxProtocol::connectNotify(const QMetaMethod &signal)
{
    if (signal == outputPacketSignal())
        ++packetReceivers_;
}

void QvxProtocol::disconnectNotify(const QMetaMethod &signal)
{
    if (signal == outputPacketSignal())
        --packetReceivers_;
    else if (!signal.isValid()) // every connection went at once: count only what is left
        packetReceivers_ = isSignalConnected(outputPacketSignal()) ? qMax(packetReceivers_, packetRelays + 1) : 0;
}

bool QvxProtocol::packetsHeard() const
{
    return packetsHeardBehindRelays || packetReceivers_ > packetRelays;
}

void QvxProtocol::resetState()
{
    interByteTimer->stop();
    inTransaction = false;
    clearHeaderPositions();
    // A reply that failed on the old link cannot come on the next one: the
    // port's buffers are cleared when it opens.
    line_->forgetLink();
}

int QvxProtocol::packetTimeoutFor(int bytes) const
{
    // Evaluated in this order, in double precision, then truncated. A huge
    // extra latency makes the longest wait an int holds, never a negative one.
    const double timeout = (1000.0 / line_->baudRate()) * 10.0 * bytes + 32.0 + 2.0 + line_->extraLatency();
    if (timeout >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(timeout);
}

void QvxProtocol::trace(bool received, const QByteArray &bytes) const
{
    if (!verbose)
        return;
    QByteArray line = received ? QByteArrayLiteral("[RX] ") : QByteArrayLiteral("[TX] ");
    line += bytes.toHex(' ').toUpper();
    line += '\n';
    platform::OutputSink::write(line);
}

int QvxProtocol::exchangePackets(const Framing &f, const Request &request, QList<Answer> *answers)
{
    cutting_ = &f;
    wanted_ = f.replyMinimum;
    inTransaction = true;
    Request asked = request;
    asked.cancellable = asked.cancellable && f.testsToken;
    const int result = line_->exchange(*this, asked, answers);
    inTransaction = false;
    cutting_ = nullptr;
    return result;
}

int QvxProtocol::sendPacket(const QByteArray &packet)
{
    QList<Answer> none;
    return exchangePackets(framing(), Request{packet, {}, packetTimeoutFor(int(packet.size()))}, &none);
}

int QvxProtocol::listenPackets(const Framing &f, const QByteArray &packet, int wait_ms,
                               const std::function<bool(QByteArray &)> &heard)
{
    cutting_ = &f;
    wanted_ = f.replyMinimum;
    inTransaction = true;
    const int result = line_->listen(*this, Request{packet, {}, packetTimeoutFor(int(packet.size()))}, wait_ms, heard);
    inTransaction = false;
    cutting_ = nullptr;
    return result;
}

void QvxProtocol::beforeWrite()
{
    emit updateTxStatus(true);
}

void QvxProtocol::noteSent(const QByteArray &bytes)
{
    if (packetsHeard())
        emit outputPacket(makeItem(0, bytes));
    trace(false, bytes);
    wanted_ = cutting_ ? cutting_->replyMinimum : framing().replyMinimum;
}

ExchangeLine::Cut QvxProtocol::cutPacket(QByteArray *packet)
{
    const Framing &f = cutting_ ? *cutting_ : framing();
    for (;;) {
        if (line_->held().size() < wanted_)
            return Cut::Incomplete;
        const qsizetype p = line_->held().indexOf(f.header);
        if (p < 0 && f.listens)
            return Cut::Incomplete;
        if (p < 0) {
            // Dropping bytes from the front cannot make a header appear, so drop
            // at once what one-byte steps would drop before more bytes are read.
            line_->dropFront(line_->held().size() - wanted_ + 1);
            continue;
        }
        if (p > 0) {
            emit logMessage(QStringLiteral("COMM_RX_CORRUPT: remove unnecessary packets"));
            logBytes(QStringLiteral("remove data = "), line_->held().left(p));
            line_->dropFront(p);
            continue;
        }
        const qsizetype size = f.replyPacketSize(line_->held());
        if (size == kReject || (largestReply > 0 && size > largestReply)) {
            // An answer whose device was named and which stopped short of
            // its length, another beginning there (its length or kind read
            // from the next one's header): it came cut short, damaged.
            // Anything else is noise that looks like a header.
            const qsizetype inside = line_->held().indexOf(f.header, 1);
            const AnswerFrom begun =
                inside > 0 && f.begunAnswerOf ? f.begunAnswerOf(line_->held().left(inside)) : AnswerFrom{};
            if (begun.form.kinds != 0 && (begun.form.size == 0 || begun.form.size > inside)) {
                emit logMessage(QStringLiteral("COMM_RX_CORRUPT: answer cut short"));
                *packet = line_->held().left(inside);
                logBytes(QStringLiteral("read data = "), *packet);
                line_->dropFront(inside);
                return Cut::Damaged;
            }
            line_->dropFront(1);
            continue;
        }
        if (size > line_->held().size()) {
            wanted_ = size;
            return Cut::Incomplete;
        }
        wanted_ = f.replyMinimum;
        if (!f.checksumMatches(line_->held(), 0, size)) {
            // Only the damaged packet goes (up to a header inside it, should its
            // length be what was damaged): what follows it, other devices'
            // answers in a bulk read, stays for the reads after this one.
            const qsizetype inside = line_->held().indexOf(f.header, 1);
            const qsizetype damaged = (inside > 0 && inside < size) ? inside : size;
            emit logMessage(f.checksumLog);
            *packet = line_->held().left(damaged);
            logBytes(QStringLiteral("read data = "), *packet);
            line_->dropFront(damaged);
            return Cut::Damaged;
        }
        *packet = line_->held().left(size);
        line_->dropFront(size); // later bytes stay for the next packet
        if (packetsHeard() && !f.listens)
            emit outputPacket(makeItem(1, *packet));
        if (f.traceReplies)
            trace(true, *packet);
        return Cut::Packet;
    }
}

ExchangeLine::AnswerFrom QvxProtocol::whoseAnswer(const QByteArray &packet) const
{
    const Framing &f = cutting_ ? *cutting_ : framing();
    return f.answerOf ? f.answerOf(packet) : AnswerFrom{};
}

ExchangeLine::AnswerFrom QvxProtocol::begunAnswer() const
{
    const Framing &f = cutting_ ? *cutting_ : framing();
    const qsizetype p = line_->held().indexOf(f.header);
    return p >= 0 && f.begunAnswerOf ? f.begunAnswerOf(line_->held().mid(p)) : AnswerFrom{};
}

void QvxProtocol::endWait(int result)
{
    const Framing &f = cutting_ ? *cutting_ : framing();
    wanted_ = f.replyMinimum;
    // A cancelled or lost wait keeps what is held (a listener's drops it); a
    // wait that ran out logs the fragment it held, which answers nothing.
    if (result != COMM_RX_TIMEOUT || line_->held().isEmpty()) {
        if (f.listens)
            line_->clearHeld();
        return;
    }
    emit logMessage(QStringLiteral("COMM_RX_CORRUPT: rx time out"));
    if (f.logSizeOnTimeout)
        emit logMessage(QStringLiteral("read data size = %1").arg(line_->held().size()));
    logBytes(QStringLiteral("read data = "), line_->held());
    line_->clearHeld();
}

void QvxProtocol::handOverStray(bool beforeRequest)
{
    const bool wasInTransaction = inTransaction;
    inTransaction = true; // nothing of the device is read here: only what is held
    parseHeld();
    inTransaction = wasInTransaction;
    if (!beforeRequest)
        return;
    interByteTimer->stop();
    if (!line_->held().isEmpty()) {
        emit logMessage(QStringLiteral("COMM_RX_CORRUPT: late bytes dropped (%1 bytes)").arg(line_->held().size()));
        line_->clearHeld();
    }
    clearHeaderPositions();
}

void QvxProtocol::noteArrival(bool begins)
{
    emit updateRxStatus(begins);
}

void QvxProtocol::logBytes(const QString &label, const QByteArray &bytes)
{
    // A flood can put megabytes in one dump: the line shows the first bytes and the count.
    if (bytes.size() <= kLoggedBytes) {
        emit logMessage(label + hexText(bytes));
        return;
    }
    emit logMessage(label + hexText(bytes.left(kLoggedBytes))
                    + QStringLiteral(" ... (%1 bytes)").arg(bytes.size()));
}

QString QvxProtocol::hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QvxProtocol::PacketItem QvxProtocol::makeItem(int direction, const QByteArray &data) const
{
    PacketItem item;
    item.tick = QDateTime::currentMSecsSinceEpoch();
    item.direction = direction;
    item.protocol = version();
    item.data = data;
    return item;
}

void QvxProtocol::parseArrivals()
{
    interByteTimer->stop();
    if (line_->held().isEmpty())
        clearHeaderPositions();
    if (line_->takeInHeld(*this))
        clearHeaderPositions(); // their offsets were counted before the cut
    parseHeld();
}

void QvxProtocol::parseHeld()
{
    const Framing &f = framing();
    for (;;) {
        if (line_->held().isEmpty())
            return;
        if (line_->held().size() < f.streamMinimum) {
            startInterByteTimer();
            return;
        }
        const qsizetype p = line_->held().indexOf(f.header);
        if (p < 0) {
            // One-byte drops until too few bytes remain, done at once.
            line_->dropFront(line_->held().size() - f.streamMinimum + 1);
            clearHeaderPositions();
            continue;
        }
        if (p > 0) {
            emit logMessage(QStringLiteral("COMM_RX_CORRUPT: remove unnecessary packets"));
            logBytes(QStringLiteral("remove data = "), line_->held().left(p));
            line_->dropFront(p);
            clearHeaderPositions();
            continue;
        }
        const qsizetype size = f.streamPacketSize(line_->held(), 0);
        if (size == kReject || size == kPending) {
            // kPending cannot occur at the head with streamMinimum bytes held.
            line_->dropFront(1);
            clearHeaderPositions();
            continue;
        }
        if (line_->held().size() < size) {
            const int q = scanHeaders();
            if (q <= 0) {
                startInterByteTimer(); // wait for the rest
                return;
            }
            discardCorrupt(q, QStringLiteral("Invalid packet length"));
            continue;
        }
        if (!f.checksumMatches(line_->held(), 0, size)) {
            const int q = scanHeaders();
            if (q > 0) {
                discardCorrupt(q, f.checksumReason);
                continue;
            }
            emit logMessage(f.checksumLog);
            logBytes(QStringLiteral("read data = "), line_->held());
            line_->clearHeld();
            clearHeaderPositions();
            continue;
        }
        const QByteArray packet = line_->held().left(size);
        line_->dropFront(size);
        clearHeaderPositions();
        if (packetsHeard())
            emit outputPacket(makeItem(1, packet));
        if (f.traceStreamPackets)
            trace(true, packet);
        if (f.answerOf) {
            const AnswerFrom answer = f.answerOf(packet);
            line_->noteStray(answer.device, answer.form);
        }
    }
}

int QvxProtocol::scanHeaders()
{
    const Framing &f = framing();
    qsizetype from = qMax(rescanFrom, 1);
    for (qsizetype q; (q = line_->held().indexOf(f.header, from)) >= 0; from = q + 1)
        headerPositions.append(static_cast<int>(q));
    // The next call also finds a header whose first bytes are already held.
    rescanFrom = static_cast<int>(qMax<qsizetype>(line_->held().size() - (f.header.size() - 1), 1));

    QList<int> stillPossible;
    for (const int p : std::as_const(headerPositions)) {
        if (p <= 0 || p + f.header.size() > line_->held().size())
            continue;
        const qsizetype size = f.streamPacketSize(line_->held(), p);
        if (size == kPending) {
            stillPossible.append(p);
            continue;
        }
        if (size == kReject)
            continue;
        if (line_->held().size() - p < size) {
            stillPossible.append(p);
            continue;
        }
        if (f.checksumMatches(line_->held(), p, size))
            return p; // the caller's discard clears the list
    }
    headerPositions = stillPossible;
    return -1;
}

void QvxProtocol::discardCorrupt(qsizetype count, const QString &reason)
{
    emit logMessage(QStringLiteral("COMM_RX_CORRUPT: ") + reason);
    logBytes(QStringLiteral("corrupt data = "), line_->held().left(count));
    line_->dropFront(count);
    clearHeaderPositions();
}

void QvxProtocol::onInterByteTimeout()
{
    if (!line_->held().isEmpty()) {
        emit logMessage(QStringLiteral("COMM_RX_CORRUPT: inter-byte timeout (%1 bytes)").arg(line_->held().size()));
        line_->clearHeld();
    }
    clearHeaderPositions();
}

void QvxProtocol::startInterByteTimer()
{
    const qint64 ms = qint64(line_->extraLatency()) + 500; // no int overflow for a huge latency
    interByteTimer->start(int(qBound(qint64(1), ms, qint64(std::numeric_limits<int>::max()))));
}

void QvxProtocol::clearHeaderPositions()
{
    headerPositions.clear();
    rescanFrom = 1;
}
