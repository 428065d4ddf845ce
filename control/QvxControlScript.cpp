// QvxControl as the device backend of script mode: every operation answers
// with a CommandResult (data keyed in lower snake case, or an error code with
// a message and details) and prints nothing but the packet trace it is asked
// for. Waits for devices end early through the runner's CancellationToken.

#include "control/QvxControl.h"

#include "comm/CommResult.h"
#include "control/ItemLookup.h"
#include "control/ItemValue.h"
#include "control/ItemValueDescription.h"
#include "device/DeviceConstants.h"
#include "device/ItemRules.h"
#include "device/QvxDeviceModel.h"
#include "fw/QvxFirmware.h"
#include "platform/FileName.h"
#include "script/backend/ErrorCodes.h"

#include <QVariantList>

#include <algorithm>
#include <limits>

using script::CommandResult;

namespace {

const QString kOperationCancelled = QStringLiteral("Operation cancelled");
const QString kUnsupportedLength = QStringLiteral("Unsupported item length");

// The inclusive bounds that scan and table echo back; a scan without a range reports start 0 and
// end 252.
QVariantMap rangeMap(int start, int end)
{
    return {{QStringLiteral("start"), start}, {QStringLiteral("end"), end}};
}

// Success data of reset, reboot and clear: the failure path of deviceCommandResult never builds
// it, and reset and reboot always pass parameter 0.
QVariantMap acknowledged(int id, int parameter)
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("parameter"), parameter},
        {QStringLiteral("acknowledged"), true},
    };
}

// A failure as the error object of a failure record shows it.
QVariantMap errorMap(const CommandResult &failure)
{
    // The details key appears only when the failure carried data, so a failure without data gives
    // just code and message.
    QVariantMap error{{QStringLiteral("code"), failure.code}, {QStringLiteral("message"), failure.message}};
    if (!failure.data.isEmpty())
        error.insert(QStringLiteral("details"), failure.data);
    return error;
}

// A key already in the map is replaced by the value from more; keys not in more are left as they
// are.
void insertAll(QVariantMap &map, const QVariantMap &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        map.insert(it.key(), it.value());
}

// The decimal limit a description gives, when it is one that fits an int.
std::optional<int> wholeLimit(const QString &text)
{
    // Only a whole base-10 number parses: text such as "1.5", or a number beyond int such as
    // "3000000000", gives nullopt, and set then keeps the width's own bound on that side.
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok, 10);
    if (!ok || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

} // namespace

// ----- The pieces

QVariantMap QvxControl::deviceToMap(int id, ushort modelNumber, uchar firmware, const QvxDeviceModel *model)
{
    // The model may be null (scan lists devices with no control table), which shows as "Unknown";
    // the narrow integer types are widened to int for the variant map.
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("model_number"), int(modelNumber)},
        {QStringLiteral("model"), model ? model->name : QStringLiteral("Unknown")},
        {QStringLiteral("firmware"), int(firmware)},
    };
}

// core_ turns the raw transport result and status error byte into a BusReply, which then takes the
// same path as any other reply.
CommandResult QvxControl::resultFromCommunication(int id, int result, uchar error) const
{
    return resultFromReply(id, core_.reply(result, error));
}

CommandResult QvxControl::resultFromReply(int id, const BusReply &reply, const QString &action) const
{
    // The status error text is built only when the reply flags a status error; action goes into
    // the result text, which device commands such as reset use.
    return script::resultFromBus(id, reply.result, reply.error, resultText(reply.result, action),
                                 reply.statusError, reply.statusError ? statusErrorText(reply.error) : QString());
}

// Empty when the port is open, so each operation can start with "if (auto failure = portNotOpen())
// return *failure;".
std::optional<CommandResult> QvxControl::portNotOpen() const
{
    if (isPortOpen())
        return std::nullopt;
    return CommandResult::failure(script::kErrorPortNotOpen, QStringLiteral("Port is not open"));
}

