// The bootloader's text console: the paced write and the console wait, the
// entry (servos and controller board), the load commands, the image transfer
// in blocks or as a stream, the finale of every dialect and the failure exits.
#include "fw/QvxFirmware.h"

#include "comm/PortLine.h"
#include "comm/WriteFlush.h"

#include <QThread>

#include <chrono>
#include <thread>

namespace {

// enterServoBootloader counts these down over all data-less waits since the last refresh, not per
// '#', and a wait that brings data does not reset the count.
constexpr int kEntryRefreshCycles = 81; // data-less read waits before the line is refreshed
constexpr int kEntryStepMs = 5;
// A block of blockTransfer carries up to this many image bytes plus one sum byte; a piece of
// streamTransfer carries exactly this many, except the last.
constexpr int kPieceSize = 128;
constexpr int kPieceWriteMs = 100;

// True when any character of the NUL-ended set occurs in bytes; an empty set gives false.
bool holdsAny(const QByteArray &bytes, const char *characters)
{
    for (const char *c = characters; *c; ++c) {
        if (bytes.contains(*c))
            return true;
    }
    return false;
}

// Any of these marks a text console; the packet bootloader shows '$' instead.
const char *const kConsolePrompts = "*^-";
const char *const kPacketPrompt = "$";

} // namespace

// Keeps the low 8 bits of the byte sum: 0x80 + 0x90 = 0x110 gives 0x10.
quint8 QvxFirmware::sumByte(const QByteArray &bytes)
{
    unsigned sum = 0;
    for (const char b : bytes)
        sum += static_cast<quint8>(b);
    return static_cast<quint8>(sum & 0xFF);
}

// Serves only the next enterBootloader, which takes it in place of kEntryDeadlineMs and then
// disarms it; the timer starts now, so the time until entry begins already counts against it.
void QvxFirmware::armEntryDeadline(int ms)
{
    armedEntryDeadline = QDeadlineTimer(ms);
    armedEntryDeadlineMs = ms;
    entryDeadlineArmed = true;
}

// --- primitives ---------------------------------------------------------------------

bool QvxFirmware::writeConsoleBytes(const QByteArray &bytes, int waitMs)
{
    // An empty write skips the port, and a short write counts as failure.
    if (!bytes.isEmpty() && serial_port->write(bytes) != bytes.size())
        return false; // a closed or failing port took nothing (or not all)
    // Straight to the driver, without first asking whether it takes them; a
    // wait only for what it did not take. Judged by what is left to write: a
    // write of nothing has nothing to wait for.
    serial_port->flush();
    // The result is whether flushWrites got the rest out within waitMs.
    return flushWrites(*serial_port, waitMs);
}

bool QvxFirmware::waitForData(int waitMs)
{
    // A serial port takes in bytes while it waits for anything (a paced write,
    // say): those are already here and must not be waited for. What the line
    // brought since is taken in with them, or an answer that came after an
    // echo would wait for the next cycle.
    if (serial_port->bytesAvailable() > 0) {
        // The zero wait only takes in what the line brought meanwhile; data already waited here,
        // so the answer is true however the call ends.
        serial_port->waitForReadyRead(0);
        return true;
    }
    // The outcome is judged by what is available afterwards, not by what the wait returns.
    serial_port->waitForReadyRead(waitMs);
    return serial_port->bytesAvailable() > 0;
}

// One byte at a time, each after a 10 ms sleep and with a 10 ms write wait, so "LOAD" takes at
// least 40 ms; the first failed byte stops it with the earlier ones already sent, and empty data
// gives true.
bool QvxFirmware::sendConsole(const QByteArray &data)
{
    for (const char byte : data) {
        QThread::msleep(10);
        if (!writeConsoleBytes(QByteArray(1, byte), 10))
            return false;
    }
    return true;
}

bool QvxFirmware::sendOrLog(const QByteArray &data, const QString &failure)
{
    if (sendConsole(data))
        return true;
    emit logMessage(failure);
    return false;
}

QString QvxFirmware::bufferText() const
{
    return QString::fromUtf8(consoleBuffer);
}

QString QvxFirmware::upperBufferText() const
{
    return bufferText().toUpper();
}

