/*
 * Runs the console dialogues that pick a new value for one control table item and hand it to the
 * Writer given at construction, printing a success line only when the writer returns true.
 * chooseValue offers the values that have labels, enterBits builds a one-byte mask from bit
 * numbers, and enterValue takes a typed number within bounds. Each dialogue holds a CancelLoan for
 * as long as it runs, so Ctrl+C through the shared cancel flag ends a listing or a question
 * without writing. A dialogue calls the writer at most once and then returns, whatever the writer
 * answered.
 */
#include "control/SetDialogue.h"

#include "console/io/Console.h"
#include "control/CancelLoan.h"
#include "control/ItemValue.h"
#include "device/QvxControlItem.h"
#include "platform/FileName.h"
#include "platform/OutputSink.h"

#include <algorithm>
#include <optional>

namespace {

// The line of 30 dashes that frames each printed list.
const QString kRule = QString(30, QLatin1Char('-'));
// A label of exactly "-" keeps its value or bit in the table but is never offered.
const QString kNotOffered = QStringLiteral("-");

// The name the value choice offers `value` under: its label trimmed, unless
// that is empty or "-" (the value keeps its place but is not offered).
std::optional<QString> offeredLabel(const QvxControlItem &item, qint64 value)
{
    // A value with no label at all counts as empty, so it is not offered either.
    const QString label = valueLabel(item, value).value_or(QString()).trimmed();
    if (label.isEmpty() || label == kNotOffered)
        return std::nullopt;
    return label;
}

// "[Success] change <item> to <value>", the name shown as every line shows it.
void reportChange(const QvxControlItem &item, const QString &value)
{
    Console::instance().printSuccess(QStringLiteral("change %1 to %2").arg(platform::shownText(item.name), value));
}

} // namespace

// Only a reference to the cancel flag is kept, so the flag must outlive the dialogue.
SetDialogue::SetDialogue(InputManager *input, std::atomic<bool> &cancelFlag, Writer write)
    : input_(input)
    , cancelFlag_(cancelFlag)
    , write_(std::move(write))
{
}

void SetDialogue::chooseValue(const QvxControlItem &item, int minimum, int maximum)
{
    // A "{0}" label may name tens of thousands of values, each with a long
    // name: the names are made one at a time and printed as they come, a
    // piece at a time, and an answer is checked by naming its value again.
    // Nothing of the list is kept, and Ctrl+C ends a long list at once.
    constexpr qsizetype kPieceCharacters = 64 * 1024;
    // Cancellation is looked at every 4096 values (when value minus from is 4095, 8191, ...), and
    // after each flushed piece.
    constexpr qint64 kValuesBetweenLooks = 4096;
    const CancelLoan loan(input_, cancelFlag_);
    const qint64 firstLabelled = firstLabelledValue(item);
    const qint64 from = std::max<qint64>(minimum, firstLabelled);
    // The offered range is where the bounds meet the labelled values: labels from 0 with 5 entries
    // and bounds 1 to 10 give from 1 and to 4.
    const qint64 to = std::min<qint64>(maximum, firstLabelled + item.labelEntryCount() - 1);
    std::optional<qint64> firstOffered;
    qint64 lastOffered = 0;
    QString piece;
    for (qint64 value = from; value <= to; ++value) {
        if (const std::optional<QString> label = offeredLabel(item, value)) {
            if (!firstOffered) {
                firstOffered = value;
                // The opening rule starts the first piece, so nothing is printed until a value is
                // actually offered.
                piece = kRule + QLatin1Char('\n');
            }
            lastOffered = value;
            piece += QStringLiteral("  %1 : %2\n").arg(value).arg(platform::shownText(*label));
        }
        const bool full = piece.size() >= kPieceCharacters;
        if (full) {
            platform::OutputSink::write(piece);
            piece.clear();
        }
        // A cancel returns with no closing rule and no question, and part of the list may already
        // be out.
        if ((full || (value - from) % kValuesBetweenLooks == kValuesBetweenLooks - 1) && loan.cancelled())
            return;
    }
    // Nothing to offer would leave the question without a first and last value.
    if (!firstOffered) {
        Console::instance().printError(QStringLiteral("No values to choose from for ")
                                       + platform::shownText(item.name));
        return;
    }
    // The rest of the list goes out together with the closing rule.
    platform::OutputSink::write(piece + kRule + QLatin1Char('\n'));

    // The prompt shows the first and last offered values, though values between them may not be
    // offered.
    const QString prompt = QStringLiteral("Choose item number (%1-%2, press Ctrl+C to cancel): ")
                               .arg(*firstOffered)
                               .arg(lastOffered);
    for (;;) {
        const std::optional<QString> answer = loan.askNonEmpty(prompt);
        if (!answer)
            return;
        bool ok = false;
        const int number = answer->toInt(&ok, 10);
        // An answer must parse, lie from from to to, and still have an offered label, so a "-"
        // value between the ends is refused as an invalid index and asked again.
        const std::optional<QString> chosen =
            ok && number >= from && number <= to ? offeredLabel(item, number) : std::nullopt;
        if (!chosen) {
            Console::instance().printError(QStringLiteral("Invalid item index"));
            continue;
        }
        if (write_(number, item.length))
            reportChange(item, platform::shownText(*chosen));
        return;
    }
}

