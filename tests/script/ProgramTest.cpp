// Whole runs as a user starts them, without devices: the first-argument words,
// the options, the input and its limits, and closed pipes, with the real
// program; permissions and signals also with the script runner over the fake
// backend, whose device commands can be made to wait like a silent bus.

#include "licenses/LicenseTexts.h"
#include "platform/FileName.h"
#include "script/HelpTexts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Path of the program under test, read from the ZEPHLET_CLI environment variable. The build's test
// setup therefore decides which binary every run on the real program starts.
QString program()
{
    return qEnvironmentVariable("ZEPHLET_CLI");
}

// The script runner over the fake backend, named by ZEPHLET_SCRIPT_DRIVER. Tests use it where they
// must see which backend calls a run made, or must make device commands wait.
QString driver()
{
    return qEnvironmentVariable("ZEPHLET_SCRIPT_DRIVER");
}

// Builds the exact bytes the license answers must print: the license file's text, then a blank
// line, then the third-party section. If the file lacks a final newline, one is added first, so
// "abc" becomes "abc\n\nThird-party software:..." and the blank line always stands alone.
QByteArray licenseOutput()
{
    QFile file(qEnvironmentVariable("ZEPHLET_LICENSE_FILE"));
    // EXPECT rather than ASSERT because the function returns a value. A failed open leaves the
    // text empty, and every comparison against it then fails visibly.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QByteArray text = file.readAll();
    if (!text.endsWith('\n'))
        text += '\n';
    return text + "\nThird-party software:\n  Qt 6 \xE2\x80\x94 GNU Lesser General Public License v3.0\n"
                  "  Full license text: COPYING.LESSER\n";
}

