// The update of a protocol 2.0 servo that speaks Modbus before and after it,
// and the update's failures up to the transfer, each with its texts and the
// port closed.
#include "tests/fw/Servo2FailureBench.h"

using namespace servo2;

TEST(ServoUpdate2, ServoSpeakingModbusIsSwitchedOverModbusAndBack)
{
    // The servo speaks Modbus until its protocol type says 2.0; its factory
    // setting is 2.0.
    ServoBench b;
    {
        std::optional<sim::Device> servo = b.bus.device(kServo);
        ASSERT_TRUE(servo.has_value());
        servo->protocolTypeAddress = kProtocolType;
        servo->write(kProtocolType, QByteArray(1, '\x0A'));
        b.bus.removeDevice(kServo);
        b.bus.addDevice(*servo);
        b.bus.setBootloader(kServo, sim::BootloaderSetup{2, false, {}}, sim::Protocol::Modbus);
    }
    QvxFirmware::UpdateParam order = b.order();
    order.protocolVersion = QStringLiteral("MODBUS");
    order.protocolTypeAddress = 0;
    order.modbusProtocolTypeAddress = kProtocolType;
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 1000000));
    EXPECT_TRUE(b.fw.firmware_update(order));
    b.expectSucceeded();
    EXPECT_EQ(b.updateLogs(), QStringList{"Update[2]: OK!!!"});
    // Torque off and protocol type 2.0 over Modbus (each byte read with its
    // register, the register written back), then the servo in 2.0 until its
    // protocol type goes back to Modbus.
    const QStringList overModbus{"MODBUS 1 READ_REGISTERS 00 20 00 01", "MODBUS 1 WRITE_REGISTER 00 20 00 00",
                                 "MODBUS 1 READ_REGISTERS 00 06 00 01", "MODBUS 1 WRITE_REGISTER 00 06 02 00"};
    QStringList restore = kRestore;
    restore.last() = QStringLiteral("2.0 1 WRITE 0D 00 0A");
    EXPECT_EQ(b.deviceRecord(), overModbus + kPrepare.mid(1) + restore) << qPrintable(b.record().join('\n'));
    const std::optional<sim::Device> servo = b.bus.device(kServo, sim::Protocol::Modbus);
    ASSERT_TRUE(servo.has_value()) << "back on Modbus";
    EXPECT_EQ(servo->firmware, 54);
    EXPECT_EQ(b.bus.memory(kServo, kBaud, 1, sim::Protocol::Modbus), QByteArray(1, '\x03'));
    EXPECT_EQ(b.bus.memory(kServo, kTorque, 1, sim::Protocol::Modbus), QByteArray(1, '\0'));
}
TEST(ServoUpdate2, AnAdapterPulledDuringTheBootloaderEntryEndsItAtOnce)
{
    // Not left to the entry's deadline: the line is gone, nothing can answer.
    ServoBench b;
    b.pullDuringTheEntry(kServo, 2);
    EXPECT_FALSE(b.fw.firmware_update(b.order()));
    b.expectEntryEndedByThePortGone(
        QStringLiteral("ID 1 may now answer at 57600 bit/s, protocol 2.0, or wait in its bootloader at 57600 bit/s"));
}

