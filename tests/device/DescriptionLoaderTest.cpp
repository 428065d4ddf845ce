// Reading description files: attribute kinds, hands, categories and numbered
// runs, the name sink, derived members, the warnings for bad files, and the
// limits on absurd ranges.
#include "device/DeviceConstants.h"
#include "device/QvxDescriptionHeader.h"
#include "device/QvxDescriptionReader.h"
#include "device/QvxModelRegistry.h"
#include "device/XmlSafety.h"
#include "tests/device/DescriptionFolder.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/WarningCapture.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Loads one description file; the registry and the warnings stay for inspection.
class OneFile
{
public:
    // Writes the content as model.xml in a fresh folder and loads that folder with a name sink.
    // Only warnings emitted while the constructor runs are kept, because the capture is destroyed
    // when the constructor returns; later registry calls are not recorded.
    explicit OneFile(const QByteArray &content)
    {
        m_path = m_folder.write(QStringLiteral("model.xml"), content);
        WarningCapture capture;
        // The address of names is passed, so this load fills the sink. The size-bound tests read
        // file.names and rely on that.
        registry.load(m_folder.path(), &names, false);
        warnings = capture.warnings;
    }

    const QvxDeviceModel &model() const
    {
        // One static default-constructed model is shared by every call that finds the registry
        // empty. Field reads then never need a separate empty check.
        static const QvxDeviceModel none;
        // A single written file yields at most one model, so first() is that file's model whenever
        // one loaded.
        return registry.models().isEmpty() ? none : registry.models().first();
    }
    // value() on the name map gives a null pointer for an absent name, which is what the refusal
    // checks compare against.
    QvxControlItem *item(const QString &name) const { return model().itemsByName.value(name); }
    QString path() const { return m_path; }

    // Holds whatever models the constructor's load produced; tests read models() from it directly.
    QvxModelRegistry registry;
    // Sink filled by the load with the names it collects; empty after a refused or broken file.
    QStringList names;
    // Warnings of the constructor's load only, in the order they were emitted.
    QStringList warnings;

private:
    // Owns the temporary folder that the written file lives in.
    DescriptionFolder m_folder;
    QString m_path;
};

// Wraps a raw attribute string in a self-closing Item element. Nothing is escaped, so callers pass
// text that is already valid XML.
QString item(const QString &attributes)
{
    return QStringLiteral("<Item %1/>").arg(attributes);
}

} // namespace

// Each case writes one device and reads one number through its getter. The cases separate an
// absent attribute, which gives the default, from an empty one, which gives 0. Numbers out of
// range are either cut to the field's width or replaced by 0, and none of this warns.
TEST(DescriptionLoading, AttributeKindsTellAbsentFromEmptyAndWrapOrReject)
{
    using Get = std::function<double(const OneFile &)>;
    // Every getter returns double, so fields of different integer and real types share one
    // expected column. 4294967295 and -2147483648 are both exact in a double.
    const Get rw = [](const OneFile &f) { return f.item(QStringLiteral("X"))->rw; };
    const Get memory = [](const OneFile &f) { return f.item(QStringLiteral("X"))->memory; };
    const Get address = [](const OneFile &f) { return f.item(QStringLiteral("X"))->address; };
    const Get sign = [](const OneFile &f) { return f.item(QStringLiteral("X"))->sign; };
    const Get init = [](const OneFile &f) { return f.item(QStringLiteral("X"))->init; };
    const Get hidden = [](const OneFile &f) { return f.item(QStringLiteral("X"))->hidden; };
    const Get modelNumber = [](const OneFile &f) { return f.model().modelNumber; };
    const Get angle = [](const OneFile &f) { return f.model().angleRange; };
    const Get reset = [](const OneFile &f) { return f.model().modbusResetRegister; };
    const Get temperatureMax = [](const OneFile &f) { return f.model().temperatureMax; };
    const Get temperatureMin = [](const OneFile &f) { return f.model().temperatureMin; };
    const Get recommended = [](const OneFile &f) { return f.model().voltageRecommended; };

    // One check: a label for failures, the Device attributes, the body inside Device, the value to
    // read, and the number expected.
    struct Case
    {
        const char *what;
        QString device;
        QString body;
        Get get;
        double expected;
    };
    // The Device attributes used wherever the case is about something else.
    const QString plain = QStringLiteral("ModelNumber=\"7\"");
    // Puts the case's attributes on an Item named X inside ControlItems, which is the name every
    // item getter looks up.
    auto items = [](const QString &attributes) {
        return QStringLiteral("<ControlItems><Item Name=\"X\" %1/></ControlItems>").arg(attributes);
    };
    // Worked numbers: Memory 257 = 256 + 1, so its low byte is 1. Reset 65537 = 65536 + 1, so its
    // low 16 bits are 1. Sign 4294967296 is one past 32 bits and Init 2147483648 one past int, and
    // both read as 0. ModelNumber stops at 65535, and 65536 reads as 0.
    const Case cases[] = {
        {"RW absent is 1", plain, items(QString()), rw, 1},
        {"RW empty is 0", plain, items(QStringLiteral("RW=\"\"")), rw, 0},
        {"Memory keeps its low byte", plain, items(QStringLiteral("Memory=\"257\"")), memory, 1},
        {"Address 65535 stays", plain, items(QStringLiteral("Address=\"65535\"")), address, 65535},
        {"Sign above 32 bits is 0", plain, items(QStringLiteral("Sign=\"4294967296\"")), sign, 0},
        {"Sign 4294967295 stays", plain, items(QStringLiteral("Sign=\"4294967295\"")), sign, 4294967295.0},
        {"Sign -1 is 0", plain, items(QStringLiteral("Sign=\"-1\"")), sign, 0},
        {"Init beyond int is 0", plain, items(QStringLiteral("Init=\"2147483648\"")), init, 0},
        {"Init -2147483648 stays", plain, items(QStringLiteral("Init=\"-2147483648\"")), init, -2147483648.0},
        {"flag from any nonzero number", plain, items(QStringLiteral("Hidden=\"2\"")), hidden, 1},
        {"flag from a word is false", plain, items(QStringLiteral("Hidden=\"true\"")), hidden, 0},
        {"ModelNumber -1 is 0", QStringLiteral("ModelNumber=\"-1\""), QString(), modelNumber, 0},
        {"ModelNumber 65536 is 0", QStringLiteral("ModelNumber=\"65536\""), QString(), modelNumber, 0},
        {"ModelNumber 65535 stays", QStringLiteral("ModelNumber=\"65535\""), QString(), modelNumber, 65535},
        {"AngleRange absent is 360", plain, QString(), angle, 360},
        {"AngleRange empty is 0", plain + QStringLiteral(" AngleRange=\"\""), QString(), angle, 0},
        {"AngleRange is real", plain + QStringLiteral(" AngleRange=\"300.5\""), QString(), angle, 300.5},
        {"Reset register keeps its low 16 bits", plain,
         QStringLiteral("<ModbusCommand Reset=\"65537\"/>"), reset, 1},
        {"Temperature without Max keeps 80", plain,
         QStringLiteral("<Diagnosis><Temperature Min=\"-7\"/></Diagnosis>"), temperatureMax, 80},
        {"Temperature Min is read", plain,
         QStringLiteral("<Diagnosis><Temperature Min=\"-7\"/></Diagnosis>"), temperatureMin, -7},
        {"no Diagnosis keeps the defaults", plain, QString(), recommended, 120},
        {"later Diagnosis child of a name wins", plain,
         QStringLiteral("<Diagnosis><Voltage Recommand=\"90\"/><Voltage Recommand=\"95\"/></Diagnosis>"),
         recommended, 95},
    };
    // A fresh folder and registry per case, so no case sees another's model.
    for (const Case &c : cases) {
        const OneFile file(DescriptionFolder::device(c.device, c.body));
        // Each case must still load exactly one model, even where a value was zeroed or cut.
        ASSERT_EQ(file.registry.models().size(), 1) << c.what;
        // A body with an Item must have produced item X before the getter dereferences it.
        // Otherwise the case fails by name instead of crashing on a null pointer. Bodies without
        // an Item read only model fields.
        if (!c.body.contains(QStringLiteral("Item")) || file.item(QStringLiteral("X")))
            EXPECT_EQ(c.get(file), c.expected) << c.what;
        else
            ADD_FAILURE() << c.what << ": item missing";
        // Every value here, including the cut and zeroed ones, is taken without a word.
        EXPECT_TRUE(file.warnings.isEmpty()) << c.what;
    }
}

// An absent or empty attribute gives five fingers of four joints. Counts are cut to 4, negative or
// non-numeric entries count 0, empty entries are skipped, and entries past the fifth are dropped.
// fingerCount counts the nonzero entries and jointSum adds them, so "4,0,3,0,4" gives 3 fingers
// and 4 + 3 + 4 = 11.
TEST(DescriptionLoading, HandJointPerFingerKeepsFiveFingersOfAtMostFourJoints)
{
    struct Case
    {
        const char *attribute; // null: absent
        QList<int> joints;
        int fingers;
        int sum;
    };
    // " 2 ,,3" becomes {2, 3, 0, 0, 0}: spaces around a number are allowed and the empty middle
    // entry takes no place. "9" becomes 4 on the first finger.
    const Case cases[] = {
        {nullptr, {4, 4, 4, 4, 4}, 5, 20},
        {"", {4, 4, 4, 4, 4}, 5, 20},
        {"4,0,3,0,4", {4, 0, 3, 0, 4}, 3, 11},
        {"9", {4, 0, 0, 0, 0}, 1, 4},
        {"-2,x", {0, 0, 0, 0, 0}, 0, 0},
        {" 2 ,,3", {2, 3, 0, 0, 0}, 2, 5},
        {"1,2,3,4,4,4", {1, 2, 3, 4, 4}, 5, 14},
    };
    for (const Case &c : cases) {
        QString attributes = QStringLiteral("ModelNumber=\"9\"");
        // A null attribute leaves HandJointPerFinger out of the element entirely. That differs
        // from the empty-string case, which writes the attribute with no value.
        if (c.attribute)
            attributes += QStringLiteral(" HandJointPerFinger=\"%1\"").arg(QLatin1String(c.attribute));
        // The two-argument device() gives a Device with no body; the hand fields come from
        // attributes alone.
        const OneFile file(DescriptionFolder::device(attributes));
        const QvxDeviceModel &model = file.model();
        // Each failure is labelled with the attribute text, or "absent" for the null case.
        EXPECT_EQ(model.handJointPerFinger, c.joints) << (c.attribute ? c.attribute : "absent");
        EXPECT_EQ(model.fingerCount, c.fingers) << (c.attribute ? c.attribute : "absent");
        EXPECT_EQ(model.jointSum, c.sum) << (c.attribute ? c.attribute : "absent");
    }
}

