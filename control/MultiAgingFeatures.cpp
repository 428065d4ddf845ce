/*
 * Drives multi-aging, multi-graph sampling and CSV logging over several servo IDs. startMultiAging
 * identifies each configured ID, finds the present and goal items of the chosen mode and hands
 * their addresses to the transport; then it starts the graph and, if that ran, the log.
 * startMultiGraph fills graphSlots (the realtime tick first, when one is found) and one widened
 * read range per ID. Each completed read becomes a GraphSample plus running per-slot statistics,
 * and the logging timer writes the latest sample with the statistics gathered since the last row,
 * then resets them.
 */
#include "control/MultiAgingFeatures.h"

#include "comm/CommResult.h"
#include "comm/ItemWidth.h"
#include "comm/QvxComm.h"
#include "console/io/Console.h"
#include "device/ProtocolConstants.h"
#include "device/QvxControlItem.h"
#include "device/QvxDeviceModel.h"
#include "platform/FileName.h"
#include "platform/Folder.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// The name printed for one aging mode, and the candidate names of its present and goal items.
struct ModeItems
{
    QString name;
    QStringList present; // first found wins
    QStringList goal;
};

ModeItems modeItems(int mode)
{
    switch (mode) {
    case 0: return {QStringLiteral("Position"), {QStringLiteral("Present Position")}, {QStringLiteral("Goal Position")}};
    case 1: return {QStringLiteral("PWM"), {QStringLiteral("Present PWM")}, {QStringLiteral("Goal PWM")}};
    case 2:
        return {QStringLiteral("Velocity"),
                {QStringLiteral("Present Velocity"), QStringLiteral("Present Speed")},
                {QStringLiteral("Goal Velocity"), QStringLiteral("Moving Speed")}};
    case 3: return {QStringLiteral("Current"), {QStringLiteral("Present Current")}, {QStringLiteral("Goal Current")}};
    // A mode outside 0 to 3 gives empty lists, so startMultiAging stops with "Present item not
    // found".
    default: return {};
    }
}

// Tries `names` in order against the model's exact-name map, and returns null when none is there.
const QvxControlItem *firstItem(const QvxDeviceModel &model, const QStringList &names)
{
    for (const QString &name : names) {
        if (const QvxControlItem *item = model.itemsByName.value(name))
            return item;
    }
    return nullptr;
}

// `length` bytes little-endian from `data` at `offset`; bytes outside it read as 0.
quint32 littleEndian(const QByteArray &data, qint64 offset, int length)
{
    quint32 value = 0;
    for (int i = 0; i < length; ++i) {
        const qint64 at = offset + i;
        const quint32 byte = (at >= 0 && at < data.size()) ? static_cast<uchar>(data.at(at)) : 0U;
        // Byte i lands at bits 8·i: the bytes 0x34, 0x12 with length 2 give 0x1234.
        value |= byte << (8 * i);
    }
    return value;
}

// The error line of a start that a servo's failed identification ended; the
// identification has printed its own lines (the servo's result) before it.
QString notIdentified(const QString &what, int id)
{
    return QStringLiteral("%1 not started: ID %2 could not be identified").arg(what).arg(id);
}

} // namespace

// Logs go to the "aging" folder under the working folder. The statistics are reset here so that
// the minimum and maximum arrays start at their extremes before any read completes.
MultiAgingFeatures::MultiAgingFeatures(QvxComm &transport, Identify identify, QObject *parent)
    : QObject(parent)
    , folder(platform::workingFolder() + QStringLiteral("/aging"))
    , transport_(transport)
    , identify_(std::move(identify))
{
    connect(&transport_, &QvxComm::multiGraphReadCompleted, this, &MultiAgingFeatures::onMultiGraphReadCompleted);
    loggingTimer = new QTimer(this);
    loggingTimer->setTimerType(Qt::PreciseTimer);
    connect(loggingTimer, &QTimer::timeout, this, &MultiAgingFeatures::onLoggingTimer);
    resetGraphStatistics();
}

MultiAgingFeatures::~MultiAgingFeatures() = default;

