// Which bytes may answer a request: one table of cases run against every
// transport through its real path (ContractTransports.h: serial 2.0 and 1.0,
// the TCP client through the bridge, Modbus), so that a rule one transport
// keeps and another does not shows up as one failing row.
//
// An answer taken for the wrong request shows as another item's value. On a
// loaded machine a request may fail, but it must never return a wrong value
// or report a refusal as success. The cases that look at timing (what a miss
// costs) bound it generously: they tell a wait of a late span or of a whole
// window per request from none.
//
// Late answers come at three points past a request's window: just past the
// wait this contract once held (five windows), a second late, and past the
// present bound (the late span, plus margin). The devices queue: a request
// that reaches a device still busy with a late answer is answered after it,
// as a busy servo or a slow adapter does.
#include "ContractTransports.h"

#include "comm/CommResult.h"
#include "comm/ExchangeLine.h"
#include "comm/QvxModbus.h"
#include "comm/QvxPort.h"
#include "comm/QvxTcpClient.h"
#include "device/BaseConstants.h"
#include "device/ProtocolConstants.h"
#include "server/TCPServer.h"
#include "tests/server/ListeningPort.h"
#include "tests/sim/ModbusPeers.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModbus.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/QtPrinters.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

using sim::fromHex;

namespace {

using namespace contract;

// A read's outcome is right when it failed and left the value alone, or
// succeeded with the item's own value and no refusal.
::testing::AssertionResult rightOrFailed(const Transport &t, const Read &r, int expected)
{
    if (r.result == COMM_OK && !t.refused(r.error) && r.value == expected)
        return ::testing::AssertionSuccess();
    if (r.result == COMM_OK && t.refused(r.error) && (r.value == kUntouched))
        return ::testing::AssertionSuccess(); // refused, nothing taken
    if (r.result != COMM_OK && r.value == kUntouched)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "result " << r.result << ", value " << r.value << ", error "
                                         << int(r.error) << " where " << expected << " or a failure was due";
}

// The line is usable again: a read of A gets A within a few tries (a loaded
// machine may miss a window).
::testing::AssertionResult recovers(Transport &t)
{
    // A device still busy with a late answer answers nothing else meanwhile:
    // the tries span more than the longest late answer of the table.
    Read r;
    for (int attempt = 0; attempt < 25; ++attempt) {
        r = t.readA();
        if (r.result == COMM_OK && r.value == t.valueA())
            return ::testing::AssertionSuccess();
        if (r.result == COMM_OK)
            return ::testing::AssertionFailure() << "read A gave " << r.value;
        QTest::qWait(100);
    }
    return ::testing::AssertionFailure() << "read A failed " << r.result << " every time";
}

// How late a late answer comes, ms after its request reached the device: just
// past the wait this contract once held (four windows after the window), a
// second past the window, and past the present late span.
enum class Lateness { PastTheOldWait, OneSecond, PastTheBound };
constexpr Lateness kEveryLateness[] = {Lateness::PastTheOldWait, Lateness::OneSecond, Lateness::PastTheBound};

int lateMs(const Transport &t, Lateness lateness)
{
    const int window = t.windowMs();
    switch (lateness) {
    case Lateness::PastTheOldWait:
        return 6 * window;
    case Lateness::OneSecond:
        return window + 1000;
    case Lateness::PastTheBound:
        break;
    }
    return static_cast<int>(window + ExchangeLine::lateSpan(window) + 300);
}

const char *latenessName(Lateness lateness)
{
    switch (lateness) {
    case Lateness::PastTheOldWait:
        return "just past the old wait";
    case Lateness::OneSecond:
        return "a second late";
    case Lateness::PastTheBound:
        break;
    }
    return "past the late span";
}

class ExchangeContract : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        t = makeTransport(GetParam());
        const QString why = t->unusable();
        ASSERT_TRUE(why.isEmpty()) << t->name() << ": " << why.toStdString();
        ASSERT_TRUE(recovers(*t)) << t->name() << ": the device does not answer";
    }

    std::unique_ptr<Transport> t;
};

