// The console's "update" when one reply on the way into the bootloader is
// lost, damaged or cut: the reply to the servo's rate write (57600), to its
// restart (REBOOT, or the protocol 1.0 digital reset), or the bootloader's
// first answer to the entry. The request itself is carried out each time.
// Whichever way the update ends, the servo answers a ping at its own rate and
// protocol afterwards, the port is open and the prompt names it, the other
// servo on the bus heard nothing of the update, and a board in front relays
// at the servo's rate again.
//
// A controller board's own update meets the same: a lost reply to its reboot
// write or to its bootloader's first answer still ends with the board
// answering at its rate; an image it refuses leaves it in its bootloader, and
// the console says what brings it back.
#include "console/app/Commander.h"
#include "tests/console/ConsoleUpdate.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/support/KeyPipe.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QtPrinters.h"

#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr int kBoardBusRegister = 9; // model 220
// A restart nothing catches runs the application again after this long: a
// protocol 1.0 servo sooner than the update's pause after its closing
// restart, which does not want it caught, and both long enough after a
// restart whose reply was lost for the entry that follows at once.
constexpr int kBootWindowMs = 3000;
constexpr int kBootWindow1Ms = 1900;

enum class Servo { Protocol2Console, Protocol2Packets, Protocol1 };
enum class Step { RateWrite, Restart, FirstAnswer };

struct Row
{
    Servo servo;
    int rate; // the servo's own rate, the console's port at it
    sim::Spoil spoil;
    Step step;
    bool board = false; // a controller board in front
    int slowStartMs = 0; // the new firmware's first reply leaves this late
};

std::string rowName(const Row &r)
{
    static const char *const servos[] = {"protocol2_console", "protocol2_packets", "protocol1"};
    static const char *const spoils[] = {"lost", "damaged", "cut"};
    static const char *const steps[] = {"rate_write", "restart", "first_bootloader_answer"};
    return std::string(servos[int(r.servo)]) + "_" + std::to_string(r.rate) + (r.board ? "_behind_a_board_" : "_") +
           spoils[int(r.spoil)] + "_reply_to_" + steps[int(r.step)] +
           (r.slowStartMs > 0 ? "_new_firmware_slow_to_answer" : "");
}

void PrintTo(const Row &r, std::ostream *os) { *os << rowName(r); }

// A board's own update, with the reply to its reboot write or its
// bootloader's first answer spoiled, and a servo behind it that hears
// nothing of it.
struct BoardRow
{
    sim::Spoil spoil;
    bool firstAnswer; // else the reply to its reboot write
};

std::string boardRowName(const BoardRow &r)
{
    static const char *const spoils[] = {"lost", "damaged", "cut"};
    return std::string(spoils[int(r.spoil)]) + (r.firstAnswer ? "_first_bootloader_answer" : "_reply_to_reboot_write");
}

void PrintTo(const BoardRow &r, std::ostream *os) { *os << boardRowName(r); }

// How each kind of servo meets the update.
struct Kind
{
    quint16 model;
    const char *name;
    quint8 firmware;  // before the update
    quint8 latest;    // the program's own image
    int baudAddress;
    sim::Protocol protocol;
    const char *rateWrite; // the update's write of 57600
    const char *restart;   // the restart into the bootloader
};

const Kind &kindOf(Servo s)
{
    static const Kind protocol2{1020, "AR-240", 53, 55, 8, sim::Protocol::V2, "2.0 1 WRITE 08 00 01", "2.0 1 REBOOT"};
    static const Kind protocol1{12, "CV-110", 20, 22, 4, sim::Protocol::V1, "1.0 1 WRITE 04 22", "1.0 1 DIGITAL_RESET"};
    return s == Servo::Protocol1 ? protocol1 : protocol2;
}

// The value of `rate` in the servo's baud register.
char rateValue(const Kind &k, int rate)
{
    if (k.protocol == sim::Protocol::V1)
        return rate == 57600 ? '\x22' : '\x01';
    return rate == 57600 ? '\x01' : '\x03';
}

