// The TCP client transport on its own: its settings (no baud rate, the
// latency floor, the engine that gets the socket), open and close with their
// signals and the waits they keep and do not keep, the polling reads' link
// check, and its slots as the meta-object system shows them. Servos reached
// through TCP are tested with the bridge (tests/server).
#include "comm/CommResult.h"
#include "comm/QvxTcpClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/MetaMethods.h"
#include "tests/support/QtPrinters.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace {

// A loopback port on which nothing listens: taken from the system, then given back.
quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The link signals of a transport, in the order they came.
struct LinkEvents
{
    QObject context; // the recording ends with this object, even if the transport outlives it
    QStringList events;
    explicit LinkEvents(QvxComm *t)
    {
        QObject::connect(t, &QvxComm::openSucceed, &context, [this](const QString &h, int p) {
            events << QStringLiteral("openSucceed %1 %2").arg(h).arg(p);
        });
        QObject::connect(t, &QvxComm::openFailed, &context, [this](const QString &h, int p) {
            events << QStringLiteral("openFailed %1 %2").arg(h).arg(p);
        });
        QObject::connect(t, &QvxComm::closed, &context, [this] { events << QStringLiteral("closed"); });
        QObject::connect(t, &QvxComm::stateChanged, &context,
                         [this](QvxComm::State s) { events << QStringLiteral("stateChanged %1").arg(int(s)); });
    }
};

} // namespace

TEST(TcpClient, HasNoBaudRateAndKeepsTheLatencyFloor)
{
    QvxTcpClient client;
    EXPECT_EQ(client.connectionType, 1);
    EXPECT_FALSE(client.isOpen());
    EXPECT_FALSE(client.setBaudRate(115200));
    // The engines keep their default rate; only the latency moves.
    EXPECT_EQ(client.qvx_protocol2->line().baudRate(), 57600);
    EXPECT_EQ(client.extraLatency, QvxTcpClient::kMinLatencyMs);

    const struct { int set; int stored; } cases[] = {{20, 100}, {0, 100}, {-5, 100}, {100, 100}, {250, 250}};
    for (const auto &c : cases) {
        client.setTimeout(c.set);
        EXPECT_EQ(client.extraLatency, c.stored) << c.set;
        EXPECT_EQ(client.qvx_protocol1->line().extraLatency(), c.stored) << c.set;
        EXPECT_EQ(client.qvx_protocol2->line().extraLatency(), c.stored) << c.set;
    }
}

TEST(TcpClient, BothEnginesRunOnTheSocketFromTheStart)
{
    QvxTcpClient client;
    EXPECT_EQ(client.version(), "2.0");
    EXPECT_EQ(client.line().link(), client.tcp_socket);
    EXPECT_EQ(&client.qvx_protocol1->line(), &client.line());
    EXPECT_EQ(&client.qvx_protocol2->line(), &client.line());

    client.setTimeout(20);
    client.setProtocolVersion("1.0");
    EXPECT_EQ(client.version(), "1.0");
    EXPECT_EQ(client.qvx_protocol, client.qvx_protocol1);
    EXPECT_EQ(client.qvx_protocol1->line().link(), client.tcp_socket);
    EXPECT_EQ(client.qvx_protocol1->line().extraLatency(), 100); // the switch keeps the floor

    client.setProtocolVersion("MODBUS"); // not an engine: nothing changes
    EXPECT_EQ(client.version(), "1.0");
}

TEST(TcpClient, OpenToNoServerFailsAtTheRefusal)
{
    QvxTcpClient client;
    LinkEvents e(&client);
    const quint16 port = deadPort();
    EXPECT_FALSE(client.open("127.0.0.1", port));
    EXPECT_EQ(e.events, (QStringList{QStringLiteral("openFailed 127.0.0.1 %1").arg(port)}));
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(client.tcp_socket->state(), QAbstractSocket::UnconnectedState);
}

TEST(TcpClient, OpenRefusesPortsOutsideTheSixteenBitRange)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QvxTcpClient client;
    LinkEvents e(&client);
    // 65536 + port would reach the listening port if it wrapped.
    for (int port : {0, -1, 65536 + int(server.serverPort())})
        EXPECT_FALSE(client.open("127.0.0.1", port)) << port;
    EXPECT_EQ(e.events.size(), 3);
    EXPECT_EQ(server.hasPendingConnections(), false);
}

