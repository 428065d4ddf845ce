#pragma once
// The serial transport that the device operations use for every bus exchange,
// and the engine of the firmware update: a QvxPort that adds the update order
// record, the table of replacement images found on disk, the classification of
// a model into its bootloader dialect and the signals through which an update
// reports progress and outcome.
//
// Firmware recovery and self-calibration are worked by FirmwareRecovery
// (fw/FirmwareRecovery.h) on this transport.

#include "comm/QvxPort.h"

class QvxProtocol;

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <QDeadlineTimer>

#include <array>
#include <atomic>
#include <functional>

class QvxFirmware : public QvxPort
{
    Q_OBJECT
    friend class FirmwareRecovery;

public:
    // The order for one update. Every member has a defined value; the two
    // sentinels of -1 mean "none" (no torque item, no master device).
    struct UpdateParam
    {
        QString portName;
        int baudrate = 0; // the device's rate before and after the update
        uchar id = 0;
        QString protocolVersion; // "2.0", "1.0" or "MODBUS": the device's protocol before the update
        ushort protocolTypeAddress = 0;       // "Protocol Type" whose range leaves out Modbus; 0 none
        ushort modbusProtocolTypeAddress = 0; // "Protocol Type" whose range includes Modbus; 0 none
        QString modelName;
        QString deviceKind; // "Quorvex1", "Quorvex2", "QuorvexM" or "Controller2"
        uchar defaultBaudValue = 0; // factory value of "Baud Rate (Bus)"
        ushort baudRateAddress = 0;
        uchar latestFirmwareVersion = 0;
        QString firmwarePath; // the built-in image
        bool spareFlag = false;                       // read by no procedure
        QList<std::array<uchar, 12>> spareRecords;    // read by no procedure
        qint64 modbusResetAddress = 0;    // low 16 bits used; 0 none
        ushort modbusBootEntryAddress = 0; // 0 none
        int torqueEnableAddress = -1;      // -1: the model has no "Torque Enable"
        int masterId = -1;                 // -1: no master device
        ushort masterIdAddress = 0;        // read only with a master device
        int masterBaudAddressA = 0;        // master's rate register, written with WRITE
        int masterBaudAddressB = 0;        // master's rate register, written with a system write
        // The device as it answered before the update was asked for: the
        // update pings it again first and writes nothing to another one
        // (-1: not known, nothing is compared).
        int modelNumber = -1;
        int firmwareVersion = -1;
    };

    // With `listening`, unsolicited traffic on the port is taken in between
    // commands. The object has no Qt parent: its owner holds and deletes it.
    explicit QvxFirmware(bool listening = false);
    ~QvxFirmware() override;

    // The bootloader dialect (0 to 5) of a model name, by its prefix; 2 for a
    // name no prefix fits.
    static int classifyDevice(const QString &modelName);
    // The narrower rule of the self-calibration: 1 for the "VH", "VN", "VK"
    // and "VL" series, else 2.
    static int calibrationDeviceType(const QString &modelName);
    // Replacement images in `folder`: every entry with the suffix .ecp (in any
    // case), keyed by its name up to the first "." and then the first "_";
    // a later entry in name order replaces an earlier one with its key.
    // Entries that are no regular file (FIFOs, folders) are in the table too,
    // so that the update names them instead of taking the built-in image;
    // so are names that are not UTF-8, by the names the system has (a key
    // that is no UTF-8 also under its reading as Latin-1).
    static QMap<QString, QString> replacementImages(const QString &folder);
    // Where the replacement images are looked for, unless the owner names
    // another folder in imageFolder.
    static QString replacementFolder();
    // The replacement image of `modelName` in imageFolder as it is now (a
    // file put there while the program runs included); empty when it has none.
    QString replacementImage(const QString &modelName) const;

