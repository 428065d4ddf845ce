// The self-diagnosis against moving servos on the simulated bus, with a clock
// sped up ten times on both sides, and its result file.
#include "comm/CommResult.h"
#include "comm/QvxModbus.h"
#include "device/DeviceConstants.h"
#include "device/QvxModelRegistry.h"
#include "diagnosis/QvxSelfDiagnosis.h"
#include "tests/sim/SimBus.h"
#include "tests/sim/SimModbus.h"
#include "tests/sim/SimModels.h"
#include "tests/sim/SimPackets.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using sim::fromHex;

namespace {

constexpr double kTimeScale = 10;

QvxModelRegistry &registry()
{
    static QvxModelRegistry r;
    static bool loaded = false;
    if (!loaded) {
        r.load(QStringLiteral(":/device/assets/xml/"), false);
        loaded = true;
    }
    return r;
}

// A servo of the built-in description that moves: to its goal at 8000 units a
// second, or turning at 1024 while driven.
struct ServoLayout
{
    quint16 modelNumber;
    int firmware;
    int torque;
    int goal;
    int present;
    int positionWidth;
    int drive;
    int driveDirection;
    int velocity;
    int velocityWidth;
    int runningVelocity;
};
// AR-240, protocol 2.0: Goal PWM drives, Present Velocity 249 x 0.229 = 57 rev/min.
const ServoLayout kAr240{1020, 53, 64, 116, 132, 4, 100, 0, 128, 4, 249};
// CV-110, protocol 1.0: Moving Speed drives in sign and magnitude, wheel mode.
const ServoLayout kCv110{12, 0, 24, 30, 36, 2, 32, 1024, 38, 2, 600};

struct Diagnosis
{
    sim::SimBus bus;
    QvxDeviceModel model;
    QvxSelfDiagnosis::DeviceRecord record;
    QvxSelfDiagnosis diag;
    QByteArray initialTable;
    std::vector<std::unique_ptr<QvxControlItem>> ownItems;

    QStringList events; // the other signals, in order
    QList<int> positionProgress;
    QList<int> goals;
    QList<int> velocityProgress;
    QList<double> velocities;
    QStringList logs;

    explicit Diagnosis(const ServoLayout &s, bool moving = true, quint8 id = 1)
    {
        model = *registry().find(s.modelNumber, s.firmware);
        QString error;
        sim::Device dev = *sim::builtInDevice(s.modelNumber, id, s.firmware > 0 ? std::optional<int>(s.firmware)
                                                                              : std::nullopt, &error);
        sim::Motion &m = dev.motion;
        m.enabled = moving;
        m.timeScale = kTimeScale;
        m.torqueAddress = s.torque;
        m.goalAddress = s.goal;
        m.presentAddress = s.present;
        m.positionWidth = s.positionWidth;
        m.unitsPerSecond = 8000;
        m.driveAddress = s.drive;
        m.driveWidth = 2;
        m.driveDirection = s.driveDirection;
        m.velocityAddress = s.velocity;
        m.velocityWidth = s.velocityWidth;
        m.velocityDirection = s.driveDirection;
        m.runningVelocity = s.runningVelocity;
        initialTable = dev.table;
        bus.addDevice(dev);

        record.portName = bus.portName();
        record.protocolVersion = dev.protocol == sim::Protocol::V1 ? QStringLiteral("1.0") : QStringLiteral("2.0");
        record.deviceKind = model.type;
        record.baudRate = 57600;
        record.id = id;
        record.firmwareVersion = dev.firmware;
        diag.timeScale = kTimeScale;
        diag.setTimeout(500); // slack for a loaded machine: a late reply is not a lost one
        diag.setDevice(&record, &model, QString());

        QvxSelfDiagnosis *d = &diag;
        const auto event = [this](const char *name) { return [this, name] { events << QString::fromLatin1(name); }; };
        QObject::connect(d, &QvxSelfDiagnosis::prepare_failed, event("prepare_failed"));
        QObject::connect(d, &QvxSelfDiagnosis::prepare_succeed, event("prepare_succeed"));
        QObject::connect(d, &QvxSelfDiagnosis::finish_failed, event("finish_failed"));
        QObject::connect(d, &QvxSelfDiagnosis::finish_succeed, event("finish_succeed"));
        QObject::connect(d, &QvxSelfDiagnosis::positionEnd,
                         [this](bool ok) { events << QStringLiteral("positionEnd %1").arg(ok); });
        QObject::connect(d, &QvxSelfDiagnosis::velocityEnd, [this](bool min, bool max) {
            events << QStringLiteral("velocityEnd %1 %2").arg(min).arg(max);
        });
        QObject::connect(d, &QvxSelfDiagnosis::positionProgress, [this](int p) { positionProgress << p; });
        QObject::connect(d, &QvxSelfDiagnosis::positionGoal, [this](int g) { goals << g; });
        QObject::connect(d, &QvxSelfDiagnosis::velocityProgress, [this](int p) { velocityProgress << p; });
        QObject::connect(d, &QvxSelfDiagnosis::velocityData, [this](double v) { velocities << v; });
        QObject::connect(d, &QvxComm::logMessage, [this](const QString &msg) { logs << msg; });
    }

    // The simulated servo changed by `change` (it is put on the bus again).
    void changeServo(const std::function<void(sim::Device &)> &change)
    {
        sim::Device dev = *bus.device(static_cast<quint8>(record.id), record.protocolVersion == QStringLiteral("1.0")
                                                                          ? sim::Protocol::V1
                                                                          : sim::Protocol::V2);
        change(dev);
        bus.addDevice(dev);
    }

    // The clock of the test and of the servo runs `scale` times as fast as the wall clock.
    void setTimeScale(double scale)
    {
        diag.timeScale = scale;
        changeServo([scale](sim::Device &dev) { dev.motion.timeScale = scale; });
    }

    // An item of the model replaced by a copy that `change` alters (the
    // registry's item stays as it is).
    QvxControlItem *replaceItem(const QString &name, const std::function<void(QvxControlItem &)> &change)
    {
        ownItems.push_back(std::make_unique<QvxControlItem>(*model.itemsByName.value(name)));
        QvxControlItem *copy = ownItems.back().get();
        change(*copy);
        model.itemsByName[name] = copy;
        model.itemsByAddress[copy->address] = copy;
        return copy;
    }

    // The data of every protocol 2.0 WRITE at `address`, in order.
    QList<QByteArray> writes2(int address) const
    {
        QList<QByteArray> out;
        for (const sim::Instruction &in : bus.received()) {
            if (in.protocol == sim::Protocol::V2 && in.code == 0x03 && in.params.size() >= 2 &&
                (quint8(in.params.at(0)) | (quint8(in.params.at(1)) << 8)) == address)
                out << in.params.mid(2);
        }
        return out;
    }
    // The last `count` writes of either protocol, as "address=data", the
    // address in decimal and the data in hex ("100=7503").
    QStringList lastWrites(int count) const
    {
        QStringList out;
        for (const sim::Instruction &in : bus.received()) {
            if (in.code != 0x03)
                continue;
            const int header = in.protocol == sim::Protocol::V2 ? 2 : 1;
            const int address = quint8(in.params.at(0)) | (header == 2 ? quint8(in.params.at(1)) << 8 : 0);
            out << QStringLiteral("%1=%2").arg(address).arg(QString::fromLatin1(in.params.mid(header).toHex().toUpper()));
        }
        return out.mid(qMax<qsizetype>(0, out.size() - count));
    }
    QList<QByteArray> writes1(int address) const
    {
        QList<QByteArray> out;
        for (const sim::Instruction &in : bus.received()) {
            if (in.protocol == sim::Protocol::V1 && in.code == 0x03 && !in.params.isEmpty() &&
                quint8(in.params.at(0)) == address)
                out << in.params.mid(1);
        }
        return out;
    }
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int sumOf(const QList<int> &values)
{
    return std::accumulate(values.cbegin(), values.cend(), 0);
}

} // namespace

TEST(SelfDiagnosisRules, VelocityBandsThresholdsAndSamples)
{
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocityBand(57), 0.10000000149011612 * 57);
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocityBand(600), 50);
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocityBand(1200), 100);
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::wheelBand(59), 0.10000000149011612 * 59);
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::wheelBand(900), 50);

    QvxDeviceModel cv110 = *registry().find(12, 0);
    int low = 0;
    int high = 0;
    QvxSelfDiagnosis::wheelThresholds(&cv110, &low, &high); // CW Angle Limit: Min 0, Max 1023
    EXPECT_EQ(low, 102);
    EXPECT_EQ(high, 921);
    QvxDeviceModel bare;
    QvxSelfDiagnosis::wheelThresholds(&bare, &low, &high);
    EXPECT_EQ(low, 102);
    EXPECT_EQ(high, 922);

    const QvxControlItem *speed = cv110.itemsByName.value(QStringLiteral("Present Speed")); // Direction 1024
    const double scale = speed->scale.toDouble();
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocitySample(speed, 1500), 476 * scale);
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocitySample(speed, 500), 500 * scale);
    QvxControlItem velocity = *registry().find(1020, 53)->itemsByName.value(QStringLiteral("Present Velocity"));
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocitySample(&velocity, -249), 249 * 0.229);
    velocity.scale = QStringLiteral("none");
    EXPECT_DOUBLE_EQ(QvxSelfDiagnosis::velocitySample(&velocity, 249), 0);

    // A sweep without movement or without duration is left out.
    EXPECT_FALSE(QvxSelfDiagnosis::sweepRpm(0, 500));
    EXPECT_FALSE(QvxSelfDiagnosis::sweepRpm(819, 0));
    ASSERT_TRUE(QvxSelfDiagnosis::sweepRpm(1024, 1000));
    EXPECT_DOUBLE_EQ(*QvxSelfDiagnosis::sweepRpm(1024, 1000), 50);
}

