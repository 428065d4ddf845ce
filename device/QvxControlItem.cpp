#include "device/QvxControlItem.h"

#include "device/Arithmetic.h"
#include "device/DecimalText.h"
#include "device/ItemRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Decimal text as int; 0 when it does not read or lies outside int.
int toInt(const QString &text)
{
    return text.toInt(nullptr, 10);
}

const QString kIndexMarker = QStringLiteral("{0}");

} // namespace

bool QvxControlItem::isSigned(const QvxDeviceModel *model) const
{
    return ItemRules(model).isSigned(*this);
}

void QvxControlItem::applySign(const QvxDeviceModel *model)
{
    if (isSigned(model))
        convertSignedValue();
}

void QvxControlItem::convertSignedValue()
{
    value = signConverted(value);
}

int QvxControlItem::signConverted(int raw) const
{
    // A small threshold means sign-magnitude around it (threshold - raw); a threshold
    // at or above the type's half range means plain two's complement. All in 32 bits.
    quint32 v = static_cast<quint32>(raw);
    switch (length) {
    case 1:
        if (sign >= 1 && sign <= 126)
            v = sign - v;
        return static_cast<qint8>(static_cast<quint8>(v));
    case 2:
        if (sign >= 1 && sign <= 32766)
            v = sign - v;
        return static_cast<qint16>(static_cast<quint16>(v));
    case 4:
        if (sign >= 1 && sign <= 2147483646u)
            return static_cast<int>(sign - v);
        return raw;
    default:
        return raw;
    }
}

qint64 QvxControlItem::labelCount() const
{
    return static_cast<qint64>(toInt(max)) - toInt(min) + 1;
}

namespace {

// A "{0}" label's pattern: its ":"-separated parts with the first "~" found,
// and how many values it names.
struct LabelPattern
{
    QStringList parts;
    qsizetype tilde = -1; // index of the first "~" part, -1 without one
    qint64 count = 0;     // values named, from Min up to Max

    qint64 tail() const { return tilde < 0 ? 0 : parts.size() - tilde - 1; }
    // Entries from the "~" up to the tail, each the part before the "~" repeated.
    qint64 middle() const { return std::max<qint64>(0, count - tail() - tilde); }
    qint64 size() const { return tilde < 0 ? std::max<qint64>(0, count) : tilde + middle() + tail(); }
};

LabelPattern patternOf(const QvxControlItem &item)
{
    LabelPattern pattern;
    pattern.parts = item.label.split(QLatin1Char(':'));
    pattern.tilde = pattern.parts.indexOf(QStringLiteral("~"));
    pattern.count = item.labelCount();
    return pattern;
}

} // namespace

qint64 QvxControlItem::labelEntryCount() const
{
    if (!label.contains(kIndexMarker))
        return labels.size();
    return patternOf(*this).size();
}

QString QvxControlItem::labelAt(qint64 index) const
{
    if (!label.contains(kIndexMarker))
        return index >= 0 && index < labels.size() ? labels.at(index) : QString();
    const LabelPattern pattern = patternOf(*this);
    if (index < 0 || index >= pattern.size())
        return QString();

    // The part that makes entry `index`, and the number that fills its "{0}":
    // head entries before the "~", the entry before it repeated over the
    // middle, the entries after it on the last numbers. A leading "~" has
    // nothing before it to repeat, so the middle is empty text.
    QString part;
    qint64 number = index;
    if (pattern.tilde < 0) {
        part = pattern.parts.at(0);
    } else if (index < pattern.tilde) {
        part = pattern.parts.at(index);
    } else if (index < pattern.tilde + pattern.middle()) {
        part = pattern.tilde > 0 ? pattern.parts.at(pattern.tilde - 1) : QString();
    } else {
        const qint64 j = index - pattern.tilde - pattern.middle();
        part = pattern.parts.at(pattern.tilde + 1 + j);
        number = pattern.count - pattern.tail() + j;
    }
    part.replace(kIndexMarker, QStringLiteral("%1"));
    const QString text = part.contains(QStringLiteral("%1")) ? part.arg(number) : part;
    const bool scaled = !unit.isEmpty() && !scale.isEmpty();
    return scaled ? labelWithValue(text, unit, toInt(scale)) : text;
}

QStringList QvxControlItem::buildValueLabels() const
{
    if (!label.contains(kIndexMarker))
        return label.split(QLatin1Char(':'));
    const qint64 count = std::min(labelEntryCount(), kMaxRangeCount);
    QStringList result;
    result.reserve(count);
    for (qint64 i = 0; i < count; ++i)
        result.append(labelAt(i));
    return result;
}

QString QvxControlItem::labelWithValue(const QString &text, const QString &unit, int factor)
{
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    if (!ok)
        return text;
    const int product = static_cast<int>(static_cast<quint32>(n) * static_cast<quint32>(factor));
    return QStringLiteral("%1 [%2]").arg(QString::asprintf("%8d", product), unit);
}

QString QvxControlItem::actualValueText(int decimals) const
{
    if (scale.isEmpty())
        return QString::number(value);
    const double s = decimalValue(scale);
    // From `direction` on, the raw value counts the other way round.
    const double v = (direction != 0 && value >= direction) ? -((static_cast<double>(value) - direction) * s)
                                                            : static_cast<double>(value) * s;
    if (scale.contains(QLatin1Char('.')))
        return QString::asprintf("%.*f", std::max(decimals, 0), v);
    return QString::asprintf("%d", truncatedTo<int>(v));
}

QString QvxControlItem::conditionalUnit(const QvxDeviceModel *model) const
{
    return ItemRules(model).unit(*this);
}

double QvxControlItem::conditionalScale(const QvxDeviceModel *model) const
{
    if (scale.isEmpty())
        return 1.0;
    return decimalValue(ItemRules(model).scale(*this));
}

int QvxControlItem::conditionalMinimum(const QvxDeviceModel *model) const
{
    return ItemRules(model).minimum(*this);
}

int QvxControlItem::conditionalMaximum(const QvxDeviceModel *model) const
{
    return ItemRules(model).maximum(*this);
}
