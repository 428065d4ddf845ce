// The Modbus RTU client's framing of answers against the simulated servo and
// the libmodbus server: an answer cut short is its server's damaged answer
// only when its first byte names the server asked (and then nothing is owed
// for it: the next read asks the same registers), and bytes that cannot start
// an answer (server addresses 248 to 255) never hide the answer behind them.
#include "ModbusOnPeer.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

using namespace modbus_test;

namespace {

// While `servo` is silent, puts `bytes` on the line once it has seen its
// `nth` request (from 1), as a server would that began its answer and
// stopped.
class AnswerBegun
{
public:
    AnswerBegun(sim::ModbusServo &servo, int nth, const QByteArray &bytes)
        : thread_([&servo, nth, bytes, this] {
            QElapsedTimer waited;
            waited.start();
            while (!stop_ && servo.requests().size() < nth && waited.elapsed() < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stop_)
                servo.sendRaw(bytes);
        })
    {
    }
    ~AnswerBegun()
    {
        stop_ = true;
        thread_.join();
    }
    AnswerBegun(const AnswerBegun &) = delete;
    AnswerBegun &operator=(const AnswerBegun &) = delete;

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

} // namespace

TEST(ModbusFraming, AnAnswerCutShortIsDamagedOnlyWhenItsServoIsTheOneAsked)
{
    const struct
    {
        const char *name;
        QByteArray begun; // the bytes that came, then nothing
        bool damaged;     // else a miss: its answer may still come
    } cases[] = {
        {"a read's answer, cut after its server", QByteArray::fromHex("01"), true},
        {"a read's answer, cut after its function", QByteArray::fromHex("0103"), true},
        {"a read's answer, cut in its values", QByteArray::fromHex("01030412"), true},
        {"an exception, cut after its function", QByteArray::fromHex("0183"), true},
        {"an exception, cut after its code", QByteArray::fromHex("018304"), true},
        {"another server's answer, cut", QByteArray::fromHex("020304"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OnServo b;
        ASSERT_TRUE(b.open());
        b.modbus->replySlackMs = 250; // the bytes come well inside the window on a loaded machine
        b.servo.setRegister(10, 0x1234);
        b.fault([](sim::ModbusFaults &f) { f.silent = true; });
        uchar error = 0;
        int result = COMM_OK;
        {
            const AnswerBegun begun(b.servo, 1, c.begun);
            result = b.modbus->readRegisters(kId, 10, 1, &error);
        }
        EXPECT_EQ(result, c.damaged ? COMM_RX_FAIL : COMM_RX_TIMEOUT);
        b.fault([](sim::ModbusFaults &) {});
        ASSERT_EQ(b.modbus->readRegisters(kId, 10, 1, &error), COMM_OK);
        const QList<sim::ModbusRequest> asked = b.servo.requests();
        ASSERT_EQ(asked.size(), 2);
        // Nothing owed: the same registers again; owed: one register more, in
        // a form the late answer has not.
        EXPECT_EQ(asked.at(1).count, c.damaged ? 1 : 2);
        EXPECT_EQ(asked.at(1).start + asked.at(1).count, 11);
    }
}

// A noise byte read as a server address makes the server's address read as
// a function: a server at 3, 6 or 16 would size the answer behind the noise
// as a read's or a write's and wait for bytes that never come.
TEST(ModbusFraming, BytesThatCannotStartAnAnswerNeverHideTheAnswerBehindThem)
{
    for (const int server : {3, 6, 16}) {
        for (int noise = 248; noise <= 255; ++noise) {
            SCOPED_TRACE("server " + std::to_string(server) + ", noise " + std::to_string(noise));
            OnLibmodbus b(patternTable(300), server);
            ASSERT_TRUE(b.open());
            b.modbus->replySlackMs = 250;
            sim::PeerFaults f;
            f.beforeNext = QByteArray(1, char(noise));
            f.refuseWith = 4; // the answer behind the noise is an exception
            b.server->setFaults(f);
            uchar error = 0;
            const int result = b.modbus->readRegisters(uchar(server), 10, 1, &error);
            EXPECT_EQ(result, COMM_OK) << "the exception answer is taken";
            EXPECT_NE(error, 0);
        }
    }
}
