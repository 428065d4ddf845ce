/*
 * Builds the console text of control-table items: fixed-width address, name, decimal and
 * hexadecimal columns, a value column chosen by the item's ui code, and the scale line of the set
 * dialogue. Choices that depend on values, such as sign, scale, unit and conditions, go through
 * the ItemRules member, which the two constructors build with or without a value source. tableRow
 * needs decimalColumn to run before the later columns, because it converts item.value in place and
 * they read the converted value.
 */
#include "control/ItemPresenter.h"

#include "control/ItemValue.h"
#include "device/Arithmetic.h"
#include "device/DecimalText.h"
#include "device/DeviceConstants.h"
#include "device/QvxDeviceModel.h"
#include "platform/FileName.h"

#include <algorithm>

namespace {

constexpr int kNameWidth = 25; // bytes of UTF-8, as a C "%-25s" pads

} // namespace

ItemPresenter::ItemPresenter(const QvxDeviceModel *model, ItemRules::ValueSource valueOf)
    : model_(model)
    , rules_(model, std::move(valueOf))
{
}

ItemPresenter::ItemPresenter(const QvxDeviceModel *model)
    : model_(model)
    , rules_(model)
{
}

void ItemPresenter::convertIfSigned(QvxControlItem &item) const
{
    applySignRule(item, rules_);
}

qint64 ItemPresenter::number(const QvxControlItem &item) const
{
    return valueNumber(item, isSigned(item));
}

QString ItemPresenter::scale(const QvxControlItem &item) const
{
    if (item.scale.isEmpty())
        return QStringLiteral("1");
    return rules_.scale(item);
}

QString ItemPresenter::addressColumn(const QvxControlItem &item)
{
    return QString::asprintf("%-4d", item.address);
}

QString ItemPresenter::nameColumn(const QvxControlItem &item, bool cut)
{
    // Cutting counts characters but padding counts UTF-8 bytes: "Goal Position" (13 bytes) gets 12
    // blanks, while a cut name of multi-byte characters can pass 25 bytes and then gets none.
    QString name = platform::shownText(cut ? item.name.left(kNameWidth) : item.name);
    const qsizetype bytes = name.toUtf8().size();
    if (bytes < kNameWidth)
        name += QString(kNameWidth - bytes, QLatin1Char(' '));
    return name;
}

QString ItemPresenter::decimalColumn(QvxControlItem &item) const
{
    return QString::asprintf("%10lld", static_cast<long long>(applySignRule(item, rules_)));
}

QString ItemPresenter::hexColumn(const QvxControlItem &item)
{
    const int digits = 2 * item.length;
    quint64 bits = static_cast<quint64>(static_cast<qint64>(item.value));
    // Only the item's own bytes are kept: length 1 with value -5 keeps 0xFB and shows "
    // 0xFB"; 8 bytes or more keep all 64 bits, and length 0 gives "0x" alone.
    if (digits < 16)
        bits &= (quint64{1} << (4 * digits)) - 1;
    const QString hex = digits > 0 ? QString::number(bits, 16).toUpper().rightJustified(digits, QLatin1Char('0'))
                                   : QString();
    return (QStringLiteral("0x") + hex).rightJustified(10, QLatin1Char(' '));
}

QString ItemPresenter::enumColumn(const QvxControlItem &item) const
{
    if (item.labelEntryCount() == 0)
        return QString();
    const qint64 n = number(item);
    // A value below the item's Min has no label; a value past the last label gets an empty column,
    // because valueLabel returns nullopt.
    if (n < firstLabelledValue(item))
        return QStringLiteral("Error");
    return platform::shownText(valueLabel(item, n).value_or(QString()));
}

QString ItemPresenter::bitNamesColumn(const QvxControlItem &item)
{
    QString text;
    const qint64 count = std::min<qint64>(8, item.labelEntryCount());
    // Only the first eight labels are tested, bit 0 first, and each name carries a trailing ", ".
    for (qint64 bit = 0; bit < count; ++bit)
        if (item.value & (1 << bit))
            text += platform::shownText(item.labelAt(bit)) + QStringLiteral(", ");
    return text;
}

QString ItemPresenter::dottedQuadColumn(const QvxControlItem &item)
{
    const auto v = static_cast<quint32>(item.value);
    return QStringLiteral("%1.%2.%3.%4").arg(v & 0xFF).arg((v >> 8) & 0xFF).arg((v >> 16) & 0xFF).arg(v >> 24);
}

QString ItemPresenter::scaledColumn(const QvxControlItem &item) const
{
    QString scaleText = item.scale;
    QString unitText = item.unit;
    if (!item.unitCondition.isEmpty()) {
        // A condition picks one scale and unit by index; QStringList::value gives empty text for
        // an index outside the lists.
        const int index = rules_.conditionIndex(item.unitConditions);
        scaleText = item.scales.value(index);
        unitText = item.units.value(index);
    }
    const double s = decimalValue(scaleText);
    // For example, with direction 1024 and scale 0.229, n = 1030 gives -(6 × 0.229) = -1.374,
    // while n = 1000 gives 229.
    const qint64 n = number(item);
    // From `direction` on, the raw value counts the other way round.
    const double x = (item.direction != 0 && n >= item.direction) ? -((static_cast<double>(n) - item.direction) * s)
                                                                  : static_cast<double>(n) * s;
    // The number format follows item.scale, not the scale a condition chose: a dot gives two
    // decimals, otherwise the product goes through truncatedTo to an integer.
    const QString text = item.scale.contains(QLatin1Char('.'))
                             ? QString::asprintf("%8.02f", x)
                             : QString::asprintf("%8lld", static_cast<long long>(truncatedTo<qint64>(x)));
    return QStringLiteral("%1 [%2]").arg(text, platform::shownText(unitText));
}

QString ItemPresenter::valueColumn(const QvxControlItem &item) const
{
    if (item.name == kItemModelNumber)
        return model_ ? platform::shownText(model_->name) : QString();
    // Codes 2 and 3 name the value, 8 and 9 list the set bits, and 21 gives a dotted quad; any
    // other code shows a scaled value, and only when the item has both a unit and a scale.
    switch (item.ui) {
    case 2:
    case 3:
        return enumColumn(item);
    case 8:
    case 9:
        return bitNamesColumn(item);
    case 21:
        return dottedQuadColumn(item);
    default:
        return !item.unit.isEmpty() && !item.scale.isEmpty() ? scaledColumn(item) : QString();
    }
}

QString ItemPresenter::scaleLine(const QvxControlItem &item) const
{
    const QString s = scale(item);
    const QString u = platform::shownText(unit(item));
    // A scale with a dot prints with up to five significant digits ("0.229"); one without a dot is
    // read as a decimal integer, so text that is no number prints 0.
    const QString text = s.contains(QLatin1Char('.')) ? QString::asprintf("%.5g", s.toDouble())
                                                      : QString::number(s.toInt(nullptr, 10));
    return u.isEmpty() ? text : QStringLiteral("%1 [%2]").arg(text, u);
}

QString ItemPresenter::tableRow(QvxControlItem &item) const
{
    // A hidden item gives no row at all, and its value is not converted.
    if (item.hidden)
        return QString();
    const QString head = addressColumn(item) + QStringLiteral(" : ") + nameColumn(item, true) + QStringLiteral(" : ");
    const QString decimal = decimalColumn(item); // converts; the later columns show the converted value
    return head + decimal + QStringLiteral(" : ") + hexColumn(item) + QStringLiteral(" : ") + valueColumn(item)
           + QLatin1Char('\n');
}
