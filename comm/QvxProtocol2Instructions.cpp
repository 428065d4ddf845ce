// Protocol 2.0: the single-device instructions.
#include "comm/QvxProtocol2.h"

#include "comm/CommResult.h"
#include "comm/PacketBytes.h"

#include <cstring>

using packet::byteAt;
using packet::word16At;

namespace {

constexpr qsizetype kStatusData = 9;   // reply parameters start here

// Builds the four bytes that READ and the dump share: the address word, then the count word, each
// written by packet::appendWord16.
QByteArray addressAndLength(ushort address, ushort length)
{
    QByteArray params;
    packet::appendWord16(params, address);
    packet::appendWord16(params, length);
    return params;
}

// CLEAR sub-command 1 and the multi-turn clear carry this magic.
const QByteArray kClearMagic = QByteArrayLiteral("QVX\"");
const QByteArray kErrorClearMagic = QByteArrayLiteral("ERCL");
// In auxBackup and auxRestore this follows the sub-command byte (1 or 2).
const QByteArray kAuxMagic = QByteArrayLiteral("CTRL");

} // namespace

// On a matched reply, the model number comes from the two bytes at kStatusData and the firmware
// from the byte after them. A null output pointer is skipped. The status byte reaches error only
// when COMM_OK came with a reply.
int QvxProtocol2::ping(uchar id, ushort *model_number, uchar *firmware_version, uchar *error)
{
    QByteArray packet = instructionPacket(id, Ping);
    QByteArray reply;
    uchar status = 0;
    const int result = txRxPacket(packet, &reply, &status, false);
    if (result != COMM_OK || reply.isEmpty()) // a broadcast awaits no reply
        return result;
    // A shorter reply carries neither value; nothing is read beyond it.
    if (reply.size() >= kPingReply) {
        if (model_number)
            *model_number = static_cast<ushort>(word16At(reply, kStatusData));
        if (firmware_version)
            *firmware_version = byteAt(reply, kStatusData + 2);
    }
    if (error)
        *error = status;
    return COMM_OK;
}

// readSpan decides what goes on the wire (span.start and span.count). The first span.skip data
// bytes of the reply are passed over, so exactly `length` bytes land in data. The reply must be
// exactly span.count + 11 bytes: the 9 before kStatusData, the data, and 2 more. For example, a
// span of 4 needs a 15-byte reply.
int QvxProtocol2::readTxRx(uchar id, ushort address, ushort length, uchar *data, uchar *error)
{
    const ReadSpan span = readSpan(id, address, length);
    QByteArray packet = instructionPacket(id, Read, addressAndLength(ushort(span.start), ushort(span.count)));
    QByteArray reply;
    uchar status = 0;
    const int result = txRxPacket(packet, &reply, &status, false);
    if (result != COMM_OK || reply.isEmpty()) // a broadcast awaits no reply
        return result;
    // A refusal (shorter reply with an error number) leaves the data untouched.
    if (data && reply.size() == span.count + 11)
        std::memcpy(data, reply.constData() + kStatusData + span.skip, length);
    if (error)
        *error = status;
    return COMM_OK;
}

// Shared by WRITE, REG WRITE and SYSTEM WRITE. The parameters are the address word followed by the
// data. With length 0 only the address is sent and data may be null. error is handed to txRxPacket
// as its status pointer.
int QvxProtocol2::writeInstruction(uchar instruction, uchar id, ushort address, ushort length, const uchar *data,
                                   uchar *error)
{
    if (!data && length > 0)
        return COMM_TX_ERROR; // no bytes to write: nothing is sent
    QByteArray params;
    params.reserve(2 + length);
    packet::appendWord16(params, address);
    if (length > 0)
        params.append(reinterpret_cast<const char *>(data), length);
    QByteArray packet = instructionPacket(id, instruction, params);
    QByteArray reply;
    return txRxPacket(packet, &reply, error, false);
}

int QvxProtocol2::writeTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error)
{
    return writeInstruction(Write, id, address, length, data, error);
}

int QvxProtocol2::regWriteTxRx(uchar id, ushort address, ushort length, const uchar *data)
{
    // REG WRITE has no error parameter, so the status goes into this local and is dropped.
    uchar dropped = 0;
    return writeInstruction(RegWrite, id, address, length, data, &dropped);
}

