#include "device/QvxDescriptionReader.h"

#include "device/DescriptionXml.h"
#include "device/DecimalText.h"
#include "device/DeviceConstants.h"
#include "device/XmlSafety.h"
#include "platform/FileName.h"

#include <QBuffer>
#include <QSet>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>

namespace {

using namespace description_xml;

quint8 toByte(const QString &text)
{
    return static_cast<quint8>(toInt(text) & 0xFF);
}

quint16 toShort(const QString &text)
{
    return static_cast<quint16>(toInt(text) & 0xFFFF);
}

quint32 toU32(const QString &text)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    return ok && v <= 0xFFFFFFFFull ? static_cast<quint32>(v) : 0;
}

bool toFlag(const QString &text)
{
    return toInt(text) != 0;
}

double toReal(const QString &text)
{
    return text.toDouble();
}

const QString kZero = QStringLiteral("0");
const QString kNumberMarker = QStringLiteral("{0}");
const QString kSplitsRegisters = QStringLiteral("a Modbus register holds two bytes from an even address");

// An item's address as the file writes it; nothing when the text is no
// decimal number of 64 bits, which no table address is either.
std::optional<qint64> toAddress(const QString &text)
{
    bool ok = false;
    const qlonglong address = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(address) : std::nullopt;
}

// The control table's addresses: 16 bits, but one byte in protocol 1.0,
// whose packets carry an address in one byte.
struct Table
{
    qint64 bytes = 0x10000;

    // The highest address an item of `length` bytes may start at: all its
    // bytes lie within the table (an item of no bytes counts as one).
    qint64 lastStart(int length) const { return bytes - std::max(length, 1); }
    // Why an item is refused that does not.
    QString outside() const
    {
        const QString reason = QStringLiteral("not within addresses 0 to %1").arg(bytes - 1);
        return bytes == 0x10000 ? reason : reason + QStringLiteral(" (a protocol 1.0 address is one byte)");
    }
};

// A bound of a numbered run's range ("1~28"): a decimal number of 32 bits,
// an empty text standing for 0; nothing for any other text.
std::optional<int> rangeBound(const QString &text)
{
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const int bound = text.toInt(&ok, 10);
    return ok ? std::optional<int>(bound) : std::nullopt;
}

// The largest scale a value is multiplied by: the product with any value of
// four bytes stays within the 64-bit numbers a value is shown in.
constexpr double kLargestScale = 2147483648.0;

// Whether `scale` ("0.229", "20", or one such number per unit condition,
// "1:0.229") scales a value into a number that can be shown: each is a plain
// decimal (an optional "-", digits, at most one "."), below kLargestScale in
// size. A scale of other text is shown as 0, and "1e308" makes every value
// the largest number there is.
bool usableScale(const QString &scale)
{
    for (const QStringView part : QStringView(scale).split(QLatin1Char(':'))) {
        bool digit = false;
        bool point = false;
        for (qsizetype i = 0; i < part.size(); ++i) {
            const QChar c = part.at(i);
            if (c.isDigit() && c.unicode() < 0x80)
                digit = true;
            else if (c == QLatin1Char('.') && !point)
                point = true;
            else if (!(c == QLatin1Char('-') && i == 0))
                return false;
        }
        if (!digit || std::abs(decimalValue(part)) >= kLargestScale)
            return false;
    }
    return true;
}

// A Modbus register holds the two bytes from an even address: an item of 2 or
// 4 bytes from an odd one would be read and written one byte early.
bool splitsRegisters(bool modbus, qint64 address, int length)
{
    return modbus && (length == 2 || length == 4) && (address & 1) != 0;
}

qint64 floorDiv(qint64 a, qint64 b) // b > 0
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The numbers k of 0..count-1 whose address base + k * stride lies within
// 0..last, as first..last (none when first > last). A run's addresses rise
// or fall steadily, so those within the table are one stretch of its numbers.
struct Stretch
{
    qint64 first;
    qint64 last;
};
Stretch withinTable(qint64 base, qint64 stride, qint64 count, qint64 lastAddress)
{
    if (stride == 0)
        return base >= 0 && base <= lastAddress ? Stretch{0, count - 1} : Stretch{0, -1};
    // 0 <= base + k * stride <= lastAddress, for k * stride between `from` and `to`.
    qint64 from = -base;
    qint64 to = lastAddress - base;
    if (stride < 0) {
        stride = -stride;
        std::swap(from, to);
        from = -from;
        to = -to;
    }
    return {std::max<qint64>(0, -floorDiv(-from, stride)), std::min(count - 1, floorDiv(to, stride))};
}

