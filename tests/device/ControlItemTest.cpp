// Value semantics of control items: sign rules, value labels, scaled text,
// conditional units and limits, byte assembly and indirect items; and the
// record defaults that the rest of the program relies on.
#include "device/DecimalText.h"
#include "device/QvxDeviceModel.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A model built by hand; the test owns the items.
struct ModelBuilder
{
    // The model under test. Its list and lookup maps hold raw pointers into owned.
    QvxDeviceModel model;
    // Keeps every item alive as long as the builder, because the model holds only pointers.
    std::vector<std::unique_ptr<QvxControlItem>> owned;

    // Registers the new item in every lookup the model has (list order, address, exact name and
    // lower-cased name), so whichever lookup a method uses finds it.
    QvxControlItem *add(const QString &name, quint16 address, quint16 length, int value = 0)
    {
        owned.push_back(std::make_unique<QvxControlItem>());
        QvxControlItem *item = owned.back().get();
        item->name = name;
        item->address = address;
        item->length = length;
        item->value = value;
        model.items.append(item);
        model.itemsByAddress.insert(address, item);
        model.itemsByName.insert(name, item);
        model.itemsByLowerName.insert(name.toLower(), item);
        return item;
    }
};

// An item with only the fields the sign rules read. An empty min means no referenced item takes
// part in the sign.
QvxControlItem signedItem(quint16 length, quint32 sign, int value, const QString &min = QString())
{
    QvxControlItem item;
    item.length = length;
    item.sign = sign;
    item.value = value;
    item.min = min;
    return item;
}

} // namespace

TEST(ItemScale, ADecimalReadsExactlyAsQtReadsIt)
{
    // The quick reader of plain decimals and Qt's own agree on every text:
    // value, sign of zero and whether it is a number at all.
    const char *texts[] = {"0.088", "0.087890625", "2.69", "-1", "1", "0", "-0", "-0.0", "1.", ".5", "007",
                           "0.0977517106549365", "123456789012345678901234567890", "", ".", "-", "--1", "1..2",
                           "1.2.3", " 1", "1 ", "+1", "1e3", "1E-2", "inf", "nan", "0x10", "1,5", "abc", "12a",
                           "0.1234567890123456789012345678901"};
    // Each text goes through both readers. They must agree on whether it parses, and where Qt
    // accepts it they must agree on the value and on the sign bit, so -0 and 0 are told apart.
    for (const char *t : texts) {
        const QString text = QString::fromLatin1(t);
        bool quick = false;
        bool qt = false;
        const double a = decimalValue(text, &quick);
        const double b = text.toDouble(&qt);
        EXPECT_EQ(quick, qt) << t;
        // NaN never equals itself, so a NaN result is checked by kind rather than by value.
        if (qt && std::isnan(b)) {
            EXPECT_TRUE(std::isnan(a)) << t;
        } else if (qt) {
            EXPECT_EQ(a, b) << t;
            EXPECT_EQ(std::signbit(a), std::signbit(b)) << t;
        }
    }
}

TEST(ItemSign, ThresholdAndLengthDecideTheSignedReading)
{
    struct Case
    {
        const char *what;
        quint16 length;
        quint32 sign;
        int raw;
        bool isSigned;
        int result;
    };
    // Two readings appear. A threshold of 1024, or a small four-byte one, gives threshold minus
    // raw: 1024 - 1500 = -476 and 1000 - 1500 = -500. Thresholds 128, 32767 and 36864 give two's
    // complement over the length: 200 - 256 = -56 and 40000 - 65536 = -25536.
    const Case cases[] = {
        {"1024 on two bytes counts down from the threshold", 2, 1024, 1500, true, -476},
        {"below the threshold stays", 2, 1024, 1000, false, 1000},
        {"128 on one byte is two's complement", 1, 128, 200, true, -56},
        {"127 on one byte stays", 1, 128, 127, false, 127},
        {"32767 converts to itself", 2, 32767, 32767, true, 32767},
        {"32767 threshold, 65535 is -1", 2, 32767, 65535, true, -1},
        {"36864 is two's complement, not 36864 - raw", 2, 36864, 40000, true, -25536},
        {"2^31 on four bytes leaves the value", 4, 2147483648u, -1, true, -1},
        {"small four-byte threshold subtracts", 4, 1000, 1500, true, -500},
        {"no threshold is unsigned", 2, 0, 65535, false, 65535},
        {"odd length is left alone", 3, 10, 20, true, 20},
    };
    for (const Case &c : cases) {
        QvxControlItem item = signedItem(c.length, c.sign, c.raw);
        // isSigned and applySign are checked separately: the length-3 item reports signed yet
        // keeps its value, so a signed report does not promise a change.
        EXPECT_EQ(item.isSigned(nullptr), c.isSigned) << c.what;
        // With no model, only the item's own threshold and length decide.
        item.applySign(nullptr);
        EXPECT_EQ(item.value, c.result) << c.what;
    }
}

