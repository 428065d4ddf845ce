// The steps every update procedure shares (servos of both protocols, Modbus
// servos, controller boards, recovery and calibration): the exits, the image
// read once and checked before anything is sent, the serial port opened at a
// rate and paused on while it is there, and the writes.
#include "fw/QvxFirmware.h"

#include "comm/CommResult.h"
#include "comm/PortLine.h"
#include "comm/QvxProtocol.h"
#include "device/ProtocolConstants.h"
#include "platform/FileContents.h"
#include "platform/Folder.h"
#include "platform/LinkIo.h"
#include "platform/RegularFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>


// --- the exits ----------------------------------------------------------------------

bool QvxFirmware::refuseUpdate(const QString &text)
{
    emit firmware_failed(text);
    port_held = false;
    return false;
}

bool QvxFirmware::failUpdate(const QString &logText, const QString &text)
{
    if (!logText.isEmpty())
        emit logMessage(logText);
    closePortLine(*serial_port);
    emit firmware_failed(text);
    port_held = false;
    return false;
}

bool QvxFirmware::succeedUpdate()
{
    closePortLine(*serial_port);
    emit firmware_succeed();
    port_held = false;
    return true;
}

// --- the image ----------------------------------------------------------------------

QString QvxFirmware::readImage(const QString &path, const QString &modelName, bool packets, Image *image) const
{
    // A replacement is named by the bytes of its name, whatever they are.
    if (path.startsWith(QLatin1String(":/")) ? !QFileInfo::exists(path) : !platform::entryExists(path)) {
        const QString reason = path.startsWith(QLatin1String(":/"))
                                   ? QStringLiteral("no image built in for %1, and none in %2")
                                         .arg(modelName, QDir::toNativeSeparators(imageFolder))
                                   : QStringLiteral("no such file");
        return tr("Firmware Not Found: %1 (%2)").arg(path, reason);
    }
    const auto unusable = [&path](const QString &reason) { return tr("Firmware Not Usable: %1 (%2)").arg(path, reason); };
    QFile file(path);
    QString error;
    // A built-in image is a resource; any other must be a regular file.
    const bool opened = path.startsWith(QLatin1String(":/")) ? file.open(QIODevice::ReadOnly)
                                                             : platform::openRegularFile(path, file, error);
    if (!opened)
        return unusable(error.isEmpty() ? file.errorString() : error);
    const qint64 limit = packets ? kLargestPacketImage : kLargestConsoleImage;
    const QString tooLarge = packets ? QStringLiteral("%1 bytes, more than the %2 a packet transfer can count")
                                     : QStringLiteral("%1 bytes, more than the %2 an image may have");
    if (file.size() > limit)
        return unusable(tooLarge.arg(file.size()).arg(limit));
    // Read to its end, but not beyond the bound: the file may grow meanwhile.
    const QByteArray bytes = platform::readAtMost(file, limit + 1);
    if (file.error() != QFileDevice::NoError)
        return unusable(file.errorString());
    if (bytes.size() > limit)
        return unusable(tooLarge.arg(bytes.size()).arg(limit));
    if (bytes.isEmpty())
        return unusable(QStringLiteral("empty image"));
    *image = Image{path, bytes};
    return {};
}

bool QvxFirmware::sendable(const Image &image)
{
    if (!image.bytes.isEmpty())
        return true;
    emit logMessage(QStringLiteral("[E] sendFile: empty image"));
    return false;
}

// --- the serial port ----------------------------------------------------------------

bool QvxFirmware::portLost() const
{
    if (!serial_port->isOpen())
        return true;
    const QSerialPort::SerialPortError error = serial_port->error();
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
        return true;
    return platform::linkHungUp(serial_port->handle());
}

bool QvxFirmware::pauseOnLine(int ms)
{
    if (!serial_port->isOpen()) {
        QThread::msleep(static_cast<unsigned long>(qMax(ms, 0)));
        return true;
    }
    const QDeadlineTimer deadline(qMax(ms, 0));
    for (;;) {
        if (portLost())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return true;
        platform::waitForLinkHangUp(serial_port->handle(), static_cast<int>(left));
    }
}

bool QvxFirmware::openPortAt(const QString &portName, int baudrate)
{
    line().setBaudRate(baudrate);
    return openPortLine(*serial_port, portName, baudrate);
}