// One file covers prefixes, runs, HidePrefix, a refused range, a name without a marker and an
// unknown element together. The expectations below all follow from this layout.
TEST(DescriptionLoading, CategoriesPrefixTheirItemsAndRangesNumberThem)
{
    const OneFile file(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        QStringLiteral(
            "<Item Address=\"0\" Length=\"2\" Name=\"Model Number\"/>"
            "<Category Name=\"Indirect Address\">"
            "  <Item Address=\"168\" Length=\"2\" Name=\"{0}\" Continue=\"1~28\" Label=\"A{0}\" Min=\"0\" Max=\"1\""
            "        Unit=\"ms\" Scale=\"2\" Sign=\"128\" Hidden=\"1\"/>"
            "</Category>"
            "<Category Name=\"Indirect Data\">"
            "  <Item Address=\"224\" Length=\"1\" Name=\"{0}\" Continue=\"1~28\" RW=\"3\" Memory=\"2\" UI=\"1\"/>"
            "</Category>"
            "<Category Name=\"Error History\"><Item Address=\"300\" Length=\"1\" Name=\"Count\"/></Category>"
            "<Category Name=\"Port Setup\" HidePrefix=\"1\">"
            "  <Item Address=\"400\" Length=\"1\" Name=\"Port {0} Mode\" Continue=\"1~3\"/>"
            "  <Item Address=\"410\" Length=\"1\" Name=\"Servo Power\"/>"
            "</Category>"
            "<Category Name=\"Mixed\">"
            "  <Item Address=\"500\" Length=\"1\" Name=\"X{0}\" Continue=\"1~2\"/>"
            "  <Item Address=\"510\" Length=\"1\" Name=\"After\"/>"
            "</Category>"
            "<Category Name=\"Backwards\"><Item Address=\"600\" Name=\"{0}\" Continue=\"5~3\"/></Category>"
            "<Category Name=\"Same\"><Item Address=\"700\" Length=\"1\" Name=\"fixed\" Continue=\"1~2\"/></Category>"
            "<Unknown Address=\"800\"/>")));
    const QvxDeviceModel &model = file.model();
    // Seven Category elements give seven categories. "Backwards", whose only run is refused, still
    // counts.
    ASSERT_EQ(model.categories.size(), 7);
    QStringList categoryNames;
    for (const QvxItemCategory &category : model.categories)
        categoryNames << category.name;
    // A category holding a run takes the run's range text as a suffix. "Error History" holds none
    // and keeps its plain name. HidePrefix keeps the suffix on the category's own name.
    EXPECT_EQ(categoryNames,
              (QStringList{QStringLiteral("Indirect Address 1~28"), QStringLiteral("Indirect Data 1~28"),
                           QStringLiteral("Error History"), QStringLiteral("Port Setup 1~3"),
                           QStringLiteral("Mixed 1~2"), QStringLiteral("Backwards 5~3"), QStringLiteral("Same 1~2")}));

    struct Expected
    {
        const char *name;
        int address;
    };
    // Run items step by their Length. Indirect Address 28 sits at 168 + 27 * 2 = 222, and Indirect
    // Data 28 at 224 + 27 * 1 = 251. Port 2 Mode is 400 + 1. A plain item after a run in the same
    // category is prefixed with the suffixed name, which gives "Mixed 1~2 After".
    const Expected expected[] = {
        {"Indirect Address 1", 168}, {"Indirect Address 28", 222}, {"Indirect Data 1", 224},
        {"Indirect Data 28", 251},   {"Error History Count", 300}, {"Port 2 Mode", 401},
        {"Servo Power", 410},        {"Mixed X1", 500},            {"Mixed 1~2 After", 510},
    };
    for (const Expected &e : expected) {
        const QvxControlItem *found = file.item(QString::fromLatin1(e.name));
        ASSERT_NE(found, nullptr) << e.name;
        EXPECT_EQ(found->address, e.address) << e.name;
    }
    // The Indirect Address run makes one item per number from 1 to 28.
    EXPECT_EQ(model.categories.at(0).items.size(), 28);
    // "Backwards" (5~3) made no item at all.
    EXPECT_TRUE(model.categories.at(5).items.isEmpty());
    // "fixed" holds no number marker, so both run items are named "Same fixed", and the category
    // still lists both.
    EXPECT_EQ(model.categories.at(6).items.size(), 2);
    // The second item also carries the category prefix, like the first.
    EXPECT_EQ(model.categories.at(6).items.at(1)->name, QStringLiteral("Same fixed"));
    // The sum is 66: Model Number, two runs of 28, Count, three Port items, Servo Power, X1 and
    // X2, After, and the shared "Same fixed" key counted once.
    EXPECT_EQ(model.itemsByName.size(), 1 + 28 + 28 + 1 + 3 + 1 + 2 + 1 + 1); // "Same fixed" twice, one entry
    // items holds top-level items only; items inside categories are listed in their categories and
    // reached through the maps.
    EXPECT_EQ(model.items.size(), 1); // the unknown element is skipped

    // A numbered item takes only the run's own attributes; of the derived lists only the labels.
    const QvxControlItem *slot = file.item(QStringLiteral("Indirect Address 3"));
    // Label "A{0}" over Min 0 and Max 1 gives one label per value, A0 and A1. The label list is
    // the one derived list a numbered item keeps.
    EXPECT_EQ(slot->buildValueLabels(), (QStringList{QStringLiteral("A0"), QStringLiteral("A1")}));
    // Sign 128, Hidden 1 and Unit "ms" are written on the run element, yet numbered items do not
    // receive them.
    EXPECT_EQ(slot->sign, 0u);
    EXPECT_FALSE(slot->hidden);
    EXPECT_TRUE(slot->unit.isEmpty());
    EXPECT_TRUE(slot->units.isEmpty());
    EXPECT_TRUE(slot->mins.isEmpty());
    const QvxControlItem *data = file.item(QStringLiteral("Indirect Data 2"));
    // By contrast, RW, Memory, UI and Length from the Indirect Data run do reach its item 2.
    EXPECT_EQ(data->rw, 3);
    EXPECT_EQ(data->memory, 2);
    EXPECT_EQ(data->ui, 1);
    EXPECT_EQ(data->length, 1);
    // The lower-case map points at the same object as the exact-name map.
    EXPECT_EQ(model.itemsByLowerName.value(QStringLiteral("indirect data 2")), data);
    // A plain item gets its lists, one empty entry for an empty text.
    const QvxControlItem *count = file.item(QStringLiteral("Error History Count"));
    // Count has no Unit and no Label attribute, yet gets one-entry lists holding an empty string.
    EXPECT_EQ(count->units, QStringList{QString()});
    EXPECT_EQ(count->labels, QStringList{QString()});
    // A range that ends before it starts makes nothing, and says so.
    EXPECT_EQ(file.warnings, QStringList{file.path() + QStringLiteral(" category \"Backwards\": range \"5~3\" of \"{0}\""
                                                                      " refused: it ends before it starts")});
}

// A run's name is numbered only where it holds a place marker ("%" or "%L" and
// a digit, "{0}" being one); any other "%" stays as it is on every item.
TEST(DescriptionLoading, RunNamesAreNumberedOnlyAtTheirBracedZero)
{
    // Only "{0}" is the number; "%1" and every other character stay as written.
    const struct
    {
        // Inserted raw as the Name of a run numbered 7 to 8.
        const char *name;
        const char *second; // the name of the run's second item, number 8
    } cases[] = {
        {"Gain {0}", "Gain 8"},           {"Gain %1", "Gain %1"},         {"Gain %L1", "Gain %L1"},
        {"A%%1", "A%%1"},                 {"50%", "50%"},                 {"%L", "%L"},
        {"x%Lz1", "x%Lz1"},               {"% 1", "% 1"},                 {"End %", "End %"},
        {"{0}%", "8%"},                   {"at 50%1 duty", "at 50%1 duty"}, {"Step {0} of %1", "Step 8 of %1"},
        {"%1 {0} %2", "%1 8 %2"},         {"{0}/{0}", "8/8"},             {"{1} {00} {0", "{1} {00} {0"},
        {"{0}%1{0}", "8%18"},
    };
    // Continue 7~8 makes numbers 7 and 8, so the second item shows how each name expands for 8.
    // HidePrefix keeps the category name out of it. In "{0}%1{0}" both braced zeros become 8 and
    // "%1" stays, which gives "8%18". "{1}", "{00}" and an unclosed "{0" are left as written.
    for (const auto &c : cases) {
        const OneFile file(DescriptionFolder::withItems(
            QStringLiteral("ModelNumber=\"1\""),
            QStringLiteral("<Category Name=\"Run\" HidePrefix=\"1\">"
                           "<Item Address=\"10\" Length=\"1\" Name=\"%1\" Continue=\"7~8\"/></Category>")
                .arg(QLatin1String(c.name))));
        // Every name, however odd, yields one category.
        ASSERT_EQ(file.model().categories.size(), 1) << c.name;
        // Exactly two items, whatever "%" sequences the name holds.
        ASSERT_EQ(file.model().categories.at(0).items.size(), 2) << c.name;
        EXPECT_EQ(file.model().categories.at(0).items.at(1)->name, QLatin1String(c.second)) << c.name;
    }
}

// A range without "~" is read as a run of one number, here 5~5, so one item "Slot 5" is made and a
// warning says how the range was read.
TEST(DescriptionLoading, RunWithoutTildeMakesOneItemAndSaysSo)
{
    const OneFile file(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        QStringLiteral("<Category Name=\"Slot\"><Item Address=\"10\" Length=\"1\" Name=\"{0}\" Continue=\"5\"/>"
                       "</Category>")));
    // The category prefix "Slot" and the number 5 make the full name.
    ASSERT_NE(file.item(QStringLiteral("Slot 5")), nullptr);
    EXPECT_EQ(file.model().categories.at(0).items.size(), 1);
    EXPECT_EQ(file.warnings,
              QStringList{file.path() + QStringLiteral(" category \"Slot\": range \"5\" has no \"~\", read as 5~5")});
}

// A range that is no pair of 32-bit decimal numbers, or that ends before it
// starts, makes no item and says so: never nothing said, never an item the
// file did not mean ("0x1~0x3" once made one "Hex 0").
TEST(DescriptionLoading, RangesThatAreNoNumbersOrEndBeforeTheyStartAreRefusedWithAWarning)
{
    // The reason quotes the first part that is no 32-bit decimal. "0x1" fails before "0x3" is
    // looked at, "4294967297" lies past 2147483647, and "-2147483649" lies below -2147483648.
    struct Case
    {
        const char *range;
        const char *reason;
    };
    // "abc" has no tilde, yet it is refused as no number rather than read as abc~abc.
    const Case cases[] = {
        {"5~1", "it ends before it starts"},
        {"1~4294967297", "\"4294967297\" is no whole number from -2147483648 to 2147483647"},
        {"1~abc", "\"abc\" is no whole number from -2147483648 to 2147483647"},
        {"0x1~0x3", "\"0x1\" is no whole number from -2147483648 to 2147483647"},
        {"-2147483649~2", "\"-2147483649\" is no whole number from -2147483648 to 2147483647"},
        {"abc", "\"abc\" is no whole number from -2147483648 to 2147483647"},
    };
    // The trace labels every failure in the loop with the range under test.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        // A plain "After" item follows the run in the same category, to show that the rest of the
        // category is still read.
        const OneFile file(DescriptionFolder::withItems(
            QStringLiteral("ModelNumber=\"1\""),
            QStringLiteral("<Category Name=\"Hex\"><Item Address=\"10\" Length=\"1\" Name=\"Hex {0}\" Continue=\"%1\"/>"
                           "<Item Address=\"20\" Length=\"1\" Name=\"After\"/></Category>")
                .arg(QLatin1String(c.range))));
        ASSERT_EQ(file.model().categories.size(), 1);
        const QvxItemCategory &category = file.model().categories.first();
        // The refused run made nothing, so only After is listed.
        ASSERT_EQ(category.items.size(), 1); // the plain item after the run only
        // The category is still named after the run's range text, so After becomes "Hex <range>
        // After" even though the run made no item.
        EXPECT_EQ(category.items.first()->name, QStringLiteral("Hex %1 After").arg(QLatin1String(c.range)));
        // Exactly one warning per file: a tilde-less "abc" gets the refusal, not the "has no ~"
        // note as well.
        EXPECT_EQ(file.warnings, QStringList{file.path()
                                             + QStringLiteral(" category \"Hex\": range \"%1\" of \"Hex {0}\" refused: %2")
                                                   .arg(QLatin1String(c.range), QLatin1String(c.reason))});
    }
}

// The sink collects names of visible, unnumbered items across files. It adds a name only when that
// exact text is not already present. The preset "LED" keeps a.xml's LED from being added again,
// Torque Enable appears once for two files, and "Led" is added. Neither the hidden Secret nor the
// numbered Slot items are collected.
TEST(DescriptionLoading, NameSinkTakesVisiblePlainItemsOnce)
{
    // Both files sit in one folder, so a single load reads them together.
    DescriptionFolder folder;
    folder.write(QStringLiteral("a.xml"),
                 DescriptionFolder::withItems(
                     QStringLiteral("ModelNumber=\"1\""),
                     item(QStringLiteral("Address=\"64\" Length=\"1\" Name=\"Torque Enable\""))
                         + item(QStringLiteral("Address=\"65\" Length=\"1\" Name=\"LED\""))
                         + item(QStringLiteral("Address=\"66\" Length=\"1\" Name=\"Secret\" Hidden=\"1\""))
                         + QStringLiteral("<Category Name=\"Slot\"><Item Address=\"70\" Length=\"1\" Name=\"{0}\""
                                          " Continue=\"1~2\"/></Category>")));
    folder.write(QStringLiteral("b.xml"),
                 DescriptionFolder::withItems(
                     QStringLiteral("ModelNumber=\"2\""),
                     item(QStringLiteral("Address=\"64\" Length=\"1\" Name=\"Torque Enable\""))
                         + item(QStringLiteral("Address=\"65\" Length=\"1\" Name=\"Led\""))));
    QvxModelRegistry registry;
    // The name comparison is case-sensitive: "Led" differs from "LED".
    QStringList names{QStringLiteral("LED")}; // the sink may already hold names
    registry.load(folder.path(), &names, false);
    // Sorted before comparing, so the expectation does not depend on the order in which names were
    // added.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("LED"), QStringLiteral("Led"), QStringLiteral("Torque Enable")}));

    // The plain overload hands the loader no sink: nothing to collect, nothing breaks.
    QvxModelRegistry plain;
    // The two-argument overload passes no sink. Both models must still load.
    plain.load(folder.path(), false);
    EXPECT_EQ(plain.models().size(), 2);
}

// Each item named exactly "Gear Ratio Numerator" multiplies Resolution by its Init. A prefixed
// category renames it "Gear Gear Ratio Numerator", which no longer matches, so 4096 stays. Two
// items with 2 and 3 give 4096 * 6. 1048576 * 4096 = 2^20 * 2^12 = 2^32, which wraps to 0 in 32
// bits.
TEST(DescriptionLoading, GearRatioNumeratorMultipliesTheResolution)
{
    struct Case
    {
        const char *what;
        QString items;
        int resolution;
    };
    // The Init value is filled in per case.
    const QString numerator = QStringLiteral("<Item Address=\"14\" Length=\"2\" Name=\"Gear Ratio Numerator\" Init=\"%1\"/>");
    const Case cases[] = {
        {"top-level item", numerator.arg(3), 3 * 4096},
        {"category that hides its prefix",
         QStringLiteral("<Category Name=\"Gear\" HidePrefix=\"1\">%1</Category>").arg(numerator.arg(5)), 5 * 4096},
        {"prefixed category renames it", QStringLiteral("<Category Name=\"Gear\">%1</Category>").arg(numerator.arg(5)),
         4096},
        {"each such item multiplies", numerator.arg(2) + numerator.arg(3), 6 * 4096},
        {"32-bit wrap", numerator.arg(1048576), 0},
    };
    // Every case starts from Resolution 4096.
    for (const Case &c : cases) {
        const OneFile file(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1\" Resolution=\"4096\""),
                                                        c.items));
        EXPECT_EQ(file.model().resolution, c.resolution) << c.what;
    }
}