    // The rate every bootloader listens at: a device is brought to it before
    // its restart into the bootloader, and flashed at it.
    static constexpr int kFlashBaud = 57600;
    // The procedures' pause: after a restart (into the bootloader or back into
    // the application) before the device is spoken to, and before a second
    // attempt at a write.
    static constexpr int kStepPauseMs = 2000;
    // The reply latency an update or a recovery sets for its long waits; it
    // stays in force afterwards.
    static constexpr int kUpdateLatencyMs = 5000;
    // The shortest reply latency of a look for a device (the board probe, the
    // pings that find a servo after a failed update): a relay in front adds
    // its own time.
    static constexpr int kLookLatencyMs = 200;

    // --- bootloader steps --------------------------------------------------
    // They run on the open serial port while the calling procedure holds the
    // port (port_held), log their progress and failures on logMessage and
    // return whether the step succeeded.

    // The bootloader entry ends by this time after it started, unless the
    // caller gave another one: a device that restarted on our command shows
    // its bootloader within moments.
    static constexpr int kEntryDeadlineMs = 15000;
    // Recovery waits for a device that the user switches on by hand.
    static constexpr int kRecoveryEntryDeadlineMs = 120000;
    // The largest image the packet transfer can count in 16-bit block indexes.
    static constexpr qint64 kLargestPacketImage = 65535LL * 128;
    // The largest image sent over a bootloader console, which counts no
    // blocks: far above any real image, so that a wrong file (a disk image,
    // a device) is refused before it is read whole.
    static constexpr qint64 kLargestConsoleImage = 16LL * 1024 * 1024;

    // An image as it was read and checked before the device was told
    // anything: the bytes a transfer sends, whatever its file holds by then.
    struct Image
    {
        QString path; // where it was read from; its suffix picks the packet modes
        QByteArray bytes;
    };

    // The next entry ends `ms` from now (instead of kEntryDeadlineMs after its start).
    void armEntryDeadline(int ms);

    // Paced console write: each byte after a 10 ms pause, each confirmed
    // within 10 ms. False at the first byte not written.
    bool sendConsole(const QByteArray &data);
    // Step [0]: catches the bootloader while the device starts. True when a
    // bootloader answered; *packetBootloader tells the packet kind ('$').
    // Ends with "[E] Bootloader entry Canceled" when cancelRequested is set,
    // by Ctrl+C or by the lent token, and with "[E] Bootloader entry: time
    // ran out after N ms" when the entry deadline passes (which sets it too).
    bool enterBootloader(bool *packetBootloader);
    // Step [1]: the load command of the dialect.
    bool loadFirmware();
    // The load at the start address of the calibration program.
    bool loadAtAddress();
    // Step [2]: the image over the console, in blocks (dialect 4) or as one
    // stream with its sum byte.
    bool sendFile(const Image &image);
    // Step [3]: leaves the bootloader by starting the application, or with
    // `reset` by restarting the device.
    bool finale(bool reset);
    // Failure exits once the bootloader was entered: send the dialect-free go
    // commands, close the port, report `text` and release the port.
    void failWithGo(const QString &text);
    void failWithGoAddress(const QString &text);
    // Step [2] and [3] for the packet bootloader.
    bool sendFileViaPackets(const Image &image);
    bool restartViaProtocol(bool reset);
    // The steps after a successful entry: packets (transfer and restart) or
    // the console (load, transfer, finale). Empty when all went well, else
    // the failure text of the step that failed.
    QString transferAfterEntry(const Image &image, bool packetBootloader, bool reset);
    // The image of an update: the bootloader entry, then the transfer of the
    // kind that answered (the console's whatever answered when `consoleOnly`)
    // and the start of the application. Empty when all went well, else the
    // failure text of the step that failed.
    QString flashImage(const Image &image, bool consoleOnly);

    // The low 8 bits of the sum of the bytes.
    static quint8 sumByte(const QByteArray &bytes);