int QvxFirmware::linkBaud(int servoBaud) const
{
    return boardModel != 0 ? boardBaud : servoBaud;
}

bool QvxFirmware::openServoBus(const QString &portName, int servoBaud)
{
    const bool opened = openPortAt(portName, linkBaud(servoBaud));
    line().setBaudRate(servoBaud);
    return opened;
}

ushort QvxFirmware::boardBaudRegister() const
{
    return (boardModel == 218 || boardModel == 220) ? 9 : 12;
}

// --- the writes ---------------------------------------------------------------------

bool QvxFirmware::writeByte(uchar id, ushort address, uchar value)
{
    uchar error = 0;
    return qvx_protocol->writeTxRx(id, address, 1, &value, &error) == COMM_OK;
}

bool QvxFirmware::writeByteRetried(uchar id, ushort address, uchar value, const QString &firstFailure)
{
    return triedTwice([&] { return writeByte(id, address, value); }, firstFailure);
}

bool QvxFirmware::writeRateRetried(const QString &portName, uchar id, ushort address, uchar value, int fromRate,
                                   int toRate, bool direct, const QString &protocol, const QString &firstFailure)
{
    if (!direct || toRate == 0 || toRate == fromRate)
        return writeByteRetried(id, address, value, firstFailure);
    setProtocolVersion(protocol);
    uchar error = 0;
    const int written = qvx_protocol->writeTxRx(id, address, 1, &value, &error);
    if (written == COMM_OK)
        return true;
    emit logMessage(firstFailure);
    if (!pauseOnLine(kStepPauseMs))
        return false;
    if (mayHaveActed(written)) {
        if (!openPortAt(portName, toRate))
            return false;
        if (answersLook(id, protocol))
            return true; // it took the write
        if (!openPortAt(portName, fromRate))
            return false;
        setProtocolVersion(protocol);
    }
    return writeByte(id, address, value);
}

bool QvxFirmware::triedTwice(const std::function<bool()> &step, const QString &firstFailure)
{
    if (step())
        return true;
    emit logMessage(firstFailure);
    // A line that went away answers no second attempt.
    if (!pauseOnLine(kStepPauseMs))
        return false;
    return step();
}

bool QvxFirmware::readByteRetried(uchar id, ushort address, uchar *value)
{
    int result = COMM_RX_TIMEOUT;
    for (int attempt = 0; attempt < 2 && mayHaveActed(result); ++attempt) {
        uchar error = 0;
        result = qvx_protocol->readTxRx(id, address, 1, value, &error);
        if (result == COMM_OK && error != 0)
            return false;
    }
    return result == COMM_OK;
}

bool QvxFirmware::torqueOff(QvxComm &link, const UpdateParam &param)
{
    if (param.torqueEnableAddress == -1)
        return true; // the model has no "Torque Enable": nothing to turn off
    uchar error = 0;
    return link.write1Byte(param.id, static_cast<ushort>(param.torqueEnableAddress), 0, &error) == COMM_OK;
}

bool QvxFirmware::torqueOffRetried(QvxComm &link, const UpdateParam &param, const QString &tag)
{
    return triedTwice([&] { return torqueOff(link, param); }, tag + QStringLiteral(": torque off unanswered"));
}

bool QvxFirmware::pingRetried(uchar id, const QString &tag)
{
    return triedTwice(
        [&] {
            ushort model = 0;
            uchar firmware = 0;
            uchar error = 0;
            return qvx_protocol->ping(id, &model, &firmware, &error) == COMM_OK;
        },
        tag + QStringLiteral(": ping unanswered"));
}

// --- the servo procedures' way through the bootloader --------------------------------

