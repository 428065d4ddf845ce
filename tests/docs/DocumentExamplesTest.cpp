// The examples README.md and docs/ai-agent-guide.md print, run as printed,
// each against the simulated devices it needs, and compared line by line
// with what the document shows:
// - a "$ <command>" line is run by the shell (standard error shown with
//   standard output, as on a terminal) and followed by its output;
// - "$ zephlet-cli" alone is a console session on a terminal, whose lines
//   after a prompt (">>> ", "<port>, <rate> > ") or a question ("[Y/n]: ")
//   are typed;
// - a block that starts at a console prompt is a part of such a session.
// The examples talk to /dev/ttyUSB0: the simulated bus's pseudo-terminal
// stands in for it, in the commands and in what they print.
#include "tests/console/PtySession.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kDocumentPort = QStringLiteral("/dev/ttyUSB0");
// A simulator just started answers its first request slowest (none of its
// code has run yet): on a loaded machine one in five first replies can miss
// a 1 Mbps window, so an example gets a few fresh starts.
constexpr int kAttempts = 6;

struct Example
{
    QString where;     // "README.md:45"
    QString command;   // the shell command after "$ "; empty for a part of a session
    QStringList shown; // the lines the document shows after it (for a part: all of its lines)
};

// What an example needs: the simulated devices (zephlet-sim --device texts)
// and, for a part of a session, the lines typed before it.
struct ExampleSetup
{
    QString example; // its command, or the first line of a part
    QStringList devices;
    QStringList typedBefore;
};

const QList<ExampleSetup> kSetups = {
    // README.md
    {"zephlet-cli", {"id=1,model=1020,mem=132:00080000"}, {}},
    {"/dev/ttyUSB0, 1Mbps > update 1", {"id=1,model=1020,fw=53,boot=packets"}, {"open /dev/ttyUSB0 1000000"}},
    {"zephlet-cli --json -e \"open /dev/ttyUSB0 1000000\" -e \"ping 1\" -e \"close\"", {"id=1,model=1020,fw=53"}, {}},
    {"zephlet-cli --json -e \"set 1 LED 1\"; echo \"exit $?\"", {}, {}},
    // docs/ai-agent-guide.md
    {"zephlet-cli --json -e \"open /dev/ttyUSB0 1000000\" -e 'get 1 \"Present Position\"' -e \"close\"",
     {"id=1,model=1020,fw=53,mem=132:00080000"}, {}},
    {"zephlet-cli --json -e \"open /dev/ttyUSB0 1000000\" -e \"set 1 LED 1\"; echo \"exit $?\"",
     {"id=1,model=1020,fw=53"}, {}},
    {"zephlet-cli --json -e \"open /dev/ttyUSB0 57600\" -e \"ping 2\" -e \"status 2\"; echo \"exit $?\"",
     {"id=1,model=1020,fw=53"}, {}},
    {"zephlet-cli --json --allow-write -e \"open /dev/ttyUSB0 1000000\" -e \"set 1 LED 1\" -e \"ping 1   # the servo\"; "
     "echo \"exit $?\"",
     {"id=1,model=1020,fw=53"}, {}},
    {"zephlet-cli --json -v -e \"open /dev/ttyUSB0 1000000\" -e \"ping 1\"; echo \"exit $?\"", {}, {}},
};

const QRegularExpression kConsolePrompt(QStringLiteral("^(>>> |\\S+, \\S+ > )(.*)$"));
const QRegularExpression kQuestion(QStringLiteral("^(.*\\? \\[Y/n\\]: )(.+)$"));

