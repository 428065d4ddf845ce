// QvxControl: item lookup, and item values read from the device and shown in
// rows; get (once and continuously), table and status.

#include "control/QvxControl.h"

#include "comm/ItemWidth.h"
#include "console/io/Console.h"
#include "console/io/InputManager.h"
#include "control/CancelLoan.h"
#include "control/ItemLookup.h"
#include "control/ItemPresenter.h"
#include "device/DeviceConstants.h"
#include "device/QvxDeviceModel.h"
#include "fw/QvxFirmware.h"
#include "platform/FileName.h"
#include "platform/KeyInput.h"
#include "platform/OutputSink.h"
#include "platform/Terminal.h"

#include <QThread>

#include <utility>

namespace {

const QString kSeparator = QStringLiteral(" : ");
// The value column of a status row whose value could not be read.
const QString kNotRead = QStringLiteral("(not read)");

void write(const QString &text)
{
    platform::OutputSink::write(text);
}

} // namespace

int consoleWindowHeight()
{
    const int rows = platform::terminalRows();
    return rows > 0 ? rows : 20;
}

int tableRowsPerPage(int visibleRows)
{
    if (visibleRows <= 0)
        return 17; // not a terminal
    return std::max(visibleRows - 3, 5);
}

// ----- Presentation with device reads

ItemPresenter QvxControl::devicePresenter(uchar id, const QvxDeviceModel *model, bool *missed)
{
    return ItemPresenter(model, [this, id, missed](QvxControlItem &item) {
        if (!isTransferWidth(item.length))
            return 0;
        const DeviceCore::ItemRead read = core_.readItem(id, item, false);
        if (checkResult(id, read.reply.result, read.reply.error))
            return read.value;
        if (missed)
            *missed = true;
        return 0;
    });
}

int QvxControl::readItem(uchar id, QvxControlItem *item)
{
    if (!item || !isTransferWidth(item->length))
        return 0;
    const DeviceCore::ItemRead read = core_.readItem(id, *item, false);
    return checkResult(id, read.reply.result, read.reply.error) ? read.value : 0;
}

bool QvxControl::isItemSigned(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    return item && devicePresenter(id, model).isSigned(*item);
}

void QvxControl::signedItemValue(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    if (item)
        devicePresenter(id, model).convertIfSigned(*item);
}

QString QvxControl::selectUnit(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    return devicePresenter(id, model).unit(*item);
}

QString QvxControl::selectScale(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    return devicePresenter(id, model).scale(*item);
}

int QvxControl::itemMinimum(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    return item ? devicePresenter(id, model).rules().minimum(*item) : 0;
}

int QvxControl::itemMaximum(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    return item ? devicePresenter(id, model).rules().maximum(*item) : 0;
}

void QvxControl::printDecimalValue(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    write(devicePresenter(id, model).decimalColumn(*item));
}

void QvxControl::printScaledValue(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    write(devicePresenter(id, model).scaledColumn(*item));
}

void QvxControl::printValueColumn(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    write(devicePresenter(id, model).valueColumn(*item));
}

void QvxControl::printScale(uchar id, QvxControlItem *item, const QvxDeviceModel *model)
{
    write(devicePresenter(id, model).scaleLine(*item));
}

void QvxControl::printStatusRow(uchar id, const QString &label, const QString &itemName,
                                const QvxDeviceModel *model)
{
    QvxControlItem *item = model ? model->itemsByName.value(itemName) : nullptr;
    if (!item)
        return;
    const QString head = QString::asprintf("%-15s", label.toUtf8().constData()) + kSeparator;
    // A value whose read, or a read it is judged by, did not come is no
    // value: the row says so instead of showing 0 and the name of 0.
    bool missed = false;
    QString value = kNotRead;
    const DeviceCore::ItemRead read = core_.readItem(id, *item, false);
    if (read.ok()) {
        const int raw = item->value;
        item->value = read.value;
        const ItemPresenter presenter = devicePresenter(id, model, &missed);
        presenter.convertIfSigned(*item);
        const QString column = presenter.valueColumn(*item);
        if (missed)
            item->value = raw;
        else
            value = column;
    } else if (read.widthSupported) {
        checkResult(id, read.reply.result, read.reply.error);
    }
    write(head + value + QLatin1Char('\n'));
}