// Returns the index of the first word in list order found in the buffer, or -1 when the cycles run
// out or a pause fails. Reads add to the buffer, so a word split across two reads is still found;
// a cycle without data checks nothing. Unless raw, the upper-cased buffer is searched, so words
// must be given in upper case to match at all.
int QvxFirmware::waitForConsoleText(const QList<QByteArray> &words, int cycles, int pauseMs, int readMs, bool raw,
                                    bool clearFirst)
{
    if (clearFirst)
        consoleBuffer.clear();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (!pauseOnLine(pauseMs))
            return -1; // nothing more can come
        if (!waitForData(readMs))
            continue;
        consoleBuffer += serial_port->readAll();
        const QString upper = upperBufferText();
        for (int i = 0; i < words.size(); ++i) {
            if (raw ? consoleBuffer.contains(words.at(i)) : upper.contains(QString::fromLatin1(words.at(i))))
                return i;
        }
    }
    return -1;
}

void QvxFirmware::reportWait(const QString &text, const QString &prefix)
{
    // Whitespace runs collapse to single spaces before the buffer text is logged under the prefix.
    consoleBuffer = consoleBuffer.simplified();
    emit logMessage(text);
    emit logMessage(prefix + bufferText());
}

// --- step [0]: entry ----------------------------------------------------------------

bool QvxFirmware::entryCancelled()
{
    // The deadline and a cancelled command end the entry like Ctrl+C; the
    // log tells a deadline apart.
    if (!cancelRequested.load() && line().isCancelled())
        cancelRequested.store(true);
    // Checked only while not cancelled otherwise, so entryTimedOut marks a deadline reached before
    // any other cancel.
    if (!cancelRequested.load() && entryDeadline.hasExpired()) {
        entryTimedOut = true;
        cancelRequested.store(true);
    }
    return cancelRequested.load();
}

bool QvxFirmware::entryLost()
{
    emit logMessage(QStringLiteral("[E] Bootloader entry: port lost"));
    emit logMessage(QStringLiteral("[E] ") + bufferText());
    return false;
}

void QvxFirmware::cancelEntry(bool clearPort)
{
    emit logMessage(entryTimedOut ? QStringLiteral("[E] Bootloader entry: time ran out after %1 ms").arg(entryDeadlineMs)
                                  : QStringLiteral("[E] Bootloader entry Canceled"));
    emit logMessage(QStringLiteral("[E] ") + bufferText());
    // The prompt loop of the servo entry clears its port on a cancel; the board entry leaves it.
    if (clearPort) {
        // The port is closed next: what was received goes, what was written
        // stays for the line (on a pseudo-terminal a clear of the output
        // throws away what the other end has not read).
        consoleBuffer.clear();
        serial_port->clear(QSerialPort::Input);
    }
}

// Sends a carriage return and reads until a single new chunk, not the whole buffer, holds one of
// the prompts: a prompt seen earlier must come again in the answer. A failed send, a data-less
// wait or a cancel gives false.
bool QvxFirmware::confirmPrompt(const char *prompts)
{
    if (!sendConsole(QByteArrayLiteral("\r")))
        return false;
    pauseOnLine(kEntryStepMs);
    while (!entryCancelled()) {
        if (!waitForData(kEntryStepMs))
            return false;
        const QByteArray chunk = serial_port->readAll().simplified();
        consoleBuffer += chunk;
        if (holdsAny(chunk, prompts))
            return true;
    }
    return false;
}

bool QvxFirmware::enterBootloader(bool *packetBootloader)
{
    if (packetBootloader)
        *packetBootloader = false;
    if (!serial_port->isOpen())
        return false;
    // The armed deadline is taken once and disarmed, so the call after falls back to
    // kEntryDeadlineMs.
    entryDeadline = entryDeadlineArmed ? armedEntryDeadline : QDeadlineTimer(kEntryDeadlineMs);
    entryDeadlineMs = entryDeadlineArmed ? armedEntryDeadlineMs : kEntryDeadlineMs;
    entryDeadlineArmed = false;
    entryTimedOut = false;
    // Type 5 takes the board's entry; any other type takes the servo entry, which alone can report
    // a packet bootloader.
    const bool entered = deviceType == 5 ? enterBoardBootloader() : enterServoBootloader(packetBootloader);
    if (entered) {
        // The device restarted into its bootloader: no answer it owed from
        // before can still come, so none of its next answers is in doubt.
        line().forgetUnanswered();
    }
    return entered;
}

