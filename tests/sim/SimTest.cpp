// The test kit itself: what the engine tests and the end-to-end tests rely on.
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/sim/SimOptions.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/QtPrinters.h"

#include "device/QvxModelRegistry.h"

#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QThread>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Reads from the port until `count` bytes came or a second passed.
QByteArray readBytes(QSerialPort &port, qsizetype count)
{
    // Each pass waits at most 10 ms for data, so 100 passes give about a second. `readAll` takes
    // everything waiting, so the result can be longer than `count`; it is shorter only when the
    // time runs out.
    QByteArray got;
    for (int i = 0; i < 100 && got.size() < count; ++i) {
        if (port.bytesAvailable() > 0 || port.waitForReadyRead(10))
            got += port.readAll();
    }
    return got;
}

// Pairs a simulated bus with a real serial port opened on the name the bus gives, at 57600 baud
// unless a test changes it.
struct OpenBus
{
    sim::SimBus bus;
    QSerialPort port;
    OpenBus()
    {
        port.setPortName(bus.portName());
        port.setBaudRate(57600);
    }
    // The bus is checked first, so the port is only opened on a name the bus has open.
    bool open() { return bus.isOpen() && port.open(QIODevice::ReadWrite); }
    QByteArray exchange(const QByteArray &request, qsizetype replySize)
    {
        port.write(request);
        port.waitForBytesWritten(1000);
        return readBytes(port, replySize);
    }
};

} // namespace

TEST(SimPackets, CrcAndStuffingMatchTheProtocolExamples)
{
    // 0xFEE8 is the expected CRC of the nine-digit check string.
    EXPECT_EQ(sim::crc16("123456789"), 0xFEE8);
    // LEN 03 00 counts the instruction byte and the two CRC bytes that follow it.
    EXPECT_EQ(sim::packet2(1, 0x01), sim::fromHex("FF FF FD 00 01 03 00 01 19 4E"));
    // WRITE of FF FF FD 00 to 0x0074: one FD inserted, LEN raised.
    EXPECT_EQ(sim::packet2(1, 0x03, sim::fromHex("74 00 FF FF FD 00")),
              sim::fromHex("FF FF FD 00 01 0A 00 03 74 00 FF FF FD FD 00 21 E7"));
    // Each FF FF FD FD drops its added FD, so the nine bytes become seven.
    EXPECT_EQ(sim::unstuffBody(sim::fromHex("03 FF FF FD FD FF FF FD FD")), sim::fromHex("03 FF FF FD FF FF FD"));
    // The checksum is the inverted low byte of ID+LEN+instruction: 0x01+0x02+0x01 = 4, and
    // inverted that gives 0xFB.
    EXPECT_EQ(sim::packet1(1, 0x01), sim::fromHex("FF FF 01 02 01 FB"));
}

TEST(SimBusLink, DevicesAnswerOverARealSerialPort)
{
    OpenBus b;
    ASSERT_TRUE(b.open()) << b.bus.errorString().toStdString() << b.port.errorString().toStdString();
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    b.bus.addDevice(sim::Device::protocol1(3, 12, 7));

    // A ping status is 14 bytes: 4 header bytes, ID, 2 length bytes, instruction, error, 3 data
    // bytes and 2 CRC bytes. The data is model 1020 = 0x03FC in low-byte-first order (FC 03) and
    // firmware 53 = 0x35.
    EXPECT_EQ(b.exchange(sim::packet2(1, 0x01), 14), sim::status2(1, 0, sim::fromHex("FC 03 35")));
    // Reads 4 bytes from address 0: model 12 (0C 00), firmware 7 and ID 3, which shows that ID 3
    // sits at address 3 of a protocol 1 table. The 0 in the instruction place is the reply's error
    // byte.
    EXPECT_EQ(b.exchange(sim::packet1(3, 0x02, sim::fromHex("00 04")), 10),
              sim::packet1(3, 0, sim::fromHex("0C 00 07 03")));
    // Nobody at ID 9: no answer (the next reply comes alone), but the
    // instruction is on record.
    b.port.write(sim::packet2(9, 0x01));
    // Only one status arrives, so the write to ID 9 gave no bytes back.
    EXPECT_EQ(b.exchange(sim::packet2(1, 0x01), 14), sim::status2(1, 0, sim::fromHex("FC 03 35")));

    const QList<sim::Instruction> got = b.bus.received();
    // Four instructions: the ping, the read, the unanswered ping to ID 9 and the last ping; an
    // instruction with no device is still recorded.
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[0].logLine(), "2.0 1 PING");
    EXPECT_EQ(got[1].logLine(), "1.0 3 READ 00 04");
    EXPECT_EQ(got[2].id, 9);
}

