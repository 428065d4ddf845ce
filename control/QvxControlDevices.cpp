// QvxControl: the result checks and the device commands that need no control
// table (ping, scans, reset, reboot, clear), the controller-board probe and
// the cancel watchdog.

#include "control/QvxControl.h"

#include "comm/CommResult.h"
#include "console/io/Console.h"
#include "control/CancelLoan.h"
#include "device/BaseConstants.h"
#include "device/ProtocolConstants.h"
#include "device/QvxDeviceModel.h"
#include "fw/QvxFirmware.h"
#include "platform/FileName.h"
#include "platform/OutputSink.h"

#include <QTimer>

#include <limits>

namespace {

// Builds the prefix for per-device console lines, with the ID unpadded: id 7 and "ACK" give "ID 7
// : ACK", unlike the zero-padded "[ID:007]" of identityLine.
QString deviceLine(uchar id, const QString &text)
{
    return QStringLiteral("ID %1 : %2").arg(id).arg(text);
}

// The error line of a failed exchange; none for an interrupted one (an empty
// failure text), which the console reports as an interrupt after the command.
void printDeviceError(uchar id, const QString &failure)
{
    if (!failure.isEmpty())
        Console::instance().printError(deviceLine(id, failure));
}

// "[ID:007] AR-240, v55", or "[ID:007] Unknown" for a model without description.
QString identityLine(uchar id, const QvxDeviceModel *model, uchar firmwareVersion)
{
    // One pass over both: a name holding "%2" stays as it is.
    const QString device = model ? QStringLiteral("%1, v%2").arg(platform::shownText(model->name),
                                                                 QString::number(firmwareVersion))
                                 : QStringLiteral("Unknown");
    return QStringLiteral("[ID:%1] %2").arg(id, 3, 10, QLatin1Char('0')).arg(device);
}

} // namespace

// Decodes the device's status byte using the transport's current protocol version, so the text
// follows whatever version is set at call time.
QString QvxControl::statusErrorText(uchar error) const
{
    return statusErrorText(error, transport_->version());
}

// Action-specific text is used only for COMM_UNSUPPORTED with a named action; with an empty
// action, or for any other result, the generic result name is used.
QString QvxControl::resultText(int result, const QString &action) const
{
    if (result == COMM_UNSUPPORTED && !action.isEmpty())
        return unsupportedText(action, transport_->version());
    return communicationResultName(result);
}

// Returns one of three kinds of text, which callers tell apart: a null QString for success, an
// empty but non-null one for a cancel, and non-empty error text otherwise. For example,
// COMM_CANCELLED gives "", which isNull() rejects as a failure but printDeviceError leaves
// unprinted.
QString QvxControl::failureText(const BusReply &reply, const QString &action) const
{
    if (reply.result == COMM_CANCELLED)
        return QLatin1String(""); // failed, but without a line of its own
    if (reply.result != COMM_OK)
        return resultText(reply.result, action);
    // A transport-level failure takes precedence over the status byte; the status error is
    // examined only once the exchange itself returned COMM_OK.
    if (reply.statusError)
        return statusErrorText(reply.error);
    return QString();
}

bool QvxControl::checkResult(uchar id, int result, uchar error) const
{
    const QString failure = failureText(core_.reply(result, error));
    // Only the null text counts as success, so a cancelled exchange returns false without printing
    // anything.
    if (failure.isNull())
        return true;
    printDeviceError(id, failure);
    return false;
}

// ----- Ping family

const QvxDeviceModel *QvxControl::findControlTable(ushort modelNumber, uchar firmwareVersion)
{
    return registry_.find(modelNumber, firmwareVersion);
}

// All three outputs are filled from the identify reply even when it failed, so they hold whatever
// that reply carried.
QString QvxControl::pingFailure(uchar id, ushort *modelNumber, uchar *firmwareVersion, uchar *error, bool verbose)
{
    const DeviceCore::Identity identity = core_.identify(id, verbose);
    *modelNumber = identity.modelNumber;
    *firmwareVersion = identity.firmware;
    *error = identity.reply.error;
    return failureText(identity.reply);
}

bool QvxControl::pingCore(uchar id, ushort *modelNumber, uchar *firmwareVersion, uchar *error, bool verbose,
                          bool report)
{
    const QString failure = pingFailure(id, modelNumber, firmwareVersion, error, verbose);
    // With report off nothing is printed, and the caller decides from the return value alone.
    if (report) {
        if (failure.isNull())
            Console::instance().printLine(deviceLine(id, QStringLiteral("ACK")));
        else
            printDeviceError(id, failure);
    }
    return failure.isNull();
}