// Rounds of '#', each followed by reads until one brings nothing; the loop only leaves through a
// cancel, a lost port or a confirmed prompt.
bool QvxFirmware::enterServoBootloader(bool *packetBootloader)
{
    consoleBuffer.clear();
    int counter = kEntryRefreshCycles;
    for (;;) {
        if (entryCancelled()) {
            cancelEntry(true);
            return false;
        }
        if (portLost())
            return entryLost();
        // A failed write skips the reads, but the next round still checks for a cancel and a lost
        // port first.
        if (!writeConsoleBytes(QByteArrayLiteral("#"), kEntryStepMs)) {
            pauseOnLine(kEntryStepMs); // a failing port does not make this a busy loop
            continue;
        }
        pauseOnLine(kEntryStepMs);
        // The read waits: data-less ones count down; chunks are judged.
        while (!entryCancelled()) {
            if (!waitForData(kEntryStepMs)) {
                // Back to the outer loop, which writes another '#'.
                if (--counter > 0)
                    break;
                // After kEntryRefreshCycles data-less waits: everything received so far and
                // whatever the port holds both ways is dropped, a carriage return goes out and the
                // count starts over.
                consoleBuffer.clear();
                serial_port->clear(QSerialPort::AllDirections);
                sendConsole(QByteArrayLiteral("\r"));
                counter = kEntryRefreshCycles;
                break;
            }
            QByteArray chunk = serial_port->readAll();
            // NUL bytes are removed before whitespace is simplified, so they never reach the
            // buffer.
            chunk.replace('\0', QByteArray());
            // An echoed '#' is answered with a carriage return.
            if (chunk.contains('#'))
                sendConsole(QByteArrayLiteral("\r"));
            consoleBuffer += chunk.simplified();
            // More data may follow before a prompt: read again without another '#'.
            if (consoleBuffer.isEmpty())
                continue;
            // When both kinds appear, the console prompts win.
            const bool console = holdsAny(consoleBuffer, kConsolePrompts);
            if (!console && !consoleBuffer.contains('$'))
                continue;
            // An unconfirmed prompt sends the loop back to reading; a cancel during the
            // confirmation ends the inner loop through its condition, and the outer loop then
            // cancels.
            if (!confirmPrompt(console ? kConsolePrompts : kPacketPrompt))
                continue;
            emit logMessage(QStringLiteral("[0] Bootloader entry OK !!!"));
            emit logMessage(QStringLiteral("[0] ") + bufferText());
            if (console)
                emit outputDebug(bufferText());
            consoleBuffer.clear();
            serial_port->clear(QSerialPort::AllDirections);
            if (packetBootloader)
                *packetBootloader = !console;
            return true;
        }
    }
}

// Carriage returns until a console prompt is confirmed, then 'V', which must bring SYSTEM O.K.
// before the entry counts.
bool QvxFirmware::enterBoardBootloader()
{
    consoleBuffer.clear();
    bool entered = false;
    while (!entered) {
        if (entryCancelled()) {
            cancelEntry(false);
            return false;
        }
        if (portLost())
            return entryLost();
        if (!sendConsole(QByteArrayLiteral("\r")))
            continue;
        pauseOnLine(kEntryStepMs);
        // The reads end at the first wait that brings nothing; the next round sends another
        // carriage return.
        while (!entered && !entryCancelled() && waitForData(kEntryStepMs)) {
            consoleBuffer += serial_port->readAll().simplified();
            if (holdsAny(consoleBuffer, kConsolePrompts) && confirmPrompt(kConsolePrompts)) {
                emit logMessage(QStringLiteral("[0] Bootloader entry OK !!!"));
                emit logMessage(QStringLiteral("[0] ") + bufferText());
                entered = true;
            }
        }
    }
    if (!sendOrLog(QByteArrayLiteral("V"), QStringLiteral("[0] Bootloader: send 'V' fail")))
        return false;
    // Matched against the upper-cased buffer, with the default cycles of waitForConsoleText.
    if (waitForConsoleText({QByteArrayLiteral("SYSTEM O.K.")}) < 0) {
        reportWait(QStringLiteral("[E] SYSTEM NOT Ready"), QStringLiteral("[E] "));
        return false;
    }
    reportWait(QStringLiteral("[0] SYSTEM OK !!!"), QStringLiteral("[0] "));
    emit outputDebug(bufferText());
    return true;
}

