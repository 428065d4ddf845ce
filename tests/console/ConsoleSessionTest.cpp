// The whole interactive console (shell, worker thread, loop) as a program:
// with standard input from a pipe, and on a terminal.
#include "ConsoleTexts.h"
#include "PtySession.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"

#include "tests/support/QtPrinters.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

QString console()
{
    return qEnvironmentVariable("ZEPHLET_CLI");
}

// The console with `input` on standard input, run until it ends by itself.
ProgramResult runPiped(const QByteArray &input)
{
    return runProgram(console(), {}, input);
}

TEST(PipedConsole, ASessionRunsFromBannerToTheClosingLines)
{
    ASSERT_FALSE(console().isEmpty()) << "ZEPHLET_CLI names the program";
    struct Case
    {
        const char *name;
        QByteArray input;
        QByteArray ending; // what the prompt shows after the last command
    };
    const QList<Case> cases = {
        {"ended by exit", "help\ntest\nhelp GET\nexit\nhelp\n", ">>> exit\n"},
        {"ended by the end of input", "help\ntest\nhelp GET\n", ">>> \n"},
        {"the last line without its line end", "help\ntest\nhelp GET", ">>> \n"},
    };
    for (const Case &c : cases) {
        const ProgramResult run = runPiped(c.input);
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_EQ(run.err, QByteArray()) << c.name;
        EXPECT_EQ(run.out, kBanner + ">>> help\n" + kHelpSummary +
                                  ">>> test\n"
                                  "[Error] Command not found - Unknown command: test\n"
                                  ">>> help GET\n"
                                  "[Error] GET is unknown command.\n" +
                                  c.ending + kClosing)
            << c.name;
    }
}

TEST(PipedConsole, AnEmptyInputEndsAtOnce)
{
    const ProgramResult run = runPiped({});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + ">>> \n" + kClosing);
}

// Two buses, each under a link in one folder: one named with a byte or a
// character that the line editor cannot keep ("pq\xE9" in Latin-1, "pq\xC3\xA9"
// in UTF-8), the other under the name left without it ("pq"). An open of the
// first must never reach the second.
class TwoPortNames
{
public:
    TwoPortNames()
    {
        const QByteArray folder = QFile::encodeName(folder_.path());
        for (const QByteArray &name : kNames) {
            const SimProgram &bus = name == "pq" ? shorter_ : named_;
            EXPECT_EQ(::symlink(QFile::encodeName(bus.portName()).constData(), (folder + '/' + name).constData()), 0);
        }
    }
    ~TwoPortNames()
    {
        // Qt's removal of the folder would not see a name that is not UTF-8.
        for (const QByteArray &name : kNames)
            ::unlink((QFile::encodeName(folder_.path()) + '/' + name).constData());
    }

    // "open" of each name the editor cannot keep, then "ping 1", then "exit".
    QByteArray lines(const QByteArray &lineEnd) const
    {
        QByteArray typed;
        for (const QByteArray &name : kNames) {
            if (name != "pq")
                typed += "open " + QFile::encodeName(folder_.path()) + '/' + name + " 57600" + lineEnd + "ping 1" + lineEnd;
        }
        return typed + "exit" + lineEnd;
    }

    // Nothing reached either bus.
    void expectNothingSent() const
    {
        EXPECT_EQ(named_.received(), QByteArrayList{});
        EXPECT_EQ(shorter_.received(), QByteArrayList{}) << "a PING went to the port of the shorter name";
    }

    static inline const QByteArray kRefused =
        "[Error] Line refused: it held characters or bytes that are not printable ASCII";

private:
    static inline const QByteArrayList kNames{"pq\xE9", "pq\xC3\xA9", "pq"};
    SimProgram named_{{QStringLiteral("id=1,model=1020")}};
    SimProgram shorter_{{QStringLiteral("id=1,model=1020")}};
    QTemporaryDir folder_;
};

