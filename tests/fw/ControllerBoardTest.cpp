// The controller board against the simulated bus: the probe at its rates, the
// board's own update with its failures, and the update entry's choices (image,
// board, device kind).
#include "comm/CommResult.h"
#include "fw/QvxFirmware.h"
#include "platform/FileName.h"
#include "tests/fw/UpdateBench.h"

#include <QScopeGuard>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr quint8 kBoard = 200;
constexpr int kNewVersion = 15; // the board runs 14 before its update

struct BoardBench : UpdateBench
{
    // A board at ID 200 (answering only at `heldBaud` when not 0) whose
    // reboot write takes it into its bootloader.
    void addBoard(quint16 model, int heldBaud = 0)
    {
        sim::Device board = sim::Device::protocol2(kBoard, model, 14);
        board.baudRate = heldBaud;
        board.bootWriteAddress = 21;
        board.bootWriteValue = 4;
        bus.addDevice(board);
        bus.setBootloader(kBoard, sim::BootloaderSetup{5, false, {}});
    }

    QvxFirmware::UpdateParam boardOrder(int baudrate = 57600)
    {
        QvxFirmware::UpdateParam p;
        p.portName = bus.portName();
        p.baudrate = baudrate;
        p.id = kBoard;
        p.protocolVersion = QStringLiteral("2.0");
        p.modelName = QStringLiteral("Tarlin-C04");
        p.deviceKind = QStringLiteral("Controller2");
        p.firmwarePath = versionImage(QStringLiteral("Tarlin-C04"), kNewVersion);
        return p;
    }

    // The bytes of the built-in image of boardOrder().
    QByteArray builtInImage()
    {
        QFile file(boardOrder().firmwarePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::optional<sim::Device> board() const { return bus.device(kBoard); }
};

} // namespace

TEST(ControllerProbe, FindsTheBoardAtItsRateOrNothing)
{
    struct Case
    {
        const char *what;
        quint16 model; // 0: nothing at ID 200
        int heldBaud;
        int expectModel;
        int expectBaud;
        int expectPings;
    };
    const Case cases[] = {
        {"board at 57600 answers at once", 400, 57600, 400, 57600, 1},
        {"older board at any rate", 220, 0, 220, 57600, 1},
        {"board only at 6250000", 450, 6250000, 450, 6250000, 3},
        {"a servo at ID 200 is no board", 1020, 0, 0, -1, 2},
        {"nothing at ID 200", 0, 0, 0, -1, 4},
    };
    for (const Case &c : cases) {
        BoardBench b;
        ASSERT_TRUE(b.bus.isOpen()) << qPrintable(b.bus.errorString());
        if (c.model != 0)
            b.addBoard(c.model, c.heldBaud);
        // The console hands its port over open.
        ASSERT_TRUE(b.fw.open(b.bus.portName(), 1000000)) << c.what;
        int baud = -1;
        EXPECT_EQ(b.fw.probeController(b.bus.portName(), &baud), c.expectModel) << c.what;
        EXPECT_EQ(baud, c.expectBaud) << c.what;
        EXPECT_FALSE(b.fw.isOpen()) << c.what;
        EXPECT_EQ(b.bus.receivedCount(0x01), c.expectPings) << c.what;
        for (const QString &line : b.record())
            EXPECT_EQ(line, QStringLiteral("2.0 200 PING")) << c.what << ": the probe only pings";
        EXPECT_EQ(b.fw.qvx_protocol->line().extraLatency(), sim::kLookSlackMs) << c.what;
    }
}

TEST(ControllerUpdate, RebootsTransfersAndPingsTheBoard)
{
    BoardBench b;
    b.addBoard(400);
    const QvxFirmware::UpdateParam order = b.boardOrder();
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600));
    EXPECT_TRUE(b.fw.firmware_update(order));
    EXPECT_EQ(b.successes, 1);
    EXPECT_TRUE(b.failures.isEmpty()) << qPrintable(b.failures.join('|'));
    EXPECT_FALSE(b.fw.isOpen());
    EXPECT_FALSE(b.fw.port_held);
    EXPECT_EQ(b.fw.boardModel, 400);
    EXPECT_EQ(b.fw.boardBaud, 57600);
    EXPECT_EQ(b.fw.extraLatency, 5000);
    EXPECT_EQ(b.bus.bootImage(), b.builtInImage());
    EXPECT_TRUE(b.bus.bootImageComplete());
    // Its relay register read before anything is changed, for the reopen through it afterwards.
    EXPECT_EQ(b.record(),
              (QStringList{"2.0 200 PING", "2.0 200 READ 0C 00 01 00", "2.0 200 WRITE 15 00 04", "2.0 200 PING"}));
    EXPECT_TRUE(b.logs.contains(QStringLiteral("[0] Bootloader entry OK !!!"))) << qPrintable(b.logs.join('\n'));
    // The board restarted into the new firmware: its version, in its table too.
    const std::optional<sim::Device> board = b.board();
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ(board->firmware, kNewVersion);
    EXPECT_EQ(b.bus.memory(kBoard, 6, 1), QByteArray(1, static_cast<char>(kNewVersion)));
    EXPECT_FALSE(b.bus.inBootloader());
}

