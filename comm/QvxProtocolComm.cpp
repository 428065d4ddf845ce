/*
 * Owns a protocol 1.0 engine and a protocol 2.0 engine on the one shared line_, relays their
 * signals as its own, and forwards each call to whichever engine is current. The 2.0 engine is
 * current until setProtocolVersion changes it. Fixed-width reads and writes become 4-byte
 * little-endian arrays, and the signalled *TxRx forms can switch protocol for a single call
 * through onProtocol. Polling reads fill rx_buffer and emit results stamped with engineClock. The
 * engines learn from notePacketReceivers whether anyone here hears outputPacket.
 */
#include "comm/QvxProtocolComm.h"

#include "comm/CommResult.h"
#include "device/ProtocolConstants.h"

#include <QDebug>
#include <QMetaMethod>
#include <QTimer>

#include <array>
#include <cstring>
#include <optional>

namespace {

// The low `width` bytes of a value, low byte first.
std::array<uchar, 4> littleEndian(quint32 value)
{
    // Byte 0 is the lowest. For example, 0x12345678 gives {0x78, 0x56, 0x34, 0x12}.
    return {static_cast<uchar>(value), static_cast<uchar>(value >> 8), static_cast<uchar>(value >> 16),
            static_cast<uchar>(value >> 24)};
}

// The inverse of littleEndian. Bytes that a narrower read left at zero add nothing, so the 2-byte
// read {0x34, 0x12, 0, 0} gives 0x1234.
quint32 fromLittleEndian(const std::array<uchar, 4> &bytes)
{
    return bytes[0] | (quint32(bytes[1]) << 8) | (quint32(bytes[2]) << 16) | (quint32(bytes[3]) << 24);
}

} // namespace

// Both engines share line_ and are children of this object, so their lifetime ends with it.
QvxProtocolComm::QvxProtocolComm(QObject *parent)
    : QvxComm(parent)
{
    // Signal to signal: the transport's receivers get the engine's arguments as they are.
    const auto relayShared = [this](QvxProtocol *engine) {
        connect(engine, &QvxProtocol::resetCompleted, this, &QvxComm::resetCompleted);
        connect(engine, &QvxProtocol::rebootCompleted, this, &QvxComm::rebootCompleted);
        connect(engine, &QvxProtocol::updateRxStatus, this, &QvxComm::updateRxStatus);
        connect(engine, &QvxProtocol::updateTxStatus, this, &QvxComm::updateTxStatus);
        connect(engine, &QvxProtocol::outputPacket, this, &QvxComm::outputPacket);
        connect(engine, &QvxProtocol::qvxFound, this, &QvxComm::qvxFound);
        connect(engine, &QvxProtocol::logMessage, this, &QvxComm::logMessage);
    };
    qvx_protocol1 = new QvxProtocol1(line_, this);
    relayShared(qvx_protocol1);
    // The protocol 1.0 engine has none of the operations behind the other six.
    qvx_protocol2 = new QvxProtocol2(line_, this);
    relayShared(qvx_protocol2);
    // These six are relayed from the 2.0 engine alone.
    connect(qvx_protocol2, &QvxProtocol::clearCompleted, this, &QvxComm::clearCompleted);
    connect(qvx_protocol2, &QvxProtocol::multiturnClearCompleted, this, &QvxComm::multiturnClearCompleted);
    connect(qvx_protocol2, &QvxProtocol::shufflePingStatus, this, &QvxComm::shufflePingStatus);
    connect(qvx_protocol2, &QvxProtocol::shuffleIdStatus, this, &QvxComm::shuffleIdStatus);
    connect(qvx_protocol2, &QvxProtocol::auxBackupCompleted, this, &QvxComm::auxBackupCompleted);
    connect(qvx_protocol2, &QvxProtocol::auxRestoreCompleted, this, &QvxComm::auxRestoreCompleted);

    // The engine that every forwarding call uses until setProtocolVersion picks another.
    qvx_protocol = qvx_protocol2;
    // The relays above pass every packet item on; the engines make them only
    // while someone receives them here (or from an engine directly).
    qvx_protocol1->packetRelays = 1;
    qvx_protocol2->packetRelays = 1;
}