TEST(PipedConsole, APortNameWithTextTheEditorCannotKeepIsRefusedNotOpenedAsAnother)
{
    const TwoPortNames ports;
    const ProgramResult run = runPiped(ports.lines("\n"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.count(TwoPortNames::kRefused + "\n>>> ping 1\n"), 2) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("[Success]")) << run.out.toStdString();
    ports.expectNothingSent();
}

// ---- on a terminal ----

std::unique_ptr<PtySession> startConsole()
{
    auto session = std::make_unique<PtySession>(console(), QStringList{});
    EXPECT_TRUE(session->started());
    EXPECT_TRUE(session->waitFor(">>> ")) << session->output().toStdString();
    return session;
}

#define EXPECT_SHOWS(session, text) EXPECT_TRUE((session)->waitFor(text)) << (session)->output().toStdString()

TEST(TerminalConsole, CtrlCAtThePromptReportsAndTheConsoleGoesOn)
{
    auto session = startConsole();
    EXPECT_TRUE(session->waitForKeyMode());
    session->type("help ex");
    EXPECT_SHOWS(session, "help ex");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt\r\n>>> ");
    session->type("help exit\r");
    EXPECT_SHOWS(session, "exit : Quit the program.");
    session->type("exit\r");
    EXPECT_SHOWS(session, "Shutting down...\r\nProgram terminated successfully.\r\n");
    EXPECT_EQ(session->waitExit(), 0);
}

TEST(TerminalConsole, KeysTypedWhileTheConsoleStartsAreEchoedOnce)
{
    auto session = std::make_unique<PtySession>(console(), QStringList{});
    ASSERT_TRUE(session->started());
    // The banner is out; the editor may not read yet (the console is still
    // getting its device descriptions ready).
    EXPECT_SHOWS(session, "Type \"help\" or \"license\" for more information.\r\n");
    session->type("help exit");
    EXPECT_SHOWS(session, ">>> help exit");
    session->type("\r");
    EXPECT_SHOWS(session, "exit : Quit the program.");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    const QByteArray output = session->output();
    EXPECT_EQ(output.count("help exit"), 1) << "the terminal echoed the keys before the editor did\n"
                                             << output.toStdString();
    EXPECT_TRUE(sameMode(session->mode(), session->initialMode()));
}

TEST(TerminalConsole, TabCompletesACommandWord)
{
    auto session = startConsole();
    session->type("hel\t exi\t\r");
    EXPECT_SHOWS(session, "exit : Quit the program.");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
}

TEST(TerminalConsole, TheTerminalModeIsRestoredAfterExitAndAfterCtrlBreak)
{
    struct Case
    {
        const char *name;
        QByteArray keys;
        int exitCode;
        const char *closing; // printed on the way out, or nullptr for none
    };
    const QList<Case> cases = {
        {"exit", "exit\r", 0, "Program terminated successfully."},
        {"EXIT with words", "EXIT now\r", 0, "Program terminated successfully."},
        // Ctrl+\ stands for Ctrl+Break: the process ends by the signal, without the closing lines.
        {"Ctrl+\\", "\x1c", 128 + SIGQUIT, nullptr},
    };
    for (const Case &c : cases) {
        auto session = startConsole();
        ASSERT_TRUE(session->waitForKeyMode()) << c.name;
        session->type(c.keys);
        EXPECT_EQ(session->waitExit(), c.exitCode) << c.name << '\n' << session->output().toStdString();
        EXPECT_TRUE(sameMode(session->mode(), session->initialMode())) << c.name;
        if (c.closing)
            EXPECT_TRUE(session->output().contains(c.closing)) << c.name;
        else
            EXPECT_FALSE(session->output().contains("Shutting down")) << c.name;
    }
}