CommandResult QvxControl::findDeviceResult(int id, bool verbose, ushort *modelNumber, uchar *firmware,
                                           const QvxDeviceModel **model)
{
    *modelNumber = 0;
    *firmware = 0;
    *model = nullptr;
    // The outputs were zeroed first, so a closed port leaves model number 0, firmware 0 and no
    // model.
    if (auto failure = portNotOpen())
        return *failure;
    // Model number and firmware are copied before the reply is judged, but the model is handed out
    // only after a good answer.
    const DeviceCore::Identity identity = core_.identify(uchar(id), verbose);
    *modelNumber = identity.modelNumber;
    *firmware = identity.firmware;
    const CommandResult answer = resultFromReply(id, identity.reply);
    if (!answer.ok)
        return answer;
    *model = identity.model;
    // A device that answered but whose model number has no control table is a failure of its own,
    // carrying the id and the model number.
    if (!*model)
        return CommandResult::failure(script::kErrorControlTableNotFound,
                                      QStringLiteral("Control table not found for model %1").arg(*modelNumber),
                                      {{QStringLiteral("id"), id}, {QStringLiteral("model_number"), int(*modelNumber)}});
    // Only a fully identified device becomes the last ID.
    lastId_ = id;
    return CommandResult::success(deviceToMap(id, *modelNumber, *firmware, *model));
}

QVariantMap QvxControl::itemToMap(QvxControlItem *item, const ItemRules &rules)
{
    // The number is wide enough for an unsigned 4-byte value.
    const qint64 number = applySignRule(*item, rules);
    // The displayed value is worked out from the signed number, and a bit field also gets its
    // active flags; access is "rw" only for rw 3, and memory 1 and 2 name eeprom and ram.
    const script::ItemValueDescription description = script::describeItemValue(*item, number);
    QVariantMap map{
        {QStringLiteral("name"), item->name},
        {QStringLiteral("address"), int(item->address)},
        {QStringLiteral("length"), int(item->length)},
        {QStringLiteral("access"), item->rw == 3 ? QStringLiteral("rw") : QStringLiteral("r")},
        {QStringLiteral("memory"), item->memory == 1   ? QStringLiteral("eeprom")
                                   : item->memory == 2 ? QStringLiteral("ram")
                                                       : QStringLiteral("unknown")},
        {QStringLiteral("value"), number},
        {QStringLiteral("display_value"), description.displayValue},
        {QStringLiteral("unit"), item->unit},
    };
    if (description.isBitField)
        map.insert(QStringLiteral("active_flags"), description.activeFlags);
    return map;
}

CommandResult QvxControl::readItemResult(int id, QvxControlItem *item, const QvxDeviceModel *model, bool verbose,
                                         QVariantMap *itemMap)
{
    // When widthSupported is false, no transfer is made and no reply is judged: the answer is an
    // invalid argument.
    const DeviceCore::ItemRead read = core_.readItem(uchar(id), *item, verbose);
    if (!read.widthSupported)
        return CommandResult::failure(script::kErrorInvalidArgument, kUnsupportedLength);
    const CommandResult answer = resultFromReply(id, read.reply);
    if (!answer.ok)
        return answer;
    // The item keeps the read value only after a good reply; the mapping then may read the items
    // that its sign rule names.
    item->value = read.value;
    return mapWithDeviceRules(id, item, model, verbose, itemMap);
}

ItemRules QvxControl::deviceRules(int id, const QvxDeviceModel *model, bool verbose, std::optional<BusReply> *failed)
{
    // The rules call back here for every item they refer to, so each one is read from the device
    // when it is needed, not taken from the model.
    return ItemRules(model, [this, id, verbose, failed](QvxControlItem &referenced) {
        const DeviceCore::ItemRead read = core_.readItem(uchar(id), referenced, verbose);
        // Only the first failed transfer is kept: later ones leave it as it is, so the caller
        // reports the earliest failure.
        if (read.widthSupported && !read.reply.ok() && !*failed)
            *failed = read.reply;
        return read.ok() ? read.value : 0; // a width without a transfer reads as 0, as in the console
    });
}

CommandResult QvxControl::mapWithDeviceRules(int id, QvxControlItem *item, const QvxDeviceModel *model, bool verbose,
                                             QVariantMap *itemMap)
{
    // The items the sign rule names are read now, as the console reads them
    // for its row: the values they hold in the model may be from long ago, or
    // never read at all. A value that cannot be judged is no answer.
    std::optional<BusReply> failed;
    *itemMap = itemToMap(item, deviceRules(id, model, verbose, &failed));
    // itemMap is filled even on failure; the caller gets the failed read's result, which set uses
    // beside its own outcome.
    if (failed)
        return resultFromReply(id, *failed);
    return CommandResult::success();
}