// tableSize is the largest Address + Length among the items made, and 0 when there are none. 132 +
// 4 = 136 decides though it is listed first. An item at 10 of length 4 ends at 14, past 12 + 1 =
// 13. 65535 + 1 = 65536 is kept in full. 65534 + 4 runs past the table and is refused, so 100 + 4
// = 104 decides. The run at 20 steps by 2 through 20, 22 and 24 and ends at 26.
TEST(DescriptionLoading, TableSizeEndsWithTheItemThatEndsLast)
{
    // Names each item after its address, so two items at one address share a name.
    auto at = [](int address, int length) {
        return QStringLiteral("<Item Name=\"A%1\" Address=\"%1\" Length=\"%2\"/>").arg(address).arg(length);
    };
    struct Case
    {
        const char *what;
        QString items;
        int tableSize;
    };
    const Case cases[] = {
        {"no items", QString(), 0},
        {"all at address 0", at(0, 4) + at(0, 2), 4},
        {"highest item decides, wherever it stands", at(132, 4) + at(0, 2) + at(64, 1), 136},
        {"the longest of the items at the highest address", at(10, 4) + at(10, 1), 14},
        {"a longer item below the highest ends later", at(10, 4) + at(12, 1), 14},
        {"never cut to 16 bits", at(65535, 1), 65536},
        {"an item past the table is not made and does not count", at(7, 1) + at(65534, 4) + at(100, 4), 104},
        {"numbered items count too",
         at(10, 1) + QStringLiteral("<Category Name=\"S\"><Item Address=\"20\" Length=\"2\" Name=\"{0}\""
                                    " Continue=\"1~3\"/></Category>"),
         26},
    };
    // Each case loads its own file with just its items.
    for (const Case &c : cases) {
        const OneFile file(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1\""), c.items));
        EXPECT_EQ(file.model().tableSize, c.tableSize) << c.what;
    }
}

// Items sharing an address or a name all stay in items. The by-address map and the lower-case map
// keep the later item.
TEST(DescriptionLoading, LaterItemAtAnAddressOrNameWinsTheMapsBothStayListed)
{
    const OneFile file(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"First\""))
            + item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"Second\""))
            + item(QStringLiteral("Address=\"11\" Length=\"1\" Name=\"second\""))));
    const QvxDeviceModel &model = file.model();
    EXPECT_EQ(model.items.size(), 3);
    // Both First and Second sit at 10; the later one, Second, holds the address.
    EXPECT_EQ(model.itemsByAddress.value(10)->name, QStringLiteral("Second"));
    // The exact-name map is case-sensitive, so "Second" and "second" are separate keys, three in
    // all.
    EXPECT_EQ(model.itemsByName.size(), 3);
    // The lower-case key "second" ends at the item at 11, which comes last.
    EXPECT_EQ(model.itemsByLowerName.value(QStringLiteral("second"))->address, 11);
    EXPECT_TRUE(model.itemNamesDifferInCaseOnly); // "Second" and "second"
}

// An item stays at the address its file names: one that does not lie within
// the table, with all its bytes, is not made (never moved to another address),
// with one warning that names the file and the item; the rest of the file loads.
TEST(DescriptionLoading, ItemsOutsideTheTableAreRefusedWithOneWarningAndTheRestLoads)
{
    // One refusal case: the items added, the names that must be missing, the names that must exist
    // with their addresses in order, and the warning text.
    struct Case
    {
        const char *what;
        QString items;       // beside Model Number at 0 and Torque Enable at 64
        QStringList refused; // names that must not be made
        QStringList made;    // names that must be, at their addresses below
        QList<int> addresses;
        QString warning;     // after "<file>: "
    };
    // %1 is the first address, %2 the length and %3 the range. Each run item sits at the first
    // address plus its index times the length.
    const QString wrap = QStringLiteral("<Category Name=\"Wrap\"><Item Address=\"%1\" Memory=\"2\" Name=\"{0}\""
                                        " RW=\"3\" Length=\"%2\" Min=\"0\" Max=\"255\" UI=\"1\" Continue=\"%3\"/>"
                                        "</Category>");
    // A single item "Far" at the address and length given.
    const QString plain = QStringLiteral("<Item Address=\"%1\" Name=\"Far\" RW=\"3\" Length=\"%2\"/>");
    // A run at 65534 with length 1 over 1~70 puts Wrap 1 at 65534 and Wrap 2 at 65535; Wrap 3 to
    // 70 fall on 65536 to 65603 and are refused as one block. From -3 in steps of 2 over 1~4 the
    // run falls on -3, -1, 1 and 3, and the two negative items are refused. A length of -2 from 3
    // steps down through 3, 1, -1 and -3. An address that is no 32-bit number is quoted as text in
    // the warning. 65532 + 4 = 65536 ends exactly at the table's end and is kept.
    const Case cases[] = {
        {"a run past the end", wrap.arg(QStringLiteral("65600"), QStringLiteral("1"), QStringLiteral("1~2")),
         {"Wrap 1", "Wrap 2"}, {}, {},
         "items \"Wrap 1\" to \"Wrap 2\" at addresses 65600 to 65601 (length 1) refused: not within addresses 0 to"
         " 65535"},
        {"a run below 0", wrap.arg(QStringLiteral("-65472"), QStringLiteral("1"), QStringLiteral("1~2")),
         {"Wrap 1", "Wrap 2"}, {}, {},
         "items \"Wrap 1\" to \"Wrap 2\" at addresses -65472 to -65471 (length 1) refused: not within addresses 0"
         " to 65535"},
        {"a run over the end", wrap.arg(QStringLiteral("65534"), QStringLiteral("1"), QStringLiteral("1~70")),
         {"Wrap 3", "Wrap 67", "Wrap 70"}, {"Wrap 1", "Wrap 2"}, {65534, 65535},
         "items \"Wrap 3\" to \"Wrap 70\" at addresses 65536 to 65603 (length 1) refused: not within addresses 0"
         " to 65535"},
        {"a run from below 0 into the table",
         wrap.arg(QStringLiteral("-3"), QStringLiteral("2"), QStringLiteral("1~4")),
         {"Wrap 1", "Wrap 2"}, {"Wrap 3", "Wrap 4"}, {1, 3},
         "items \"Wrap 1\" to \"Wrap 2\" at addresses -3 to -1 (length 2) refused: not within addresses 0 to 65535"},
        {"a run that falls below 0", wrap.arg(QStringLiteral("3"), QStringLiteral("-2"), QStringLiteral("1~4")),
         {"Wrap 3", "Wrap 4"}, {"Wrap 1", "Wrap 2"}, {3, 1},
         "items \"Wrap 3\" to \"Wrap 4\" at addresses -1 to -3 (length 0) refused: not within addresses 0 to 65535"},
        {"one item of a run", wrap.arg(QStringLiteral("65535"), QStringLiteral("1"), QStringLiteral("5~6")),
         {"Wrap 6"}, {"Wrap 5"}, {65535},
         "item \"Wrap 6\" at address 65536 (length 1) refused: not within addresses 0 to 65535"},
        {"a run whose first address is no 32-bit number",
         wrap.arg(QStringLiteral("4294967360"), QStringLiteral("1"), QStringLiteral("1~2")), {"Wrap 1", "Wrap 2"},
         {}, {},
         "items \"Wrap 1\" to \"Wrap 2\" at address \"4294967360\" (length 1) refused: not within addresses 0 to"
         " 65535"},
        {"a plain item at -5", plain.arg(QStringLiteral("-5"), QStringLiteral("1")), {"Far"}, {}, {},
         "item \"Far\" at address -5 (length 1) refused: not within addresses 0 to 65535"},
        {"a plain item at 65600", plain.arg(QStringLiteral("65600"), QStringLiteral("1")), {"Far"}, {}, {},
         "item \"Far\" at address 65600 (length 1) refused: not within addresses 0 to 65535"},
        {"a plain item at 2147483647", plain.arg(QStringLiteral("2147483647"), QStringLiteral("4")), {"Far"}, {}, {},
         "item \"Far\" at address 2147483647 (length 4) refused: not within addresses 0 to 65535"},
        {"a plain item at 4294967296", plain.arg(QStringLiteral("4294967296"), QStringLiteral("1")), {"Far"}, {}, {},
         "item \"Far\" at address 4294967296 (length 1) refused: not within addresses 0 to 65535"},
        {"a plain item past 64 bits", plain.arg(QStringLiteral("99999999999999999999"), QStringLiteral("1")),
         {"Far"}, {}, {},
         "item \"Far\" at address \"99999999999999999999\" (length 1) refused: not within addresses 0 to 65535"},
        {"a plain item whose last byte is past the end", plain.arg(QStringLiteral("65534"), QStringLiteral("4")),
         {"Far"}, {}, {}, "item \"Far\" at address 65534 (length 4) refused: not within addresses 0 to 65535"},
        {"a plain item in a category", QStringLiteral("<Category Name=\"Bad\"><Item Address=\"-1\" Name=\"One\""
                                                      " Length=\"1\"/></Category>"),
         {"Bad One"}, {}, {}, "item \"Bad One\" at address -1 (length 1) refused: not within addresses 0 to 65535"},
        {"the last bytes of the table", plain.arg(QStringLiteral("65532"), QStringLiteral("4")), {}, {"Far"},
         {65532}, QString()},
    };
    // The trace labels every failure in the loop with the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Model Number at 0, Torque Enable at 64 and LED after the case's items show that the rest
        // of the file loads and that nothing takes their addresses.
        const OneFile file(DescriptionFolder::withItems(
            QStringLiteral("ModelNumber=\"1\" Type=\"Quorvex2\""),
            item(QStringLiteral("Address=\"0\" Name=\"Model Number\" Length=\"2\""))
                + item(QStringLiteral("Address=\"64\" Name=\"Torque Enable\" RW=\"3\" Length=\"1\""))
                + c.items + item(QStringLiteral("Address=\"65\" Name=\"LED\" RW=\"3\" Length=\"1\""))));
        // No warning is expected only where the case's warning is empty.
        EXPECT_EQ(file.warnings,
                  c.warning.isEmpty() ? QStringList() : QStringList{file.path() + QStringLiteral(": ") + c.warning});
        // No refused name may be found under its name.
        for (const QString &name : c.refused)
            EXPECT_EQ(file.item(name), nullptr) << name.toStdString();
        // made and addresses are parallel lists: the i-th name must stand at the i-th address.
        for (qsizetype i = 0; i < c.made.size(); ++i) {
            ASSERT_NE(file.item(c.made.at(i)), nullptr) << c.made.at(i).toStdString();
            EXPECT_EQ(file.item(c.made.at(i))->address, c.addresses.at(i)) << c.made.at(i).toStdString();
        }
        // Nothing else stands at an address the file names for another item.
        EXPECT_EQ(file.model().itemsByAddress.value(0)->name, QStringLiteral("Model Number"));
        // The item at 64 must still be the one the file put there.
        EXPECT_EQ(file.model().itemsByAddress.value(64)->name, QStringLiteral("Torque Enable"));
        // LED comes after the refused items and must still be made.
        EXPECT_NE(file.item(QStringLiteral("LED")), nullptr);
    }
}

