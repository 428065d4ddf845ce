// The real program with a hostile aging/config.xml or description file in its
// working folder: both are read at every start, so whatever they hold,
// `--json -e close` ends, in bounded memory, with a clear message and its
// record; and so does the console's start, which builds every model (for Tab
// completion), with the description's one warning. How fast a start is
// belongs to the benchmarks.
#include "tests/support/CaseTable.h"
#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <iterator>
#include <ostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A hang detector, not a speed target: a start that waits for ever (on a
// FIFO, on a device without end) is killed after it, while a start of the
// sanitizer build on a loaded machine, which takes many times as long as a
// release build's on a quiet one, is never cut short.
constexpr int kEndsWithinMs = 60000;
// What a refused file may add to the peak memory of a start without one: a
// start with a refused file costs no more than 50 MB above a plain start.
constexpr long kMemorySlackKiB = 50 * 1024;

const char kConfig[] = "aging/config.xml";
const char kDescription[] = "xml/model.xml";

struct HostileFile
{
    const char *what;
    const char *file; // kConfig or kDescription
    std::function<bool(const QString &path)> make;
    // Of config.xml, the line after its information line; of a description,
    // its warning on standard error after the file's path (from the blank or
    // colon after it).
    QByteArray message;
    // A description's warning that only its build finds: script mode's start
    // takes stock without a word, the console's start warns.
    bool built = false;
};

void PrintTo(const HostileFile &c, std::ostream *os)
{
    *os << c.what;
}

std::function<bool(const QString &)> writing(const QByteArray &content)
{
    return [content](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
}

// The peak resident memory of the largest child waited for so far, in KiB.
long childrenPeakKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

struct ProgramRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// `zephlet-cli` with `arguments` in `folder`, its input at its end at once,
// killed after kEndsWithinMs.
ProgramRun runIn(const QString &folder, const QList<QByteArray> &arguments)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder); // the child starts in it
    ChildProcess child(qEnvironmentVariable("ZEPHLET_CLI"), arguments);
    QDir::setCurrent(previous);
    child.closeInput();
    ProgramRun run;
    run.exitCode = child.wait(kEndsWithinMs);
    run.out = child.out();
    run.err = child.err();
    return run;
}

// `zephlet-cli --json -e close` in `folder`.
ProgramRun closeIn(const QString &folder)
{
    return runIn(folder, {"--json", "-e", "close"});
}

// `zephlet-cli` in `folder`: the console, its input at its end at once.
ProgramRun consoleIn(const QString &folder)
{
    return runIn(folder, {});
}

// A document whose root holds `references` references to one entity of
// 4,000 characters, declared before it.
QByteArray entityBomb(const QByteArray &root, int references)
{
    return "<!DOCTYPE " + root + " [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]><" + root + " Name=\""
         + QByteArray("&e;").repeated(references) + "\"/>";
}

// A document type declaration that gives every `attribute` of the elements it
// names a default of `characters` characters, an Item's for a config.xml, a
// Item's Name for a description.
QByteArray attributeDefault(const QByteArray &root, const QByteArray &attribute, int characters)
{
    return "<!DOCTYPE " + root + " [<!ATTLIST Item " + attribute + " CDATA \"" + QByteArray(characters, 'x')
         + "\">]>";
}

const QByteArray kCloseRecord = R"({"command":"close","data":{"port":"","was_open":false},"success":true})"
                                "\n";

class HostileFileAtStart : public ::testing::TestWithParam<HostileFile>
{
protected:
    static void SetUpTestSuite()
    {
        // The sanitizer of a test build keeps freed memory aside to catch late
        // uses, up to 256 MB, which would count as the program's: the children
        // keep none, so that their peak is the program's own.
        const QByteArray options = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
        // A start with no such file, for the memory every start takes.
        QTemporaryDir empty;
        const ProgramRun plain = closeIn(empty.path());
        ASSERT_EQ(plain.exitCode, 0) << plain.out.toStdString();
        ASSERT_EQ(plain.out, kCloseRecord);
        ASSERT_EQ(plain.err, QByteArray());
        const ProgramRun console = consoleIn(empty.path());
        ASSERT_EQ(console.exitCode, 0) << console.out.toStdString();
        ASSERT_EQ(console.err, QByteArray());
        plainPeakKiB = childrenPeakKiB();
    }
    static inline long plainPeakKiB = 0;
};

} // namespace

