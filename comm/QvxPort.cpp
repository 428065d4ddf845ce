#include "comm/QvxPort.h"

#include "comm/CommResult.h"
#include "comm/PortLine.h"
#include "comm/PortName.h"
#include "device/BaseConstants.h"
#include "device/DeviceConstants.h"

#include <QThread>
#include <QTimer>

#include <cstring>

namespace {

// Controller boards take the servo rate at this address; the others at kBoardBaudAddress.
constexpr ushort kBoardBaudAddressOld = 9;
constexpr ushort kBoardBaudAddress = 12;
// Over a board every reply also crosses the relay.
constexpr int kBoardLatencyMs = 200;

ushort boardBaudAddress(int boardModel)
{
    return (boardModel == 218 || boardModel == 220) ? kBoardBaudAddressOld : kBoardBaudAddress;
}

} // namespace

QvxPort::QvxPort(bool listenToPort, QObject *parent)
    : QvxProtocolComm(parent)
    , listen(listenToPort)
{
    connectionType = 0;
    serial_port = new QSerialPort(this);
    // What arrives while nothing reads the port waits there, at most this much of it.
    serial_port->setReadBufferSize(ExchangeLine::kMaxHeld);
    if (listen)
        connect(serial_port, &QSerialPort::readyRead, this, &QvxPort::handleReadyRead);
    connect(serial_port, &QSerialPort::errorOccurred, this, &QvxPort::handleError);
    // Whoever closes the port (a firmware procedure too), a later loss is news,
    // nothing of this link can answer a request on the next, and a board that
    // answered on it has to answer again on the next.
    connect(serial_port, &QIODevice::aboutToClose, this, [this] {
        portLost = false;
        boardOnLink_ = false;
        line().forgetUnanswered();
    });
    protocol_text = kProtocolVersion2;
    QvxProtocolComm::setProtocolVersion(kProtocolVersion2);
    line().setLink(serial_port);

    play_timer = new QTimer(this);
    play_timer->setTimerType(Qt::PreciseTimer);
    connect(play_timer, &QTimer::timeout, this, &QvxPort::onPlayTimer);
    modbus_timer = new QTimer(this);
    modbus_timer->setTimerType(Qt::PreciseTimer);
    connect(modbus_timer, &QTimer::timeout, this, &QvxPort::onModbusTimeoutTimer);
}

QvxPort::~QvxPort()
{
    // The port closes when it goes with the children; nothing of that may
    // reach this half-destroyed transport.
    serial_port->disconnect(this);
}

bool QvxPort::isOpen() const
{
    return serial_port->isOpen();
}

QString QvxPort::version() const
{
    return protocol_text;
}

void QvxPort::setProtocolVersion(QString version)
{
    protocol_text = version;
    QvxProtocolComm::setProtocolVersion(version);
}

// --- open, baud rate, close ----------------------------------------------------

bool QvxPort::open(QString port_name, int baudrate)
{
    return openTellingBoard(port_name, baudrate, baudrate);
}

bool QvxPort::openForLook(const QString &port_name, int baudrate)
{
    return openPort(port_name, baudrate, 0, true);
}

bool QvxPort::openTellingBoard(const QString &port_name, int baudrate, int relayBaud)
{
    return openPort(port_name, baudrate, relayBaud, false);
}

bool QvxPort::openPort(const QString &port_name, int baudrate, int relayBaud, bool passOverBoard)
{
    resetPeriodStatistics();
    close();
    portName = port_name;
    baudRate = baudrate;
    openFailure_.clear();
    if (!openLink(baudrate, relayBaud, passOverBoard, &openFailure_)) {
        emit openFailed(port_name, baudrate);
        return false;
    }
    QThread::msleep(kSettleMs);
    emit openSucceed(port_name, baudrate);
    return true;
}

bool QvxPort::setBaudRate(int baudrate)
{
    close();
    if (!openLink(baudrate, baudrate, false))
        return false;
    if (boardOnLink_)
        QThread::msleep(kSettleMs);
    return true;
}