TEST(ItemSign, MinimumTextMakesItemSignedThroughReferencedItem)
{
    ModelBuilder b;
    QvxControlItem *limit = b.add(QStringLiteral("PWM Limit"), 44, 2, 1023);
    QvxControlItem *present = b.add(QStringLiteral("Present Position"), 52, 4, -5);

    // With -addr44 as minimum, the item is signed while the item at address 44 holds 1023. It is
    // unsigned once that item holds 0, when there is no model, or when nothing sits at address 45.
    QvxControlItem goal = signedItem(2, 0, 65535, QStringLiteral("-addr44"));
    EXPECT_TRUE(goal.isSigned(&b.model));
    EXPECT_FALSE(goal.isSigned(nullptr));
    limit->value = 0;
    EXPECT_FALSE(goal.isSigned(&b.model));
    goal.min = QStringLiteral("-addr45"); // no item there
    EXPECT_FALSE(goal.isSigned(&b.model));

    // Without the minus sign, the referenced value itself decides: -5 at address 52 makes the item
    // signed, and 5 does not.
    QvxControlItem follower = signedItem(4, 0, 7, QStringLiteral("addr52"));
    EXPECT_TRUE(follower.isSigned(&b.model));
    present->value = 5;
    EXPECT_FALSE(follower.isSigned(&b.model));

    // A negative number needs no model, and holds for every value.
    EXPECT_TRUE(signedItem(2, 0, 0, QStringLiteral("-100")).isSigned(nullptr));
}

