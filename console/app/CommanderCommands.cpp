// The console's command slots: each checks its words (CommandArguments), asks
// for what is missing and calls one device operation or text printer.
#include "console/app/CommandArguments.h"
#include "console/app/Commander.h"
#include "comm/PortName.h"
#include "console/io/Console.h"
#include "licenses/LicenseTexts.h"
#include "control/QvxControl.h"
#include "device/ConsoleConstants.h"
#include "device/QvxDeviceModel.h"
#include "platform/FileName.h"
#include "platform/OutputSink.h"

namespace {

// Both spellings of the verbose flag are stripped from the words before any argument parsing, so
// neither is ever read as a device ID or an item name.
const QString kVerbose = QStringLiteral("-v");
const QString kVerboseLong = QStringLiteral("--verbose");

// Edits `words` in place and reports whether either spelling was present; callers work on a copy
// because `fields` is const.
bool removeVerbose(QStringList &words)
{
    return removeFlag(words, kVerbose, kVerboseLong);
}

// Every refusal in these slots goes through here, so each one carries the console's error prefix.
void error(const QString &text)
{
    Console::instance().printError(text);
}

} // namespace

// Bundles what the argument parsers need: the last used ID, a callback that asks for an ID, a
// callback that checks an item name on the device, and the raw command line. The lambdas capture
// `this`, so a context must not outlive the Commander.
CommandContext Commander::commandContext()
{
    CommandContext context;
    context.lastId = control_->lastId();
    context.promptDeviceId = [this](uchar &id) { return promptDeviceId(id); };
    context.itemNameExists = [this](uchar id, const QString &name) { return itemNameExists(id, name); };
    context.line = commandLine_;
    return context;
}

// Pings the device to learn its model number and firmware version, then looks up that control
// table. It gives false when the ping fails, no table matches, or no item matches `name`. Each
// call costs one round trip on the port.
bool Commander::itemNameExists(uchar id, const QString &name)
{
    ushort modelNumber = 0;
    uchar firmwareVersion = 0;
    uchar deviceError = 0;
    if (!control_->pingDevice(id, &modelNumber, &firmwareVersion, &deviceError))
        return false;
    const QvxDeviceModel *model = control_->findControlTable(modelNumber, firmwareVersion);
    return model && !QvxControl::findItems(*model, name).isEmpty();
}

// Puts the line editor's interrupt flag back on `interrupted_` after an operation that may have
// pointed it elsewhere, so Ctrl+C at the prompt sets the Commander's own flag again.
void Commander::pointEditorBack()
{
    editor_.setInterruptFlag(&interrupted_);
}

void Commander::onPortCommand()
{
    control_->printAvailablePorts();
}

// There are three forms. "open COM1 57600" takes both words; "open COM1" asks for the baud rate; a
// bare "open" asks for the port and then the baud rate. Words after the third are ignored, and any
// failed parse or cancelled question ends the command silently here.
void Commander::onOpenCommand(const QStringList &fields)
{
    QString portName;
    int baudRate = 0;
    if (fields.size() >= 3) {
        portName = fields.at(1);
        if (!parseBaudRate(fields.at(2), baudRate))
            return;
    } else if (fields.size() == 2) {
        portName = fields.at(1);
        if (!chooseBaudrate(baudRate))
            return;
    } else if (!choosePort(portName) || !chooseBaudrate(baudRate)) {
        return;
    }
    // The name is checked after any prompting, so a port chosen interactively passes the same
    // check as a typed one.
    if (const QString fault = portNameFault(portName); !fault.isEmpty()) {
        error(fault);
        return;
    }
    if (!control_->openPort(portName, uint(baudRate))) {
        // The system's reason tells a busy port from a misspelt one.
        const QString reason = control_->openFailureReason();
        error(QStringLiteral("Failed to open port") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
        return;
    }
    Console::instance().printSuccess(QStringLiteral("Port opened successfully")); // the prompt follows the port
}

void Commander::onCloseCommand()
{
    control_->closePort();
    Console::instance().printLine(QStringLiteral("Port closed"));
}

// A scan without a range behaves by port state. With a port open it broadcasts a ping on it;
// without one, the search goes to scanPorts. A rejected argument returns before the editor's flag
// is touched.
void Commander::onScanCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool verbose = removeVerbose(words);
    const ScanArguments scan = parseScanArguments(words);
    switch (scan.kind) {
    case ScanArguments::Rejected:
        return;
    case ScanArguments::Everything:
        if (control_->isPortOpen())
            control_->broadcastPing(5000, verbose);
        else
            control_->scanPorts(verbose);
        break;
    case ScanArguments::Range:
        control_->scanRange(scan.first, scan.last, verbose);
        break;
    }
    pointEditorBack();
}