TEST(SelfDiagnosisResult, FreshObjectWritesTheBareHeader)
{
    QTemporaryDir dir;
    QvxSelfDiagnosis diag;
    const QString path = dir.filePath(QStringLiteral("result.bin"));
    EXPECT_TRUE(diag.saveResult(path));
    EXPECT_EQ(readFile(path), QByteArray("VER001") + QByteArray(11, '\0') + fromHex("01 01 01 00"));
}

TEST(SelfDiagnosisResult, SavingAgainReplacesTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("result.bin"));
    QvxSelfDiagnosis diag;
    diag.dumpData = QByteArray(64, 'd');
    diag.sampleLog = QByteArray(56, 'l');
    ASSERT_TRUE(diag.saveResult(path));
    EXPECT_EQ(readFile(path).size(), 21 + 64 + 56);
    diag.sampleLog.clear();
    diag.velocityMinOk = true; // one side only: still a failed velocity
    ASSERT_TRUE(diag.saveResult(path));
    EXPECT_EQ(readFile(path), QByteArray("VER001") + QByteArray(11, '\0') + fromHex("01 01 01 00") +
                                  QByteArray(64, 'd'));
}

namespace {

// Every entry of a folder as the system shows it, links not followed: name,
// kind, file number and size. A file replaced by another has a new number.
QStringList folderState(const QString &path)
{
    QStringList out;
    for (const QString &name :
         QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        struct stat status{};
        ::lstat(QFile::encodeName(path + QLatin1Char('/') + name).constData(), &status);
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(name)
                   .arg(status.st_mode & S_IFMT, 0, 8)
                   .arg(status.st_ino)
                   .arg(status.st_size);
    }
    return out;
}

// The file a Unix-domain socket bound at `path` leaves behind.
bool makeSocketFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

} // namespace

TEST(SelfDiagnosisResult, AFileThatCannotBeWrittenIsReportedWithTheSystemsReasonAndNothingChanges)
{
    const QByteArray earlier = "an earlier result";
    const auto writeEarlier = [&earlier](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(earlier) == earlier.size();
    };
    struct Case
    {
        const char *name;
        QString file;                            // under the test's folder
        std::function<bool(const QDir &)> make;  // what is there before; false: it could not be made
        int sizeLimit;                           // bytes a file may grow to (0: no limit)
        QString reason;
    };
    const auto path = [](const QDir &d, const char *name) { return QFile::encodeName(d.filePath(QLatin1String(name))); };
    const Case cases[] = {
        {"no such folder", "missing/result.bin", [](const QDir &) { return true; }, 0, "No such file or directory"},
        {"a folder in its place", "folder", [](const QDir &d) { return d.mkdir(QStringLiteral("folder")); }, 0,
         "a folder, not a regular file"},
        {"a full disk", "result.bin", [&](const QDir &d) { return writeEarlier(d.filePath("result.bin")); }, 50,
         "File too large"},
        // Not replaced by a regular file, as if the name were free.
        {"a FIFO", "result.fifo", [&](const QDir &d) { return ::mkfifo(path(d, "result.fifo").constData(), 0600) == 0; },
         0, "a FIFO, not a regular file"},
        // Made only where the test has the right to (as root).
        {"a device node", "result.dev",
         [&](const QDir &d) {
             return ::mknod(path(d, "result.dev").constData(), S_IFCHR | 0600, makedev(1, 3)) == 0; // /dev/null's
         },
         0, "a device, not a regular file"},
        {"a socket", "result.sock", [&](const QDir &d) { return makeSocketFile(d.filePath("result.sock")); }, 0,
         "a socket, not a regular file"},
        // Neither the link nor its target is written.
        {"a link to a regular file", "result.bin",
         [&](const QDir &d) {
             return writeEarlier(d.filePath("target.bin")) && QFile::link("target.bin", d.filePath("result.bin"));
         },
         0, "a symbolic link, not a regular file"},
        {"a link to nothing", "result.bin", [](const QDir &d) { return QFile::link("target.bin", d.filePath("result.bin")); },
         0, "a symbolic link, not a regular file"},
    };
    for (const Case &c : cases) {
        // The data of a real preparation: the dump read from the servo.
        Diagnosis d(kAr240);
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        QTemporaryDir dir;
        if (!c.make(QDir(dir.path()))) {
            // Only a device node takes a right that the test may not have.
            EXPECT_TRUE(c.file == "result.dev" && ::geteuid() != 0) << c.name << ": could not be made";
            continue;
        }
        const QString target = dir.filePath(c.file);
        const QStringList before = folderState(dir.path());
        bool saved = true;
        {
            std::optional<FileSizeLimit> full;
            if (c.sizeLimit > 0)
                full.emplace(c.sizeLimit);
            saved = d.diag.saveResult(target);
        }
        EXPECT_FALSE(saved) << c.name;
        EXPECT_EQ(d.logs, QStringList(QStringLiteral("Self-diagnosis result not saved: %1: %2").arg(target, c.reason)))
            << c.name;
        EXPECT_EQ(folderState(dir.path()), before) << c.name << ": everything stays as it was, with no leftovers";
        if (c.sizeLimit > 0) {
            EXPECT_EQ(readFile(target), earlier) << c.name << ": the earlier file stays as it was";
        }
    }
}

namespace {

// A read of either protocol that starts at `address`.
// A read of the item at `address` (it may ask for bytes around the item).
bool isReadAt(const sim::Instruction &in, int address)
{
    return in.readsAddress(address);
}

constexpr int kTypeAddress = 47; // an unused byte of the CV-110 table

// The CV-110 of `d` gets a "Protocol Type" item, and reports 1 there: a
// protocol 1.0 servo that can be moved to protocol 2.0.
void reportProtocolType1(Diagnosis &d)
{
    auto type = std::make_unique<QvxControlItem>();
    type->name = QStringLiteral("Protocol Type");
    type->address = kTypeAddress;
    type->length = 1;
    d.model.itemsByName[type->name] = type.get();
    d.ownItems.push_back(std::move(type));
    d.changeServo([&d](sim::Device &dev) {
        dev.protocolTypeAddress = kTypeAddress;
        dev.setInitial(kTypeAddress, fromHex("01"));
        d.initialTable = dev.table;
        d.initialTable[kTypeAddress] = 2; // as the dump finds it, after the move
    });
}

} // namespace

TEST(SelfDiagnosisPrepare, ReadsTheDumpAndResetsOnEitherProtocol)
{
    struct Case
    {
        const char *name;
        ServoLayout servo;
        std::function<void(Diagnosis &)> arrange;
        bool ok;
        QString protocol; // of the record afterwards
        int baud;
    };
    const Case cases[] = {
        {"protocol 2.0", kAr240, [](Diagnosis &) {}, true, "2.0", 57600},
        {"protocol 1.0", kCv110, [](Diagnosis &) {}, true, "1.0", kBaudRateByRegister1.value(1)},
        {"protocol 1.0 reporting protocol type 1 moves to 2.0", kCv110, reportProtocolType1, true, "2.0", 57600},
        {"a factory baud rate of 0", kAr240,
         [](Diagnosis &d) { d.replaceItem(QStringLiteral("Baud Rate (Bus)"), [](QvxControlItem &i) { i.init = 0; }); },
         false, "2.0", 57600},
        {"a silent servo", kAr240,
         [](Diagnosis &d) {
             sim::Faults f;
             f.silent = true;
             d.bus.setFaults(1, f);
         },
         false, "2.0", 57600},
        {"a servo refusing the dump read", kAr240,
         [](Diagnosis &d) {
             const int address = d.model.dumpAddress;
             d.bus.setResponder([address](const sim::Instruction &in) -> std::optional<QByteArray> {
                 if (in.code == 0x02 && in.params.size() >= 2 && quint8(in.params[0]) + (quint8(in.params[1]) << 8) == address)
                     return sim::status2(in.id, 0x04); // Data Range Error, no data
                 return std::nullopt;
             });
         },
         false, "2.0", 57600},
    };
    for (const Case &c : cases) {
        Diagnosis d(c.servo);
        c.arrange(d);
        EXPECT_EQ(d.diag.prepareTest(), c.ok) << c.name;
        EXPECT_EQ(d.events, QStringList(c.ok ? "prepare_succeed" : "prepare_failed")) << c.name;
        EXPECT_EQ(d.record.protocolVersion, c.protocol) << c.name;
        EXPECT_EQ(d.record.baudRate, c.baud) << c.name;
        if (!c.ok) {
            EXPECT_EQ(d.bus.receivedCount(0x06), 0) << c.name << ": no factory reset";
            continue;
        }
        EXPECT_EQ(d.record.id, 1) << c.name;
        EXPECT_EQ(d.diag.dumpData, d.initialTable.left(d.model.dumpLength)) << c.name;
        EXPECT_EQ(d.bus.receivedCount(0x06), 1) << c.name;
        const bool moved = c.servo.modelNumber == kCv110.modelNumber && c.protocol == "2.0";
        EXPECT_EQ(d.writes1(kTypeAddress), moved ? QList<QByteArray>{fromHex("02")} : QList<QByteArray>()) << c.name;
        EXPECT_TRUE(d.diag.isOpen()) << c.name;
    }
}

