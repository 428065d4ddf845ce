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

enum class QvxDescriptionRead {
    Built,
    NotDevice,
    NotWellFormed,
    Refused, // beyond a bound of the files read at start (QvxXmlError::refused)
};

// Builds into `model` what `file` describes, with `external` as given. Its items are created on the heap and belong to whoever
// keeps the model (the registry). `names`, when given, collects the names of
// visible plain items, each once. `path` only labels the warnings for items
// past kMaxDescriptionItems and label lists too long (they are cut, the rest
// of the file loads).
// When the file is not a well-formed "Device" description, or is refused (more
// than kMaxDescriptionBytes, entity declarations, elements nested deeper than
// xml_safety::kMaxDepth), nothing is kept: no item,
// no name, no warning; `error` (may be null) tells why.
QvxDescriptionRead readDeviceDescription(QIODevice &file, const QString &path, QStringList *names, bool external,
                                         QvxDeviceModel *model, QvxXmlError *error = nullptr);

// Deletes every item of `model`, those a later item hid in the maps included.
void deleteDescriptionItems(const QvxDeviceModel &model);
