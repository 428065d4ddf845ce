// The exchange loop and its rules, on a line whose clock the test holds:
// answers arrive at set times, and every wait for bytes moves the clock on by
// its length, so each case knows to the millisecond how long a request waited
// and how long it read on. The contract table (ExchangeContractTest.cpp) runs
// the same rules against every transport on real lines.
#include "comm/CommResult.h"
#include "comm/DistinctRead.h"
#include "comm/ExchangeFraming.h"
#include "comm/ExchangeLine.h"

#include <QIODevice>
#include <gtest/gtest.h>

namespace {

qint64 g_now = 1'000'000; // ms
// The program stopped (a SIGSTOP, a loaded machine): the first reading of the
// clock at or after g_stopAt finds it g_stoppedMs later.
qint64 g_stopAt = -1;
qint64 g_stoppedMs = 0;
qint64 testClockUs()
{
    if (g_stopAt >= 0 && g_now >= g_stopAt) {
        g_now += g_stoppedMs;
        g_stopAt = -1;
    }
    return g_now * 1000;
}
void stopProgram(qint64 afterMs, qint64 forMs)
{
    g_stopAt = g_now + afterMs;
    g_stoppedMs = forMs;
}

// A sequential device whose bytes arrive at set times on the test clock, and
// which answers each write with the replies queued for it.
class ScriptedLine : public QIODevice
{
public:
    ScriptedLine() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void arriveAt(qint64 at, const QByteArray &bytes) { arrivals_.append({at, bytes}); }
    // The next write is answered with `bytes`, `afterMs` after it left.
    void answerNext(qint64 afterMs, const QByteArray &bytes) { queued_.append({afterMs, bytes}); }
    // The program stops `afterMs` after the next write left, and wakes at
    // `wakeAt` (ms on the test clock).
    void stopAfterNextWrite(qint64 afterMs, qint64 wakeAt)
    {
        stopAfterMs_ = afterMs;
        wakeAt_ = wakeAt;
    }
    qint64 writtenAt = -1;
    int writes = 0;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return due() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int ms) override
    {
        if (due() > 0)
            return true;
        g_now += qMax(ms, 0);
        return due() > 0;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 n = 0;
        for (qsizetype i = 0; i < arrivals_.size() && n < maxSize;) {
            Arrival &a = arrivals_[i];
            if (a.at > g_now) {
                ++i;
                continue;
            }
            const qint64 part = qMin<qint64>(a.bytes.size(), maxSize - n);
            memcpy(data + n, a.bytes.constData(), static_cast<size_t>(part));
            n += part;
            a.bytes.remove(0, part);
            if (a.bytes.isEmpty())
                arrivals_.removeAt(i);
        }
        return n;
    }
    qint64 writeData(const char *, qint64 size) override
    {
        writtenAt = g_now;
        ++writes;
        for (const Arrival &q : std::as_const(queued_))
            arriveAt(g_now + q.at, q.bytes);
        queued_.clear();
        if (stopAfterMs_ >= 0) {
            stopProgram(stopAfterMs_, wakeAt_ - (g_now + stopAfterMs_));
            stopAfterMs_ = -1;
        }
        return size;
    }

private:
    struct Arrival
    {
        qint64 at;
        QByteArray bytes;
    };
    qint64 due() const
    {
        qint64 n = 0;
        for (const Arrival &a : arrivals_)
            n += a.at <= g_now ? a.bytes.size() : 0;
        return n;
    }
    QList<Arrival> arrivals_;
    QList<Arrival> queued_;
    qint64 stopAfterMs_ = -1;
    qint64 wakeAt_ = 0;
};

// The loop with the simplest framing: an answer is three bytes, its device,
// its size and its kinds; whatever the line holds at a hand-over is stray.
class Line : public ExchangeFraming
{
public:
    using Awaited = ExchangeLine::Awaited;
    using Answer = ExchangeLine::Answer;
    using Request = ExchangeLine::Request;

    Line()
    {
        loop.setLink(&line);
        loop.setSteadyClock(&testClockUs);
    }
    ~Line() override { loop.setLink(nullptr); }

    int listen(const Request &request, int waitMs, const std::function<bool(QByteArray &)> &heard)
    {
        return loop.listen(*this, request, waitMs, heard);
    }
    void awaitOwedAnswers() { loop.awaitOwedAnswers(*this); }

    struct Asked
    {
        int result = COMM_OK;
        qint64 turnMs = 0; // from the call to the write
        qint64 tookMs = 0; // from the call to the end of the exchange
        QList<Answer> answers;
        QByteArray answer() const { return answers.isEmpty() ? QByteArray() : answers.first().packet; }
    };
    Asked ask(const QByteArray &request, const QList<Awaited> &awaited, bool noRepeat = false)
    {
        const qint64 start = g_now;
        Request r{request, awaited, 100};
        r.noRepeat = noRepeat;
        Asked asked;
        line.writtenAt = -1;
        asked.result = loop.exchange(*this, r, &asked.answers);
        asked.turnMs = line.writtenAt < 0 ? -1 : line.writtenAt - start;
        asked.tookMs = g_now - start;
        return asked;
    }
    // `request` answered `afterMs` after it left with `reply`.
    Asked askAnswered(const QByteArray &request, const Awaited &awaited, const QByteArray &reply,
                      qint64 afterMs = 5, bool noRepeat = false)
    {
        line.answerNext(afterMs, reply);
        return ask(request, {awaited}, noRepeat);
    }

    static QByteArray answer(int device, int size, int kinds)
    {
        const char bytes[] = {char(device), char(size), char(kinds)};
        return QByteArray(bytes, 3);
    }

    static constexpr qint64 kWindow = 40;
    static constexpr int kSuccess = 1;
    static constexpr int kRefusal = 2;
    static constexpr int kDamaged = 4; // fails its check: dropped as damaged
    // A mark the rules never look at: answers alike to the line, told apart
    // by the test (an earlier request's late answer and a request's own).
    static constexpr int kTestTag = 0x40;
    ExchangeLine loop;
    ScriptedLine line;
    QList<QByteArray> stray;

protected:
    Cut cutPacket(QByteArray *packet) override
    {
        if (loop.held().size() < 3)
            return Cut::Incomplete;
        *packet = loop.held().left(3);
        loop.dropFront(3);
        return packet->at(2) == kDamaged ? Cut::Damaged : Cut::Packet;
    }
    AnswerFrom whoseAnswer(const QByteArray &packet) const override
    {
        // A damaged answer names its device and size; its kind is unknown.
        const quint32 kinds = packet.at(2) == kDamaged ? quint32(kSuccess | kRefusal) : quint32(packet.at(2));
        return {packet.at(0), AnswerForm{packet.at(1), kinds}};
    }
    quint32 refusalKinds() const override { return kRefusal; }
    // The first two bytes of an answer name its device and size.
    AnswerFrom begunAnswer() const override
    {
        if (loop.held().size() < 2)
            return {};
        return {loop.held().at(0), AnswerForm{loop.held().at(1), quint32(kSuccess | kRefusal)}};
    }
    void handOverStray(bool) override
    {
        const QByteArray bytes = loop.held();
        for (qsizetype i = 0; i + 3 <= bytes.size(); i += 3) {
            stray.append(bytes.mid(i, 3));
            loop.noteStray(bytes.at(i), AnswerForm{bytes.at(i + 1), quint32(bytes.at(i + 2))});
        }
        loop.clearHeld();
    }
    // What a wait that ended without its answer held answers nothing.
    void endWait(int) override { loop.clearHeld(); }
};

