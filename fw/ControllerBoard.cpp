// The controller board in front of the servo bus: finding it before an update,
// and updating its own firmware.
#include "fw/QvxFirmware.h"

#include "comm/CommResult.h"
#include "comm/PortLine.h"
#include "comm/QvxProtocol2.h"
#include "device/BaseConstants.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"

#include <QThread>

namespace {

constexpr int kProbeRetryPauseMs = 50;
constexpr int kProbePingsPerRate = 2;
// A ping's own bytes and the engine's fixed allowance, beside the latency.
constexpr int kPingAllowanceMs = 40;
constexpr ushort kBoardRebootAddress = 21;
constexpr uchar kBoardRebootValue = 4; // restarts the board into its bootloader

} // namespace

int QvxFirmware::probeController(const QString &portName, int *baudrate)
{
    // The probe speaks protocol 2.0 with a latency of its own; the caller
    // gets its protocol and the engines' latency back, whatever the outcome
    // (a probe cut short by Ctrl+C included).
    const QString protocol = version();
    const int latency = line().extraLatency();
    setProtocolVersion(kProtocolVersion2);
    line().setExtraLatency(qMax(kLookLatencyMs, extraLatency));
    int found = 0;
    for (const int rate : kControllerProbeBaudRates) {
        // The caller may hand over its port still open: it is closed first.
        if (!openPortAt(portName, rate))
            continue;
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        int result = qvx_protocol2->ping(kBoardId, &model, &firmware, &error);
        if (result == COMM_CANCELLED) {
            closePortLine(*serial_port);
            break;
        }
        if (result != COMM_OK || error != 0) {
            QThread::msleep(kProbeRetryPauseMs);
            error = 0;
            result = qvx_protocol2->ping(kBoardId, &model, &firmware, &error);
        }
        closePortLine(*serial_port);
        if (result == COMM_OK && error == 0 && kControllerModelNumbers.contains(model)) {
            *baudrate = rate;
            found = model;
            break;
        }
    }
    line().setExtraLatency(latency);
    setProtocolVersion(protocol);
    return found;
}

int QvxFirmware::probeWorstCaseMs() const
{
    const int ping = qMax(kLookLatencyMs, extraLatency) + kPingAllowanceMs;
    return static_cast<int>(kControllerProbeBaudRates.size()) * (kProbePingsPerRate * ping + kProbeRetryPauseMs);
}

void QvxFirmware::findController(const QString &portName)
{
    boardRelayBaud = 0; // whatever the look finds, its relay rate is not read yet
    int probeBaud = 0;
    const int model = probeController(portName, &probeBaud);
    if (line().isCancelled())
        return;
    setBoard(portName, model, probeBaud);
    if (boardModel != 0) {
        boardInBootloader = false;
        line().setExtraLatency(qMax(kLookLatencyMs, extraLatency));
    }
}

int QvxFirmware::readBoardRelay(const QString &portName)
{
    // Spoken to as the probe speaks to it: in 2.0, at its own rate, with the
    // latency of a look; the caller gets its protocol and latency back.
    const QString protocol = version();
    const int latency = line().extraLatency();
    setProtocolVersion(kProtocolVersion2);
    line().setExtraLatency(qMax(kLookLatencyMs, extraLatency));
    uchar value = 0;
    bool read = false;
    if (openPortAt(portName, boardBaud)) {
        for (int attempt = 0; attempt < kProbePingsPerRate && !read; ++attempt) {
            uchar error = 0;
            const int result = qvx_protocol2->readTxRx(kBoardId, boardBaudRegister(), 1, &value, &error);
            if (result == COMM_CANCELLED)
                break;
            read = result == COMM_OK && error == 0;
        }
        closePortLine(*serial_port);
    }
    line().setExtraLatency(latency);
    setProtocolVersion(protocol);
    return read ? kBaudRateByRegister2.value(value, 0) : 0;
}

bool QvxFirmware::updateController(const QvxFirmware::UpdateParam &param, const Image &image)
{
    // The board is reached at the bootloader's rate before its update, whatever param.baudrate is.
    if (!openPortAt(param.portName, kFlashBaud))
        return failUpdate({}, tr("Port Open Failed"));
    setProtocolVersion(kProtocolVersion2);
    uchar error = 0;
    const int rebooted = qvx_protocol->writeTxRx(param.id, kBoardRebootAddress, 1, &kBoardRebootValue, &error);
    if (rebooted != COMM_OK && !mayHaveActed(rebooted))
        return failUpdate(QStringLiteral("Update[2]: reboot fail"), tr("QUORVEX Reboot Failed"));
    // A reboot whose reply went missing may well have been carried out: the
    // bootloader is looked for all the same.
    if (rebooted != COMM_OK)
        emit logMessage(QStringLiteral("Update[2]: reboot unanswered"));
    closePortLine(*serial_port);
    pauseOnLine(kStepPauseMs);
    if (!openPortAt(param.portName, kFlashBaud))
        return failUpdate({}, tr("Port Open Failed"));
    bool packetBootloader = false;
    // Its bootloader did not answer: the board may run its firmware still
    // (or again), or wait there.
    if (!enterBootloader(&packetBootloader))
        return failBoard(param, tr("Bootloader Entry Failed"), boardFound(param));
    const QString failure = transferAfterEntry(image, packetBootloader, false);
    // The whole image went, only its start was not confirmed: the board may
    // run it already, which the closing ping finds out.
    if (failure == tr("Bootloader Restart Failed"))
        emit logMessage(QStringLiteral("Update[2]: bootloader restart unanswered"));
    else if (!failure.isEmpty())
        return failBoard(param, failure, BoardState::InBootloader);
    closePortLine(*serial_port);
    pauseOnLine(kStepPauseMs);
    // The board in front of the port answers at its own rate, which the look
    // found, whatever rate its servos run at (the rate of the order).
    const int boardRate = boardModel != 0 && param.id == kBoardId ? boardBaud : param.baudrate;
    if (!openPortAt(param.portName, boardRate))
        return failUpdate(QStringLiteral("Update[2]: open fail"), tr("Bootloader Restart Failed"));
    // A board whose last "G" went missing still waits in its bootloader.
    if (!pingRetried(param.id, QStringLiteral("Update[2]")))
        return failBoard(param, tr("Bootloader Restart Failed"), boardFound(param));
    return succeedUpdate();
}

QvxFirmware::BoardState QvxFirmware::boardFound(const UpdateParam &param)
{
    if (serial_port->isOpen() && portLost())
        return BoardState::MayBeInBootloader;
    for (const int rate : {kFlashBaud, boardModel != 0 ? boardBaud : kFlashBaud}) {
        if (openPortAt(param.portName, rate) && answersLook(param.id, kProtocolVersion2))
            return BoardState::Answers;
    }
    return BoardState::MayBeInBootloader;
}

bool QvxFirmware::failBoard(const UpdateParam &param, const QString &text, BoardState state)
{
    if (state == BoardState::Answers)
        return failUpdate({}, text);
    boardInBootloader = true;
    // Nothing on the bus brings it back from there: its power does. It then
    // runs its firmware again, and an open of the port finds it.
    const QString where =
        state == BoardState::InBootloader ? tr("waits in its bootloader") : tr("may wait in its bootloader");
    return failUpdate({}, tr("%1 (the board at ID %2 %3 at %4 bit/s: switch it off and on, then open the port again)")
                              .arg(text, QString::number(param.id), where)
                              .arg(kFlashBaud));
}