QvxProtocolComm::~QvxProtocolComm() = default;

// The base class is called first. Every connect and disconnect then recomputes whether
// outputPacket is heard.
void QvxProtocolComm::connectNotify(const QMetaMethod &signal)
{
    QvxComm::connectNotify(signal);
    notePacketReceivers(signal);
}

void QvxProtocolComm::disconnectNotify(const QMetaMethod &signal)
{
    QvxComm::disconnectNotify(signal);
    notePacketReceivers(signal);
}

// Returns early for any valid signal other than outputPacket. An invalid QMetaMethod, as Qt passes
// when all signals are disconnected at once, still triggers a recount. The null checks make this a
// no-op before the engines exist.
void QvxProtocolComm::notePacketReceivers(const QMetaMethod &signal)
{
    // Looked up once and reused for every later notification.
    static const QMetaMethod outputPacket = QMetaMethod::fromSignal(&QvxComm::outputPacket);
    if (signal.isValid() && signal != outputPacket)
        return;
    const bool heard = isSignalConnected(outputPacket);
    if (qvx_protocol1)
        qvx_protocol1->packetsHeardBehindRelays = heard;
    if (qvx_protocol2)
        qvx_protocol2->packetsHeardBehindRelays = heard;
}

// --- forwarding ----------------------------------------------------------------

int QvxProtocolComm::ping(uchar id, ushort *model_number, uchar *firmware_version, uchar *error)
{
    // Every forwarding call below goes to the current engine only, and its result is returned
    // unchanged.
    return qvx_protocol->ping(id, model_number, firmware_version, error);
}

int QvxProtocolComm::broadcastPing(int wait_ms)
{
    return qvx_protocol->broadcastPing(wait_ms);
}

int QvxProtocolComm::shufflePing(int wait_ms)
{
    return qvx_protocol->shufflePing(wait_ms);
}

int QvxProtocolComm::shuffleId(uchar id, QByteArray data, int wait_ms, int count)
{
    return qvx_protocol->shuffleId(id, std::move(data), wait_ms, count);
}

QString QvxProtocolComm::version() const
{
    if (!qvx_protocol) {
        qDebug("ERROR: qvx_protocol is nullptr in version()!");
        return QString();
    }
    return qvx_protocol->version();
}

// Text matching neither constant leaves the current engine as it was.
void QvxProtocolComm::setProtocolVersion(QString version)
{
    if (version == kProtocolVersion1)
        qvx_protocol = qvx_protocol1;
    else if (version == kProtocolVersion2)
        qvx_protocol = qvx_protocol2;
}

// The value is kept in extraLatency and also passed to the shared line as its extra latency.
void QvxProtocolComm::setTimeout(int ms)
{
    extraLatency = ms;
    line_.setExtraLatency(ms);
}

// The line is lent the same token, and clearCancellationToken lends it nullptr, so the transport
// and the line always hold the same token.
void QvxProtocolComm::setCancellationToken(CancellationToken *t)
{
    QvxComm::setCancellationToken(t);
    line_.lendToken(t);
}

void QvxProtocolComm::awaitOwedAnswers()
{
    // Either engine may have left an answer owed: a protocol switch keeps the
    // line and what is owed on it. What comes meanwhile is cut as the current
    // engine cuts it.
    line_.awaitOwedAnswers(*qvx_protocol);
}

void QvxProtocolComm::clearCancellationToken()
{
    QvxComm::clearCancellationToken();
    line_.lendToken(nullptr);
}

// Both engines are set, not just the current one, so a later protocol switch keeps the setting.
void QvxProtocolComm::setVerbose(bool verbose)
{
    for (QvxProtocol *engine : {static_cast<QvxProtocol *>(qvx_protocol1), static_cast<QvxProtocol *>(qvx_protocol2)}) {
        if (engine)
            engine->verbose = verbose;
    }
}

int QvxProtocolComm::readTxRx(uchar id, ushort address, ushort length, uchar *data, uchar *error)
{
    return qvx_protocol->readTxRx(id, address, length, data, error);
}