using Awaited = ExchangeLine::Awaited;
using Form = ExchangeLine::AnswerForm;
constexpr int kDevice = 1;
constexpr int kOther = 2;
const QByteArray kReadA("read A");
const QByteArray kReadB("read B");
const QByteArray kReadC("read C");
const QByteArray kWrite("write");
const QByteArray kPing("ping");
const QByteArray kSync("sync write");
// A read answers with its data or a short refusal; a write with a short
// status, success or refusal alike; a ping with its identity or a refusal.
const Form kReadData{15, Line::kSuccess | Line::kRefusal};
const Form kShortRefusal{11, Line::kRefusal};
const Form kStatus{11, Line::kSuccess | Line::kRefusal};
const Awaited kRead{kDevice, kReadData, kShortRefusal, Line::kWindow};
const Awaited kReadOfOther{kOther, kReadData, kShortRefusal, Line::kWindow};
const Awaited kWriteStatus{kDevice, kStatus, {}, Line::kWindow};
const Awaited kPingAnswer{kDevice, {14, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
const QByteArray kData = Line::answer(kDevice, 15, Line::kSuccess);
const QByteArray kOtherData = Line::answer(kOther, 15, Line::kSuccess);
const QByteArray kRefused = Line::answer(kDevice, 11, Line::kRefusal);
const QByteArray kWritten = Line::answer(kDevice, 11, Line::kSuccess);
const QByteArray kIdentity = Line::answer(kDevice, 14, Line::kSuccess);
const QByteArray kDamagedData = Line::answer(kDevice, 15, Line::kDamaged);
// A read asked one byte wider: its answer differs from kRead's by its size.
const Awaited kWideRead{kDevice, {16, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
const QByteArray kWideData = Line::answer(kDevice, 16, Line::kSuccess);
const qint64 kSpan = ExchangeLine::lateSpan(Line::kWindow);

// A line whose device answered once and then missed `missed`: the state every
// case below starts from.
void answerThenMiss(Line &line, const QByteArray &missed, const Awaited &awaited)
{
    ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
    ASSERT_EQ(line.ask(missed, {awaited}).result, COMM_RX_TIMEOUT);
}

TEST(LateSpan, IsFourWindowsWithinTheBounds)
{
    const struct
    {
        qint64 window;
        qint64 span;
    } cases[] = {{0, ExchangeLine::kMinLateMs}, {40, ExchangeLine::kMinLateMs}, {450, 1800},
                 {5000, ExchangeLine::kMaxLateMs}, {-5, ExchangeLine::kMinLateMs}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(ExchangeLine::lateSpan(c.window), c.span);
        // And the next other request of that device waits just that long.
        Line line;
        Awaited read = kRead;
        read.windowMs = c.window;
        answerThenMiss(line, kReadA, read);
        EXPECT_EQ(line.ask(kReadB, {kRead}).turnMs, c.span);
    }
}

// A window counts from the moment its request left, to its end inclusive;
// each request has its whole window, whatever became of the one before.
TEST(Window, AnAnswerIsTakenUpToTheEndOfItsWindowAndNoLater)
{
    const struct
    {
        const char *name;
        qint64 window;
        qint64 after; // the answer comes this long after the request left, ms
        int result;
    } cases[] = {
        {"well inside", Line::kWindow, 5, COMM_OK},
        {"at its very end", Line::kWindow, Line::kWindow, COMM_OK},
        {"after its end", Line::kWindow, Line::kWindow + 2, COMM_RX_TIMEOUT},
        {"a long window, at its end", 500, 500, COMM_OK},
        {"a long window, after its end", 500, 502, COMM_RX_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        Awaited read = kRead;
        read.windowMs = c.window;
        const Line::Asked asked = line.askAnswered(kReadA, read, kData, c.after);
        EXPECT_EQ(asked.result, c.result);
        EXPECT_EQ(asked.answer(), c.result == COMM_OK ? kData : QByteArray());
        if (c.result != COMM_OK) {
            EXPECT_GE(asked.tookMs, c.window);
            EXPECT_LE(asked.tookMs, c.window + 1);
        }
        // The next request, of another device, has its own window again.
        Awaited other = kReadOfOther;
        other.windowMs = c.window;
        EXPECT_EQ(line.askAnswered(kReadB, other, kOtherData, c.window).result, COMM_OK);
    }
}

TEST(Hold, OnlyARequestWhoseSuccessCouldBeTheOwedAnswerWaits)
{
    const Awaited successOfOtherSize{kDevice, {11, Line::kSuccess}, {}, Line::kWindow};
    const struct
    {
        const char *name;
        QByteArray missed;
        Awaited missedAwaited;
        QByteArray next;
        Awaited awaited;
        bool noRepeat;
        qint64 waits;
    } cases[] = {
        {"the same request again", kReadA, kRead, kReadA, kRead, false, 0},
        // A read asks in another form than an owed answer's (see DistinctRead
        // below); where none is left it goes at once, in doubt.
        {"the same request, sure of its own answer (a read)", kReadA, kRead, kReadA, kRead, true, 0},
        {"another device", kReadA, kRead, kReadB, kReadOfOther, false, 0},
        {"a success of another size", kReadA, kRead, kWrite, successOfOtherSize, false, 0},
        {"a status that only the read's refusal could be", kReadA, kRead, kWrite, kWriteStatus, false, 0},
        {"a read after a ping: only a refusal in common", kPing, kPingAnswer, kReadA, kRead, false, 0},
        {"the same form", kReadA, kRead, kReadB, kRead, false, kSpan},
        {"a write after a write", kSync, kWriteStatus, kWrite, kWriteStatus, false, kSpan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        answerThenMiss(line, c.missed, c.missedAwaited);
        EXPECT_EQ(line.ask(c.next, {c.awaited}, c.noRepeat).turnMs, c.waits);
    }
    // A request that awaits no answer never waits for one.
    Line line;
    answerThenMiss(line, kReadA, kRead);
    EXPECT_EQ(line.ask(kSync, {}).turnMs, 0);
}

TEST(Hold, ALateAnswerArrivingEndsItAsStrayNotTheAnswer)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    line.line.arriveAt(g_now + 700, kData);
    line.stray.clear();
    const Line::Asked b = line.askAnswered(kReadB, kRead, Line::answer(kDevice, 15, Line::kRefusal));
    EXPECT_GE(b.turnMs, 700);
    EXPECT_LT(b.turnMs, 700 + 2 * ExchangeLine::kQuietMs + 10);
    EXPECT_EQ(line.stray, QList<QByteArray>{kData});
    // It came: B's answer is its own, taken at once.
    EXPECT_EQ(b.answer(), Line::answer(kDevice, 15, Line::kRefusal));
    EXPECT_LT(b.tookMs - b.turnMs, 10);
}

// Two answers owed of one request that missed twice (a poll): the first that
// comes is taken for the older, so the later one still holds the next
// request until it comes too.
TEST(Hold, EachOfTwoAnswersOwedIsWaitedFor)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
    line.line.arriveAt(g_now + 100, kData); // the first's
    line.line.arriveAt(g_now + 150, kData); // the second's
    line.stray.clear();
    const Line::Asked c = line.askAnswered(kReadC, kRead, kData);
    EXPECT_GE(c.turnMs, 150);
    EXPECT_LT(c.turnMs, 150 + 2 * ExchangeLine::kQuietMs + 10);
    EXPECT_EQ(line.stray.size(), 2);
    EXPECT_EQ(c.answer(), kData);
}

// A device that missed and stayed silent through a whole late span holds no
// request until it answers again: ten different requests to a servo that
// died cost their windows and that one span.
TEST(Hold, ADeviceSilentThroughASpanCostsOnlyWindows)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    const qint64 start = g_now;
    for (int i = 0; i < 10; ++i) {
        const QByteArray request = "read " + QByteArray::number(i);
        EXPECT_EQ(line.ask(request, {kRead}).result, COMM_RX_TIMEOUT);
    }
    EXPECT_LE(g_now - start, kSpan + 10 * (Line::kWindow + 2) + 20);
    // Answering again: while the answers it missed may still come (their late
    // spans), one answer of their form may be any of them, and is not taken;
    // an answer of a form it owes none in is its own at once.
    EXPECT_EQ(line.askAnswered(kReadB, kRead, kData).result, COMM_RX_TIMEOUT);
    const Line::Asked wide = line.askAnswered("read wide", kWideRead, kWideData);
    EXPECT_EQ(wide.turnMs, 0);
    EXPECT_EQ(wide.answer(), kWideData);
    // Past those spans its answers are its own again, and it is waited for
    // again after a miss.
    g_now += kSpan;
    const Line::Asked other = line.askAnswered(kReadC, kRead, kData);
    EXPECT_EQ(other.turnMs, 0);
    EXPECT_EQ(other.result, COMM_OK);
    ASSERT_EQ(line.ask(kReadC, {kRead}).result, COMM_RX_TIMEOUT);
    EXPECT_EQ(line.ask(kReadA, {kRead}).turnMs, kSpan);
}

// After a miss and its hold, a take of the owed form is in doubt and reads on:
// what comes next decides whose the answer is.
TEST(Doubt, WhatComesAfterATakeDecidesWhoseItIs)
{
    const QByteArray late = Line::answer(kDevice, 15, Line::kSuccess);
    const QByteArray own = Line::answer(kDevice, 15, Line::kRefusal); // told apart by the test only
    const struct
    {
        const char *name;
        QByteArray missed;
        Awaited missedAwaited;
        Awaited awaited;
        QList<QByteArray> replies; // 1 ms apart from 5 ms after the request
        int result;
        QByteArray taken;
    } cases[] = {
        {"nothing follows: it was its own", kReadA, kRead, kRead, {kData}, COMM_OK, kData},
        {"a second follows: the later is its own", kReadA, kRead, kRead, {late, own}, COMM_OK, own},
        {"a late success, then its own refusal", kWrite, kWriteStatus, kWriteStatus, {kWritten, kRefused}, COMM_OK,
         kRefused},
        {"a refusal, then a success only it can have", kPing, kPingAnswer, kRead, {kRefused, kData}, COMM_OK, kData},
        {"a refusal, then an answer only the owed one can be", kPing, kPingAnswer, kRead, {kRefused, kIdentity},
         COMM_OK, kRefused},
        {"another device's answer between the two", kReadA, kRead, kRead, {late, kOtherData, own}, COMM_OK, own},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        answerThenMiss(line, c.missed, c.missedAwaited);
        g_now += kSpan;
        for (qsizetype k = 0; k < c.replies.size(); ++k)
            line.line.answerNext(5 + k, c.replies.at(k));
        const Line::Asked asked = line.ask(kReadB, {c.awaited});
        EXPECT_EQ(asked.result, c.result);
        EXPECT_EQ(asked.answer(), c.taken);
        // After a second answer nothing is owed: the next requests of that
        // form go at once and read on no longer. Where nothing followed, what
        // it was in doubt of may still come until it is forgotten: they go at
        // once too, and read on only as long as this link's answers take.
        const bool stillInDoubt = c.replies.size() == 1;
        for (int k = 0; k < 3; ++k) {
            const Line::Asked next = line.askAnswered(kReadC, c.awaited, c.taken, 5);
            EXPECT_EQ(next.turnMs, 0);
            EXPECT_EQ(next.answer(), c.taken);
            EXPECT_LE(next.tookMs, stillInDoubt ? 2 * 5 + 2 : 6) << k;
        }
        g_now += ExchangeLine::kForgetSpans * kSpan;
        EXPECT_LE(line.askAnswered(kReadC, c.awaited, c.taken, 5).tookMs, 6) << "once forgotten";
    }
}

// An answer in doubt that came far later than this link's answers come, with
// nothing after it: it is the earlier answer, the request's own late too (a
// device late answer after answer). The request fails rather than report the
// earlier one's value, and its own is owed, holding nobody up (the one taken
// may have been its own after all): the next request goes at once, and of
// the two answers it takes the later.
TEST(Doubt, AnAnswerLaterThanAnswersComeWithNothingAfterItIsNotTaken)
{
    Line line;
    answerThenMiss(line, kReadA, kRead); // its answers take 5 ms
    g_now += kSpan;
    line.line.answerNext(30, kData); // A's, very late
    const Line::Asked b = line.ask(kReadB, {kRead});
    EXPECT_EQ(b.result, COMM_RX_TIMEOUT);
    EXPECT_TRUE(b.answer().isEmpty());
    const QByteArray own = Line::answer(kDevice, 15, Line::kRefusal); // told apart by the test only
    line.line.answerNext(5, kData); // B's
    line.line.answerNext(6, own);
    const Line::Asked c = line.ask(kReadC, {kRead});
    EXPECT_EQ(c.turnMs, 0);
    EXPECT_EQ(c.answer(), own);
}

// How much later than this link's answers come (twice their 5 ms here, so
// 10 ms) an answer in doubt may come and still be its request's own: 10 ms
// more, a loaded machine's hiccups. Pinned from both sides: within it the
// lone answer is taken, past it it is the earlier answer it was in doubt of.
TEST(Doubt, AnAnswerInDoubtIsItsOwnUpToTenMsPastWhereTheLinksAnswersCome)
{
    for (const auto &[afterMs, taken] : {std::pair{18, true}, std::pair{23, false}}) {
        SCOPED_TRACE(std::to_string(afterMs) + " ms after the request left");
        Line line;
        answerThenMiss(line, kReadA, kRead); // its answers take 5 ms
        g_now += kSpan; // the owed answer is only remembered now
        ASSERT_EQ(line.askAnswered(kReadB, kRead, kData).result, COMM_OK);
        const Line::Asked c = line.askAnswered(kReadC, kRead, kData, afterMs);
        EXPECT_EQ(c.result == COMM_OK, taken);
        EXPECT_EQ(c.answer(), taken ? kData : QByteArray());
    }
}

// The latency a link was given (a slow adapter, a loaded relay, room for a
// loaded machine) is how far its answers may stray from their usual time:
// an answer in doubt within it of the link's answer time is as they come, and
// taken; one later still is far later, and the earlier answer.
TEST(Doubt, ALinksExtraLatencyIsHowFarItsAnswersMayStray)
{
    const struct
    {
        int latencyMs;
        qint64 cameMs; // the answer, alone, after the request left
        bool taken;
    } cases[] = {
        {0, 30, false},
        {50, 30, true},
        {50, 90, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.latencyMs << " ms latency, the answer after " << c.cameMs << " ms");
        Line line;
        line.loop.setExtraLatency(c.latencyMs);
        Awaited read = kRead;
        read.windowMs = 200;
        answerThenMiss(line, kReadA, read); // its answers take 5 ms
        g_now += ExchangeLine::lateSpan(read.windowMs);
        line.line.answerNext(c.cameMs, kData);
        const Line::Asked b = line.ask(kReadB, {read});
        EXPECT_EQ(b.result == COMM_OK, c.taken);
        EXPECT_EQ(b.answer().isEmpty(), !c.taken);
    }
}

// A retry of a request whose answer went missing, answered far later than
// this link's answers come and with nothing after it: whether it is the
// missed answer or its own, it answers the same question, and is taken (a
// retried write whose first status was lost succeeds on a slow line).
TEST(Doubt, ARetryTakesAnAnswerHoweverLateItCame)
{
    const struct
    {
        const char *name;
        QByteArray request;
        Awaited awaited;
        QByteArray reply;
    } cases[] = {
        {"a write", kWrite, kWriteStatus, kWritten},
        {"a read", kReadA, kRead, kData},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        answerThenMiss(line, c.request, c.awaited); // its answers take 5 ms
        const Line::Asked retry = line.askAnswered(c.request, c.awaited, c.reply, 30);
        EXPECT_EQ(retry.turnMs, 0);
        EXPECT_EQ(retry.result, COMM_OK);
        EXPECT_EQ(retry.answer(), c.reply);
    }
}

// Two servos polled together (a bulk read, the same request every time).
const Awaited kPolled1{1, kReadData, kShortRefusal, Line::kWindow};
const Awaited kPolled2{2, kReadData, kShortRefusal, Line::kWindow};
const Awaited kPolled3{3, kReadData, kShortRefusal, Line::kWindow};
const QByteArray kPoll("poll");
const QByteArray kAnswer1 = Line::answer(1, 15, Line::kSuccess);
const QByteArray kAnswer2 = Line::answer(2, 15, Line::kSuccess);
const QByteArray kAnswer3 = Line::answer(3, 15, Line::kSuccess);

// A poll both servos answered, then one whose servo 3 answer did not come.
void pollThenServo3Misses(Line &line)
{
    line.line.answerNext(5, kAnswer1);
    line.line.answerNext(6, kAnswer3);
    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled3}).result, COMM_OK);
    line.line.answerNext(5, kAnswer1);
    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled3}).answers.at(1).result, COMM_RX_TIMEOUT);
}

