// Description files written to test the limits, each in the "xml" folder of a
// working folder beside one good description, against a plain start with the
// good one alone. Every run is a fresh process, as a user starts it:
//  - script mode's start (`--json -e close`), which only takes stock of each
//    file, and the console's start (input at its end at once), which builds
//    every model: wall time and peak resident memory, medians (the aim for
//    each hostile file: within 1 s and 50 MB);
//  - the hostile files: `runs` numbered runs of "1~99999" items and as many
//    items with a "{0}" label over 0 to 2000000000 in one file of a few
//    kilobytes, and a megabyte of unclosed "<a>" elements;
//  - script gets of an item signed by another item (AR-240 "Goal Velocity",
//    its sign rule naming "Velocity Limit") beside gets of an item of the same
//    width without such a rule ("Profile Velocity") against zephlet-sim: the
//    cost of the read the sign rule needs, per get.
//
// ZEPHLET_BENCH_CLI names another build of the program to measure in its
// place (an earlier commit's, for a before and after). Each run is limited to
// 4 GiB of address space, so that a start that runs away ends there instead
// of taking the machine.
#include "ScriptFiles.h"
#include "SimulatedBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *program()
{
    const char *other = std::getenv("ZEPHLET_BENCH_CLI");
    return other && *other ? other : ZEPHLET_CLI;
}

struct Run
{
    double ms = 0;
    double peakMiB = 0;
    int status = 0;
};

// Runs the program in `folder` to its end, its input empty and its output discarded.
Run runOnce(std::vector<const char *> argv, const char *folder)
{
    argv.insert(argv.begin(), program());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const rlimit space{4ull << 30, 4ull << 30};
        setrlimit(RLIMIT_AS, &space);
        if (chdir(folder) == 0)
            execv(argv.front(), const_cast<char **>(argv.data()));
        _exit(127);
    }
    Run run;
    struct rusage usage = {};
    if (pid > 0)
        wait4(pid, &run.status, 0, &usage);
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.peakMiB = double(usage.ru_maxrss) / 1024.0; // KiB on Linux
    return run;
}

// `runs` numbered runs of 99999 items and `runs` items whose "{0}" label names
// two thousand million values, in one file.
std::string expandingFile(long runs)
{
    std::string items;
    for (long i = 0; i < runs; ++i) {
        items += "<Category Name=\"R" + std::to_string(i) + "\"><Item Address=\"0\" Length=\"1\" Name=\"{0}\""
                 " Continue=\"1~99999\"/></Category>";
        items += "<Item Address=\"" + std::to_string(i) + "\" Length=\"4\" Name=\"L" + std::to_string(i)
                 + "\" UI=\"3\" Label=\"{0}\" Min=\"0\" Max=\"2000000000\"/>";
    }
    return "<Device Name=\"Runs\" ModelNumber=\"60001\"><ControlItems>" + items + "</ControlItems></Device>\n";
}

// Just under a mebibyte of unclosed elements.
std::string nestingFile()
{
    std::string file = "<Device Name=\"Deep\" ModelNumber=\"60002\">";
    while (file.size() + 3 <= 1'047'058)
        file += "<a>";
    return file;
}

// Script mode's start and the console's start in one folder, alternated.
void measureStarts(benchmark::State &state, const std::string &hostile)
{
    // A good description (a built-in one under a model number of its own) beside the hostile one.
    const DescriptionFolder folder(ZEPHLET_DESCRIPTION_SAMPLE, 1, hostile);
    if (!folder.ok()) {
        state.SkipWithError("no description files could be written");
        return;
    }
    std::vector<double> ms[2];
    std::vector<double> peak[2];
    int failed = 0;
    for (auto _ : state) {
        const Run runs[2] = {runOnce({"--json", "-e", "close"}, folder.folder()), runOnce({}, folder.folder())};
        for (int i = 0; i < 2; ++i) {
            ms[i].push_back(runs[i].ms);
            peak[i].push_back(runs[i].peakMiB);
            failed += !WIFEXITED(runs[i].status) || WEXITSTATUS(runs[i].status) != 0;
        }
    }
    state.counters["script_start_ms"] = medianOf(ms[0]);
    state.counters["script_peak_MiB"] = medianOf(peak[0]);
    state.counters["console_start_ms"] = medianOf(ms[1]);
    state.counters["console_peak_MiB"] = medianOf(peak[1]);
    state.counters["failed_runs"] = failed;
}

void BM_PlainStart(benchmark::State &state)
{
    measureStarts(state, {});
}

void BM_ExpandingDescription(benchmark::State &state)
{
    measureStarts(state, expandingFile(state.range(0)));
}

void BM_NestedDescription(benchmark::State &state)
{
    measureStarts(state, nestingFile());
}

// Runs of n and 4n gets of each item: the time of each of the 3n later gets,
// so that neither the start nor the open counts.
void BM_SignedItemGet(benchmark::State &state)
{
    const SimulatedBus bus("id=1,model=1020,fw=53,mem=44:09010000,mem=104:f9ffffff");
    if (bus.port().empty()) {
        state.SkipWithError("zephlet-sim gave no port");
        return;
    }
    const long n = state.range(0);
    const DescriptionFolder folder(ZEPHLET_DESCRIPTION_SAMPLE, 0);
    const std::string items[2] = {"Profile Velocity", "Goal Velocity"};
    std::string scripts[2][2];
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k)
            scripts[i][k] = writeGetScript(bus.port(), items[i], k == 0 ? n : 4 * n);
    std::vector<double> ms[2][2];
    for (auto _ : state)
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 2; ++k)
                ms[i][k].push_back(runOnce({"--json", "-f", scripts[i][k].c_str()}, folder.folder()).ms);
    for (auto &pair : scripts)
        for (const std::string &path : pair)
            unlink(path.c_str());
    const double later = 3.0 * double(n);
    const double plain = (medianOf(ms[0][1]) - medianOf(ms[0][0])) / later;
    const double signedGet = (medianOf(ms[1][1]) - medianOf(ms[1][0])) / later;
    state.counters["plain_ms_per_get"] = plain;
    state.counters["signed_ms_per_get"] = signedGet;
    state.counters["added_ms_per_get"] = signedGet - plain;
}

} // namespace

BENCHMARK(BM_PlainStart)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandingDescription)->Arg(10)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedDescription)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedItemGet)->Arg(100)->Iterations(7)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
