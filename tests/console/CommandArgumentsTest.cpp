/*
 * Checks the console's command-line argument rules case by case: each test splits a line into
 * words the way words() does, runs one CommandArguments parser on them, and compares the outcome,
 * the parsed fields and the exact text printed while an OutputCapture is alive. ConsoleState
 * stands in for the console around the parsers. It hands them a CommandContext whose callbacks
 * answer the device-ID prompt and the item-name lookup, and it records how often and with what
 * they were called. Each test runs a table of rows, and every failure is tagged with its line.
 */
#include "console/app/CommandArguments.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// Splits only at the ASCII blank and drops empty words, so runs of blanks collapse but tabs,
// newlines and no-break spaces stay inside a word: "get \t" gives ["get", "\t"] and "get 1  Hq"
// gives ["get", "1", "Hq"].
QStringList words(const char *line)
{
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The exact line every ID check below expects, trailing newline included. IDs 0 to 252 pass, so
// for ping the words 253, -1 and abc all print it.
const QByteArray kInvalidId = "[Error] Invalid device ID. Device ID must be between 0 and 252\n";

// A console around the rules: a last ID, an ID prompt that answers (or is
// cancelled), and a device whose item names are known.
struct ConsoleState
{
    // Items default to none, which is enough for every parser that never asks whether an item name
    // exists.
    ConsoleState(int last, std::optional<uchar> answer, QStringList items = {})
        : lastId(last)
        , promptAnswer(answer)
        , deviceItems(std::move(items))
    {
    }

    // -1 stands for no last ID: the ping, get and table rows with -1 go on to the prompt, while a
    // value of 0 or more is used as the ID.
    int lastId = -1;
    std::optional<uchar> promptAnswer; // nullopt: the prompt is cancelled
    QStringList deviceItems;
    // Counts calls of the prompt callback, so a row can prove that an ID from the line or from the
    // last ID never asked.
    int prompts = 0;
    // Every name handed to the lookup, in call order with duplicates kept. The set rows compare it
    // to see which word groups were tried as names.
    QStringList namesTested;

    // The callbacks capture this, so the context is only usable while this ConsoleState lives;
    // each test builds it in the same loop turn that calls the parser.
    CommandContext context()
    {
        CommandContext c;
        c.lastId = lastId;
        // Like a cancelled dialog, no answer leaves id as the caller set it and reports false; an
        // answer is written through the reference before true is returned.
        c.promptDeviceId = [this](uchar &id) {
            ++prompts;
            if (promptAnswer)
                id = *promptAnswer;
            return promptAnswer.has_value();
        };
        // The device ID is ignored and the match is case-insensitive, so "goal position" would
        // count as the item "Goal Position"; each asked name is logged first, hit or miss.
        c.itemNameExists = [this](uchar, const QString &name) {
            namesTested.append(name);
            for (const QString &item : deviceItems) {
                if (item.compare(name, Qt::CaseInsensitive) == 0)
                    return true;
            }
            return false;
        };
        return c;
    }
};

// removeFlag takes every word equal to either spelling from index 1 on and reports whether it took
// any. The command word at index 0 is left alone even when it is a flag.
TEST(CommandArguments, RemoveFlagTakesEveryCopyAfterTheCommandWord)
{
    struct Case
    {
        const char *line;
        bool removed;
        const char *rest;
    };
    const QList<Case> cases = {
        {"get 1 Present Position -c", true, "get 1 Present Position"},
        {"get -c 1 Present --continuous Position -c", true, "get 1 Present Position"},
        {"-c -c", true, "-c"},                 // word 0 is never looked at
        {"get 1 Present -C", false, "get 1 Present -C"}, // exact, case-sensitive
        {"get", false, "get"},
        {"get -cv", false, "get -cv"},
    };
    // Comparing against words(c.rest) rather than a literal list keeps each row readable as a
    // line.
    for (const Case &c : cases) {
        QStringList list = words(c.line);
        EXPECT_EQ(removeFlag(list, QStringLiteral("-c"), QStringLiteral("--continuous")), c.removed) << c.line;
        EXPECT_EQ(list, words(c.rest)) << c.line;
    }
}

// joinFields(list, first, end) trims each word of [first, end) and joins them with one blank, so
// "\tGoal" and "Position\t" become "Goal Position" for (1, 3).
TEST(CommandArguments, JoinFieldsTrimsEachWordAndJoinsWithOneBlank)
{
    const QStringList list{QStringLiteral("set"), QStringLiteral("\tGoal"), QStringLiteral("Position\t"),
                           QStringLiteral("7")};
    EXPECT_EQ(joinFields(list, 1, 3), QStringLiteral("Goal Position"));
    EXPECT_EQ(joinFields(list, 1, 4), QStringLiteral("Goal Position 7"));
    EXPECT_EQ(joinFields(list, 3, 4), QStringLiteral("7"));
    EXPECT_EQ(joinFields(list, 3, 3), QStringLiteral("7")) << "word `first` always counts";
}

// An item name as the line spells it: completion writes a name with two
// blanks in a row, or one at its end, as it is; the command finds it so.
TEST(CommandArguments, AnItemNameKeepsTheBlanksOfTheLine)
{
    // The name ends list.size() - fromEnd words in, so fromEnd 1 leaves the last word as the
    // value. Traced: "set 1 Hq  Offset  80" gives [set, 1, Hq, Offset, 80] and the range [2, 4).
    // The name is cut from the line minus the blank before it and the blank before a following
    // word, giving "Hq  Offset " with one of the two blanks before 80.
    const struct
    {
        const char *line;
        QStringList flags; // taken out of the words before the name is read
        bool itemLine;     // a line that starts with an item name: "set" put in front
        int first;
        int fromEnd;       // words after the name (a value)
        QString name;
    } cases[] = {
        {"get 1 Hq  Offset ", {}, false, 2, 0, "Hq  Offset "},
        {"get 1 Hq  Offset  -c", {"-c"}, false, 2, 0, "Hq  Offset "},
        {"get 1 Hq -v  Offset", {"-v"}, false, 2, 0, "Hq Offset"}, // a flag between: one blank
        {"get 1   Goal Position", {}, false, 2, 0, "  Goal Position"},
        {"set 1 Hq  Offset  80", {}, false, 2, 1, "Hq  Offset "},
        {"set 1 Hq  Offset 80", {}, false, 2, 1, "Hq  Offset"},
        {"Hq  Offset  80", {}, true, 1, 1, "Hq  Offset "},
        {"set 1 1 1", {}, false, 2, 1, "1"},
    };
    // The prepended "set" shifts an item line's words so first 1 and the index arithmetic match a
    // full set line, while context.line keeps the text without it.
    for (const auto &c : cases) {
        QStringList list = words(c.line);
        for (const QString &flag : c.flags)
            removeFlag(list, flag, flag);
        if (c.itemLine)
            list.prepend(QStringLiteral("set"));
        // With line set, blanks inside the name survive; a context with an empty line falls back
        // to joinFields, which the second check compares.
        CommandContext context;
        context.line = QString::fromUtf8(c.line);
        EXPECT_EQ(context.itemName(list, c.first, list.size() - c.fromEnd), c.name) << c.line;
        // Without the line: the words one blank apart.
        EXPECT_EQ(CommandContext().itemName(list, c.first, list.size() - c.fromEnd),
                  joinFields(list, c.first, list.size() - c.fromEnd))
            << c.line;
    }
}

// resolveDeviceId reads word 1 as an ID when there is one, else uses the last ID, else prompts. A
// present but invalid word prints the error and never falls back, as "ping abc" with last ID 5
// shows, and words after a valid ID are ignored.
TEST(CommandArguments, DeviceIdFromTheLineTheLastIdOrThePrompt)
{
    struct Case
    {
        const char *line;
        int lastId;
        std::optional<uchar> promptAnswer;
        bool ok;
        uchar id;
        int prompts;
        QByteArray output;
    };
    const QList<Case> cases = {
        {"ping 7", -1, {}, true, 7, 0, ""},
        {"ping 0", 5, {}, true, 0, 0, ""},
        {"ping 252 extra words", -1, {}, true, 252, 0, ""},
        {"ping 253", 5, {}, false, 0, 0, kInvalidId},
        {"ping abc", 5, {}, false, 0, 0, kInvalidId},
        {"ping -1", 5, {}, false, 0, 0, kInvalidId},
        {"ping", 9, {}, true, 9, 0, ""},
        {"ping", -1, uchar(4), true, 4, 1, ""},
        {"ping", -1, {}, false, 0, 1, ""}, // cancelled: no message
    };
    // A fresh ConsoleState per row resets the prompt count; id is only compared on rows that
    // succeed.
    for (const Case &c : cases) {
        ConsoleState console(c.lastId, c.promptAnswer);
        uchar id = 0;
        // The capture is made before the call, so the comparison covers what the call prints and
        // nothing from earlier rows.
        OutputCapture output;
        EXPECT_EQ(resolveDeviceId(words(c.line), id, console.context()), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.line;
        }
        EXPECT_EQ(console.prompts, c.prompts) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
    }
}

// resolveIdAndItem sets id and the index where the item name starts. When word 1 parses as an
// integer it is the ID, so 300 is refused. Otherwise the name starts there and the ID comes from
// the last ID or the prompt, as with 99999999999, which does not fit an int.
TEST(CommandArguments, GetLinesSplitIntoIdAndItemName)
{
    struct Case
    {
        const char *line; // as the loop hands it on; flags are removed first
        int lastId;
        std::optional<uchar> promptAnswer;
        bool ok;
        uchar id;
        QString item;
        bool continuous;
        int prompts;
        QByteArray output;
    };
    const QList<Case> cases = {
        {"get 1 Present Position", -1, {}, true, 1, "Present Position", false, 0, ""},
        {"get 1 Present Position -c", -1, {}, true, 1, "Present Position", true, 0, ""},
        {"get -c 1 Present Position", -1, {}, true, 1, "Present Position", true, 0, ""},
        {"get Present Position", 3, {}, true, 3, "Present Position", false, 0, ""},
        {"get Present Position", -1, uchar(6), true, 6, "Present Position", false, 1, ""},
        {"get Present Position", -1, {}, false, 0, "", false, 1, ""},
        {"get 0 Torque Enable --continuous", -1, {}, true, 0, "Torque Enable", true, 0, ""},
        {"get", 3, {}, false, 0, "", false, 0, "[Error] get command requires device ID and item name\n"},
        {"get -c", 3, {}, false, 0, "", true, 0, "[Error] get command requires device ID and item name\n"},
        {"get 5", 3, {}, false, 0, "", false, 0,
         "[Error] get command requires item name when device ID is specified\n"},
        {"get 300 Torque Enable", 3, {}, false, 0, "", false, 0, kInvalidId},
        // A word that is no number at all starts the item name.
        {"get 99999999999 Goal", 3, {}, true, 3, "99999999999 Goal", false, 0, ""},
        {"get \t", 3, {}, true, 3, "", false, 0, ""}, // the slot then reports the empty name
    };
    for (const Case &c : cases) {
        ConsoleState console(c.lastId, c.promptAnswer);
        QStringList list = words(c.line);
        // Flags are taken out before resolving, so "get -c 1 ..." puts the ID back at index 1.
        const bool continuous = removeFlag(list, QStringLiteral("-c"), QStringLiteral("--continuous"));
        EXPECT_EQ(continuous, c.continuous) << c.line;
        uchar id = 0;
        int first = 0;
        OutputCapture output;
        // ASSERT rather than EXPECT: the field checks below only make sense once the outcome
        // matches.
        ASSERT_EQ(resolveIdAndItem(list, id, first, QStringLiteral("get"), 2, console.context()), c.ok) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        EXPECT_EQ(console.prompts, c.prompts) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(id, c.id) << c.line;
        // The name is rebuilt from first to the end, since get has no value word after it.
        EXPECT_EQ(joinFields(list, first, list.size()), c.item) << c.line;
    }
}

// parseSetArguments asks the device about the whole tail, last word included, only when that last
// word is an integer and a word comes before it. A yes keeps the number in the name and a no makes
// it the value. So "Indirect Address 1" stays one name when the device has that item, and becomes
// "Indirect Address" with value 1 when it does not.
TEST(CommandArguments, SetLinesSplitIntoIdItemNameAndValue)
{
    const QStringList items{QStringLiteral("Goal Position"), QStringLiteral("Indirect Address 1"),
                            QStringLiteral("Indirect Address")};
    struct Case
    {
        const char *line;
        QStringList deviceItems;
        int lastId;
        bool ok;
        uchar id;
        QString item;
        std::optional<int> value;
        QStringList namesTested; // the device is asked about these names
        QByteArray output;
    };
    const QList<Case> cases = {
        {"set 1 Goal Position 1024", items, -1, true, 1, "Goal Position", 1024, {"Goal Position 1024"},
         "[INFO] Setting Goal Position to 1024\n"},
        {"set 1 Goal Position", items, -1, true, 1, "Goal Position", {}, {}, "[INFO] Setting Goal Position\n"},
        // A number that completes an item's name belongs to the name.
        {"set 1 Indirect Address 1", items, -1, true, 1, "Indirect Address 1", {}, {"Indirect Address 1"},
         "[INFO] Setting Indirect Address 1\n"},
        {"set 1 Indirect Address 1", {"Indirect Address"}, -1, true, 1, "Indirect Address", 1,
         {"Indirect Address 1"}, "[INFO] Setting Indirect Address to 1\n"},
        {"set 1 Goal Position abc", items, -1, true, 1, "Goal Position abc", {}, {},
         "[INFO] Setting Goal Position abc\n"},
        {"set Goal Position -5", items, 4, true, 4, "Goal Position", -5, {"Goal Position -5"},
         "[INFO] Setting Goal Position to -5\n"},
        {"set 1 Goal 2147483648", items, -1, true, 1, "Goal 2147483648", {}, {}, "[INFO] Setting Goal 2147483648\n"},
        // One item word and a value: room for both is needed.
        {"set 2 7", items, -1, true, 2, "7", {}, {}, "[INFO] Setting 7\n"},
        {"set Torque 1", items, 0, true, 0, "Torque", 1, {"Torque 1"}, "[INFO] Setting Torque to 1\n"},
        // The name is repeated as every line shows one: its control characters escaped.
        {"set 1 Zq\nLimit 80", {"Zq\nLimit"}, -1, true, 1, "Zq\nLimit", 80, {"Zq\nLimit 80"},
         "[INFO] Setting Zq\\x0ALimit to 80\n"},
        {"set 5", items, -1, false, 0, "", {}, {},
         "[Error] Set command requires item name when device ID is specified\n"},
        {"set 253 Goal Position 1", items, -1, false, 0, "", {}, {}, kInvalidId},
    };
    for (const Case &c : cases) {
        // Each row brings its own item list, so the same line runs against devices with and
        // without the longer name.
        ConsoleState console(c.lastId, {}, c.deviceItems);
        SetRequest request;
        OutputCapture output;
        ASSERT_EQ(parseSetArguments(words(c.line), request, console.context()), c.ok) << c.line;
        // The info line adds "to" and the value only when a value was split off.
        EXPECT_EQ(output.take(), c.output) << c.line;
        EXPECT_EQ(console.namesTested, c.namesTested) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(request.id, c.id) << c.line;
        EXPECT_EQ(request.itemName, c.item) << c.line;
        EXPECT_EQ(request.hasValue, c.value.has_value()) << c.line;
        // A row without a value expects value to read 0.
        EXPECT_EQ(request.value, c.value.value_or(0)) << c.line;
    }
}

// parseScanArguments accepts no argument (Everything) or one word with a single dash between two
// IDs of 0 to 252, with first not above last. A bad pair prints "Wrong range"; any other shape,
// such as "5", "1-2-3" or two words, prints "Wrong parameter".
TEST(CommandArguments, ScanTakesNothingOrOneRangeOfIds)
{
    struct Case
    {
        const char *line;
        ScanArguments::Kind kind;
        uchar first;
        uchar last;
        QByteArray output;
    };
    const QByteArray wrongRange = "[Error] Wrong range\n";
    const QByteArray wrongParameter = "[Error] Wrong parameter\n";
    const QList<Case> cases = {
        {"scan", ScanArguments::Everything, 0, 0, ""},
        {"scan 0-10", ScanArguments::Range, 0, 10, ""},
        {"scan 5-5", ScanArguments::Range, 5, 5, ""},
        {"scan 0-252", ScanArguments::Range, 0, 252, ""},
        {"scan 10-5", ScanArguments::Rejected, 0, 0, wrongRange},
        {"scan 0-253", ScanArguments::Rejected, 0, 0, wrongRange},
        {"scan a-b", ScanArguments::Rejected, 0, 0, wrongRange},
        {"scan 0-", ScanArguments::Rejected, 0, 0, wrongRange},
        {"scan 5", ScanArguments::Rejected, 0, 0, wrongParameter},
        {"scan 1-2-3", ScanArguments::Rejected, 0, 0, wrongParameter},
        {"scan 0 10", ScanArguments::Rejected, 0, 0, wrongParameter},
    };
    for (const Case &c : cases) {
        OutputCapture output;
        const ScanArguments scan = parseScanArguments(words(c.line));
        EXPECT_EQ(scan.kind, c.kind) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        // first and last only carry meaning for a Range, so other kinds leave them unchecked.
        if (c.kind == ScanArguments::Range) {
            EXPECT_EQ(scan.first, c.first) << c.line;
            EXPECT_EQ(scan.last, c.last) << c.line;
        }
    }
}

// resolveTableArguments takes an ID and then a start-end range, or a range alone with the ID from
// the last ID or the prompt; without a range the whole span 0 to 65535 is used. Only a valid range
// stands alone: "table 12-0" is then read as an ID and fails with the ID error, while after an ID
// the same word gives the range error.
TEST(CommandArguments, TableTakesAnIdARangeOrBoth)
{
    struct Case
    {
        const char *line; // flags already removed
        int lastId;
        std::optional<uchar> promptAnswer;
        bool ok;
        uchar id;
        ushort start;
        ushort end;
        QByteArray output;
    };
    const QByteArray badRange = "[Error] Invalid address range format. Use format: start-end (e.g., 0-12)\n";
    const QList<Case> cases = {
        {"table 1", -1, {}, true, 1, 0, 65535, ""},
        {"table 1 0-12", -1, {}, true, 1, 0, 12, ""},
        {"table 0-12", 4, {}, true, 4, 0, 12, ""},
        {"table 0-12", -1, uchar(8), true, 8, 0, 12, ""},
        {"table", 4, {}, true, 4, 0, 65535, ""},
        {"table", -1, {}, false, 0, 0, 0, ""},
        {"table 1 10-10 ignored", -1, {}, true, 1, 10, 10, ""},
        {"table 1 0-65535", -1, {}, true, 1, 0, 65535, ""},
        {"table 1 12-0", -1, {}, false, 0, 0, 0, badRange},
        {"table 1 0-65536", -1, {}, false, 0, 0, 0, badRange},
        {"table 1 12", -1, {}, false, 0, 0, 0, badRange},
        {"table 12-0", 4, {}, false, 0, 0, 0, kInvalidId}, // no range, so it is read as an ID
        {"table 253", 4, {}, false, 0, 0, 0, kInvalidId},
    };
    for (const Case &c : cases) {
        ConsoleState console(c.lastId, c.promptAnswer);
        uchar id = 0;
        AddressRange range;
        OutputCapture output;
        ASSERT_EQ(resolveTableArguments(words(c.line), id, range, console.context()), c.ok) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(id, c.id) << c.line;
        EXPECT_EQ(range.start, c.start) << c.line;
        EXPECT_EQ(range.end, c.end) << c.line;
    }
}

// parseBaudRate wants a positive integer within int range. baudRateText writes whole megabits as
// "1Mbps" and fractional ones as "4.5Mbps", while 57600 stays "57600bps".
TEST(CommandArguments, BaudRatesArePositiveIntegersNamedLikeTheMenu)
{
    struct Case
    {
        const char *word;
        bool ok;
        int rate;
        const char *text;
    };
    const QList<Case> cases = {
        {"57600", true, 57600, "57600bps"}, {"1000000", true, 1000000, "1Mbps"}, {"4500000", true, 4500000, "4.5Mbps"},
        {"600", true, 600, "600bps"},       {"0", false, 0, ""},                {"-9600", false, 0, ""},
        {"fast", false, 0, ""},             {"3000000000", false, 0, ""},
    };
    for (const Case &c : cases) {
        int rate = 0;
        OutputCapture output;
        EXPECT_EQ(parseBaudRate(QString::fromLatin1(c.word), rate), c.ok) << c.word;
        if (c.ok) {
            EXPECT_EQ(rate, c.rate) << c.word;
            EXPECT_EQ(baudRateText(rate), QString::fromLatin1(c.text)) << c.word;
            EXPECT_EQ(output.take(), QByteArray()) << c.word;
        } else {
            // The refused word is echoed as given, so "3000000000", too large for an int, appears
            // in full.
            EXPECT_EQ(output.take(),
                      "[Error] Invalid baudrate: " + QByteArray(c.word) + ". Must be a positive integer\n");
        }
    }
}

// parseTimeout returns the milliseconds only for an optional plus sign and digits up to
// 2147483647, which keeps the value valid as a signed int. Any minus sign (even "-0"), a suffix,
// another base or an overflow prints the one error line.
TEST(CommandArguments, TimeoutTakesOnlyANumberOfMillisecondsAndNeverWrapsToANegativeLatency)
{
    // Whatever is refused gets the one line and sets nothing (no value).
    const QByteArray refused = "[Error] Invalid time parameter. Time must be between 0 and 2147483647 ms\n";
    struct Case
    {
        const char *line;
        std::optional<uint> ms;
        QByteArray output;
    };
    // The missing-argument line has no [Error] prefix, unlike the refusal.
    const QList<Case> cases = {
        {"timeout 100", 100u, ""},
        {"timeout 0", 0u, ""},
        {"timeout 2147483647", 2147483647u, ""},
        {"timeout +25", 25u, ""},
        {"timeout 007", 7u, ""},
        {"timeout abc", {}, refused},
        {"timeout -5", {}, refused},
        {"timeout -0", {}, refused},
        {"timeout 1.5", {}, refused},
        {"timeout 0x10", {}, refused},
        {"timeout 5ms", {}, refused},
        {"timeout +", {}, refused},
        {"timeout 2147483648", {}, refused},
        {"timeout 4294967295", {}, refused},
        {"timeout 99999999999999999999999", {}, refused},
        {"timeout", {}, "Timeout command requires time parameter\n"},
    };
    for (const Case &c : cases) {
        OutputCapture output;
        EXPECT_EQ(parseTimeout(words(c.line)), c.ms) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
    }
}

// parseClearArguments needs exactly two words after the command. A wrong count prints the usage
// line; a bad ID or a parameter other than 1, 2 or 10 prints the invalid line. Only accepted rows
// check id and parameter.
TEST(CommandArguments, ClearNeedsAnIdAndOneOfItsThreeParameters)
{
    const QByteArray usage = "[Error] Usage: clear <id> <1|2|10> [-v|--verbose]\n";
    const QByteArray invalid = "[Error] Invalid device ID or clear parameter\n";
    struct Case
    {
        const char *line;
        bool ok;
        uchar id;
        int parameter;
        QByteArray output;
    };
    const QList<Case> cases = {
        {"clear 1 1", true, 1, 1, ""},
        {"clear 252 2", true, 252, 2, ""},
        {"clear 0 10", true, 0, 10, ""},
        {"clear 1 3", false, 0, 0, invalid},
        {"clear 300 1", false, 0, 0, invalid},
        // A word that is no number is no ID 0 and no parameter 0.
        {"clear abc 1", false, 0, 0, invalid},
        {"clear 1 abc", false, 0, 0, invalid},
        {"clear 1", false, 0, 0, usage},
        {"clear 1 1 1", false, 0, 0, usage},
    };
    for (const Case &c : cases) {
        uchar id = 0;
        int parameter = 0;
        OutputCapture output;
        EXPECT_EQ(parseClearArguments(words(c.line), id, parameter), c.ok) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.line;
            EXPECT_EQ(parameter, c.parameter) << c.line;
        }
    }
}