TEST(SelfDiagnosisPrepare, AStepTheServoDoesNotTakeFailsThePreparationWithItsName)
{
    // The servo answers the step with an error number and does nothing, its
    // reply is lost, or its reply comes damaged: either way the tests would
    // judge a servo that may not be in its factory state, or not speak the
    // protocol they use, and the result file would hold no dump. A damaged
    // reply is named as one: the servo most likely took the step.
    enum class Answer { Refused, Lost, Damaged };
    struct Case
    {
        const char *name;
        ServoLayout servo;
        bool movesProtocol; // a protocol 1.0 servo reporting protocol type 1
        QString step;       // the step's instruction as the bus logs it
        Answer answer;
        QString log;
        QString protocol; // of the record afterwards
    };
    const QString dump2 = QStringLiteral("2.0 1 READ 00 00 40 00");
    const QString dump1 = QStringLiteral("1.0 1 READ 00 32");
    const QString reset2 = QStringLiteral("2.0 1 FACTORY_RESET 02");
    const QString reset1 = QStringLiteral("1.0 1 FACTORY_RESET");
    const QString move = QStringLiteral("1.0 1 WRITE 2F 02");
    const Case cases[] = {
        {"protocol 2.0, the dump read refused", kAr240, false, dump2, Answer::Refused,
         "Prepare failed: ID 1 did not take the dump read (result -1)", "2.0"},
        {"protocol 2.0, the dump read's reply lost", kAr240, false, dump2, Answer::Lost,
         "Prepare failed: ID 1 did not take the dump read (result -3001)", "2.0"},
        {"protocol 2.0, the dump read's reply damaged", kAr240, false, dump2, Answer::Damaged,
         "Prepare failed: the reply of ID 1 to the dump read came damaged (result -3002)", "2.0"},
        {"protocol 1.0, the dump read's reply lost", kCv110, false, dump1, Answer::Lost,
         "Prepare failed: ID 1 did not take the dump read (result -3001)", "1.0"},
        {"protocol 2.0, the reset refused", kAr240, false, reset2, Answer::Refused,
         "Prepare failed: ID 1 did not take the factory reset (result -1)", "2.0"},
        {"protocol 2.0, the reset's reply lost", kAr240, false, reset2, Answer::Lost,
         "Prepare failed: ID 1 did not take the factory reset (result -3001)", "2.0"},
        {"protocol 2.0, the reset's reply damaged", kAr240, false, reset2, Answer::Damaged,
         "Prepare failed: the reply of ID 1 to the factory reset came damaged (result -3002)", "2.0"},
        {"protocol 1.0, the reset refused", kCv110, false, reset1, Answer::Refused,
         "Prepare failed: ID 1 did not take the factory reset (result -1)", "1.0"},
        {"protocol 1.0, the reset's reply lost", kCv110, false, reset1, Answer::Lost,
         "Prepare failed: ID 1 did not take the factory reset (result -3001)", "1.0"},
        {"protocol 1.0, the reset's reply damaged", kCv110, false, reset1, Answer::Damaged,
         "Prepare failed: the reply of ID 1 to the factory reset came damaged (result -3002)", "1.0"},
        {"the move to protocol 2.0 refused", kCv110, true, move, Answer::Refused,
         "Prepare failed: ID 1 did not take the move to protocol 2.0 (result -1)", "1.0"},
        {"the move to protocol 2.0 lost", kCv110, true, move, Answer::Lost,
         "Prepare failed: ID 1 did not take the move to protocol 2.0 (result -3001)", "1.0"},
        {"the move to protocol 2.0 damaged", kCv110, true, move, Answer::Damaged,
         "Prepare failed: the reply of ID 1 to the move to protocol 2.0 came damaged (result -3002)", "1.0"},
    };
    for (const Case &c : cases) {
        Diagnosis d(c.servo);
        if (c.movesProtocol)
            reportProtocolType1(d);
        if (c.answer == Answer::Refused) {
            d.bus.setResponder([step = c.step](const sim::Instruction &in) -> std::optional<QByteArray> {
                if (in.logLine() != step)
                    return std::nullopt;
                return in.protocol == sim::Protocol::V1 ? sim::packet1(in.id, 0x40) // Instruction Error
                                                        : sim::status2(in.id, 0x07); // Access Error
            });
        } else {
            // Carried out; only the reply is spoilt on its way back.
            d.bus.spoilReply(c.step, c.answer == Answer::Lost ? sim::Spoil::Lost : sim::Spoil::Damaged);
        }
        EXPECT_FALSE(d.diag.prepareTest()) << c.name;
        EXPECT_EQ(d.events, QStringList("prepare_failed")) << c.name;
        // (The engine logs a damaged reply's bytes as well.)
        EXPECT_EQ(d.logs.filter(QStringLiteral("Prepare failed")), QStringList(c.log)) << c.name;
        EXPECT_EQ(d.record.protocolVersion, c.protocol) << c.name;
        // Not taken for a servo at its factory ID and rate either.
        EXPECT_EQ(d.record.id, 1) << c.name;
        EXPECT_EQ(d.record.baudRate, 57600) << c.name;
        const bool reset = c.step.contains(QStringLiteral("FACTORY_RESET"));
        EXPECT_EQ(d.bus.receivedCount(0x06), reset ? 1 : 0) << c.name << ": nothing after the step";
    }
}

TEST(SelfDiagnosisPrepare, AStepThatFailsOnThisSideIsNamedToo)
{
    // Not the servo's doing: a port that does not open, a model or record the
    // preparation cannot work with. "%port" stands for the port's name.
    const QString missing = QStringLiteral("/dev/zephlet-no-such-port");
    struct Case
    {
        const char *name;
        ServoLayout servo;
        std::function<void(Diagnosis &)> arrange;
        QString log;
    };
    const Case cases[] = {
        {"the port does not open", kAr240, [&](Diagnosis &d) { d.record.portName = missing; },
         "Prepare failed: port %port did not open at 57600 bps (No such file or directory)"},
        {"the port does not open for the move from Modbus", kAr240,
         [&](Diagnosis &d) {
             d.record.portName = missing;
             d.record.protocolVersion = QStringLiteral("MODBUS");
         },
         "Prepare failed: port %port did not open at 57600 bps"},
        {"a dump longer than the receive buffer", kAr240, [](Diagnosis &d) { d.model.dumpLength = 61441; },
         "Prepare failed: the dump block of 61441 bytes is longer than the receive buffer (61440 bytes)"},
        {"a factory baud rate of 0", kAr240,
         [](Diagnosis &d) { d.replaceItem(QStringLiteral("Baud Rate (Bus)"), [](QvxControlItem &i) { i.init = 0; }); },
         "Prepare failed: no default baud rate (Baud Rate (Bus) is missing or its Init is 0)"},
        {"no factory baud rate at all", kAr240,
         [](Diagnosis &d) { d.model.itemsByName.remove(QStringLiteral("Baud Rate (Bus)")); },
         "Prepare failed: no default baud rate (Baud Rate (Bus) is missing or its Init is 0)"},
        {"a protocol that is neither", kAr240, [](Diagnosis &d) { d.record.protocolVersion = QStringLiteral("3.0"); },
         "Prepare failed: protocol \"3.0\" is neither 1.0 nor 2.0"},
        // The adapter is pulled while the servo resets.
        {"the port gone at the protocol 1.0 reopen", kCv110,
         [](Diagnosis &d) { QObject::connect(&d.diag, &QvxComm::resetCompleted, [&d] { d.bus.hangUp(); }); },
         "Prepare failed: port %port did not open again at 1000000 bps, the rate a protocol 1.0 factory reset brings "
         "back (No such file or directory)"},
    };
    for (const Case &c : cases) {
        Diagnosis d(c.servo);
        c.arrange(d);
        EXPECT_FALSE(d.diag.prepareTest()) << c.name;
        EXPECT_EQ(d.events, QStringList("prepare_failed")) << c.name;
        // (A pulled adapter is also reported as a lost port.)
        EXPECT_EQ(d.logs.filter(QStringLiteral("Prepare failed")),
                  QStringList(QString(c.log).replace(QStringLiteral("%port"), d.record.portName)))
            << c.name;
    }
}

TEST(SelfDiagnosisPrepare, ASecondPreparationStartsFromEmptyBuffers)
{
    Diagnosis d(kAr240);
    d.diag.sampleLog = "earlier samples";
    ASSERT_TRUE(d.diag.prepareTest());
    ASSERT_TRUE(d.diag.prepareTest());
    EXPECT_EQ(d.diag.dumpData.size(), 64);
    EXPECT_TRUE(d.diag.sampleLog.isEmpty());
}

TEST(SelfDiagnosisPosition, FullTestReachesEveryGoalAndWritesItsRecords)
{
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.positionTest(2048, 1024, 3072);
    EXPECT_EQ(d.events, QStringList({"prepare_succeed", "positionEnd 1"}));
    EXPECT_EQ(d.goals, (QList<int>{1024, 3072, 1024, 3072, 1024, 3072, 1024, 3072, 1024, 3072, 2048}));
    ASSERT_GE(d.positionProgress.size(), 3);
    EXPECT_EQ(d.positionProgress.first(), 0);
    EXPECT_EQ(d.positionProgress.last(), 45000);
    EXPECT_EQ(sumOf(d.positionProgress.mid(1, d.positionProgress.size() - 2)), 45000);
    EXPECT_EQ(d.bus.memory(1, 116, 4), fromHex("00 08 00 00"));

    // The file: header, the dump as read, one log block per sampling cycle.
    ASSERT_FALSE(d.diag.sampleLog.isEmpty());
    EXPECT_EQ(d.diag.sampleLog.size() % 28, 0);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("result.bin"));
    ASSERT_TRUE(d.diag.saveResult(path));
    const QByteArray header = QByteArray("VER001") + fromHex("FC 03 35 00 00 40 00 78 00 1C 00 01 01 01 00");
    EXPECT_EQ(readFile(path), header + d.initialTable.left(64) + d.diag.sampleLog);
}