TEST(SimBusLink, WritesChangeTheTableAndTheIdMovesTheDevice)
{
    OpenBus b;
    ASSERT_TRUE(b.open());
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    // Parameters 40 00 01 write 0x01 to address 0x0040 (64). The 11-byte status is the ping status
    // without its 3 data bytes.
    EXPECT_EQ(b.exchange(sim::packet2(1, 0x03, sim::fromHex("40 00 01")), 11), sim::status2(1, 0));
    EXPECT_EQ(b.bus.memory(1, 64, 1), sim::fromHex("01"));
    // The reply to the ID change still comes from the old ID.
    EXPECT_EQ(b.exchange(sim::packet2(1, 0x03, sim::fromHex("07 00 05")), 11), sim::status2(1, 0));
    EXPECT_FALSE(b.bus.device(1).has_value());
    EXPECT_EQ(b.bus.memory(5, 64, 1), sim::fromHex("01"));
}

TEST(SimBusLink, ADeviceSetToABaudRateHearsOnlyThatRate)
{
    OpenBus b;
    ASSERT_TRUE(b.open());
    sim::Device dev = sim::Device::protocol2(1, 1020, 53);
    dev.baudRate = 1000000;
    b.bus.addDevice(dev);
    // A device with no baud rate set answers at whatever rate the port uses; 1130 = 0x046A and
    // firmware 40 = 0x28.
    b.bus.addDevice(sim::Device::protocol2(2, 1130, 40)); // any rate
    // At 57600 only device 2 answers the broadcast ping.
    EXPECT_EQ(b.exchange(sim::packet2(0xFE, 0x01), 14), sim::status2(2, 0, sim::fromHex("6A 04 28")));
    b.port.setBaudRate(1000000);
    // At 1000000 both devices answer the broadcast, device 1 first, and the two 14-byte statuses
    // come back to back.
    EXPECT_EQ(b.exchange(sim::packet2(0xFE, 0x01), 28),
              sim::status2(1, 0, sim::fromHex("FC 03 35")) + sim::status2(2, 0, sim::fromHex("6A 04 28")));
}

TEST(SimBusLink, FaultsShapeTheReply)
{
    struct Case
    {
        const char *name;
        sim::Faults faults;
        QByteArray expected;
    };
    const QByteArray good = sim::status2(1, 0, sim::fromHex("FC 03 35"));
    QByteArray corrupt = good;
    // Byte 13 is the last of the 14, the second CRC byte, so XOR with 0x5A gives the same bytes as
    // the corrupt-checksum fault.
    corrupt[13] = static_cast<char>(corrupt.at(13) ^ 0x5A);
    sim::Faults f;
    // Each case copies the default `f` and sets one field, so each reply shows one fault alone.
    const Case cases[] = {
        {"corrupt", [&] { auto x = f; x.corruptChecksum = true; return x; }(), corrupt},
        {"truncate", [&] { auto x = f; x.truncateTo = 9; return x; }(), good.left(9)},
        {"noise", [&] { auto x = f; x.noise = sim::fromHex("00 11"); return x; }(), sim::fromHex("00 11") + good},
        {"error", [&] { auto x = f; x.error = 0x84; return x; }(), sim::status2(1, 0x84, sim::fromHex("FC 03 35"))},
        {"omit data", [&] { auto x = f; x.omitData = true; return x; }(), sim::status2(1, 0)},
    };
    OpenBus b;
    ASSERT_TRUE(b.open());
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    for (const Case &c : cases) {
        b.bus.setFaults(1, c.faults);
        EXPECT_EQ(b.exchange(sim::packet2(1, 0x01), c.expected.size()), c.expected) << c.name;
        // Drops any bytes left over from one case so they cannot show up in the next case's reply.
        b.port.clear();
    }
}