TEST_P(ExchangeContract, ALateAnswerNeverAnswersTheNextRequest)
{
    for (const int windows : {2, 3, 4}) {
        SCOPED_TRACE(windows);
        t->answerLate(windows * t->windowMs());
        const Read first = t->readA();
        EXPECT_TRUE(rightOrFailed(*t, first, t->valueA()));
        t->clearFaults();
        // At once, and to the same device: the late answer of A is on its way.
        const Read second = t->readB();
        EXPECT_TRUE(rightOrFailed(*t, second, t->valueB()));
        EXPECT_TRUE(recovers(*t));
    }
}

// Reads `count` items of the series in turn: how many reads were wrong (each
// printed), and how many got their own value.
struct Stream
{
    int wrong = 0;
    int taken = 0;
};

Stream readStream(Transport &t, int count)
{
    Stream stream;
    for (int k = 0; k < count; ++k) {
        const int i = k % Transport::kSeries;
        const Read r = t.readSeries(i);
        const ::testing::AssertionResult right = rightOrFailed(t, r, t.seriesValue(i));
        if (!right) {
            ++stream.wrong;
            std::cout << "read " << k << ": " << right.message() << '\n';
        }
        stream.taken += r.result == COMM_OK && r.value == t.seriesValue(i);
    }
    return stream;
}

// A read whose answer comes late, then a stream of reads of other items at
// once: no read takes another's answer, within the late span or past it (a
// read after a miss asks in a form the late answer does not have), and the
// stream never shifts onto the answers before it. On a link opened afresh
// (`relinked`) nothing of the old link's is known: an answer later than the
// close's wait (past the late span) may answer one read there, as it may
// answer the next run's, and no more than one.
void expectNoShift(Transport &t, Lateness lateness, bool relinked = false)
{
    // Past the late span the device has stayed silent through one: until it
    // answers again, the reads it leaves unanswered cost their own windows
    // only, and the stream goes on once it answers.
    const bool pastTheSpan = lateness == Lateness::PastTheBound;
    const int reads = pastTheSpan ? 3 * Transport::kSeries : Transport::kSeries;
    EXPECT_LE(readStream(t, reads).wrong, relinked && pastTheSpan ? 1 : 0);
    // The device answers in order: the reads sent while its answer is late
    // wait behind it, and fail when it is later than their windows. The
    // stream goes on once it has answered.
    ASSERT_TRUE(recovers(t));
    EXPECT_GE(readStream(t, Transport::kSeries).taken, Transport::kSeries / 2);
}

TEST_P(ExchangeContract, AStreamOfReadsNeverShiftsOntoALateAnswer)
{
    for (const Lateness lateness : kEveryLateness) {
        SCOPED_TRACE(latenessName(lateness));
        t->answerLate(lateMs(*t, lateness));
        const Read first = t->readA();
        EXPECT_TRUE(rightOrFailed(*t, first, t->valueA()));
        t->clearFaults();
        expectNoShift(*t, lateness);
        EXPECT_TRUE(recovers(*t));
    }
}

// A command whose status comes late, then (on a new link when `relink`) a
// factory reset the device refuses: the reset never reports success.
void expectRefusedReset(Transport &t, Lateness lateness, bool relink)
{
    const int before = t.taken();
    t.answerLate(lateMs(t, lateness));
    t.command();
    t.clearFaults();
    t.refuse();
    ASSERT_TRUE(!relink || t.relink());
    const Read r = t.reset();
    EXPECT_FALSE(r.result == COMM_OK && !t.refused(r.error))
        << "reported as success: result " << r.result << ", error " << int(r.error);
    awaitTaken(t, before, 2);
    t.clearFaults();
    EXPECT_TRUE(recovers(t));
}

TEST_P(ExchangeContract, ALateStatusNeverPassesForARefusedReset)
{
    for (const Lateness lateness : kEveryLateness) {
        SCOPED_TRACE(latenessName(lateness));
        expectRefusedReset(*t, lateness, false);
    }
}

// The end of a run lets the line go: an answer owed then never reaches the
// next run's link within the late span. (Past it, see the stream's rule.)
TEST_P(ExchangeContract, AnAnswerOwedAtCloseNeverReachesTheNextLink)
{
    for (const Lateness lateness : kEveryLateness) {
        SCOPED_TRACE(latenessName(lateness));
        t->answerLate(lateMs(*t, lateness));
        t->readA();
        t->clearFaults();
        ASSERT_TRUE(t->relink());
        expectNoShift(*t, lateness, true);
        EXPECT_TRUE(recovers(*t));
    }
    for (const Lateness lateness : {Lateness::PastTheOldWait, Lateness::OneSecond}) {
        SCOPED_TRACE(latenessName(lateness));
        expectRefusedReset(*t, lateness, true);
    }
}

