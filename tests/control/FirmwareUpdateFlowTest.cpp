// The console's firmware update flow: the progress line, the order it fills
// from a description, and the question before the update, on the simulated
// bus with keys typed into the real line editor.

#include "control/FirmwareUpdateFlow.h"
#include "control/PortList.h"
#include "tests/control/ControlOnBus.h"
#include "tests/fw/UpdateBench.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

namespace {

using namespace control_test;

// A description with the items the update order is made of; `more` adds or
// replaces items, `type` is the device kind.
QByteArray updateDescription(const QString &name, int modelNumber, const QString &type, const QString &items)
{
    return DescriptionFolder::withItems(
        QStringLiteral("Name=\"%1\" ModelNumber=\"%2\" Type=\"%3\" MinimumVersion=\"0\"").arg(name).arg(modelNumber).arg(type),
        QStringLiteral("<Item Address=\"0\" Memory=\"1\" Name=\"Model Number\" RW=\"1\" Length=\"2\" UI=\"0\"/>"
                       "<Item Address=\"6\" Memory=\"1\" Name=\"Firmware Version\" RW=\"1\" Length=\"1\" UI=\"0\"/>"
                       "<Item Address=\"7\" Memory=\"1\" Name=\"ID\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"252\" Init=\"1\" UI=\"1\"/>") +
            items,
        QStringLiteral("<ReleaseNotes MinimumVersion=\"0\">"
                       "<Release Version=\"45\" FileName=\"%1_45\" Enable=\"1\" Encrypt=\"0\"/>"
                       "<Release Version=\"46\" FileName=\"%1_46\" Enable=\"1\" Encrypt=\"1\"/>"
                       "<Release Version=\"47\" FileName=\"%1_47\" Enable=\"0\" Encrypt=\"0\"/>"
                       "</ReleaseNotes>")
            .arg(name));
}

QString baudItem(int address, int init)
{
    return QStringLiteral("<Item Address=\"%1\" Memory=\"1\" Name=\"Baud Rate (Bus)\" RW=\"3\" Length=\"1\" Min=\"0\""
                          " Max=\"7\" Init=\"%2\" UI=\"3\"/>")
        .arg(address)
        .arg(init);
}

QString protocolTypeItem(int address, const QString &min, const QString &max)
{
    return QStringLiteral("<Item Address=\"%1\" Memory=\"1\" Name=\"Protocol Type\" RW=\"3\" Length=\"1\" Min=\"%2\""
                          " Max=\"%3\" Init=\"2\" UI=\"3\"/>")
        .arg(address)
        .arg(min, max);
}

const QString kTorqueItem = QStringLiteral(
    "<Item Address=\"64\" Memory=\"2\" Name=\"Torque Enable\" RW=\"3\" Length=\"1\" Min=\"0\" Max=\"1\" UI=\"3\"/>");

const QByteArray kQuestion = "Do you want to proceed with firmware update? [Y/n]: ";
// Said as the update looks for a controller board, with the tests' reply slack.
const QByteArray kProbeLine = "[INFO] Looking for a controller board at ID 200 (up to 4 s with the reply timeout of "
                              "1000 ms)\n";

} // namespace

TEST(FirmwareUpdateNotice, OnlyAProtocol2ServoIsToldOfItsFactoryReset)
{
    // Its update ends with a factory reset that keeps the ID and the baud
    // rate; a protocol 1.0 servo's ends with a digital reset, a board's with
    // none, and the Modbus servo's stops before its reset.
    EXPECT_EQ(FirmwareUpdateFlow::settingsNotice(QStringLiteral("Quorvex2")),
              QStringLiteral("The update ends with a factory reset (ID and baud rate kept): save your settings first."));
    for (const char *kind : {"Quorvex1", "QuorvexM", "Controller2", "Quorvex9", ""})
        EXPECT_TRUE(FirmwareUpdateFlow::settingsNotice(QString::fromLatin1(kind)).isEmpty()) << kind;
}

