// The TCP-to-serial bridge beside socat, the reference bridge, on the same
// loopback and pseudo-terminal:
//   socat TCP-LISTEN:<port>,reuseaddr FILE:<pty>,raw,echo=0
// - BM_BridgePing: the round trip of a protocol 2.0 PING from a TCP client
//   through the bridge to a simulated servo and back (median_us beside
//   socat_median_us; ratio aims at 1.2 or less).
// - BM_BridgePingClients/n: n TCP clients pinging at once, each its own
//   simulated servo, back to back: the median round trip of every client's
//   pings (median_us, and p90_us below which nine in ten lie), beside
//   socat's of one client in the same run (socat_median_us: socat serves one
//   client, so that is the floor; ratio), and how long a round of the
//   bridge's took from the start to the stop (round_ms).
// - BM_TcpClientRead/n: the TCP client transport's 4-byte READ through the
//   bridge, beside n-1 other TCP clients reading 1-byte items of the same
//   servo back to back (median_us).
// - BM_BridgeStream: 1 MiB from a TCP client until the last byte has come out
//   of the serial side (mib_per_s beside socat_mib_per_s; ratio aims at 1 or
//   more).
// The two bridges take turns, round by round, so that a change in the
// machine's load touches both alike.
// - BM_BridgeLogLine: the price of a log line that never waits (BridgeLog,
//   which asks the output for room before it writes) beside a console
//   printer's line, both to /dev/null (log_line_ns beside console_line_ns).
#include "comm/CommResult.h"
#include "comm/QvxTcpClient.h"
#include "console/io/Console.h"
#include "server/BridgeLog.h"
#include "server/TCPServer.h"
#include "tests/server/ListeningPort.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/QuietOutput.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <benchmark/benchmark.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kPingsPerRound = 300;
// Several clients: fewer rounds and pings, as each round has them all.
constexpr int kClientRounds = 5;
constexpr int kClientPings = 100;
constexpr qint64 kStreamBytes = 1 << 20;
constexpr int kPingReplyBytes = 14; // status packet of a protocol 2.0 PING

// The value `share` of the samples lie below: 0.5 the median.
double quantileOf(std::vector<double> samples, double share)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(double(samples.size()) * share))];
}

double medianOf(std::vector<double> samples)
{
    return quantileOf(std::move(samples), 0.5);
}

bool sendAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One round of traffic against a connected client socket.
using Round = std::function<bool(int fd)>;

// One client's part of a round with several: its connected socket and its index.
using ClientRound = std::function<bool(int fd, int client)>;

// Runs `round` through our bridge on `serialPort` for `clients` clients at
// once, each on a thread of its own once all are connected.
bool throughBridge(const QString &serialPort, int clients, const ClientRound &round)
{
    QuietOutput quiet; // the bridge prints a line per chunk
    TCPServer bridge;
    if (!bridge.start(QStringLiteral("127.0.0.1"), 0, serialPort, 1000000))
        return false;
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c)
        fds.push_back(connectLoopback(listeningPort(bridge)));
    bool ok = std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    if (ok && clients == 1) {
        ok = round(fds.front(), 0);
    } else if (ok) {
        // Every client is taken before any pings: an answer reaches only the
        // clients the bridge has taken.
        const QString connected = QStringLiteral(" - %1 clients connected").arg(clients);
        for (int i = 0; i < 1000 && !bridge.statusText().endsWith(connected); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::atomic<int> failed = 0;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] { failed += round(fds[size_t(c)], c) ? 0 : 1; });
        for (std::thread &t : threads)
            t.join();
        ok = failed == 0;
    }
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    bridge.stop();
    QCoreApplication::processEvents(); // the signals it relayed meanwhile
    return ok;
}

// Runs `round` through our bridge on `serialPort`.
bool throughBridge(const QString &serialPort, const Round &round)
{
    return throughBridge(serialPort, 1, [&round](int fd, int) { return round(fd); });
}

// Runs `round` through socat on `serialPort`.
bool throughSocat(const QString &socat, const QString &serialPort, const Round &round)
{
    const quint16 port = freePort();
    QProcess process;
    process.start(socat, {QStringLiteral("TCP-LISTEN:%1,reuseaddr,bind=127.0.0.1").arg(port),
                          QStringLiteral("FILE:%1,raw,echo=0").arg(serialPort)});
    if (!process.waitForStarted())
        return false;
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = connectLoopback(port);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // socat opens the pty once a client is there; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool ok = fd >= 0 && round(fd);
    if (fd >= 0)
        ::close(fd);
    process.waitForFinished(2000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return ok;
}

QString socatPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("socat"));
}