// After that, a poll servo 1 answers 5 ms after it left, and servo 3 with
// `answersOf3` (ms after it left).
Line::Asked pollAfterServo3Missed(Line &line, const QList<std::pair<qint64, QByteArray>> &answersOf3)
{
    pollThenServo3Misses(line);
    line.line.answerNext(5, kAnswer1);
    for (const auto &[after, bytes] : answersOf3)
        line.line.answerNext(after, bytes);
    return line.ask(kPoll, {kPolled1, kPolled3});
}

// A device that owes k answers in a form, which may still come, gives a
// request its own answer only as its (k+1)th; with fewer, the request fails
// and its cell stays empty, whatever the answers say. A poll of two servos
// (a bulk read, the same request every time, each row its own read): servo 3
// owes two, one answer late and one of a poll whose answers all came late;
// both come in the next poll's window, its own does not.
TEST(Owed, ADeviceOwingKGivesItsOwnAnswerOnlyAsItsKPlusFirst)
{
    const QByteArray late3 = Line::answer(3, 15, Line::kRefusal); // an earlier poll's, by its kinds
    const struct
    {
        const char *name;
        QList<QByteArray> answersOf3; // in the last poll's window, after servo 1's
        int result;
        QByteArray taken;
    } cases[] = {
        {"both owed, alike, its own lost", {late3, late3}, COMM_RX_CORRUPT, {}},
        {"one owed of two, its own lost", {late3}, COMM_RX_TIMEOUT, {}},
        {"both owed, then its own", {late3, late3, kAnswer3}, COMM_OK, kAnswer3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        pollThenServo3Misses(line);
        ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled3}).answers.at(1).result, COMM_RX_TIMEOUT);
        line.line.answerNext(5, kAnswer1); // the late one of servo 1
        line.line.answerNext(6, kAnswer1);
        for (qsizetype k = 0; k < c.answersOf3.size(); ++k)
            line.line.answerNext(7 + k, c.answersOf3.at(k));
        const Line::Asked poll = line.ask(kPoll, {kPolled1, kPolled3});
        EXPECT_EQ(poll.answers.at(0).result, COMM_OK);
        EXPECT_EQ(poll.answers.at(0).packet, kAnswer1);
        EXPECT_EQ(poll.answers.at(1).result, c.result);
        EXPECT_EQ(poll.answers.at(1).packet, c.taken);
    }
    // The same for a single read of another item, and for a repeat of the
    // missed read: two earlier answers that are not its own are not taken.
    for (const QByteArray &request : {kReadA, kReadB}) {
        SCOPED_TRACE(request.toStdString());
        Line line;
        ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).result, COMM_OK);
        ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
        ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
        g_now += 100;
        const QByteArray late = Line::answer(kDevice, 15, Line::kRefusal);
        line.line.answerNext(5, late);
        line.line.answerNext(6, late);
        const Line::Asked read = line.ask(request, {kRead}, request != kReadA);
        EXPECT_NE(read.result, COMM_OK);
        EXPECT_TRUE(read.answer().isEmpty());
    }
}

// An answer that may be an earlier request's answer, which may still come,
// is never taken alone, however it is timed: a poll of two servos whose
// servo 3 lost one answer, polled again at once in the same form. Servo 3's
// cell takes its own only behind the owed one (the later of two); alone, the
// answer fails the cell, where it came as the link's answers come too.
// Asked in a form servo 3 owes nothing in (a read one byte wider), every
// poll after the loss keeps its row, wherever the owed answer lands.
const Awaited kPolled3Wide{3, {16, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
const QByteArray kAnswer3Wide = Line::answer(3, 16, Line::kSuccess);
TEST(Owed, AnAnswerWhileAnOwedOneMayStillComeIsTakenOnlyWhenItsFormTellsIt)
{
    const QByteArray late3 = Line::answer(3, 15, Line::kRefusal); // the lost poll's, told apart by the test only
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> answersOf3; // ms after the request, after servo 1's at 5
        int result;
        QByteArray taken;
    } cases[] = {
        {"its own alone, as answers come", {{6, kAnswer3}}, COMM_RX_TIMEOUT, {}},
        {"its own alone, far later than answers come", {{30, kAnswer3}}, COMM_RX_TIMEOUT, {}},
        {"the owed one alone, as answers come", {{6, late3}}, COMM_RX_TIMEOUT, {}},
        {"the owed one, then its own", {{6, late3}, {7, kAnswer3}}, COMM_OK, kAnswer3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        const Line::Asked poll = pollAfterServo3Missed(line, c.answersOf3);
        EXPECT_EQ(poll.answers.at(0).packet, kAnswer1);
        EXPECT_EQ(poll.answers.at(1).result, c.result);
        EXPECT_EQ(poll.answers.at(1).packet, c.taken);
    }
    const QByteArray owed3 = Line::answer(3, 15, Line::kSuccess);
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> answersOf3;
    } wide[] = {
        {"its own alone", {{6, kAnswer3Wide}}},
        {"the owed one ahead of its own", {{6, owed3}, {7, kAnswer3Wide}}},
        {"the owed one behind its own", {{6, kAnswer3Wide}, {7, owed3}}},
        {"its own far later, the owed one ahead", {{20, owed3}, {30, kAnswer3Wide}}},
    };
    for (const auto &c : wide) {
        SCOPED_TRACE(c.name);
        Line line;
        pollThenServo3Misses(line);
        for (int k = 0; k < 4; ++k) {
            line.line.answerNext(5, kAnswer1);
            // The owed answer lands in the first poll after the loss.
            for (const auto &[after, bytes] : c.answersOf3) {
                if (k == 0 || bytes == kAnswer3Wide)
                    line.line.answerNext(after, bytes);
            }
            const Line::Asked next = line.ask(kPoll, {kPolled1, kPolled3Wide});
            EXPECT_EQ(next.answers.at(0).packet, kAnswer1) << k;
            EXPECT_EQ(next.answers.at(1).packet, kAnswer3Wide) << k;
            EXPECT_EQ(next.answers.at(1).result, COMM_OK) << k;
        }
    }
}

// A lone take says nothing of what its device owed: the owed answer may still
// come. After a lost read, its repeat takes the lone answer (a late answer
// of the very same read answers the same question), and a request of
// another item in the same form is still held until the owed answer's late
// span is over; one asked in another form goes at once.
TEST(Owed, ALoneTakeEndsNoHold)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).answer(), kData);
    EXPECT_EQ(line.askAnswered("read wide", kWideRead, kWideData).turnMs, 0);
    const Line::Asked other = line.askAnswered(kReadB, kRead, kData);
    EXPECT_GT(other.turnMs, kSpan - 3 * Line::kWindow);
    EXPECT_EQ(other.result, COMM_OK);
}

