// get, table, status and set against the simulated bus.

#include "tests/control/ControlOnBus.h"
#include "platform/ConsoleControl.h"
#include "platform/Terminal.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/WaitRescue.h"

#include <QSignalSpy>
#include <QTimer>

#include <thread>

namespace {

using namespace control_test;

const QString kIdentity = QStringLiteral("[ID:001] TS-100, v7\n");

class ItemCommands : public ControlOnBus
{
protected:
    explicit ItemCommands(KeyPipe::Kind keys = KeyPipe::Pipe)
        : ControlOnBus(keys)
    {
    }

    void SetUp() override
    {
        ControlOnBus::SetUp();
        setMemory(132, "00080000");  // Present Position 2048
        setMemory(96, "FFFF");       // Present Current -1
        setMemory(52, "00F8FFFF");   // Homing Offset -2048
        bus_.addDevice(sim::Device::protocol2(3, 9999, 4)); // no description
    }

    // READ instructions the bus received for this address of a device.
    // The reads of `id` that take in `address` (a read after a lost one
    // may ask for bytes below its item too).
    int readsAt(int address, quint8 id = kDevice) const
    {
        int count = 0;
        for (const sim::Instruction &i : bus_.received()) {
            if (i.id == id && i.readsAddress(address))
                ++count;
        }
        return count;
    }

    // An AR-240 (firmware 53) from its built-in description, at `id`.
    void addAr240(quint8 id)
    {
        QString error;
        const std::optional<sim::Device> ar240 = sim::builtInDevice(1020, id, 53, &error);
        ASSERT_TRUE(ar240) << error.toStdString();
        bus_.addDevice(*ar240);
    }

