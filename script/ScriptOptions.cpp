/*
 * Defines the command-line options and turns an argument list into a ScriptOptions that either
 * carries an error, an answer to print at once with its exit code, or a run configuration with the
 * commands or file to execute. parseOptions judges the options in a fixed order: --ai-help and
 * --command-schema must stand alone; then help, version and license answer without running
 * anything and refuse to sit beside commands. Only after that are the --execute/--file rules
 * checked. configureOptions must be applied to a parser before parseOptions can query the option
 * names.
 */
#include "script/ScriptOptions.h"

#include "licenses/LicenseTexts.h"
#include "platform/FileName.h"
#include "script/CommandSchema.h"
#include "script/HelpTexts.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace script {

namespace {

// Option names without dashes, shared by configureOptions and the isSet queries so the two always
// agree.
const QString kHelp = QStringLiteral("help");
const QString kLicense = QStringLiteral("license");
const QString kAiHelp = QStringLiteral("ai-help");
const QString kCommandSchema = QStringLiteral("command-schema");
const QString kExecute = QStringLiteral("execute");
const QString kFile = QStringLiteral("file");
const QString kJson = QStringLiteral("json");
const QString kAllowWrite = QStringLiteral("allow-write");
const QString kAllowDestructive = QStringLiteral("allow-destructive");

// Appended to the generated help: how the program is started.
QString invocationText()
{
    return QStringLiteral("\n"
                          "Invocation:\n"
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
}

QString helpOutput(const QCommandLineParser &parser)
{
    // Only the parser's first line, up to but not including its newline, is replaced by the
    // program's own usage line.
    QString text = parser.helpText();
    const qsizetype firstBreak = text.indexOf(QLatin1Char('\n'));
    if (firstBreak >= 0)
        text.replace(0, firstBreak, QStringLiteral("Usage: zephlet-cli [options]"));
    return text + invocationText();
}

QString schemaOutput()
{
    // The schema carries the application version and is written as indented JSON.
    const QJsonDocument document(commandSchema(QCoreApplication::applicationVersion()));
    QString text = QString::fromUtf8(document.toJson(QJsonDocument::Indented));
    // A trailing newline is guaranteed so the output ends cleanly on a terminal or in a file.
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    return text;
}

ScriptOptions answer(int exitCode, const QString &text, bool toStderr = false)
{
    // exitNow tells the runner to print outputText and exit with exitCode without building a
    // backend.
    ScriptOptions options;
    options.valid = true;
    options.exitNow = true;
    options.exitCode = exitCode;
    options.outputText = text;
    options.textToStderr = toStderr;
    return options;
}

// The text may quote the user's words (an unknown option, an unexpected
// argument): their control characters are shown escaped, as every name is.
ScriptOptions error(const QString &text)
{
    ScriptOptions options;
    // The whole message passes through shownText, including the fixed wording around the user's
    // words. The other fields are left as a default ScriptOptions has them.
    options.errorText = platform::shownText(text);
    return options;
}

// An option answered at once runs no command: beside commands it would end
// the run with its answer and exit code 0 as if they had run.
ScriptOptions answersAlone(const QString &option, const QString &hint = {})
{
    // The hint is appended right after the period, so it must begin with its own space.
    return error(QStringLiteral("%1 answers without running any command: it cannot be combined with --execute or "
                                "--file.%2")
                     .arg(option, hint));
}

} // namespace

void configureOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Quorvex Zephlet CLI"));
    parser.addOption(QCommandLineOption({QStringLiteral("h"), kHelp},
                                        QStringLiteral("Displays help on command-line options.")));
    // Qt's version option registers both "-v" and "--version", which is why a "-v" before the
    // commands asks for the version.
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(kLicense, QStringLiteral("Displays software license information.")));
    parser.addOption(QCommandLineOption(kAiHelp, QStringLiteral("Displays operational guidance for AI agents.")));
    parser.addOption(QCommandLineOption(kCommandSchema, QStringLiteral("Writes the script command contract as JSON.")));
    parser.addOption(QCommandLineOption({QStringLiteral("e"), kExecute},
                                        QStringLiteral("Execute one command. May be repeated."),
                                        QStringLiteral("command")));
    parser.addOption(QCommandLineOption({QStringLiteral("f"), kFile},
                                        QStringLiteral("Execute commands from a UTF-8 file."), QStringLiteral("path")));
    parser.addOption(QCommandLineOption(kJson, QStringLiteral("Write one JSON object per command.")));
    parser.addOption(QCommandLineOption(kAllowWrite, QStringLiteral("Allow set commands.")));
    parser.addOption(
        QCommandLineOption(kAllowDestructive, QStringLiteral("Allow reset, reboot, and device clear commands.")));
}

