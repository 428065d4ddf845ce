// The update of a protocol 2.0 servo: prepared at its own rate (torque off,
// protocol type 2.0, 57600 bit/s on the servo, the board and the master in
// front of it), flashed at 57600, then set back to its rate and protocol.
#include "fw/QvxFirmware.h"

#include "comm/CommResult.h"
#include "comm/PortLine.h"
#include "comm/QvxModbus.h"
#include "comm/QvxProtocol.h"
#include "device/BaseConstants.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"

#include <memory>

namespace {

constexpr uchar kProtocolType2 = 2;
constexpr uchar kProtocolType1 = 1;
constexpr uchar kProtocolTypeModbus = 10;
const QString &kModbusText = kModbusProtocolName;

} // namespace

QString QvxFirmware::modbusWrite(const UpdateParam &param, ushort address, uchar value, bool *written)
{
    closePortLine(*serial_port);
    auto modbus = std::make_unique<QvxModbus>();
    modbus->replySlackMs = modbusReplySlackMs;
    if (!modbus->open(param.portName, linkBaud(param.baudrate))) {
        modbus->close();
        return tr("Port Open Failed");
    }
    *written = modbus->write1ByteTxRx(param.id, address, value, QString()) == COMM_OK;
    modbus->close();
    if (*written && !openServoBus(param.portName, param.baudrate))
        return tr("Port Open Failed");
    return {};
}

bool QvxFirmware::modbusAnswers(const UpdateParam &param)
{
    closePortLine(*serial_port);
    auto modbus = std::make_unique<QvxModbus>();
    modbus->replySlackMs = modbusReplySlackMs;
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0;
    const bool answered = modbus->open(param.portName, linkBaud(param.baudrate))
                          && modbus->ping(param.id, &model, &firmware, &error) == COMM_OK;
    modbus->close();
    return answered;
}