void Commander::onPingCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool verbose = removeVerbose(words);
    uchar id = 0;
    if (resolveDeviceId(words, id, commandContext()))
        control_->pingAndPrint(id, verbose, true);
}

// An empty optional leaves the current timeout unchanged.
void Commander::onTimeoutCommand(const QStringList &fields)
{
    if (const std::optional<uint> ms = parseTimeout(fields))
        control_->setTimeout(*ms);
}

// Only the exact texts "1.0" and "2.0" are accepted, so "2" or "2.00" is refused. Words after the
// version are ignored.
void Commander::onProtocolCommand(const QStringList &fields)
{
    QString version;
    if (fields.size() >= 2) {
        version = fields.at(1);
        if (version != QLatin1String("1.0") && version != QLatin1String("2.0")) {
            error(QStringLiteral("Invalid protocol version. Use 1.0 or 2.0"));
            return;
        }
    } else if (!chooseProtocolVersion(version)) {
        return;
    }
    control_->setProtocolVersion(version);
}

// Both flags are removed wherever they stand before the ID and range are parsed. For example,
// "table 1 -p 0-12" leaves "table 1 0-12" with paged set.
void Commander::onTableCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool paged = removeFlag(words, QStringLiteral("-p"), QStringLiteral("--page"));
    const bool verbose = removeVerbose(words);
    uchar id = 0;
    AddressRange range;
    if (!resolveTableArguments(words, id, range, commandContext()))
        return;
    control_->printTable(id, paged, verbose, range.start, range.end);
    pointEditorBack();
}

void Commander::onHelpCommand(const QStringList &fields)
{
    // Only the second word counts: "help" alone prints the summary, and "help get x" shows the
    // page for "get".
    help_.showHelp(fields.size() > 1 ? fields.at(1) : QString());
}

// This command takes the last ID directly instead of a command context, so it gets none of the
// context's prompting callbacks.
void Commander::onUpdateCommand(const QStringList &fields)
{
    uchar id = 0;
    if (!resolveUpdateId(fields, control_->lastId(), id))
        return;
    control_->updateFirmware(id);
    pointEditorBack(); // the question lent the update's own flag
}

void Commander::onUpgradeCommand(const QStringList &fields)
{
    // The check flag is looked for anywhere in the line, and other words are not refused.
    const bool checkOnly = fields.contains(QStringLiteral("--check")) || fields.contains(QStringLiteral("-c"));
    // The reader answers in simple mode and reports failure once `interrupted_` is set, so a
    // Ctrl+C ends the question.
    printUpgradeUnsupported(checkOnly, [this](QString &line) {
        line = editor_.readLine(true);
        return !interrupted_.load();
    });
}

void Commander::onLicenseCommand(const QStringList &fields)
{
    // The command must stand alone; the usage line repeats the command word exactly as it was
    // typed.
    if (fields.size() == 1)
        printLicense();
    else
        error(QStringLiteral("Usage: ") + fields.at(0));
}

void Commander::onCopyrightCommand(const QStringList &fields)
{
    if (fields.size() == 1)
        printCopyright();
    else
        error(QStringLiteral("Usage: copyright"));
}

