// The interactive console when its standard output stops taking what it
// writes: a full disk, no standard output at all, a reader that went away (as
// `| head -3` leaves it). It ends as script mode ends, at the write that
// failed: "zephlet-cli: write error: <reason>" on standard error, exit code 1,
// no request to a device after that write, no loop that runs on.

#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

const QByteArray kWriteError = "zephlet-cli: write error: ";
const QByteArray kSlack = "timeout " + QByteArray::number(sim::kReplySlackMs) + "\n";

QString console()
{
    return qEnvironmentVariable("ZEPHLET_CLI");
}

// What a bench script pipes in: fifty reads of the LED.
QByteArray ledReads()
{
    return QByteArray("get 1 LED\n").repeated(50) + "exit\n";
}

TEST(ConsoleOutputLost, OutputThatTakesNothingEndsTheConsoleBeforeItsFirstCommand)
{
    for (const LosingOutput &lost : kLosingOutputs) {
        SCOPED_TRACE(lost.what);
        SimProgram bus({QStringLiteral("id=1,model=1020")});
        ChildProcess child(console(), {}, {}, lost.output);
        child.write(kSlack + "open " + bus.portName().toUtf8() + " 57600\n" + ledReads());
        child.closeInput();
        EXPECT_EQ(child.wait(), 1);
        EXPECT_EQ(child.err(), kWriteError + lost.reason + "\n");
        EXPECT_EQ(bus.received(), QByteArrayList());
    }
}

TEST(ConsoleOutputLost, AReaderThatWentAwayEndsTheConsoleBeforeTheNextCommand)
{
    SimProgram bus({QStringLiteral("id=1,model=1020")});
    const QByteArray port = bus.portName().toUtf8();
    ChildProcess child(console(), {});
    child.write(kSlack + "open " + port + " 57600\n");
    ASSERT_TRUE(child.waitForOutput(port + ", 57600bps > ")) << child.out().toStdString();
    child.closeOutput();
    child.write(ledReads());
    child.closeInput();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.termSignal(), 0);
    EXPECT_EQ(child.err(), kWriteError + "Broken pipe\n");
    EXPECT_EQ(bus.received(), QByteArrayList());
}

// The reader goes away while a get waits for its ping's reply: the get's
// identification line is the write that fails, and its read never leaves.
TEST(ConsoleOutputLost, NoRequestLeavesAfterTheWriteThatFailed)
{
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen()) << bus.errorString().toStdString();
    QString error;
    const std::optional<sim::Device> servo = sim::builtInDevice(1020, 1, 53, &error);
    ASSERT_TRUE(servo) << error.toStdString();
    bus.addDevice(*servo);
    // The ping is answered once the reader has gone (at most 30 s later).
    const auto pinged = std::make_shared<std::atomic<bool>>(false);
    const auto readerGone = std::make_shared<std::atomic<bool>>(false);
    bus.setResponder([pinged, readerGone](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.code == 0x01)
            pinged->store(true);
        for (int i = 0; in.code == 0x01 && i < 3000 && !readerGone->load(); ++i)
            QThread::msleep(10);
        return std::nullopt;
    });

    const QByteArray port = bus.portName().toUtf8();
    ChildProcess child(console(), {});
    child.write("timeout 60000\nopen " + port + " 1000000\n");
    ASSERT_TRUE(child.waitForOutput(port + ", 1Mbps > ")) << child.out().toStdString();
    child.write("get 1 LED\n");
    child.closeInput();
    for (int i = 0; i < 2000 && !pinged->load(); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(pinged->load());
    child.closeOutput();
    readerGone->store(true);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), kWriteError + "Broken pipe\n");
    EXPECT_EQ(bus.receivedCount(0x01), 1);
    EXPECT_EQ(bus.receivedCount(0x02), 0); // the LED's read
}

// An item named for each of its 2147483648 values ("{0}"), and the console
// reading it continuously: neither loop outlives its reader. Standard input
// stays open, so that only the lost output can end the console.
TEST(ConsoleOutputLost, NoLoopRunsOnAfterItsReaderWentAway)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("xml")));
    QFile description(folder.filePath(QStringLiteral("xml/wide.xml")));
    ASSERT_TRUE(description.open(QIODevice::WriteOnly));
    description.write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Device Name=\"WD-1\" ModelNumber=\"4251\" Type=\"Quorvex2\" MinimumVersion=\"0\"><ControlItems>"
        "<Item Address=\"0\" Memory=\"1\" Name=\"Model Number\" RW=\"1\" Length=\"2\" UI=\"0\"/>"
        "<Item Address=\"6\" Memory=\"1\" Name=\"Firmware Version\" RW=\"1\" Length=\"1\" UI=\"0\"/>"
        "<Item Address=\"7\" Memory=\"1\" Name=\"ID\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"252\" UI=\"1\"/>"
        "<Item Address=\"8\" Memory=\"2\" Name=\"Wide\" RW=\"3\" Length=\"4\" Min=\"0\" Max=\"2147483647\" UI=\"3\""
        " Label=\"{0}\"/>"
        "</ControlItems></Device>\n");
    description.close();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder.path()); // the console reads the "xml" folder of its working folder

    const struct
    {
        QByteArray command;
        QByteArray shown; // once this is out, the reader goes
    } cases[] = {
        {"set 1 Wide", "  1 : 1\n"},
        {"get 1 Wide -c", "Press Ctrl+C to stop continuous reading...\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        SimProgram bus({QStringLiteral("id=1,model=4251,fw=1,size=16")});
        ChildProcess child(console(), {});
        child.write(kSlack + "open " + bus.portName().toUtf8() + " 1000000\n" + c.command + "\n");
        EXPECT_TRUE(child.waitForOutput(c.shown)) << child.out().right(2000).toStdString();
        child.closeOutput();
        EXPECT_EQ(child.wait(60000), 1) << "still running a minute after its reader went away";
        EXPECT_EQ(child.err(), kWriteError + "Broken pipe\n");
    }
    QDir::setCurrent(previous);
}

} // namespace
