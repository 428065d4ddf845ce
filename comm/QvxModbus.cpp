/*
 * Carries the transport's register operations over Modbus, either RTU on a serial port through
 * ModbusRtu or TCP through QModbusTcpClient; createDevice tears down the old link and builds one
 * of the two, and open rebuilds it each time. Every register read or write goes through exchange,
 * which adds the reply slack, hands the request to exchangeRtu or exchangeClient and turns the
 * reply into a result code, logging failures and putting an exception code into the caller's error
 * byte. Device commands write one value to a register address given by the caller. The servo
 * protocols' group writes and scans answer COMM_UNSUPPORTED.
 */
#include "comm/QvxModbus.h"

#include "comm/ModbusRtu.h"
#include "device/BaseConstants.h"

#include <QDataStream>
#include <QEventLoop>
#include <QModbusReply>
#include <QModbusRtuSerialClient>
#include <QModbusTcpClient>
#include <QPointer>
#include <QSerialPort>

namespace {

// These are the connection types for createDevice. Any other value leaves the transport with no
// link, so open returns false.
constexpr int kRtu = 2;
constexpr int kTcp = 3;
// Command values written to the command registers.
constexpr int kResetValue = 2;
constexpr int kRebootValue = 1;
constexpr int kClearValue = 0x0200;
// multiturnClear adds its param to this base, so param 1 writes 0x0111.
constexpr int kMultiturnClearBase = 0x0110;
constexpr int kBackupValue = 1;
constexpr int kRestoreValue = 2;
constexpr int kBootloaderValue = 0x0401;
// Pause between the two pings of the connect step.
constexpr int kRepingMs = 100;

// The exception code of an exception answer: its first data byte when the
// function code has bit 7 set, else 0xFF. Taken from the answer's bytes as the
// library writes them out (its function code may hold a value outside the
// enumeration, which its inline accessors cannot read soundly).
int exceptionCodeOf(const QModbusResponse &response)
{
    // Written out, a PDU is its function code byte followed by its data, so an exception answer
    // with function 0x83 and data 0x02 gives code 2.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << static_cast<const QModbusPdu &>(response);
    return bytes.size() >= 2 && (static_cast<quint8>(bytes.at(0)) & 0x80) ? static_cast<quint8>(bytes.at(1)) : 0xFF;
}

} // namespace

QvxModbus::QvxModbus(QObject *parent)
    : QvxComm(parent)
{
    // The transport starts with an RTU link, so hasLink holds before any open.
    createDevice(kRtu);
}

QvxModbus::~QvxModbus()
{
    // The links go with the children; nothing they say on the way may reach
    // this half-destroyed transport.
    if (client)
        client->disconnect(this);
    if (rtu)
        rtu->port->disconnect(this);
    delete rtu;
}

// --- connection ------------------------------------------------------------------

void QvxModbus::createDevice(int type)
{
    // Any old link is shut, and its signals are cut before it is deleted, so its last errors
    // cannot reach handleError or onPortError. At most one of rtu and client exists afterwards.
    if (client) {
        client->disconnectDevice();
        client->disconnect(this);
        delete client;
        client = nullptr;
    }
    if (rtu) {
        rtu->close();
        rtu->port->disconnect(this);
        delete rtu->port;
        delete rtu;
        rtu = nullptr;
    }
    connectionType = type;
    if (type == kRtu) {
        rtu = new ModbusRtu(this);
        rtu->log = [this](const QString &line) { emit logMessage(line); };
        connect(rtu->port, &QSerialPort::errorOccurred, this, &QvxModbus::onPortError);
        return;
    }
    if (type != kTcp)
        return;
    client = new QModbusTcpClient(this);
    connect(client, &QModbusDevice::errorOccurred, this, &QvxModbus::handleError);
    // No retries: each exchange is one request, and exchangeClient sets the time-out on every
    // request.
    client->setTimeout(kItemTimeoutMs);
    client->setNumberOfRetries(0);
}

