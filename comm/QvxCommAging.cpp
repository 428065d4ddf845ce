// The aging engines of the abstract transport: aging (one item of one servo
// follows timed points), multi-aging (several servos follow interpolated
// waypoints, one SYNC_WRITE or BULK_WRITE per step) and motion aging (steps of
// position, velocity and acceleration, each waiting for the motion to end and
// a dwell). They use only the transport's bus operations.

#include "comm/CommResult.h"
#include "comm/ProfileClock.h"
#include "comm/QvxComm.h"
#include "device/ProtocolConstants.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// Period, in ms, of the aging and multi-aging timers; each tick hands the engine clock's current
// time to advanceProfile.
constexpr int kAgingTickMs = 1;
// Period, in ms, of the motion-aging timer, which also sets how finely a dwell is measured.
constexpr int kMotionTickMs = 10;
constexpr int kMotionPauseMs = 10; // after every motion step written
// The pre-write sends this fraction of its value.
constexpr int kPreWriteDivisor = 20;
// The low seven bits of a status error byte name an error; the top bit is an alert.
constexpr uchar kStatusErrorBits = 0x7F;

// Appends the low bytes of value, least significant first: 0x12345678 with bytes 2 appends 0x78
// then 0x56. Callers here pass 1, 2 or 4.
void appendLittleEndian(QByteArray &block, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        block.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A multi-aging step's time arithmetic wraps like the int it is kept in.
int addTime(int a, qint64 b)
{
    // The sum is taken in 64 bits and then cut to its low 32 bits, so a time past the int range
    // comes back from the other end instead of saturating.
    return static_cast<int>(static_cast<quint32>(static_cast<qint64>(a) + b));
}

// True when dividend / divisor is defined for int: the divisor is not zero and the pair is not
// INT_MIN / -1, whose quotient overflows.
bool dividesSafely(int dividend, int divisor)
{
    return divisor != 0 && !(divisor == -1 && dividend == std::numeric_limits<int>::min());
}

} // namespace

// ----- aging

void QvxComm::startAging(uchar id, ushort address, ushort length, int repeat_, QvxComm::AgingDatas list,
                         QvxComm::AgingDatas repeat_list)
{
    // Only one aging engine runs at a time, and agingMode 0 means idle; this refusal is silent,
    // with no signal emitted.
    if (agingMode != 0)
        return;
    const auto timeAt = [&list](int idx) { return list.at(idx).time; };
    // The repeat list is read with the list's indices, so it must be at least as long. An empty
    // list, or a profile that profileSettles rejects, ends the run at once through agingStopped.
    if (list.isEmpty() || repeat_list.size() < list.size() || !profileSettles(int(list.size()), timeAt)) {
        emit agingStopped();
        return;
    }
    targetId = id;
    repeat = repeat_;
    agingMode = 1;
    agingAddress = address;
    agingLength = length;
    agingList = list;
    agingRepeatList = repeat_list;
    // The clock starts from now, so the first tick measures the time elapsed since this start.
    clock = 0;
    stepCounter = 0;
    lastClockTick = engineClock->nowMs();
    lastAgingTick = 0;
    meanAgingPeriod = 0;
    // With lastWrittenValue at 0, a first point of value 0 is not written unless it ends a cycle.
    lastWrittenValue = 0;
    agingTimer->start(kAgingTickMs);
}

void QvxComm::onAgingTimer()
{
    if (agingMode != 1 || agingList.isEmpty())
        return;
    // advanceProfile decides from the clock state, the point count, repeat and the point times
    // whether this tick applies a point, finishes the run or does nothing.
    const ProfilePass pass = advanceProfile({clock, stepCounter, lastClockTick}, int(agingList.size()), repeat,
                                            engineClock->nowMs(), [this](int idx) { return agingList.at(idx).time; });
    switch (pass.kind) {
    case ProfilePass::Nothing:
        return;
    case ProfilePass::Completed:
        emit agingCompleted();
        stopAging();
        return;
    case ProfilePass::Apply:
        // A point flagged fromRepeat is taken from the repeat list at the same index.
        applyAgingPoint((pass.fromRepeat ? agingRepeatList : agingList).at(pass.index), pass.endedCycle);
        measureAgingPeriod();
        return;
    }
}