    // Every WRITE the bus received, as "address:bytes" in hex.
    QStringList writes() const
    {
        QStringList list;
        for (const sim::Instruction &i : bus_.received())
            if (i.code == 0x03)
                list.append(QString::number(quint8(i.params.at(0)) | quint8(i.params.at(1)) << 8) + QLatin1Char(':')
                            + QString::fromLatin1(i.params.mid(2).toHex()));
        return list;
    }
};

TEST_F(ItemCommands, GetShowsOneRowAfterTheDeviceLine)
{
    struct Case
    {
        const char *name;
        const char *answers;
        const char *lines;
    };
    const Case cases[] = {
        {"present position", "",
         "132  : Present Position          :       2048 : 0x00000800 :   180.00 [°]\n"},
        {"Homing Offset", "", "52   : Homing Offset             :      -2048 : 0xFFFFF800 :  -180.00 [°]\n"},
        // Blanks typed without care: the words one blank apart name the item.
        {" homing  offset ", "", "52   : Homing Offset             :      -2048 : 0xFFFFF800 :  -180.00 [°]\n"},
        // The chooser for a partial name.
        {"current", "1\r",
         "------------------------------\n1 : Present Current\n------------------------------\n"
         "Choose item number (1-1, press Ctrl+C to cancel): 1\n"
         "96   : Present Current           :         -1 :     0xFFFF :    -2.69 [mA]\n"},
        // One-item rows show the whole name.
        {"thirty", "1\r", nullptr},
        {"hidden trim", "", "140  : Hidden Trim               :          0 :       0x00 : \n"},
        {"nothing like it", "", "[Error] Item not found: nothing like it\n"},
        // What was typed is repeated as every line shows a name: a name that
        // completion put into the line may hold control characters.
        {"no\nsuch\r\x1b[2J\xC2\x9B", "", "[Error] Item not found: no\\x0Asuch\\x0D\\x1B[2J\\x9B\n"},
        {"limit", "\x03", "------------------------------\n1 : PWM Limit\n2 : Velocity Limit\n"
                          "------------------------------\nChoose item number (1-2, press Ctrl+C to cancel): \n"},
    };
    for (const Case &c : cases) {
        type(c.answers);
        control_->getItem(kDevice, QString::fromUtf8(c.name));
        const QString printed = out();
        if (c.lines)
            EXPECT_EQ(printed, kIdentity + QString::fromUtf8(c.lines)) << c.name;
        else
            EXPECT_TRUE(printed.endsWith(QStringLiteral("70   : An Item With A Thirty Char Nam :          0 :       0x00 : \n")))
                << printed.toStdString();
    }
}

TEST_F(ItemCommands, CommandsOnASilentOrUnknownDeviceSayWhy)
{
    const QList<QPair<const char *, std::function<void(quint8)>>> commands = {
        {"get", [&](quint8 id) { control_->getItem(id, QStringLiteral("Torque Enable")); }},
        {"get -c", [&](quint8 id) { control_->getItem(id, QStringLiteral("Torque Enable"), true); }},
        {"set", [&](quint8 id) { control_->setItem(id, QStringLiteral("Torque Enable"), 1); }},
        {"set dialogue", [&](quint8 id) { control_->setItemInteractive(id, QStringLiteral("Torque Enable")); }},
        {"table", [&](quint8 id) { control_->printTable(id); }},
        {"status", [&](quint8 id) { control_->printStatus(id); }},
    };
    for (const auto &[name, run] : commands) {
        run(2);
        EXPECT_EQ(out(), QStringLiteral("[Error] ID 2 : COMM_RX_TIMEOUT\n")) << name;
        EXPECT_EQ(control_->lastId(), 2) << name;
        run(3);
        EXPECT_EQ(out(), QStringLiteral("[ID:003] Unknown\n[Error] Control table not found for model 9999\n")) << name;
    }
    EXPECT_TRUE(writes().isEmpty());
}

// Keys typed at a terminal.
class TypedItemCommands : public ItemCommands
{
protected:
    TypedItemCommands()
        : ItemCommands(KeyPipe::Terminal)
    {
    }
};

TEST_F(TypedItemCommands, ContinuousGetRereadsUntilCtrlC)
{
    // Each turn looks at the first pending key: two Enters are dropped, then Ctrl+C stops.
    type("\r\r\x03");
    control_->getItem(kDevice, QStringLiteral("Present Position"), true);
    const QString row = QStringLiteral("\r132  : Present Position          :       2048 : 0x00000800 :   180.00 [°]   ");
    EXPECT_EQ(out(), kIdentity + QStringLiteral("Press Ctrl+C to stop continuous reading...\n") + row + row
                         + QStringLiteral("\n"));
    EXPECT_EQ(editor_.interruptFlag(), nullptr);
}

TEST_F(TypedItemCommands, ContinuousGetLeavesOtherKeysForTheEditor)
{
    type("ab\r");
    QTimer::singleShot(250, [this] { pressCtrlC(); });
    control_->getItem(kDevice, QStringLiteral("Present Position"), true, true);
    const QString printed = out();
    // With trace: one row per reading, between the trace lines.
    EXPECT_TRUE(printed.contains(QStringLiteral("\n132  : Present Position          :       2048 : 0x00000800 :   180.00 [°]\n[TX]")))
        << printed.toStdString();
    EXPECT_GE(printed.count(QStringLiteral("[TX] ")), 2);
    EXPECT_FALSE(printed.endsWith(QStringLiteral("   \n")));
    EXPECT_EQ(editor_.readLine(true), QStringLiteral("ab"));
}

TEST_F(TypedItemCommands, ContinuousGetReportsEachFailedReading)
{
    type("\r\x03");
    control_->getItem(kDevice, QStringLiteral("Present Position"), true);
    out();
    sim::Faults silent;
    silent.silent = true;
    QTimer::singleShot(150, [&] { bus_.setFaults(kDevice, silent); });
    QTimer::singleShot(450, [this] { pressCtrlC(); });
    control_->getItem(kDevice, QStringLiteral("Present Position"), true);
    const QString printed = out();
    EXPECT_GE(printed.count(QStringLiteral("[Error] ID 1 : COMM_RX_TIMEOUT\n")), 1) << printed.toStdString();
}

TEST_F(ItemCommands, TableShowsTheRangeFromOneRead)
{
    bus_.clearReceived();
    control_->printTable(kDevice, false, false, 54, 56);
    EXPECT_EQ(out(), kIdentity + QStringLiteral("52   : Homing Offset             :      -2048 : 0xFFFFF800 :  -180.00 [°]\n"
                                                "56   : Net Address               :          0 : 0x00000000 : 0.0.0.0\n"));
    EXPECT_EQ(received(0x02), 1); // one read of the whole table
    EXPECT_EQ(bus_.received().last().params, QByteArray::fromHex("00009700")); // 151 bytes from address 0

    control_->printTable(kDevice);
    const QString whole = out();
    EXPECT_EQ(whole.count(QLatin1Char('\n')), 24) << whole.toStdString(); // identity line and every visible item
    EXPECT_FALSE(whole.contains(QStringLiteral("Hidden Trim")));
    EXPECT_TRUE(whole.contains(QStringLiteral("\n70   : An Item With A Thirty Cha :")));
    EXPECT_TRUE(whole.endsWith(QStringLiteral("150  : Motor Present Temperature :          0 :       0x00 :        0 [°C]\n")));
}

TEST_F(ItemCommands, ATableLargerThanTheBufferIsRefusedUnread)
{
    folder_.writeDescription(QStringLiteral("big.xml"),
                             DescriptionFolder::withItems(
                                 QStringLiteral("Name=\"BIG-1\" ModelNumber=\"4343\" Type=\"Quorvex2\""),
                                 QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                                                "<Item Address=\"5000\" Name=\"Far Away\" RW=\"3\" Length=\"4\"/>")));
    makeControl();
    ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
    bus_.addDevice(sim::Device::protocol2(7, 4343, 1));
    bus_.clearReceived();
    control_->printTable(7);
    EXPECT_EQ(out(), QStringLiteral("[ID:007] BIG-1, v1\n"
                                    "[Error] Control table of BIG-1 is 5004 bytes, larger than the 4096 bytes a table read holds\n"));
    EXPECT_EQ(received(0x02), 0);
}

