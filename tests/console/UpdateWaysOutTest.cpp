// The console's "update" of a protocol 2.0 servo on every way out (success,
// a bootloader that never answers, a transfer the bootloader refuses), with
// and without a controller board in front at ID 200, with and without a
// Ctrl+C after the update's first write: the read-eval-print loop runs with
// keys from a pipe against the simulated bus, and the Ctrl+C comes through
// the console's control handler as the servo takes that write.
//
// A Ctrl+C after the first write changes nothing: the servo ends as it does
// without one, the port is open again at its rate (the reopen through the
// board writes the board's rate to ID 200), the prompt names only a port that
// is open, and the next pings are answered as they are without the Ctrl+C:
// another servo on the bus answers on every way out.
#include "console/app/Commander.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/support/KeyPipe.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

namespace {

constexpr quint8 kServo = 1;
constexpr quint8 kOtherServo = 2;
constexpr int kBaudAddress = 8;          // "Baud Rate (Bus)" of the AR-240
constexpr int kProtocolTypeAddress = 13; // "Protocol Type"
constexpr quint8 kBoard = 200;
constexpr int kBoardBusRegister = 9; // model 220

enum class Way { Success, EntryFails, TransferFails };

struct WayOut
{
    Way way;
    bool board;
    bool ctrlC;
};

std::ostream &operator<<(std::ostream &os, const WayOut &c)
{
    static const char *const ways[] = {"success", "entry fails", "transfer fails"};
    return os << ways[int(c.way)] << (c.board ? ", board" : ", no board") << (c.ctrlC ? ", Ctrl+C" : "");
}

void PrintTo(const WayOut &c, std::ostream *os)
{
    *os << c;
}

// The servo's rate and the value of its baud register: without a board
// 1 Mbit/s; behind a board, which the probe finds at 57600, its bus and the
// console's port at 57600 as well (the console knows of no board before its
// first update, so it opens at the servo's rate).
int rateOf(const WayOut &c)
{
    return c.board ? 57600 : 1000000;
}

char rateValue(const WayOut &c)
{
    return c.board ? '\x01' : '\x03';
}

// An AR-240 at v53 on `id`, held to the rate its baud register says.
std::optional<sim::Device> servoAt(quint8 id, const WayOut &c)
{
    QString error;
    std::optional<sim::Device> servo = sim::builtInDevice(1020, id, 53, &error);
    EXPECT_TRUE(servo.has_value()) << qPrintable(error);
    if (servo) {
        servo->write(kBaudAddress, QByteArray(1, rateValue(c)));
        servo->baudRate = rateOf(c);
        servo->baudRegisterAddress = kBaudAddress;
    }
    return servo;
}

// The servo on ID 1 with a console bootloader for the way, a second servo at
// the same rate (the bus works for it whatever way the update took), and a
// board of model 220 in front when asked for.
void arrange(sim::SimBus &bus, const WayOut &c)
{
    std::optional<sim::Device> servo = servoAt(kServo, c);
    std::optional<sim::Device> other = servoAt(kOtherServo, c);
    ASSERT_TRUE(servo && other);
    sim::BootloaderSetup boot{2, false, {}};
    if (c.way == Way::EntryFails)
        servo->bootWindowMs = 0; // its application starts again before the entry can catch it
    if (c.way == Way::TransferFails)
        boot.faults.wrongSum = true;
    bus.addDevice(*servo);
    bus.setBootloader(kServo, boot);
    bus.addDevice(*other);
    if (c.board) {
        sim::Device board = sim::Device::protocol2(kBoard, 220, 3);
        board.baudRate = 57600;
        board.relayRegisterAddress = kBoardBusRegister;
        board.setInitial(kBoardBusRegister, QByteArray(1, rateValue(c)));
        bus.addDevice(board);
    }
}

class UpdateWaysOut : public ::testing::TestWithParam<WayOut>
{
protected:
    void SetUp() override
    {
        // The program's own image: nothing in the replacement folder of this test's home.
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/Quorvex Zephlet2/externalBIN")
            .removeRecursively();
    }
};

TEST_P(UpdateWaysOut, ACtrlCAfterTheFirstWriteChangesNothing)
{
    const WayOut c = GetParam();
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    arrange(bus, c);
    std::atomic<int> interrupts{0};
    if (c.ctrlC) {
        // Ctrl+C as the servo takes the update's first write (its torque off).
        bus.setResponder([&interrupts](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (in.id == kServo && in.logLine().contains(QLatin1String(" WRITE ")) && interrupts.load() == 0) {
                interrupts.fetch_add(1);
                Commander::consoleCtrlHandler(platform::ControlEvent::Interrupt);
            }
            return std::nullopt;
        });
    }

    const QByteArray port = bus.portName().toUtf8();
    const QByteArray prompt = port + (c.board ? ", 57600bps > " : ", 1Mbps > ");
    OutputCapture output;
    KeyPipe keys;
    Commander commander(keys.keys());
    keys.send("timeout " + QByteArray::number(sim::kLookSlackMs) + "\nopen " + port + " " +
              QByteArray::number(rateOf(c)) + "\nupdate 1\ny\nping 1\nping 2\n");
    keys.closeWriter();
    commander.run();
    const QByteArray out = output.take();
    EXPECT_EQ(interrupts.load(), c.ctrlC ? 1 : 0);

    // Behind a board, the servo's bootloader is reached through its relay.
    const QByteArray relay = c.board ? "; the board at ID 200 relays at 57600 bit/s" : "";
    const QByteArray outcome = c.way == Way::Success        ? "[Success] Firmware update complete\n"
                               : c.way == Way::EntryFails   ? "[Error] Firmware update failed: Bootloader Entry Failed\n"
                                                            : "[Error] Firmware update failed: Firmware Transfer Failed (ID 1 waits in its "
                                                              "bootloader at 57600 bit/s" + relay + ")\n";
    const QByteArray interrupt = c.ctrlC ? "[INFO] KeyboardInterrupt\n" : "";
    const qsizetype end = out.indexOf(outcome);
    ASSERT_GE(end, 0) << out.toStdString();
    const QByteArray after = out.mid(end + outcome.size());
    EXPECT_FALSE(out.contains("Canceled")) << out.toStdString();
    // The port is open again at its rate: the prompt names it, the pings go
    // out, and the other servo answers on every way out.
    EXPECT_TRUE(after.startsWith(interrupt + prompt + "ping 1\n")) << out.toStdString();
    EXPECT_FALSE(out.contains("Serial port is closed")) << out.toStdString();
    EXPECT_TRUE(after.contains(prompt + "ping 2\nID 2 : ACK\n[ID:002] AR-240, v53\n" + prompt)) << out.toStdString();

    switch (c.way) {
    case Way::Success:
    case Way::EntryFails: {
        // Back at its rate and protocol, the board in front with it; found by the ping.
        EXPECT_EQ(bus.memory(kServo, kBaudAddress, 1), QByteArray(1, rateValue(c)));
        EXPECT_EQ(bus.memory(kServo, kProtocolTypeAddress, 1), QByteArray(1, '\x02'));
        if (c.board) {
            EXPECT_EQ(bus.memory(kBoard, kBoardBusRegister, 1), QByteArray(1, rateValue(c)));
        }
        const QByteArray version = c.way == Way::Success ? "55" : "53";
        EXPECT_TRUE(after.contains("ping 1\nID 1 : ACK\n[ID:001] AR-240, v" + version + "\n" + prompt))
            << out.toStdString();
        if (c.way == Way::Success) {
            // Its protocol type written back after the factory reset.
            QStringList heard;
            for (const sim::Instruction &in : bus.received())
                heard << in.logLine();
            const qsizetype reset = heard.indexOf(QStringLiteral("2.0 1 FACTORY_RESET 02"));
            ASSERT_GE(reset, 0) << qPrintable(heard.join('\n'));
            EXPECT_TRUE(heard.mid(reset).contains(QStringLiteral("2.0 1 WRITE 0D 00 02"))) << qPrintable(heard.join('\n'));
        }
        break;
    }
    case Way::TransferFails:
        // The servo waits in its bootloader for another image, as a real one
        // does after a refused image: its ping finds nobody, and the board
        // in front is back at the servo's rate.
        EXPECT_TRUE(bus.inBootloader());
        EXPECT_TRUE(after.contains(prompt + "ping 1\n[Error] ID 1 : ")) << out.toStdString();
        if (c.board) {
            EXPECT_EQ(bus.memory(kBoard, kBoardBusRegister, 1), QByteArray(1, rateValue(c)));
        }
        break;
    }
}

const WayOut kWaysOut[] = {
    {Way::Success, false, false},       {Way::Success, false, true},       {Way::Success, true, false},
    {Way::Success, true, true},         {Way::EntryFails, false, false},   {Way::EntryFails, false, true},
    {Way::EntryFails, true, false},     {Way::EntryFails, true, true},     {Way::TransferFails, false, false},
    {Way::TransferFails, false, true},  {Way::TransferFails, true, false}, {Way::TransferFails, true, true},
};

INSTANTIATE_TEST_SUITE_P(Update, UpdateWaysOut, ::testing::ValuesIn(kWaysOut));

} // namespace