bool QvxPort::openLink(int baudrate, int relayBaud, bool passOverBoard, QString *why)
{
    boardOnLink_ = false;
    const bool boardKnown = !passOverBoard && boardInFront(portName);
    // The loop both engines share: a later protocol switch finds the new
    // engine timing its replies for this rate.
    line().setBaudRate(baudrate);
    line().setExtraLatency(boardKnown ? qMax(extraLatency, kBoardLatencyMs) : extraLatency);
    if (!openPortLine(*serial_port, portName, boardKnown ? boardBaud : baudrate, why))
        return false;
    if (!boardKnown)
        return true;
    // The board remembered under this name is spoken to only once it answers
    // here as that board: the name may lead to another bus by now (another
    // adapter under it), whose ID 200 may be anything.
    if (!boardAnswers()) {
        if (boardInBootloader) {
            close(); // a port the board does not serve is not left open as if usable
            if (why) {
                *why = QStringLiteral("the board at ID 200 does not answer: it waits in its bootloader (switch it "
                                      "off and on)");
            }
            return false;
        }
        // No board in front on this open: the port reaches its servos itself.
        line().setExtraLatency(extraLatency);
        return openPortLine(*serial_port, portName, baudrate, why);
    }
    boardInBootloader = false;
    boardOnLink_ = true;
    // Told nothing, the board relays on as it did.
    if (relayBaud != 0 && !tellBoard(relayBaud)) {
        close();
        if (why)
            *why = QStringLiteral("the controller board did not take the rate");
        return false;
    }
    return true;
}

bool QvxPort::boardAnswers()
{
    const QString saved = version();
    setProtocolVersion(kProtocolVersion2);
    bool answered = false;
    // A reply lost or damaged on its way back is asked for once more; a
    // board that waits in its bootloader answers nothing at all, and another
    // device at ID 200 is no board.
    const int tries = boardInBootloader ? 1 : 2;
    for (int attempt = 0; attempt < tries; ++attempt) {
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        const int result = ping(kBoardId, &model, &firmware, &error);
        if (result == COMM_OK) {
            answered = model == boardModel;
            break;
        }
        if (result != COMM_RX_TIMEOUT && result != COMM_RX_CORRUPT)
            break;
    }
    setProtocolVersion(saved);
    return answered;
}

bool QvxPort::tellBoard(int relayBaud)
{
    const QString saved = version();
    setProtocolVersion(kProtocolVersion2);
    const uchar value = kRegisterByBaudRate2.value(relayBaud, 0);
    uchar error = 0;
    int result = writeTxRx(kBoardId, boardBaudAddress(boardModel), 1, &value, &error);
    // A reply lost or damaged on its way back does not say the board missed
    // the write: it is asked once more, for the same value, before it is
    // judged.
    if (result == COMM_RX_TIMEOUT || result == COMM_RX_CORRUPT) {
        error = 0;
        result = writeTxRx(kBoardId, boardBaudAddress(boardModel), 1, &value, &error);
    }
    setProtocolVersion(saved);
    return result == COMM_OK && error == 0;
}

void QvxPort::close()
{
    stopGraph();
    stopUpdate();
    stopPlay();
    if (serial_port->isOpen()) {
        closePortLine(*serial_port);
        emit closed();
    }
    resetReceivers();
    pollGaps.clear();
    agingGaps.clear();
    portLost = false;
    setState(Disconnected);
}

void QvxPort::resetReceivers()
{
    modbus_timer->stop();
    modbus_buffer.clear();
    port_held = false;
    qvx_protocol1->resetState();
    qvx_protocol2->resetState();
}

bool QvxPort::doConnectQvx(uchar id)
{
    return connectStep(open(portName, baudRate), id, kSettleMs);
}

void QvxPort::doDisconnectQvx()
{
    close();
}

// --- arrivals and a lost port ------------------------------------------------------

void QvxPort::handleReadyRead()
{
    if (port_held)
        return; // a firmware procedure reads the port itself
    if (version() == kModbusProtocolName) {
        sniffModbus();
        return;
    }
    // While a transaction runs its receive loop reads these bytes itself.
    if (!qvx_protocol->inTransaction)
        qvx_protocol->onReadyRead();
}

