// The console's "update" with a controller board in front of two servos,
// the board relaying at 1 Mbit/s while the console's port runs at the
// board's own 57600: the servos' rate is the board's relay rate, not the
// port's. Whichever way an update of a servo or of the board ends, the
// board relays at 1 Mbit/s again, both servos hold 1 Mbit/s and answer
// there, and the port is open; a reply to the reopen's relay write that
// is lost or damaged on its way back does not close it. Two replies lost
// on the way into the bootloader (the board's to its relay write, or the
// servo's to its rate write and then to the first ping that looks for it)
// do not leave the servo at 57600 behind a relay at 1 Mbit/s. A servo left
// in its bootloader is the only one away, and the failure says where it and
// the relay are; so does any failure under replies lost at random that
// leaves a device away from 1 Mbit/s.
#include "tests/console/ConsoleUpdate.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/support/QtPrinters.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRelayRegister = 12; // model 400
constexpr int kServoBaudRegister = 8;
constexpr char kOneMbit = '\x03';

struct SpoiledReply
{
    const char *line; // the instruction whose reply is spoiled, carried out all the same
    int arrival;      // which arrival of it
    sim::Spoil spoil;
};

struct Row
{
    const char *what;
    quint8 updated;            // the servo's ID, or the board's
    const char *neverAnswered; // an instruction that gets no reply and is not carried out (none: nullptr)
    std::vector<SpoiledReply> spoiled;
    // The whole failure line after "Firmware update failed: ", or its start
    // (nullptr: the update succeeds).
    const char *failure = nullptr;
    // The servo is updated first and the port then opened at the servos'
    // 1 Mbit/s, as the README advises; then the row's update.
    bool afterAnOpenAt1Mbit = false;
    // The servo's bootloader refuses its image: the servo waits there.
    bool imageRefused = false;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

const char *const kNoLine = nullptr;
// The reopen's relay write: the second of its kind after a servo's update
// (the first puts the relay back after the transfer), the first after the board's.
const char *const kRelayWrite = "2.0 200 WRITE 0C 00 03";
// The update's relay write of 57600, before the servo's restart.
const char *const kRelayToFlash = "2.0 200 WRITE 0C 00 01";
// The servo's pings: the console's, the update's own before its question
// and before its first write, then the first look for it after a failure.
constexpr int kFirstLookPing = 4;

const Row kRows[] = {
    {"servo_update_succeeds", kServo, kNoLine, {}},
    {"servo_update_fails_before_the_transfer", kServo, "2.0 1 WRITE 08 00 01", {}, "QUORVEX Reboot Failed\n"},
    {"servo_update_fails_after_the_transfer", kServo, "2.0 1 FACTORY_RESET 02", {}, "Bootloader Restart Failed"},
    {"servo_update_succeeds_the_reply_to_the_reopen_relay_write_lost", kServo, kNoLine,
     {{kRelayWrite, 2, sim::Spoil::Lost}}},
    {"board_update_succeeds", kBoard, kNoLine, {}},
    {"board_update_fails", kBoard, "2.0 200 WRITE 15 00 04", {}, "Bootloader Entry Failed\n"},
    {"board_update_succeeds_the_reply_to_the_reopen_relay_write_damaged", kBoard, kNoLine,
     {{kRelayWrite, 1, sim::Spoil::Damaged}}},
    {"board_update_after_an_open_at_1_Mbit_s_succeeds", kBoard, kNoLine, {}, nullptr, true},
    {"servo_update_fails_both_replies_to_the_relay_write_of_57600_lost", kServo, kNoLine,
     {{kRelayToFlash, 1, sim::Spoil::Lost}, {kRelayToFlash, 2, sim::Spoil::Lost}}, "QUORVEX Reboot Failed\n"},
    {"servo_update_fails_the_replies_to_its_rate_write_and_to_the_first_look_lost", kServo, kNoLine,
     {{"2.0 1 WRITE 08 00 01", 1, sim::Spoil::Lost}, {"2.0 1 PING", kFirstLookPing, sim::Spoil::Lost}},
     "QUORVEX Reboot Failed\n"},
    {"servo_update_fails_its_image_refused", kServo, kNoLine, {},
     "Firmware Transfer Failed (ID 1 waits in its bootloader at 57600 bit/s; the board at ID 200 relays at "
     "1000000 bit/s)\n",
     false, true},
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
// the first with its bootloader (which refuses every image when `refuses`).
void arrange(sim::SimBus &bus, bool refuses = false)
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
    sim::BootloaderSetup servoBoot{2, false, {}};
    servoBoot.faults.wrongSum = refuses;
    bus.setBootloader(kServo, servoBoot);
}

// The rate a protocol 2.0 baud register's byte names (0: none).
int rateIn(const QByteArray &value)
{
    static const int rates[] = {9600, 57600, 115200, 1000000, 2000000, 3000000, 4000000, 4500000};
    const int code = value.isEmpty() ? -1 : quint8(value.at(0));
    return code >= 0 && code < int(std::size(rates)) ? rates[code] : 0;
}

class UpdateBehindABoard : public ConsoleUpdate, public ::testing::WithParamInterface<Row>
{};

} // namespace