// One complete run: the raw argument bytes, and the exit code, standard output and standard error
// it must produce, compared byte for byte.
struct Expected
{
    QList<QByteArray> arguments;
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// Arguments as a trace shows them: their control characters escaped, lest a
// failure's log drive the terminal it is read on.
std::string shown(const QList<QByteArray> &arguments)
{
    return platform::shownText(platform::decodeFileName(arguments.join(' '))).toStdString();
}

// Each case runs in a fresh process. The trace names the case's arguments, so a failure points at
// its own command line, and all three checks are EXPECTs so one bad case does not hide the others.
void expectRuns(const QString &path, const QList<Expected> &cases)
{
    for (const Expected &c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        const ProgramResult result = runProgram(path, c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(Program, AnswersTheFirstArgumentWordsItself)
{
    const QByteArray upgrade = "upgrade is only supported on the Linux AppImage build.\n";
    const QByteArray upgradeUsage = "Usage: zephlet-cli upgrade [--check|-c]\n";
    // In this build, upgrade answers with exit code 1 and its message on standard output for "-c",
    // "--check" and no option alike.
    expectRuns(program(), {
        {{"license"}, 0, licenseOutput(), ""},
        {{"LICENSE"}, 0, licenseOutput(), ""},
        {{"License"}, 0, licenseOutput(), ""},
        {{"license", "x"}, 2, "", "Usage: zephlet-cli license\n"},
        {{"license", ""}, 2, "", "Usage: zephlet-cli license\n"},
        {{"copyright"}, 0, copyrightText().toUtf8(), ""},
        {{"COPYRIGHT", "--json"}, 2, "", "Usage: zephlet-cli copyright\n"},
        {{"upgrade"}, 1, upgrade, ""},
        {{"UPGRADE", "--check"}, 1, upgrade, ""},
        {{"upgrade", "-c"}, 1, upgrade, ""},
        {{"upgrade", "-C"}, 2, "", upgradeUsage},
        {{"upgrade", "--CHECK"}, 2, "", upgradeUsage},
        {{"upgrade", "--check", "x"}, 2, "", upgradeUsage},
        {{"upgrade", "now"}, 2, "", upgradeUsage},
        // Everything else with arguments belongs to script mode.
        {{""}, 2, "", "[Error] Unexpected argument: \n"},
        {{"help"}, 2, "", "[Error] Unexpected argument: help\n"},
    });
}

TEST(Program, CopyrightIsSixLinesOf202Characters)
{
    const QString text = copyrightText();
    // The size counts characters of the QString, not UTF-8 bytes.
    EXPECT_EQ(text.size(), 202);
    const QStringList lines = text.split('\n');
    // Six lines each ending in a newline split into seven parts, the seventh empty; that empty
    // part proves the text ends with a newline.
    ASSERT_EQ(lines.size(), 7);
    EXPECT_TRUE(lines.at(6).isEmpty());
    EXPECT_TRUE(lines.at(2).isEmpty());
    EXPECT_EQ(lines.mid(3, 3), (QStringList{"This distribution includes Qt 6 libraries licensed under the",
                                            "GNU Lesser General Public License v3.0.",
                                            "See COPYING.LESSER for the full license text."}));
}

TEST(Program, OptionsThatAnswerAtOnce)
{
    // --json does not turn help into JSON: the text help still comes out, and its start and end
    // are checked rather than the whole text.
    const ProgramResult help = runProgram(program(), {"--help", "--json"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: zephlet-cli [options]\nQuorvex Zephlet CLI\n\nOptions:\n"));
    EXPECT_TRUE(help.out.endsWith("      Write the machine-readable script command contract.\n"));

    // -v and --version both answer at once, and --json beside them changes nothing.
    expectRuns(program(), {
        {{"--version"}, 0, "zephlet-cli 1.18.3\n", ""},
        {{"-v", "--json"}, 0, "zephlet-cli 1.18.3\n", ""},
        {{"--license"}, 0, licenseOutput(), ""},
        {{"--ai-help"}, 0, script::aiHelpText().toUtf8(), ""},
    });
}


TEST(Program, PublishesItsContractAsIndentedJson)
{
    const ProgramResult result = runProgram(program(), {"--command-schema"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.isEmpty());
    EXPECT_TRUE(result.out.startsWith("{\n    \"application\": {\n"));
    EXPECT_TRUE(result.out.endsWith("}\n"));
    // An ASSERT on the parse result stops the test before it reads fields from an empty document.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out, &error);
    // The counts below pin the contract's shape: seven top-level keys, and fixed sizes for the
    // command, exit-code and unsupported lists and for the contract object.
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    const QJsonObject schema = document.object();
    EXPECT_EQ(schema.keys().size(), 7);
    EXPECT_EQ(schema["application"]["version"].toString(), "1.18.3");
    EXPECT_EQ(schema["commands"].toArray().size(), 17);
    EXPECT_EQ(schema["exit_codes"].toArray().size(), 6);
    EXPECT_EQ(schema["unsupported"].toArray().size(), 8);
    EXPECT_EQ(schema["contract"].toObject().size(), 9);
    // The 30000 ms deadline is the same one the signal test below relies on, when it waits only 10
    // s for an interrupted command.
    EXPECT_EQ(schema["contract"]["command_deadline_ms"].toInt(), 30000);
}

TEST(Program, RefusedCommandLinesEndWithExitCodeTwo)
{
    // Both messages are built once, so the JSON and text forms of a refusal can be compared
    // against the same words.
    const QByteArray standalone =
        "--ai-help and --command-schema are standalone options and cannot be combined with other operations.";
    const QByteArray versionWithCommands =
        "-v/--version answers without running any command: it cannot be combined with --execute or --file. "
        "A command's packet trace is asked for inside the command: -e \"ping 1 -v\".";
    // Where --json comes first, a refusal is a JSON record on standard output with an empty
    // command and the code invalid_cli. Otherwise it is "[Error] " plus the message on standard
    // error. Either way the exit code is 2.
    expectRuns(program(), {
        {{"--ai-help", "--json"}, 2, "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\"" + standalone
                                         + "\"},\"success\":false}\n", ""},
        {{"--command-schema", "-e", "ping 1"}, 2, "", "[Error] " + standalone + "\n"},
        {{"-e", "ping", "1"}, 2, "", "[Error] Unexpected argument: 1\n"},
        {{"--json"}, 2,
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\"One of --execute or --file is "
         "required.\"},\"success\":false}\n", ""},
        {{"-f", "a", "--file", "b"}, 2, "", "[Error] --file may only be specified once.\n"},
        // "-v" before the commands is the version: it refuses the commands it would not run.
        {{"-v", "-e", "open /dev/ttyUSB0 1000000"}, 2, "", "[Error] " + versionWithCommands + "\n"},
        {{"--json", "-v", "-e", "open /dev/ttyUSB0 1000000"}, 2,
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\""
             + QByteArray(versionWithCommands).replace("\"", "\\\"") + "\"},\"success\":false}\n", ""},
        {{"--help", "-e", "ping 1"}, 2, "",
         "[Error] -h/--help answers without running any command: it cannot be combined with --execute or --file.\n"},
        {{"-?"}, 2, "", "[Error] Unknown option '?'.\n"},
        {{"--json", "--frob"}, 2,
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\"Unknown option 'frob'.\"},"
         "\"success\":false}\n", ""},
        // The user's words come back as a name does: a byte that is not UTF-8
        // and a control character escaped, so records stay valid UTF-8 and
        // nothing the user typed drives the terminal.
        {{"--json", "--fr\xFFob"}, 2,
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\"Unknown option 'fr\\\\xFFob'.\"},"
         "\"success\":false}\n", ""},
        {{"--fr\xC0\xAFob"}, 2, "", "[Error] Unknown option 'fr\\xC0\\xAFob'.\n"},
        {{"--fr\x1B[2J\x07\xC2\x9Bob"}, 2, "", "[Error] Unknown option 'fr\\x1B[2J\\x07\\x9Bob'.\n"},
        {{"-e", "close", "x\x1B[2J\x07\xC2\x9B"}, 2, "", "[Error] Unexpected argument: x\\x1B[2J\\x07\\x9B\n"},
    });
}

// The JSON record expected for refused input, with an empty command and the code invalid_input.
// Backslashes are doubled because a shown name carries literal escapes: "missing\xFF.txt" as shown
// text is written "missing\\xFF.txt" inside the JSON string. Quotes are not escaped, and none of
// the messages used hold one.
QByteArray inputError(const QByteArray &message)
{
    return "{\"command\":\"\",\"error\":{\"code\":\"invalid_input\",\"message\":\""
           + QByteArray(message).replace("\\", "\\\\") + "\"},\"success\":false}\n";
}

// A fixture giving each test its own temporary directory, removed with the fixture. Scripts are
// written into it as files.
class Input : public ::testing::Test
{
protected:
    QString file(const QByteArray &bytes)
    {
        // The counter numbers the files script1.txt, script2.txt and so on, so each call within
        // one test writes a new file instead of overwriting one still in use.
        const QString path = dir.filePath(QStringLiteral("script%1.txt").arg(++count));
        QFile out(path);
        // Only the open is checked; a short write would show up later as a wrong run.
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    QTemporaryDir dir;
    int count = 0;
};

TEST_F(Input, RefusedInputIsReportedBeforeAnyCommandRuns)
{
    const QByteArray notUtf8 = "Input is not valid UTF-8.";
    // Each line is 1023 comment characters plus a newline, 1024 bytes. 1024 of them make exactly 1
    // MiB, and the "x" after them is the one byte over the limit.
    const QByteArray line = QByteArray(1023, '#') + '\n';
    const QString tooBig = file(line.repeated(1024) + "x");
    // A valid first line followed by an incomplete multibyte sequence: the whole file is refused,
    // so "ping 1" never runs.
    const QString cutOff = file("ping 1\n\xE2\x82");
    const QString missing = dir.filePath("missing.txt");
    // The directory path as raw bytes, so a name can be formed that is not valid UTF-8.
    const QByteArray missingNotUtf8 = QFile::encodeName(dir.path()) + "/missing\xFF.txt";
    const QByteArray missingWithControls = QFile::encodeName(dir.path()) + "/nofile\x1B[2J\x07\xC2\x9B.txt";
    // Each case once as JSON and once as text.
    const struct
    {
        QList<QByteArray> arguments;
        QByteArray message;
    } cases[] = {
        {{"-e", "ping 1", "-e", "get 1 \xFF"}, notUtf8},
        {{"-e", "ping \xC0\xAF"}, notUtf8},
        {{"-e", "ping 1\nping 2"}, "--execute accepts exactly one command per occurrence."},
        {{"-e", QByteArray(16385, 'x')}, "Command exceeds the 16 KiB limit."},
        {{"-f", tooBig.toUtf8()}, "Input exceeds the 1 MiB limit."},
        {{"-f", cutOff.toUtf8()}, notUtf8},
        {{"-f", missing.toUtf8()}, "Cannot open " + missing.toUtf8() + ": No such file or directory"},
        // The file is named as a name is shown: its byte that is not UTF-8 and
        // its control characters escaped.
        {{"-f", missingNotUtf8},
         "Cannot open " + QFile::encodeName(dir.path()) + "/missing\\xFF.txt: No such file or directory"},
        {{"-f", missingWithControls},
         "Cannot open " + QFile::encodeName(dir.path()) + "/nofile\\x1B[2J\\x07\\x9B.txt: No such file or directory"},
        {{"-f", ""}, "Cannot open : No file name given."},
    };
    for (const auto &c : cases) {
        // The trace is cut to 80 characters because one case holds a 16385-byte argument (16 KiB
        // is 16384 bytes, so this is one over).
        SCOPED_TRACE(shown(c.arguments).substr(0, 80));
        // The same arguments with --json prepended; refusals here must not depend on where --json
        // stands relative to them.
        const ProgramResult json = runProgram(program(), QList<QByteArray>{"--json"} + c.arguments);
        EXPECT_EQ(json.exitCode, 2);
        EXPECT_EQ(json.out, inputError(c.message));
        EXPECT_TRUE(json.err.isEmpty());
        // The same input without --json must be refused with the same message on standard error,
        // and nothing on standard output.
        const ProgramResult text = runProgram(program(), c.arguments);
        EXPECT_EQ(text.exitCode, 2);
        EXPECT_TRUE(text.out.isEmpty());
        EXPECT_EQ(text.err, "[Error] " + c.message + "\n");
    }
}

// Runs the driver with a log of the backend calls; `log` gets them.
ProgramResult runDriver(const QList<QByteArray> &arguments, QStringList *log = nullptr,
                        const QList<QByteArray> &environment = {}, const QByteArray &input = {})
{
    // The log lives in a directory that exists only for this call, so it is read before returning.
    // A log that was never written leaves `log` empty rather than failing.
    QTemporaryDir dir;
    const QString logPath = dir.filePath("calls.log");
    // The log variable comes first, and the caller's environment entries are appended after it.
    const ProgramResult result =
        runProgram(driver(), arguments, input, QList<QByteArray>{"ZEPHLET_FAKE_LOG=" + logPath.toUtf8()} + environment);
    if (log) {
        QFile file(logPath);
        log->clear();
        if (file.open(QIODevice::ReadOnly))
            *log = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    return result;
}

TEST_F(Input, AcceptedInputRunsLineByLine)
{
    // Comment lines of 1024 bytes each. 1023 of them plus one 1024-byte command line ("ping 1",
    // 1017 spaces, a newline) add up to exactly 1048576 bytes. The 16 KiB case is 7 + 16376 + 1 =
    // 16384 bytes before its newline, and the quotes do not reach the logged call.
    const QByteArray comments = QByteArray(1023, '#') + '\n';
    const struct
    {
        const char *what;
        QByteArray bytes;
        QStringList calls;
    } cases[] = {
        {"exactly 1 MiB", comments.repeated(1023) + "ping 1" + QByteArray(1017, ' ') + '\n', {"ping 1"}},
        {"byte-order mark and CR LF", "\xEF\xBB\xBFping 1\r\n# ping 9\r\n\r\n  ping 2  \r\n", {"ping 1", "ping 2"}},
        {"two marks and bare CRs", "\xEF\xBB\xBF\xEF\xBB\xBFping 3\rping 4", {"ping 3", "ping 4"}},
        {"a line of 16 KiB", "get 1 \"" + QByteArray(16376, 'x') + "\"\n", {"get 1 " + QString(16376, 'x')}},
        {"nothing but comments", "# a\n\n   # b\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList log;
        const ProgramResult result = runDriver({"--json", "-f", file(c.bytes).toUtf8()}, &log);
        EXPECT_EQ(result.exitCode, 0) << result.out.left(300).toStdString();
        QStringList calls;
        // Only ping and get calls are kept, because the log also holds the backend's other calls,
        // such as its teardown.
        for (const QString &call : log)
            if (call.startsWith("ping") || call.startsWith("get"))
                calls.append(call);
        EXPECT_EQ(calls, c.calls);
        // One output line per command that ran: comments, blank lines and byte-order marks produce
        // no record.
        EXPECT_EQ(result.out.count('\n'), c.calls.size());
        // Even a run with no commands ends by destroying the backend.
        EXPECT_TRUE(log.endsWith("destroyed"));
    }
}

TEST_F(Input, AFileNameThatIsNotUtf8IsOpenedByItsBytes)
{
    // A name holding bytes that are not UTF-8. It is created with open(2) from the raw bytes
    // rather than through QFile, which would go through a decoded name; O_EXCL makes sure the file
    // is new.
    const QByteArray path = QFile::encodeName(dir.path()) + "/script\xFF\xC0\xAF.txt";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray commands = "help ping\n";
    ASSERT_EQ(::write(fd, commands.constData(), size_t(commands.size())), commands.size());
    ::close(fd);

    // The path is passed as those same bytes: the run succeeds only if the program opens the file
    // by its bytes and not by a decoded form.
    const ProgramResult result = runProgram(program(), {"--json", "-f", path});
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    EXPECT_TRUE(result.out.startsWith("{\"command\":\"help\",\"data\":")) << result.out.toStdString();
    EXPECT_TRUE(result.err.isEmpty());
}

TEST_F(Input, APortNameHoldingANulByteIsRefusedBeforeTheBackend)
{
    QStringList log;
    // The length is given explicitly so the literal's embedded NUL and the bytes after it stay in
    // the array; a plain char pointer would end at the NUL.
    const ProgramResult result = runDriver({"--json", "-f", file(QByteArray("open /dev/null\0x 57600\n", 24)).toUtf8()}, &log);
    EXPECT_EQ(result.exitCode, 2);
    const QJsonObject error = QJsonDocument::fromJson(result.out).object()["error"].toObject();
    EXPECT_EQ(error["code"].toString(), "invalid_argument");
    EXPECT_TRUE(error["message"].toString().startsWith("Port name must not contain a NUL byte.\n"));
    EXPECT_TRUE(result.err.isEmpty());
    // No open call at all may reach the backend: the port name is refused while the arguments are
    // checked.
    for (const QString &call : log)
        EXPECT_FALSE(call.startsWith("open")) << call.toStdString();
}

// The same limits as the driver test above, checked with the real program. Help commands need no
// device, so each record is reduced to "<command> <success>".
TEST_F(Input, TheProgramRunsAcceptedInputLineByLine)
{
    const QByteArray comments = QByteArray(1023, '#') + '\n';
    const struct
    {
        const char *what;
        QByteArray bytes;
        int exitCode;
        QByteArrayList records; // "<command> <success>" per JSON record
    } cases[] = {
        {"exactly 1 MiB", comments.repeated(1023) + "help ping" + QByteArray(1014, ' ') + '\n', 0, {"help true"}},
        {"byte-order mark and CR LF", "\xEF\xBB\xBFhelp ping\r\n# help x\r\n\r\n  help scan  \r\n", 0,
         {"help true", "help true"}},
        {"two marks and bare CRs", "\xEF\xBB\xBF\xEF\xBB\xBFhelp get\rhelp set", 0, {"help true", "help true"}},
        // Accepted as input; the topic is then unknown.
        {"a line of 16 KiB", "help \"" + QByteArray(16377, 'x') + "\"\n", 2, {"help false"}},
        {"nothing but comments", "# a\n\n   # b\n", 0, {}},
    };
    // A 16384-byte line (6 + 16377 + 1) is accepted as input; only its unknown topic fails, giving
    // exit code 2 and one failed record.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramResult result = runProgram(program(), {"--json", "-f", file(c.bytes).toUtf8()});
        EXPECT_EQ(result.exitCode, c.exitCode);
        QByteArrayList records;
        for (const QByteArray &line : result.out.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            records.append(record["command"].toString().toUtf8() + (record["success"].toBool() ? " true" : " false"));
        }
        EXPECT_EQ(records, c.records);
        EXPECT_TRUE(result.err.isEmpty());
    }
}

// A line that starts with "#" is a comment; a "#" after a command is one more
// argument, and the refusal says so.
TEST_F(Input, ACommentTakesAWholeLine)
{
    // The first line is a comment, the help record succeeds, and the ping line carries a "#" after
    // its command.
    const ProgramResult result =
        runProgram(program(), {"--json", "-f", file("# the first servo\nhelp ping\nping 1   # the servo\n").toUtf8()});
    EXPECT_EQ(result.exitCode, 2);
    // Two records, each ending in a newline, split into three parts, the last of them empty.
    const QByteArrayList lines = result.out.split('\n');
    ASSERT_EQ(lines.size(), 3) << result.out.toStdString();
    EXPECT_TRUE(lines.at(0).startsWith("{\"command\":\"help\",\"data\":")) << lines.at(0).toStdString();
    EXPECT_EQ(lines.at(1), "{\"command\":\"ping\",\"error\":{\"code\":\"invalid_argument\",\"message\":\"\\\"#\\\" "
                           "starts a comment only at the start of a line: after a command it is one more argument.\\n"
                           "Usage: ping <id> [-v|--verbose]\"},\"success\":false}");
    EXPECT_TRUE(result.err.isEmpty());
}

// set needs --allow-write. reset, reboot and clear need --allow-destructive, which also covers
// set. A refusal exits with 3 before anything reaches the backend.
TEST(Permissions, NothingReachesTheDeviceWithoutItsFlag)
{
    const struct
    {
        QList<QByteArray> arguments;
        int exitCode;
        QByteArray err;
        QString call; // empty: the command must not reach the backend
    } cases[] = {
        {{"-e", "set 1 LED 1"}, 3, "[Error] set requires --allow-write.\n", {}},
        {{"-e", "reset 1", "--allow-write"}, 3, "[Error] reset requires --allow-destructive.\n", {}},
        {{"-e", "reboot 1"}, 3, "[Error] reboot requires --allow-destructive.\n", {}},
        {{"-e", "clear 1 2", "--allow-write"}, 3, "[Error] clear requires --allow-destructive.\n", {}},
        {{"-e", "set 1 LED 1", "--allow-write"}, 0, "", "set 1 LED 1"},
        {{"-e", "set 1 LED 1", "--allow-destructive"}, 0, "", "set 1 LED 1"},
        {{"-e", "clear 1 10", "--allow-destructive"}, 0, "", "clear 1 10"},
        {{"-e", "reset 1", "--allow-destructive"}, 0, "", "reset 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QStringList log;
        const ProgramResult result = runDriver(c.arguments, &log);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        // The trailing space in the pattern matches only commands as logged, not other backend
        // calls that merely start with those letters.
        QStringList deviceCalls = log.filter(QRegularExpression("^(set|reset|reboot|clear) "));
        EXPECT_EQ(deviceCalls, c.call.isEmpty() ? QStringList() : QStringList{c.call});
    }
}

// Writes `lines` into the FIFO at `path` slowly: the reader sees nothing for a
// while, then the lines one by one. Gives up when no reader comes.
void slowWriter(const QString &path, const QByteArray &lines)
{
    // A non-blocking open for writing on a FIFO fails with ENXIO until some process opens it for
    // reading. The loop polls every 5 ms, up to about 10 s.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            QThread::msleep(5); // ENXIO: no reader yet
    }
    // An ASSERT in a void function returns from this function only; the caller's later checks
    // still run.
    ASSERT_GE(fd, 0) << "the program never opened the FIFO";
    // The pause makes the reader wait on an open but silent pipe before the first line arrives.
    QThread::msleep(300);
    for (const QByteArray &line : lines.split('\n')) {
        const QByteArray bytes = line + '\n';
        // A short or failed write means the reader has gone, so writing stops.
        if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            break; // the reader is gone
        QThread::msleep(100);
    }
    ::close(fd);
}

// Input that arrives with pauses is still read to its end; the run finishes only once the writer
// closes.
TEST(PipedInput, IsReadUntilTheWriterCloses)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("commands");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    ChildProcess child(program(), {"-f", fifo.toUtf8()});
    // slowWriter blocks until it has written every line and closed the FIFO, so the child sees end
    // of input after it.
    slowWriter(fifo, "help ping\nhelp scan");
    EXPECT_EQ(child.wait(), 0) << child.err().toStdString();
    EXPECT_EQ(child.out(), "Ping one device.\nUsage: ping <id> [-v|--verbose]\n"
                           "Scan for devices.\nUsage: scan [start-end] [-v|--verbose]\n");

    // /dev/stdin as the file name: the commands come from the child's standard input, and
    // closeInput gives the end of input.
    ChildProcess fromStdin(program(), {"--json", "-f", "/dev/stdin"});
    QThread::msleep(300);
    fromStdin.write("help ping\n");
    QThread::msleep(100);
    fromStdin.write("help get\n");
    fromStdin.closeInput();
    EXPECT_EQ(fromStdin.wait(), 0) << fromStdin.err().toStdString();
    // One JSON record per command; the check on "get" shows the line written second was read too.
    EXPECT_EQ(fromStdin.out().count('\n'), 2);
    EXPECT_TRUE(fromStdin.out().contains("\"topic\":\"get\"")) << fromStdin.out().toStdString();
}

// Polls the call log every 5 ms, for up to about 10 s, until one whole line equals `call`. It
// returns an int so the caller can ASSERT on it.
int waitForCall(const QString &logPath, const QString &call)
{
    for (int i = 0; i < 2000; ++i) {
        QFile file(logPath);
        // The log is reopened on each try because the child is still appending to it.
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).split('\n').contains(call))
            return 0;
        QThread::msleep(5);
    }
    return -1;
}

TEST(Signals, InterruptAndBreakEndARunningCommandWith130)
{
    // SIGINT and SIGQUIT must behave alike once a command is running.
    for (const int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        QTemporaryDir dir;
        const QString logPath = dir.filePath("calls.log");
        ChildProcess child(driver(), {"--json", "-e", "ping 1", "-e", "scan", "-e", "ping 2"},
                           {"ZEPHLET_FAKE_LOG=" + logPath.toUtf8(), "ZEPHLET_FAKE_WAIT=1"});
        // ping 1 waits like a silent device until the signal comes.
        ASSERT_EQ(waitForCall(logPath, "ping 1"), 0);
        // The signal is sent only after the fake logged "ping 1", so it arrives while that command
        // waits.
        child.signal(signal);
        // Well inside the 30 s deadline: only the signal can have ended it.
        EXPECT_EQ(child.wait(10000), 130);
        // Exit code 130 with no terminating signal: the program caught the signal and ended
        // normally.
        EXPECT_EQ(child.termSignal(), 0);
        EXPECT_EQ(child.out(), "{\"command\":\"ping\",\"error\":{\"code\":\"interrupted\",\"message\":"
                               "\"Interrupted by user.\"},\"success\":false}\n");
        QFile file(logPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList calls = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // The scan call as the fake logs it must be absent: no command after the interrupted one
        // starts.
        EXPECT_FALSE(calls.contains("scan 0 252 all"));
        // After the interrupt, the port is still closed and the command ended before the backend
        // is destroyed.
        EXPECT_EQ(calls.mid(calls.size() - 3), (QStringList{"close", "endCommand", "destroyed"}));
    }
}

TEST(Deadline, ACommandThatOutlivesItEndsTheRunWith124)
{
    QStringList calls;
    // ZEPHLET_DEADLINE_MS shortens the deadline to 500 ms; ZEPHLET_FAKE_WAIT makes "ping 1" wait
    // past it.
    const ProgramResult result = runDriver({"--json", "-e", "ping 1", "-e", "ping 2"}, &calls,
                                           {"ZEPHLET_FAKE_WAIT=1", "ZEPHLET_DEADLINE_MS=500"});
    // 124 marks a deadline exceeded, unlike 130 for a signal and 1 for lost output.
    EXPECT_EQ(result.exitCode, 124);
    EXPECT_EQ(result.out, R"({"command":"ping","error":{"code":"command_timeout","message":)"
                          R"("Command exceeded its deadline."},"success":false})" "\n");
    EXPECT_FALSE(calls.contains("ping 2"));
    EXPECT_EQ(calls.mid(calls.size() - 3), (QStringList{"close", "endCommand", "destroyed"}));
}

TEST(Signals, KeepTheirDefaultActionBeforeTheCommandsRun)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("commands");
    // A single FIFO serves both signals, since each child opens it anew.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    for (const int signal : {SIGINT, SIGQUIT}) {
        ChildProcess child(driver(), {"-f", fifo.toUtf8()});
        // Once our end opens, the program is reading its input, which never ends.
        int writer = -1;
        // Our writing end opens only after the child has opened the FIFO for reading. Holding it
        // open means the input never ends, so the child is still reading when the signal comes.
        for (int i = 0; i < 2000 && writer < 0; ++i) {
            writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0)
                QThread::msleep(5);
        }
        ASSERT_GE(writer, 0);
        // A short pause so the child is inside its read when the signal arrives.
        QThread::msleep(50);
        child.signal(signal);
        // The exit status is not checked: termSignal below tells whether the signal's default
        // action ended the child.
        child.wait(10000);
        ::close(writer);
        // The child was killed by the signal itself, not by an exit it chose.
        EXPECT_EQ(child.termSignal(), signal);
    }
}

// Output that does not reach standard output is never a success: the answers
// given at once, the first-argument words and the records alike end with exit
// code 1 and the system's reason on standard error.
TEST(LostOutput, IsAFailureWithTheSystemsReason)
{
    // The runs cover the options answered at once, the first-argument words, JSON and text
    // records, and a JSON refusal.
    const QList<QByteArray> runs[] = {
        {"--command-schema"}, {"--version"}, {"license"}, {"copyright"}, {"upgrade"},
        {"--json", "-e", "help"}, {"-e", "help"}, {"--json", "--no-such-option"},
    };
    // kLosingOutputs comes from the test support code; each entry gives a description, the output
    // to hand the child and the reason it should report.
    for (const LosingOutput &lost : kLosingOutputs) {
        for (const QList<QByteArray> &arguments : runs) {
            SCOPED_TRACE(std::string(lost.what) + ": " + arguments.join(' ').toStdString());
            ChildProcess child(program(), arguments, {}, lost.output);
            // Standard input is closed so no run can wait on it.
            child.closeInput();
            EXPECT_EQ(child.wait(), 1);
            EXPECT_EQ(child.err(), "zephlet-cli: write error: " + lost.reason + "\n");
        }
    }
}

// A run whose record cannot be written stops there: the commands after it
// never reach the backend, and the run still closes it.
TEST(LostOutput, NoCommandRunsAfterTheRecordThatWasLost)
{
    for (const LosingOutput &lost : kLosingOutputs) {
        for (const bool json : {true, false}) {
            SCOPED_TRACE(std::string(lost.what) + (json ? ", JSON" : ", text"));
            QTemporaryDir dir;
            const QString logPath = dir.filePath("calls.log");
            // Three commands, so the check can show the run stopped after the first, whose record
            // was lost.
            QList<QByteArray> arguments{"-e", "ping 1", "-e", "ping 2", "-e", "ping 3"};
            if (json)
                arguments.prepend("--json");
            // The same losing output is given to the driver, whose log shows which commands
            // reached the backend.
            ChildProcess child(driver(), arguments, {"ZEPHLET_FAKE_LOG=" + logPath.toUtf8()}, lost.output);
            child.closeInput();
            EXPECT_EQ(child.wait(), 1);
            EXPECT_EQ(child.err(), "zephlet-cli: write error: " + lost.reason + "\n");
            QFile file(logPath);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QStringList calls = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
            // The first command ran; only its record was lost.
            EXPECT_TRUE(calls.contains("ping 1"));
            EXPECT_FALSE(calls.contains("ping 2"));
            // Even a run ended by lost output closes the port, ends the command and destroys the
            // backend.
            EXPECT_EQ(calls.mid(calls.size() - 3), (QStringList{"close", "endCommand", "destroyed"}));
        }
    }
}

// A reader that goes away while the run writes (more than a pipe holds) ends
// it with the broken pipe as its reason, not with the broken-pipe signal,
// and before the command after the records it was sent. The exit code alone
// cannot tell that command did not run (a lost record makes any run end with
// 1): the runner over the fake backend tells it by the calls it logs.
TEST(LostOutput, AReaderThatWentAwayEndsTheRun)
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath("calls.log");
    QList<QByteArray> arguments{"--json"};
    // 200 help records are more than a pipe holds, so the writes block and then fail once the
    // reader goes away, before "ping 1" is reached.
    for (int i = 0; i < 200; ++i)
        arguments << "-e" << "help";
    arguments << "-e" << "ping 1";
    // Both binaries must end alike, with exit code 1, no terminating signal and the broken pipe
    // named on standard error.
    for (const QString &binary : {program(), driver()}) {
        SCOPED_TRACE(binary.toStdString());
        ChildProcess run(binary, arguments, {"ZEPHLET_FAKE_LOG=" + logPath.toUtf8()});
        // Closing our reading end right away makes the child's next write that cannot be buffered
        // fail with a broken pipe.
        run.closeOutput();
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.termSignal(), 0);
        EXPECT_EQ(run.err(), "zephlet-cli: write error: Broken pipe\n");
    }
    // The log is read once, after both runs.
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList calls = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_FALSE(calls.contains("ping 1"));
    EXPECT_EQ(calls.mid(calls.size() - 3), (QStringList{"close", "endCommand", "destroyed"}));
}

} // namespace