// The blocks a self-diagnosis reads stay where the file puts them too: one
// outside the table is not read at all (never at address 0 instead).
TEST(DescriptionLoading, DiagnosisBlocksOutsideTheTableAreRefusedWithAWarning)
{
    struct Case
    {
        const char *what;
        const char *dump; // Address, Length
        const char *log;
        // The addresses and lengths expected after loading. A refused block reads 0 for both.
        int dumpAddress, dumpLength, logAddress, logLength;
        QStringList warnings; // after "<file>: "
    };
    // 65472 + 64 = 65536 and 65535 + 1 = 65536 both end exactly at the table's end and are read.
    // 65530 + 28 = 65558 runs past it.
    const Case cases[] = {
        {"both in the table", "0\" Length=\"64", "120\" Length=\"28", 0, 64, 120, 28, {}},
        {"ending at the table's last byte", "65472\" Length=\"64", "65535\" Length=\"1", 65472, 64, 65535, 1, {}},
        {"a dump past the end", "65600\" Length=\"4", "120\" Length=\"28", 0, 0, 120, 28,
         {"diagnosis block \"Dump\" at address 65600 (length 4) refused: not within addresses 0 to 65535"}},
        {"a log whose last bytes are past the end", "0\" Length=\"64", "65530\" Length=\"28", 0, 64, 0, 0,
         {"diagnosis block \"Log\" at address 65530 (length 28) refused: not within addresses 0 to 65535"}},
        {"both below 0", "-5\" Length=\"4", "-65472\" Length=\"2", 0, 0, 0, 0,
         {"diagnosis block \"Dump\" at address -5 (length 4) refused: not within addresses 0 to 65535",
          "diagnosis block \"Log\" at address -65472 (length 2) refused: not within addresses 0 to 65535"}},
        {"a dump at no number", "4294967296x\" Length=\"4", "120\" Length=\"28", 0, 0, 120, 28,
         {"diagnosis block \"Dump\" at address \"4294967296x\" (length 4) refused: not within addresses 0 to"
          " 65535"}},
    };
    // The trace labels every failure in the loop with the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The dump and log strings close the Address quote and open Length, so one %1 fills both
        // attributes.
        const OneFile file(DescriptionFolder::device(
            QStringLiteral("Name=\"D\" ModelNumber=\"1\" Type=\"Quorvex2\""),
            QStringLiteral("<ControlItems><Item Address=\"64\" Length=\"1\" Name=\"Torque Enable\"/></ControlItems>"
                           "<Diagnosis><Dump Address=\"%1\"/><Log Address=\"%2\"/></Diagnosis>")
                .arg(QLatin1String(c.dump), QLatin1String(c.log))));
        // Expected warnings carry the path and ": ", in Dump-then-Log order.
        QStringList expected;
        for (const QString &w : c.warnings)
            expected.append(file.path() + QStringLiteral(": ") + w);
        EXPECT_EQ(file.warnings, expected);
        const QvxDeviceModel &m = file.model();
        // A refused block leaves address and length at 0, so nothing is ever read from address 0
        // in its place.
        EXPECT_EQ(m.dumpAddress, c.dumpAddress);
        EXPECT_EQ(m.dumpLength, c.dumpLength);
        EXPECT_EQ(m.logAddress, c.logAddress);
        EXPECT_EQ(m.logLength, c.logLength);
        // A refused diagnosis block leaves the control items untouched.
        EXPECT_NE(file.item(QStringLiteral("Torque Enable")), nullptr);
    }
}

// A protocol 1.0 packet carries an address in one byte: an item of a
// protocol 1.0 model stands with all its bytes within 0 to 255, or is not
// made (its reads and writes would fail, or reach another address).
TEST(DescriptionLoading, Protocol1ItemsStandWithinItsOneByteAddresses)
{
    // Last at 255 with length 1 ends at 256 and fits. Over at 255 needs byte 256. Far at 300 lies
    // outside. The run from 250 puts Run 1 to 6 on 250 to 255 and Run 7 to 10 on 256 to 259, which
    // are refused as one block.
    const QString items =
        item(QStringLiteral("Address=\"0\" Name=\"Model Number\" Length=\"2\""))
        + item(QStringLiteral("Address=\"255\" Name=\"Last\" Length=\"1\""))
        + item(QStringLiteral("Address=\"255\" Name=\"Over\" Length=\"2\""))
        + item(QStringLiteral("Address=\"300\" Name=\"Far\" Length=\"1\""))
        + QStringLiteral("<Category Name=\"Run\"><Item Address=\"250\" Length=\"1\" Name=\"{0}\" Continue=\"1~10\"/>"
                         "</Category>");
    // 200 + 64 = 264 passes 256, so under protocol 1.0 the dump is refused.
    const QString diagnosis = QStringLiteral("<Diagnosis><Dump Address=\"200\" Length=\"64\"/></Diagnosis>");
    // Type Quorvex1 selects the one-byte table.
    const OneFile v1(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"12\" Type=\"Quorvex1\""), items,
                                                  diagnosis));
    // Every protocol 1.0 refusal ends with this reason.
    const QString reason = QStringLiteral(" refused: not within addresses 0 to 255 (a protocol 1.0 address is one byte)");
    // The warnings follow the file: items in the order written, then the diagnosis block.
    EXPECT_EQ(v1.warnings,
              (QStringList{v1.path() + QStringLiteral(": item \"Over\" at address 255 (length 2)") + reason,
                           v1.path() + QStringLiteral(": item \"Far\" at address 300 (length 1)") + reason,
                           v1.path() + QStringLiteral(": items \"Run 7\" to \"Run 10\" at addresses 256 to 259 (length 1)")
                               + reason,
                           v1.path() + QStringLiteral(": diagnosis block \"Dump\" at address 200 (length 64)") + reason}));
    // Refused items are not made at all.
    for (const char *name : {"Over", "Far", "Run 7", "Run 10"})
        EXPECT_EQ(v1.item(QLatin1String(name)), nullptr) << name;
    // Items within 0 to 255 load beside them, Run 1 and Run 6 included.
    for (const char *name : {"Model Number", "Last", "Run 1", "Run 6"})
        EXPECT_NE(v1.item(QLatin1String(name)), nullptr) << name;
    // The refused dump keeps length 0.
    EXPECT_EQ(v1.model().dumpLength, 0);
    // Last and Run 6 both end at 255 + 1, the furthest made item.
    EXPECT_EQ(v1.model().tableSize, 256);

    // Protocol 2.0 addresses have 16 bits.
    const OneFile v2(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1020\" Type=\"Quorvex2\""), items,
                                                  diagnosis));
    // Under protocol 2.0 address 255 is named by Last (length 1) and Over (length 2), which brings
    // a warning of another kind. Only refusals are required to be absent.
    EXPECT_TRUE(v2.warnings.filter(QStringLiteral("refused")).isEmpty()) << v2.warnings.join('\n').toStdString();
    for (const char *name : {"Over", "Far", "Run 10"})
        EXPECT_NE(v2.item(QLatin1String(name)), nullptr) << name;
    // With 16-bit addresses the dump block is read in full.
    EXPECT_EQ(v2.model().dumpLength, 64);
}

// A scale multiplies every value shown: one that is no plain decimal is shown
// as 0, and one too large ("1e308") makes every value the largest number
// there is. Such an item is shown unscaled, as one without a scale, and its
// file and name are said.
TEST(DescriptionLoading, AScaleThatCannotScaleAValueIsNotUsedWithAWarning)
{
    // One scale text and whether it is kept.
    struct Case
    {
        const char *scale;
        bool used;
    };
    // Kept: plain decimals with an optional minus or a leading dot, sizes up to 2147483647, and
    // the colon form written with a UnitCondition. Refused: exponents, nan, inf, a leading plus, a
    // second dot, a bare "-" or "1:", and sizes from 2147483648 up, -2147483648 included.
    const Case cases[] = {
        {"0.229", true}, {"20", true}, {"-1", true}, {".5", true}, {"2147483647", true}, {"1:0.229", true},
        {"0.0000076293945", true},
        {"1e308", false}, {"1e3", false}, {"2147483648", false}, {"-2147483648", false}, {"1.5e300", false},
        {"nan", false}, {"inf", false}, {"abc", false}, {"+5", false}, {"1:1e308", false}, {"1:", false},
        {"-", false}, {"1.2.3", false},
    };
    // The trace labels every failure in the loop with the scale text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scale);
        // A scale holding ':' gets a UnitCondition attribute, written with "&amp;", the XML text
        // for "&"; any other scale gets an empty one. The Mode item at 10 is a separate item
        // beside Volt.
        const OneFile file(DescriptionFolder::withItems(
            QStringLiteral("ModelNumber=\"1\""),
            item(QStringLiteral("Address=\"4\" Name=\"Volt\" Length=\"4\" Unit=\"V\" Scale=\"%1\" UnitCondition=\"%2\"")
                     .arg(QLatin1String(c.scale),
                          QLatin1String(QByteArray(c.scale).contains(':') ? "addr10&amp;4:-" : "")))
                + item(QStringLiteral("Address=\"10\" Name=\"Mode\" Length=\"1\""))));
        // A refused scale must not cost the item itself.
        const QvxControlItem *volt = file.item(QStringLiteral("Volt"));
        ASSERT_NE(volt, nullptr) << file.warnings.join('\n').toStdString();
        if (c.used) {
            // A kept scale is stored exactly as written, the unit stays, and nothing is said.
            EXPECT_EQ(volt->scale, QLatin1String(c.scale));
            EXPECT_EQ(volt->unit, QStringLiteral("V"));
            EXPECT_TRUE(file.warnings.isEmpty()) << file.warnings.join('\n').toStdString();
            continue;
        }
        // A refused scale clears both scale and unit and leaves scales as one empty entry, the
        // same as an item with no Scale.
        EXPECT_TRUE(volt->scale.isEmpty());
        EXPECT_TRUE(volt->unit.isEmpty());
        EXPECT_EQ(volt->scales, QStringList{QString()});
        EXPECT_EQ(file.warnings,
                  QStringList{file.path()
                              + QStringLiteral(": item \"Volt\" scale \"%1\" not used, its values shown unscaled: a scale"
                                               " is a decimal number such as 20 or 0.229, below 2147483648 in size")
                                    .arg(QLatin1String(c.scale))});
    }
}

// A Modbus register holds the two bytes from an even address: a 2- or 4-byte
// item of a Modbus model at an odd address would be read and written one byte
// early, over its neighbour, so it is not made.
TEST(DescriptionLoading, ModbusItemsOfTwoOrFourBytesStandAtEvenAddresses)
{
    // Odd Word at 9 and Odd Long at 13 are multi-byte at odd addresses. Odd Byte at 11 is one byte
    // and stays. The Slot run steps 2 from 31 onto 31, 33 and 35, all odd, and is refused as one
    // block. Pair steps 2 from 40 onto 40 and 42, both even.
    const QString items =
        item(QStringLiteral("Address=\"8\" Name=\"Baud Rate\" Length=\"1\""))
        + item(QStringLiteral("Address=\"9\" Name=\"Odd Word\" Length=\"2\""))
        + item(QStringLiteral("Address=\"13\" Name=\"Odd Long\" Length=\"4\""))
        + item(QStringLiteral("Address=\"11\" Name=\"Odd Byte\" Length=\"1\""))
        + item(QStringLiteral("Address=\"20\" Name=\"Even Long\" Length=\"4\""))
        + QStringLiteral("<Category Name=\"Slot\"><Item Address=\"31\" Length=\"2\" Name=\"{0}\" Continue=\"1~3\"/>"
                         "</Category>"
                         "<Category Name=\"Pair\"><Item Address=\"40\" Length=\"2\" Name=\"{0}\" Continue=\"1~2\"/>"
                         "</Category>");
    // Type QuorvexM is the Modbus kind checked here.
    const OneFile modbus(
        DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"2200\" Type=\"QuorvexM\""), items));
    // All three refusals share this reason.
    const QString reason = QStringLiteral(" refused: a Modbus register holds two bytes from an even address");
    EXPECT_EQ(modbus.warnings,
              (QStringList{modbus.path() + QStringLiteral(": item \"Odd Word\" at address 9 (length 2)") + reason,
                           modbus.path() + QStringLiteral(": item \"Odd Long\" at address 13 (length 4)") + reason,
                           modbus.path() + QStringLiteral(": items \"Slot 1\" to \"Slot 3\" at addresses 31 to 35"
                                                          " (length 2)")
                               + reason}));
    // Refused items are absent.
    for (const char *name : {"Odd Word", "Odd Long", "Slot 1", "Slot 3"})
        EXPECT_EQ(modbus.item(QLatin1String(name)), nullptr) << name;
    // One-byte items at any address, and multi-byte items at even addresses, are made.
    for (const char *name : {"Baud Rate", "Odd Byte", "Even Long", "Pair 1", "Pair 2"})
        EXPECT_NE(modbus.item(QLatin1String(name)), nullptr) << name;

    // The servo bus protocols take any address.
    const OneFile servo(
        DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1020\" Type=\"Quorvex2\""), items));
    // The same items under Quorvex2 load with no warning at all.
    EXPECT_TRUE(servo.warnings.isEmpty()) << servo.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(servo.item(QStringLiteral("Odd Word")), nullptr);
    EXPECT_NE(servo.item(QStringLiteral("Slot 3")), nullptr);
}

// Vendor files alias registers: an address named by items of different
// lengths is said once per such item; an assignment by address ("addr11=16",
// a mode's Set) writes the narrowest item there that holds its value.
TEST(DescriptionLoading, AnAddressNamedByItemsOfDifferentLengthsIsNamedInAWarning)
{
    // At 11, lengths 1 and 4 differ and a warning follows. At 20, Same and Same Again are both
    // length 2 and give no warning. Low 1 (length 1) at 20 is paired in the warning with Same
    // Again, the later of the two.
    const OneFile file(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        item(QStringLiteral("Address=\"11\" Name=\"Operating Mode\" Length=\"1\""))
            + item(QStringLiteral("Address=\"11\" Name=\"Mode Word\" Length=\"4\""))
            + item(QStringLiteral("Address=\"20\" Name=\"Same\" Length=\"2\""))
            + item(QStringLiteral("Address=\"20\" Name=\"Same Again\" Length=\"2\""))
            + QStringLiteral("<Category Name=\"Low\"><Item Address=\"20\" Length=\"1\" Name=\"{0}\""
                             " Continue=\"1~1\"/></Category>")));
    // One warning per address pair, in file order; each names two items with their lengths.
    EXPECT_EQ(file.warnings,
              (QStringList{file.path()
                               + QStringLiteral(": address 11 is named by items of different lengths:"
                                                " \"Operating Mode\" (length 1) and \"Mode Word\" (length 4)"),
                           file.path() + QStringLiteral(": address 20 is named by items of different lengths:"
                                                        " \"Same Again\" (length 2) and \"Low 1\" (length 1)")}));
    const QvxDeviceModel &model = file.model();
    // The later item at 11 holds the by-address map.
    EXPECT_EQ(model.itemsByAddress.value(11)->name, QStringLiteral("Mode Word")); // the later wins the map

    // An assignment of a value to an address, and the name of the item expected to take it.
    struct Case
    {
        int address;
        int value;
        const char *item; // null: none
    };
    // At 11 the values 16, 255 and -128 fit one byte and go to Operating Mode. 256 and -129 do
    // not, so they fall to Mode Word. At 20, 5 fits Low 1, while 300 needs two bytes and picks
    // Same. Address 12 has no item and gives null.
    const Case cases[] = {
        {11, 16, "Operating Mode"}, {11, 255, "Operating Mode"}, {11, -128, "Operating Mode"},
        {11, 256, "Mode Word"},     {11, -129, "Mode Word"},     {20, 5, "Low 1"},
        {20, 300, "Same"},          {12, 1, nullptr},
    };
    for (const Case &c : cases) {
        const QvxControlItem *chosen = model.itemForAssignment(c.address, c.value);
        // A null choice and a null expectation both compare as the empty string.
        EXPECT_EQ(chosen ? chosen->name : QString(), c.item ? QLatin1String(c.item) : QLatin1String())
            << c.address << "=" << c.value;
    }
}