TEST_P(ExchangeContract, ALatePingAnswerNeverAnswersAReadOfItsSize)
{
    const std::optional<int> expected = t->askSizedValue();
    if (!expected)
        GTEST_SKIP() << t->name() << " has no read whose answer is as long as a ping's";
    // Half a window into the read's own wait: where the late answer is due
    // when the read follows the failed ping at once.
    for (const int halfWindows : {3, 5}) {
        SCOPED_TRACE(halfWindows);
        t->answerLate(halfWindows * t->windowMs() / 2);
        t->ask();
        t->clearFaults();
        const Read r = t->readAskSized();
        EXPECT_TRUE(rightOrFailed(*t, r, *expected));
        EXPECT_TRUE(recovers(*t));
    }
}

TEST_P(ExchangeContract, ALateAnswerNeverFeedsAByteWrite)
{
    // A Modbus byte write reads the register that holds the byte and writes
    // it back with the byte changed: a late answer of another register taken
    // for that read would change the neighbouring byte. No transport may let
    // a write land anything but the byte it was given.
    // Within a few windows, just past the old wait, a second late, just past
    // the late span (the late answer comes while the write's read waits) and
    // well past it.
    const int window = t->windowMs();
    const int span = static_cast<int>(ExchangeLine::lateSpan(window));
    for (const int late : {2 * window, 4 * window, lateMs(*t, Lateness::PastTheOldWait),
                           lateMs(*t, Lateness::OneSecond), window + span + window / 2,
                           lateMs(*t, Lateness::PastTheBound)}) {
        SCOPED_TRACE(late);
        t->answerLate(late);
        t->readA();
        t->clearFaults();
        QByteArray bytes;
        const int result = t->writeNeighbour(&bytes);
        EXPECT_EQ(bytes.left(1), QByteArray("\x5A", 1)) << "the neighbouring byte changed";
        if (result == COMM_OK) {
            EXPECT_EQ(bytes.mid(1, 1), QByteArray("\x03", 1));
        }
        EXPECT_TRUE(recovers(*t));
    }
}

// An ordinary miss: the device carried a request out and its answer was lost.
// A command after it that the device carries out and answers reports that
// answer: never a damaged answer or a time-out because of the miss.
TEST_P(ExchangeContract, AMissedAnswerNeverFailsTheCommandsAfterIt)
{
    struct Step
    {
        const char *name;
        std::function<std::optional<Read>()> run;
    };
    const Step firsts[] = {
        {"ping", [this] { return std::optional<Read>(Read{t->ask()}); }},
        {"read", [this] { return std::optional<Read>(t->readA()); }},
        {"reboot", [this] { return t->reboot(); }},
    };
    QByteArray written;
    const Step nexts[] = {
        {"byte write", [&] { return std::optional<Read>(Read{t->writeNeighbour(&written), 0, 0}); }},
        {"reboot", [this] { return t->reboot(); }},
        {"clear", [this] { return t->clear(); }},
    };
    // What the device reports for the command, and the bytes a byte write left.
    const auto carriedOut = [this, &written](const char *name, const Read &r) -> ::testing::AssertionResult {
        if (r.result != COMM_OK || t->refused(r.error))
            return ::testing::AssertionFailure() << "result " << r.result << ", error " << int(r.error);
        if (std::string(name) == "byte write" && written != QByteArray("\x5A\x03", 2))
            return ::testing::AssertionFailure() << "the write did not land as given: " << written.toHex(' ').toStdString();
        return ::testing::AssertionSuccess();
    };
    // A loaded machine may miss the command's window on its own: a case fails
    // only when every attempt fails. The faults it is for fail every attempt.
    constexpr int kAttempts = 4;
    for (const Step &first : firsts) {
        for (const Step &next : nexts) {
            SCOPED_TRACE(std::string(first.name) + " lost, then " + next.name);
            ::testing::AssertionResult outcome = ::testing::AssertionFailure() << "not run";
            bool firstExists = true;
            bool nextExists = true;
            for (int attempt = 0; attempt < kAttempts && !outcome; ++attempt) {
                const int before = t->taken();
                t->loseAnswers(1);
                const std::optional<Read> lost = first.run();
                t->clearFaults();
                firstExists = lost.has_value();
                if (!firstExists)
                    break;
                ASSERT_NE(lost->result, COMM_OK) << "the lost answer was taken";
                awaitTaken(*t, before, 1);
                written.clear();
                const std::optional<Read> r = next.run();
                nextExists = r.has_value();
                if (!nextExists)
                    break;
                outcome = carriedOut(next.name, *r);
                EXPECT_TRUE(recovers(*t));
            }
            if (!firstExists)
                break; // the transport has no such command
            if (nextExists) {
                EXPECT_TRUE(outcome);
            }
        }
    }
}

