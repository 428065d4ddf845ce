// The program's multi-graph and CSV log on a serial line, as a process of its
// own for GraphLogBench (which holds the simulated bus and may stop this
// process from outside, SIGSTOP and SIGCONT):
//
//   zephlet_graph_log_driver <port> <servos> <interval_ms> <log_ms> <seconds> <folder>
//
// Servos 1 to n at 1 Mbit/s, three items each (Present Current, Velocity and
// Position: one range of ten bytes from 126). When the run is over it prints
// a line per read, "read <tick> <id>:<result>:<position> ..." (a result of
// 0 with the servo's data, and the Present Position it gave, 0 without), a
// line per row of the log, "row <read>" (the read the row
// shows, counted from 0), and "log <file>". Exit 1 when the port or the log
// did not open.
#include "comm/QvxPort.h"
#include "control/MultiAgingFeatures.h"
#include "device/QvxControlItem.h"
#include "platform/OutputSink.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 7)
        return 2;
    const QString port = QString::fromLocal8Bit(argv[1]);
    const int servos = std::stoi(argv[2]);
    const int intervalMs = std::stoi(argv[3]);
    const int logMs = std::stoi(argv[4]);
    const int seconds = std::stoi(argv[5]);

    QvxPort link(false);
    if (!link.open(port, 1000000))
        return 1;
    MultiAgingFeatures features(link, [](uchar) { return std::nullopt; });
    const struct
    {
        const char *name;
        ushort address;
        ushort length;
    } kItems[] = {{"Present Current", 126, 2}, {"Present Velocity", 128, 4}, {"Present Position", 132, 4}};
    std::deque<QvxControlItem> items; // the slots point at these
    qvx::MultiGraphReadParams params;
    for (int id = 1; id <= servos; ++id) {
        for (const auto &i : kItems) {
            QvxControlItem item;
            item.name = QString::fromLatin1(i.name);
            item.address = i.address;
            item.length = i.length;
            items.push_back(item);
            features.graphSlots.append(
                {&items.back(), QStringLiteral("ff0000"), 1, id, QStringLiteral("AR-240"), 1020, 53, item.name});
        }
        params[id] = qvx::MultiGraphReadParam{uchar(id), 126, 135, 10};
    }
    features.folder = QString::fromLocal8Bit(argv[6]);
    features.config.loggingInterval = logMs;

    std::string out;
    long long reads = 0;
    long long latestAnswered = -1;
    int samplesSinceRow = 0;
    QObject::connect(&link, &QvxComm::multiGraphReadCompleted,
                     [&](int, const qvx::MultiGraphReadResults &results, qlonglong tick) {
                         out += "read " + std::to_string(tick);
                         bool answered = false;
                         for (const qvx::MultiGraphReadResult &r : results) {
                             const bool whole = r.result == 0 && r.data.size() == 10;
                             quint32 position = 0;
                             for (int k = 0; whole && k < 4; ++k)
                                 position |= quint32(quint8(r.data.at(6 + k))) << (8 * k);
                             out += " " + std::to_string(r.id) + ":"
                                    + std::to_string(whole ? 0 : r.result == 0 ? -1 : r.result) + ":"
                                    + std::to_string(position);
                             answered = answered || r.result == 0;
                         }
                         out += "\n";
                         // A read no servo answered adds no sample, and so no row.
                         if (answered) {
                             latestAnswered = reads;
                             ++samplesSinceRow;
                         }
                         ++reads;
                     });
    // After the log's own slot: a row was written when a sample came since the last.
    QObject::connect(features.loggingTimer, &QTimer::timeout, [&] {
        if (samplesSinceRow > 0)
            out += "row " + std::to_string(latestAnswered) + "\n";
        samplesSinceRow = 0;
    });
    QByteArray printed; // the start lines stay out of the report
    platform::OutputSink::beginCapture(&printed);
    const bool logging = features.startLogging();
    platform::OutputSink::endCapture();
    if (!logging)
        return 1;
    link.startMultiGraph(params, intervalMs);
    QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, &QCoreApplication::quit);
    app.exec();
    link.stopMultiGraph();
    features.stopLogging();
    out += "log " + features.logging.path().toStdString() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