    // --- controller board ----------------------------------------------------
    // Pings ID 200 at each probe rate (57600, then 6250000) with protocol 2.0.
    // Returns the model number of the board that answered, with the rate in
    // *baudrate, or 0 (baudrate untouched) when none did. The port is closed
    // before each open and is left closed; the protocol and the engines'
    // latency are left as the caller had them.
    int probeController(const QString &portName, int *baudrate);
    // How long the probe may wait at most, in ms, with the transport's
    // present reply latency: every ping of every probe rate unanswered.
    int probeWorstCaseMs() const;
    // The probe, its outcome stored (setBoard): boardModel (0 when no board
    // answered); for a board also boardBaud, boardPort and the current
    // engine's latency raised for the relay. boardRelayBaud is forgotten; a
    // probe cut short by the lent token stores nothing else.
    void findController(const QString &portName);
    // The servos' rate behind the board found at boardBaud, as its relay
    // register holds it; 0 when the register could not be read (twice) or
    // names no rate. The port is left closed.
    int readBoardRelay(const QString &portName);
    // An update procedure, by device kind.
    using Procedure = bool (QvxFirmware::*)(const UpdateParam &, const Image &);
    // The procedure of a device kind ("Quorvex1", "Quorvex2", "QuorvexM",
    // "Controller2", compared whole and case-sensitively); null for any other.
    static Procedure procedureFor(const QString &deviceKind);
    // The update of a controller board: reboot into its bootloader at 57600,
    // transfer, then a ping at the rate it answers at: the rate the look
    // found the board in front at (boardBaud), else param.baudrate.
    bool updateController(const QvxFirmware::UpdateParam &param, const Image &image);
    // Where a board whose update failed is.
    enum class BoardState { Answers, MayBeInBootloader, InBootloader };
    // The failure exit of a board's update: `text`, and when the board is not
    // found running its firmware, where it may wait and what brings it back.
    bool failBoard(const UpdateParam &param, const QString &text, BoardState state);
    // Whether the board at param.id runs its firmware (a ping at 57600, then
    // at the rate the probe found it), or may wait in its bootloader.
    BoardState boardFound(const UpdateParam &param);
    // The update of a protocol 1.0 servo through its bootloader console.
    // A default baud value the rate table lacks fails before anything is sent.
    bool updateProtocol1(const QvxFirmware::UpdateParam &param, const Image &image);
    // The update of a protocol 2.0 servo, directly, behind a controller board
    // or behind a master device.
    bool updateProtocol2(const QvxFirmware::UpdateParam &param, const Image &image);
    // The update of a Modbus servo: commanded into its bootloader over a
    // Modbus link of its own, flashed at 57600 bit/s, reset over Modbus.
    bool updateModbus(const QvxFirmware::UpdateParam &param, const Image &image);

    // --- shared update steps (fw/UpdateSteps.cpp) ----------------------------
    // The exits, the image, the port and the writes that every procedure
    // (update, recovery, calibration) uses alike.

    // Reads the image at `path` once into *image, and checks those bytes:
    // empty when they can be sent, else a failure text naming the file and
    // the reason. The image must exist, be a file (a built-in one, or a
    // regular file: never a FIFO or a device, which could be read without
    // end), hold something, and not outgrow kLargestPacketImage when
    // `packets` (a packet bootloader may take it), kLargestConsoleImage
    // otherwise; a larger one is refused before it is read. A built-in image
    // that is missing means the model has none, and no replacement for
    // `modelName` either.
    QString readImage(const QString &path, const QString &modelName, bool packets, Image *image) const;
    // The exit of an order refused before anything was sent: `text` reported,
    // the port released and left as the caller had it; always false.
    bool refuseUpdate(const QString &text);
    // The failure exit of the procedures: the log line (when not empty), the
    // port closed, `text` reported, the port released; always false.
    bool failUpdate(const QString &logText, const QString &text);
    // The success exit: port closed, success reported, port released; true.
    bool succeedUpdate();