TEST(SelfDiagnosisPosition, ARefusedLogReadAddsNoSamples)
{
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    const int address = d.model.logAddress;
    const int length = d.model.logLength;
    d.bus.setResponder([address, length](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (in.code == 0x02 && quint8(in.params[0]) + (quint8(in.params[1]) << 8) == address
            && quint8(in.params[2]) + (quint8(in.params[3]) << 8) == length)
            return sim::status2(in.id, 0x04); // Data Range Error, no data
        return std::nullopt;
    });
    d.diag.positionTest(2048, 1024, 3072);
    EXPECT_TRUE(d.diag.sampleLog.isEmpty()) << d.diag.sampleLog.size() << " bytes the servo never sent";
}

TEST(SelfDiagnosisPosition, ARefusedItemReadGivesNoValue)
{
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    const QvxControlItem *present = d.model.itemsByName.value(QStringLiteral("Present Position"));
    ASSERT_NE(present, nullptr);
    int value = 777;
    ASSERT_EQ(d.diag.readItem(present, &value), COMM_OK);
    d.bus.setFaults(1, [] {
        sim::Faults f;
        f.error = 0x04;
        f.omitData = true;
        return f;
    }());
    value = 777;
    EXPECT_EQ(d.diag.readItem(present, &value), -1) << "a sample of a position the servo never sent";
    EXPECT_EQ(value, 777);
}

TEST(SelfDiagnosisPosition, AServoThatDoesNotMoveFailsAndTheProgressStillAddsUp)
{
    Diagnosis d(kAr240, false);
    d.bus.setMemory(1, 132, fromHex("00 02 00 00")); // stuck at 512
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.positionTest(2048, 1024, 3072);
    EXPECT_EQ(d.events.last(), "positionEnd 0");
    EXPECT_EQ(sumOf(d.positionProgress.mid(1, d.positionProgress.size() - 2)), 45000);
    EXPECT_FALSE(d.diag.positionOk);
}

// From the moment `from` sees an instruction, the servo answers nothing.
sim::SimBus::Responder silentFrom(std::function<bool(const sim::Instruction &)> from)
{
    auto silent = std::make_shared<bool>(false);
    return [silent, from = std::move(from)](const sim::Instruction &in) -> std::optional<QByteArray> {
        if (*silent)
            return QByteArray();
        *silent = from(in);
        return std::nullopt; // that instruction is still carried out and answered
    };
}

TEST(SelfDiagnosisLostServo, AWindowWithoutAReadingFailsTheTestWithItsReason)
{
    struct Case
    {
        const char *name;
        ServoLayout servo;
        quint8 id;
        bool velocity; // the velocity test, else the position test
        std::function<void(Diagnosis &)> lose;
        QString log;
        bool takesWrites; // the finish can still restore it
    };
    const Case cases[] = {
        {"silent from the start of the position test", kAr240, 1, false,
         [](Diagnosis &d) {
             sim::Faults f;
             f.silent = true;
             d.bus.setFaults(1, f);
             d.diag.setTimeout(50); // nothing can come late from a silent servo
         },
         "Position test failed: no reading from ID 1 in a window of 1000 ms; the last read ended with result -3001",
         false},
        {"silent after some rounds", kAr240, 1, false,
         [](Diagnosis &d) {
             auto reads = std::make_shared<int>(0);
             d.bus.setResponder(silentFrom([reads](const sim::Instruction &in) {
                 return isReadAt(in, 132) && ++*reads >= 60;
             }));
         },
         "Position test failed: no reading from ID 1 in a window of ", false},
        {"refusing every position read", kAr240, 1, false,
         [](Diagnosis &d) {
             d.bus.setResponder([](const sim::Instruction &in) -> std::optional<QByteArray> {
                 if (isReadAt(in, 132))
                     return sim::status2(in.id, 0x07); // no data
                 return std::nullopt;
             });
         },
         "Position test failed: no reading from ID 1 in a window of 1000 ms; the read was refused", true},
        // The protocol 1.0 factory reset brings the servo back at ID 1; this
        // one stays at its ID, so the tests talk to nobody.
        {"protocol 1.0: no servo at ID 1 after the factory reset", kCv110, 5, false,
         [](Diagnosis &d) { d.diag.setTimeout(50); },
         "Position test failed: no reading from ID 1 in a window of 1000 ms; the last read ended with result -3001",
         false},
        // Silent from the reverse drive on, after the forward run's samples
        // that alone would pass.
        {"silent during the velocity test", kAr240, 1, true,
         [](Diagnosis &d) {
             d.bus.setResponder(silentFrom([](const sim::Instruction &in) {
                 return in.code == 0x03 && in.params.startsWith(sim::fromHex("64 00 8B FC"));
             }));
         },
         "Velocity test failed: no reading from ID 1 in a window of ", false},
    };
    for (const Case &c : cases) {
        Diagnosis d(c.servo, true, c.id);
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        c.lose(d);
        if (c.velocity)
            d.diag.velocityTest();
        else
            d.diag.positionTest(2048, 1024, 3072);
        EXPECT_EQ(d.events.last(), c.velocity ? "velocityEnd 0 0" : "positionEnd 0") << c.name;
        ASSERT_EQ(d.logs.filter(QStringLiteral("test failed")).size(), 1) << c.name << ": " << d.logs.join('\n').toStdString();
        EXPECT_TRUE(d.logs.filter(QStringLiteral("test failed")).first().startsWith(c.log))
            << c.name << ": " << d.logs.filter(QStringLiteral("test failed")).first().toStdString();

        // The result file says failed, and so does the finish of a servo that takes nothing.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("result.bin"));
        ASSERT_TRUE(d.diag.saveResult(path)) << c.name;
        EXPECT_EQ(readFile(path).mid(19, 2), c.velocity ? fromHex("01 00") : fromHex("00 00"))
            << c.name << ": the position and velocity results";
        d.diag.finishTest(true);
        EXPECT_EQ(d.events.last(), c.takesWrites ? "finish_succeed" : "finish_failed") << c.name;
        EXPECT_EQ(d.logs.filter(QStringLiteral("Finish failed: ID 1 did not take")).size(), c.takesWrites ? 0 : 1)
            << c.name;
        EXPECT_FALSE(d.diag.isOpen()) << c.name;
    }
}

// The reply to the first read at `address` after `startsWindow` is lost (the
// read is carried out), and *lost says so; every other request is answered.
sim::SimBus::Responder loseFirstReadAfter(std::function<bool(const sim::Instruction &)> startsWindow, int address,
                                         std::shared_ptr<std::atomic_bool> lost)
{
    auto armed = std::make_shared<bool>(false);
    return [armed, lost, startsWindow = std::move(startsWindow), address](const sim::Instruction &in)
               -> std::optional<QByteArray> {
        if (!*lost && !*armed && startsWindow(in)) {
            *armed = true;
        } else if (*armed && !*lost && isReadAt(in, address)) {
            *lost = true;
            return QByteArray();
        }
        return std::nullopt;
    };
}

bool isWriteOf(const sim::Instruction &in, const QByteArray &addressAndData)
{
    return in.code == 0x03 && in.params == addressAndData;
}

TEST(SelfDiagnosisLostReply, ALostFirstReplyOfAWindowCostsOneSample)
{
    // The description's log block has the size of the sampled item, so that
    // its read has the same answer form as the lost one; it sits at the model
    // number, which never changes, so that a record of anything else shows.
    // The lost reply costs its time-out; the clock runs slow enough for the
    // window to outlast it on a loaded machine.
    struct Case
    {
        const char *name;
        bool velocity;
        double timeScale;
        std::function<bool(const sim::Instruction &)> startsWindow;
        int sampled; // the address of the sampled item
    };
    const Case cases[] = {
        {"a move window of the position test", false, 5,
         [](const sim::Instruction &in) { return isWriteOf(in, fromHex("74 00 00 04 00 00")); }, 132},
        {"a driven window of the velocity test", true, 2,
         [](const sim::Instruction &in) { return isWriteOf(in, fromHex("64 00 75 03")); }, 128},
    };
    for (const Case &c : cases) {
        Diagnosis d(kAr240);
        d.model.logAddress = 0;
        d.model.logLength = 4;
        d.setTimeScale(c.timeScale);
        d.diag.setTimeout(200);
        QList<int> positions;
        QObject::connect(&d.diag, &QvxSelfDiagnosis::positionData, [&positions](int p) { positions << p; });
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        auto lost = std::make_shared<std::atomic_bool>(false);
        d.bus.setResponder(loseFirstReadAfter(c.startsWindow, c.sampled, lost));
        if (c.velocity)
            d.diag.velocityTest();
        else
            d.diag.positionTest(2048, 1024, 3072);

        EXPECT_TRUE(*lost) << c.name;
        EXPECT_EQ(d.events.last(), c.velocity ? "velocityEnd 1 1" : "positionEnd 1")
            << c.name << ": " << d.logs.join('\n').toStdString();
        EXPECT_TRUE(d.logs.filter(QStringLiteral("test failed")).isEmpty()) << c.name;
        // Every value is its own read's: no log block taken for a sample, and
        // no sample for a log block.
        ASSERT_FALSE(d.diag.sampleLog.isEmpty()) << c.name;
        for (qsizetype at = 0; at < d.diag.sampleLog.size(); at += 4)
            ASSERT_EQ(d.diag.sampleLog.mid(at, 4), d.initialTable.left(4)) << c.name << ": record at " << at;
        for (const int p : std::as_const(positions))
            ASSERT_TRUE(p >= 0 && p <= 4095) << c.name << ": " << p;
        for (const double v : std::as_const(d.velocities))
            ASSERT_TRUE(v == 0 || qFuzzyCompare(v, 249 * 0.229)) << c.name << ": " << v;
    }
}