// One protocol 1.0 read returns at most 248 bytes: a status packet's length
// byte counts the data, the error byte and the checksum, and is at most 250.
// A table longer than that is refused unread, with the reason, in the console
// and in script mode; one of 248 bytes is read whole.
TEST_F(ItemCommands, AProtocol1TableLongerThanOneReadIsRefusedUnread)
{
    struct Case
    {
        int lastAddress; // of the item that ends last
        int length;
        int tableSize;
    };
    const Case cases[] = {{247, 1, 248}, {248, 1, 249}, {252, 2, 254}, {255, 1, 256}};
    const QString refusal =
        QStringLiteral("Control table of P1-1 is %1 bytes, larger than the 248 bytes a table read holds");
    // READs other than the ping's own 7 bytes at address 0.
    const auto tableReads = [this] {
        QStringList reads;
        for (const sim::Instruction &i : bus_.received())
            if (i.code == 0x02 && i.params != QByteArray::fromHex("0007"))
                reads << QString::fromLatin1(i.params.toHex());
        return reads;
    };
    bus_.addDevice(sim::Device::protocol1(7, 4344, 1, 256));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tableSize);
        folder_.writeDescription(
            QStringLiteral("p1.xml"),
            DescriptionFolder::withItems(
                QStringLiteral("Name=\"P1-1\" ModelNumber=\"4344\" Type=\"Quorvex1\""),
                QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                               "<Item Address=\"%1\" Name=\"Last One\" RW=\"3\" Length=\"%2\"/>")
                    .arg(c.lastAddress)
                    .arg(c.length)));
        makeControl();
        ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
        control_->setProtocolVersion(QStringLiteral("1.0"));
        out();
        bus_.clearReceived();
        control_->printTable(7);
        const script::CommandResult script = control_->table(7, 0, 65535, false);
        if (c.tableSize <= 248) {
            EXPECT_TRUE(out().endsWith(QStringLiteral("Last One                  :          0 :       0x00 : \n")));
            EXPECT_TRUE(script.ok) << script.message.toStdString();
            EXPECT_EQ(tableReads(), QStringList(2, QStringLiteral("00f8"))); // 248 bytes from address 0, once each
            continue;
        }
        EXPECT_EQ(out(), QStringLiteral("[ID:007] P1-1, v1\n[Error] %1\n").arg(refusal.arg(c.tableSize)));
        EXPECT_FALSE(script.ok);
        EXPECT_EQ(script.code, QStringLiteral("invalid_argument"));
        EXPECT_EQ(script.message, refusal.arg(c.tableSize));
        EXPECT_TRUE(tableReads().isEmpty()) << tableReads().join(' ').toStdString();
    }
}