// The examples of a Markdown file: its indented blocks that hold "$" lines
// or start at a console prompt.
QList<Example> examplesOf(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QString name = QFileInfo(path).fileName();
    QList<Example> examples;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines.at(i).startsWith(QLatin1String("    ")) || (i > 0 && !lines.at(i - 1).trimmed().isEmpty()))
            continue;
        QStringList block;
        const qsizetype first = i;
        while (i < lines.size() && lines.at(i).startsWith(QLatin1String("    ")))
            block << lines.at(i++).mid(4);
        if (block.first().startsWith(QLatin1String("$ "))) {
            for (qsizetype b = 0; b < block.size(); ++b) {
                if (block.at(b).startsWith(QLatin1String("$ ")))
                    examples.append({QStringLiteral("%1:%2").arg(name).arg(first + b + 1), block.at(b).mid(2), {}});
                else
                    examples.last().shown << block.at(b);
            }
        } else if (kConsolePrompt.match(block.first()).hasMatch()) {
            examples.append({QStringLiteral("%1:%2").arg(name).arg(first + 1), QString(), block});
        }
    }
    return examples;
}

QStringList rightTrimmed(QStringList lines)
{
    for (QString &line : lines) {
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The lines a terminal shows for `output`: carriage returns, backspaces and
// the line editor's erase and cursor moves acted out.
QStringList screenLines(const QByteArray &output)
{
    const QString text = QString::fromUtf8(output);
    QStringList lines{QString()};
    qsizetype row = 0;
    qsizetype column = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            column = 0;
        } else if (c == QLatin1Char('\n')) {
            if (++row == lines.size())
                lines.append(QString());
        } else if (c == QLatin1Char('\b')) {
            column = std::max<qsizetype>(0, column - 1);
        } else if (c == QLatin1Char('\x1b') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('[')) {
            qsizetype end = i + 2;
            while (end < text.size() && (text.at(end) < QLatin1Char('@') || text.at(end) > QLatin1Char('~')))
                ++end;
            const QChar final = end < text.size() ? text.at(end) : QChar();
            const qsizetype count = std::max(1, text.mid(i + 2, end - i - 2).toInt());
            if (final == QLatin1Char('K'))
                lines[row].truncate(column);
            else if (final == QLatin1Char('C'))
                column += count;
            else if (final == QLatin1Char('D'))
                column = std::max<qsizetype>(0, column - count);
            i = end;
        } else if (c >= QLatin1Char(' ')) {
            QString &line = lines[row];
            if (line.size() < column)
                line += QString(column - line.size(), QLatin1Char(' '));
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    return rightTrimmed(lines);
}

class DocumentExamples : public ::testing::Test
{
protected:
    static QString program() { return qEnvironmentVariable("ZEPHLET_CLI"); }

    // Runs every example of the document and compares what it shows.
    void runExamplesOf(const QString &path, int atLeast)
    {
        const QList<Example> examples = examplesOf(path);
        EXPECT_GE(examples.size(), atLeast) << "the examples of " << qPrintable(path) << " were not all found";
        for (const Example &example : examples) {
            SCOPED_TRACE(qPrintable(example.where));
            const QString key = example.command.isEmpty() ? example.shown.first() : example.command;
            const auto setup = std::find_if(kSetups.cbegin(), kSetups.cend(),
                                            [&key](const ExampleSetup &s) { return s.example == key; });
            ASSERT_NE(setup, kSetups.cend()) << "an example this test has no devices for: add its setup\n"
                                             << qPrintable(key);
            // A loaded machine can hold the simulated devices past a reply's
            // window (34 ms at 1 Mbps) now and then: an example that fails is
            // run again on fresh devices. What a document gets wrong fails
            // every time.
            const QString expected = rightTrimmed(example.shown).join(QLatin1Char('\n'));
            QString seen;
            for (int attempt = 0; attempt < kAttempts && seen != expected; ++attempt) {
                std::unique_ptr<SimProgram> bus;
                if (!setup->devices.isEmpty())
                    bus = std::make_unique<SimProgram>(setup->devices);
                const QString port = bus ? bus->portName() : kDocumentPort;
                QStringList lines = example.command.isEmpty() || example.command == QLatin1String("zephlet-cli")
                                        ? session(example, *setup, port)
                                        : shell(QString(example.command).replace(kDocumentPort, port));
                lines.replaceInStrings(port, kDocumentPort);
                seen = lines.join(QLatin1Char('\n'));
            }
            EXPECT_EQ(seen.toStdString(), expected.toStdString()) << qPrintable(key);
        }
    }

    // A shell command run in an empty folder, with the program on the PATH.
    QStringList shell(const QString &command)
    {
        const QString script = QStringLiteral("PATH=%1:$PATH; export PATH; cd %2 || exit 99; exec 2>&1\n%3")
                                   .arg(QFileInfo(program()).absolutePath(), folder.path(), command);
        const ProgramResult run = runProgram(QStringLiteral("/bin/sh"), {"-c", script.toUtf8()});
        return rightTrimmed(QString::fromUtf8(run.out).split(QLatin1Char('\n')));
    }

    // The console on a terminal, started in an empty folder; its lines typed
    // as the document shows them. Returns the screen from the example's first
    // line on.
    QStringList session(const Example &example, const ExampleSetup &setup, const QString &port)
    {
        const QStringList shown = rightTrimmed(example.shown);
        PtySession terminal(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QStringLiteral("cd '%1' && exec '%2'").arg(folder.path(), program())},
                            30, 200);
        for (const QString &line : setup.typedBefore) {
            terminal.waitFor("> "); // any prompt
            terminal.type(QString(line).replace(kDocumentPort, port).toUtf8() + '\r');
        }
        for (const QString &shownLine : shown) {
            // A prompt that ends a block has lost its blank at the end of the line.
            const QString line = shownLine.endsWith(QLatin1Char('>')) ? shownLine + QLatin1Char(' ') : shownLine;
            const QRegularExpressionMatch prompt = kConsolePrompt.match(line);
            const QRegularExpressionMatch question = kQuestion.match(line);
            const QRegularExpressionMatch &typed = prompt.hasMatch() ? prompt : question;
            if (!typed.hasMatch())
                continue;
            const QString shows = QString(typed.captured(1)).replace(kDocumentPort, port);
            if (!terminal.waitFor(shows.toUtf8(), 60000))
                break; // what the screen shows instead is compared
            if (!typed.captured(2).isEmpty())
                terminal.type(QString(typed.captured(2)).replace(kDocumentPort, port).toUtf8() + '\r');
        }
        if (!example.command.isEmpty()) {
            terminal.waitExit();
            return screenLines(terminal.output());
        }
        // A part of a session: the screen as it ends, before the session goes on.
        const QStringList screen = screenLines(terminal.output());
        terminal.type("exit\r");
        terminal.waitExit();
        const qsizetype start = screen.indexOf(QString(shown.first()).replace(kDocumentPort, port));
        return start < 0 ? screen : screen.mid(start, shown.size());
    }

    QTemporaryDir folder; // no xml or aging folder: the program's own descriptions and options
};

TEST_F(DocumentExamples, TheReadmeRunsAsPrinted)
{
    runExamplesOf(qEnvironmentVariable("ZEPHLET_README"), 4);
}

// The README tells a reader without a servo to start the simulated bus with
// the devices of its simulator line: they are the devices its console session
// is run against here, or the session shows what that line does not start.
TEST_F(DocumentExamples, TheReadmesSimulatorLineStartsTheDevicesOfItsSession)
{
    QFile readme(qEnvironmentVariable("ZEPHLET_README"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    static const QRegularExpression simulatorLine(QStringLiteral("^    \\S*zephlet-sim ((?:--device \\S+ ?)+)&$"),
                                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch line = simulatorLine.match(QString::fromUtf8(readme.readAll()));
    ASSERT_TRUE(line.hasMatch()) << "no simulator line in the README";
    QStringList devices = line.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    devices.removeAll(QStringLiteral("--device"));
    const auto session = std::find_if(kSetups.cbegin(), kSetups.cend(),
                                      [](const ExampleSetup &s) { return s.example == QLatin1String("zephlet-cli"); });
    ASSERT_NE(session, kSetups.cend());
    EXPECT_EQ(devices, session->devices);
}

TEST_F(DocumentExamples, TheAgentGuideRunsAsPrinted)
{
    runExamplesOf(qEnvironmentVariable("ZEPHLET_AI_GUIDE"), 5);
}

} // namespace