void QvxPort::handleError(QSerialPort::SerialPortError error)
{
    // A pulled adapter, or a link whose other end hung up (its reads end as
    // at the end of the data): the port is lost.
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return; // the operation that met it sees its own failure
    // A hung-up line reports itself on every turn of the event loop until the
    // port is closed: the loss is handled once.
    if (portLost)
        return;
    portLost = true;
    // Either error here is a read that found the line gone, its end of the
    // data or an error of the device: the system's error text may then be
    // left over from some earlier call ("Resource temporarily unavailable").
    emit logMessage(QStringLiteral("Port lost: %1 (the line hung up)").arg(portName));
    stopAging();
    stopGraph();
    stopUpdate();
    stopPlay();
    pollGaps.clear();
    agingGaps.clear();
    resetReceivers();
    setState(Disconnected);
    // The dead port is closed, so that it stops waking the event loop and a
    // later open or poll starts afresh; not here, where the receive loop or
    // the port's own read that met the loss may still be running.
    QMetaObject::invokeMethod(this, &QvxPort::closeLostPort, Qt::QueuedConnection);
}

void QvxPort::closeLostPort()
{
    if (portLost)
        close();
}

// --- the polling reads ---------------------------------------------------------------

bool QvxPort::isPort(const QString &name) const
{
    const QString held = serial_port->portName();
    return held == name || QStringLiteral("/dev/") + held == name;
}

int QvxPort::checkPollLink()
{
    return keepReadersRunning([this] {
        closeLostPort(); // a lost port is opened afresh, not read from
        // While the device is missing (a pulled adapter) the polls do not try
        // to open it: each try writes and syncs a lock file, and the
        // multi-graph ticks up to a hundred times a second.
        if (!serial_port->isOpen() && !portDeviceFault(portName).isEmpty())
            return COMM_NOT_AVAILABLE;
        if (!serial_port->isOpen() && !open(portName, baudRate))
            return COMM_NOT_AVAILABLE;
        if (!isPort(portName) && !open(portName, baudRate))
            return COMM_NOT_AVAILABLE;
        if (!boardOnLink_ && serial_port->baudRate() != baudRate && !setBaudRate(baudRate))
            return COMM_NOT_AVAILABLE;
        return COMM_OK;
    });
}

bool QvxPort::fastMultiGraphPoll() const
{
    return multiGraphFast;
}

// --- reads of the device operations and the self-diagnosis ----------------------------

int QvxPort::readVerbose(uchar id, ushort length, uchar *data, uchar *error, bool verbose)
{
    const Trace trace(*this, verbose);
    return readTxRx(id, 0, length, data, error);
}

int QvxPort::readAndNotify(uchar id, ushort address, ushort length, uchar *data, uchar *error)
{
    // What a failed or refused read announces is never what the buffer held before.
    if (data)
        std::memset(data, 0, length);
    const int result = readTxRx(id, address, length, data, error);
    const QByteArray bytes = data ? QByteArray(reinterpret_cast<const char *>(data), length) : QByteArray();
    emit readCompleted(result, id, address, length, bytes, error ? *error : uchar(0));
    return result;
}

// --- serial format ----------------------------------------------------------------------

bool QvxPort::setDataBits(int bits)
{
    return serial_port && serial_port->setDataBits(static_cast<QSerialPort::DataBits>(bits));
}

bool QvxPort::setParity(int value)
{
    return serial_port && serial_port->setParity(static_cast<QSerialPort::Parity>(value));
}

bool QvxPort::setStopBits(int value)
{
    return serial_port && serial_port->setStopBits(static_cast<QSerialPort::StopBits>(value));
}

bool QvxPort::setFlowControl(int value)
{
    return serial_port && serial_port->setFlowControl(static_cast<QSerialPort::FlowControl>(value));
}

bool QvxPort::applySetting(int key, const QVariant &value)
{
    setConnectionSetting(key, value);
    switch (key) {
    case KeyBaudRate: return setBaudRate(baudRate);
    case KeyDataBits: return setDataBits(dataBits);
    case KeyParity: return setParity(parity);
    case KeyStopBits: return setStopBits(stopBits);
    case KeyFlowControl: return setFlowControl(flowControl);
    default: return false;
    }
}