// --- step [1]: load -----------------------------------------------------------------

namespace {
const QString kSendCrFail = QStringLiteral("[E] Load: send '\r' fail");
const QString kSendLFail = QStringLiteral("[E] Load: send 'L' fail");
const QString kSendLoadFail = QStringLiteral("[E] Load: send 'LOAD' fail");
} // namespace

// A refusal is an ERROR anywhere in the upper-cased buffer; only then is it logged, and the caller
// stops without loadOutcome.
bool QvxFirmware::loadRefused()
{
    consoleBuffer = consoleBuffer.simplified();
    if (!upperBufferText().contains(QStringLiteral("ERROR")))
        return false;
    reportWait(QStringLiteral("[E] L command return ERROR"), QStringLiteral("[E] "));
    return true;
}

bool QvxFirmware::loadOutcome(bool ready)
{
    if (ready)
        reportWait(QStringLiteral("[1] LOAD Ready OK !!!"), QStringLiteral("[1] "));
    else
        reportWait(QStringLiteral("[E] L command NOT Ready"), QStringLiteral("[E] "));
    return ready;
}

bool QvxFirmware::loadFirmware()
{
    if (!serial_port->isOpen())
        return false;
    const auto ready = [this] { return waitForConsoleText({QByteArrayLiteral("READY")}) >= 0; };
    // Per dialect: 0 and 5 send "L" (only 0 checks for a refusal), 4 waits for its "L" to show, 1
    // wraps "L" in carriage returns, and any other value tries "LOAD" and then "L".
    switch (deviceType) {
    case 0:
    case 5: {
        if (!sendOrLog("L", kSendLFail))
            return false;
        const bool ok = ready();
        if (!ok && deviceType == 0 && loadRefused())
            return false;
        return loadOutcome(ok);
    }
    case 4:
        if (!sendOrLog("L", kSendLFail))
            return false;
        return loadOutcome(waitForConsoleText({QByteArrayLiteral("L")}) >= 0);
    case 1: {
        if (!sendOrLog("\r", kSendCrFail) || !sendOrLog("L", kSendLFail) || !sendOrLog("\r", kSendCrFail))
            return false;
        const bool ok = ready();
        // A refusal is logged by loadRefused alone, so loadOutcome is skipped then.
        return !ok && loadRefused() ? false : loadOutcome(ok);
    }
    default: { // 2, 3 and any other value: "LOAD", then once more with "L"
        if (!sendOrLog("\r", kSendCrFail) || !sendOrLog("LOAD", kSendLoadFail) || !sendOrLog("\r", kSendCrFail))
            return false;
        bool ok = ready();
        if (!ok) {
            // A refusal of "LOAD" stops before the retry with "L".
            if (loadRefused() || !sendOrLog("L", kSendLFail) || !sendOrLog("\r", kSendCrFail))
                return false;
            ok = ready();
        }
        return !ok && loadRefused() ? false : loadOutcome(ok);
    }
    }
}

bool QvxFirmware::loadAtAddress()
{
    if (!serial_port->isOpen())
        return false;
    // Only type 2 tries the long form first; every other type sends the short form alone and gets
    // no retry.
    const bool longForm = deviceType == 2;
    if (!sendOrLog("\r", kSendCrFail))
        return false;
    if (longForm ? !sendOrLog("LOAD 8009000", kSendLoadFail) : !sendOrLog("L 8009000", kSendLFail))
        return false;
    if (!sendOrLog("\r", kSendCrFail))
        return false;
    const auto ready = [this] { return waitForConsoleText({QByteArrayLiteral("READY")}) >= 0; };
    bool ok = ready();
    if (!ok && loadRefused())
        return false;
    if (!ok && longForm) {
        if (!sendOrLog("L 8009000", kSendLFail) || !sendOrLog("\r", kSendCrFail))
            return false;
        ok = ready();
        if (!ok && loadRefused())
            return false;
    }
    return loadOutcome(ok);
}