void MultiAgingFeatures::startMultiAging()
{
    const Console &console = Console::instance();
    console.printLine(QStringLiteral("Creating multi-aging data..."));
    const qvx::MultiAgingOption &option = config.multiAgingOption;
    if (option.interval <= 0) {
        console.printError(QvxComm::intervalRefusal(QStringLiteral("Multi-aging"), option.interval));
        return;
    }
    const ModeItems mode = modeItems(option.mode);
    QvxComm::MultiAgingParams params;
    // Any ID that fails identification or lacks an item ends the start before
    // transport_.startMultiAging is called.
    for (const int id : option.ids) {
        const std::optional<Device> device = identify_(static_cast<uchar>(id));
        if (!device) {
            console.printError(notIdentified(QStringLiteral("Multi-aging"), id));
            return;
        }
        const QvxControlItem *present = firstItem(*device->model, mode.present);
        if (!present) {
            console.printError(QStringLiteral("Present item not found"));
            return;
        }
        const QvxControlItem *goal = firstItem(*device->model, mode.goal);
        if (!goal) {
            console.printError(QStringLiteral("Goal item not found"));
            return;
        }
        // A servo without a bus watchdog gets 0; only the pre-write uses it.
        const QvxControlItem *watchdog = device->model->itemsByName.value(QStringLiteral("Bus Watchdog"));
        params.append({id, present->address, present->length, goal->address, goal->length,
                       watchdog ? int(watchdog->address) : 0});
    }
    // The transport reports a refusal through multiAgingRefusal rather than a return value, so it
    // is read right after the call.
    transport_.startMultiAging(params, option);
    if (!transport_.multiAgingRefusal.isEmpty()) {
        console.printError(QStringLiteral("Multi-aging not started: ") + transport_.multiAgingRefusal);
        return;
    }
    console.printLine(
        QStringLiteral("Multi-aging started, mode: %1, interval: %2[ms]").arg(mode.name, QString::number(option.interval)));
    // Logging follows only a started graph, because its rows come from graph samples.
    if (startMultiGraph())
        startLogging();
}

void MultiAgingFeatures::widen(int id, const QvxControlItem &item)
{
    // Entries are kept per ID, and each item grows its ID's read to cover it: a range of 100..103
    // and an item at 120 of length 2 give 100..121, length 22.
    qvx::MultiGraphReadParam &entry = multiGraphParams[id];
    entry.id = static_cast<uchar>(id);
    entry.startAddress = std::min<ushort>(entry.startAddress, item.address);
    entry.endAddress = std::max<ushort>(entry.endAddress, static_cast<ushort>(item.address + item.length - 1));
    entry.length = static_cast<ushort>(entry.endAddress - entry.startAddress + 1);
}

bool MultiAgingFeatures::addSlot(const GraphSlot &slot)
{
    // Beyond kMaxSlots an item is skipped with a warning; the item loop widens the read only on
    // success, so the skipped item's bytes are not added to the read.
    if (graphSlots.size() >= kMaxSlots) {
        Console::instance().printWarning(QStringLiteral("At most %1 graph items are sampled: %2 of ID %3 skipped")
                                             .arg(QString::number(kMaxSlots), slot.itemName,
                                                  QString::number(slot.id)));
        return false;
    }
    graphSlots.append(slot);
    return true;
}