// A long command (a clear waits ten seconds for its status) that took its
// own answer leaves nothing owed: the end of the run after a lost ping waits
// for the ping's answer at most, never for the clear's window.
TEST_P(ExchangeContract, ALongCommandThatWasAnsweredCostsTheEndOfTheRunNothing)
{
    if (!t->clear())
        GTEST_SKIP() << t->name() << " has no clear";
    ASSERT_TRUE(recovers(*t));
    // Generous for a loaded machine, and far below the clear's window; a
    // loaded machine may miss the clear's own window, so it may try again.
    const qint64 bound = ExchangeLine::lateSpan(t->windowMs()) + 5000;
    qint64 took = -1;
    for (int attempt = 0; attempt < 4 && (took < 0 || took >= bound); ++attempt) {
        const int before = t->taken();
        t->loseAnswers(1);
        t->ask();
        t->clearFaults();
        QElapsedTimer sinceMiss;
        sinceMiss.start();
        awaitTaken(*t, before, 1);
        const std::optional<Read> cleared = t->clear();
        ASSERT_TRUE(t->relink());
        took = sinceMiss.elapsed();
        if (cleared->result != COMM_OK)
            took = -1; // its own answer missed its window: no figure
        EXPECT_TRUE(recovers(*t));
    }
    EXPECT_GE(took, 0) << "the clear failed every time";
    EXPECT_LT(took, bound);
}

// Answers late in a row, each just past the late span, queued behind each
// other or each on its own time: every late answer costs at most one read, and
// the stream never shifts onto them.
TEST_P(ExchangeContract, LateAnswersInARowShiftNoStream)
{
    const int window = t->windowMs();
    const int late = window + static_cast<int>(ExchangeLine::lateSpan(window)) + 40;
    for (const auto &[inARow, apart] : {std::pair(2, false), std::pair(3, false), std::pair(2, true), std::pair(3, true)}) {
        if (apart && !t->answersApart())
            continue;
        SCOPED_TRACE(std::to_string(inARow) + (apart ? " apart" : " queued"));
        t->answerLateFor(late, inARow, apart);
        // A long stream: a shift, once begun, would last to its end.
        EXPECT_LE(readStream(*t, 4 * Transport::kSeries).wrong, inARow);
        t->clearFaults();
        // Answers on their own time may come after the stream; each may cost
        // one read (the stream's allowance), so they are let out first.
        t->awaitApartAnswers();
        EXPECT_TRUE(recovers(*t));
    }
}

// An answer past the late span on a slow link, whose answers each come long
// after their requests (but within their windows): the read that takes the
// late answer reads on until its own has come, so the late answer costs that
// one read and the stream never shifts, however slow the link.
TEST_P(ExchangeContract, ALateAnswerOnASlowLinkShiftsNoStream)
{
    // A latency of a second, as a user sets it for such a link; its answers
    // take half a window.
    t->setExtraLatency(1000);
    const int window = t->windowMs();
    const int slow = window / 2;
    if (slow <= 300)
        GTEST_SKIP() << t->name() << ": its window is fixed";
    t->answerLateThenSlowly(window + static_cast<int>(ExchangeLine::lateSpan(window)) + 40, slow);
    const Stream stream = readStream(*t, 2 * Transport::kSeries);
    EXPECT_LE(stream.wrong, 1);
    EXPECT_GE(stream.taken, Transport::kSeries);
    t->clearFaults();
    EXPECT_TRUE(recovers(*t));
}

// The device's next answer is lost as it carries `request` out; returns once
// the device has taken it.
template <class Request>
void missOnce(Transport &t, Request request)
{
    const int before = t.taken();
    t.loseAnswers(1);
    request();
    t.clearFaults();
    awaitTaken(t, before, 1);
}