TEST(ItemLabels, BuildValueLabelsFollowsPlaceholderAndTilde)
{
    // Builds a bare item from a label, a range and optional unit and scale, so each case shows
    // only how buildValueLabels expands them.
    auto labelsOf = [](const QString &label, const QString &min, const QString &max, const QString &unit = {},
                       const QString &scale = {}) {
        QvxControlItem item;
        item.label = label;
        item.min = min;
        item.max = max;
        item.unit = unit;
        item.scale = scale;
        return item.buildValueLabels();
    };

    // {0} is filled with each value of min..max: 0 to 252 gives 253 labels.
    const QStringList ids = labelsOf(QStringLiteral("ID {0}"), QStringLiteral("0"), QStringLiteral("252"));
    ASSERT_EQ(ids.size(), 253);
    EXPECT_EQ(ids.first(), QStringLiteral("ID 0"));
    EXPECT_EQ(ids.last(), QStringLiteral("ID 252"));

    // Disable is a fixed head at value 0, and ~ repeats the {0} entry to the end of the range,
    // scaled and right-aligned: 1 × 20 = 20 ms and 127 × 20 = 2540 ms.
    const QStringList watchdog = labelsOf(QStringLiteral("Disable:{0}:~"), QStringLiteral("0"),
                                          QStringLiteral("127"), QStringLiteral("ms"), QStringLiteral("20"));
    ASSERT_EQ(watchdog.size(), 128);
    EXPECT_EQ(watchdog.at(0), QStringLiteral("Disable"));
    EXPECT_EQ(watchdog.at(1), QStringLiteral("      20 [ms]"));
    EXPECT_EQ(watchdog.at(127), QStringLiteral("    2540 [ms]"));

    // The three entries after ~ name values 253 to 255, so the {0} entry covers only 0 to 252.
    const QStringList secondary = labelsOf(QStringLiteral("Secondary ID {0}:~:-:-:Disable"), QStringLiteral("0"),
                                           QStringLiteral("255"));
    ASSERT_EQ(secondary.size(), 256);
    EXPECT_EQ(secondary.at(252), QStringLiteral("Secondary ID 252"));
    EXPECT_EQ(secondary.mid(253), (QStringList{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("Disable")}));

    // The protocol 1.0 baud-rate label: 38 entries, "~" at 36, one entry after it.
    QStringList baud(36, QStringLiteral("-"));
    // Entry 16 is set, ~ at 36 repeats entry 35 (a -) up to 206, and the single entry after it
    // names the last value, 207.
    baud[16] = QStringLiteral("115200 bps ({0})");
    baud << QStringLiteral("~") << QStringLiteral("9600 bps ({0})");
    const QStringList rates = labelsOf(baud.join(QLatin1Char(':')), QStringLiteral("0"), QStringLiteral("207"));
    ASSERT_EQ(rates.size(), 208);
    EXPECT_EQ(rates.at(16), QStringLiteral("115200 bps (16)"));
    for (int i = 35; i <= 206; ++i)
        EXPECT_EQ(rates.at(i), QStringLiteral("-")) << i;
    EXPECT_EQ(rates.at(207), QStringLiteral("9600 bps (207)"));

    // Fewer values than fixed entries: head, then the tail numbered from count - k.
    EXPECT_EQ(labelsOf(QStringLiteral("A:{0}:~:X{0}:Y"), QStringLiteral("0"), QStringLiteral("1")),
              (QStringList{QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("X0"), QStringLiteral("Y")}));

    // Without a placeholder the label is split as it stands; "~" is an ordinary entry.
    EXPECT_EQ(labelsOf(QStringLiteral("OFF:ON"), QStringLiteral("0"), QStringLiteral("100")),
              (QStringList{QStringLiteral("OFF"), QStringLiteral("ON")}));
    // Without {0}, ~ stays a literal entry, so OFF:~ gives two labels whatever the range.
    EXPECT_EQ(labelsOf(QStringLiteral("OFF:~"), QStringLiteral("0"), QStringLiteral("5")).size(), 2);
    // An empty label still yields one empty entry.
    EXPECT_EQ(labelsOf(QString(), QStringLiteral("0"), QStringLiteral("5")), QStringList{QString()});
    // A minimum above the maximum leaves no values, so the list is empty.
    EXPECT_TRUE(labelsOf(QStringLiteral("{0}"), QStringLiteral("5"), QStringLiteral("3")).isEmpty());
}

TEST(ItemLabels, LeadingTildeRepeatsEmptyTextInsteadOfReadingBeforeTheList)
{
    QvxControlItem item;
    item.label = QStringLiteral("~:{0}");
    item.min = QStringLiteral("0");
    item.max = QStringLiteral("3");
    // A leading ~ has no entry before it to repeat, so values 0 to 2 get empty text, while the {0}
    // after it names the last value, 3.
    EXPECT_EQ(item.buildValueLabels(), (QStringList{QString(), QString(), QString(), QStringLiteral("3")}));
}

// The entries after "~" name the last values of the range, however long the
// range: named one at a time, no list is cut short and no tail is moved.
TEST(ItemLabels, EntriesAfterTheTildeNameTheLastValuesOfAnyRange)
{
    struct Case
    {
        const char *label;
        const char *min;
        const char *max;
        qint64 entries;
        QList<QPair<qint64, QString>> named; // entry index, its name
    };
    // Counts pass 65536 here. The full int range is 4294967296 entries, and an index one past the
    // end names nothing.
    const Case cases[] = {
        {"{0}:~:end", "0", "100000", 100001,
         {{0, "0"}, {65535, "65535"}, {65536, "65536"}, {99999, "99999"}, {100000, "end"}, {100001, ""}}},
        {"{0}:~:Last", "-2147483648", "2147483647", 4294967296LL,
         {{65534, "65534"}, {65535, "65535"}, {4294967294LL, "4294967294"}, {4294967295LL, "Last"}}},
        {"A:{0}:~:-:B{0}", "0", "70000", 70001, {{0, "A"}, {1, "1"}, {69998, "69998"}, {69999, "-"}, {70000, "B70000"}}},
    };
    for (const Case &c : cases) {
        QvxControlItem item;
        item.label = QString::fromLatin1(c.label);
        item.min = QString::fromLatin1(c.min);
        item.max = QString::fromLatin1(c.max);
        // The count is 64-bit, because min..max over every int value does not fit in 32 bits.
        EXPECT_EQ(item.labelEntryCount(), c.entries) << c.label;
        for (const auto &[index, name] : c.named)
            EXPECT_EQ(item.labelAt(index), name) << c.label << " entry " << index;
    }

    // A list made whole holds the first entries only, each as labelAt names it.
    QvxControlItem item;
    item.label = QStringLiteral("{0}:~:Last");
    item.min = QStringLiteral("-2147483648");
    item.max = QStringLiteral("2147483647");
    const QStringList labels = item.buildValueLabels();
    // buildValueLabels stops at kMaxRangeCount. Its last entry matching labelAt(65535) shows the
    // list holds entries 0 to 65535 in order, and the tail entry Last is dropped rather than moved
    // in.
    ASSERT_EQ(labels.size(), QvxControlItem::kMaxRangeCount);
    EXPECT_EQ(labels.last(), QStringLiteral("65535"));
}

