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
    if (trail.inBootloader)
        return whereItMayBe(param, way, trail);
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
            if (answersLook(param.id, protocol)) {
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
        return whereItMayBe(param, way, trail);

    // Where it answers: its rate, then the master's, as after a transfer.
    if (foundAt != param.baudrate) {
        setProtocolVersion(speaks);
        const uchar value = way.homeRateValue >= 0 ? uchar(way.homeRateValue)
                            : way.registerCodes1   ? kBaudRateByRegister1.key(param.baudrate, 0)
                                                   : kRegisterByBaudRate2.value(param.baudrate, 0);
        if (!writeByte(param.id, param.baudRateAddress, value)) // the ping at its rate tells
            emit logMessage(way.tag + QStringLiteral(": put back baudrate fail"));
    }
    trail.rates = {param.baudrate};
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
    const bool back = way.protocol == kModbusProtocolName ? modbusAnswers(param) : answersLook(param.id, way.protocol);
    if (!back) {
        trail.rates = {param.baudrate};
        trail.mayBeAt(foundAt);
        return whereItMayBe(param, way, trail);
    }
    trail.protocolTouched = false;
    return trail.masterTouched ? masterMayBe(param) : QString();
}

bool QvxFirmware::reachServoAt(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, int rate)
{
    if (!way.overBoard || boardModel == 0)
        return openPortAt(param.portName, rate);
    if (!openServoBus(param.portName, rate))
        return false;
    if (trail.boardRelay == rate)
        return true;
    // The board answers at its own rate whatever it relays at.
    setProtocolVersion(kProtocolVersion2);
    trail.boardTouched = true;
    trail.boardRelay = 0;
    if (!writeByte(kBoardId, boardBaudRegister(), kRegisterByBaudRate2.value(rate, 0))) {
        emit logMessage(way.tag + QStringLiteral(": put back board baudrate fail"));
        return false;
    }
    trail.boardRelay = rate;
    return true;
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
    if (trail.inBootloader)
        return tr("ID %1 waits in its bootloader %2").arg(id, bootloader);
    QString where;
    // Its rate is where the console looks: named only when it is all there is.
    QList<int> rates = trail.rates;
    if (rates.size() > 1)
        rates.removeAll(param.baudrate);
    if (!rates.isEmpty()) {
        const bool away = rates != QList<int>{param.baudrate} || trail.protocolTouched;
        const QString protocol = away ? (way.registerCodes1 ? kProtocolVersion1 : kProtocolVersion2) : way.protocol;
        where = tr("ID %1 may now answer at %2, protocol %3").arg(id, ratesText(rates), protocol);
        if (trail.restarted)
            where += tr(", or wait in its bootloader %1").arg(bootloader);
    }
    if (trail.masterTouched)
        where += (where.isEmpty() ? QString() : QStringLiteral("; ")) + masterMayBe(param);
    return where;
}

QString QvxFirmware::masterMayBe(const UpdateParam &param) const
{
    return tr("its master at ID %1 may answer at %2")
        .arg(QString::number(param.masterId & 0xFF), ratesText({kFlashBaud}));
}
