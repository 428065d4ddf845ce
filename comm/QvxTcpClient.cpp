#include "comm/QvxTcpClient.h"

#include "comm/CommResult.h"
#include "comm/WriteFlush.h"
#include "device/ProtocolConstants.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Runs a local event loop until the connection is made, the attempt has
// failed (a refusal, an unknown host), or `ms` passed. Other events of the
// thread are handled meanwhile.
void waitForConnection(QTcpSocket *socket, int ms)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a window never shorter than asked
    QObject::connect(socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

} // namespace

QvxTcpClient::QvxTcpClient(QObject *parent)
    : QvxProtocolComm(parent)
{
    connectionType = 1;
    tcp_socket = new QTcpSocket(this);
    // What a peer sends between requests waits in the socket, at most this
    // much of it; beyond that the connection holds the peer back.
    tcp_socket->setReadBufferSize(ExchangeLine::kMaxHeld);
    connect(tcp_socket, &QTcpSocket::connected, this, &QvxTcpClient::onConnected);
    connect(tcp_socket, &QTcpSocket::disconnected, this, &QvxTcpClient::onDisconnected);
    QvxProtocolComm::setProtocolVersion(kProtocolVersion2);
    line().setLink(tcp_socket);
    // The far end may hand other clients' answers to this link as well (a
    // bridge forwards every byte of its bus to every client).
    line().setShared(true);
    QvxProtocolComm::setTimeout(qMax(extraLatency, kMinLatencyMs));
}

QvxTcpClient::~QvxTcpClient()
{
    stopAging();
    stopGraph();
    stopUpdate();
    tcp_socket->abort(); // an open connection reports its end to onDisconnected now
    tcp_socket->close();
    // Nothing the socket does on its way out may reach this half-destroyed transport.
    tcp_socket->disconnect(this);
    pollGaps.clear();
    agingGaps.clear();
}

bool QvxTcpClient::isOpen() const
{
    return tcp_socket->state() == QAbstractSocket::ConnectedState;
}

bool QvxTcpClient::setBaudRate(int)
{
    return false;
}

void QvxTcpClient::setTimeout(int ms)
{
    QvxProtocolComm::setTimeout(qMax(ms, kMinLatencyMs));
}

// --- open and close ----------------------------------------------------------------

bool QvxTcpClient::open(QString ip_address, int port)
{
    resetPeriodStatistics();
    close();
    // A port number outside the 16-bit range would wrap to another port.
    if (port > 0 && port <= 0xFFFF) {
        tcp_socket->connectToHost(ip_address, static_cast<quint16>(port), QIODevice::ReadWrite,
                                  QAbstractSocket::AnyIPProtocol);
        if (tcp_socket->state() != QAbstractSocket::ConnectedState)
            waitForConnection(tcp_socket, kConnectMs);
    }
    if (tcp_socket->state() == QAbstractSocket::ConnectedState) {
        // Each request leaves at once, never held for the acknowledgement of
        // the one before it.
        tcp_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit openSucceed(ip_address, port);
        return true;
    }
    tcp_socket->abort();
    emit openFailed(ip_address, port);
    return false;
}

void QvxTcpClient::close()
{
    stopAging();
    stopGraph();
    stopUpdate();
    // What is still queued for the peer leaves first; with nothing queued
    // (the engines wait for their requests to leave) the close waits for
    // nothing: abort() reports the end of a connection at once.
    if (tcp_socket->state() == QAbstractSocket::ConnectedState)
        flushWrites(*tcp_socket, kCloseWaitMs);
    tcp_socket->abort();
    tcp_socket->close();
    // Nothing of the old connection can answer on the next one.
    qvx_protocol1->resetState();
    qvx_protocol2->resetState();
    pollGaps.clear();
    agingGaps.clear();
}

void QvxTcpClient::onConnected() {}

void QvxTcpClient::onDisconnected()
{
    stopAging();
    stopGraph();
    stopUpdate();
    emit closed();
    setState(Disconnected);
}

// --- the connect step ------------------------------------------------------------------

bool QvxTcpClient::doConnectQvx(uchar id)
{
    return connectStep(open(networkAddress, networkPort), id, kRetryPauseMs);
}

void QvxTcpClient::doDisconnectQvx()
{
    close();
}

// --- the polling reads ---------------------------------------------------------------

int QvxTcpClient::checkPollLink()
{
    return keepReadersRunning([this] {
        if (!tcp_socket->isOpen() && !open(networkAddress, networkPort))
            return COMM_NOT_AVAILABLE;
        if ((tcp_socket->peerName() != networkAddress || tcp_socket->peerPort() != networkPort)
            && !open(networkAddress, networkPort))
            return COMM_NOT_AVAILABLE;
        return COMM_OK;
    });
}

bool QvxTcpClient::fastMultiGraphPoll() const
{
    return false;
}