int QvxProtocolComm::writeTxRx(uchar id, ushort address, ushort length, const uchar *data, uchar *error)
{
    return qvx_protocol->writeTxRx(id, address, length, data, error);
}

// Reads `width` bytes into a zeroed 4-byte array. error is written only on COMM_OK. For example,
// width 2 with the bytes {0xFE, 0xFF} gives 65534, not -2.
int QvxProtocolComm::readWidth(uchar id, ushort address, ushort width, int *value, uchar *error)
{
    std::array<uchar, 4> bytes{};
    uchar status = 0;
    const int result = qvx_protocol->readTxRx(id, address, width, bytes.data(), &status);
    if (error && result == COMM_OK)
        *error = status;
    // A protocol 2.0 device that refuses a read (an error number in its status)
    // sends no data: the value stays as it was.
    if (result == COMM_OK && !isRefusedRead(status) && value)
        *value = static_cast<int>(fromLittleEndian(bytes)); // zero-extended; 4 bytes keep their bit pattern
    return result;
}

// For example, a status of 0x80 is not a refusal, while 0x81 is.
bool QvxProtocolComm::isRefusedRead(uchar error) const
{
    // Protocol 2.0 refuses with an error number (bit 7 alone is an alert);
    // a protocol 1.0 READ is only ever taken with its data.
    return qvx_protocol == qvx_protocol2 && (error & 0x7F) != 0;
}

// `write` is writeTxRx or sysWriteTxRx, called on the current engine with the low `width` bytes of
// value. For example, width 2 with value 0x1234 sends 0x34, 0x12.
int QvxProtocolComm::writeWidth(int (QvxProtocol::*write)(uchar, ushort, ushort, const uchar *, uchar *), uchar id,
                                ushort address, ushort width, quint32 value, uchar *error)
{
    const std::array<uchar, 4> bytes = littleEndian(value);
    return (qvx_protocol->*write)(id, address, width, bytes.data(), error);
}

int QvxProtocolComm::read1Byte(uchar id, ushort address, int *value, uchar *error)
{
    return readWidth(id, address, 1, value, error);
}

int QvxProtocolComm::read2Byte(uchar id, ushort address, int *value, uchar *error)
{
    return readWidth(id, address, 2, value, error);
}

int QvxProtocolComm::read4Byte(uchar id, ushort address, int *value, uchar *error)
{
    return readWidth(id, address, 4, value, error);
}

int QvxProtocolComm::write1Byte(uchar id, ushort address, int value, uchar *error)
{
    return writeWidth(&QvxProtocol::writeTxRx, id, address, 1, static_cast<quint32>(value), error);
}

int QvxProtocolComm::write2Byte(uchar id, ushort address, int value, uchar *error)
{
    return writeWidth(&QvxProtocol::writeTxRx, id, address, 2, static_cast<quint32>(value), error);
}

int QvxProtocolComm::write4Byte(uchar id, ushort address, int value, uchar *error)
{
    return writeWidth(&QvxProtocol::writeTxRx, id, address, 4, static_cast<quint32>(value), error);
}

// Any size but 1, 2 or 4 is refused before anything is sent. A negative int keeps its bit pattern,
// so -1 at size 2 sends 0xFF, 0xFF.
int QvxProtocolComm::sysWriteValue(uchar id, ushort address, short size, int value, uchar *error)
{
    if (size != 1 && size != 2 && size != 4)
        return COMM_UNSUPPORTED;
    return writeWidth(&QvxProtocol::sysWriteTxRx, id, address, static_cast<ushort>(size), static_cast<quint32>(value),
                      error);
}

int QvxProtocolComm::sysWrite1Byte(uchar id, ushort address, uchar value, uchar *error)
{
    return writeWidth(&QvxProtocol::sysWriteTxRx, id, address, 1, value, error);
}

int QvxProtocolComm::sysWrite2Byte(uchar id, ushort address, ushort value, uchar *error)
{
    return writeWidth(&QvxProtocol::sysWriteTxRx, id, address, 2, value, error);
}

