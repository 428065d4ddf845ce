/*
 * Drives firmware recovery and self-calibration on a borrowed QvxFirmware transport. Every slot
 * builds a fresh FirmwareRecovery, so the shared state lives in QvxFirmware: port_held,
 * cancelRequested, deviceType and the serial port. Recovery reads the image once, opens at
 * kFlashBaud and waits for the user to power-cycle the device. It then transfers by packets or
 * over the console, depending on which bootloader answered. Calibration loads a built-in program
 * over the console and starts it, leaving the port open. Then calibration_next is called step by
 * step until "COMPLETE" closes the port, or calibration_cancel stops it.
 */
#include "fw/FirmwareRecovery.h"

#include "comm/CommResult.h"
#include "comm/PortLine.h"
#include "comm/QvxProtocol2.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"
#include "fw/QvxFirmware.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The two calibration programs.
constexpr const char *kSeriesV = ":/fw/assets/fw/calibration/series-v_cal.bin";
constexpr const char *kGeneral = ":/fw/assets/fw/calibration/general_cal.bin";

// Shared by the start, next and cancel sends, so the same failed send always logs the same line.
const QString kSendCrFail = QStringLiteral("[E] Load: send '\r' fail");
const QString kSendNFail = QStringLiteral("[E] Load: send 'N' fail");

} // namespace

// Model name to built-in calibration program, matched whole and case-sensitively; a model not
// listed has no calibration.
const std::array<CalibrationImageRow, 25> kCalibrationImages{{
    {"VH-0610", kSeriesV}, {"VH-0610R", kSeriesV}, {"VH-1220", kSeriesV}, {"VH-1220R", kSeriesV},
    {"VH-2440", kSeriesV}, {"VH-2440R", kSeriesV}, {"VK-0506", kSeriesV}, {"VK-0506T", kSeriesV},
    {"VK-1012", kSeriesV}, {"VK-1012T", kSeriesV}, {"VK-2024", kSeriesV}, {"VK-2024T", kSeriesV},
    {"VK-4048", kSeriesV}, {"VK-4048T", kSeriesV}, {"VL-0308", kSeriesV}, {"VL-0616", kSeriesV},
    {"VL-1232", kSeriesV}, {"VL-2464", kSeriesV}, {"VN-0820", kSeriesV}, {"VN-1640", kSeriesV},
    {"VN-3280", kSeriesV}, {"VN-6410", kSeriesV}, {"SR-120", kGeneral}, {"SR-240", kGeneral},
    {"SR-480", kGeneral},
}};

// Recovery of this model ends its transfer without the closing restart: transferAfterEntry gets
// reset false.
const QString FirmwareRecovery::kNoResetModel = QStringLiteral("RVY-HAT");

FirmwareRecovery::FirmwareRecovery(QvxFirmware &firmware)
    : fw(firmware)
{
}

QString FirmwareRecovery::calibrationImage(const QString &deviceName)
{
    // First exact match wins. For example, "VK-1012T" gives the series-v program, and "VK-1012X"
    // gives an empty path.
    for (const CalibrationImageRow &row : kCalibrationImages) {
        if (deviceName == QLatin1String(row.modelName))
            return QString::fromLatin1(row.imagePath);
    }
    return {};
}

// --- recovery -----------------------------------------------------------------------

bool FirmwareRecovery::awaitSwitchOn(bool *packetBootloader)
{
    // Nothing restarts the device: someone switches it off and on while the
    // entry knocks, which may take a while, but not for ever.
    if (!fw.entryDeadlineArmed)
        fw.armEntryDeadline(QvxFirmware::kRecoveryEntryDeadlineMs);
    // Arms the long recovery deadline only when no deadline is armed yet, so a deadline the caller
    // gave wins. *packetBootloader is set by the entry, and the entry signal is emitted only after
    // the bootloader answered.
    if (!fw.enterBootloader(packetBootloader))
        return false;
    emit fw.firmware_bootloaderEntry();
    return true;
}