// An item whose address (with its length) does not lie within the table is
// not made, never moved to another address: a set of it finds no item and
// sends nothing, the servo's table stays as it was (its torque off), and the
// file's other items work as ever.
TEST_F(ItemCommands, ASetOfAnItemOutsideTheTableSendsNothing)
{
    struct Case
    {
        const char *what;
        QString items;
        const char *name;
    };
    const QString wrap = QStringLiteral("<Category Name=\"Wrap\"><Item Address=\"%1\" Memory=\"2\" Name=\"{0}\""
                                        " RW=\"3\" Length=\"1\" Min=\"0\" Max=\"255\" UI=\"1\" Continue=\"%2\"/>"
                                        "</Category>");
    const QString far = QStringLiteral("<Item Address=\"%1\" Memory=\"2\" Name=\"Far\" RW=\"3\" Length=\"1\""
                                       " Min=\"0\" Max=\"255\" UI=\"1\"/>");
    const Case cases[] = {
        {"a run at 65600", wrap.arg(QStringLiteral("65600"), QStringLiteral("1~2")), "Wrap 1"},
        {"a run at -65472", wrap.arg(QStringLiteral("-65472"), QStringLiteral("1~2")), "Wrap 1"},
        {"a run from 65534 over 1~70", wrap.arg(QStringLiteral("65534"), QStringLiteral("1~70")), "Wrap 67"},
        {"an item at -5", far.arg(-5), "Far"},
        {"an item at 65600", far.arg(65600), "Far"},
        {"an item at 2147483647", far.arg(2147483647), "Far"},
        {"an item at 4294967296", far.arg(4294967296LL), "Far"},
    };
    bus_.addDevice(sim::Device::protocol2(7, 4646, 1));
    const QByteArray table = bus_.memory(7, 0, 256);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        folder_.writeDescription(
            QStringLiteral("wrap.xml"),
            DescriptionFolder::withItems(
                QStringLiteral("Name=\"WR-1\" ModelNumber=\"4646\" Type=\"Quorvex2\""),
                QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                               "<Item Address=\"64\" Memory=\"2\" Name=\"Torque Enable\" RW=\"3\" Length=\"1\""
                               " Min=\"0\" Max=\"1\" UI=\"3\" Label=\"OFF:ON\"/>")
                    + c.items));
        makeControl();
        ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
        bus_.clearReceived();
        control_->setItem(7, QString::fromLatin1(c.name), 1);
        EXPECT_EQ(out(),
                  QStringLiteral("[ID:007] WR-1, v1\n[Error] Item not found: %1\n").arg(QLatin1String(c.name)));
        EXPECT_TRUE(writes().isEmpty()) << writes().join(' ').toStdString();
        EXPECT_EQ(bus_.memory(7, 0, 256), table);
    }
    control_->setItem(7, QStringLiteral("Torque Enable"), 1);
    EXPECT_EQ(writes(), QStringList{QStringLiteral("64:01")});
}

TEST_F(ItemCommands, PagedTableAsksBetweenPages)
{
    if (platform::isTerminal(platform::StandardStream::Output))
        GTEST_SKIP() << "the page size follows the terminal window";
    const QString ask = QStringLiteral("-- Press Enter to continue (press 'q' to quit) --\n");
    type("x\r");
    control_->printTable(kDevice, true);
    QString printed = out();
    // Standard output is no terminal here: 17 rows a page, and no question after the last page.
    EXPECT_EQ(printed.count(ask), 1);
    // The answer's echo ("x" and a line end) stands between the question and the second page.
    EXPECT_EQ(printed.indexOf(ask) + ask.size() + 2, printed.indexOf(QStringLiteral("100  : Present PWM")))
        << printed.toStdString();
    EXPECT_TRUE(printed.endsWith(QStringLiteral("[°C]\n")));

    for (const char *answer : {" Q \r", "\x03"}) {
        type(answer);
        control_->printTable(kDevice, true);
        printed = out();
        EXPECT_TRUE(printed.contains(ask)) << answer;
        EXPECT_FALSE(printed.contains(QStringLiteral("Motor Present Temperature"))) << answer;
    }
    EXPECT_EQ(editor_.interruptFlag(), nullptr);
}

TEST_F(ItemCommands, RowsPerPageFollowTheWindow)
{
    for (const auto &[rows, perPage] : QList<QPair<int, int>>{{10, 7}, {6, 5}, {0, 17}, {40, 37}})
        EXPECT_EQ(tableRowsPerPage(rows), perPage) << rows;
}

TEST_F(ItemCommands, StatusShowsTheRowsTheModelHas)
{
    setMemory(11, "03");
    control_->printStatus(kDevice);
    const QString rule = QString(50, QLatin1Char('-')) + QLatin1Char('\n');
    EXPECT_EQ(out(), kIdentity + rule + QStringLiteral("Operating Mode  : Position\nTorque          : OFF\n") + rule
                         + QStringLiteral("Position        :   180.00 [°]\nCurrent         :    -2.69 [mA]\n"));
}

