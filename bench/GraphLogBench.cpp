// The program's multi-graph and its CSV log at 1 Mbit/s, three items a servo
// (GraphLogDriver, a process of its own), on the simulated bus held here;
// each row of the log is judged against the read it shows and what the bus
// did with that read:
//
//  - BM_PausedGraphLog: three healthy servos every 20 ms, a row every 100 ms,
//    the program stopped from outside 60 ms every 0.5 s (SIGSTOP, SIGCONT)
//    while the servos go on answering, as a loaded machine stops it; ten
//    runs of 10 s: rows with a servo empty although it answered the read the
//    row shows within 25 ms (aim: 0).
//  - BM_GraphLogOnAFaultyBus: four servos every 10 ms, a row every 500 ms,
//    each servo's replies lost (1%), damaged (0.5%) or 200 ms late (0.5%,
//    each keeping its own time, so that the others are answered meanwhile),
//    drawn from a fixed seed, for range(0) seconds (range(1) 0: no fault,
//    the rate a faulted reply's cost is set against): reads a minute beside
//    the 6000 asked, each servo's reads that failed, those that failed
//    although their answer came clean and at once (aim: 0); apart from these,
//    those where an earlier read's late reply of that servo came in the
//    read's turn too (two answers of one servo that its reads cannot tell
//    apart), and a servo's first read back after two misses in a row (its
//    answer may be the oldest it owes: it costs one read more); the log's
//    empty cells and those whose servo had answered the row's read, and the
//    longest a servo went without a value.
//
//  - BM_GraphLogWithLateAnswers: four servos every 10 ms on a bus that
//    answers in order, replies late by 50 ms to 3 s (one servo's, every
//    servo's, one servo's on two reads in a row), drawn from a fixed seed:
//    values that are another read's (aim: 0) and the share of the reads
//    answered intact and at once that failed (aim: at most 2%).
//
// Each servo's Present Position holds the number of the instruction the bus
// is answering, so each value read tells which read it answered: none may be
// another read's (values_of_another_read, every benchmark).
//
// Each read is the bus's BULK_READ of the same number (the bus's record is
// cleared before the program starts); a reply that left later than 25 ms
// after its read arrived counts as answered by no one. A late reply is placed
// by when the bus sent it, not by when it was meant to go. ZEPHLET_GRAPH_DRIVER
// names another build's driver to measure in place of this one's.
#include "SpawnedOutput.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimPackets.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

// A reply that left this long after its read arrived is not counted as an
// answer the program should have taken.
constexpr qint64 kAnsweredWithinMs = 25;
constexpr int kItemsPerServo = 3;

// What one run gave: every read with each servo's result, every row with the
// read it shows and which servos' cells it left empty, and the bus's record
// of the reads.
struct GraphRun
{
    struct Part
    {
        int id = 0;
        int result = 0;      // 0: its data came
        quint32 stamp = 0;   // the bus's number of the instruction its data answered
    };
    struct Read
    {
        qint64 tick = 0;
        std::vector<Part> results;
    };
    struct Row
    {
        qsizetype read = -1;     // of `reads`
        std::vector<bool> empty; // per servo, from the log's cells
    };
    std::vector<Read> reads;
    std::vector<Row> rows;
    QList<sim::Instruction> bulkReads; // the bus's BULK_READs, in order
    QList<quint32> bulkNumbers;        // each one's number in the bus's record
    double seconds = 0;
    bool whole = false; // the program ran, and its rows and reads match the log's and the bus's

