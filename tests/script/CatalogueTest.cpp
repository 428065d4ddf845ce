// The command catalogue and what is published from it: the contract document,
// the usage and help texts, and the guidance text.

#include "script/CommandCatalogue.h"
#include "script/CommandSchema.h"
#include "script/HelpTexts.h"
#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// Names of the catalogue's commands, in catalogue order, whose first form passes `test`. Each
// command has one form, as the next test checks, so the first form stands for the whole command.
QStringList namesWhere(const std::function<bool(const script::CommandForm &)> &test)
{
    QStringList names;
    for (const script::Command &command : script::commands())
        if (test(command.forms.constFirst()))
            names.append(command.name);
    return names;
}

// The names are compared as an ordered list, so a reordered catalogue fails here, as does an added
// or dropped command.
TEST(Catalogue, HoldsSeventeenCommandsWithOneFormEach)
{
    EXPECT_EQ(script::commandNames(),
              (QStringList{"port", "open", "close", "protocol", "timeout", "scan", "ping", "get", "set", "table",
                           "status", "reset", "reboot", "clear", "help", "license", "copyright"}));
    // One form per command is what namesWhere and the guide table below rely on when they read
    // forms.constFirst().
    for (const script::Command &command : script::commands())
        EXPECT_EQ(command.forms.size(), 1) << command.name.toStdString();

    // Each list is exact and ordered, so a command that gains or loses options, a permission, a
    // risk class or the need for an open port must be changed here too.
    EXPECT_EQ(namesWhere([](const auto &form) { return !form.options.isEmpty(); }),
              (QStringList{"scan", "ping", "get", "set", "table", "reset", "reboot", "clear"}));
    // Only set needs write permission; reset, reboot and clear need destructive, which the
    // contract document below says includes write.
    EXPECT_EQ(namesWhere([](const auto &form) { return form.permission == "write"; }), QStringList{"set"});
    EXPECT_EQ(namesWhere([](const auto &form) { return form.permission == "destructive"; }),
              (QStringList{"reset", "reboot", "clear"}));
    EXPECT_EQ(namesWhere([](const auto &form) { return form.risk == "session"; }),
              (QStringList{"open", "close", "protocol", "timeout"}));
    EXPECT_EQ(namesWhere([](const auto &form) { return form.requires_open_port; }),
              (QStringList{"scan", "ping", "get", "set", "table", "status", "reset", "reboot", "clear"}));
}

// findCommand folds case but does not trim, so "scan " is unknown. Commands refused as unsupported
// in script mode, such as update or exit, get nullptr like any unknown word.
TEST(Catalogue, FindsCommandsWithoutRegardToCaseAndNothingElse)
{
    for (const char *name : {"scan", "Scan", "SCAN"}) {
        // ASSERT rather than EXPECT, since the next line dereferences the result.
        ASSERT_NE(script::findCommand(name), nullptr);
        EXPECT_EQ(script::findCommand(name)->name, QStringLiteral("scan")) << name;
    }
    for (const char *name : {"scan ", "", "update", "exit", "server", "test", "aging", "upgrade"})
        EXPECT_EQ(script::findCommand(name), nullptr) << name;
}

