// The console's "update" with a controller board in front of two servos,
// the board relaying at 1 Mbit/s while the console's port runs at the
// board's own 57600: the servos' rate is the board's relay rate, not the
// port's. Whichever way an update of a servo or of the board ends, the
// board relays at 1 Mbit/s again, both servos hold 1 Mbit/s and answer
// there, and the port is open; a reply to the reopen's relay write that
// is lost or damaged on its way back does not close it.
#include "tests/console/ConsoleUpdate.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

constexpr int kRelayRegister = 12; // model 400
constexpr int kServoBaudRegister = 8;
constexpr char kOneMbit = '\x03';

struct Row
{
    const char *what;
    quint8 updated;          // the servo's ID, or the board's
    const char *neverAnswered; // an instruction that gets no reply and is not carried out (none: nullptr)
    const char *spoiledLine;   // an instruction whose reply is spoiled, carried out all the same
    int spoiledArrival;        // which arrival of it
    sim::Spoil spoil;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

const char *const kNoLine = nullptr;
// The reopen's relay write: the second of its kind after a servo's update
// (the first puts the relay back after the transfer), the first after the board's.
const char *const kRelayWrite = "2.0 200 WRITE 0C 00 03";

const Row kRows[] = {
    {"servo_update_succeeds", kServo, kNoLine, kNoLine, 0, sim::Spoil::Lost},
    {"servo_update_fails_before_the_transfer", kServo, "2.0 1 WRITE 08 00 01", kNoLine, 0, sim::Spoil::Lost},
    {"servo_update_fails_after_the_transfer", kServo, "2.0 1 FACTORY_RESET 02", kNoLine, 0, sim::Spoil::Lost},
    {"servo_update_succeeds_the_reply_to_the_reopen_relay_write_lost", kServo, kNoLine, kRelayWrite, 2,
     sim::Spoil::Lost},
    {"board_update_succeeds", kBoard, kNoLine, kNoLine, 0, sim::Spoil::Lost},
    {"board_update_fails", kBoard, "2.0 200 WRITE 15 00 04", kNoLine, 0, sim::Spoil::Lost},
    {"board_update_succeeds_the_reply_to_the_reopen_relay_write_damaged", kBoard, kNoLine, kRelayWrite, 1,
     sim::Spoil::Damaged},
};

// A servo at 1 Mbit/s, held to the rate of its baud register.
void addServo(sim::SimBus &bus, quint8 id)
{
    QString error;
    std::optional<sim::Device> servo = sim::builtInDevice(1020, id, 53, &error);
    ASSERT_TRUE(servo.has_value()) << qPrintable(error);
    servo->write(kServoBaudRegister, QByteArray(1, kOneMbit));
    servo->baudRate = 1000000;
    servo->baudRegisterAddress = kServoBaudRegister;
    bus.addDevice(*servo);
}

// A Tarlin-C04 that hears the line at 57600 only and relays at 1 Mbit/s,
// whose reboot write takes it into its bootloader; two servos behind it,
// the first with its bootloader.
void arrange(sim::SimBus &bus)
{
    QString error;
    std::optional<sim::Device> board = sim::builtInDevice(400, kBoard, 12, &error);
    ASSERT_TRUE(board.has_value()) << qPrintable(error);
    board->baudRate = 57600;
    board->relayRegisterAddress = kRelayRegister;
    board->write(kRelayRegister, QByteArray(1, kOneMbit));
    board->bootWriteAddress = 21;
    board->bootWriteValue = 4;
    bus.addDevice(*board);
    bus.setBootloader(kBoard, sim::BootloaderSetup{5, false, {}});
    addServo(bus, kServo);
    addServo(bus, kOtherServo);
    bus.setBootloader(kServo, sim::BootloaderSetup{2, false, {}});
}

class UpdateBehindABoard : public ConsoleUpdate, public ::testing::WithParamInterface<Row>
{};

} // namespace

TEST_P(UpdateBehindABoard, LeavesEveryDeviceAtItsRate)
{
    const Row &r = GetParam();
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    arrange(bus);
    if (r.neverAnswered) {
        const QString line = QString::fromLatin1(r.neverAnswered);
        bus.setResponder([line](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (in.logLine() != line)
                return std::nullopt;
            return QByteArray();
        });
    }
    if (r.spoiledLine)
        bus.spoilReply(QString::fromLatin1(r.spoiledLine), r.spoil, r.spoiledArrival);

    const QByteArray port = bus.portName().toUtf8();
    const QByteArray prompt = port + ", 57600bps > ";
    const QByteArray out = runConsole("open " + port + " 57600\nping 1\nping 2\nupdate " +
                                      QByteArray::number(r.updated) + "\ny\nping 1\nping 2\nping 200\n");
    const QString record = heard(bus).join('\n');

    // Both servos answered through the board before the update.
    ASSERT_TRUE(out.contains(prompt + "ping 2\nID 2 : ACK\n")) << out.toStdString();
    if (r.neverAnswered) {
        EXPECT_TRUE(heard(bus).contains(QString::fromLatin1(r.neverAnswered))) << qPrintable(record);
    }
    if (r.spoiledLine) {
        EXPECT_GE(heard(bus).count(QString::fromLatin1(r.spoiledLine)), r.spoiledArrival) << qPrintable(record);
    }
    const QByteArray outcome = r.neverAnswered ? "[Error] Firmware update failed: " : "[Success] Firmware update complete\n";
    const qsizetype end = out.indexOf(outcome);
    ASSERT_GE(end, 0) << out.toStdString() << qPrintable(record);
    const QByteArray after = out.mid(end);
    EXPECT_FALSE(after.contains("Serial port is closed")) << out.toStdString();
    // Every device answers at its rate afterwards, the servo that was not
    // updated too.
    for (const quint8 id : {kServo, kOtherServo, kBoard}) {
        const QByteArray ack = "ping " + QByteArray::number(id) + "\nID " + QByteArray::number(id) + " : ACK\n";
        EXPECT_TRUE(after.contains(prompt + ack)) << "ID " << int(id) << '\n' << out.toStdString() << qPrintable(record);
    }
    EXPECT_EQ(bus.memory(kBoard, kRelayRegister, 1), QByteArray(1, kOneMbit)) << "the board relays at 1 Mbit/s";
    EXPECT_EQ(bus.memory(kServo, kServoBaudRegister, 1), QByteArray(1, kOneMbit));
    EXPECT_EQ(bus.memory(kOtherServo, kServoBaudRegister, 1), QByteArray(1, kOneMbit));
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateBehindABoard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.what); });