CommandResult QvxControl::findItemResult(const QvxDeviceModel *model, const QString &name, QvxControlItem **item)
{
    *item = nullptr;
    // The lower-case map finds the name at once, unless two names differ only
    // in case (then the first of them in key order is the one meant).
    if (!model->itemNamesDifferInCaseOnly) {
        // For example, "goal_position" finds "Goal_Position" here in one lookup, with no scan of
        // the name map.
        QvxControlItem *named = model->itemsByLowerName.value(name.toLower());
        if (named && named->name.compare(name, Qt::CaseInsensitive) == 0) {
            *item = named;
            return CommandResult::success();
        }
    }
    // The name map holds every item, hidden ones included, in ascending key order.
    for (auto it = model->itemsByName.constBegin(); it != model->itemsByName.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            *item = it.value();
            return CommandResult::success();
        }
    }
    // With no exact match, any name that contains the text counts: "temp" matching both
    // "Present_Temperature" and "Temperature_Limit" is ambiguous, and both are listed under
    // matches.
    QStringList matches;
    for (auto it = model->itemsByName.constBegin(); it != model->itemsByName.constEnd(); ++it)
        if (it.key().contains(name, Qt::CaseInsensitive) && !matches.contains(it.key()))
            matches.append(it.key());
    if (matches.isEmpty())
        return CommandResult::failure(script::kErrorItemNotFound,
                                      QStringLiteral("Control table item not found: %1").arg(platform::shownText(name)));
    if (matches.size() > 1)
        return CommandResult::failure(script::kErrorAmbiguousItem,
                                      QStringLiteral("Item name is ambiguous: %1").arg(platform::shownText(name)),
                                      {{QStringLiteral("matches"), matches}});
    *item = model->itemsByName.value(matches.constFirst());
    return CommandResult::success();
}

CommandResult QvxControl::findDevice(int id, bool verbose, const QvxDeviceModel **model)
{
    // The model number and firmware are not needed by callers here; they still appear in the
    // device map of the success data.
    ushort modelNumber = 0;
    uchar firmware = 0;
    return findDeviceResult(id, verbose, &modelNumber, &firmware, model);
}

CommandResult QvxControl::findDeviceAndItem(int id, const QString &name, bool verbose, const QvxDeviceModel **model,
                                            QvxControlItem **item)
{
    const CommandResult device = findDevice(id, verbose, model);
    if (!device.ok)
        return device;
    const CommandResult found = findItemResult(*model, name, item);
    // On success the device result is returned, so callers add their item keys to the device's id,
    // model and firmware.
    return found.ok ? device : found;
}

bool QvxControl::scanCancelled() const
{
    // The cancel flag is looked at first, when one is set, then the line's own token.
    if (transport_->cancelFlagPointer && transport_->cancelFlagPointer->load())
        return true;
    // The engines hold the same lent token; their test is the one meaning of it.
    return transport_->line().isCancelled();
}

CommandResult QvxControl::deviceCommandResult(int id, int parameter, const BusReply &reply,
                                              const QString &action) const
{
    const CommandResult answer = resultFromReply(id, reply, action);
    // A good reply's data is replaced by the acknowledgement map; a failure is passed on
    // unchanged.
    return answer.ok ? CommandResult::success(acknowledged(id, parameter)) : answer;
}

// ----- The operations

void QvxControl::beginCommand(CancellationToken *token)
{
    // Each operation is bracketed by beginCommand and endCommand, so waits on the bus see the
    // runner's token only for that command.
    transport_->setCancellationToken(token);
}

void QvxControl::endCommand()
{
    transport_->clearCancellationToken();
}

bool QvxControl::commandCancelled() const
{
    // With no token lent, nothing counts as cancelled.
    return transport_->token && transport_->token->cancelled();
}

CommandResult QvxControl::listPorts()
{
    QVariantList ports;
    for (const PortEntry &entry : availablePorts())
        ports.append(QVariantMap{{QStringLiteral("name"), entry.name}, {QStringLiteral("title"), entry.title}});
    return CommandResult::success({{QStringLiteral("ports"), ports}});
}

CommandResult QvxControl::open(const QString &port, int baudrate)
{
    // Whatever port was open is closed first, so a failed open leaves no port open.
    closePort();
    if (baudrate < 1 || !openPort(port, uint(baudrate))) {
        // The system's reason tells a busy port from a misspelt one.
        const QString reason = baudrate < 1 ? QString() : openFailureReason();
        QVariantMap details{{QStringLiteral("port"), port}, {QStringLiteral("baudrate"), baudrate}};
        QString message = QStringLiteral("Failed to open port %1").arg(platform::shownText(port));
        if (!reason.isEmpty()) {
            details.insert(QStringLiteral("reason"), reason);
            message += QStringLiteral(": ") + reason;
        }
        return CommandResult::failure(script::kErrorPortOpenFailed, message, details);
    }
    return CommandResult::success({{QStringLiteral("port"), port}, {QStringLiteral("baudrate"), baudrate}});
}