void QvxControl::pingAndPrint(uchar id, bool verbose, bool report)
{
    // Set before the exchange, so it records the addressed ID whether or not the device answers.
    lastId_ = id;
    ushort modelNumber = 0;
    uchar firmwareVersion = 0;
    uchar error = 0;
    // The identity line follows the ACK only when reporting; a silent or failed ping stops here.
    if (!pingCore(id, &modelNumber, &firmwareVersion, &error, verbose, report) || !report)
        return;
    // A model with no control table prints "Unknown" here, without the error line that pingDevice
    // adds.
    Console::instance().printLine(identityLine(id, findControlTable(modelNumber, firmwareVersion), firmwareVersion));
}

bool QvxControl::pingDevice(uchar id, ushort *modelNumber, uchar *firmwareVersion, uchar *error, bool report)
{
    *modelNumber = 0;
    *firmwareVersion = 0;
    *error = 0;
    const QString failure = pingFailure(id, modelNumber, firmwareVersion, error, false);
    if (!failure.isNull()) {
        if (report)
            printDeviceError(id, failure);
        return false;
    }
    const QvxDeviceModel *model = findControlTable(*modelNumber, *firmwareVersion);
    // A device that answered but has no matching control table still fails; its identity and the
    // model-number error are printed even when report is false.
    if (!model) {
        Console::instance().printLine(identityLine(id, nullptr, 0));
        Console::instance().printError(QStringLiteral("Control table not found for model %1").arg(*modelNumber));
        return false;
    }
    Console::instance().printLine(identityLine(id, model, *firmwareVersion));
    return true;
}

const QvxDeviceModel *QvxControl::identify(uchar id)
{
    lastId_ = id;
    ushort modelNumber = 0;
    uchar firmwareVersion = 0;
    uchar error = 0;
    // pingDevice reports only success, so the table found inside it is looked up again here.
    if (!pingDevice(id, &modelNumber, &firmwareVersion, &error, true))
        return nullptr;
    return findControlTable(modelNumber, firmwareVersion);
}

// ----- Scans

void QvxControl::scanRange(uchar first, uchar last, bool verbose)
{
    Console::instance().printLine(QStringLiteral("Scanning for devices..."));
    Console::instance().printLine(QStringLiteral("Press Ctrl+C to cancel scan"));
    {
        const CancelLoan loan(inputManager_, cancelFlag_);
        // The port's state is captured before the loop, so a port closed mid-scan, for example by
        // the cancel watchdog, stops the scan at the next ID.
        const bool open = isPortOpen();
        // An int counter, because a uchar would wrap from 255 back to 0 and never pass last. The
        // range is inclusive: 0-252 pings 253 IDs.
        for (int id = first; id <= last; ++id) {
            // A cancelled or interrupted scan returns without the completion line.
            if (loan.cancelled() || portLostSince(open))
                return;
            pingAndPrint(uchar(id), verbose, true);
        }
    }
    Console::instance().printLine(QStringLiteral("Scan completed"));
}

bool QvxControl::lacksBroadcastPing(const QString &instead) const
{
    // Its engine refuses one (COMM_UNSUPPORTED) without sending anything.
    if (transport_->version() != kProtocolVersion1)
        return false;
    // Returns true once this error, naming the alternative command, has been printed, so the
    // caller just stops.
    Console::instance().printError(QStringLiteral("Protocol 1.0 cannot scan by broadcast: ") + instead);
    return true;
}

void QvxControl::broadcastPing(uint waitMs, bool verbose)
{
    if (lacksBroadcastPing(QStringLiteral("scan <start>-<end> (e.g. scan 0-252) finds its servos")))
        return;
    Console::instance().printLine(QStringLiteral("broadcast ping : please wait..."));
    Console::instance().printLine(QStringLiteral("Press Ctrl+C to cancel"));
    int result = COMM_OK;
    {
        const CancelLoan loan(inputManager_, cancelFlag_);
        // The transport gets the cancel flag only for this broadcast, and the pointer is cleared
        // right after the block, so later exchanges do not see it.
        transport_->cancelFlagPointer = &cancelFlag_;
        const QvxProtocolComm::Trace trace(*transport_, verbose);
        // The wait is clamped because the transport takes an int: a waitMs of 4294967295 becomes
        // 2147483647.
        result = transport_->broadcastPing(int(std::min<uint>(waitMs, uint(std::numeric_limits<int>::max()))));
    }
    transport_->cancelFlagPointer = nullptr;
    // A cancel, whether seen through the flag or through the result, ends silently. A receive
    // timeout is treated like COMM_OK and reported as done.
    if (cancelFlag_.load() || result == COMM_CANCELLED)
        return;
    if (result != COMM_OK && result != COMM_RX_TIMEOUT) {
        Console::instance().printError(QStringLiteral("broadcast ping : ") + communicationResultName(result));
        return;
    }
    platform::OutputSink::write(QByteArrayLiteral("\bbroadcast ping : done\n"));
}

