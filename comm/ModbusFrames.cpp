#include "comm/ModbusFrames.h"

#include "comm/PacketBytes.h"

using packet::byteAt;

namespace {

// An exception answer: address, function | 0x80, code, CRC.
constexpr qsizetype kExceptionSize = 5;
constexpr quint8 kExceptionBit = 0x80;
// Address, function and byte count of a read's answer; its CRC.
constexpr qsizetype kReadHead = 3;
constexpr qsizetype kCrcSize = 2;
// A write's answer: address, function, the register and the value (or count) it echoes, CRC.
constexpr qsizetype kWriteAnswerSize = 8;
// A listener sizes a frame of at least this many bytes.
constexpr qsizetype kListenerShortest = 7;
// The server addresses that answer: 0 is the broadcast, which none answers,
// and the addresses above these are reserved.
constexpr quint8 kLowestServer = 1;
constexpr quint8 kHighestServer = 247;

quint16 crcStep(quint16 crc, char byte)
{
    crc ^= static_cast<quint8>(byte);
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xA001) : static_cast<quint16>(crc >> 1);
    return crc;
}

bool crcHolds(const QByteArray &bytes, qsizetype size)
{
    const quint16 crc = modbusCrc16(bytes.constData(), size - kCrcSize);
    return byteAt(bytes, size - 2) == (crc & 0xFF) && byteAt(bytes, size - 1) == (crc >> 8);
}

// The size an answer's function code gives it, once the bytes that tell it
// have arrived: 0 while they have not, -1 where the front byte begins no
// answer this client awaits: no server answers from its address, or its
// function is none the client asks (a noise byte before an answer reads as
// an address, and the answer's address as a function).
qsizetype answerSize(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return 0;
    if (byteAt(bytes, 0) < kLowestServer || byteAt(bytes, 0) > kHighestServer)
        return -1;
    if (bytes.size() < 2)
        return 0;
    const quint8 function = byteAt(bytes, 1);
    switch (function & ~kExceptionBit) {
    case 3: // holding registers: a byte count
        if (function & kExceptionBit)
            return kExceptionSize;
        return bytes.size() < kReadHead ? 0 : kReadHead + byteAt(bytes, 2) + kCrcSize;
    case 6: // single and multiple writes: an echo of what was written
    case 16:
        return (function & kExceptionBit) ? kExceptionSize : kWriteAnswerSize;
    default:
        return -1;
    }
}

ModbusFront answerAtFront(const QByteArray &bytes)
{
    const qsizetype size = answerSize(bytes);
    if (size < 0)
        return {ModbusFront::None, 0};
    if (size == 0 || bytes.size() < size)
        return {ModbusFront::Incomplete, size};
    return {crcHolds(bytes, size) ? ModbusFront::Whole : ModbusFront::Damaged, size};
}

ModbusFront listenedAtFront(const QByteArray &bytes)
{
    if (bytes.size() < kListenerShortest)
        return {ModbusFront::Incomplete, 0};
    // The CRC of bytes 0 to k grows with k, so one pass finds the first end.
    quint16 crc = 0xFFFF;
    for (qsizetype k = 0; k + 2 < bytes.size(); ++k) {
        crc = crcStep(crc, bytes.at(k));
        if (k >= 2 && crc == (byteAt(bytes, k + 2) << 8 | byteAt(bytes, k + 1)))
            return {ModbusFront::Whole, k + 3};
    }
    return {ModbusFront::None, 0};
}

} // namespace

quint16 modbusCrc16(const char *data, qsizetype size)
{
    quint16 crc = 0xFFFF;
    for (qsizetype i = 0; i < size; ++i)
        crc = crcStep(crc, data[i]);
    return crc;
}

ModbusFront modbusFrameAtFront(const QByteArray &bytes, ModbusSizing sizing)
{
    return sizing == ModbusSizing::Answer ? answerAtFront(bytes) : listenedAtFront(bytes);
}

ModbusCut cutModbusFrames(QByteArray *buffer)
{
    ModbusCut cut;
    while (buffer->size() >= kListenerShortest) {
        const ModbusFront front = modbusFrameAtFront(*buffer, ModbusSizing::Listener);
        if (front.kind != ModbusFront::Whole) {
            if (buffer->size() > kModbusUnframedKeep)
                buffer->remove(0, buffer->size() - kModbusUnframedKeep);
            cut.unframed = true;
            break;
        }
        cut.frames.append(buffer->left(front.size));
        buffer->remove(0, front.size);
    }
    return cut;
}