bool MultiAgingFeatures::startMultiGraph()
{
    const Console &console = Console::instance();
    console.printLine(QStringLiteral("Creating multi-graph data..."));
    // The file holds a signed 32-bit number: -5 is kept as 4294967291.
    const auto interval = static_cast<qint32>(config.multiGraphInterval);
    if (interval <= 0) {
        console.printError(QvxComm::intervalRefusal(QStringLiteral("Multi-graph"), interval));
        return false;
    }
    if (transport_.version() == kProtocolVersion1) {
        console.printError(QStringLiteral("Multi-graph not started: protocol 1.0 has no bulk read, so no sample "
                                          "could be taken"));
        return false;
    }
    // Every start forgets the previous slots, ranges and sample, so the slot indexes match the new
    // graphSlots.
    latestSample.reset();
    samplesStored = 0;
    graphSlots.clear();
    multiGraphParams.clear();
    useRealtimeTick = false;

    // Only the first configured ID whose model has kRealtimeTick contributes it, as slot 0;
    // onMultiGraphReadCompleted reads the device's time from values[0].
    for (const GraphReadItem &graphItem : std::as_const(config.graphItems)) {
        const std::optional<Device> device = identify_(static_cast<uchar>(graphItem.id));
        if (!device) {
            console.printError(notIdentified(QStringLiteral("Multi-graph"), graphItem.id));
            return false;
        }
        QvxControlItem *tick = device->model->itemsByName.value(kRealtimeTick);
        if (!tick)
            continue;
        useRealtimeTick = true;
        widen(graphItem.id, *tick);
        bool ok = false;
        // The tick's Max is the amount added when the tick goes backwards; a Max that is no
        // integer gives 0, so then no wrap is added.
        tickWrap = tick->max.toLongLong(&ok);
        if (!ok)
            tickWrap = 0;
        addSlot({tick, QString(), 0, graphItem.id, device->model->name, device->modelNumber, device->firmwareVersion,
                 kRealtimeTick});
        console.printLine(QStringLiteral("Realtime Tick detected."));
        break;
    }
    for (const GraphReadItem &graphItem : std::as_const(config.graphItems)) {
        const std::optional<Device> device = identify_(static_cast<uchar>(graphItem.id));
        if (!device) {
            console.printError(notIdentified(QStringLiteral("Multi-graph"), graphItem.id));
            return false;
        }
        // A name the model lacks is skipped without a message.
        QvxControlItem *item = device->model->itemsByName.value(graphItem.name);
        if (!item)
            continue;
        if (addSlot({item, graphItem.color, graphItem.yAxis, graphItem.id, device->model->name, device->modelNumber,
                     device->firmwareVersion, graphItem.name}))
            widen(graphItem.id, *item);
    }
    transport_.startMultiGraph(multiGraphParams, interval, false);
    // A link that cannot do multi-graph reads shows this only by its timer not running after the
    // start.
    if (!transport_.multiGraphTimer->isActive()) {
        console.printError(QStringLiteral("Multi-graph not started: this link has no multi-graph read"));
        return false;
    }
    console.printLine(QStringLiteral("Multi-graph started, interval: %1[ms]").arg(interval));
    return true;
}

bool MultiAgingFeatures::hasStatistics(int slot) const
{
    // The tick slot carries time, so it gets a value column but no min, max or average.
    return graphSlots.at(slot).itemName != kRealtimeTick;
}

QString MultiAgingFeatures::logFileName(const QDateTime &start) const
{
    // IDs are listed in first-seen order without repeats: slots of IDs 3, 1, 3 give "[3,1]". The
    // model name is taken from the first slot.
    QStringList ids;
    for (const GraphSlot &slot : graphSlots) {
        const QString id = QString::number(slot.id);
        if (!ids.contains(id))
            ids.append(id);
    }
    // The model name comes from a description file: it stays within the
    // log's own name, whatever it holds.
    const QString model = graphSlots.isEmpty() ? QString() : platform::fileNamePart(graphSlots.first().modelName);
    return QStringLiteral("%1_[%2]%3_log").arg(start.toString(QStringLiteral("yyyyMMdd_HHmmss")), ids.join(','), model);
}

QStringList MultiAgingFeatures::csvHeader() const
{
    // The header lines are the signature and format number, the slot count, one line per slot (ID,
    // model number, model, item, colour, y axis), and then the column titles.
    QStringList lines{csvLine({QStringLiteral("Quorvex Graph"), QStringLiteral("3")}),
                      csvLine({QStringLiteral("ItemCount"), QString::number(graphSlots.size())})};
    QStringList columns{QStringLiteral("Time[ms]")};
    QStringList statistics;
    for (int i = 0; i < graphSlots.size(); ++i) {
        const GraphSlot &slot = graphSlots.at(i);
        lines << csvLine({QString::number(slot.id), QString::number(slot.modelNumber), slot.modelName, slot.itemName,
                          slot.color, QString::number(slot.yAxis)});
        const QString name =
            slot.id == -1 ? slot.itemName : QStringLiteral("[%1]%2").arg(slot.id).arg(slot.itemName);
        columns << name;
        // All statistic columns follow all value columns: for slots T (the tick), A and B the
        // titles run Time[ms], [id]T, [id]A, [id]B, [id]A(min), [id]A(max), [id]A(avg), then the
        // same three for B.
        if (hasStatistics(i)) {
            for (const char *figure : {"(min)", "(max)", "(avg)"})
                statistics << name + QLatin1String(figure);
        }
    }
    lines << csvLine(columns + statistics);
    return lines;
}