namespace {

const FailureCase kBeforeTheTransfer[] = {
    {"no such port", [](ServoBench &b, QvxFirmware::UpdateParam &o) { o.portName = b.missingPort(); },
     {}, "Port Open Failed"},
    {"silent servo", [](ServoBench &, QvxFirmware::UpdateParam &o) { o.id = 5; },
     {"Update[2]: torque off fail"}, "QUORVEX Init Failed"},
    {"silent Modbus servo",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         speaksModbus(b, o);
         o.id = 5;
     },
     {"Update[2]: torque off fail"}, "QUORVEX Init Failed"},
    {"Modbus protocol type outside the registers",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         speaksModbus(b, o);
         o.modbusProtocolTypeAddress = 600;
     },
     {"Update[2]: change protocol version fail"}, "Protocol Type Change Failed"},
    {"protocol type write in 1.0 unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         speaksProtocol1(b, o);
         b.noAnswerTo(QStringLiteral("1.0 1 WRITE 0D 02"));
     },
     {"Update[2]: change protocol version fail"}, "Protocol Type Change Failed"},
    // Behind a board the servo's own rate register is read first: what it
    // held is what it gets back. Unread, nothing is written to it.
    {"rate read behind a board unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         behindABoard(b);
         b.noAnswerTo(QStringLiteral("2.0 1 READ 08 00 01 00"));
     },
     {"Update[2]: read baudrate fail"}, "QUORVEX Init Failed"},
    {"protocol type read unanswered", silent("2.0 1 READ 0D 00 01 00"),
     {"Update[2]: read protocol version fail"}, "Protocol Type Read Failed"},
    {"protocol type write unanswered", silent("2.0 1 WRITE 0D 00 02"),
     {"Update[2]: change protocol version fail"}, "Protocol Type Change Failed"},
    {"rate write unanswered twice", silent("2.0 1 WRITE 08 00 01"),
     {"Update[2]: change baudrate fail #1-1", "Update[2]: change baudrate fail #1-2"}, "QUORVEX Reboot Failed"},
    // The servo took its rate; the board, which takes no other, cannot be
    // told to relay there.
    {"board rate write unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         behindABoard(b);
         b.noAnswerTo(QStringLiteral("2.0 200 WRITE 09 00 01"));
     },
     {"Update[2]: change baudrate fail #1-3", "Update[2]: put back board baudrate fail"},
     "QUORVEX Reboot Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0; the board at ID 200 relays at "
     "1000000 bit/s)"},
    {"silent master",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         b.bus.removeDevice(9);
     },
     {"Update[2]: change baudrate fail #1-4-2"}, "Bootloader Reboot Failed"},
    {"master without its rate register",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         o.masterBaudAddressB = 0;
     },
     {"Update[2]: change baudrate fail #1-4-3"}, "Bootloader Reboot Failed"},
    {"master system write unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         b.noAnswerTo(QStringLiteral("2.0 9 SYSTEM_WRITE 15 00 01"));
     },
     {"Update[2]: change baudrate fail #1-4-4"}, "QUORVEX Reboot Failed"},
    {"master write unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         b.noAnswerTo(QStringLiteral("2.0 9 WRITE 14 00 01"));
     },
     {"Update[2]: change baudrate fail #1-4-4"}, "QUORVEX Reboot Failed"},
    {"port gone at the reopen at 57600",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         b.pullAtClose([&b] { return b.heard(QStringLiteral("2.0 1 WRITE 08 00 01")); });
     },
     {"Update[2]: open fail"}, "QUORVEX Reboot Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0)"},
    // A reboot without a reply may have been carried out: its bootloader is
    // looked for. This one never arrived; the servo runs on at 57600 and is
    // set back to its rate.
    {"reboot unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         b.noAnswerTo(QStringLiteral("2.0 1 REBOOT"));
         b.entryGivenUpAfter(QStringLiteral("2.0 1 WRITE 08 00 01"), 3000);
     },
     {"Update[2]: reboot unanswered"}, "Bootloader Entry Failed"},
    // The servo stays in its bootloader: nothing is written to it.
    {"bootloader never answers",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         b.bootloaderNeverAnswers(kServo, 2, sim::Protocol::V2, QStringLiteral("2.0 1 WRITE 08 00 01"), 3000);
     },
     {}, "Bootloader Entry Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0, or wait in its bootloader at 57600 bit/s)"},
};

} // namespace

TEST_P(ServoUpdate2Failure, GivesItsTextsWithThePortClosed) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(BeforeTheTransfer, ServoUpdate2Failure, ::testing::ValuesIn(kBeforeTheTransfer), CaseNamedByWhat());

