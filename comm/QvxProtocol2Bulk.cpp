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
    largestReply = kPingReply + kPingReply / 3 + 1; // with room for stuffing
    const int result = listenForAnswers(packet, wait_ms, [this](QByteArray &answer) {
        trace(true, answer);
        removeStuffing(answer);
        if (answer.size() == kPingReply)
            emit qvxFound(byteAt(answer, 4), static_cast<ushort>(word16At(answer, 9)), byteAt(answer, 11));
        return false;
    });
    largestReply = 0;
    return result;
}

int QvxProtocol2::listenForAnswers(QByteArray &packet, int wait_ms, const std::function<bool(QByteArray &)> &take)
{
    const int sealed = seal(packet);
    if (sealed != COMM_OK)
        return sealed;
    // The devices that were to answer have answered within the wait; no one
    // is owed (an absent ID does not answer late).
    return listenPackets(listenFraming(), packet, wait_ms, take);
}

const QvxProtocol::Framing &QvxProtocol2::listenFraming() const
{
    static const Framing f{
        framing().header,
        9,  // never parsed as a stream: only while a listener waits
        10, // a listener's wait starts out wanting this much
        &QvxProtocol2::streamPacketSize,
        &QvxProtocol2::listenedAnswerSize,
        &QvxProtocol2::crcMatches,
        QStringLiteral("COMM_RX_CORRUPT: crc error"),
        QStringLiteral("CRC Error"),
        false,
        false,
        false, // whoever listens traces the answers it takes
        true,
        &QvxProtocol2::answerOf,
        true,
    };
    return f;
}

qsizetype QvxProtocol2::listenedAnswerSize(const QByteArray &buffer)
{
    // A status as a reply wait takes it, from an ID a device can have.
    return byteAt(buffer, 4) > kHighestDeviceId ? kReject : replyPacketSize(buffer);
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
    // Each range is asked so that its device's answer differs by its size
    // from every answer that device still owes (an earlier poll's).
    QList<BulkReadParam> asked;
    QList<int> skips;
    asked.reserve(params.size());
    skips.reserve(params.size());
    for (const BulkReadParam &range : params) {
        const ReadSpan span = readSpan(range.id & 0xFF, range.address & 0xFFFF, range.length & 0xFFFF);
        asked.append({range.id, span.start, span.count});
        skips.append(span.skip);
    }
    QByteArray packet = instructionPacket(kBroadcastId, BulkRead, bulkParameterBlock(asked));
    // Each device answers in turn, each within its own window from its turn.
    // A device that does not answer (silent, or its reply damaged) costs its
    // own range only: the devices after it answer all the same, and their
    // replies are kept for their turns.
    QList<Answer> answers;
    const int outcome = askPacket(framing(), packet, &answers);
    if (answers.isEmpty())
        return outcome; // the request did not leave
    QList<BulkReadResult> taken;
    taken.reserve(params.size());
    for (qsizetype i = 0; i < params.size(); ++i) {
        const BulkReadParam &range = params.at(i);
        BulkReadResult result;
        result.id = range.id;
        result.address = range.address;
        result.length = range.length;
        result.result = answers.at(i).result;
        if (result.result == COMM_OK) {
            QByteArray reply = answers.at(i).packet;
            removeStuffing(reply);
            // The asked range's bytes; a short reply (a refusal) gives fewer,
            // never its CRC.
            const qsizetype from = 9 + (reply.size() > 11 ? skips.at(i) : 0);
            result.data = reply.mid(from, qBound(qsizetype(0), reply.size() - 2 - from, qsizetype(range.length & 0xFFFF)));
            result.error = byteAt(reply, 8);
        }
        taken.append(result);
    }
    if (results)
        results->append(taken);
    return outcome;
}

int QvxProtocol2::fastBulkRead(const QList<BulkReadParam> &params, QList<BulkReadResult> *results)
{
    QByteArray packet = instructionPacket(kBroadcastId, FastBulkRead, bulkParameterBlock(params));
    QList<Answer> answers;
    const int received = askPacket(framing(), packet, &answers);
    if (answers.isEmpty())
        return received; // the request did not leave
    // Stuffing is removed before the reply is split: a stuffed byte inside one
    // device's data would otherwise shift every block behind it.
    QByteArray reply = answers.first().packet;
    removeStuffing(reply);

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