    int deviceType = 2; // bootloader dialect of the model being updated
    // Cancel request of the bootloader steps; set from other threads (the
    // interrupt handlers) as well as by the entry deadline.
    std::atomic<bool> cancelRequested{false};
    QString imageFolder = replacementFolder(); // looked in whenever an update or a recovery asks for its image
    // Given to every Modbus link of an update (QvxModbus::replySlackMs): 0 in
    // the program; tests give a simulated servo on a loaded machine slack.
    int modbusReplySlackMs = 0;
    QByteArray consoleBuffer; // what the bootloader console printed during the current wait

    // The update's own reopen of the port afterwards, at `baudrate` as the
    // owner had it: as open(), except that the board the update found in
    // front of the port is told to relay at the rate the update read there
    // (boardRelayBaud, which is then forgotten), or nothing when it read none.
    bool reopenAfterUpdate(const QString &portName, int baudrate);

public slots:
    // The update of one device, reported by the signals below; whichever way
    // it ends, the transport is on the protocol it was on before.
    bool firmware_update(QvxFirmware::UpdateParam param);
    bool firmware_recovery(QString port_name, QString device_name, QString file_path = QString());
    bool calibration(QString port_name, QString device_name);
    bool calibration_next();
    void calibration_cancel();

signals:
    void firmware_failed(QString error = tr("Failed"));
    void firmware_succeed();
    void firmware_progress(int progress); // per cent of the image sent
    void firmware_bootloaderEntry();
    // An update starts looking for a controller board in front of the bus,
    // which may take up to `worstCaseMs` (every probe ping unanswered).
    void firmware_boardProbe(int worstCaseMs);
    void calibration_nextFailed();
    void calibration_nextSucceed();
    void outputDebug(QString msg);

private:
    // The update behind firmware_update: the image, the board probe, the
    // procedure of the device kind.
    bool runUpdate(const UpdateParam &param);
    // The device at param.id pinged on the port opened for the update, in the
    // present protocol: empty when it is the one the update was asked for
    // (or the order names none), else the failure text. Nothing is written.
    QString deviceChanged(const UpdateParam &param);
    // With no board found, on a port at a rate a board answers at: the rate
    // the servo's own baud rate register names, read in its protocol before
    // `procedure` writes it a rate. Empty when it is the port's (or nothing
    // needs reading), else the failure text. Nothing is written.
    QString servoRateDoubt(const UpdateParam &param, Procedure procedure);