int QvxProtocolComm::sysWrite4Byte(uchar id, ushort address, uint value, uchar *error)
{
    return writeWidth(&QvxProtocol::sysWriteTxRx, id, address, 4, value, error);
}

// Same size rule as sysWriteValue: any other size is refused without a read.
int QvxProtocolComm::readValue(uchar id, ushort address, short size, int *value, uchar *error)
{
    switch (size) {
    case 1: return read1Byte(id, address, value, error);
    case 2: return read2Byte(id, address, value, error);
    case 4: return read4Byte(id, address, value, error);
    default: return COMM_UNSUPPORTED;
    }
}

int QvxProtocolComm::bulkWrite(QByteArray params)
{
    return qvx_protocol->bulkWrite(params);
}

int QvxProtocolComm::syncWriteDirect(ushort address, ushort length, QByteArray params)
{
    return qvx_protocol->syncWrite(address, length, params);
}

// Always addressed to kBoardId. The completion is emitted whatever the result, with 0 as its id
// argument.
int QvxProtocolComm::dumpReadData(uchar type, ushort index, ushort size)
{
    QByteArray data;
    const int result = qvx_protocol->dumpReadData(kBoardId, index, size, type, &data);
    emit dumpReadDataCompleted(result, 0, type, data);
    return result;
}

// --- the connect step and the polling reads -------------------------------------

bool QvxProtocolComm::connectStep(bool opened, uchar id, int retryPauseMs)
{
    // A port that failed to open is closed and reported as false. Otherwise the outcome is
    // whatever the ping confirmation gives.
    if (!opened) {
        close();
        return false;
    }
    return confirmByPing(id, retryPauseMs, false);
}

// Returns a result code that ends the poll, or nullopt when the poll may go on. The update period
// is measured only for a poll that proceeds. The size check comes before the link check.
std::optional<int> QvxProtocolComm::beginPoll(int length)
{
    if (length > kRxBufferSize)
        return COMM_UNSUPPORTED; // the reply would not fit rx_buffer
    const int link = checkPollLink();
    if (link != COMM_OK)
        return link;
    measureUpdatePeriod();
    return std::nullopt;
}

// Always reads from address 0. The signal carries all `length` bytes of rx_buffer even when the
// read failed.
int QvxProtocolComm::readUpdate(uchar id, ushort length)
{
    if (const std::optional<int> refused = beginPoll(length))
        return *refused;
    uchar error = 0;
    std::memset(rx_buffer, 0, length); // a failed or refused read hands on no earlier poll's bytes
    const int result = readTxRx(id, 0, length, rx_buffer, &error);
    // The tick is taken after the read returns, so it marks when the exchange ended.
    const qint64 tick = engineClock->nowMs();
    emit updateCompleted(result, id, length, QByteArray(reinterpret_cast<const char *>(rx_buffer), length), error,
                         tick);
    return result;
}

int QvxProtocolComm::readGraph(uchar id, ushort address, ushort length)
{
    if (const std::optional<int> refused = beginPoll(length))
        return *refused;
    uchar error = 0;
    std::memset(rx_buffer, 0, length);
    const int result = readTxRx(id, address, length, rx_buffer, &error);
    const qint64 tick = engineClock->nowMs();
    emit graphReadCompleted(result, id, address, length,
                            QByteArray(reinterpret_cast<const char *>(rx_buffer), length), error, tick);
    return result;
}