TEST(ContractDocument, HasThePublishedShape)
{
    // The version passed in goes straight into application.version, as the "9.9" call checks.
    const QJsonObject schema = script::commandSchema(QStringLiteral("1.18.3"));
    // QJsonObject::keys() comes back sorted, so this compares the exact set of top-level keys, no
    // more and no fewer.
    EXPECT_EQ(schema.keys(), (QStringList{"application", "commands", "contract", "exit_codes", "mode",
                                          "schema_version", "unsupported"}));
    EXPECT_EQ(schema["application"].toObject(),
              (QJsonObject{{"name", "zephlet-cli"}, {"version", "1.18.3"}}));
    EXPECT_EQ(script::commandSchema(QStringLiteral("9.9"))["application"].toObject()["version"].toString(), "9.9");
    EXPECT_EQ(schema["mode"].toString(), "script");
    EXPECT_EQ(schema["schema_version"].toString(), "1.0");

    const QJsonArray commands = schema["commands"].toArray();
    ASSERT_EQ(commands.size(), 17);
    EXPECT_EQ(commands.first()["name"].toString(), "port");
    EXPECT_EQ(commands.last()["name"].toString(), "copyright");

    // Exit codes must come in this order, each with its name. 124 and 130 follow the common shell
    // use for a timed-out command and for 128 plus SIGINT.
    QJsonArray exitCodes;
    for (const auto &[code, name] : std::initializer_list<std::pair<int, const char *>>{
             {0, "success"}, {1, "runtime_error"}, {2, "usage_error"}, {3, "permission_error"},
             {124, "command_timeout"}, {130, "interrupted"}})
        exitCodes.append(QJsonObject{{"code", code}, {"name", name}});
    EXPECT_EQ(schema["exit_codes"].toArray(), exitCodes);

    // Each unsupported entry has exactly the keys alternative, feature and reason, and the feature
    // names keep their order.
    const QJsonArray unsupported = schema["unsupported"].toArray();
    QStringList features;
    for (const QJsonValue &feature : unsupported) {
        EXPECT_EQ(feature.toObject().keys(), (QStringList{"alternative", "feature", "reason"}));
        features.append(feature["feature"].toString());
    }
    EXPECT_EQ(features, (QStringList{"update", "upgrade", "exit", "server", "test", "aging", "get -c / --continuous",
                                     "table -p / --page"}));
    // Entry 1 is upgrade, whose alternative sends the user to run the program directly.
    EXPECT_EQ(unsupported.at(1)["alternative"].toString(),
              "Invoke 'zephlet-cli upgrade' directly on a supported Linux AppImage.");

    const QJsonObject contract = schema["contract"].toObject();
    // The whole contract object must match, so any added, dropped or changed key fails here.
    const QJsonObject expectedContract{
        {"allow_destructive_includes_write", true},
        {"command_deadline_ms", 30000},
        {"explicit_device_id_required_for_device_commands", true},
        {"fail_fast", true},
        {"interactive_fallback", false},
        {"json_output",
         QJsonObject{{"failure_fields", QJsonArray{"command", "success", "error"}},
                     {"flag", "--json"},
                     {"one_record_per_command", true},
                     {"success_fields", QJsonArray{"command", "success", "data"}}}},
        {"permissions",
         QJsonObject{{"destructive", QJsonObject{{"flag", "--allow-destructive"}, {"includes", QJsonArray{"write"}}}},
                     {"none", QJsonObject{{"flag", QJsonValue::Null}}},
                     {"write", QJsonObject{{"flag", "--allow-write"}}}}},
        {"recommended_output", "json_lines"},
        {"result_data_fields_are_stable_v1", false},
    };
    EXPECT_EQ(contract, expectedContract);
    // The none permission must hold a flag key whose value is JSON null, so a reader can tell "no
    // flag" from a missing entry.
    EXPECT_TRUE(contract["permissions"]["none"].toObject().contains("flag"));
    EXPECT_TRUE(contract["permissions"]["none"]["flag"].isNull());
}

// The object of the command named `name` in a freshly built document. An unknown name gives an
// empty object, which compares unequal to any expected one.
QJsonObject commandObject(const QString &name)
{
    for (const QJsonValue &command : script::commandSchema(QStringLiteral("1.18.3"))["commands"].toArray())
        if (command["name"].toString() == name)
            return command.toObject();
    return {};
}

// Arguments of the first form; an unknown name gives an empty array through the empty object.
QJsonArray argumentsOf(const QString &name)
{
    return commandObject(name)["forms"][0]["arguments"].toArray();
}

