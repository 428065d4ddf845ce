/*
 * Builds on the pure-virtual bus operations what every link shares: the reader and aging timers
 * made at construction, the connect and disconnect wrappers, the settings by key, and the dump and
 * error-history reads. Both reads hold busy while they run and emit their completion only when
 * every required step worked; a failure emits nothing. recordGap feeds the poll and aging
 * statistics from the engine clock.
 */
#include "comm/QvxComm.h"

#include "comm/CommMetaTypes.h"
#include "comm/CommResult.h"

#include <QThread>
#include <QTimer>

namespace {

// Where the dump size lies: the 2-byte item at this address of the board.
constexpr ushort kDumpSizeAddress = 8;
constexpr int kDumpChunk = 100; // bytes per dump chunk
// The dump regions are numbered 0 to 4, matching DumpType's five flags.
constexpr int kDumpRegions = 5;

} // namespace

QvxComm::QvxComm(QObject *parent)
    : QObject(parent)
{
    registerCommMetaTypes();
    // Each timer is a Qt child of this object and calls its tick on this object; PreciseTimer asks
    // Qt to keep the interval to the millisecond rather than coarsening it.
    const auto makeTimer = [this](void (QvxComm::*tick)()) {
        auto *timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, tick);
        return timer;
    };
    graphTimer = makeTimer(&QvxComm::onGraphTimer);
    updateTimer = makeTimer(&QvxComm::onUpdateTimer);
    agingTimer = makeTimer(&QvxComm::onAgingTimer);
    multiAgingTimer = makeTimer(&QvxComm::onMultiAgingTimer);
    motionAgingTimer = makeTimer(&QvxComm::onMotionAgingTimer);
    multiGraphTimer = makeTimer(&QvxComm::onMultiGraphTimer);
}

QvxComm::~QvxComm() = default;

void QvxComm::setBoard(const QString &port, int model, int baud)
{
    boardModel = model;
    // A model of 0 forgets the port but keeps the last known rate, so boardInFront is then false
    // for every port.
    boardPort = model != 0 ? port : QString();
    if (model != 0)
        boardBaud = baud;
}

void QvxComm::setCancellationToken(CancellationToken *t)
{
    token = t;
}

void QvxComm::clearCancellationToken()
{
    token = nullptr;
}

bool QvxComm::connectQvx(uchar id)
{
    const bool connected = doConnectQvx(id);
    if (!connected && state != Disconnected) {
        state = Disconnected;
        emit stateChanged(Disconnected);
    }
    return connected;
}

void QvxComm::disconnectQvx()
{
    stopAging();
    stopMultiAging();
    stopMotionAging();
    doDisconnectQvx();
}

void QvxComm::setState(QvxComm::State s)
{
    if (s == state)
        return;
    state = s;
    emit stateChanged(s);
}

QVariant QvxComm::connectionSetting(int key) const
{
    switch (key) {
    case KeyPortName: return portName;
    case KeyBaudRate: return baudRate;
    case KeyDataBits: return dataBits;
    case KeyParity: return parity;
    case KeyStopBits: return stopBits;
    case KeyFlowControl: return flowControl;
    case KeyNetworkPort: return networkPort;
    case KeyNetworkAddress: return networkAddress;
    default: return 0;
    }
}

bool QvxComm::setConnectionSetting(int key, const QVariant &value)
{
    switch (key) {
    case KeyPortName: portName = value.toString(); break;
    case KeyBaudRate: baudRate = value.toInt(); break;
    case KeyDataBits: dataBits = value.toInt(); break;
    case KeyParity: parity = value.toInt(); break;
    case KeyStopBits: stopBits = value.toInt(); break;
    case KeyFlowControl: flowControl = value.toInt(); break;
    case KeyNetworkPort: networkPort = static_cast<ushort>(value.toInt()); break;
    case KeyNetworkAddress: networkAddress = value.toString(); break;
    default: break;
    }
    return true;
}

bool QvxComm::isModbusConnection() const
{
    return connectionType == 2 || connectionType == 3;
}

void QvxComm::dumpRead(QvxComm::DumpType type)
{
    busy = true;
    // The lambda returns at the first failed step, so busy is cleared below on every path.
    const auto readAll = [&]() -> std::optional<int> {
        int size = 0;
        uchar error = 0;
        // The dump size is read from the board at kBoardId (200); a refused read carries no size
        // and ends the dump.
        if (read2Byte(kBoardId, kDumpSizeAddress, &size, &error) != COMM_OK || isRefusedRead(error))
            return std::nullopt;
        const bool wanted[kDumpRegions] = {type.region0, type.region1, type.region2, type.region3, type.region4};
        // Each wanted region is read whole with the same size; the first region that fails stops
        // the rest and no completion is emitted.
        for (int region = 0; region < kDumpRegions; ++region) {
            if (wanted[region] && !readDumpRegion(region, size))
                return std::nullopt;
        }
        return size;
    };
    const std::optional<int> size = readAll();
    busy = false;
    if (size)
        emit dumpReadCompleted(*size);
}