// A device that missed two requests in a row, one of them another than this
// one, then answers as its answers come, with nothing after it: the answer
// may be the first request's, the second's queued behind it and this one's
// past the window (a device behind), or this one's (a device that was away).
// It is not taken for this request's; the device answered, so the next
// request takes its answer as usual. A device that missed once, or a poll
// that missed twice, takes its first answer.
TEST(Doubt, TheFirstAnswerAfterSeveralMissesAloneIsNotTaken)
{
    const struct
    {
        const char *name;
        QList<QByteArray> missed; // in a row, after one clean answer
        QList<Awaited> missedAwaited;
        QByteArray request;
        Awaited awaited;
        int result;
    } cases[] = {
        {"two reads missed, then a third read", {kReadA, kReadB}, {kRead, kRead}, kReadC, kRead, COMM_RX_TIMEOUT},
        {"a write and a read missed, then a write", {kWrite, kReadA}, {kWriteStatus, kRead}, kSync, kWriteStatus,
         COMM_RX_TIMEOUT},
        {"one read missed", {kReadA}, {kRead}, kReadC, kRead, COMM_OK},
        {"a poll missed twice, then polled again", {kReadA, kReadA}, {kRead, kRead}, kReadA, kRead, COMM_OK},
        {"two pings missed, then a read", {kPing, kPing}, {kPingAnswer, kPingAnswer}, kReadC, kRead, COMM_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
        for (qsizetype k = 0; k < c.missed.size(); ++k)
            ASSERT_EQ(line.ask(c.missed.at(k), {c.missedAwaited.at(k)}).result, COMM_RX_TIMEOUT);
        g_now += kSpan;
        const QByteArray reply = c.awaited.form.size == kReadData.size ? kData : kWritten;
        const Line::Asked first = line.askAnswered(c.request, c.awaited, reply, 5);
        EXPECT_EQ(first.result, c.result);
        EXPECT_EQ(first.answer().isEmpty(), c.result != COMM_OK);
        if (c.result != COMM_OK) {
            EXPECT_GE(first.tookMs, Line::kWindow) << "read on to the end of its window";
            const Line::Asked next = line.askAnswered(kPing, kPingAnswer, kIdentity, 5);
            EXPECT_EQ(next.result, COMM_OK);
            EXPECT_EQ(next.turnMs, 0);
            const Line::Asked after = line.askAnswered(kReadC, kRead, kData, 5);
            EXPECT_EQ(after.result, COMM_OK);
            EXPECT_EQ(after.answer(), kData);
        }
    }
}

// A device that missed two requests in a row is behind until it answers
// again, and any answer is an answer: one taken for the oldest it owed, or one
// that came damaged, ends it. A request that failed because its device was
// behind is no miss of its device: one more real miss does not make it
// behind again, and the next request takes its answer.
TEST(Behind, EndsAtTheDevicesNextAnswerWhateverBecameOfIt)
{
    const QByteArray damagedIdentity = Line::answer(kDevice, 14, Line::kDamaged);
    const struct
    {
        const char *name;
        QByteArray request; // after the two misses, its answer as given
        Awaited awaited;
        QByteArray reply;
        int result;
        bool missOnceMore; // one more real miss after it
        QByteArray next;   // then this request, answered at once
    } cases[] = {
        {"an answer taken for the oldest it owed, then one more miss", kReadC, kRead, kData, COMM_RX_TIMEOUT, true,
         kReadB},
        {"a ping's answer that came damaged", kPing, kPingAnswer, damagedIdentity, COMM_RX_CORRUPT, false, kReadC},
        {"a read's answer that came damaged, then its repeat", kReadC, kRead, kDamagedData, COMM_RX_CORRUPT, false,
         kReadC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        answerThenMiss(line, kReadA, kRead);
        ASSERT_EQ(line.ask(kReadB, {kRead}).result, COMM_RX_TIMEOUT);
        g_now += kSpan;
        EXPECT_EQ(line.askAnswered(c.request, c.awaited, c.reply).result, c.result);
        if (c.missOnceMore) {
            ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
            g_now += kSpan;
        }
        const Line::Asked next = line.askAnswered(c.next, kRead, kData);
        EXPECT_EQ(next.result, COMM_OK);
        EXPECT_EQ(next.answer(), kData);
    }
}

// Two answers that cannot be told apart, with two owed: which is its own
// cannot be said, and the request fails rather than give either.
TEST(Doubt, AnswersThatCannotBeToldApartFailTheRequest)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    ASSERT_EQ(line.ask(kReadB, {kRead}).result, COMM_RX_TIMEOUT); // held, then missed too
    g_now += kSpan;
    line.line.answerNext(5, Line::answer(kDevice, 15, Line::kSuccess));
    line.line.answerNext(6, Line::answer(kDevice, 15, Line::kRefusal));
    const Line::Asked c = line.ask(kReadC, {kRead});
    EXPECT_EQ(c.result, COMM_RX_CORRUPT);
    EXPECT_TRUE(c.answers.first().ambiguous);
}

// A damaged answer that came in the window is its device's answer: the
// request fails, and nothing is owed for it. The next request goes at once
// and takes its answer: damaged answers count as no miss, so a device that
// gave two in a row is not behind.
TEST(Damaged, AnAnswerInItsWindowIsItsDevicesAndLeavesNothingOwed)
{
    const struct
    {
        const char *name;
        QList<QByteArray> damaged; // requests answered damaged, in a row
    } cases[] = {
        {"one damaged", {kReadA}},
        {"two in a row", {kReadA, kReadB}},
        {"a write's and a read's", {kWrite, kReadA}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
        for (const QByteArray &request : c.damaged) {
            const bool write = request == kWrite;
            const Line::Asked asked = line.askAnswered(request, write ? kWriteStatus : kRead,
                                                       write ? Line::answer(kDevice, 11, Line::kDamaged) : kDamagedData);
            EXPECT_EQ(asked.result, COMM_RX_CORRUPT);
            EXPECT_TRUE(asked.answer().isEmpty());
            EXPECT_LE(asked.turnMs, ExchangeLine::kQuietMs) << "held by nothing";
            EXPECT_LE(asked.tookMs - asked.turnMs, 6) << "it ends the wait";
        }
        for (const QByteArray &request : {kReadC, kSync}) {
            const bool write = request == kSync;
            const Line::Asked next = line.askAnswered(request, write ? kWriteStatus : kRead, write ? kWritten : kData);
            EXPECT_EQ(next.result, COMM_OK);
            EXPECT_EQ(next.answer(), write ? kWritten : kData);
            EXPECT_LE(next.turnMs, ExchangeLine::kQuietMs) << "held by nothing";
            EXPECT_LE(next.tookMs - next.turnMs, 6) << "in doubt of nothing";
        }
        const qint64 start = g_now;
        line.awaitOwedAnswers();
        EXPECT_EQ(g_now, start) << "nothing owed at the end";
    }
}

// A damaged packet that cannot be the awaited answer (its header names
// another device, or a size the request takes in no form) ends no wait: the
// request takes its own answer after it. In a row, one that names a later
// entry's device is that entry's answer, damaged: it fails that entry, which
// then owes nothing, and the entry awaited meanwhile misses only its own.
TEST(Damaged, APacketThatCannotBeTheAwaitedAnswerIsPassedOver)
{
    const struct
    {
        const char *name;
        QByteArray damaged;
    } cases[] = {
        {"another device's", Line::answer(kOther, 15, Line::kDamaged)},
        {"its own device's of a size it does not await", Line::answer(kDevice, 14, Line::kDamaged)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
        line.line.answerNext(5, c.damaged);
        line.line.answerNext(6, kData);
        const Line::Asked read = line.ask(kReadA, {kRead});
        EXPECT_EQ(read.result, COMM_OK);
        EXPECT_EQ(read.answer(), kData);
    }
    // A poll of servos 1 and 3: servo 1's answer lost, servo 3's damaged.
    Line line;
    line.line.answerNext(5, kAnswer1);
    line.line.answerNext(6, kAnswer3);
    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled3}).result, COMM_OK);
    line.line.answerNext(6, Line::answer(3, 15, Line::kDamaged));
    const Line::Asked poll = line.ask(kPoll, {kPolled1, kPolled3});
    EXPECT_EQ(poll.answers.at(0).result, COMM_RX_TIMEOUT);
    EXPECT_EQ(poll.answers.at(1).result, COMM_RX_CORRUPT);
    const Awaited otherRead1{1, kReadData, kShortRefusal, Line::kWindow};
    const Awaited otherRead3{3, kReadData, kShortRefusal, Line::kWindow};
    EXPECT_EQ(line.askAnswered(kReadB, otherRead3, kAnswer3).turnMs, 0) << "servo 3 owes nothing";
    EXPECT_GE(line.askAnswered(kReadB, otherRead1, kAnswer1).turnMs, kSpan - 10) << "servo 1 owes its answer";
}

// An answer whose first bytes came and then nothing more for the rest of its
// window came damaged: the request fails, its device owes nothing for it and
// did not miss it, and the bytes go before the next request. After a miss, or
// three in a row, the next requests take their answers at once.
TEST(Damaged, AnAnswerCutShortCameDamaged)
{
    const QByteArray cut = kData.left(2);
    const struct
    {
        const char *name;
        bool missFirst;
        QList<QByteArray> cutShort; // requests whose answers come cut short, in a row
    } cases[] = {
        {"a miss, then an answer cut short", true, {kReadB}},
        {"three cut short in a row", false, {kReadA, kReadB, kReadC}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
        if (c.missFirst) {
            ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
            g_now += kSpan;
        }
        for (const QByteArray &request : c.cutShort) {
            const Line::Asked asked = line.askAnswered(request, kRead, cut);
            EXPECT_EQ(asked.result, COMM_RX_CORRUPT);
            EXPECT_TRUE(asked.answer().isEmpty());
        }
        for (const QByteArray &request : {QByteArray("read D"), QByteArray("read E")}) {
            const Line::Asked next = line.askAnswered(request, kRead, kData);
            EXPECT_EQ(next.result, COMM_OK);
            EXPECT_EQ(next.answer(), kData);
            EXPECT_LE(next.turnMs, ExchangeLine::kQuietMs) << "held by nothing";
        }
    }
}

// An answer begun whose bytes stopped coming 3 ms or more before its
// window's end came cut short: damaged, nothing owed. One still coming then
// may yet be whole, and one begun by another device is not the awaited
// answer: both are a miss, owed.
TEST(Damaged, AnAnswerBegunIsCutShortOnlyWhenItStoppedBeforeTheWindowsEndAndNamesItsDevice)
{
    const struct
    {
        const char *name;
        qint64 lastBytesAt; // ms after the request left (its window is 40 ms)
        int device;
        int result;
    } cases[] = {
        {"stopped 10 ms before the end", Line::kWindow - 10, kDevice, COMM_RX_CORRUPT},
        {"stopped 4 ms before the end", Line::kWindow - 4, kDevice, COMM_RX_CORRUPT},
        {"still coming 1 ms before the end", Line::kWindow - 1, kDevice, COMM_RX_TIMEOUT},
        {"another device's, 10 ms before the end", Line::kWindow - 10, kOther, COMM_RX_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
        const QByteArray begun = Line::answer(c.device, 15, Line::kSuccess).left(2);
        const Line::Asked asked = line.askAnswered(kReadA, kRead, begun, c.lastBytesAt);
        EXPECT_EQ(asked.result, c.result);
        EXPECT_TRUE(asked.answer().isEmpty());
        EXPECT_EQ(line.loop.owing(kDevice, {15, Line::kSuccess}),
                  c.result == COMM_RX_CORRUPT ? ExchangeLine::Owing::Nothing : ExchangeLine::Owing::Due);
    }
}

// A damaged packet of another device says nothing of what that device owes:
// its header may be what was damaged. Passed over in a request's window, or
// arriving between requests, it discharges nothing.
TEST(Damaged, AnotherDevicesDamagedPacketDischargesNothingItOwes)
{
    for (const bool inAWindow : {true, false}) {
        SCOPED_TRACE(inAWindow ? "in another request's window" : "between requests");
        Line line;
        ASSERT_EQ(line.ask("read of 2", {kReadOfOther}).result, COMM_RX_TIMEOUT);
        const QByteArray damaged2 = Line::answer(kOther, 15, Line::kDamaged);
        if (inAWindow) {
            line.line.answerNext(2, damaged2);
            ASSERT_EQ(line.askAnswered(kReadA, kRead, kData, 5).answer(), kData);
        } else {
            line.line.arriveAt(g_now + 1, damaged2);
            g_now += 5;
            ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).answer(), kData);
        }
        EXPECT_EQ(line.loop.owing(kOther, {15, Line::kSuccess}), ExchangeLine::Owing::Due);
    }
}