// A servo of the kind on `id` at the row's rate, held to the rate its baud
// register says (a protocol 1.0 one back at its factory rate, 1 Mbit/s, after
// every restart), with its bootloader.
std::optional<sim::Device> servoAt(quint8 id, const Row &r)
{
    const Kind &k = kindOf(r.servo);
    QString error;
    std::optional<sim::Device> servo = sim::builtInDevice(k.model, id, k.firmware, &error);
    EXPECT_TRUE(servo.has_value()) << qPrintable(error);
    if (servo) {
        servo->write(k.baudAddress, QByteArray(1, rateValue(k, r.rate)));
        servo->baudRate = r.rate;
        servo->baudRegisterAddress = k.baudAddress;
        servo->factoryRateAfterRestart = k.protocol == sim::Protocol::V1;
        servo->bootWindowMs = k.protocol == sim::Protocol::V1 ? kBootWindow1Ms : kBootWindowMs;
    }
    return servo;
}

// The servos on IDs 1 and 2, the fault of the row on the first, and a board
// in front that hears the line at any rate (so the console finds the servos
// through it before it knows of it) and relays at the servos' rate.
void arrange(sim::SimBus &bus, const Row &r)
{
    const Kind &k = kindOf(r.servo);
    std::optional<sim::Device> servo = servoAt(kServo, r);
    std::optional<sim::Device> other = servoAt(kOtherServo, r);
    ASSERT_TRUE(servo && other);
    bus.addDevice(*servo);
    bus.addDevice(*other);
    sim::BootloaderSetup boot{2, r.servo == Servo::Protocol2Packets, {}};
    boot.slowFirstReplyMs = r.slowStartMs;
    if (r.step == Step::FirstAnswer)
        boot.faults.firstAnswer = r.spoil;
    bus.setBootloader(kServo, boot, k.protocol);
    if (r.step == Step::RateWrite)
        bus.spoilReply(QString::fromLatin1(k.rateWrite), r.spoil);
    if (r.step == Step::Restart)
        bus.spoilReply(QString::fromLatin1(k.restart), r.spoil);
    if (r.board) {
        sim::Device board = sim::Device::protocol2(kBoard, 220, 3);
        board.relayRegisterAddress = kBoardBusRegister;
        board.setInitial(kBoardBusRegister, QByteArray(1, rateValue(k, r.rate)));
        bus.addDevice(board);
    }
}

QByteArray baudText(int rate)
{
    return rate == 57600 ? "57600bps" : "1Mbps";
}

class UpdateLostReplies : public ConsoleUpdate, public ::testing::WithParamInterface<Row>
{};