TEST(FirmwareProgressLine, TextHasThirtyCellsAndAPaddedNumber)
{
    const struct
    {
        int percent;
        const char *text;
    } cases[] = {
        {0, "Firmware update [------------------------------]   0%"},
        {45, "Firmware update [#############-----------------]  45%"},
        {100, "Firmware update [##############################] 100%"},
        {101, "Firmware update [##############################] 100%"},
        {-5, "Firmware update [------------------------------]   0%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FirmwareUpdateFlow::progressText(c.percent), QString::fromLatin1(c.text)) << c.percent;
}

TEST(FirmwareProgressLine, RedrawnInPlaceOnlyWhenTheNumberChanges)
{
    QvxControl control(nullptr);
    FirmwareUpdateFlow &flow = control.firmwareUpdate();
    OutputCapture output;
    const QByteArray zero = "\r" + FirmwareUpdateFlow::progressText(0).toUtf8();
    const QByteArray one = "\r" + FirmwareUpdateFlow::progressText(1).toUtf8();

    flow.onFirmwareProgress(0);
    flow.onFirmwareProgress(0);
    flow.onFirmwareProgress(1);
    EXPECT_EQ(output.take(), zero + one);
    // -5 is drawn as 0 but kept as -5, so a following 0 draws again.
    flow.onFirmwareProgress(-5);
    flow.onFirmwareProgress(0);
    EXPECT_EQ(output.take(), zero + zero);

    // The outcome ends the open line first, once.
    flow.onFirmwareFailed(QStringLiteral("Firmware Transfer Failed"));
    EXPECT_EQ(output.take(), QByteArray("\n[Error] Firmware update failed: Firmware Transfer Failed\n"));
    EXPECT_FALSE(flow.progressLineOpen());
    EXPECT_EQ(flow.progressPercent(), -1);
    flow.onFirmwareComplete();
    EXPECT_EQ(output.take(), QByteArray("[Success] Firmware update complete\n"));
}

TEST(FirmwareUpdateOrder, FilledFromTheDescriptionAndTheConnection)
{
    struct Case
    {
        const char *what;
        QString items;
        ushort protocolTypeAddress;
        ushort modbusProtocolTypeAddress;
        int torqueEnableAddress;
    };
    const Case cases[] = {
        {"protocol 1.0 or 2.0", protocolTypeItem(13, "1", "2") + kTorqueItem, 13, 0, 64},
        {"a range that reaches Modbus", protocolTypeItem(13, "1", "10"), 0, 13, -1},
        {"a range above Modbus", protocolTypeItem(13, "11", "20"), 13, 0, -1},
        {"limits that are no numbers count as 0", protocolTypeItem(13, "addr7", "x"), 13, 0, -1},
        {"no protocol type", kTorqueItem, 0, 0, 64},
    };
    for (const Case &c : cases) {
        DescriptionFolder folder;
        folder.write(QStringLiteral("qx.xml"),
                     updateDescription(QStringLiteral("QX-20"), 1500, QStringLiteral("Quorvex2"), baudItem(8, 0x103) + c.items));
        QvxModelRegistry registry;
        registry.load(folder.path(), true);
        const QvxDeviceModel *model = registry.find(1500, 45);
        ASSERT_NE(model, nullptr) << c.what;
        const std::optional<QvxFirmware::UpdateParam> order =
            FirmwareUpdateFlow::updateOrder(*model, QStringLiteral("/dev/ttyX"), 1000000, 9);
        ASSERT_TRUE(order) << c.what;
        EXPECT_EQ(order->portName, QStringLiteral("/dev/ttyX")) << c.what;
        EXPECT_EQ(order->baudrate, 1000000) << c.what;
        EXPECT_EQ(order->id, 9) << c.what;
        EXPECT_EQ(order->protocolVersion, QStringLiteral("2.0")) << c.what;
        EXPECT_EQ(order->protocolTypeAddress, c.protocolTypeAddress) << c.what;
        EXPECT_EQ(order->modbusProtocolTypeAddress, c.modbusProtocolTypeAddress) << c.what;
        EXPECT_EQ(order->modelName, QStringLiteral("QX-20")) << c.what;
        EXPECT_EQ(order->deviceKind, QStringLiteral("Quorvex2")) << c.what;
        EXPECT_EQ(order->defaultBaudValue, 3) << c.what << ": the low 8 bits of Init";
        EXPECT_EQ(order->baudRateAddress, 8) << c.what;
        EXPECT_EQ(order->latestFirmwareVersion, 46) << c.what << ": the last enabled release";
        EXPECT_EQ(order->firmwarePath, QStringLiteral(":/fw/assets/fw/QX-20_46.ecp")) << c.what;
        EXPECT_TRUE(order->spareFlag) << c.what;
        EXPECT_TRUE(order->spareRecords.isEmpty()) << c.what;
        EXPECT_EQ(order->modbusResetAddress, 0) << c.what;
        EXPECT_EQ(order->modbusBootEntryAddress, 0) << c.what;
        EXPECT_EQ(order->torqueEnableAddress, c.torqueEnableAddress) << c.what;
        EXPECT_EQ(order->masterId, -1) << c.what;
        EXPECT_EQ(order->masterBaudAddressA, 0) << c.what;
        EXPECT_EQ(order->masterBaudAddressB, 0) << c.what;
    }

    DescriptionFolder folder;
    folder.write(QStringLiteral("qx.xml"), updateDescription(QStringLiteral("QX-20"), 1500, QStringLiteral("Quorvex2"), kTorqueItem));
    QvxModelRegistry registry;
    registry.load(folder.path(), true);
    ASSERT_NE(registry.find(1500, 45), nullptr);
    EXPECT_FALSE(FirmwareUpdateFlow::updateOrder(*registry.find(1500, 45), QStringLiteral("/dev/ttyX"), 57600, 1))
        << "no update without a \"Baud Rate (Bus)\" item";
}

// The question on the simulated bus. The device kind has no procedure, so an
// update that starts ends at once after the board probe with "Device Type is
// Unknown" and writes nothing; a WRITE in the record would be the update
// going further than it should.
class UpdateQuestion : public ControlOnBus
{
protected:
    static constexpr quint8 kServo = 2;

    void SetUp() override
    {
        folder_.writeDescription(QStringLiteral("qx-20.xml"),
                                 updateDescription(QStringLiteral("QX-20"), 1500, QStringLiteral("Quorvex9"),
                                                   baudItem(8, 3) + protocolTypeItem(13, "1", "2") + kTorqueItem));
        ControlOnBus::SetUp();
        bus_.addDevice(sim::Device::protocol2(kServo, 1500, 45));
        bus_.addDevice(sim::Device::protocol2(3, 1500, 46));
        bus_.addDevice(sim::Device::protocol2(4, 1500, 47));
    }

    // Everything up to the question of an update of the servo.
    static QByteArray opening()
    {
        return "[ID:002] QX-20, v45\ncurrent : 45 ==> latest : 46\n" + kQuestion;
    }

    bool writeReceived() const
    {
        for (const sim::Instruction &in : bus_.received()) {
            if (in.logLine().contains(QLatin1String("WRITE")))
                return true;
        }
        return false;
    }
};

TEST_F(UpdateQuestion, YesAnEmptyLineOrYesWithBlanksStartTheUpdate)
{
    for (const QByteArray &answer : {QByteArray(""), QByteArray("Y"), QByteArray("  yes ")}) {
        control_->transport()->setTimeout(kSlackMs); // an update leaves 5000 ms behind
        type(answer + "\n");
        control_->updateFirmware(kServo);
        EXPECT_EQ(out(), QString::fromUtf8(opening() + answer + "\nStarting firmware update...\n" + kProbeLine +
                                           "[Error] Firmware update failed: Device Type is Unknown\n"))
            << answer.toStdString();
        EXPECT_TRUE(control_->isPortOpen()) << "opened again after the update closed it";
        EXPECT_EQ(control_->lastId(), kServo);
    }
    EXPECT_FALSE(writeReceived());
}

TEST_F(UpdateQuestion, TheLookForABoardSaysHowLongItMayTake)
{
    // A board answers at once here; without one every probe ping waits its
    // whole window, which the line tells: 20 s after an earlier update.
    sim::Device board = sim::Device::protocol2(200, 220, 3);
    bus_.addDevice(board);
    struct Case
    {
        int latency;
        const char *line;
    };
    const Case cases[] = {
        {0, "[INFO] Looking for a controller board at ID 200 (up to 1 s)\n"},
        {200, "[INFO] Looking for a controller board at ID 200 (up to 1 s)\n"},
        {1000, "[INFO] Looking for a controller board at ID 200 (up to 4 s with the reply timeout of 1000 ms)\n"},
        {5000, "[INFO] Looking for a controller board at ID 200 (up to 20 s with the reply timeout of 5000 ms)\n"},
    };
    for (const Case &c : cases) {
        control_->transport()->setTimeout(c.latency);
        type("y\n");
        control_->updateFirmware(kServo);
        EXPECT_EQ(out(), QString::fromUtf8(opening() + "y\nStarting firmware update...\n" + c.line +
                                           "[Error] Firmware update failed: Device Type is Unknown\n"))
            << c.latency;
    }
}

TEST_F(UpdateQuestion, NoCancelsAndOtherWordsAskAgain)
{
    type("maybe\nNo\n");
    control_->updateFirmware(kServo);
    EXPECT_EQ(out(), QString::fromUtf8(opening() + "maybe\n" + kQuestion + "No\nFirmware update cancelled.\n"));
    EXPECT_EQ(bus_.received().size(), 1) << "the identifying ping only";
    EXPECT_TRUE(control_->isPortOpen());
}

TEST_F(UpdateQuestion, CtrlCOrTheEndOfInputAtTheQuestionCancelsWithNothingSent)
{
    // Ctrl+C while the question waits (typed as a key: here the line editor reads a pipe).
    type("\x03");
    control_->updateFirmware(kServo);
    EXPECT_EQ(out(), QString::fromUtf8(opening() + "\nFirmware update cancelled.\n"));

    // The end of input.
    pipe_.closeWriter();
    control_->updateFirmware(kServo);
    EXPECT_EQ(out(), QString::fromUtf8(opening() + "\nFirmware update cancelled.\n"));
    EXPECT_EQ(bus_.received().size(), 2) << "the identifying pings only";
}

TEST_F(UpdateQuestion, ACtrlCBeforeTheQuestionDoesNotAnswerIt)
{
    // The console's own flag, set by a Ctrl+C while the device was pinged:
    // the question still waits for what is typed.
    std::atomic<bool> consoleFlag{true};
    editor_.setInterruptFlag(&consoleFlag);
    type("n\n");
    control_->updateFirmware(kServo);
    EXPECT_EQ(out(), QString::fromUtf8(opening() + "n\nFirmware update cancelled.\n"));
    EXPECT_FALSE(writeReceived());
    EXPECT_EQ(editor_.interruptFlag(), nullptr) << "the question's flag is taken back; the console points it again";
}

TEST_F(UpdateQuestion, NoQuestionWhenNothingIsToBeDone)
{
    struct Case
    {
        quint8 id;
        const char *lines;
    };
    const Case cases[] = {
        {3, "[ID:003] QX-20, v46\ncurrent : 46 ==> latest : 46\n"
            "[INFO] No firmware update is required. The installed firmware is the same as or newer than the latest "
            "available version.\n"},
        {4, "[ID:004] QX-20, v47\ncurrent : 47 ==> latest : 46\n"
            "[INFO] No firmware update is required. The installed firmware is the same as or newer than the latest "
            "available version.\n"},
        {5, "[Error] ID 5 : COMM_RX_TIMEOUT\n"},
        {1, "[ID:001] TS-100, v7\ncurrent : 7 ==> latest : 0\n"
            "[INFO] No firmware update is required. The installed firmware is the same as or newer than the latest "
            "available version.\n"},
    };
    for (const Case &c : cases) {
        control_->updateFirmware(c.id);
        EXPECT_EQ(out(), QString::fromUtf8(c.lines)) << int(c.id);
        EXPECT_EQ(control_->lastId(), c.id);
    }
    EXPECT_FALSE(writeReceived());
}

TEST_F(UpdateQuestion, APortThatCannotBeOpenedAgainIsLeftClosedWithAWarning)
{
    // Another program takes the port while the update has it closed.
    QSerialPort other;
    other.setPortName(bus_.portName());
    auto *firmware = qobject_cast<QvxFirmware *>(control_->transport());
    ASSERT_NE(firmware, nullptr);
    QObject::connect(firmware, qOverload<QString>(&QvxFirmware::firmware_failed),
                     [&other] { EXPECT_TRUE(other.open(QIODevice::ReadWrite)) << other.errorString().toStdString(); });
    type("y\n");
    control_->updateFirmware(kServo);
    EXPECT_EQ(out(), QString::fromUtf8(opening() + "y\nStarting firmware update...\n" + kProbeLine +
                                       "[Error] Firmware update failed: Device Type is Unknown\n"
                                       "[WARN] Serial port is closed after firmware update (Device or "
                                       "resource busy). Reopen the port before the next command.\n"));
    EXPECT_FALSE(control_->isPortOpen());
    EXPECT_EQ(control_->portName(), bus_.portName()) << "the connection is still named";
    EXPECT_EQ(control_->baudRate(), 1000000u);
}

// The update order of each device kind on the simulated bus, for what happens
// before the update's first write: one servo a kind at release 45 (46 is the
// latest), answering the version check at any rate.
class UpdateStart : public ControlOnBus
{
protected:
    struct Kind
    {
        const char *kind;
        const char *name;
        quint16 model;
        quint8 id;
    };
    static constexpr Kind kKinds[] = {{"Quorvex1", "QK-1", 1601, 11},
                                      {"Quorvex2", "QK-2", 1602, 12},
                                      {"QuorvexM", "QK-M", 1603, 13},
                                      {"Controller2", "QK-C", 1604, 14}};

    void SetUp() override
    {
        for (const Kind &k : kKinds) {
            folder_.writeDescription(QString::fromLatin1(k.name).toLower() + QStringLiteral(".xml"),
                                     updateDescription(QString::fromLatin1(k.name), k.model,
                                                       QString::fromLatin1(k.kind), baudItem(8, 3) + kTorqueItem));
        }
        ControlOnBus::SetUp();
        for (const Kind &k : kKinds)
            bus_.addDevice(sim::Device::protocol2(k.id, k.model, 45));
        firmware_ = qobject_cast<QvxFirmware *>(control_->transport());
        ASSERT_NE(firmware_, nullptr);
        firmware_->imageFolder = images_.path();
    }

    // Everything up to the question of an update of `k`.
    static QByteArray opening(const Kind &k)
    {
        const QString notice = FirmwareUpdateFlow::settingsNotice(QString::fromLatin1(k.kind));
        return QStringLiteral("[ID:%1] %2, v45\ncurrent : 45 ==> latest : 46\n")
                   .arg(k.id, 3, 10, QLatin1Char('0'))
                   .arg(QString::fromLatin1(k.name))
                   .toUtf8() +
               (notice.isEmpty() ? QByteArray() : "[WARN] " + notice.toUtf8() + "\n") + kQuestion;
    }

    // The model's own image, which no model described in the xml folder has.
    QString builtInImage(const Kind &k) { return control_->findControlTable(k.model, 45)->firmwarePath; }

    // A replacement image of `k` with these bytes.
    QString replacement(const Kind &k, const QByteArray &bytes)
    {
        const QString path = imagePath(k);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    }

    // What stands under the name of a replacement image of `k` when it is
    // none: a folder, a FIFO or a link to a device.
    enum class Image { None, Empty, Folder, Fifo, DeviceLink, TooLarge };
    QString nonImage(const Kind &k, Image what)
    {
        const QString path = imagePath(k);
        if (what == Image::Folder)
            EXPECT_TRUE(QDir().mkpath(path));
        else if (what == Image::Fifo)
            EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (what == Image::DeviceLink)
            EXPECT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path));
        else
            ADD_FAILURE() << "no such entry";
        return path;
    }

    QString imagePath(const Kind &k) const
    {
        return images_.filePath(QString::fromLatin1(k.name) + QStringLiteral("_46.ecp"));
    }

    QTemporaryDir images_;
    QvxFirmware *firmware_ = nullptr;
};