TEST(TerminalConsole, CtrlCInAMenuReturnsToThePromptWithNothingOpenedOrSet)
{
    struct Case
    {
        const char *line;
        QByteArray question;
    };
    const QList<Case> cases = {
        {"open\r", "Choose serial port ("},
        {"open /dev/no-such-port\r", "Choose baudrate (1-10, press Ctrl+C to cancel): "},
        {"protocol\r", "Choose protocol version (1-2, press Ctrl+C to cancel): "},
        {"ping\r", "Enter device ID (0-252, press Ctrl+C to cancel): "},
    };
    for (const Case &c : cases) {
        auto session = startConsole();
        session->type(c.line);
        EXPECT_SHOWS(session, c.question);
        // Ctrl+C once the answer's keys were taken: keys still unread when it
        // comes wait for the next line.
        session->type("12");
        EXPECT_SHOWS(session, "12");
        session->type("\x03");
        EXPECT_SHOWS(session, "\r\n[INFO] KeyboardInterrupt\r\n>>> ");
        session->type("exit\r");
        EXPECT_EQ(session->waitExit(), 0) << c.line << '\n' << session->output().toStdString();
        const QByteArray output = session->output();
        EXPECT_EQ(output.count("KeyboardInterrupt"), 1) << c.line;
        EXPECT_FALSE(output.contains("[Error]")) << c.line << '\n' << output.toStdString();
        EXPECT_FALSE(output.contains("[Success]")) << c.line << '\n' << output.toStdString();
    }
}

TEST(TerminalConsole, APortNameWithTextTheEditorCannotKeepIsRefusedNotOpenedAsAnother)
{
    const TwoPortNames ports;
    auto session = startConsole();
    session->type(ports.lines("\r"));
    EXPECT_EQ(session->waitExit(), 0) << session->output().toStdString();
    EXPECT_EQ(session->output().count(TwoPortNames::kRefused + "\r\n>>> "), 2) << session->output().toStdString();
    EXPECT_FALSE(session->output().contains("[Success]")) << session->output().toStdString();
    ports.expectNothingSent();
}

TEST(TerminalConsole, TabCompletesAnItemName)
{
    auto session = startConsole();
    session->type("get 1 present posi\t");
    EXPECT_SHOWS(session, ">>> get 1 Present Position");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt");
    session->type("goal posi\t");
    EXPECT_SHOWS(session, ">>> Goal Position");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
}

// A multi-port scan cancelled while it listens on a port leaves that port
// open: the prompt names it, a command goes out on it, and "close" lets it go.
TEST(TerminalConsole, ThePromptNamesThePortACancelledScanLeftOpen)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    const QByteArray port = bus.portName().toUtf8();
    qputenv("ZEPHLET_PORTS", port); // the console driver lists it as the system's only port
    auto session = std::make_unique<PtySession>(qEnvironmentVariable("ZEPHLET_CONSOLE_DRIVER"), QStringList{});
    qunsetenv("ZEPHLET_PORTS");
    ASSERT_TRUE(session->started());
    EXPECT_SHOWS(session, ">>> ");
    session->type("timeout " + QByteArray::number(sim::kReplySlackMs) + "\r"); // room for a late reply
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("scan\r");
    EXPECT_SHOWS(session, "  1: " + port + "\r\nEnter port numbers (comma separated, e.g., 0 or 1,2,3): ");
    session->type("1\r");
    EXPECT_SHOWS(session, "Scanning port: " + port + " at 9600 bps...");
    session->type("\x03");
    // Whichever rate it had reached.
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt\r\n" + port + ", ");
    session->type("ping 1\r");
    EXPECT_SHOWS(session, "ID 1 : ACK");
    session->type("close\r");
    EXPECT_SHOWS(session, "Port closed\r\n>>> ");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_FALSE(session->output().contains("Scan completed"));
}

TEST(TerminalConsole, CtrlCEndsARunningCommandAndStillReachesThePromptAfterIt)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    auto session = startConsole();
    session->type("timeout " + QByteArray::number(sim::kReplySlackMs) + "\r"); // room for a late reply
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("open " + bus.portName().toUtf8() + " 57600\r");
    EXPECT_SHOWS(session, "[Success] Port opened successfully");
    // Each silent ID waits out its reply time: the scan runs for seconds.
    session->type("scan 0-252\r");
    EXPECT_SHOWS(session, "ID 1 : ACK");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt\r\n" + bus.portName().toUtf8() + ", 57600bps > ");
    session->type("ab");
    EXPECT_SHOWS(session, "ab");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_FALSE(session->output().contains("Scan completed"));
}