bool QvxModbus::hasLink() const
{
    return rtu || client;
}

bool QvxModbus::open(QString port_name, int baudrate)
{
    if (!hasLink())
        return false;
    // close stops the engines and clears buffers and state before the link is rebuilt.
    resetPeriodStatistics();
    close();
    // These are stored so that doConnectQvx and setBaudRate can open again with the same settings.
    // The TCP branch connects with networkAddress and networkPort and only records them.
    portName = port_name;
    baudRate = baudrate;
    bool opened = false;
    if (connectionType == kRtu) {
        // The link is rebuilt on every open, so each open starts from a fresh port or client. For
        // TCP this also ends the wait of any exchange still pending on the old client.
        createDevice(kRtu);
        opened = rtu->open(port_name, baudrate, static_cast<QSerialPort::Parity>(parity),
                           static_cast<QSerialPort::DataBits>(dataBits), static_cast<QSerialPort::StopBits>(stopBits));
    } else if (connectionType == kTcp) {
        createDevice(kTcp);
        client->setConnectionParameter(QModbusDevice::NetworkPortParameter, networkPort);
        client->setConnectionParameter(QModbusDevice::NetworkAddressParameter, networkAddress);
        opened = client->connectDevice();
    } else {
        return false;
    }
    if (!opened) {
        emit openFailed(port_name, baudrate);
        return false;
    }
    emit openSucceed(port_name, baudrate);
    return true;
}

void QvxModbus::close()
{
    dropLink(true);
}

void QvxModbus::awaitOwedAnswers()
{
    if (!rtu || !rtu->port->isOpen())
        return;
    // The transport's current token is lent to the line before it waits, as exchangeRtu does
    // before each request.
    rtu->line().lendToken(token);
    rtu->line().awaitOwedAnswers(*rtu);
}

void QvxModbus::dropLink(bool closing)
{
    // The engines are stopped on every drop, including a drop caused by a link error.
    stopAging();
    stopGraph();
    stopUpdate();
    // Only a close that has a link shuts the device and emits closed(). A drop from handleError
    // passes false, keeps the link object and emits nothing.
    if (closing && hasLink()) {
        if (client)
            client->disconnectDevice();
        if (rtu)
            rtu->close();
        emit closed();
    }
    rxBuffer.clear();
    pollGaps.clear();
    agingGaps.clear();
    setState(Disconnected);
}

void QvxModbus::handleError(QModbusDevice::Error error)
{
    QString text;
    if (client)
        text = client->errorString();
    else if (rtu)
        text = rtu->port->errorString();
    emit logMessage(QStringLiteral("handleError : ") + text);
    // Only a connection error drops the link; other errors are just logged.
    if (error == QModbusDevice::ConnectionError)
        dropLink(false); // the link object stays; closed() is for close alone
}

void QvxModbus::onPortError(QSerialPort::SerialPortError error)
{
    // A pulled adapter, or a terminal whose other end hung up. The port keeps
    // reporting it on every wake-up until it is closed: reported once, closed,
    // and a later open starts afresh.
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return; // a wait's time-out, or a failure the operation sees itself
    // Once the port is closed, its repeated reports stop here.
    if (!rtu || !rtu->port->isOpen())
        return;
    // handleError drops the link state without closing the port, so the port is closed right after
    // and a later open finds it shut.
    handleError(QModbusDevice::ConnectionError);
    rtu->close();
}

bool QvxModbus::doConnectQvx(uchar id)
{
    targetId = id;
    // Opens again with the stored port name and baud rate. A failed open is closed so the state
    // ends Disconnected.
    if (!open(portName, baudRate)) {
        close();
        return false;
    }
    return confirmByPing(id, kRepingMs, true); // an exception answer is no answer
}

void QvxModbus::doDisconnectQvx()
{
    close();
}

