// Script mode's runner over the real device operations on the simulated bus,
// in this process, with a short per-command deadline.

#include "control/QvxControl.h"
#include "script/ScriptRunner.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/StandardStreams.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <thread>

namespace {

TEST(ScriptRunOnBus, AHugeNetworkDelayWaitsUntilTheDeadline)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3"));
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen()) << bus.errorString().toStdString();
    QString error;
    for (const quint8 id : {1, 2}) {
        const std::optional<sim::Device> device = sim::builtInDevice(1020, id, 53, &error);
        ASSERT_TRUE(device) << error.toStdString();
        bus.addDevice(*device);
    }
    sim::Faults silent;
    silent.silent = true;
    bus.setFaults(2, silent);

    // The extra latency is added to every packet time-out without wrapping to
    // a negative one, so the silent device is waited for until the command's
    // deadline ends the run.
    const script::BackendFactory factory = [] { return std::make_unique<QvxControl>(nullptr, nullptr); };
    bool handled = false;
    StandardStreams streams;
    const int exitCode = script::runScript({QStringLiteral("zephlet-cli"), QStringLiteral("--json"),
                                            QStringLiteral("-e"), QStringLiteral("open %1 1000000").arg(bus.portName()),
                                            QStringLiteral("-e"), QStringLiteral("timeout 2147483647"),
                                            QStringLiteral("-e"), QStringLiteral("ping 2"), QStringLiteral("-e"),
                                            QStringLiteral("ping 1")},
                                           factory, &handled, 1000);
    streams.restore();
    EXPECT_TRUE(handled);
    EXPECT_EQ(exitCode, 124);
    const QByteArrayList lines = streams.out().split('\n');
    ASSERT_EQ(lines.size(), 4) << streams.out().toStdString();
    EXPECT_EQ(lines.at(1), R"({"command":"timeout","data":{"network_delay_ms":2147483647},"success":true})");
    EXPECT_EQ(lines.at(2),
              R"({"command":"ping","error":{"code":"command_timeout","message":"Command exceeded its deadline."},)"
              R"("success":false})");
    EXPECT_EQ(bus.receivedCount(0x01), 1) << "ping 1 never ran";
}

// A status of the servo `id` with the error byte `error`, in its protocol.
using StatusPacket = QByteArray (*)(quint8 id, quint8 error);

// The servo answers instructions with the code `code` by a status with the
// error byte `error`, `ms` after they came (the status put on the line by
// `sender`); it answers every other instruction at once.
void answerLate(sim::SimBus &bus, StatusPacket statusPacket, quint8 code, quint8 error, int ms, std::thread &sender)
{
    bus.setResponder([&bus, &sender, statusPacket, code, error, ms](
                         const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.code != code)
            return std::nullopt;
        const QByteArray status = statusPacket(in.id, error);
        sender = std::thread([&bus, status, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            bus.sendRaw(status);
        });
        return QByteArray();
    });
}

struct OwedAnswerCase
{
    const char *protocol;
    quint16 model; // a servo of that protocol, from its built-in description
    std::optional<int> firmware;
    StatusPacket status;
    quint8 refusal; // the error byte by which the servo refuses the factory reset
};

// A run that ends while its servo owes an answer leaves none to the next run on
// the line, whichever protocol the run spoke: the first run's write times out
// and its status comes 300 ms after the write, while the next run's factory
// reset waits for its answer; the servo refuses the reset (its refusal takes
// 250 ms), and the reset must not take the write's status for its own. Two
// runs rather than a close and an open in one: the open of the next run drops
// what came before it, which would hide a status that only arrived early.
TEST(ScriptRunOnBus, AnAnswerOwedWhenARunEndsNeverAnswersTheNextRun)
{
    const OwedAnswerCase cases[] = {
        {"2.0", 1020, 53, [](quint8 id, quint8 error) { return sim::status2(id, error); }, 0x07},
        {"1.0", 12, std::nullopt, [](quint8 id, quint8 error) { return sim::packet1(id, error); }, 0x08},
    };
    QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3"));
    for (const OwedAnswerCase &c : cases) {
        sim::SimBus bus;
        ASSERT_TRUE(bus.isOpen()) << bus.errorString().toStdString();
        QString error;
        const std::optional<sim::Device> device = sim::builtInDevice(c.model, 1, c.firmware, &error);
        ASSERT_TRUE(device) << error.toStdString();
        bus.addDevice(*device);

        const auto run = [&bus, &c](const QString &command, const QString &permission, int latencyMs) {
            const script::BackendFactory factory = [] { return std::make_unique<QvxControl>(nullptr, nullptr); };
            bool handled = false;
            StandardStreams streams;
            script::runScript({QStringLiteral("zephlet-cli"), QStringLiteral("--json"), permission,
                               QStringLiteral("-e"), QStringLiteral("open %1 1000000").arg(bus.portName()),
                               QStringLiteral("-e"), QStringLiteral("protocol %1").arg(QLatin1String(c.protocol)),
                               QStringLiteral("-e"), QStringLiteral("timeout %1").arg(latencyMs), QStringLiteral("-e"),
                               command},
                              factory, &handled, 10000);
            streams.restore();
            return streams.out();
        };

        // The write's status comes 300 ms late (a slow adapter holds it); the
        // servo answers everything else at once.
        std::thread lateStatus;
        answerLate(bus, c.status, 0x03, 0, 300, lateStatus);
        const QByteArray first =
            run(QStringLiteral("set 1 \"Goal Position\" 1300"), QStringLiteral("--allow-write"), 0);
        ASSERT_TRUE(first.contains(R"("command":"set","error":{"code":"device_timeout")"))
            << c.protocol << ": the write was to time out: " << first.toStdString();

        std::thread refusal;
        answerLate(bus, c.status, 0x06, c.refusal, 250, refusal); // the factory reset is refused
        // The reset waits long enough for either status: the one it takes tells.
        const QByteArray second = run(QStringLiteral("reset 1"), QStringLiteral("--allow-destructive"), 1000);
        for (std::thread *t : {&lateStatus, &refusal}) {
            if (t->joinable())
                t->join();
        }
        EXPECT_TRUE(second.contains(R"("command":"reset","error")")) << c.protocol << ": " << second.toStdString();
        EXPECT_FALSE(second.contains(R"("command":"reset","data")")) << c.protocol << ": " << second.toStdString();
    }
}

