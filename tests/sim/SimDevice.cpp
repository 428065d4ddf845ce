/*
 * Builds simulated servos and carries out what happens to their control table. The builders lay
 * out the model number, firmware and ID bytes. A write keeps the id and protocol fields in step
 * with the bytes it touches, and a factory reset copies the initial table back. advance moves a
 * servo's present position in bus time, and each reply passes through the device's faults before
 * it goes on the line. setInitial writes both table and initialTable, while write changes only
 * table.
 */
#include "tests/sim/SimDevice.h"

#include "tests/sim/SimPackets.h"

#include <QMap>

#include <cmath>
#include <iterator>

namespace sim {

namespace {
// Little-endian with the low byte first: 1020 (0x03FC) gives FC 03. Bits above the low 16 are
// dropped.
QByteArray word16(int value)
{
    QByteArray b;
    b += static_cast<char>(value & 0xFF);
    b += static_cast<char>((value >> 8) & 0xFF);
    return b;
}
} // namespace

namespace {
Device byCode(Protocol protocol, quint8 id, quint16 modelNumber, quint8 firmware, int tableSize, int firmwareAddress,
              int idAddress)
{
    Device d;
    d.id = id;
    d.protocol = protocol;
    d.modelNumber = modelNumber;
    d.firmware = firmware;
    // The table is always big enough to hold the firmware and ID bytes, even when tableSize is
    // smaller: tableSize 4 with the ID at 7 gives 8 bytes.
    d.table = QByteArray(qMax(tableSize, qMax(firmwareAddress, idAddress) + 1), '\0');
    // initialTable needs its full size before setInitial runs, because setInitial checks the range
    // against table and then replaces the same range in both.
    d.initialTable = d.table;
    d.idAddress = idAddress;
    d.firmwareAddress = firmwareAddress;
    d.setInitial(0, word16(modelNumber));
    d.setInitial(firmwareAddress, QByteArray(1, static_cast<char>(firmware)));
    d.setInitial(idAddress, QByteArray(1, static_cast<char>(id)));
    return d;
}
} // namespace

// Damaged flips bits of the last byte by XOR with 0x5A, and an empty input stays empty. Cut keeps
// the first half rounded down, so 11 bytes leave 5.
QByteArray spoiled(const QByteArray &bytes, Spoil spoil)
{
    switch (spoil) {
    case Spoil::Lost:
        return {};
    case Spoil::Damaged: {
        QByteArray damaged = bytes;
        if (!damaged.isEmpty())
            damaged[damaged.size() - 1] = static_cast<char>(damaged.at(damaged.size() - 1) ^ 0x5A);
        return damaged;
    }
    case Spoil::Cut:
        return bytes.left(bytes.size() / 2);
    }
    // Reached only for a value outside the three enumerators.
    return bytes;
}

Device Device::protocol2(quint8 id, quint16 modelNumber, quint8 firmware, int tableSize)
{
    return byCode(Protocol::V2, id, modelNumber, firmware, tableSize, 6, 7);
}

Device Device::protocol1(quint8 id, quint16 modelNumber, quint8 firmware, int tableSize)
{
    return byCode(Protocol::V1, id, modelNumber, firmware, tableSize, 2, 3);
}

Device Device::modbus(quint8 id, quint16 modelNumber, quint8 firmware, int tableSize)
{
    return byCode(Protocol::Modbus, id, modelNumber, firmware, tableSize, 6, 7);
}

// A range outside the table is ignored silently, and neither table changes.
void Device::setInitial(int address, const QByteArray &bytes)
{
    if (!holds(address, static_cast<int>(bytes.size())))
        return;
    table.replace(address, bytes.size(), bytes);
    initialTable.replace(address, bytes.size(), bytes);
}

bool Device::holds(int address, int length) const
{
    // An empty range ending exactly at the table's end counts as held.
    return address >= 0 && length >= 0 && address + length <= table.size();
}

bool Device::write(int address, const QByteArray &bytes)
{
    if (!holds(address, static_cast<int>(bytes.size())))
        return false;
    table.replace(address, bytes.size(), bytes);
    // Because holds passed, address is at least 0, so an idAddress of -1 never matches here.
    if (idAddress >= address && idAddress < address + bytes.size())
        id = static_cast<quint8>(table.at(idAddress));
    // Any value other than 1, 2 or 10 is still stored but leaves the protocol as it was.
    if (protocolTypeAddress >= address && protocolTypeAddress < address + bytes.size()) {
        const auto type = static_cast<quint8>(table.at(protocolTypeAddress));
        if (type == 1 || type == 2)
            protocol = type == 1 ? Protocol::V1 : Protocol::V2;
        else if (type == 10)
            protocol = Protocol::Modbus;
    }
    return true;
}

void Device::restoreFactory(bool keepBaud)
{
    // The ID survives a factory reset, so the device stays reachable; so does
    // the firmware version, which no reset takes back.
    const bool baudKept = keepBaud && holds(baudRegisterAddress, 1);
    // Read before the table is replaced, since the copy below overwrites it.
    const char baud = baudKept ? table.at(baudRegisterAddress) : '\0';
    table = initialTable;
    if (baudKept)
        table[baudRegisterAddress] = baud;
    if (idAddress >= 0 && idAddress < table.size())
        table[idAddress] = static_cast<char>(id);
    if (firmwareAddress >= 0 && firmwareAddress < table.size())
        table[firmwareAddress] = static_cast<char>(firmware);
    // A pending registered write is dropped, so a later ACTION finds nothing to carry out.
    registered = false;
    ++factoryResets;
}

namespace {
// Little-endian, read from the highest byte down: bytes 00 10 give 0x1000 = 4096. Callers check
// the range with holds first.
qint64 readValue(const QByteArray &table, int address, int width)
{
    qint64 v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<quint8>(table.at(address + i));
    return v;
}

// A raw value as a signed number: sign and magnitude from `direction` up, else
// two's complement of its width.
double signedValue(qint64 raw, int width, int direction)
{
    if (direction > 0)
        return raw >= direction ? -double(raw - direction) : double(raw);
    // With width 2, half is 32768, so a raw value of 65535 gives -1. In sign and magnitude with
    // direction 1024, a raw value of 1030 gives -6.
    const qint64 half = qint64(1) << (8 * width - 1);
    return raw >= half ? double(raw - 2 * half) : double(raw);
}

// The inverse of signedValue, truncating toward zero. With direction 1024, -200 gives 1224. With
// direction 0 a negative value stays negative, and its low bytes as written form its two's
// complement.
qint64 rawValue(double value, int direction)
{
    const auto v = static_cast<qint64>(value);
    if (direction > 0 && v < 0)
        return direction - v;
    return v;
}
} // namespace

void Device::advance(qint64 nowMs)
{
    Motion &m = motion;
    if (!m.enabled || !holds(m.presentAddress, m.positionWidth))
        return;
    // On the first call the position is taken from the present bytes and seconds is 0, so nothing
    // moves yet.
    if (m.lastMs < 0)
        m.position = signedValue(readValue(table, m.presentAddress, m.positionWidth), m.positionWidth, 0);
    // With timeScale 10, 100 ms of bus time counts as 1 s of motion.
    const double seconds = m.lastMs < 0 ? 0 : double(nowMs - m.lastMs) * m.timeScale / 1000.0;
    m.lastMs = nowMs;
    // A torque address of -1 means always on. An address set but outside the table means off.
    const bool torque = m.torqueAddress < 0 || (holds(m.torqueAddress, 1) && table.at(m.torqueAddress) != 0);
    const double drive = holds(m.driveAddress, m.driveWidth)
                             ? signedValue(readValue(table, m.driveAddress, m.driveWidth), m.driveWidth, m.driveDirection)
                             : 0;
    double direction = 0;
    // A drive value takes precedence over the goal position.
    if (torque && drive != 0) {
        direction = drive > 0 ? 1 : -1;
        m.position += direction * m.unitsPerSecond * seconds;
        if (m.wrap > 0) {
            // With wrap 4096, a position of -10 gives -10 from fmod and then 4086.
            m.position = std::fmod(m.position, double(m.wrap));
            if (m.position < 0)
                m.position += m.wrap;
        }
    } else if (torque && holds(m.goalAddress, m.positionWidth)) {
        const double goal = signedValue(readValue(table, m.goalAddress, m.positionWidth), m.positionWidth, 0);
        const double step = m.unitsPerSecond * seconds;
        // Within one step the servo lands exactly on the goal. The direction is 0 only when it was
        // already there, so the present velocity reads 0.
        if (std::abs(goal - m.position) <= step) {
            direction = goal == m.position ? 0 : (goal > m.position ? 1 : -1);
            m.position = goal;
        } else {
            direction = goal > m.position ? 1 : -1;
            m.position += direction * step;
        }
    }
    // Rounded to the nearest unit and written over the low positionWidth bytes, little-endian.
    const qint64 at = static_cast<qint64>(std::llround(m.position));
    for (int i = 0; i < m.positionWidth; ++i)
        table[m.presentAddress + i] = static_cast<char>((at >> (8 * i)) & 0xFF);
    if (holds(m.velocityAddress, m.velocityWidth)) {
        // runningVelocity times the direction: negative when moving backward, 0 when still.
        const qint64 v = rawValue(direction * m.runningVelocity, m.velocityDirection);
        for (int i = 0; i < m.velocityWidth; ++i)
            table[m.velocityAddress + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

bool Device::refuses() const
{
    // In 2.0 the top bit alone does not refuse: 0x80 does not, but 0x81 does. Any other protocol
    // refuses on any nonzero error.
    return protocol == Protocol::V2 ? (faults.error & 0x7F) != 0 : faults.error != 0;
}

int Device::rateOfBaudRegister(quint8 value) const
{
    static const QMap<quint8, int> rates1{{207, 9600},   {34, 57600},   {16, 115200},
                                          {1, 1000000}, {0, 2000000}, {252, 3000000}};
    static const int rates2[] = {9600, 57600, 115200, 1000000, 2000000, 3000000, 4000000, 4500000, 6000000, 10500000};
    if (protocol == Protocol::V1)
        return rates1.value(value, 0);
    // Protocols other than 1.0 index the list by value, so 0 to 9 give a rate and anything else
    // gives 0.
    return value < std::size(rates2) ? rates2[value] : 0;
}

void Device::followBaudRegister()
{
    if (!holds(baudRegisterAddress, 1))
        return;
    const int rate = rateOfBaudRegister(static_cast<quint8>(table.at(baudRegisterAddress)));
    // A value naming no rate leaves the held rate as it was.
    if (rate > 0)
        baudRate = rate;
}

void Device::restarted()
{
    if (!factoryRateAfterRestart || !holds(baudRegisterAddress, 1))
        return;
    // The factory byte comes back first, so followBaudRegister then holds the device to the
    // factory rate.
    table[baudRegisterAddress] = initialTable.at(baudRegisterAddress);
    followBaudRegister();
}

Reply Device::status(quint8 error, const QByteArray &params) const
{
    // A fault error overrides the error the caller passes in.
    const quint8 e = faults.error != 0 ? faults.error : error;
    const QByteArray p = faults.omitData ? QByteArray() : params;
    return withFaults(protocol == Protocol::V2 ? status2(id, e, p) : packet1(id, e, p));
}

Reply Device::withFaults(QByteArray packet) const
{
    // A muted device returns an empty reply without counting down.
    if (faults.mute())
        return {};
    // When this reaches 0, mute() is true from the next reply on.
    if (faults.answersLeft > 0)
        --faults.answersLeft;
    if (faults.corruptChecksum)
        packet = spoiled(packet, Spoil::Damaged);
    // Truncation comes after the checksum damage, so the damaged last byte may be cut away. A
    // truncateTo of -1, or one at or beyond the size, keeps the whole packet.
    if (faults.truncateTo >= 0 && faults.truncateTo < packet.size())
        packet.truncate(faults.truncateTo);
    // The noise is prepended after truncation and is never cut. A reply counts as apart only when
    // it also has a delay.
    return {faults.noise + packet, faults.delayMs, faults.byteGapMs, faults.delayApart && faults.delayMs > 0};
}

} // namespace sim
