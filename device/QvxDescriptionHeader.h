#pragma once
// The quick look at a description file: whether it is well-formed XML, whether
// its root is "Device", and its key. Reads every byte but builds nothing.

#include "device/QvxDeviceModel.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

class QIODevice;

// Where and why a file is not well-formed XML, in the XML parser's own words,
// or why it was refused unread.
struct QvxXmlError
{
    QString message;
    qint64 line = 0;   // 0 when the reason has no place in the text
    qint64 column = 0;
    // Beyond a bound of the files read at start (xml_safety): too large,
    // with declarations, or nested too deep. Not a fault of the XML;
    // `message` gives the bound.
    bool refused = false;
    // Not read to its end: a read failed, or would have waited. `message` is
    // the system's reason.
    bool unreadable = false;
};

// Description files are read whole at start: one larger than this is refused,
// some seventy times the largest built-in description.
constexpr qint64 kMaxDescriptionBytes = 1024 * 1024;
// The refusal of a file larger than kMaxDescriptionBytes.
QvxXmlError oversizedDescription();
// The most attributes one element of a description may have; the file is
// refused otherwise. A description needs some twenty on one element, and
// the XML reader checks each attribute against all before it on its
// element, so that an element of tens of thousands would cost seconds.
constexpr int kMaxDescriptionAttributes = 256;
// The refusal of a description (its bytes as text mode reads them) with an
// element of more than kMaxDescriptionAttributes attributes; nothing when it
// has none. Looked for before any reader sees the file.
std::optional<QvxXmlError> crowdedDescription(QByteArrayView bytes);
// Reads the rest of a description into `*bytes` (xml_safety::readBounded with
// kMaxDescriptionBytes): nothing when all of it is there, else why not, a
// file too large (refused) or a read that failed (unreadable).
std::optional<QvxXmlError> readDescriptionBytes(QIODevice &file, QByteArray *bytes);

struct QvxDescriptionHeader
{
    bool wellFormed = false;
    bool device = false; // the root element is "Device"
    QvxModelKey key;     // of a device only: its ModelNumber and MinimumVersion
    QvxXmlError error;   // when not well-formed or refused
};

// Reads the rest of the file (as its open mode gives it: the registry opens in
// text mode, which drops carriage returns) and looks at it; a file of more
// than kMaxDescriptionBytes is refused.
QvxDescriptionHeader readDescriptionHeader(QIODevice &file);
// The same for a file's bytes as text mode reads them (their size not checked).
QvxDescriptionHeader readDescriptionHeader(QByteArrayView bytes);