// What a miss costs, each bound generous for a loaded machine and far below
// the cost it keeps out. A loaded machine may slow a try down on its own: a
// case fails only when every try does. The faults they are for fail every try.
template <class Try>
::testing::AssertionResult withinBound(Transport &t, qint64 bound, Try attempt)
{
    qint64 took = -1;
    for (int k = 0; k < 3; ++k) {
        QElapsedTimer timer;
        took = attempt(timer);
        t.clearFaults();
        if (!recovers(t))
            return ::testing::AssertionFailure() << "the device did not answer again";
        if (took >= 0 && took < bound)
            return ::testing::AssertionSuccess() << took << " ms";
    }
    return ::testing::AssertionFailure() << took << " ms, bound " << bound << " ms";
}

// A read's answer lost, then a long stream of reads of its form: the first
// waits the late span, and the miss costs the stream nothing more (a take in
// doubt reads on once, as long as the link's answers take, not every read
// to the end of its window for seconds). The same stream on the healthy line
// just before is the measure: a read-on as long as the link's answers at
// most doubles a read, however loaded the machine.
TEST_P(ExchangeContract, AMissCostsAStreamOfReadsOneLateSpanOnce)
{
    constexpr int kReads = 120;
    const qint64 span = ExchangeLine::lateSpan(t->windowMs());
    const auto outcome = withinBound(*t, span + 2000, [&](QElapsedTimer &timer) {
        QElapsedTimer healthyTimer;
        healthyTimer.start();
        const Stream healthy = readStream(*t, kReads);
        const qint64 healthyMs = healthyTimer.elapsed();
        EXPECT_EQ(healthy.wrong, 0);
        missOnce(*t, [&] { t->readA(); });
        timer.start();
        const Stream stream = readStream(*t, kReads);
        EXPECT_EQ(stream.wrong, 0);
        return stream.taken >= kReads - 2 ? qMax(timer.elapsed() - 2 * healthyMs, qint64(0)) : qint64(-1);
    });
    EXPECT_TRUE(outcome);
}

// A ping's answer lost, then a read: the read's success can never be the
// ping's answer (another size), only a refusal could, and a refusal fails
// either way: the read goes at once.
TEST_P(ExchangeContract, ARequestWhoseSuccessCannotBeTheOwedAnswerGoesAtOnce)
{
    const qint64 span = ExchangeLine::lateSpan(t->windowMs());
    const auto outcome = withinBound(*t, span / 2, [&](QElapsedTimer &timer) {
        missOnce(*t, [&] { t->ask(); });
        timer.start();
        const Read r = t->readA();
        EXPECT_TRUE(rightOrFailed(*t, r, t->valueA()));
        return r.result == COMM_OK ? timer.elapsed() : qint64(-1);
    });
    EXPECT_TRUE(outcome);
}

// A device that answered, then died: ten different requests to it cost their
// own windows and one late span (after which it counts as silent), not a
// late span each.
TEST_P(ExchangeContract, ADeviceThatDiedCostsRequestsTheirWindowsOnly)
{
    const qint64 span = ExchangeLine::lateSpan(t->windowMs());
    const auto outcome = withinBound(*t, span + 10 * t->windowMs() + 2500, [&](QElapsedTimer &timer) {
        t->loseAnswers(1000000);
        timer.start();
        for (int i = 0; i < 10; ++i) {
            const Read r = i % 2 ? t->readB() : t->readSeries(i % Transport::kSeries);
            EXPECT_NE(r.result, COMM_OK) << "a dead device answered";
        }
        return timer.elapsed();
    });
    EXPECT_TRUE(outcome);
}

// A command's success that comes very late (past two late spans, while what
// its device owes is still remembered) inside the window of a later command
// that the device refuses, just before that refusal: the later command reports
// the refusal, never success.
TEST_P(ExchangeContract, AVeryLateSuccessNeverMakesALaterRefusalASuccess)
{
    t->widenWindows(600);
    const int window = t->windowMs();
    const qint64 span = ExchangeLine::lateSpan(window);
    const qint64 late = window + 2 * span + 3 * window / 2; // past two spans after the miss
    const int before = t->taken();
    QElapsedTimer sinceFirst;
    t->answerLate(static_cast<int>(late));
    sinceFirst.start();
    EXPECT_NE(t->command().result, COMM_OK) << "the late success was taken in time";
    t->clearFaults();
    t->refuse();
    // The second command leaves half a window before the first one's success comes.
    while (sinceFirst.elapsed() < late - window / 2)
        QTest::qWait(5);
    const Read r = t->command();
    EXPECT_FALSE(r.result == COMM_OK && !t->refused(r.error))
        << "reported as success: result " << r.result << ", error " << int(r.error);
    awaitTaken(*t, before, 2);
    t->clearFaults();
    t->widenWindows(0);
    EXPECT_TRUE(recovers(*t));
}