// Scan is checked in full. The rest check single arguments, whose keys appear only where they
// apply: minimum and maximum for ranges and integers, allowed_values for closed sets, and format
// for the range type.
TEST(ContractDocument, DescribesEachCommandWithTypedArguments)
{
    const QJsonObject verbose{{"description", "Write packet diagnostics to stderr."},
                              {"names", QJsonArray{"-v", "--verbose"}}};
    const QJsonObject scan{
        {"description", "Scan for devices."},
        {"forms", QJsonArray{QJsonObject{
                      {"arguments", QJsonArray{QJsonObject{{"description", "Inclusive device ID range."},
                                                           {"format", "start-end"},
                                                           {"maximum", 252},
                                                           {"minimum", 0},
                                                           {"name", "id_range"},
                                                           {"required", false},
                                                           {"type", "range"}}}},
                      {"options", QJsonArray{verbose}},
                      {"permission", "none"},
                      {"requires_open_port", true},
                      {"risk", "read_only"},
                      {"usage", "scan [start-end] [-v|--verbose]"}}}},
        {"name", "scan"},
    };
    EXPECT_EQ(commandObject("scan"), scan);

    // Commands with neither arguments nor options.
    for (const char *name : {"port", "close", "license", "copyright"}) {
        EXPECT_EQ(argumentsOf(name), QJsonArray()) << name;
        EXPECT_EQ(commandObject(name)["forms"][0]["options"].toArray(), QJsonArray()) << name;
    }
    // Status takes the id alone and lists no options.
    EXPECT_EQ(argumentsOf("status").size(), 1);
    EXPECT_EQ(commandObject("status")["forms"][0]["options"].toArray(), QJsonArray());

    const QJsonObject id{{"description", "Device ID."}, {"maximum", 252}, {"minimum", 0}, {"name", "id"},
                         {"required", true}, {"type", "integer"}};
    // Every device command takes the same first argument: a required integer id in 0..252.
    for (const char *name : {"ping", "get", "set", "table", "status", "reset", "reboot", "clear"})
        EXPECT_EQ(argumentsOf(name).first().toObject(), id) << name;

    EXPECT_EQ(argumentsOf("help").first().toObject(),
              (QJsonObject{{"description", "Supported script command name."}, {"name", "command"},
                           {"required", false}, {"type", "string"}}));
    EXPECT_EQ(argumentsOf("clear").last().toObject(),
              (QJsonObject{{"allowed_values", QJsonArray{1, 2, 10}}, {"description", "Device clear mode."},
                           {"name", "parameter"}, {"required", true}, {"type", "integer"}}));
    EXPECT_EQ(argumentsOf("protocol").first().toObject(),
              (QJsonObject{{"allowed_values", QJsonArray{"1.0", "2.0"}}, {"description", "Quorvex protocol version."},
                           {"name", "version"}, {"required", true}, {"type", "string"}}));
    // Set's value spans the signed 32-bit range, -2147483648 to 2147483647; table's range ends at
    // 65535; open's baud rate starts at 1.
    const QJsonObject value = argumentsOf("set").last().toObject();
    EXPECT_EQ(value["minimum"].toInteger(), -2147483648LL);
    EXPECT_EQ(value["maximum"].toInteger(), 2147483647LL);
    EXPECT_EQ(argumentsOf("table").last()["maximum"].toInteger(), 65535);
    EXPECT_EQ(argumentsOf("open").last()["minimum"].toInteger(), 1);
    // The item sits in quotes in the usage, since item names hold spaces, as "Present Position"
    // does.
    EXPECT_EQ(commandObject("get")["forms"][0]["usage"].toString(), "get <id> \"<item>\" [-v|--verbose]");
}

TEST(ContractDocument, PrintsItsKeysInAscendingOrder)
{
    // QJsonDocument prints an object's keys in ascending order. This checks the printed text:
    // application comes before commands, and schema_version before unsupported.
    const QByteArray text = QJsonDocument(script::commandSchema(QStringLiteral("1.18.3"))).toJson();
    const qsizetype application = text.indexOf("\"application\"");
    const qsizetype unsupported = text.indexOf("\"unsupported\"");
    EXPECT_LT(application, text.indexOf("\"commands\""));
    EXPECT_LT(text.lastIndexOf("\"schema_version\""), unsupported);
}