TEST(TerminalConsole, AContinuousGetRewritesOneLineUntilCtrlC)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    auto session = startConsole();
    session->type("timeout " + QByteArray::number(sim::kReplySlackMs) + "\r"); // room for a late reply
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("open " + bus.portName().toUtf8() + " 57600\r");
    EXPECT_SHOWS(session, "[Success] Port opened successfully");
    session->type("get 1 Present Position -c\r");
    EXPECT_SHOWS(session, "Press Ctrl+C to stop continuous reading...\r\n");
    const QByteArray row = "\r132  : Present Position          :          0 : 0x00000000 :     0.00 [\xC2\xB0]   ";
    for (int reading = 0; reading < 3; ++reading)
        EXPECT_SHOWS(session, row);
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt\r\n");
    const QByteArray output = session->output();
    const qsizetype first = output.indexOf(row);
    const qsizetype last = output.lastIndexOf(row);
    ASSERT_GE(first, 0);
    EXPECT_FALSE(output.mid(first, last - first).contains('\n')) << "every reading overwrites the one before";
    EXPECT_TRUE(isKeyMode(session->mode())) << "the line editor has its key mode again";
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_TRUE(sameMode(session->mode(), session->initialMode()));
}

// The port goes away under the console (the pty's other side ends): it says
// so once, with the transport's words, when it happens.
std::unique_ptr<PtySession> consoleOnPort(const SimProgram &bus)
{
    auto session = startConsole();
    session->type("timeout " + QByteArray::number(sim::kReplySlackMs) + "\r"); // room for a late reply
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("open " + bus.portName().toUtf8() + " 57600\r");
    EXPECT_SHOWS(session, "[Success] Port opened successfully\r\n" + bus.portName().toUtf8() + ", 57600bps > ");
    return session;
}

QByteArray portLostLine(const SimProgram &bus)
{
    return "[Error] Port lost: " + bus.portName().toUtf8() + " (the line hung up)\r\n";
}

// After the news of a lost port: the command ends back at the prompt, with
// at most the one failure the loss caused; then the console is ended. What
// came after the news.
QByteArray endAfterALostPort(PtySession &session)
{
    EXPECT_TRUE(session.waitFor("\r\n>>> ")) << session.output().toStdString();
    session.type("exit\r");
    EXPECT_EQ(session.waitExit(), 0);
    const QByteArray output = session.output();
    EXPECT_EQ(output.count("Port lost"), 1) << output.toStdString();
    const QByteArray after = output.mid(output.indexOf("Port lost"));
    EXPECT_LE(after.count("[Error] ID "), 1) << output.toStdString();
    return after;
}

TEST(TerminalConsole, AContinuousGetOnALostPortEndsBackAtThePrompt)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    auto session = consoleOnPort(bus);
    session->type("get 1 Present Position -c\r");
    const QByteArray row = "\r132  : Present Position          :          0 : 0x00000000 :     0.00 [\xC2\xB0]   ";
    for (int reading = 0; reading < 2; ++reading)
        EXPECT_SHOWS(session, row);
    bus.hangUp();
    // The row is ended first; the one failure the loss caused follows, then the prompt.
    EXPECT_SHOWS(session, "\r\n" + portLostLine(bus));
    const QByteArray after = endAfterALostPort(*session);
    EXPECT_FALSE(after.contains("\r\n\r\n")) << "the reading, once ended, is not ended again\n"
                                               << session->output().toStdString();
    EXPECT_FALSE(session->output().contains("KeyboardInterrupt")) << session->output().toStdString();
}

