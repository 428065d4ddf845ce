// Protocol 2.0: the operations that address many devices at once.
#include "comm/QvxProtocol2.h"

#include "comm/CommResult.h"
#include "comm/PacketBytes.h"

#include <optional>

using packet::byteAt;
using packet::word16At;

namespace {
constexpr qsizetype kBlockStart = 8;   // fast bulk read: first block of the combined reply
constexpr int kHighestDeviceId = 252;
} // namespace

int QvxProtocol2::broadcastPing(int wait_ms)
{
    QByteArray packet = instructionPacket(kBroadcastId, Ping);
    const int sent = txPacket(packet);
    if (sent != COMM_OK)
        return sent;
    largestReply = kPingReply + kPingReply / 3 + 1; // with room for stuffing
    const int result = listenForAnswers(wait_ms, [this](QByteArray &answer) {
        trace(true, answer);
        removeStuffing(answer);
        if (answer.size() == kPingReply)
            emit qvxFound(byteAt(answer, 4), static_cast<ushort>(word16At(answer, 9)), byteAt(answer, 11));
        return false;
    });
    largestReply = 0;
    return result;
}

int QvxProtocol2::listenForAnswers(int wait_ms, const std::function<bool(QByteArray &)> &take)
{
    const QByteArray &header = framing().header;
    inTransaction = true;
    const qint64 start = wallClock();
    // Bytes wanted before the head is judged: grows while the head packet is
    // incomplete and falls back once that packet is taken or dropped, so that an
    // answer queued behind a longer packet is not left waiting for bytes that
    // never come.
    qsizetype wanted = 10;
    int result = COMM_RX_TIMEOUT;
    for (;;) {
        if (isCancelled()) {
            rxBuffer.clear();
            result = COMM_CANCELLED;
            break;
        }
        pullArrivals(remainingWait(1));
        if (linkLost) {
            rxBuffer.clear();
            result = COMM_RX_FAIL;
            break;
        }
        if (wallClock() - start > wait_ms) {
            if (!rxBuffer.isEmpty()) {
                emit logMessage(QStringLiteral("COMM_RX_CORRUPT: rx time out"));
                logBytes(QStringLiteral("read data = "), rxBuffer);
                rxBuffer.clear();
            }
            break; // the normal end: COMM_RX_TIMEOUT
        }
        if (rxBuffer.size() < wanted)
            continue;
        const qsizetype p = rxBuffer.indexOf(header);
        if (p < 0)
            continue; // keep the bytes: a header may still complete
        if (p > 0) {
            emit logMessage(QStringLiteral("COMM_RX_CORRUPT: remove unnecessary packets"));
            logBytes(QStringLiteral("remove data = "), rxBuffer.left(p));
            dropFront(p);
            continue;
        }
        const qsizetype total = word16At(rxBuffer, 5) + 7;
        // A length no awaited answer has is noise shaped like a header: waiting
        // for its bytes would blind the rest of the wait.
        const qsizetype largest = largestReply > 0 ? largestReply : kMaxReceiveSize;
        if (byteAt(rxBuffer, 4) > kHighestDeviceId || total > largest || byteAt(rxBuffer, 7) != Status) {
            dropFront(1);
            continue;
        }
        if (total > rxBuffer.size()) {
            wanted = total;
            continue;
        }
        wanted = 10;
        if (!crcMatches(rxBuffer, 0, total)) {
            // Drop this answer only (up to a header inside it, should its LEN be
            // what was damaged); the answers queued behind it are still read.
            const qsizetype inside = rxBuffer.indexOf(header, 1);
            const qsizetype drop = (inside > 0 && inside < total) ? inside : total;
            emit logMessage(QStringLiteral("COMM_RX_CORRUPT: crc error"));
            logBytes(QStringLiteral("read data = "), rxBuffer.left(drop));
            dropFront(drop);
            continue;
        }
        QByteArray answer = rxBuffer.left(total);
        dropFront(total);
        passOver(answerOf(answer)); // whatever the device owed in that form has come
        if (take(answer)) {
            result = COMM_OK;
            break;
        }
    }
    // The devices that were to answer have answered within the wait; no one
    // is owed (an absent ID does not answer late).
    inTransaction = false;
    return result;
}

int QvxProtocol2::syncRead()
{
    return COMM_UNSUPPORTED;
}

int QvxProtocol2::fastSyncRead()
{
    return COMM_UNSUPPORTED;
}

int QvxProtocol2::syncWrite(ushort address, ushort data_length, const QByteArray &param)
{
    QByteArray params;
    packet::appendWord16(params, address);
    packet::appendWord16(params, data_length);
    params += param;
    QByteArray packet = instructionPacket(kBroadcastId, SyncWrite, params);
    return txPacket(packet);
}

int QvxProtocol2::bulkWrite(const QByteArray &param)
{
    QByteArray packet = instructionPacket(kBroadcastId, BulkWrite, param);
    return txPacket(packet);
}

QByteArray QvxProtocol2::bulkParameterBlock(const QList<BulkReadParam> &params)
{
    QByteArray block;
    block.reserve(params.size() * 5);
    for (const BulkReadParam &range : params) {
        packet::appendByte(block, range.id);
        packet::appendWord16(block, range.address);
        packet::appendWord16(block, range.length);
    }
    return block;
}