// A name repeated with the same case is no case-only pair. "LED" beside "Led" is one.
TEST(DescriptionLoading, NamesThatDifferInCaseOnlyAreNoted)
{
    const OneFile same(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"Speed\""))
            + item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"Speed\""))
            + item(QStringLiteral("Address=\"11\" Length=\"1\" Name=\"Present Speed\""))));
    EXPECT_FALSE(same.model().itemNamesDifferInCaseOnly) << "one name twice is no pair in case only";
    const OneFile cased(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"LED\""))
            + item(QStringLiteral("Address=\"11\" Length=\"1\" Name=\"Led\""))));
    EXPECT_TRUE(cased.model().itemNamesDifferInCaseOnly);
}

// The last enabled release in document order sets latestFirmwareVersion and firmwarePath. The path
// joins a fixed folder, the FileName and ".ecp" when Encrypt is set or ".bin" otherwise. With no
// release enabled the version is 0 and the path empty.
TEST(DescriptionLoading, LastEnabledReleaseGivesLatestVersionAndImagePath)
{
    // Builds one Release element; Date and Note are fixed so that the note fields can be read
    // back.
    auto release = [](int version, const char *file, bool enable, bool encrypt) {
        return QStringLiteral("<Release Version=\"%1\" FileName=\"%2\" Enable=\"%3\" Encrypt=\"%4\" Date=\"d\""
                              " Note=\"n\"/>")
            .arg(version)
            .arg(QLatin1String(file))
            .arg(enable ? 1 : 0)
            .arg(encrypt ? 1 : 0);
    };
    struct Case
    {
        const char *what;
        QString releases;
        int version;
        const char *path;
    };
    // The version keeps its low byte: 300 - 256 = 44. An empty FileName still gives a path ending
    // in ".bin".
    const Case cases[] = {
        {"document order, not version order", release(45, "A_45", true, false) + release(44, "A_44", true, false),
         44, ":/fw/assets/fw/A_44.bin"},
        {"disabled releases do not count", release(45, "A_45", true, true) + release(46, "A_46", false, false), 45,
         ":/fw/assets/fw/A_45.ecp"},
        {"empty file name", release(3, "", true, false), 3, ":/fw/assets/fw/.bin"},
        {"version keeps its low byte", release(300, "A", true, false), 44, ":/fw/assets/fw/A.bin"},
        {"none enabled", release(7, "A", false, false), 0, ""},
    };
    // MinimumVersion 9 on ReleaseNotes does not change which release wins.
    for (const Case &c : cases) {
        const OneFile file(DescriptionFolder::device(
            QStringLiteral("ModelNumber=\"1\""),
            QStringLiteral("<ReleaseNotes MinimumVersion=\"9\">%1</ReleaseNotes>").arg(c.releases)));
        EXPECT_EQ(file.model().latestFirmwareVersion, c.version) << c.what;
        EXPECT_EQ(file.model().firmwarePath, QString::fromLatin1(c.path)) << c.what;
    }
    // One release with both flags set, to read every field of its note back.
    const OneFile both(DescriptionFolder::device(
        QStringLiteral("ModelNumber=\"1\""),
        QStringLiteral("<ReleaseNotes>%1</ReleaseNotes>").arg(release(5, "X", true, true))));
    ASSERT_EQ(both.model().releaseNotes.size(), 1);
    const QvxReleaseNote &note = both.model().releaseNotes.first();
    EXPECT_EQ(note.version, 5);
    EXPECT_EQ(note.fileName, QStringLiteral("X"));
    EXPECT_EQ(note.date, QStringLiteral("d"));
    EXPECT_EQ(note.note, QStringLiteral("n"));
    EXPECT_TRUE(note.enable);
    EXPECT_TRUE(note.encrypt);
}

// A master with top-level items named exactly "Baud Rate (Bus)" and "Baud Rate (QVX)" records
// their addresses. A non-master, other names, or a category that prefixes the names all leave 0.
TEST(DescriptionLoading, MasterModelNotesItsBaudRateAddresses)
{
    // The two baud-rate items at 8 and 10, written as plain top-level items.
    const QString bauds = item(QStringLiteral("Address=\"8\" Length=\"1\" Name=\"Baud Rate (Bus)\""))
                        + item(QStringLiteral("Address=\"10\" Length=\"1\" Name=\"Baud Rate (QVX)\""));
    struct Case
    {
        const char *what;
        QString device;
        QString items;
        int bus;
        int qvx;
    };
    const Case cases[] = {
        {"master", QStringLiteral("ModelNumber=\"1\" IsMaster=\"1\""), bauds, 8, 10},
        {"not a master", QStringLiteral("ModelNumber=\"1\""), bauds, 0, 0},
        {"master without the items", QStringLiteral("ModelNumber=\"1\" IsMaster=\"1\""),
         item(QStringLiteral("Address=\"8\" Length=\"1\" Name=\"Baud Rate\"")), 0, 0},
        {"prefixed names do not count", QStringLiteral("ModelNumber=\"1\" IsMaster=\"1\""),
         QStringLiteral("<Category Name=\"Comm\">%1</Category>").arg(bauds), 0, 0},
    };
    // Both addresses are read from the same model per case.
    for (const Case &c : cases) {
        const OneFile file(DescriptionFolder::withItems(c.device, c.items));
        EXPECT_EQ(file.model().baudRateBusAddress, c.bus) << c.what;
        EXPECT_EQ(file.model().baudRateQvxAddress, c.qvx) << c.what;
    }
}

// From each section name, only the first direct child of Device is read. The second ControlItems
// adds nothing, the Caution inside Restoration is ignored in favour of the top-level one, and the
// Modes under Wrapper adds no mode.
TEST(DescriptionLoading, SectionsAreTakenFromTheFirstDirectChildOfTheirName)
{
    // The attributes cover every Device field checked below, MasterIdAddr left empty among them.
    const OneFile file(DescriptionFolder::device(
        QStringLiteral("Name=\"M\" BootLoaderName=\"BL\" ModelNumber=\"4\" Type=\"QuorvexM\" MinimumVersion=\"3\""
                       " ModbusCommand=\"1\" MasterIdAddr=\"\" Easy=\"2\" SupportsAiHands=\"1\""),
        QStringLiteral(
            "<ControlItems><Item Address=\"1\" Length=\"1\" Name=\"A\"/></ControlItems>"
            "<ControlItems><Item Address=\"2\" Length=\"1\" Name=\"B\"/></ControlItems>"
            "<Modes><Mode Name=\"Joint\" Set=\"addr6=0,addr8=1023\" Condition=\"addr8!=0\"/><Mode/></Modes>"
            "<ErrorCodes><ErrorCode Code=\"0016\" Name=\"Overload\"/></ErrorCodes>"
            "<Multiturn Min=\"-256\" Max=\"255\"/>"
            "<ModbusCommand Reset=\"512\" Reboot=\"514\" Clear=\"516\" Backup=\"518\" BootEntry=\"520\"/>"
            "<Diagnosis><Dump Address=\"0\" Length=\"64\"/><Log Address=\"120\" Length=\"28\"/>"
            "  <Position Threshold=\"20\"/><Velocity RPM=\"57.5\" Voltage=\"12\"/></Diagnosis>"
            "<Restoration><Caution En=\"nested\" Kr=\"nested\"/></Restoration>"
            "<Caution En=\"Careful\" Kr=\"주의\"/>"
            "<Wrapper><Modes><Mode Name=\"Deep\"/></Modes></Wrapper>")));
    const QvxDeviceModel &m = file.model();
    EXPECT_EQ(m.name, QStringLiteral("M"));
    EXPECT_EQ(m.bootLoaderName, QStringLiteral("BL"));
    // Type QuorvexM maps to kDeviceTypeModbus.
    EXPECT_EQ(m.type, kDeviceTypeModbus);
    EXPECT_EQ(m.minimumVersion, 3);
    EXPECT_EQ(m.modbusCommand, 1);
    // An empty MasterIdAddr reads as 0.
    EXPECT_EQ(m.masterIdAddr, 0);
    EXPECT_EQ(m.easy, 2);
    EXPECT_TRUE(m.supportsAiHands);
    // A model loaded from this folder has external false.
    EXPECT_FALSE(m.external);
    EXPECT_NE(m.itemsByName.value(QStringLiteral("A")), nullptr);
    // Item B, from the second ControlItems, was never read.
    EXPECT_EQ(m.itemsByName.value(QStringLiteral("B")), nullptr);
    // Exactly the two modes of the first Modes section, the empty one included.
    ASSERT_EQ(m.modes.size(), 2);
    EXPECT_EQ(m.modes.at(0).set, QStringLiteral("addr6=0,addr8=1023"));
    EXPECT_EQ(m.modes.at(0).condition, QStringLiteral("addr8!=0"));
    // An empty Mode element still makes a mode, with an empty name.
    EXPECT_TRUE(m.modes.at(1).name.isEmpty());
    ASSERT_EQ(m.errorCodes.size(), 1);
    EXPECT_EQ(m.errorCodes.at(0).code, QStringLiteral("0016"));
    // Multiturn Min and Max are read as signed numbers.
    EXPECT_EQ(m.multiturnMin, -256);
    EXPECT_EQ(m.multiturnMax, 255);
    EXPECT_EQ(m.modbusRebootRegister, 514);
    EXPECT_EQ(m.modbusBootEntryRegister, 520);
    EXPECT_EQ(m.dumpLength, 64);
    EXPECT_EQ(m.logAddress, 120);
    EXPECT_EQ(m.positionThreshold, 20);
    EXPECT_DOUBLE_EQ(m.velocityRpm, 57.5);
    EXPECT_EQ(m.cautionEn, QStringLiteral("Careful"));
    EXPECT_EQ(m.cautionKr, QStringLiteral("주의"));
}

// Every regular file is read whatever its extension. notes.txt and broken.xml fail to parse;
// config.xml has another root and is skipped with no word; a folder named nested.xml is named in a
// warning. Only model 1 loads.
TEST(DescriptionLoading, BadFilesCostOneExactWarningEachAndNothingElse)
{
    DescriptionFolder folder;
    folder.write(QStringLiteral("good.xml"), DescriptionFolder::device(QStringLiteral("ModelNumber=\"1\"")));
    const QByteArray note = "Remember to recalibrate.\n";
    // Plain text goes through the XML parser like any other file.
    const QString notePath = folder.write(QStringLiteral("notes.txt"), note);
    const QByteArray broken = "<?xml version=\"1.0\"?>\n<Device ModelNumber=\"2\">\n  <ControlItems>\n</Device>\n";
    const QString brokenPath = folder.write(QStringLiteral("broken.xml"), broken);
    folder.write(QStringLiteral("config.xml"), "<Config ModelNumber=\"3\"/>"); // another kind of file: skipped
    // Making the folder a name ending in .xml shows that the skip is by file kind, not by name.
    QDir(folder.path()).mkdir(QStringLiteral("nested.xml"));                    // folders are not entered, but named

    // The parser's own words and position, as the loader must pass them on.
    auto parseWarning = [](const QString &path, const QByteArray &content) {
        // QDomDocument on the same bytes supplies the message, line and column the loader must
        // repeat.
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        const bool parsed = document.setContent(content, &message, &line, &column);
        EXPECT_FALSE(parsed);
        // Builds the exact format the loader uses for parse failures.
        return QStringLiteral("%1 parse failed, line: %2, col: %3, %4").arg(path).arg(line).arg(column).arg(message);
    };

    QvxModelRegistry registry;
    WarningCapture capture;
    // Loaded without a sink: this is the indexed path.
    registry.load(folder.path(), false);
    QStringList warnings = capture.warnings;
    // Sorted on both sides, so only the set of warnings is compared.
    warnings.sort();
    QStringList expected{parseWarning(brokenPath, broken), parseWarning(notePath, note),
                         folder.path() + QStringLiteral("/nested.xml skipped: a folder, not a regular file")};
    expected.sort();
    EXPECT_EQ(warnings, expected);
    // The key pairs model number 1 with minimum version 0.
    EXPECT_EQ(registry.models().keys(), QList<QvxModelKey>{(QvxModelKey{1, 0})});
}