TEST_F(UpdateStart, AnUnusableImageIsRefusedWithItsReasonBeforeAnythingIsSent)
{
    struct Case
    {
        const char *what;
        Image image;
    };
    // What stands under an image's name and is none is named as such: the
    // update neither passes it over (for the image built in, of which there
    // is none here) nor waits on a FIFO that nobody writes.
    const Case cases[] = {{"no image for the model", Image::None},
                          {"empty image", Image::Empty},
                          {"a folder named as an image, which is none", Image::Folder},
                          {"a FIFO named as an image", Image::Fifo},
                          {"a link to a device named as an image", Image::DeviceLink},
                          {"image above its transfer's limit", Image::TooLarge}};
    for (const Kind &k : kKinds) {
        for (const Case &c : cases) {
            const QString what = QStringLiteral("%1, %2").arg(QLatin1String(k.kind), QLatin1String(c.what));
            QString reason;
            switch (c.image) {
            case Image::None:
                reason = QStringLiteral("Firmware Not Found: %1 (no image built in for %2, and none in %3)")
                             .arg(builtInImage(k), QString::fromLatin1(k.name), images_.path());
                break;
            case Image::Empty:
                reason = QStringLiteral("Firmware Not Usable: %1 (empty image)").arg(replacement(k, {}));
                break;
            case Image::Folder:
            case Image::Fifo:
            case Image::DeviceLink:
                reason = QStringLiteral("Firmware Not Usable: %1 (not a regular file)").arg(nonImage(k, c.image));
                break;
            case Image::TooLarge: {
                // A protocol 1.0 servo takes its image over the console, which
                // counts no blocks: its bound is far above any real image.
                const bool console = QLatin1String(k.kind) == QLatin1String("Quorvex1");
                const qint64 limit = console ? QvxFirmware::kLargestConsoleImage : QvxFirmware::kLargestPacketImage;
                reason = QStringLiteral("Firmware Not Usable: %1 (%2 bytes, more than the %3 %4)")
                             .arg(replacement(k, QByteArray(limit + 1, '\x5A')))
                             .arg(limit + 1)
                             .arg(limit)
                             .arg(console ? QStringLiteral("an image may have")
                                          : QStringLiteral("a packet transfer can count"));
                break;
            }
            }
            bus_.clearReceived();
            type("y\n");
            control_->updateFirmware(k.id);
            EXPECT_EQ(out(), QString::fromUtf8(opening(k) + "y\nStarting firmware update...\n[Error] Firmware update "
                                                            "failed: " + reason.toUtf8() + "\n"))
                << qPrintable(what);
            // The version check's ping is all the bus heard: no board probe, no write, no restart.
            EXPECT_EQ(bus_.received().size(), 1) << qPrintable(what);
            EXPECT_TRUE(control_->isPortOpen()) << qPrintable(what) << ": the port as it was";
            EXPECT_FALSE(firmware_->port_held) << qPrintable(what);
            QDir(images_.path()).removeRecursively();
            QDir().mkpath(images_.path());
        }
    }
}