TEST_P(UpdateBehindABoard, LeavesEveryDeviceAtItsRate)
{
    const Row &r = GetParam();
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    arrange(bus, r.imageRefused);
    if (r.neverAnswered) {
        const QString line = QString::fromLatin1(r.neverAnswered);
        bus.setResponder([line](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (in.logLine() != line)
                return std::nullopt;
            return QByteArray();
        });
    }
    for (const SpoiledReply &s : r.spoiled)
        bus.spoilReply(QString::fromLatin1(s.line), s.spoil, s.arrival);

    const QByteArray port = bus.portName().toUtf8();
    const QByteArray opened = port + ", 57600bps > ";
    const QByteArray first = r.afterAnOpenAt1Mbit ? "update 1\ny\nopen " + port + " 1000000\n" : QByteArray();
    const QByteArray prompt = r.afterAnOpenAt1Mbit ? port + ", 1Mbps > " : opened;
    const QByteArray out = runConsole("open " + port + " 57600\nping 1\nping 2\n" + first + "update " +
                                      QByteArray::number(r.updated) + "\ny\nping 1\nping 2\nping 200\n");
    const QString record = heard(bus).join('\n');

    // Both servos answered through the board before the update.
    ASSERT_TRUE(out.contains(opened + "ping 2\nID 2 : ACK\n")) << out.toStdString();
    if (r.neverAnswered) {
        EXPECT_TRUE(heard(bus).contains(QString::fromLatin1(r.neverAnswered))) << qPrintable(record);
    }
    for (const SpoiledReply &s : r.spoiled)
        EXPECT_GE(heard(bus).count(QString::fromLatin1(s.line)), s.arrival) << s.line << '\n' << qPrintable(record);
    const QByteArray outcome = r.failure ? "[Error] Firmware update failed: " + QByteArray(r.failure)
                                         : QByteArray("[Success] Firmware update complete\n");
    // The last outcome: an update of the servo may come first.
    const qsizetype end = std::max(out.lastIndexOf("[Success] Firmware update complete\n"),
                                   out.lastIndexOf("[Error] Firmware update failed: "));
    ASSERT_GE(end, 0) << out.toStdString() << qPrintable(record);
    const QByteArray after = out.mid(end);
    EXPECT_TRUE(after.startsWith(outcome)) << out.toStdString() << qPrintable(record);
    EXPECT_FALSE(after.contains("Serial port is closed")) << out.toStdString();
    // Every device answers at its rate afterwards, the servo that was not
    // updated too; one left in its bootloader alone does not.
    for (const quint8 id : {kServo, kOtherServo, kBoard}) {
        const QByteArray ack = "ping " + QByteArray::number(id) + "\nID " + QByteArray::number(id) + " : ACK\n";
        const bool away = id == kServo && r.imageRefused;
        EXPECT_NE(after.contains(prompt + ack), away) << "ID " << int(id) << '\n' << out.toStdString() << qPrintable(record);
    }
    EXPECT_EQ(bus.inBootloader(), r.imageRefused);
    EXPECT_EQ(bus.memory(kBoard, kRelayRegister, 1), QByteArray(1, kOneMbit)) << "the board relays at 1 Mbit/s";
    if (!r.imageRefused) {
        EXPECT_EQ(bus.memory(kServo, kServoBaudRegister, 1), QByteArray(1, kOneMbit));
    }
    EXPECT_EQ(bus.memory(kOtherServo, kServoBaudRegister, 1), QByteArray(1, kOneMbit));
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateBehindABoard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.what); });