// The argument is ignored: the requests come from bulk_read_params as startMultiGraph built them.
// beginPoll(0) always passes its size check.
int QvxProtocolComm::readMultiGraph(qvx::MultiGraphReadParams)
{
    if (const std::optional<int> refused = beginPoll(0))
        return *refused;
    QList<QvxProtocol::BulkReadResult> replies;
    // The flag that startMultiGraph stored chooses between the fast and the plain bulk read.
    const int result = fastMultiGraphPoll() ? qvx_protocol->fastBulkRead(bulk_read_params, &replies)
                                            : qvx_protocol->bulkRead(bulk_read_params, &replies);
    qvx::MultiGraphReadResults results;
    results.reserve(replies.size());
    // Each reply is copied with its fields narrowed to the signal's types.
    for (const QvxProtocol::BulkReadResult &reply : std::as_const(replies)) {
        qvx::MultiGraphReadResult r;
        r.id = static_cast<uchar>(reply.id);
        r.address = static_cast<ushort>(reply.address);
        r.length = static_cast<ushort>(reply.length);
        r.data = reply.data;
        r.error = static_cast<uchar>(reply.error);
        r.result = reply.result;
        results.append(r);
    }
    const qint64 tick = engineClock->nowMs();
    emit multiGraphReadCompleted(result, results, tick);
    return result;
}

// --- the completion-signal transfers ---------------------------------------------

template <class Operation>
int QvxProtocolComm::onProtocol(const QString &protocol_version, Operation operation)
{
    // An empty version runs the operation on the current engine without switching.
    const bool switched = !protocol_version.isEmpty();
    QString saved;
    if (switched) {
        // Through the virtual functions, so a transport that keeps its own
        // protocol text (or re-attaches its link) takes part.
        saved = version();
        setProtocolVersion(protocol_version);
    }
    const int result = operation(); // emits its signal on the engine now current
    // The engine that was current beforehand is restored by its version text once the operation
    // returns.
    if (switched)
        setProtocolVersion(saved);
    return result;
}

// sizeof(T) is the width: uchar gives 1, ushort 2, uint 4. The completion is emitted on failure
// too, carrying data as it was given.
template <class T>
int QvxProtocolComm::signalledWrite(int (QvxProtocol::*write)(uchar, ushort, ushort, const uchar *, uchar *),
                                    void (QvxComm::*completed)(int, uchar, ushort, T, uchar), uchar id,
                                    ushort address, T data, const QString &protocol_version)
{
    return onProtocol(protocol_version, [&] {
        uchar error = 0;
        const int result = writeWidth(write, id, address, sizeof(T), data, &error);
        emit(this->*completed)(result, id, address, data, error);
        return result;
    });
}

// value starts at 0, so a failed or refused read emits 0 cast to T.
template <class T>
int QvxProtocolComm::signalledRead(void (QvxComm::*completed)(int, uchar, ushort, T, uchar), uchar id,
                                   ushort address, const QString &protocol_version)
{
    return onProtocol(protocol_version, [&] {
        uchar error = 0;
        int value = 0;
        const int result = readWidth(id, address, sizeof(T), &value, &error);
        emit(this->*completed)(result, id, address, static_cast<T>(value), error);
        return result;
    });
}

int QvxProtocolComm::write1ByteTxRx(uchar id, ushort address, uchar data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::writeTxRx, &QvxComm::write1ByteCompleted, id, address, data, protocol_version);
}

int QvxProtocolComm::write2ByteTxRx(uchar id, ushort address, ushort data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::writeTxRx, &QvxComm::write2ByteCompleted, id, address, data, protocol_version);
}

int QvxProtocolComm::write4ByteTxRx(uchar id, ushort address, uint data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::writeTxRx, &QvxComm::write4ByteCompleted, id, address, data, protocol_version);
}

int QvxProtocolComm::read1ByteTxRx(uchar id, ushort address, QString protocol_version)
{
    return signalledRead(&QvxComm::read1ByteCompleted, id, address, protocol_version);
}

int QvxProtocolComm::read2ByteTxRx(uchar id, ushort address, QString protocol_version)
{
    return signalledRead(&QvxComm::read2ByteCompleted, id, address, protocol_version);
}

int QvxProtocolComm::read4ByteTxRx(uchar id, ushort address, QString protocol_version)
{
    return signalledRead(&QvxComm::read4ByteCompleted, id, address, protocol_version);
}

int QvxProtocolComm::sysWrite1ByteTxRx(uchar id, ushort address, uchar data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::sysWriteTxRx, &QvxComm::sysWrite1ByteCompleted, id, address, data,
                          protocol_version);
}