TEST_F(UpdateStart, AnotherDeviceUnderThePortsNameAfterTheQuestionIsWrittenNothing)
{
    // While the question waits the adapter is swapped: the port's name (a
    // link here) leads to another bus, on which ID 12 is no longer the
    // device the user was asked about, or nothing answers.
    const Kind &k = kKinds[1];
    replacement(k, "QK-2 version=46\n" + QByteArray(300, '\x5A'));
    struct Case
    {
        const char *what;
        quint16 model; // 0: nothing at ID 12
        quint8 firmware;
        const char *failure;
    };
    const Case cases[] = {
        {"another model", 1030, 3,
         "Device Changed (ID 12 answers as model 1030 with firmware 3, not as model 1602 with firmware 45: nothing was "
         "written)"},
        {"the same model at another version", 1602, 44,
         "Device Changed (ID 12 answers as model 1602 with firmware 44, not as model 1602 with firmware 45: nothing "
         "was written)"},
        {"nothing", 0, 0, "Device Not Found (ID 12 does not answer: nothing was written)"},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyQ0"));
        ASSERT_TRUE(QFile::link(bus_.portName(), link)) << c.what;
        ASSERT_TRUE(control_->openPort(link, 1000000)) << c.what;
        sim::SimBus other;
        if (c.model != 0) {
            other.addDevice(sim::Device::protocol2(k.id, c.model, c.firmware));
            other.setBootloader(k.id, sim::BootloaderSetup{2, true, {}});
        }
        // The swap, as the device answers the ping before the question.
        const QString otherPort = other.portName();
        bus_.setResponder([link, otherPort, id = k.id](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (in.id == id && QFile::symLinkTarget(link) != otherPort) {
                QFile::remove(link);
                QFile::link(otherPort, link);
            }
            return std::nullopt;
        });
        type("y\n");
        control_->updateFirmware(k.id);
        bus_.setResponder({});
        EXPECT_EQ(out(), QString::fromUtf8(opening(k) + "y\nStarting firmware update...\n" + kProbeLine +
                                           "[Error] Firmware update failed: " + c.failure + "\n"))
            << c.what;
        // Looked for and identified; nothing else.
        QStringList heard;
        for (const sim::Instruction &in : other.received())
            heard << in.logLine();
        heard.removeAll(QStringLiteral("2.0 200 PING"));
        EXPECT_EQ(heard, QStringList{"2.0 12 PING"}) << c.what;
        EXPECT_FALSE(other.inBootloader()) << c.what;
        control_->closePort();
    }
}