namespace {

struct MissedEntryCase
{
    const char *what;
    Front front;
    bool runsAgain; // its application starts again at once; else its bootloader holds it, silent
    QStringList afterReboot; // what the bus hears after the REBOOT, the bootloader's bytes aside
    QString failure;
    bool rebootReplyLost = false; // the REBOOT carried out, its reply lost
};
void PrintTo(const MissedEntryCase &c, std::ostream *os) { *os << c.what; }

const MissedEntryCase kMissedEntries[] = {
    // Found at 57600 by a ping, set back to its rate and found there by a
    // ping again (through a board in front, its relay set there first); a
    // master in front is set back after it.
    {"alone", Front::Nothing, true, {"2.0 1 PING", "2.0 1 WRITE 08 00 03", "2.0 1 PING"}, "Bootloader Entry Failed"},
    {"behind a board", Front::Board, true,
     {"2.0 1 PING", "2.0 1 WRITE 08 00 03", "2.0 200 WRITE 09 00 03", "2.0 1 PING"}, "Bootloader Entry Failed"},
    {"behind a master", Front::Master, true,
     {"2.0 1 PING", "2.0 1 WRITE 08 00 03", "2.0 1 PING", "2.0 9 PING", "2.0 9 SYSTEM_WRITE 15 00 03",
      "2.0 9 WRITE 14 00 03"},
     "Bootloader Entry Failed"},
    // A REBOOT without its reply is taken as carried out: its bootloader is
    // looked for, and missed, the servo is set back as above.
    {"alone, the reply to its reboot lost", Front::Nothing, true,
     {"2.0 1 PING", "2.0 1 WRITE 08 00 03", "2.0 1 PING"}, "Bootloader Entry Failed", true},
    // A servo that answers no ping (each asked twice, at 57600 and at its
    // rate) may wait in its bootloader: nothing is written after the
    // REBOOT, to it or to its master.
    {"alone, in a silent bootloader", Front::Nothing, false, {"2.0 1 PING", "2.0 1 PING", "2.0 1 PING", "2.0 1 PING"},
     "Bootloader Entry Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0, or wait in its bootloader at "
     "57600 bit/s)"},
    {"behind a master, in a silent bootloader", Front::Master, false,
     {"2.0 1 PING", "2.0 1 PING", "2.0 1 PING", "2.0 1 PING"},
     "Bootloader Entry Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0, or wait in its bootloader at "
     "57600 bit/s; its master at ID 9 may answer at 57600 bit/s)"},
};

class MissedEntry : public ::testing::TestWithParam<MissedEntryCase>
{};

} // namespace

TEST_P(MissedEntry, SetsBackWhatAnswersAndWritesNothingToWhatDoesNot)
{
    const MissedEntryCase &c = GetParam();
    ServoBench b;
    QvxFirmware::UpdateParam order = b.order();
    putInFront(b, order, c.front);
    std::optional<sim::Device> servo = b.bus.device(kServo);
    ASSERT_TRUE(servo.has_value());
    sim::BootloaderSetup boot{2, false, {}};
    if (c.runsAgain)
        servo->bootWindowMs = 0; // its bootloader lets it run its application again at once
    else
        boot.faults.neverEnters = true;
    b.bus.removeDevice(kServo);
    b.bus.addDevice(*servo);
    b.bus.setBootloader(kServo, boot);
    b.entryGivenUpAfter(QStringLiteral("2.0 1 WRITE 08 00 01"), 3000);
    if (c.rebootReplyLost)
        b.bus.spoilReply(QStringLiteral("2.0 1 REBOOT"), sim::Spoil::Lost);
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 1000000));
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailedAfter(c.rebootReplyLost ? QStringList{"Update[2]: reboot unanswered"} : QStringList{}, c.failure,
                        c.what);
    const QStringList record = b.deviceRecord();
    const qsizetype reboot = record.indexOf(QStringLiteral("2.0 1 REBOOT"));
    ASSERT_GE(reboot, 0) << qPrintable(record.join('\n'));
    EXPECT_EQ(record.mid(reboot + 1), c.afterReboot);
    // 1000000 bit/s again, or still 57600
    expectRates(b, c.front, QByteArray(1, c.runsAgain ? '\x03' : '\x01'), c.what);
    if (c.runsAgain)
        expectFoundAtItsRate(b);
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, MissedEntry, ::testing::ValuesIn(kMissedEntries), CaseNamedByWhat());

