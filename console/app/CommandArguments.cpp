/*
 * Turns the words of a console command line into device IDs, item names, values, address and scan
 * ranges, baud rates and time-outs, printing each refusal through the Console. Word 0 is the
 * command itself; the parsers read from word 1 on. CommandContext supplies what a word alone
 * cannot: the last ID used, an optional prompt for one, the raw line and a check for item names. A
 * set command goes through parseSetArguments: it resolves the ID, decides whether the last word is
 * a value, and then rebuilds the item name from the raw line with its spacing kept.
 */
#include "console/app/CommandArguments.h"

#include "console/io/Console.h"
#include "device/BaudConstants.h"
#include "platform/FileName.h"

#include <limits>

namespace {

const QString kInvalidDeviceId = QStringLiteral("Invalid device ID. Device ID must be between 0 and 252");

void error(const QString &text)
{
    Console::instance().printError(text);
}

// An unsigned integer word (see isIntegerWord); false for anything else.
bool unsignedWord(const QString &word, uint &value)
{
    bool ok = false;
    // The digit check runs before toUInt, so a word that is not a plain integer gives false here.
    value = isIntegerWord(word) ? word.toUInt(&ok, 10) : 0;
    return ok;
}

// A word that holds a number only with blanks around it ("\t7", "7\u00A0").
bool isPaddedInteger(const QString &word)
{
    return !isIntegerWord(word) && isIntegerWord(word.trimmed());
}

// "a-b" split at "-" keeping empty parts: both unsigned decimal, b <= max, a <= b.
bool parseRange(const QString &word, uint max, uint &first, uint &last)
{
    // Empty parts are kept so that "3-" or "-5" give an empty side, which unsignedWord refuses;
    // "1-2-3" has three parts and fails the size test.
    const QStringList parts = word.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return false;
    return unsignedWord(parts.at(0), first) && unsignedWord(parts.at(1), last) && first <= max && last <= max
        && first <= last;
}

bool isDecimalDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Word 1 may be an ID; when it is no number at all, the item starts there and
// the ID is the default one.
bool resolveItemId(const QStringList &words, uchar &id, int &first, const QString &missingItem,
                          const CommandContext &context)
{
    uint value = 0;
    // A word with blanks around a number still counts as an ID attempt, so "\t7" is refused as an
    // invalid ID rather than read as the start of an item name.
    if (!unsignedWord(words.at(1), value) && !isPaddedInteger(words.at(1))) {
        first = 1;
        return context.defaultDeviceId(id);
    }
    if (value > kMaxDeviceId || isPaddedInteger(words.at(1))) {
        error(kInvalidDeviceId);
        return false;
    }
    // An ID with nothing after it fails here: the item name is required once an ID is given.
    if (words.size() == 2) {
        error(missingItem);
        return false;
    }
    id = uchar(value);
    first = 2;
    return true;
}

} // namespace

bool CommandContext::defaultDeviceId(uchar &id) const
{
    if (lastId >= 0) {
        id = uchar(lastId);
        return true;
    }
    // With no last ID and no prompt callback, no ID is resolved and the caller gives up.
    return promptDeviceId && promptDeviceId(id);
}

QString CommandContext::itemName(const QStringList &words, qsizetype first, qsizetype end) const
{
    // Where each word of the line stands in it: [start, stop).
    QList<std::pair<qsizetype, qsizetype>> spans;
    // Only the ASCII space separates words here; runs of spaces give no empty spans.
    for (qsizetype i = 0; i < line.size();) {
        if (line.at(i) == QLatin1Char(' ')) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < line.size() && line.at(i) != QLatin1Char(' '))
            ++i;
        spans.append({start, i});
    }
    // The words from the last down to `first`, each found in the line from its
    // end: the words a command took out (its flags) are passed over there, and
    // one put in front (an item line's "set") lies before `first`.
    QList<qsizetype> at(words.size(), -1);
    qsizetype span = spans.size();
    // Searching backwards keeps the matches in order and lets each search skip line words that
    // were removed from `words`, such as flags.
    for (qsizetype i = words.size() - 1; i >= first; --i) {
        do {
            --span;
        } while (span >= 0 && QStringView(line).sliced(spans.at(span).first, spans.at(span).second - spans.at(span).first)
                                  != words.at(i));
        if (span < 0)
            return joinFields(words, first, end); // not words of this line
        at[i] = span;
    }
    const auto blanksBefore = [&](qsizetype k) { return spans.at(k).first - spans.at(k - 1).second; };
    const qsizetype head = at.at(first);
    const qsizetype tail = at.at(end - 1);
    // One blank before the first word is the separator and is dropped; extra blanks are kept. For
    // the line "set 1  Goal  Position 100" with first 2 and end 4, the spans are 1[4,5) and
    // Goal[7,11), so this gives 2-1 = 1 leading blank.
    QString name(head > 0 ? blanksBefore(head) - 1 : 0, QLatin1Char(' '));
    for (qsizetype i = first; i < end; ++i) {
        // Words with a flag taken out between them are one blank apart.
        if (i > first)
            name += QString(at.at(i) == at.at(i - 1) + 1 ? blanksBefore(at.at(i)) : 1, QLatin1Char(' '));
        name += words.at(i);
    }
    // Trailing blanks follow the same rule: one separator before the next span is dropped. The
    // last word of the line instead keeps all the line's trailing spaces. In the example,
    // Position[13,21) and 100[22,25) leave 0 blanks, so the name is " Goal  Position".
    const qsizetype after =
        tail + 1 < spans.size() ? blanksBefore(tail + 1) - 1 : line.size() - spans.at(tail).second;
    return name + QString(after, QLatin1Char(' '));
}