namespace {

// How long the reader of a slow pseudo-terminal lets bytes wait before it
// reads them: longer than the update takes from its last "G" to the close,
// and shorter than the bootloader entry's confirmation wait (5 ms after the
// paced write's 10 ms), which a slower line never meets.
constexpr int kSlowReadMs = 4;

class ControllerUpdateThroughASlowPty : public ::testing::TestWithParam<int>
{};

} // namespace

TEST_P(ControllerUpdateThroughASlowPty, EndsWithTheBoardInItsApplicationAndAnswering)
{
    // A virtual port, a socat link or a serial-over-network adapter: a drain
    // before a close returns at once, while the board has not yet read the
    // update's last "G". Were it thrown away with the port's buffers, the
    // board would stay in its bootloader. A pty carries bytes at any rate.
    BoardBench b;
    b.addBoard(400);
    sim::BootloaderSetup anyRate{5, false, {}};
    anyRate.baudRate = 0;
    b.bus.setBootloader(kBoard, anyRate);
    b.bus.setSlowReader(kSlowReadMs);
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600));
    EXPECT_TRUE(b.fw.firmware_update(b.boardOrder()));
    EXPECT_TRUE(b.failures.isEmpty()) << qPrintable(b.failures.join('|')) << "\n" << qPrintable(b.logs.join('\n'));
    EXPECT_TRUE(b.bus.bootImageComplete());
    EXPECT_FALSE(b.bus.inBootloader());
    const std::optional<sim::Device> board = b.board();
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ(board->firmware, kNewVersion);
    // And it answers the next ping, as the console's "ping 200" asks it.
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600));
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0xAA;
    EXPECT_EQ(b.fw.ping(kBoard, &model, &firmware, &error), COMM_OK);
    EXPECT_EQ(model, 400);
    EXPECT_EQ(firmware, kNewVersion);
}

// Ten updates in a row: a lost "G" is a matter of timing.
INSTANTIATE_TEST_SUITE_P(TenUpdates, ControllerUpdateThroughASlowPty, ::testing::Range(1, 11));

TEST(ControllerUpdate, EachFailureGivesItsTextsWithThePortClosed)
{
    struct Case
    {
        const char *what;
        std::function<void(BoardBench &, QvxFirmware::UpdateParam &)> arrange;
        QStringList updateLogs;
        QString failure;
        int firmware; // the board's version afterwards
        int heldBaud = 0;
    };
    const Case cases[] = {
        {"no such port", [](BoardBench &b, QvxFirmware::UpdateParam &o) { o.portName = b.missingPort(); }, {},
         "Port Open Failed", 14},
        // A reboot write without a reply may have been carried out: the
        // bootloader is looked for, and the board too when none answers.
        {"nothing answers the reboot write",
         [](BoardBench &b, QvxFirmware::UpdateParam &o) {
             o.id = 7;
             b.entryGivenUpAfter(QStringLiteral("2.0 7 WRITE 15 00 04"), 3000);
         },
         {"Update[2]: reboot unanswered"},
         "Bootloader Entry Failed (the board at ID 7 may wait in its bootloader at 57600 bit/s: switch it off and on, "
         "then open the port again)",
         14},
        {"port gone while the board restarts",
         [](BoardBench &b, QvxFirmware::UpdateParam &) {
             b.pullAtClose([&b] { return b.heard(QStringLiteral("2.0 200 WRITE 15 00 04")); });
         },
         {}, "Port Open Failed", 14},
        {"bootloader never answers",
         [](BoardBench &b, QvxFirmware::UpdateParam &) {
             b.bootloaderNeverAnswers(kBoard, 5, sim::Protocol::V2, QStringLiteral("2.0 200 WRITE 15 00 04"), 5000);
         },
         {},
         "Bootloader Entry Failed (the board at ID 200 may wait in its bootloader at 57600 bit/s: switch it off and on, "
         "then open the port again)",
         14},
        {"port gone after the transfer",
         [](BoardBench &b, QvxFirmware::UpdateParam &) {
             b.pullAtClose([&b] { return b.board() && b.board()->firmware == kNewVersion; });
         },
         {"Update[2]: open fail"}, "Bootloader Restart Failed", kNewVersion},
    };
    for (const Case &c : cases) {
        BoardBench b;
        b.addBoard(400, c.heldBaud);
        QvxFirmware::UpdateParam order = b.boardOrder();
        c.arrange(b, order);
        EXPECT_FALSE(b.fw.firmware_update(order)) << c.what;
        b.expectFailedAfter(c.updateLogs, c.failure, c.what);
        ASSERT_TRUE(b.board().has_value()) << c.what;
        EXPECT_EQ(b.board()->firmware, c.firmware) << c.what;
    }
}