    // Whether servo `id` answered read k: its reply came whole.
    bool tookPart(qsizetype k, int id) const
    {
        const std::vector<Part> &results = reads.at(size_t(k)).results;
        return std::any_of(results.cbegin(), results.cend(), [id](const Part &r) { return r.id == id && r.result == 0; });
    }
    // The values of the reads that are another read's: the servo's data
    // answered another BULK_READ than the read's own.
    qint64 valuesOfAnotherRead() const
    {
        qint64 wrong = 0;
        for (size_t k = 0; k < reads.size() && qsizetype(k) < bulkNumbers.size(); ++k) {
            for (const Part &p : reads[k].results)
                wrong += p.result == 0 && p.stamp != bulkNumbers.at(qsizetype(k));
        }
        return wrong;
    }
    // Whether the bus answered read k at once (its first reply left within
    // kAnsweredWithinMs of the read's arrival).
    bool answeredAtOnce(qsizetype k) const
    {
        if (k < 0 || k >= bulkReads.size())
            return false;
        const sim::Instruction &in = bulkReads.at(k);
        return in.repliedAtMs >= 0 && in.repliedAtMs - in.atMs <= kAnsweredWithinMs;
    }
};

// Stops a process from outside `pauseMs` every `everyMs` while it lives.
class OutsidePauses
{
public:
    OutsidePauses(pid_t pid, int everyMs, int pauseMs)
        : thread_([this, pid, everyMs, pauseMs] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
                if (stop_ || kill(pid, SIGSTOP) != 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                kill(pid, SIGCONT);
            }
        })
    {
    }
    ~OutsidePauses()
    {
        stop_ = true;
        thread_.join();
    }
    OutsidePauses(const OutsidePauses &) = delete;
    OutsidePauses &operator=(const OutsidePauses &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Servos 1 to n on the simulated bus, values in their three items.
class GraphBus
{
public:
    explicit GraphBus(int servos)
        : servos_(servos)
    {
        for (int id = 1; id <= servos; ++id) {
            sim::Device servo = sim::Device::protocol2(quint8(id), 1020, 53);
            servo.stampAddress = 132; // Present Position tells which read a reply answered
            bus.addDevice(servo);
            bus.setMemory(quint8(id), 126, sim::fromHex("02 01 10 00 00 00"));
        }
    }

    // One run of the program's multi-graph for `seconds`, stopped from
    // outside now and then with `paused`.
    GraphRun run(int intervalMs, int logMs, int seconds, bool paused, bool inOrder = false)
    {
        GraphRun run;
        QTemporaryDir folder;
        bus.clearReceived();
        const QByteArray driver = qEnvironmentVariableIsSet("ZEPHLET_GRAPH_DRIVER")
                                      ? qgetenv("ZEPHLET_GRAPH_DRIVER")
                                      : QByteArray(ZEPHLET_GRAPH_DRIVER);
        const std::string args[] = {bus.portName().toStdString(), std::to_string(servos_), std::to_string(intervalMs),
                                    std::to_string(logMs), std::to_string(seconds), folder.path().toStdString()};
        const char *argv[] = {driver.constData(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
                              args[3].c_str(),    args[4].c_str(), args[5].c_str(), nullptr};
        QElapsedTimer elapsed;
        elapsed.start();
        const SpawnedOutput driven = spawnWithOutput(driver.constData(), argv);
        std::string text;
        if (driven.pid > 0) {
            std::optional<OutsidePauses> pauses;
            if (paused)
                pauses.emplace(driven.pid, 500, 60);
            text = readToEnd(driven.output);
        }
        int status = 0;
        if (driven.pid > 0)
            waitpid(driven.pid, &status, 0);
        run.seconds = double(elapsed.elapsed()) / 1000;
        const QList<sim::Instruction> received = bus.received();
        for (qsizetype k = 0; k < received.size(); ++k) {
            if (received.at(k).code == 0x92) {
                run.bulkReads.append(received.at(k));
                run.bulkNumbers.append(quint32(k));
            }
        }
        if (driven.pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return run;
        // A bus that answers in order may still hold the last requests when
        // the program ends: they are never taken up.
        const bool parsed = parse(text, &run);
        const qsizetype unread = qsizetype(run.reads.size()) - run.bulkReads.size();
        run.whole = parsed && (unread == 0 || (inOrder && unread > 0 && unread <= 64));
        return run;
    }

    sim::SimBus bus;

private:
    // The driver's lines, and each row's empty servos from the log's value
    // cells (a servo's three items are one range: all there or none).
    bool parse(const std::string &text, GraphRun *run) const
    {
        std::istringstream lines(text);
        std::string line;
        std::string log;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "read") {
                GraphRun::Read read;
                words >> read.tick;
                std::string result;
                while (words >> result) {
                    const size_t colon = result.find(':');
                    const size_t second = result.find(':', colon + 1);
                    GraphRun::Part part;
                    part.id = std::stoi(result.substr(0, colon));
                    part.result = std::stoi(result.substr(colon + 1, second - colon - 1));
                    if (second != std::string::npos)
                        part.stamp = quint32(std::stoul(result.substr(second + 1)));
                    read.results.push_back(part);
                }
                run->reads.push_back(read);
            } else if (kind == "row") {
                GraphRun::Row row;
                words >> row.read;
                run->rows.push_back(row);
            } else if (kind == "log") {
                words >> log;
            }
        }
        QFile file(QString::fromStdString(log));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> logLines = file.readAll().split('\n');
        const qsizetype header = 2 + qsizetype(servos_) * kItemsPerServo + 1;
        size_t row = 0;
        for (const QByteArray &logLine : logLines.mid(header)) {
            if (logLine.isEmpty())
                continue;
            if (row >= run->rows.size())
                return false;
            const QList<QByteArray> cells = logLine.split(',');
            std::vector<bool> &empty = run->rows[row++].empty;
            for (int s = 0; s < servos_; ++s)
                empty.push_back(cells.size() <= 1 + kItemsPerServo * s || cells.at(1 + kItemsPerServo * s).isEmpty());
        }
        return row == run->rows.size();
    }

    int servos_;
};

// Arg: runs of 10 s.
void BM_PausedGraphLog(benchmark::State &state)
{
    constexpr int kServos = 3;
    const int runs = int(state.range(0));
    GraphBus graph(kServos);
    for (auto _ : state) {
        double seconds = 0;
        qint64 rows = 0;
        qint64 emptyRows = 0;
        qint64 emptyThoughAnswered = 0;
        qint64 worstRun = 0;
        qint64 lateAnswers = 0;
        qint64 ofAnotherRead = 0;
        bool matched = true;
        for (int r = 0; r < runs; ++r) {
            const GraphRun run = graph.run(20, 100, 10, true);
            seconds += run.seconds;
            matched = matched && run.whole;
            qint64 inRun = 0;
            for (const GraphRun::Row &row : run.rows) {
                ++rows;
                const bool anyEmpty = std::find(row.empty.cbegin(), row.empty.cend(), true) != row.empty.cend();
                emptyRows += anyEmpty;
                // Every servo is healthy: an empty cell of a read the bus
                // answered at once is a servo that answered.
                inRun += anyEmpty && run.answeredAtOnce(row.read);
            }
            for (qsizetype k = 0; k < run.bulkReads.size(); ++k)
                lateAnswers += !run.answeredAtOnce(k);
            ofAnotherRead += run.valuesOfAnotherRead();
            emptyThoughAnswered += inRun;
            worstRun = std::max(worstRun, inRun);
        }
        state.SetIterationTime(seconds);
        state.counters["runs"] = runs;
        state.counters["rows"] = double(rows);
        state.counters["rows_with_a_servo_empty"] = double(emptyRows);
        state.counters["rows_empty_though_it_answered"] = double(emptyThoughAnswered);
        state.counters["worst_run"] = double(worstRun);
        state.counters["reads_answered_late"] = double(lateAnswers);
        state.counters["values_of_another_read"] = double(ofAnotherRead);
        if (!matched)
            state.SkipWithError("the log's rows or the bus's reads do not match the run's");
    }
}
BENCHMARK(BM_PausedGraphLog)->ArgName("runs")->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Each servo's fates for `count` reads: lost 1%, damaged 0.5%, 200 ms late
// (keeping its own time) 0.5%.
QList<sim::ReplyFate> faultyFates(std::mt19937 &random, int count)
{
    QList<sim::ReplyFate> fates;
    for (int k = 0; k < count; ++k) {
        const auto draw = random() % 1000;
        sim::ReplyFate fate;
        if (draw < 10) {
            fate.kind = sim::ReplyFate::Lost;
        } else if (draw < 15) {
            fate.kind = sim::ReplyFate::Damaged;
        } else if (draw < 20) {
            fate.delayMs = 200;
            fate.delayApart = true;
        }
        fates.append(fate);
    }
    return fates;
}

bool clean(const sim::ReplyFate &fate)
{
    return fate.kind == sim::ReplyFate::Intact && fate.delayMs == 0;
}

// How the faults touched servo s's part of read k, beside its own reply.
struct Touch
{
    bool lateReply = false;   // an earlier read's late reply of s came in read k's turn
    bool afterMisses = false; // s had missed the two reads before k (a servo back
                              // after misses costs one read more, as documented)
};

Touch touchOf(const GraphRun &run, const std::vector<QList<sim::ReplyFate>> &fates, qsizetype k, int s)
{
    Touch touch;
    const QList<sim::Instruction> &reads = run.bulkReads;
    const qint64 from = reads.at(k).atMs;
    const qint64 to = k + 1 < reads.size() ? reads.at(k + 1).atMs : from + 1000;
    for (qsizetype j = k - 1; j >= 0 && reads.at(j).atMs + 1000 >= from; --j) {
        if (fates[size_t(s)].value(j).delayMs == 0)
            continue;
        // When it went, as the bus's record has it (it may go some ms after
        // its time on a busy machine); of several in one read, any.
        for (const qint64 left : reads.at(j).lateAtMs)
            touch.lateReply = touch.lateReply || (left >= from - 1 && left <= to + 1);
    }
    const auto missed = [&](qsizetype j) {
        for (const GraphRun::Part &p : run.reads.at(size_t(j)).results) {
            if (p.id == s + 1)
                return p.result == -3001; // no answer came
        }
        return false;
    };
    touch.afterMisses = k >= 2 && missed(k - 1) && missed(k - 2);
    return touch;
}

// Args: seconds of the run, and 1 for the faults (0: a healthy bus).
void BM_GraphLogOnAFaultyBus(benchmark::State &state)
{
    constexpr int kServos = 4;
    constexpr int kIntervalMs = 10;
    const int seconds = int(state.range(0));
    const bool faulty = state.range(1) != 0;
    GraphBus graph(kServos);
    std::mt19937 random(6000);
    // More fates than reads can go out: every read takes one of each servo's.
    const int asked = seconds * 1000 / kIntervalMs;
    std::vector<QList<sim::ReplyFate>> fates;
    for (int id = 1; id <= kServos; ++id) {
        fates.push_back(faulty ? faultyFates(random, asked + 100) : QList<sim::ReplyFate>(asked + 100));
        graph.bus.scriptReplies(quint8(id), fates.back());
    }
    for (auto _ : state) {
        const GraphRun run = graph.run(kIntervalMs, 500, seconds, false);
        state.SetIterationTime(run.seconds);
        const qsizetype reads = qsizetype(run.reads.size());
        qint64 faulted = 0;
        qint64 failedClean = 0;
        qint64 failedFaulted = 0;
        qint64 failedBesideALateReply = 0;
        qint64 failedBackAfterMisses = 0;
        double worstFailedShare = 0;
        qint64 longestGapMs = 0;
        for (int s = 0; s < kServos; ++s) {
            qint64 failed = 0;
            qint64 lastValue = reads > 0 ? run.reads.front().tick : 0;
            for (qsizetype k = 0; k < reads; ++k) {
                const bool answered = run.tookPart(k, s + 1);
                const bool cleanPart = clean(fates[size_t(s)].value(k)) && run.answeredAtOnce(k);
                faulted += !clean(fates[size_t(s)].value(k));
                failed += !answered;
                const Touch touch = !answered && cleanPart ? touchOf(run, fates, k, s) : Touch{};
                failedBesideALateReply += !answered && cleanPart && touch.lateReply;
                failedBackAfterMisses += !answered && cleanPart && !touch.lateReply && touch.afterMisses;
                failedClean += !answered && cleanPart && !touch.lateReply && !touch.afterMisses;
                failedFaulted += !answered && !cleanPart;
                if (answered) {
                    longestGapMs = std::max(longestGapMs, run.reads.at(size_t(k)).tick - lastValue);
                    lastValue = run.reads.at(size_t(k)).tick;
                }
            }
            if (reads > 0)
                longestGapMs = std::max(longestGapMs, run.reads.back().tick - lastValue);
            worstFailedShare = std::max(worstFailedShare, reads > 0 ? double(failed) / double(reads) : 0);
        }
        qint64 cells = 0;
        qint64 emptyCells = 0;
        qint64 emptyThoughAnswered = 0;
        for (const GraphRun::Row &row : run.rows) {
            for (int s = 0; s < int(row.empty.size()); ++s) {
                ++cells;
                emptyCells += row.empty[size_t(s)];
                emptyThoughAnswered += row.empty[size_t(s)] && row.read >= 0
                                       && clean(fates[size_t(s)].value(row.read)) && run.answeredAtOnce(row.read);
            }
        }
        const double minutes = run.seconds / 60;
        state.counters["reads_per_minute"] = double(reads) / minutes;
        state.counters["asked_per_minute"] = 60000.0 / kIntervalMs;
        state.counters["faulted_replies"] = double(faulted);
        state.counters["worst_servo_failed_share"] = worstFailedShare;
        state.counters["failed_though_answered_clean"] = double(failedClean);
        state.counters["failed_on_a_fault"] = double(failedFaulted);
        state.counters["failed_beside_a_late_reply"] = double(failedBesideALateReply);
        state.counters["failed_back_after_misses"] = double(failedBackAfterMisses);
        state.counters["cells"] = double(cells);
        state.counters["empty_cells"] = double(emptyCells);
        state.counters["empty_though_answered"] = double(emptyThoughAnswered);
        state.counters["longest_gap_ms"] = double(longestGapMs);
        state.counters["values_of_another_read"] = double(run.valuesOfAnotherRead());
        if (!run.whole)
            state.SkipWithError("the log's rows or the bus's reads do not match the run's");
    }
}
BENCHMARK(BM_GraphLogOnAFaultyBus)->ArgNames({"s", "faults"})->Args({60, 1})->Args({60, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Each servo's fates for `count` reads on a bus that answers in order (a late
// reply holds every reply and request behind it), late by 50 ms to 3 s:
// scenario 0, servo 2's replies late 1% of the time; 1, every servo's 0.5%;
// 2, now and then one servo late on two reads in a row.
std::vector<QList<sim::ReplyFate>> inOrderLateFates(std::mt19937 &random, int servos, int count, int scenario)
{
    std::vector<QList<sim::ReplyFate>> fates(size_t(servos), QList<sim::ReplyFate>(qsizetype{count}));
    const auto late = [&](int s, int k) {
        if (k < count)
            fates[size_t(s)][k].delayMs = 50 + int(random() % 2951);
    };
    for (int k = 0; k < count; ++k) {
        const auto draw = random() % 1000;
        if (scenario == 0 && draw < 10) {
            late(1, k);
        } else if (scenario == 1 && draw < 5 * unsigned(servos)) {
            late(int(draw % unsigned(servos)), k);
        } else if (scenario == 2 && draw < 5) {
            const int s = int(random() % unsigned(servos));
            late(s, k);
            late(s, k + 1);
            ++k;
        }
    }
    return fates;
}

// Args: the scenario of inOrderLateFates, and seconds of the run. Four servos
// every 10 ms, a row every 500 ms: each servo's read values that are another
// read's (aim: 0), and the share of the reads whose reply came intact and at
// once that failed (aim: at most 2%); a read the bus took up only after a late
// reply (it waited behind it, past its window) is not judged.
void BM_GraphLogWithLateAnswers(benchmark::State &state)
{
    constexpr int kServos = 4;
    constexpr int kIntervalMs = 10;
    const int scenario = int(state.range(0));
    const int seconds = int(state.range(1));
    GraphBus graph(kServos);
    std::mt19937 random(7000 + unsigned(scenario));
    const int asked = seconds * 1000 / kIntervalMs;
    const std::vector<QList<sim::ReplyFate>> fates = inOrderLateFates(random, kServos, asked + 100, scenario);
    for (int id = 1; id <= kServos; ++id)
        graph.bus.scriptReplies(quint8(id), fates[size_t(id - 1)]);
    for (auto _ : state) {
        const GraphRun run = graph.run(kIntervalMs, 500, seconds, false, true);
        state.SetIterationTime(run.seconds);
        const qsizetype reads = qsizetype(run.reads.size());
        // When the bus took up requests again after each read's late replies.
        std::vector<qint64> resumedAt(size_t(reads), 0);
        for (qsizetype k = 0; k < reads && k < run.bulkReads.size(); ++k) {
            qint64 paused = 0;
            for (int s = 0; s < kServos; ++s)
                paused += fates[size_t(s)].value(k).delayMs;
            resumedAt[size_t(k)] = paused > 0 ? run.bulkReads.at(k).atMs + paused : 0;
        }
        qint64 lateReplies = 0;
        qint64 judged = 0;
        qint64 failedClean = 0;
        qint64 failed = 0;
        qint64 latestResume = 0;
        bool queued = false;
        for (qsizetype k = 0; k < reads && k < run.bulkReads.size(); ++k) {
            // Taken up as the bus resumed, or right behind one that was: it
            // waited behind a late reply.
            const qint64 at = run.bulkReads.at(k).atMs;
            queued = at <= latestResume + 10 || (queued && at - run.bulkReads.at(k - 1).atMs <= 2);
            latestResume = std::max(latestResume, resumedAt[size_t(k)]);
            bool behindALateOne = false; // a servo before it in the row replied late
            for (int s = 0; s < kServos; ++s) {
                const bool answered = run.tookPart(k, s + 1);
                failed += !answered;
                lateReplies += fates[size_t(s)].value(k).delayMs > 0;
                const bool waited = queued || behindALateOne;
                behindALateOne = behindALateOne || fates[size_t(s)].value(k).delayMs > 0;
                if (waited || !clean(fates[size_t(s)].value(k)) || !run.answeredAtOnce(k))
                    continue;
                ++judged;
                failedClean += !answered;
            }
        }
        const double minutes = run.seconds / 60;
        state.counters["reads_per_minute"] = double(reads) / minutes;
        state.counters["late_replies"] = double(lateReplies);
        state.counters["values_of_another_read"] = double(run.valuesOfAnotherRead());
        state.counters["judged_clean"] = double(judged);
        state.counters["failed_though_answered_clean"] = double(failedClean);
        state.counters["failed_clean_share"] = judged > 0 ? double(failedClean) / double(judged) : 0;
        state.counters["failed"] = double(failed);
        if (!run.whole)
            state.SkipWithError("the log's rows or the bus's reads do not match the run's");
    }
}
BENCHMARK(BM_GraphLogWithLateAnswers)
    ->ArgNames({"scenario", "s"})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Args({2, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
