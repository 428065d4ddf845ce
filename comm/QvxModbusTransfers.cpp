// The item and block transfers of the Modbus transport: control-table items of
// 1, 2 and 4 bytes on holding registers (byte address A lies in register
// A >> 1, the even address in the low byte), register blocks into rxBuffer and
// the chunked update and graph polls.
#include "comm/QvxModbus.h"

#include "comm/ModbusRtu.h"

namespace {

// Gives 0 for an index past the reply's values, so a short reply decodes as zeros rather than
// reading out of range; readWidth takes the high word of a 4-byte item through it.
quint16 registerAt(const QModbusDataUnit &unit, int index)
{
    return index < unit.valueCount() ? unit.value(index) : quint16(0); // a missing value counts as 0
}

// The count is narrowed to quint16; callers pass at most 125 registers.
QModbusDataUnit holding(int start, int count)
{
    return QModbusDataUnit(QModbusDataUnit::HoldingRegisters, start, static_cast<quint16>(count));
}

} // namespace

// --- item reads -----------------------------------------------------------------------

QvxModbus::Outcome QvxModbus::readWidth(uchar id, ushort address, int width, bool unsignedLog, quint32 *decoded,
                                        uchar *error)
{
    // A table byte lives in register address >> 1; for example, byte 11 is the high byte of
    // register 5.
    const int first = address >> 1;
    const Outcome out = exchange(id, holding(first, width == 4 ? 2 : 1), false, kItemTimeoutMs, error);
    *decoded = 0;
    if (!out.succeeded)
        return out;
    for (int i = 0; i < out.values.valueCount(); ++i)
        emit logMessage(QStringLiteral("Address: %1, Value: %2").arg(first + i).arg(out.values.value(i), 0, 16));
    const quint16 low = registerAt(out.values, 0);
    switch (width) {
    // For a 1-byte item an odd address takes the high byte: with register 0x1234, address 7 gives
    // 0x12 and address 6 gives 0x34.
    case 1:
        *decoded = (address & 1) ? low >> 8 : low & 0xFF;
        emit logMessage(QStringLiteral("%1 %2").arg(low).arg(*decoded));
        break;
    case 2:
        *decoded = low;
        emit logMessage(QString::number(*decoded));
        break;
    default:
        *decoded = low | quint32(registerAt(out.values, 1)) << 16;
        emit logMessage(unsignedLog ? QString::number(*decoded) : QString::number(static_cast<qint32>(*decoded)));
        break;
    }
    return out;
}

int QvxModbus::syncRead(uchar id, ushort address, int width, int *value, uchar *error)
{
    quint32 decoded = 0;
    const Outcome out = readWidth(id, address, width, false, &decoded, error);
    // *value is left untouched when no reply was waited for, for example without a link.
    if (out.waited && value)
        *value = static_cast<int>(decoded); // 0 unless the reply succeeded
    return out.result;
}

int QvxModbus::read1Byte(uchar id, ushort address, int *value, uchar *error)
{
    return syncRead(id, address, 1, value, error);
}

int QvxModbus::read2Byte(uchar id, ushort address, int *value, uchar *error)
{
    return syncRead(id, address, 2, value, error);
}

int QvxModbus::read4Byte(uchar id, ushort address, int *value, uchar *error)
{
    return syncRead(id, address, 4, value, error);
}

template <class T>
int QvxModbus::notifiedRead(uchar id, ushort address, int width,
                            void (QvxComm::*completed)(int, uchar, ushort, T, uchar))
{
    // Starts at 0 because exchange writes the error byte only after an exception answer.
    uchar error = 0;
    quint32 decoded = 0;
    const Outcome out = readWidth(id, address, width, true, &decoded, &error);
    // Without a link nothing was sent, so no completion signal is emitted.
    if (out.result != COMM_NOT_AVAILABLE)
        emit(this->*completed)(out.result, id, address, static_cast<T>(decoded), error);
    return out.result;
}

int QvxModbus::read1ByteTxRx(uchar id, ushort address, QString)
{
    return notifiedRead<uchar>(id, address, 1, &QvxComm::read1ByteCompleted);
}

int QvxModbus::read2ByteTxRx(uchar id, ushort address, QString)
{
    return notifiedRead<ushort>(id, address, 2, &QvxComm::read2ByteCompleted);
}

int QvxModbus::read4ByteTxRx(uchar id, ushort address, QString)
{
    return notifiedRead<uint>(id, address, 4, &QvxComm::read4ByteCompleted);
}

// --- item writes -----------------------------------------------------------------------

int QvxModbus::write1Byte(uchar id, ushort address, int value, uchar *error)
{
    // Read the register that holds the byte; any failure of this read ends the
    // write as COMM_RX_FAIL (a refused request as COMM_TX_FAIL). The other byte
    // is written back from it: like every read, its answer is its own, never
    // an earlier read's.
    const Outcome read = exchange(id, holding(address >> 1, 1), false, kItemTimeoutMs, error, Judge::Plain);
    // With Plain, any reply error gives COMM_RX_FAIL, so an exception answer cannot pass here as
    // COMM_OK and let an unread register be written back.
    if (read.result != COMM_OK)
        return read.result;
    if (read.values.valueCount() != 1) {
        emit logMessage(tr("Read error: COMM_RX_RAIL"));
        return COMM_RX_FAIL;
    }
    const quint16 old = read.values.value(0);
    const quint16 data = static_cast<quint8>(value);
    // The other byte is kept. For example, with old 0xABCD and value 0x12, address 5 gives 0x12CD
    // and address 4 gives 0xAB12.
    const quint16 changed = (address & 1) ? quint16(data << 8 | (old & 0x00FF)) : quint16((old & 0xFF00) | data);
    return writeValues(id, address, {changed}, error, kItemTimeoutMs);
}