// resolveUpdateId takes the last ID as a plain int instead of a context, so there is no prompt to
// fall back to; -1 prints its own message.
TEST(CommandArguments, UpdateTakesItsIdFromTheLineOrTheLastIdButNeverAsks)
{
    struct Case
    {
        const char *line;
        int lastId;
        bool ok;
        uchar id;
        QByteArray output;
    };
    const QList<Case> cases = {
        {"update 3", -1, true, 3, ""},
        {"update", 7, true, 7, ""},
        {"update", -1, false, 0, "Update command requires device ID\n"},
        {"update 253", 7, false, 0, kInvalidId},
    };
    for (const Case &c : cases) {
        uchar id = 0;
        OutputCapture output;
        EXPECT_EQ(resolveUpdateId(words(c.line), c.lastId, id), c.ok) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.line;
        }
    }
}

} // namespace

// Each row holds a number with a tab or a no-break space beside it. The console has last ID 5 and
// prompt answer 9, so a parser that dropped the word and fell back would succeed. The expected
// refusal, with that command's own error line and no prompt, shows the word is judged as a number.
TEST(CommandArguments, NumbersWithBlanksAroundThemAreRefusedWithTheRulesErrorLine)
{
    // Words are split at blanks only, so a tab or a no-break space stays in a word.
    struct Case
    {
        const char *line;
        QByteArray output;
    };
    const QByteArray badValue = "[Error] Invalid value parameter. Value must be a valid integer\n";
    const QByteArray badClear = "[Error] Invalid device ID or clear parameter\n";
    const QList<Case> cases = {
        {"ping \t7", kInvalidId},
        {"ping 7\t", kInvalidId},
        {"ping 7\xC2\xA0", kInvalidId},
        {"update \t7", kInvalidId},
        {"get \t1 LED", kInvalidId},
        {"set 1\t LED 1", kInvalidId},
        {"set 1 LED 1\t", badValue},
        {"set 1 LED \t-1", badValue},
        {"scan 0-\t10", "[Error] Wrong range\n"},
        {"table 1 0-12\t", "[Error] Invalid address range format. Use format: start-end (e.g., 0-12)\n"},
        {"open /dev/ttyUSB0 \t57600", "[Error] Invalid baudrate: \\x0957600. Must be a positive integer\n"},
        {"timeout \t7", "[Error] Invalid time parameter. Time must be between 0 and 2147483647 ms\n"},
        {"clear \t1 1", badClear},
        {"clear 1 1\t", badClear},
    };
    for (const Case &c : cases) {
        const QStringList line = words(c.line);
        const QString command = line.first();
        ConsoleState console(5, uchar(9));
        uchar id = 0;
        int index = 0;
        OutputCapture output;
        bool accepted = false;
        if (command == QLatin1String("ping")) {
            accepted = resolveDeviceId(line, id, console.context());
        } else if (command == QLatin1String("update")) {
            accepted = resolveUpdateId(line, 5, id);
        } else if (command == QLatin1String("get")) {
            // Here "\t1" is refused as an ID, whereas the earlier "get \t" row took "\t" as the
            // start of the name.
            accepted = resolveIdAndItem(line, id, index, QStringLiteral("get"), 2, console.context());
        } else if (command == QLatin1String("set")) {
            SetRequest request;
            accepted = parseSetArguments(line, request, console.context());
        } else if (command == QLatin1String("scan")) {
            accepted = parseScanArguments(line).kind != ScanArguments::Rejected;
        } else if (command == QLatin1String("table")) {
            AddressRange range;
            accepted = resolveTableArguments(line, id, range, console.context());
        } else if (command == QLatin1String("open")) {
            int rate = 0;
            // Word 2 is the rate, after the port; its error line shows the tab escaped as \x09.
            accepted = parseBaudRate(line.at(2), rate);
        } else if (command == QLatin1String("timeout")) {
            accepted = parseTimeout(line).has_value();
        } else if (command == QLatin1String("clear")) {
            accepted = parseClearArguments(line, id, index);
        }
        EXPECT_FALSE(accepted) << c.line;
        EXPECT_EQ(output.take(), c.output) << c.line;
        EXPECT_EQ(console.prompts, 0) << c.line << ": the number is never taken for a name";
    }
}

// integerWord accepts an optional sign and decimal digits within int range and nothing else.
// Blanks on either side, an empty word, a lone sign, a fraction, hex, an exponent or a doubled
// sign give no value.
TEST(CommandArguments, IntegerWordsAreAnOptionalSignAndDigits)
{
    struct Case
    {
        const char *word;
        std::optional<int> value;
    };
    // -2147483647 - 1 is spelled this way because the literal 2147483648 does not fit in int, so
    // -2147483648 would negate a wider type.
    const QList<Case> cases = {
        {"0", 0},          {"42", 42},        {"+42", 42},          {"-42", -42},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", {}},
        {"", {}},          {"+", {}},         {"-", {}},            {" 1", {}},
        {"1 ", {}},        {"\t1", {}},       {"1\n", {}},          {"\xC2\xA0" "1", {}},
        {"1.0", {}},       {"0x10", {}},      {"1e3", {}},          {"+-1", {}},
        {"\xD9\xA1", {}}, // ARABIC-INDIC DIGIT ONE: a digit, but not a decimal one of ours
    };
    for (const Case &c : cases) {
        const QString word = QString::fromUtf8(c.word);
        EXPECT_EQ(integerWord(word), c.value) << c.word;
    }
}