// The Item attributes that plain items and numbered runs read alike.
void readSharedAttributes(const Attributes &e, QvxControlItem &item)
{
    item.memory = toByte(attr(e, "Memory", kZero));
    item.rw = toByte(attr(e, "RW", QStringLiteral("1")));
    item.length = toU16(attr(e, "Length", kZero));
    item.min = attr(e, "Min");
    item.max = attr(e, "Max");
    item.label = attr(e, "Label");
    item.init = toInt(attr(e, "Init", kZero));
    item.multi = toByte(attr(e, "Multi", kZero));
    item.ui = toByte(attr(e, "UI", kZero));
}

// What an item with a name of `nameLength` characters takes as the build
// budget counts it: its record and map entries, and the name twice (as written
// and lower-cased), two bytes a character.
qint64 namedItemBuildBytes(qsizetype nameLength)
{
    return kItemBuildBytes + 4 * qint64(nameLength);
}

// The labels an item stores: a "{0}" label's entries are made when a value is
// named (QvxControlItem::labelAt), so none of them.
QStringList valueLabels(const QvxControlItem &item)
{
    if (item.label.contains(QStringLiteral("{0}")))
        return QStringList();
    return item.buildValueLabels();
}

// A text of the file as a warning quotes it: at most kQuotedCharacters of
// it, control characters shown escaped. Taken from its parts (a category's
// name, a blank, an item's own name) without joining them whole: a warning
// per item refused under a long category's name must not copy that name
// each time.
QString quoted(std::initializer_list<QStringView> parts)
{
    constexpr qsizetype kQuotedCharacters = 64;
    QString shown;
    qsizetype size = 0;
    for (const QStringView part : parts) {
        shown += part.left(std::max<qsizetype>(0, kQuotedCharacters - shown.size()));
        size += part.size();
    }
    if (size > kQuotedCharacters)
        shown += QStringLiteral("...");
    return QLatin1Char('"') + platform::shownText(shown) + QLatin1Char('"');
}

// The parts of a name as one text.
QString joined(std::initializer_list<QStringView> parts)
{
    qsizetype size = 0;
    for (const QStringView part : parts)
        size += part.size();
    QString text;
    text.reserve(size);
    for (const QStringView part : parts)
        text += part;
    return text;
}

QString quoted(const QString &text)
{
    return quoted({QStringView(text)});
}

// Builds one model; keeps the running table-size counters, and the names and
// warnings that count only once the whole file has proved well-formed.
class Reader
{
public:
    Reader(Stream &xml, const QString &path, bool external, qint64 fileBytes)
        : m_xml(xml), m_path(path), m_fileBytes(fileBytes), m_budget(descriptionBuildBudget(fileBytes))
    {
        m_model.external = external;
    }

    // At the root element's start: reads the model, up to the root's end.
    void read();

    QvxDeviceModel m_model;
    QStringList m_names;
    QStringList m_warnings;

private:
    void readDeviceAttributes(const Attributes &d);
    void readHandJoints(const QString &text);
    void readControlItems();
    void readCategory();
    void readRangeItem(const Attributes &e, QvxItemCategory &category, const QString &categoryName);
    QvxControlItem *readPlainItem(const Attributes &e, const QString &name, quint16 address);
    // The address of a plain item when it may stand there; else nothing, and
    // a warning naming the item (`quotedName` gives its name as quoted()
    // does, only then).
    std::optional<quint16> placePlainItem(const Attributes &e, const std::function<QString()> &quotedName);
    // Warns that `items` ("item "X"", "items "X 1" to "X 9"") at `at` are not made for `reason`.
    void refuse(const QString &items, const QString &at, int length, const QString &reason);
    void finishItem(QvxControlItem *item, QList<QvxControlItem *> &list, bool plain);
    void readDiagnosis();
    // The block a self-diagnosis reads when it lies within the table; else
    // none (length 0) and a warning naming it.
    void placeBlock(const Attributes &e, const QString &name, quint16 *address, quint16 *length);
    void readRelease(const Attributes &e);
    // Whether one more item with a name of `nameLength` characters may be
    // made within kMaxDescriptionItems and the build budget; once one may
    // not, no later item is made either.
    bool fits(qsizetype nameLength);