bool MultiAgingFeatures::startLogging()
{
    const Console &console = Console::instance();
    // The statistics are reset first, so the first row covers only samples taken after the log
    // opened.
    resetGraphStatistics();
    if (graphSlots.isEmpty()) {
        console.printError(QStringLiteral("No graph items"));
        return false;
    }
    if (config.loggingInterval <= 0) {
        console.printError(QvxComm::intervalRefusal(QStringLiteral("Logging"), config.loggingInterval));
        return false;
    }
    const QString path =
        QStringLiteral("%1/%2.csv").arg(folder, logFileName(QDateTime::currentDateTime()));
    // The file written may carry a number: the name may be in use already.
    const bool opened = logging.start(path);
    // logging.path() is the numbered name actually used, or the requested path when start failed.
    console.printInfo(QStringLiteral("Logging : %1").arg(platform::shownText(logging.path())));
    if (!opened) {
        console.printError(
            QStringLiteral("Failed to open log file: %1: %2").arg(platform::shownText(path), logging.errorString()));
        return false;
    }
    for (const QString &line : csvHeader()) {
        if (!writeLine(line, QStringLiteral("Logging not started")))
            return false;
    }
    // The timer starts only after every header line is written, so no row comes before the header.
    loggingTimer->start(config.loggingInterval);
    console.printLine(QStringLiteral("Logging started, interval: %1[ms]").arg(config.loggingInterval));
    return true;
}

bool MultiAgingFeatures::writeLine(const QString &line, const QString &what)
{
    if (logging.log(line))
        return true;
    // A failed line ends logging: the timer and the file are stopped, and the reason is read
    // first.
    loggingTimer->stop();
    const QString reason = logging.errorString();
    logging.stop();
    Console::instance().printError(
        QStringLiteral("%1: cannot write %2: %3").arg(what, platform::shownText(logging.path()), reason));
    return false;
}

void MultiAgingFeatures::stopMultiAging()
{
    transport_.stopMultiAging();
    transport_.stopMultiGraph();
    loggingTimer->stop();
    logging.stop();
}

void MultiAgingFeatures::stopMultiGraph()
{
    // Only the transport's reads stop. The logging timer keeps firing, but once the statistics
    // reset it writes no more rows, because onLoggingTimer needs sampleCount above 0.
    transport_.stopMultiGraph();
}

void MultiAgingFeatures::stopLogging()
{
    loggingTimer->stop();
    logging.stop();
}

void MultiAgingFeatures::resetGraphStatistics()
{
    sampleCount = 0;
    // Starting at the extremes lets the first value set both the minimum and the maximum.
    slotMinimum.fill(std::numeric_limits<int>::max());
    slotMaximum.fill(std::numeric_limits<int>::min());
    slotSum.fill(0);
    slotCount.fill(0);
}

std::optional<int> MultiAgingFeatures::slotValue(const GraphSlot &slot, const qvx::MultiGraphReadResults &results) const
{
    // Each reply is matched by servo ID; when an ID has several replies, the first one is used.
    const auto reply = std::find_if(results.cbegin(), results.cend(),
                                    [&](const qvx::MultiGraphReadResult &r) { return int(r.id) == slot.id; });
    // A servo that did not answer this read, or refused it, sent no data (a
    // refusal's status only names the error).
    if (reply == results.cend() || reply->result != COMM_OK || transport_.isRefusedRead(reply->error))
        return std::nullopt;
    QvxControlItem &item = *slot.item;
    // The item's bytes sit at its address minus the reply's start address: a reply at 100 with 10
    // bytes and an item at 104 of length 4 give offset 4, and 4 + 4 ≤ 10 passes.
    const qint64 offset = qint64(item.address) - qint64(reply->address);
    const int length = item.length;
    if (!isTransferWidth(length) || offset < 0 || offset + length > reply->data.size())
        return std::nullopt; // the reply did not carry the item's bytes
    const quint32 raw = littleEndian(reply->data, offset, length);
    // Four bytes are read as signed 32 bits, and shorter widths stay as the unsigned raw value
    // before applySign. The result is written into the model's item itself.
    item.value = length == 4 ? static_cast<qint32>(raw) : int(raw);
    item.applySign(nullptr);
    return item.value;
}