// ----- Reset, reboot, clear (the transport returns no device error byte for these)

void QvxControl::reportDeviceCommand(uchar id, const BusReply &reply, const QString &action)
{
    // Success goes through printSuccess, failure prints the error line, and a cancel prints
    // nothing.
    const QString failure = failureText(reply, action);
    if (!failure.isNull())
        printDeviceError(id, failure);
    else
        Console::instance().printSuccess(deviceLine(id, action + QStringLiteral(" OK")));
}

void QvxControl::resetDevice(uchar id, bool verbose)
{
    lastId_ = id;
    reportDeviceCommand(id, core_.reset(id, verbose), QStringLiteral("reset"));
}

void QvxControl::rebootDevice(uchar id, bool verbose)
{
    lastId_ = id;
    reportDeviceCommand(id, core_.reboot(id, verbose), QStringLiteral("reboot"));
}

void QvxControl::clearDevice(uchar id, int parameter, bool verbose)
{
    lastId_ = id;
    // Only the values 1, 2 and 10 are accepted; anything else is rejected before any exchange
    // takes place.
    if (parameter != 1 && parameter != 2 && parameter != 10) {
        Console::instance().printError(QStringLiteral("Invalid parameter"));
        return;
    }
    reportDeviceCommand(id, core_.clear(id, parameter, verbose), QStringLiteral("clear"));
}

// ----- Controller board and cancel watchdog

void QvxControl::detectControllerBoard(const QString &port, QString &boardName)
{
    constexpr uchar kBoardId = 200;
    constexpr int kTries = 3;
    // The probe rates are tried in order; a rate whose port cannot be opened is skipped.
    for (const int baud : kControllerProbeBaudRates) {
        // A look writes nothing, to a board found here before neither.
        if (!transport_->openForLook(port, baud))
            continue;
        // The probe always speaks protocol 2, whatever version was set before.
        transport_->setProtocolVersion(kProtocolVersion2);
        // Each rate gets up to three identify attempts. After three failed replies the port is
        // closed and the next rate is tried.
        for (int attempt = 0; attempt < kTries; ++attempt) {
            const DeviceCore::Identity board = core_.identify(kBoardId, false);
            if (!board.reply.ok())
                continue;
            const ushort modelNumber = board.modelNumber;
            QString found;
            // Only these three model numbers set boardName; any other answering device leaves it
            // unchanged.
            if (modelNumber == 400)
                found = kControllerBoardName;
            else if (modelNumber == 220)
                found = QStringLiteral("RV-Y");
            else if (modelNumber == 218)
                found = QStringLiteral("KTBX");
            if (!found.isEmpty()) {
                // Model 220 gets its own wording; the other boards print their name followed by "
                // Board Found".
                Console::instance().printLine(modelNumber == 220 ? QStringLiteral("RV-Y Base Board Found")
                                                                 : found + QStringLiteral(" Board Found"));
                boardName = found;
            }
            // A device at ID 200 that is no board stands in front of nothing.
            transport_->setBoard(port, kControllerModelNumbers.contains(modelNumber) ? modelNumber : 0, baud);
            return;
        }
        // The port is closed only after every attempt at this rate has failed.
        transport_->close();
    }
}

void QvxControl::startCancelWatchdog()
{
    // The timer is created once, parented to this object so Qt deletes it, and reused by every
    // later start.
    if (!cancelWatchdog_) {
        cancelWatchdog_ = new QTimer(this);
        // The cancel flag is polled every 100 ms while the watchdog runs.
        cancelWatchdog_->setInterval(100);
        connect(cancelWatchdog_, &QTimer::timeout, this, [this] { cancelWatchdogTick(); });
    }
    cancelWatchdog_->start();
}

void QvxControl::stopCancelWatchdog()
{
    if (cancelWatchdog_)
        cancelWatchdog_->stop();
}

// The tick acts only when a cancel is pending and the port is still open, so ticks after the close
// do nothing.
void QvxControl::cancelWatchdogTick()
{
    // Closes the port under the running operation; portName and baudRate stay.
    if (cancelFlag_.load() && transport_->isOpen())
        transport_->close();
}