namespace {

// What the first sampling window of the position or the velocity test got
// when the servo's replies from its first reading on took `fates` in turn:
// the window's reads then alternate log block, item, log block, ...
struct FaultedWindow
{
    int readings = 0; // readings of the item
    int records = 0;  // log records
    bool logRight = true; // every record is the log block's own bytes
    QStringList logs;
};

// The servo is an AR-240 whose log block has the size of the sampled items
// (4 bytes), so that its read awaits an answer of the same form as theirs; it
// sits at the model number, which never changes, so that a record of any
// other answer shows. The clock runs as the wall clock does: the window (1 s)
// outlasts a lost reply's time-out with room for many cycles on a loaded
// machine. The test stops once the window is over.
FaultedWindow runFaultedWindow(bool velocity, const QList<sim::ReplyFate> &fates)
{
    FaultedWindow out;
    Diagnosis d(kAr240);
    d.model.logAddress = 0;
    d.model.logLength = 4;
    d.setTimeScale(1);
    d.diag.setTimeout(200);
    if (!d.diag.prepareTest()) {
        ADD_FAILURE() << "not prepared: " << d.logs.join('\n').toStdString();
        return out;
    }
    const auto firstReading = [&d, &out, fates] {
        if (++out.readings == 1)
            d.bus.scriptReplies(1, fates);
    };
    QObject::connect(&d.diag, &QvxSelfDiagnosis::positionData, firstReading);
    QObject::connect(&d.diag, &QvxSelfDiagnosis::velocityData, firstReading);
    // The window is over at the first goal of the position test, or once the
    // velocity test reported the first window's time.
    QObject::connect(&d.diag, &QvxSelfDiagnosis::positionGoal, [&d] { d.diag.stopRequested = true; });
    QObject::connect(&d.diag, &QvxSelfDiagnosis::velocityProgress, [&d, sum = 0](int ms) mutable {
        sum += ms;
        d.diag.stopRequested = d.diag.stopRequested || sum > 1000;
    });
    if (velocity)
        d.diag.velocityTest();
    else
        d.diag.positionTest(2048, 1024, 3072);
    out.records = int(d.diag.sampleLog.size() / 4);
    for (qsizetype at = 0; at < d.diag.sampleLog.size(); at += 4)
        out.logRight = out.logRight && d.diag.sampleLog.mid(at, 4) == d.initialTable.left(4);
    out.logs = d.logs;
    return out;
}

sim::ReplyFate fate(sim::ReplyFate::Kind kind, int delayMs = 0)
{
    sim::ReplyFate f;
    f.kind = kind;
    f.delayMs = delayMs;
    f.delayApart = delayMs > 0; // the servo answers the requests after it meanwhile
    return f;
}

// Readings a window without a hold gets at the least, even on a loaded
// machine; one held by an owed answer (at least 1.5 s) ends with the reading
// before the lost reply and the held one.
constexpr int kUnheldReadings = 8;

} // namespace

// A lost reply to the log block's read costs that cycle's record, and the
// next read of the item, whose answer would have the form the servo still
// owes, goes at once (asked in another form).
TEST(SelfDiagnosisLostReply, ALostLogBlockReplyCostsOneRecordAndHoldsNoRead)
{
    for (const bool velocity : {false, true}) {
        SCOPED_TRACE(velocity ? "velocity window" : "position window");
        const FaultedWindow w = runFaultedWindow(velocity, {fate(sim::ReplyFate::Lost)});
        EXPECT_GE(w.readings, kUnheldReadings);
        EXPECT_EQ(w.records, w.readings - 1) << "one record lost, the readings all kept";
        EXPECT_TRUE(w.logRight);
        EXPECT_TRUE(w.logs.filter(QStringLiteral("test failed")).isEmpty()) << w.logs.join('\n').toStdString();
    }
}

// A lost reply to the item's read, and a reply to a later log block's read
// that comes after its window: each costs its own cycle, and no read waits
// for the late answer.
TEST(SelfDiagnosisLostReply, ALostItemReplyAndALateLogBlockReplyCostTheirCyclesOnly)
{
    using K = sim::ReplyFate::Kind;
    // From the first reading on: its log block; the item (lost) and its log
    // block; the item, and its log block's reply 400 ms late, after its
    // window (the servo answers the reads after it meanwhile).
    const QList<sim::ReplyFate> fates{fate(K::Intact), fate(K::Lost), fate(K::Intact), fate(K::Intact),
                                      fate(K::Intact, 400)};
    for (const bool velocity : {false, true}) {
        SCOPED_TRACE(velocity ? "velocity window" : "position window");
        const FaultedWindow w = runFaultedWindow(velocity, fates);
        EXPECT_GE(w.readings, kUnheldReadings);
        // Every cycle gives a reading and a record but for its own lost one:
        // one reading lost, one record.
        EXPECT_EQ(w.records, w.readings) << "the lost reply's reading and the late reply's record lost, no other";
        EXPECT_TRUE(w.logRight);
        EXPECT_TRUE(w.logs.filter(QStringLiteral("test failed")).isEmpty()) << w.logs.join('\n').toStdString();
    }
}

namespace {

// Cancels the velocity test once its forward run is under way (the run at
// drive 0 before it takes 1000 ms).
void cancelInForwardRun(QvxSelfDiagnosis &diag)
{
    QObject::connect(&diag, &QvxSelfDiagnosis::velocityProgress, [&diag, sum = 0](int ms) mutable {
        sum += ms;
        diag.stopRequested = diag.stopRequested || sum > 1500;
    });
}

// The position test with goals within the servo's range.
void runPositionTest(Diagnosis &d, const ServoLayout &servo)
{
    if (servo.modelNumber == kCv110.modelNumber)
        d.diag.positionTest(512, 200, 800);
    else
        d.diag.positionTest(2048, 1024, 3072);
}

} // namespace

TEST(SelfDiagnosisEarlyEnd, AnEarlyEndStopsTheServoAndLeavesItsTorqueAsTheWholeTestDoes)
{
    // Whatever ends a test before its planned end, its last writes stop the
    // servo. The velocity test turns the torque off first, then its drive to
    // 0, whatever torque it found (the position test before it leaves it
    // on); the position test holds the servo where it was last seen, its
    // torque left on.
    const auto lostFrom = [](QByteArray write, int address) {
        return [write, address](Diagnosis &d) {
            auto driven = std::make_shared<bool>(false);
            d.bus.setResponder([driven, write, address](const sim::Instruction &in) -> std::optional<QByteArray> {
                *driven = *driven || isWriteOf(in, write);
                if (*driven && isReadAt(in, address))
                    return QByteArray(); // carried out, its reply lost
                return std::nullopt;
            });
        };
    };
    const auto cancelled = [](Diagnosis &d) { cancelInForwardRun(d.diag); };
    struct Case
    {
        const char *name;
        ServoLayout servo;
        bool positionFirst; // a whole position test runs first
        bool velocity;
        std::function<void(Diagnosis &)> end;
        QStringList lastWrites; // "last" in the position test: the last position read
    };
    const Case cases[] = {
        {"velocity: every reply lost from the forward drive on", kAr240, false, true,
         lostFrom(fromHex("64 00 75 03"), 128), {"64=00", "100=0000"}},
        {"velocity after the position test: cancelled in the forward run", kAr240, true, true, cancelled,
         {"64=00", "100=0000"}},
        {"wheel: every reply lost from the forward drive on", kCv110, false, true, lostFrom(fromHex("20 FF 03"), 36),
         {"24=00", "32=0000"}},
        {"wheel after the position test: cancelled in the forward run", kCv110, true, true, cancelled,
         {"24=00", "32=0000"}},
        {"position: cancelled while moving", kAr240, false, false,
         [](Diagnosis &d) {
             QObject::connect(&d.diag, &QvxSelfDiagnosis::positionData, [&d] {
                 d.diag.stopRequested = d.goals.size() >= 2;
             });
         },
         {"116=000C0000", "116=last"}},
        // The LED off that starts the test, its torque on, and nothing after.
        {"position: never seen", kAr240, false, false,
         [](Diagnosis &d) {
             d.bus.setResponder([](const sim::Instruction &in) -> std::optional<QByteArray> {
                 if (isReadAt(in, 132))
                     return sim::status2(in.id, 0x07); // no data
                 return std::nullopt;
             });
         },
         {"65=00", "64=01"}},
    };
    for (const Case &c : cases) {
        Diagnosis d(c.servo);
        int lastPosition = -1;
        QObject::connect(&d.diag, &QvxSelfDiagnosis::positionData, [&lastPosition](int p) { lastPosition = p; });
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        const sim::Protocol protocol =
            c.servo.modelNumber == kCv110.modelNumber ? sim::Protocol::V1 : sim::Protocol::V2;
        if (c.positionFirst) {
            runPositionTest(d, c.servo);
            ASSERT_EQ(d.events.last(), "positionEnd 1") << c.name;
            ASSERT_EQ(d.bus.memory(1, c.servo.torque, 1, protocol), fromHex("01")) << c.name << ": left on";
        }
        c.end(d);
        if (c.velocity)
            d.diag.velocityTest();
        else
            runPositionTest(d, c.servo);
        QStringList expected = c.lastWrites;
        if (expected.last() == "116=last") {
            ASSERT_GE(lastPosition, 0) << c.name;
            QByteArray goal;
            for (int shift = 0; shift < 32; shift += 8)
                goal += char((lastPosition >> shift) & 0xFF);
            expected.last() = QStringLiteral("116=%1").arg(QString::fromLatin1(goal.toHex().toUpper()));
        }
        EXPECT_NE(c.velocity ? d.velocityProgress.last() : d.positionProgress.last(),
                  c.velocity ? 23000 : QvxSelfDiagnosis::kPositionTestMs)
            << c.name << ": ended early";
        EXPECT_EQ(d.lastWrites(expected.size()), expected) << c.name;
        EXPECT_TRUE(d.logs.filter(QStringLiteral("ended early")).isEmpty()) << c.name << ": the servo took its stop";
    }
}

