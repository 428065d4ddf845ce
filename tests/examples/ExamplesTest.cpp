// The code examples (examples/) as a user runs them, each against simulated
// devices: a Modbus servo's item read, a ping through the TCP bridge, and a
// recovery with an image and without one.
#include "tests/sim/SimModbus.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

QString example(const char *variable)
{
    return qEnvironmentVariable(variable);
}

TEST(Examples, ModbusReadShowsTheServosPresentPosition)
{
    sim::ModbusServo servo(1, 256);
    servo.setRegister(132 / 2, 2048);
    const QByteArray port = servo.portName().toUtf8();
    const ProgramResult read = runProgram(example("ZEPHLET_EXAMPLE_MODBUS_READ"), {port, "57600", "1"});
    EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
    EXPECT_EQ(read.out, "ID 1: Present Position 2048\n");
    const ProgramResult none = runProgram(example("ZEPHLET_EXAMPLE_MODBUS_READ"), {port, "57600", "2"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "No Modbus servo 2 answers on " + port + "\n");
}

TEST(Examples, TcpLinkPingsAServoThroughTheBridge)
{
    SimProgram bus({QStringLiteral("id=1,model=1020,fw=53")});
    quint16 tcpPort = 0;
    {
        QTcpServer probe; // a port that nothing listens on
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        tcpPort = probe.serverPort();
    }
    const ProgramResult run = runProgram(example("ZEPHLET_EXAMPLE_TCP_LINK"),
                                         {bus.portName().toUtf8(), "57600", QByteArray::number(tcpPort), "1"});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("ID 1: model 1020, firmware 53\n")) << run.out.toStdString();
    EXPECT_TRUE(bus.received().contains("2.0 1 PING"));
}

TEST(Examples, RecoveryWritesTheImageOrNamesTheFileItLookedFor)
{
    SimProgram bus({QStringLiteral("id=1,model=1020,fw=53,boot=packets")},
                   {QStringLiteral("--in-bootloader"), QStringLiteral("1")});
    const QByteArray home = qgetenv("HOME"); // the test's own, holding no replacement image
    const QByteArray port = bus.portName().toUtf8();

    // No image named and none in the update's folder: nothing is sent.
    const ProgramResult none = runProgram(example("ZEPHLET_EXAMPLE_RECOVERY"), {port, "AR-240"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "Switch the device off and on\nRecovery failed: Firmware Not Found: AR-240_*.ecp (no image path "
                        "given, and none in " + home + "/Documents/Quorvex Zephlet2/externalBIN)\n");
    EXPECT_EQ(bus.received(), QByteArrayList{"BOOT 1 ENTERED"}); // as it started

    const ProgramResult done = runProgram(example("ZEPHLET_EXAMPLE_RECOVERY"),
                                          {port, "AR-240", qgetenv("ZEPHLET_FIRMWARE_IMAGE")});
    EXPECT_EQ(done.exitCode, 0) << done.out.toStdString();
    EXPECT_EQ(done.out, "Switch the device off and on\nBootloader entered, writing the image\nRecovery complete\n");
    EXPECT_TRUE(bus.waitForInstruction("BOOT 1 RESTARTED 4096 BYTES FW 55")) << bus.received().join('\n').toStdString();
}

} // namespace
