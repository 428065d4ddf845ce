// The runner in this process, against the fake backend: the order of a run,
// fail-fast, the per-command capture of standard output, the deadline and
// interruption, and the backend's lifetime.

#include "script/ScriptRunner.h"
#include "tests/script/FakeBackend.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/StandardStreams.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <csignal>
#include <gtest/gtest.h>

namespace {

// What one run left behind: its exit code, whether runScript took the run, and the bytes it wrote
// to each standard stream.
struct Outcome
{
    int exitCode = -1;
    bool handled = false;
    QByteArray out;
    QByteArray err;
};

class Runner : public ::testing::Test
{
protected:
    void SetUp() override { QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3")); }

    // Runs the arguments (after the program path) with a fake backend that
    // `configure` may adjust.
    Outcome run(const QStringList &arguments, int deadlineMs = 30000,
                const std::function<void(FakeBackend &)> &configure = {})
    {
        // The factory captures by reference. runScript calls it only while created, log and
        // configure are still alive, and each backend it builds writes to the fixture's shared
        // log.
        const script::BackendFactory factory = [&]() -> std::unique_ptr<script::IQvxCommandBackend> {
            ++created;
            auto backend = std::make_unique<FakeBackend>(log);
            if (configure)
                configure(*backend);
            return backend;
        };
        Outcome outcome;
        // Output is captured from here on; the streams are restored before their captured bytes
        // are read.
        StandardStreams streams;
        // runScript takes the whole argument list, program path included, so a program name is put
        // in front of the test's arguments.
        outcome.exitCode = script::runScript(QStringList{QStringLiteral("zephlet-cli")} + arguments, factory,
                                             &outcome.handled, deadlineMs);
        streams.restore();
        outcome.out = streams.out();
        outcome.err = streams.err();
        return outcome;
    }

    // Shared with every backend, the log outlives them and can record their "destroyed" entry. It
    // also carries over between runs within one test, which is why some tests reset or clear it.
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    // Counts the backends the factory built; tests use it to show that a run stopped before
    // reaching the backend.
    int created = 0;
};

TEST_F(Runner, WithoutArgumentsItLeavesTheRunToTheConsole)
{
    // With no arguments runScript neither handles the run nor builds a backend, and it returns 0
    // with both streams untouched.
    const Outcome outcome = run({});
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.out.isEmpty());
    EXPECT_TRUE(outcome.err.isEmpty());
    EXPECT_EQ(created, 0);
}

TEST_F(Runner, RunsEveryCommandBetweenBeginAndEndThenClosesAndDestroysTheBackend)
{
    // With --json each result, help included, is one record on standard output, and nothing goes
    // to standard error.
    const Outcome outcome = run({"--json", "-e", "open ttyS0 57600", "-e", "ping 1", "-e", "help ping"});
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out,
              "{\"command\":\"open\",\"data\":{\"baudrate\":57600,\"port\":\"ttyS0\"},\"success\":true}\n"
              "{\"command\":\"ping\",\"data\":{\"firmware\":53,\"id\":1,\"model\":\"AR-240\",\"model_number\":1020},"
              "\"success\":true}\n"
              "{\"command\":\"help\",\"data\":{\"text\":\"Ping one device.\\nUsage: ping <id> [-v|--verbose]\","
              "\"topic\":\"ping\"},\"success\":true}\n");
    EXPECT_TRUE(outcome.err.isEmpty()) << outcome.err.toStdString();
    // Each command sits between beginCommand and endCommand, help calling nothing in between. The
    // run ends with an unpaired endCommand, a close bracketed like a command, and the backend's
    // destruction.
    EXPECT_EQ(log->calls, (QStringList{"beginCommand", "open ttyS0 57600", "endCommand", "beginCommand", "ping 1",
                                       "endCommand", "beginCommand", "endCommand", "endCommand", "beginCommand",
                                       "close", "endCommand", "destroyed"}));
}

