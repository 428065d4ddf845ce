// The late-answer rules every link keeps, on a line whose clock the test
// holds: answers arrive at set times, and every wait for bytes moves the clock
// on by its length, so each case knows to the millisecond how long a request
// waited. The contract table (ExchangeContractTest.cpp) runs the same rules
// against every transport on real lines.
#include "comm/CommResult.h"
#include "comm/ExchangeLine.h"

#include <QIODevice>
#include <gtest/gtest.h>

namespace {

qint64 g_now = 1'000'000;
qint64 testClock()
{
    return g_now;
}

// A sequential device whose bytes arrive at set times on the test clock.
class ScriptedLine : public QIODevice
{
public:
    ScriptedLine() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void arriveAt(qint64 at, const QByteArray &bytes) { arrivals_.append({at, bytes}); }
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
        while (!arrivals_.isEmpty() && arrivals_.first().at <= g_now && n < maxSize) {
            QByteArray &bytes = arrivals_.first().bytes;
            const qint64 part = qMin<qint64>(bytes.size(), maxSize - n);
            memcpy(data + n, bytes.constData(), static_cast<size_t>(part));
            n += part;
            bytes.remove(0, part);
            if (bytes.isEmpty())
                arrivals_.removeFirst();
        }
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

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
};

// The rules with the simplest framing: an answer is three bytes, its device,
// its size and its kinds; whatever the line holds at a hand-over is stray.
class Line : public ExchangeLine
{
public:
    Line()
    {
        device = &line;
        wallClock = &testClock;
        steadyClock = &testClock;
    }
    ~Line() override { device = nullptr; }

    // A request's turn and its bytes; how long its turn waited, ms.
    qint64 ask(const QByteArray &request, const QList<Awaited> &awaited, qint64 windowMs = kWindow)
    {
        const qint64 start = g_now;
        EXPECT_EQ(takeTurn(request, awaited), COMM_OK);
        EXPECT_EQ(writeRequest(request, 100), COMM_OK);
        replyWindow = windowMs;
        return g_now - start;
    }
    // The answer did not come within the window.
    void miss(qint64 windowMs = kWindow)
    {
        g_now += windowMs;
        markUnanswered(windowMs);
    }
    // The request takes an answer a moment after it left; whether it was in
    // doubt. A doubt settles without a second answer.
    bool take(const Awaited &answer, int kinds = kSuccess)
    {
        g_now += 5;
        const bool doubt = takeAnswer(answer.device, AnswerForm{answer.form.size, quint32(kinds)});
        if (doubt)
            endDoubt(false);
        return doubt;
    }

    static QByteArray answer(int device, int size, int kinds)
    {
        const char bytes[] = {char(device), char(size), char(kinds)};
        return QByteArray(bytes, 3);
    }

    static constexpr qint64 kWindow = 40;
    static constexpr int kSuccess = 1;
    static constexpr int kRefusal = 2;
    ScriptedLine line;
    QList<QByteArray> stray;

protected:
    void handOverStray(bool) override
    {
        for (qsizetype i = 0; i + 3 <= rxBuffer.size(); i += 3) {
            stray.append(rxBuffer.mid(i, 3));
            noteStray(rxBuffer.at(i), AnswerForm{rxBuffer.at(i + 1), quint32(rxBuffer.at(i + 2))});
        }
        rxBuffer.clear();
    }
};

using Awaited = ExchangeLine::Awaited;
using Form = ExchangeLine::AnswerForm;
constexpr int kDevice = 1;
constexpr int kOther = 2;
const QByteArray kReadA("read A");
const QByteArray kReadB("read B");
const QByteArray kReadC("read C");
const QByteArray kWrite("write");
const QByteArray kSync("sync write");
// A read answers with its data or a short refusal; a write with a short
// status, success or refusal alike.
const Form kReadData{15, Line::kSuccess | Line::kRefusal};
const Form kShortRefusal{11, Line::kRefusal};
const Form kStatus{11, Line::kSuccess | Line::kRefusal};
const Awaited kRead{kDevice, kReadData, kShortRefusal};
const Awaited kReadOfOther{kOther, kReadData, kShortRefusal};
const Awaited kWriteStatus{kDevice, kStatus, {}};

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
        line.ask(kReadA, {kRead}, c.window);
        line.miss(qMax<qint64>(c.window, 0));
        EXPECT_EQ(line.ask(kReadB, {kRead}), c.span);
    }
}

TEST(LateAnswer, OnlyARequestThatCouldTakeItWaits)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    const Awaited successOfOtherSize{kDevice, {11, Line::kSuccess}, {}};
    const struct
    {
        const char *name;
        QByteArray next;
        QList<Awaited> awaited;
        qint64 waits;
    } cases[] = {
        {"the same request again", kReadA, {kRead}, 0},
        {"another device", kReadB, {kReadOfOther}, 0},
        {"a success of another size", kWrite, {successOfOtherSize}, 0},
        {"a status the read's refusal could be", kWrite, {kWriteStatus}, span},
        {"the same form", kReadB, {kRead}, span},
        {"no answer at all", kSync, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.ask(kReadA, {kRead});
        line.miss();
        EXPECT_EQ(line.ask(c.next, c.awaited), c.waits);
    }
}

TEST(LateAnswer, ArrivingEndsTheWaitAsStrayNotTheAnswer)
{
    Line line;
    line.ask(kReadA, {kRead});
    line.miss();
    const QByteArray late = Line::answer(kDevice, 15, Line::kSuccess);
    line.line.arriveAt(g_now + 700, late);
    const qint64 waited = line.ask(kReadB, {kRead});
    EXPECT_GE(waited, 700);
    EXPECT_LT(waited, 700 + 2 * ExchangeLine::kQuietMs + 10);
    ASSERT_EQ(line.stray.size(), 1);
    EXPECT_EQ(line.stray.first(), late);
    EXPECT_TRUE(line.rxBuffer.isEmpty());
    // It came: B's answer is its own.
    EXPECT_FALSE(line.take(kRead));
}