// A byte write reads the register that holds the byte, a request byte for
// byte the same as a read of that register: after such a read missed, the
// byte write's read is no repeat that may take the missed one's late answer,
// so the byte beside it is written back as the device holds it now.
TEST_P(ExchangeContract, AByteWritesReadIsNeverARepeatOfAMissedRead)
{
    if (!t->readCommandRegister())
        GTEST_SKIP() << t->name() << " writes a byte without reading";
    const int window = t->windowMs();
    for (const int late : {2 * window, 6 * window, window + 1000}) {
        SCOPED_TRACE(late);
        t->answerLateWith(late, 0x00A5);
        t->readCommandRegister();
        t->clearFaults();
        QByteArray bytes; // the write sets the register to 0x005A first
        const int result = t->writeNeighbour(&bytes);
        EXPECT_EQ(bytes.left(1), QByteArray("\x5A", 1)) << "the byte beside it was written back from a late answer";
        if (result == COMM_OK) {
            EXPECT_EQ(bytes.mid(1, 1), QByteArray("\x03", 1));
        }
        EXPECT_TRUE(recovers(*t));
    }
    // The missed read's answer just past its window, and the byte write's
    // read's own answer lost: the late one, which would come in that read's
    // window, does not answer it, and nothing is written.
    t->answerLateWith(window + 10, 0x00A5);
    t->readCommandRegister();
    t->loseAnswers(1); // the missed read's faults are spent: this is the next request's
    QByteArray bytes;
    t->writeNeighbour(&bytes);
    t->clearFaults();
    EXPECT_EQ(bytes.left(1), QByteArray("\x5A", 1)) << "the byte beside it was written back from a late answer";
    EXPECT_TRUE(recovers(*t));
}

TEST_P(ExchangeContract, AnAnswerOfAnotherSizeIsNotTaken)
{
    t->foreignAnswerFirst();
    const Read r = t->readA();
    EXPECT_TRUE(rightOrFailed(*t, r, t->valueA()));
    t->clearFaults();
    EXPECT_TRUE(recovers(*t));
}

TEST_P(ExchangeContract, AStaleStatusNeverAnswersACommandWithoutData)
{
    // A ping's answer comes late; the command after it is refused by the
    // device: the refusal is what the command reports, never success.
    t->answerLate(2 * t->windowMs());
    t->ask();
    t->clearFaults();
    t->refuse();
    const Read c = t->command();
    EXPECT_FALSE(c.result == COMM_OK && !t->refused(c.error))
        << "reported as success: result " << c.result << ", error " << int(c.error);
    EXPECT_FALSE(t->commandLanded());
    t->clearFaults();
    EXPECT_TRUE(recovers(*t));
}

TEST_P(ExchangeContract, ALateRefusalNeverAnswersALaterRequest)
{
    // Half a window into the read's own wait: where the command's refusal is
    // due when the read follows the failed command at once.
    for (const int halfWindows : {3, 5}) {
        SCOPED_TRACE(halfWindows);
        t->refuseLate(halfWindows * t->windowMs() / 2);
        t->command();
        t->clearFaults();
        // The device refuses nothing now: a refusal taken here is the command's.
        const Read r = t->readA();
        EXPECT_FALSE(r.result == COMM_OK && t->refused(r.error)) << "the command's late refusal was taken";
        EXPECT_TRUE(rightOrFailed(*t, r, t->valueA()));
        EXPECT_TRUE(recovers(*t));
    }
}