bool QvxModbus::isOpen() const
{
    // Needs both a link object and state Connected; dropLink sets Disconnected.
    return hasLink() && state == Connected;
}

bool QvxModbus::setBaudRate(int baudrate)
{
    close();
    baudRate = baudrate;
    // For TCP the baud rate is only recorded. The reconnect uses the stored target id.
    return connectQvx(targetId);
}

QString QvxModbus::version() const
{
    return kModbusProtocolName;
}

// These do nothing: each exchange takes its time-out from its caller.
void QvxModbus::setProtocolVersion(QString) {}

void QvxModbus::setTimeout(int) {}

// --- one exchange ------------------------------------------------------------------

QvxModbus::Reply QvxModbus::exchangeRtu(uchar id, const QModbusDataUnit &unit, bool write, int timeoutMs)
{
    rtu->line().lendToken(token); // whatever token the caller lent this transport now
    const ModbusRtu::Answer a = write ? rtu->writeRegisters(id, unit.startAddress(), unit.values(), timeoutMs)
                                      : rtu->readRegisters(id, unit.startAddress(), int(unit.valueCount()), timeoutMs);
    Reply r;
    // Refused before it left (the link is down or not open) or cancelled; else
    // a reply came, or its wait ended with the kind of failure.
    r.result = (a.result == COMM_TX_FAIL || a.result == COMM_CANCELLED) ? a.result : COMM_OK;
    r.kind = a.kind;
    r.errorString = a.errorString;
    r.exceptionCode = a.exceptionCode;
    // Reply values are taken as holding registers from the request's start address.
    r.values = QModbusDataUnit(QModbusDataUnit::HoldingRegisters, unit.startAddress(), a.values);
    return r;
}

QvxModbus::Reply QvxModbus::exchangeClient(uchar id, const QModbusDataUnit &unit, bool write, int timeoutMs)
{
    Reply r;
    // Set on every request because the same client serves calls with different time-outs.
    client->setTimeout(timeoutMs);
    QModbusReply *sent = write ? client->sendWriteRequest(unit, id) : client->sendReadRequest(unit, id);
    if (!sent) {
        r.result = COMM_TX_FAIL;
        r.kind = QModbusDevice::ConnectionError;
        r.errorString = client->errorString();
        return r;
    }
    // A reply that is already finished on return has nothing to wait for, and it counts as a
    // receive failure.
    if (sent->isFinished()) {
        delete sent;
        r.result = COMM_RX_FAIL;
        return r;
    }
    // Other events of this thread run meanwhile, and one of them may replace
    // the client (an open) and with it its replies: the wait ends then as
    // well, as a failed reply.
    QPointer<QModbusReply> reply(sent);
    // The loop ends on finished or on the reply's destruction, and the QPointer tells the two
    // apart afterwards.
    QEventLoop loop;
    connect(sent, &QModbusReply::finished, &loop, &QEventLoop::quit);
    connect(sent, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply) {
        r.result = COMM_RX_FAIL;
        return r;
    }
    r.kind = reply->error();
    r.errorString = reply->errorString();
    // Values are kept only on success, and an exception code only on a protocol error.
    if (r.kind == QModbusDevice::NoError)
        r.values = reply->result();
    else if (r.kind == QModbusDevice::ProtocolError)
        r.exceptionCode = exceptionCodeOf(reply->rawResult());
    // The reply is deleted here, after its results are copied.
    delete reply.data();
    return r;
}

