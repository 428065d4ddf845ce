// The protocol 2.0 servo update after its image was taken whole: a reply lost
// or damaged there says nothing of whether its request was carried out, so
// the restart is looked for and every later step is asked again before the
// update gives up. Each case on the simulated bus, with the servo's final
// state: its new firmware, its rate, its torque off and its factory reset made.
#include "tests/fw/Servo2FailureBench.h"

using namespace servo2;

namespace {

constexpr quint8 kBoard = 200; // the board in front, when there is one

// Operating Mode: 0 from the factory, 1 as the user set it.
constexpr int kOperatingMode = 11;

void setOperatingMode(ServoBench &b)
{
    b.bus.setMemory(kServo, kOperatingMode, QByteArray(1, '\x01'));
}

// The update ran to its end on the new firmware, the factory reset made.
void expectFinished(ServoBench &b, const QString &what)
{
    EXPECT_EQ(b.successes, 1) << qPrintable(what) << '\n' << qPrintable(b.logs.join('\n'));
    EXPECT_TRUE(b.failures.isEmpty()) << qPrintable(what) << ": " << qPrintable(b.failures.join('|'));
    EXPECT_FALSE(b.fw.isOpen()) << qPrintable(what);
    EXPECT_FALSE(b.fw.port_held) << qPrintable(what);
    const std::optional<sim::Device> servo = b.bus.device(kServo);
    ASSERT_TRUE(servo.has_value()) << qPrintable(what);
    EXPECT_EQ(servo->firmware, 54) << qPrintable(what);
    EXPECT_EQ(b.bus.memory(kServo, kBaud, 1), QByteArray(1, '\x03')) << qPrintable(what) << ": 1000000 bit/s again";
    EXPECT_EQ(b.bus.memory(kServo, kTorque, 1), QByteArray(1, '\0')) << qPrintable(what);
    EXPECT_EQ(b.bus.memory(kServo, kOperatingMode, 1), QByteArray(1, '\0')) << qPrintable(what) << ": factory reset";
}

struct RestartCase
{
    const char *what;
    bool packets;
    std::function<void(ServoBench &)> spoil;
    int looks = 1; // the pings that look for the servo after the restart
};
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.what; }

const RestartCase kRestarts[] = {
    {"packet restart reply damaged", true,
     [](ServoBench &b) { b.bus.spoilReply(QStringLiteral("2.0 254 BOOT_F8"), sim::Spoil::Damaged); }},
    {"packet restart reply lost", true,
     [](ServoBench &b) { b.bus.spoilReply(QStringLiteral("2.0 254 BOOT_F8"), sim::Spoil::Lost); }},
    {"console go answer lost", false,
     [](ServoBench &b) {
         sim::BootFaults faults;
         faults.goAnswer = sim::Spoil::Lost;
         b.bus.setBootloader(kServo, sim::BootloaderSetup{2, false, faults});
     }},
    // The servo is pinged once more where its first look's reply went missing.
    {"packet restart reply lost, and the first look's ping reply", true,
     [](ServoBench &b) {
         b.bus.spoilReply(QStringLiteral("2.0 254 BOOT_F8"), sim::Spoil::Lost);
         b.bus.spoilReply(QStringLiteral("2.0 1 PING"), sim::Spoil::Lost, 2);
     },
     2},
};

class UnconfirmedRestart : public ::testing::TestWithParam<RestartCase>
{};

} // namespace

TEST_P(UnconfirmedRestart, AfterAWholeImageFindsTheNewFirmwareAndFinishes)
{
    const RestartCase &c = GetParam();
    ServoBench b(c.packets);
    setOperatingMode(b);
    c.spoil(b);
    QvxFirmware::UpdateParam order = b.order();
    order.modelNumber = 1020;
    order.firmwareVersion = 53;
    EXPECT_TRUE(b.fw.firmware_update(order)) << c.what;
    expectFinished(b, QString::fromLatin1(c.what));
    EXPECT_EQ(b.updateLogs(), (QStringList{"Update[2]: bootloader restart unanswered", "Update[2]: OK!!!"})) << c.what;
    // Identified first, then looked for after the restart.
    EXPECT_EQ(b.deviceRecord(),
              QStringList{"2.0 1 PING"} + kPrepare + QStringList(c.looks, QStringLiteral("2.0 1 PING")) + kRestore)
        << c.what << '\n' << qPrintable(b.record().join('\n'));
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, UnconfirmedRestart, ::testing::ValuesIn(kRestarts), CaseNamedByWhat());

TEST(ServoUpdate2, AnUnconfirmedRestartAnsweredByTheFirmwareItHadFails)
{
    // The image, which names no version, leaves the servo at 53: what
    // answers is not the new firmware, and the update is not reported done.
    ServoBench b(true);
    b.bus.spoilReply(QStringLiteral("2.0 254 BOOT_F8"), sim::Spoil::Damaged);
    QvxFirmware::UpdateParam order = b.order();
    order.firmwarePath = b.image(QByteArray(500, '\x6B'), QStringLiteral("no-version.bin"));
    order.modelNumber = 1020;
    order.firmwareVersion = 53;
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailedAfter({"Update[2]: bootloader restart unanswered"}, QStringLiteral("Bootloader Restart Failed"),
                        QStringLiteral("the firmware it had answers"));
    EXPECT_EQ(b.bus.memory(kServo, kBaud, 1), QByteArray(1, '\x03')) << "set back to its rate";
    EXPECT_FALSE(b.heard(QStringLiteral("2.0 1 FACTORY_RESET 02")));
}

