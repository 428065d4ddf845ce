// The way back of a failed servo update: what the update changed on the
// servo (its rate, its protocol) and in front of it (the board's relay, the
// master's rate) is set back wherever the servo's application answers, and
// where it cannot be found the failure says where it may answer.
//
// A reply that was lost or damaged does not say that its request was not
// carried out: the trail of an update counts every write and restart that
// left as possibly done, so the servo is looked for at every rate it may run
// at. It is looked for by pings only; nothing is written to a servo that
// answered none, since it may wait in its bootloader, where a stray packet
// could be taken for part of a transfer.
#include "fw/QvxFirmware.h"

#include "comm/CommResult.h"
#include "comm/QvxProtocol.h"
#include "device/BaseConstants.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"

namespace {

// "57600 bit/s", or "57600 or 1000000 bit/s".
QString ratesText(const QList<int> &rates)
{
    QStringList numbers;
    for (const int rate : rates)
        numbers << QString::number(rate);
    return numbers.join(QStringLiteral(" or ")) + QStringLiteral(" bit/s");
}

} // namespace

bool QvxFirmware::mayHaveActed(int result)
{
    return result == COMM_RX_TIMEOUT || result == COMM_RX_CORRUPT;
}

bool QvxFirmware::failBack(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, const QString &logText,
                           const QString &text)
{
    if (!logText.isEmpty())
        emit logMessage(logText);
    // A line that went away takes the way back with it: nothing can reach the servo.
    const bool lineGone = serial_port->isOpen() && portLost();
    const QString where = lineGone ? whereItMayBe(param, way, trail) : wayBack(param, way, trail);
    return failUpdate({}, where.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, where));
}

QString QvxFirmware::wayBack(const UpdateParam &param, const ServoWay &way, ServoTrail &trail)
{
    const bool overBoard = way.overBoard && boardModel != 0;
    // Wherever the servo is left, the board in front relays at its rate, where
    // its other servos answer: the failure says where the servo is.
    const auto leftWhere = [&] {
        if (overBoard)
            reachServoAt(param, way, trail, param.baudrate);
        return whereItMayBe(param, way, trail);
    };
    if (trail.inBootloader)
        return leftWhere();
    const bool untouched = trail.rates == QList<int>{param.baudrate} && !trail.protocolTouched && !trail.boardTouched
                           && !trail.masterTouched && !trail.restarted;
    if (untouched)
        return {};
    const QString toldProtocol = way.registerCodes1 ? kProtocolVersion1 : kProtocolVersion2;
    QList<int> rates = trail.rates;
    if (!rates.contains(param.baudrate))
        rates.append(param.baudrate);
    int foundAt = 0;
    QString speaks;
    for (const int rate : rates) {
        if (!reachServoAt(param, way, trail, rate))
            continue;
        // Away from its rate it speaks what the update told it; at its rate
        // it may still speak its own protocol.
        QStringList protocols{toldProtocol};
        if (rate == param.baudrate && way.protocol == kProtocolVersion1 && toldProtocol != kProtocolVersion1)
            protocols << kProtocolVersion1;
        for (const QString &protocol : protocols) {
            if (answersLookTwice(param.id, protocol)) {
                foundAt = rate;
                speaks = protocol;
                break;
            }
        }
        if (foundAt == 0 && rate == param.baudrate && way.protocol == kModbusProtocolName && modbusAnswers(param)) {
            foundAt = rate;
            speaks = kModbusProtocolName;
        }
        if (foundAt != 0)
            break;
    }
    if (foundAt == 0)
        return leftWhere();

    // Where it answers: its rate, then the master's, as after a transfer.
    trail.isAt(foundAt);
    const bool movedBack = foundAt != param.baudrate;
    if (movedBack && !putBackRate(param, way, trail, foundAt, speaks)) {
        emit logMessage(way.tag + QStringLiteral(": put back baudrate fail"));
        trail.mayBeAt(param.baudrate);
        trail.mayBeAt(foundAt);
        return leftWhere();
    }
    trail.isAt(param.baudrate);
    if (trail.masterTouched)
        putBackMaster(param, way, trail);
    // At its rate (the board in front relaying at it again): its own
    // protocol, and a ping in it.
    if (!reachServoAt(param, way, trail, param.baudrate))
        return whereItMayBe(param, way, trail);
    if (speaks == kProtocolVersion2 && way.protocol != kProtocolVersion2 && way.protocolTypeValue != 0) {
        setProtocolVersion(kProtocolVersion2);
        if (!writeByte(param.id, way.protocolTypeAddress, way.protocolTypeValue))
            emit logMessage(way.tag + QStringLiteral(": put back protocol version fail"));
    }
    // Found at its rate in its own protocol as it was set back, it needs no
    // other ping.
    const bool back = (movedBack && speaks == way.protocol)
                      || (way.protocol == kModbusProtocolName ? modbusAnswers(param)
                                                              : answersLookTwice(param.id, way.protocol));
    if (!back) {
        trail.rates = {param.baudrate};
        trail.mayBeAt(foundAt);
        return leftWhere();
    }
    trail.protocolTouched = false;
    return trail.masterTouched ? masterMayBe(param) : QString();
}