TEST_F(UpdateStart, CtrlCDuringTheBoardProbeCancelsBeforeTheFirstWrite)
{
    const Kind &k = kKinds[1];
    replacement(k, "QK-2 version=46\n" + QByteArray(300, '\x5A'));
    CancellationToken token;
    control_->beginCommand(&token);
    // Ctrl+C as the probe's first ping arrives.
    bus_.setResponder([&token](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.id == 200)
            token.state.store(1);
        return std::nullopt;
    });
    type("y\n");
    control_->updateFirmware(k.id);
    EXPECT_EQ(out(), QString::fromUtf8(opening(k) + "y\nStarting firmware update...\n" + kProbeLine +
                                       "[Error] Firmware update failed: Canceled\n"));
    EXPECT_EQ(firmware_->token, &token) << "still lent to the command";
    EXPECT_TRUE(control_->isPortOpen());
    for (const sim::Instruction &in : bus_.received())
        EXPECT_TRUE(in.logLine() == QLatin1String("2.0 12 PING") || in.logLine() == QLatin1String("2.0 200 PING"))
            << qPrintable(in.logLine());
    control_->endCommand();
}

TEST_F(UpdateStart, CtrlCWhileTheBoardsRelayIsReadLeavesTheRelayAlone)
{
    // A board in front relays at 57600 while the port runs at 1 Mbit/s (the
    // devices here hear any rate). Cancelled before its relay rate was known,
    // the update's reopen of the port tells the board nothing.
    const Kind &k = kKinds[1];
    replacement(k, "QK-2 version=46\n" + QByteArray(300, '\x5A'));
    sim::Device board = sim::Device::protocol2(200, 400, 14);
    board.relayRegisterAddress = 12;
    board.setInitial(12, QByteArray(1, '\x01'));
    bus_.addDevice(board);
    CancellationToken token;
    control_->beginCommand(&token);
    // Ctrl+C as the read of the relay arrives.
    bus_.setResponder([&token](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.id == 200 && in.code == 0x02)
            token.state.store(1);
        return std::nullopt;
    });
    type("y\n");
    control_->updateFirmware(k.id);
    control_->endCommand();
    EXPECT_EQ(out(), QString::fromUtf8(opening(k) + "y\nStarting firmware update...\n" + kProbeLine +
                                       "[Error] Firmware update failed: Canceled\n"));
    EXPECT_TRUE(control_->isPortOpen());
    EXPECT_EQ(bus_.receivedCount(0x03), 0) << "no WRITE";
    EXPECT_EQ(bus_.memory(200, 12, 1), QByteArray(1, '\x01'));
}