bool removeFlag(QStringList &words, const QString &shortForm, const QString &longForm)
{
    // Word 0, the command itself, is never matched or removed.
    if (words.size() < 2)
        return false;
    bool removed = false;
    // The loop runs backwards so that removeAt does not shift the words still to be checked; every
    // occurrence of either form is removed.
    for (qsizetype i = words.size() - 1; i >= 1; --i) {
        if (words.at(i) == shortForm || words.at(i) == longForm) {
            words.removeAt(i);
            removed = true;
        }
    }
    return removed;
}

QString joinFields(const QStringList &words, qsizetype first, qsizetype end)
{
    // `first` must index an existing word; the words are trimmed and joined by single blanks, so
    // the spacing of the line is not kept here.
    QString joined = words.at(first).trimmed();
    for (qsizetype i = first + 1; i < end; ++i)
        joined += QLatin1Char(' ') + words.at(i).trimmed();
    return joined;
}

bool isIntegerWord(const QString &word)
{
    // An optional sign followed by at least one ASCII digit: "+" alone, "1e3" and " 7" are
    // refused.
    const qsizetype digits = word.startsWith(QLatin1Char('+')) || word.startsWith(QLatin1Char('-')) ? 1 : 0;
    return word.size() > digits && isDecimalDigits(word.mid(digits));
}

std::optional<int> integerWord(const QString &word)
{
    bool ok = false;
    // toInt fails on a value beyond int, so "2147483648" gives nothing even though its digits
    // pass.
    const int value = isIntegerWord(word) ? word.toInt(&ok, 10) : 0;
    return ok ? std::optional<int>(value) : std::nullopt;
}

bool parseDeviceId(const QString &word, uchar &id)
{
    uint value = 0;
    if (!unsignedWord(word, value) || value > kMaxDeviceId)
        return false;
    id = uchar(value);
    return true;
}

bool resolveDeviceId(const QStringList &words, uchar &id, const CommandContext &context)
{
    // With no ID word, the last ID is used or the prompt is asked.
    if (words.size() < 2)
        return context.defaultDeviceId(id);
    if (parseDeviceId(words.at(1), id))
        return true;
    error(kInvalidDeviceId);
    return false;
}

bool resolveIdAndItem(const QStringList &words, uchar &id, int &first, const QString &name, int minimum,
                      const CommandContext &context)
{
    if (words.size() < minimum || words.size() < 2) {
        error(QStringLiteral("%1 command requires device ID and item name").arg(name));
        return false;
    }
    return resolveItemId(words, id, first, QStringLiteral("%1 command requires item name when device ID is specified").arg(name),
                         context);
}

bool resolveSetDeviceId(const QStringList &words, uchar &id, int &first, const CommandContext &context)
{
    return resolveItemId(words, id, first, QStringLiteral("Set command requires item name when device ID is specified"),
                         context);
}

int findSetValueIndex(const QStringList &words, uchar id, int first, const CommandContext &context)
{
    const int count = int(words.size());
    // There must be at least one item word before a possible value word.
    if (count < first + 2)
        return -1;
    // A number with blanks around it is a value too, which parseSetArguments refuses.
    if (!integerWord(words.last()) && !isPaddedInteger(words.last()))
        return -1;
    // "Indirect Address 1" may be an item's whole name rather than a value.
    if (context.itemNameExists && context.itemNameExists(id, context.itemName(words, first, count)))
        return -1;
    return count - 1;
}

bool parseSetArguments(const QStringList &words, SetRequest &request, const CommandContext &context)
{
    if (!resolveSetDeviceId(words, request.id, request.firstItemIndex, context))
        return false;
    request.valueIndex = findSetValueIndex(words, request.id, request.firstItemIndex, context);
    const qsizetype end = request.valueIndex >= 0 ? request.valueIndex : words.size();
    request.itemName = context.itemName(words, request.firstItemIndex, end);
    // The name as every line shows one: completion may have put a name with control characters there.
    QString announcement = QStringLiteral("Setting ") + platform::shownText(request.itemName);
    if (request.valueIndex >= 0) {
        const std::optional<int> value = integerWord(words.at(request.valueIndex));
        // Only a padded number reaches this error, because findSetValueIndex accepted it as a
        // value.
        if (!value) {
            error(QStringLiteral("Invalid value parameter. Value must be a valid integer"));
            return false;
        }
        request.value = *value;
        request.hasValue = true;
        announcement += QStringLiteral(" to ") + QString::number(request.value);
    }
    Console::instance().printInfo(announcement);
    return true;
}