    enum class Full { No, Items, Bytes }; // the bound that stopped the making of items
    Stream &m_xml;
    const QString &m_path;
    const qint64 m_fileBytes;
    const qint64 m_budget;
    bool m_modbus = false; // registers of two bytes: wide items stand at even addresses
    Table m_table;
    int m_tableEnd = 0; // one past the last byte any item holds
    qint64 m_itemsWanted = 0; // every item the file describes, made or not
    qint64 m_itemsMade = 0;
    qint64 m_bytesBuilt = 0;  // of the items made, as itemBuildBytes counts them
    Full m_full = Full::No;
};

void Reader::read()
{
    readDeviceAttributes(m_xml.attributes());

    // Each section is the first direct child of its name; a later one is ignored.
    enum Section { ControlItems, Modes, ErrorCodes, Multiturn, ModbusCommand, Diagnosis, Caution, ReleaseNotes, Count };
    static const char *const kSections[Count] = {"ControlItems", "Modes",     "ErrorCodes", "Multiturn",
                                                 "ModbusCommand", "Diagnosis", "Caution",    "ReleaseNotes"};
    bool seen[Count] = {};
    while (readNextChild(m_xml)) {
        int section = 0;
        while (section < Count && !isElement(m_xml, kSections[section]))
            ++section;
        if (section == Count || seen[section]) {
            skipElement(m_xml);
            continue;
        }
        seen[section] = true;
        const Attributes e = m_xml.attributes();
        switch (section) {
        case ControlItems:
            readControlItems();
            continue;
        case Diagnosis:
            readDiagnosis();
            continue;
        case Multiturn:
            m_model.multiturnMin = toInt(attr(e, "Min", kZero));
            m_model.multiturnMax = toInt(attr(e, "Max", kZero));
            break;
        case ModbusCommand:
            m_model.modbusResetRegister = toShort(attr(e, "Reset", kZero));
            m_model.modbusRebootRegister = toShort(attr(e, "Reboot", kZero));
            m_model.modbusClearRegister = toShort(attr(e, "Clear", kZero));
            m_model.modbusBackupRegister = toShort(attr(e, "Backup", kZero));
            m_model.modbusBootEntryRegister = toShort(attr(e, "BootEntry", kZero));
            break;
        case Caution:
            m_model.cautionEn = attr(e, "En");
            m_model.cautionKr = attr(e, "Kr");
            break;
        case Modes:
        case ErrorCodes:
        case ReleaseNotes:
            while (readNextChild(m_xml)) {
                const Attributes child = m_xml.attributes();
                if (section == Modes && isElement(m_xml, "Mode"))
                    m_model.modes.append({attr(child, "Name"), attr(child, "Set"), attr(child, "Condition")});
                else if (section == ErrorCodes && isElement(m_xml, "ErrorCode"))
                    m_model.errorCodes.append({attr(child, "Code"), attr(child, "Name")});
                else if (section == ReleaseNotes && isElement(m_xml, "Release"))
                    readRelease(child);
                skipElement(m_xml);
            }
            continue;
        }
        skipElement(m_xml);
    }

    const QString path = platform::shownText(m_path);
    if (m_full == Full::Items)
        m_warnings.append(QStringLiteral("%1: %2 items, only the first %3 made")
                              .arg(path, QString::number(m_itemsWanted), QString::number(kMaxDescriptionItems)));
    else if (m_full == Full::Bytes)
        m_warnings.append(QStringLiteral("%1: %2 items, only the first %3 made: more would take over %4 bytes,"
                                         " the most a file of %5 bytes builds")
                              .arg(path, QString::number(m_itemsWanted), QString::number(m_itemsMade),
                                   QString::number(m_budget), QString::number(m_fileBytes)));
    m_model.tableSize = m_tableEnd;
    if (m_model.isMaster) {
        if (const QvxControlItem *bus = m_model.itemsByName.value(kItemBaudRateBus))
            m_model.baudRateBusAddress = bus->address;
        if (const QvxControlItem *qvx = m_model.itemsByName.value(kItemBaudRateQvx))
            m_model.baudRateQvxAddress = qvx->address;
    }
}

