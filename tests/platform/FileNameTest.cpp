// File names as the bytes they are: every name a folder may hold comes back
// to the same bytes after its decoding, and shows the bytes that are not
// UTF-8 escaped, as it shows control characters.
#include "platform/FileName.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

TEST(FileNameBytes, EveryNameComesBackAsItsBytesAndShowsWhatIsNotUtf8Escaped)
{
    struct Case
    {
        const char *what;
        QByteArray bytes;
        QString shown;
    };
    const Case cases[] = {
        {"ASCII", "AR-240_55.ecp", QStringLiteral("AR-240_55.ecp")},
        {"UTF-8", "Mod\xc3\xa8le.xml", QStringLiteral("Mod\u00e8le.xml")},
        {"a character beyond U+FFFF", "a\xf0\x90\x82\x80" "b", QStringLiteral("a\U00010080b")},
        {"Latin-1", "AR-240_\xff.ecp", QStringLiteral("AR-240_\\xFF.ecp")},
        {"a Latin-1 byte after a character beyond U+FFFF", "\xf0\x90\x82\x80\xe8", QStringLiteral("\U00010080\\xE8")},
        {"an overlong form of NUL", "a\xc0\x80", QStringLiteral("a\\xC0\\x80")},
        {"a surrogate written as UTF-8", "\xed\xb2\x80", QStringLiteral("\\xED\\xB2\\x80")},
        {"a sequence cut short", "x\xe2\x82", QStringLiteral("x\\xE2\\x82")},
        {"a sequence cut short by ASCII", "\xe2\x82y", QStringLiteral("\\xE2\\x82y")},
        {"a byte past U+10FFFF", "\xf5\x80\x80\x80", QStringLiteral("\\xF5\\x80\\x80\\x80")},
        {"a control character", "a\x1b[2J", QStringLiteral("a\\x1B[2J")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = platform::decodeFileName(c.bytes);
        EXPECT_EQ(platform::encodeFileName(name), c.bytes);
        EXPECT_EQ(platform::shownText(name), c.shown);
    }
}
