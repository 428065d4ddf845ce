// The script-mode command line: answers given at once, errors, and the
// settings of a run.

#include "script/ScriptOptions.h"
#include "tests/support/QtPrinters.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using script::ScriptOptions;

namespace {

ScriptOptions parse(const QStringList &arguments)
{
    // The version is set before every parse, so any version text comes out as "zephlet-cli 1.18.3"
    // (checked exactly below) whatever the path given as the first element.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3"));
    // The path is put where a program's own name would be, so each case lists only its options.
    return script::parseOptions(QStringList{QStringLiteral("/usr/bin/some-name")} + arguments);
}

// Expected for any mix with --ai-help or --command-schema: ordinary options, the other of the
// pair, --help, or a stray positional.
const QString kStandalone = QStringLiteral(
    "--ai-help and --command-schema are standalone options and cannot be combined with other operations.");
// An option that answers at once beside commands would end the run with exit
// code 0 and none of them run.
QString answersAlone(const char *option)
{
    // %1 is the option's spelling. For example, answersAlone("--license") gives "--license answers
    // without running any command: …".
    return QStringLiteral("%1 answers without running any command: it cannot be combined with --execute or --file.")
        .arg(QLatin1String(option));
}
// -v gets an extra hint because inside a command string the same flag asks for a packet trace.
const QString kVersionWithCommands =
    answersAlone("-v/--version")
    + QStringLiteral(" A command's packet trace is asked for inside the command: -e \"ping 1 -v\".");

TEST(ScriptOptions, RefusedCommandLinesNameTheReason)
{
    const struct
    {
        QStringList arguments;
        // Cases with no expected text are "-?", an unknown option and -e without a value. For
        // these, only a non-empty errorText is required.
        QString error; // empty: only "not valid" is checked (the parser's own words)
    } cases[] = {
        {{"--ai-help", "--json"}, kStandalone},
        {{"--command-schema", "-e", "ping 1"}, kStandalone},
        {{"--ai-help", "--command-schema"}, kStandalone},
        {{"--ai-help", "stray"}, kStandalone},
        {{"--command-schema", "--help"}, kStandalone},
        {{"-e", "ping", "1"}, "Unexpected argument: 1"},
        {{"-f", "a", "-f", "b"}, "--file may only be specified once."},
        {{"-e", "ping 1", "--file", "a"}, "--execute and --file are mutually exclusive."},
        {{"--json"}, "One of --execute or --file is required."},
        {{"--allow-write"}, "One of --execute or --file is required."},
        {{"-v", "-e", "open /dev/ttyUSB0 1000000"}, kVersionWithCommands},
        {{"--version", "--file", "x"}, kVersionWithCommands},
        {{"-e", "ping 1", "--json", "-v"}, kVersionWithCommands},
        {{"-ve", "ping 1"}, kVersionWithCommands},
        {{"--help", "-e", "ping 1"}, answersAlone("-h/--help")},
        {{"-h", "-f", "x"}, answersAlone("-h/--help")},
        {{"--license", "-e", ""}, answersAlone("--license")},
        {{""}, "Unexpected argument: "},
        {{"-?"}, {}},
        {{"--nope", "-e", "ping 1"}, {}},
        {{"-e"}, {}},
    };
    // Every refusal must look the same to the caller: not valid, no immediate exit, exit code 2.
    // The table above shows more: an unsplit command ("ping" "1") leaves "1" as a positional, an
    // empty argument gives a message ending in ": ", combined "-ve" still counts as -v, and an
    // empty -e still counts as --execute.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ScriptOptions options = parse(c.arguments);
        EXPECT_FALSE(options.valid);
        EXPECT_FALSE(options.exitNow);
        EXPECT_EQ(options.exitCode, 2);
        if (c.error.isEmpty())
            EXPECT_FALSE(options.errorText.isEmpty());
        else
            EXPECT_EQ(options.errorText, c.error);
    }
}