void Reader::readDeviceAttributes(const Attributes &d)
{
    m_model.name = attr(d, "Name");
    m_model.bootLoaderName = attr(d, "BootLoaderName");
    const QvxModelKey key = keyOf(d); // the fallback's ModelNumber -1 gives 0
    m_model.modelNumber = key.modelNumber;
    m_model.minimumVersion = key.minimumVersion;
    m_model.angleRange = toReal(attr(d, "AngleRange", QStringLiteral("360")));
    m_model.type = attr(d, "Type");
    m_modbus = m_model.type == kDeviceTypeModbus;
    if (m_model.type == kDeviceTypeProtocol1)
        m_table.bytes = 0x100;
    m_model.minMaxType = toInt(attr(d, "MinMaxType", kZero));
    m_model.positionMin = toInt(attr(d, "PositionMin", kZero));
    m_model.positionMax = toInt(attr(d, "PositionMax", kZero));
    m_model.resolution = toInt(attr(d, "Resolution", kZero));
    m_model.multiturnClear = toInt(attr(d, "MultiturnClear", kZero));
    m_model.modbusCommand = toInt(attr(d, "ModbusCommand", kZero));
    m_model.urdfName = attr(d, "UrdfName");
    m_model.imgName = attr(d, "ImgName");
    m_model.masterIdAddr = toInt(attr(d, "MasterIdAddr"));
    m_model.isMaster = toFlag(attr(d, "IsMaster", kZero));
    m_model.supportsAiHands = toFlag(attr(d, "SupportsAiHands", kZero));
    m_model.emanual = attr(d, "Emanual");
    m_model.easy = toInt(attr(d, "Easy", kZero));
    readHandJoints(attr(d, "HandJointPerFinger"));
}

void Reader::readHandJoints(const QString &text)
{
    if (text.isEmpty())
        return; // keeps five fingers of four joints
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QList<int> joints(5, 0);
    int fingers = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(parts.size(), 5); ++i) {
        const int n = toInt(parts.at(i).trimmed());
        if (n > 0)
            ++fingers;
        joints[i] = std::clamp(n, 0, 4);
    }
    m_model.handJointPerFinger = joints;
    m_model.fingerCount = fingers;
    m_model.jointSum = std::accumulate(joints.cbegin(), joints.cend(), 0);
}

void Reader::readControlItems()
{
    while (readNextChild(m_xml)) {
        if (isElement(m_xml, "Item")) {
            const Attributes e = m_xml.attributes();
            const QString name = attr(e, "Name");
            ++m_itemsWanted;
            const std::optional<quint16> address =
                m_full == Full::No ? placePlainItem(e, [&name] { return quoted(name); }) : std::nullopt;
            if (address && fits(name.size()))
                finishItem(readPlainItem(e, name, *address), m_model.items, true);
        } else if (isElement(m_xml, "Category")) {
            readCategory();
            continue; // at the category's end already
        }
        skipElement(m_xml);
    }
}

void Reader::readCategory()
{
    QvxItemCategory category;
    const Attributes element = m_xml.attributes();
    category.name = attr(element, "Name");
    category.hidePrefix = toFlag(attr(element, "HidePrefix", kZero));
    const QString elementName = category.name; // without the suffixes that range items add
    while (readNextChild(m_xml)) {
        if (isElement(m_xml, "Item")) {
            const Attributes e = m_xml.attributes();
            if (!attr(e, "Continue").isEmpty()) {
                readRangeItem(e, category, elementName);
            } else {
                const QString own = attr(e, "Name");
                // Measured before it is made: a long category name is not copied for an item not made.
                const qsizetype length = category.hidePrefix ? own.size() : category.name.size() + 1 + own.size();
                const QStringView prefix = category.hidePrefix ? QStringView() : QStringView(category.name);
                const QStringView blank = category.hidePrefix ? QStringView() : QStringView(u" ");
                ++m_itemsWanted;
                const std::optional<quint16> address =
                    m_full == Full::No ? placePlainItem(e, [&] { return quoted({prefix, blank, own}); }) : std::nullopt;
                if (address && fits(length))
                    finishItem(readPlainItem(e, joined({prefix, blank, own}), *address), category.items, true);
            }
        }
        skipElement(m_xml);
    }
    m_model.categories.append(category); // also when the file broke off inside: its items are the model's to free
}

