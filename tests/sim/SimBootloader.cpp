/*
 * Simulates a bootloader as a state machine driven by its Phase. feed() takes raw line bytes
 * through Entry, Prompted and then Console. A load command in the console switches to Stream or
 * Blocks, where image bytes pile up in pending_. idle() and endBlock() then judge the sum and
 * answer. Once the packet kind sees its first packet byte, packet() takes over. startApplication()
 * and the terminal packet code set finished_ and Silent, after which nothing is answered. The
 * fault switches in setup_.faults change single answers along the way, and the caller is expected
 * to call idle() no later than nextDecisionMs().
 */
#include "tests/sim/SimBootloader.h"

#include "tests/sim/SimBus.h"
#include "tests/sim/SimPackets.h"

#include <QRegularExpression>

#include <utility>

namespace sim {

namespace {

// Quiet time after which a stream or a short block is judged complete.
constexpr qint64 kQuietMs = 100;
// Quiet time after which a stream whose sum does not match is given up.
constexpr qint64 kGiveUpMs = 1000;
// A whole block is 128 data bytes and one sum byte. feed() ends a block as soon as this many bytes
// have piled up, and endBlock() takes the last byte as the sum.
constexpr int kBlockWithSum = 129;
// The bootloader packets' status reply comes from this ID.
constexpr quint8 kBootId = 0xFE;

// Adds the bytes modulo 256, so bytes FF 02 give 0x101, truncated to 0x01. An empty array sums to
// 0.
quint8 sumOf(const QByteArray &bytes)
{
    unsigned sum = 0;
    for (const char b : bytes)
        sum += static_cast<quint8>(b);
    return static_cast<quint8>(sum);
}

// Reads four bytes at i, least significant first: bytes 01 02 03 04 give 0x04030201. The caller
// must ensure i+3 is in range.
quint32 word32(const QByteArray &b, qsizetype i)
{
    quint32 v = 0;
    for (int k = 3; k >= 0; --k)
        v = (v << 8) | static_cast<quint8>(b.at(i + k));
    return v;
}

// Packs a 16-bit index and a 32-bit total, each least significant byte first. Index 0x0102 with
// total 300 gives 02 01 2C 01 00 00.
QByteArray indexAndTotal(int index, qint64 total)
{
    QByteArray b;
    b += static_cast<char>(index & 0xFF);
    b += static_cast<char>((index >> 8) & 0xFF);
    for (int k = 0; k < 4; ++k)
        b += static_cast<char>((total >> (8 * k)) & 0xFF);
    return b;
}

// The commands each immediate dialect acts on as soon as they are typed.
QList<QByteArray> immediateCommands(int dialect)
{
    switch (dialect) {
    case 0: return {"L", "A", "G", "R"};
    case 4: return {"L", "G", "R"};
    // Dialects 1 to 3 read whole lines and never consult this list, so this branch serves dialect
    // 5 and any number outside 0 to 5.
    default: return {"V", "L", "G", "AT&CTRST"};
    }
}

} // namespace

// Only the first line, cut to 200 characters, is searched. With no newline, indexOf gives -1,
// left(-1) keeps the whole image, and the cut to 200 still applies. "version=12\n..." yields 12,
// and an image with no match yields nullopt.
std::optional<int> imageVersion(const QByteArray &image)
{
    static const QRegularExpression version(QStringLiteral("version=(\\d+)"));
    const QString firstLine = QString::fromLatin1(image.left(image.indexOf('\n')).left(200));
    const QRegularExpressionMatch m = version.match(firstLine);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toInt();
}

// echoesLeft_ counts how many knocks get the echo answer before the first real prompt.
Bootloader::Bootloader(const BootloaderSetup &setup)
    : setup_(setup)
    , echoesLeft_(setup.faults.nulEchoes)
{
}

// True in Silent too. feed() then drops every byte, so a silenced bootloader still swallows the
// line rather than letting packets be cut from it.
bool Bootloader::takesRawBytes() const
{
    return phase_ != Phase::Packets;
}

// The packet kind uses its own prompt whatever its dialect number.
QByteArray Bootloader::prompt() const
{
    if (setup_.packets)
        return QByteArrayLiteral("\r\n$");
    switch (setup_.dialect) {
    case 0:
    case 4: return QByteArrayLiteral("\r\n*");
    case 1: return QByteArrayLiteral("\r\n^");
    default: return QByteArrayLiteral("\r\n-");
    }
}

// With a split gap set, the text goes out in two replies, the second carrying the gap. "OK\r\n"
// becomes "OK" now and "\r\n" splitGapMs later. A single character, or a gap of zero or less, is
// never split.
QList<Reply> Bootloader::say(const QByteArray &text) const
{
    const int gap = setup_.faults.splitGapMs;
    if (gap <= 0 || text.size() < 2)
        return {Reply{text}};
    const qsizetype half = text.size() / 2;
    return {Reply{text.left(half)}, Reply{text.mid(half), gap}};
}

// A negative silentAfter never silences. Otherwise the running count of image bytes, once it
// reaches the limit, stops all further answers. With silentAfter 0, the first image byte silences
// it.
void Bootloader::takeImageBytes(const QByteArray &bytes)
{
    imageBytesSeen_ += bytes.size();
    if (setup_.faults.silentAfter >= 0 && imageBytesSeen_ >= setup_.faults.silentAfter)
        phase_ = Phase::Silent;
}

// Bytes are taken one at a time because a single byte can change the phase, and the rest of the
// chunk is then read under the new phase.
QList<Reply> Bootloader::feed(const QByteArray &bytes, qint64 nowMs)
{
    QList<Reply> out;
    for (const char &c : bytes) {
        switch (phase_) {
        case Phase::Silent:
        case Phase::Packets:
            break;
        case Phase::Entry: {
            // Text dialect 5 is knocked on with a carriage return; every other dialect, and the
            // packet kind, with '#'. Other bytes are ignored until the knock comes.
            const char knock = setup_.dialect == 5 && !setup_.packets ? '\r' : '#';
            if (c != knock || setup_.faults.neverEnters)
                break;
            // Each echo uses up one knock and leaves the phase at Entry, so the prompt comes only
            // after nulEchoes further knocks.
            if (echoesLeft_ > 0) {
                --echoesLeft_;
                out += say(QByteArray("\0\0#\0", 4));
                break;
            }
            // The prompts are never split: the entry reads them in moments.
            // The first may be spoiled on its way; the bootloader is prompted all the same.
            const QByteArray first = setup_.faults.firstAnswer ? spoiled(prompt(), *setup_.faults.firstAnswer) : prompt();
            // A spoil can leave nothing, in which case no reply is sent but the phase still moves
            // on.
            if (!first.isEmpty())
                out += Reply{first};
            phase_ = Phase::Prompted;
            break;
        }
        case Phase::Prompted:
            // The packet kind answers every carriage return until its first
            // packet: an entry that missed the answer asks again.
            if (setup_.packets && c == '\xFF') {
                phase_ = Phase::Packets; // the packet cutter takes it from here
                // The rest of the chunk is not read here. The bus keeps the same bytes in its
                // packet inbox, so the packet that began with this byte is cut there.
                return out;
            }
            // The text kind leaves for the console at the first carriage return after the prompt.
            // The packet kind stays Prompted and answers each one.
            if (c == '\r') {
                out += Reply{prompt()};
                if (!setup_.packets)
                    phase_ = Phase::Console;
            }
            break;
        case Phase::Console:
        case Phase::AwaitX:
        case Phase::Calibration:
            out += onConsoleByte(c);
            break;
        // Stream bytes are only gathered here; idle() decides when the stream is over and whether
        // its sum matches.
        case Phase::Stream:
            pending_ += c;
            lastByteMs_ = nowMs;
            takeImageBytes(QByteArray(1, c));
            break;
        case Phase::Blocks:
            pending_ += c;
            lastByteMs_ = nowMs;
            takeImageBytes(QByteArray(1, c));
            // The phase is checked again because takeImageBytes() may just have silenced the
            // bootloader. In that case the block is never ended.
            if (phase_ == Phase::Blocks && pending_.size() == kBlockWithSum)
                out += endBlock();
            break;
        }
    }
    return out;
}

QList<Reply> Bootloader::onConsoleByte(char c)
{
    // After a good block only a few bytes mean anything. X asks for the next block. G or R take
    // the image as complete and finish, while L starts a new load. Every other byte is ignored.
    if (phase_ == Phase::AwaitX) {
        switch (c) {
        case 'X':
            phase_ = Phase::Blocks;
            return say("X\r\n");
        case 'G':
        case 'R':
            imageComplete_ = true;
            return command(QByteArray(1, c));
        case 'L': // another load starts over
            return command(QByteArray(1, c));
        default:
            return {};
        }
    }
    // Dialects 1 to 3 echo each typed character and act on a whole line at the carriage return. A
    // line feed is ignored. A blank line only brings the prompt again.
    if (lineMode()) {
        if (c == '\n')
            return {};
        if (c != '\r') {
            line_ += c;
            return say(QByteArray(1, c)); // typed characters are echoed
        }
        const QByteArray word = line_.trimmed();
        line_.clear();
        if (word.isEmpty())
            return say(prompt());
        QList<Reply> out = say("\r\n");
        out += command(word);
        return out;
    }
    // In the immediate dialects a carriage return drops any partial word and prompts, while a line
    // feed drops it silently.
    if (c == '\r' || c == '\n') {
        line_.clear();
        return c == '\r' ? QList<Reply>{Reply{prompt()}} : QList<Reply>{};
    }
    // A partial word is kept while it can still grow into a command. For dialect 5, "AT&" waits
    // for more, but "AX" is dropped entirely, so the byte that broke the match is not tried as the
    // start of a new word.
    line_ += c;
    const QList<QByteArray> commands = immediateCommands(setup_.dialect);
    if (commands.contains(line_)) {
        const QByteArray word = line_;
        line_.clear();
        return command(word);
    }
    for (const QByteArray &cmd : commands) {
        if (cmd.startsWith(line_))
            return {};
    }
    line_.clear();
    return {};
}

QList<Reply> Bootloader::command(const QByteArray &word)
{
    const int d = setup_.dialect;
    // In calibration every word goes to the calibration program, before any of the console's own
    // commands are looked at.
    if (phase_ == Phase::Calibration)
        return calibrationCommand(word);
    // With shortFormsOnly, the address forms are refused before the load and go checks below can
    // see them.
    const bool longAddressForm = word == "LOAD 8009000" || word == "GO 8009000";
    if (longAddressForm && setup_.faults.shortFormsOnly)
        return say("?" + prompt());
    // A load resets the image state. Dialect 4 then takes 128-byte blocks, and every other dialect
    // takes one stream.
    if (word == "L" || word == "LOAD" || word == "L 8009000" || word == "LOAD 8009000") {
        if (setup_.faults.rejectLoad)
            return say("ERROR\r\n");
        // Remembered so that only a go at the same address, after a complete image, enters
        // calibration.
        calibrationLoad_ = word.endsWith("8009000");
        image_.clear();
        pending_.clear();
        imageComplete_ = false;
        imageBytesSeen_ = 0;
        if (d == 4) {
            phase_ = Phase::Blocks;
            return say("L\r\n");
        }
        phase_ = Phase::Stream;
        return say("READY\r\n");
    }
    if (word == "V" && d == 5)
        return say("SYSTEM O.K.\r\n");
    if (word == "A" && d == 0)
        return say("Application\r\n");
    if (word == "AT&CTRST" && d == 5)
        return say("RESET\r\n");
    // Unless both conditions hold, "G 8009000" matches none of the later checks and falls through
    // to the "?" answer.
    if ((word == "G 8009000" || word == "GO 8009000") && calibrationLoad_ && imageComplete_) {
        phase_ = Phase::Calibration;
        calibrationStep_ = 0;
        return calibrationAnswer();
    }
    // With goLost the go gets no answer and the bootloader stays where it was.
    if ((word == "G" || word == "GO") && setup_.faults.goLost)
        return {};
    if (word == "G" || word == "GO") {
        // Dialect 5 answers a go with nothing, yet startApplication() still finishes.
        const QByteArray answer = d == 5 ? QByteArray() : QByteArrayLiteral("GO\r\n");
        return startApplication(setup_.faults.goAnswer ? spoiled(answer, *setup_.faults.goAnswer) : answer);
    }
    if (word == "R" && d == 0)
        return startApplication("Reset\r\n");
    if (word == "R" && d == 4)
        return startApplication("RESET\r\n");
    // In dialects other than 0 and 4, a reset only answers and stays in the console. A later go is
    // needed to finish.
    if (word == "R" || word == "RESET")
        return say("RESET\r\n"); // the go that follows starts the application
    return say("?" + prompt());
}

// N asks for the next answer and C cancels by starting the application. Any other word gets no
// reply.
QList<Reply> Bootloader::calibrationCommand(const QByteArray &word)
{
    if (word == "N")
        return calibrationAnswer();
    if (word == "C")
        return startApplication("CANCEL\r\n");
    return {};
}

QList<Reply> Bootloader::calibrationAnswer()
{
    // Each call uses up one step. value() gives an empty array past the end of the list, so extra
    // calls send nothing. An answer containing COMPLETE ends calibration by starting the
    // application.
    const QByteArray answer = setup_.calibrationAnswers.value(calibrationStep_++);
    if (answer.contains("COMPLETE"))
        return startApplication(answer + "\r\n");
    return answer.isEmpty() ? QList<Reply>{} : say(answer + "\r\n");
}

QList<Reply> Bootloader::startApplication(const QByteArray &text)
{
    // After this the bootloader never answers again. The bus reads finished() to hand the line
    // back to the devices.
    finished_ = true;
    phase_ = Phase::Silent;
    return text.isEmpty() ? QList<Reply>{} : say(text);
}

QList<Reply> Bootloader::endBlock()
{
    // The last byte is the sum of the bytes before it. A one-byte remainder is checked as empty
    // data, whose sum is 0.
    const QByteArray data = pending_.left(pending_.size() - 1);
    const quint8 sum = static_cast<quint8>(pending_.back());
    pending_.clear();
    const bool good = !setup_.faults.rejectBlock && !setup_.faults.wrongSum && sumOf(data) == sum;
    // A refused block is dropped and the phase stays Blocks, so the next 129 bytes are taken as
    // its resend.
    if (!good)
        return say("X:\r\n");
    image_ += data;
    phase_ = Phase::AwaitX;
    // The reply carries the running image size: after two good blocks it reads "O:256".
    return say(QByteArrayLiteral("O:") + QByteArray::number(image_.size()) + "\r\n");
}

qint64 Bootloader::nextDecisionMs() const
{
    // Only a stream or block phase with bytes waiting has a deadline, which is 100 ms after the
    // last byte.
    if (pending_.isEmpty() || (phase_ != Phase::Stream && phase_ != Phase::Blocks))
        return -1;
    return lastByteMs_ + kQuietMs;
}

QList<Reply> Bootloader::idle(qint64 nowMs)
{
    const qint64 quiet = nowMs - lastByteMs_;
    // Nothing is decided before 100 ms of quiet.
    if (pending_.isEmpty() || quiet < kQuietMs)
        return {};
    // Blocks that stop short are ended as they stand, so a final partial block is summed like a
    // full one.
    if (phase_ == Phase::Blocks)
        return endBlock(); // a last block shorter than a whole one
    if (phase_ != Phase::Stream)
        return {};
    const QByteArray data = pending_.left(pending_.size() - 1);
    // A stream needs at least one data byte and its sum byte. Forcing wrongSum fails at the first
    // decision without waiting.
    const bool good = pending_.size() >= 2 && !setup_.faults.wrongSum
                      && sumOf(data) == static_cast<quint8>(pending_.back());
    // A wrong sum is given time: after 150 ms of quiet it waits, and only after 1000 ms does it
    // fail with CHECKSUM FAIL.
    if (!good && !setup_.faults.wrongSum && quiet < kGiveUpMs)
        return {}; // perhaps a stall in the middle: wait for more
    pending_.clear();
    phase_ = Phase::Console;
    if (!good)
        return say("CHECKSUM FAIL\r\n");
    image_ = data;
    // A streamAnswer replaces SUCCESS and leaves the image marked incomplete, though the data is
    // kept.
    if (!setup_.faults.streamAnswer.isEmpty())
        return say(setup_.faults.streamAnswer + "\r\n");
    imageComplete_ = true;
    return say("SUCCESS\r\n");
}

QList<Reply> Bootloader::packet(const Instruction &in)
{
    // Packets reaching a bootloader that has not switched to packets yet, or has gone silent, get
    // no answer.
    if (phase_ != Phase::Packets)
        return {};
    const QByteArray &p = in.params;
    const auto status = [this](quint8 error, const QByteArray &params = {}) {
        return say(bootStatus2(kBootId, error, params));
    };
    switch (in.code) {
    // Code 0x06 is answered with status 0, and 0xF8 is answered and then finishes the bootloader.
    // 0xF7 carries the transfer handled below, and any other code gets error 0x02.
    case 0x06:
        return status(0);
    case 0xF8: {
        QList<Reply> out = status(0);
        finished_ = true;
        phase_ = Phase::Silent;
        return out;
    }
    case 0xF7:
        break;
    default:
        return status(0x02);
    }
    if (p.isEmpty())
        return status(0x05);
    const int mode = static_cast<quint8>(p.at(0));
    // Mode 1 or 17 with a four-byte size opens a transfer. Data blocks then use mode+1 and the
    // last block mode+2, so mode 1 expects data in mode 2 and the last block in mode 3.
    if ((mode == 1 || mode == 17) && p.size() >= 5) {
        if (setup_.faults.rejectLoad)
            return status(0x01, indexAndTotal(0, 0));
        image_.clear();
        imageComplete_ = false;
        imageBytesSeen_ = 0;
        announcedSize_ = word32(p, 1);
        dataMode_ = mode + 1;
        nextIndex_ = 0;
        return status(0, indexAndTotal(0, 0));
    }
    // A mode outside the open transfer, or too few bytes for an index, is refused with the
    // expected index and the size so far. Before any opening, dataMode_ is -1 and accepts only
    // modes -1 and 0.
    if ((mode != dataMode_ && mode != dataMode_ + 1) || p.size() < 3)
        return status(0x01, indexAndTotal(nextIndex_, image_.size()));
    // The block index is two bytes, least significant first.
    const int index = static_cast<quint8>(p.at(1)) | (static_cast<quint8>(p.at(2)) << 8);
    const QByteArray data = p.mid(3);
    takeImageBytes(data);
    // The bytes of this block may have crossed silentAfter, and then even this packet is left
    // unanswered.
    if (phase_ == Phase::Silent)
        return {};
    const bool last = mode == dataMode_ + 1;
    // A block out of order is refused without being stored. rejectBlock refuses every data block
    // but lets a last block through.
    if (index != nextIndex_ || (setup_.faults.rejectBlock && !last))
        return status(0x01, indexAndTotal(nextIndex_, image_.size()));
    image_ += data;
    if (!last) {
        ++nextIndex_;
        return status(0, indexAndTotal(index, image_.size()));
    }
    // The transfer is complete only if the final size equals the size announced when it opened.
    imageComplete_ = !setup_.faults.wrongSum && image_.size() == announcedSize_;
    return status(imageComplete_ ? 0 : 0x01, indexAndTotal(index, image_.size()));
}

} // namespace sim