bool QvxComm::readDumpRegion(int type, int size)
{
    int offset = 0;
    int left = size;
    // With size 250: 100-byte chunks at offsets 0 and 100, then 50 bytes at 200; with size 200 the
    // last call asks for 0 bytes at 200.
    for (; left >= kDumpChunk; left -= kDumpChunk, offset += kDumpChunk) {
        if (dumpReadData(static_cast<uchar>(type), static_cast<ushort>(offset), kDumpChunk) != COMM_OK)
            return false;
    }
    // The remainder is asked for even when it is empty.
    return dumpReadData(static_cast<uchar>(type), static_cast<ushort>(offset), static_cast<ushort>(left)) == COMM_OK;
}

void QvxComm::getErrorHistory(uchar id, ushort count_address, ushort index_address, ushort data_address)
{
    busy = true;
    const auto readAll = [&]() -> std::optional<QStringList> {
        int count = 0;
        uchar error = 0;
        // A refused or failed count read ends the history with no signal; entries are selected by
        // index from 1 to count.
        if (read1Byte(id, count_address, &count, &error) != COMM_OK || isRefusedRead(error))
            return std::nullopt;
        QStringList entries;
        for (int i = 1; i <= count; ++i) {
            // Selecting the entry must work; a failed or refused read of it only skips it.
            if (sysWrite1ByteTxRx(id, index_address, static_cast<uchar>(i), QString()) != COMM_OK)
                return std::nullopt;
            int value = 0;
            if (read2Byte(id, data_address, &value, &error) == COMM_OK && !isRefusedRead(error))
                entries << QString::number(value, 10);
        }
        return entries;
    };
    // Completion is emitted before busy is cleared, unlike dumpRead, so a directly connected slot
    // still sees busy set.
    if (const std::optional<QStringList> entries = readAll())
        emit getErrorHistoryCompleted(COMM_OK, *entries);
    busy = false;
}

bool QvxComm::confirmByPing(uchar id, int pauseMs, bool errorByteCounts)
{
    const auto answers = [&] {
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        return ping(id, &model, &firmware, &error) == COMM_OK && (!errorByteCounts || error == 0);
    };
    // Two tries in all: after a pause of pauseMs a servo that missed the first ping can answer the
    // second; only a second failure closes the link.
    if (!answers()) {
        QThread::msleep(static_cast<unsigned long>(pauseMs));
        if (!answers()) {
            close();
            return false;
        }
    }
    setState(Connected);
    return true;
}

void QvxComm::measureUpdatePeriod()
{
    recordGap(&lastPollTick, &pollGaps, &meanPollPeriod);
}

void QvxComm::measureAgingPeriod()
{
    recordGap(&lastAgingTick, &agingGaps, &meanAgingPeriod);
}

void QvxComm::setEngineClock(EngineClock *clock)
{
    // A null clock puts back the shared system clock, so recordGap never reads through null.
    engineClock = clock ? clock : EngineClock::system();
}

void QvxComm::recordGap(qint64 *lastTick, QList<qint64> *gaps, double *mean) const
{
    const qint64 now = engineClock->nowMs();
    // The first tick after a reset (lastTick 0) only sets the start. With ticks at 1000, 1020 and
    // 1050 ms, gaps 20 and 30 give a mean of 25.
    if (*lastTick != 0) {
        gaps->append(now - *lastTick);
        // The window keeps the last kGapWindow gaps; the sum is taken afresh on each tick over
        // what remains.
        if (gaps->size() > kGapWindow)
            gaps->removeFirst();
        qint64 sum = 0;
        for (const qint64 gap : std::as_const(*gaps))
            sum += gap;
        *mean = static_cast<double>(sum) / static_cast<double>(gaps->size());
    }
    *lastTick = now;
}

void QvxComm::stopGraph()
{
    graphTimer->stop();
}

void QvxComm::stopUpdate()
{
    updateTimer->stop();
}

void QvxComm::stopMultiGraph()
{
    multiGraphTimer->stop();
}

bool QvxComm::endAging(int mode, QTimer *timer)
{
    // agingMode names the one running engine, so a stop meant for another engine leaves it and its
    // timer untouched and emits nothing.
    if (agingMode != mode)
        return false;
    timer->stop();
    agingMode = 0;
    return true;
}

void QvxComm::stopAging()
{
    if (endAging(1, agingTimer))
        emit agingStopped();
}

void QvxComm::stopMultiAging()
{
    if (endAging(2, multiAgingTimer))
        emit multiAgingStopped(0);
}

void QvxComm::stopMotionAging()
{
    if (endAging(3, motionAgingTimer))
        emit motionAgingStopped(0);
}