TEST(ControllerUpdate, TheClosingPingGoesAtTheRateTheBoardAnswersAt)
{
    // The order's rate is the servos' behind the board (the console's port
    // opened at 1 Mbit/s through it); the board itself answers only at the
    // 57600 the look found it at, before its update and after.
    BoardBench b;
    b.addBoard(400, 57600);
    QvxFirmware::UpdateParam order = b.boardOrder(1000000);
    EXPECT_TRUE(b.fw.firmware_update(order));
    b.expectSucceeded();
    EXPECT_EQ(b.updateLogs(), QStringList());
    ASSERT_TRUE(b.board().has_value());
    EXPECT_EQ(b.board()->firmware, kNewVersion);
}

TEST(ControllerUpdate, ALostClosingPingReplyIsAskedAgain)
{
    // The probe's ping, the relay rate's read, the reboot write, then the
    // closing ping, whose reply is lost.
    BoardBench b;
    b.addBoard(400);
    b.bus.scriptReplies(kBoard, {{}, {}, {}, {sim::ReplyFate::Lost}});
    EXPECT_TRUE(b.fw.firmware_update(b.boardOrder()));
    b.expectSucceeded();
    EXPECT_EQ(b.updateLogs(), QStringList{"Update[2]: ping unanswered"});
    EXPECT_EQ(b.record(), (QStringList{"2.0 200 PING", "2.0 200 READ 0C 00 01 00", "2.0 200 WRITE 15 00 04",
                                       "2.0 200 PING", "2.0 200 PING"}));
    ASSERT_TRUE(b.board().has_value());
    EXPECT_EQ(b.board()->firmware, kNewVersion);
}

TEST(ControllerUpdate, ABoardWhoseLastGoWasLostIsSaidToWaitInItsBootloader)
{
    // The whole image went, the "G" that starts it never arrived: no ping
    // finds the board, and the port's next open says where it is.
    BoardBench b;
    b.addBoard(400);
    sim::BootFaults faults;
    faults.goLost = true;
    b.bus.setBootloader(kBoard, sim::BootloaderSetup{5, false, faults});
    EXPECT_FALSE(b.fw.firmware_update(b.boardOrder()));
    b.expectFailedAfter({"Update[2]: ping unanswered"},
                        QStringLiteral("Bootloader Restart Failed (the board at ID 200 may wait in its bootloader at 57600 "
                                       "bit/s: switch it off and on, then open the port again)"),
                        QStringLiteral("last go lost"));
    EXPECT_TRUE(b.bus.inBootloader());
    EXPECT_FALSE(b.fw.open(b.bus.portName(), 57600));
    EXPECT_EQ(b.fw.openFailureReason(),
              QStringLiteral("the board at ID 200 does not answer: it waits in its bootloader (switch it off and on)"));
}

TEST(ControllerUpdate, AnAdapterPulledDuringTheBootloaderEntryEndsItAtOnce)
{
    // Not left to the entry's deadline: the line is gone, nothing can answer.
    BoardBench b;
    b.addBoard(400);
    b.pullDuringTheEntry(kBoard, 5);
    EXPECT_FALSE(b.fw.firmware_update(b.boardOrder()));
    b.expectEntryEndedByThePortGone(QStringLiteral(
        "the board at ID 200 may wait in its bootloader at 57600 bit/s: switch it off and on, then open the port again"));
}

