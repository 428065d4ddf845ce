// The update of a protocol 1.0 servo end to end against the simulated bus: a
// servo held to the rate of its baud register, coming back at its factory rate
// after every restart, whose digital reset takes it into its bootloader.
#include "fw/QvxFirmware.h"
#include "tests/fw/UpdateBench.h"
#include "tests/support/CaseTable.h"

#include <functional>

namespace {

constexpr quint8 kServo = 1;
constexpr int kTorque = 24;
constexpr int kBaud = 4;
constexpr quint8 kFactoryBaudValue = 16; // 115200 bit/s
constexpr int kRate = 1000000;           // register value 1

struct Servo1Bench : UpdateBench
{
    explicit Servo1Bench(bool packets = false, int rate = kRate, quint8 rateValue = 1)
    {
        RestartingServo1 servo;
        servo.id = kServo;
        servo.baudAddress = kBaud;
        servo.factoryValue = kFactoryBaudValue;
        servo.rateValue = rateValue;
        servo.rate = rate;
        servo.torqueAddress = kTorque;
        servo.packets = packets;
        servo.addTo(bus);
    }

    QvxFirmware::UpdateParam order()
    {
        QvxFirmware::UpdateParam p;
        p.portName = bus.portName();
        p.baudrate = kRate;
        p.id = kServo;
        p.protocolVersion = QStringLiteral("2.0"); // what the console passes; this procedure does not read it
        p.modelName = QStringLiteral("VK-28");     // console dialect 1
        p.deviceKind = QStringLiteral("Quorvex1");
        p.defaultBaudValue = kFactoryBaudValue;
        p.baudRateAddress = kBaud;
        p.latestFirmwareVersion = 21;
        p.firmwarePath = versionImage(QStringLiteral("VK-28"), 21);
        p.torqueEnableAddress = kTorque;
        return p;
    }

    std::optional<sim::Device> servo() const { return bus.device(kServo, sim::Protocol::V1); }
};

struct FlashCase
{
    const char *what;
    int torqueAddress;
    int rate;
    quint8 rateValue; // the rate in the protocol 1.0 baud register
};
void PrintTo(const FlashCase &c, std::ostream *os) { *os << c.what; }

const FlashCase kFlashCases[] = {
    {"with torque item", kTorque, kRate, 1},
    {"without torque item", -1, kRate, 1},
    {"at 57600", kTorque, 57600, 34},
    {"at 2000000", kTorque, 2000000, 0},
};

class ServoUpdate1Flash : public ::testing::TestWithParam<FlashCase>
{};

} // namespace