// Where a take in doubt reads on to the end of its window, it finds its own
// answer however late in the window it comes behind the owed one: in a row
// whose device owes an answer that may still come; after a refusal (which
// would fail the request whoever's it is); after an answer that came far
// later than this link's answers come. The device answered in 5 ms before.
TEST(Doubt, WhereATakeReadsOnToTheWindowsEndItFindsItsOwnAnswerBehind)
{
    const QByteArray own = Line::answer(kDevice, 15, Line::kRefusal); // told apart by the test only
    const struct
    {
        const char *name;
        QByteArray missed; // its answer lost, after one answered
        Awaited missedAwaited;
        QList<std::pair<qint64, QByteArray>> replies; // to the request, ms after it left
        QByteArray taken;
    } cases[] = {
        {"a refusal as answers come, its own data 20 ms later", kPing, kPingAnswer, {{5, kRefused}, {25, kData}},
         kData},
        {"an answer far later than answers come, its own at the window's end", kReadA, kRead,
         {{25, kData}, {38, own}}, own},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        answerThenMiss(line, c.missed, c.missedAwaited);
        g_now += kSpan;
        // The first take past the hold reads on to the window's end whatever
        // it is; this is the next.
        const QByteArray first = c.missed == kPing ? kRefused : kData;
        ASSERT_EQ(line.askAnswered(kReadB, kRead, first).answer(), first);
        for (const auto &[after, bytes] : c.replies)
            line.line.answerNext(after, bytes);
        const Line::Asked asked = line.ask(kReadC, {kRead});
        EXPECT_EQ(asked.result, COMM_OK);
        EXPECT_EQ(asked.answer(), c.taken);
    }
    // A poll whose servo 3 owes an answer that may still come: the owed one
    // as answers come, its own 20 ms behind it.
    const QByteArray own3 = Line::answer(3, 15, Line::kRefusal);
    Line line;
    const Line::Asked poll = pollAfterServo3Missed(line, {{6, kAnswer3}, {26, own3}});
    EXPECT_EQ(poll.answers.at(1).result, COMM_OK);
    EXPECT_EQ(poll.answers.at(1).packet, own3);
}

// Before any answer time was measured on the link (the first answer after an
// open lost) nothing says how its answers come: an answer inside its window,
// however late in it, is the request's own, unless another request's answer
// of its form may still come.
TEST(Doubt, BeforeAnyAnswerWasMeasuredAnAnswerInItsWindowIsItsOwn)
{
    for (const qint64 after : {qint64(5), Line::kWindow / 2 + 5, Line::kWindow - 2}) {
        SCOPED_TRACE(after);
        Line line;
        ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
        // The next read of its form waits out the lost one's hold.
        const Line::Asked read = line.askAnswered(kReadB, kRead, kData, after);
        EXPECT_EQ(read.turnMs, kSpan);
        EXPECT_EQ(read.result, COMM_OK);
        EXPECT_EQ(read.answer(), kData);
    }
}

// How long a repeat of a single read (a graph's poll) reads on after its
// device missed it twice: as long as the link's answers take. Its late
// answers answer the same question; its device is not behind for it.
TEST(Doubt, APollThatMissedTwiceReadsOnAsLongAsAnswersTake)
{
    Line line;
    ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).result, COMM_OK); // answers take 5 ms
    ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
    ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
    const Line::Asked poll = line.askAnswered(kReadA, kRead, kData);
    EXPECT_EQ(poll.result, COMM_OK);
    EXPECT_LE(poll.tookMs, 2 * 5 + 2);
}

// A request that must be sure of its own answer (noRepeat), sent again after
// its answer was lost: an answer alone far later than this link's answers
// come may be the lost one, and is not taken.
TEST(Doubt, ARequestSureOfItsOwnAnswerTakesNoLateOneOfItsEarlierSend)
{
    Line line;
    ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).result, COMM_OK); // answers take 5 ms
    ASSERT_EQ(line.ask(kReadA, {kRead}, true).result, COMM_RX_TIMEOUT);
    g_now += kSpan;
    const Line::Asked again = line.askAnswered(kReadA, kRead, kData, 30, true);
    EXPECT_EQ(again.result, COMM_RX_TIMEOUT);
    EXPECT_TRUE(again.answer().isEmpty());
}

// A line whose device answered (in 5 ms) and then missed two reads, each
// remembered past its hold, and whose first take after those holds is over:
// a take of the reads' form is in doubt of two answers and reads on as long
// as the link's answers take.
void owingTwoPastTheirHolds(Line &line)
{
    answerThenMiss(line, kReadA, kRead);
    g_now += kSpan;
    ASSERT_EQ(line.askAnswered(kReadB, kRead, kData).result, COMM_OK);
    ASSERT_EQ(line.ask(kReadC, {kRead}).result, COMM_RX_TIMEOUT);
    g_now += kSpan;
    ASSERT_EQ(line.askAnswered(kReadB, kRead, kData).result, COMM_OK);
}

// What follows a take in doubt of two owed answers: each answer that comes
// lets the take read on as long again, so a third answer, as close behind
// the second as the second was behind the first, is its own; a damaged
// answer after it may have been its own, and the request fails.
TEST(Doubt, EachFurtherAnswerExtendsTheReadOnAndADamagedOneLeavesItUnknown)
{
    const QByteArray first = Line::answer(kDevice, 15, Line::kSuccess);
    const QByteArray own = Line::answer(kDevice, 15, Line::kRefusal); // told apart by the test only
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> replies; // ms after the request
        int result;
        QByteArray taken;
    } cases[] = {
        {"three, each behind the last", {{5, first}, {9, first}, {16, own}}, COMM_OK, own},
        {"one, then a damaged one", {{5, first}, {6, kDamagedData}}, COMM_RX_CORRUPT, {}},
        {"two, then a damaged one", {{5, first}, {6, first}, {7, kDamagedData}}, COMM_RX_CORRUPT, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        owingTwoPastTheirHolds(line);
        for (const auto &[after, bytes] : c.replies)
            line.line.answerNext(after, bytes);
        const Line::Asked asked = line.ask(kReadA, {kRead}, true);
        EXPECT_EQ(asked.result, c.result);
        EXPECT_EQ(asked.answer(), c.taken);
    }
}

// A very late answer (past two late spans, its entry still remembered) that
// comes in a later write's window before that write's refusal never makes the
// refusal a success.
TEST(Doubt, AVeryLateSuccessNeverMakesARefusalASuccess)
{
    for (const qint64 after : {2 * kSpan, 3 * kSpan})
    {
        SCOPED_TRACE(after);
        Line line;
        answerThenMiss(line, kSync, kWriteStatus);
        g_now += after;
        line.line.answerNext(5, kWritten); // the first write's status, very late
        line.line.answerNext(6, kRefused); // this write's own
        const Line::Asked w = line.ask(kWrite, {kWriteStatus});
        EXPECT_EQ(w.result, COMM_OK);
        EXPECT_EQ(w.answer(), kRefused);
    }
}

// How long a take in doubt reads on: the first after the missed answer's hold
// ran out to the end of its window (where that answer is likeliest to land,
// its own behind it), later ones as long as this link's answers take; never
// the whole of a long window, and never past the window.
TEST(Doubt, ReadingOnLastsAsLongAsTheLinksAnswersTake)
{
    const Awaited longRead{kDevice, kReadData, kShortRefusal, 1000};
    const struct
    {
        const char *name;
        qint64 answersTake; // ms of the clean answers before the miss; -1: none
        Awaited awaited;
        qint64 atMost;      // ms from the request to the end of a later exchange
        qint64 atLeast;
        qint64 heldUpOnce = 0; // ms of one more clean answer, held up (0: none)
    } cases[] = {
        {"answers of 5 ms: about two of them", 5, longRead, 5 + 2 * 5 + 3, 10},
        {"answers of 200 ms on a slow link", 200, longRead, 200 + 2 * 200 + 3, 400},
        {"no answer measured: the window", -1, longRead, 1000 + 3, 1000},
        {"never past the window", 200, kRead, Line::kWindow + 3, 0},
        {"one answer held up once sets nothing", 5, longRead, 5 + 2 * 5 + 3, 10, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        if (c.answersTake >= 0) {
            const Awaited slowWrite{kDevice, kStatus, {}, 1000};
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(line.askAnswered(kWrite, slowWrite, kWritten, c.answersTake).result, COMM_OK);
            if (c.heldUpOnce > 0) {
                ASSERT_EQ(line.askAnswered(kWrite, slowWrite, kWritten, c.heldUpOnce).result, COMM_OK);
            }
        }
        ASSERT_EQ(line.ask(kReadA, {c.awaited}).result, COMM_RX_TIMEOUT);
        g_now += 2 * ExchangeLine::kMaxLateMs;
        const qint64 answerAfter = qMin<qint64>(qMax<qint64>(c.answersTake, 5), c.awaited.windowMs - 5);
        const Line::Asked first = line.askAnswered(kReadB, c.awaited, kData, answerAfter);
        EXPECT_EQ(first.result, COMM_OK);
        EXPECT_GE(first.tookMs, c.awaited.windowMs);
        EXPECT_LE(first.tookMs, c.awaited.windowMs + 3);
        const Line::Asked later = line.askAnswered(kReadC, c.awaited, kData, answerAfter);
        EXPECT_EQ(later.result, COMM_OK);
        EXPECT_LE(later.tookMs, c.atMost);
        EXPECT_GE(later.tookMs, c.atLeast);
    }
}

// A device that missed a ping and then a read is taken as gone silent once
// the ping's late span is over, so the next read of the read's form goes
// before the read's own late span is: the ping's late answer and then the
// read's land in its window, the read's while it may still come. Whether the program saw it come or found
// it after being stopped across the end of that late span (a loaded
// machine's scheduler), before or after any answer time was measured, on a
// link of its own or a shared one, it is never taken as the next read's:
// what may still come is judged as at the earliest moment the answer can
// have come, and an answer in doubt whose moment a stall hides is not shown
// to have come where this link's answers come.
TEST(SlowToLook, AnAnswerThatCameWhileAnOwedOneMayStillComeIsNeverTakenHoweverLateTheProgramLooks)
{
    const QByteArray lateA = Line::answer(kDevice, 15, Line::kSuccess | Line::kTestTag);
    for (const bool measured : {true, false}) {
        for (const bool shared : {false, true}) {
            for (const bool stopped : {true, false}) {
                SCOPED_TRACE(std::string(measured ? "answer times measured" : "no answer time measured")
                             + (shared ? ", shared link" : ", a link of its own")
                             + (stopped ? ", stopped across the end of the late span" : ", looking on"));
                Line line;
                line.loop.setShared(shared);
                if (measured) {
                    ASSERT_EQ(line.askAnswered(kWrite, kWriteStatus, kWritten).result, COMM_OK);
                }
                ASSERT_EQ(line.ask(kPing, {kPingAnswer}).result, COMM_RX_TIMEOUT);
                ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
                const qint64 lateSpanEnds = g_now + kSpan;
                // The ping's late answer first (its device answers again),
                // then the read's.
                line.line.answerNext(2, kIdentity);
                line.line.answerNext(3, lateA);
                if (stopped)
                    line.line.stopAfterNextWrite(1, lateSpanEnds + 10);
                const Line::Asked b = line.ask(kReadB, {kRead});
                g_stopAt = -1;
                ASSERT_LT(line.line.writtenAt + 3, lateSpanEnds) << "the late answer lands inside its late span";
                EXPECT_NE(b.result, COMM_OK);
                EXPECT_TRUE(b.answer().isEmpty());
            }
        }
    }
}

// The program stopped for a while just after it looked at the link and
// found nothing: the answer came in time, while it was stopped. It is taken,
// and judged by when it came, not by when the program woke: no time-out.
// When it came is known only to lie after the last empty look, so an answer
// in doubt of an earlier one (its device owes one, remembered past its hold)
// cannot be shown to have come where this link's answers come: the request
// fails rather than take it.
TEST(SlowToLook, AnAnswerThatCameInTimeIsTakenWhenNothingElseCanItBe)
{
    const struct
    {
        const char *name;
        bool inDoubt;   // the device owes an earlier answer, remembered past its hold
        qint64 stopFor; // ms, from 2 ms after the request left
        int result;
    } cases[] = {
        {"woken within the window", false, 30, COMM_OK},
        {"woken past the deadline", false, 60, COMM_OK},
        {"in doubt, woken within the window", true, 30, COMM_RX_TIMEOUT},
        {"in doubt, woken past the deadline", true, 60, COMM_RX_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        if (c.inDoubt) {
            answerThenMiss(line, kReadA, kRead); // its answers take 5 ms
            g_now += kSpan;
            // The first take after the hold reads on to its window's end.
            ASSERT_EQ(line.askAnswered(kReadB, kRead, kData).result, COMM_OK);
        }
        line.line.answerNext(5, kData);
        stopProgram(2, c.stopFor);
        const Line::Asked asked = line.ask(kReadC, {kRead});
        EXPECT_EQ(asked.result, c.result);
        EXPECT_EQ(asked.answer(), c.result == COMM_OK ? kData : QByteArray());
        EXPECT_GE(asked.tookMs, 2 + c.stopFor);
        // A request of a form its device owes nothing in goes at once and
        // takes its answer.
        const Line::Asked next = line.askAnswered("read wide", kWideRead, kWideData);
        EXPECT_EQ(next.turnMs, 0);
        EXPECT_EQ(next.answer(), kWideData);
    }
}

// A row of three servos polled on, the first having missed the poll before
// (its answer lost, and may still come): the program stopped at any point of
// the next poll (a SIGSTOP, a loaded machine), every answer that came in its
// window is taken when the first servo is asked in a form it owes nothing in.
// Asked in the owed form, the first servo's answer may be the owed one and
// its cell fails; the others keep theirs.
TEST(SlowToLook, EveryAnswerOfARowThatCameInItsWindowIsTaken)
{
    const Awaited polled1Wide{1, {16, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
    const QByteArray answer1Wide = Line::answer(1, 16, Line::kSuccess);
    for (const bool wide : {true, false}) {
        for (const qint64 at : {0, 1, 3, 10, 39}) {
            for (const qint64 stopFor : {30, 60}) {
                SCOPED_TRACE(std::to_string(stopFor) + " ms from " + std::to_string(at) + " ms"
                             + (wide ? ", servo 1 asked wider" : ", servo 1 asked as before"));
                Line line;
                for (int k = 0; k < 3; ++k) {
                    line.line.answerNext(1, kAnswer1);
                    line.line.answerNext(2, kAnswer2);
                    line.line.answerNext(3, kAnswer3);
                    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled2, kPolled3}).result, COMM_OK);
                }
                line.line.answerNext(2, kAnswer2);
                line.line.answerNext(3, kAnswer3);
                ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled2, kPolled3}).answers.at(0).result, COMM_RX_TIMEOUT);
                line.line.answerNext(1, wide ? answer1Wide : kAnswer1);
                line.line.answerNext(2, kAnswer2);
                line.line.answerNext(3, kAnswer3);
                stopProgram(at, stopFor);
                const Line::Asked poll = line.ask("poll wide", {wide ? polled1Wide : kPolled1, kPolled2, kPolled3});
                g_stopAt = -1;
                EXPECT_EQ(poll.answers.at(0).packet, wide ? answer1Wide : QByteArray());
                EXPECT_EQ(poll.answers.at(1).packet, kAnswer2);
                EXPECT_EQ(poll.answers.at(2).packet, kAnswer3);
            }
        }
    }
}