void BM_BridgePing(benchmark::State &state)
{
    const QString socat = socatPath();
    if (socat.isEmpty()) {
        state.SkipWithError("socat is not installed");
        return;
    }
    sim::SimBus bus;
    bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    const QByteArray ping = sim::packet2(1, 0x01);
    std::vector<double> ours;
    std::vector<double> theirs;
    const auto pings = [&](std::vector<double> *samples) {
        return [&ping, samples](int fd) {
            for (int i = 0; i < kPingsPerRound; ++i) {
                char reply[64];
                const auto start = Clock::now();
                if (!sendAll(fd, ping.constData(), ping.size()))
                    return false;
                for (int got = 0; got < kPingReplyBytes;) {
                    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
                    if (n <= 0)
                        return false;
                    got += int(n);
                }
                samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            return true;
        };
    };
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            if (!throughBridge(bus.portName(), pings(&ours)) || !throughSocat(socat, bus.portName(), pings(&theirs))) {
                state.SkipWithError("a round failed");
                return;
            }
        }
    }
    const double median = medianOf(ours);
    const double socatMedian = medianOf(theirs);
    state.counters["median_us"] = median;
    state.counters["socat_median_us"] = socatMedian;
    state.counters["ratio"] = socatMedian > 0 ? median / socatMedian : 0;
}

// `count` PINGs of servo `id` on `fd`, each sent once the answer to the one
// before it came; every client hears every answer, so each waits for its
// servo's. The round trips go to *samples.
bool pingServo(int fd, quint8 id, int count, std::vector<double> *samples)
{
    const QByteArray ping = sim::packet2(id, 0x01);
    const QByteArray answerHead = QByteArrayLiteral("\xFF\xFF\xFD\x00") + char(id) + QByteArrayLiteral("\x07\x00\x55");
    QByteArray heard;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!sendAll(fd, ping.constData(), ping.size()))
            return false;
        for (;;) {
            const qsizetype at = heard.indexOf(answerHead);
            if (at >= 0 && heard.size() - at >= kPingReplyBytes) {
                heard.remove(0, at + kPingReplyBytes);
                break;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            heard.append(chunk, n);
        }
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

void BM_BridgePingClients(benchmark::State &state)
{
    const QString socat = socatPath();
    if (socat.isEmpty()) {
        state.SkipWithError("socat is not installed");
        return;
    }
    const int clients = int(state.range(0));
    sim::SimBus bus;
    for (int c = 0; c < clients; ++c)
        bus.addDevice(sim::Device::protocol2(quint8(c + 1), 1020, 53));
    std::vector<std::vector<double>> ours(static_cast<size_t>(clients));
    std::vector<double> theirs;
    const auto pingsOfEach = [&](int fd, int c) { return pingServo(fd, quint8(c + 1), kClientPings, &ours[size_t(c)]); };
    const auto socatPings = [&](int fd) { return pingServo(fd, 1, kClientPings, &theirs); };
    std::vector<double> roundMs;
    for (auto _ : state) {
        for (int r = 0; r < kClientRounds; ++r) {
            const auto start = Clock::now();
            const bool bridged = throughBridge(bus.portName(), clients, pingsOfEach);
            roundMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!bridged || !throughSocat(socat, bus.portName(), socatPings)) {
                state.SkipWithError("a round failed");
                return;
            }
        }
    }
    std::vector<double> all;
    for (const std::vector<double> &samples : ours)
        all.insert(all.end(), samples.begin(), samples.end());
    const double median = medianOf(all);
    const double socatMedian = medianOf(theirs);
    state.counters["median_us"] = median;
    state.counters["p90_us"] = quantileOf(all, 0.9);
    state.counters["round_ms"] = medianOf(roundMs);
    state.counters["socat_median_us"] = socatMedian;
    state.counters["ratio"] = socatMedian > 0 ? median / socatMedian : 0;
}