TEST(SelfDiagnosisEarlyEnd, ACancelledTestIsNotPassed)
{
    // Cancelled once every run so far has passed: after the forward run of
    // the velocity test, at the last move of the position test. What the
    // runs before judged is no verdict on the test; the signal and the
    // result file say so, and the progress falls short of the whole.
    struct Case
    {
        const char *name;
        bool velocity;
        QString end;
        QByteArray results; // the position and velocity bytes of the result file
    };
    const Case cases[] = {
        {"velocity", true, "velocityEnd 0 0", fromHex("01 00")},
        {"position", false, "positionEnd 0", fromHex("00 00")},
    };
    for (const Case &c : cases) {
        Diagnosis d(kAr240);
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        QObject::connect(&d.diag, &QvxSelfDiagnosis::velocityData, [&d] {
            d.diag.stopRequested = d.diag.velocityMinOk && d.diag.velocityMaxOk;
        });
        QObject::connect(&d.diag, &QvxSelfDiagnosis::positionGoal, [&d](int goal) {
            d.diag.stopRequested = goal == 2048 && d.diag.positionOk;
        });
        if (c.velocity)
            d.diag.velocityTest();
        else
            d.diag.positionTest(2048, 1024, 3072);
        ASSERT_TRUE(d.diag.stopRequested) << c.name << ": the runs before the cancel passed";
        EXPECT_EQ(d.events.last(), c.end) << c.name;
        EXPECT_LT(sumOf(c.velocity ? d.velocityProgress : d.positionProgress),
                  c.velocity ? 23000 : QvxSelfDiagnosis::kPositionTestMs)
            << c.name;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("result.bin"));
        ASSERT_TRUE(d.diag.saveResult(path)) << c.name;
        EXPECT_EQ(readFile(path).mid(19, 2), c.results) << c.name;
    }
}

TEST(SelfDiagnosisEarlyEnd, AStopTheServoDoesNotTakeFailsTheTest)
{
    // Cancelled once the moves or the forward run have passed; the servo
    // refuses a write of the early end, or its reply comes damaged, and the
    // result says so.
    struct Case
    {
        const char *name;
        bool velocity;
        int address; // of the write
        bool damaged; // else refused
        QString log;
        QString end;
    };
    const Case cases[] = {
        {"velocity, the torque off refused", true, 64, false,
         "Velocity test ended early and ID 1 did not take the torque off (result -1): it may still be moving",
         "velocityEnd 0 0"},
        {"velocity, the drive's stop refused", true, 100, false,
         "Velocity test ended early and ID 1 did not take the stop (result -1): it may still be moving",
         "velocityEnd 0 0"},
        {"velocity, the torque off's reply damaged", true, 64, true,
         "Velocity test ended early and the reply of ID 1 to the torque off came damaged (result -3002): it may "
         "still be moving",
         "velocityEnd 0 0"},
        {"position, the hold refused", false, 116, false,
         "Position test ended early and ID 1 did not take the stop (result -1): it may still be moving",
         "positionEnd 0"},
    };
    for (const Case &c : cases) {
        Diagnosis d(kAr240);
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        QObject::connect(&d.diag, &QvxSelfDiagnosis::velocityData, [&d] {
            d.diag.stopRequested = d.diag.velocityMinOk && d.diag.velocityMaxOk;
        });
        QObject::connect(&d.diag, &QvxSelfDiagnosis::positionGoal, [&d](int goal) {
            d.diag.stopRequested = goal == 2048; // the last move
        });
        d.bus.setResponder([&c, stopping = std::make_shared<std::atomic_bool>(false)](const sim::Instruction &in)
                               -> std::optional<QByteArray> {
            // The refusal starts once the stop is due: after the last drive or move.
            const bool refuse = *stopping && in.code == 0x03
                                && quint8(in.params[0]) + (quint8(in.params[1]) << 8) == c.address;
            if (isWriteOf(in, fromHex("64 00 75 03")) || isWriteOf(in, fromHex("74 00 00 08 00 00")))
                *stopping = true;
            if (!refuse)
                return std::nullopt;
            // Not carried out either way; only the reply matters here.
            return c.damaged ? sim::spoiled(sim::status2(in.id, 0x00), sim::Spoil::Damaged)
                             : sim::status2(in.id, 0x07); // Access Error
        });
        if (c.velocity)
            d.diag.velocityTest();
        else
            d.diag.positionTest(2048, 1024, 3072);
        EXPECT_EQ(d.events.last(), c.end) << c.name;
        // (The engine logs a damaged reply's bytes as well.)
        EXPECT_EQ(d.logs.filter(QStringLiteral("ended early")), QStringList(c.log)) << c.name;
    }
}

TEST(SelfDiagnosisSteps, AFinishTheServoRefusesFails)
{
    // The servo answers the step with error 7 (Access Error) and does
    // nothing, or its reply comes damaged, which is named as such.
    struct Case
    {
        const char *name;
        bool reset;
        bool fromModbus; // the preparation moved the servo from Modbus to protocol 2.0
        std::function<bool(const sim::Instruction &)> refused;
        bool damaged;
        QString log;
    };
    const auto writeAt = [](int address) {
        return [address](const sim::Instruction &in) {
            return in.code == 0x03 && in.params.size() >= 2 && quint8(in.params[0]) + (quint8(in.params[1]) << 8) == address;
        };
    };
    const auto isReset = [](const sim::Instruction &in) { return in.code == 0x06; };
    const Case cases[] = {
        {"the torque-off refused", false, false, writeAt(64), false,
         "Finish failed: ID 1 did not take the torque off (result -1)"},
        {"the factory reset refused", true, false, isReset, false,
         "Finish failed: ID 1 did not take the factory reset (result -1)"},
        {"the factory reset's reply damaged", true, false, isReset, true,
         "Finish failed: the reply of ID 1 to the factory reset came damaged (result -3002)"},
        // Protocol Type of the AR-240 is at 13.
        {"the move back to Modbus refused", true, true, writeAt(13), false,
         "Finish failed: ID 1 did not take the move back to Modbus (result -1)"},
        {"the move back to Modbus refused, without a reset", false, true, writeAt(13), false,
         "Finish failed: ID 1 did not take the move back to Modbus (result -1)"},
    };
    for (const Case &c : cases) {
        Diagnosis d(kAr240);
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        d.record.protocolTypeAddress = 13;
        d.diag.switchedFromModbus = c.fromModbus;
        d.bus.setResponder([&c](const sim::Instruction &in) -> std::optional<QByteArray> {
            if (!c.refused(in))
                return std::nullopt;
            return c.damaged ? sim::spoiled(sim::status2(1, 0x00), sim::Spoil::Damaged) : sim::status2(1, 0x07);
        });
        d.diag.finishTest(c.reset);
        EXPECT_EQ(d.events.last(), "finish_failed") << c.name;
        EXPECT_EQ(d.logs.filter(QStringLiteral("Finish failed")), QStringList(c.log)) << c.name;
    }

    // Taken, the move back leaves the servo speaking Modbus again.
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    d.record.protocolTypeAddress = 13;
    d.diag.switchedFromModbus = true;
    d.diag.finishTest(true);
    EXPECT_EQ(d.events.last(), "finish_succeed") << d.logs.join('\n').toStdString();
}

TEST(SelfDiagnosisVelocity, PwmRunPassesTheBand)
{
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.velocityTest();
    EXPECT_EQ(d.events.last(), "velocityEnd 1 1");
    EXPECT_EQ(d.writes2(11), QList<QByteArray>({fromHex("10")})); // PWM mode
    EXPECT_EQ(d.writes2(100), (QList<QByteArray>{fromHex("00 00"), fromHex("75 03"), fromHex("00 00"),
                                                  fromHex("8B FC"), fromHex("00 00")}));
    EXPECT_NEAR(d.diag.velocityResult, 249 * 0.229, 1e-9);
    EXPECT_EQ(d.velocityProgress.first(), 0);
    EXPECT_EQ(d.velocityProgress.last(), 23000);
    EXPECT_EQ(d.writes2(64).last(), fromHex("00")); // torque off at the end
}

// A description that aliases the operating mode by a wider item at its
// address, named later so that it wins the address map (vendor files alias
// registers): the mode switch writes the mode's own byte, and the three bytes
// after it (Secondary ID, Protocol Type, the next) stay as they were.
TEST(SelfDiagnosisVelocity, TheModeSwitchWritesTheOperatingModesOwnWidth)
{
    Diagnosis d(kAr240);
    d.ownItems.push_back(std::make_unique<QvxControlItem>(*d.model.itemsByName.value(kItemOperatingMode)));
    QvxControlItem *word = d.ownItems.back().get();
    word->name = QStringLiteral("Mode Word");
    word->length = 4;
    d.model.items.append(word);
    d.model.itemsByName.insert(word->name, word);
    d.model.itemsByAddress.insert(word->address, word);
    ASSERT_TRUE(d.diag.prepareTest());
    const QByteArray after = d.bus.memory(1, 12, 3);
    ASSERT_EQ(after.at(0), char(0xFF)); // Secondary ID, so a write over it shows
    d.diag.velocityTest();
    EXPECT_EQ(d.writes2(11), QList<QByteArray>({fromHex("10")})); // PWM mode, one byte
    EXPECT_EQ(d.bus.memory(1, 11, 1), fromHex("10"));
    EXPECT_EQ(d.bus.memory(1, 12, 3), after);
}