TEST(QuietLine, ARequestWaitsUntilBytesNobodyTookHaveStopped)
{
    // After a hold: bytes arrive to its very end, and go on for 20 ms.
    {
        Line line;
        answerThenMiss(line, kReadA, kRead);
        for (qint64 t = kSpan - 10; t < kSpan + 20; t += 2)
            line.line.arriveAt(g_now + t, "\x09");
        const qint64 lastByte = kSpan + 18;
        const qint64 turn = line.ask(kReadB, {kRead}).turnMs;
        EXPECT_GE(turn, lastByte + ExchangeLine::kQuietMs);
        EXPECT_LE(turn, lastByte + ExchangeLine::kQuietMs + 3);
    }
    // Without a hold: a stray answer that arrived a moment ago may be
    // followed by more; the answers a request took leave nothing to wait for.
    {
        Line line;
        ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).result, COMM_OK);
        EXPECT_EQ(line.ask(kSync, {}).turnMs, 0);
        line.line.arriveAt(g_now, kOtherData);
        line.line.arriveAt(g_now + 2, kOtherData);
        const qint64 turn = line.ask(kSync, {}).turnMs;
        EXPECT_GE(turn, 2 + ExchangeLine::kQuietMs);
        EXPECT_LE(turn, 2 + ExchangeLine::kQuietMs + 3);
    }
}

TEST(QuietLine, ALineThatNeverGoesQuietHoldsARequestNoLongerThanItsBound)
{
    const struct
    {
        const char *name;
        bool held; // an owed answer holds the request first
        qint64 from; // when the line may go, ms from the call: the hold's end
    } cases[] = {
        {"after a hold", true, kSpan},
        {"with nothing owed", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        if (c.held)
            answerThenMiss(line, kReadA, kRead);
        for (qint64 t = 0; t < 3 * ExchangeLine::kFloodHoldMs + 2 * kSpan; t += 2)
            line.line.arriveAt(g_now + t, "\x09");
        const qint64 turn = line.ask(kReadB, {kRead}).turnMs;
        EXPECT_GE(turn, c.from);
        EXPECT_LE(turn, c.from + ExchangeLine::kFloodHoldMs + ExchangeLine::kQuietMs + 10);
    }
}

// Answers of several devices to one request (a bulk read): each awaited in
// turn, those of later ones kept for their turn, one kept that a later answer
// of an earlier one follows came before this request.
TEST(ManyAnswers, EachInItsTurnAndEachMissCostsItsOwnWindow)
{
    const QByteArray old3 = Line::answer(3, 15, Line::kRefusal); // an earlier request's, by its kinds
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> replies;
        QList<int> results;
        QList<QByteArray> taken;
        qint64 atMost;
    } cases[] = {
        {"all in turn", {{5, kAnswer1}, {6, kAnswer2}, {7, kAnswer3}}, {COMM_OK, COMM_OK, COMM_OK}, {kAnswer1, kAnswer2, kAnswer3}, 10},
        {"the first silent", {{5, kAnswer2}, {6, kAnswer3}}, {COMM_RX_TIMEOUT, COMM_OK, COMM_OK}, {{}, kAnswer2, kAnswer3},
         Line::kWindow + 5},
        {"the middle silent", {{5, kAnswer1}, {6, kAnswer3}}, {COMM_OK, COMM_RX_TIMEOUT, COMM_OK}, {kAnswer1, {}, kAnswer3},
         Line::kWindow + 10},
        {"an earlier request's answer kept, then its own", {{4, old3}, {5, kAnswer1}, {6, kAnswer2}, {7, kAnswer3}},
         {COMM_OK, COMM_OK, COMM_OK}, {kAnswer1, kAnswer2, kAnswer3}, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        for (const auto &[after, bytes] : c.replies)
            line.line.answerNext(after, bytes);
        const Line::Asked asked = line.ask("bulk", {kPolled1, kPolled2, kPolled3});
        ASSERT_EQ(asked.answers.size(), 3);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(asked.answers.at(k).result, c.results.at(k)) << k;
            EXPECT_EQ(asked.answers.at(k).packet, c.taken.at(k)) << k;
        }
        EXPECT_LE(asked.tookMs, c.atMost);
    }
}

// A repeated read (a poll) after one of its device's answers came late: the
// late one and the poll's own both come within its read-on; the row takes the
// poll's own, never the earlier read's.
TEST(ManyAnswers, APollTakesItsOwnAnswerNotAnEarlierPollsLateOne)
{
    const QByteArray late3 = Line::answer(3, 15, Line::kRefusal); // the earlier poll's, by its kinds
    Line line;
    const Line::Asked poll = pollAfterServo3Missed(line, {{6, late3}, {7, kAnswer3}});
    EXPECT_EQ(poll.answers.at(0).packet, kAnswer1);
    EXPECT_EQ(poll.answers.at(1).packet, kAnswer3);
}

// The devices of a row answer in its order: an answer of a later entry that
// came before an earlier entry's own is an earlier poll's, however it is
// timed. A poll whose answers all came late, in the next poll's window
// (queued, before that poll's own), where servo 3's own is lost: servo 3's
// cell takes nothing.
TEST(ManyAnswers, ALaterEntrysAnswerBeforeAnEarlierOnesOwnIsAnEarlierPolls)
{
    // The late poll's answers, told apart by their kinds.
    const QByteArray old1 = Line::answer(1, 15, Line::kRefusal);
    const QByteArray old2 = Line::answer(2, 15, Line::kRefusal);
    const QByteArray old3 = Line::answer(3, 15, Line::kRefusal);
    Line line;
    line.line.answerNext(1, kAnswer1);
    line.line.answerNext(2, kAnswer2);
    line.line.answerNext(3, kAnswer3);
    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled2, kPolled3}).result, COMM_OK);
    ASSERT_EQ(line.ask(kPoll, {kPolled1, kPolled2, kPolled3}).answers.at(0).result, COMM_RX_TIMEOUT);
    // In the second entry's window: the late poll's kPolled3, then this kPolled1's
    // first kPolled2.
    for (const QByteArray &late : {old1, old2, old3})
        line.line.answerNext(Line::kWindow + 10, late);
    line.line.answerNext(Line::kWindow + 11, kAnswer1);
    line.line.answerNext(Line::kWindow + 11, kAnswer2);
    const Line::Asked poll = line.ask(kPoll, {kPolled1, kPolled2, kPolled3});
    EXPECT_EQ(poll.answers.at(1).packet, kAnswer2);
    EXPECT_NE(poll.answers.at(2).result, COMM_OK);
    EXPECT_TRUE(poll.answers.at(2).packet.isEmpty());
}

// The poll of servos 1 to 3, answered with `replies` (ms after it left, bytes).
Line::Asked pollOfThree(Line &line, const QList<std::pair<qint64, QByteArray>> &replies)
{
    for (const auto &[after, bytes] : replies)
        line.line.answerNext(after, bytes);
    return line.ask(kPoll, {kPolled1, kPolled2, kPolled3});
}