TEST_P(UpdateLostReplies, LeaveTheServoAtItsRateAndProtocol)
{
    const Row r = GetParam();
    const Kind &k = kindOf(r.servo);
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    arrange(bus, r);

    const QByteArray port = bus.portName().toUtf8();
    const QByteArray prompt = port + ", " + baudText(r.rate) + " > ";
    const bool protocol1 = k.protocol == sim::Protocol::V1;
    const QByteArray out = runConsole(QByteArray(protocol1 ? "protocol 1.0\n" : "") + "open " + port + " " +
                                      QByteArray::number(r.rate) + "\nupdate 1\ny\nping 1\nping 2\n" +
                                      (r.board ? "ping 200\n" : ""));

    // Only a rate write whose reply was lost after the servo moved to 57600
    // ends the update: the retry at the servo's rate is heard by nobody. The
    // servo is set back to its rate, so the failure adds no place.
    const bool fails = r.step == Step::RateWrite && r.rate != 57600;
    // The row's fault was met: the step whose reply it spoils went out (a
    // first bootloader answer is spoiled at any entry, and without an entry
    // no update completes).
    if (r.step != Step::FirstAnswer) {
        const QString spoiled = QString::fromLatin1(r.step == Step::RateWrite ? k.rateWrite : k.restart);
        EXPECT_TRUE(heard(bus).contains(spoiled)) << qPrintable(spoiled) << '\n' << qPrintable(heard(bus).join('\n'));
    }
    const QByteArray outcome =
        fails ? "[Error] Firmware update failed: QUORVEX Reboot Failed\n" : "[Success] Firmware update complete\n";
    const qsizetype end = out.indexOf(outcome);
    ASSERT_GE(end, 0) << out.toStdString() << qPrintable(heard(bus).join('\n'));
    const QByteArray after = out.mid(end + outcome.size());
    // The port is open again at the servo's rate, the prompt names it, and
    // the servo answers there in its protocol with the firmware it runs.
    const int version = fails ? k.firmware : k.latest;
    EXPECT_TRUE(after.startsWith(prompt + "ping 1\nID 1 : ACK\n[ID:001] " + k.name + ", v" +
                                 QByteArray::number(version) + "\n" + prompt))
        << out.toStdString();
    EXPECT_TRUE(after.contains(prompt + "ping 2\nID 2 : ACK\n")) << out.toStdString();
    EXPECT_FALSE(out.contains("Serial port is closed")) << out.toStdString();
    const sim::Protocol protocol = k.protocol;
    EXPECT_EQ(bus.memory(kServo, k.baudAddress, 1, protocol), QByteArray(1, rateValue(k, r.rate)));
    if (!protocol1) {
        EXPECT_EQ(bus.memory(kServo, 13, 1), QByteArray(1, '\x02')) << "protocol type 2.0";
    }
    if (r.board) {
        EXPECT_EQ(bus.memory(kBoard, kBoardBusRegister, 1), QByteArray(1, rateValue(k, r.rate)));
        EXPECT_TRUE(after.contains(prompt + "ping 200\nID 200 : ACK\n")) << out.toStdString();
    }
    // Nothing of the update reached the other servo: all it heard came after
    // the last word to the servo, the console's own "ping 2".
    const QList<sim::Instruction> record = bus.received();
    qsizetype lastToServo = -1;
    for (qsizetype i = 0; i < record.size(); ++i) {
        if (record.at(i).id == kServo)
            lastToServo = i;
    }
    for (qsizetype i = 0; i < record.size(); ++i) {
        const sim::Instruction &in = record.at(i);
        if (in.id != kServo && in.id != kBoard && !in.boot) {
            EXPECT_GT(i, lastToServo) << qPrintable(in.logLine()) << '\n' << qPrintable(heard(bus).join('\n'));
        }
    }
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const Servo servo : {Servo::Protocol2Console, Servo::Protocol2Packets, Servo::Protocol1}) {
        for (const int rate : {1000000, 57600}) {
            for (const sim::Spoil spoil : {sim::Spoil::Lost, sim::Spoil::Damaged, sim::Spoil::Cut}) {
                for (const Step step : {Step::RateWrite, Step::Restart, Step::FirstAnswer})
                    all.push_back(Row{servo, rate, spoil, step});
            }
        }
    }
    // Behind a board, the servo at 1 Mbit/s.
    for (const sim::Spoil spoil : {sim::Spoil::Lost, sim::Spoil::Damaged, sim::Spoil::Cut}) {
        for (const Step step : {Step::RateWrite, Step::Restart, Step::FirstAnswer})
            all.push_back(Row{Servo::Protocol2Console, 1000000, spoil, step, true});
    }
    return all;
}

struct RowNamed
{
    std::string operator()(const ::testing::TestParamInfo<Row> &row) const { return rowName(row.param); }
    std::string operator()(const ::testing::TestParamInfo<BoardRow> &row) const { return boardRowName(row.param); }
};

INSTANTIATE_TEST_SUITE_P(Update, UpdateLostReplies, ::testing::ValuesIn(rows()), RowNamed());