TEST(ItemLabels, LabelWithValueScalesNumbersOnly)
{
    // A numeric label is multiplied by the scale and right-aligned to eight characters, with the
    // unit in brackets: 12 × 20 = 240.
    EXPECT_EQ(QvxControlItem::labelWithValue(QStringLiteral("12"), QStringLiteral("ms"), 20),
              QStringLiteral("     240 [ms]"));
    // Text that is not a number passes through unchanged, with no unit added.
    EXPECT_EQ(QvxControlItem::labelWithValue(QStringLiteral("Disable"), QStringLiteral("ms"), 20),
              QStringLiteral("Disable"));
    // The product wraps in 32 bits.
    EXPECT_EQ(QvxControlItem::labelWithValue(QStringLiteral("2147483647"), QString(), 2), QStringLiteral("      -2 []"));
}

TEST(ItemValueText, ActualValueTextScalesAndCountsDirection)
{
    struct Case
    {
        int value;
        const char *scale;
        int direction;
        int decimals;
        const char *expected;
    };
    // For 1500 with direction 1024 the count is 1024 - 1500 = -476, and -476 × 0.0977517106549365
    // prints -46.53. 1000 stays below 1024 and gives 97.75…, printed 97.8 at one decimal. The
    // whole-number scales 2 and 3 print no decimals, and an unparsable scale gives 0.
    const Case cases[] = {
        {1500, "", 0, 2, "1500"},
        {123, "0.1", 0, 2, "12.30"},
        {3, "2", 0, 2, "6"},
        {-7, "3", 0, 2, "-21"},
        {1500, "0.0977517106549365", 1024, 2, "-46.53"},
        {1000, "0.0977517106549365", 1024, 1, "97.8"},
        {5, "abc", 0, 2, "0"},
        {2147483647, "1000000", 0, 2, "2147483647"}, // saturates rather than overflowing
        {11, "0.25", 0, -3, "3"}, // a negative precision prints no decimals
    };
    for (const Case &c : cases) {
        QvxControlItem item;
        item.value = c.value;
        item.scale = QString::fromLatin1(c.scale);
        item.direction = c.direction;
        EXPECT_EQ(item.actualValueText(c.decimals), QString::fromLatin1(c.expected)) << c.value << " " << c.scale;
    }
}