TEST_P(ServoUpdate1Flash, SetsTheRateBackAfterEachRestart)
{
    const FlashCase &c = GetParam();
    Servo1Bench b(false, c.rate, c.rateValue);
    QvxFirmware::UpdateParam order = b.order();
    order.torqueEnableAddress = c.torqueAddress;
    order.baudrate = c.rate;
    ASSERT_TRUE(b.fw.open(b.bus.portName(), c.rate)) << c.what; // the console's port, still open
    EXPECT_TRUE(b.fw.firmware_update(order)) << c.what;
    b.expectSucceeded();
    // Torque off and the rate written after the start and after each restart.
    const QStringList torqueOff = c.torqueAddress < 0 ? QStringList() : QStringList{"1.0 1 WRITE 18 00"};
    const QStringList rateBack{QStringLiteral("1.0 1 WRITE 04 %1").arg(c.rateValue, 2, 16, QChar('0')).toUpper()};
    // At a rate a board answers at, the servo's own rate register is read
    // first: it tells whether one stands in front unseen.
    const QStringList rateRead = c.rate == 57600 ? QStringList{"1.0 1 READ 04 01"} : QStringList();
    const QStringList record = rateRead + torqueOff + QStringList{"1.0 1 WRITE 04 22", "1.0 1 DIGITAL_RESET"}
                               + torqueOff + rateBack
                               + QStringList{"1.0 1 PING", "1.0 1 READ 00 07", "1.0 1 DIGITAL_RESET"} + torqueOff
                               + rateBack;
    EXPECT_EQ(b.deviceRecord(), record) << c.what << '\n' << qPrintable(b.record().join('\n'));
    EXPECT_EQ(b.updateLogs(), QStringList{"Update[1]: OK!!!"}) << c.what;
    EXPECT_TRUE(b.logs.contains(QStringLiteral("[3] finale: Go OK !!!"))) << qPrintable(b.logs.join('\n'));
    const std::optional<sim::Device> servo = b.servo();
    ASSERT_TRUE(servo.has_value());
    EXPECT_EQ(servo->firmware, 21) << c.what;
    EXPECT_EQ(servo->baudRate, c.rate) << c.what << ": held to its rate again";
    EXPECT_EQ(b.bus.memory(kServo, kBaud, 1, sim::Protocol::V1), QByteArray(1, static_cast<char>(c.rateValue)))
        << c.what;
    EXPECT_EQ(b.bus.memory(kServo, kTorque, 1, sim::Protocol::V1), QByteArray(1, c.torqueAddress < 0 ? '\x01' : '\0'))
        << c.what;
    EXPECT_TRUE(b.bus.bootImageComplete()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate1, ServoUpdate1Flash, ::testing::ValuesIn(kFlashCases), CaseNamedByWhat());

namespace {

struct FailureCase
{
    const char *what;
    std::function<void(Servo1Bench &, QvxFirmware::UpdateParam &)> arrange;
    QStringList updateLogs;
    QString failure;
    bool packets = false;
    int rate = kRate;
    quint8 rateValue = 1;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.what; }

const auto neverEnters = [](Servo1Bench &b, QvxFirmware::UpdateParam &) {
    b.bootloaderNeverAnswers(kServo, 1, sim::Protocol::V1, QStringLiteral("1.0 1 WRITE 04 22"), 3000);
};

const FailureCase kFailureCases[] = {
    {"no such port", [](Servo1Bench &b, QvxFirmware::UpdateParam &o) { o.portName = b.missingPort(); },
     {}, "Port Open Failed"},
    {"silent servo", [](Servo1Bench &, QvxFirmware::UpdateParam &o) { o.id = 5; },
     {"Update[1]: torque off fail"}, "QUORVEX Init Failed"},
    {"baud write unanswered twice",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) { b.noAnswerTo(QStringLiteral("1.0 1 WRITE 04 22")); },
     {"Update[1]: change baudrate fail #1-1", "Update[1]: change baudrate fail #1-2"}, "QUORVEX Reboot Failed"},
    {"port gone at the reopen at 57600",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) {
         b.pullAtClose([&b] { return b.heard(QStringLiteral("1.0 1 WRITE 04 22")); });
     },
     {"Update[1]: open fail"}, "QUORVEX Reboot Failed (ID 1 may now answer at 57600 bit/s, protocol 1.0)"},
    // A restart without a reply may have been carried out: its bootloader is
    // looked for. This one never arrived; the servo runs on at 57600 and is
    // set back to its rate.
    {"digital reset unanswered",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) {
         b.noAnswerTo(QStringLiteral("1.0 1 DIGITAL_RESET"));
         b.entryGivenUpAfter(QStringLiteral("1.0 1 WRITE 04 22"), 3000);
     },
     {"Update[1]: digital reset unanswered"}, "Bootloader Entry Failed"},
    {"bootloader never answers", neverEnters, {},
     "Bootloader Entry Failed (ID 1 may now answer at 115200 or 57600 bit/s, protocol 1.0, or wait in its bootloader "
     "at 57600 bit/s)"},
    {"a packet bootloader still gets the console load", [](Servo1Bench &, QvxFirmware::UpdateParam &) {},
     {}, "Bootloader Error (ID 1 waits in its bootloader at 57600 bit/s)", true},
    {"port gone at the reopen after the restart",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) {
         b.pullAtClose([&b] { return b.servo() && b.servo()->firmware == 21; });
     },
     {"Update[1]: open fail"}, "QUORVEX Restart Failed (ID 1 may now answer at 115200 bit/s, protocol 1.0)"},
    {"torque off after the restart unanswered",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) { b.noAnswerTo(QStringLiteral("1.0 1 WRITE 18 00"), 2); },
     {"Update[1]: torque off unanswered", "Update[1]: torque off fail"}, "QUORVEX Torque Off Failed"},
    {"rate write back unanswered twice",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) { b.noAnswerTo(QStringLiteral("1.0 1 WRITE 04 01")); },
     {"Update[1]: change baudrate fail #2-1", "Update[1]: change baudrate fail #2-2", "Update[1]: put back baudrate fail"},
     "QUORVEX Restart Failed (ID 1 may now answer at 115200 bit/s, protocol 1.0)"},
    {"rate outside the table: 0 written, 2000000 bit/s, the ping at 4000000 unanswered",
     [](Servo1Bench &, QvxFirmware::UpdateParam &o) { o.baudrate = 4000000; },
     {"Update[1]: ping unanswered", "Update[1]: put back baudrate fail"},
     "QUORVEX Restart Failed (ID 1 may now answer at 2000000 bit/s, protocol 1.0)",
     false, 4000000, 1},
    {"closing digital reset unanswered",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) { b.noAnswerTo(QStringLiteral("1.0 1 DIGITAL_RESET"), 2); },
     {"Update[1]: OK!!!", "Update[1]: digital reset unanswered", "Update[1]: digital reset fail"}, "QUORVEX Restart Failed"},
    {"last rate write unanswered",
     [](Servo1Bench &b, QvxFirmware::UpdateParam &) { b.noAnswerTo(QStringLiteral("1.0 1 WRITE 04 01"), 2); },
     {"Update[1]: OK!!!", "Update[1]: change baudrate unanswered", "Update[1]: change baudrate fail",
      "Update[1]: put back baudrate fail"},
     "QUORVEX Restart Failed (ID 1 may now answer at 115200 bit/s, protocol 1.0)"},
};

