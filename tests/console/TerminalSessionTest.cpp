// The line editor in a real terminal (a pseudo-terminal run like a shell's
// foreground job) and with standard input from a pipe, through the driver
// program that reads lines in a loop.
#include "PtySession.h"

#include "tests/support/QtPrinters.h"

#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The driver's path comes only from ZEPHLET_LINE_DRIVER; when it is unset this is empty and
// startDriver flags it but carries on.
QString driver()
{
    return qEnvironmentVariable("ZEPHLET_LINE_DRIVER");
}

// Item names for tab completion; the completion test draws "Present Position" and "Present
// Velocity" from this list.
const QString kItems = QStringLiteral("Goal Position,Present Position,Present Velocity");

// A driver on a terminal, ready at its first prompt.
std::unique_ptr<PtySession> startDriver(QStringList arguments = {}, int rows = 30)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void and this one returns the session.
    EXPECT_FALSE(driver().isEmpty()) << "ZEPHLET_LINE_DRIVER names the driver program";
    // The fixed --items pair goes after the caller's own arguments, so flags such as --no-handler
    // come first.
    arguments << QStringLiteral("--items") << kItems;
    auto session = std::make_unique<PtySession>(driver(), arguments, rows);
    EXPECT_TRUE(session->started());
    // The session counts as ready only after READY and then the ">>> " prompt; a failure dumps
    // everything the terminal showed.
    EXPECT_TRUE(session->waitFor("READY")) << session->output().toStdString();
    EXPECT_TRUE(session->waitFor(">>> ")) << session->output().toStdString();
    return session;
}

// Waits for text in the session's output and prints the whole output when it never comes.
#define EXPECT_SHOWS(session, text) EXPECT_TRUE((session)->waitFor(text)) << (session)->output().toStdString()

TEST(TerminalSession, EditsWithCursorKeysHomeEndDeleteAndBackspace)
{
    auto session = startDriver();
    EXPECT_TRUE(isKeyMode(session->mode()));
    // abc, Left, Left, X, End, Z, Home, Q, Delete, Backspace, Right, Enter.
    session->type("abc\x1b[D\x1b[DX\x1b[FZ\x1bOHQ\x1b[3~\x7f\x1bOC\r");
    // Trace: abc, two Lefts put the cursor after a, X gives aXbc, End then Z gives aXbcZ, Home
    // then Q gives QaXbcZ with the cursor after Q, Delete removes a, Backspace removes Q, leaving
    // XbcZ.
    EXPECT_SHOWS(session, "LINE[XbcZ]");
    // The terminal itself echoed nothing: no "^[" of a key sequence shows.
    EXPECT_FALSE(session->output().contains("^["));
}

TEST(TerminalSession, BrowsesHistoryWithUpAndDown)
{
    auto session = startDriver();
    session->type("first\r");
    EXPECT_SHOWS(session, "LINE[first]");
    session->type("second\r");
    EXPECT_SHOWS(session, "LINE[second]");
    // From an empty line the first Up recalls "second" and the second Up recalls "first".
    session->type("\x1b[A\x1b[A\r");
    EXPECT_SHOWS(session, "LINE[first]");
    session->type("draft\x1b[A\x1b[B\r"); // Down past the newest entry brings the draft back
    EXPECT_SHOWS(session, "LINE[draft]");
}

TEST(TerminalSession, TabCompletesCommandWordsAndItemNames)
{
    auto session = startDriver();
    // "he" has one completion, so Tab fills in the whole command word.
    session->type("he\t\r");
    EXPECT_SHOWS(session, "LINE[help]");
    // The match ignores case: "present p" fits only "Present Position".
    session->type("get 1 present p\t\r");
    EXPECT_SHOWS(session, "LINE[get 1 Present Position]");
    session->type("get 1 pres\t");
    // "pres" fits two items, so Tab lists both, quoted, and leaves the line as typed; the "v" that
    // follows narrows it to one.
    EXPECT_SHOWS(session, "\"Present Position\" \"Present Velocity\" ");
    session->type("v\t\r");
    EXPECT_SHOWS(session, "LINE[get 1 Present Velocity]");
}