// --- step [2]: transfer -------------------------------------------------------------

bool QvxFirmware::sendFile(const Image &image)
{
    if (!serial_port->isOpen() || !sendable(image))
        return false;
    // Type 4 takes blocks, each confirmed; every other type takes a stream.
    return deviceType == 4 ? blockTransfer(image.bytes) : streamTransfer(image.bytes);
}

// Each block is up to 128 image bytes plus its sum byte and must be answered with "O:"; every
// block but the last is then followed by 'X', whose answer must show. A 300-byte image goes as
// 128, 128 and 44 bytes and reports 42, 85 and 100 per cent.
bool QvxFirmware::blockTransfer(const QByteArray &image)
{
    const QString canceled = QStringLiteral("[E] sendFile Canceled");
    if (cancelRequested.load()) {
        emit logMessage(canceled);
        return false;
    }
    const qint64 size = image.size();
    qint64 index = 0;
    qint64 remain = size;
    for (;;) {
        emit logMessage(QStringLiteral("index = %1, remain = %2").arg(index).arg(remain));
        const qint64 n = qMin<qint64>(kPieceSize, remain);
        QByteArray block = image.mid(index, n);
        block += static_cast<char>(sumByte(block));
        index += n;
        remain -= n;
        if (!writeConsoleBytes(block, kPieceWriteMs)) {
            emit logMessage(QStringLiteral("[E] sendFile: write fail"));
            return false;
        }
        emit firmware_progress(static_cast<int>((size - remain) * 100 / size));

        // The wait's result only chooses the OK line; the check below decides, so an answer of
        // "X:" also ends the wait but fails.
        if (waitForConsoleText({QByteArrayLiteral("O:"), QByteArrayLiteral("X:")}, 20, 10, 10) >= 0)
            reportWait(QStringLiteral("[2] sendFile: OK !!!"), QStringLiteral("[2] "));
        if (!upperBufferText().contains(QStringLiteral("O:"))) {
            reportWait(QStringLiteral("[E] sendFile: fail !!!"), QStringLiteral("[E] "));
            return false;
        }
        // The last block gets no 'X'.
        if (remain == 0)
            return true;
        if (!sendOrLog("X", QStringLiteral("[E] sendFile: send 'X' fail")))
            return false;
        if (waitForConsoleText({QByteArrayLiteral("X")}, 10, 50, 50) >= 0)
            reportWait(QStringLiteral("[2] X command OK !!!"), QStringLiteral("[2] "));
        if (!upperBufferText().contains(QStringLiteral("X"))) {
            reportWait(QStringLiteral("[E] X command NOT Ready"), QStringLiteral("[E] "));
            return false;
        }
        pauseOnLine(100);
        if (cancelRequested.load()) {
            emit logMessage(canceled);
            return false;
        }
    }
}