class ServoUpdate1Failure : public ::testing::TestWithParam<FailureCase>
{};

} // namespace

TEST_P(ServoUpdate1Failure, GivesItsTextsWithThePortClosed)
{
    const FailureCase &c = GetParam();
    Servo1Bench b(c.packets, c.rate, c.rateValue);
    QvxFirmware::UpdateParam order = b.order();
    c.arrange(b, order);
    EXPECT_FALSE(b.fw.firmware_update(order)) << c.what;
    b.expectFailedAfter(c.updateLogs, c.failure, c.what);
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate1, ServoUpdate1Failure, ::testing::ValuesIn(kFailureCases), CaseNamedByWhat());

namespace {

// After the image was taken whole, a reply lost or damaged is asked again, or
// (the start of the new firmware) looked behind: the update finishes.
struct LostCase
{
    const char *what;
    std::function<void(Servo1Bench &)> arrange;
    QStringList updateLogs;
};
void PrintTo(const LostCase &c, std::ostream *os) { *os << c.what; }

// The reply to the servo's nth instruction of the update is lost, the
// instruction carried out: 1 torque off, 2 the rate of 57600, 3 the digital
// reset; after the transfer 4 torque off, 5 its rate, 6 and 7 the ping, 8 the
// closing digital reset, 9 torque off, 10 its rate. (A rate write that was
// taken moves the servo away from a second attempt: it is looked for at its
// rate instead.)
std::function<void(Servo1Bench &)> lostAt(int nth, sim::ReplyFate::Kind fate = sim::ReplyFate::Lost)
{
    return [nth, fate](Servo1Bench &b) { b.spoilReplyAt(kServo, nth, fate, sim::Protocol::V1); };
}

const LostCase kLostCases[] = {
    {"the go's answer", [](Servo1Bench &b) {
         sim::BootFaults faults;
         faults.goAnswer = sim::Spoil::Lost;
         b.bus.setBootloader(kServo, sim::BootloaderSetup{1, false, faults}, sim::Protocol::V1);
     },
     {"Update[1]: bootloader restart unanswered", "Update[1]: OK!!!"}},
    {"torque off after the transfer", lostAt(4), {"Update[1]: torque off unanswered", "Update[1]: OK!!!"}},
    {"the ping at its rate", lostAt(6), {"Update[1]: ping unanswered", "Update[1]: OK!!!"}},
    {"torque off after the closing reset", lostAt(9), {"Update[1]: OK!!!", "Update[1]: torque off unanswered"}},
    {"its rate after the transfer", lostAt(5), {"Update[1]: change baudrate fail #2-1", "Update[1]: OK!!!"}},
    {"its rate after the transfer, the reply damaged", lostAt(5, sim::ReplyFate::Damaged),
     {"Update[1]: change baudrate fail #2-1", "Update[1]: OK!!!"}},
    {"its rate after the closing reset", lostAt(10), {"Update[1]: OK!!!", "Update[1]: change baudrate unanswered"}},
    {"its rate after the closing reset, the reply damaged", lostAt(10, sim::ReplyFate::Damaged),
     {"Update[1]: OK!!!", "Update[1]: change baudrate unanswered"}},
};

class ServoUpdate1LostReply : public ::testing::TestWithParam<LostCase>
{};

} // namespace