// A poll of three servos where servo 2 missed twice, each time answering
// again in the next poll (in doubt of the answer it missed, and not taken):
// the answers it owes may still come, and any of its answers is in doubt.
void pollAfterServo2MissedTwice(Line &line)
{
    const QList<QByteArray> all{kAnswer1, kAnswer2, kAnswer3};
    const QList<Awaited> row{kPolled1, kPolled2, kPolled3};
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 3; ++k)
            line.line.answerNext(k + 1, all.at(k));
        const Line::Asked answered = line.ask(kPoll, row);
        ASSERT_EQ(answered.answers.at(0).result, COMM_OK);
        ASSERT_EQ(answered.answers.at(1).result, round == 0 ? COMM_OK : COMM_RX_TIMEOUT);
        ASSERT_EQ(answered.answers.at(2).result, COMM_OK);
        if (round == 2)
            break;
        line.line.answerNext(1, kAnswer1);
        line.line.answerNext(3, kAnswer3);
        ASSERT_EQ(line.ask(kPoll, row).answers.at(1).result, COMM_RX_TIMEOUT);
    }
}

// A servo that owes answers in the form a poll asks it for (servo 2 missed
// twice, each time answering again in the next poll), polled in that form:
// whatever shape its answers take in the poll (its own at once, its late one
// behind a later servo's, a later servo's late one ahead of it, two of them
// while servo 1 was awaited), one answer of servo 2 may be an earlier poll's,
// and its cell fails, never showing the earlier poll's value; two answers
// settle it only as the later of more than it owes. Every other servo keeps
// the answer it gave this poll: what a later servo sent before an answer
// taken as an earlier entry's own was an earlier poll's, and an answer of
// servo 2 behind a later servo's certain answer to this poll is not its own.
TEST(ManyAnswers, AServoInDoubtFailsOnlyItsOwnCell)
{
    // Earlier polls' answers, told apart by the test only.
    const QByteArray late2 = Line::answer(2, 15, Line::kRefusal);
    const QByteArray late3 = Line::answer(3, 15, Line::kRefusal);
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> replies;
        int first; // servo 1's result
    } cases[] = {
        {"its own alone, at once", {{1, kAnswer1}, {2, kAnswer2}, {3, kAnswer3}}, COMM_OK},
        {"its own, then its late one behind servo 3's", {{1, kAnswer1}, {2, kAnswer2}, {3, kAnswer3}, {4, late2}},
         COMM_OK},
        {"both while servo 1 was awaited", {{1, kAnswer2}, {2, late2}, {3, kAnswer3}}, COMM_RX_TIMEOUT},
        {"its own lost, its late one behind servo 3's", {{1, kAnswer1}, {2, kAnswer3}, {8, late2}}, COMM_OK},
        {"servo 3's late one ahead of servo 2's own", {{1, kAnswer1}, {2, late3}, {2, kAnswer2}, {3, kAnswer3}},
         COMM_OK},
        {"the whole row late together", {{25, kAnswer1}, {25, kAnswer2}, {25, kAnswer3}}, COMM_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        pollAfterServo2MissedTwice(line);
        const Line::Asked poll = pollOfThree(line, c.replies);
        ASSERT_EQ(poll.answers.size(), 3);
        EXPECT_EQ(poll.answers.at(0).result, c.first);
        EXPECT_NE(poll.answers.at(1).result, COMM_OK);
        EXPECT_TRUE(poll.answers.at(1).packet.isEmpty());
        EXPECT_EQ(poll.answers.at(2).result, COMM_OK);
        EXPECT_EQ(poll.answers.at(2).packet, kAnswer3);
    }
}

// Polls of three servos where servo 1 and then servo 3 missed once (their
// answers may still come), on a link whose answers take 1 ms.
void pollAfterServos1And3Missed(Line &line)
{
    const QList<Awaited> row{kPolled1, kPolled2, kPolled3};
    line.line.answerNext(1, kAnswer2);
    ASSERT_EQ(line.ask("read 2", {kPolled2}).result, COMM_OK);
    line.line.answerNext(1, kAnswer2);
    line.line.answerNext(2, kAnswer3);
    ASSERT_EQ(line.ask(kPoll, row).answers.at(0).result, COMM_RX_TIMEOUT);
    line.line.answerNext(2, kAnswer2);
    ASSERT_EQ(line.ask(kPoll, row).answers.at(2).result, COMM_RX_TIMEOUT);
}

