#include "comm/ModbusRtu.h"

#include "comm/DistinctRead.h"

#include "comm/CommResult.h"
#include "comm/ModbusFrames.h"
#include "comm/PortLine.h"

#include <QThread>

#include <cmath>

namespace {

// Above this rate the gap between frames is fixed (kFixedGapNs).
constexpr int kFixedGapAboveBaud = 19200;
// An exception answer: address, function | 0x80, code, CRC.
constexpr int kExceptionSize = 5;
constexpr quint8 kExceptionBit = 0x80;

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

qint64 steadyNowNs()
{
    return CancellationToken::steadyNowNs();
}

} // namespace

ModbusRtu::ModbusRtu(QObject *owner)
    : port(new QSerialPort(owner))
{
    line_.setLink(port);
    // What arrives between requests waits in the port, at most this much of it.
    port->setReadBufferSize(ExchangeLine::kMaxHeld);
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
    line_.forgetLink(); // nothing of the old link can answer on the next one
}

bool ModbusRtu::isOpen() const
{
    return port->isOpen();
}

ExchangeLine::AnswerForm ModbusRtu::formOf(quint8 function, int size, quint64 echo)
{
    const quint8 plain = function & ~kExceptionBit;
    const int index = plain == ReadHoldingRegisters ? 0 : plain == WriteSingleRegister ? 1
                      : plain == WriteMultipleRegisters ? 2 : 3;
    const int shift = (function & kExceptionBit) ? 4 : 0;
    return {size, 1u << (index + shift), echo};
}

quint64 ModbusRtu::echoOf(const QByteArray &frame)
{
    // A write's answer repeats the register and the value (or count) asked:
    // four bytes from offset 2, kept with a mark so that it is never 0.
    if (frame.size() < 6)
        return 0;
    return (quint64(1) << 32) | (quint64(byteAt(frame, 2)) << 24) | (quint64(byteAt(frame, 3)) << 16)
           | (quint64(byteAt(frame, 4)) << 8) | quint64(byteAt(frame, 5));
}

quint32 ModbusRtu::refusalKinds() const
{
    return 0xF0; // the exception answers
}

ExchangeLine::AnswerFrom ModbusRtu::whoseAnswer(const QByteArray &packet) const
{
    if (packet.size() < kExceptionSize)
        return {};
    const quint8 f = byteAt(packet, 1);
    const bool write = f == WriteSingleRegister || f == WriteMultipleRegisters;
    return {byteAt(packet, 0), formOf(f, int(packet.size()), write ? echoOf(packet) : 0)};
}

ExchangeLine::AnswerFrom ModbusRtu::begunAnswer() const
{
    // What is held starts an answer (noise before it was dropped): the
    // request's own or its exception, as far as its server and function tell
    // (its server alone: either).
    const QByteArray &held = line_.held();
    if (held.isEmpty() || byteAt(held, 0) != server_)
        return {};
    if (held.size() == 1)
        return {server_, formOf(function_, expected_)};
    const quint8 f = byteAt(held, 1);
    if (f == function_)
        return {server_, formOf(f, expected_)};
    if (f == (function_ | kExceptionBit))
        return {server_, formOf(f, kExceptionSize)};
    return {};
}

ModbusFront ModbusRtu::frontAnswer()
{
    // RTU frames carry no header: the frame at the front decides how long the
    // answer is, from its function code, and a frame is never looked for
    // inside one that is still arriving. Only bytes that begin no answer, or
    // an answer of another form that came whole and damaged, are stepped over.
    qsizetype dropped = 0;
    ModbusFront front;
    for (;;) {
        front = modbusFrameAtFront(line_.held(), ModbusSizing::Answer);
        if (front.kind == ModbusFront::Incomplete || front.kind == ModbusFront::Whole)
            break;
        if (front.kind == ModbusFront::Damaged && isAwaitedForm(front.size))
            break;
        line_.dropFront(1);
        ++dropped;
    }
    if (dropped > 0 && log)
        log(QStringLiteral("COMM_RX_CORRUPT: %1 bytes that begin no answer dropped").arg(dropped));
    return front;
}

bool ModbusRtu::isAwaitedForm(qsizetype size) const
{
    // The request's own answer or its exception, by server, function and size.
    const quint8 f = byteAt(line_.held(), 1);
    if (byteAt(line_.held(), 0) != server_)
        return false;
    return (f == function_ && size == expected_) || (f == (function_ | kExceptionBit) && size == kExceptionSize);
}

ExchangeLine::Cut ModbusRtu::cutPacket(QByteArray *packet)
{
    const ModbusFront front = frontAnswer();
    switch (front.kind) {
    case ModbusFront::Whole:
        *packet = line_.held().left(front.size);
        line_.dropFront(front.size); // later bytes stay: they may be the next answer
        return Cut::Packet;
    case ModbusFront::Damaged:
        if (log)
            log(QStringLiteral("COMM_RX_CORRUPT: answer with a wrong CRC dropped (%1 bytes)").arg(front.size));
        *packet = line_.held().left(front.size);
        line_.dropFront(front.size);
        return Cut::Damaged;
    default:
        return Cut::Incomplete;
    }
}