QvxControlItem *Reader::readPlainItem(const Attributes &e, const QString &name, quint16 address)
{
    auto *item = new QvxControlItem;
    readSharedAttributes(e, *item);
    item->address = address;
    item->name = name;
    item->sign = toU32(attr(e, "Sign", kZero));
    item->signCondition = attr(e, "SignCondition");
    item->direction = toInt(attr(e, "Direction", kZero));
    item->unit = attr(e, "Unit");
    item->scale = attr(e, "Scale");
    item->unitCondition = attr(e, "UnitCondition");
    item->minMaxCondition = attr(e, "MinMaxCondition");
    item->minimumVersion = toInt(attr(e, "MinimumVersion", kZero));
    item->hidden = toFlag(attr(e, "Hidden", kZero));
    if (!item->scale.isEmpty() && !usableScale(item->scale)) {
        // Shown unscaled, as an item without a scale is: its unit was the scale's.
        m_warnings.append(QStringLiteral("%1: item %2 scale %3 not used, its values shown unscaled: a scale is a"
                                         " decimal number such as 20 or 0.229, below 2147483648 in size")
                              .arg(platform::shownText(m_path), quoted(name), quoted(item->scale)));
        item->scale.clear();
        item->unit.clear();
    }
    item->labels = valueLabels(*item);
    return item;
}

bool Reader::fits(qsizetype nameLength)
{
    if (m_full != Full::No)
        return false;
    if (m_itemsMade >= kMaxDescriptionItems) {
        m_full = Full::Items;
        return false;
    }
    const qint64 bytes = namedItemBuildBytes(nameLength);
    if (m_bytesBuilt + bytes > m_budget) {
        m_full = Full::Bytes;
        return false;
    }
    m_bytesBuilt += bytes;
    ++m_itemsMade;
    return true;
}