bool QvxFirmware::putBackRate(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, int foundAt,
                              const QString &protocol)
{
    const uchar value = way.homeRateValue >= 0 ? uchar(way.homeRateValue)
                        : way.registerCodes1   ? kBaudRateByRegister1.key(param.baudrate, 0)
                                               : kRegisterByBaudRate2.value(param.baudrate, 0);
    // A write whose reply was lost may have been carried out, and a servo
    // that took it hears only its own rate: it is looked for there before the
    // write is asked once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!reachServoAt(param, way, trail, foundAt))
            return false;
        setProtocolVersion(protocol);
        uchar error = 0;
        const int written = qvx_protocol->writeTxRx(param.id, param.baudRateAddress, 1, &value, &error);
        if (reachServoAt(param, way, trail, param.baudrate) && answersLookTwice(param.id, protocol))
            return true;
        if (!mayHaveActed(written))
            return false;
    }
    return false;
}

bool QvxFirmware::reachServoAt(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, int rate)
{
    if (!way.overBoard || boardModel == 0)
        return openPortAt(param.portName, rate);
    if (!openServoBus(param.portName, rate))
        return false;
    return trail.relay() == rate || setRelay(way, trail, rate);
}

bool QvxFirmware::setRelay(const ServoWay &way, ServoTrail &trail, int rate)
{
    // The board answers at its own rate whatever it relays at.
    setProtocolVersion(kProtocolVersion2);
    trail.boardTouched = true;
    trail.relayMayBeAt(rate);
    const uchar value = kRegisterByBaudRate2.value(rate, 0);
    int result = COMM_RX_TIMEOUT;
    for (int attempt = 0; attempt < 2 && mayHaveActed(result); ++attempt) {
        uchar error = 0;
        result = qvx_protocol->writeTxRx(kBoardId, boardBaudRegister(), 1, &value, &error);
    }
    if (result == COMM_OK) {
        trail.relayIsAt(rate);
        return true;
    }
    // Neither reply came: what the register holds tells whether it was written.
    uchar held = 0;
    if (mayHaveActed(result) && readByteRetried(kBoardId, boardBaudRegister(), &held)
        && kBaudRateByRegister2.contains(held)) {
        trail.relayIsAt(kBaudRateByRegister2.value(held));
        if (trail.relay() == rate)
            return true;
    }
    emit logMessage(way.tag + QStringLiteral(": put back board baudrate fail"));
    return false;
}

QvxFirmware::LookWindow::LookWindow(QvxFirmware &firmware)
    : firmware_(firmware)
    , latency_(firmware.line().extraLatency())
{
    firmware_.line().setExtraLatency(firmware_.lookLatencyMs);
}

QvxFirmware::LookWindow::~LookWindow()
{
    firmware_.line().setExtraLatency(latency_);
}

bool QvxFirmware::answersLook(uchar id, const QString &protocol)
{
    setProtocolVersion(protocol);
    const LookWindow look(*this);
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0;
    return qvx_protocol->ping(id, &model, &firmware, &error) == COMM_OK;
}

bool QvxFirmware::answersLookTwice(uchar id, const QString &protocol)
{
    return answersLook(id, protocol) || answersLook(id, protocol);
}

bool QvxFirmware::putBackMaster(const UpdateParam &param, const ServoWay &way, ServoTrail &trail)
{
    const auto master = static_cast<uchar>(param.masterId & 0xFF);
    const uchar value = kRegisterByBaudRate2.value(param.baudrate, 0);
    // Where the update left it first.
    for (const int rate : {kFlashBaud, param.baudrate}) {
        if (!reachServoAt(param, way, trail, rate) || !answersLook(master, kProtocolVersion2))
            continue;
        uchar error = 0;
        if (sysWriteValue(master, static_cast<ushort>(param.masterBaudAddressB), 1, value, &error) != COMM_OK
            || !writeByte(master, static_cast<ushort>(param.masterBaudAddressA), value)) {
            emit logMessage(way.tag + QStringLiteral(": put back master baudrate fail"));
            return false;
        }
        trail.masterTouched = false;
        return true;
    }
    return false;
}

QString QvxFirmware::whereItMayBe(const UpdateParam &param, const ServoWay &way, const ServoTrail &trail) const
{
    const QString id = QString::number(param.id);
    const QString bootloader = tr("at %1 bit/s").arg(kFlashBaud);
    QString where;
    if (trail.inBootloader) {
        where = tr("ID %1 waits in its bootloader %2").arg(id, bootloader);
    } else {
        // Its rate is where the console looks: named only when it is all there is.
        QList<int> rates = trail.rates;
        if (rates.size() > 1)
            rates.removeAll(param.baudrate);
        if (!rates.isEmpty()) {
            const bool away = rates != QList<int>{param.baudrate} || trail.protocolTouched;
            const QString protocol =
                away ? (way.registerCodes1 ? kProtocolVersion1 : kProtocolVersion2) : way.protocol;
            where = tr("ID %1 may now answer at %2, protocol %3").arg(id, ratesText(rates), protocol);
            if (trail.restarted)
                where += tr(", or wait in its bootloader %1").arg(bootloader);
        }
    }
    // The other servos behind a board answer where it relays, and so does
    // this one once the relay is set to its rate.
    if (!where.isEmpty() && way.overBoard && boardModel != 0 && !trail.relayRates.isEmpty()) {
        const QString relay = trail.relay() != 0 ? tr("; the board at ID %1 relays at %2")
                                                 : tr("; the board at ID %1 may relay at %2");
        where += relay.arg(kBoardId).arg(ratesText(trail.relayRates));
    }
    if (trail.masterTouched && !trail.inBootloader)
        where += (where.isEmpty() ? QString() : QStringLiteral("; ")) + masterMayBe(param);
    return where;
}

QString QvxFirmware::masterMayBe(const UpdateParam &param) const
{
    return tr("its master at ID %1 may answer at %2")
        .arg(QString::number(param.masterId & 0xFF), ratesText({kFlashBaud}));
}