// This is the shared path for commands that take an optional ID and `-v`; the member pointer
// chooses which device operation runs.
void Commander::runDeviceCommand(const QStringList &fields, void (QvxControl::*command)(uchar id, bool verbose))
{
    QStringList words = fields;
    const bool verbose = removeVerbose(words);
    uchar id = 0;
    if (resolveDeviceId(words, id, commandContext()))
        (control_->*command)(id, verbose);
}

void Commander::onResetCommand(const QStringList &fields)
{
    runDeviceCommand(fields, &QvxControl::resetDevice);
}

void Commander::onRebootCommand(const QStringList &fields)
{
    runDeviceCommand(fields, &QvxControl::rebootDevice);
}

void Commander::onClearCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool verbose = removeVerbose(words);
    uchar id = 0;
    int parameter = 0;
    // The parser is given no command context, so there is no last-ID fallback or prompt here; both
    // the ID and the parameter come from the words.
    if (parseClearArguments(words, id, parameter))
        control_->clearDevice(id, parameter, verbose);
}

void Commander::onQvxFound(uchar id, ushort model_number, uchar firmware_version)
{
    // The ID is zero-padded to three digits, for example 7 becomes "007".
    const QString number = QStringLiteral("%1").arg(id, 3, 10, QLatin1Char('0'));
    const QvxDeviceModel *model = control_->findControlTable(model_number, firmware_version);
    const QString text = model ? QStringLiteral("  [ID:%1] %2, v%3").arg(number, platform::shownText(model->name),
                                                                            QString::number(firmware_version))
                               : QStringLiteral("  [ID:%1] Unknown").arg(number);
    // The row starts with a backspace, which moves the cursor one column back before the text.
    // Model names pass through shownText so control characters are drawn escaped.
    platform::OutputSink::write("\b" + text.toUtf8() + '\n');
}

void Commander::onGetCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool continuous = removeFlag(words, QStringLiteral("-c"), QStringLiteral("--continuous"));
    const bool verbose = removeVerbose(words);
    uchar id = 0;
    int first = 0;
    const CommandContext context = commandContext();
    // On success, `first` is the index in `words` where the item name begins. For example, "get 1
    // Present Position -c" leaves "get 1 Present Position", and the name is taken from index 2
    // onward.
    if (!resolveIdAndItem(words, id, first, QStringLiteral("get"), 2, context))
        return;
    const QString name = context.itemName(words, first, words.size());
    if (name.isEmpty()) {
        error(QStringLiteral("Item name cannot be empty"));
        return;
    }
    control_->getItem(id, name, continuous, verbose);
    pointEditorBack();
}

void Commander::onSetCommand(const QStringList &fields)
{
    QStringList words = fields;
    const bool verbose = removeVerbose(words);
    // The count is taken after `-v` is removed, so "set -v" alone is refused as too short.
    if (words.size() < 2) {
        error(QStringLiteral("Set command requires device ID and item name"));
        return;
    }
    SetRequest request;
    if (!parseSetArguments(words, request, commandContext()))
        return;
    if (request.itemName.isEmpty()) {
        error(QStringLiteral("Item name cannot be empty"));
        return;
    }
    // Without a value in the words, the interactive variant asks for one.
    if (request.hasValue)
        control_->setItem(request.id, request.itemName, request.value, verbose);
    else
        control_->setItemInteractive(request.id, request.itemName);
    // The flag is re-pointed only when the operation left it somewhere else.
    if (editor_.interruptFlag() != &interrupted_)
        pointEditorBack();
}

void Commander::onStatusCommand(const QStringList &fields)
{
    // No flags: "status -v" is an invalid device ID.
    uchar id = 0;
    // The raw fields go straight to ID resolution, so any extra word is read as part of the device
    // ID.
    if (resolveDeviceId(fields, id, commandContext()))
        control_->printStatus(id);
}
