#include "fw/QvxFirmware.h"

#include "fw/TokenSetAside.h"

#include "comm/CommResult.h"
#include "comm/QvxProtocol.h"

#include "device/BaseConstants.h"
#include "device/DeviceConstants.h"
#include "device/ProtocolConstants.h"

#include "platform/FileName.h"
#include "platform/Folder.h"

#include <algorithm>

namespace {

struct DialectRow
{
    QStringList prefixes; // tested in this order
    int deviceType;
};

// Servo series and family prefixes, the single servo model "QN-100" and the
// controller board "Tarlin". No prefix of one row begins a prefix of another,
// so a name fits at most one row.
const QList<DialectRow> &dialectRows()
{
    static const QList<DialectRow> rows{
        {{"VB", "VC", "VF", "VG"}, 0},
        {{"VH", "VP-", "VK", "VL", "QBL-", "QBK-", "QCL-", "QCK-", "QAL-", "QAK-"}, 1},
        {{"QN-100"}, 4},
        {{"QELR-", "QEKR-", "QDLR-", "QDKR-", "QGLS-", "QGKS-", "QFLS-", "QFKS-", "Quorvex", "QJA-"}, 3},
        {{"Tarlin"}, 5},
    };
    return rows;
}

constexpr int kGenericDialect = 2;

bool startsWithAny(const QString &name, const QStringList &prefixes)
{
    for (const QString &prefix : prefixes) {
        if (name.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

} // namespace

QvxFirmware::QvxFirmware(bool listening)
    : QvxPort(listening, nullptr)
{
    qRegisterMetaType<QvxFirmware::UpdateParam>(); // firmware_update is reachable through the meta-object
}

QvxFirmware::~QvxFirmware() = default;

int QvxFirmware::classifyDevice(const QString &modelName)
{
    for (const DialectRow &row : dialectRows()) {
        if (startsWithAny(modelName, row.prefixes))
            return row.deviceType;
    }
    return kGenericDialect;
}

int QvxFirmware::calibrationDeviceType(const QString &modelName)
{
    return startsWithAny(modelName, {"VH", "VN", "VK", "VL"}) ? 1 : kGenericDialect;
}

QString QvxFirmware::replacementFolder()
{
    return kDataDirectory + QStringLiteral("/externalBIN");
}

QString QvxFirmware::replacementImage(const QString &modelName) const
{
    return replacementImages(imageFolder).value(modelName);
}

QMap<QString, QString> QvxFirmware::replacementImages(const QString &folder)
{
    QMap<QString, QString> images;
    if (folder.isEmpty())
        return images; // no folder named: not the working folder
    // Every entry with the suffix counts, whatever it is: a FIFO or a folder
    // under such a name is then refused by name as no regular file when its
    // image is read, never passed over for the built-in image unsaid. So does
    // every name, whatever its bytes: one that is not UTF-8 (a file copied
    // from another system) is listed as the system has it.
    QStringList names;
    QString error;
    if (!platform::folderEntries(folder, names, error))
        return images;
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        if (name.startsWith(QLatin1Char('.')))
            continue; // hidden
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0 || name.mid(dot + 1).toUpper() != QStringLiteral("ECP"))
            continue;
        const QString baseName = name.left(name.indexOf(QLatin1Char('.'))); // up to the first "."
        const QString key = baseName.left(baseName.indexOf(QLatin1Char('_')));
        const QString path = folder + QLatin1Char('/') + name;
        images.insert(key, path);
        // A name written in Latin-1 is no UTF-8: its key, read as Latin-1,
        // is the model's name all the same ("Mod\xE8le" for "Modèle").
        const QByteArray bytes = platform::encodeFileName(key);
        if (!bytes.isValidUtf8())
            images.insert(QString::fromLatin1(bytes), path);
    }
    return images;
}

QvxFirmware::Procedure QvxFirmware::procedureFor(const QString &deviceKind)
{
    if (deviceKind == kDeviceTypeProtocol1)
        return &QvxFirmware::updateProtocol1;
    if (deviceKind == kDeviceTypeProtocol2)
        return &QvxFirmware::updateProtocol2;
    if (deviceKind == kDeviceTypeModbus)
        return &QvxFirmware::updateModbus;
    if (deviceKind == kDeviceTypeController)
        return &QvxFirmware::updateController;
    return nullptr;
}

bool QvxFirmware::firmware_update(QvxFirmware::UpdateParam param)
{
    // The procedures switch protocols as the device needs them; afterwards
    // the caller speaks its own again, whichever way the update ended.
    const QString protocol = version();
    const bool done = runUpdate(param);
    setProtocolVersion(protocol);
    return done;
}

bool QvxFirmware::runUpdate(const UpdateParam &param)
{
    cancelRequested = false;
    port_held = true;
    const QString external = replacementImage(param.modelName);
    const QString imagePath = external.isEmpty() ? param.firmwarePath : external;
    const Procedure procedure = procedureFor(param.deviceKind);
    // Read and checked once, before the device is told anything: a bad image
    // found after the restart would leave the device in its bootloader, and
    // what is sent is what was checked, whatever becomes of the file. Only a
    // protocol 1.0 servo is always flashed over the console, which counts no
    // blocks.
    Image image;
    if (procedure) {
        const QString problem =
            readImage(imagePath, param.modelName, procedure != &QvxFirmware::updateProtocol1, &image);
        if (!problem.isEmpty())
            return refuseUpdate(problem);
    }
    deviceType = classifyDevice(param.modelName);
    emit firmware_boardProbe(probeWorstCaseMs());
    const int boardModelBefore = boardModel;
    const int boardBaudBefore = boardBaud;
    const QString boardPortBefore = boardPort;
    findController(param.portName);
    // Until its first write to the device the update can be cancelled (the
    // lent token: Ctrl+C in the console); so far ID 200 was only pinged.
    if (line().isCancelled())
        return failUpdate({}, tr("Canceled"));
    if (procedure && boardModel != 0) {
        // Only these procedures take the board's relay along with the servo's
        // rate; any other would leave the servo where the relay cannot reach it.
        if (procedure != &QvxFirmware::updateProtocol2 && procedure != &QvxFirmware::updateController) {
            const QString servo = procedure == &QvxFirmware::updateProtocol1 ? tr("protocol 1.0") : tr("Modbus");
            return failUpdate({}, tr("Controller Board In Front (a %1 servo cannot be updated through the board at "
                                     "ID %2: nothing was written; connect the servo to the port directly)")
                                      .arg(servo)
                                      .arg(kBoardId));
        }
        boardRelayBaud = readBoardRelay(param.portName);
        // Cancelled, the update writes nothing, its reopen of the port neither.
        if (line().isCancelled()) {
            boardRelayBaud = 0;
            return failUpdate({}, tr("Canceled"));
        }
        // Behind a board the servos run at the rate its relay register names,
        // which every rate put back must be: a guess would cut off the servos
        // that are not updated. Without it nothing is written, and the port is
        // opened afterwards as it was before.
        if (boardRelayBaud == 0) {
            setBoard(boardPortBefore, boardModelBefore, boardBaudBefore);
            return failUpdate({}, tr("Controller Board Read Failed (the servo bus rate of the board at ID %1 "
                                     "could not be read: nothing was written)")
                                      .arg(kBoardId));
        }
    }
    // The looks for a device need no long wait, but the one the pings of
    // the board probe had at least.
    lookLatencyMs = qMax(kLookLatencyMs, extraLatency);
    // The port may name another device by now than the one the update was
    // asked for (an adapter swapped while the question waited).
    if (const QString changed = deviceChanged(param); !changed.isEmpty())
        return failUpdate({}, changed);
    if (const QString doubt = servoRateDoubt(param, procedure); !doubt.isEmpty())
        return failUpdate({}, doubt);
    setTimeout(kUpdateLatencyMs); // the long waits of an update; it stays in force afterwards
    if (!procedure)
        return failUpdate({}, tr("Device Type is Unknown"));
    // From its first write it runs to its end, so that the device always
    // gets its rate and protocol back: the token is taken off meanwhile.
    const TokenSetAside uncancelled(*this);
    return (this->*procedure)(param, image);
}

bool QvxFirmware::reopenAfterUpdate(const QString &portName, int baudrate)
{
    // Through the board the update found there its relay goes back to the
    // rate the update read; one whose relay was not read is told nothing.
    const int relayBaud = boardRelayBaud;
    boardRelayBaud = 0;
    return openTellingBoard(portName, baudrate, relayBaud);
}

QString QvxFirmware::deviceChanged(const UpdateParam &param)
{
    if (param.modelNumber < 0)
        return {};
    if (!openServoBus(param.portName, param.baudrate))
        return tr("Port Open Failed");
    // In the protocol the caller found it in, as it found it.
    ushort model = 0;
    uchar firmware = 0;
    uchar error = 0;
    int result = COMM_OK;
    {
        // As long as the update's own looks, whatever the console's window.
        const LookWindow look(*this);
        result = qvx_protocol->ping(param.id, &model, &firmware, &error);
    }
    if (result == COMM_CANCELLED)
        return tr("Canceled");
    if (result != COMM_OK)
        return tr("Device Not Found (ID %1 does not answer: nothing was written)").arg(param.id);
    if (model == param.modelNumber && firmware == param.firmwareVersion)
        return {};
    return tr("Device Changed (ID %1 answers as model %2 with firmware %3, not as model %4 with firmware %5: nothing "
              "was written)")
        .arg(param.id)
        .arg(model)
        .arg(firmware)
        .arg(param.modelNumber)
        .arg(param.firmwareVersion);
}

QString QvxFirmware::servoRateDoubt(const UpdateParam &param, Procedure procedure)
{
    // A board answers at a probe rate only: on a port at any other none can
    // stand in front unseen, and one found is asked for its relay instead.
    if (boardModel != 0 || !kControllerProbeBaudRates.contains(param.baudrate))
        return {};
    const bool protocol1 = procedure == &QvxFirmware::updateProtocol1;
    const bool protocol2 = procedure == &QvxFirmware::updateProtocol2 && param.protocolVersion != kProtocolVersion1
                           && param.protocolVersion != kModbusProtocolName;
    if (!protocol1 && !protocol2)
        return {}; // writes no rate to the servo over this port
    if (!openServoBus(param.portName, param.baudrate))
        return tr("Port Open Failed");
    setProtocolVersion(protocol1 ? kProtocolVersion1 : kProtocolVersion2);
    uchar value = 0;
    bool read = false;
    {
        const LookWindow look(*this);
        read = readByteRetried(param.id, param.baudRateAddress, &value);
    }
    if (line().isCancelled())
        return tr("Canceled");
    const QMap<quint8, int> &rates = protocol1 ? kBaudRateByRegister1 : kBaudRateByRegister2;
    const int rate = read ? rates.value(value, 0) : 0;
    if (rate == param.baudrate)
        return {};
    // Its answers came through something that relays at another rate (a
    // board whose answers to the probe were lost): a rate written to it
    // would take it where the port cannot follow.
    if (rate != 0) {
        return tr("Servo Rate Mismatch (ID %1 runs at %2 bit/s, the port at %3 bit/s: a controller board that did "
                  "not answer may stand in front of it; nothing was written)")
            .arg(param.id)
            .arg(rate)
            .arg(param.baudrate);
    }
    return tr("Servo Rate Read Failed (the baud rate of ID %1 could not be read, so what stands in front of it "
              "cannot be told: nothing was written)")
        .arg(param.id);
}
