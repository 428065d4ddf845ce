#include "comm/ModbusRtu.h"

#include "comm/CommResult.h"
#include "comm/ModbusFrames.h"
#include "comm/PortLine.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace {

// Above this rate the gap between frames is fixed (kFixedGapNs).
constexpr int kFixedGapAboveBaud = 19200;
// An exception answer: address, function | 0x80, code, CRC.
constexpr int kExceptionSize = 5;
constexpr quint8 kExceptionBit = 0x80;
// Slices of an answer wait when nothing arrives, ms: a cancellation ends it within one.
constexpr int kWaitSliceMs = 5;
// The longest answer frame: address, function, byte count, 255 data bytes, CRC.
constexpr qsizetype kLongestFrame = 3 + 255 + 2;

quint8 byteAt(const QByteArray &bytes, qsizetype i)
{
    return static_cast<quint8>(bytes.at(i));
}

int word16At(const QByteArray &bytes, qsizetype i)
{
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}

void appendWord16(QByteArray &bytes, int value)
{
    bytes.append(static_cast<char>((value >> 8) & 0xFF));
    bytes.append(static_cast<char>(value & 0xFF));
}

bool crcHolds(const QByteArray &bytes, qsizetype from, qsizetype size)
{
    const quint16 crc = modbusCrc16(bytes.constData() + from, size - 2);
    return byteAt(bytes, from + size - 2) == (crc & 0xFF) && byteAt(bytes, from + size - 1) == (crc >> 8);
}

qint64 steadyNowNs()
{
    return CancellationToken::steadyNowNs();
}

} // namespace

ModbusRtu::ModbusRtu(QObject *owner)
    : port(new QSerialPort(owner))
{
    device = port;
    // What arrives between requests waits in the port, at most this much of it.
    port->setReadBufferSize(kMaxHeld);
}

ModbusRtu::~ModbusRtu() = default;

QByteArray ModbusRtu::frame(const QByteArray &body)
{
    QByteArray out = body;
    const quint16 crc = modbusCrc16(body.constData(), body.size());
    out.append(static_cast<char>(crc & 0xFF));
    out.append(static_cast<char>(crc >> 8));
    return out;
}

bool ModbusRtu::open(const QString &name, int baudRate, QSerialPort::Parity parity, QSerialPort::DataBits dataBits,
                     QSerialPort::StopBits stopBits)
{
    close();
    port->setParity(parity);
    port->setDataBits(dataBits);
    port->setStopBits(stopBits);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (baudRate > kFixedGapAboveBaud || baudRate <= 0) {
        silenceNs_ = kFixedGapNs;
    } else {
        const int bits = 1 + int(dataBits) + (parity == QSerialPort::NoParity ? 0 : 1)
                         + (stopBits == QSerialPort::TwoStop ? 2 : 1);
        silenceNs_ = static_cast<qint64>(std::ceil(3.5 * bits * 1e9 / baudRate));
    }
    if (!openPortLine(*port, name, baudRate))
        return false;
    lastByteNs_ = 0;
    return true;
}

void ModbusRtu::close()
{
    closePortLine(*port);
    rxBuffer.clear();
    linkLost = false;
    forgetUnanswered(); // nothing of the old link can answer on the next one
}

bool ModbusRtu::isOpen() const
{
    return port->isOpen();
}

ExchangeLine::AnswerForm ModbusRtu::formOf(quint8 function, int size)
{
    const quint8 plain = function & ~kExceptionBit;
    const int index = plain == ReadHoldingRegisters ? 0 : plain == WriteSingleRegister ? 1
                      : plain == WriteMultipleRegisters ? 2 : 3;
    const int shift = (function & kExceptionBit) ? 4 : 0;
    return {size, 1u << (index + shift)};
}

int ModbusRtu::answerSizeAt(const QByteArray &bytes, qsizetype i, qsizetype end)
{
    if (end - i < kExceptionSize)
        return 0;
    const quint8 f = byteAt(bytes, i + 1);
    int size = 0;
    if (f & kExceptionBit)
        size = kExceptionSize;
    else if (f == ReadHoldingRegisters)
        size = 5 + byteAt(bytes, i + 2);
    else if (f == WriteSingleRegister || f == WriteMultipleRegisters)
        size = 8;
    if (size == 0 || end - i < size || !crcHolds(bytes, i, size))
        return 0;
    return size;
}