// An AR-240 at 57600 whose reply to one of the status reads is lost: that
// row says it was not read, and shows no value and no name of one; the
// others stay as they are.
TEST_F(ItemCommands, AStatusRowWhoseReadFailedShowsNoValue)
{
    addAr240(2);
    ASSERT_TRUE(control_->openPort(bus_.portName(), 57600));
    setMemory(11, "03", 2);   // Operating Mode: Position
    setMemory(65, "01", 2);   // LED on
    setMemory(144, "7900", 2); // 12.1 V
    control_->printStatus(2);
    const QStringList whole = out().split(QLatin1Char('\n'));
    ASSERT_TRUE(whole.contains(QStringLiteral("LED             : ON"))) << whole.join('\n').toStdString();

    const struct
    {
        int reply; // of the device's replies to the status command, the ping first
        const char *label;
    } cases[] = {{2, "Operating Mode"}, {4, "LED"}, {9, "Voltage"}};
    for (const auto &c : cases) {
        QList<sim::ReplyFate> fates(c.reply);
        fates.last().kind = sim::ReplyFate::Lost;
        bus_.scriptReplies(2, fates);
        control_->printStatus(2);
        QStringList expected;
        for (const QString &line : whole) {
            if (!line.startsWith(QString::fromUtf8(c.label) + QLatin1Char(' '))) {
                expected.append(line);
                continue;
            }
            expected.append(QStringLiteral("[Error] ID 2 : COMM_RX_TIMEOUT"));
            expected.append(QString::asprintf("%-15s : (not read)", c.label));
        }
        EXPECT_EQ(out(), expected.join(QLatin1Char('\n'))) << c.label;
    }
}

// An AR-240's Goal PWM is signed while its PWM Limit (address 36) is above 0:
// when that read is lost, the value cannot be judged and is not shown; the
// set dialogue ends there too, asking nothing and writing nothing.
TEST_F(ItemCommands, AValueIsShownOnlyWhenEveryReadItIsJudgedByCame)
{
    addAr240(2);
    setMemory(100, "FEFF", 2); // -2
    const QString identity = QStringLiteral("[ID:002] AR-240, v53\n");
    const struct
    {
        const char *name;
        std::function<void()> run;
    } commands[] = {
        {"get", [&] { control_->getItem(2, QStringLiteral("Goal PWM")); }},
        {"set dialogue", [&] { control_->setItemInteractive(2, QStringLiteral("Goal PWM")); }},
    };
    for (const auto &c : commands) {
        bus_.clearReceived();
        // The ping, the read of Goal PWM, then the sign rule's read.
        bus_.scriptReplies(2, {{}, {}, {sim::ReplyFate::Lost}});
        const WaitRescue rescue([this] { // bounds a dialogue that would ask
            pressCtrlC();
            platform::wakeKeyInput();
        });
        c.run();
        EXPECT_EQ(out(), identity + QStringLiteral("[Error] ID 2 : COMM_RX_TIMEOUT\n")) << c.name;
        EXPECT_EQ(readsAt(36, 2), 1) << c.name;
        EXPECT_TRUE(writes().isEmpty()) << c.name;
    }
    control_->getItem(2, QStringLiteral("Goal PWM"));
    EXPECT_EQ(out(), identity + QStringLiteral("100  : Goal PWM                  :         -2 :     0xFFFE :    -0.23 [%]\n"));
}

