// The failures of the protocol 2.0 servo update after the transfer: bringing
// the servo, its board and its master back to their rates, the factory reset
// and the protocol type written back, each with its texts and the port closed.
#include "tests/fw/Servo2FailureBench.h"

using namespace servo2;

namespace {

const FailureCase kAfterTheTransfer[] = {
    {"torque off after the transfer unanswered", silent("2.0 1 WRITE 40 00 00", 2),
     {"Update[2]: torque off unanswered", "Update[2]: torque off fail"}, "QUORVEX Torque Off Failed"},
    {"rate write back unanswered twice", silent("2.0 1 WRITE 08 00 03"),
     {"Update[2]: change baudrate fail #2-1", "Update[2]: change baudrate fail #2-2", "Update[2]: put back baudrate fail"},
     "Bootloader Restart Failed (ID 1 may now answer at 57600 bit/s, protocol 2.0)"},
    {"board rate write back unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         behindABoard(b);
         b.noAnswerTo(QStringLiteral("2.0 200 WRITE 09 00 03"));
     },
     // Its relay stays at 57600, as the failure says: the servo is not found
     // at its rate, nor is the relay set back there at the end.
     {"Update[2]: board baudrate unanswered", "Update[2]: change baudrate fail #2-3",
      "Update[2]: put back board baudrate fail", "Update[2]: put back board baudrate fail"},
     "QUORVEX Restart Failed (ID 1 may now answer at 1000000 bit/s, protocol 2.0; the board at ID 200 relays at "
     "57600 bit/s)"},
    {"master system write back unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         b.noAnswerTo(QStringLiteral("2.0 9 SYSTEM_WRITE 15 00 03"));
     },
     {"Update[2]: master baudrate unanswered", "Update[2]: change baudrate fail #2-5",
      "Update[2]: put back master baudrate fail"},
     "QUORVEX Restart Failed (its master at ID 9 may answer at 57600 bit/s)"},
    {"master write back unanswered",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         behindAMaster(b, o);
         b.noAnswerTo(QStringLiteral("2.0 9 WRITE 14 00 03"));
     },
     {"Update[2]: master baudrate unanswered", "Update[2]: change baudrate fail #1-4-4",
      "Update[2]: put back master baudrate fail"},
     "QUORVEX Reboot Failed (its master at ID 9 may answer at 57600 bit/s)"},
    {"port gone at the reopen at the servo's rate",
     [](ServoBench &b, QvxFirmware::UpdateParam &) {
         b.pullAtClose([&b] { return b.heard(QStringLiteral("2.0 1 WRITE 08 00 03")); });
     },
     {"Update[2]: open fail"}, "Bootloader Restart Failed"},
    {"rate outside the table",
     [](ServoBench &, QvxFirmware::UpdateParam &o) { o.baudrate = 250000; },
     {"Update[2]: ping unanswered", "Update[2]: put back baudrate fail"},
     "Bootloader Restart Failed (ID 1 may now answer at 9600 bit/s, protocol 2.0)",
     250000},
    {"factory reset unanswered", silent("2.0 1 FACTORY_RESET 02"),
     {"Update[2]: OK!!!", "Update[2]: factory reset unanswered", "Update[2]: factory reset fail"},
     "Bootloader Restart Failed"},
    {"torque off after the factory reset unanswered", silent("2.0 1 WRITE 40 00 00", 3),
     {"Update[2]: OK!!!", "Update[2]: torque off unanswered", "Update[2]: torque off fail"},
     "QUORVEX Torque Off Failed"},
    {"protocol type 1.0 not restored",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         speaksProtocol1(b, o);
         b.noAnswerTo(QStringLiteral("2.0 1 WRITE 0D 00 01"));
     },
     {"Update[2]: OK!!!", "Update[2]: restore protocol version fail #1", "Update[2]: restore protocol version fail #2",
      "Update[2]: put back protocol version fail"},
     "Bootloader Restart Failed (ID 1 may now answer at 1000000 bit/s, protocol 2.0)"},
    {"protocol type Modbus not restored",
     [](ServoBench &b, QvxFirmware::UpdateParam &o) {
         speaksModbus(b, o);
         b.noAnswerTo(QStringLiteral("2.0 1 WRITE 0D 00 0A"));
     },
     {"Update[2]: OK!!!", "Update[2]: restore protocol version fail #1", "Update[2]: restore protocol version fail #2",
      "Update[2]: put back protocol version fail"},
     "Bootloader Restart Failed (ID 1 may now answer at 1000000 bit/s, protocol 2.0)"},
};

} // namespace

TEST_P(ServoUpdate2Failure, GivesItsTextsWithThePortClosed) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AfterTheTransfer, ServoUpdate2Failure, ::testing::ValuesIn(kAfterTheTransfer), CaseNamedByWhat());

namespace {

struct SetBackCase
{
    const char *what;
    Front front;
};
void PrintTo(const SetBackCase &c, std::ostream *os) { *os << c.what; }

// A row for each device the set-back writes: the servo, and the board or
// the master in front of it.
const SetBackCase kSetBacks[] = {
    {"the servo", Front::Nothing},
    {"the servo and the board in front", Front::Board},
    {"the servo and the master in front", Front::Master},
};

class SetBack : public ::testing::TestWithParam<SetBackCase>
{};

} // namespace

TEST_P(SetBack, AfterTheTransferPutsEveryDeviceBackAtTheServosRate)
{
    // The servo's rate write after the transfer is missed twice (not carried
    // out, no reply): the update fails with the servo, and what is in front
    // of it, at 57600. The set-back finds the servo there and writes the
    // servo's rate to it and to whatever stands in front of it.
    const SetBackCase &c = GetParam();
    ServoBench b;
    QvxFirmware::UpdateParam order = b.order();
    putInFront(b, order, c.front);
    b.bus.setResponder([seen = 0](const sim::Instruction &in) mutable -> std::optional<QByteArray> {
        if (in.logLine() != QLatin1String("2.0 1 WRITE 08 00 03") || ++seen > 2)
            return std::nullopt;
        return QByteArray();
    });
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 1000000));
    EXPECT_FALSE(b.fw.firmware_update(order));
    b.expectFailedAfter({"Update[2]: change baudrate fail #2-1", "Update[2]: change baudrate fail #2-2"},
                        QStringLiteral("Bootloader Restart Failed"), c.what);
    expectRates(b, c.front, QByteArray(1, '\x03'), c.what); // 1000000 bit/s
    expectFoundAtItsRate(b, 54);
}

INSTANTIATE_TEST_SUITE_P(ServoUpdate2, SetBack, ::testing::ValuesIn(kSetBacks), CaseNamedByWhat());