TEST(FirmwareUpdateEntry, UnknownKindFailsAfterOnlyTheProbeAndKeepsTheBoard)
{
    for (const char *kind : {"quorvex2", "QUORVEX2", "Controller", ""}) {
        BoardBench b;
        b.addBoard(400, 6250000);
        QvxFirmware::UpdateParam order = b.boardOrder();
        order.deviceKind = QString::fromLatin1(kind);
        ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600));
        EXPECT_FALSE(b.fw.firmware_update(order)) << kind;
        EXPECT_EQ(b.failures, QStringList{"Device Type is Unknown"}) << kind;
        EXPECT_FALSE(b.fw.isOpen()) << kind;
        EXPECT_FALSE(b.fw.port_held) << kind;
        EXPECT_EQ(b.fw.extraLatency, 5000) << kind;
        EXPECT_EQ(b.fw.boardModel, 400) << kind;
        EXPECT_EQ(b.fw.boardBaud, 6250000) << kind;
        for (const QString &line : b.record())
            EXPECT_EQ(line, QStringLiteral("2.0 200 PING")) << kind;
    }
}

TEST(FirmwareUpdateEntry, ABoardWhoseRelayRateIsNotKnownGetsNothingWritten)
{
    // Every rate put back behind a board is the one its relay register held:
    // without it the update writes nothing, and the port opens afterwards as
    // it did before, straight to the line.
    struct Case
    {
        const char *what;
        std::function<void(BoardBench &)> arrange;
    };
    const Case cases[] = {
        {"relay read unanswered", [](BoardBench &b) { b.noAnswerTo(QStringLiteral("2.0 200 READ 0C 00 01 00")); }},
        {"relay naming no rate",
         [](BoardBench &b) {
             std::optional<sim::Device> board = b.board();
             board->write(12, QByteArray(1, '\x0A'));
             b.bus.removeDevice(kBoard);
             b.bus.addDevice(*board);
         }},
    };
    for (const Case &c : cases) {
        BoardBench b;
        b.addBoard(400);
        c.arrange(b);
        ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600)) << c.what;
        EXPECT_FALSE(b.fw.firmware_update(b.boardOrder())) << c.what;
        EXPECT_EQ(b.failures, QStringList{"Controller Board Read Failed (the servo bus rate of the board at ID 200 "
                                          "could not be read: nothing was written)"})
            << c.what;
        EXPECT_EQ(b.fw.boardModel, 0) << c.what;
        EXPECT_FALSE(b.fw.port_held) << c.what;
        ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600)) << c.what;
        for (const QString &line : b.record())
            EXPECT_FALSE(line.contains(QLatin1String("WRITE"))) << c.what << ": " << qPrintable(line);
    }
}

// The board's relay register is read once more when the first read's reply
// went missing, and the update goes on at the rate it names.
TEST(FirmwareUpdateEntry, ARelayReadWhoseReplyWentMissingIsAskedAgain)
{
    const QString relayRead = QStringLiteral("2.0 200 READ 0C 00 01 00");
    BoardBench b;
    b.addBoard(400);
    b.bus.spoilReply(relayRead, sim::Spoil::Lost);
    ASSERT_TRUE(b.fw.open(b.bus.portName(), 57600));
    EXPECT_TRUE(b.fw.firmware_update(b.boardOrder())) << qPrintable(b.failures.join('|'));
    // Asked again (in a form the lost answer does not have).
    int relayReads = 0;
    for (const sim::Instruction &in : b.bus.received())
        relayReads += in.id == 200 && in.readsAddress(12) ? 1 : 0;
    EXPECT_EQ(relayReads, 2);
}

TEST(FirmwareUpdateEntry, ReplacementImageKeyMustMatchTheModelNameExactly)
{
    struct Case
    {
        const char *key;
        bool replaced;
    };
    for (const Case c : {Case{"Tarlin-C04", true}, Case{"tarlin-c04", false}, Case{"Tarlin", false}}) {
        BoardBench b;
        b.addBoard(400);
        b.replacement(QByteArray(200, '\x33'), QString::fromLatin1(c.key));
        EXPECT_TRUE(b.fw.firmware_update(b.boardOrder())) << c.key;
        EXPECT_EQ(b.bus.bootImage(), c.replaced ? QByteArray(200, '\x33') : b.builtInImage()) << c.key;
    }
}