int QvxProtocol2::bulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results)
{
    QByteArray packet = instructionPacket(kBroadcastId, BulkRead, bulkParameterBlock(params));
    const int sent = txPacket(packet);
    if (sent != COMM_OK)
        return sent;

    // Each device answers in turn, and each range waits its own window from its
    // turn. A device that does not answer (silent, or its reply damaged) costs
    // its own range only: the devices after it answer all the same, and may
    // have done so while its window ran, so their replies are kept for their
    // turns. Within one read the replies come in request order: a reply kept
    // for a later range that an earlier range's reply follows came before this
    // read's (a late answer to an earlier read), and is dropped.
    const qsizetype count = params.size();
    QList<std::optional<QByteArray>> arrived(count);
    QList<BulkReadResult> taken(count);
    // The range at or after `from` that `reply` answers: its device's, of its
    // size, or a refusal. -1 when none.
    const auto rangeOf = [&params, count](const QByteArray &reply, qsizetype from) {
        const bool refusal = isRefusal(reply);
        for (qsizetype k = from; k < count; ++k) {
            const BulkReadParam &range = params.at(k);
            if (byteAt(reply, 4) == static_cast<uchar>(range.id)
                && (refusal || reply.size() == (range.length & 0xFFFF) + kSmallestStatus))
                return k;
        }
        return qsizetype(-1);
    };
    const auto dropArrivedFrom = [this, &arrived, count](qsizetype from) {
        for (qsizetype k = from; k < count; ++k) {
            if (arrived[k])
                passOver(plainAnswerOf(*arrived[k]));
            arrived[k].reset();
        }
    };
    int outcome = COMM_OK;
    int ended = COMM_OK; // cancelled or the link lost: nothing more is waited for
    bool missed = false;
    for (qsizetype i = 0; i < count; ++i) {
        const BulkReadParam &range = params.at(i);
        BulkReadResult &result = taken[i];
        result.id = range.id;
        result.address = range.address;
        result.length = range.length;
        const int length = range.length & 0xFFFF;
        if (!arrived[i] && ended != COMM_OK) {
            result.result = ended;
        } else if (!arrived[i]) {
            setPacketTimeout(2 * length + 11);
            for (;;) {
                QByteArray reply;
                const int received = rxPacket(&reply, false);
                if (received != COMM_OK) {
                    result.result = received;
                    break;
                }
                // Other IDs, and replies to ranges whose turn has passed, are dropped.
                const qsizetype k = rangeOf(reply, i);
                if (k < 0) {
                    passOver(plainAnswerOf(reply));
                    continue;
                }
                dropArrivedFrom(k);
                arrived[k] = reply;
                if (k == i)
                    break;
            }
            if (result.result == COMM_CANCELLED || result.result == COMM_RX_FAIL)
                ended = result.result;
        }
        if (!arrived[i]) {
            // The wait ended without this reply; the receive step has marked
            // every answer still awaited as owed.
            missed = true;
            if (outcome == COMM_OK)
                outcome = result.result;
            continue;
        }
        const QByteArray &reply = *arrived[i];
        // Each device answers in turn: a take of many answers does not read on.
        // After a miss the answers still to come were marked owed; one that
        // came discharges that.
        if (missed)
            passOver(plainAnswerOf(reply));
        else
            takeAnswer(static_cast<uchar>(range.id), plainAnswerOf(reply).form);
        // A short reply gives fewer bytes, never its CRC.
        result.data = reply.mid(9, qBound(qsizetype(0), reply.size() - 11, qsizetype(length)));
        result.error = byteAt(reply, 8);
        result.result = COMM_OK;
    }
    if (results)
        results->append(taken);
    return outcome;
}

int QvxProtocol2::fastBulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results)
{
    QByteArray packet = instructionPacket(kBroadcastId, FastBulkRead, bulkParameterBlock(params));
    const int sent = txPacket(packet);
    if (sent != COMM_OK)
        return sent;
    // Stuffing is removed before the reply is split: a stuffed byte inside one
    // device's data would otherwise shift every block behind it.
    QByteArray reply;
    uchar unused = 0;
    const int received = receiveReply(packet, &reply, &unused, false);

    // One block per range: error byte, ID, data, two more bytes (the last
    // block's two are the packet CRC). The devices answer in a chain that
    // ends at the first one that does not: a reply that ends early yields the
    // blocks it holds, and the ranges after them did not answer. The split
    // never reads into the packet CRC or beyond.
    const qsizetype payloadEnd = received == COMM_OK ? reply.size() - 2 : 0;
    qsizetype pos = kBlockStart;
    int outcome = received;
    for (const BulkReadParam &range : params) {
        const int length = range.length & 0xFFFF;
        BulkReadResult taken;
        taken.id = range.id;
        taken.address = range.address;
        taken.length = range.length;
        if (received != COMM_OK) {
            taken.result = received;
        } else if (pos + 2 > payloadEnd) {
            taken.result = COMM_RX_TIMEOUT;
            if (outcome == COMM_OK)
                outcome = COMM_RX_TIMEOUT;
        } else {
            taken.error = byteAt(reply, pos);
            taken.id = byteAt(reply, pos + 1);
            taken.data = reply.mid(pos + 2, qMin(qsizetype(length), payloadEnd - (pos + 2)));
            taken.result = COMM_OK;
        }
        if (results)
            results->append(taken);
        pos += length + 4;
    }
    return outcome;
}