TEST(TcpClient, CloseWithoutConnectionEmitsNothing)
{
    QvxTcpClient client;
    LinkEvents e(&client);
    client.close();
    EXPECT_TRUE(e.events.isEmpty());
}

// Opening and closing wait only while something is still to be done: a
// connection on loopback is made and dropped at once, a refused one fails at
// the refusal, and a close with nothing to send waits for no signal. Each
// case is bounded far below the half-second wait for a disconnection and at
// half the connect window, by the best of a few tries, so that a loaded
// machine's pause in one try does not count.
TEST(TcpClient, OpenAndCloseWaitForNothingThatCannotCome)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const quint16 dead = deadPort();
    struct Case
    {
        const char *name;
        std::function<void(QvxTcpClient &)> run;
    };
    const Case cases[] = {
        {"open and close of a loopback connection",
         [&](QvxTcpClient &c) {
             EXPECT_TRUE(c.open("127.0.0.1", server.serverPort()));
             c.close();
         }},
        {"a refused open", [&](QvxTcpClient &c) { EXPECT_FALSE(c.open("127.0.0.1", dead)); }},
        {"close of a client never connected", [](QvxTcpClient &c) { c.close(); }},
    };
    constexpr int kTries = 3;
    for (const Case &c : cases) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int i = 0; i < kTries; ++i) {
            QvxTcpClient client;
            QElapsedTimer t;
            t.start();
            c.run(client);
            best = std::min(best, t.elapsed());
            while (server.hasPendingConnections())
                delete server.nextPendingConnection();
        }
        EXPECT_LT(best, QvxTcpClient::kConnectMs / 2) << c.name;
    }
}

// Bytes still queued for the peer when the link is closed leave before the
// connection ends.
TEST(TcpClient, CloseLetsBytesStillQueuedLeaveFirst)
{
    // A peer on a thread of its own that counts what arrives until the end.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size), 0);
    std::atomic<qint64> received{0};
    std::thread peer([&] {
        pollfd p{listener, POLLIN, 0};
        const int c = ::poll(&p, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        char chunk[64 * 1024];
        for (ssize_t got; c >= 0 && (got = ::recv(c, chunk, sizeof chunk, 0)) > 0;)
            received += got;
        if (c >= 0)
            ::close(c);
    });

    QvxTcpClient client;
    const bool opened = client.open("127.0.0.1", ntohs(a.sin_port));
    EXPECT_TRUE(opened);
    // Written without a turn of the event loop: the socket holds it all.
    const QByteArray bytes(256 * 1024, '\x5A');
    if (opened) {
        EXPECT_EQ(client.tcp_socket->write(bytes), bytes.size());
    }
    client.close();
    peer.join();
    ::close(listener);
    EXPECT_EQ(received.load(), opened ? bytes.size() : 0);
}

TEST(TcpClient, OpenAndCloseReportThroughTheSocket)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int port = server.serverPort();
    QvxTcpClient client;
    LinkEvents e(&client);
    client.pollGaps << 5;
    client.lastPollTick = 77;

    ASSERT_TRUE(client.open("127.0.0.1", port));
    EXPECT_TRUE(client.isOpen());
    EXPECT_EQ(client.lastPollTick, 0);
    EXPECT_TRUE(client.pollGaps.isEmpty());
    // open stores nothing: the polling reads and the connect step use the settings.
    EXPECT_EQ(client.networkAddress, QString());
    EXPECT_EQ(client.networkPort, 0);
    EXPECT_EQ(e.events, (QStringList{QStringLiteral("openSucceed 127.0.0.1 %1").arg(port)}));

    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
    delete server.nextPendingConnection();

    e.events.clear();
    client.close();
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(e.events, (QStringList{"closed"})); // the state was never Connected

    // The peer ending the connection runs the same slot.
    ASSERT_TRUE(client.open("127.0.0.1", port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
    QTcpSocket *peer = server.nextPendingConnection();
    client.setState(QvxComm::Connected);
    e.events.clear();
    peer->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client.isOpen(); }, 5000));
    EXPECT_EQ(e.events, (QStringList{"closed", "stateChanged 0"}));
}

// A request leaves at once, never held back until the peer acknowledged the
// request before it; so on every connection the client opens.
TEST(TcpClient, EachRequestLeavesAtOnce)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QvxTcpClient client;
    for (int open = 0; open < 2; ++open) {
        ASSERT_TRUE(client.open("127.0.0.1", server.serverPort()));
        EXPECT_TRUE(sendsAtOnce(int(client.tcp_socket->socketDescriptor()))) << "open " << open;
    }
    client.close();
}