int QvxProtocolComm::sysWrite2ByteTxRx(uchar id, ushort address, ushort data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::sysWriteTxRx, &QvxComm::sysWrite2ByteCompleted, id, address, data,
                          protocol_version);
}

int QvxProtocolComm::sysWrite4ByteTxRx(uchar id, ushort address, uint data, QString protocol_version)
{
    return signalledWrite(&QvxProtocol::sysWriteTxRx, &QvxComm::sysWrite4ByteCompleted, id, address, data,
                          protocol_version);
}

// Unlike the other signalled forms, nothing is emitted here: the result is only returned.
int QvxProtocolComm::syncWrite(ushort address, ushort data_length, QByteArray param, QString protocol_version)
{
    return onProtocol(protocol_version, [&] { return qvx_protocol->syncWrite(address, data_length, param); });
}

// --- device commands -------------------------------------------------------------

int QvxProtocolComm::reset(uchar id, ushort)
{
    return qvx_protocol->factoryReset(id);
}

int QvxProtocolComm::reboot(uchar id, ushort)
{
    return qvx_protocol->reboot(id);
}

int QvxProtocolComm::clear(uchar id, uchar param, ushort)
{
    return qvx_protocol->clear(id, param);
}

int QvxProtocolComm::multiturnClear(uchar id, uchar param, ushort)
{
    return qvx_protocol->multiturnClear(id, param);
}

int QvxProtocolComm::auxBackup(uchar id, ushort)
{
    return qvx_protocol->auxBackup(id);
}

int QvxProtocolComm::auxRestore(uchar id, ushort)
{
    return qvx_protocol->auxRestore(id);
}

// error is only zeroed here and the command never writes it. When traced, the Trace lives until
// the command returns.
template <class Command>
int QvxProtocolComm::errorForm(quint8 &error, bool traced, bool verbose, Command command)
{
    error = 0;
    std::optional<Trace> trace;
    if (traced)
        trace.emplace(*this, verbose);
    return command();
}

int QvxProtocolComm::reset(uchar id, quint8 &error, bool verbose)
{
    return errorForm(error, true, verbose, [&] { return reset(id, ushort(0)); });
}

int QvxProtocolComm::reboot(uchar id, quint8 &error, bool verbose)
{
    return errorForm(error, true, verbose, [&] { return reboot(id, ushort(0)); });
}

int QvxProtocolComm::clear(uchar id, uchar param, quint8 &error, bool verbose)
{
    return errorForm(error, true, verbose, [&] { return clear(id, param, ushort(0)); });
}

int QvxProtocolComm::multiturnClear(uchar id, uchar param, quint8 &error)
{
    // Unlike the other three, this form is never traced.
    return errorForm(error, false, false, [&] { return multiturnClear(id, param, ushort(0)); });
}

// --- motion check, multi-graph start, hand presets ---------------------------------

bool QvxProtocolComm::isMotionInProgress(qvx::MotionAgingOption &option)
{
    // Only the first step's targets are asked, each for one byte at movingStatusAddress. A failed
    // bulk read counts as still moving. For example, statuses 0x00 and 0x02 give true.
    if (option.steps.isEmpty())
        return true; // no servos to ask: the motion engine waits instead of stepping on
    QList<QvxProtocol::BulkReadParam> requests;
    for (const qvx::MotionTarget &target : std::as_const(option.steps.first().targets))
        requests.append({target.id, option.movingStatusAddress, 1});
    QList<QvxProtocol::BulkReadResult> replies;
    if (qvx_protocol->bulkRead(requests, &replies) != COMM_OK)
        return true;
    int errors = 0;
    bool moving = false;
    for (const QvxProtocol::BulkReadResult &reply : std::as_const(replies)) {
        // Error bytes are summed over all replies and logged once, after the loop.
        errors += reply.error;
        if (reply.data.isEmpty()) {
            moving = true; // the device answered without its status: not known to be still
            continue;
        }
        const auto status = static_cast<uchar>(reply.data.at(0));
        emit logMessage(QString::number(status));
        if (status & 0x02)
            moving = true;
    }
    if (errors != 0)
        emit logMessage(QStringLiteral("ERROR : ") + QString::number(errors));
    return moving;
}