TEST(ItemConditions, UnitAndScaleFollowTheBitOfTheReferencedItem)
{
    ModelBuilder b;
    QvxControlItem *driveMode = b.add(QStringLiteral("Drive Mode"), 10, 1, 4);
    QvxControlItem profile;
    profile.unit = QStringLiteral("ms:rev/min");
    profile.scale = QStringLiteral("1:0.229");
    profile.unitCondition = QStringLiteral("addr10&4:-");
    profile.units = profile.unit.split(QLatin1Char(':'));
    profile.scales = profile.scale.split(QLatin1Char(':'));
    // Units, scales and conditions pair by position, and the first condition that holds picks the
    // unit and scale. The - entry is the fallback position.
    profile.unitConditions = profile.unitCondition.split(QLatin1Char(':'));

    // Drive Mode 4 has bit 4 set, choosing ms with scale 1. At 3 the bit is clear, so the fallback
    // rev/min with 0.229 is chosen.
    EXPECT_EQ(profile.conditionalUnit(&b.model), QStringLiteral("ms"));
    EXPECT_DOUBLE_EQ(profile.conditionalScale(&b.model), 1.0);
    driveMode->value = 3;
    EXPECT_EQ(profile.conditionalUnit(&b.model), QStringLiteral("rev/min"));
    EXPECT_DOUBLE_EQ(profile.conditionalScale(&b.model), 0.229);
    // Without a model, or naming an item the model lacks, no condition holds: the last entry.
    EXPECT_EQ(profile.conditionalUnit(nullptr), QStringLiteral("rev/min"));
    // No item sits at address 11, so this condition fails even though Drive Mode holds 4, and the
    // fallback is taken.
    profile.unitConditions = QStringList{QStringLiteral("addr11&4"), QStringLiteral("-")};
    driveMode->value = 4;
    EXPECT_EQ(profile.conditionalUnit(&b.model), QStringLiteral("rev/min"));
    // A unit list shorter than the conditions gives nothing.
    profile.units = QStringList{QStringLiteral("ms")};
    profile.scales = QStringList{QStringLiteral("1")};
    EXPECT_EQ(profile.conditionalUnit(&b.model), QString());
    EXPECT_DOUBLE_EQ(profile.conditionalScale(&b.model), 0.0);

    QvxControlItem plain;
    plain.unit = QStringLiteral("V");
    EXPECT_EQ(plain.conditionalUnit(&b.model), QStringLiteral("V"));
    EXPECT_DOUBLE_EQ(plain.conditionalScale(&b.model), 1.0); // no scale at all
    plain.scale = QStringLiteral("0.1");
    EXPECT_DOUBLE_EQ(plain.conditionalScale(&b.model), 0.1);
}

TEST(ItemConditions, LimitsFollowTheModeAndReferencedItems)
{
    ModelBuilder b;
    QvxControlItem *mode = b.add(QStringLiteral("Operating Mode"), 11, 1, 4);
    b.add(QStringLiteral("PWM Limit"), 36, 2, 885);
    b.add(QStringLiteral("Max Position Limit"), 48, 4, 4095);
    b.add(QStringLiteral("Min Position Limit"), 52, 4, 10);
    QvxControlItem *driveMode = b.add(QStringLiteral("Drive Mode"), 10, 1, 0);

    QvxControlItem goal;
    goal.min = QStringLiteral("-1048575:addr52");
    goal.max = QStringLiteral("1048575:addr48");
    // addr11==4 compares the Operating Mode value. While it is 4, the constant limits at position
    // 0 apply. Otherwise the fallback reads the items at addresses 52 and 48, giving 10 and 4095.
    goal.minMaxCondition = QStringLiteral("addr11==4:-");
    goal.mins = goal.min.split(QLatin1Char(':'));
    goal.maxes = goal.max.split(QLatin1Char(':'));
    goal.minMaxConditions = goal.minMaxCondition.split(QLatin1Char(':'));
    EXPECT_EQ(goal.conditionalMinimum(&b.model), -1048575);
    EXPECT_EQ(goal.conditionalMaximum(&b.model), 1048575);
    mode->value = 3;
    EXPECT_EQ(goal.conditionalMinimum(&b.model), 10);
    EXPECT_EQ(goal.conditionalMaximum(&b.model), 4095);
    // With no model, the fallback's address reference resolves to 0.
    EXPECT_EQ(goal.conditionalMinimum(nullptr), 0);

    QvxControlItem pwm;
    pwm.min = QStringLiteral("-addr36");
    pwm.max = QStringLiteral("addr36");
    // -addr36 negates the PWM Limit of 885, and addr36 as a maximum uses it as is.
    EXPECT_EQ(pwm.conditionalMinimum(&b.model), -885);
    EXPECT_EQ(pwm.conditionalMaximum(&b.model), 885);
    pwm.min = QStringLiteral("-addr37"); // no item there
    EXPECT_EQ(pwm.conditionalMinimum(&b.model), 0);
    pwm.max = QStringLiteral("-addr36"); // a maximum has no negated form; "addr" then reads "-36"
    EXPECT_EQ(pwm.conditionalMaximum(&b.model), 0);

    // Where no min/max condition holds, the unit condition of the same position may choose.
    QvxControlItem profile;
    profile.minMaxCondition = QStringLiteral("-:-");
    profile.minMaxConditions = QStringList{QStringLiteral("-"), QStringLiteral("-")};
    profile.unitConditions = QStringList{QStringLiteral("addr10&4"), QStringLiteral("-")};
    profile.maxes = QStringList{QStringLiteral("32767"), QStringLiteral("1023")};
    // With Drive Mode 0, addr10&4 fails, so position 1 gives 1023. At 4 it holds, and position 0
    // gives 32767.
    EXPECT_EQ(profile.conditionalMaximum(&b.model), 1023);
    driveMode->value = 4;
    EXPECT_EQ(profile.conditionalMaximum(&b.model), 32767);
}