// Enter is CR, LF or CR LF (a paste with Windows line ends, a terminal or a
// tool in newline mode): each is one line end, never an empty line behind it.
TEST(TerminalSession, CrLfIsOneEnter)
{
    auto session = startDriver();
    // Trace: CR LF ends "one" and LF ends "two". CR ends "three", and the CR LF after it ends a
    // second, empty line. That is why one LINE[] sits among the expected lines.
    session->type("one\r\ntwo\nthree\r\r\nfour\r\n");
    session->type("end\r");
    EXPECT_SHOWS(session, "LINE[end]");
    std::string lines;
    // Keeps each output line's text from "LINE[" onward, trimmed, joined with single spaces.
    for (const QByteArray &line : session->output().split('\n'))
        if (const qsizetype at = line.indexOf("LINE["); at >= 0)
            lines += line.mid(at).trimmed().toStdString() + ' ';
    EXPECT_EQ(lines, "LINE[one] LINE[two] LINE[three] LINE[] LINE[four] LINE[end] ");
}

TEST(TerminalSession, CtrlCSetsTheFlagAndReturnsAnEmptyLine)
{
    auto session = startDriver();
    session->type("abc");
    EXPECT_SHOWS(session, "abc");
    // Byte 0x03 is Ctrl+C: the driver reports INTERRUPTED, and the read returns an empty line,
    // dropping "abc".
    session->type("\x03");
    EXPECT_SHOWS(session, "INTERRUPTED");
    EXPECT_SHOWS(session, "LINE[]");
    session->type("next\r");
    EXPECT_SHOWS(session, "LINE[next]");
}

TEST(TerminalSession, KeysTypedAheadWaitForTheNextLine)
{
    auto session = startDriver();
    // Keys typed ahead stay buffered: two whole lines are read one after the other, and "thr"
    // waits to be finished by the next read.
    session->type("one\rtwo\rthr");
    EXPECT_SHOWS(session, "LINE[one]");
    EXPECT_SHOWS(session, "LINE[two]");
    session->type("ee\r");
    EXPECT_SHOWS(session, "LINE[three]");
}

TEST(TerminalSession, RestoresTheTerminalModeOnEveryWayOut)
{
    struct Case
    {
        const char *name;
        QStringList arguments;
        QByteArray keys; // typed, or empty to send the signal
        int signal;
        // Expected waitExit value; the signal rows expect 128 plus the signal number.
        int exitCode;
    };
    const QList<Case> cases = {
        {"exit", {}, "exit\r", 0, 0},
        {"SIGTERM", {}, {}, SIGTERM, 128 + SIGTERM},
        {"SIGHUP", {}, {}, SIGHUP, 128 + SIGHUP},
        {"Ctrl+\\ (SIGQUIT), declined by the handler", {}, "\x1c", 0, 128 + SIGQUIT},
        {"Ctrl+C with no control handler", {QStringLiteral("--no-handler")}, "\x03", 0, 128 + SIGINT},
    };
    for (const Case &c : cases) {
        auto session = startDriver(c.arguments);
        // Both preconditions matter: if the modes were equal here, the sameMode check after exit
        // would pass without proving anything.
        ASSERT_TRUE(isKeyMode(session->mode())) << c.name;
        ASSERT_FALSE(isKeyMode(session->initialMode())) << c.name;
        // A nonzero signal is sent to the driver with kill; otherwise the row's keys are typed.
        if (c.signal)
            kill(session->programPid(), c.signal);
        else
            session->type(c.keys);
        EXPECT_EQ(session->waitExit(), c.exitCode) << c.name << '\n' << session->output().toStdString();
        EXPECT_TRUE(sameMode(session->mode(), session->initialMode())) << c.name;
    }
}

TEST(TerminalSession, StopsWithTheTerminalRestoredAndContinuesInKeyMode)
{
    auto session = startDriver();
    // After Ctrl+Z the terminal must be back in its initial mode before the process shows state T.
    // After SIGCONT key mode returns and the half-typed "ab" survives.
    session->type("ab\x1a"); // Ctrl+Z
    EXPECT_TRUE(session->waitForInitialMode());
    EXPECT_TRUE(session->waitForState('T'));
    kill(session->programPid(), SIGCONT);
    EXPECT_TRUE(session->waitForKeyMode());
    session->type("c\r");
    EXPECT_SHOWS(session, "LINE[abc]");
}

TEST(TerminalSession, TheEditorTakesKeyModeAtItsFirstReadAndGivesItBack)
{
    // With --no-key-mode the driver does not switch modes itself, so key mode here can only come
    // from the editor's first read.
    auto session = startDriver({QStringLiteral("--no-key-mode")});
    EXPECT_TRUE(session->waitForKeyMode());
    session->type("exit\r");
    EXPECT_EQ(session->waitExit(), 0);
    EXPECT_TRUE(sameMode(session->mode(), session->initialMode()));
}

