// Protocol 2.0: the packet bootloader's packets (header FF FF FD 0A) and the
// standard-header instruction 0xF9 of the same family.
#include "comm/QvxProtocol2.h"

#include "comm/CommResult.h"
#include "comm/PacketBytes.h"

using packet::byteAt;
using packet::word16At;

namespace {

const QByteArray kBootHeader = QByteArrayLiteral("\xFF\xFF\xFD\x0A");
// Reply layout: header at 0 to 3, ID at 4, LEN at 5 and 6, instruction 0x55 at 7, error byte at 8,
// so the values start at 9.
constexpr qsizetype kValues = 9;          // reply values start here
constexpr int kLongestBootLen = 61440;    // a larger LEN cannot start a reply
constexpr int kSmallestBootLen = 4;       // 0x55, error byte and CRC

// The 16-bit word at i is the low half and the word at i + 2 the high half: words 0x5678 and
// 0x1234 give 0x12345678.
quint32 word32At(const QByteArray &bytes, qsizetype i)
{
    return static_cast<quint32>(word16At(bytes, i)) | (static_cast<quint32>(word16At(bytes, i + 2)) << 16);
}

// Low 16 bits first, then high, the order word32At reads back.
void appendWord32(QByteArray &bytes, quint32 value)
{
    packet::appendWord16(bytes, static_cast<int>(value & 0xFFFF));
    packet::appendWord16(bytes, static_cast<int>(value >> 16));
}

// The 16-bit value at offset 9 and the 32-bit value at offset 11, each only
// when the reply holds it.
void readIndexAndTotal(const QByteArray &reply, quint16 *index, quint32 *total)
{
    // Each field must fit before the two CRC bytes: the index at 9 and 10 needs a reply of at
    // least 13 bytes, and the total at 11 to 14 at least 17. A shorter reply leaves the caller's
    // variable untouched.
    if (index && reply.size() >= kValues + 2 + 2)
        *index = static_cast<quint16>(word16At(reply, kValues));
    if (total && reply.size() >= kValues + 6 + 2)
        *total = word32At(reply, kValues + 2);
}

} // namespace

// Byte 3 is replaced before stuffing and CRC are added, so the CRC that seal computes later covers
// the bootloader header.
QByteArray QvxProtocol2::bootPacket(uchar id, uchar instruction, const QByteArray &params)
{
    QByteArray packet = instructionPacket(id, instruction, params);
    packet[3] = static_cast<char>(kBootHeaderMark);
    return packet;
}

const QvxProtocol::Framing &QvxProtocol2::bootFraming()
{
    // Built once on first use and shared by every bootloader exchange.
    static const Framing f{
        kBootHeader,
        10, // never parsed as a stream: the bootloader answers only while asked
        10,
        &QvxProtocol2::streamPacketSize,
        &QvxProtocol2::bootReplySize,
        &QvxProtocol2::crcMatches,
        QStringLiteral("COMM_RX_CORRUPT: crc error"),
        QStringLiteral("CRC Error"),
        false,
        false,
        false, // the reply is emitted as an item but not hex-traced
        false, // its window alone ends a bootloader wait
        &QvxProtocol2::answerOf,
    };
    return f;
}

qsizetype QvxProtocol2::bootReplySize(const QByteArray &buffer)
{
    // LEN is the 16-bit field at offset 5.
    const int len = word16At(buffer, 5);
    // A status shorter than its fixed part holds no error byte to read: it is
    // dropped like a bad header rather than read beyond its end.
    if (len > kLongestBootLen || len < kSmallestBootLen || byteAt(buffer, 7) != Status)
        return kReject;
    // LEN counts everything after itself, so the packet is LEN plus 7 bytes: LEN 4, the smallest
    // accepted, gives an 11-byte status.
    return len + 7;
}

int QvxProtocol2::txRxBootPacket(QByteArray &packet, QByteArray *reply, uchar *error)
{
    QList<Answer> answers;
    const int result = askPacket(bootFraming(), packet, &answers);
    if (result != COMM_OK)
        return result;
    // On COMM_OK the single reply is taken and unstuffed first. This way the error byte at 8 and
    // the values from offset 9 are read at their plain offsets.
    QByteArray received = answers.first().packet;
    removeStuffing(received);
    if (error)
        *error = byteAt(received, 8);
    if (reply)
        *reply = received;
    return COMM_OK;
}

