// Files written to test the limits of what a start reads, each in the working
// folder beside one good description, against a plain start with the good
// one alone. Every run is a fresh process, as a user starts it:
//  - script mode's start (`--json -e close`), which only takes stock of each
//    description, and the console's start (input at its end at once), which
//    builds every model for Tab completion: wall time and peak resident
//    memory, medians (the aim for each hostile file up to the 1 MiB file
//    bound: within 1 s and 100 MB; for 300 expanding descriptions together,
//    the console's start within 2 s and 250 MB);
//  - the hostile files: numbered runs of "1~99999" items and items with a
//    "{0}" label over 0 to 2000000000, a megabyte of unclosed "<a>"
//    elements, attribute defaults declared in a document type declaration
//    (of descriptions and of aging/config.xml), category names, run names and
//    range texts repeated in the name of every item, one element of 70,000
//    attributes, as many items refused under one long category name as 1
//    MiB holds, and 300 files of runs and labels together;
//  - a model's first use in script mode (a ping of a device of the hostile
//    model, against zephlet-sim), and the console's value choice
//    of a 2-byte item whose "{0}" label is written 2000 times (a name of
//    some 10,000 characters for each of 65536 values), its list printed to
//    /dev/null and its question left unanswered;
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
#include <functional>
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

// Runs the program in `folder` to its end, its output discarded and its input
// `input` (a file's path; empty input when null).
Run runOnce(std::vector<const char *> argv, const char *folder, const char *input = nullptr)
{
    argv.insert(argv.begin(), program());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int in = input ? open(input, O_RDONLY) : null;
        dup2(in, STDIN_FILENO);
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

std::string repeated(const std::string &text, long times)
{
    std::string out;
    out.reserve(text.size() * std::size_t(times));
    for (long i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string device(long modelNumber, const std::string &items, const std::string &doctype = {})
{
    return doctype + "<Device Name=\"Hostile\" ModelNumber=\"" + std::to_string(modelNumber)
         + "\" Type=\"Quorvex2\"><ControlItems>" + items + "</ControlItems></Device>\n";
}

// A declaration that gives every `attribute` of the `Item`s a default of `characters` characters.
std::string attributeDefault(const std::string &root, const std::string &attribute, long characters)
{
    return "<!DOCTYPE " + root + " [<!ATTLIST Item " + attribute + " CDATA \"" + std::string(std::size_t(characters), 'x')
         + "\">]>";
}

// The model number of the hostile descriptions below, which a simulated device reports for a first use.
constexpr long kHostileModel = 60010;

// A description whose `items` plain items get a default name of `characters` characters.
std::string defaultNameFile(long characters, long items)
{
    return device(kHostileModel, repeated("<Item/>", items), attributeDefault("Device", "Name", characters));
}

// One category named with `characters` characters over a run of 8192 numbers.
std::string categoryNameFile(long characters)
{
    return device(kHostileModel, "<Category Name=\"" + std::string(std::size_t(characters), 'N')
                                     + "\"><Item Address=\"0\" Length=\"1\" Name=\"{0}\" Continue=\"1~8192\"/></Category>");
}

// A run of 8192 numbers whose own name has `characters` characters.
std::string runNameFile(long characters)
{
    return device(kHostileModel, "<Category Name=\"C\"><Item Address=\"0\" Length=\"1\" Name=\"{0}"
                                     + std::string(std::size_t(characters), 'N') + "\" Continue=\"1~8192\"/></Category>");
}

// A run of one whose range text has `characters` characters, before 8000 plain items of its category.
std::string rangeTextFile(long characters)
{
    return device(kHostileModel, "<Category Name=\"C\"><Item Address=\"0\" Name=\"{0}\" Continue=\"1~1~"
                                     + std::string(std::size_t(characters), '9') + "\"/>"
                                     + repeated("<Item Name=\"x\"/>", 8000) + "</Category>");
}

// One item of `count` attributes of distinct names: the XML reader checks
// each against all before it.
std::string attributesFile(long count)
{
    std::string attributes;
    for (long i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    return device(kHostileModel, "<Item Address=\"0\" Length=\"1\" Name=\"X\"" + attributes + "/>");
}

// A category named with `characters` characters over as many items refused
// (an address that is no number) as the file's bound of 1 MiB holds.
std::string refusedItemsFile(long characters)
{
    const std::string item = "<Item Address=\"\"/>";
    const std::string frame = device(kHostileModel, "<Category Name=\"" + std::string(std::size_t(characters), 'N')
                                                        + "\"></Category>");
    const long items = (1'048'576 - long(frame.size())) / long(item.size());
    return device(kHostileModel, "<Category Name=\"" + std::string(std::size_t(characters), 'N') + "\">"
                                     + repeated(item, items) + "</Category>");
}

// config.xml whose `items` write items get a default value1 of `characters` characters.
std::string configDefaultFile(long characters, long items)
{
    return attributeDefault("Config", "value1", characters) + "<Config><MultiAgingOption><WriteItems>"
         + repeated("<Item/>", items) + "</WriteItems></MultiAgingOption></Config>\n";
}

// Some 2.6 KB: a run "1~99999" and 20 items with a "{0}" label over 0 to 2000000000.
std::string expandingSmallFile(long modelNumber)
{
    std::string items = "<Category Name=\"Run\"><Item Address=\"0\" Length=\"1\" Name=\"{0}\" Continue=\"1~99999\"/>"
                        "</Category>";
    for (int i = 0; i < 20; ++i)
        items += "<Item Address=\"" + std::to_string(i * 4) + "\" Length=\"4\" Name=\"Label " + std::to_string(i)
               + "\" UI=\"3\" Label=\"Value {0}\" Min=\"0\" Max=\"2000000000\" Unit=\"\" Scale=\"\"/>";
    std::string file = device(modelNumber, items);
    return file + std::string(file.size() < 2600 ? 2600 - file.size() : 0, ' ');
}

// A 2-byte item "Rep" whose label is "{0}" written 2000 times: some 6.6 KB.
std::string repeatedLabelFile()
{
    return device(kHostileModel,
                  "<Item Address=\"0\" Length=\"2\" Name=\"Model Number\"/>"
                  "<Item Address=\"10\" Length=\"2\" Name=\"Rep\" RW=\"3\" Min=\"0\" Max=\"65535\" UI=\"3\" Label=\""
                      + repeated("{0}", 2000) + "\"/>");
}

// The files of one case, each by its place under the working folder.
using Files = std::vector<std::pair<std::string, std::string>>;

// Script mode's start and the console's start in one folder, alternated.
void measureStarts(benchmark::State &state, const Files &hostile)
{
    // A good description (a built-in one under a model number of its own) beside the hostile ones.
    DescriptionFolder folder(ZEPHLET_DESCRIPTION_SAMPLE, 1);
    if (!folder.ok()) {
        state.SkipWithError("no description files could be written");
        return;
    }
    for (const auto &[place, content] : hostile)
        folder.addFile(place, content);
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
    measureStarts(state, {{"xml/extra.xml", expandingFile(state.range(0))}});
}

void BM_NestedDescription(benchmark::State &state)
{
    measureStarts(state, {{"xml/extra.xml", nestingFile()}});
}

// The hostile single files, by name: each is measured beside the good description.
struct HostileCase
{
    const char *name;
    std::string (*make)();
    const char *place;
    bool firstUse; // a description that builds: its first use is measured too
};

const HostileCase kHostileCases[] = {
    {"DefaultName50k", [] { return defaultNameFile(50'000, 8000); }, "xml/extra.xml", false},
    {"DefaultName100k", [] { return defaultNameFile(100'000, 8000); }, "xml/extra.xml", false},
    {"CategoryName30k", [] { return categoryNameFile(30'000); }, "xml/extra.xml", true},
    {"CategoryName100k", [] { return categoryNameFile(100'000); }, "xml/extra.xml", true},
    {"CategoryName1MiB", [] { return categoryNameFile(1'040'000); }, "xml/extra.xml", true},
    {"RunName50k", [] { return runNameFile(50'000); }, "xml/extra.xml", true},
    {"RunName1MiB", [] { return runNameFile(1'040'000); }, "xml/extra.xml", true},
    {"RangeText600k", [] { return rangeTextFile(600'000); }, "xml/extra.xml", true},
    {"Attributes70k", [] { return attributesFile(70'000); }, "xml/extra.xml", false},
    // 52,691 items under 100,000 characters, 30,469 under 500,000.
    {"RefusedItemsUnderCategory100k", [] { return refusedItemsFile(100'000); }, "xml/extra.xml", true},
    {"RefusedItemsUnderCategory500k", [] { return refusedItemsFile(500'000); }, "xml/extra.xml", true},
    {"ConfigDefault100kOver20000", [] { return configDefaultFile(100'000, 20'000); }, "aging/config.xml", false},
    // Within the file's bound of 50,000 elements and attributes.
    {"ConfigDefault400kOver24000", [] { return configDefaultFile(400'000, 24'000); }, "aging/config.xml", false},
};

void BM_HostileFile(benchmark::State &state, const HostileCase &c)
{
    measureStarts(state, {{c.place, c.make()}});
}

// 300 files of some 2.6 KB, each a run "1~99999" and 20 labels over 0 to 2000000000.
void BM_ExpandingFolder(benchmark::State &state)
{
    Files files;
    for (long i = 0; i < state.range(0); ++i)
        files.push_back({"xml/expanding-" + std::to_string(i) + ".xml", expandingSmallFile(61000 + i)});
    measureStarts(state, files);
}

// A file of input lines for the console; its path, or empty.
std::string writeInput(const std::string &lines)
{
    char path[] = "/tmp/zephlet-input-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    const bool written = write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    close(fd);
    return written ? std::string(path) : std::string();
}

// Runs of the program against a device of the hostile model on the simulated
// bus, the hostile file `content` at `place` of the working folder: with the
// arguments `arguments` and, when `lines` is not empty, those lines as its
// input, each given the bus's port. Their median time and peak memory are the
// counters `<counter>_ms` and `<counter>_peak_MiB`.
void measureOnBus(benchmark::State &state, const std::string &place, const std::string &content,
                  const std::string &counter, const std::function<std::vector<std::string>(const std::string &)> &arguments,
                  const std::function<std::string(const std::string &)> &lines)
{
    const std::string device = "id=1,model=" + std::to_string(kHostileModel) + ",fw=1,size=64";
    const SimulatedBus bus(device.c_str());
    if (bus.port().empty()) {
        state.SkipWithError("zephlet-sim gave no port");
        return;
    }
    DescriptionFolder folder(ZEPHLET_DESCRIPTION_SAMPLE, 0);
    folder.addFile(place, content);
    const std::vector<std::string> words = arguments(bus.port());
    std::vector<const char *> argv;
    for (const std::string &word : words)
        argv.push_back(word.c_str());
    const std::string text = lines(bus.port());
    const std::string input = text.empty() ? std::string() : writeInput(text);
    std::vector<double> ms;
    std::vector<double> peak;
    int failed = 0;
    for (auto _ : state) {
        const Run run = runOnce(argv, folder.folder(), input.empty() ? nullptr : input.c_str());
        ms.push_back(run.ms);
        peak.push_back(run.peakMiB);
        failed += !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0;
    }
    if (!input.empty())
        unlink(input.c_str());
    state.counters[counter + "_ms"] = medianOf(ms);
    state.counters[counter + "_peak_MiB"] = medianOf(peak);
    state.counters["failed_runs"] = failed;
}

// Script mode pings a device of the hostile model: the first use, which builds its model.
void BM_HostileFirstUse(benchmark::State &state, const HostileCase &c)
{
    measureOnBus(
        state, c.place, c.make(), "first_use",
        [](const std::string &port) {
            return std::vector<std::string>{"--json", "-e", "open " + port + " 1000000", "-e", "ping 1"};
        },
        [](const std::string &) { return std::string(); });
}

// The console's value choice of "Rep": every name printed (to /dev/null), the
// question then ended by the end of the input.
void BM_ValueChoice(benchmark::State &state)
{
    measureOnBus(
        state, "xml/extra.xml", repeatedLabelFile(), "choice", [](const std::string &) { return std::vector<std::string>(); },
        [](const std::string &port) { return "open " + port + " 1000000\nset 1 Rep\n"; });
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
BENCHMARK(BM_ExpandingFolder)->Arg(300)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueChoice)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedItemGet)->Arg(100)->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    for (const HostileCase &c : kHostileCases) {
        benchmark::RegisterBenchmark((std::string("BM_HostileFile/") + c.name).c_str(), BM_HostileFile, c)
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        if (c.firstUse)
            benchmark::RegisterBenchmark((std::string("BM_HostileFirstUse/") + c.name).c_str(), BM_HostileFirstUse, c)
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