TEST(HelpTexts, GuidanceIsSixteenFixedLines)
{
    const QString text = script::aiHelpText();
    ASSERT_TRUE(text.endsWith('\n'));
    // chopped(1) drops the final newline, so split does not yield a seventeenth, empty line.
    const QStringList lines = text.chopped(1).split('\n');
    ASSERT_EQ(lines.size(), 16);
    EXPECT_EQ(lines.at(0), "Quorvex Zephlet CLI - AI Agent Help");
    for (int empty : {1, 5, 13})
        EXPECT_TRUE(lines.at(empty).isEmpty());
    for (int i = 7; i <= 12; ++i)
        EXPECT_TRUE(lines.at(i).startsWith(QStringLiteral("  %1. ").arg(i - 6))) << lines.at(i).toStdString();
    EXPECT_EQ(lines.at(11),
              "  5. Use --allow-destructive only after explicit authorization for reset, reboot, or device clear.");
    EXPECT_EQ(lines.at(15), "Use the interactive REPL or Quorvex Firmware Tool for device firmware updates.");
}

TEST(HelpTexts, UsageAndHelpComeFromTheCatalogue)
{
    // Usage and help fold case; an unknown, unsupported or empty name gives an empty string.
    EXPECT_EQ(script::usageText("scan"), "Usage: scan [start-end] [-v|--verbose]");
    EXPECT_EQ(script::usageText("SCAN"), script::usageText("scan"));
    EXPECT_EQ(script::usageText("update"), QString());
    EXPECT_EQ(script::usageText(""), QString());
    EXPECT_EQ(script::helpText("get"), "Read a control table item.\nUsage: get <id> \"<item>\" [-v|--verbose]");
    for (const char *topic : {"exit", "update", "nothing"})
        EXPECT_EQ(script::helpText(topic), QString()) << topic;

    const QStringList lines = script::helpText(QString()).split('\n');
    ASSERT_EQ(lines.size(), 19);
    EXPECT_EQ(lines.first(), "Available script commands:");
    EXPECT_EQ(lines.at(1), "  port - List available serial ports.");
    EXPECT_EQ(lines.at(17), "  copyright - Show copyright notices.");
    EXPECT_EQ(lines.last(), "Type \"help <command>\" for usage.");
}

} // namespace

// The guide named in the AI help, found through ZEPHLET_AI_GUIDE, must hold one table row per
// catalogue command, in catalogue order, rebuilt here from each command's form.
TEST(Catalogue, TheGuideThatTheAiHelpNamesListsTheCatalogueAsItIs)
{
    EXPECT_TRUE(script::aiHelpText().contains(QStringLiteral("Canonical guide: docs/ai-agent-guide.md\n")));
    QFile guide(qEnvironmentVariable("ZEPHLET_AI_GUIDE"));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly)) << qPrintable(guide.fileName());
    const QString text = QString::fromUtf8(guide.readAll());
    // The rows of its catalogue table: "| name | `usage` | permission | yes/no |".
    const qsizetype start = text.indexOf(QStringLiteral("## Command catalogue"));
    ASSERT_GE(start, 0);
    // The catalogue section runs up to the next second-level heading.
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start);
    QStringList rows;
    for (const QString &line : text.mid(start, end - start).split(QLatin1Char('\n'))) {
        // A row counts only if it opens with "| " and holds " | `", so lines without a code span
        // in a later cell, such as a header, are skipped.
        if (line.startsWith(QLatin1String("| ")) && line.contains(QLatin1String(" | `")))
            rows << line;
    }
    QStringList expected;
    for (const script::Command &command : script::commands()) {
        ASSERT_EQ(command.forms.size(), 1) << qPrintable(command.name);
        const script::CommandForm &form = command.forms.constFirst();
        QString usage = form.usage;
        usage.replace(QLatin1Char('|'), QLatin1String("\\|")); // a bar inside a table cell
        // Scan, for example, gives "| scan | `scan [start-end] [-v\|--verbose]` | none | yes |".
        expected << QStringLiteral("| %1 | `%2` | %3 | %4 |")
                        .arg(command.name, usage, form.permission,
                             form.requires_open_port ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    // Compared as ordered lists, so a missing, extra or reordered row fails.
    EXPECT_EQ(rows, expected);
}