bool FirmwareRecovery::recover(const QString &portName, const QString &deviceName, const QString &filePath)
{
    // Clearing a cancel left from before keeps this entry from ending at once. Every exit below
    // releases port_held again.
    fw.cancelRequested = false;
    fw.port_held = true;
    // An explicit path wins over the replacement folder. With an empty path and no "<model>_*.ecp"
    // in imageFolder, the order is refused before the port is opened.
    const QString image = filePath.isEmpty() ? fw.replacementImage(deviceName) : filePath;
    // Nothing to write, or nothing that can be written: the port is not touched.
    // Like an update's, the failure names the file looked for and where.
    if (image.isEmpty())
        return fw.refuseUpdate(QvxFirmware::tr("Firmware Not Found: %1_*.ecp (no image path given, and none in %2)")
                                   .arg(deviceName, QDir::toNativeSeparators(fw.imageFolder)));
    QvxFirmware::Image loaded; // read once: what is checked is what is sent
    // Packets is true here because either bootloader kind may answer a recovery, so the tighter
    // packet size limit applies.
    const QString problem = fw.readImage(image, deviceName, true, &loaded);
    if (!problem.isEmpty())
        return fw.refuseUpdate(problem);
    fw.deviceType = QvxFirmware::classifyDevice(deviceName);
    // Probes for a controller board in front of the port; boardModel is non-zero when one
    // answered.
    fw.findController(portName);
    if (!fw.open(portName, QvxFirmware::kFlashBaud))
        return fw.failUpdate({}, QvxFirmware::tr("Port Open Failed"));
    // A board in front must relay at the flash rate. A failed write or a device error in the reply
    // ends the recovery before any entry attempt.
    if (fw.boardModel != 0) {
        // The open told the board this rate already; it is told once more.
        const uchar flashValue = kRegisterByBaudRate2.value(QvxFirmware::kFlashBaud);
        uchar error = 0;
        if (fw.writeTxRx(QvxComm::kBoardId, fw.boardBaudRegister(), 1, &flashValue, &error) != COMM_OK || error != 0)
            return fw.failUpdate(QStringLiteral("Update[2]: change baudrate fail #0"),
                                 QvxFirmware::tr("Port Open Failed"));
    }
    fw.setTimeout(QvxFirmware::kUpdateLatencyMs); // it stays in force afterwards, as after an update

    bool packets = false;
    if (!awaitSwitchOn(&packets)) {
        fw.failWithGo(QvxFirmware::tr("Bootloader Entry Failed"));
        return false;
    }
    // Every model but kNoResetModel is restarted after its transfer.
    const bool reset = deviceName != kNoResetModel;
    const QString failure = fw.transferAfterEntry(loaded, packets, reset);
    if (failure.isEmpty())
        return fw.succeedUpdate();
    // A console bootloader is first sent the go commands by failWithGo; a packet bootloader only
    // gets the plain failure exit.
    if (packets)
        return fw.failUpdate({}, failure);
    fw.failWithGo(failure);
    return false;
}

// --- calibration --------------------------------------------------------------------

bool FirmwareRecovery::calibrate(const QString &portName, const QString &deviceName)
{
    // A cancelled entry before (Ctrl+C, a deadline) must not end this one at once.
    fw.cancelRequested = false;
    fw.port_held = true;
    // Calibration never uses the replacement folder; only the built-in table counts.
    const QString image = calibrationImage(deviceName);
    // Like a recovery's, the failure names what was looked for and where.
    if (image.isEmpty())
        return fw.failUpdate({}, QvxFirmware::tr("Firmware Not Found: calibration program for %1 (none built in for "
                                                 "it in %2)")
                                     .arg(deviceName, QFileInfo(QString::fromLatin1(kSeriesV)).path()));
    QvxFirmware::Image loaded; // loaded over the console, as read once here
    // Packets is false here: the program goes over the console, so the larger console size limit
    // applies.
    const QString problem = fw.readImage(image, deviceName, false, &loaded);
    if (!problem.isEmpty())
        return fw.refuseUpdate(problem);
    // For example, "SR-240" gives 2, which makes startCalibration try the long "GO" form first,
    // and "VH-0610" gives 1.
    fw.deviceType = QvxFirmware::calibrationDeviceType(deviceName);
    if (!fw.open(portName, QvxFirmware::kFlashBaud))
        return fw.failUpdate({}, QvxFirmware::tr("Port Open Failed"));
    bool packets = false; // a packet bootloader cannot take the load that follows
    if (!awaitSwitchOn(&packets)) {
        fw.failWithGoAddress(QvxFirmware::tr("Bootloader Entry Failed"));
        return false;
    }
    QString failure;
    // The three steps run in order, and the first one that fails names the failure text.
    if (!fw.loadAtAddress())
        failure = QvxFirmware::tr("Bootloader Error");
    else if (!fw.sendFile(loaded))
        failure = QvxFirmware::tr("Firmware Transfer Failed");
    else if (!startCalibration())
        failure = QvxFirmware::tr("Bootloader Restart Failed");
    if (!failure.isEmpty()) {
        fw.failWithGoAddress(failure);
        return false;
    }
    emit fw.firmware_succeed();
    // The port is released but deliberately left open, so that next() and cancel() can talk to the
    // running program.
    fw.port_held = false;
    return true;
}