TEST_F(UpdateStart, AMultiPortScanAfterAnUpdateBehindABoardWritesNothing)
{
    // A Tarlin-C04 that hears its port at 57600 and relays at 1 Mbit/s to
    // two AR-240s; the console updates the first through it, which makes the
    // board known on that port.
    sim::SimBus boardBus;
    ASSERT_TRUE(boardBus.isOpen()) << boardBus.errorString().toStdString();
    sim::Device board = sim::Device::protocol2(200, 400, 14);
    board.baudRate = 57600;
    board.relayRegisterAddress = 12;
    board.setInitial(12, QByteArray(1, '\x03'));
    boardBus.addDevice(board);
    for (const quint8 id : {1, 2}) {
        QString error;
        std::optional<sim::Device> servo = sim::builtInDevice(1020, id, 53, &error);
        ASSERT_TRUE(servo.has_value()) << qPrintable(error);
        servo->write(8, QByteArray(1, '\x03'));
        servo->baudRate = 1000000;
        servo->baudRegisterAddress = 8;
        boardBus.addDevice(*servo);
    }
    boardBus.setBootloader(1, sim::BootloaderSetup{2, false, {}});
    // The other port holds a plain servo at ID 200 (address 12: its Secondary ID).
    QString error;
    std::optional<sim::Device> servo200 = sim::builtInDevice(1020, 200, 53, &error);
    ASSERT_TRUE(servo200.has_value()) << qPrintable(error);
    bus_.addDevice(*servo200);

    ASSERT_TRUE(control_->openPort(boardBus.portName(), 57600));
    type("y\n");
    control_->updateFirmware(1);
    ASSERT_TRUE(out().contains(QStringLiteral("[Success] Firmware update complete\n")));
    control_->closePort();

    // "scan" with both ports listed, every port chosen; "scan -v" on the
    // board's port, cancelled at its first ping (its first open is done).
    struct Scan
    {
        const char *what;
        bool verbose;
        QStringList names;
    };
    const Scan scans[] = {
        {"scan", false, {boardBus.portName(), bus_.portName()}},
        {"scan -v", true, {boardBus.portName()}},
    };
    const auto systemPorts = qScopeGuard([] { setPortSource({}); });
    QTimer poll;
    bool sweeping = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (sweeping && output_.peek().contains("[TX]"))
            pressCtrlC();
    });
    poll.start(5);
    control_->setScanListenTime(100);
    const QByteArray servo200Before = bus_.memory(200, 0, 64);
    for (const Scan &scan : scans) {
        setPortSource([names = scan.names] {
            QList<QPair<QString, QString>> ports;
            for (const QString &name : names)
                ports.append({name, QString()});
            return ports;
        });
        boardBus.clearReceived();
        bus_.clearReceived();
        sweeping = scan.verbose;
        type("0\n");
        control_->scanPorts(scan.verbose);
        EXPECT_EQ(out().endsWith(QLatin1String("Scan completed\n")), !scan.verbose) << scan.what;
        control_->closePort();
        // The scan only listened: neither bus heard a write.
        for (const sim::SimBus *bus : {&boardBus, &bus_}) {
            for (const sim::Instruction &in : bus->received())
                EXPECT_FALSE(in.logLine().contains(QLatin1String("WRITE"))) << scan.what << ": " << qPrintable(in.logLine());
        }
        EXPECT_EQ(bus_.memory(200, 0, 64), servo200Before) << scan.what;
        // Every device is where it was: the relay and both servos at 1 Mbit/s.
        EXPECT_EQ(boardBus.memory(200, 12, 1), QByteArray(1, '\x03')) << scan.what;
        EXPECT_EQ(boardBus.memory(1, 8, 1), QByteArray(1, '\x03')) << scan.what;
        EXPECT_EQ(boardBus.memory(2, 8, 1), QByteArray(1, '\x03')) << scan.what;
    }
    poll.stop();
    // And they answer there, through the board.
    ASSERT_TRUE(control_->openPort(boardBus.portName(), 1000000));
    for (const quint8 id : {1, 2, 200}) {
        control_->pingAndPrint(id);
        EXPECT_TRUE(out().startsWith(QStringLiteral("ID %1 : ACK\n").arg(id))) << int(id);
    }
}