TEST(TcpClient, DestroyingAnOpenClientReportsTheClose)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QStringList events;
    {
        QvxTcpClient client;
        ASSERT_TRUE(client.open("127.0.0.1", server.serverPort()));
        QObject::connect(&client, &QvxComm::closed, [&] { events << "closed"; });
    }
    EXPECT_EQ(events, (QStringList{"closed"}));
}

TEST(TcpClient, PollingReadsWithoutAReachableLinkGiveNotAvailableSilently)
{
    QvxTcpClient client;
    client.setConnectionSetting(QvxComm::KeyNetworkAddress, "127.0.0.1");
    client.setConnectionSetting(QvxComm::KeyNetworkPort, deadPort());
    QSignalSpy updates(&client, &QvxComm::updateCompleted);
    QSignalSpy graphs(&client, &QvxComm::graphReadCompleted);
    QSignalSpy multi(&client, &QvxComm::multiGraphReadCompleted);
    EXPECT_EQ(client.readUpdate(1, 4), COMM_NOT_AVAILABLE);
    EXPECT_EQ(client.readGraph(1, 132, 4), COMM_NOT_AVAILABLE);
    EXPECT_EQ(client.readMultiGraph({}), COMM_NOT_AVAILABLE);
    // A reply longer than the receive buffer is refused before any link work.
    EXPECT_EQ(client.readUpdate(1, QvxProtocolComm::kRxBufferSize + 1), COMM_UNSUPPORTED);
    EXPECT_EQ(updates.count() + graphs.count() + multi.count(), 0);
    EXPECT_EQ(client.lastPollTick, 0);
}

TEST(TcpClient, PollingReadReconnectsToTheStoredPeer)
{
    QTcpServer stored;
    QTcpServer other;
    ASSERT_TRUE(stored.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    QvxTcpClient client;
    client.setConnectionSetting(QvxComm::KeyNetworkAddress, "127.0.0.1");
    client.setConnectionSetting(QvxComm::KeyNetworkPort, stored.serverPort());
    ASSERT_TRUE(client.open("127.0.0.1", other.serverPort()));
    client.setTimeout(100);
    client.qvx_protocol2->line().setExtraLatency(0); // nobody answers; keep the wait short

    QSignalSpy updates(&client, &QvxComm::updateCompleted);
    EXPECT_EQ(client.readUpdate(1, 4), COMM_RX_TIMEOUT);
    EXPECT_EQ(client.tcp_socket->peerPort(), stored.serverPort());
    EXPECT_EQ(updates.count(), 1);
    EXPECT_GT(client.lastPollTick, 0);
}

TEST(TcpClient, ConnectStepUsesTheStoredPeerAndFailsClosed)
{
    QvxTcpClient client;
    LinkEvents e(&client);
    client.setConnectionSetting(QvxComm::KeyNetworkAddress, "127.0.0.1");
    client.setConnectionSetting(QvxComm::KeyNetworkPort, deadPort());
    EXPECT_FALSE(client.connectQvx(1));
    EXPECT_EQ(client.state, QvxComm::Disconnected);
    ASSERT_FALSE(e.events.isEmpty());
    EXPECT_TRUE(e.events.first().startsWith("openFailed 127.0.0.1"));
}

TEST(TcpClient, MetaObjectShowsItsSlotsAndNoSignals)
{
    EXPECT_STREQ(QvxTcpClient::staticMetaObject.className(), "QvxTcpClient");
    EXPECT_EQ(QvxTcpClient::staticMetaObject.superClass(), &QvxProtocolComm::staticMetaObject);
    EXPECT_EQ(ownMethods(QvxTcpClient::staticMetaObject, QMetaMethod::Slot),
              (QStringList{"open(QString,int)", "close()", "onConnected()", "onDisconnected()"}));
    EXPECT_TRUE(ownMethods(QvxTcpClient::staticMetaObject, QMetaMethod::Signal).isEmpty());

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QvxTcpClient client;
    bool opened = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(&client, "open", Q_RETURN_ARG(bool, opened),
                                          Q_ARG(QString, "127.0.0.1"), Q_ARG(int, server.serverPort())));
    EXPECT_TRUE(opened);
    ASSERT_TRUE(QMetaObject::invokeMethod(&client, "close"));
    EXPECT_FALSE(client.isOpen());
}