void QvxComm::applyAgingPoint(const AgingData &point, bool endedCycle)
{
    const int v = point.value;
    // An unchanged value is not sent again, except at the end of a cycle, where it is written even
    // when unchanged.
    if (!endedCycle && v == lastWrittenValue)
        return;
    lastWrittenValue = v;
    // The casts keep the low bytes, so a value of 300 with length 1 writes 44. Any other length
    // writes nothing, although lastWrittenValue has already moved.
    switch (agingLength) {
    case 1: write1ByteTxRx(targetId, agingAddress, static_cast<uchar>(v), QString()); break;
    case 2: write2ByteTxRx(targetId, agingAddress, static_cast<ushort>(v), QString()); break;
    case 4: write4ByteTxRx(targetId, agingAddress, static_cast<uint>(v), QString()); break;
    default: break;
    }
}

// ----- multi-aging

QString QvxComm::multiAgingProfileRefusal(const MultiAgingParams &params, const qvx::MultiAgingOption &option)
{
    if (params.size() < option.idCount)
        return QStringLiteral("%1 servos for idCount %2").arg(params.size()).arg(option.idCount);
    const int interval = option.interval;
    // servos is at least 1, so the value bound below still grows with the steps when idCount is 0
    // or less. steps starts at 1 for the waypoint, which is the cycle's first step.
    const qint64 servos = qMax(1, option.idCount);
    // Walks the first cycle as the expansion does, counting instead of
    // building: its steps, and the time of its last step so far.
    qint64 steps = 1;
    qint64 time = 0;
    const auto outsideInt = [](qint64 t) {
        return t > std::numeric_limits<int>::max() || t < std::numeric_limits<int>::min();
    };
    for (qsizetype i = 0; i < option.writeItems.size(); ++i) {
        const qvx::MultiAgingWriteItem &item = option.writeItems.at(i);
        // expandMultiAgingSteps reads values at indices 0 to idCount - 1, so each item needs that
        // many.
        if (item.values.size() < option.idCount)
            return QStringLiteral("write item %1 has %2 values for idCount %3")
                .arg(i + 1)
                .arg(item.values.size())
                .arg(option.idCount);
        // A zero time needs no division, so interval is checked only against nonzero times.
        if ((item.playTime != 0 && !dividesSafely(item.playTime, interval))
            || (item.delayTime != 0 && !dividesSafely(item.delayTime, interval)))
            return QStringLiteral("interval %1[ms] cannot divide the times of write item %2").arg(interval).arg(i + 1);
        // A negative quotient counts as no step, because the expansion's loops do not run for it.
        const qint64 moves = item.playTime != 0 ? qMax(0, item.playTime / interval) : 0;
        const qint64 holds = item.delayTime != 0 ? qMax(0, item.delayTime / interval) : 0;
        // Example with interval 10, play 100 and delay 30 from time 0: 10 move steps at 0 to 90,
        // the target at 100, and 3 hold steps at 100, 110 and 120. steps grows by 14, and time
        // ends at 120.
        steps += moves + 1 + holds;
        // The steps of a move lie between the waypoint and the target, those of
        // a hold between the target and its last hold step.
        const qint64 target = time + item.playTime;
        time = holds > 0 ? target + qint64(interval) * (holds - 1) : target;
        // Checked in 64 bits, before the expansion's int arithmetic could wrap.
        if (outsideInt(target) || outsideInt(time))
            return QStringLiteral("write item %1 ends beyond %2 ms").arg(i + 1).arg(std::numeric_limits<int>::max());
        if (steps > kMaxMultiAgingSteps)
            return QStringLiteral("one cycle would take more than %1 steps").arg(kMaxMultiAgingSteps);
        if (steps * servos > kMaxMultiAgingValues)
            return QStringLiteral("one cycle would hold more than %1 values (steps times servos)")
                .arg(kMaxMultiAgingValues);
    }
    // An empty string means the profile may run.
    return QString();
}