TEST_P(ExchangeContract, ARefusalCarriesNoValueAndIsNoSuccess)
{
    t->refuse();
    const Read r = t->readA();
    EXPECT_TRUE(r.value == kUntouched) << "value " << r.value;
    EXPECT_FALSE(r.result == COMM_OK && !t->refused(r.error)) << "reported as success";
    const Read c = t->command();
    EXPECT_FALSE(c.result == COMM_OK && !t->refused(c.error)) << "the command reported as success";
    EXPECT_FALSE(t->commandLanded());
    t->clearFaults();
    EXPECT_TRUE(recovers(*t));
}

TEST_P(ExchangeContract, ACorruptAnswerGivesNoValue)
{
    t->corruptAnswer();
    const Read r = t->readA();
    EXPECT_NE(r.result, COMM_OK);
    EXPECT_EQ(r.value, kUntouched);
    t->clearFaults();
    EXPECT_TRUE(recovers(*t));
}

// A damaged answer is its request's answer: that request fails and gives no
// value, and nothing is owed for it. Two in a row, then reads at once: each
// takes its own answer, held by no late span, and the device is not taken
// for one that is behind.
TEST_P(ExchangeContract, DamagedAnswersFailOnlyTheirOwnRequests)
{
    const qint64 span = ExchangeLine::lateSpan(t->windowMs());
    const auto outcome = withinBound(*t, span / 2, [&](QElapsedTimer &timer) {
        for (int k = 0; k < 2; ++k) {
            t->corruptAnswer();
            const Read damaged = t->readSeries(k);
            t->clearFaults();
            EXPECT_NE(damaged.result, COMM_OK);
            EXPECT_EQ(damaged.value, kUntouched);
        }
        timer.start();
        const Read b = t->readB();
        const Read a = t->readA();
        EXPECT_TRUE(rightOrFailed(*t, b, t->valueB()));
        EXPECT_TRUE(rightOrFailed(*t, a, t->valueA()));
        const bool own = b.result == COMM_OK && b.value == t->valueB() && a.result == COMM_OK && a.value == t->valueA();
        return own ? timer.elapsed() : qint64(-1);
    });
    EXPECT_TRUE(outcome);
}

// Another device's answer, late and damaged, that comes in the window of a
// read of this device just before this device's own clean answer: it cannot
// be the read's answer (its header names the other device), and the read
// takes its own.
TEST_P(ExchangeContract, AnotherDevicesLateDamagedAnswerFailsNoRead)
{
    if (!t->hasOtherDevice())
        GTEST_SKIP() << t->name() << " has one device";
    t->widenWindows(200); // room for a loaded machine: both answers must land in the read's window
    const int window = t->windowMs();
    t->otherAnswersLateDamaged(window + 20);
    EXPECT_NE(t->readOther().result, COMM_OK);
    t->answerLate(40); // behind the other's, which comes 20 ms into this read's window
    const Read r = t->readA();
    t->clearFaults();
    t->widenWindows(0);
    EXPECT_EQ(r.result, COMM_OK);
    EXPECT_EQ(r.value, t->valueA());
    EXPECT_TRUE(recovers(*t));
}

// A damaged answer is an answer: after two lost ones, the device's answer to
// a ping (or to a read) that comes damaged ends its run of misses, and the
// read after it (or that read's repeat), answered at once, takes its answer.
TEST_P(ExchangeContract, ADamagedAnswerEndsARunOfMisses)
{
    t->widenWindows(200); // room for a loaded machine: the damaged answer must land in its window
    for (const bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "a read's answer damaged, then its repeat" : "a ping's answer damaged, then a read");
        missOnce(*t, [&] { t->readSeries(0); });
        missOnce(*t, [&] { t->readSeries(1); });
        t->corruptAnswer();
        const int damaged = repeat ? t->readSeries(2).result : t->ask();
        t->clearFaults();
        EXPECT_NE(damaged, COMM_OK);
        const Read r = t->readSeries(repeat ? 2 : 3);
        EXPECT_EQ(r.result, COMM_OK);
        EXPECT_EQ(r.value, t->seriesValue(repeat ? 2 : 3));
        EXPECT_TRUE(recovers(*t));
    }
    t->widenWindows(0);
}

// A device behind (two of its answers lost): its first answer again may be
// the oldest it owes, and is not taken; that failure is no miss of the
// device's, so one more lost answer does not make it behind again, and the
// read after that takes its answer.
TEST_P(ExchangeContract, ARequestFailedForItsDeviceBehindIsNoMiss)
{
    missOnce(*t, [&] { t->readSeries(0); });
    missOnce(*t, [&] { t->readSeries(1); });
    EXPECT_TRUE(rightOrFailed(*t, t->readSeries(2), t->seriesValue(2)));
    missOnce(*t, [&] { t->readSeries(3); });
    const Read r = t->readSeries(4);
    EXPECT_EQ(r.result, COMM_OK);
    EXPECT_EQ(r.value, t->seriesValue(4));
}