namespace {

// Twelve of every hundred replies of the servo and of the board, drawn from
// the row's seed, are lost on their way back from the update on (each request
// carried out all the same).
class UpdateBehindABoardLosingReplies : public ConsoleUpdate, public ::testing::WithParamInterface<unsigned>
{};

QList<sim::ReplyFate> drawnFates(std::mt19937 &draw, int count)
{
    std::uniform_int_distribution<int> percent(0, 99);
    QList<sim::ReplyFate> fates;
    for (int i = 0; i < count; ++i)
        fates << sim::ReplyFate{percent(draw) < 12 ? sim::ReplyFate::Lost : sim::ReplyFate::Intact};
    return fates;
}

// The rates `text` names after `before` ("57600 or 1000000 bit/s"), empty when it names none there.
QList<int> ratesNamed(const QString &text, const QString &before)
{
    const QRegularExpression named(QRegularExpression::escape(before) + QStringLiteral("((?:\\d+(?: or )?)+) bit/s"));
    QList<int> rates;
    const QRegularExpressionMatch match = named.match(text);
    if (match.hasMatch()) {
        for (const QString &rate : match.captured(1).split(QStringLiteral(" or ")))
            rates << rate.toInt();
    }
    return rates;
}

} // namespace

TEST_P(UpdateBehindABoardLosingReplies, LeavesEveryDeviceAtOneRateOrSaysWhere)
{
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen());
    arrange(bus);
    // The console's open writes nothing (it knows of no board yet), and the
    // update's own ping before its question is answered: the losses begin
    // with the update.
    std::mt19937 draw(GetParam());
    bus.scriptReplies(kServo, QList<sim::ReplyFate>{{}} + drawnFates(draw, 200));
    bus.scriptReplies(kBoard, drawnFates(draw, 200));
    const QString out =
        QString::fromUtf8(runConsole("open " + bus.portName().toUtf8() + " 57600\nupdate 1\ny\n"));
    const QString record = heard(bus).join('\n');
    ASSERT_TRUE(out.contains(QStringLiteral("Starting firmware update...\n"))) << qPrintable(out);

    EXPECT_EQ(bus.memory(kOtherServo, kServoBaudRegister, 1), QByteArray(1, kOneMbit)) << "never written";
    const int relay = rateIn(bus.memory(kBoard, kRelayRegister, 1));
    const int servo = rateIn(bus.memory(kServo, kServoBaudRegister, 1));
    const bool inBootloader = bus.inBootloader();
    if (!inBootloader && relay == 1000000 && servo == 1000000)
        return; // every device at one rate, whatever the outcome
    // Else the failure says where the servo and the relay are.
    const qsizetype failed = out.indexOf(QStringLiteral("[Error] Firmware update failed: "));
    ASSERT_GE(failed, 0) << "relay " << relay << ", servo " << servo << '\n' << qPrintable(out) << qPrintable(record);
    const QString line = out.mid(failed, out.indexOf('\n', failed) - failed);
    if (inBootloader)
        EXPECT_TRUE(line.contains(QStringLiteral("wait in its bootloader at 57600 bit/s"))
                    || line.contains(QStringLiteral("waits in its bootloader at 57600 bit/s")))
            << qPrintable(line);
    else
        EXPECT_TRUE(ratesNamed(line, QStringLiteral("ID 1 may now answer at ")).contains(servo))
            << servo << ": " << qPrintable(line);
    const QList<int> relayNamed = ratesNamed(line, QStringLiteral("the board at ID 200 relays at ")) +
                                  ratesNamed(line, QStringLiteral("the board at ID 200 may relay at "));
    EXPECT_TRUE(relayNamed.contains(relay)) << relay << ": " << qPrintable(line) << '\n' << qPrintable(record);
}

// Draws whose losses end the update before the transfer with the servo at
// 57600, so that the way back has to find it behind the relay and bring
// both back.
INSTANTIATE_TEST_SUITE_P(Update, UpdateBehindABoardLosingReplies, ::testing::Values(6u, 25u, 58u),
                         [](const ::testing::TestParamInfo<unsigned> &seed) {
                             return "seed_" + std::to_string(seed.param);
                         });