// The stored params, the fast flag and the rebuilt bulk_read_params are what each timer-driven
// readMultiGraph uses, so they are all set before the timer starts.
void QvxProtocolComm::startMultiGraph(qvx::MultiGraphReadParams params, int interval, bool fast)
{
    multiGraphParams = params;
    multiGraphFast = fast;
    bulk_read_params.clear();
    for (auto it = params.cbegin(); it != params.cend(); ++it) // ascending servo ID
        bulk_read_params.append({it->id, it->startAddress, it->length});
    startPollTimer(multiGraphTimer, interval);
}

namespace {

// Writes the low byte, then the high byte. A word whose second byte would fall outside the block
// is dropped, so the last word that fits starts at block.size() - 2.
void putWord(QByteArray &block, qint64 offset, qint16 value)
{
    if (offset + 1 >= block.size())
        return; // beyond the 88 bytes: cut off
    block[offset] = static_cast<char>(value & 0xFF);
    block[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Low byte first, read as signed: 0xFF, 0xFF gives -1.
qint16 wordAt(const uchar *block, qint64 offset)
{
    return static_cast<qint16>(block[offset] | (block[offset + 1] << 8));
}

} // namespace

// The layout has the first values at word i, the second values at word n + i, and the trailer from
// word 2n. Missing values are written as 0. For example, n = 10 puts the first values in bytes
// 0–19, the second in 20–39, and the trailer from byte 40.
int QvxProtocolComm::writeHandPresetData(uchar id, ushort address, qvx::HandPresetData data, int joint_slot_count)
{
    // A negative count is treated as 0, in which case the trailer starts at byte 0.
    const qint64 n = qMax(joint_slot_count, 0);
    // Only the values that land inside the block are placed, so a large count
    // costs nothing.
    QByteArray block(kHandPresetBlockSize, '\0');
    // No more than the block's word count is attempted. putWord drops any later word that falls
    // outside the block.
    const qint64 placed = qMin<qint64>(n, kHandPresetBlockSize / 2);
    for (qint64 i = 0; i < placed; ++i) {
        putWord(block, 2 * i, i < data.firstValues.size() ? data.firstValues.at(i) : 0);
        putWord(block, 2 * n + 2 * i, i < data.secondValues.size() ? data.secondValues.at(i) : 0);
    }
    for (qint64 k = 0; k < qint64(data.trailer.size()); ++k)
        putWord(block, 4 * n + 2 * k, data.trailer[k]);

    uchar error = 0;
    const int result = qvx_protocol->writeTxRx(id, address, kHandPresetBlockSize,
                                               reinterpret_cast<const uchar *>(block.constData()), &error);
    emit writeHandPresetDataCompleted(result, id, address, error);
    return result;
}

// A count above kHandPresetMaxSlots is refused before any read. Otherwise the completion is always
// emitted. After a failed read the value lists are n zeros and the trailer stays as
// default-constructed.
int QvxProtocolComm::readHandPresetData(uchar id, ushort address, int joint_slot_count)
{
    const int n = qMax(joint_slot_count, 0);
    if (n > kHandPresetMaxSlots)
        return COMM_UNSUPPORTED; // its values would lie beyond the block
    // Zeroed so that nothing from the stack is decoded if the engine fills less than the whole
    // block.
    uchar block[kHandPresetBlockSize] = {};
    uchar error = 0;
    const int result = qvx_protocol->readTxRx(id, address, kHandPresetBlockSize, block, &error);

    qvx::HandPresetData data;
    data.firstValues.fill(0, n);
    data.secondValues.fill(0, n);
    if (result == COMM_OK) {
        for (int i = 0; i < n; ++i) {
            data.firstValues[i] = wordAt(block, 2 * i);
            data.secondValues[i] = wordAt(block, 2 * n + 2 * i);
        }
        for (int k = 0; k < int(data.trailer.size()); ++k)
            data.trailer[k] = wordAt(block, 4 * n + 2 * k);
    }
    emit readHandPresetDataCompleted(result, id, address, data, error);
    return result;
}