// The set dialogue's scale line is judged by Drive Mode: an item whose row
// and bounds read nothing else (its value named, its unit and scale chosen
// by Drive Mode) shows no scale line worked out from a Drive Mode read that
// was lost, and asks nothing.
TEST_F(ItemCommands, TheSetDialoguesScaleLineIsShownOnlyWhenItsReadCame)
{
    folder_.writeDescription(
        QStringLiteral("named-speed.xml"),
        DescriptionFolder::withItems(
            QStringLiteral("Name=\"NS-1\" ModelNumber=\"4446\" Type=\"Quorvex2\""),
            QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                           "<Item Address=\"10\" Name=\"Drive Mode\" RW=\"3\" Length=\"1\" UI=\"9\""
                           " Label=\"-:-:Time-based Profile\"/>"
                           "<Item Address=\"20\" Name=\"Named Speed\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"2\""
                           " UI=\"2\" Label=\"Slow:Mid:Fast\" Unit=\"ms:rev/min\" Scale=\"1:0.229\""
                           " UnitCondition=\"addr10&amp;4:-\"/>")));
    makeControl();
    ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
    bus_.addDevice(sim::Device::protocol2(7, 4446, 1));
    const QString identity = QStringLiteral("[ID:007] NS-1, v1\n");
    bus_.clearReceived();
    // The ping, the read of Named Speed, then Drive Mode's.
    bus_.scriptReplies(7, {{}, {}, {sim::ReplyFate::Lost}});
    {
        const WaitRescue rescue([this] { // bounds a dialogue that would ask
            pressCtrlC();
            platform::wakeKeyInput();
        });
        control_->setItemInteractive(7, QStringLiteral("Named Speed"));
    }
    EXPECT_EQ(out(), identity + QStringLiteral("20   : Named Speed               :          0,       0x00 : Slow\n"
                                               "[Error] ID 7 : COMM_RX_TIMEOUT\n"));
    EXPECT_EQ(readsAt(10, 7), 1);
    EXPECT_TRUE(writes().isEmpty());

    // With the read there, the line follows it.
    type("1\r");
    control_->setItemInteractive(7, QStringLiteral("Named Speed"));
    const QString printed = out();
    EXPECT_TRUE(printed.contains(QStringLiteral("Scale :  0.229 [rev/min]\nInput value (0-2, press Ctrl+C to cancel): ")))
        << printed.toStdString();
    EXPECT_EQ(writes(), QStringList{QStringLiteral("20:01")});
}

// Piped input brings no Ctrl+C: a continuous get ends at the next line, which
// stays for the console to run, or at the end of the input; each after one reading.
TEST_F(ItemCommands, PipedInputEndsAContinuousGetAtItsNextLineOrItsEnd)
{
    const QString row = QStringLiteral("\r132  : Present Position          :       2048 : 0x00000800 :   180.00 [°]   ");
    const QString start = kIdentity + QStringLiteral("Press Ctrl+C to stop continuous reading...\n") + row;
    const auto readContinuously = [this] {
        const WaitRescue rescue([this] { pressCtrlC(); }); // bounds a reading that would not end
        control_->getItem(kDevice, QStringLiteral("Present Position"), true);
        return out();
    };

    type("ping 1\r");
    EXPECT_EQ(readContinuously(), start + QStringLiteral("\n"));
    EXPECT_EQ(editor_.readLine(false), QStringLiteral("ping 1"));
    out(); // its echo
    EXPECT_EQ(editor_.interruptFlag(), nullptr);

    // A line that comes while it reads.
    QTimer::singleShot(350, [this] { type("ping 1\r"); });
    const QString printed = readContinuously();
    EXPECT_TRUE(printed.startsWith(start + row)) << printed.toStdString();
    EXPECT_TRUE(printed.endsWith(row + QStringLiteral("\n"))) << printed.toStdString();
    EXPECT_EQ(editor_.readLine(false), QStringLiteral("ping 1"));
    out(); // its echo

    pipe_.closeWriter();
    EXPECT_EQ(readContinuously(), start + QStringLiteral("\n"));
}

// The port goes away while a continuous get reads (the adapter pulled): the
// transport says so once, and the reading ends at the first failure the loss
// causes, with no Ctrl+C.
TEST_F(ItemCommands, AContinuousGetEndsAtTheFirstFailureOfALostPort)
{
    QSignalSpy lost(control_.get(), &QvxControl::portLost);
    const WaitRescue rescue([this] { pressCtrlC(); });
    const int before = int(bus_.received().size());
    std::thread pull([&] {
        if (bus_.waitForReceived(before + 4, 20000)) // the ping and three readings
            bus_.hangUp();
    });
    control_->getItem(kDevice, QStringLiteral("Present Position"), true);
    pull.join();
    const QString printed = out();
    EXPECT_EQ(printed.count(QStringLiteral("[Error] ID 1 : ")), 1) << printed.toStdString();
    EXPECT_TRUE(printed.endsWith(QStringLiteral("\n"))) << printed.toStdString();
    ASSERT_EQ(lost.size(), 1);
    EXPECT_EQ(lost.first().first().toString(),
              QStringLiteral("Port lost: %1 (the line hung up)").arg(bus_.portName()));
    EXPECT_FALSE(control_->isPortOpen());
}

