/*
 * Runs the command parser in-process and checks three things. Each known command word, typed in
 * lower case, upper case or capitalized, must emit exactly its own signal. Unknown words must
 * print one error line with control characters escaped. reportError must pick its prefix by kind.
 * Signals are found by name through Qt's meta-object and watched with one QSignalSpy each.
 * OutputCapture collects what the parser prints, so each case can compare its whole output.
 */
#include "console/app/CommandParser.h"
#include "device/ConsoleConstants.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QtPrinters.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The parser's signal of a command word: "<word>Command".
QMetaMethod signalOf(const QString &word)
{
    // The search starts at methodOffset, so only methods declared by CommandParser itself can
    // match, not those of its base classes. When no signal has the name, the default-constructed
    // QMetaMethod is returned, and its isValid() is false.
    const QMetaObject &meta = CommandParser::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // The name is compared as Latin-1 bytes, so "get" looks for a signal named "getCommand".
        if (method.methodType() == QMetaMethod::Signal && method.name() == word.toLatin1() + "Command")
            return method;
    }
    return {};
}

TEST(CommandParser, EachOfTheTwentyWordsInAnyCaseEmitsOnlyItsOwnSignal)
{
    // The count is pinned, so the loops below cover a known set of twenty words.
    ASSERT_EQ(kCommandNames.size(), 20);
    // These three words emit their signal with no arguments; every other word passes on the whole
    // field list.
    const QStringList withoutWords{QStringLiteral("exit"), QStringLiteral("port"), QStringLiteral("close")};
    for (const QString &word : kCommandNames) {
        // For example "scan" is also typed as "SCAN" and "Scan".
        for (const QString &typed : {word, word.toUpper(), word.left(1).toUpper() + word.mid(1)}) {
            // A fresh parser and fresh spies for each spelling keep every count starting at zero.
            CommandParser parser;
            std::vector<std::unique_ptr<QSignalSpy>> spies;
            for (const QString &other : kCommandNames) {
                const QMetaMethod signal = signalOf(other);
                ASSERT_TRUE(signal.isValid()) << other.toStdString();
                spies.push_back(std::make_unique<QSignalSpy>(&parser, signal));
            }
            // The extra fields, including the "-c" flag, must reach the signal exactly as given.
            const QStringList fields{typed, QStringLiteral("1"), QStringLiteral("Goal"), QStringLiteral("-c")};
            OutputCapture output;
            parser.executeCommand(typed, fields);
            // A recognised word prints nothing itself.
            EXPECT_EQ(output.take(), QByteArray()) << typed.toStdString();
            for (qsizetype i = 0; i < kCommandNames.size(); ++i) {
                QSignalSpy &spy = *spies.at(size_t(i));
                // The spies were created in the order of kCommandNames, so index i names the spy's
                // word.
                if (kCommandNames.at(i) != word) {
                    EXPECT_EQ(spy.count(), 0) << typed.toStdString() << " emitted " << kCommandNames.at(i).toStdString();
                    continue;
                }
                ASSERT_EQ(spy.count(), 1) << typed.toStdString();
                // spy.first() is the argument list of the first emission, which is empty for the
                // argument-less signals.
                if (withoutWords.contains(word))
                    EXPECT_TRUE(spy.first().isEmpty()) << typed.toStdString();
                else
                    EXPECT_EQ(spy.first().value(0).toStringList(), fields) << "the words go on unchanged";
            }
        }
    }
}

TEST(CommandParser, AnUnknownWordIsReportedAsTypedAndEmitsNothing)
{
    // The list holds a different case of an unknown word, a word that is not a command, and words
    // that begin or end like a real command.
    for (const QString &word : {QStringLiteral("foo"), QStringLiteral("FOO"), QStringLiteral("test"),
                                QStringLiteral("aging"), QStringLiteral("gett")}) {
        CommandParser parser;
        QSignalSpy get(&parser, &CommandParser::getCommand);
        QSignalSpy exit(&parser, &CommandParser::exitCommand);
        OutputCapture output;
        parser.executeCommand(word, {word});
        // The word is echoed exactly as typed, with its case kept.
        EXPECT_EQ(output.take(), "[Error] Command not found - Unknown command: " + word.toUtf8() + '\n');
        EXPECT_EQ(get.count() + exit.count(), 0);
    }
}

// A word typed back reaches the terminal with its control characters escaped:
// a pasted line feed or CSI never moves the cursor or starts a sequence.
TEST(CommandParser, AnUnknownWordIsShownWithItsControlCharactersEscaped)
{
    // Each control character appears as \x plus two upper-case hex digits. 0x9B lies above ASCII
    // and is escaped like the line feed and carriage return.
    const QList<QPair<QString, QByteArray>> cases = {
        {QStringLiteral("fo\no"), "fo\\x0Ao"},
        {QStringLiteral("fo\ro"), "fo\\x0Do"},
        {QStringLiteral("fo") + QChar(0x9B) + QStringLiteral("2Jo"), "fo\\x9B2Jo"},
    };
    for (const auto &[word, shown] : cases) {
        CommandParser parser;
        OutputCapture output;
        parser.executeCommand(word, {word});
        EXPECT_EQ(output.take(), "[Error] Command not found - Unknown command: " + shown + '\n');
    }
}

TEST(CommandParser, ErrorKindsChooseTheirPrefix)
{
    // Only kinds 0 to 2 print a line; any other kind, including negative ones, prints nothing.
    const QList<QPair<int, QByteArray>> cases = {
        {0, "[Error] Invalid parameter - x\n"},
        {1, "[Error] Command not found - x\n"},
        {2, "[Error] Server error - x\n"},
        {3, ""},
        {-1, ""},
    };
    for (const auto &[kind, expected] : cases) {
        OutputCapture output;
        CommandParser::reportError(kind, QStringLiteral("x"));
        EXPECT_EQ(output.take(), expected) << kind;
    }
}

} // namespace