// waypoint is the step the cycle starts from, and it comes back as the cycle's last step. The
// preconditions are the ones multiAgingProfileRefusal checks: enough params and values, and an
// interval that can divide the nonzero times.
QList<QvxComm::MultiAgingStep> QvxComm::expandMultiAgingSteps(MultiAgingStep &waypoint, const MultiAgingParams &params,
                                                               const qvx::MultiAgingOption &option)
{
    QList<MultiAgingStep> steps{waypoint};
    const int interval = option.interval;
    for (const qvx::MultiAgingWriteItem &item : option.writeItems) {
        const int play = item.playTime;
        const int delay = item.delayTime;
        // The target carries the item's value for each of the first idCount servos, with that
        // servo's goal address and length.
        MultiAgingStep target{addTime(waypoint.time, play), {}};
        for (int k = 0; k < option.idCount; ++k) {
            const MultiAgingParam &param = params.at(k);
            target.items.append({static_cast<uchar>(param.id), static_cast<ushort>(param.goalAddress),
                                 static_cast<ushort>(param.goalLength), item.values.at(k)});
        }
        if (play != 0) {
            const int m = play / interval;
            for (int s = 0; s < m; ++s) {
                // Each step in between is a copy of the target's items with its values replaced.
                MultiAgingStep between{addTime(waypoint.time, qint64(interval) * s), target.items};
                for (int k = 0; k < option.idCount; ++k) {
                    const double from = waypoint.items.at(k).value;
                    const double to = target.items.at(k).value;
                    // Linear interpolation truncated toward zero: from 0 to 100 with m 4 gives 0,
                    // 25, 50 and 75, and the target then gives 100.
                    between.items[k].value = static_cast<int>((to - from) / m * s + from);
                }
                steps.append(between);
            }
        }
        steps.append(target);
        if (delay != 0) {
            const int h = delay / interval;
            // The first hold step has the target's own time.
            for (int s = 0; s < h; ++s)
                steps.append({addTime(target.time, qint64(interval) * s), target.items});
        }
        // The next item moves from this item's last step, which is a hold step when there is one.
        waypoint = steps.last();
    }
    return steps;
}

QByteArray QvxComm::multiAgingBlock(const QList<MultiAgingItem> &items,
                                    const std::optional<QList<MultiAgingItem>> &last, bool sync)
{
    QByteArray block;
    for (qsizetype k = 0; k < items.size(); ++k) {
        const MultiAgingItem &item = items.at(k);
        // Only items whose value differs from the same position of the last step sent go into the
        // block. With no last step, every item goes.
        if (last && k < last->size() && last->at(k).value == item.value)
            continue;
        block.append(static_cast<char>(item.id));
        // SYNC_WRITE gives the address and length once for the whole packet, so each entry is the
        // id and the data. Each BULK_WRITE entry also carries its own two-byte address and length.
        if (!sync) {
            appendLittleEndian(block, item.address, 2);
            appendLittleEndian(block, item.length, 2);
        }
        // An item of any other length gets its header but no data. A sync entry for id 3, length 2
        // and value 0x0102 is 03 02 01.
        if (item.length == 1 || item.length == 2 || item.length == 4)
            appendLittleEndian(block, static_cast<quint32>(item.value), item.length);
    }
    return block;
}

QString QvxComm::groupWriteRefusal() const
{
    // Protocol 1.0 and Modbus have no instruction that writes several servos
    // at once: their SYNC_WRITE and BULK_WRITE answer COMM_UNSUPPORTED, and an
    // engine started there would run without writing a step.
    if (version() == kProtocolVersion2)
        return QString();
    return QStringLiteral("protocol %1 has no sync or bulk write, so no step could be written").arg(version());
}

void QvxComm::refuseMultiAging(const QString &reason)
{
    // Called after agingMode was set to 2, it sets it back so that a later start is not refused.
    multiAgingRefusal = reason;
    multiAgingTimer->stop();
    agingMode = 0;
    emit multiAgingStopped(0);
}