TEST(SimBusLink, ASpoiledReplyStillHasItsRequestCarriedOut)
{
    // The reply to the second WRITE is spoiled on its way back; the write
    // itself is made, and the replies before and after come whole.
    const QByteArray good = sim::status2(1, 0);
    QByteArray damaged = good;
    // Only the last CRC byte is changed, so the damaged reply keeps its length of 11 bytes.
    damaged[damaged.size() - 1] = static_cast<char>(damaged.at(damaged.size() - 1) ^ 0x5A);
    struct Case
    {
        const char *what;
        sim::Spoil spoil;
        QByteArray arrives;
    };
    const Case cases[] = {
        {"lost", sim::Spoil::Lost, QByteArray()},
        {"damaged", sim::Spoil::Damaged, damaged},
        {"cut", sim::Spoil::Cut, good.left(good.size() / 2)},
    };
    // A new bus for each case, so the count of matching instructions starts again from the first
    // write.
    for (const Case &c : cases) {
        OpenBus b;
        ASSERT_TRUE(b.open());
        b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
        // The 2 picks the second instruction matching this log line; the first write's reply comes
        // back whole.
        b.bus.spoilReply(QStringLiteral("2.0 1 WRITE 40 00 01"), c.spoil, 2);
        const QByteArray write = sim::packet2(1, 0x03, sim::fromHex("40 00 01"));
        EXPECT_EQ(b.exchange(write, good.size()), good) << c.what;
        // Resets address 64, so reading 01 after the second write shows that the spoiled write was
        // still carried out.
        b.bus.setMemory(1, 64, sim::fromHex("00"));
        EXPECT_EQ(b.exchange(write, good.size()), c.arrives) << c.what;
        EXPECT_EQ(b.bus.memory(1, 64, 1), sim::fromHex("01")) << c.what << ": carried out";
        // Clears the line so nothing left from the spoiled reply runs into the third exchange.
        b.port.clear();
        EXPECT_EQ(b.exchange(write, good.size()), good) << c.what;
    }
}

TEST(SimBusLink, ScriptedFatesCutAReplyPutNoiseAheadOrHoldItForTheNextAnswer)
{
    OpenBus b;
    ASSERT_TRUE(b.open());
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    b.bus.addDevice(sim::Device::protocol2(2, 1130, 40));
    const QByteArray ping1 = sim::packet2(1, 0x01);
    const QByteArray ping2 = sim::packet2(2, 0x01);
    const QByteArray good1 = sim::status2(1, 0, sim::fromHex("FC 03 35"));
    const QByteArray good2 = sim::status2(2, 0, sim::fromHex("6A 04 28"));
    sim::ReplyFate cut;
    cut.kind = sim::ReplyFate::Cut;
    sim::ReplyFate noisy;
    noisy.noise = sim::fromHex("00 FF");
    sim::ReplyFate held;
    held.kind = sim::ReplyFate::Damaged;
    held.aheadOfNext = true;
    // The fates are used in order, one per reply of device 1: the first ping is cut, the second
    // gets noise, and the third is held.
    b.bus.scriptReplies(1, {cut, noisy, held});
    // A cut reply arrives as its first half: 7 of the 14 bytes.
    EXPECT_EQ(b.exchange(ping1, good1.size() / 2), good1.left(good1.size() / 2));
    // The noise fate leaves its kind at the default, so the reply comes whole, just behind the two
    // noise bytes.
    EXPECT_EQ(b.exchange(ping1, good1.size() + 2), sim::fromHex("00 FF") + good1);
    // Held: nothing comes until the bus answers the next request, another
    // device's, and then it comes just ahead of that answer.
    b.port.write(ping1);
    b.port.waitForBytesWritten(1000);
    // Waits until the bus has recorded three instructions, so the silence checked next follows the
    // held ping and is not a delay before it.
    ASSERT_TRUE(b.bus.waitForReceived(3, 1000));
    EXPECT_FALSE(b.port.waitForReadyRead(100));
    const QByteArray both = sim::spoiled(good1, sim::Spoil::Damaged) + good2;
    EXPECT_EQ(b.exchange(ping2, both.size()), both);
    // Each instruction's record says when its reply went out; the held one's
    // only with the next answer.
    const QList<sim::Instruction> record = b.bus.received();
    ASSERT_EQ(record.size(), 4);
    for (const sim::Instruction &in : record)
        EXPECT_GE(in.repliedAtMs, in.atMs) << qPrintable(in.logLine());
    // The held reply went out only after the fourth instruction (device 2's ping) came, and no
    // later than that ping's own answer.
    EXPECT_GE(record.at(2).repliedAtMs, record.at(3).atMs);
    EXPECT_LE(record.at(2).repliedAtMs, record.at(3).repliedAtMs);
    // A lost reply never went out.
    sim::ReplyFate lost;
    lost.kind = sim::ReplyFate::Lost;
    b.bus.scriptReplies(1, {lost});
    b.port.write(ping1);
    b.port.waitForBytesWritten(1000);
    // The fifth instruction is the ping whose reply is lost; waiting for it makes sure its record
    // exists before it is read.
    ASSERT_TRUE(b.bus.waitForReceived(5, 1000));
    EXPECT_EQ(b.bus.received().at(4).repliedAtMs, -1);
}

