// What an ordinary miss costs whole runs of the program against zephlet-sim,
// each a fresh process (the program under test may be another build: set
// ZEPHLET_CLI_UNDER_TEST to its path, to set two builds side by side):
//  - script mode's `open` and `scan` (IDs 0 to 252) on a bus with one servo,
//    the run's end included, beside the time-out formula: 253 windows of a
//    ping at 57600 baud (35 ms); and `scan 0-20; close` beside 21 windows;
//  - the console's first `get` of a servo that answered a broadcast `scan`,
//    and its `exit` after it;
//  - the console's `get` of an item after a `get` whose READ went unanswered
//    (the ping before it answered): it should wait one late span (1.5 s), not two;
//  - 400 console gets of two items after one lost READ, beside the same run on
//    a healthy bus: the miss should cost one late span, paid once;
//  - a console `get` after a `ping` whose answer was lost, beside the same on a
//    healthy bus: the READ's success can never be the ping's answer.
// The console's times are those of its output lines: from the line that
// echoes the command to the next prompt.
#include "SimulatedBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The window of a ping at 57600 baud with the default latency, ms.
constexpr double kPingWindowMs = 35;
constexpr double kLateSpanMs = 1500;

const char *program()
{
    const char *other = std::getenv("ZEPHLET_CLI_UNDER_TEST");
    return other && *other ? other : ZEPHLET_CLI;
}

struct Line
{
    double ms; // since the start
    std::string text;
};

struct Run
{
    double ms = 0;
    std::vector<Line> lines;

    // The time from the line that contains `from` to the next line containing
    // `to`; -1 when either is missing.
    double between(const std::string &from, const std::string &to) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(from) == std::string::npos)
                continue;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].text.find(to) != std::string::npos)
                    return lines[j].ms - lines[i].ms;
            }
        }
        return -1;
    }
    // The time from the line that contains `from` to the end of the process.
    double toEnd(const std::string &from) const
    {
        for (const Line &line : lines) {
            if (line.text.find(from) != std::string::npos)
                return ms - line.ms;
        }
        return -1;
    }
};

// Runs the program with `arguments`, `input` on its standard input, and
// stamps every line of its output as it comes.
Run runStamped(const std::vector<std::string> &arguments, const std::string &input = {})
{
    int in[2];
    int out[2];
    Run run;
    if (pipe(in) != 0 || pipe(out) != 0)
        return run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(in[1]);
        close(out[0]);
        std::vector<char *> argv{const_cast<char *>(program())};
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        input.size(); // the program went early: its output tells
    close(in[1]);
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        pending.append(chunk, std::size_t(got));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            run.lines.push_back({now, pending.substr(0, nl)});
            pending.erase(0, nl + 1);
        }
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return run;
}

double medianOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