namespace {

constexpr int kRelayRegister = 12; // model 400
constexpr int kServoBaud = 8;
constexpr char kFlashValue = '\x01'; // protocol 2.0 codes: 57600
constexpr char kOneMbit = '\x03';
constexpr char kThreeMbit = '\x05';

// A Tarlin-C04 that hears the line at 57600 only and relays the servo bus
// at the rate of `relayValue`.
void addBoardRelaying(sim::SimBus &bus, char relayValue)
{
    sim::Device board = sim::Device::protocol2(kBoard, 400, 14);
    board.baudRate = 57600;
    board.relayRegisterAddress = kRelayRegister;
    board.setInitial(kRelayRegister, QByteArray(1, relayValue));
    bus.addDevice(board);
}

// A protocol 2.0 servo held to the rate its baud register names.
void addServo2(sim::SimBus &bus, quint8 id, char rateValue)
{
    sim::Device servo = sim::Device::protocol2(id, 1020, 53);
    servo.baudRegisterAddress = kServoBaud;
    servo.write(kServoBaud, QByteArray(1, rateValue));
    servo.followBaudRegister();
    bus.addDevice(servo);
}

// A protocol 1.0 servo at 1 Mbit/s with its bootloader, and the order the
// console fills for it on a port at 57600.
void addServo1(sim::SimBus &bus)
{
    RestartingServo1 servo;
    servo.torqueAddress = 24;
    servo.addTo(bus);
}

QvxFirmware::UpdateParam servo1Order(UpdateBench &b)
{
    QvxFirmware::UpdateParam p;
    p.portName = b.bus.portName();
    p.baudrate = 57600;
    p.id = 1;
    p.protocolVersion = QStringLiteral("2.0");
    p.modelName = QStringLiteral("VK-28");
    p.deviceKind = QStringLiteral("Quorvex1");
    p.defaultBaudValue = 16;
    p.baudRateAddress = 4;
    p.firmwarePath = b.versionImage(QStringLiteral("VK-28"), 21);
    p.torqueEnableAddress = 24;
    return p;
}

// The order the console fills for the protocol 2.0 servo at ID 1 that
// answered as model 1020 at version 53, on a port at 57600.
QvxFirmware::UpdateParam servo2Order(UpdateBench &b)
{
    QvxFirmware::UpdateParam p;
    p.portName = b.bus.portName();
    p.baudrate = 57600;
    p.id = 1;
    p.protocolVersion = QStringLiteral("2.0");
    p.protocolTypeAddress = 13;
    p.modelName = QStringLiteral("AR-240");
    p.deviceKind = QStringLiteral("Quorvex2");
    p.baudRateAddress = kServoBaud;
    p.firmwarePath = b.versionImage(QStringLiteral("AR-240"), 55);
    p.torqueEnableAddress = 64;
    p.modelNumber = 1020;
    p.firmwareVersion = 53;
    return p;
}

bool answers(QvxFirmware &fw, quint8 id)
{
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0;
    return fw.ping(id, &model, &firmware, &error) == COMM_OK;
}

QStringList writesTo(const sim::SimBus &bus, quint8 id)
{
    QStringList writes;
    for (const sim::Instruction &in : bus.received()) {
        if (in.id == id && in.logLine().contains(QLatin1String("WRITE")))
            writes << in.logLine();
    }
    return writes;
}

// An update through `portName` behind a board that relays at 1 Mbit/s while
// the port runs at the board's 57600 finds the board and reads its relay,
// and ends there (ID 1 no longer the device asked about).
void findBoardByAnUpdate(BoardBench &b, const QString &portName)
{
    addBoardRelaying(b.bus, kOneMbit);
    addServo2(b.bus, 1, kOneMbit);
    QvxFirmware::UpdateParam order = servo2Order(b);
    order.portName = portName;
    order.firmwareVersion = 52;
    EXPECT_FALSE(b.fw.firmware_update(order));
    EXPECT_TRUE(b.heard(QStringLiteral("2.0 200 READ 0C 00 01 00"))) << qPrintable(b.record().join('\n'));
}

// Another bus than the board's: what is on it, the rate an open names for
// it, and a device that answers there.
struct OtherBus
{
    const char *what;
    std::function<void(sim::SimBus &)> arrange;
    int rate;
    quint8 pinged;
};

} // namespace