void ModbusRtu::handOverStray(bool beforeRequest)
{
    // Whole answers discharge what their devices owed; a damaged one is dropped.
    for (ModbusFront front = frontAnswer(); front.kind != ModbusFront::Incomplete; front = frontAnswer()) {
        if (front.kind == ModbusFront::Whole) {
            const AnswerFrom answer = whoseAnswer(line_.held().left(front.size));
            line_.noteStray(answer.device, answer.form);
        }
        line_.dropFront(front.size);
    }
    // An answer still arriving stays for its rest (at most a whole frame);
    // before a request it goes, so that no fragment joins the next answer.
    if (!beforeRequest)
        return;
    if (log && !line_.held().isEmpty())
        log(QStringLiteral("COMM_RX_CORRUPT: late bytes dropped (%1 bytes)").arg(line_.held().size()));
    line_.clearHeld();
}

void ModbusRtu::endWait(int)
{
    if (!line_.held().isEmpty() && log)
        log(QStringLiteral("COMM_RX_CORRUPT: %1 bytes without an answer dropped").arg(line_.held().size()));
    line_.clearHeld();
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

void ModbusRtu::beforeWrite()
{
    keepInterFrameSilence();
}

void ModbusRtu::noteSent(const QByteArray &bytes)
{
    // The request is on the line until its last character has left.
    const int baud = qMax(port->baudRate(), 1);
    lastByteNs_ = steadyNowNs() + bytes.size() * 10LL * 1000000000LL / baud;
}

ModbusRtu::Answer ModbusRtu::readRegisters(int server, int start, int count, int timeoutMs)
{
    // Address, function, byte count, two bytes a register, CRC: an answer
    // whose size the server owes no answer in.
    const ReadSpan span = distinctReadSpan(line_, server, start, count, kMostReadRegisters, 0x10000, [](int n) {
        return formOf(ReadHoldingRegisters, 5 + 2 * n);
    });
    QByteArray body;
    body.append(static_cast<char>(server));
    body.append(static_cast<char>(ReadHoldingRegisters));
    appendWord16(body, span.start);
    appendWord16(body, span.count);
    Answer a = transact(body, 5 + 2 * span.count, timeoutMs);
    if (!a.values.isEmpty())
        a.values = a.values.mid(span.skip, count);
    return a;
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
    return transact(body, 8, timeoutMs);
}

ModbusRtu::Answer ModbusRtu::transact(const QByteArray &body, int expected, int timeoutMs)
{
    Answer a;
    server_ = byteAt(body, 0);
    function_ = byteAt(body, 1);
    expected_ = expected;
    const QByteArray request = frame(body);
    const bool write = function_ != ReadHoldingRegisters;
    // The answer: a frame of this server and function (or its exception)
    // whose size fits the request (a read's byte count) and which echoes a
    // write's register and value.
    const Awaited awaited{server_, formOf(function_, expected, write ? echoOf(request) : 0),
                          formOf(function_ | kExceptionBit, kExceptionSize), timeoutMs};
    Request asked{request, {awaited}, qMax(timeoutMs, 1)};
    // A read's answer is a value: an earlier answer of the very same read is
    // another read's.
    asked.noRepeat = !write;
    QList<ExchangeLine::Answer> answers;
    int result = line_.exchange(*this, asked, &answers);
    if (answers.isEmpty()) {
        // The request did not leave.
        a.result = result;
        a.kind = result == COMM_CANCELLED ? QModbusDevice::ReplyAbortedError : QModbusDevice::ConnectionError;
        a.errorString = result == COMM_CANCELLED ? QStringLiteral("Request cancelled.")
                        : port->isOpen()         ? port->errorString()
                                                 : QStringLiteral("Device not connected.");
        return a;
    }
    const ExchangeLine::Answer &taken = answers.first();
    if (result == COMM_OK) {
        const QByteArray &answer = taken.packet;
        if (byteAt(answer, 1) & kExceptionBit) {
            a.kind = QModbusDevice::ProtocolError;
            a.exceptionCode = byteAt(answer, 2);
            a.errorString = QStringLiteral("Modbus exception response.");
        } else if (function_ == ReadHoldingRegisters) {
            for (qsizetype k = 3; k + 1 < answer.size() - 2; k += 2)
                a.values.append(static_cast<quint16>(word16At(answer, k)));
        }
        return a;
    }
    if (taken.ambiguous) {
        if (log)
            log(QStringLiteral("COMM_RX_CORRUPT: two answers came, one of them late"));
        result = COMM_RX_FAIL;
        a.kind = QModbusDevice::ReadError;
        a.errorString = QStringLiteral("Two answers came, one of them late.");
    } else if (result == COMM_CANCELLED) {
        a.kind = QModbusDevice::ReplyAbortedError;
        a.errorString = QStringLiteral("Request cancelled.");
    } else if (result == COMM_RX_TIMEOUT) {
        a.kind = QModbusDevice::TimeoutError;
        a.errorString = QStringLiteral("Response timeout.");
    } else {
        result = COMM_RX_FAIL;
        a.kind = line_.linkWasLost() ? QModbusDevice::ConnectionError : QModbusDevice::ReadError;
        a.errorString = line_.linkWasLost() ? port->errorString() : QStringLiteral("Response with a wrong CRC.");
    }
    a.result = result;
    return a;
}