TEST(SelfDiagnosisVelocity, WheelComesBeforeVelocityAndCountsSweeps)
{
    // A CV-110 whose horn turns a whole revolution (1024 position units) at
    // the speed of the row while driven, judged against an expected 120
    // rev/min (a pass band of 12): two revolutions a second pass, one or
    // four do not. Its angle limit from 300 to 700 puts the thresholds at
    // 340 and 660, so that a third of every revolution lies beyond either,
    // and the clock runs only five times as fast: a sweep spends long enough
    // in each region for the samples of a loaded machine to see it.
    struct Case
    {
        const char *name;
        double unitsPerSecond;
        QString verdict;
    };
    const Case cases[] = {
        {"a wheel at the expected speed", 2048, "velocityEnd 1 1"},
        {"a wheel at half of it", 1024, "velocityEnd 0 1"},
        {"a wheel at twice it", 4096, "velocityEnd 1 0"},
    };
    for (const Case &c : cases) {
        Diagnosis d(kCv110);
        d.model.modes.append({QStringLiteral("Velocity"), QStringLiteral("addr6=0"), QString()});
        d.model.velocityRpm = 120;
        d.replaceItem(QStringLiteral("CW Angle Limit"), [](QvxControlItem &i) {
            i.min = QStringLiteral("300");
            i.max = QStringLiteral("700");
        });
        d.setTimeScale(5);
        d.changeServo([&c](sim::Device &dev) {
            dev.motion.wrap = 1024;
            dev.motion.unitsPerSecond = c.unitsPerSecond;
        });
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        d.bus.clearReceived();
        d.diag.velocityTest();
        // Wheel mode: both angle limits 0; then the wheel drive.
        EXPECT_EQ(d.writes1(6), QList<QByteArray>({fromHex("00 00")})) << c.name;
        EXPECT_EQ(d.writes1(8), QList<QByteArray>({fromHex("00 00")})) << c.name;
        EXPECT_EQ(d.writes1(32), (QList<QByteArray>{fromHex("00 00"), fromHex("FF 03"), fromHex("00 00"),
                                                     fromHex("FF 07"), fromHex("00 00")}))
            << c.name;
        EXPECT_EQ(d.events.last(), c.verdict)
            << c.name << ": " << d.diag.velocityCount << " sweeps counted, " << d.velocities.size() << " timed";
    }
}

TEST(SelfDiagnosisVelocity, NoSampleGivesZeroAndFailsBothSides)
{
    Diagnosis d(kAr240);
    d.model.itemsByName.remove(QStringLiteral("Present Velocity"));
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.velocityTest();
    EXPECT_EQ(d.events.last(), "velocityEnd 0 0");
    EXPECT_EQ(d.diag.velocityResult, 0);
    EXPECT_TRUE(d.velocities.isEmpty());
}

TEST(SelfDiagnosisSteps, LedCalibrationMoveAndFinish)
{
    Diagnosis d(kAr240);
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.startLedTest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.writes2(65).size() >= 3; }, 5000));
    d.diag.stopLedTest();
    const QList<QByteArray> led = d.writes2(65);
    EXPECT_EQ(led.mid(0, 3), (QList<QByteArray>{fromHex("01"), fromHex("00"), fromHex("01")}));
    EXPECT_EQ(led.last(), fromHex("00"));

    d.diag.startCalibrationTest(); // to the lower limit, then the middle
    EXPECT_EQ(d.bus.memory(1, 116, 4), fromHex("00 00 00 00"));
    EXPECT_EQ(d.bus.memory(1, 64, 1), fromHex("01"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.bus.memory(1, 116, 4) == fromHex("FF 07 00 00"); }, 5000));

    const int resets = d.bus.receivedCount(0x06);
    d.diag.finishTest(true);
    EXPECT_EQ(d.events.last(), "finish_succeed");
    EXPECT_EQ(d.bus.receivedCount(0x06), resets + 1);
    EXPECT_EQ(d.bus.memory(1, 64, 1), fromHex("00"));
    EXPECT_FALSE(d.diag.isOpen());
}

TEST(SelfDiagnosisMetaObject, BuiltAndDrivenByName)
{
    const QMetaObject &meta = QvxSelfDiagnosis::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).methodSignature());
    EXPECT_EQ(methods, QStringList({"prepare_failed()", "prepare_succeed()", "finish_failed()", "finish_succeed()",
                                    "positionGoal(int)", "positionData(int)", "velocityData(double)",
                                    "positionProgress(int)", "velocityProgress(int)", "positionEnd(bool)",
                                    "velocityEnd(bool,bool)", "prepareTest()", "finishTest(bool)", "startLedTest()",
                                    "stopLedTest()", "startCalibrationTest()", "positionTest(int,int,int)",
                                    "velocityTest()", "saveResult(QString)"}));

    std::unique_ptr<QObject> made(meta.newInstance());
    ASSERT_TRUE(made);
    bool prepared = true;
    ASSERT_TRUE(QMetaObject::invokeMethod(made.get(), "prepareTest", Q_RETURN_ARG(bool, prepared)));
    EXPECT_FALSE(prepared) << "no device set";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("result.bin"));
    bool saved = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(made.get(), "saveResult", Q_RETURN_ARG(bool, saved), Q_ARG(QString, path)));
    EXPECT_TRUE(saved);
    EXPECT_EQ(readFile(path).size(), QvxSelfDiagnosis::kResultHeaderSize);
}

namespace {

// A Modbus servo whose register i holds i in the high byte and i + 0x40 in
// the low byte, so that every table byte tells where it came from.
struct ModbusDiagnosis
{
    sim::ModbusServo servo{1, 300};
    QvxDeviceModel model;
    QvxSelfDiagnosis::DeviceRecord record;
    QvxSelfDiagnosis diag;
    QStringList events;
    QStringList logs;

    ModbusDiagnosis()
    {
        model = *registry().find(2200, 0);
        for (int i = 0; i < 300; ++i)
            servo.setRegister(i, static_cast<quint16>((i << 8) | ((i + 0x40) & 0xFF)));
        record.portName = servo.portName();
        record.protocolVersion = QStringLiteral("MODBUS");
        record.deviceKind = QStringLiteral("QuorvexM");
        record.baudRate = 57600;
        record.id = 1;
        record.protocolTypeAddress = 8;
        diag.timeScale = kTimeScale;
        // Slack for the simulated servo on a loaded machine: no test here is
        // about a reply that does not come.
        diag.modbus->replySlackMs = 500;
        diag.setDevice(&record, &model, QString());
        QObject::connect(&diag, &QvxSelfDiagnosis::prepare_succeed, [this] { events << "prepare_succeed"; });
        QObject::connect(&diag, &QvxSelfDiagnosis::prepare_failed, [this] { events << "prepare_failed"; });
        QObject::connect(&diag, &QvxSelfDiagnosis::finish_succeed, [this] { events << "finish_succeed"; });
        QObject::connect(&diag, &QvxSelfDiagnosis::finish_failed, [this] { events << "finish_failed"; });
        QObject::connect(&diag, &QvxComm::logMessage, [this](const QString &msg) { logs << msg; });
    }

    static QByteArray tableBytes(int address, int length)
    {
        QByteArray out;
        for (int a = address; a < address + length; ++a) {
            const int reg = a / 2;
            out += static_cast<char>(a % 2 == 0 ? (reg + 0x40) & 0xFF : reg & 0xFF);
        }
        return out;
    }

    // (first register, count) of every read, in order.
    QList<QPair<int, int>> reads() const
    {
        QList<QPair<int, int>> out;
        for (const sim::ModbusRequest &r : servo.requests()) {
            if (r.function == 3)
                out << qMakePair(r.start, r.count);
        }
        return out;
    }
    QList<QPair<int, int>> writes() const
    {
        QList<QPair<int, int>> out;
        for (const sim::ModbusRequest &r : servo.requests()) {
            if (r.function == 6 || r.function == 16)
                out << qMakePair(r.start, r.values.isEmpty() ? -1 : int(r.values.first()));
        }
        return out;
    }
};

} // namespace

TEST(SelfDiagnosisModbus, PrepareReadsTheDumpInWholeBlocksAndResets)
{
    struct Case
    {
        const char *name;
        int address;
        int length;
        QList<QPair<int, int>> reads;
    };
    const Case cases[] = {
        {"the model's dump", 0, 84, {{0, 42}}},
        {"an odd byte count", 10, 83, {{5, 42}}},
        {"an odd address", 11, 4, {{5, 3}}},
        {"more than 125 registers", 0, 300, {{0, 125}, {125, 25}}},
    };
    for (const Case &c : cases) {
        ModbusDiagnosis d;
        d.model.dumpAddress = static_cast<quint16>(c.address);
        d.model.dumpLength = static_cast<quint16>(c.length);
        EXPECT_TRUE(d.diag.prepareTest()) << c.name;
        EXPECT_EQ(d.events, QStringList("prepare_succeed")) << c.name;
        EXPECT_EQ(d.diag.dumpData, ModbusDiagnosis::tableBytes(c.address, c.length)) << c.name;
        EXPECT_EQ(d.reads(), c.reads) << c.name;
        // The reset command: 2 to the model's reset register.
        EXPECT_EQ(d.writes(), (QList<QPair<int, int>>{{d.model.modbusResetRegister / 2, 2}})) << c.name;
    }
}