// With no command given, --help or --version beside --allow-write, --allow-destructive or --json
// succeeds, though those flags alone are refused for lacking --execute or --file.
TEST(ScriptOptions, AnswersGivenAtOnceWinOverTheInputRulesWhenNoCommandIsGiven)
{
    const struct
    {
        QStringList arguments;
        QString startsWith;
    } cases[] = {
        {{"--help", "--allow-write"}, "Usage: zephlet-cli [options]\nQuorvex Zephlet CLI\n"},
        {{"-h"}, "Usage: zephlet-cli [options]\n"},
        {{"--version", "--allow-destructive"}, "zephlet-cli 1.18.3\n"},
        {{"-v", "--json"}, "zephlet-cli 1.18.3\n"},
        {{"--ai-help"}, "Quorvex Zephlet CLI - AI Agent Help\n"},
        {{"--command-schema"}, "{\n"},
        {{"--license"}, "MIT License"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ScriptOptions options = parse(c.arguments);
        EXPECT_TRUE(options.valid);
        EXPECT_TRUE(options.exitNow);
        EXPECT_FALSE(options.textToStderr);
        EXPECT_EQ(options.exitCode, 0);
        // On failure, the first 80 characters show what was printed instead.
        EXPECT_TRUE(options.outputText.startsWith(c.startsWith)) << options.outputText.left(80).toStdString();
        EXPECT_TRUE(options.outputText.endsWith('\n'));
    }
    // The prefix checks above allow trailing text, so the whole version output is compared once
    // exactly.
    EXPECT_EQ(parse({"--version"}).outputText, QStringLiteral("zephlet-cli 1.18.3\n"));
}

TEST(ScriptOptions, HelpListsTheOptionsInOrderAndEndsWithTheInvocationBlock)
{
    const QString help = parse({"--help"}).outputText;
    const QStringList order{"-h, --help", "-v, --version", "--license", "--ai-help", "--command-schema",
                            "-e, --execute <command>", "-f, --file <path>", "--json", "--allow-write",
                            "--allow-destructive"};
    // Each search starts where the previous option was found and must land strictly later. If
    // "--json" came before "-f, --file <path>", the search would find nothing (-1) and fail. For
    // the first option, at = 0 only requires that it isn't at the very start.
    qsizetype at = 0;
    for (const QString &option : order) {
        const qsizetype found = help.indexOf(option, at);
        EXPECT_GT(found, at) << option.toStdString();
        at = found;
    }
    const QString invocation = QStringLiteral(
        "\nInvocation:\n"
        "  zephlet-cli\n"
        "      Start the interactive REPL.\n"
        "  zephlet-cli -e \"<command>\" [-e \"<command>\" ...]\n"
        "      Execute one or more commands in order.\n"
        "  zephlet-cli -f <path>\n"
        "      Execute commands from a UTF-8 file.\n"
        "  zephlet-cli --ai-help\n"
        "      Display AI agent safety and execution guidance.\n"
        "  zephlet-cli --command-schema\n"
        "      Write the machine-readable script command contract.\n");
    // The block must be the very last text of the help, not just somewhere in it.
    EXPECT_TRUE(help.endsWith(invocation));
    EXPECT_TRUE(help.contains(QStringLiteral("Execute one command. May be repeated.")));
    EXPECT_TRUE(help.contains(QStringLiteral("Allow reset, reboot, and device clear commands.")));
}

// The cases cover several points. "--execute=" and "-e" feed one list in order, keeping an empty
// command. "--file=" keeps a path with a space whole. --allow-destructive alone also turns on
// allowWrite.
TEST(ScriptOptions, RunSettingsCarryTheInputAndThePermissions)
{
    const struct
    {
        QStringList arguments;
        bool readFile;
        QStringList commands;
        QString file;
        bool json;
        bool write;
        bool destructive;
    } cases[] = {
        {{"-e", "ping 1", "--execute=get 1 LED", "-e", ""}, false, {"ping 1", "get 1 LED", ""}, {}, false, false, false},
        {{"-f", "run.txt", "--json"}, true, {}, "run.txt", true, false, false},
        {{"--allow-write", "-e", "x"}, false, {"x"}, {}, false, true, false},
        {{"--allow-destructive", "-e", "x"}, false, {"x"}, {}, false, true, true},
        {{"--file=a b.txt", "--allow-write", "--allow-destructive"}, true, {}, "a b.txt", false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ScriptOptions options = parse(c.arguments);
        // ASSERT stops a case that was refused, showing why, before comparing its settings.
        ASSERT_TRUE(options.valid) << options.errorText.toStdString();
        EXPECT_FALSE(options.exitNow);
        EXPECT_EQ(options.exitCode, 0);
        EXPECT_EQ(options.readFile, c.readFile);
        EXPECT_EQ(options.commands, c.commands);
        EXPECT_EQ(options.filePath, c.file);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.allowWrite, c.write);
        EXPECT_EQ(options.allowDestructive, c.destructive);
    }
}

} // namespace