TEST(BoardAfterAnUpdate, StandsInFrontOfThePortItWasFoundOnAlone)
{
    BoardBench b;
    findBoardByAnUpdate(b, b.bus.portName());

    // Another port then gets nothing written to ID 200, whatever answers
    // there, and every device on it answers at its rate.
    const OtherBus others[] = {
        {"a servo at ID 200, no board", [](sim::SimBus &bus) { addServo2(bus, kBoard, kFlashValue); }, 57600, kBoard},
        {"servo 5 alone at 1 Mbit/s", [](sim::SimBus &bus) { addServo2(bus, 5, kOneMbit); }, 1000000, 5},
        {"another board relaying at 3 Mbit/s",
         [](sim::SimBus &bus) {
             addBoardRelaying(bus, kThreeMbit);
             addServo2(bus, 1, kThreeMbit);
         },
         57600, 1},
    };
    for (const OtherBus &o : others) {
        sim::SimBus other;
        ASSERT_TRUE(other.isOpen()) << qPrintable(other.errorString());
        o.arrange(other);
        EXPECT_TRUE(b.fw.open(other.portName(), o.rate)) << o.what << ": " << qPrintable(b.fw.openFailureReason());
        EXPECT_TRUE(answers(b.fw, o.pinged)) << o.what;
        EXPECT_EQ(writesTo(other, kBoard), QStringList()) << o.what;
        b.fw.close();
    }

    // The user moved the servo and the relay to 3 Mbit/s; the board's port
    // opened at that rate tells the board that rate.
    b.bus.setMemory(kBoard, kRelayRegister, QByteArray(1, kThreeMbit));
    b.bus.removeDevice(1);
    addServo2(b.bus, 1, kThreeMbit);
    b.bus.clearReceived();
    EXPECT_TRUE(b.fw.open(b.bus.portName(), 3000000)) << qPrintable(b.fw.openFailureReason());
    EXPECT_EQ(writesTo(b.bus, kBoard), QStringList{"2.0 200 WRITE 0C 00 05"});
    EXPECT_TRUE(answers(b.fw, 1));
    EXPECT_EQ(b.bus.memory(kBoard, kRelayRegister, 1), QByteArray(1, kThreeMbit));
}

TEST(BoardAfterAnUpdate, IsToldNothingUnlessItAnswersAsThatBoardOnTheOpen)
{
    // An update through a port name (a link here, as an adapter's name is
    // one the system gives) finds the board there. The name then leads to
    // other buses, as when another adapter takes it.
    BoardBench b;
    const QString name = b.dir.filePath(QStringLiteral("ttyUSB0"));
    ASSERT_TRUE(QFile::link(b.bus.portName(), name));
    findBoardByAnUpdate(b, name);
    ASSERT_TRUE(b.fw.boardInFront(name));

    const OtherBus others[] = {
        // A plain servo at ID 200, whose address 12 is its Secondary ID.
        {"a servo at ID 200", [](sim::SimBus &bus) { addServo2(bus, kBoard, kFlashValue); }, 57600, kBoard},
        {"nothing at ID 200, servo 5 at 1 Mbit/s", [](sim::SimBus &bus) { addServo2(bus, 5, kOneMbit); }, 1000000, 5},
        {"a board of another model at ID 200",
         [](sim::SimBus &bus) {
             sim::Device board = sim::Device::protocol2(kBoard, 220, 3);
             board.relayRegisterAddress = 9;
             board.setInitial(9, QByteArray(1, kOneMbit));
             bus.addDevice(board);
         },
         57600, kBoard},
    };
    for (const OtherBus &o : others) {
        sim::SimBus other;
        ASSERT_TRUE(other.isOpen()) << qPrintable(other.errorString());
        o.arrange(other);
        const QByteArray before = other.memory(kBoard, 0, 16);
        ASSERT_TRUE(QFile::remove(name) && QFile::link(other.portName(), name)) << o.what;
        // The port reaches that bus directly, at the rate named.
        EXPECT_TRUE(b.fw.open(name, o.rate)) << o.what << ": " << qPrintable(b.fw.openFailureReason());
        EXPECT_TRUE(answers(b.fw, o.pinged)) << o.what;
        b.fw.close();
        EXPECT_EQ(writesTo(other, kBoard), QStringList()) << o.what;
        EXPECT_EQ(other.memory(kBoard, 0, 16), before) << o.what;
    }

    // Back under the name, the board answers as itself and is told the rate.
    ASSERT_TRUE(QFile::remove(name) && QFile::link(b.bus.portName(), name));
    b.bus.clearReceived();
    EXPECT_TRUE(b.fw.open(name, 1000000)) << qPrintable(b.fw.openFailureReason());
    EXPECT_EQ(b.record(), (QStringList{"2.0 200 PING", "2.0 200 WRITE 0C 00 03"}));
    EXPECT_TRUE(answers(b.fw, 1));
}