int QvxProtocol2::bootTransaction(uchar id, uchar instruction, const QByteArray &params, QByteArray *reply,
                                  uchar *error)
{
    QByteArray packet = bootPacket(id, instruction, params);
    // txRxBootPacket seals the packet (stuffing, size check, CRC), so it is passed in before CRC.
    return txRxBootPacket(packet, reply, error);
}

int QvxProtocol2::indexedBootTransaction(uchar id, uchar instruction, const QByteArray &params, quint16 *index,
                                         quint32 *total, uchar *error)
{
    QByteArray reply;
    const int result = bootTransaction(id, instruction, params, &reply, error);
    // The reply values are read only on success. On failure, index and total keep whatever the
    // caller put there.
    if (result == COMM_OK)
        readIndexAndTotal(reply, index, total);
    return result;
}

int QvxProtocol2::bootCommand06(uchar id, uchar *error)
{
    return bootTransaction(id, BootReset, {}, nullptr, error);
}

int QvxProtocol2::bootCommandF8(uchar id, uchar *error)
{
    return bootTransaction(id, BootRestart, {}, nullptr, error);
}

int QvxProtocol2::bootCommandF8(uchar id, quint32 value, uchar *error)
{
    QByteArray params;
    // The four parameter bytes are the value, low word first.
    appendWord32(params, value);
    return bootTransaction(id, BootRestart, params, nullptr, error);
}

int QvxProtocol2::bootCommandF1(uchar id, uchar *value, uchar *error)
{
    QByteArray reply;
    const int result = bootTransaction(id, BootF1, {}, &reply, error);
    // One value byte at 9 plus the CRC needs at least 12 bytes.
    if (result == COMM_OK && value && reply.size() >= kValues + 1 + 2)
        *value = byteAt(reply, kValues);
    return result;
}

int QvxProtocol2::bootCommandFA(uchar id, quint32 a, quint16 b, quint16 *value, uchar *error)
{
    QByteArray params;
    appendWord32(params, a);
    packet::appendWord16(params, b);
    // Only the 16-bit field at 9 is read, into value. The 32-bit total slot is not asked for.
    return indexedBootTransaction(id, BootFA, params, value, nullptr, error);
}

int QvxProtocol2::bootCommandFA(uchar id, quint32 a, quint32 b, quint16 c, quint16 *value, uchar *error)
{
    QByteArray params;
    appendWord32(params, a);
    appendWord32(params, b);
    packet::appendWord16(params, c);
    return indexedBootTransaction(id, BootFA, params, value, nullptr, error);
}

int QvxProtocol2::bootReadF7(uchar id, uchar mode, quint32 size, quint16 *index, quint32 *total, uchar *error)
{
    QByteArray params;
    packet::appendByte(params, mode);
    // Parameters: one mode byte, then the size as four bytes.
    appendWord32(params, size);
    return indexedBootTransaction(id, BootTransfer, params, index, total, error);
}

int QvxProtocol2::bootReadF7(uchar id, uchar mode, quint32 a, quint32 b, quint16 *index, quint32 *total,
                             uchar *error)
{
    QByteArray params;
    packet::appendByte(params, mode);
    appendWord32(params, a);
    appendWord32(params, b);
    return indexedBootTransaction(id, BootTransfer, params, index, total, error);
}

int QvxProtocol2::bootWriteF7(uchar id, uchar mode, quint16 index, quint16 length, const uchar *data,
                              quint16 *replyIndex, quint32 *total, uchar *error)
{
    QByteArray params;
    // Room for the mode byte, the two index bytes and the data.
    params.reserve(3 + length);
    packet::appendByte(params, mode);
    packet::appendWord16(params, index);
    // With zero length or null data, only mode and index are sent.
    if (length > 0 && data)
        params.append(reinterpret_cast<const char *>(data), length);
    return indexedBootTransaction(id, BootTransfer, params, replyIndex, total, error);
}

int QvxProtocol2::commandF9(uchar id, uchar *error)
{
    // A standard-header packet goes through the ordinary reply wait, not bootFraming. The reply is
    // discarded; only the result and the error byte reach the caller.
    QByteArray packet = instructionPacket(id, InstructionF9);
    QByteArray reply;
    return txRxPacket(packet, &reply, error, false);
}