    // --- shared update steps (fw/UpdateSteps.cpp) ----------------------------
    // Whether the serial port is closed or its line gone (an adapter pulled,
    // the other end hung up): no wait on it can bring anything.
    bool portLost() const;
    // Sleeps `ms`, but ends at once when the serial port's line goes; false
    // then (a closed port only sleeps, and counts as there).
    bool pauseOnLine(int ms);
    // The port (closed first) opened at `baudrate`, stored in both engines;
    // the one open of a serial line (comm/PortLine.h), as every close of the
    // procedures is its one close.
    bool openPortAt(const QString &portName, int baudrate);
    // The rate of the link to the servo bus: the board's own rate when a
    // controller board is in front (it relays at the rate of its bus
    // register), else the servo bus rate itself.
    int linkBaud(int servoBaud) const;
    // The port opened for the servo bus at `servoBaud`: at linkBaud, with
    // both engines timing their replies by the servo bus.
    bool openServoBus(const QString &portName, int servoBaud);
    // One byte written through the current engine; true on COMM_OK.
    bool writeByte(uchar id, ushort address, uchar value);
    // The same, tried once more after `firstFailure` is logged and a pause.
    bool writeByteRetried(uchar id, ushort address, uchar value, const QString &firstFailure);
    // A servo's rate write, from `fromRate` to `toRate`, on a port that
    // reaches the servo directly (`direct`), spoken in `protocol`. A write
    // whose reply was lost or damaged may have been carried out, and a servo
    // that took it no longer hears its old rate: it is looked for at the new
    // one first (the port is left there when it answers), and written again
    // at the old one only when it does not. With a board or master in front,
    // or no change of rate, simply writeByteRetried.
    bool writeRateRetried(const QString &portName, uchar id, ushort address, uchar value, int fromRate, int toRate,
                          bool direct, const QString &protocol, const QString &firstFailure);
    // A step whose reply was lost may have been carried out or not: when
    // `step` fails, `firstFailure` is logged and, after a pause, it is tried
    // once more (not when the line went away meanwhile). Its last outcome.
    bool triedTwice(const std::function<bool()> &step, const QString &firstFailure);
    // Torque off (see torqueOff) and a ping of `id`, each tried twice; the
    // first failure is logged as "<tag>: torque off unanswered" or "<tag>:
    // ping unanswered".
    bool torqueOffRetried(QvxComm &link, const UpdateParam &param, const QString &tag);
    bool pingRetried(uchar id, const QString &tag);
    // One byte read through the current engine into *value, tried once more
    // when the first reply was lost or damaged; true on COMM_OK without a
    // device error.
    bool readByteRetried(uchar id, ushort address, uchar *value);
    // The controller board's register of the servo bus rate: 9 for the
    // models 218 and 220, 12 for the others.
    ushort boardBaudRegister() const;
    // Turns the servo's torque off over `link` (the engine, or a Modbus
    // link), when the model has a "Torque Enable" item; true when it has
    // none or the write was answered.
    bool torqueOff(QvxComm &link, const UpdateParam &param);
    // What sets the two servo procedures apart in the steps they share.
    struct ServoWay
    {
        QString tag;                        // "Update[1]" or "Update[2]": how their log lines start
        bool overBoard = false;             // the servo bus reached through a controller board in front
        int (QvxProtocol::*restart)(uchar) = nullptr; // the restart into the bootloader
        QString restartName;                // "digital reset" or "reboot", for its log line
        bool consoleOnly = false;           // whatever bootloader answers is spoken to as a console
        int (QvxProtocol::*reset)(uchar) = nullptr;   // the closing reset after the transfer
        QString resetName;                  // "digital reset" or "factory reset", for its log line
        QString checkFailure;               // the failure text of the check after the transfer
        // The closing reset restarts the servo: one whose reply was lost may
        // have been carried out, which the next steps find out.
        bool resetRestarts = false;
        QString protocol;                   // what the servo speaks before and after: "1.0", "2.0" or "MODBUS"
        ushort protocolTypeAddress = 0;     // a servo of another protocol than 2.0 is set back to it by
        uchar protocolTypeValue = 0;        // this value at this address, written in 2.0 (0: no such write)
        bool registerCodes1 = false;        // its rate register takes protocol 1.0's codes, else 2.0's
        // What its rate register held as the update found it, which every
        // rate put back writes (-1: not read; the code of param.baudrate).
        int homeRateValue = -1;
        int restartRate = kFlashBaud;       // the rate it runs at after a restart (1.0: its factory rate)
    };
    // Where a servo update has taken the servo, and the devices in front of
    // it, so far: kept as it goes, for the way back after a failure.
    struct ServoTrail
    {
        QList<int> rates;              // where its application may answer, most likely first
        bool protocolTouched = false;  // a servo of another protocol was told to speak 2.0
        bool boardTouched = false;     // the relay rate of the board in front was written
        QList<int> relayRates;         // where the board's relay may be, most likely first
        bool masterTouched = false;    // the master's rate registers were written
        bool restarted = false;        // restarted into its bootloader, which nothing caught
        bool inBootloader = false;     // its bootloader answered the entry and was not left
        // The servo may answer at `rate` now, before anywhere else.
        void mayBeAt(int rate)
        {
            rates.removeAll(rate);
            rates.prepend(rate);
        }
        // It answered there: it is nowhere else.
        void isAt(int rate) { rates = {rate}; }
        // The same for the relay of the board in front.
        void relayMayBeAt(int rate)
        {
            relayRates.removeAll(rate);
            relayRates.prepend(rate);
        }
        void relayIsAt(int rate) { relayRates = {rate}; }
        // The relay's rate when it is known (0: not known).
        int relay() const { return relayRates.size() == 1 ? relayRates.first() : 0; }
    };
    // A reply that did not come (or came damaged) to a request that left:
    // the device may have carried it out.
    static bool mayHaveActed(int result);
    // The servo into its bootloader and through it: the port reopened at
    // kFlashBaud, the servo restarted, the image flashed. A failing reopen or
    // restart ends the update with "QUORVEX Reboot Failed" and its log line
    // ("<tag>: open fail", "<tag>: <restartName> fail"), a failing flash with
    // its own text; false then. A restart whose reply was lost or damaged
    // may have been carried out: it is logged ("<tag>: <restartName>
    // unanswered") and the bootloader looked for all the same. So may the
    // bootloader's start of the whole image whose confirmation did not come
    // ("<tag>: bootloader restart unanswered"): where the new firmware
    // answers (newFirmwareAnswers), the flash counts as done.
    bool restartAndFlash(const UpdateParam &param, const Image &image, const ServoWay &way, ServoTrail &trail);
    // After a whole image whose start was not confirmed: whether the servo's
    // application answers (two pings with the latency of a look) where a
    // restart brings it, at way.restartRate, after the pause of a restart.
    // An answer with the version it had before the update
    // (param.firmwareVersion, when known) is no new firmware.
    bool newFirmwareAnswers(const UpdateParam &param, const ServoWay &way, ServoTrail &trail);
    // The servo checked at its own rate after the transfer: the port reopened
    // at param.baudrate, a ping, the line "<tag>: OK!!!" and the closing
    // reset. The ping, and a reset that does not restart the servo, are tried
    // twice. A failing step ends the update with the way's check failure, the
    // reopen and the reset with their log lines; false then. A reset that
    // restarts the servo and whose reply was lost is logged ("<tag>:
    // <resetName> unanswered") and sets *resetInDoubt.
    bool reopenPingReset(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, bool *resetInDoubt);
    // The failure exit of the servo procedures: the log line (when not
    // empty), the way back, then failUpdate with `text`, followed by where
    // the servo may answer when it could not be set back. Always false.
    bool failBack(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, const QString &logText,
                  const QString &text);
    // The way back after a failure: the servo's application looked for by
    // pings (with the short latency of a look, each asked twice) at each rate
    // of the trail and its own, in 2.0 (or its own protocol at its own rate),
    // through a board in front with the relay set to that rate; where it
    // answers, its rate written back (and looked for there), then the
    // master's and the board's relay, then at its own rate its protocol type,
    // and a ping in its own protocol at its own rate to confirm. Nothing is
    // written to a servo that answered no ping: it may wait in its
    // bootloader. A board in front relays at the servo's rate afterwards
    // wherever the servo is, so that the other servos answer there. Empty
    // when the servo answers at its rate and protocol again, else where it
    // and the relay may answer.
    QString wayBack(const UpdateParam &param, const ServoWay &way, ServoTrail &trail);
    // The servo found at `foundAt`, speaking `protocol`, given its own rate
    // back: written, then looked for at its rate (through a board, with the
    // relay there), twice at most. Whether it answers there.
    bool putBackRate(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, int foundAt,
                     const QString &protocol);
    // The servo bus opened at `rate` for the way back: through a board in
    // front, its relay set to that rate first (setRelay). False when the
    // port did not open or the relay is not at that rate.
    bool reachServoAt(const UpdateParam &param, const ServoWay &way, ServoTrail &trail, int rate);
    // The board's relay set to `rate` on the port open at the board's rate:
    // the write asked once more when its reply was lost or damaged, and when
    // neither came, the register read back. Whether it relays at `rate`.
    bool setRelay(const ServoWay &way, ServoTrail &trail, int rate);
    // A ping of `id` in `protocol` with the short latency of a look.
    bool answersLook(uchar id, const QString &protocol);
    // The same, asked once more when no answer came.
    bool answersLookTwice(uchar id, const QString &protocol);
    // For its lifetime the engines wait for a reply only the latency of a look.
    class LookWindow
    {
    public:
        explicit LookWindow(QvxFirmware &firmware);
        ~LookWindow();
        LookWindow(const LookWindow &) = delete;
        LookWindow &operator=(const LookWindow &) = delete;