TEST_P(HostileFileAtStart, EndsInTimeAndMemoryWithAMessage)
{
    const HostileFile &c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("aging")));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("xml")));
    ASSERT_TRUE(c.make(folder.filePath(QLatin1String(c.file))));
    const ProgramRun run = closeIn(folder.path());
    ASSERT_NE(run.exitCode, -1) << "still running after " << kEndsWithinMs << " ms";
    EXPECT_EQ(run.exitCode, 0);
    const QByteArray shownPath = QDir(folder.path()).canonicalPath().toUtf8() + "/" + c.file;
    // Script mode's standard output carries its record only; what the files
    // cost is said on standard error.
    EXPECT_EQ(run.out, kCloseRecord);
    if (qstrcmp(c.file, kConfig) == 0) {
        EXPECT_EQ(run.err, "[INFO] Loading Config XML file: " + shownPath + "\n" + c.message + "\n");
    } else {
        EXPECT_EQ(run.err, c.built ? QByteArray() : shownPath + c.message + "\n");
        const ProgramRun console = consoleIn(folder.path());
        ASSERT_NE(console.exitCode, -1) << "the console still running after " << kEndsWithinMs << " ms";
        EXPECT_EQ(console.exitCode, 0);
        EXPECT_TRUE(console.out.endsWith("Program terminated successfully.\n")) << console.out.toStdString();
        EXPECT_EQ(console.err.toStdString(), (shownPath + c.message + "\n").toStdString());
    }
    EXPECT_LT(childrenPeakKiB(), plainPeakKiB + kMemorySlackKiB) << "KiB at the peak";
}

// In script mode standard output carries records and nothing else, in JSON
// and in text: what the config.xml reader says at the start, read or refused,
// goes to standard error.
TEST(ConfigAtStart, ItsLinesLeaveStandardOutputToTheRecords)
{
    const struct
    {
        const char *what;
        QByteArray content;
        QByteArray message; // after the information line; empty: none
    } cases[] = {
        {"a file that is read", R"(<Config><LoggingOption><Graph interval="500"/></LoggingOption></Config>)", {}},
        {"a file that is refused", "<Config>", "[Error] XML parsing failed - Line: 1, Column: 8"},
        {"a file of another root", "<config/>", "[Error] root element not found\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("aging")));
        ASSERT_TRUE(writing(c.content)(folder.filePath(QLatin1String(kConfig))));
        const QByteArray info = "[INFO] Loading Config XML file: " + QDir(folder.path()).canonicalPath().toUtf8() + "/"
                                + kConfig + "\n";

        const ProgramRun json = closeIn(folder.path());
        EXPECT_EQ(json.exitCode, 0);
        EXPECT_EQ(json.out, kCloseRecord);
        EXPECT_TRUE(json.err.startsWith(info + c.message)) << json.err.toStdString();

        const QString previous = QDir::currentPath();
        QDir::setCurrent(folder.path());
        const ProgramResult text = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), {"-e", "close"});
        QDir::setCurrent(previous);
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_EQ(text.out, "Port is already closed.\n");
        EXPECT_TRUE(text.err.startsWith(info + c.message)) << text.err.toStdString();
    }
}

// A parse error quotes the file (here an entity's name, with C1 codes in it):
// what it quotes reaches the terminal with its control characters escaped, as
// a name's do, in the console (standard output) and in script mode (standard
// error).
TEST(ConfigAtStart, AMessageQuotingTheFileShowsItsControlCharactersEscaped)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("aging")));
    ASSERT_TRUE(writing("<Config>&a\xC2\x9B" "2J\xC2\x85X;</Config>")(folder.filePath(QLatin1String(kConfig))));
    const QByteArray lines = "[INFO] Loading Config XML file: " + QDir(folder.path()).canonicalPath().toUtf8() + "/"
                             + kConfig + "\n[Error] XML parsing failed - Line: 1, Column: 16, Error: Entity "
                             "'a\\x9B2J\\x85X' not declared.\n";
    const ProgramRun console = consoleIn(folder.path());
    EXPECT_EQ(console.exitCode, 0);
    EXPECT_TRUE(console.out.contains(lines)) << console.out.toStdString();
    const ProgramRun text = runIn(folder.path(), {"-e", "close"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, lines);
}