CommandResult QvxControl::close()
{
    const bool wasOpen = isPortOpen();
    // The name is taken before closing, so the answer names the port that was closed; closing with
    // nothing open still succeeds, with was_open false.
    const QString name = portName_;
    closePort();
    return CommandResult::success({{QStringLiteral("port"), name}, {QStringLiteral("was_open"), wasOpen}});
}

CommandResult QvxControl::setProtocol(const QString &version)
{
    // The version is handed on and echoed back; nothing here checks it.
    transport_->setProtocolVersion(version);
    return CommandResult::success({{QStringLiteral("version"), version}});
}

CommandResult QvxControl::setNetworkDelay(int milliseconds)
{
    transport_->setTimeout(milliseconds);
    return CommandResult::success({{QStringLiteral("network_delay_ms"), milliseconds}});
}

CommandResult QvxControl::scan(int start, int end, bool hasRange, bool verbose)
{
    if (auto failure = portNotOpen())
        return *failure;
    // Without a range, IDs 0 to 252 are probed, 253 in all; a start above end probes nothing and
    // lists no devices.
    if (!hasRange) {
        start = 0;
        end = 252;
    }
    QVariantList devices;
    for (int id = start; id <= end; ++id) {
        // Cancellation is looked at before each probe, and any devices already found are dropped
        // with the failure.
        if (scanCancelled())
            return CommandResult::failure(script::kErrorCommunication, kOperationCancelled);
        const DeviceCore::Identity identity = core_.identify(uchar(id), verbose);
        // Any failure other than a timeout ends the whole scan with that failure, again dropping
        // the devices found so far.
        if (identity.reply.result == COMM_RX_TIMEOUT)
            continue; // a silent ID
        const CommandResult answer = resultFromReply(id, identity.reply);
        if (!answer.ok)
            return answer;
        // Unlike ping, an answering device with no control table is listed (as "Unknown") rather
        // than failing the scan.
        devices.append(deviceToMap(id, identity.modelNumber, identity.firmware, identity.model));
    }
    return CommandResult::success({{QStringLiteral("range"), rangeMap(start, end)}, {QStringLiteral("devices"), devices}});
}

CommandResult QvxControl::ping(int id, bool verbose)
{
    const QvxDeviceModel *model = nullptr;
    // A ping is exactly a device lookup; its success data is the device map.
    return findDevice(id, verbose, &model);
}

CommandResult QvxControl::get(int id, const QString &name, bool verbose)
{
    const QvxDeviceModel *model = nullptr;
    QvxControlItem *item = nullptr;
    CommandResult device = findDeviceAndItem(id, name, verbose, &model, &item);
    if (!device.ok)
        return device;
    QVariantMap itemMap;
    // A failed read replaces the whole answer, so the device data is dropped.
    const CommandResult read = readItemResult(id, item, model, verbose, &itemMap);
    if (!read.ok)
        return read;
    device.data.insert(QStringLiteral("item"), itemMap);
    return device;
}

