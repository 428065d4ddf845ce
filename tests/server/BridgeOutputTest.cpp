// The TCP-to-serial bridge with its standard output on a pipe that nobody
// reads: it starts, forwards both ways, takes new clients and stops all the
// same, and its lines wait (within their bound) until the output takes them.
#include "BridgeRecord.h"

#include "server/BridgeLog.h"
#include "server/TCPServer.h"
#include "tests/sim/SimBus.h"
#include "tests/support/WaitRescue.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Standard output on a pipe that is full from the start and that nobody
// reads, so that every write to it waits, until read() starts a reader that
// empties it from then on (or readOnce() empties it once). The destructor
// puts the output back. Nothing may be printed to the test's own output
// meanwhile (a failed expectation would wait too): record what you see,
// check it afterwards.
class UnreadOutput
{
public:
    UnreadOutput()
    {
        std::fflush(stdout);
        if (::pipe2(pipe_, O_CLOEXEC) != 0)
            return;
        // Full: as many whole pages as it takes.
        ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        const QByteArray page(4096, 'f');
        while (::write(pipe_[1], page.constData(), size_t(page.size())) == page.size())
            filled_ += page.size();
        ::fcntl(pipe_[1], F_SETFL, 0);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pipe_[1], STDOUT_FILENO);
    }
    ~UnreadOutput()
    {
        read();
        restore();
        if (reader_.joinable())
            reader_.join(); // ends at the end of the pipe: every write end is closed
        ::close(pipe_[0]);
    }
    UnreadOutput(const UnreadOutput &) = delete;
    UnreadOutput &operator=(const UnreadOutput &) = delete;

    bool isUnread() const { return filled_ > 0 && saved_ >= 0; }

    // Someone reads the pipe from now on.
    void read()
    {
        std::call_once(readOnce_, [this] {
            reader_ = std::thread([this] {
                char chunk[65536];
                for (ssize_t n; (n = ::read(pipe_[0], chunk, sizeof chunk)) > 0;) {
                    const std::lock_guard lock(mutex_);
                    got_.append(chunk, n);
                }
            });
        });
    }

    // Empties the pipe once, as a reader that then stops would.
    void readOnce()
    {
        const std::lock_guard lock(mutex_);
        char chunk[65536];
        pollfd p{pipe_[0], POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            got_.append(chunk, n);
        }
    }

    // What the program wrote to it (after the bytes that filled it), as far as it has been read.
    QByteArray written()
    {
        const std::lock_guard lock(mutex_);
        return got_.mid(filled_);
    }

    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(pipe_[1]);
        saved_ = -1;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    qsizetype filled_ = 0;
    std::once_flag readOnce_;
    std::thread reader_;
    std::mutex mutex_;
    QByteArray got_;
};

// A client that collects what comes back.
struct EchoClient
{
    QTcpSocket socket;
    QByteArray got;

    EchoClient() { QObject::connect(&socket, &QTcpSocket::readyRead, [this] { got += socket.readAll(); }); }
    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(kWaitMs);
    }
    bool echoes(const QByteArray &bytes)
    {
        const qsizetype before = got.size();
        socket.write(bytes);
        return QTest::qWaitFor([&] { return got.size() >= before + bytes.size(); }, 3 * kWaitMs)
               && got.mid(before) == bytes;
    }
};

QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

// The sum of N over the lines "Received N bytes from <from>".
qint64 reportedBytes(const QStringList &printed, const QString &from)
{
    static const QRegularExpression received(QStringLiteral("^Received (\\d+) bytes from (.+)$"));
    qint64 sum = 0;
    for (const QString &line : printed) {
        const QRegularExpressionMatch m = received.match(line);
        if (m.hasMatch() && m.captured(2) == from)
            sum += m.captured(1).toLongLong();
    }
    return sum;
}

} // namespace