// A ranged scan ends at a lost port as a continuous get does: every other
// ID would fail alike.
TEST(TerminalConsole, ARangedScanOnALostPortEndsBackAtThePrompt)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    auto session = consoleOnPort(bus);
    session->type("scan 2-252\r");
    ASSERT_TRUE(bus.waitForInstruction("2.0 3 PING")) << bus.received().join('\n').toStdString();
    bus.hangUp();
    EXPECT_SHOWS(session, portLostLine(bus));
    endAfterALostPort(*session);
    EXPECT_FALSE(session->output().contains("Scan completed")) << session->output().toStdString();
}

TEST(TerminalConsole, APortLostWhileIdleIsReportedAndThePromptNoLongerNamesIt)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    auto session = consoleOnPort(bus);
    session->type("pin");
    EXPECT_SHOWS(session, "pin");
    bus.hangUp();
    // The line being typed is drawn again under the news, with the prompt of no port.
    EXPECT_SHOWS(session, "\r\x1b[K" + portLostLine(bus) + ">>> pin");
    session->type("\x03");
    EXPECT_SHOWS(session, "[INFO] KeyboardInterrupt\r\n>>> ");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_EQ(session->output().count("Port lost"), 1) << session->output().toStdString();
}

// An update cancelled at its question leaves the system's text of a read that
// found nothing to read; the loss that follows is still the line hanging up.
TEST(TerminalConsole, APortLostAfterACancelledUpdateIsReportedWithTheTransportsWords)
{
    SimProgram bus({QStringLiteral("id=1,model=1020,fw=53")});
    auto session = consoleOnPort(bus);
    session->type("update 1\r");
    EXPECT_SHOWS(session, "Do you want to proceed with firmware update? [Y/n]: ");
    session->type("\x03");
    EXPECT_SHOWS(session, "Firmware update cancelled.\r\n[INFO] KeyboardInterrupt\r\n" + bus.portName().toUtf8()
                              + ", 57600bps > ");
    bus.hangUp();
    EXPECT_SHOWS(session, portLostLine(bus) + ">>> ");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_EQ(session->output().count("Port lost"), 1) << session->output().toStdString();
}

TEST(TerminalConsole, CtrlCEndsTheBusWaitOfACommandWhateverItsTimeout)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    const QByteArray prompt = bus.portName().toUtf8() + ", 57600bps > ";
    auto session = startConsole();
    session->type("timeout 2147483647\r"); // ID 7 is silent: its ping would wait for ever
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("open " + bus.portName().toUtf8() + " 57600\r");
    EXPECT_SHOWS(session, "[Success] Port opened successfully");
    session->type("get 7 LED\r");
    ASSERT_TRUE(bus.waitForInstruction("2.0 7 PING")) << bus.received().join('\n').toStdString();
    QElapsedTimer sinceCtrlC;
    sinceCtrlC.start();
    session->type("\x03");
    EXPECT_SHOWS(session, "\r\n[INFO] KeyboardInterrupt\r\n" + prompt);
    // A sanity bound only: without the interrupt the wait would never end.
    EXPECT_LT(sinceCtrlC.elapsed(), 10000);
    // The next command runs with a clear token (after the quiet time the late reply might take).
    session->type("timeout " + QByteArray::number(sim::kReplySlackMs) + "\r");
    EXPECT_SHOWS(session, "[Success] set timeout");
    session->type("ping 1\r");
    EXPECT_SHOWS(session, "ID 1 : ACK\r\n");
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    const QByteArray output = session->output();
    EXPECT_EQ(output.count("KeyboardInterrupt"), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("[Error]")) << "the interrupted ping has no error line of its own\n"
                                             << output.toStdString();
}

TEST(TerminalConsole, AnIdleConsoleUsesNoMeasurableCpu)
{
    auto session = startConsole();
    ASSERT_TRUE(session->waitForKeyMode());
    const double before = processCpuSeconds(session->programPid());
    QThread::sleep(3);
    const double used = processCpuSeconds(session->programPid()) - before;
    ASSERT_GE(before, 0);
    // Two threads wait here: the main thread's event loop and the editor's
    // key wait; a busy poll in either would use the whole 3 s.
    EXPECT_LT(used, 0.15) << "CPU seconds over 3 s idle";
}

} // namespace