void Reader::readRangeItem(const Attributes &e, QvxItemCategory &category, const QString &categoryName)
{
    const QString range = attr(e, "Continue");
    category.name += QLatin1Char(' ') + range;
    const QStringList bounds = range.split(QLatin1Char('~'));
    // A run that is refused makes no items, with a warning that says why.
    const auto refuseRun = [&](const QString &reason) {
        m_warnings.append(QStringLiteral("%1 category %2: range %3 of %4 refused: %5")
                              .arg(platform::shownText(m_path), quoted(categoryName), quoted(range),
                                   quoted(attr(e, "Name")), reason));
    };
    // A lone number (no "~") stands for itself.
    const std::optional<int> lower = rangeBound(bounds.at(0));
    const std::optional<int> upper = bounds.size() > 1 ? rangeBound(bounds.at(1)) : lower;
    if (!lower || !upper) {
        refuseRun(QStringLiteral("%1 is no whole number from -2147483648 to 2147483647")
                      .arg(quoted(!lower ? bounds.at(0) : bounds.at(1))));
        return;
    }
    const int first = *lower;
    const int last = *upper;
    if (bounds.size() < 2)
        m_warnings.append(QStringLiteral("%1 category %2: range %3 has no \"~\", read as %4~%4")
                              .arg(platform::shownText(m_path), quoted(categoryName), quoted(range),
                                   QString::number(first)));

    const qint64 numbers = static_cast<qint64>(last) - first + 1;
    if (numbers <= 0) {
        refuseRun(QStringLiteral("it ends before it starts"));
        return;
    }
    m_itemsWanted += numbers;
    if (m_full != Full::No)
        return;

    // Everything but address and name is the same for each number; the labels
    // depend only on label and limits, so one list is built and shared.
    QvxControlItem pattern;
    readSharedAttributes(e, pattern);
    pattern.name = categoryName;
    pattern.labels = valueLabels(pattern);

    // Only "{0}" is the number; every other character of the name stays as written.
    const QString written = attr(e, "Name");
    const bool numbered = written.contains(kNumberMarker);
    const auto ownName = [&](qint64 k) {
        return numbered ? QString(written).replace(kNumberMarker, QString::number(first + k)) : written;
    };
    const QStringView prefix = category.hidePrefix ? QStringView() : QStringView(categoryName);
    const QStringView blank = category.hidePrefix ? QStringView() : QStringView(u" ");
    const auto quotedName = [&](qint64 k) { return quoted({prefix, blank, ownName(k)}); };

    // A run whose first address is no 32-bit number places none of its items.
    const QString baseText = attr(e, "Address", kZero);
    bool baseOk = false;
    const qint64 base = baseText.toInt(&baseOk, 10);
    const qint64 stride = toInt(attr(e, "Length", kZero));
    const int length = pattern.length;
    const auto addressOf = [&](qint64 k) { return base + k * stride; };
    // Warns that the numbers from..to of the run are not made.
    const auto refuseRange = [&](qint64 from, qint64 to, const QString &at, const QString &reason) {
        const QString items = from == to
                                  ? QStringLiteral("item ") + quotedName(from)
                                  : QStringLiteral("items %1 to %2").arg(quotedName(from), quotedName(to));
        refuse(items, at, length, reason);
    };
    const auto addresses = [&](qint64 from, qint64 to) {
        return from == to ? QStringLiteral("address %1").arg(addressOf(from))
                          : QStringLiteral("addresses %1 to %2").arg(addressOf(from)).arg(addressOf(to));
    };
    const Stretch placed = baseOk ? withinTable(base, stride, numbers, m_table.lastStart(length)) : Stretch{0, -1};
    if (placed.first > placed.last) {
        refuseRange(0, numbers - 1, baseOk ? addresses(0, numbers - 1) : QStringLiteral("address ") + quoted(baseText),
                    m_table.outside());
        return;
    }
    if (placed.first > 0)
        refuseRange(0, placed.first - 1, addresses(0, placed.first - 1), m_table.outside());
    // The stride is the length, so a run of wide items stands at odd addresses
    // from its first to its last, or at none.
    if (splitsRegisters(m_modbus, addressOf(placed.first), length)
        || splitsRegisters(m_modbus, addressOf(placed.last), length)) {
        refuseRange(placed.first, placed.last, addresses(placed.first, placed.last), kSplitsRegisters);
    } else {
        for (qint64 k = placed.first; k <= placed.last; ++k) {
            QString itemName = joined({prefix, blank, ownName(k)});
            if (!fits(itemName.size()))
                return;
            auto *item = new QvxControlItem(pattern);
            item->address = static_cast<quint16>(addressOf(k));
            item->name = std::move(itemName);
            finishItem(item, category.items, false);
        }
    }
    if (placed.last < numbers - 1)
        refuseRange(placed.last + 1, numbers - 1, addresses(placed.last + 1, numbers - 1), m_table.outside());
}

std::optional<quint16> Reader::placePlainItem(const Attributes &e, const std::function<QString()> &quotedName)
{
    const QString text = attr(e, "Address", kZero);
    const std::optional<qint64> address = toAddress(text);
    const int length = toU16(attr(e, "Length", kZero));
    const bool inTable = address && *address >= 0 && *address <= m_table.lastStart(length);
    if (inTable && !splitsRegisters(m_modbus, *address, length))
        return static_cast<quint16>(*address);
    refuse(QStringLiteral("item ") + quotedName(),
           QStringLiteral("address ") + (address ? QString::number(*address) : quoted(text)), length,
           inTable ? kSplitsRegisters : m_table.outside());
    return std::nullopt;
}

void Reader::placeBlock(const Attributes &e, const QString &name, quint16 *address, quint16 *length)
{
    const QString text = attr(e, "Address", kZero);
    const std::optional<qint64> start = toAddress(text);
    const int bytes = toU16(attr(e, "Length", kZero));
    if (start && *start >= 0 && *start <= m_table.lastStart(bytes)) {
        *address = static_cast<quint16>(*start);
        *length = static_cast<quint16>(bytes);
        return;
    }
    *address = 0;
    *length = 0;
    refuse(QStringLiteral("diagnosis block ") + quoted(name),
           QStringLiteral("address ") + (start ? QString::number(*start) : quoted(text)), bytes, m_table.outside());
}