namespace {

struct LostCase
{
    const char *what;
    quint8 id;       // the device whose reply is lost
    int nth;         // at its nth instruction of the update, counted from 1
    const char *line; // that instruction, which arrives twice
    QStringList logs;
    bool master = false;
    sim::ReplyFate::Kind fate = sim::ReplyFate::Lost;
    bool board = false;
    int arrivals = 2; // of `line` in all: asked again once
};
void PrintTo(const LostCase &c, std::ostream *os) { *os << c.what; }

// The servo's instructions: 1 torque off, 2 and 3 the protocol type, 4 the
// rate of 57600, 5 the reboot; after the transfer 6 torque off, 7 its rate
// (which, taken, moves it away from a second attempt: it is looked for at
// its rate instead), 8 the ping, 9 the factory reset, 10 torque off. The
// master's: 1 the ping, 2 and 3 its rate of 57600, 4 and 5 its rate again.
const LostCase kLost[] = {
    {"torque off after the transfer", kServo, 6, "2.0 1 WRITE 40 00 00",
     {"Update[2]: torque off unanswered", "Update[2]: OK!!!"}},
    {"the ping at its rate", kServo, 8, "2.0 1 PING", {"Update[2]: ping unanswered", "Update[2]: OK!!!"}},
    {"its rate", kServo, 7, "2.0 1 WRITE 08 00 03", {"Update[2]: change baudrate fail #2-1", "Update[2]: OK!!!"}},
    {"its rate, the reply damaged", kServo, 7, "2.0 1 WRITE 08 00 03",
     {"Update[2]: change baudrate fail #2-1", "Update[2]: OK!!!"}, false, sim::ReplyFate::Damaged},
    {"the factory reset", kServo, 9, "2.0 1 FACTORY_RESET 02",
     {"Update[2]: OK!!!", "Update[2]: factory reset unanswered"}},
    {"torque off after the factory reset", kServo, 10, "2.0 1 WRITE 40 00 00",
     {"Update[2]: OK!!!", "Update[2]: torque off unanswered"}},
    {"the master's system write", 9, 4, "2.0 9 SYSTEM_WRITE 15 00 03",
     {"Update[2]: master baudrate unanswered", "Update[2]: OK!!!"}, true},
    {"the master's write", 9, 5, "2.0 9 WRITE 14 00 03", {"Update[2]: master baudrate unanswered", "Update[2]: OK!!!"},
     true},
    // The board's: 1 the probe's ping, 2 the read of its relay rate, 3 the
    // relay at 57600, 4 the relay back at the servos' rate (asked again).
    {"the board's relay", kBoard, 4, "2.0 200 WRITE 09 00 03",
     {"Update[2]: board baudrate unanswered", "Update[2]: OK!!!"}, false, sim::ReplyFate::Lost, true},
    {"the board's relay, the reply damaged", kBoard, 4, "2.0 200 WRITE 09 00 03",
     {"Update[2]: board baudrate unanswered", "Update[2]: OK!!!"}, false, sim::ReplyFate::Damaged, true},
};

class LostReplyAfterTheFlash : public ::testing::TestWithParam<LostCase>
{};

} // namespace

TEST_P(LostReplyAfterTheFlash, IsAskedAgainAndTheUpdateFinishes)
{
    const LostCase &c = GetParam();
    ServoBench b(true);
    setOperatingMode(b);
    QvxFirmware::UpdateParam order = b.order();
    if (c.master)
        behindAMaster(b, order);
    if (c.board)
        behindABoard(b);
    b.spoilReplyAt(c.id, c.nth, c.fate);
    EXPECT_TRUE(b.fw.firmware_update(order)) << c.what;
    expectFinished(b, QString::fromLatin1(c.what));
    EXPECT_EQ(b.updateLogs(), c.logs) << c.what << '\n' << qPrintable(b.record().join('\n'));
    // Asked again; torque off is asked at two steps; a rate that was taken
    // is not written again.
    const QString line = QString::fromLatin1(c.line);
    const int arrivals = line.contains(QLatin1String("WRITE 40 00 00")) ? 4
                         : line.contains(QLatin1String("WRITE 08"))    ? 1
                                                                       : c.arrivals;
    EXPECT_EQ(b.record().count(line), arrivals) << c.what << '\n' << qPrintable(b.record().join('\n'));
    if (c.master) {
        EXPECT_EQ(b.bus.memory(9, 20, 1), QByteArray(1, '\x03')) << c.what << ": the master at 1000000 again";
    }
    if (c.board) {
        EXPECT_EQ(b.bus.memory(kBoard, 9, 1), QByteArray(1, '\x03')) << c.what << ": the board relays at 1000000 again";
    }
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, LostReplyAfterTheFlash, ::testing::ValuesIn(kLost), CaseNamedByWhat());