// The servo restarted into its bootloader, so no reply it failed to give
// before can still come: the new firmware's first answer is its own, however
// slowly it comes within its window. Each spoil of the restart's reply with
// the packet bootloader (the quickest transfer, so the update's next request
// comes soonest after the miss), a rate write's, and the other bootloaders.
std::vector<Row> slowStartRows()
{
    constexpr int kSlowStartMs = 400;
    return {
        Row{Servo::Protocol2Packets, 1000000, sim::Spoil::Lost, Step::Restart, false, kSlowStartMs},
        Row{Servo::Protocol2Packets, 1000000, sim::Spoil::Damaged, Step::Restart, false, kSlowStartMs},
        Row{Servo::Protocol2Packets, 1000000, sim::Spoil::Cut, Step::Restart, false, kSlowStartMs},
        Row{Servo::Protocol2Packets, 57600, sim::Spoil::Lost, Step::RateWrite, false, kSlowStartMs},
        Row{Servo::Protocol2Console, 1000000, sim::Spoil::Damaged, Step::Restart, false, kSlowStartMs},
        Row{Servo::Protocol1, 1000000, sim::Spoil::Lost, Step::Restart, false, kSlowStartMs},
    };
}

INSTANTIATE_TEST_SUITE_P(SlowStart, UpdateLostReplies, ::testing::ValuesIn(slowStartRows()), RowNamed());



// A Tarlin-C04 at release 12 on ID 200, at 57600 bit/s, its servo bus at
// 57600 as well, whose reboot write takes it into its bootloader.
void addBoard(sim::SimBus &bus, const sim::BootloaderSetup &boot)
{
    QString error;
    std::optional<sim::Device> board = sim::builtInDevice(400, kBoard, 12, &error);
    ASSERT_TRUE(board.has_value()) << qPrintable(error);
    board->baudRate = 57600;
    board->write(12, QByteArray(1, '\x01')); // its relay register
    board->bootWriteAddress = 21;
    board->bootWriteValue = 4;
    bus.addDevice(*board);
    bus.setBootloader(kBoard, boot);
}

class BoardUpdateLostReplies : public ConsoleUpdate, public ::testing::WithParamInterface<BoardRow>
{};

TEST_P(BoardUpdateLostReplies, LeaveTheBoardAnsweringAtItsRate)
{
    const BoardRow r = GetParam();
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    sim::BootloaderSetup boot{5, false, {}};
    if (r.firstAnswer)
        boot.faults.firstAnswer = r.spoil;
    addBoard(bus, boot);
    if (!r.firstAnswer)
        bus.spoilReply(QStringLiteral("2.0 200 WRITE 15 00 04"), r.spoil);
    // A servo behind the board, at the board's rate.
    QString error;
    std::optional<sim::Device> servo = sim::builtInDevice(1020, kServo, 53, &error);
    ASSERT_TRUE(servo.has_value()) << qPrintable(error);
    servo->write(8, QByteArray(1, '\x01'));
    servo->baudRate = 57600;
    bus.addDevice(*servo);

    const QByteArray port = bus.portName().toUtf8();
    const QByteArray prompt = port + ", 57600bps > ";
    const QByteArray out = runConsole("open " + port + " 57600\nupdate 200\ny\nping 200\nping 1\n");
    const QStringList lines = heard(bus);
    EXPECT_TRUE(lines.contains(QStringLiteral("2.0 200 WRITE 15 00 04"))) << qPrintable(lines.join('\n'));
    const QByteArray outcome = "[Success] Firmware update complete\n" + prompt + "ping 200\nID 200 : ACK\n"
                                                                                 "[ID:200] Tarlin-C04, v14\n" + prompt;
    EXPECT_TRUE(out.contains(outcome)) << out.toStdString();
    EXPECT_FALSE(out.contains("Serial port is closed")) << out.toStdString();
    EXPECT_TRUE(out.contains(prompt + "ping 1\nID 1 : ACK\n[ID:001] AR-240, v53\n")) << out.toStdString();
    // Nothing of the update went to the servo: all it heard is the console's own ping.
    QStringList toOthers;
    for (const sim::Instruction &in : bus.received()) {
        if (in.id != kBoard && !in.boot)
            toOthers << in.logLine();
    }
    EXPECT_EQ(toOthers, QStringList{QStringLiteral("2.0 1 PING")}) << qPrintable(lines.join('\n'));
}