TEST(ModelValues, ValueFromByteItemsAssemblesLittleEndianWithTheTargetsSign)
{
    ModelBuilder b;
    // Four one-byte items at 224 to 227 hold the bytes to assemble.
    for (int i = 0; i < 4; ++i)
        b.add(QStringLiteral("Indirect Data %1").arg(i + 1), static_cast<quint16>(224 + i), 1);
    QvxControlItem *position = b.add(QStringLiteral("Present Position"), 132, 4, 12345);
    position->sign = 2147483648u;
    QvxControlItem *speed = b.add(QStringLiteral("Present Speed"), 38, 2, 0);
    speed->sign = 1024;
    QvxControlItem *first = b.model.itemsByAddress.value(224);

    auto setBytes = [&](std::initializer_list<int> bytes) {
        int address = 224;
        for (int byte : bytes)
            b.model.itemsByAddress.value(address++)->value = byte;
    };
    setBytes({0x00, 0x08, 0x00, 0x00});
    // Bytes 00 08 00 00 read little-endian give 0x0800 = 2048.
    EXPECT_EQ(b.model.valueFromByteItems(first, position), 2048);
    setBytes({0xFF, 0xFF, 0xFF, 0xFF});
    // 0xFFFFFFFF is past the position's 2^31 threshold, so it reads as -1.
    EXPECT_EQ(b.model.valueFromByteItems(first, position), -1);
    // The sign threshold judges the assembled 1500, not the target's own cached 0.
    setBytes({0xDC, 0x05, 0x00, 0x00});
    EXPECT_EQ(b.model.valueFromByteItems(first, speed), -476);
    // Only the low byte of each slot counts.
    setBytes({0x1FF, 0x00, 0x00, 0x00});
    EXPECT_EQ(b.model.valueFromByteItems(first, position), 0xFF);

    QvxControlItem *third = b.model.itemsByAddress.value(226);
    // From 226 only two byte items exist, fewer than the target's length of four, so the result is
    // 0. A null first slot or a null target also gives 0.
    EXPECT_EQ(b.model.valueFromByteItems(third, position), 0); // only two of four bytes exist
    EXPECT_EQ(b.model.valueFromByteItems(nullptr, position), 0);
    EXPECT_EQ(b.model.valueFromByteItems(first, nullptr), 0);
}

TEST(ModelValues, ResolveIndirectItemFindsTheMirroredItem)
{
    ModelBuilder b;
    for (int n = 1; n <= 8; ++n) {
        // Address slots lie two bytes apart from 168 and data slots one byte apart from 224, so
        // slot n pairs Indirect Address n with Indirect Data n.
        b.add(QStringLiteral("Indirect Address %1").arg(n), static_cast<quint16>(168 + 2 * (n - 1)), 2);
        b.add(QStringLiteral("Indirect Data %1").arg(n), static_cast<quint16>(224 + n - 1), 1);
    }
    QvxControlItem *position = b.add(QStringLiteral("Present Position"), 132, 4);
    QvxControlItem *empty = b.add(QStringLiteral("Reserved"), 140, 0);
    for (int j = 0; j < 4; ++j)
        b.model.itemsByName.value(QStringLiteral("Indirect Address %1").arg(5 + j))->value = 132 + j;
    b.model.itemsByName.value(QStringLiteral("Indirect Address 1"))->value = 140;

    QvxControlItem *data5 = b.model.itemsByName.value(QStringLiteral("Indirect Data 5"));
    EXPECT_EQ(b.model.resolveIndirectItem(data5), position);
    QvxControlItem *data1 = b.model.itemsByName.value(QStringLiteral("Indirect Data 1"));
    EXPECT_EQ(b.model.resolveIndirectItem(data1), empty); // a target of length 0 needs no slots

    b.model.itemsByName.value(QStringLiteral("Indirect Address 7"))->value = 999;
    // The run from Data 5 needs consecutive slots pointing at consecutive addresses. Slot 7 at 999
    // breaks it, so Data 5 resolves to itself.
    EXPECT_EQ(b.model.resolveIndirectItem(data5), data5); // slot 7 breaks the run
    // Slot 8 names address 135: inside the position, but no item starts there.
    QvxControlItem *data8 = b.model.itemsByName.value(QStringLiteral("Indirect Data 8"));
    EXPECT_EQ(b.model.resolveIndirectItem(data8), data8);

    EXPECT_EQ(b.model.resolveIndirectItem(position), position); // "Present Position" reads as slot 0
    EXPECT_EQ(b.model.resolveIndirectItem(nullptr), nullptr);
}