qsizetype ModbusRtu::passOverAnswers(qsizetype end)
{
    qsizetype passed = 0;
    for (qsizetype i = 0; i + kExceptionSize <= end;) {
        const int size = answerSizeAt(rxBuffer, i, end);
        if (size == 0) {
            ++i;
            continue;
        }
        noteStray(byteAt(rxBuffer, i), formOf(byteAt(rxBuffer, i + 1), size));
        i += size;
        passed = i;
    }
    return passed;
}

void ModbusRtu::handOverStray(bool beforeRequest)
{
    // An owed answer that came ends what was owed; the frames before it are gone.
    const qsizetype passed = passOverAnswers(rxBuffer.size());
    if (!beforeRequest) {
        // Only the longest frame may still be completing.
        rxBuffer.remove(0, qMax(passed, rxBuffer.size() - kLongestFrame));
        return;
    }
    if (log && !rxBuffer.isEmpty())
        log(QStringLiteral("COMM_RX_CORRUPT: late bytes dropped (%1 bytes)").arg(rxBuffer.size()));
    rxBuffer.clear();
}

void ModbusRtu::noteArrival(bool begins)
{
    if (!begins)
        lastByteNs_ = steadyNowNs();
}

void ModbusRtu::keepInterFrameSilence()
{
    const qint64 left = lastByteNs_ + silenceNs_ - steadyNowNs();
    if (left > 0 && left <= silenceNs_)
        QThread::usleep(static_cast<unsigned long>((left + 999) / 1000));
}

ModbusRtu::Answer ModbusRtu::readRegisters(int server, int start, int count, int timeoutMs)
{
    QByteArray body;
    body.append(static_cast<char>(server));
    body.append(static_cast<char>(ReadHoldingRegisters));
    appendWord16(body, start);
    appendWord16(body, count);
    // Address, function, byte count, two bytes a register, CRC.
    return exchange(body, 5 + 2 * count, [count](const QByteArray &answer) { return byteAt(answer, 2) == 2 * count; },
                    timeoutMs);
}

ModbusRtu::Answer ModbusRtu::writeRegisters(int server, int start, const QList<quint16> &values, int timeoutMs)
{
    QByteArray body;
    body.append(static_cast<char>(server));
    if (values.size() == 1) {
        body.append(static_cast<char>(WriteSingleRegister));
        appendWord16(body, start);
        appendWord16(body, values.first());
    } else {
        body.append(static_cast<char>(WriteMultipleRegisters));
        appendWord16(body, start);
        appendWord16(body, static_cast<int>(values.size()));
        body.append(static_cast<char>(2 * values.size()));
        for (const quint16 v : values)
            appendWord16(body, v);
    }
    // Both answers are 8 bytes: the single write echoes register and value,
    // the multiple write echoes start and count.
    const QByteArray echo = body.mid(2, 4);
    return exchange(body, 8, [echo](const QByteArray &answer) { return answer.mid(2, 4) == echo; }, timeoutMs);
}