void SetDialogue::enterBits(const QvxControlItem &item)
{
    // At most 8 bits, fewer when the item has fewer labels; they are listed from the highest bit
    // down.
    const int count = static_cast<int>(std::min<qint64>(8, item.labelEntryCount()));
    QString list = kRule + QLatin1Char('\n');
    for (int bit = count - 1; bit >= 0; --bit)
        list += QStringLiteral("  Bit %1 : %2\n").arg(bit).arg(platform::shownText(item.labelAt(bit)));
    platform::OutputSink::write(list + kRule + QLatin1Char('\n'));

    const CancelLoan loan(input_, cancelFlag_);
    const QString prompt =
        QStringLiteral("Enter bit numbers (e.g., 0,1,2 or ',' to clear all, press Ctrl+C to cancel): ");
    for (;;) {
        // Here ask is used rather than askNonEmpty, so the empty answer is reported below and
        // asked again.
        const std::optional<QString> answer = loan.ask(prompt);
        if (!answer)
            return;
        if (answer->isEmpty()) {
            Console::instance().printError(QStringLiteral("Input cannot be empty"));
            continue;
        }
        // A lone "," writes 0 as one byte, the only way to clear every bit.
        if (answer->trimmed() == QLatin1String(",")) {
            if (write_(0, 1))
                reportChange(item, QStringLiteral("(all bits cleared)"));
            return;
        }
        quint8 bits = 0;
        bool accepted = false;
        // Empty parts are skipped and bad parts only warned about: with 8 bits, "0,,2" gives 5,
        // and "0,9" warns about 9 and gives 1.
        const QStringList parts = answer->split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            bool ok = false;
            const int bit = part.trimmed().toInt(&ok, 10);
            if (!ok) {
                Console::instance().printWarning(QStringLiteral("Invalid input: ") + part);
            } else if (bit < 0 || bit >= count) {
                Console::instance().printWarning(QStringLiteral("Invalid bit number: ") + QString::number(bit));
            } else if (item.labelAt(bit) == kNotOffered) {
                Console::instance().printWarning(QStringLiteral("Bit %1 cannot be set.").arg(bit));
            } else {
                bits |= static_cast<quint8>(1u << bit);
                accepted = true;
            }
        }
        // Only "," clears every bit: an answer that named no usable bit is asked again.
        if (!accepted)
            continue;
        // The mask is always written as one byte, whatever the item's length.
        if (write_(bits, 1)) {
            // The list of set bit names keeps a trailing ", " after the last name.
            QString names;
            for (int bit = 0; bit < 8; ++bit)
                if (bits & (1u << bit))
                    names += platform::shownText(item.labelAt(bit)) + QStringLiteral(", ");
            reportChange(item, names);
        }
        return;
    }
}

void SetDialogue::enterValue(const QvxControlItem &item, int minimum, int maximum,
                             const std::function<QString()> &scaleLine)
{
    const CancelLoan loan(input_, cancelFlag_);
    const QString prompt = QStringLiteral("Input value (%1-%2, press Ctrl+C to cancel): ").arg(minimum).arg(maximum);
    // The scale text comes from the callable each time askNonEmpty uses this, not once up front.
    const auto scale = [&] { return QStringLiteral("Scale :  ") + scaleLine() + QLatin1Char('\n'); };
    for (;;) {
        const std::optional<QString> answer = loan.askNonEmpty(prompt, scale);
        if (!answer)
            return;
        bool ok = false;
        // Only a base-10 number within the bounds is taken; anything else is reported and asked
        // again.
        const int value = answer->toInt(&ok, 10);
        if (!ok || value < minimum || value > maximum) {
            Console::instance().printError(QStringLiteral("Invalid value"));
            continue;
        }
        if (write_(value, item.length))
            reportChange(item, QString::number(value));
        return;
    }
}