// Servos 1 and 3 owe an answer each; a poll asks them in forms they owe
// nothing in (one byte wider), so each answer is told from the late ones by
// its size: every shape a late row or a loaded machine gives the poll (the
// row late together, a late one ahead of the row, behind it, between its
// answers, two late rows' answers in one poll) gives each servo its own
// answer, and the late ones nobody's. Asked in the owed forms, the same
// shapes fail servos 1 and 3 rather than guess.
TEST(ManyAnswers, ARowAskedInFormsItsServosOweNothingInTakesItsOwnWhereverTheLateOnesLand)
{
    const Awaited polled1Wide{1, {16, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
    const QByteArray answer1Wide = Line::answer(1, 16, Line::kSuccess);
    // The late ones: successes of the owed form, told apart by the test only.
    const QByteArray late1 = Line::answer(1, 15, Line::kSuccess | Line::kTestTag);
    const QByteArray late3 = Line::answer(3, 15, Line::kSuccess | Line::kTestTag);
    const struct
    {
        const char *name;
        // The replies, with each asked servo's own in the wider form.
        QList<std::pair<qint64, QByteArray>> replies;
    } cases[] = {
        {"the row at once", {{1, answer1Wide}, {1, kAnswer2}, {1, kAnswer3Wide}}},
        {"the row late together", {{25, answer1Wide}, {25, kAnswer2}, {25, kAnswer3Wide}}},
        {"servo 3's late one ahead of the row", {{2, late3}, {5, answer1Wide}, {5, kAnswer2}, {5, kAnswer3Wide}}},
        {"servo 1's late one ahead of the row", {{2, late1}, {5, answer1Wide}, {5, kAnswer2}, {5, kAnswer3Wide}}},
        {"servo 1's late one behind the row", {{1, answer1Wide}, {2, kAnswer2}, {2, kAnswer3Wide}, {25, late1}}},
        {"a late row's burst in the middle",
         {{1, answer1Wide}, {10, late1}, {10, late3}, {11, kAnswer2}, {12, kAnswer3Wide}}},
        {"both late ones, then the row late", {{20, late1}, {20, late3}, {30, answer1Wide}, {30, kAnswer2},
                                               {30, kAnswer3Wide}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(wide ? "asked wider" : "asked in the owed forms");
            Line line;
            pollAfterServos1And3Missed(line);
            for (const auto &[after, bytes] : c.replies) {
                if (wide)
                    line.line.answerNext(after, bytes);
                else if (bytes == answer1Wide)
                    line.line.answerNext(after, kAnswer1);
                else if (bytes == kAnswer3Wide)
                    line.line.answerNext(after, kAnswer3);
                else
                    line.line.answerNext(after, bytes);
            }
            const Line::Asked poll = line.ask(wide ? "poll wide" : "poll",
                                              {wide ? polled1Wide : kPolled1, kPolled2, wide ? kPolled3Wide : kPolled3});
            ASSERT_EQ(poll.answers.size(), 3);
            EXPECT_EQ(poll.answers.at(1).packet, kAnswer2);
            if (wide) {
                EXPECT_EQ(poll.answers.at(0).packet, answer1Wide);
                EXPECT_EQ(poll.answers.at(2).packet, kAnswer3Wide);
            } else {
                // Never another poll's value: an answer alone is not taken,
                // the later of two (more than owed) is.
                for (const int k : {0, 2}) {
                    const QByteArray &own = k == 0 ? kAnswer1 : kAnswer3;
                    EXPECT_TRUE(poll.answers.at(k).packet.isEmpty() || poll.answers.at(k).packet == own) << k;
                }
            }
        }
    }
}

// An answer that came is never owed: a row's entry whose answer came past its
// window, while a later entry was awaited, owes nothing once it came, and
// the next read of its device goes at once.
TEST(ManyAnswers, AnAnswerThatCameWhileALaterEntryWasAwaitedIsNotOwed)
{
    Line line;
    line.line.answerNext(Line::kWindow + 5, kAnswer1);
    line.line.answerNext(Line::kWindow + 20, kAnswer2);
    const Line::Asked bulk = line.ask("bulk", {kPolled1, kPolled2});
    EXPECT_EQ(bulk.answers.at(0).result, COMM_RX_TIMEOUT);
    EXPECT_EQ(bulk.answers.at(1).packet, kAnswer2);
    EXPECT_EQ(line.askAnswered(kReadB, kPolled1, kAnswer1).turnMs, 0);
}

// How long this link's answers take is measured only from answers seen to
// come in their own turn: not from one kept for a later entry of a row while
// an earlier entry was awaited (it came before its turn began), nor from one
// the program found late (when it came is not known). Measured short, a take
// in doubt would read on too briefly and miss its own answer, 3 ms behind an
// owed one, taking the owed one instead.
TEST(AnswerTimes, AreMeasuredOnlyFromAnswersSeenToComeInTheirOwnTurn)
{
    const Awaited silent{9, kReadData, kShortRefusal, Line::kWindow};
    const struct
    {
        const char *name;
        bool rows; // else reads the program looked at late
    } cases[] = {
        {"rows whose first servo is silent", true},
        {"reads the program looked at late", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(line.askAnswered(kReadA, kRead, kData).result, COMM_OK); // answers take 5 ms
        for (int k = 0; k < ExchangeLine::kAnswerTimes; ++k) {
            if (c.rows) {
                line.line.answerNext(1, kData);
                ASSERT_EQ(line.ask(kPoll, {silent, kRead}).answers.at(1).packet, kData);
            } else {
                line.line.answerNext(5, kData);
                stopProgram(2, 30);
                ASSERT_EQ(line.ask(kReadA, {kRead}).answer(), kData);
            }
        }
        ASSERT_EQ(line.ask(kReadB, {kRead}).result, COMM_RX_TIMEOUT);
        g_now += kSpan;
        ASSERT_EQ(line.askAnswered(kReadC, kRead, kData).answer(), kData); // the first take past the hold
        const QByteArray own = Line::answer(kDevice, 15, Line::kRefusal); // told apart by the test only
        line.line.answerNext(5, kData); // B's, very late
        line.line.answerNext(8, own);
        const Line::Asked asked = line.ask(kReadA, {kRead});
        EXPECT_EQ(asked.result, COMM_OK);
        EXPECT_EQ(asked.answer(), own);
    }
}

TEST(Listen, EveryAnswerIsHeardUntilTheWaitEnds)
{
    Line line;
    line.line.answerNext(5, kData);
    line.line.answerNext(9, kOtherData);
    QList<QByteArray> heard;
    const qint64 start = g_now;
    EXPECT_EQ(line.listen({"broadcast", {}, 100}, 50,
                          [&](QByteArray &answer) {
                              heard.append(answer);
                              return false;
                          }),
              COMM_RX_TIMEOUT);
    EXPECT_EQ(heard, (QList<QByteArray>{kData, kOtherData}));
    EXPECT_GE(g_now - start, 50);
    EXPECT_LE(g_now - start, 52);
}

TEST(OwedAtTheEnd, TheLineIsReadUntilNothingOwedCanCome)
{
    Line line;
    answerThenMiss(line, kReadA, kRead);
    const qint64 start = g_now;
    line.awaitOwedAnswers();
    EXPECT_GE(g_now - start, kSpan);
    EXPECT_LE(g_now - start, kSpan + 2 * ExchangeLine::kQuietMs + 10);
    // Then nothing is owed: the next request of the device goes at once.
    EXPECT_EQ(line.askAnswered(kReadB, kRead, kData).turnMs, 0);
}

TEST(OwedAtTheEnd, WhatEndsARunAtOnce)
{
    const struct
    {
        const char *name;
        bool heard;      // the device answered on the link before
        qint64 arrives;  // its late answer comes this long after the miss; -1: never
        bool cancelled;  // Ctrl+C at the end of the run
        qint64 waits;    // at most, ms
    } cases[] = {
        {"a silent ID owes nothing", false, -1, false, 0},
        {"a late answer that came discharges it", true, 300, false, 300 + 2 * ExchangeLine::kQuietMs + 10},
        {"a cancelled run", true, -1, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        CancellationToken token;
        line.loop.lendToken(&token);
        if (c.heard)
            answerThenMiss(line, kReadA, kRead);
        else
            ASSERT_EQ(line.ask(kReadA, {kRead}).result, COMM_RX_TIMEOUT);
        if (c.arrives >= 0)
            line.line.arriveAt(g_now + c.arrives, kData);
        token.state = c.cancelled ? 1 : 0;
        const qint64 start = g_now;
        line.awaitOwedAnswers();
        EXPECT_LE(g_now - start, c.waits);
    }
}

// An answer certainly its own leaves nothing owed, however long its window:
// a clear that took its own success costs the end of the run nothing.
TEST(OwedAtTheEnd, ACertainAnswerLeavesNothingOwed)
{
    Line line;
    Awaited clear = kWriteStatus;
    clear.windowMs = 10000;
    ASSERT_EQ(line.askAnswered(kWrite, clear, kWritten).result, COMM_OK);
    const qint64 start = g_now;
    line.awaitOwedAnswers();
    EXPECT_EQ(g_now, start);
}

} // namespace

// On a shared link every client hears every answer, so a refusal or a damaged
// answer in a request's window may be another client's: the take reads on to
// the end of the window for an answer that can only be its own. A success of
// its own form is taken at once, as on a link of its own. A request that took
// nothing certainly its own still owes its answer: the next request of its
// form is in doubt of it (and fails alone), one of another form is not.
TEST(Shared, ATakeThatMayBeAnotherClientsReadsOnForItsOwn)
{
    const QByteArray damagedRefusal = Line::answer(kDevice, 11, Line::kDamaged);
    const struct
    {
        const char *name;
        QList<std::pair<qint64, QByteArray>> replies; // ms after the request
        int result;
        QByteArray taken;
        qint64 tookMs; // from the write
        bool owes;     // its own answer may still come
    } cases[] = {
        {"its own data alone", {{5, kData}}, COMM_OK, kData, 5, false},
        {"a refusal, then its own data", {{5, kRefused}, {8, kData}}, COMM_OK, kData, 8, false},
        {"two refusals, then its own data", {{5, kRefused}, {6, kRefused}, {9, kData}}, COMM_OK, kData, 9, false},
        {"a damaged one, then its own data", {{5, kDamagedData}, {8, kData}}, COMM_OK, kData, 8, false},
        {"a damaged one and a refusal, then its own data", {{5, damagedRefusal}, {6, kRefused}, {9, kData}},
         COMM_OK, kData, 9, false},
        {"its own data, then a refusal", {{5, kData}, {6, kRefused}}, COMM_OK, kData, 5, false},
        {"a refusal alone", {{5, kRefused}}, COMM_OK, kRefused, Line::kWindow, true},
        {"two refusals: whose cannot be told", {{5, kRefused}, {6, kRefused}}, COMM_RX_CORRUPT, {}, Line::kWindow,
         true},
        {"a damaged one alone", {{5, kDamagedData}}, COMM_RX_CORRUPT, {}, Line::kWindow, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.loop.setShared(true);
        for (const auto &[after, bytes] : c.replies)
            line.line.answerNext(after, bytes);
        const Line::Asked asked = line.ask(kReadA, {kRead});
        EXPECT_EQ(asked.result, c.result);
        EXPECT_EQ(asked.answer(), c.taken);
        EXPECT_GE(asked.tookMs - asked.turnMs, c.tookMs);
        EXPECT_LE(asked.tookMs - asked.turnMs, c.tookMs + 1);
        // The next request goes at once, held by nothing; in the same form
        // it is in doubt of the answer still owed, in another it is not.
        const Line::Asked next = line.askAnswered(kReadB, kRead, kData);
        EXPECT_LE(next.turnMs, ExchangeLine::kQuietMs) << "held by nothing";
        EXPECT_EQ(next.result, c.owes ? COMM_RX_TIMEOUT : COMM_OK);
        if (!c.owes) {
            EXPECT_LE(next.tookMs - next.turnMs, 6) << "in doubt of nothing";
        }
        const Line::Asked wide = line.askAnswered("read wide", kWideRead, kWideData);
        EXPECT_LE(wide.turnMs, ExchangeLine::kQuietMs);
        EXPECT_EQ(wide.answer(), kWideData);
        EXPECT_LE(wide.tookMs - wide.turnMs, 6);
    }
}

// An answer owed holds the next request of its form until it comes. On a
// shared link another client's refusal that comes meanwhile is not it.
TEST(Shared, AnotherClientsRefusalIsNotTheAnswerOwed)
{
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "a link of its own");
        Line line;
        line.loop.setShared(shared);
        answerThenMiss(line, kReadA, kRead);
        line.line.arriveAt(g_now + 700, kRefused);
        const Line::Asked b = line.askAnswered(kReadB, kRead, kData);
        EXPECT_EQ(b.result, COMM_OK);
        if (shared) {
            EXPECT_GE(b.turnMs, kSpan);
        } else {
            EXPECT_GE(b.turnMs, 700);
            EXPECT_LT(b.turnMs, 700 + 2 * ExchangeLine::kQuietMs + 10);
        }
    }
}

// --- reads asked in a form their device owes nothing in --------------------------------------

// The span a read of `count` bytes at `start` asks for on `line`, its answer
// `count` + 11 bytes (the forms of this file's reads: 4 bytes answer in 15).
ReadSpan spanOf(Line &line, int start, int count, int mostCount = 100, int end = 256)
{
    return distinctReadSpan(line.loop, kDevice, start, count, mostCount, end,
                            [](int n) { return Form{n + 11, Line::kSuccess}; });
}

bool operator==(const ReadSpan &a, const ReadSpan &b)
{
    return a.start == b.start && a.count == b.count && a.skip == b.skip;
}
void PrintTo(const ReadSpan &s, std::ostream *os)
{
    *os << "{start " << s.start << ", count " << s.count << ", skip " << s.skip << "}";
}

// A read asks for the fewest bytes more whose answer its device owes none
// in: below its range, or above it where there is no room below, within the
// table and the most one read may ask; failing that, a form whose owed
// answers are all past their late span; failing that, its own range.
TEST(DistinctRead, AsksTheFewestBytesMoreWhoseAnswerItsDeviceOwesNoneIn)
{
    const Awaited wide1{kDevice, {16, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
    const struct
    {
        const char *name;
        QList<Awaited> missed; // reads whose answers did not come, in order
        qint64 thenMs;         // time passed after them
        int start;
        int count;
        int mostCount;
        int end;
        ReadSpan asked;
    } cases[] = {
        {"nothing owed", {}, 0, 132, 4, 100, 256, {132, 4, 0}},
        {"its size owed", {kRead}, 0, 132, 4, 100, 256, {131, 5, 1}},
        {"its size and one more owed", {kRead, wide1}, 0, 132, 4, 100, 256, {130, 6, 2}},
        {"no room below", {kRead}, 0, 0, 4, 100, 256, {0, 5, 0}},
        {"one byte of room below", {kRead, wide1}, 0, 1, 4, 100, 256, {1, 6, 0}},
        {"no room below nor above", {kRead}, 0, 0, 4, 100, 4, {0, 4, 0}},
        {"no wider read allowed", {kRead}, 0, 132, 4, 4, 256, {132, 4, 0}},
        {"another size owed only", {wide1}, 0, 132, 4, 100, 256, {132, 4, 0}},
        {"its size owed past its late span: still avoided", {kRead}, kSpan + 1, 132, 4, 100, 256, {131, 5, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        for (const Awaited &a : c.missed)
            ASSERT_EQ(line.ask("read " + QByteArray::number(a.form.size), {a}).result, COMM_RX_TIMEOUT);
        g_now += c.thenMs;
        EXPECT_EQ(spanOf(line, c.start, c.count, c.mostCount, c.end), c.asked);
    }
}

// Every size within reach owed: a size whose owed answers are all past their
// late span is asked, the smallest; with every one still due, its own range.
TEST(DistinctRead, WithEverySizeOwedAsksOneWhoseAnswersCanNoLongerCome)
{
    for (const bool oneOld : {true, false}) {
        SCOPED_TRACE(oneOld ? "one size owed long ago" : "every size still due");
        Line line;
        // The size one byte wider first: past its late span if `oneOld`.
        QList<int> sizes{16, 15};
        for (int more = 2; more <= kMostWidening; ++more)
            sizes << 15 + more;
        for (const int size : sizes) {
            const Awaited read{kDevice, {size, Line::kSuccess | Line::kRefusal}, kShortRefusal, Line::kWindow};
            ASSERT_EQ(line.ask("read " + QByteArray::number(size), {read}).result, COMM_RX_TIMEOUT);
            if (oneOld && size == 16)
                g_now += kSpan;
        }
        EXPECT_EQ(spanOf(line, 132, 4), (oneOld ? ReadSpan{131, 5, 1} : ReadSpan{132, 4, 0}));
    }
}

// On a shared link another client's answers come here too: a size they have
// is not asked for, whoever the answer was meant for.
TEST(DistinctRead, OnASharedLinkNoFormOfAnotherClientsAnswersIsAsked)
{
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "a link of its own");
        Line line;
        line.loop.setShared(shared);
        line.line.answerNext(5, Line::answer(kDevice, 15, Line::kSuccess)); // another client's, to this one a stray
        line.line.answerNext(8, kWritten);
        ASSERT_EQ(line.ask(kWrite, {kWriteStatus}).result, COMM_OK);
        EXPECT_EQ(spanOf(line, 132, 4), (shared ? ReadSpan{131, 5, 1} : ReadSpan{132, 4, 0}));
    }
}