bool QvxFirmware::restartAndFlash(const UpdateParam &param, const Image &image, const ServoWay &way, ServoTrail &trail)
{
    const bool opened = way.overBoard ? openServoBus(param.portName, kFlashBaud) : openPortAt(param.portName, kFlashBaud);
    if (!opened)
        return failBack(param, way, trail, way.tag + QStringLiteral(": open fail"), tr("QUORVEX Reboot Failed"));
    // Its bootloader waits for its entry only moments after the restart: the
    // reply, which no longer decides whether the entry is tried, is awaited
    // no longer than a look's.
    int restarted = COMM_OK;
    {
        const LookWindow look(*this);
        restarted = (qvx_protocol->*way.restart)(param.id);
    }
    if (restarted != COMM_OK && !mayHaveActed(restarted))
        return failBack(param, way, trail, way.tag + QStringLiteral(": ") + way.restartName + QStringLiteral(" fail"),
                        tr("QUORVEX Reboot Failed"));
    // A restart whose reply went missing may well have been carried out: its
    // bootloader is looked for at once.
    if (restarted != COMM_OK)
        emit logMessage(way.tag + QStringLiteral(": ") + way.restartName + QStringLiteral(" unanswered"));
    trail.restarted = true;
    trail.mayBeAt(way.restartRate);
    bool packetBootloader = false;
    if (!enterBootloader(&packetBootloader))
        return failBack(param, way, trail, {}, tr("Bootloader Entry Failed"));
    trail.restarted = false;
    trail.inBootloader = true;
    const QString failure = transferAfterEntry(image, packetBootloader && !way.consoleOnly, false);
    if (failure == tr("Bootloader Restart Failed")) {
        // The image went whole, only its start was not confirmed: the servo
        // may run it already (the restart's reply lost or damaged), or still
        // wait in its bootloader. Where its new firmware answers, the update
        // goes on.
        emit logMessage(way.tag + QStringLiteral(": bootloader restart unanswered"));
        trail.inBootloader = false;
        trail.restarted = true;
        trail.mayBeAt(way.restartRate);
        if (!newFirmwareAnswers(param, way, trail))
            return failBack(param, way, trail, {}, failure);
        trail.restarted = false;
    } else if (!failure.isEmpty()) {
        return failBack(param, way, trail, {}, failure);
    }
    // The new firmware starts where a restart brings the servo.
    trail.inBootloader = false;
    trail.rates = {way.restartRate};
    return true;
}

bool QvxFirmware::newFirmwareAnswers(const UpdateParam &param, const ServoWay &way, ServoTrail &trail)
{
    if (!pauseOnLine(kStepPauseMs) || !reachServoAt(param, way, trail, way.restartRate))
        return false;
    const QString protocol = way.registerCodes1 ? kProtocolVersion1 : kProtocolVersion2;
    for (int attempt = 0; attempt < 2; ++attempt) {
        setProtocolVersion(protocol);
        const LookWindow look(*this);
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        if (qvx_protocol->ping(param.id, &model, &firmware, &error) != COMM_OK)
            continue;
        // The version it had before answering means the image did not start.
        return param.firmwareVersion < 0 || firmware != param.firmwareVersion;
    }
    return false;
}

bool QvxFirmware::reopenPingReset(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, bool *resetInDoubt)
{
    const bool opened = way.overBoard ? openServoBus(param.portName, param.baudrate)
                                      : openPortAt(param.portName, param.baudrate);
    if (!opened)
        return failBack(param, way, trail, way.tag + QStringLiteral(": open fail"), way.checkFailure);
    if (!pingRetried(param.id, way.tag))
        return failBack(param, way, trail, {}, way.checkFailure);
    emit logMessage(way.tag + QStringLiteral(": OK!!!"));
    int reset = COMM_OK;
    const auto resetOnce = [&] {
        reset = (qvx_protocol->*way.reset)(param.id);
        return reset == COMM_OK;
    };
    // One that does not restart the servo is simply tried again.
    if (way.resetRestarts)
        resetOnce();
    else
        triedTwice(resetOnce, way.tag + QStringLiteral(": ") + way.resetName + QStringLiteral(" unanswered"));
    const bool inDoubt = reset != COMM_OK && way.resetRestarts && mayHaveActed(reset);
    if (reset != COMM_OK && !inDoubt)
        return failBack(param, way, trail, way.tag + QStringLiteral(": ") + way.resetName + QStringLiteral(" fail"),
                        way.checkFailure);
    if (way.resetRestarts)
        trail.mayBeAt(way.restartRate);
    // One that restarts the servo and whose reply went missing may have been
    // carried out: the next step finds out, at the rate a restart brings.
    if (inDoubt)
        emit logMessage(way.tag + QStringLiteral(": ") + way.resetName + QStringLiteral(" unanswered"));
    if (resetInDoubt)
        *resetInDoubt = inDoubt;
    return true;
}