// The row is built whole before it is written: when a read behind one of its
// columns fails (its error line printed), no row is shown, and the item
// keeps the value it had before.
bool QvxControl::writeRow(const ItemPresenter &presenter, const bool &missed, QvxControlItem *item,
                          const QString &head, const QString &afterDecimal, const QString &end, int before)
{
    const QString decimal = presenter.decimalColumn(*item);
    const QString rest = afterDecimal + ItemPresenter::hexColumn(*item) + kSeparator + presenter.valueColumn(*item);
    if (missed) {
        item->value = before;
        return false;
    }
    write(head + decimal + rest + end);
    return true;
}

// ----- Item lookup

bool QvxControl::findItem(const QvxDeviceModel &model, const QString &name, QvxControlItem **item)
{
    return lookUpItem(model, name, item, inputManager_, cancelFlag_);
}

bool QvxControl::chooseItem(const QvxDeviceModel &model, const QStringList &names, QvxControlItem **item)
{
    return chooseItemByNumber(model, names, item, inputManager_, cancelFlag_);
}

bool QvxControl::findNamedItem(const QvxDeviceModel &model, const QString &name, QvxControlItem **item)
{
    if (!findItem(model, name, item))
        return false; // the chooser was cancelled: nothing more to say
    if (!*item) {
        Console::instance().printError(QStringLiteral("Item not found: ") + platform::shownText(name));
        return false;
    }
    return true;
}

// ----- Get

const QvxDeviceModel *QvxControl::identifyItem(uchar id, const QString &name, QvxControlItem **item)
{
    const QvxDeviceModel *model = identify(id);
    if (!model || !findNamedItem(*model, name, item))
        return nullptr;
    return model;
}

bool QvxControl::hasSupportedLength(const QvxControlItem &item)
{
    if (isTransferWidth(item.length))
        return true;
    Console::instance().printError(QStringLiteral("Unsupported item length"));
    return false;
}

bool QvxControl::readChecked(uchar id, const QvxControlItem &item, int *value, bool verbose)
{
    if (!hasSupportedLength(item))
        return false;
    const DeviceCore::ItemRead read = core_.readItem(id, item, verbose);
    *value = read.value;
    return checkResult(id, read.reply.result, read.reply.error);
}

bool QvxControl::readAndShowItem(uchar id, const ItemPresenter &presenter, const bool &missed, QvxControlItem *item,
                                 bool verbose, const QString &afterDecimal)
{
    int value = 0;
    if (!readChecked(id, *item, &value, verbose))
        return false;
    const int before = item->value;
    item->value = value;
    const QString head =
        ItemPresenter::addressColumn(*item) + kSeparator + ItemPresenter::nameColumn(*item, false) + kSeparator;
    return writeRow(presenter, missed, item, head, afterDecimal, QStringLiteral("\n"), before);
}

void QvxControl::printItem(uchar id, const QString &name, bool verbose)
{
    QvxControlItem *item = nullptr;
    if (const QvxDeviceModel *model = identifyItem(id, name, &item)) {
        bool missed = false;
        readAndShowItem(id, devicePresenter(id, model, &missed), missed, item, verbose, kSeparator);
    }
}

void QvxControl::getItem(uchar id, const QString &name, bool continuous, bool verbose)
{
    if (!continuous) {
        printItem(id, name, verbose);
        return;
    }
    QvxControlItem *item = nullptr;
    const QvxDeviceModel *model = identifyItem(id, name, &item);
    if (!model || !hasSupportedLength(*item))
        return;
    write(QStringLiteral("Press Ctrl+C to stop continuous reading...\n"));
    const QString head =
        ItemPresenter::addressColumn(*item) + kSeparator + ItemPresenter::nameColumn(*item, true) + kSeparator;

    platform::KeyInput &keys = inputManager_ ? inputManager_->keyInput() : platform::KeyInput::standardInput();
    const bool typed = keys.isTerminal();
    {
        const CancelLoan loan(inputManager_, cancelFlag_);
        const platform::KeyMode keyMode; // keys one by one, no echo; Ctrl+C still signals
        for (;;) {
            // Pending events first: the transport's reaction to a lost port runs there.
            if (loan.cancelled())
                break;
            if (typed && ctrlCTyped(keys))
                break;
            int value = 0;
            bool shown = false;
            if (readChecked(id, *item, &value, verbose)) {
                const int before = item->value;
                item->value = value;
                bool missed = false;
                const ItemPresenter presenter = devicePresenter(id, model, &missed); // referenced items read once a row
                shown = verbose ? writeRow(presenter, missed, item, head, kSeparator, QStringLiteral("\n"), before)
                                : writeRow(presenter, missed, item, QLatin1Char('\r') + head, kSeparator,
                                           QStringLiteral("   "), before);
            }
            rowOpen_ = shown && !verbose;
            if (!shown && portGone())
                break; // nothing more can come: back to the prompt after the one failure
            // Piped input brings no Ctrl+C: its next line ends the reading
            // instead (and runs then), and so does its end, which also ends
            // the console at its next read. Either after at least one reading.
            const bool keysPending = keys.readAvailable(); // also finds the end of the input
            if (keys.atEnd() || (!typed && keysPending))
                break;
            QThread::msleep(100);
        }
    }
    // A reading left in place is ended; a failure's error line ended it already.
    if (std::exchange(rowOpen_, false))
        write(QStringLiteral("\n"));
}

