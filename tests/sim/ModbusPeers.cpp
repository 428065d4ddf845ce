/*
 * Provides simulated Modbus peers for tests. PtyLink runs socat to make two linked raw ptys,
 * resolves each link to its real device path, and keeps both ends open until it is destroyed.
 * LibmodbusServer serves a holding-register map as an RTU server on its own thread. Each request
 * takes the next scripted ReplyFate if one is queued, otherwise the current PeerFaults, and the
 * map, script, faults and request count are shared under mutex_ with the test's thread.
 * PymodbusServer runs a python3 peer given the device, baud rate and register table as hex, and
 * counts as ready once it prints "ready".
 */
#include "tests/sim/ModbusPeers.h"

#include "tests/sim/SimModbus.h"
#include "tests/support/EndWithTest.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <modbus.h>
#include <unistd.h>

namespace sim {

namespace {

// Generous: the machine may be loaded when a peer starts.
constexpr int kStartMs = 20000;

// A read's answer from `server` carrying `values`, as libmodbus would send it.
QByteArray readAnswerWith(quint8 server, const QList<quint16> &values)
{
    QByteArray answer;
    answer.append(static_cast<char>(server));
    answer.append('\x03');
    // The byte count is twice the register count, and each value goes high byte first: {0x1234,
    // 0x0005} gives bytes 04 12 34 00 05 after the server and function code.
    answer.append(static_cast<char>(2 * values.size()));
    for (const quint16 value : values) {
        answer.append(static_cast<char>(value >> 8));
        answer.append(static_cast<char>(value & 0xFF));
    }
    return modbusFrame(answer);
}

} // namespace

// --- the linked pty pair ------------------------------------------------------------------

PtyLink::PtyLink()
{
    // On each early return error_ tells why, and the ends that were not reached are never opened.
    if (!folder_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    const QString links[2] = {folder_.filePath(QStringLiteral("program")), folder_.filePath(QStringLiteral("server"))};
    socat_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    testsupport::endWithTest(socat_);
    // Each pty is raw with echo off and appears as a symlink in the temporary folder, so its name
    // is known before socat makes it.
    socat_.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + links[0],
                                           QStringLiteral("pty,raw,echo=0,link=") + links[1]});
    if (!socat_.waitForStarted(kStartMs)) {
        error_ = QStringLiteral("socat does not start: ") + socat_.errorString();
        return;
    }
    // One deadline covers both links, so the whole wait is at most kStartMs, and it ends early if
    // socat exits.
    const QDeadlineTimer deadline(kStartMs);
    for (int i = 0; i < 2; ++i) {
        while (!QFileInfo(links[i]).exists() && !deadline.hasExpired() && socat_.state() == QProcess::Running)
            QThread::msleep(5);
        // The device itself, so that port names and lock files are those of a pty.
        ends_[i] = QFileInfo(links[i]).canonicalFilePath();
        if (ends_[i].isEmpty()) {
            error_ = QStringLiteral("socat made no pty at ") + links[i];
            return;
        }
        // O_NOCTTY keeps the pty from becoming this process's controlling terminal, and O_NONBLOCK
        // keeps the open from waiting on the other end.
        held_[i] = ::open(QFile::encodeName(ends_[i]).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (held_[i] < 0) {
            error_ = QStringLiteral("cannot hold ") + ends_[i] + QStringLiteral(" open");
            return;
        }
    }
}

PtyLink::~PtyLink()
{
    // socat is ended first and the held descriptors are closed afterwards; a negative descriptor
    // is skipped.
    socat_.kill();
    socat_.waitForFinished(kStartMs);
    for (int fd : held_) {
        if (fd >= 0)
            ::close(fd);
    }
}

QList<quint16> registersOf(const QByteArray &table)
{
    QList<quint16> out;
    // Bytes pair low byte first, and an odd last byte gets a high byte of 0: 34 12 56 gives 0x1234
    // and 0x0056.
    for (qsizetype i = 0; i < table.size(); i += 2) {
        const auto low = static_cast<quint8>(table.at(i));
        const auto high = i + 1 < table.size() ? static_cast<quint8>(table.at(i + 1)) : quint8(0);
        out.append(static_cast<quint16>(low | high << 8));
    }
    return out;
}

// --- libmodbus server -------------------------------------------------------------------------

struct LibmodbusServer::Context
{
    modbus_t *ctx = nullptr;
    modbus_mapping_t *map = nullptr;
};

LibmodbusServer::LibmodbusServer(const QString &device, int baudRate, int id, const QList<quint16> &registers)
    : d_(std::make_unique<Context>())
{
    d_->ctx = modbus_new_rtu(QFile::encodeName(device).constData(), baudRate, 'N', 8, 1);
    // The map has only holding registers, one for each given value.
    d_->map = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
    if (!d_->ctx || !d_->map) {
        error_ = QStringLiteral("libmodbus: no context or map");
        return;
    }
    for (int i = 0; i < registers.size(); ++i)
        d_->map->tab_registers[i] = registers.at(i);
    modbus_set_slave(d_->ctx, id);
    // A damaged frame flushes what came with it, as a device would drop it.
    modbus_set_error_recovery(d_->ctx, MODBUS_ERROR_RECOVERY_PROTOCOL);
    if (modbus_connect(d_->ctx) != 0) {
        error_ = QStringLiteral("libmodbus cannot open %1: %2").arg(device, QString::fromLocal8Bit(modbus_strerror(errno)));
        return;
    }
    // Wake up every 50 ms to see whether to stop.
    modbus_set_indication_timeout(d_->ctx, 0, 50000);
    // ready_ is set only after the port has opened, and the serving thread starts only then; the
    // destructor raises stopping_ and joins it before freeing the context and map.
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

LibmodbusServer::~LibmodbusServer()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (d_->ctx) {
        modbus_close(d_->ctx);
        modbus_free(d_->ctx);
    }
    if (d_->map)
        modbus_mapping_free(d_->map);
}

void LibmodbusServer::serve()
{
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stopping_) {
        const int n = modbus_receive(d_->ctx, query);
        if (n <= 0)
            continue; // nothing for us yet, a frame for another server, or a damaged one
        // A scripted fate takes precedence, and each request takes one fate, so the script plays
        // out in order before the faults apply again.
        std::optional<ReplyFate> fate;
        {
            std::lock_guard lock(mutex_);
            if (!script_.isEmpty())
                fate = script_.takeFirst();
        }
        if (fate) {
            answer(query, n, *fate);
            continue;
        }
        PeerFaults faults;
        {
            std::lock_guard lock(mutex_);
            faults = faults_;
            // delayNextMs holds for delayCount requests, then falls back to delayAfterMs: with
            // delayCount 3 the counter goes 3, 2, 1, and the third request still sees the delay
            // from its snapshot, so three requests are delayed; a count of 0 or 1 delays one
            // request.
            if (faults_.delayCount > 1)
                --faults_.delayCount;
            else
                faults_.delayNextMs = faults_.delayAfterMs;
            faults_.beforeNext.clear();
            faults_.corruptNext = false;
            faults_.answerNextWith.clear();
            if (faults_.loseNext > 0)
                --faults_.loseNext;
        }
        // A lost request is still counted, and a register write still takes effect, but no answer
        // is sent.
        if (faults.loseNext > 0) {
            std::lock_guard lock(mutex_);
            ++requests_;
            carryOutSilently(query);
            continue;
        }
        if (faults.delayNextMs > 0)
            QThread::msleep(static_cast<unsigned long>(faults.delayNextMs));
        const int fd = modbus_get_socket(d_->ctx);
        // beforeNext goes out raw ahead of the answer, outside the lock.
        if (!faults.beforeNext.isEmpty())
            (void)::write(fd, faults.beforeNext.constData(), static_cast<size_t>(faults.beforeNext.size()));
        std::lock_guard lock(mutex_);
        ++requests_;
        // refuseWith and splitReadsAfter are not cleared, so they apply to every request until
        // setFaults replaces them; corruptNext and answerNextWith apply once and only to reads
        // (function 3).
        if (faults.refuseWith != 0) {
            modbus_reply_exception(d_->ctx, query, static_cast<unsigned int>(faults.refuseWith));
        } else if (faults.corruptNext && query[1] == 3) {
            const QByteArray answer = damagedAnswer(query);
            (void)::write(fd, answer.constData(), static_cast<size_t>(answer.size()));
        } else if (!faults.answerNextWith.isEmpty() && query[1] == 3) {
            // The read's answer as libmodbus would send it, with the values given.
            QList<quint16> values = faults.answerNextWith;
            // Values beyond the requested count are dropped, and missing ones become 0.
            values.resize(query[4] << 8 | query[5]); // 0 for a register not given
            const QByteArray answer = readAnswerWith(query[0], values);
            (void)::write(fd, answer.constData(), static_cast<size_t>(answer.size()));
        } else if (faults.splitReadsAfter > 0 && query[1] == 3) {
            const QByteArray answer = readAnswer(query);
            // If splitReadsAfter reaches the answer's length, rest is empty and the whole answer
            // goes out in one write.
            const QByteArray first = answer.left(faults.splitReadsAfter);
            const QByteArray rest = answer.mid(first.size());
            (void)::write(fd, first.constData(), static_cast<size_t>(first.size()));
            if (faults.splitGapMs > 0)
                QThread::msleep(static_cast<unsigned long>(faults.splitGapMs));
            (void)::write(fd, rest.constData(), static_cast<size_t>(rest.size()));
        } else {
            modbus_reply(d_->ctx, query, n, d_->map);
        }
    }
}