bool QvxFirmware::updateProtocol2(const QvxFirmware::UpdateParam &order, const Image &image)
{
    // Behind a board the servos run at the rate its relay register held as
    // the update found it, whatever rate the port runs at: that is the
    // servo's rate, before and after.
    UpdateParam param = order;
    if (boardModel != 0)
        param.baudrate = boardRelayBaud;
    const uchar id = param.id;
    const bool hasMaster = param.masterId != -1;
    const auto master = static_cast<uchar>(param.masterId & 0xFF);
    const bool viaBoard = boardModel != 0;
    const ushort boardRegister = boardBaudRegister();
    const uchar flashValue = kRegisterByBaudRate2.value(kFlashBaud);
    const QString torqueFail = QStringLiteral("Update[2]: torque off fail");
    ServoWay way;
    way.tag = QStringLiteral("Update[2]");
    way.overBoard = true;
    way.restart = &QvxProtocol::reboot;
    way.restartName = QStringLiteral("reboot");
    way.reset = &QvxProtocol::factoryReset;
    way.resetName = QStringLiteral("factory reset");
    way.checkFailure = tr("Bootloader Restart Failed");
    // Any other protocol text than these two is a servo that speaks 2.0.
    way.protocol = param.protocolVersion == kModbusText || param.protocolVersion == kProtocolVersion1
                       ? param.protocolVersion
                       : kProtocolVersion2;
    if (param.protocolVersion == kProtocolVersion1) {
        way.protocolTypeAddress = param.protocolTypeAddress;
        way.protocolTypeValue = kProtocolType1;
    } else if (param.protocolVersion == kModbusText) {
        way.protocolTypeAddress = param.modbusProtocolTypeAddress;
        way.protocolTypeValue = kProtocolTypeModbus;
    }
    // Where the servo is as the update begins: at its rate, the board in
    // front relaying at that rate (the port was opened through it so).
    ServoTrail trail;
    trail.rates = {param.baudrate};
    trail.relayIsAt(param.baudrate);
    const auto fail = [&](const QString &logText, const QString &text) {
        return failBack(param, way, trail, logText, text);
    };
    // A model without a protocol type item has both addresses 0; its address 0
    // holds the model number, which must not be overwritten.
    ushort protocolTypeAddress = param.protocolTypeAddress & 0xFF;
    if (protocolTypeAddress == 0)
        protocolTypeAddress = param.modbusProtocolTypeAddress & 0xFF;
    const bool hasProtocolType = protocolTypeAddress != 0;

    // Phase 1: at the servo's own rate. A board in front is always spoken to
    // at its own rate; the servo bus behind it follows its bus register.
    if (!openServoBus(param.portName, param.baudrate))
        return failUpdate({}, tr("Port Open Failed"));
    // Behind a board its own rate register too is read before anything is
    // changed: what it held is what it gets back.
    if (viaBoard && way.protocol == kProtocolVersion2) {
        setProtocolVersion(kProtocolVersion2);
        uchar held = 0;
        if (!readByteRetried(id, param.baudRateAddress, &held))
            return fail(QStringLiteral("Update[2]: read baudrate fail"), tr("QUORVEX Init Failed"));
        way.homeRateValue = held;
    }
    if (param.protocolVersion != kModbusText) {
        setProtocolVersion(param.protocolVersion == kProtocolVersion1 ? kProtocolVersion1 : kProtocolVersion2);
        if (!torqueOff(*this, param))
            return fail(torqueFail, tr("QUORVEX Init Failed"));
    } else if (param.torqueEnableAddress != -1) {
        bool written = false;
        const QString failure = modbusWrite(param, static_cast<ushort>(param.torqueEnableAddress), 0, &written);
        if (!failure.isEmpty())
            return fail(written ? QString() : torqueFail, failure);
        if (!written)
            return fail(torqueFail, tr("QUORVEX Init Failed"));
    }
    const QString protocolFail = QStringLiteral("Update[2]: change protocol version fail");
    const QString protocolTypeFailed = tr("Protocol Type Change Failed");
    if (param.protocolVersion == kModbusText && param.modbusProtocolTypeAddress != 0) {
        trail.protocolTouched = true;
        bool written = false;
        const QString failure = modbusWrite(param, param.modbusProtocolTypeAddress, kProtocolType2, &written);
        if (!failure.isEmpty() || !written)
            return fail(protocolFail, failure.isEmpty() ? protocolTypeFailed : failure);
    } else if (param.protocolVersion == kProtocolVersion1 && param.protocolTypeAddress != 0) {
        trail.protocolTouched = true;
        setProtocolVersion(kProtocolVersion1);
        if (!writeByte(id, param.protocolTypeAddress, kProtocolType2))
            return fail(protocolFail, protocolTypeFailed);
    }
    setProtocolVersion(kProtocolVersion2);
    uchar savedProtocolType = 0;
    if (hasProtocolType) {
        uchar error = 0;
        if (qvx_protocol->readTxRx(id, protocolTypeAddress, 1, &savedProtocolType, &error) != COMM_OK)
            return fail(QStringLiteral("Update[2]: read protocol version fail"), tr("Protocol Type Read Failed"));
        if (!writeByte(id, protocolTypeAddress, kProtocolType2))
            return fail(protocolFail, protocolTypeFailed);
    }
    trail.mayBeAt(kFlashBaud);
    if (!writeByteRetried(id, param.baudRateAddress, flashValue,
                          QStringLiteral("Update[2]: change baudrate fail #1-1")))
        return fail(QStringLiteral("Update[2]: change baudrate fail #1-2"), tr("QUORVEX Reboot Failed"));
    trail.isAt(kFlashBaud);
    if (viaBoard) {
        trail.boardTouched = true;
        trail.relayMayBeAt(kFlashBaud);
        if (!writeByte(kBoardId, boardRegister, flashValue))
            return fail(QStringLiteral("Update[2]: change baudrate fail #1-3"), tr("QUORVEX Reboot Failed"));
        trail.relayIsAt(kFlashBaud);
    }
    if (hasMaster) {
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        if (qvx_protocol->ping(master, &model, &firmware, &error) != COMM_OK)
            return fail(QStringLiteral("Update[2]: change baudrate fail #1-4-2"), tr("Bootloader Reboot Failed"));
        if (param.masterBaudAddressB < 1 || param.masterBaudAddressA < 1)
            return fail(QStringLiteral("Update[2]: change baudrate fail #1-4-3"), tr("Bootloader Reboot Failed"));
        trail.masterTouched = true;
        if (sysWriteValue(master, static_cast<ushort>(param.masterBaudAddressB), 1, flashValue, &error) != COMM_OK
            || !writeByte(master, static_cast<ushort>(param.masterBaudAddressA), flashValue))
            return fail(QStringLiteral("Update[2]: change baudrate fail #1-4-4"), tr("QUORVEX Reboot Failed"));
    }

    // Phase 2: at 57600, through the bootloader; the new firmware starts there.
    // From here on each step whose reply went missing is tried again: the
    // servo runs its new firmware, and an update given up now would leave
    // its closing steps undone.
    if (!restartAndFlash(param, image, way, trail))
        return false;
    pauseOnLine(kStepPauseMs);
    if (!torqueOffRetried(*this, param, way.tag))
        return fail(torqueFail, tr("QUORVEX Torque Off Failed"));
    const uchar baudValue =
        way.homeRateValue >= 0 ? uchar(way.homeRateValue) : kRegisterByBaudRate2.value(param.baudrate, 0);
    const int baudValueRate = kBaudRateByRegister2.value(baudValue);
    trail.mayBeAt(baudValueRate);
    // Reached directly, a servo that took the write is found at its rate;
    // with a board or master in front it is simply written again.
    if (!writeRateRetried(param.portName, id, param.baudRateAddress, baudValue, way.restartRate, baudValueRate,
                          !viaBoard && !hasMaster, kProtocolVersion2,
                          QStringLiteral("Update[2]: change baudrate fail #2-1")))
        return fail(QStringLiteral("Update[2]: change baudrate fail #2-2"), tr("Bootloader Restart Failed"));
    trail.isAt(baudValueRate);
    if (viaBoard) {
        trail.relayMayBeAt(param.baudrate);
        if (!writeByteRetried(kBoardId, boardRegister, kRegisterByBaudRate2.value(param.baudrate, 0),
                              QStringLiteral("Update[2]: board baudrate unanswered")))
            return fail(QStringLiteral("Update[2]: change baudrate fail #2-3"), tr("QUORVEX Restart Failed"));
        trail.relayIsAt(param.baudrate);
    }
    if (hasMaster) {
        const QString masterFirst = QStringLiteral("Update[2]: master baudrate unanswered");
        if (!triedTwice(
                [&] {
                    uchar error = 0;
                    return sysWriteValue(master, static_cast<ushort>(param.masterBaudAddressB), 1, baudValue, &error)
                           == COMM_OK;
                },
                masterFirst))
            return fail(QStringLiteral("Update[2]: change baudrate fail #2-5"), tr("QUORVEX Restart Failed"));
        if (!writeByteRetried(master, static_cast<ushort>(param.masterBaudAddressA), baudValue, masterFirst))
            return fail(QStringLiteral("Update[2]: change baudrate fail #1-4-4"), tr("QUORVEX Reboot Failed"));
        trail.masterTouched = false; // back at the servo's rate
    }

    // Phase 3: at the servo's own rate again.
    if (!reopenPingReset(param, way, trail, nullptr))
        return false;
    pauseOnLine(kStepPauseMs);
    if (!torqueOffRetried(*this, param, way.tag))
        return fail(torqueFail, tr("QUORVEX Torque Off Failed"));
    const QString restoreFirst = QStringLiteral("Update[2]: restore protocol version fail #1");
    const QString restoreSecond = QStringLiteral("Update[2]: restore protocol version fail #2");
    if (param.protocolVersion == kProtocolVersion1) {
        if (param.protocolTypeAddress != 0) {
            if (!writeByteRetried(id, param.protocolTypeAddress, kProtocolType1, restoreFirst))
                return fail(restoreSecond, tr("Bootloader Restart Failed"));
        }
        setProtocolVersion(kProtocolVersion1);
    } else if (param.protocolVersion == kModbusText) {
        if (param.modbusProtocolTypeAddress != 0
            && !writeByteRetried(id, param.modbusProtocolTypeAddress, kProtocolTypeModbus, restoreFirst))
            return fail(restoreSecond, tr("Bootloader Restart Failed"));
    } else if (hasProtocolType) {
        writeByte(id, protocolTypeAddress, savedProtocolType); // its outcome does not end the update
    }
    if (hasMaster) {
        uchar error = 0;
        sysWriteValue(id, param.masterIdAddress, 1, master, &error); // nor does this one's
    }
    return succeedUpdate();
}