TEST(SimBusLink, EachPartOfABulkReadTakesItsDevicesNextFateAndALateOneMayKeepItsOwnTime)
{
    OpenBus b;
    ASSERT_TRUE(b.open());
    b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
    b.bus.addDevice(sim::Device::protocol2(2, 1130, 40));
    b.bus.addDevice(sim::Device::protocol2(3, 1130, 40));
    // Each device's model number, two bytes from address 0.
    const QByteArray bulk = sim::packet2(0xFE, 0x92, sim::fromHex("01 00 00 02 00 02 00 00 02 00 03 00 00 02 00"));
    // Each part of a bulk read is a status with just the 2 model bytes: 1020 as FC 03 and 1130 as
    // 6A 04.
    const QByteArray part1 = sim::status2(1, 0, sim::fromHex("FC 03"));
    const QByteArray part2 = sim::status2(2, 0, sim::fromHex("6A 04"));
    const QByteArray part3 = sim::status2(3, 0, sim::fromHex("6A 04"));
    sim::ReplyFate lost;
    lost.kind = sim::ReplyFate::Lost;
    sim::ReplyFate damaged;
    damaged.kind = sim::ReplyFate::Damaged;
    b.bus.scriptReplies(1, {lost});
    b.bus.scriptReplies(2, {damaged});
    const QByteArray faulted = sim::spoiled(part2, sim::Spoil::Damaged) + part3;
    // Device 1's part is lost, device 2's is damaged and device 3's comes whole; the order of the
    // parts holds.
    EXPECT_EQ(b.exchange(bulk, faulted.size()), faulted);
    EXPECT_EQ(b.exchange(bulk, part1.size() + part2.size() + part3.size()), part1 + part2 + part3)
        << "each fate is spent";
    // A late part that keeps its own time: the others come at once, and so
    // does the answer to the next request; the late part comes after them.
    sim::ReplyFate late;
    // With `delayApart` the 300 ms delay applies only to device 1's part, which then comes apart
    // from the others.
    late.delayMs = 300;
    late.delayApart = true;
    b.bus.scriptReplies(1, {late});
    const QByteArray ping2 = sim::status2(2, 0, sim::fromHex("6A 04 28"));
    // Only parts 2 and 3 are read here; part 1 is still pending.
    EXPECT_EQ(b.exchange(bulk, part2.size() + part3.size()), part2 + part3);
    EXPECT_EQ(b.exchange(sim::packet2(2, 0x01), ping2.size()), ping2);
    // `readBytes` waits up to about a second, longer than the 300 ms delay, so the late part has
    // time to arrive.
    EXPECT_EQ(readBytes(b.port, part1.size()), part1);
    // The record says when it went, apart from the parts that came at once.
    const QList<sim::Instruction> record = b.bus.received();
    // Second to last because the ping to device 2 came after the bulk read.
    const sim::Instruction &lateRead = record.at(record.size() - 2);
    ASSERT_EQ(lateRead.lateAtMs.size(), 1);
    // The time the late part went out is at least the instruction time plus the 300 ms delay.
    EXPECT_GE(lateRead.lateAtMs.first(), lateRead.atMs + 300);
    EXPECT_GE(record.last().repliedAtMs, 0);
    EXPECT_TRUE(record.last().lateAtMs.isEmpty());
}