ScriptOptions parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    configureOptions(parser);
    // Unknown options or a missing option value end here with the parser's message.
    if (!parser.parse(arguments))
        return error(parser.errorText());

    const bool aiHelp = parser.isSet(kAiHelp);
    const bool schema = parser.isSet(kCommandSchema);
    const bool help = parser.isSet(kHelp);
    const bool version = parser.isSet(QStringLiteral("version"));
    const bool license = parser.isSet(kLicense);
    const QStringList executeValues = parser.values(kExecute);
    const QStringList fileValues = parser.values(kFile);
    const QStringList positional = parser.positionalArguments();

    if (aiHelp || schema) {
        // Anything else on the line counts against the standalone options, even --json, the allow
        // flags, a positional word, or the two of them together.
        const bool others = (aiHelp && schema) || help || version || license || parser.isSet(kExecute)
                            || parser.isSet(kFile) || parser.isSet(kJson) || parser.isSet(kAllowWrite)
                            || parser.isSet(kAllowDestructive) || !positional.isEmpty();
        if (others)
            return error(QStringLiteral("--ai-help and --command-schema are standalone options and cannot be "
                                        "combined with other operations."));
        return answer(0, aiHelp ? aiHelpText() : schemaOutput());
    }
    // Checked for each of the options answered at once, which are tested in the order help,
    // version, license.
    const bool commands = !executeValues.isEmpty() || !fileValues.isEmpty();
    if (help) {
        if (commands)
            return answersAlone(QStringLiteral("-h/--help"));
        return answer(0, helpOutput(parser));
    }
    if (version) {
        // "-v" inside a command asks for its packet trace; before the commands it is this option.
        if (commands)
            return answersAlone(QStringLiteral("-v/--version"),
                                QStringLiteral(" A command's packet trace is asked for inside the command: "
                                               "-e \"ping 1 -v\"."));
        return answer(0, QStringLiteral("zephlet-cli %1\n").arg(QCoreApplication::applicationVersion()));
    }
    if (license) {
        if (commands)
            return answersAlone(QStringLiteral("--license"));
        QString loadError;
        const QString text = loadLicenseText(&loadError);
        // A license that cannot be loaded is an answer with exit code 1 on standard error, not a
        // parse error.
        if (!loadError.isEmpty())
            return answer(1, loadError + QLatin1Char('\n'), true);
        return answer(0, text);
    }
    // Positional words are reported only after the answering options had their chance.
    if (!positional.isEmpty())
        return error(QStringLiteral("Unexpected argument: %1").arg(positional.constFirst()));
    // Together with the check below, this leaves either one or more -e values or exactly one -f.
    if (!fileValues.isEmpty() && !executeValues.isEmpty())
        return error(QStringLiteral("--execute and --file are mutually exclusive."));
    if (fileValues.size() >= 2)
        return error(QStringLiteral("--file may only be specified once."));
    // A bare --json or allow flag with nothing to run ends here.
    if (fileValues.isEmpty() && executeValues.isEmpty())
        return error(QStringLiteral("One of --execute or --file is required."));

    ScriptOptions options;
    options.valid = true;
    options.exitCode = 0;
    options.commands = executeValues;
    // value(0) yields an empty path when -f was not given.
    options.filePath = fileValues.value(0);
    // True exactly when the commands come from the single --file.
    options.readFile = executeValues.isEmpty();
    options.json = parser.isSet(kJson);
    options.allowDestructive = parser.isSet(kAllowDestructive);
    // --allow-destructive implies write permission as well.
    options.allowWrite = parser.isSet(kAllowWrite) || options.allowDestructive;
    return options;
}

} // namespace script