    private:
        QvxFirmware &firmware_;
        int latency_;
    };
    // The master's rate registers set back to param.baudrate where it answers.
    bool putBackMaster(const UpdateParam &param, const ServoWay &way, ServoTrail &trail);
    // Where the servo may answer, said when the way back could not reach it;
    // with a board in front, also where its relay is (the rate its other
    // servos answer at).
    QString whereItMayBe(const UpdateParam &param, const ServoWay &way, const ServoTrail &trail) const;
    // Where a master whose rate could not be set back may answer.
    QString masterMayBe(const UpdateParam &param) const;
    // The latency of the pings of a look: the probe's, or the transport's own
    // before the update when that is longer.
    int lookLatencyMs = kLookLatencyMs;
    // Whether the image holds something to send; an empty one is logged and
    // never sent.
    bool sendable(const Image &image);

    // --- the steps' own helpers ----------------------------------------------
    // A one-byte write over a Modbus link of its own with the serial port
    // closed, which is reopened after a good write. The failure text when a
    // port did not open (empty otherwise); *written tells the write's outcome.
    QString modbusWrite(const UpdateParam &param, ushort address, uchar value, bool *written);
    // Whether the servo answers a ping over a Modbus link of its own at its
    // rate; the serial port is left closed.
    bool modbusAnswers(const UpdateParam &param);
    // Writes the bytes in one call; true once the port has nothing left to
    // write within `waitMs` (nothing to write counts as written).
    bool writeConsoleBytes(const QByteArray &bytes, int waitMs);
    // Whether bytes are there to read: those already held, or new ones
    // within `waitMs`.
    bool waitForData(int waitMs);
    // The console wait: up to `cycles` of a pause and a read wait, until the
    // text holds one of `words` (upper-cased text, or the bytes themselves when
    // `raw`). Returns the index of the word found, or -1.
    int waitForConsoleText(const QList<QByteArray> &words, int cycles = 10, int pauseMs = 250, int readMs = 50,
                           bool raw = false, bool clearFirst = true);
    QString bufferText() const;
    QString upperBufferText() const;
    // The outcome lines of a wait: the text, then the buffer (simplified).
    void reportWait(const QString &text, const QString &prefix);
    // Sends `data`; on failure logs `failure` and gives false.
    bool sendOrLog(const QByteArray &data, const QString &failure);
    bool entryCancelled();
    void cancelEntry(bool clearPort);
    // The entry's end on a port that is gone, with its log line.
    bool entryLost();
    // Sends a carriage return and reads chunks until one holds a prompt.
    bool confirmPrompt(const char *prompts);
    bool enterServoBootloader(bool *packetBootloader);
    // After a missed load wait: whether the answer was "ERROR" (then logged).
    bool loadRefused();
    // The closing lines of a load and its result.
    bool loadOutcome(bool ready);
    bool enterBoardBootloader();
    bool blockTransfer(const QByteArray &image);
    bool streamTransfer(QByteArray image);
    bool finaleServo(bool reset);
    void failWith(const QList<QByteArray> &commands, const QString &text);

    QDeadlineTimer armedEntryDeadline{QDeadlineTimer::Forever};
    int armedEntryDeadlineMs = 0;
    bool entryDeadlineArmed = false;
    QDeadlineTimer entryDeadline;
    int entryDeadlineMs = 0; // how long the running entry was given
    bool entryTimedOut = false; // its deadline ended it, not a cancel
};

Q_DECLARE_METATYPE(QvxFirmware::UpdateParam)