TEST(ModelValues, SortedValuesOrdersByCodeUnit)
{
    EXPECT_TRUE(sortedValues({}).isEmpty());
    const QMap<int, QString> map{{1, QStringLiteral("b")}, {2, QStringLiteral("B")}, {3, QStringLiteral("a")},
                                 {4, QStringLiteral("b")}};
    // Values sort by UTF-16 code unit, so B precedes a, and the duplicate b values are both kept.
    EXPECT_EQ(sortedValues(map),
              (QStringList{QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b")}));
}

TEST(Records, DefaultsAreTheDocumentedOnes)
{
    const QvxDeviceModel model;
    EXPECT_EQ(model.angleRange, 360.0);
    EXPECT_EQ(model.handJointPerFinger, (QList<int>{4, 4, 4, 4, 4}));
    EXPECT_EQ(model.fingerCount, 5);
    // jointSum of 20 matches the default five fingers of four joints each.
    EXPECT_EQ(model.jointSum, 20);
    EXPECT_EQ(model.temperatureMin, -5);
    EXPECT_EQ(model.temperatureMax, 80);
    EXPECT_EQ(model.voltageMin, 100);
    EXPECT_EQ(model.voltageMax, 200);
    EXPECT_EQ(model.voltageRecommended, 120);
    EXPECT_EQ(model.modelNumber, 0);
    EXPECT_EQ(model.tableSize, 0);
    EXPECT_FALSE(model.isMaster);
    EXPECT_TRUE(model.name.isEmpty());

    const QvxControlItem item;
    EXPECT_EQ(item.rw, 1);
    // A sign of 0 means no threshold, so a default item reads as unsigned, as the ItemSign cases
    // show.
    EXPECT_EQ(item.sign, 0u);
    EXPECT_EQ(item.length, 0);
    EXPECT_FALSE(item.hidden);
    EXPECT_TRUE(item.labels.isEmpty());
}

TEST(Records, KeysOrderByModelNumberThenSignedVersion)
{
    // Keys compare the model number first, then the version as a signed int, so -1 sorts before 0
    // within one model.
    EXPECT_TRUE((QvxModelKey{5, -1} < QvxModelKey{5, 0}));
    EXPECT_TRUE((QvxModelKey{5, 60} < QvxModelKey{6, 0}));
    EXPECT_TRUE((QvxModelKey{65535, 0} < QvxModelKey{65535, 1}));
    EXPECT_FALSE((QvxModelKey{6, 0} < QvxModelKey{5, 60}));
    EXPECT_TRUE((QvxModelKey{5, 53} == QvxModelKey{5, 53}));
}

TEST(Records, CopiedModelSharesItsItems)
{
    ModelBuilder b;
    QvxControlItem *item = b.add(QStringLiteral("LED"), 65, 1, 1);
    QvxDeviceModel copy;
    // Assignment copies the pointer maps but not the items, so a change made through the copy
    // shows on the builder's item. The builder must outlive the copy.
    copy = b.model;
    EXPECT_EQ(copy.itemsByName.value(QStringLiteral("LED")), item);
    copy.itemsByName.value(QStringLiteral("LED"))->value = 0;
    EXPECT_EQ(item->value, 0);
}