void QvxComm::startMultiAging(QvxComm::MultiAgingParams params, qvx::MultiAgingOption option)
{
    if (agingMode != 0) {
        // A busy refusal only records the reason; multiAgingStopped is not emitted here, as it is
        // for the other refusals.
        multiAgingRefusal = QStringLiteral("another aging run is in progress");
        return;
    }
    // After this call, an empty reason means the run started.
    multiAgingRefusal.clear();
    QString refusal = groupWriteRefusal();
    if (refusal.isEmpty())
        refusal = multiAgingProfileRefusal(params, option);
    if (!refusal.isEmpty()) {
        multiAgingRefusal = refusal;
        emit multiAgingStopped(0);
        return;
    }
    syncMode = false;
    syncAddress = 0;
    syncLength = 0;
    // When every servo uses the same goal address and length, one SYNC_WRITE with that address and
    // length carries a step. Otherwise each entry of a BULK_WRITE names its own.
    const bool shared = !params.isEmpty() && std::all_of(params.cbegin(), params.cend(), [&](const MultiAgingParam &p) {
        return p.goalAddress == params.first().goalAddress && p.goalLength == params.first().goalLength;
    });
    if (shared) {
        syncMode = true;
        syncAddress = static_cast<ushort>(params.first().goalAddress);
        syncLength = static_cast<ushort>(params.first().goalLength);
    }
    // From here on the engine counts as busy, and a failure must leave through refuseMultiAging,
    // which frees it.
    agingMode = 2;

    MultiAgingStep start;
    for (const MultiAgingParam &p : std::as_const(params)) {
        // A present length other than 1, 2 or 4 reads nothing, and that servo starts from 0.
        int value = 0;
        uchar error = 0;
        int result = COMM_OK;
        const auto id = static_cast<uchar>(p.id);
        const auto address = static_cast<ushort>(p.presentAddress);
        switch (p.presentLength) {
        case 1: result = read1Byte(id, address, &value, &error); break;
        case 2: result = read2Byte(id, address, &value, &error); break;
        case 4: result = read4Byte(id, address, &value, &error); break;
        default: break;
        }
        if (result != COMM_OK) {
            refuseMultiAging(QStringLiteral("ID %1 did not give its present value (result %2)").arg(id).arg(result));
            return;
        }
        // An alert bit alone does not refuse the start.
        if ((error & kStatusErrorBits) != 0) {
            refuseMultiAging(QStringLiteral("ID %1 refused the read of its present value (error %2)")
                                 .arg(id)
                                 .arg(error & kStatusErrorBits));
            return;
        }
        start.items.append({id, static_cast<ushort>(p.goalAddress), static_cast<ushort>(p.goalLength), value});
    }
    // The first cycle starts from the present values. The repeat cycle starts from the first
    // cycle's last step, so later cycles move from the last target.
    QList<MultiAgingStep> first = expandMultiAgingSteps(start, params, option);
    MultiAgingStep end = first.last();
    QList<MultiAgingStep> again = expandMultiAgingSteps(end, params, option);
    // Only the first cycle's times are checked.
    if (!profileSettles(int(first.size()), [&first](int idx) { return first.at(idx).time; })) {
        refuseMultiAging(QStringLiteral("the profile's cycle ends before it began or lasts no time"));
        return;
    }
    multiAgingSteps = std::move(first);
    multiAgingRepeatSteps = std::move(again);

    if (option.preWrite) {
        // The cast keeps the low byte of the quotient: a preWriteValue of 1000 sends 50.
        const auto preValue = static_cast<uchar>(option.preWriteValue / kPreWriteDivisor);
        for (const MultiAgingParam &p : std::as_const(params)) {
            // Each servo's extra address gets 0 first and the value after it.
            write1ByteTxRx(static_cast<uchar>(p.id), static_cast<ushort>(p.extraAddress), 0, QString());
            write1ByteTxRx(static_cast<uchar>(p.id), static_cast<ushort>(p.extraAddress), preValue, QString());
        }
    }
    repeat = option.repeat;
    clock = 0;
    stepCounter = 0;
    lastClockTick = engineClock->nowMs();
    lastAgingTick = 0;
    meanAgingPeriod = 0;
    // With no last step, the first step written sends every servo.
    lastSentItems.reset();
    multiAgingTimer->start(kAgingTickMs);
}

void QvxComm::onMultiAgingTimer()
{
    if (agingMode != 2 || multiAgingSteps.isEmpty())
        return;
    const ProfilePass pass =
        advanceProfile({clock, stepCounter, lastClockTick}, int(multiAgingSteps.size()), repeat, engineClock->nowMs(),
                       [this](int idx) { return multiAgingSteps.at(idx).time; });
    switch (pass.kind) {
    case ProfilePass::Nothing:
        return;
    case ProfilePass::Completed:
        emit multiAgingCompleted();
        stopMultiAging();
        return;
    case ProfilePass::Apply:
        // A step flagged fromRepeat is taken from the repeat cycle at the same index.
        applyMultiAgingStep((pass.fromRepeat ? multiAgingRepeatSteps : multiAgingSteps).at(pass.index));
        measureAgingPeriod();
        return;
    }
}

void QvxComm::applyMultiAgingStep(const MultiAgingStep &step)
{
    // The step counts as sent before the write, so the next block is compared against it whatever
    // the write returns.
    const QByteArray block = multiAgingBlock(step.items, lastSentItems, syncMode);
    lastSentItems = step.items;
    // Nothing has changed since the last step, so nothing goes on the bus.
    if (block.isEmpty())
        return;
    if (syncMode)
        syncWrite(syncAddress, syncLength, block, QString());
    else
        bulkWrite(block);
}

// ----- motion aging