CommandResult QvxControl::set(int id, const QString &name, int value, bool verbose)
{
    const QvxDeviceModel *model = nullptr;
    QvxControlItem *item = nullptr;
    CommandResult device = findDeviceAndItem(id, name, verbose, &model, &item);
    if (!device.ok)
        return device;
    // Only rw 3 is writable, the same test that shows "rw" in the item map.
    if (item->rw != 3)
        return CommandResult::failure(script::kErrorInvalidArgument, QStringLiteral("Item is read-only"));

    // The item's width bounds the value; a whole-number limit of its description narrows that.
    auto [lower, upper] = DeviceCore::writableRange(item->length);
    if (const std::optional<int> minimum = wholeLimit(item->min))
        lower = std::max(lower, *minimum);
    if (const std::optional<int> maximum = wholeLimit(item->max))
        upper = std::min(upper, *maximum);
    if (value < lower || value > upper)
        return CommandResult::failure(
            script::kErrorInvalidArgument,
            QStringLiteral("Value for %1 must be between %2 and %3")
                .arg(platform::shownText(item->name), QString::number(lower), QString::number(upper)),
            {{QStringLiteral("minimum"), lower}, {QStringLiteral("maximum"), upper}, {QStringLiteral("value"), value}});
    // The write uses the item's own length, the same width the range above came from.
    const DeviceCore::ItemWrite write = core_.writeItem(uchar(id), *item, value, item->length, verbose);
    if (write.refused != DeviceCore::ItemWrite::None) // the range above holds, so only the width is left
        return CommandResult::failure(script::kErrorInvalidArgument, kUnsupportedLength);
    const CommandResult written = resultFromReply(id, write.reply);
    if (!written.ok)
        return written;
    item->value = value; // not read back
    QVariantMap itemMap;
    // The sign rule may name other items, which are read now; the written value stands even if
    // those reads fail.
    const CommandResult shown = mapWithDeviceRules(id, item, model, verbose, &itemMap);
    if (!shown.ok) {
        // The device took the value, so the write's outcome stands. What
        // failed is the read of the item its sign rule names: the item shows
        // the value as written, not judged by a number nobody read, and that
        // read's failure comes beside it.
        itemMap.insert(QStringLiteral("value"), value);
        itemMap.insert(QStringLiteral("display_value"), QString());
        device.data.insert(QStringLiteral("display_error"), errorMap(shown));
    }
    // Beside the device map, the answer carries the item map, the value asked for and the
    // acknowledgement.
    insertAll(device.data, {
                               {QStringLiteral("item"), itemMap},
                               {QStringLiteral("value"), value},
                               {QStringLiteral("acknowledged"), true},
                           });
    return device;
}

CommandResult QvxControl::table(int id, int start, int end, bool verbose)
{
    const QvxDeviceModel *model = nullptr;
    CommandResult device = findDevice(id, verbose, &model);
    if (!device.ok)
        return device;
    // The whole range comes from one read of the table; a range the core judges too large is
    // refused with its text before any reply is judged.
    const DeviceCore::TableRead table = core_.readTable(uchar(id), *model, start, end, verbose);
    if (table.tooLarge)
        return CommandResult::failure(script::kErrorInvalidArgument, core_.tableTooLargeText(*model));
    const CommandResult read = resultFromReply(id, table.reply);
    if (!read.ok)
        return read;
    // Every item took its value from the one image, so the rules read nothing more.
    const ItemRules rules(model);
    QVariantList items;
    // Items appear in the order the core returned them in rows.
    for (QvxControlItem *item : table.rows)
        items.append(itemToMap(item, rules));
    insertAll(device.data, {{QStringLiteral("range"), rangeMap(start, end)}, {QStringLiteral("items"), items}});
    return device;
}

CommandResult QvxControl::status(int id)
{
    const QvxDeviceModel *model = nullptr;
    // Status never asks for the packet trace.
    CommandResult device = findDevice(id, false, &model);
    if (!device.ok)
        return device;
    QVariantList items;
    // Rows whose item the model lacks are skipped, but the first failed read ends the whole status
    // with that failure.
    for (const DeviceCore::StatusRow &row : DeviceCore::statusRows()) {
        QvxControlItem *item = model->itemsByName.value(row.item);
        if (!item)
            continue; // the model has no such item
        QVariantMap itemMap;
        const CommandResult read = readItemResult(id, item, model, false, &itemMap);
        if (!read.ok)
            return read;
        // Each item also carries the row's key, beside its name.
        itemMap.insert(QStringLiteral("key"), QString::fromLatin1(row.key));
        items.append(itemMap);
    }
    device.data.insert(QStringLiteral("items"), items);
    return device;
}

CommandResult QvxControl::reset(int id, bool verbose)
{
    if (auto failure = portNotOpen())
        return *failure;
    return deviceCommandResult(id, 0, core_.reset(uchar(id), verbose), QStringLiteral("reset"));
}

CommandResult QvxControl::reboot(int id, bool verbose)
{
    if (auto failure = portNotOpen())
        return *failure;
    return deviceCommandResult(id, 0, core_.reboot(uchar(id), verbose), QStringLiteral("reboot"));
}

CommandResult QvxControl::clear(int id, int parameter, bool verbose)
{
    if (auto failure = portNotOpen())
        return *failure;
    // Unlike reset and reboot, clear passes its parameter to the device and echoes it in the
    // acknowledgement.
    return deviceCommandResult(id, parameter, core_.clear(uchar(id), parameter, verbose), QStringLiteral("clear"));
}