QvxModbus::Outcome QvxModbus::exchange(uchar id, const QModbusDataUnit &unit, bool write, int timeoutMs, uchar *error,
                                       Judge judge)
{
    Outcome out;
    if (!hasLink()) {
        out.result = COMM_NOT_AVAILABLE;
        return out;
    }
    // Negative slack is ignored: 500 ms with slack 50 waits 550 ms, and with slack -50 still 500
    // ms. responseTimeoutMs keeps the wait actually used.
    timeoutMs += qMax(replySlackMs, 0);
    responseTimeoutMs = timeoutMs;
    // An RTU link takes precedence; otherwise the TCP client serves, and hasLink has made sure it
    // exists.
    const Reply reply = rtu ? exchangeRtu(id, unit, write, timeoutMs) : exchangeClient(id, unit, write, timeoutMs);
    if (reply.result == COMM_TX_FAIL) {
        emit logMessage((write ? tr("Write error: ") : tr("Read error: ")) + reply.errorString);
        out.result = COMM_TX_FAIL;
        return out;
    }
    if (reply.result != COMM_OK) {
        out.result = reply.result;
        return out;
    }
    // waited marks that the request went out and its wait ended, whatever the answer was.
    out.waited = true;

    const QModbusDevice::Error kind = reply.kind;
    const auto codeLog = [&] {
        const QString text = write ? tr("Write response error: %1 (code: 0x%2)")
                                   : tr("Read response error: %1 (code: 0x%2)");
        emit logMessage(text.arg(reply.errorString, QString::number(static_cast<int>(kind), 16)));
    };
    if (kind == QModbusDevice::NoError) {
        out.succeeded = true;
        out.values = reply.values;
    } else if (judge == Judge::Plain) {
        // Plain judging reads any error as COMM_RX_FAIL, exception answers included.
        codeLog();
        out.result = COMM_RX_FAIL;
    } else if (kind == QModbusDevice::ProtocolError) {
        const int code = reply.exceptionCode;
        const QString text = write ? tr("Write response error: %1 (Mobus exception: 0x%2)")
                                   : tr("Read response error: %1 (Mobus exception: 0x%2)");
        emit logMessage(text.arg(reply.errorString, QString::number(code, 16)));
        // An exception leaves result as Outcome sets it and succeeded false. The code, offset by
        // kExceptionErrorBase, reaches the caller only through error, so with a null error pointer
        // it is only logged.
        if (error)
            *error = static_cast<uchar>(code + kExceptionErrorBase);
    } else if (kind == QModbusDevice::TimeoutError) {
        // QuietTimeout drops only the log of a time-out; the result is still COMM_RX_TIMEOUT.
        if (judge != Judge::QuietTimeout)
            codeLog();
        out.result = COMM_RX_TIMEOUT;
    } else {
        codeLog();
        out.result = COMM_RX_FAIL;
    }
    return out;
}

// --- identification and device commands ----------------------------------------------

int QvxModbus::ping(uchar id, ushort *model_number, uchar *firmware_version, uchar *error)
{
    if (!hasLink())
        return COMM_NOT_AVAILABLE;
    // The error byte is cleared first, so if it is still 0 afterwards no exception answer came.
    // QuietTimeout keeps pings to absent IDs out of the log.
    if (error)
        *error = 0;
    // Table bytes 0 to 7: the model number in register 0, the firmware version
    // in the low byte of register 3.
    const Outcome out = exchange(id, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, 4), false, kItemTimeoutMs,
                                 error, Judge::QuietTimeout);
    if (out.succeeded) {
        // A reply shorter than expected gives 0 for what it lacks.
        const qsizetype n = out.values.valueCount();
        if (model_number)
            *model_number = n > 0 ? out.values.value(0) : 0;
        if (firmware_version)
            *firmware_version = n >= 4 ? static_cast<uchar>(out.values.value(3) & 0xFF) : 0;
    }
    return out.result;
}

int QvxModbus::writeRegister(uchar id, ushort address, int value, uchar *error, int timeoutMs)
{
    // Only the low 16 bits are written: 0x12345 writes 0x2345.
    return writeValues(id, address, {static_cast<quint16>(value & 0xFFFF)}, error, timeoutMs);
}