TEST(FirmwareUpdateEntry, AServoWhoseUpdateCannotSetTheRelayIsWrittenNothingBehindABoard)
{
    // Only the update of a protocol 2.0 servo takes the board's relay along
    // with the servo's rate; any other would leave the servo where the relay
    // (at 1 Mbit/s here) cannot reach it.
    struct Case
    {
        const char *what;
        const char *servo;
        std::function<void(sim::SimBus &)> add;
        std::function<QvxFirmware::UpdateParam(UpdateBench &)> order;
        sim::Protocol protocol;
        int baudAddress;
        char rateValue;
    };
    const Case cases[] = {
        {"protocol 1.0 servo", "protocol 1.0", addServo1, servo1Order, sim::Protocol::V1, 4, '\x01'},
        {"Modbus servo", "Modbus",
         [](sim::SimBus &bus) {
             sim::Device servo = sim::Device::modbus(1, 2100, 30);
             servo.baudRate = 1000000;
             servo.bootWriteAddress = 0x80;
             servo.bootWriteValue = 1025;
             bus.addDevice(servo);
             bus.setBootloader(1, sim::BootloaderSetup{2, false, {}}, sim::Protocol::Modbus);
         },
         [](UpdateBench &b) {
             QvxFirmware::UpdateParam p = servo1Order(b);
             p.modelName = QStringLiteral("QM-40");
             p.deviceKind = QStringLiteral("QuorvexM");
             p.torqueEnableAddress = 0x40;
             p.modbusBootEntryAddress = 0x80;
             p.modbusResetAddress = 0x82;
             return p;
         },
         sim::Protocol::Modbus, -1, 0},
    };
    for (const Case &c : cases) {
        BoardBench b;
        addBoardRelaying(b.bus, kOneMbit);
        c.add(b.bus);
        EXPECT_FALSE(b.fw.firmware_update(c.order(b))) << c.what;
        b.expectFailed(QStringLiteral("Controller Board In Front (a %1 servo cannot be updated through the board at ID "
                                      "200: nothing was written; connect the servo to the port directly)")
                           .arg(QLatin1String(c.servo)),
                       QString::fromLatin1(c.what));
        // The console opens the port again: the board is told nothing either.
        EXPECT_TRUE(b.fw.reopenAfterUpdate(b.bus.portName(), 57600)) << c.what;
        for (const QString &line : b.record())
            EXPECT_FALSE(line.contains(QLatin1String("WRITE"))) << c.what << ": " << qPrintable(line);
        EXPECT_EQ(b.bus.memory(kBoard, kRelayRegister, 1), QByteArray(1, kOneMbit)) << c.what;
        ASSERT_TRUE(b.bus.device(1, c.protocol).has_value()) << c.what;
        EXPECT_EQ(b.bus.device(1, c.protocol)->baudRate, 1000000) << c.what;
        if (c.baudAddress >= 0) {
            EXPECT_EQ(b.bus.memory(1, c.baudAddress, 1, c.protocol), QByteArray(1, c.rateValue)) << c.what;
        }
    }
}

TEST(FirmwareUpdateEntry, AServoWhoseRateIsNotThePortsIsWrittenNothing)
{
    // With no board found on a port at a rate a board answers at, the
    // servo's own rate register says whether something relays in front of
    // it: a board whose two answers to the probe went missing, here.
    struct Case
    {
        const char *what;
        std::function<void(UpdateBench &)> arrange;
        std::function<QvxFirmware::UpdateParam(UpdateBench &)> order;
        const char *failure;
    };
    const auto boardUnheard = [](sim::Spoil spoil) {
        return [spoil](UpdateBench &b) {
            addBoardRelaying(b.bus, kOneMbit);
            addServo2(b.bus, 1, kOneMbit);
            b.bus.spoilReply(QStringLiteral("2.0 200 PING"), spoil, 1);
            b.bus.spoilReply(QStringLiteral("2.0 200 PING"), spoil, 2);
        };
    };
    const char *const mismatch = "Servo Rate Mismatch (ID 1 runs at 1000000 bit/s, the port at 57600 bit/s: a "
                                 "controller board that did not answer may stand in front of it; nothing was written)";
    const Case cases[] = {
        {"the board's answers to the probe lost", boardUnheard(sim::Spoil::Lost), servo2Order, mismatch},
        {"the board's answers to the probe damaged", boardUnheard(sim::Spoil::Damaged), servo2Order, mismatch},
        {"a protocol 1.0 servo, the board's answers to the probe lost",
         [](UpdateBench &b) {
             addBoardRelaying(b.bus, kOneMbit);
             addServo1(b.bus);
             b.bus.spoilReply(QStringLiteral("2.0 200 PING"), sim::Spoil::Lost, 1);
             b.bus.spoilReply(QStringLiteral("2.0 200 PING"), sim::Spoil::Lost, 2);
         },
         servo1Order, mismatch},
        {"the servo's rate unread",
         [](UpdateBench &b) {
             addServo2(b.bus, 1, kFlashValue);
             b.noAnswerTo(QStringLiteral("2.0 1 READ 08 00 01 00"));
         },
         servo2Order,
         "Servo Rate Read Failed (the baud rate of ID 1 could not be read, so what stands in front of it cannot be "
         "told: nothing was written)"},
    };
    for (const Case &c : cases) {
        BoardBench b;
        // The cases are made of waits for answers that do not come: shorter
        // ones, with slack still for those that come.
        b.fw.setTimeout(500);
        c.arrange(b);
        EXPECT_FALSE(b.fw.firmware_update(c.order(b))) << c.what;
        b.expectFailed(QString::fromLatin1(c.failure), QString::fromLatin1(c.what));
        for (const QString &line : b.record())
            EXPECT_FALSE(line.contains(QLatin1String("WRITE"))) << c.what << ": " << qPrintable(line);
    }
}