TEST(SelfDiagnosisModbus, AStepTheServoDoesNotTakeFailsThePreparationWithItsName)
{
    // The step's request is answered with an exception, or not at all. The
    // dump's one read comes first, the reset after it; the move to protocol
    // 2.0 of a servo that speaks Modbus without being a Modbus model writes
    // its byte after reading the register that holds it.
    struct Case
    {
        const char *name;
        bool moves;
        sim::ModbusFaults faults;
        QString log;
    };
    const auto refused = [](int request) {
        sim::ModbusFaults f;
        f.refuseRequest = request;
        return f;
    };
    const auto lost = [](int answered) {
        sim::ModbusFaults f;
        f.answerFirst = answered;
        return f;
    };
    const Case cases[] = {
        {"the dump read refused", false, refused(0), "Prepare failed: ID 1 did not take the dump read (result -1)"},
        {"the dump read's answer lost", false, lost(0),
         "Prepare failed: ID 1 did not take the dump read (result -3001)"},
        {"the reset refused", false, refused(1), "Prepare failed: ID 1 did not take the factory reset (result -1)"},
        {"the reset's answer lost", false, lost(1), "Prepare failed: ID 1 did not take the factory reset (result -3001)"},
        {"the move to protocol 2.0 refused", true, refused(1),
         "Prepare failed: ID 1 did not take the move to protocol 2.0 (result -1)"},
        {"the move to protocol 2.0 lost", true, lost(1),
         "Prepare failed: ID 1 did not take the move to protocol 2.0 (result -3001)"},
    };
    for (const Case &c : cases) {
        ModbusDiagnosis d;
        if (c.moves)
            d.record.deviceKind = QStringLiteral("Quorvex2");
        d.servo.setFaults(c.faults);
        EXPECT_FALSE(d.diag.prepareTest()) << c.name;
        EXPECT_EQ(d.events, QStringList("prepare_failed")) << c.name;
        EXPECT_EQ(d.logs, QStringList(c.log)) << c.name;
        EXPECT_EQ(d.record.protocolVersion, "MODBUS") << c.name;
        EXPECT_FALSE(d.diag.switchedFromModbus) << c.name;
    }
}

TEST(SelfDiagnosisModbus, APortThatDoesNotOpenIsNamed)
{
    ModbusDiagnosis d;
    d.record.portName = QStringLiteral("/dev/zephlet-no-such-port");
    EXPECT_FALSE(d.diag.prepareTest());
    EXPECT_EQ(d.events, QStringList("prepare_failed"));
    EXPECT_EQ(d.logs, QStringList("Prepare failed: port /dev/zephlet-no-such-port did not open at 57600 bps"));
}

TEST(SelfDiagnosisModbus, AShortAnswerIsNotTakenForTheBlock)
{
    ModbusDiagnosis d;
    sim::ModbusFaults faults;
    faults.valueCount = 10;
    d.servo.setFaults(faults);
    EXPECT_FALSE(d.diag.prepareTest());
    EXPECT_EQ(d.events, QStringList("prepare_failed"));
    EXPECT_EQ(d.reads(), (QList<QPair<int, int>>{{0, 42}}));
    ASSERT_EQ(d.logs.size(), 1);
    EXPECT_TRUE(d.logs.first().startsWith("Prepare failed: ID 1 did not take the dump read (result "))
        << d.logs.first().toStdString();
    EXPECT_TRUE(d.diag.dumpData.isEmpty());
    EXPECT_TRUE(d.writes().isEmpty()) << "no reset after a failed dump";
}

TEST(SelfDiagnosisModbus, AnExceptionOnAnyChunkFailsTheBlock)
{
    // A dump of 600 bytes is read as 125, 125 and 50 registers: an exception
    // answer to the first or the second request fails the preparation, with
    // nothing kept of the bytes before it, nothing asked after it and no reset.
    const QList<QPair<int, int>> requests{{0, 125}, {125, 125}};
    for (const int refused : {0, 1}) {
        SCOPED_TRACE(refused);
        ModbusDiagnosis d;
        d.model.dumpAddress = 0;
        d.model.dumpLength = 600;
        sim::ModbusFaults faults;
        faults.refuseRequest = refused;
        d.servo.setFaults(faults);
        EXPECT_FALSE(d.diag.prepareTest());
        EXPECT_EQ(d.events, QStringList("prepare_failed"));
        EXPECT_EQ(d.reads(), requests.mid(0, refused + 1));
        EXPECT_TRUE(d.diag.dumpData.isEmpty());
        EXPECT_TRUE(d.writes().isEmpty()) << "no reset after a failed dump";
    }
}

TEST(SelfDiagnosisModbus, TestsSampleTheLogBlockAndFinishRestoresTheServo)
{
    ModbusDiagnosis d;
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.positionTest(0, 100, 200);
    ASSERT_FALSE(d.diag.sampleLog.isEmpty());
    EXPECT_EQ(d.diag.sampleLog.size() % 18, 0);
    EXPECT_EQ(d.diag.sampleLog.left(18), ModbusDiagnosis::tableBytes(284, 18));
    EXPECT_EQ(d.servo.reg(128), 1) << "torque on through the Modbus link";

    d.servo.clearRequests();
    d.diag.finishTest(true);
    EXPECT_EQ(d.events.last(), "finish_succeed");
    // The LED off (register 129), then the reset command.
    EXPECT_EQ(d.writes().mid(0, 2),
              (QList<QPair<int, int>>{{129, 0}, {d.model.modbusResetRegister / 2, 2}}));
    EXPECT_EQ(d.servo.reg(128), 0) << "torque off";
}

TEST(SelfDiagnosisModbus, AVelocityTestEndedEarlyAfterThePositionTestTurnsTheTorqueOffThenTheDrive)
{
    ModbusDiagnosis d;
    ASSERT_TRUE(d.diag.prepareTest());
    d.diag.positionTest(0, 100, 200);
    ASSERT_EQ(d.servo.reg(128), 1) << "the position test leaves the torque on";
    cancelInForwardRun(d.diag);
    d.diag.velocityTest();
    // Torque Enable (register 128) off, then Goal Velocity (from register 134) to 0.
    const QList<QPair<int, int>> writes = d.writes();
    EXPECT_EQ(writes.mid(writes.size() - 2), (QList<QPair<int, int>>{{128, 0}, {134, 0}}));
    EXPECT_EQ(d.servo.reg(128), 0);
    EXPECT_TRUE(d.logs.filter(QStringLiteral("ended early")).isEmpty()) << d.logs.join('\n').toStdString();
}

TEST(SelfDiagnosisModbus, AFinishWhoseTorqueOffOrResetTheServoRefusesFails)
{
    // The step refused: the last write of the finish to its register, which a
    // finish the servo takes shows.
    struct Case
    {
        const char *name;
        bool reset;
        int (*registerOf)(const QvxDeviceModel &);
    };
    const Case cases[] = {
        {"the torque-off refused", false, [](const QvxDeviceModel &) { return 128; }},
        {"the reset refused", true, [](const QvxDeviceModel &m) { return int(m.modbusResetRegister / 2); }},
    };
    for (const Case &c : cases) {
        qsizetype refused = -1;
        {
            ModbusDiagnosis d;
            ASSERT_TRUE(d.diag.prepareTest()) << c.name;
            d.servo.clearRequests();
            d.diag.finishTest(c.reset);
            ASSERT_EQ(d.events.last(), "finish_succeed") << c.name;
            const QList<sim::ModbusRequest> requests = d.servo.requests();
            for (qsizetype i = 0; i < requests.size(); ++i)
                if ((requests.at(i).function == 6 || requests.at(i).function == 16)
                    && requests.at(i).start == c.registerOf(d.model))
                    refused = i;
            ASSERT_GE(refused, 0) << c.name << ": the finish never wrote the register";
        }
        ModbusDiagnosis d;
        ASSERT_TRUE(d.diag.prepareTest()) << c.name;
        sim::ModbusFaults faults;
        faults.refuseRequest = static_cast<int>(refused);
        d.servo.setFaults(faults);
        d.diag.finishTest(c.reset);
        EXPECT_EQ(d.events.last(), "finish_failed") << c.name;
    }
}

TEST(SelfDiagnosisModbus, AModelWithoutAResetRegisterFinishesWithoutAReset)
{
    ModbusDiagnosis d;
    d.model.modbusResetRegister = 0;
    ASSERT_TRUE(d.diag.prepareTest());
    d.servo.clearRequests();
    d.diag.finishTest(true);
    EXPECT_EQ(d.events.last(), "finish_succeed");
    EXPECT_EQ(d.servo.reg(128), 0) << "torque off";
}

TEST(SelfDiagnosisModbus, AServoSpeakingModbusIsMovedToProtocol2First)
{
    ModbusDiagnosis d;
    d.record.deviceKind = QStringLiteral("Quorvex2");
    EXPECT_FALSE(d.diag.prepareTest()) << "no protocol 2.0 servo answers on this line";
    EXPECT_TRUE(d.diag.switchedFromModbus);
    EXPECT_EQ(d.record.protocolVersion, "2.0");
    // Protocol Type, the low byte of register 4, becomes 2.
    EXPECT_EQ(d.writes(), (QList<QPair<int, int>>{{4, 0x0402}}));
}