int QvxModbus::writeValues(uchar id, ushort address, const QList<quint16> &values, uchar *error, int timeoutMs)
{
    // The address is in bytes and each register holds two, so byte address 10 is register 5 and an
    // odd address falls to the register that holds it.
    const Outcome out =
        exchange(id, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address >> 1, values), true, timeoutMs, error);
    // Set on any successful write; nothing here clears it.
    if (out.succeeded)
        writeSeen = true;
    return out.result;
}

int QvxModbus::command(uchar id, ushort address, int value, int timeoutMs, bool viaWrite2Byte,
                       void (QvxComm::*completed)(int, uchar, uchar))
{
    if (address == 0)
        return COMM_UNSUPPORTED; // the model has no such command register
    // Some commands go through write2Byte, the others through writeRegister with the command's own
    // time-out.
    uchar error = 0;
    const int result =
        viaWrite2Byte ? write2Byte(id, address, value, &error) : writeRegister(id, address, value, &error, timeoutMs);
    // The completion signal is emitted with the result even on failure. A null signal, as for the
    // bootloader, emits nothing.
    if (completed)
        emit(this->*completed)(result, id, error);
    return result;
}

int QvxModbus::reset(uchar id, ushort address)
{
    return command(id, address, kResetValue, kItemTimeoutMs, true, &QvxComm::resetCompleted);
}

int QvxModbus::reboot(uchar id, ushort address)
{
    return command(id, address, kRebootValue, kItemTimeoutMs, true, &QvxComm::rebootCompleted);
}

// The middle argument is not used.
int QvxModbus::clear(uchar id, uchar, ushort address)
{
    return command(id, address, kClearValue, kClearTimeoutMs, false, &QvxComm::clearCompleted);
}

int QvxModbus::multiturnClear(uchar id, uchar param, ushort address)
{
    return command(id, address, kMultiturnClearBase + param, kClearTimeoutMs, false,
                   &QvxComm::multiturnClearCompleted);
}

int QvxModbus::auxBackup(uchar id, ushort address)
{
    return command(id, address, kBackupValue, kAuxTimeoutMs, false, &QvxComm::auxBackupCompleted);
}

int QvxModbus::auxRestore(uchar id, ushort address)
{
    return command(id, address, kRestoreValue, kAuxTimeoutMs, false, &QvxComm::auxRestoreCompleted);
}

int QvxModbus::rebootToBootloader(uchar id, ushort address)
{
    return command(id, address, kBootloaderValue, kItemTimeoutMs, true, nullptr);
}

// --- what only the servo protocols have ----------------------------------------------

int QvxModbus::broadcastPing(int)
{
    // These servo-protocol operations answer COMM_UNSUPPORTED without touching the link.
    // groupWriteRefusal keeps the aging engines from starting on the group writes here.
    return COMM_UNSUPPORTED;
}

int QvxModbus::shufflePing(int)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::shuffleId(uchar, QByteArray, int, int)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::sysWrite1ByteTxRx(uchar, ushort, uchar, QString)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::sysWrite2ByteTxRx(uchar, ushort, ushort, QString)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::sysWrite4ByteTxRx(uchar, ushort, uint, QString)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::syncWrite(ushort, ushort, QByteArray, QString)
{
    return COMM_UNSUPPORTED;
}

void QvxModbus::startMultiGraph(qvx::MultiGraphReadParams, int, bool) {}

int QvxModbus::readMultiGraph(qvx::MultiGraphReadParams)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::bulkWrite(QByteArray)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::syncWriteDirect(ushort, ushort, QByteArray)
{
    return COMM_UNSUPPORTED;
}

// Never reports a motion in progress, so phase 0 of motion aging would not wait here.
bool QvxModbus::isMotionInProgress(qvx::MotionAgingOption &)
{
    return false;
}

int QvxModbus::dumpReadData(uchar, ushort, ushort)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::readHandPresetData(uchar, ushort, int)
{
    return COMM_UNSUPPORTED;
}

int QvxModbus::writeHandPresetData(uchar, ushort, qvx::HandPresetData, int)
{
    return COMM_UNSUPPORTED;
}