// The console speaks protocol 1.0 at 1 Mbit/s to a protocol 1.0 servo that
// coming back from any restart runs at its factory rate (115200) until it is
// set to its own again, and whose digital reset takes it into its bootloader.
// Whichever way its update ends, the console speaks as before: its protocol,
// its rate, and the latency the README gives for that way out.
class UpdateWaysOut : public ControlOnBus
{
protected:
    static constexpr quint8 kServo = 5;
    static constexpr int kRate = 1000000;     // protocol 1.0 register value 1
    static constexpr quint8 kFactoryRate = 16; // 115200
    static constexpr int kBaudAddress = 4;
    static constexpr int kTorqueAddress = 24;

    // The models: one of each way (the kind decides the procedure, the baud
    // item's initial value the rate the servo restarts at).
    struct Model
    {
        const char *name;
        quint16 number;
        const char *kind;
        int factoryRate;
    };
    static constexpr Model kUpdatable{"VK-28", 1701, "Quorvex1", kFactoryRate};
    static constexpr Model kUnknownKind{"VK-29", 1702, "Quorvex9", kFactoryRate};
    static constexpr Model kNoFactoryRate{"VK-30", 1703, "Quorvex1", 3}; // 3 is no protocol 1.0 rate

    void SetUp() override
    {
        for (const Model &m : {kUpdatable, kUnknownKind, kNoFactoryRate}) {
            folder_.writeDescription(QString::fromLatin1(m.name) + QStringLiteral(".xml"),
                                     updateDescription(QString::fromLatin1(m.name), m.number, QString::fromLatin1(m.kind),
                                                       baudItem(kBaudAddress, m.factoryRate) + torqueItem()));
        }
        ControlOnBus::SetUp();
        firmware_ = qobject_cast<QvxFirmware *>(control_->transport());
        ASSERT_NE(firmware_, nullptr);
    }