QByteArray LibmodbusServer::readAnswer(const quint8 *query) const
{
    // Start and count come big-endian from the query, and registers past the map read as 0.
    const int start = query[2] << 8 | query[3];
    const int count = query[4] << 8 | query[5];
    QList<quint16> values;
    for (int i = 0; i < count; ++i)
        values.append(start + i < d_->map->nb_registers ? d_->map->tab_registers[start + i] : 0);
    return readAnswerWith(query[0], values);
}

QByteArray LibmodbusServer::damagedAnswer(const quint8 *query) const
{
    QByteArray answer;
    if (query[1] == 6) {
        // A register write's answer echoes the request.
        answer = QByteArray(reinterpret_cast<const char *>(query), 6);
    } else {
        answer = readAnswer(query);
        // The framed answer's last two bytes are dropped so that the fixed pair below stands in
        // their place.
        answer.chop(2);
    }
    answer.append('\x5A'); // in place of the CRC
    answer.append('\xA5');
    return answer;
}

void LibmodbusServer::answer(const quint8 *query, int size, const ReplyFate &fate)
{
    // Late: the server is busy meanwhile, as with delayNextMs.
    if (fate.delayMs > 0)
        QThread::msleep(static_cast<unsigned long>(fate.delayMs));
    const int fd = modbus_get_socket(d_->ctx);
    const auto put = [fd](const QByteArray &bytes) {
        if (!bytes.isEmpty())
            (void)::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    };
    std::lock_guard lock(mutex_);
    ++requests_;
    // Noise comes before the answer, except for Lost and Silent, which write nothing at all.
    if (fate.kind != ReplyFate::Lost && fate.kind != ReplyFate::Silent)
        put(fate.noise);
    switch (fate.kind) {
    case ReplyFate::Intact:
        modbus_reply(d_->ctx, query, size, d_->map);
        break;
    case ReplyFate::Lost:
        carryOutSilently(query);
        break;
    case ReplyFate::Damaged:
        carryOutSilently(query);
        put(damagedAnswer(query));
        break;
    case ReplyFate::Cut: {
        carryOutSilently(query);
        // A register write's answer echoes the request; a read's holds the map's values.
        const QByteArray whole = query[1] == 6 ? QByteArray(reinterpret_cast<const char *>(query), size)
                                               : readAnswer(query);
        // Half the answer, rounded down: an 8-byte write echo sends its first 4 bytes.
        put(whole.left(whole.size() / 2));
        break;
    }
    case ReplyFate::Refused:
        // Exception code 4 is sent whatever the request's function.
        modbus_reply_exception(d_->ctx, query, 4);
        break;
    case ReplyFate::Silent:
        break;
    }
}