bool QvxControl::ctrlCTyped(platform::KeyInput &keys)
{
    // Only the first pending key is looked at: Ctrl+C ends the reading,
    // Enter is dropped, anything else stays for the line editor.
    platform::KeyEvent key;
    if (!keys.peek(key))
        return false;
    if (key.ctrl && key.virtualKey == platform::kVkC) {
        keys.take(key);
        return true;
    }
    if (key.character == U'\r' || key.character == U'\n')
        keys.take(key);
    return false;
}

// ----- Table

void QvxControl::printTable(uchar id, bool paged, bool verbose, ushort start, ushort end)
{
    const QvxDeviceModel *model = identify(id);
    if (!model)
        return;
    const DeviceCore::TableRead table = core_.readTable(id, *model, start, end, verbose);
    if (table.tooLarge) {
        Console::instance().printError(core_.tableTooLargeText(*model));
        return;
    }
    if (!checkResult(id, table.reply.result, table.reply.error))
        return;

    const QList<QvxControlItem *> &rows = table.rows;
    const ItemPresenter presenter(model);
    const CancelLoan loan(inputManager_, cancelFlag_);
    // An unpaged table is one page: written at once, not a write per row.
    const qsizetype perPage = paged ? tableRowsPerPage(platform::terminalRows()) : rows.size();
    for (qsizetype next = 0;;) {
        if (loan.cancelled())
            return;
        QString page;
        for (const qsizetype last = std::min(next + perPage, rows.size()); next < last; ++next)
            page += presenter.tableRow(*rows.at(next));
        write(page);
        if (!paged || next >= rows.size() || cancelFlag_.load())
            return;
        const std::optional<QString> answer = loan.ask(QStringLiteral("-- Press Enter to continue (press 'q' to quit) --\n"));
        if (!answer || answer->trimmed().toLower() == QLatin1String("q"))
            return;
    }
}

// ----- Status

void QvxControl::printStatus(uchar id)
{
    const QvxDeviceModel *model = identify(id);
    if (!model)
        return;
    const QString rule = QString(50, QLatin1Char('-')) + QLatin1Char('\n');
    const auto &rows = DeviceCore::statusRows();
    const bool open = isPortOpen();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (portLostSince(open))
            return;
        if (i == 0 || i == DeviceCore::kStatusSecondGroup)
            write(rule);
        printStatusRow(id, QString::fromUtf8(rows[i].label), rows[i].item, model);
    }
}

// ----- Presentation that needs no device

QStringList QvxControl::findItems(const QvxDeviceModel &model, const QString &text)
{
    return matchingItemNames(model, text);
}

void QvxControl::printHexValue(const QvxControlItem *item)
{
    write(ItemPresenter::hexColumn(*item));
}

void QvxControl::printEnumValue(const QvxControlItem *item)
{
    write(ItemPresenter(nullptr).enumColumn(*item)); // without a model: its sign threshold and Min alone
}

void QvxControl::printBitNames(const QvxControlItem *item)
{
    write(ItemPresenter::bitNamesColumn(*item));
}

void QvxControl::printDottedQuad(const QvxControlItem *item)
{
    write(ItemPresenter::dottedQuadColumn(*item));
}

void QvxControl::printTableRow(QvxControlItem *item, const QvxDeviceModel *model)
{
    write(ItemPresenter(model).tableRow(*item));
}