// The AR-240's Goal Velocity is signed by its Velocity Limit (at 44): the
// servo answers everything but that item's read, which it refuses or never
// answers. A get then fails with that read's result, not with a value judged
// by a number nobody read; a set keeps what the servo acknowledged, the value
// as written, with the failed read beside it.
TEST(ScriptRunOnBus, AFailedReadOfTheItemThatSignsAValue)
{
    const struct
    {
        const char *what;
        bool silent;
        const char *code;
        int communicationResult;
        int packetError;
    } cases[] = {
        {"refused", false, "packet_error", 0, 0x07},
        {"not answered", true, "device_timeout", -3001, 0},
    };
    QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimBus bus;
        ASSERT_TRUE(bus.isOpen()) << bus.errorString().toStdString();
        QString error;
        const std::optional<sim::Device> device = sim::builtInDevice(1020, 1, 53, &error);
        ASSERT_TRUE(device) << error.toStdString();
        bus.addDevice(*device);
        const bool silent = c.silent;
        bus.setResponder([silent](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (!in.readsAddress(44))
                return std::nullopt;
            return silent ? QByteArray() : sim::status2(in.id, 0x07);
        });

        const auto run = [&bus](bool json) {
            QStringList arguments{QStringLiteral("zephlet-cli"), QStringLiteral("--allow-write"),
                                  QStringLiteral("-e"), QStringLiteral("open %1 1000000").arg(bus.portName()),
                                  QStringLiteral("-e"), QStringLiteral("timeout %1").arg(sim::kReplySlackMs),
                                  QStringLiteral("-e"), QStringLiteral("set 1 \"Goal Velocity\" -7"),
                                  QStringLiteral("-e"), QStringLiteral("get 1 \"Goal Velocity\"")};
            if (json)
                arguments.insert(1, QStringLiteral("--json"));
            const script::BackendFactory factory = [] { return std::make_unique<QvxControl>(nullptr, nullptr); };
            bool handled = false;
            StandardStreams streams;
            const int exitCode = script::runScript(arguments, factory, &handled, 30000);
            streams.restore();
            EXPECT_EQ(exitCode, 1);
            return std::make_pair(streams.out(), streams.err());
        };

        const QByteArrayList records = run(true).first.split('\n');
        ASSERT_GE(records.size(), 4) << records.join('\n').toStdString();
        const QJsonObject set = QJsonDocument::fromJson(records.at(2)).object();
        const QJsonObject details{{"communication_result", c.communicationResult}, {"id", 1}, {"packet_error", c.packetError}};
        EXPECT_TRUE(set.value("success").toBool()) << records.at(2).toStdString();
        const QJsonObject data = set.value("data").toObject();
        EXPECT_TRUE(data.value("acknowledged").toBool());
        EXPECT_EQ(data.value("value").toInt(), -7);
        EXPECT_EQ(data.value("item").toObject().value("value").toInt(), -7);
        EXPECT_EQ(data.value("item").toObject().value("display_value").toString(), QString());
        EXPECT_EQ(data.value("display_error").toObject().value("code").toString(), QLatin1String(c.code));
        EXPECT_EQ(data.value("display_error").toObject().value("details").toObject(), details);
        EXPECT_EQ(bus.memory(1, 104, 4), QByteArray::fromHex("f9ffffff")) << "the write reached the servo";

        const QJsonObject get = QJsonDocument::fromJson(records.at(3)).object();
        EXPECT_FALSE(get.value("success").toBool(true)) << records.at(3).toStdString();
        EXPECT_EQ(get.value("error").toObject().value("code").toString(), QLatin1String(c.code));
        EXPECT_EQ(get.value("error").toObject().value("details").toObject(), details);

        if (c.silent)
            continue; // the text of a set is shown once
        const auto [text, errors] = run(false);
        EXPECT_TRUE(text.contains("Goal Velocity: -7 rev/min\n  Address: 104, length: 4, access: rw, memory: ram\n"
                                  "Write acknowledged.\nDisplay read failed: "))
            << text.toStdString();
        EXPECT_TRUE(errors.startsWith("[Error] ")) << errors.toStdString();
    }
}

} // namespace