// The image plus one sum byte over all of it goes in 128-byte pieces, then SUCCESS must come. A
// 255-byte image makes 256 bytes: two full pieces and an empty last one.
bool QvxFirmware::streamTransfer(QByteArray image)
{
    const QString canceled = QStringLiteral("[E] sendFile Canceled");
    consoleBuffer.clear();
    const qint64 size = image.size();
    image += static_cast<char>(sumByte(image));
    qint64 written = 0;
    int shown = -1;
    // One piece a millisecond, on a schedule kept from the first: the write
    // and the sleep's rounding take from the pause instead of adding to it,
    // and on a line slower than that the pieces go as fast as it takes them.
    const auto start = std::chrono::steady_clock::now();
    for (qint64 piece = 1;; ++piece) {
        if (cancelRequested.load()) {
            emit logMessage(canceled);
            return false;
        }
        const qint64 left = image.size() - written;
        if (left >= kPieceSize) {
            if (!writeConsoleBytes(image.mid(written, kPieceSize), kPieceWriteMs)) {
                emit logMessage(QStringLiteral("[E] sendFile: write fail"));
                return false;
            }
            written += kPieceSize;
            // Counted from written - 1 because the sum byte makes written reach size + 1: with 256
            // of 256 bytes written and size 255, (255 * 100) / 255 = 100, never more.
            const int progress = static_cast<int>((written - 1) * 100 / size);
            if (progress != shown) // the same per cent again would draw nothing new
                emit firmware_progress(shown = progress);
            // Piece k is not finished before k ms after the start; when the writes run late the
            // call returns at once.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(piece));
            continue;
        }
        // The last piece: 0 to 127 bytes. An empty one is written at once.
        if (!writeConsoleBytes(image.mid(written), kPieceWriteMs)) {
            emit logMessage(QStringLiteral("[E] sendFile: write fail"));
            return false;
        }
        emit firmware_progress(100);
        if (cancelRequested.load()) {
            emit logMessage(canceled);
            return false;
        }
        break;
    }
    // The buffer is not cleared first, and each of the 10 cycles pauses 250 ms before a 50 ms
    // read.
    if (waitForConsoleText({QByteArrayLiteral("SUCCESS")}, 10, 250, 50, false, false) >= 0) {
        reportWait(QStringLiteral("[2] send file OK !!!"), QStringLiteral("[2] "));
        return true;
    }
    consoleBuffer = consoleBuffer.simplified();
    // ERROR is reported before FAIL when both appear.
    const QString upper = upperBufferText();
    if (upper.contains(QStringLiteral("ERROR")))
        emit logMessage(QStringLiteral("[E] sendFile: return ERROR"));
    else if (upper.contains(QStringLiteral("FAIL")))
        emit logMessage(QStringLiteral("[E] sendFile: return FAIL"));
    else
        emit logMessage(QStringLiteral("[E] sendFile: NOT Success"));
    emit logMessage(QStringLiteral("[E] ") + bufferText());
    return false;
}

// --- step [3]: finale ---------------------------------------------------------------

bool QvxFirmware::finale(bool reset)
{
    if (!serial_port->isOpen())
        return false;
    const QString resetOk = QStringLiteral("[3] finale: Reset OK !!!");
    const QString resetNot = QStringLiteral("[E] finale: Reset NOT Success");
    const QString goOk = QStringLiteral("[3] finale: Go OK !!!");
    const QString goNot = QStringLiteral("[E] finale: Go NOT Success");
    const QString sendG = QStringLiteral("[E] finale: send 'G' fail");
    const QString sendR = QStringLiteral("[E] finale: send 'R' fail");
    // One wait and its outcome lines; true when the word came.
    const auto await = [this](const QByteArray &word, const QString &ok, const QString &missed, bool raw = false) {
        const bool found = waitForConsoleText({word}, 10, 250, 50, raw) >= 0;
        if (found)
            reportWait(ok, QStringLiteral("[3] "));
        else
            reportWait(missed, QStringLiteral("[E] "));
        return found;
    };

    // Type 5 sends "AT&CTRST" and then 'G'; 4 sends 'R' or 'G'; 0 sends 'A' and then 'R' or 'G';
    // any other type goes to finaleServo.
    switch (deviceType) {
    case 5:
        // Written whole in one write with a 50 ms wait, not paced byte by byte.
        if (!writeConsoleBytes(QByteArrayLiteral("AT&CTRST"), 50)) {
            emit logMessage(QStringLiteral("[E] finale: send 'AT&CTRST' fail"));
            return false;
        }
        if (!await("RESET", resetOk, resetNot))
            return false;
        if (!sendOrLog("G", sendG))
            return false;
        // The port is closed right after 'G', with no wait for an answer.
        closePortLine(*serial_port);
        return true;
    case 4:
        if (reset)
            return sendOrLog("R", sendR) && await("RESET", resetOk, resetNot);
        return sendOrLog("G", sendG) && await("GO", goOk, goNot);
    case 0:
        if (!sendOrLog("A", QStringLiteral("[E] finale: send 'A' fail")))
            return false;
        // Raw: the mixed-case word is matched against the buffer as received, since the
        // upper-cased buffer could never hold it.
        if (!await("Application", QStringLiteral("[3] finale: Application OK !!!"),
                   QStringLiteral("[E] finale: Application NOT Success"), true))
            return false;
        if (reset)
            return sendOrLog("R", sendR) && await("Reset", resetOk, resetNot, true);
        return sendOrLog("G", sendG) && await("GO", goOk, goNot);
    default:
        return finaleServo(reset);
    }
}