    static QString torqueItem()
    {
        return QStringLiteral("<Item Address=\"%1\" Memory=\"2\" Name=\"Torque Enable\" RW=\"3\" Length=\"1\" Min=\"0\""
                              " Max=\"1\" UI=\"3\"/>")
            .arg(kTorqueAddress);
    }

    // The servo of `m` on the bus, and the console on protocol 1.0 at its rate.
    void connect(const Model &m)
    {
        RestartingServo1 servo;
        servo.id = kServo;
        servo.model = m.number;
        servo.firmware = 45;
        servo.baudAddress = kBaudAddress;
        servo.factoryValue = kFactoryRate;
        servo.rate = kRate;
        servo.torqueAddress = kTorqueAddress;
        servo.addTo(bus_);
        bus_.setResponder({});
        makeControl();
        firmware_ = qobject_cast<QvxFirmware *>(control_->transport());
        ASSERT_TRUE(control_->openPort(bus_.portName(), kRate));
        control_->setProtocolVersion(QStringLiteral("1.0"));
        firmware_->imageFolder = images_.path();
        image(QString::fromLatin1(m.name), QByteArray(m.name) + " version=46\n");
        output_.take();
        bus_.clearReceived();
    }

    // The replacement image of the model `name`.
    QString image(const QString &name, const QByteArray &firstLine)
    {
        const QString path = images_.filePath(name + QStringLiteral("_46.ecp"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(firstLine + QByteArray(500, '\x6B')) > 0);
        return path;
    }

    QTemporaryDir images_;
    QvxFirmware *firmware_ = nullptr;
};

TEST_F(UpdateWaysOut, EveryWayOutLeavesTheConsolesProtocolRateAndLatency)
{
    struct Case
    {
        const char *what;
        Model model;
        bool cancel; // Ctrl+C as the board probe's first ping arrives
        const char *outcome;
        int latency; // the README: an update past its board probe leaves 5000 ms
        int version; // what the servo answers afterwards
    };
    const Case cases[] = {
        {"Ctrl+C during the board probe", kUpdatable, true, "[Error] Firmware update failed: Canceled", kSlackMs, 45},
        {"no procedure for the kind", kUnknownKind, false, "[Error] Firmware update failed: Device Type is Unknown",
         5000, 45},
        {"a failure before the procedure's first write", kNoFactoryRate, false,
         "[Error] Firmware update failed: Port Open Failed", 5000, 45},
        {"success", kUpdatable, false, "[Success] Firmware update complete", 5000, 46},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connect(c.model);
        CancellationToken token;
        control_->beginCommand(&token);
        if (c.cancel) {
            bus_.setResponder([&token](const sim::Instruction &in) -> std::optional<QByteArray> {
                if (in.id == 200)
                    token.state.store(1);
                return std::nullopt;
            });
        }
        type("y\n");
        control_->updateFirmware(kServo);
        control_->endCommand();
        bus_.setResponder({});
        EXPECT_TRUE(out().endsWith(QLatin1String(c.outcome) + QLatin1Char('\n')));

        EXPECT_EQ(firmware_->version(), QStringLiteral("1.0"));
        EXPECT_TRUE(control_->isPortOpen());
        EXPECT_EQ(firmware_->serial_port->baudRate(), kRate);
        EXPECT_EQ(firmware_->extraLatency, c.latency);
        EXPECT_EQ(firmware_->qvx_protocol1->line().extraLatency(), c.latency);
        EXPECT_EQ(firmware_->qvx_protocol2->line().extraLatency(), c.latency);
        if (c.latency != kSlackMs)
            firmware_->setTimeout(kSlackMs); // as the user's `timeout` would
        bus_.clearReceived();
        control_->pingAndPrint(kServo); // a protocol 1.0 ping, then the model's read
        EXPECT_EQ(out(), QStringLiteral("ID 5 : ACK\n[ID:005] %1, v%2\n").arg(QLatin1String(c.model.name)).arg(c.version));
        QStringList heard;
        for (const sim::Instruction &in : bus_.received())
            heard << in.logLine();
        EXPECT_EQ(heard.value(0), QStringLiteral("1.0 5 PING")) << qPrintable(heard.join('\n'));
    }
}