TEST_F(ItemCommands, DirectSetWritesTheValueAndRefusesWhatDoesNotFit)
{
    struct Case
    {
        const char *name;
        int value;
        const char *lines;
        const char *written; // "address:hex", or empty when nothing may be sent
    };
    const Case cases[] = {
        {"Torque Enable", 1, "[Success] write Torque Enable 1 OK\n", "64:01"},
        {"goal pwm", -100, "[Success] write Goal PWM -100 OK\n", "40:9cff"},
        {"Homing Offset", -2048, "[Success] write Homing Offset -2048 OK\n", "52:00f8ffff"},
        {"Torque Enable", 255, "[Success] write Torque Enable 255 OK\n", "64:ff"},
        {"Torque Enable", 300, "[Error] Value for Torque Enable must be between -128 and 255\n", ""},
        {"Torque Enable", -129, "[Error] Value for Torque Enable must be between -128 and 255\n", ""},
        {"Goal PWM", 65536, "[Error] Value for Goal PWM must be between -32768 and 65535\n", ""},
        {"no such item", 1, "[Error] Item not found: no such item\n", ""},
    };
    for (const Case &c : cases) {
        bus_.clearReceived();
        control_->setItem(kDevice, QString::fromUtf8(c.name), c.value);
        EXPECT_EQ(out(), kIdentity + QString::fromUtf8(c.lines)) << c.name << " " << c.value;
        EXPECT_EQ(writes().join(QLatin1Char(' ')), QString::fromUtf8(c.written)) << c.name << " " << c.value;
    }
    EXPECT_EQ(bus_.memory(kDevice, 64, 1), QByteArray::fromHex("ff"));
}

TEST_F(ItemCommands, ARefusedWriteShowsTheDeviceError)
{
    sim::Device small = sim::Device::protocol2(4, 4242, 7, 140); // the table ends before address 150
    bus_.addDevice(small);
    control_->setItem(4, QStringLiteral("Motor Present Temperature"), 1, true);
    const QString printed = out();
    EXPECT_TRUE(printed.contains(QStringLiteral("[TX] "))) << printed.toStdString();
    EXPECT_TRUE(printed.endsWith(QStringLiteral("[Error] ID 4 : Access Error\n"))) << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("[Success]")));
}

TEST_F(ItemCommands, SetDialogueShowsTheRowAndWritesTheAnswer)
{
    setMemory(36, "7503"); // PWM Limit 885
    struct Case
    {
        const char *name;
        const char *answers;
        const char *row;
        const char *success;
        const char *written;
    };
    const Case cases[] = {
        {"Torque Enable", "1\r", "64   : Torque Enable             :          0,       0x00 : OFF\n",
         "[Success] change Torque Enable to ON\n", "64:01"},
        {"Drive Mode", "0,2\r", "10   : Drive Mode                :          0,       0x00 : \n",
         "[Success] change Drive Mode to Reverse Mode, Time-based Profile, \n", "10:05"},
        {"Goal PWM", "900\r-885\r", "40   : Goal PWM                  :          0,     0x0000 :     0.00 [%]\n",
         "[Success] change Goal PWM to -885\n", "40:8bfc"},
    };
    for (const Case &c : cases) {
        bus_.clearReceived();
        type(c.answers);
        control_->setItemInteractive(kDevice, QString::fromUtf8(c.name));
        const QString printed = out();
        EXPECT_TRUE(printed.startsWith(kIdentity + QString::fromUtf8(c.row))) << printed.toStdString();
        EXPECT_TRUE(printed.endsWith(QString::fromUtf8(c.success))) << printed.toStdString();
        EXPECT_EQ(writes().join(QLatin1Char(' ')), QString::fromUtf8(c.written)) << c.name;
    }
}

TEST_F(ItemCommands, NamesWithPercentMarkersAreShownAsTheyAre)
{
    // A model and an item whose names look like the markers of a message.
    folder_.writeDescription(QStringLiteral("marked.xml"),
                             DescriptionFolder::withItems(
                                 QStringLiteral("Name=\"MK-%1 %2\" ModelNumber=\"4445\" Type=\"Quorvex2\""),
                                 QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                                                "<Item Address=\"20\" Name=\"Label %1 Item\" RW=\"3\" Length=\"1\"/>")));
    makeControl();
    ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
    bus_.addDevice(sim::Device::protocol2(7, 4445, 1));
    const QString identity = QStringLiteral("[ID:007] MK-%1 %2, v1\n");

    control_->setItem(7, QStringLiteral("Label %1 Item"), 300);
    EXPECT_EQ(out(), identity + "[Error] Value for Label %1 Item must be between -128 and 255\n");
    control_->setItem(7, QStringLiteral("Label %1 Item"), 5);
    EXPECT_EQ(out(), identity + "[Success] write Label %1 Item 5 OK\n");
    EXPECT_EQ(bus_.memory(7, 20, 1), QByteArray::fromHex("05"));

    // Script mode's refusal names the item the same way.
    const script::CommandResult refused = control_->set(7, QStringLiteral("Label %1 Item"), -129, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, QStringLiteral("Value for Label %1 Item must be between -128 and 255"));
    out();
}