int QvxProtocol2::sysWriteTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error)
{
    return writeInstruction(SystemWrite, id, address, length, data, error);
}

// ACTION is only sent: txPacket waits for no reply.
int QvxProtocol2::action(uchar id)
{
    QByteArray packet = instructionPacket(id, Action);
    return txPacket(packet);
}

// The status is reported as 0 unless the exchange gave COMM_OK, so a failed exchange never emits a
// status it did not receive. The result is both emitted and returned.
int QvxProtocol2::signalledCommand(QByteArray packet, uchar id, Completion completed)
{
    QByteArray reply;
    uchar error = 0; // written only when a reply was matched
    const int result = txRxPacket(packet, &reply, &error, false);
    emit(this->*completed)(result, id, result == COMM_OK ? error : 0);
    return result;
}

int QvxProtocol2::factoryReset(uchar id)
{
    return signalledCommand(instructionPacket(id, FactoryReset, QByteArray(1, '\x02')), id,
                            &QvxProtocol::resetCompleted);
}

int QvxProtocol2::reboot(uchar id)
{
    return signalledCommand(instructionPacket(id, Reboot), id, &QvxProtocol::rebootCompleted);
}

// The 2.0 engine sends nothing here and refuses the call.
int QvxProtocol2::digitalReset(uchar)
{
    return COMM_UNSUPPORTED;
}

// The sub-command byte is followed by kClearMagic for 1, kErrorClearMagic for 2, and four zero
// bytes for any other value.
int QvxProtocol2::clear(uchar id, uchar param)
{
    QByteArray params(1, static_cast<char>(param));
    if (param == 1)
        params += kClearMagic;
    else if (param == 2)
        params += kErrorClearMagic;
    else
        params += QByteArray(4, '\0');
    return signalledCommand(instructionPacket(id, Clear, params), id, &QvxProtocol::clearCompleted);
}

// Sent like clear(id, 1), with param appended as one more byte. Its completion goes out as
// multiturnClearCompleted.
int QvxProtocol2::multiturnClear(uchar id, uchar param)
{
    QByteArray params = QByteArray(1, '\x01') + kClearMagic;
    params += static_cast<char>(param);
    return signalledCommand(instructionPacket(id, Clear, params), id, &QvxProtocol::multiturnClearCompleted);
}

int QvxProtocol2::auxBackup(uchar id)
{
    return signalledCommand(instructionPacket(id, Aux, QByteArray(1, '\x01') + kAuxMagic), id,
                            &QvxProtocol::auxBackupCompleted);
}

int QvxProtocol2::auxRestore(uchar id)
{
    return signalledCommand(instructionPacket(id, Aux, QByteArray(1, '\x02') + kAuxMagic), id,
                            &QvxProtocol::auxRestoreCompleted);
}

// out may be null, in which case the reply goes to a local that is discarded. The reply buffer is
// cleared before sending, so no earlier content is carried over.
int QvxProtocol2::dumpReadData(uchar id, ushort address, ushort length, uchar type, QByteArray *out)
{
    QByteArray local;
    QByteArray *reply = out ? out : &local;
    reply->clear();
    // For example, address 0x0010 goes out as 0x8010, followed by the length word and then the
    // type byte.
    QByteArray params = addressAndLength(address | 0x8000, length); // bit 15 selects the dump
    params += static_cast<char>(type);
    QByteArray packet = instructionPacket(id, Read, params);
    // The dump has no way to pass an error byte on, so a refusal is not taken as
    // data: the wait goes on for a reply of the full size.
    QList<Awaited> awaited = awaitedWithWindows(packet);
    if (awaited.isEmpty())
        return txPacket(packet); // a broadcast: nothing answers it
    awaited.first().otherForm = {};
    // If sealing fails, that result is returned and no wait is begun.
    const int sealed = seal(packet);
    if (sealed != COMM_OK)
        return sealed;
    // The timeout is sized from the packet's length. No status pointer is passed, since the dump
    // reports only its result and bytes.
    return awaitReplyOf(Request{packet, awaited, packetTimeoutFor(int(packet.size()))}, reply, nullptr, false);
}