void MultiAgingFeatures::onMultiGraphReadCompleted(int, qvx::MultiGraphReadResults results, qlonglong tick)
{
    // Each servo's result says whether it answered: one that did not leaves
    // its cells empty, and the others' values are kept. A read no servo
    // answered (or that never went out) adds nothing.
    const bool answered = std::any_of(results.cbegin(), results.cend(),
                                      [](const qvx::MultiGraphReadResult &r) { return r.result == COMM_OK; });
    if (!answered)
        return;
    // Slots past kMaxSlots get no value; addSlot keeps graphSlots within that limit.
    const int n = std::min<int>(int(graphSlots.size()), kMaxSlots);
    GraphSample sample;
    for (int i = 0; i < n; ++i)
        sample.values[i] = slotValue(graphSlots.at(i), results);
    // Times count from the first stored sample, which gets 0.
    if (samplesStored == 0) {
        sample.time = 0;
        elapsedTicks = 0;
    } else if (!useRealtimeTick) {
        // Without a device tick, lastTick holds the first sample's host tick, so the time is the
        // host time since the first sample.
        sample.time = tick - lastTick;
    } else if (sample.values[0] && previousHadTick) {
        const qint64 device = *sample.values[0];
        // The device's tick advance is added to the elapsed time, and a tick below the last one
        // has wrapped: with tickWrap 32767, lastTick 32700, device 20 and elapsedTicks 5000, the
        // time is 5000 + 20 − 32700 + 32767 = 5087.
        sample.time = elapsedTicks + device - lastTick + (device < lastTick ? tickWrap : 0);
    } else {
        // The device's tick is missing on one side of the gap (its servo did
        // not answer): the host's clock times the gap, so that no other
        // servo's sample is lost for the want of it.
        sample.time = elapsedTicks + (tick - lastHostTick);
    }
    // elapsedTicks carries the time so far, lastTick the last device tick seen, and
    // previousHadTick whether the next gap can be timed by the device.
    if (useRealtimeTick) {
        elapsedTicks = sample.time;
        if (sample.values[0])
            lastTick = *sample.values[0];
        previousHadTick = sample.values[0].has_value();
    } else if (samplesStored == 0) {
        lastTick = tick;
    }
    // The host tick is kept for every sample, for the fallback that times a gap by the host clock.
    lastHostTick = tick;
    latestSample = sample;
    ++samplesStored;
    for (int i = 0; i < n; ++i) {
        const std::optional<int> value = sample.values[i];
        if (!value)
            continue; // a missing value counts in no statistic
        slotMinimum[i] = std::min(slotMinimum[i], *value);
        slotMaximum[i] = std::max(slotMaximum[i], *value);
        slotSum[i] += *value;
        ++slotCount[i];
    }
    // sampleCount also counts a sample in which no slot got a value, so the next row is still
    // written, with empty cells.
    ++sampleCount;
}

void MultiAgingFeatures::onLoggingTimer()
{
    // No sample since the last row: no row (its statistics would cover nothing).
    if (!latestSample || sampleCount == 0)
        return;
    const int n = std::min<int>(int(graphSlots.size()), kMaxSlots);
    // A value the read did not bring is an empty cell, and so are the
    // statistics of a slot that had no value since the last row.
    QStringList row{QString::number(latestSample->time)};
    for (int i = 0; i < n; ++i) {
        const std::optional<int> value = latestSample->values[i];
        row << (value ? QString::number(*value) : QString());
    }
    for (int i = 0; i < n; ++i) {
        if (!hasStatistics(i))
            continue;
        if (slotCount[i] == 0) {
            row << QString() << QString() << QString();
            continue;
        }
        // The average is slotSum[i] / slotCount[i] over the values since the last row, printed
        // with up to six significant digits.
        row << QString::number(slotMinimum[i]) << QString::number(slotMaximum[i])
            << QString::number(slotSum[i] / slotCount[i], 'g', 6);
    }
    // The statistics restart for the next row whether or not the write succeeds; a failed write
    // stops the timer through writeLine.
    resetGraphStatistics();
    writeLine(csvLine(row), QStringLiteral("Logging stopped"));
}