void Reader::refuse(const QString &items, const QString &at, int length, const QString &reason)
{
    m_warnings.append(QStringLiteral("%1: %2 at %3 (length %4) refused: %5")
                          .arg(platform::shownText(m_path), items, at, QString::number(length), reason));
}

// The steps every new item takes once its attributes are read. `plain` items
// (not made from a range) also get their ":"-split lists and their names kept.
void Reader::finishItem(QvxControlItem *item, QList<QvxControlItem *> &list, bool plain)
{
    item->value = 0;
    if (plain) {
        const QChar colon(QLatin1Char(':'));
        item->units = item->unit.split(colon);
        item->scales = item->scale.split(colon);
        item->mins = item->min.split(colon);
        item->maxes = item->max.split(colon);
        item->unitConditions = item->unitCondition.split(colon);
        item->minMaxConditions = item->minMaxCondition.split(colon);
        if (!item->hidden)
            m_names.append(item->name);
    }
    list.append(item);
    // A file may alias a register by items of different widths; a write by
    // address must then choose (QvxDeviceModel::itemForAssignment).
    if (const QvxControlItem *earlier = m_model.itemsByAddress.value(item->address);
        earlier && earlier->length != item->length)
        m_warnings.append(QStringLiteral("%1: address %2 is named by items of different lengths: %3 (length %4) and"
                                         " %5 (length %6)")
                              .arg(platform::shownText(m_path), QString::number(item->address), quoted(earlier->name),
                                   QString::number(earlier->length), quoted(item->name),
                                   QString::number(item->length)));
    m_model.itemsByAddress.insert(item->address, item);
    m_model.itemsByName.insert(item->name, item);
    const QString lower = item->name.toLower();
    if (const QvxControlItem *earlier = m_model.itemsByLowerName.value(lower); earlier && earlier->name != item->name)
        m_model.itemNamesDifferInCaseOnly = true;
    m_model.itemsByLowerName.insert(lower, item);
    if (item->name == kItemGearRatioNumerator) // 32-bit wrapping product, once per such item
        m_model.resolution = static_cast<int>(static_cast<quint32>(m_model.resolution)
                                              * static_cast<quint32>(item->init));
    // Every item counts, not only the one at the highest address: a longer
    // item just below it may end later. Never cut to 16 bits, so an item
    // that reaches past address 65535 makes the table larger than any read.
    m_tableEnd = std::max(m_tableEnd, int(item->address) + int(item->length));
}

void Reader::readRelease(const Attributes &e)
{
    QvxReleaseNote note;
    note.version = toInt(attr(e, "Version", kZero));
    note.date = attr(e, "Date");
    note.fileName = attr(e, "FileName");
    note.note = attr(e, "Note");
    note.enable = toFlag(attr(e, "Enable", kZero));
    note.encrypt = toFlag(attr(e, "Encrypt", kZero));
    m_model.releaseNotes.append(note);
    // The last enabled release in document order is the latest, whatever its number.
    if (note.enable) {
        m_model.latestFirmwareVersion = static_cast<quint8>(note.version & 0xFF);
        m_model.firmwarePath = (note.encrypt ? QStringLiteral(":/fw/assets/fw/%1.ecp")
                                             : QStringLiteral(":/fw/assets/fw/%1.bin"))
                                   .arg(note.fileName);
    }
}