void QvxComm::startMotionAging(qvx::MotionAgingOption option)
{
    if (agingMode != 0)
        return;
    // A run with no steps is stopped at once with 0.
    if (option.steps.isEmpty()) {
        emit motionAgingStopped(0);
        return;
    }
    if (const QString refusal = groupWriteRefusal(); !refusal.isEmpty()) {
        emit logMessage(QStringLiteral("Motion aging not started: ") + refusal);
        emit motionAgingStopped(0);
        return;
    }
    agingMode = 3;
    motionOption = option;
    repeat = option.repeat;
    clock = 0;
    stepCounter = 0;
    motionPhase = 0;
    // The first step is written at start, and phase 0 of the timer then waits for it to finish.
    sendMotionData(motionOption.steps.first());
    motionAgingTimer->start(kMotionTickMs);
}

void QvxComm::onMotionAgingTimer()
{
    if (agingMode != 3 || motionOption.steps.isEmpty())
        return;
    const qsizetype n = motionOption.steps.size();
    // repeat 0 runs until stopped. Otherwise the run ends on the first tick at which stepCounter
    // has reached repeat times the step count, for example 6 for 3 steps and repeat 2.
    if (repeat != 0 && qint64(stepCounter) >= qint64(repeat) * n) {
        stopMotionAging();
        return;
    }
    const qint64 now = engineClock->nowMs();
    // Phase 0 waits for the motion to end, phase 1 counts the current step's dwell, and phase 2
    // sends the next step and returns to phase 0. Each tick does at most one of these.
    switch (motionPhase) {
    case 0: {
        if (isMotionInProgress(motionOption))
            return;
        if (motionOption.steps.at(stepCounter % n).dwell != 0) {
            motionPhase = 1;
            clock = 0;
            lastClockTick = now;
        } else {
            motionPhase = 2;
        }
        return;
    }
    case 1:
        clock += now - lastClockTick;
        lastClockTick = now;
        // The dwell ends only once the measured time exceeds it, so a dwell of 100 ends on the
        // first tick past 100 ms.
        if (clock > motionOption.steps.at(stepCounter % n).dwell)
            motionPhase = 2;
        return;
    case 2: {
        ++stepCounter;
        // Taking stepCounter modulo the step count wraps back to the first step at the end of each
        // cycle.
        const qvx::MotionStep step = motionOption.steps.at(stepCounter % n);
        motionPhase = 0;
        // gap is the time since lastClockTick was last set, and it is logged with each send.
        const qint64 gap = now - lastClockTick;
        lastClockTick = now;
        emit logMessage(QStringLiteral("sendMotionData : ") + QString::number(gap));
        sendMotionData(step);
        return;
    }
    default:
        return;
    }
}

void QvxComm::sendMotionData(const qvx::MotionStep &step)
{
    const int acceleration = motionOption.profileAccelerationAddress;
    const int velocity = motionOption.profileVelocityAddress;
    const int position = motionOption.goalPositionAddress;
    const auto send = [this](int address, ushort length, const QByteArray &block) {
        // A step with no targets makes an empty block and sends nothing.
        if (!block.isEmpty())
            syncWriteDirect(static_cast<ushort>(address), length, block);
    };
    // When velocity and position follow acceleration at 4 and 8 bytes, the three fields are
    // contiguous, so one SYNC_WRITE of 12 bytes per servo from the acceleration address covers
    // them (addresses 108, 112, 116, for example). Otherwise three 4-byte writes go out:
    // acceleration, then velocity, then position.
    if (velocity == acceleration + 4 && position == acceleration + 8) {
        QByteArray block;
        for (const qvx::MotionTarget &t : step.targets) {
            // Each entry is the id's low byte, then acceleration, velocity and position at four
            // little-endian bytes each.
            block.append(static_cast<char>(t.id & 0xFF));
            appendLittleEndian(block, static_cast<quint32>(t.profileAcceleration), 4);
            appendLittleEndian(block, static_cast<quint32>(t.profileVelocity), 4);
            appendLittleEndian(block, static_cast<quint32>(t.goalPosition), 4);
        }
        send(acceleration, 12, block);
    } else {
        const auto field = [&step](int qvx::MotionTarget::*value) {
            QByteArray block;
            for (const qvx::MotionTarget &t : step.targets) {
                block.append(static_cast<char>(t.id & 0xFF));
                appendLittleEndian(block, static_cast<quint32>(t.*value), 4);
            }
            return block;
        };
        send(acceleration, 4, field(&qvx::MotionTarget::profileAcceleration));
        send(velocity, 4, field(&qvx::MotionTarget::profileVelocity));
        send(position, 4, field(&qvx::MotionTarget::goalPosition));
    }
    engineClock->sleepMs(kMotionPauseMs);
}