TEST_F(Runner, StopsAtTheFirstFailure)
{
    // ping 999 is refused as a usage error (exit code 2), so ping 2 never runs, yet the backend is
    // still closed. In text mode the earlier result goes to standard output and the error to
    // standard error with an "[Error] " prefix.
    const Outcome outcome = run({"-e", "ping 1", "-e", "ping 999", "-e", "ping 2"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "ID 1: AR-240 (model 1020, firmware 53)\n");
    EXPECT_EQ(outcome.err, "[Error] Usage: ping <id> [-v|--verbose]\n");
    EXPECT_FALSE(log->calls.contains("ping 2"));
    EXPECT_TRUE(log->calls.contains("close"));
}

TEST_F(Runner, ALineThatDoesNotTokenizeEndsTheRunWithAParseError)
{
    // The unterminated quote is caught before anything reaches the backend: its record has an
    // empty command and code parse_error. Splitting on '\n' gives three parts, the last one empty
    // after the final newline.
    const Outcome outcome = run({"--json", "-e", "ping 1", "-e", "get 1 \"LED", "-e", "ping 2"});
    EXPECT_EQ(outcome.exitCode, 2);
    const QList<QByteArray> lines = outcome.out.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.at(0).startsWith("{\"command\":\"ping\""));
    EXPECT_EQ(lines.at(1),
              "{\"command\":\"\",\"error\":{\"code\":\"parse_error\",\"message\":\"Unterminated quoted string.\"},"
              "\"success\":false}");
    EXPECT_FALSE(log->calls.contains("ping 2"));
    // Even after the failure, the run ends with close, endCommand and the destruction of the
    // backend.
    EXPECT_EQ(log->calls.mid(log->calls.size() - 3), (QStringList{"close", "endCommand", "destroyed"}));
}

TEST_F(Runner, CommentsOnlyStillCreateAndCloseTheBackend)
{
    // Comment and blank lines run nothing, but the backend is still created and then closed with
    // the same tail as any other run.
    const Outcome outcome = run({"-e", "# nothing to do", "-e", "   "});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.out.isEmpty());
    EXPECT_TRUE(outcome.err.isEmpty());
    EXPECT_EQ(log->calls, (QStringList{"endCommand", "beginCommand", "close", "endCommand", "destroyed"}));
}

// The last close reads the line until nothing owed can come: it is lent a
// token of its own, which a Ctrl+C given during the run has already set.
TEST_F(Runner, TheLastCloseHasATokenThatAnInterruptionSets)
{
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted);
        // The log is shared by both passes, so the recorded token state is reset before each one.
        log->closeTokenSet.reset();
        // In the interrupted pass the fake raises SIGINT while ping 1 is under way, and the final
        // close must then find its token already set.
        run({"-e", "ping 1"}, 30000, [interrupted](FakeBackend &backend) {
            if (interrupted)
                backend.during = [] { std::raise(SIGINT); };
        });
        ASSERT_TRUE(log->closeTokenSet.has_value()) << "no token at the close";
        EXPECT_EQ(*log->closeTokenSet, interrupted);
    }
}

TEST_F(Runner, DeviceLayerOutputReachesStandardErrorOnlyWithVerbose)
{
    // Nothing from ping 1 reaches standard error, since it has no verbose flag; ping 2 -v passes
    // on both its note and its trace.
    Outcome outcome = run({"-e", "ping 1", "-e", "status 1 --verbose", "-e", "ping 2 -v"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "ID 1: AR-240 (model 1020, firmware 53)\n"
                           "ID 1: AR-240 (model 1020, firmware 53)\nStatus:\n  Present Position: 2048 raw\n"
                           "ID 2: AR-240 (model 1020, firmware 53)\n");
    // status passes no verbose flag on, but what it printed is forwarded.
    EXPECT_EQ(outcome.err, "note status 1\nnote ping 2\n[TX] ping 2\n");
}

TEST_F(Runner, ACommandPastItsDeadlineIsReportedAsATimeoutWhateverItReturned)
{
    // The 50 ms deadline is shorter than the fake's 120 ms sleep. help completes, ping 1 returns
    // past its deadline and is reported as command_timeout with exit code 124, and ping 2 never
    // runs.
    const Outcome outcome = run({"--json", "-e", "help", "-e", "ping 1", "-e", "ping 2"}, 50,
                                [](FakeBackend &backend) { backend.sleepMs = 120; });
    EXPECT_EQ(outcome.exitCode, 124);
    const QList<QByteArray> lines = outcome.out.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.at(0).startsWith("{\"command\":\"help\""));
    EXPECT_EQ(lines.at(1), "{\"command\":\"ping\",\"error\":{\"code\":\"command_timeout\","
                           "\"message\":\"Command exceeded its deadline.\"},\"success\":false}");
    EXPECT_FALSE(log->calls.contains("ping 2"));
}

TEST_F(Runner, ABusWaitEndsAtTheDeadline)
{
    // The fake waits until it is cancelled, so only the 30 ms deadline ends the scan; in text mode
    // the timeout goes to standard error.
    const Outcome outcome = run({"-e", "scan"}, 30, [](FakeBackend &backend) { backend.waitForCancel = true; });
    EXPECT_EQ(outcome.exitCode, 124);
    EXPECT_EQ(outcome.err, "[Error] Command exceeded its deadline.\n");
}