// An answer cut short (its first half, then nothing to the window's end) came
// damaged: its request fails, nothing is owed for it, and it is no miss.
// After a lost answer and one cut short, and after three cut short in a row,
// the reads answered cleanly take their answers, held by nothing.
TEST_P(ExchangeContract, AnAnswerCutShortIsDamagedNotLost)
{
    missOnce(*t, [&] { t->readSeries(0); });
    if (!t->cutAnswers())
        GTEST_SKIP() << t->name() << " cannot cut its answers";
    const Read cut = t->readSeries(1);
    t->clearFaults();
    EXPECT_NE(cut.result, COMM_OK);
    EXPECT_EQ(cut.value, kUntouched);
    for (const int i : {2, 3}) {
        const Read r = t->readSeries(i);
        EXPECT_EQ(r.result, COMM_OK) << i;
        EXPECT_EQ(r.value, t->seriesValue(i)) << i;
    }
    t->cutAnswers();
    for (const int i : {4, 5, 6})
        EXPECT_NE(t->readSeries(i).result, COMM_OK) << i;
    t->clearFaults();
    QElapsedTimer took;
    took.start();
    const Read r = t->readSeries(7);
    EXPECT_EQ(r.result, COMM_OK);
    EXPECT_EQ(r.value, t->seriesValue(7));
    EXPECT_LT(took.elapsed(), ExchangeLine::lateSpan(t->windowMs()) / 2) << "held by an answer that came";
}

// On a link just opened whose first answer was lost, nothing tells yet how
// its answers come: the next read's answer, late in its window, is its own.
TEST_P(ExchangeContract, BeforeAnyAnswerTimeIsKnownAnAnswerLateInItsWindowIsTaken)
{
    ASSERT_TRUE(t->relink());
    // Room for a loaded machine on either side of the answer: the bridge
    // relays it through two more threads.
    t->widenWindows(500);
    const int window = t->windowMs();
    missOnce(*t, [&] { t->readA(); });
    t->answerLate(window * 3 / 5);
    const Read r = t->readB();
    t->clearFaults();
    t->widenWindows(0);
    EXPECT_EQ(r.result, COMM_OK);
    EXPECT_EQ(r.value, t->valueB());
}

// The bridge gives every client every byte of the bus. A client's request
// takes only an answer of its own size: another client's answers to requests
// of another size never answer it. (Two clients asking for items of the same
// size at the same moment cannot be told apart: the packets carry no request
// number.)
TEST(BridgeClients, AnotherClientsAnswersNeverAnswerThisOnesRequests)
{
    BridgeTransport t;
    ASSERT_TRUE(t.unusable().isEmpty()) << t.unusable().toStdString();
    ASSERT_TRUE(recovers(t));
    const quint16 bridgePort = t.bridgePort();
    std::atomic<bool> stop{false};
    std::atomic<int> otherAnswers{0};
    std::thread other([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, bridgePort);
        if (!socket.waitForConnected(10000))
            return;
        // Model Number: a 2-byte read, where this client reads 4 bytes.
        const QByteArray read = sim::packet2(kId, 0x02, fromHex("00 00 02 00"));
        while (!stop) {
            socket.write(read);
            socket.waitForBytesWritten(1000);
            if (socket.waitForReadyRead(200))
                ++otherAnswers;
            socket.readAll();
        }
    });
    int taken = 0;
    for (int i = 0; i < 100; ++i) {
        const Read r = t.readA();
        EXPECT_TRUE(rightOrFailed(t, r, t.valueA())) << "read " << i;
        taken += r.result == COMM_OK;
    }
    stop = true;
    other.join();
    EXPECT_GT(otherAnswers.load(), 0) << "the other client was never answered: nothing was shown";
    EXPECT_GT(taken, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, ExchangeContract, ::testing::Values("Serial2", "Serial1", "Bridge", "Modbus"),
                         [](const ::testing::TestParamInfo<std::string> &row) { return row.param; });

} // namespace