TEST(SimBootloader, AFirstAnswerSpoiledIsGivenAgainAtTheNextCarriageReturn)
{
    for (const sim::Spoil spoil : {sim::Spoil::Lost, sim::Spoil::Damaged, sim::Spoil::Cut}) {
        OpenBus b;
        ASSERT_TRUE(b.open());
        b.bus.addDevice(sim::Device::protocol2(1, 1020, 53));
        // Dialect 2, no packet mode and the default bootloader faults; only the first answer is
        // spoiled below.
        sim::BootloaderSetup boot{2, false, {}};
        boot.faults.firstAnswer = spoil;
        b.bus.setBootloader(1, boot);
        ASSERT_TRUE(b.bus.startBootloader(1));
        // The "#" gets the spoiled answer; when it is lost, `readBytes` waits its full second and
        // returns nothing.
        EXPECT_EQ(b.exchange("#", 3), sim::spoiled("\r\n-", spoil)) << int(spoil);
        EXPECT_EQ(b.exchange("\r", 3), QByteArray("\r\n-")) << int(spoil);
    }
}

TEST(SimBootloader, ADeviceSwitchedOffAndOnRunsItsApplicationAfterItsWindow)
{
    OpenBus b;
    ASSERT_TRUE(b.open());
    sim::Device board = sim::Device::protocol2(200, 220, 3);
    // Writing `bootWriteValue` to `bootWriteAddress` sends this device into its bootloader; 21 is
    // 0x15, as in the write below.
    board.bootWriteAddress = 21;
    board.bootWriteValue = 4;
    b.bus.addDevice(board);
    b.bus.setBootloader(200, sim::BootloaderSetup{5, false, {}});
    // Commanded into its bootloader, it stays there and answers no packet.
    const QByteArray ok = sim::status2(200, 0);
    // The write is still answered before the device enters its bootloader.
    EXPECT_EQ(b.exchange(sim::packet2(200, 0x03, sim::fromHex("15 00 04")), ok.size()), ok);
    EXPECT_TRUE(b.bus.inBootloader());
    EXPECT_EQ(b.exchange(sim::packet2(200, 0x01), 14), QByteArray());
    // Switched off and on, nothing catches its bootloader: its application runs.
    ASSERT_TRUE(b.bus.switchOffAndOn(200, 100));
    // Waits past the power cycle and the bootloader's window before pinging, so the application is
    // the one to answer.
    QThread::msleep(300);
    // Model 220 is DC 00 and firmware 3 is 03.
    EXPECT_EQ(b.exchange(sim::packet2(200, 0x01), 14), sim::status2(200, 0, sim::fromHex("DC 00 03")));
    EXPECT_FALSE(b.bus.inBootloader());
    EXPECT_FALSE(b.bus.switchOffAndOn(7, 100)) << "no such device";
}