TEST_P(ServoUpdate1LostReply, AfterTheFlashIsAskedAgainAndTheUpdateFinishes)
{
    const LostCase &c = GetParam();
    Servo1Bench b;
    c.arrange(b);
    const QvxFirmware::UpdateParam order = b.order();
    EXPECT_TRUE(b.fw.firmware_update(order)) << c.what << '\n' << qPrintable(b.logs.join('\n'));
    b.expectSucceeded();
    EXPECT_EQ(b.updateLogs(), c.updateLogs) << c.what << '\n' << qPrintable(b.record().join('\n'));
    const std::optional<sim::Device> servo = b.servo();
    ASSERT_TRUE(servo.has_value());
    EXPECT_EQ(servo->firmware, 21) << c.what;
    EXPECT_EQ(servo->baudRate, kRate) << c.what << ": held to its rate again";
    EXPECT_EQ(b.bus.memory(kServo, kTorque, 1, sim::Protocol::V1), QByteArray(1, '\0')) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate1, ServoUpdate1LostReply, ::testing::ValuesIn(kLostCases), CaseNamedByWhat());

TEST(ServoUpdate1, UnknownDefaultRateFailsBeforeAnythingIsSent)
{
    Servo1Bench b;
    QvxFirmware::UpdateParam order = b.order();
    order.defaultBaudValue = 3; // no rate of the table
    ASSERT_TRUE(b.fw.open(b.bus.portName(), kRate));
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailed(QStringLiteral("Port Open Failed"), QStringLiteral("unknown default rate"));
    EXPECT_TRUE(b.deviceRecord().isEmpty()) << qPrintable(b.record().join('\n'));
    EXPECT_TRUE(b.updateLogs().isEmpty());
    ASSERT_TRUE(b.servo().has_value());
    EXPECT_EQ(b.servo()->firmware, 20);
    EXPECT_EQ(b.bus.memory(kServo, kTorque, 1, sim::Protocol::V1), QByteArray(1, '\x01'));
}

TEST(ServoUpdate1, AServoThatMissedItsBootloaderIsSetBackFromItsFactoryRate)
{
    // Its restart was carried out, its reply lost; its bootloader let it run
    // its application again at once, at its factory rate, before the entry.
    Servo1Bench b;
    std::optional<sim::Device> servo = b.servo();
    ASSERT_TRUE(servo.has_value());
    servo->bootWindowMs = 0;
    b.bus.removeDevice(kServo, sim::Protocol::V1);
    b.bus.addDevice(*servo);
    b.bus.setBootloader(kServo, sim::BootloaderSetup{1, false, {}}, sim::Protocol::V1);
    b.bus.spoilReply(QStringLiteral("1.0 1 DIGITAL_RESET"), sim::Spoil::Damaged);
    b.entryGivenUpAfter(QStringLiteral("1.0 1 WRITE 04 22"), 3000);
    EXPECT_FALSE(b.fw.firmware_update(b.order()));
    b.expectFailedAfter({"Update[1]: digital reset unanswered"}, QStringLiteral("Bootloader Entry Failed"),
                        QStringLiteral("missed entry"));
    // Found at its factory rate by a ping (which reads the model number in
    // protocol 1.0), set to its own, found there.
    const QStringList record = b.deviceRecord();
    const qsizetype reset = record.indexOf(QStringLiteral("1.0 1 DIGITAL_RESET"));
    ASSERT_GE(reset, 0) << qPrintable(record.join('\n'));
    const QStringList ping{"1.0 1 PING", "1.0 1 READ 00 07"};
    EXPECT_EQ(record.mid(reset + 1), ping + QStringList{"1.0 1 WRITE 04 01"} + ping);
    EXPECT_EQ(b.servo()->baudRate, kRate);
    EXPECT_EQ(b.servo()->firmware, 20);
}