TEST(BridgeOutput, ForwardingAndStopGoOnWhileNobodyReadsItsOutput)
{
    // The lines of a little traffic wait whole and come out in order once the
    // output is read; those of much traffic fill the bound, and the rest are
    // dropped and counted.
    struct Case
    {
        const char *name;
        qint64 bytes;
        bool dropsLines;
    };
    const Case cases[] = {
        {"a little traffic", 16 * 1024, false},
        {"4 MiB of traffic", 4 << 20, true},
    };
    for (const Case &c : cases) {
        sim::SimBus bus;
        bus.setEcho(true); // what reaches the serial side comes straight back
        const QByteArray traffic = pattern(0, c.bytes);
        const QByteArray ping("ping");

        // A start or a stop that waits for the output is rescued after a
        // while by a reader of the pipe (a start's reads only what is there,
        // so that the output is full again soon), so that it ends, and fails
        // on the rescue; forwarding that waits shows in bytes that do not
        // come back.
        bool started = false;
        bool forwarded = false;
        bool newClientServed = false;
        std::atomic<int> rescues{0};
        bool caughtUp = false;
        QByteArray printed;
        QString firstClient;
        QString secondClient;
        {
            UnreadOutput output;
            ASSERT_TRUE(output.isUnread()) << c.name;
            TCPServer server;
            {
                WaitRescue bound([&] {
                    ++rescues;
                    output.readOnce();
                });
                started = server.start(QStringLiteral("127.0.0.1"), 0, bus.portName(), 1000000);
            }
            const quint16 port = started ? listeningPort(server) : 0;
            EchoClient first;
            EchoClient second;
            if (port != 0) {
                forwarded = first.connectTo(port) && first.echoes(traffic);
                newClientServed = second.connectTo(port) && second.echoes(ping);
            }
            firstClient = QStringLiteral("127.0.0.1:%1").arg(first.socket.localPort());
            secondClient = QStringLiteral("127.0.0.1:%1").arg(second.socket.localPort());
            {
                WaitRescue bound([&] {
                    ++rescues;
                    output.read();
                });
                server.stop();
            }
            // Now someone reads: what waited comes out at the log's next retries.
            output.read();
            const QByteArray end = c.dropsLines ? QByteArray("standard output did not take them\n")
                                                : QByteArray("TCP bridge server stopped\n");
            caughtUp = QTest::qWaitFor([&] { return output.written().endsWith(end); }, kWaitMs);
            printed = output.written();
        }

        EXPECT_TRUE(started) << c.name;
        EXPECT_TRUE(forwarded) << c.name << ": the traffic did not come back whole";
        EXPECT_TRUE(newClientServed) << c.name << ": a new client's bytes did not come back";
        EXPECT_EQ(rescues, 0) << c.name << ": the bridge waited for its output";
        EXPECT_TRUE(caughtUp) << c.name << ": what waited did not come out once the output was read";

        const QStringList got = lines(printed);
        ASSERT_GE(got.size(), 4) << c.name << ": " << printed.left(2000).toStdString();
        EXPECT_EQ(got.mid(0, 4), (QStringList{
                                     "Server listening on specific host: 127.0.0.1",
                                     QStringLiteral("Serial connection established on %1 at 1000000 baud")
                                         .arg(bus.portName()),
                                     "[Success] TCP bridge server started successfully",
                                     QStringLiteral("[INFO] New connection from %1 (IPv4)").arg(firstClient),
                                 }))
            << c.name;
        if (!c.dropsLines) {
            // Every line came, in order: each chunk's report is there.
            EXPECT_EQ(reportedBytes(got, firstClient), c.bytes) << c.name;
            EXPECT_EQ(reportedBytes(got, secondClient), ping.size()) << c.name;
            EXPECT_EQ(reportedBytes(got, QStringLiteral("serial port")), c.bytes + ping.size()) << c.name;
            EXPECT_EQ(got.last(), "TCP bridge server stopped") << c.name;
            continue;
        }
        // The lines that fitted, whole, then how many did not.
        static const QRegularExpression note(
            QStringLiteral("^\\[WARN\\] (\\d+) lines of the bridge's log were dropped: standard output did not take them$"));
        const QRegularExpressionMatch dropped = note.match(got.last());
        ASSERT_TRUE(dropped.hasMatch()) << c.name << ": " << got.last().toStdString();
        EXPECT_GT(dropped.captured(1).toLongLong(), 0) << c.name;
        const qsizetype kept = printed.size() - got.last().toUtf8().size() - 1;
        EXPECT_LE(kept, BridgeLog::kMaxBacklog) << c.name;
        static const QRegularExpression bridgeLine(
            QStringLiteral("^(Received \\d+ bytes from .+|\\[INFO\\] .+|Server .+|Serial .+|\\[Success\\] .+)$"));
        for (const QString &line : got.mid(0, got.size() - 1))
            EXPECT_TRUE(bridgeLine.match(line).hasMatch()) << c.name << ": a line cut or mixed: " << line.toStdString();
    }
}