// A working folder whose own path is not UTF-8 (a folder copied from another
// system, named in Latin-1) is the working folder all the same: its "xml"
// folder and aging/config.xml are read, and named with that byte escaped.
TEST(WorkingFolderAtStart, APathThatIsNotUtf8HasItsDescriptionsAndConfigRead)
{
    QTemporaryDir base;
    const QByteArray work = QFile::encodeName(QDir(base.path()).canonicalPath()) + "/w\xfe";
    const QByteArray files[] = {work + "/xml/broken.xml", work + "/aging/config.xml"};
    const QByteArray folders[] = {work + "/xml", work + "/aging", work};
    // Qt's removal of the temporary folder would not see the name.
    const auto cleanup = qScopeGuard([&] {
        for (const QByteArray &file : files)
            ::unlink(file.constData());
        for (const QByteArray &folder : folders)
            ::rmdir(folder.constData());
    });
    for (auto folder = std::rbegin(folders); folder != std::rend(folders); ++folder)
        ASSERT_EQ(::mkdir(folder->constData(), 0700), 0);
    for (const QByteArray &file : files) {
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "<Device", 7), 7); // not well-formed: its warning shows it was read
        ::close(fd);
    }
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(work.constData()), 0); // the child starts in it
    ChildProcess child(qEnvironmentVariable("ZEPHLET_CLI"), {"--json", "-e", "close"});
    EXPECT_EQ(::chdir(previous), 0);
    child.closeInput();
    EXPECT_EQ(child.wait(kEndsWithinMs), 0);
    EXPECT_EQ(child.out(), kCloseRecord);
    const QByteArray shown = QFile::encodeName(QDir(base.path()).canonicalPath()) + "/w\\xFE";
    const QByteArray err = child.err();
    EXPECT_TRUE(err.startsWith(shown + "/xml/broken.xml parse failed, line: 1, col: 7, ")) << err.toStdString();
    EXPECT_TRUE(err.contains("\n[INFO] Loading Config XML file: " + shown + "/aging/config.xml\n"
                             "[Error] XML parsing failed - Line: 1, Column: 7, ")) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFileAtStart,
    ::testing::Values(
        // Opening a FIFO for reading waits for a writer: the start would never end.
        HostileFile{"a FIFO", kConfig,
                    [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
                    "[Error] Failed to load XML file: not a regular file"},
        HostileFile{"a link to a device without end", kConfig,
                    [](const QString &path) { return QFile::link(QStringLiteral("/dev/zero"), path); },
                    "[Error] Failed to load XML file: not a regular file"},
        // Something stands under the name, though no file can be read there.
        HostileFile{"a link in a loop", kConfig, [](const QString &path) { return QFile::link(path, path); },
                    "[Error] Failed to load XML file: Too many levels of symbolic links"},
        HostileFile{"a link to nothing", kConfig,
                    [](const QString &path) { return QFile::link(path + QStringLiteral(".missing"), path); },
                    "[Error] Failed to load XML file: No such file or directory"},
        HostileFile{"65 MB of elements", kConfig,
                    [](const QString &path) {
                        QFile file(path);
                        if (!file.open(QIODevice::WriteOnly) || file.write("<Config>") != 8)
                            return false;
                        const QByteArray megabyte = QByteArray("<a/>").repeated(250'000);
                        for (int i = 0; i < 65; ++i) {
                            if (file.write(megabyte) != megabyte.size())
                                return false;
                        }
                        return file.write("</Config>") == 9;
                    },
                    "[Error] Failed to load XML file: larger than 1048576 bytes"},
        HostileFile{"100,000 nested elements", kConfig,
                    writing("<Config>" + QByteArray("<a>").repeated(100'000) + QByteArray("</a>").repeated(100'000)
                            + "</Config>"),
                    "[Error] Failed to load XML file: elements nested deeper than 64 (line 1, column 200)"},
        HostileFile{"200,000 elements", kConfig,
                    writing("<Config>" + QByteArray("<a/>").repeated(200'000) + "</Config>"),
                    "[Error] Failed to load XML file: more than 50000 elements and attributes (line 1, column 200008)"},
        HostileFile{"an element with 60,000 attributes", kConfig,
                    [](const QString &path) {
                        QByteArray attributes;
                        for (int i = 0; i < 60'000; ++i)
                            attributes += " a" + QByteArray::number(i) + "=\"1\"";
                        return writing("<Config><X" + attributes + "/></Config>")(path);
                    },
                    "[Error] Failed to load XML file: an element with more than 1024 attributes (line 1, column 9)"},
        HostileFile{"20,000 write items for 253 servos", kConfig,
                    writing(R"(<Config><MultiAgingOption idCount="253"><WriteItems>)"
                            + QByteArray("<Item/>").repeated(20'000) + "</WriteItems></MultiAgingOption></Config>"),
                    "[Error] Failed to load XML file: 5060000 write values (items times idCount), more than 100000"},
        // One entity of 4,000 characters: 64 KB of references to it are 64 M
        // characters, near 1 MiB of them more than any memory.
        HostileFile{"config xml with an entity referred to 16,000 times", kConfig,
                    writing(entityBomb("Config", 16'000)),
                    "[Error] Failed to load XML file: an entity declaration (line 1, column 4034)"},
        HostileFile{"config xml of 1 MiB less an entity's worth, an entity referred to throughout", kConfig,
                    writing(entityBomb("Config", 348'000)),
                    "[Error] Failed to load XML file: an entity declaration (line 1, column 4034)"},
        HostileFile{"a description with an entity referred to 16,000 times", kDescription,
                    writing(entityBomb("Device", 16'000)), " refused: an entity declaration (line 1, column 4034)"},
        // An attribute default declared once is given to every element of its
        // name: 240 KB of them once took every start 4 s and 3.9 GB.
        HostileFile{"config xml with a default of 10,000 characters over 20,000 items", kConfig,
                    writing(attributeDefault("Config", "value1", 10'000)
                            + R"(<Config><MultiAgingOption><WriteItems>)" + QByteArray("<Item/>").repeated(20'000)
                            + "</WriteItems></MultiAgingOption></Config>"),
                    "[Error] Failed to load XML file: declarations in a document type declaration"
                    " (line 1, column 10051)"},
        HostileFile{"a description with a default name of 10,000 characters over 8000 items", kDescription,
                    writing(attributeDefault("Device", "Name", 10'000) + R"(<Device ModelNumber="61000"><ControlItems>)"
                            + QByteArray("<Item/>").repeated(8000) + "</ControlItems></Device>"),
                    " refused: declarations in a document type declaration (line 1, column 10049)"},
        // Names made of a long category name and each item's own, once stored
        // again in every item: the items past the file's build budget are not
        // made.
        HostileFile{"a category name of 100,000 characters over a run of 8192", kDescription,
                    writing(R"(<Device ModelNumber="61000"><ControlItems><Category Name=")" + QByteArray(100'000, 'N')
                            + R"("><Item Address="0" Length="1" Name="{0}" Continue="1~8192"/></Category>)"
                              "</ControlItems></Device>"),
                    ": 8192 items, only the first 8 made: more would take over 3467072 bytes, the most a file of"
                    " 100154 bytes builds",
                    true},
        HostileFile{"a run's range text of 600,000 characters before 8000 plain items", kDescription,
                    writing(R"(<Device ModelNumber="61000"><ControlItems><Category Name="C">)"
                            R"(<Item Address="0" Name="{0}" Continue="1~1~)" + QByteArray(600'000, '9')
                            + R"("/>)" + QByteArray(R"(<Item Name="x"/>)").repeated(8000)
                            + "</Category></ControlItems></Device>"),
                    ": 8001 items, only the first 10 made: more would take over 23562688 bytes, the most a file of"
                    " 728142 bytes builds",
                    true},
        // The XML reader checks each attribute of an element against all
        // before it: 74,755 of them once took a console start 30 s.
        HostileFile{"a description with an element of 70,000 attributes", kDescription,
                    [](const QString &path) {
                        QByteArray attributes;
                        for (int i = 0; i < 70'000; ++i)
                            attributes += " a" + QByteArray::number(i) + "=\"\"";
                        return writing(R"(<Device ModelNumber="61000"><ControlItems><Item)" + attributes
                                       + "/></ControlItems></Device>")(path);
                    },
                    " refused: an element with more than 256 attributes (line 1, column 43)"},
        // Read whole, as descriptions were, it would cost its size and more.
        HostileFile{"a description of 256 MiB", kDescription,
                    [](const QString &path) {
                        QFile file(path);
                        return file.open(QIODevice::WriteOnly) && file.write("<Device ModelNumber=\"5\">") > 0
                            && file.resize(256 * 1024 * 1024);
                    },
                    " refused: larger than 1048576 bytes"}),
    CaseNamedByWhat());