const BoardRow kBoardRows[] = {
    {sim::Spoil::Lost, false}, {sim::Spoil::Damaged, false}, {sim::Spoil::Cut, false},
    {sim::Spoil::Lost, true},  {sim::Spoil::Damaged, true},  {sim::Spoil::Cut, true},
};

INSTANTIATE_TEST_SUITE_P(Update, BoardUpdateLostReplies, ::testing::ValuesIn(kBoardRows), RowNamed());

// Types `text` once the lines of what the bus heard satisfy `ready` (given up after 60 s).
void typeWhen(KeyPipe &keys, const sim::SimBus &bus, const std::function<bool(const QStringList &)> &ready,
              const QByteArray &text)
{
    const auto heardLines = [&bus] {
        QStringList lines;
        for (const sim::Instruction &in : bus.received())
            lines << in.logLine();
        return lines;
    };
    QDeadlineTimer patience(60000);
    while (!ready(heardLines()) && !patience.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    keys.send(text);
}

TEST_F(ConsoleUpdate, ABoardThatRefusedItsImageIsBroughtBackByItsPower)
{
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    sim::BootloaderSetup boot{5, false, {}};
    boot.faults.wrongSum = true;
    addBoard(bus, boot);
    const QByteArray port = bus.portName().toUtf8();
    const QByteArray prompt = port + ", 57600bps > ";
    // The update leaves the board in its bootloader; the console's reopen
    // through it and an explicit open find it silent (each pings ID 200,
    // which does not answer, and writes nothing there). Then it is switched
    // off and on, and opened again.
    const QString reboot = QStringLiteral("2.0 200 WRITE 15 00 04");
    const QString boardPing = QStringLiteral("2.0 200 PING");
    OutputCapture output;
    KeyPipe keys;
    std::thread typist([&] {
        keys.send("timeout " + QByteArray::number(sim::kLookSlackMs) + "\nopen " + port +
                  " 57600\nupdate 200\ny\nopen " + port + " 57600\n");
        typeWhen(keys, bus, [&](const QStringList &lines) {
            return lines.contains(reboot) && lines.mid(lines.indexOf(reboot)).count(boardPing) >= 2;
        }, {});
        // Its answer to the second is awaited: the console reads the next line only then.
        bus.switchOffAndOn(kBoard, 200);
        keys.send("open " + port + " 57600\nping 200\n");
        keys.closeWriter();
    });
    Commander commander(keys.keys());
    commander.run();
    typist.join();
    const QByteArray out = output.take();

    const QByteArray where = "the board at ID 200 waits in its bootloader at 57600 bit/s: switch it off and on, then "
                             "open the port again";
    const QByteArray silent = "the board at ID 200 does not answer: it waits in its bootloader (switch it off and on)";
    EXPECT_TRUE(out.contains("[Error] Firmware update failed: Firmware Transfer Failed (" + where + ")\n"
                             "[WARN] Serial port is closed after firmware update (" + silent +
                             "). Reopen the port before the next command.\n"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("[Error] Failed to open port: " + silent + "\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("[Success] Port opened successfully\n" + prompt + "ping 200\nID 200 : ACK\n"
                             "[ID:200] Tarlin-C04, v12\n" + prompt))
        << out.toStdString();
    // Only the open after the power came back told the board its rate.
    const QStringList lines = heard(bus);
    EXPECT_EQ(lines.mid(lines.indexOf(reboot)).count(QStringLiteral("2.0 200 WRITE 0C 00 01")), 1)
        << qPrintable(lines.join('\n'));
}

} // namespace