TEST_F(Runner, InterruptionDuringACommandWins)
{
    // SIGINT and SIGQUIT are treated alike. Raised during a scan that waits to be cancelled, each
    // ends the run with exit code 130 and an interrupted record for the scan.
    for (const int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        const Outcome outcome = run({"--json", "-e", "scan 1-3", "-e", "ping 1"}, 30000, [signal](FakeBackend &backend) {
            backend.waitForCancel = true;
            backend.during = [signal] { std::raise(signal); };
        });
        EXPECT_EQ(outcome.exitCode, 130);
        EXPECT_EQ(outcome.out, "{\"command\":\"scan\",\"error\":{\"code\":\"interrupted\","
                               "\"message\":\"Interrupted by user.\"},\"success\":false}\n");
        EXPECT_FALSE(log->calls.contains("ping 1"));
        // The signals have their default action again afterwards.
        struct sigaction action{};
        // With nullptr as the new action, sigaction only reads the current handler.
        sigaction(signal, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_DFL);
    }
}

// A Ctrl+C that falls between two commands, after the runner looked for one
// and before it armed the next command: that command is not run.
TEST_F(Runner, AnInterruptionBetweenTwoCommandsStopsTheNextOne)
{
    for (const int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        // Static so that the capture-less hook lambda can reach them; both are reset on each pass.
        static int raised = 0;
        static int lines = 0;
        raised = signal;
        lines = 0;
        script::setLineSplitHook([] {
            // Raises the signal on the second line split, after ping 1 has run and before ping 2
            // is armed.
            if (++lines == 2)
                std::raise(raised);
        });
        // The guard removes the hook on every exit from the pass, so it cannot reach later tests.
        const auto unhook = qScopeGuard([] { script::setLineSplitHook(nullptr); });
        // Clears the calls left by the previous pass, which the shared log would otherwise still
        // hold.
        log->calls.clear();
        const Outcome outcome = run({"--json", "-e", "ping 1", "-e", "ping 2"});
        EXPECT_EQ(outcome.exitCode, 130);
        const QList<QByteArray> records = outcome.out.split('\n');
        ASSERT_EQ(records.size(), 3) << outcome.out.toStdString();
        EXPECT_TRUE(records.at(0).startsWith("{\"command\":\"ping\",\"data\""));
        EXPECT_EQ(records.at(1), "{\"command\":\"\",\"error\":{\"code\":\"interrupted\","
                                 "\"message\":\"Interrupted by user.\"},\"success\":false}");
        EXPECT_TRUE(log->calls.contains("ping 1"));
        EXPECT_FALSE(log->calls.contains("ping 2")) << log->calls.join(' ').toStdString();
    }
}

TEST_F(Runner, FailuresBeforeTheFirstCommandAreRecordsWithoutACommand)
{
    // With an empty configure the fake is still built, so this run succeeds and is the one backend
    // counted in this test.
    const Outcome missing = run({"--json", "-e", "ping 1"}, 30000, {});
    EXPECT_EQ(missing.exitCode, 0); // the fake is there

    Outcome outcome;
    {
        StandardStreams streams;
        bool handled = false;
        // This factory returns no backend. The run fails with exit code 1 and a
        // communication_error record that names no command, and it does not count in created.
        outcome.exitCode = script::runScript({"zephlet-cli", "--json", "-e", "ping 1"}, [] { return nullptr; },
                                             &handled, 30000);
        streams.restore();
        outcome.out = streams.out();
    }
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "{\"command\":\"\",\"error\":{\"code\":\"communication_error\","
                           "\"message\":\"Failed to create Quorvex backend.\"},\"success\":false}\n");

    // An -e value holding a newline is refused as invalid_input with exit code 2 before any
    // backend is built, even though the first -e was valid.
    const Outcome input = run({"--json", "-e", "ping 1", "-e", "a\nb"});
    EXPECT_EQ(input.exitCode, 2);
    EXPECT_EQ(input.out, "{\"command\":\"\",\"error\":{\"code\":\"invalid_input\",\"message\":"
                         "\"--execute accepts exactly one command per occurrence.\"},\"success\":false}\n");
    EXPECT_EQ(created, 1); // only the first run got as far as the backend
}

TEST_F(Runner, RefusedCommandLinesGoToStandardErrorOrAsAJsonRecord)
{
    const struct
    {
        QStringList arguments;
        QByteArray out;
        QByteArray err;
    } cases[] = {
        {{"--bogus"}, "", "[Error] Unknown option 'bogus'.\n"},
        {{"--json", "--bogus"},
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":\"Unknown option 'bogus'.\"},"
         "\"success\":false}\n",
         ""},
        {{"-e", "x", "-f", "--json"},
         "{\"command\":\"\",\"error\":{\"code\":\"invalid_cli\",\"message\":"
         "\"--execute and --file are mutually exclusive.\"},\"success\":false}\n",
         ""},
    };
    for (const auto &c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_EQ(created, 0);
}

} // namespace