void Reader::readDiagnosis()
{
    while (readNextChild(m_xml)) {
        const Attributes e = m_xml.attributes();
        if (isElement(m_xml, "Dump")) {
            placeBlock(e, QStringLiteral("Dump"), &m_model.dumpAddress, &m_model.dumpLength);
        } else if (isElement(m_xml, "Log")) {
            placeBlock(e, QStringLiteral("Log"), &m_model.logAddress, &m_model.logLength);
        } else if (isElement(m_xml, "Position")) {
            m_model.positionThreshold = toU16(attr(e, "Threshold", kZero));
        } else if (isElement(m_xml, "Velocity")) {
            m_model.velocityRpm = toReal(attr(e, "RPM", kZero));
            m_model.velocityVoltage = toReal(attr(e, "Voltage", kZero));
        } else if (isElement(m_xml, "Temperature")) {
            m_model.temperatureMin = toInt(attr(e, "Min", QStringLiteral("-5")));
            m_model.temperatureMax = toInt(attr(e, "Max", QStringLiteral("80")));
        } else if (isElement(m_xml, "Voltage")) {
            m_model.voltageMin = toInt(attr(e, "Min", QStringLiteral("100")));
            m_model.voltageMax = toInt(attr(e, "Max", QStringLiteral("200")));
            m_model.voltageRecommended = toInt(attr(e, "Recommand", QStringLiteral("120")));
        }
        skipElement(m_xml);
    }
}

} // namespace

QvxDescriptionRead readDeviceDescription(QIODevice &file, const QString &path, QStringList *names, bool external,
                                         QvxDeviceModel *model, QvxXmlError *error)
{
    QByteArray bytes;
    if (const std::optional<QvxXmlError> unread = readDescriptionBytes(file, &bytes)) {
        if (error)
            *error = *unread;
        return unread->unreadable ? QvxDescriptionRead::Unreadable : QvxDescriptionRead::Refused;
    }
    if (const std::optional<QvxXmlError> crowded = crowdedDescription(bytes)) {
        if (error)
            *error = *crowded;
        return QvxDescriptionRead::Refused;
    }
    // Read through a device, as the look at start and the document builder
    // read a file: the reader decodes a device's bytes as it goes, a byte
    // array's all at once, so that a file with a fault of its syntax before a
    // byte of another encoding would otherwise cost a warning here other than
    // the start's.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    Stream xml(&buffer);
    const xml_safety::Prologue prologue = startReading(xml);
    if (prologue != xml_safety::Prologue::Root) {
        if (error)
            *error = errorOf(xml, prologue);
        return prologue == xml_safety::Prologue::Refused ? QvxDescriptionRead::Refused
                                                         : QvxDescriptionRead::NotWellFormed;
    }
    const bool device = isElement(xml, "Device");
    Reader reader(xml, path, external, bytes.size());
    if (device)
        reader.read();
    if (!readToEnd(xml)) {
        deleteDescriptionItems(reader.m_model);
        if (error)
            *error = errorOf(xml);
        return xml.nesting.tooDeep() ? QvxDescriptionRead::Refused : QvxDescriptionRead::NotWellFormed;
    }
    if (!device)
        return QvxDescriptionRead::NotDevice;

    for (const QString &warning : std::as_const(reader.m_warnings))
        qWarning().noquote() << warning;
    if (names) {
        // Looked up in a set: a list's look at every name it holds, for each
        // of thousands of names, grows with their square.
        QSet<QString> known(names->cbegin(), names->cend());
        for (const QString &name : std::as_const(reader.m_names))
            if (!known.contains(name)) {
                known.insert(name);
                names->append(name);
            }
    }
    *model = reader.m_model;
    return QvxDescriptionRead::Built;
}

qint64 descriptionBuildBudget(qint64 fileBytes)
{
    return kBuildBytesPerFileByte * fileBytes + kBuildFloorBytes;
}

qint64 itemBuildBytes(const QvxControlItem &item)
{
    return namedItemBuildBytes(item.name.size());
}

qint64 descriptionBuildBytes(const QvxDeviceModel &model)
{
    qint64 bytes = 0;
    for (const QvxControlItem *item : model.items)
        bytes += itemBuildBytes(*item);
    for (const QvxItemCategory &category : model.categories)
        for (const QvxControlItem *item : category.items)
            bytes += itemBuildBytes(*item);
    return bytes;
}

void deleteDescriptionItems(const QvxDeviceModel &model)
{
    // Every item is in exactly one list (top level or one category), so the
    // lists reach each item once, including those a later item hid in the maps.
    qDeleteAll(model.items);
    for (const QvxItemCategory &category : model.categories)
        qDeleteAll(category.items);
}