void BM_ScriptOpenScan(benchmark::State &state)
{
    const SimulatedBus bus;
    std::vector<double> ms;
    for (auto _ : state)
        ms.push_back(runStamped({"--json", "-e", "open " + bus.port() + " 57600", "-e", "scan"}).ms);
    const double formula = 253 * kPingWindowMs;
    state.counters["run_ms"] = medianOf(ms);
    state.counters["formula_ms"] = formula;
    state.counters["ratio"] = medianOf(ms) / formula;
}
BENCHMARK(BM_ScriptOpenScan)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ScriptShortScanClose(benchmark::State &state)
{
    const SimulatedBus bus;
    std::vector<double> ms;
    for (auto _ : state)
        ms.push_back(
            runStamped({"--json", "-e", "open " + bus.port() + " 57600", "-e", "scan 0-20", "-e", "close"}).ms);
    state.counters["run_ms"] = medianOf(ms);
    state.counters["formula_ms"] = 21 * kPingWindowMs;
}
BENCHMARK(BM_ScriptShortScanClose)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ConsoleGetAfterBroadcastScan(benchmark::State &state)
{
    const SimulatedBus bus;
    std::vector<double> get;
    std::vector<double> exit;
    for (auto _ : state) {
        const Run run = runStamped({}, "open " + bus.port() + " 57600\nscan\nget 1 LED\nexit\n");
        get.push_back(run.between("> get 1 LED", "bps > "));
        exit.push_back(run.toEnd("> exit"));
    }
    state.counters["first_get_ms"] = medianOf(get);
    state.counters["exit_ms"] = medianOf(exit);
}
BENCHMARK(BM_ConsoleGetAfterBroadcastScan)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ConsoleGetAfterAMissedRead(benchmark::State &state)
{
    std::vector<double> get;
    for (auto _ : state) {
        // The ping of the first get is answered, its READ is not.
        const SimulatedBus bus("id=1,model=1020,fw=53,keep=1,lose=1");
        const Run run = runStamped({}, "open " + bus.port() + " 57600\nget 1 LED\nget 1 Goal Position\nexit\n");
        get.push_back(run.between("> get 1 Goal Position", "bps > "));
    }
    state.counters["get_ms"] = medianOf(get);
    state.counters["late_spans"] = medianOf(get) / kLateSpanMs;
}
BENCHMARK(BM_ConsoleGetAfterAMissedRead)->Iterations(5)->Unit(benchmark::kMillisecond);

// The console's time from the line that echoes `from` to the prompt after `to`.
double consoleSpan(const std::string &device, const std::string &script, const std::string &from,
                   const std::string &to)
{
    const SimulatedBus bus(device.c_str());
    std::string input = "open " + bus.port() + " 57600\n" + script + "exit\n";
    const Run run = runStamped({}, input);
    double start = -1;
    for (const Line &line : run.lines) {
        if (start < 0 && line.text.find("> " + from) != std::string::npos)
            start = line.ms;
    }
    if (start < 0)
        return -1;
    // The last echo of `to`, then the prompt after it.
    double end = -1;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        if (run.lines[i].text.find("> " + to) == std::string::npos)
            continue;
        for (std::size_t j = i + 1; j < run.lines.size(); ++j) {
            if (run.lines[j].text.find("bps > ") != std::string::npos) {
                end = run.lines[j].ms;
                break;
            }
        }
    }
    return end < 0 ? -1 : end - start;
}

// The console's span from `from` to `to` on a bus that loses a reply
// (`lossy`, the sim's device options) beside the same on a healthy one.
void lossBesideHealthy(benchmark::State &state, const std::string &lossy, const std::string &script,
                       const std::string &from, const std::string &to)
{
    std::vector<double> withLoss;
    std::vector<double> healthy;
    for (auto _ : state) {
        withLoss.push_back(consoleSpan(lossy, script, from, to));
        healthy.push_back(consoleSpan("id=1,model=1020,fw=53", script, from, to));
    }
    state.counters["lossy_ms"] = medianOf(withLoss);
    state.counters["healthy_ms"] = medianOf(healthy);
    state.counters["cost_ms"] = medianOf(withLoss) - medianOf(healthy);
}

void BM_ConsoleGetsAfterALostRead(benchmark::State &state)
{
    // `ping 1` answered, then the get's own ping answered and its READ lost.
    std::string script = "ping 1\nget 1 LED\n";
    for (int i = 0; i < 200; ++i)
        script += "get 1 ID\nget 1 Torque Enable\n";
    lossBesideHealthy(state, "id=1,model=1020,fw=53,keep=2,lose=1", script, "get 1 LED", "get 1 Torque Enable");
}
BENCHMARK(BM_ConsoleGetsAfterALostRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ConsoleGetAfterALostPing(benchmark::State &state)
{
    lossBesideHealthy(state, "id=1,model=1020,fw=53,lose=1", "ping 1\nget 1 LED\n", "ping 1", "get 1 LED");
}
BENCHMARK(BM_ConsoleGetAfterALostPing)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