// For each broken content the expected warning comes from QDomDocument on the same bytes. The
// loader must repeat it word for word, once, and leave no model, no version and no names, both
// without a sink and with one.
TEST(DescriptionLoading, BrokenFilesWarnAtLoadInTheParsersWordsWhetherBuiltThenOrLater)
{
    // A "Device" with a run too long to make: were the file built before its
    // fault shows, that would warn too.
    const QByteArray longRun = "<Device ModelNumber=\"9\"><ControlItems><Category Name=\"S\"><Item Address=\"1\""
                               " Length=\"1\" Name=\"{0}\" Continue=\"1~99999\"/></Category></ControlItems>";
    const QByteArray cases[] = {
        "",
        "   \n",
        "plain words",
        "<?xml version=\"1.0\"?>",
        longRun,
        longRun + "</Device><Device/>",
        longRun + "</Device>trailing",
        longRun + "</Ctrl></Device>",
        "<!DOCTYPE Device><!DOCTYPE Device><Device ModelNumber=\"1\"/>",
        "<Device ModelNumber=\"1\"><ControlItems><!DOCTYPE Device></ControlItems></Device>",
        "<Device ModelNumber=\"1\"/><!DOCTYPE Device>",
        "<Device ModelNumber=\"1\" ModelNumber=\"2\"/>",
        "<Device ModelNumber=\"1\">&undeclared;</Device>",
        "<Device ModelNumber=\"1\">\x01</Device>",
        "<?xml version=\"2.0\"?><Device/>",
        "<Config><Device ModelNumber=\"1\"></Config>",
        "<Device ModelNumber=\"1\"><ControlItems><Item Name=\"A\" Address=\"1\"/>\n<Item Name=\"B\"",
        // A fault of the syntax, and far behind it a byte that is no UTF-8:
        // the fault is what a reader meets first that reads the file as it goes.
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Device ModelNumber=\"1\" Name=x/>\n<!-- "
            + QByteArray(30000, 'x') + "\xC9 -->\n",
        // Names the document builder does not read whole (longer than 4096
        // characters): well-formed XML, but broken to the builder, and so to the loader.
        "<Device ModelNumber=\"1\" T" + QByteArray(4100, 'x') + "=\"1\"/>",
        "<Device ModelNumber=\"1\" T" + QByteArray(9000, 'x') + "ype=\"Q\"><ControlItems/></Device>",
        "<Device ModelNumber=\"1\"><E" + QByteArray(5000, 'x') + "/></Device>",
        "<Device ModelNumber=\"1\"><E" + QByteArray(4096, 'x') + "></E" + QByteArray(4096, 'x') + "></Device>",
    };
    // Each content must be rejected by QDomDocument itself, so the expected warning always exists.
    for (const QByteArray &content : cases) {
        // What the document builder says of the file: the loader's warning, word for word.
        QByteArray bytes = content;
        // setContent reads through a QIODevice here, the way a file on disk is read.
        QBuffer file(&bytes);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        ASSERT_FALSE(document.setContent(&file, &message, &line, &column)) << content.left(120).toStdString();
        // false passes no sink (indexed); true passes one (built at once), matching the trace
        // label.
        for (bool withSink : {false, true}) {
            DescriptionFolder folder;
            const QString path = folder.write(QStringLiteral("broken.xml"), content);
            QvxModelRegistry registry;
            QStringList names;
            WarningCapture capture;
            // A null sink or the local one, chosen by the loop variable.
            registry.load(folder.path(), withSink ? &names : nullptr, false);
            EXPECT_EQ(capture.warnings, QStringList{QStringLiteral("%1 parse failed, line: %2, col: %3, %4")
                                                        .arg(path)
                                                        .arg(line)
                                                        .arg(column)
                                                        .arg(message)})
                << content.left(120).toStdString() << (withSink ? " (built at once)" : "");
            // No model, and no version entry either, is left by a broken file.
            EXPECT_TRUE(registry.models().isEmpty()) << content.left(120).toStdString();
            EXPECT_TRUE(registry.versions().isEmpty()) << content.left(120).toStdString();
            EXPECT_TRUE(names.isEmpty()) << content.left(120).toStdString();
            // Exactly one warning, with nothing more about the same file.
            EXPECT_EQ(capture.warnings.size(), 1) << content.left(120).toStdString();
        }
    }
}