TEST(SimModels, DevicesFromDescriptionsCarryTheirLayoutAndInitialValues)
{
    QvxModelRegistry registry;
    // Loads the device descriptions from the application's Qt resources; each built device is
    // checked against its description.
    registry.load(":/device/assets/xml/", false);
    struct Case
    {
        quint16 model;
        std::optional<int> firmware;
        int expectedFirmware;
        sim::Protocol protocol;
    };
    const Case cases[] = {
        {1020, std::nullopt, 55, sim::Protocol::V2}, // the latest release
        {1020, 52, 52, sim::Protocol::V2},           // the version-0 description
        {12, 7, 7, sim::Protocol::V1},
        {400, std::nullopt, 14, sim::Protocol::V2},
    };
    for (const Case &c : cases) {
        QString error;
        const auto dev = sim::builtInDevice(c.model, 9, c.firmware, &error);
        ASSERT_TRUE(dev.has_value()) << c.model << ": " << error.toStdString();
        // The description is looked up by the firmware the device should have, so the table size
        // and initial values are compared with the same description the device was built from.
        const QvxDeviceModel *model = registry.find(c.model, c.expectedFirmware);
        ASSERT_NE(model, nullptr) << c.model;
        EXPECT_EQ(dev->protocol, c.protocol) << c.model;
        EXPECT_EQ(dev->table.size(), model->tableSize) << c.model;
        EXPECT_EQ(dev->firmware, c.expectedFirmware) << c.model;
        auto at = [&](const QString &name) {
            const QvxControlItem *item = model->itemsByName.value(name);
            return item ? dev->table.mid(item->address, item->length) : QByteArray("missing");
        };
        // Compares with the raw bytes of the `quint16`, that is, in the host's byte order; this
        // matches the table's low-byte-first layout on a little-endian host.
        EXPECT_EQ(at("Model Number"), QByteArray::fromRawData(reinterpret_cast<const char *>(&c.model), 2)) << c.model;
        EXPECT_EQ(at("Firmware Version"), QByteArray(1, static_cast<char>(c.expectedFirmware))) << c.model;
        EXPECT_EQ(at("ID"), sim::fromHex("09")) << c.model;
        EXPECT_EQ(dev->idAddress, model->itemsByName.value("ID")->address) << c.model;
        for (const QvxControlItem *item : model->itemsByAddress) {
            // Items longer than 4 bytes are skipped because their initial value is compared
            // through a 4-byte `quint32`; the three items checked above are left out too.
            if (item->name == "Model Number" || item->name == "Firmware Version" || item->name == "ID" ||
                item->length > 4)
                continue;
            const quint32 init = static_cast<quint32>(item->init);
            // The first `length` bytes of the `quint32`: on a little-endian host these are the
            // value's low bytes, as the table stores them.
            EXPECT_EQ(at(item->name), QByteArray(reinterpret_cast<const char *>(&init), item->length))
                << c.model << " " << item->name.toStdString();
        }
    }
    QString error;
    // Model 2200's description is Modbus, which these devices do not serve, so it is refused with
    // an error naming Modbus.
    EXPECT_FALSE(sim::builtInDevice(2200, 1, std::nullopt, &error).has_value()) << "a Modbus model";
    EXPECT_TRUE(error.contains("Modbus"));
    EXPECT_FALSE(sim::builtInDevice(4242, 1, std::nullopt, &error).has_value()) << "an unknown model";
}