TEST(FirmwareUpdateEntry, TheIdentityPingWaitsAsLongAsTheLooksForABoard)
{
    // The console's own reply window may be the bare one (no `timeout`): an
    // answer a little later than it, on a loaded machine, still comes from
    // the device asked about. A kind without a procedure ends the update
    // right after that ping.
    BoardBench b;
    addServo2(b.bus, 1, kOneMbit);
    b.fw.setTimeout(0);
    QvxFirmware::UpdateParam order = servo2Order(b);
    order.baudrate = 1000000;
    order.deviceKind = QStringLiteral("Quorvex9");
    b.bus.scriptReplies(1, {sim::ReplyFate{sim::ReplyFate::Intact, 90}});
    EXPECT_FALSE(b.fw.firmware_update(order));
    EXPECT_EQ(b.failures, QStringList{"Device Type is Unknown"});
    EXPECT_EQ(b.record().filter(QStringLiteral("2.0 1 ")), QStringList{"2.0 1 PING"});
}

// A name on disk is bytes: a replacement whose name is not UTF-8 (written in
// Latin-1 on another system) stands under the model's name all the same. Its
// image is sent, never the built-in one; one that is no image is refused by
// its name, the bytes that are not UTF-8 shown escaped.
TEST(FirmwareUpdateEntry, AReplacementImageWhoseNameIsNotUtf8IsTakenNeverTheBuiltInOne)
{
    struct Case
    {
        const char *what;
        const char *model; // UTF-8
        QByteArray name;   // as the folder has it
        bool fifo;
    };
    const Case cases[] = {
        {"a Latin-1 byte after the model's name", "Tarlin-C04", "Tarlin-C04_\xff.ecp", false},
        {"the model's name in Latin-1", "Tarlin-\xc3\x87" "4", "Tarlin-\xc7" "4_fix.ecp", false},
        {"a FIFO under a Latin-1 name", "Tarlin-C04", "Tarlin-C04_\xff.ecp", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardBench b;
        b.addBoard(400);
        ASSERT_TRUE(QDir().mkpath(b.fw.imageFolder));
        const QByteArray path = QFile::encodeName(b.fw.imageFolder) + '/' + c.name;
        const auto cleanup = qScopeGuard([&path] { ::unlink(path.constData()); }); // Qt would not see the name
        const QByteArray image(200, '\x33');
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        } else {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::write(fd, image.constData(), size_t(image.size())), image.size());
            ::close(fd);
        }
        QvxFirmware::UpdateParam order = b.boardOrder();
        order.modelName = QString::fromUtf8(c.model);
        EXPECT_EQ(b.fw.firmware_update(order), !c.fifo);
        if (c.fifo) {
            EXPECT_EQ(b.bus.bootImage(), QByteArray());
            ASSERT_EQ(b.failures.size(), 1);
            EXPECT_EQ(platform::shownText(b.failures.first()),
                      QStringLiteral("Firmware Not Usable: %1/Tarlin-C04_\\xFF.ecp (not a regular file)")
                          .arg(b.fw.imageFolder));
        } else {
            EXPECT_EQ(b.bus.bootImage(), image);
        }
    }
}