ScanArguments parseScanArguments(const QStringList &words)
{
    ScanArguments scan;
    // A bare "scan" covers every ID. The error paths below return the record as first constructed,
    // with kind, first and last left unset.
    if (words.size() == 1) {
        scan.kind = ScanArguments::Everything;
        return scan;
    }
    // Exactly one argument with exactly one dash. "1-10" passes this test, and "10-1" then fails
    // parseRange as a wrong range.
    if (words.size() > 2 || words.at(1).split(QLatin1Char('-'), Qt::KeepEmptyParts).size() != 2) {
        error(QStringLiteral("Wrong parameter"));
        return scan;
    }
    uint first = 0;
    uint last = 0;
    if (!parseRange(words.at(1), kMaxDeviceId, first, last)) {
        error(QStringLiteral("Wrong range"));
        return scan;
    }
    scan.kind = ScanArguments::Range;
    scan.first = uchar(first);
    scan.last = uchar(last);
    return scan;
}

bool parseAddressRange(const QString &word, AddressRange &range)
{
    uint start = 0;
    uint end = 0;
    if (!parseRange(word, 65535, start, end))
        return false;
    range.start = ushort(start);
    range.end = ushort(end);
    return true;
}

bool resolveTableArguments(const QStringList &words, uchar &id, AddressRange &range, const CommandContext &context)
{
    // The range is reset first, so a call that reads no range leaves the record's default range.
    range = AddressRange();
    if (words.size() < 2)
        return resolveDeviceId(words, id, context);
    // "table 0-12" is read as a range for the default ID. "table 3 0-12" is read as ID 3 with a
    // range from word 2, and "table 3" alone as ID 3 with the default range.
    if (parseAddressRange(words.at(1), range))
        return context.defaultDeviceId(id);
    if (!resolveDeviceId(words, id, context))
        return false;
    if (words.size() > 2 && !parseAddressRange(words.at(2), range)) {
        error(QStringLiteral("Invalid address range format. Use format: start-end (e.g., 0-12)"));
        return false;
    }
    return true;
}

bool parseBaudRate(const QString &word, int &baudRate)
{
    // A word that is not a number, or that overflows int, becomes 0 and is refused along with zero
    // and negative rates.
    const int value = integerWord(word).value_or(0);
    if (value <= 0) {
        error(QStringLiteral("Invalid baudrate: %1. Must be a positive integer").arg(platform::shownText(word)));
        return false;
    }
    baudRate = value;
    return true;
}

QString baudRateText(int baudRate)
{
    // kBaudRates and kBaudRateNames are used as parallel lists: the name sits at the rate's index.
    // A rate not in the list is shown as, for example, "1234bps".
    const qsizetype index = kBaudRates.indexOf(baudRate);
    if (index >= 0)
        return kBaudRateNames.at(index);
    return QString::number(baudRate) + QStringLiteral("bps");
}

std::optional<uint> parseTimeout(const QStringList &words)
{
    if (words.size() < 2) {
        Console::instance().printLine(QStringLiteral("Timeout command requires time parameter"));
        return std::nullopt;
    }
    // Only a number of milliseconds sets the time: a word that is none (a
    // name, a negative number, a number with blanks around it, one too large
    // even for 64 bits) changes nothing.
    const QString word = words.at(1);
    bool ok = false;
    // The digit check comes before toULongLong, so a word with a leading '-' is refused, "-0"
    // included.
    const qulonglong value = isIntegerWord(word) && !word.startsWith(QLatin1Char('-')) ? word.toULongLong(&ok, 10) : 0;
    if (!ok || value > qulonglong(std::numeric_limits<int>::max())) {
        error(QStringLiteral("Invalid time parameter. Time must be between 0 and %1 ms")
                  .arg(std::numeric_limits<int>::max()));
        return std::nullopt;
    }
    return uint(value);
}

bool parseClearArguments(const QStringList &words, uchar &id, int &parameter)
{
    // Exactly the command, the ID and the parameter; this holds only once -v or --verbose has been
    // removed from the words.
    if (words.size() != 3) {
        error(QStringLiteral("Usage: clear <id> <1|2|10> [-v|--verbose]"));
        return false;
    }
    uint value = 0;
    const bool idOk = unsignedWord(words.at(1), value);
    const std::optional<int> given = integerWord(words.at(2));
    parameter = given.value_or(0);
    // A word that is no number never stands for ID 0 or parameter 0.
    if (!idOk || !given || value > kMaxDeviceId || (parameter != 1 && parameter != 2 && parameter != 10)) {
        error(QStringLiteral("Invalid device ID or clear parameter"));
        return false;
    }
    id = uchar(value);
    return true;
}

bool resolveUpdateId(const QStringList &words, int lastId, uchar &id)
{
    if (words.size() >= 2) {
        if (parseDeviceId(words.at(1), id))
            return true;
        error(kInvalidDeviceId);
        return false;
    }
    // Unlike resolveDeviceId, the prompt is never asked here: with no last ID the command is
    // refused.
    if (lastId >= 0) {
        id = uchar(lastId);
        return true;
    }
    Console::instance().printLine(QStringLiteral("Update command requires device ID"));
    return false;
}
