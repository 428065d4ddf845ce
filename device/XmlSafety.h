#pragma once
// The look that an XML file from the working folder gets before any reader
// expands a byte of it: `aging/config.xml` and the descriptions of the `xml`
// folder, which every start reads, whoever left them there.
//
// A declared entity may stand for thousands of characters and be referred to
// thousands of times, so that a file of a few kilobytes expands to gigabytes
// in every pass over it; an attribute default declared once (`<!ATTLIST`)
// is given to every element of its name, thousands of times over. None of
// these files needs a declaration, so a file whose document type declaration
// declares anything is refused. What is left, the five predefined entities
// and character references, stands for one character each: the text a reader
// makes of an accepted file is never longer than the file, and the bound of
// its size bounds its expanded text too.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QXmlStreamReader>

#include <optional>

class QIODevice;

namespace xml_safety {

// Elements nested in each other that no file read here needs more of (a
// description nests four deep, config.xml five). A reader keeps a record of
// every element still open, so a file of nothing but start tags, a megabyte of
// "<a>", would cost many times its size and most of a second without a bound.
constexpr int kMaxDepth = 64;

// The depth of the elements open at the tokens a reader has read, for a
// reader that takes each token itself: told of every token, it raises an
// error on the reader once more than kMaxDepth are open, and the reader then
// reads no further.
class Nesting
{
public:
    // Takes the reader's current token into account; false once too deep
    // (the reader's error says so, at the element that went too deep).
    bool admit(QXmlStreamReader &xml);
    bool tooDeep() const { return tooDeep_; }

private:
    int depth_ = 0;
    bool tooDeep_ = false;
};

enum class Bounded {
    Read,     // the whole file is in the bytes
    TooLarge, // it holds more than the limit
    Failed,   // a read failed (the file's error string says why), or would have waited
};

// Reads the rest of `file` into `*bytes`, as its open mode gives it (in text
// mode without carriage returns), reading no more than one byte past `limit`
// bytes of the file.
Bounded readBounded(QIODevice &file, qint64 limit, QByteArray *bytes);

// The reason given for a file of more than `limit` bytes.
QString largerThan(qint64 limit);

// A place in a document's text, as a reader gives it: line and column from 1.
struct Place
{
    qint64 line = 0;
    qint64 column = 0;
};

// Where a start tag first holds more than `most` attributes (the place of its
// "<"), from the text alone, before any reader sees it: a reader checks each
// attribute of an element against all before it, so that one element of
// tens of thousands takes it seconds. Attributes are counted by their '='
// outside quoted values, in the text as a reader decodes it: in UTF-8, and
// in the encoding a byte-order mark or the declaration names when that is
// another, so that no encoding hides them. Nothing when every tag holds at
// most `most`. Linear in the size of `bytes`.
std::optional<Place> crowdedElement(QByteArrayView bytes, int most);

// The reason given for an element of more than `most` attributes.
QString moreAttributesThan(int most);

enum class Prologue {
    Root,    // at the root element's start
    Broken,  // the document ended or was not well-formed before it: the reader's error
    Refused, // it declares something: an error raised on the reader says so, where
};

// Reads `xml` up to the start of its root element, through at most one
// document type declaration. A declaration with anything declared inside it
// (entities, general or parameter, internal or external; attribute lists;
// elements; notations) stops the reading at once, before anything refers to
// it: the root's attributes are not read. A bare `<!DOCTYPE Config>`, or one
// that only names an external subset (never fetched), declares nothing here.
// When `nesting` is given, it is told of the root's start.
Prologue readToRoot(QXmlStreamReader &xml, Nesting *nesting = nullptr);

} // namespace xml_safety