TEST(TerminalSession, ReportsTheWindowHeight)
{
    // Started without startDriver, so there are no --items and no wait for a prompt; 33 is the
    // window height the driver must report.
    auto session = std::make_unique<PtySession>(driver(), QStringList{}, 33);
    EXPECT_SHOWS(session, "READY");
    EXPECT_SHOWS(session, "rows=33");
}

TEST(TerminalSession, KeyPeekTakesEnterAndLeavesOtherKeysForTheEditor)
{
    auto session = startDriver();
    // While watching, the peek takes Enter and reports it. It leaves "x" for the editor, so the
    // next line starts with it. Ctrl+C ends watching.
    session->type("watch\r");
    EXPECT_SHOWS(session, "WATCHING");
    session->type("\r");
    EXPECT_SHOWS(session, "ENTER-SEEN");
    session->type("x");
    session->type("\x03");
    EXPECT_SHOWS(session, "WATCH-END");
    session->type("yz\r");
    EXPECT_SHOWS(session, "LINE[xyz]");
}

TEST(TerminalSession, AnIdlePromptUsesNoMeasurableCpu)
{
    auto session = startDriver();
    const double before = processCpuSeconds(session->programPid());
    QThread::sleep(3);
    // CPU time is measured across a 3 s idle prompt; the limit of 0.15 s is 5% of that.
    const double used = processCpuSeconds(session->programPid()) - before;
    ASSERT_GE(before, 0);
    // A busy poll would use the whole 3 s; the editor sleeps until a key comes.
    EXPECT_LT(used, 0.15) << "CPU seconds over 3 s idle";
}

// ---- standard input from a pipe ----

QByteArrayList reportedLines(const QByteArray &output)
{
    // For each output line, every mark found adds the text from that mark to the line's end, so
    // one line may add more than one entry.
    QByteArrayList reported;
    for (const QByteArray &line : output.split('\n')) {
        for (const char *mark : {"LINE[", "INTERRUPTED", "END"}) {
            const qsizetype at = line.indexOf(mark);
            if (at >= 0)
                reported.append(line.mid(at));
        }
    }
    return reported;
}

TEST(PipedInput, GivesEveryLineAndEndsAtTheEndOfInput)
{
    struct Case
    {
        QByteArray input;
        QByteArrayList reported;
    };
    // An empty input reports only END. "exit" stops reading, so the line after it is never
    // reported and END never shows.
    const QList<Case> cases = {
        {"one\ntwo\r\nthree", {"LINE[one]", "LINE[two]", "LINE[three]", "END"}},
        {"", {"END"}},
        {"\n\n", {"LINE[]", "LINE[]", "END"}},
        {"ab\x03" "cd\n", {"INTERRUPTED", "LINE[]", "LINE[cd]", "END"}},
        {"abc\x1b[D\x1b[DX\n", {"LINE[aXbc]", "END"}},
        {"first\nsecond\n\x1b[A\x1b[A\n", {"LINE[first]", "LINE[second]", "LINE[first]", "END"}},
        {"exit\nnever read\n", {"LINE[exit]"}},
    };
    for (const Case &c : cases) {
        QProcess process;
        // Run with no arguments and with standard input and output on pipes, not on a terminal.
        process.start(driver(), {});
        ASSERT_TRUE(process.waitForStarted());
        process.write(c.input);
        // Closing the write channel is the end of input that ends the driver.
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        const QByteArray output = process.readAllStandardOutput();
        EXPECT_EQ(reportedLines(output), c.reported) << output.toStdString();
    }
}

TEST(PipedInput, AClosedOutputPipeDoesNotEndTheProgram)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    // The input is written in full and its write end closed before the fork, so the driver reads
    // two lines and then end of input.
    ASSERT_EQ(write(input[1], "a\nb\n", 4), 4);
    close(input[1]);
    close(output[0]); // nobody will read what the driver prints
    const QByteArray path = driver().toLocal8Bit();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // Resets SIGPIPE to its default in the child, since an ignored disposition would be
        // inherited across exec. Writing to the unread pipe would then kill the driver unless it
        // deals with SIGPIPE itself.
        signal(SIGPIPE, SIG_DFL);
        execl(path.constData(), path.constData(), static_cast<char *>(nullptr));
        // Reached only when execl fails.
        _exit(127);
    }
    // The parent closes its ends, so the driver holds the only descriptors to both pipes.
    close(input[0]);
    close(output[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit with status 0 shows the closed output pipe did not end the driver by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