void BM_TcpClientRead(benchmark::State &state)
{
    const int clients = int(state.range(0));
    sim::SimBus bus;
    bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    bus.setMemory(1, 132, sim::fromHex("00 08 00 00"));
    std::vector<double> samples;
    const auto opened = [](QvxTcpClient &client, quint16 port) {
        client.setTimeout(1000);
        for (int attempt = 0; attempt < 3; ++attempt) { // its connect window is 100 ms
            if (client.open(QStringLiteral("127.0.0.1"), port))
                return true;
        }
        return false;
    };
    for (auto _ : state) {
        for (int r = 0; r < kClientRounds; ++r) {
            QuietOutput quiet;
            TCPServer bridge;
            if (!bridge.start(QStringLiteral("127.0.0.1"), 0, bus.portName(), 1000000)) {
                state.SkipWithError("the bridge did not start");
                return;
            }
            const quint16 port = listeningPort(bridge);
            std::atomic<bool> done = false;
            std::atomic<int> othersFailed = 0;
            std::vector<std::thread> others;
            for (int c = 1; c < clients; ++c) {
                others.emplace_back([&] {
                    QvxTcpClient other;
                    if (!opened(other, port)) {
                        ++othersFailed;
                        return;
                    }
                    int value = 0;
                    uchar error = 0;
                    while (!done)
                        other.read1Byte(1, 7, &value, &error);
                    other.close();
                });
            }
            QvxTcpClient client;
            bool ok = opened(client, port);
            for (int i = 0; ok && i < kClientPings; ++i) {
                int value = 0;
                uchar error = 0;
                const auto start = Clock::now();
                ok = client.read4Byte(1, 132, &value, &error) == COMM_OK && value == 2048;
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            client.close();
            done = true;
            for (std::thread &t : others)
                t.join();
            bridge.stop();
            QCoreApplication::processEvents();
            if (!ok || othersFailed > 0) {
                state.SkipWithError("a read failed");
                return;
            }
        }
    }
    state.counters["median_us"] = medianOf(samples);
    state.counters["p90_us"] = quantileOf(samples, 0.9);
}

// A serial side that only counts what arrives: the master of a pty pair.
struct CountingLine
{
    int master = -1;
    int slave = -1;
    QString name;

    CountingLine()
    {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        char path[128] = {};
        ::ttyname_r(slave, path, sizeof path);
        name = QString::fromLocal8Bit(path);
    }
    ~CountingLine()
    {
        for (int fd : {master, slave}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Sends the stream from the client and reads the serial side until all of
    // it came out; the seconds that took, or a negative number.
    double stream(int fd) const
    {
        const QByteArray bytes(kStreamBytes, '\x5A');
        std::atomic<qint64> arrived = 0;
        Clock::time_point last;
        std::thread reading([&] {
            char chunk[65536];
            while (arrived < kStreamBytes) {
                const ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                arrived += n;
            }
            last = Clock::now();
        });
        const auto start = Clock::now();
        const bool sent = sendAll(fd, bytes.constData(), bytes.size());
        reading.join();
        if (!sent || arrived < kStreamBytes)
            return -1;
        return std::chrono::duration<double>(last - start).count();
    }
};

void BM_BridgeStream(benchmark::State &state)
{
    const QString socat = socatPath();
    if (socat.isEmpty()) {
        state.SkipWithError("socat is not installed");
        return;
    }
    CountingLine line;
    if (line.name.isEmpty()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    const auto streams = [&line](std::vector<double> *samples) {
        return [&line, samples](int fd) {
            const double seconds = line.stream(fd);
            samples->push_back(seconds);
            return seconds > 0;
        };
    };
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            if (!throughBridge(line.name, streams(&ours)) || !throughSocat(socat, line.name, streams(&theirs))) {
                state.SkipWithError("a round failed");
                return;
            }
        }
    }
    const double mib = double(kStreamBytes) / (1 << 20);
    const double ourRate = mib / medianOf(ours);
    const double socatRate = mib / medianOf(theirs);
    state.counters["mib_per_s"] = ourRate;
    state.counters["socat_mib_per_s"] = socatRate;
    state.counters["ratio"] = ourRate / socatRate;
}

void BM_BridgeLogLine(benchmark::State &state)
{
    constexpr int kLines = 20000;
    const QString text = QStringLiteral("Received 1024 bytes from serial port");
    std::vector<double> ours;
    std::vector<double> console;
    const auto perLine = [&](const std::function<void()> &print) {
        const auto start = Clock::now();
        for (int i = 0; i < kLines; ++i)
            print();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
    };
    QuietOutput quiet;
    BridgeLog log;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            ours.push_back(perLine([&] { log.printLine(text); }));
            console.push_back(perLine([&] { Console::instance().printLine(text); }));
        }
    }
    state.counters["log_line_ns"] = medianOf(ours);
    state.counters["console_line_ns"] = medianOf(console);
    state.counters["ratio"] = medianOf(ours) / medianOf(console);
}

} // namespace

BENCHMARK(BM_BridgePing)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgePingClients)->Arg(1)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpClientRead)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeLogLine)->Iterations(1)->Unit(benchmark::kMillisecond);