TEST_F(ItemCommands, SetDialogueRefusesAChoiceTheItemsWidthCannotCarry)
{
    // Ten value names from 250 on: the last four do not fit in one byte.
    folder_.writeDescription(QStringLiteral("wide.xml"),
                             DescriptionFolder::withItems(
                                 QStringLiteral("Name=\"WIDE-1\" ModelNumber=\"4444\" Type=\"Quorvex2\""),
                                 QStringLiteral("<Item Address=\"0\" Name=\"Model Number\" RW=\"1\" Length=\"2\"/>"
                                                "<Item Address=\"20\" Name=\"Wide Choice\" RW=\"3\" Length=\"1\""
                                                " Min=\"250\" Max=\"259\" UI=\"3\" Label=\"a:b:c:d:e:f:g:h:i:j\"/>")));
    makeControl();
    ASSERT_TRUE(control_->openPort(bus_.portName(), 1000000));
    bus_.addDevice(sim::Device::protocol2(7, 4444, 1));
    bus_.clearReceived();
    type("259\r");
    control_->setItemInteractive(7, QStringLiteral("Wide Choice"));
    const QString printed = out();
    EXPECT_TRUE(printed.endsWith(QStringLiteral("[Error] Value for Wide Choice must be between -128 and 255\n")))
        << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("[Success]")));
    EXPECT_TRUE(writes().isEmpty());

    type("255\r");
    control_->setItemInteractive(7, QStringLiteral("Wide Choice"));
    EXPECT_TRUE(out().endsWith(QStringLiteral("[Success] change Wide Choice to f\n")));
    EXPECT_EQ(writes(), QStringList{QStringLiteral("20:ff")});
}

TEST_F(ItemCommands, SetDialogueValueEntryReadsItsBoundsOnce)
{
    setMemory(36, "7503");
    bus_.clearReceived();
    type("abc\r-886\r\x03");
    control_->setItemInteractive(kDevice, QStringLiteral("Goal PWM"));
    const QString printed = out();
    EXPECT_EQ(printed.count(QStringLiteral("Input value (-885-885, press Ctrl+C to cancel): ")), 3);
    EXPECT_EQ(printed.count(QStringLiteral("[Error] Invalid value\n")), 2);
    EXPECT_TRUE(writes().isEmpty());
    // PWM Limit is read once for the whole dialogue: the row's sign test and both bounds share it.
    EXPECT_EQ(readsAt(36), 1);
}

// Items that an item's rules refer to are read once per row or command, and a
// reference that names no address is not read at all.
TEST_F(ItemCommands, RulesReadEachReferencedItemOnceAndNothingForAReferenceToNothing)
{
    QString error;
    const std::optional<sim::Device> ar240 = sim::builtInDevice(1020, 2, 53, &error);
    ASSERT_TRUE(ar240) << error.toStdString();
    bus_.addDevice(*ar240);
    bus_.clearReceived();

    // Goal Position's minimum "-1048575:addr52" is no reference to an address.
    control_->getItem(2, QStringLiteral("Goal Position"));
    EXPECT_TRUE(out().startsWith(QStringLiteral("[ID:002] AR-240, v53\n116  : Goal Position")));
    EXPECT_EQ(readsAt(0, 2), 0);
    EXPECT_EQ(readsAt(116, 2), 1);

    // Profile Velocity's row and the dialogue's scale line all depend on Drive Mode.
    bus_.clearReceived();
    type("\x03");
    control_->setItemInteractive(2, QStringLiteral("Profile Velocity"));
    EXPECT_TRUE(out().contains(QStringLiteral("Scale :  0.229 [rev/min]\n")));
    EXPECT_EQ(readsAt(10, 2), 1);
}

} // namespace