int QvxModbus::write2Byte(uchar id, ushort address, int value, uchar *error)
{
    return writeRegister(id, address, value, error, kItemTimeoutMs);
}

int QvxModbus::write4Byte(uchar id, ushort address, int value, uchar *error)
{
    // The low word goes to the first register: -2 becomes bits 0xFFFFFFFE, sent as {0xFFFE,
    // 0xFFFF}.
    const auto bits = static_cast<quint32>(value);
    return writeValues(id, address, {quint16(bits & 0xFFFF), quint16(bits >> 16)}, error, kItemTimeoutMs);
}

template <class T>
int QvxModbus::notifiedWrite(uchar id, ushort address, T data, int (QvxModbus::*write)(uchar, ushort, int, uchar *),
                             void (QvxComm::*completed)(int, uchar, ushort, T, uchar))
{
    uchar error = 0;
    // Each write function widens the data to int; write4Byte casts it back to quint32, so a uint
    // keeps its bits.
    const int result = (this->*write)(id, address, static_cast<int>(data), &error);
    if (result != COMM_NOT_AVAILABLE)
        emit(this->*completed)(result, id, address, data, error);
    return result;
}

int QvxModbus::write1ByteTxRx(uchar id, ushort address, uchar data, QString)
{
    return notifiedWrite<uchar>(id, address, data, &QvxModbus::write1Byte, &QvxComm::write1ByteCompleted);
}

int QvxModbus::write2ByteTxRx(uchar id, ushort address, ushort data, QString)
{
    return notifiedWrite<ushort>(id, address, data, &QvxModbus::write2Byte, &QvxComm::write2ByteCompleted);
}

int QvxModbus::write4ByteTxRx(uchar id, ushort address, uint data, QString)
{
    return notifiedWrite<uint>(id, address, data, &QvxModbus::write4Byte, &QvxComm::write4ByteCompleted);
}

// --- register blocks and the polls -----------------------------------------------------

int QvxModbus::readRegisters(uchar id, ushort startRegister, ushort count, uchar *error)
{
    if (!hasLink())
        return COMM_NOT_AVAILABLE;
    // Refused before any traffic and before *error is touched.
    if (count > kMaxBlockRegisters)
        return COMM_UNSUPPORTED;
    if (error)
        *error = 0;
    emit updateTxStatus(true);
    // The time-out grows with the block: 125 registers wait 625 ms, while 4 registers would get 20
    // ms and are raised to 50.
    const Outcome out = exchange(id, holding(startRegister, count), false,
                                 qMax(kItemTimeoutMs, kBlockMsPerRegister * count), error);
    if (out.succeeded) {
        emit updateRxStatus(true);
        for (int i = 0; i < out.values.valueCount(); ++i) {
            const quint16 value = out.values.value(i);
            // Low byte first puts register n back as table bytes 2n and 2n+1.
            rxBuffer.append(static_cast<char>(value & 0xFF));
            rxBuffer.append(static_cast<char>(value >> 8));
        }
    }
    // Every waited reply ends with the receive status off, whether or not the true above was
    // emitted.
    if (out.waited)
        emit updateRxStatus(false);
    return out.result;
}

int QvxModbus::readRegisterRange(uchar id, ushort startRegister, int count, uchar *error)
{
    *error = 0;
    int left = count;
    int start = startRegister;
    while (left > 0) {
        // Chunks run in order: 300 registers from register 10 are read as 125 from 10, 125 from
        // 135 and 50 from 260.
        const int chunk = qMin(left, kMaxBlockRegisters);
        const int result = readRegisters(id, static_cast<ushort>(start), static_cast<ushort>(chunk), error);
        // Chunks that succeeded before the failing one stay in rxBuffer.
        if (result != COMM_OK || *error != 0)
            return result;
        start += chunk;
        left -= chunk;
    }
    return COMM_OK;
}

int QvxModbus::readUpdate(uchar id, ushort length)
{
    if (!hasLink())
        return COMM_NOT_AVAILABLE;
    // Every return below clears busy again.
    busy = true;
    rxBuffer.clear();
    measureUpdatePeriod();
    // Cleared before the reads so that only a write acknowledged during this series counts.
    writeSeen = false;
    uchar error = 0;
    const int result = readRegisterRange(id, 0, length >> 1, &error);
    if (result == COMM_OK && error == 0 && writeSeen) {
        // A write was acknowledged while the reads waited: this snapshot mixes
        // the table before and after it.
        busy = false;
        // The mixed snapshot is dropped without updateCompleted, so listeners keep their last
        // update.
        return COMM_UNSUPPORTED;
    }
    // Emitted on failure as well; the length is what rxBuffer holds, which may be a partial block.
    emit updateCompleted(result, id, static_cast<ushort>(rxBuffer.size()), rxBuffer, error,
                         engineClock->nowMs());
    busy = false;
    return result;
}

int QvxModbus::readGraph(uchar id, ushort address, ushort length)
{
    if (!hasLink())
        return COMM_NOT_AVAILABLE;
    busy = true;
    measureUpdatePeriod();
    rxBuffer.clear();
    uchar error = 0;
    // An odd address starts at its register, so the bytes begin at the even address below: address
    // 7 reads from register 3, bytes 6 and 7 onward.
    const int result = readRegisterRange(id, static_cast<ushort>(address >> 1), length >> 1, &error);
    // The signal carries the requested address even when the buffer starts one byte before it.
    emit graphReadCompleted(result, id, address, static_cast<ushort>(rxBuffer.size()), rxBuffer, error,
                            engineClock->nowMs());
    busy = false;
    return result;
}
