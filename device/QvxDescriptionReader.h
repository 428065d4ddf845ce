#pragma once
// Builds a model from its description file with the streaming XML reader, the
// first time the registry is asked for it.

#include "device/QvxDescriptionHeader.h"
#include "device/QvxDeviceModel.h"

#include <QString>
#include <QStringList>

class QIODevice;

// The most control items one description makes, its numbered runs ("1~28")
// and plain items together: a real control table has a few hundred (the
// built-in descriptions at most 180), and each item costs about a kilobyte,
// so a file of a few runs "1~99999" would otherwise take gigabytes. The items
// past it are not made, with a warning; the rest of the file loads.
constexpr qint64 kMaxDescriptionItems = 8192;

// What a description builds is bounded by its size, whatever makes it large:
// the items it makes may take at most kBuildBytesPerFileByte bytes for each
// byte of the file, plus kBuildFloorBytes. An item takes kItemBuildBytes (its
// record, its entries in the lookup maps and its list) and its name twice, as
// written and lower-cased, two bytes a character. A name is the category's
// name and the item's own, so a long category name over a numbered run
// ("1~8192") or over many plain items would otherwise be stored again in
// every item: one short file, gigabytes. The texts an item copies from its
// own attributes are in the file once each and are bounded by its size anyway.
// The items past the bound are not made, with a warning; the rest of the file
// loads. The built-in descriptions take less than a third of theirs, and the
// bound lets a few hundred files of a folder be built together in little
// memory.
constexpr qint64 kItemBuildBytes = 1024;
constexpr qint64 kBuildBytesPerFileByte = 32;
constexpr qint64 kBuildFloorBytes = 256 * 1024;

// The most bytes the items of a description of `fileBytes` bytes may take.
qint64 descriptionBuildBudget(qint64 fileBytes);
// What one item takes as that bound counts it, and all items of a model.
qint64 itemBuildBytes(const QvxControlItem &item);
qint64 descriptionBuildBytes(const QvxDeviceModel &model);

enum class QvxDescriptionRead {
    Built,
    NotDevice,
    NotWellFormed,
    Refused,    // beyond a bound of the files read at start (QvxXmlError::refused)
    Unreadable, // not read to its end (QvxXmlError::unreadable)
};

// Builds into `model` what `file` describes, with `external` as given. Its
// items are created on the heap and belong to whoever keeps the model (the
// registry). `names`, when given, collects the names of visible plain items,
// each once. `path` only labels the warning for the items past a bound above
// (they are not made, the rest of the file loads).
// When the file is not a well-formed "Device" description, or is refused (more
// than kMaxDescriptionBytes, declarations in a document type declaration,
// elements nested deeper than xml_safety::kMaxDepth, a read that would wait),
// nothing is kept: no item, no name, no warning; `error` (may be null) tells why.
QvxDescriptionRead readDeviceDescription(QIODevice &file, const QString &path, QStringList *names, bool external,
                                         QvxDeviceModel *model, QvxXmlError *error = nullptr);

// Deletes every item of `model`, those a later item hid in the maps included.
void deleteDescriptionItems(const QvxDeviceModel &model);
