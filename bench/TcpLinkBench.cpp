// The TCP client transport's link steps on loopback, beside a bare QTcpSocket
// doing the same on the same listening socket:
// - BM_TcpOpenClose: `open` of a connection to a listening port, then `close`
//   (open_ms, close_ms and open_close_ms, medians), beside a bare socket's
//   connect and abort (bare_open_close_ms).
// - BM_TcpRefusedOpen: `open` of a loopback port where nothing listens
//   (refused_ms, median), beside a bare socket's connect to it until the
//   refusal (bare_refused_ms).
// Only the transport's API is used, so the file builds against an earlier
// commit of the program too, for a before and after.
#include "comm/QvxTcpClient.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

constexpr int kTries = 15;

double medianOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

double msOf(const std::function<void()> &step)
{
    QElapsedTimer t;
    t.start();
    step();
    return double(t.nsecsElapsed()) / 1e6;
}

// A loopback port on which nothing listens: taken from the system, then given back.
quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A bare socket's connect to 127.0.0.1:port until it is made or has failed.
void bareConnect(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(5000);
}

void BM_TcpOpenClose(benchmark::State &state)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("no loopback port to listen on");
        return;
    }
    const quint16 port = server.serverPort();
    const auto dropAccepted = [&server] {
        while (server.hasPendingConnections())
            delete server.nextPendingConnection();
    };
    std::vector<double> opens, closes, totals, bare;
    for (auto _ : state) {
        for (int i = 0; i < kTries; ++i) {
            QvxTcpClient client;
            bool opened = false;
            const double open = msOf([&] { opened = client.open(QStringLiteral("127.0.0.1"), port); });
            const double close = msOf([&] { client.close(); });
            if (!opened) {
                state.SkipWithError("the open failed");
                return;
            }
            opens.push_back(open);
            closes.push_back(close);
            totals.push_back(open + close);
            dropAccepted();

            QTcpSocket socket;
            bare.push_back(msOf([&] {
                bareConnect(socket, port);
                socket.abort();
            }));
            dropAccepted();
        }
    }
    state.counters["open_ms"] = medianOf(opens);
    state.counters["close_ms"] = medianOf(closes);
    state.counters["open_close_ms"] = medianOf(totals);
    state.counters["bare_open_close_ms"] = medianOf(bare);
}
BENCHMARK(BM_TcpOpenClose)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TcpRefusedOpen(benchmark::State &state)
{
    const quint16 port = deadPort();
    std::vector<double> refused, bare;
    for (auto _ : state) {
        for (int i = 0; i < kTries; ++i) {
            QvxTcpClient client;
            bool opened = true;
            refused.push_back(msOf([&] { opened = client.open(QStringLiteral("127.0.0.1"), port); }));
            if (opened) {
                state.SkipWithError("something listens on the dead port");
                return;
            }
            QTcpSocket socket;
            bare.push_back(msOf([&] { bareConnect(socket, port); }));
        }
    }
    state.counters["refused_ms"] = medianOf(refused);
    state.counters["bare_refused_ms"] = medianOf(bare);
}
BENCHMARK(BM_TcpRefusedOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