namespace {

// A description of model 5 that is `size` bytes long, its lines ended by `lineEnd`.
QByteArray descriptionOfSize(qint64 size, const QByteArray &lineEnd)
{
    // The head opens Device and a comment; the tail closes both. lineEnd ends each line.
    const QByteArray head = "<Device ModelNumber=\"5\">" + lineEnd + "<!-- ";
    const QByteArray tail = " -->" + lineEnd + "</Device>" + lineEnd;
    // The count of x's is size minus head and tail, so the result is exactly size bytes long.
    // Callers pass sizes far above head + tail.
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// A description whose second line is an Item of `count` attributes, the
// first of them `first` when given.
QByteArray itemOfAttributes(int count, const QByteArray &first = QByteArray())
{
    // A given first attribute takes the place of a0 and counts toward count.
    QByteArray attributes = first;
    for (int i = first.isEmpty() ? 0 : 1; i < count; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"=>\"";
    return "<Device ModelNumber=\"5\"><ControlItems>\n<Item" + attributes + "/></ControlItems></Device>\n";
}

// The same in UTF-16 (little-endian, with its byte-order mark).
QByteArray inUtf16(const QByteArray &utf8)
{
    // Converted to a QString first, so the result holds UTF-16 units rather than UTF-8 bytes.
    const QString text = QString::fromUtf8(utf8);
    // The byte-order mark FF FE comes first, followed by the string's 16-bit units copied as raw
    // bytes, two per unit.
    return QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

} // namespace

// Each case is tried three ways: indexed without a sink, built at once with one, and built later,
// where a plain model 5 is indexed and then replaced by the case's content before find reads it. A
// refused file gives one "refused:" warning with the file's path. next.xml, model 6, always loads.
TEST(DescriptionLoading, FilesBeyondTheBoundsOfAStartAreRefusedWhetherBuiltThenOrLater)
{
    struct Case
    {
        const char *what;
        QByteArray content;
        QString refusal; // empty: model 5 loads without a word
    };
    // Both phrases carry the line and column the reader reports for the offending declaration.
    const QString entity = QStringLiteral("an entity declaration (line %1, column %2)");
    const QString declarations = QStringLiteral("declarations in a document type declaration (line %1, column %2)");
    // 4000 x's: one value large enough that repeating it would be costly.
    const QByteArray large(4000, 'x');
    const Case cases[] = {
        {"an internal entity", "<!DOCTYPE Device [<!ENTITY n \"5\">]><Device ModelNumber=\"&n;\"/>",
         entity.arg(1).arg(35)},
        {"4,000 characters referred to 16,000 times",
         "<!DOCTYPE Device [<!ENTITY e \"" + large + "\">]><Device ModelNumber=\"5\" Name=\""
             + QByteArray("&e;").repeated(16'000) + "\"/>",
         entity.arg(1).arg(4034)},
        {"a parameter entity", "<!DOCTYPE Device [<!ENTITY % p \"x\">]><Device ModelNumber=\"5\"/>",
         entity.arg(1).arg(37)},
        {"an external entity",
         "<!DOCTYPE Device [<!ENTITY e SYSTEM \"/dev/zero\">]><Device ModelNumber=\"5\">&e;</Device>",
         entity.arg(1).arg(50)},
        {"an unparsed entity",
         "<!DOCTYPE Device [<!NOTATION n SYSTEM \"x\"><!ENTITY e SYSTEM \"y\" NDATA n>]><Device ModelNumber=\"5\"/>",
         entity.arg(1).arg(74)},
        {"an entity a few lines down",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Device [\n  <!ENTITY n \"5\">\n]>\n<Device ModelNumber=\"&n;\"/>\n",
         entity.arg(4).arg(2)},
        // Whatever else a declaration declares is refused too: an attribute
        // default is given to every element of its name.
        {"an element declaration", "<!DOCTYPE Device [<!ELEMENT Device ANY>]><Device ModelNumber=\"5\"/>",
         declarations.arg(1).arg(41)},
        {"an attribute default over many items",
         "<!DOCTYPE Device [<!ATTLIST Item Name CDATA \"" + large + "\">]><Device ModelNumber=\"5\"><ControlItems>"
             + QByteArray("<Item/>").repeated(2000) + "</ControlItems></Device>",
         declarations.arg(1).arg(4049)},
        {"a notation", "<!DOCTYPE Device [\n<!NOTATION n SYSTEM \"x\">\n]>\n<Device ModelNumber=\"5\"/>",
         declarations.arg(3).arg(2)},
        {"a comment in the subset", "<!DOCTYPE Device [<!-- none -->]><Device ModelNumber=\"5\"/>",
         declarations.arg(1).arg(33)},
        {"an empty subset", "<!DOCTYPE Device [ ]><Device ModelNumber=\"5\"/>", QString()},
        {"an external subset, never fetched", "<!DOCTYPE Device SYSTEM \"x[1].dtd\"><Device ModelNumber=\"5\"/>",
         QString()},
        // The reader checks each attribute of an element against all before
        // it: the file is refused before it is read.
        {"an element of as many attributes as the bound", itemOfAttributes(kMaxDescriptionAttributes), QString()},
        {"an element of one attribute more", itemOfAttributes(kMaxDescriptionAttributes + 1),
         QStringLiteral("an element with more than 256 attributes (line 2, column 1)")},
        {"an element of 70,000 attributes", itemOfAttributes(70'000),
         QStringLiteral("an element with more than 256 attributes (line 2, column 1)")},
        {"equals signs in text", "<Device ModelNumber=\"5\">" + QByteArray(1000, '=') + "</Device>", QString()},
        {"equals signs in a comment and a value", "<Device ModelNumber=\"5\" Name=\"" + QByteArray(1000, '=') + "\"><!-- "
                                                     + QByteArray(1000, '=') + " --></Device>", QString()},
        {"an element of 20,000 attributes in UTF-16", inUtf16(itemOfAttributes(20'000)),
         QStringLiteral("an element with more than 256 attributes (line 2, column 1)")},
        // A character whose units hold the byte of a quote: a look at the
        // bytes alone would take the rest of the element for a value.
        {"UTF-16 with a quote's byte in a value", inUtf16(itemOfAttributes(20'000, " Name=\"\xC4\xA2\"")),
         QStringLiteral("an element with more than 256 attributes (line 2, column 1)")},
        {"as large as the bound", descriptionOfSize(kMaxDescriptionBytes, "\n"), QString()},
        {"one byte larger", descriptionOfSize(kMaxDescriptionBytes + 1, "\n"),
         QStringLiteral("larger than 1048576 bytes")},
        // The bound is the file's size, also where reading drops the carriage returns.
        {"one byte larger with carriage returns", descriptionOfSize(kMaxDescriptionBytes + 1, "\r\n"),
         QStringLiteral("larger than 1048576 bytes")},
    };
    // The enum's order matches the labels in kWays.
    enum Path { Indexed, BuiltAtOnce, BuiltLater };
    for (const Case &c : cases) {
        // Every case runs through all three ways.
        for (Path way : {Indexed, BuiltAtOnce, BuiltLater}) {
            static const char *const kWays[] = {" (indexed)", " (built at once)", " (built later)"};
            const std::string label = std::string(c.what) + kWays[way];
            // A fresh folder per way, so one way's files never reach another.
            DescriptionFolder folder;
            // Built later: the file that took stock was a plain one, changed since.
            const QByteArray plain = DescriptionFolder::device(QStringLiteral("ModelNumber=\"5\""));
            // In the built-later way the indexing sees only the plain file; the case's content is
            // met only when find builds the model.
            const QString path = folder.write(QStringLiteral("model.xml"), way == BuiltLater ? plain : c.content);
            // A good description read after it, which a refusal must cost nothing.
            folder.write(QStringLiteral("next.xml"),
                         DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"6\""),
                                                      QStringLiteral("<Item Address=\"1\" Length=\"1\" Name=\"Kept\"/>")));
            QvxModelRegistry registry;
            QStringList names;
            WarningCapture capture;
            // Only the built-at-once way passes a sink.
            registry.load(folder.path(), way == BuiltAtOnce ? &names : nullptr, false);
            // Rewritten after the load has already taken stock of the folder.
            if (way == BuiltLater)
                folder.write(QStringLiteral("model.xml"), c.content);
            // In the built-later way this lookup is what reads the rewritten file, while capture
            // is still collecting warnings.
            const QvxDeviceModel *model = registry.find(5, 0);
            const QvxDeviceModel *next = registry.find(6, 0);
            // A refusal of model.xml must not cost next.xml its model or its item.
            EXPECT_TRUE(next && next->itemsByName.contains(QStringLiteral("Kept"))) << label;
            if (c.refusal.isEmpty()) {
                EXPECT_NE(model, nullptr) << label;
                // A case that is not refused loads model 5 silently.
                EXPECT_TRUE(capture.warnings.isEmpty()) << label << ": " << capture.warnings.join('\n').toStdString();
                continue;
            }
            // A refused file leaves no model 5.
            EXPECT_EQ(model, nullptr) << label;
            // Exactly one warning: the path, " refused: ", and the reason.
            EXPECT_EQ(capture.warnings, QStringList{path + QStringLiteral(" refused: ") + c.refusal}) << label;
            // The names of the good description only.
            EXPECT_EQ(names, way == BuiltAtOnce ? QStringList{QStringLiteral("Kept")} : QStringList()) << label;
        }
    }
}

// readDescriptionHeader and readDeviceDescription read the same bytes and must agree on the model
// number and the minimum version. A root other than an unprefixed Device is still well-formed, but
// reads as NotDevice.
TEST(DescriptionLoading, TheLookAtStartTakesTheKeyTheBuildFinds)
{
    struct Case
    {
        const char *what;
        QByteArray content;
        bool device;
        QvxModelKey key;
    };
    // Spaces around a number are allowed and " -1 " keeps its sign. ModelNumber 65536 and
    // MinimumVersion "x" both read as 0, by the header and by the build alike.
    const Case cases[] = {
        {"plain", "<Device ModelNumber=\"12\" MinimumVersion=\"3\"/>", true, {12, 3}},
        {"declaration, byte-order mark, carriage returns",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\r\n<Device ModelNumber='12'>\r\n</Device>\r\n", true, {12, 0}},
        {"white space around the number", "<Device ModelNumber=\"\t12\n\" MinimumVersion=\" -1 \"/>", true, {12, -1}},
        {"predefined entity", "<Device Name=\"A&amp;B\" ModelNumber=\"7\"><Item Unit=\"&lt;\"/>&gt;</Device>", true, {7, 0}},
        {"character references", "<Device ModelNumber=\"&#49;&#x32;\"/>", true, {12, 0}},
        {"character data and instructions", "<?pi x?><Device ModelNumber=\"5\"><![CDATA[<x>]]><?pi y?></Device>", true, {5, 0}},
        {"comments and non-ASCII text", "<!-- ° --><Device ModelNumber=\"5\" Name=\"주의\"><!-- μs --></Device><!-- end -->",
         true, {5, 0}},
        {"prefixed names", "<Device xmlns:q=\"urn:q\" ModelNumber=\"5\"><q:Item/></Device>", true, {5, 0}},
        {"number out of range", "<Device ModelNumber=\"65536\" MinimumVersion=\"x\"/>", true, {0, 0}},
        {"another root", "<Config ModelNumber=\"5\"/>", false, {}},
        {"prefixed root", "<q:Device xmlns:q=\"urn:q\" ModelNumber=\"5\"/>", false, {}},
    };
    // A fresh buffer per case.
    for (const Case &c : cases) {
        QBuffer file;
        file.setData(c.content);
        // Text mode turns "\r\n" into "\n" as it is read, so the carriage-return case goes through
        // that translation.
        file.open(QIODevice::ReadOnly | QIODevice::Text);
        // The header read is what the registry's look at start uses.
        const QvxDescriptionHeader header = readDescriptionHeader(file);
        // Every case here is well-formed; a message is printed only on failure.
        EXPECT_TRUE(header.wellFormed) << c.what << ": " << header.error.message.toStdString();
        EXPECT_EQ(header.device, c.device) << c.what;

        // The header read moved the buffer's position, so it is rewound before the full read
        // begins at byte 0.
        file.seek(0);
        QvxDeviceModel model;
        // Built with no sink into a model that lives outside any registry.
        const QvxDescriptionRead read = readDeviceDescription(file, QStringLiteral("x.xml"), nullptr, false, &model);
        EXPECT_EQ(read, c.device ? QvxDescriptionRead::Built : QvxDescriptionRead::NotDevice) << c.what;
        if (!c.device)
            continue;
        EXPECT_EQ(header.key.modelNumber, c.key.modelNumber) << c.what;
        EXPECT_EQ(header.key.minimumVersion, c.key.minimumVersion) << c.what;
        EXPECT_EQ(model.modelNumber, c.key.modelNumber) << c.what;
        EXPECT_EQ(model.minimumVersion, c.key.minimumVersion) << c.what;
        // That model's items go to deleteDescriptionItems before the next case.
        deleteDescriptionItems(model);
    }
}

TEST(DescriptionLoading, AFolderOfManyFilesGivesTheWarningsAndWinnersOfItsOrder)
{
    // Enough files for the look at start to be shared out among threads: in
    // whatever order they are looked at, the warnings come in the order of
    // the file names, and of two files of a key the later name wins, with a
    // warning that names both. Files with carriage returns are among them and
    // share keys with the others. The names are written in another order than
    // theirs, so that the folder's own order is none of it.
    DescriptionFolder folder;
    // A QMap orders its keys, so iterating it walks the files in name order.
    QMap<QString, QByteArray> contents; // by path, which sorts as the names do
    // 300 files, enough to split the start among threads.
    for (int n = 0; n < 300; ++n) {
        // 7 and 300 share no factor, so i takes each value from 0 to 299 once, in a scattered
        // order.
        const int i = (n * 7) % 300;
        // i % 40 spreads the files over model numbers 1000 to 1039, several files to each.
        const QString attributes = QStringLiteral("ModelNumber=\"%1\" Name=\"file %2\"").arg(1000 + i % 40).arg(i);
        QByteArray content;
        // By i % 5: 0 is broken (ControlItems never closed), 1 has carriage returns, 2 has another
        // root, and 3 and 4 are plain.
        switch (i % 5) {
        case 0: content = "<Device " + attributes.toUtf8() + "><ControlItems></Device>\n"; break;
        case 1: content = DescriptionFolder::device(attributes).replace("\n", "\r\n"); break;
        case 2: content = "<Config " + attributes.toUtf8() + "/>"; break;
        default: content = DescriptionFolder::device(attributes); break;
        }
        // Zero padding to three digits makes name order match numeric order.
        contents.insert(folder.write(QStringLiteral("d%1.xml").arg(i, 3, 10, QLatin1Char('0')), content), content);
    }

    QStringList warnings;
    QMap<quint16, QString> winners;
    QMap<quint16, QString> winningPaths;
    // The expected result is built by walking files in name order: a parse failure warns, another
    // root is skipped, and a key already seen warns that the later file replaces the earlier one.
    for (auto file = contents.cbegin(); file != contents.cend(); ++file) {
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        // The parser's own message, line and column, as the loader must report them.
        if (!document.setContent(file.value(), &message, &line, &column)) {
            warnings.append(QStringLiteral("%1 parse failed, line: %2, col: %3, %4")
                                .arg(file.key()).arg(line).arg(column).arg(message));
            continue;
        }
        // Well-formed files with another root add no warning and no model.
        if (document.documentElement().tagName() != QLatin1String("Device"))
            continue;
        // No MinimumVersion is written, so every key is the model number with firmware 0.
        const quint16 number = quint16(document.documentElement().attribute("ModelNumber").toUInt());
        // The warning names the new path first, then the path it replaces.
        if (winningPaths.contains(number))
            warnings.append(QStringLiteral("%1 replaces %2: both describe model %3 from firmware 0")
                                .arg(file.key(), winningPaths.value(number))
                                .arg(number));
        // The later file in name order becomes the winner for its number.
        winningPaths.insert(number, file.key());
        winners.insert(number, document.documentElement().attribute("Name"));
    }

    // Indexed and built-at-once loads must give the same warnings and the same winners.
    for (bool atOnce : {false, true}) {
        QvxModelRegistry registry;
        QStringList names;
        WarningCapture capture;
        registry.load(folder.path(), atOnce ? &names : nullptr, false);
        // The whole list is compared in order, not sorted, so threads must not change it.
        EXPECT_EQ(capture.warnings, warnings) << (atOnce ? "built at once" : "indexed");
        // versions() is keyed by model number, one key per winner.
        ASSERT_EQ(registry.versions().keys(), winners.keys());
        for (auto winner = winners.cbegin(); winner != winners.cend(); ++winner) {
            const QvxDeviceModel *model = registry.find(winner.key(), 0);
            ASSERT_NE(model, nullptr) << winner.key();
            // The winner's Name attribute shows which file built the model.
            EXPECT_EQ(model->name, winner.value()) << winner.key();
        }
    }
}

// Any file name may come to the folder: a warning shows its control
// characters escaped, so that the name can neither drive the terminal nor
// break the warning's line.
TEST(DescriptionLoading, WarningsShowTheControlCharactersOfAFileNameEscaped)
{
    // Three files whose names hold control characters.
    DescriptionFolder folder;
    // ESC, '[' and a newline in the name; the content "<Device>" never closes.
    const QString broken = folder.write(QStringLiteral("red\x1b[31m\nnew line.xml"), "<Device>");
    // Two files share model 3, so a "replaces" warning names them both.
    const QString first = folder.write(QStringLiteral("a\x7f.xml"), DescriptionFolder::device(QStringLiteral("ModelNumber=\"3\"")));
    const QString second = folder.write(QStringLiteral("b\t.xml"), DescriptionFolder::device(QStringLiteral("ModelNumber=\"3\"")));
    ASSERT_TRUE(QFileInfo::exists(broken));
    // Shows each control character as \x and two upper-case hex digits, the form the warnings are
    // expected to use.
    const auto shown = [](QString path) {
        return path.replace(QLatin1Char('\x1b'), QStringLiteral("\\x1B"))
            .replace(QLatin1Char('\n'), QStringLiteral("\\x0A"))
            .replace(QLatin1Char('\x7f'), QStringLiteral("\\x7F"))
            .replace(QLatin1Char('\t'), QStringLiteral("\\x09"));
    };
    QvxModelRegistry registry;
    WarningCapture capture;
    registry.load(folder.path(), false);
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    // The same unclosed content gives the parser message expected for the broken file.
    document.setContent(QByteArray("<Device>"), &message, &line, &column);
    // In name order, "b\t" follows "a\x7f" and replaces it; the broken file starting with "r"
    // warns last. The b path is built by swapping the escaped file name inside first's shown path.
    EXPECT_EQ(capture.warnings,
              (QStringList{shown(first).replace(QStringLiteral("a\\x7F.xml"), QStringLiteral("b\\x09.xml"))
                               + QStringLiteral(" replaces ") + shown(first)
                               + QStringLiteral(": both describe model 3 from firmware 0"),
                           QStringLiteral("%1 parse failed, line: %2, col: %3, %4")
                               .arg(shown(broken)).arg(line).arg(column).arg(message)}));
    // That swap gives exactly the second file's real path, which makes the expected text above
    // valid.
    EXPECT_EQ(second, QString(first).replace(QStringLiteral("a\x7f.xml"), QStringLiteral("b\t.xml")));
    // No warning may contain any control character at all.
    for (const QString &warning : capture.warnings)
        for (const QChar c : warning)
            EXPECT_NE(c.category(), QChar::Other_Control) << warning.toStdString();
}

// Removing all permissions makes the file unreadable for most users. Where a read still succeeds,
// the file becomes a link to a write-only kernel file instead, and the test is skipped if neither
// stops the read. The loader must warn " open failed" with the path and still load the other file.
TEST(DescriptionLoading, FileThatCannotBeOpenedIsNamedAndSkipped)
{
    DescriptionFolder folder;
    folder.write(QStringLiteral("good.xml"), DescriptionFolder::device(QStringLiteral("ModelNumber=\"1\"")));
    QString locked = folder.write(QStringLiteral("locked.xml"), DescriptionFolder::device(QStringLiteral("ModelNumber=\"2\"")));
    // An empty permission set removes read access for owner, group and others.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    QFile probe(locked);
    if (probe.open(QIODevice::ReadOnly)) {
        // Permissions do not stop this user; a write-only kernel file does.
        probe.close();
        QFile::remove(locked);
        locked = folder.path() + QStringLiteral("/locked.xml");
        // A symbolic link at the same path, so the loader meets it under the name locked.xml.
        if (!QFile::link(QStringLiteral("/proc/sys/vm/drop_caches"), locked))
            GTEST_SKIP() << "no way to make an unreadable file here";
        QFile kernel(locked);
        // If even the kernel file opens, nothing here can prove the warning.
        if (kernel.open(QIODevice::ReadOnly))
            GTEST_SKIP() << "every file is readable here";
    }

    QvxModelRegistry registry;
    WarningCapture capture;
    registry.load(folder.path(), false);
    // The path is shown as written, with " open failed" after it.
    EXPECT_EQ(capture.warnings, QStringList{locked + QStringLiteral(" open failed")});
    EXPECT_EQ(registry.models().size(), 1);
}

// The file describes 1 + 1 + 2000000000 + 1 = 2000000003 items: Huge, Before, the run and After.
// Only as many as the build budget for this file's size pays for are made. Huge's label range
// spans all of int.
TEST(DescriptionLoading, AbsurdRangesAreCutWithAWarningAndTheFileStillLoads)
{
    const OneFile file(DescriptionFolder::withItems(
        QStringLiteral("ModelNumber=\"1\""),
        QStringLiteral("<Item Address=\"3\" Length=\"1\" Name=\"Huge\" Label=\"V{0}\" Min=\"-2147483648\""
                       "      Max=\"2147483647\"/>"
                       "<Item Address=\"4\" Length=\"1\" Name=\"Before\"/>"
                       "<Category Name=\"Slot\">"
                       "  <Item Address=\"100\" Length=\"7\" Name=\"{0}\" Continue=\"1~2000000000\" Label=\"{0}\""
                       "        Min=\"0\" Max=\"70000\"/>"
                       "</Category>"
                       "<Item Address=\"5\" Length=\"1\" Name=\"After\"/>")));
    const QvxDeviceModel &model = file.model();
    ASSERT_EQ(model.categories.size(), 1);
    // The items the file's size pays for: the two before the run, the run's
    // first numbers, and nothing after.
    const QList<QvxControlItem *> &numbered = model.categories.at(0).items;
    // Made items are Huge, Before and the numbered run items; After is never reached.
    const qint64 made = 2 + numbered.size();
    // The budget still pays for well over a hundred run items.
    ASSERT_GT(numbered.size(), 100);
    // The size of what was built stays within the budget derived from the file's byte size.
    EXPECT_LE(descriptionBuildBytes(model), descriptionBuildBudget(QFileInfo(file.path()).size()));
    // Numbering starts at 1, so the last name carries the count made.
    EXPECT_EQ(numbered.last()->name, QStringLiteral("Slot %1").arg(numbered.size()));
    // The last run item sits at 100 plus 7 per step before it, taken as 16 bits.
    EXPECT_EQ(numbered.last()->address, static_cast<quint16>(100 + (numbered.size() - 1) * 7));
    // Label lists name every value of their range, made one at a time.
    EXPECT_EQ(numbered.last()->labelEntryCount(), 70001);
    EXPECT_EQ(numbered.last()->labelAt(70000), QStringLiteral("70000"));
    // -2147483648 to 2147483647 spans 2^32 = 4294967296 values. labelAt takes an index from 0, and
    // {0} shows that index, so the last index gives "V4294967295".
    EXPECT_EQ(file.item(QStringLiteral("Huge"))->labelEntryCount(), 4294967296LL);
    EXPECT_EQ(file.item(QStringLiteral("Huge"))->labelAt(4294967295LL), QStringLiteral("V4294967295"));
    EXPECT_NE(file.item(QStringLiteral("Before")), nullptr);
    // Nothing after the cut is made, even a plain item.
    EXPECT_EQ(file.item(QStringLiteral("After")), nullptr);
    // One warning gives the described count, the count made, the budget and the file's size.
    EXPECT_EQ(file.warnings,
              (QStringList{file.path()
                           + QStringLiteral(": 2000000003 items, only the first %1 made: more would take over %2"
                                            " bytes, the most a file of %3 bytes builds")
                                 .arg(made)
                                 .arg(descriptionBuildBudget(QFileInfo(file.path()).size()))
                                 .arg(QFileInfo(file.path()).size())}));
}

// What a description makes is bounded by the file, not by each of its runs
// and label lists alone: many of them, each within its own cut, once took
// gigabytes. "{0}" label lists are never stored, runs stop at the file's bound.
TEST(DescriptionLoading, ManyLargeRunsAndLabelListsStayWithinTheFilesBound)
{
    // 100 items each with a label range of 2000000001 values, then 100 runs of 99999 items at
    // address 200.
    QString items;
    for (int i = 0; i < 100; ++i)
        items += QStringLiteral("<Item Address=\"%1\" Length=\"4\" Name=\"L%1\" UI=\"3\" Label=\"V{0}\" Min=\"0\""
                                " Max=\"2000000000\"/>")
                     .arg(i);
    for (int i = 0; i < 100; ++i)
        items += QStringLiteral("<Category Name=\"R%1\"><Item Address=\"200\" Length=\"1\" Name=\"{0}\""
                                " Continue=\"1~99999\"/></Category>")
                     .arg(i);
    // All of it sits in one file, so one budget bounds everything.
    const OneFile file(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1\""), items));
    qint64 made = file.model().items.size();
    for (const QvxItemCategory &category : file.model().categories)
        made += category.items.size();
    EXPECT_LE(descriptionBuildBytes(file.model()), descriptionBuildBudget(QFileInfo(file.path()).size()));
    // The labelled items first, then the first run as far as the bound lets it go.
    EXPECT_EQ(file.model().items.size(), 100);
    // The first run takes all that remains of the budget.
    EXPECT_EQ(file.model().categories.at(0).items.size(), made - 100);
    // The second and later runs get nothing.
    EXPECT_TRUE(file.model().categories.at(1).items.isEmpty());
    const QvxControlItem *labelled = file.item(QStringLiteral("L0"));
    ASSERT_NE(labelled, nullptr);
    // A "{0}" label is not stored as a list, yet labelAt still produces the label for any index.
    EXPECT_TRUE(labelled->labels.isEmpty());
    EXPECT_EQ(labelled->labelAt(1234), QStringLiteral("V1234"));
    // One cut warning for the whole file, not one per run.
    EXPECT_EQ(file.warnings.filter(QStringLiteral(" items, only the first ")).size(), 1);
    // The described count is 100 * 99999 + 100 = 10000000.
    EXPECT_TRUE(file.warnings.at(0).startsWith(
        file.path() + QStringLiteral(": %1 items, only the first %2 made: ").arg(100 * 99999 + 100).arg(made)))
        << file.warnings.join(QLatin1Char('\n')).toStdString();
}

// Files written to make much of little. Whatever the trick, the items a file
// makes take no more than its build budget, a multiple of its size, and the
// file is named in one warning line when that cuts it short; the items before
// the cut are there (a good description beside a cut one is
// ModelRegistry.BadOverrideFilesCostOnlyThemselves's).
TEST(DescriptionLoading, WhatAFileBuildsIsBoundedByItsSize)
{
    // 4000 characters: one name long enough that repeating it is costly.
    const QString longName(4000, QLatin1Char('N'));
    // A plain item with the common derived fields filled in, repeated to pass the item bound.
    const QString anItem = QStringLiteral("<Item Address=\"1\" Length=\"1\" Name=\"Item\" Min=\"0\" Max=\"255\""
                                          " UI=\"1\" Unit=\"ms\" Scale=\"1\"/>");
    struct Case
    {
        const char *what;
        QString items;
        // -1 asks only for some items and fewer than described, because the budget decides the
        // exact count.
        qint64 made;         // items made; -1: as many as the budget allows, fewer than described
        const char *warning; // what the one warning says after the path and ": "; null: none
    };
    // 8192 + 8 = 8200 gives the described count in the count-bound cases. In the mixed case 8000
    // run items plus 200 plain items also make 8200, and the 300000 spaces enlarge the file so its
    // budget pays for more than the count bound. "1~1~" and the long digits make one item ahead of
    // 2000 plain ones, 2001 in all. The 20 label lists of 2000 "{0}" each stay under budget and
    // load silently.
    const Case cases[] = {
        {"a long category name over a run",
         QStringLiteral("<Category Name=\"%1\"><Item Address=\"0\" Length=\"1\" Name=\"{0}\" Continue=\"1~8192\"/>"
                        "</Category>")
             .arg(longName),
         -1, "8192 items, only the first "},
        {"a run's own long name",
         QStringLiteral("<Category Name=\"C\"><Item Address=\"0\" Length=\"1\" Name=\"{0}%1\" Continue=\"1~8192\"/>"
                        "</Category>")
             .arg(longName),
         -1, "8192 items, only the first "},
        {"a long category name over plain items",
         QStringLiteral("<Category Name=\"%1\">%2</Category>").arg(longName, QStringLiteral("<Item Name=\"x\"/>").repeated(2000)),
         -1, "2000 items, only the first "},
        {"a run of one whose long range text comes before plain items",
         QStringLiteral("<Category Name=\"C\"><Item Address=\"0\" Name=\"{0}\" Continue=\"1~1~%1\"/>%2"
                        "</Category>")
             .arg(QString(40000, QLatin1Char('9')), QStringLiteral("<Item Name=\"x\"/>").repeated(2000)),
         -1, "2001 items, only the first "},
        // Where the file pays for more, the count bound cuts: plain items of
        // a category count as top-level ones do.
        {"top-level items past the item bound", anItem.repeated(kMaxDescriptionItems + 8), kMaxDescriptionItems,
         "8200 items, only the first 8192 made"},
        {"plain items of a category past the item bound",
         QStringLiteral("<Category Name=\"C\">%1</Category>").arg(anItem.repeated(kMaxDescriptionItems + 8)),
         kMaxDescriptionItems, "8200 items, only the first 8192 made"},
        {"runs and plain items past the item bound",
         QStringLiteral("<Category Name=\"C\"><Item Address=\"0\" Length=\"1\" Name=\"{0}\" Continue=\"1~8000\"/>%1"
                        "</Category>")
             .arg(anItem.repeated(200)) + QString(300'000, QLatin1Char(' ')),
         kMaxDescriptionItems, "8200 items, only the first 8192 made"},
        {"label lists over two thousand million values",
         QStringLiteral("<Item Address=\"0\" Length=\"4\" Name=\"L\" UI=\"3\" Label=\"%1\" Min=\"0\""
                        " Max=\"2000000000\"/>")
             .arg(QStringLiteral("{0}").repeated(2000)).repeated(20),
         20, nullptr},
    };
    for (const Case &c : cases) {
        // Each case is one file with its items at top level or in the case's categories.
        const OneFile file(DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1\""), c.items));
        const qint64 fileBytes = QFileInfo(file.path()).size();
        const QvxDeviceModel &model = file.model();
        qint64 made = model.items.size();
        for (const QvxItemCategory &category : model.categories)
            made += category.items.size();
        // The built size never exceeds the budget, whichever trick the case uses.
        EXPECT_LE(descriptionBuildBytes(model), descriptionBuildBudget(fileBytes)) << c.what;
        if (c.made >= 0)
            EXPECT_EQ(made, c.made) << c.what;
        else
            EXPECT_GT(made, 0) << c.what;
        // Counts the characters of every name the sink received.
        qint64 nameCharacters = 0;
        for (const QString &name : file.names)
            nameCharacters += name.size();
        // The collected names are held within the same budget, at four times their character
        // count.
        EXPECT_LE(4 * nameCharacters, descriptionBuildBudget(fileBytes)) << c.what;
        if (!c.warning) {
            EXPECT_TRUE(file.warnings.isEmpty()) << c.what << ": " << file.warnings.join('\n').toStdString();
            continue;
        }
        // A cut file gives exactly one warning; any other count fails with the warnings shown.
        if (file.warnings.size() != 1) {
            ADD_FAILURE() << c.what << ": " << file.warnings.join('\n').left(1000).toStdString();
            continue;
        }
        // Only the start is compared, because the counts after "only the first" depend on the
        // budget.
        EXPECT_TRUE(file.warnings.at(0).startsWith(file.path() + QStringLiteral(": ") + QLatin1String(c.warning)))
            << c.what << ": " << file.warnings.at(0).left(300).toStdString();
    }
}

// A deep nesting is refused with a warning that names the file, at start and
// when a model is built, before the reader's stacks grow with it; a nesting
// at the bound is read.
TEST(DescriptionLoading, ElementsNestedTooDeepAreRefused)
{
    // Wraps depth levels of <a> after an item X, all inside the Device and ControlItems elements
    // that withItems writes.
    const auto nested = [](int depth) {
        return DescriptionFolder::withItems(QStringLiteral("ModelNumber=\"1\""),
                                            QStringLiteral("<Item Address=\"1\" Length=\"1\" Name=\"X\"/>")
                                                + QStringLiteral("<a>").repeated(depth)
                                                + QStringLiteral("</a>").repeated(depth));
    };
    // Device and ControlItems hold the run: it may be 62 deep.
    const OneFile fits(nested(xml_safety::kMaxDepth - 2));
    // Two levels above the run plus 62 reach the bound exactly, and the file loads without a word.
    EXPECT_TRUE(fits.warnings.isEmpty()) << fits.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(fits.item(QStringLiteral("X")), nullptr);

    // 349000 opening tags that never close, to show the refusal comes before the reader's stacks
    // grow with them.
    const QByteArray unclosed = "<Device ModelNumber=\"1\">" + QByteArray("<a>").repeated(349'000);
    // One nesting a single level past the bound, and the unclosed one.
    for (const QByteArray &content : {nested(xml_safety::kMaxDepth - 1), unclosed}) {
        const OneFile deep(content);
        // One warning, and the file is not read any further.
        ASSERT_EQ(deep.warnings.size(), 1);
        EXPECT_TRUE(deep.warnings.at(0).startsWith(
            deep.path() + QStringLiteral(" refused: elements nested deeper than 64 (line ")))
            << deep.warnings.at(0).toStdString();
        EXPECT_TRUE(deep.registry.models().isEmpty());

        // The look at start refuses it the same way.
        QBuffer buffer;
        buffer.setData(content);
        buffer.open(QIODevice::ReadOnly);
        // The header read refuses the same file, marking it refused and not merely malformed.
        const QvxDescriptionHeader header = readDescriptionHeader(buffer);
        EXPECT_FALSE(header.wellFormed);
        EXPECT_TRUE(header.error.refused);
        // The header's message carries no path; the loader adds the path and the position.
        EXPECT_EQ(header.error.message, QStringLiteral("elements nested deeper than 64"));
    }
}