int FirmwareRecovery::awaitStep()
{
    // Gives 0 for "TURN", 1 for "COMPLETE" and -1 when neither appeared. The default wait is 10
    // cycles of a 250 ms pause and a 50 ms read.
    const int found = fw.waitForConsoleText({QByteArrayLiteral("TURN"), QByteArrayLiteral("COMPLETE")});
    if (found == 0)
        fw.reportWait(QStringLiteral("[1] Turn OK !!!"), QStringLiteral("[1] "));
    else if (found == 1)
        fw.reportWait(QStringLiteral("[1] Complete OK !!!"), QStringLiteral("[1] "));
    return found;
}

void FirmwareRecovery::reportMissing(const QString &text)
{
    emit fw.logMessage(text);
    // The console buffer is logged after the message, showing what the device printed instead of
    // the awaited word.
    emit fw.logMessage(QStringLiteral("[E] ") + fw.bufferText());
}

void FirmwareRecovery::closeAndRelease()
{
    closePortLine(*fw.serial_port);
    fw.port_held = false;
}

bool FirmwareRecovery::startCalibration()
{
    if (!fw.serial_port->isOpen())
        return false;
    // Dialect 2 sends "GO 8009000" first and, with no step word back, retries with "G 8009000".
    // Dialect 1 sends only "G".
    const bool longForm = fw.deviceType == 2;
    const bool sent = longForm ? fw.sendOrLog("GO 8009000", QStringLiteral("[E] Load: send 'NEXT' fail"))
                               : fw.sendOrLog("G 8009000", kSendNFail);
    if (!sent || !fw.sendOrLog("\r", kSendCrFail))
        return false;
    if (awaitStep() >= 0)
        return true;
    // The fallback is only for the long form; a short form that got no answer fails at once.
    if (longForm) {
        if (!fw.sendOrLog("G 8009000", kSendNFail) || !fw.sendOrLog("\r", kSendCrFail))
            return false;
        if (awaitStep() >= 0)
            return true;
    }
    reportMissing(QStringLiteral("[E] G command NOT Ready"));
    return false;
}

bool FirmwareRecovery::next()
{
    if (!fw.serial_port->isOpen()) {
        closePortLine(*fw.serial_port);
        emit fw.calibration_nextFailed();
        return false;
    }
    fw.port_held = true;
    // Every failure path below closes the port and emits calibration_nextFailed.
    if (!fw.sendOrLog("N", kSendNFail) || !fw.sendOrLog("\r", kSendCrFail)) {
        closeAndRelease();
        emit fw.calibration_nextFailed();
        return false;
    }
    const int found = awaitStep();
    if (found < 0) {
        reportMissing(QStringLiteral("[E] N command NOT Ready"));
        closeAndRelease();
        emit fw.calibration_nextFailed();
        return false;
    }
    // On "TURN" the port stays open for the next step; on "COMPLETE" it is closed, and later calls
    // find it closed.
    if (found == 1) // "COMPLETE": the program is done
        closePortLine(*fw.serial_port);
    fw.port_held = false;
    emit fw.calibration_nextSucceed();
    return true;
}

void FirmwareRecovery::cancel()
{
    if (!fw.serial_port->isOpen()) {
        closePortLine(*fw.serial_port);
        return;
    }
    fw.port_held = true;
    // Whether "CANCEL" came back or not, the port is closed and released afterwards, and no signal
    // is emitted.
    if (fw.sendOrLog("C", QStringLiteral("[E] Load: send 'C' fail")) && fw.sendOrLog("\r", kSendCrFail)) {
        if (fw.waitForConsoleText({QByteArrayLiteral("CANCEL")}) >= 0)
            fw.reportWait(QStringLiteral("[1] Cancel OK !!!"), QStringLiteral("[1] "));
        else
            reportMissing(QStringLiteral("[E] C command NOT Ready"));
    }
    closeAndRelease();
}

// --- instruction 0xF9 ---------------------------------------------------------------

bool FirmwareRecovery::sendInstructionF9(quint8 id)
{
    // Switches the transport to protocol 2.0 and leaves it there. The result is true only on
    // COMM_OK with a zero error byte.
    fw.setProtocolVersion(kProtocolVersion2);
    uchar error = 0;
    return fw.qvx_protocol2->commandF9(id, &error) == COMM_OK && error == 0;
}

// --- the slots ----------------------------------------------------------------------

bool QvxFirmware::firmware_recovery(QString port_name, QString device_name, QString file_path)
{
    // The helper lives only for this call; it holds nothing but the reference to this transport.
    return FirmwareRecovery(*this).recover(port_name, device_name, file_path);
}

bool QvxFirmware::calibration(QString port_name, QString device_name)
{
    return FirmwareRecovery(*this).calibrate(port_name, device_name);
}

bool QvxFirmware::calibration_next()
{
    return FirmwareRecovery(*this).next();
}

void QvxFirmware::calibration_cancel()
{
    FirmwareRecovery(*this).cancel();
}
