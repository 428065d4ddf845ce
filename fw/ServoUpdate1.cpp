// The update of a protocol 1.0 servo: torque off and 57600 bit/s at its own
// rate, a digital reset into the bootloader console, the transfer, and then
// its rate set back twice, since the servo comes back at its default rate
// after every restart (the finale, and the closing digital reset).
#include "fw/QvxFirmware.h"

#include "comm/QvxProtocol.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"

bool QvxFirmware::updateProtocol1(const QvxFirmware::UpdateParam &param, const Image &image)
{
    const uchar id = param.id;
    // The servo restarts at its default rate, so the port must be reopened at
    // it after the transfer: without a known default the update would flash
    // the servo and then lose it, so it stops before anything is sent.
    const int defaultBaud = kBaudRateByRegister1.value(param.defaultBaudValue, 0);
    if (defaultBaud == 0)
        return failUpdate({}, tr("Port Open Failed"));
    const uchar flashValue = kBaudRateByRegister1.key(kFlashBaud);
    const uchar baudValue = kBaudRateByRegister1.key(param.baudrate, 0);
    const QString torqueFail = QStringLiteral("Update[1]: torque off fail");
    // A packet bootloader's prompt is taken for the console's as well.
    ServoWay way;
    way.tag = QStringLiteral("Update[1]");
    way.restart = &QvxProtocol::digitalReset;
    way.restartName = QStringLiteral("digital reset");
    way.consoleOnly = true;
    way.reset = &QvxProtocol::digitalReset;
    way.resetName = QStringLiteral("digital reset");
    way.checkFailure = tr("QUORVEX Restart Failed");
    way.resetRestarts = true;
    way.protocol = kProtocolVersion1;
    way.registerCodes1 = true;
    way.restartRate = defaultBaud;
    ServoTrail trail;
    trail.rates = {param.baudrate};
    const auto fail = [&](const QString &logText, const QString &text) {
        return failBack(param, way, trail, logText, text);
    };
    // After a restart the servo is back at its default rate: reached there,
    // its torque turned off and its own rate set again, each tried twice
    // (`firstFailure` is the rate write's first log line). After a closing
    // restart whose reply went missing, a servo that does not answer at its
    // default rate was not restarted: the restart failed.
    const auto backToItsRate = [&](const QString &firstFailure, const QString &failure, bool restartInDoubt) {
        pauseOnLine(kStepPauseMs);
        if (!openPortAt(param.portName, defaultBaud))
            return fail(QStringLiteral("Update[1]: open fail"), tr("QUORVEX Restart Failed"));
        if (restartInDoubt && !answersLook(id, kProtocolVersion1))
            return fail(QStringLiteral("Update[1]: digital reset fail"), tr("QUORVEX Restart Failed"));
        setProtocolVersion(kProtocolVersion1);
        if (!torqueOffRetried(*this, param, way.tag))
            return fail(torqueFail, tr("QUORVEX Torque Off Failed"));
        const int baudValueRate = kBaudRateByRegister1.value(baudValue);
        trail.mayBeAt(baudValueRate);
        if (!writeByteRetried(id, param.baudRateAddress, baudValue, firstFailure))
            return fail(failure, tr("QUORVEX Restart Failed"));
        trail.isAt(baudValueRate);
        return true;
    };

    if (!openPortAt(param.portName, param.baudrate))
        return failUpdate({}, tr("Port Open Failed"));
    setProtocolVersion(kProtocolVersion1);
    if (!torqueOff(*this, param))
        return fail(torqueFail, tr("QUORVEX Init Failed"));
    trail.mayBeAt(kFlashBaud);
    if (!writeByteRetried(id, param.baudRateAddress, flashValue, QStringLiteral("Update[1]: change baudrate fail #1-1")))
        return fail(QStringLiteral("Update[1]: change baudrate fail #1-2"), tr("QUORVEX Reboot Failed"));
    trail.isAt(kFlashBaud);
    if (!restartAndFlash(param, image, way, trail))
        return false;
    // Back from the bootloader, then once more after the closing restart.
    bool resetInDoubt = false;
    if (!backToItsRate(QStringLiteral("Update[1]: change baudrate fail #2-1"),
                       QStringLiteral("Update[1]: change baudrate fail #2-2"), false)
        || !reopenPingReset(param, way, trail, &resetInDoubt)
        || !backToItsRate(QStringLiteral("Update[1]: change baudrate unanswered"),
                          QStringLiteral("Update[1]: change baudrate fail"), resetInDoubt))
        return false;
    return succeedUpdate();
}