ModbusRtu::Answer ModbusRtu::exchange(const QByteArray &body, int expected,
                                      const std::function<bool(const QByteArray &)> &fits, int timeoutMs)
{
    Answer a;
    const quint8 server = byteAt(body, 0);
    const quint8 function = byteAt(body, 1);
    const QByteArray request = frame(body);

    keepInterFrameSilence();
    const Awaited awaited{server, formOf(function, expected), formOf(function | kExceptionBit, kExceptionSize)};
    int result = takeTurn(request, {awaited});
    if (result == COMM_OK) {
        result = writeRequest(request, qMax(timeoutMs, 1));
        // The request is on the line until its last character has left.
        const int baud = qMax(port->baudRate(), 1);
        lastByteNs_ = steadyNowNs() + request.size() * 10LL * 1000000000LL / baud;
    }
    if (result != COMM_OK) {
        a.result = result;
        a.kind = result == COMM_CANCELLED ? QModbusDevice::ReplyAbortedError : QModbusDevice::ConnectionError;
        a.errorString = result == COMM_CANCELLED ? QStringLiteral("Request cancelled.")
                        : port->isOpen()         ? port->errorString()
                                                 : QStringLiteral("Device not connected.");
        return a;
    }

    replyWindow = timeoutMs;
    // The answer: a frame of this server and function (or its exception)
    // whose size and fields fit the request and whose CRC holds. Returns
    // where it starts and its size in *size; -1 when none is held yet.
    bool damaged = false;
    const auto findAnswer = [&](qsizetype from, int *size) -> qsizetype {
        for (qsizetype i = from; i + 2 < rxBuffer.size(); ++i) {
            if (byteAt(rxBuffer, i) != server)
                continue;
            const quint8 f = byteAt(rxBuffer, i + 1);
            const bool exception = f == (function | kExceptionBit);
            if (f != function && !exception)
                continue;
            *size = exception ? kExceptionSize : expected;
            if (rxBuffer.size() - i < *size)
                continue; // may complete with more bytes
            if (!exception && !fits(rxBuffer.mid(i, qMin<qsizetype>(*size, 6))))
                continue; // the answer to some other request
            if (!crcHolds(rxBuffer, i, *size)) {
                damaged = true;
                continue;
            }
            return i;
        }
        return -1;
    };
    // Waits for an answer until `ms` have passed since `waited` started; the
    // wait's end as a result code.
    QElapsedTimer waited;
    const auto awaitAnswer = [&](qint64 ms, qsizetype *at, int *size) {
        for (;;) {
            *at = findAnswer(0, size);
            if (*at >= 0)
                return COMM_OK;
            if (isCancelled())
                return COMM_CANCELLED;
            const qint64 left = ms - waited.elapsed();
            if (left <= 0)
                return damaged ? COMM_RX_FAIL : COMM_RX_TIMEOUT;
            pullArrivals(remainingWait(static_cast<int>(qMin<qint64>(left, kWaitSliceMs))));
            if (linkLost)
                return COMM_RX_FAIL;
        }
    };

    waited.start();
    qsizetype at = -1;
    int size = 0;
    result = awaitAnswer(timeoutMs, &at, &size);
    if (result == COMM_OK) {
        const QByteArray answer = rxBuffer.mid(at, size);
        if (at > 0 && log)
            log(QStringLiteral("COMM_RX_CORRUPT: %1 bytes before the answer dropped").arg(at));
        passOverAnswers(at);
        rxBuffer.remove(0, at + size); // later bytes stay: they answer nothing
        if (takeAnswer(server, formOf(byteAt(answer, 1), size))) {
            // A late answer of the server may have come in place of its own,
            // which then follows within its window: the wait reads on to its end.
            waited.start();
            qsizetype second = -1;
            int secondSize = 0;
            const bool secondCame = awaitAnswer(settleMs(), &second, &secondSize) == COMM_OK;
            if (secondCame) {
                const QByteArray other = rxBuffer.mid(second, secondSize);
                noteStray(server, formOf(byteAt(other, 1), secondSize)); // one of the two was owed
                rxBuffer.remove(0, second + secondSize);
                endDoubt(true);
                if (other != answer) {
                    if (log)
                        log(QStringLiteral("COMM_RX_CORRUPT: two answers came, one of them late"));
                    a.result = COMM_RX_FAIL;
                    a.kind = QModbusDevice::ReadError;
                    a.errorString = QStringLiteral("Two answers came, one of them late.");
                    return a;
                }
            } else {
                endDoubt(false);
            }
        }
        if (byteAt(answer, 1) & kExceptionBit) {
            a.kind = QModbusDevice::ProtocolError;
            a.exceptionCode = byteAt(answer, 2);
            a.errorString = QStringLiteral("Modbus exception response.");
        } else if (function == ReadHoldingRegisters) {
            for (qsizetype k = 3; k + 1 < size - 2; k += 2)
                a.values.append(static_cast<quint16>(word16At(answer, k)));
        }
        return a;
    }
    a.result = result;
    switch (result) {
    case COMM_CANCELLED:
        a.kind = QModbusDevice::ReplyAbortedError;
        a.errorString = QStringLiteral("Request cancelled.");
        break;
    case COMM_RX_TIMEOUT:
        a.kind = QModbusDevice::TimeoutError;
        a.errorString = QStringLiteral("Response timeout.");
        break;
    default:
        a.kind = linkLost ? QModbusDevice::ConnectionError : QModbusDevice::ReadError;
        a.errorString = linkLost ? port->errorString() : QStringLiteral("Response with a wrong CRC.");
        break;
    }
    if (!rxBuffer.isEmpty() && log)
        log(QStringLiteral("COMM_RX_CORRUPT: %1 bytes without an answer dropped").arg(rxBuffer.size()));
    passOverAnswers(rxBuffer.size());
    rxBuffer.clear();
    markUnanswered(timeoutMs); // its answer may still come
    return a;
}