TEST(SimOptions, DeviceTextBuildsTheDeviceOrSaysWhatIsWrong)
{
    QString error;
    const auto dev =
        sim::parseDevice("id=3,model=12,fw=7,protocol=1.0,baud=1000000,mem=30:0002,error=4,delay=20,silent", &error);
    ASSERT_TRUE(dev.has_value()) << error.toStdString();
    EXPECT_EQ(dev->protocol, sim::Protocol::V1);
    // A protocol 1 model 12 table is 50 bytes, taken from its description.
    EXPECT_EQ(dev->table.size(), 50);
    // 0C 00 is model 12, then firmware 7 and ID 3.
    EXPECT_EQ(dev->table.mid(0, 4), sim::fromHex("0C 00 07 03"));
    // `mem=30:0002` writes the bytes 00 02 at address 30.
    EXPECT_EQ(dev->table.mid(30, 2), sim::fromHex("00 02"));
    EXPECT_EQ(dev->baudRate, 1000000);
    EXPECT_EQ(dev->faults.error, 4);
    EXPECT_EQ(dev->faults.delayMs, 20);
    EXPECT_TRUE(dev->faults.silent);

    // A model without a description is built by code.
    const auto plain = sim::parseDevice("id=4,model=77,protocol=1.0,size=60", &error);
    ASSERT_TRUE(plain.has_value()) << error.toStdString();
    EXPECT_EQ(plain->table.size(), 60);
    // 77 is 0x4D; with no `fw` key the firmware byte is 0, and the ID is 4.
    EXPECT_EQ(plain->table.mid(0, 4), sim::fromHex("4D 00 00 04"));

    for (const char *bad : {"model=12", "id=1", "id=300,model=1", "id=1,model=1,protocol=3.0", "id=1,model=1,mem=300:00",
                            "id=1,model=1,noise=F", "id=1,model=1,colour=red", "id=1,model=1,fw",
                            "id=1,model=2200", "id=1,model=1020,size=300", "id=1,model=12,protocol=2.0"}) {
        // Cleared before each parse so that a message left from an earlier text cannot satisfy the
        // check below.
        error.clear();
        EXPECT_FALSE(sim::parseDevice(bad, &error).has_value()) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

TEST(SimOptions, BootloaderKeysGiveTheDeviceItsBootloader)
{
    QString error;
    const auto dev = sim::parseDevice("id=1,model=1020,boot=4,boot-reject-block,boot-answer=FAIL,boot-silent-after=300,"
                                      "boot-nul-echoes=2,boot-split=20,boot-never,boot-reject-load,boot-wrong-sum",
                                      &error);
    ASSERT_TRUE(dev.has_value()) << error.toStdString();
    ASSERT_TRUE(dev->bootloader.has_value());
    const sim::BootloaderSetup &boot = *dev->bootloader;
    EXPECT_EQ(boot.dialect, 4);
    EXPECT_FALSE(boot.packets);
    // Flag keys with no value each set one fault to true.
    EXPECT_TRUE(boot.faults.rejectBlock && boot.faults.neverEnters && boot.faults.rejectLoad && boot.faults.wrongSum);
    EXPECT_EQ(boot.faults.streamAnswer, "FAIL");
    EXPECT_EQ(boot.faults.silentAfter, 300);
    EXPECT_EQ(boot.faults.nulEchoes, 2);
    EXPECT_EQ(boot.faults.splitGapMs, 20);

    const auto packets = sim::parseDevice("id=2,model=1130,boot=packets", &error);
    ASSERT_TRUE(packets.has_value()) << error.toStdString();
    // `boot=packets` sets packet mode in place of a dialect number.
    EXPECT_TRUE(packets->bootloader->packets);
    // Dereferences without a check; parsing this text is expected to succeed.
    EXPECT_FALSE(sim::parseDevice("id=1,model=1020", &error)->bootloader.has_value());

    for (const char *bad : {"id=1,model=1020,boot=6", "id=1,model=1020,boot=console", "id=1,model=1020,boot-never",
                            "id=1,model=1020,boot=2,boot-split=-1", "id=1,model=1020,boot=2,boot-loud"}) {
        error.clear();
        EXPECT_FALSE(sim::parseDevice(bad, &error).has_value()) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

TEST(SimProgram, PrintsThePortServesDevicesAndLogsInstructions)
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath("received.log");
    QProcess simProgram;
    // The path of the simulator program comes from the ZEPHLET_SIM environment variable.
    simProgram.start(qEnvironmentVariable("ZEPHLET_SIM"),
                     {"--device", "id=1,model=1020,fw=53", "--device", "id=2,model=1130,fw=40", "--log", logPath});
    ASSERT_TRUE(simProgram.waitForStarted());
    ASSERT_TRUE(simProgram.waitForReadyRead(5000));
    // The first line the program prints is the name of the serial port it serves.
    const QString portName = QString::fromLocal8Bit(simProgram.readLine()).trimmed();
    ASSERT_TRUE(portName.startsWith("/dev/")) << portName.toStdString();

    QSerialPort port;
    port.setPortName(portName);
    ASSERT_TRUE(port.open(QIODevice::ReadWrite));
    port.write(sim::packet2(2, 0x01));
    port.waitForBytesWritten(1000);
    EXPECT_EQ(readBytes(port, 14), sim::status2(2, 0, sim::fromHex("6A 04 28")));
    port.write(sim::packet2(1, 0x03, sim::fromHex("40 00 01")));
    port.waitForBytesWritten(1000);
    EXPECT_EQ(readBytes(port, 11), sim::status2(1, 0));
    port.close();

    simProgram.kill();
    // Waits for the killed program to end before the log is read.
    simProgram.waitForFinished();
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // One line per instruction, in `logLine` form, in the order they came.
    EXPECT_EQ(log.readAll(), "2.0 2 PING\n2.0 1 WRITE 40 00 01\n");
}

TEST(SimProgram, RefusesABadDeviceText)
{
    QProcess simProgram;
    simProgram.start(qEnvironmentVariable("ZEPHLET_SIM"), {"--device", "id=1"});
    ASSERT_TRUE(simProgram.waitForFinished(5000));
    // Exit code 2 with nothing on standard output shows the device text was refused before the
    // program printed a port name.
    EXPECT_EQ(simProgram.exitCode(), 2);
    EXPECT_TRUE(simProgram.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(simProgram.readAllStandardError().contains("model is missing"));
}