namespace {

struct SwitchCase
{
    const char *what;
    void (*speaks)(ServoBench &, QvxFirmware::UpdateParam &);
    sim::Protocol protocol;
    const char *protocolWrite; // the update's switch of the servo to protocol 2.0
    char protocolType;         // what its protocol type holds again afterwards
};
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.what; }

const SwitchCase kSwitches[] = {
    {"protocol 1.0", speaksProtocol1, sim::Protocol::V1, "1.0 1 WRITE 0D 02", '\x01'},
    {"Modbus", speaksModbus, sim::Protocol::Modbus, "MODBUS 1 WRITE_REGISTER 00 06 02 00", '\x0A'},
};

class ProtocolSwitch : public ::testing::TestWithParam<SwitchCase>
{};

} // namespace

TEST_P(ProtocolSwitch, WhoseReplyWasLostIsUndone)
{
    // The servo took the switch to 2.0, its reply did not come: the update
    // ends there, and the servo speaks its own protocol again at its rate.
    const SwitchCase &c = GetParam();
    ServoBench b;
    QvxFirmware::UpdateParam order = b.order();
    c.speaks(b, order);
    b.bus.spoilReply(QString::fromLatin1(c.protocolWrite), sim::Spoil::Lost);
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailedAfter({"Update[2]: change protocol version fail"}, QStringLiteral("Protocol Type Change Failed"), c.what);
    ASSERT_TRUE(b.bus.device(kServo, c.protocol).has_value()) << c.what << ": speaks its protocol\n"
                                                              << qPrintable(b.record().join('\n'));
    EXPECT_EQ(b.bus.memory(kServo, kProtocolType, 1, c.protocol), QByteArray(1, c.protocolType)) << c.what;
    EXPECT_EQ(b.bus.memory(kServo, kBaud, 1, c.protocol), QByteArray(1, '\x03')) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, ProtocolSwitch, ::testing::ValuesIn(kSwitches), CaseNamedByWhat());

namespace {

struct FrontWriteCase
{
    const char *what;
    Front front;
    const char *write; // the update's write of 57600 in front of the servo, taken without its reply
};
void PrintTo(const FrontWriteCase &c, std::ostream *os) { *os << c.what; }

const FrontWriteCase kFrontWrites[] = {
    {"board relay", Front::Board, "2.0 200 WRITE 09 00 01"},
    {"master system write", Front::Master, "2.0 9 SYSTEM_WRITE 15 00 01"},
    {"master write", Front::Master, "2.0 9 WRITE 14 00 01"},
};

class FrontWrite : public ::testing::TestWithParam<FrontWriteCase>
{};

} // namespace

TEST_P(FrontWrite, WhoseReplyWasLostIsSetBackWithTheServo)
{
    // What stands in front took the rate, its reply did not come: the update
    // ends there, and the servo and what is in front of it are back at the
    // servo's rate, so the failure names no other place.
    const FrontWriteCase &c = GetParam();
    ServoBench b;
    QvxFirmware::UpdateParam order = b.order();
    putInFront(b, order, c.front);
    b.bus.spoilReply(QString::fromLatin1(c.write), sim::Spoil::Lost);
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 1000000));
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailedAfter({c.front == Front::Board ? "Update[2]: change baudrate fail #1-3"
                                                 : "Update[2]: change baudrate fail #1-4-4"},
                        QStringLiteral("QUORVEX Reboot Failed"), c.what);
    EXPECT_TRUE(b.record().contains(QString::fromLatin1(c.write))) << qPrintable(b.record().join('\n'));
    expectRates(b, c.front, QByteArray(1, '\x03'), c.what); // 1000000 bit/s
    expectFoundAtItsRate(b);
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, FrontWrite, ::testing::ValuesIn(kFrontWrites), CaseNamedByWhat());
