// Protocol 2.0: packet format, CRC, byte stuffing and the transaction steps.
#include "comm/QvxProtocol2.h"

#include "comm/CommResult.h"
#include "comm/PacketBytes.h"
#include "device/ProtocolConstants.h"

#include <array>

using packet::byteAt;
using packet::word16At;

namespace {

constexpr std::array<quint16, 256> makeCrcTable()
{
    std::array<quint16, 256> table{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = static_cast<quint16>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<quint16>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}
constexpr std::array<quint16, 256> kCrcTable = makeCrcTable();

quint16 crcOf(const char *data, qsizetype size, quint16 crc = 0)
{
    for (qsizetype i = 0; i < size; ++i) {
        const auto index = ((crc >> 8) ^ static_cast<uchar>(data[i])) & 0xFF;
        crc = static_cast<quint16>((crc << 8) ^ kCrcTable[static_cast<size_t>(index)]);
    }
    return crc;
}

const QByteArray kHeader = QByteArrayLiteral("\xFF\xFF\xFD\x00");
const QByteArray kStuffMark = QByteArrayLiteral("\xFF\xFF\xFD");
const QByteArray kStuffed = QByteArrayLiteral("\xFF\xFF\xFD\xFD"); // the mark with its extra FD
constexpr qsizetype kStuffFrom = 7; // stuffing applies from the instruction byte on
constexpr qsizetype kLenOffset = 5;
constexpr qsizetype kInstructionHead = 8; // header, ID, length and instruction: a packet without parameters or CRC

bool stuffMarkAt(const QByteArray &bytes, qsizetype i)
{
    return i + 2 < bytes.size() && bytes.at(i) == '\xFF' && bytes.at(i + 1) == '\xFF' && bytes.at(i + 2) == '\xFD';
}

void adjustLen(QByteArray &packet, int delta)
{
    const int len = (word16At(packet, kLenOffset) + delta) & 0xFFFF;
    packet[kLenOffset] = static_cast<char>(len & 0xFF);
    packet[kLenOffset + 1] = static_cast<char>(len >> 8);
}

} // namespace

QvxProtocol2::QvxProtocol2(ExchangeLine &line, QObject *parent)
    : QvxProtocol(line, parent)
{
}

QString QvxProtocol2::version() const
{
    return kProtocolVersion2;
}

void QvxProtocol2::addStuffing(QByteArray &packet)
{
    // Nearly every packet needs no stuffing: it is left alone, not copied,
    // on every send.
    const qsizetype first = packet.size() > kStuffFrom ? packet.indexOf(kStuffMark, kStuffFrom) : -1;
    if (first < 0)
        return;
    QByteArray out = packet.left(first);
    out.reserve(packet.size() + packet.size() / 3 + 1);
    int added = 0;
    for (qsizetype i = first; i < packet.size();) {
        if (stuffMarkAt(packet, i)) {
            out += kStuffMark;
            out += '\xFD';
            ++added;
            i += 3;
        } else {
            out += packet.at(i++);
        }
    }
    adjustLen(out, added);
    packet = out;
}

void QvxProtocol2::removeStuffing(QByteArray &packet)
{
    // The CRC bytes were never stuffed: an FF FF before them and a CRC of FD FD
    // must stay as they are.
    const qsizetype end = packet.size() - 2;
    if (end <= kStuffFrom)
        return;
    // Every reply, and every request a reply wait reads, passes here; one
    // without stuffing is left alone, not copied.
    const qsizetype first = packet.indexOf(kStuffed, kStuffFrom);
    if (first < 0 || first + 3 >= end)
        return;
    QByteArray out = packet.left(first);
    out.reserve(packet.size());
    int removed = 0;
    for (qsizetype i = first; i < end;) {
        if (i + 3 < end && stuffMarkAt(packet, i) && packet.at(i + 3) == '\xFD') {
            out += kStuffMark;
            ++removed;
            i += 4;
        } else {
            out += packet.at(i++);
        }
    }
    out += packet.right(2);
    adjustLen(out, -removed);
    packet = out;
}

ushort QvxProtocol2::updateCrc(ushort crc, const QByteArray &data, ushort size)
{
    return crcOf(data.constData(), qMin<qsizetype>(size, data.size()), crc);
}

QByteArray QvxProtocol2::instructionPacket(uchar id, uchar instruction, const QByteArray &params)
{
    QByteArray packet = kHeader;
    packet.reserve(10 + params.size());
    packet::appendByte(packet, id);
    packet::appendWord16(packet, static_cast<int>(params.size()) + 3); // LEN keeps 16 bits
    packet::appendByte(packet, instruction);
    packet += params;
    return packet;
}

// `packet` is unstuffed; its CRC, when it has one, is not looked at: a packet
// is judged the same before and after the CRC is appended.
QList<ExchangeLine::Awaited> QvxProtocol2::awaitedAnswer(const QByteArray &packet)
{
    if (packet.size() < kInstructionHead)
        return {};
    const uchar id = byteAt(packet, 4);
    const uchar instruction = byteAt(packet, 7);
    const AnswerForm refusal{int(kSmallestStatus), kRefusalStatus};
    if (byteAt(packet, 3) == kBootHeaderMark)
        return {Awaited{ExchangeLine::kAnyDevice, {0, kBootStatus}, {}}}; // answers of their own family, any size and ID
    if (instruction == Action || instruction == SyncWrite || instruction == BulkWrite || instruction == Shuffle)
        return {}; // no answer, or answers listened for
    if (id == kBroadcastId) {
        if (instruction == BulkRead) {
            // One status per range, from each device in turn.
            QList<Awaited> awaited;
            for (qsizetype p = kInstructionHead; p + 5 <= packet.size(); p += 5)
                awaited.append({byteAt(packet, p), {word16At(packet, p + 3) + int(kSmallestStatus), kAnyStatus}, refusal});
            return awaited;
        }
        if (instruction == FastBulkRead)
            return {Awaited{kBroadcastId, {0, kAnyStatus}, {}}}; // one combined status on the broadcast ID
        return {};
    }
    switch (instruction) {
    case Read:
        if (packet.size() < kInstructionHead + 4)
            return {};
        return {Awaited{id, {word16At(packet, 10) + int(kSmallestStatus), kAnyStatus}, refusal}};
    case Ping:
        return {Awaited{id, {int(kPingReply), kAnyStatus}, refusal}};
    default:
        return {Awaited{id, {int(kSmallestStatus), kAnyStatus}, {}}}; // a status without data
    }
}

QvxProtocol::AnswerFrom QvxProtocol2::answerOf(const QByteArray &packet)
{
    QByteArray plain = packet;
    removeStuffing(plain);
    // One cut short (fewer bytes than its LEN tells) is what its first bytes
    // tell: its device, the size it was sent with.
    const bool cut = plain.size() < kSmallestStatus || plain.size() < word16At(plain, kLenOffset) + 7;
    return cut ? begunAnswerOf(plain) : plainAnswerOf(plain);
}

QvxProtocol::AnswerFrom QvxProtocol2::plainAnswerOf(const QByteArray &plain)
{
    if (plain.size() < kSmallestStatus || byteAt(plain, 7) != Status)
        return {}; // an instruction, or too short to be any answer
    if (byteAt(plain, 3) == kBootHeaderMark)
        return {byteAt(plain, 4), {int(plain.size()), kBootStatus}};
    const bool refused = (byteAt(plain, 8) & 0x7F) != 0;
    return {byteAt(plain, 4), {int(plain.size()), refused ? kRefusalStatus : kSuccessStatus}};
}

QvxProtocol::AnswerFrom QvxProtocol2::begunAnswerOf(const QByteArray &bytes)
{
    // From its ID on it names its device; from its LEN on, its size; from its
    // error byte on, its kind.
    constexpr qsizetype kId = 4;
    constexpr qsizetype kHead = 7; // header, ID and LEN
    if (bytes.size() <= kId || !bytes.startsWith(kHeader) || byteAt(bytes, kId) == kBroadcastId)
        return {};
    if (bytes.size() > kHead && byteAt(bytes, kHead) != Status)
        return {};
    quint32 kinds = kAnyStatus;
    if (bytes.size() > kHead + 1)
        kinds = (byteAt(bytes, kHead + 1) & 0x7F) != 0 ? kRefusalStatus : kSuccessStatus;
    const int size = bytes.size() >= kHead ? word16At(bytes, kLenOffset) + int(kHead) : 0; // 0: any
    return {byteAt(bytes, kId), {size, kinds}};
}

quint32 QvxProtocol2::refusalKinds() const
{
    return kRefusalStatus;
}

int QvxProtocol2::seal(QByteArray &packet)
{
    addStuffing(packet);
    if (packet.size() > kMaxSendSize)
        return COMM_TX_ERROR; // nothing written
    const quint16 crc = crcOf(packet.constData(), packet.size());
    packet::appendWord16(packet, crc);
    return COMM_OK;
}

ReadSpan QvxProtocol2::readSpan(int id, int address, int length) const
{
    if (id == kBroadcastId)
        return {address, length, 0};
    return distinctReadSpan(line(), id, address, length, int(kMaxReceiveSize - kSmallestStatus), 0x10000,
                            [](int count) { return AnswerForm{count + int(kSmallestStatus), kSuccessStatus}; });
}

int QvxProtocol2::askPacket(const Framing &f, QByteArray &packet, QList<Answer> *answers)
{
    const QList<Awaited> awaited = awaitedWithWindows(packet);
    const int sealed = seal(packet);
    if (sealed != COMM_OK) {
        answers->clear();
        return sealed;
    }
    Request request{packet, awaited, packetTimeoutFor(int(packet.size()))};
    request.noRepeat = awaited.size() > 1; // a row: each device must answer this one read
    return exchangePackets(f, request, answers);
}

int QvxProtocol2::txPacket(QByteArray &packet)
{
    const int sealed = seal(packet);
    return sealed == COMM_OK ? sendPacket(packet) : sealed;
}

QList<ExchangeLine::Awaited> QvxProtocol2::awaitedWithWindows(const QByteArray &plain) const
{
    QList<Awaited> awaited = awaitedAnswer(plain);
    if (awaited.isEmpty())
        return awaited;
    const uchar instruction = byteAt(plain, 7);
    if (byteAt(plain, 3) == kBootHeaderMark) {
        awaited.first().windowMs = packetTimeoutFor(kSmallestStatus);
        return awaited;
    }
    if (instruction == BulkRead) {
        // Each device answers in turn, each within its own window from its turn.
        for (Awaited &a : awaited)
            a.windowMs = packetTimeoutFor(2 * (a.form.size - int(kSmallestStatus)) + int(kSmallestStatus));
        return awaited;
    }
    int window = packetTimeoutFor(kSmallestStatus);
    switch (instruction) {
    case FastBulkRead: {
        // The combined reply holds, per requested range, an error byte, the ID,
        // the data and two more bytes.
        const qsizetype ranges = (plain.size() - kInstructionHead) / 5;
        int expected = 8;
        for (qsizetype k = 0; k < ranges; ++k)
            expected += word16At(plain, kInstructionHead + 5 * k + 3) + 4;
        window = packetTimeoutFor(expected + 10 * static_cast<int>(ranges));
        break;
    }
    case FactoryReset:
        window = 500;
        break;
    case Clear:
        window = 10000;
        break;
    case Aux:
        window = 2000;
        break;
    case Read:
        window = packetTimeoutFor(awaited.first().form.size);
        break;
    default:
        break;
    }
    awaited.first().windowMs = window;
    return awaited;
}

int QvxProtocol2::awaitReplyOf(const Request &request, QByteArray *reply, uchar *error, bool keepStuffing)
{
    QList<Answer> answers;
    // A header announcing more than the awaited reply (with room for its
    // stuffing) is noise; so is, after a lost reply, a late one of another size.
    const int expected = request.awaited.first().form.size;
    largestReply = expected > 0 ? expected + expected / 3 + 1 : 0;
    const int result = exchangePackets(framing(), request, &answers);
    largestReply = 0;
    if (result != COMM_OK)
        return result;
    *reply = answers.first().packet;
    if (!keepStuffing)
        removeStuffing(*reply);
    // The combined reply of a fast bulk read has no one device's error byte.
    if (error && expected != 0)
        *error = byteAt(*reply, 8);
    return COMM_OK;
}

int QvxProtocol2::txRxPacket(QByteArray &packet, QByteArray *reply, uchar *error, bool keepStuffing)
{
    // The request's fields are read before stuffing, so that a stuffed
    // address or length does not shift the length of the reply awaited.
    const QByteArray plain = packet;
    if (plain.size() < kInstructionHead)
        return COMM_TX_ERROR; // not a packet this engine makes
    const uchar instruction = byteAt(plain, 7);
    if (instruction == Read && plain.size() < kInstructionHead + 4)
        return COMM_TX_ERROR;
    const QList<Awaited> awaited = awaitedWithWindows(plain);
    const int sealed = seal(packet);
    if (sealed != COMM_OK)
        return sealed;
    if (awaited.isEmpty() || (instruction == BulkRead && byteAt(plain, 4) == kBroadcastId)) {
        // Nothing answers it, or its answers are not one reply (a broadcast
        // read's are read by the bulk read itself).
        const int sent = sendPacket(packet);
        return sent != COMM_OK ? sent : broadcastReadResult(plain);
    }
    Request request{packet, awaited, packetTimeoutFor(int(packet.size()))};
    // A read's answer is a value: an earlier answer of the very same read is
    // another read's.
    request.noRepeat = instruction == Read;
    return awaitReplyOf(request, reply, error, keepStuffing);
}

int QvxProtocol2::broadcastReadResult(const QByteArray &plain)
{
    const uchar instruction = byteAt(plain, 7);
    const bool read = instruction == SyncRead || instruction == BulkRead;
    return byteAt(plain, 4) == kBroadcastId && read ? COMM_NOT_AVAILABLE : COMM_OK;
}

const QvxProtocol::Framing &QvxProtocol2::framing() const
{
    static const Framing f{
        kHeader,
        9,  // the stream parser judges a head with its instruction byte and one more
        10, // a reply wait starts out wanting this much
        &QvxProtocol2::streamPacketSize,
        &QvxProtocol2::replyPacketSize,
        &QvxProtocol2::crcMatches,
        QStringLiteral("COMM_RX_CORRUPT: crc error"),
        QStringLiteral("CRC Error"),
        true,
        true,
        true,
        true,
        &QvxProtocol2::answerOf,
        false,
        &QvxProtocol2::begunAnswerOf,
    };
    return f;
}

qsizetype QvxProtocol2::streamPacketSize(const QByteArray &buffer, qsizetype p)
{
    if (p + 7 >= buffer.size())
        return kPending; // the instruction byte has not arrived
    const int len = word16At(buffer, p + 5);
    const uchar instruction = byteAt(buffer, p + 7);
    const int smallest = instruction == Status ? 4 : 3; // instruction (and error) and CRC
    if (byteAt(buffer, p + 4) == 0xFF || len + 7 > kMaxReceiveSize || len < smallest)
        return kReject;
    return len + 7;
}

qsizetype QvxProtocol2::replyPacketSize(const QByteArray &buffer)
{
    // A packet as the stream parser sizes it, that is a status.
    return byteAt(buffer, 7) == Status ? streamPacketSize(buffer, 0) : kReject;
}

bool QvxProtocol2::crcMatches(const QByteArray &buffer, qsizetype p, qsizetype size)
{
    return crcOf(buffer.constData() + p, size - 2) == word16At(buffer, p + size - 2);
}

void QvxProtocol2::onReadyRead()
{
    parseArrivals();
}