void LibmodbusServer::scriptReplies(const QList<ReplyFate> &fates)
{
    std::lock_guard lock(mutex_);
    script_ += fates;
}

// Only function 6 changes the map, and an index past the map is ignored.
void LibmodbusServer::carryOutSilently(const quint8 *query)
{
    // A register write (function 6) takes effect; its answer is what is lost.
    if (query[1] != 6)
        return;
    const int index = query[2] << 8 | query[3];
    if (index < d_->map->nb_registers)
        d_->map->tab_registers[index] = static_cast<quint16>(query[4] << 8 | query[5]);
}

void LibmodbusServer::setFaults(const PeerFaults &faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

quint16 LibmodbusServer::reg(int index) const
{
    std::lock_guard lock(mutex_);
    // An index past the map reads as 0.
    return index < d_->map->nb_registers ? d_->map->tab_registers[index] : 0;
}

void LibmodbusServer::setRegister(int index, quint16 value)
{
    std::lock_guard lock(mutex_);
    if (index < d_->map->nb_registers)
        d_->map->tab_registers[index] = value;
}

// --- pymodbus server --------------------------------------------------------------------------

PymodbusServer::PymodbusServer(const QString &device, int baudRate, const QByteArray &table)
{
    // With merged channels, "ready" counts whether the script prints it to stdout or stderr.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    testsupport::endWithTest(process_);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(ZEPHLET_PYMODBUS_PEER), device, QString::number(baudRate),
                    QString::fromLatin1(table.toHex())});
    if (!process_.waitForStarted(kStartMs)) {
        error_ = QStringLiteral("python3 does not start: ") + process_.errorString();
        return;
    }
    QByteArray said;
    const QDeadlineTimer deadline(kStartMs);
    // Output is gathered in 100 ms waits until "ready" appears, the deadline passes or python3
    // exits.
    while (!said.contains("ready") && !deadline.hasExpired() && process_.state() == QProcess::Running) {
        process_.waitForReadyRead(100);
        said += process_.readAll();
    }
    ready_ = said.contains("ready");
    // On failure error_ holds everything the process printed.
    if (!ready_)
        error_ = QString::fromLocal8Bit(said);
}

PymodbusServer::~PymodbusServer()
{
    process_.kill();
    process_.waitForFinished(kStartMs);
}

} // namespace sim