// A reset goes first when asked; for long words RESET must show, while the later RESET waits are
// only logged. The go part alone decides: its "GO" answer, or for long words a retry with 'G'.
bool QvxFirmware::finaleServo(bool reset)
{
    // Dialects 1, 2 and 3: the answer to the go part decides.
    const bool longWords = deviceType != 1;
    const QString sendCr = QStringLiteral("[E] finale: send '\r' fail");
    const QString sendG = QStringLiteral("[E] finale: send 'G' fail");
    const QString sendR = QStringLiteral("[E] finale: send 'R' fail");
    const auto await = [this](const QByteArray &word, const QString &ok, const QString &missed) {
        const bool found = waitForConsoleText({word}) >= 0;
        reportWait(found ? ok : missed, found ? QStringLiteral("[3] ") : QStringLiteral("[E] "));
        return found;
    };
    const QString resetOk = QStringLiteral("[3] finale: Reset OK !!!");
    const QString resetNot = QStringLiteral("[E] finale: Reset NOT Success");
    const QString goOk = QStringLiteral("[3] finale: Go OK !!!");
    const QString goNot = QStringLiteral("[E] finale: Go NOT Success");

    if (reset) {
        if (longWords) {
            if (!sendOrLog("RESET", QStringLiteral("[E] finale: send 'RESET' fail")))
                return false;
            if (!await("RESET", QStringLiteral("[3] finale: Send Reset OK !!!"),
                       QStringLiteral("[E] finale: Send Reset NOT Success")))
                return false;
        } else if (!sendOrLog("R", sendR)) {
            return false;
        }
        if (!sendOrLog("\r", sendCr))
            return false;
        // The outcome is only logged; the go part follows either way.
        await("RESET", resetOk, resetNot);
        if (longWords) {
            if (!sendOrLog("R", sendR) || !sendOrLog("\r", sendCr))
                return false;
            await("RESET", resetOk, resetNot);
        }
    }

    if (longWords) {
        if (!sendOrLog("GO", QStringLiteral("[E] finale: send 'GO' fail")))
            return false;
        // Only type 2 waits for the echo of GO, and it does not stop on a miss.
        if (deviceType == 2)
            await("GO", QStringLiteral("[3] finale: Send Go OK !!!"), QStringLiteral("[E] finale: Send Go NOT Success"));
    } else if (!sendOrLog("G", sendG)) {
        return false;
    }
    if (!sendOrLog("\r", sendCr))
        return false;
    if (waitForConsoleText({"GO"}) >= 0) {
        reportWait(goOk, QStringLiteral("[3] "));
        return true;
    }
    // Only long words get a second try with the short 'G'.
    if (longWords) {
        if (!sendOrLog("G", sendG) || !sendOrLog("\r", sendCr))
            return false;
        if (waitForConsoleText({"GO"}) >= 0) {
            reportWait(goOk, QStringLiteral("[3] "));
            return true;
        }
    }
    reportWait(goNot, QStringLiteral("[E] "));
    return false;
}

// --- failure exits ------------------------------------------------------------------

void QvxFirmware::failWith(const QList<QByteArray> &commands, const QString &text)
{
    // Every command goes out paced, whatever the previous one did; the port is then closed, the
    // failure reported and port_held cleared.
    for (const QByteArray &command : commands)
        sendConsole(command); // whatever the port does: the exit goes on
    closePortLine(*serial_port);
    emit firmware_failed(text);
    port_held = false;
}

void QvxFirmware::failWithGo(const QString &text)
{
    failWith({"GO", "\r", "G", "\r"}, text);
}

void QvxFirmware::failWithGoAddress(const QString &text)
{
    failWith({"GO 8009000", "\r", "G 8009000", "\r"}, text);
}