// An answer that comes past its doubt, while the device owes a later one of
// that form: it is the older one, very late, so the later one still holds the
// next request until it comes.
TEST(LateAnswer, OnePastItsDoubtIsNotTakenForALaterOne)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    Line line;
    line.ask(kReadA, {kRead});
    line.miss();
    g_now += 2 * span + 10;
    EXPECT_EQ(line.ask(kReadB, {kRead}), 0);
    line.miss();
    line.line.arriveAt(g_now + 100, Line::answer(kDevice, 15, Line::kSuccess)); // A's
    line.line.arriveAt(g_now + 150, Line::answer(kDevice, 15, Line::kSuccess)); // B's
    const qint64 waited = line.ask(kReadC, {kRead});
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 150 + 2 * ExchangeLine::kQuietMs + 10);
    EXPECT_EQ(line.stray.size(), 2);
    EXPECT_FALSE(line.take(kRead));
}

TEST(Doubt, WhoIsSure)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    const struct
    {
        const char *name;
        QByteArray next;
        Awaited awaited;
        int kinds;
        qint64 after; // ms after the missed answer's span ended
        bool doubt;
    } cases[] = {
        {"the same request again", kReadA, kRead, Line::kSuccess, 0, false},
        {"another device", kReadB, kReadOfOther, Line::kSuccess, 0, false},
        {"a moment after the span", kReadB, kRead, Line::kSuccess, span / 2, true},
        {"a span after the span", kReadB, kRead, Line::kSuccess, span, false},
        {"a success the read could never give", kWrite, kWriteStatus, Line::kSuccess, 0, false},
        {"a refusal the read could give", kWrite, kWriteStatus, Line::kRefusal, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.ask(kReadA, {kRead});
        line.miss();
        g_now += span + c.after;
        line.ask(c.next, {c.awaited});
        EXPECT_EQ(line.take(c.awaited, c.kinds), c.doubt);
    }
}

// Answers late in a row: the request that took one in doubt leaves its own in
// doubt as long, so the next take of that form reads on too; that doubt breeds
// no further doubt, and none of it holds a request.
TEST(Doubt, ARequestInDoubtLeavesItsOwnAnswerInDoubtWithoutAWait)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    Line line;
    line.ask(kReadA, {kRead});
    line.miss();
    EXPECT_EQ(line.ask(kReadB, {kRead}), span);
    EXPECT_TRUE(line.take(kRead));
    EXPECT_EQ(line.ask(kReadC, {kRead}), 0);
    g_now += span; // past A's doubt, within B's
    EXPECT_TRUE(line.take(kRead));
    g_now += span; // past B's doubt: C's own left none
    EXPECT_EQ(line.ask(kReadA, {kRead}), 0);
    EXPECT_FALSE(line.take(kRead));
}

TEST(Doubt, ARequestThatMissedIsNotInDoubt)
{
    Line line;
    line.ask(kReadA, {kRead});
    line.miss();
    line.ask(kReadB, {kRead});
    line.miss();
    EXPECT_FALSE(line.lastAnswerUncertain());
}

TEST(Doubt, ACertainTurnWaitsUntilNothingOwedCanBeMistaken)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    Line line;
    line.ask(kReadA, {kRead});
    line.miss();
    const qint64 missedAt = g_now;
    EXPECT_EQ(line.awaitCertainTurn(kDevice), COMM_OK);
    EXPECT_GE(g_now - missedAt, 2 * span);
    EXPECT_LE(g_now - missedAt, 2 * span + 2 * ExchangeLine::kQuietMs + 10);
    // The read again goes at once, and is sure of its answer.
    EXPECT_EQ(line.ask(kReadB, {kRead}), 0);
    EXPECT_FALSE(line.take(kRead));
    // Nothing of another device is waited for.
    Line other;
    other.ask(kReadA, {kRead});
    other.miss();
    const qint64 before = g_now;
    EXPECT_EQ(other.awaitCertainTurn(kOther), COMM_OK);
    EXPECT_EQ(g_now, before);
}

TEST(OwedAtTheEnd, TheLineIsReadUntilNothingOwedCanCome)
{
    const qint64 span = ExchangeLine::lateSpan(Line::kWindow);
    Line line;
    line.ask(kWrite, {kWriteStatus});
    line.take(kWriteStatus); // the device answered on this link
    line.ask(kReadA, {kRead});
    line.miss();
    const qint64 start = g_now;
    line.awaitOwedAnswers();
    EXPECT_GE(g_now - start, span);
    EXPECT_LE(g_now - start, span + 2 * ExchangeLine::kQuietMs + 10);
    // Then nothing is owed: the next request of the device goes at once.
    EXPECT_EQ(line.ask(kReadB, {kRead}), 0);
    EXPECT_FALSE(line.take(kRead));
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
        line.token = &token;
        if (c.heard) {
            line.ask(kWrite, {kWriteStatus});
            line.take(kWriteStatus);
        }
        line.ask(kReadA, {kRead});
        line.miss();
        if (c.arrives >= 0)
            line.line.arriveAt(g_now + c.arrives, Line::answer(kDevice, 15, Line::kSuccess));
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
    line.ask(kWrite, {kWriteStatus}, 10000);
    EXPECT_FALSE(line.take(kWriteStatus));
    const qint64 start = g_now;
    line.awaitOwedAnswers();
    EXPECT_EQ(g_now, start);
}

} // namespace
