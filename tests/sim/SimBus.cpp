/*
 * Simulates a serial bus on a pseudo-terminal. A worker thread polls the master side, cuts
 * protocol 1.0, 2.0 and Modbus RTU packets out of what arrives, and records each one as an
 * Instruction. It then answers from the simulated devices, after scripted fates, faults and spoil
 * rules have shaped the replies. While a device runs its bootloader, raw bytes first go to a
 * Bootloader, whose finish or unanswered window restarts the device. The public SimBus methods
 * share devices and records with the thread under d->mutex, while writes to the line are
 * serialised by writeMutex. A process-wide table of lines lets the replacement tcdrain wait until
 * the bus has read what a program wrote.
 */
#include "tests/sim/SimBus.h"

#include "tests/sim/SimBusImpl.h"
#include "tests/sim/SimLineSpeed.h"
#include "tests/sim/SimModbus.h"
#include "tests/sim/SimPackets.h"

#include <QFile>

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

// The lines of the buses in this process: the slave side's device and the
// master side the bus reads, for drainLine.
struct Line
{
    // The slave's device number is how drainLine recognises a descriptor that a program opened on
    // the port's path.
    dev_t device = 0;
    int master = -1;
    bool drains = true; // false: a plain pty, whose drain returns at once
};
// Guards lines, which the buses and any thread calling tcdrain share.
std::mutex linesMutex;
std::vector<Line> lines;

void addLine(int slave, int master)
{
    // If fstat fails the line is not registered, and drains on it return at once.
    struct stat st{};
    if (::fstat(slave, &st) != 0)
        return;
    std::lock_guard lock(linesMutex);
    lines.push_back(Line{st.st_rdev, master});
}

void removeLine(int master)
{
    std::lock_guard lock(linesMutex);
    lines.erase(std::remove_if(lines.begin(), lines.end(), [master](const Line &l) { return l.master == master; }),
                lines.end());
}

void setLineDrains(int master, bool drains)
{
    std::lock_guard lock(linesMutex);
    for (Line &l : lines) {
        if (l.master == master)
            l.drains = drains;
    }
}

// The longest a drain waits for the bus to take the bytes: the bus may be
// pausing before a reply of its own.
constexpr int kDrainLimitMs = 2000;

} // namespace

// Only character devices registered as a bus line with drains on are waited for. Any other
// descriptor returns at once.
void drainLine(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return;
    std::lock_guard lock(linesMutex);
    const auto line = std::find_if(lines.cbegin(), lines.cend(), [&st](const Line &l) { return l.device == st.st_rdev; });
    if (line == lines.cend() || !line->drains)
        return;
    // Every byte written before the drain is readable on the master side
    // (a poll there moves the kernel's pending bytes in first); the drain
    // ends once the bus has read them all.
    const QDeadlineTimer deadline(kDrainLimitMs);
    // The master is polled every 200 microseconds until it holds no readable byte or 2000 ms have
    // passed. The lines mutex is held for the whole wait.
    for (;;) {
        pollfd readable{line->master, POLLIN, 0};
        if (::poll(&readable, 1, 0) <= 0 || !(readable.revents & POLLIN) || deadline.hasExpired())
            return;
        ::usleep(200);
    }
}

namespace {
// Longest protocol 2.0 packet the engines send (4096 bytes and the CRC);
// a longer LEN is taken for noise.
constexpr qsizetype kLongestInstruction2 = 4098;
// A partial packet that stops growing for this long is dropped.
constexpr int kStaleMs = 100;

// Reads a 16-bit value at i, least significant byte first.
quint16 word16(const QByteArray &b, qsizetype i)
{
    return static_cast<quint16>(static_cast<quint8>(b.at(i)) | (static_cast<quint8>(b.at(i + 1)) << 8));
}

// Modbus codes have their own names. The other protocols share one set, then 1.0 and 2.0 each add
// their own. Unknown codes become a prefix and two upper-case hex digits, such as INST_0A.
QString instructionName(Protocol protocol, quint8 code)
{
    if (protocol == Protocol::Modbus) {
        switch (code) {
        case 0x03: return QStringLiteral("READ_REGISTERS");
        case 0x06: return QStringLiteral("WRITE_REGISTER");
        case 0x10: return QStringLiteral("WRITE_REGISTERS");
        default: return QStringLiteral("FUNCTION_%1").arg(code, 2, 16, QChar('0')).toUpper();
        }
    }
    switch (code) {
    case 0x01: return QStringLiteral("PING");
    case 0x02: return QStringLiteral("READ");
    case 0x03: return QStringLiteral("WRITE");
    case 0x04: return QStringLiteral("REG_WRITE");
    case 0x05: return QStringLiteral("ACTION");
    case 0x06: return QStringLiteral("FACTORY_RESET");
    case 0x08: return QStringLiteral("REBOOT");
    case 0x0D: return QStringLiteral("SYSTEM_WRITE");
    case 0x55: return QStringLiteral("STATUS");
    case 0x83: return QStringLiteral("SYNC_WRITE");
    case 0x92: return QStringLiteral("BULK_READ");
    default: break;
    }
    if (protocol == Protocol::V1)
        return code == 0x07 ? QStringLiteral("DIGITAL_RESET") : QStringLiteral("INST_%1").arg(code, 2, 16, QChar('0')).toUpper();
    switch (code) {
    case 0x10: return QStringLiteral("CLEAR");
    case 0x20: return QStringLiteral("AUX");
    case 0x82: return QStringLiteral("SYNC_READ");
    case 0x93: return QStringLiteral("BULK_WRITE");
    case 0x9A: return QStringLiteral("FAST_BULK_READ");
    default: return QStringLiteral("INST_%1").arg(code, 2, 16, QChar('0')).toUpper();
    }
}
} // namespace

QString Instruction::name() const
{
    // Bootloader packets are named by code alone, such as BOOT_F7, whatever their protocol.
    if (boot)
        return QStringLiteral("BOOT_%1").arg(code, 2, 16, QChar('0')).toUpper();
    return instructionName(protocol, code);
}

namespace {
// The range of a READ's parameters: start and length.
std::optional<std::pair<int, int>> readRange(Protocol protocol, const QByteArray &params)
{
    // Protocol 2.0 gives start and length as 16-bit values, low byte first, so 84 00 04 00 gives
    // start 132 and length 4. Protocol 1.0 gives one byte each, and Modbus gives registers high
    // byte first.
    if (protocol == Protocol::V2 && params.size() >= 4)
        return std::make_pair(quint8(params.at(0)) | (quint8(params.at(1)) << 8),
                              quint8(params.at(2)) | (quint8(params.at(3)) << 8));
    if (protocol == Protocol::V1 && params.size() >= 2)
        return std::make_pair(int(quint8(params.at(0))), int(quint8(params.at(1))));
    if (protocol == Protocol::Modbus && params.size() >= 4) // registers, high byte first
        return std::make_pair((quint8(params.at(0)) << 8) | quint8(params.at(1)),
                              (quint8(params.at(2)) << 8) | quint8(params.at(3)));
    return std::nullopt;
}

// Whether it reads a range: a READ, or a Modbus Read Holding Registers.
bool isRead(const Instruction &in)
{
    if (in.boot)
        return false;
    return in.protocol == Protocol::Modbus ? in.code == 0x03 : in.code == 0x02;
}
} // namespace

// True when the line is this instruction's own log line, or for a read, when the line names a read
// whose range lies inside this one's.
bool Instruction::asks(const QString &line) const
{
    const QString mine = logLine();
    if (mine == line)
        return true;
    if (!isRead(*this))
        return false;
    // The same protocol, ID and name, then the parameters.
    const QString head = mine.section(QLatin1Char(' '), 0, 2) + QLatin1Char(' ');
    if (!line.startsWith(head))
        return false;
    const QByteArray asked = QByteArray::fromHex(line.mid(head.size()).toLatin1());
    const auto named = readRange(protocol, asked);
    const auto own = readRange(protocol, params);
    // Take an own read of "2.0 1 READ 84 00 08 00", covering 132 to 139. A line of "2.0 1 READ 86
    // 00 02 00" asks for 134 and 135, which lie inside, so the result is true. A range running
    // past 139 would give false.
    return named && own && own->first <= named->first
           && named->first + named->second <= own->first + own->second;
}

bool Instruction::readsAddress(int address) const
{
    if (!isRead(*this))
        return false;
    const auto range = readRange(protocol, params);
    // The range is half-open: start 132 with length 4 reads 132 to 135.
    return range && range->first <= address && address < range->first + range->second;
}

QString Instruction::logLine() const
{
    // Builds lines such as "2.0 1 READ 84 00 04 00": protocol, decimal ID, name, then the
    // parameters as spaced upper-case hex. These are the lines that asks() and spoilReply() match
    // against.
    const char *protocolText = protocol == Protocol::V2 ? "2.0" : protocol == Protocol::V1 ? "1.0" : "MODBUS";
    QString line = QStringLiteral("%1 %2 %3").arg(protocolText).arg(id).arg(name());
    if (!params.isEmpty())
        line += QLatin1Char(' ') + QString::fromLatin1(params.toHex(' ').toUpper());
    return line;
}

SimBus::SimBus()
    : d(std::make_unique<Impl>())
{
    // The clock starts first because every timestamp is taken from it. The worker thread runs only
    // if the pty opened, so a failed bus stays closed with its error set.
    d->clock.start();
    if (d->open())
        d->thread = std::thread([this] { d->run(); });
}

SimBus::~SimBus()
{
    d->close();
}

// False after a failed open or a hangUp().
bool SimBus::isOpen() const { return d->master >= 0; }
QString SimBus::errorString() const { return d->error; }
QString SimBus::portName() const { return d->port; }

// A device with the same ID and protocol is replaced in place, so its position in the list is
// kept.
void SimBus::addDevice(const Device &device)
{
    std::lock_guard lock(d->mutex);
    for (Device &existing : d->devices) {
        if (existing.id == device.id && existing.protocol == device.protocol) {
            existing = device;
            return;
        }
    }
    d->devices.append(device);
}

// Appended even when the ID and protocol are already taken, so two devices can share them.
void SimBus::addSharedDevice(const Device &device)
{
    std::lock_guard lock(d->mutex);
    d->devices.append(device);
}

void SimBus::removeDevice(quint8 id, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    // Removes every device with that ID and protocol, shared ones included.
    d->devices.removeIf([&](const Device &dev) { return dev.id == id && dev.protocol == protocol; });
}

std::optional<Device> SimBus::device(quint8 id, Protocol protocol) const
{
    std::lock_guard lock(d->mutex);
    if (const Device *dev = d->held(id, protocol))
        return *dev;
    return std::nullopt;
}

QByteArray SimBus::memory(quint8 id, int address, int length, Protocol protocol) const
{
    std::lock_guard lock(d->mutex);
    const Device *dev = d->held(id, protocol);
    // Empty when the device is absent or holds() rejects the range.
    return dev && dev->holds(address, length) ? dev->table.mid(address, length) : QByteArray();
}

void SimBus::setMemory(quint8 id, int address, const QByteArray &bytes, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    if (Device *dev = d->held(id, protocol))
        dev->write(address, bytes);
}

void SimBus::setFaults(quint8 id, const Faults &faults, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    if (Device *dev = d->held(id, protocol))
        dev->faults = faults;
}

QList<Instruction> SimBus::received() const
{
    std::lock_guard lock(d->mutex);
    return d->received;
}

// Counts by code alone, across protocols and bootloader packets.
int SimBus::receivedCount(quint8 code) const
{
    std::lock_guard lock(d->mutex);
    return static_cast<int>(std::count_if(d->received.cbegin(), d->received.cend(),
                                          [code](const Instruction &i) { return i.code == code; }));
}

void SimBus::clearReceived()
{
    std::lock_guard lock(d->mutex);
    d->received.clear();
    // The epoch bump makes replies still leaving for the cleared instructions leave no timestamps
    // in the new list.
    ++d->receivedEpoch;
}

bool SimBus::waitForReceived(int count, int timeoutMs) const
{
    std::unique_lock lock(d->mutex);
    // Woken by each new instruction and by every bootloader start or end, and it rechecks the
    // count each time.
    return d->receivedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return d->received.size() >= count; });
}

bool SimBus::waitForLateReplies(int timeoutMs) const
{
    QElapsedTimer waited;
    waited.start();
    // Polls every 5 ms until no reply sent apart is still pausing or writing.
    while (d->lateInFlight.load() > 0) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

qint64 SimBus::bytesWritten() const
{
    return d->bytesWritten.load();
}

int SimBus::corruptPackets() const
{
    std::lock_guard lock(d->mutex);
    return d->corrupt;
}

bool SimBus::setLogFile(const QString &path)
{
    // The file is opened before the lock. If the open fails, the old log is still closed and the
    // bus logs nothing.
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "a");
    std::lock_guard lock(d->mutex);
    if (d->log)
        std::fclose(d->log);
    d->log = file;
    return file != nullptr;
}

void SimBus::sendRaw(const QByteArray &bytes)
{
    d->writeAll(bytes);
}

void SimBus::setEcho(bool on)
{
    // In echo mode every byte read is written back unchanged and no packet is cut.
    d->echo = on;
}

void SimBus::setResponder(Responder responder)
{
    std::lock_guard lock(d->mutex);
    d->responder = std::move(responder);
}

void SimBus::scriptReplies(quint8 id, const QList<ReplyFate> &fates, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    // Fates are appended, and take() uses up one per instruction to this device.
    if (Device *dev = d->held(id, protocol))
        dev->replyScript += fates;
}

void SimBus::spoilReply(const QString &logLine, Spoil spoil, int nth)
{
    std::lock_guard lock(d->mutex);
    // nth counts the instructions that ask the line. Only that one's replies are spoiled.
    d->spoilRules.append(Impl::SpoilRule{logLine, spoil, nth});
}

void SimBus::setEntryHook(EntryHook hook)
{
    std::lock_guard lock(d->mutex);
    d->entryHook = std::move(hook);
}

void SimBus::setBootloader(quint8 id, const BootloaderSetup &setup, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    // Every device with that ID and protocol gets the setup, shared ones included.
    for (Device &dev : d->devices) {
        if (dev.id == id && dev.protocol == protocol)
            dev.bootloader = setup;
    }
}

bool SimBus::startBootloader(quint8 id, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    for (const Device &dev : d->devices) {
        // The first device with that ID and protocol and a bootloader setup enters. Any window is
        // the device's own bootWindowMs.
        if (dev.id == id && dev.protocol == protocol && dev.bootloader) {
            d->enterBootloader(dev);
            return true;
        }
    }
    return false;
}

bool SimBus::inBootloader() const
{
    std::lock_guard lock(d->mutex);
    return d->boot.has_value();
}

QByteArray SimBus::bootImage() const
{
    std::lock_guard lock(d->mutex);
    return d->bootImage;
}

bool SimBus::bootImageComplete() const
{
    std::lock_guard lock(d->mutex);
    return d->bootImageComplete;
}

QList<Arrival> SimBus::bootArrivals() const
{
    std::lock_guard lock(d->mutex);
    return d->arrivals;
}

void SimBus::setBootImageFile(const QString &path)
{
    std::lock_guard lock(d->mutex);
    d->bootImageFile = path;
}

bool SimBus::switchOffAndOn(quint8 id, int windowMs, Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    Device *dev = d->held(id, protocol);
    if (!dev)
        return false;
    // A session already running for this device is dropped without its image being taken over.
    if (d->boot && d->bootId == id && d->bootProtocol == protocol)
        d->boot.reset(); // what it held is gone with the power
    dev->restarted();
    if (dev->bootloader) {
        d->enterBootloader(*dev);
        // The window given here replaces the device's own, and negative values count as 0. With 0,
        // the first poll timeout finds the window over and restarts the device unless bytes
        // already arrived.
        d->bootWindowEndsMs = d->clock.elapsed() + qMax(windowMs, 0);
    }
    d->receivedChanged.notify_all();
    return true;
}

bool SimBus::waitForApplication(int timeoutMs) const
{
    std::unique_lock lock(d->mutex);
    // True once no bootloader session is running.
    return d->receivedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !d->boot; });
}

// --- the link ---------------------------------------------------------------

bool SimBus::Impl::open()
{
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Raw from the start: no echo and no line editing, even while no serial
    // port has the slave open (and after one closes it again).
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // One byte written to this pipe wakes every poll that waits on its read end: the worker's,
    // pause()'s and writeAll()'s.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(master);
        ::close(slave);
        master = slave = -1;
        return false;
    }
    wakeRead = wake[0];
    wakeWrite = wake[1];
    // port stays empty if ttyname_r fails.
    char name[128] = {};
    ::ttyname_r(slave, name, sizeof name);
    port = QString::fromLocal8Bit(name);
    addLine(slave, master);
    return true;
}

void SimBus::setSlowReader(int delayMs)
{
    d->slowReadMs = qMax(delayMs, 0);
    // A slow reader leaves bytes unread on purpose, so drains on its line return at once instead
    // of waiting up to 2000 ms.
    setLineDrains(d->master, delayMs <= 0);
}

void SimBus::hangUp()
{
    // The thread is stopped before the master is closed, and the close happens under writeMutex,
    // so no write can be using the descriptor then.
    d->stopServing();
    removeLine(d->master);
    std::lock_guard<std::mutex> line(d->writeMutex);
    if (d->master >= 0)
        ::close(d->master);
    d->master = -1;
}

void SimBus::Impl::stopServing()
{
    // Late replies waiting in pause() see the wake byte and skip their write. That lets the joins
    // below finish promptly.
    stopping = true;
    if (wakeWrite >= 0) {
        const char one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &one, 1);
    }
    if (thread.joinable())
        thread.join();
    for (std::thread &late : latecomers)
        late.join();
    latecomers.clear();
}

void SimBus::Impl::close()
{
    // Removed from the table first so that no drain polls a descriptor that is about to close.
    removeLine(master);
    stopServing();
    for (int *fd : {&master, &slave, &wakeRead, &wakeWrite}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (log)
        std::fclose(log);
    log = nullptr;
}

void SimBus::Impl::run()
{
    pollfd fds[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    while (!stopping) {
        // The poll waits forever unless a partial packet needs its 100 ms staleness check or the
        // bootloader has a deadline. When both apply, the earlier one wins: 30 ms to a window end
        // beats 100 ms.
        int timeout = inbox.isEmpty() ? -1 : kStaleMs;
        const int bootWait = bootWaitMs();
        if (bootWait >= 0 && (timeout < 0 || bootWait < timeout))
            timeout = bootWait;
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        // A wake byte or a poll error ends the thread.
        if (n < 0 || (fds[1].revents & POLLIN))
            break;
        if (n == 0) {
            // A partial packet is only dropped when it has not grown for the full 100 ms.
            if (!inbox.isEmpty() && clock.elapsed() - inboxGrewMs >= kStaleMs)
                inbox.clear(); // a partial packet stopped growing
            QList<Reply> replies;
            {
                std::lock_guard lock(mutex);
                closeBootWindow(false);
                if (boot) {
                    replies = boot->idle(clock.elapsed());
                    followBootloader();
                }
            }
            // Replies are sent outside the lock because send() can pause between writes.
            send(replies);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // A slow reader lets the bytes wait on the line before it reads them.
            if (const int slow = slowReadMs.load(); slow > 0 && !pause(slow))
                continue;
            char chunk[4096];
            // Reads until the non-blocking master is empty, treating each chunk as one arrival.
            for (;;) {
                // The rate is taken before each read: a program that drains
                // its bytes before it closes or sets another rate is still
                // waiting for them here (see drainLine), so they are judged
                // at the rate they were sent at.
                const int baud = lineBaudRate(slave);
                const ssize_t got = ::read(master, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                if (echo) {
                    writeAll(QByteArray(chunk, got));
                    continue;
                }
                QList<Reply> replies;
                bool bootEnded = false;
                {
                    std::lock_guard lock(mutex);
                    // Bytes at another rate than the bootloader's reach it as
                    // noise: they neither catch it nor get to it.
                    const bool noise = boot && boot->takesRawBytes() && !bootloaderHears(baud);
                    closeBootWindow(!noise);
                    if (boot && !noise) {
                        arrivals.append(Arrival{clock.elapsed(), QByteArray(chunk, got)});
                        if (boot->takesRawBytes()) {
                            const bool answered = boot->answeredEntry();
                            replies = boot->feed(QByteArray(chunk, got), clock.elapsed());
                            // The hook runs at the moment of the first answer, before that answer
                            // is written.
                            if (!answered && boot->answeredEntry() && entryHook)
                                entryHook(bootId); // before the answer goes out
                            followBootloader();
                            bootEnded = !boot;
                        }
                    }
                }
                send(replies);
                // The rate of the last chunk is what take() records as the rate of the packet cut
                // from it.
                inboxBaud = baud;
                inboxGrewMs = clock.elapsed();
                // The rest of the bus hears every byte as well: a device in a
                // text bootloader answers no packet (see hears), the others
                // answer theirs, and what the bootloader took is noise to
                // them, left behind once the bootloader is done.
                if (bootEnded)
                    inbox.clear();
                else
                    inbox.append(chunk, got);
            }
            // Packets are cut once per readable wakeup, after the whole burst has been gathered.
            cutPackets();
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Hang-up or error is reported while no program has the slave open. The short pause
            // keeps the loop from spinning on it.
            pause(10); // nobody on the other side for now
        }
    }
}

void SimBus::Impl::cutPackets()
{
    for (;;) {
        // A Modbus request begins with its server address, never 0xFF.
        if (!inbox.isEmpty() && inbox.at(0) != '\xFF' && servesModbus()) {
            const int cut = cutModbus();
            if (cut == 0)
                return;
            if (cut > 0)
                continue;
        }
        const qsizetype h = inbox.indexOf("\xFF\xFF");
        if (h < 0) {
            // A trailing 0xFF is kept as the possible first half of a header split between reads.
            inbox = inbox.endsWith('\xFF') ? QByteArray(1, '\xFF') : QByteArray();
            return;
        }
        inbox.remove(0, h);
        if (inbox.size() < 4)
            return;
        Instruction in;
        in.atMs = clock.elapsed();
        // A third byte of 0xFD and a fourth of 0x00 or 0x0A mark protocol 2.0, and 0x0A marks a
        // bootloader packet.
        if (inbox.at(2) == '\xFD' && (inbox.at(3) == '\0' || inbox.at(3) == '\x0A')) {
            if (inbox.size() < 7)
                return;
            // LEN is at bytes 5 and 6 and counts what follows it. LEN 3 gives 10 bytes: header,
            // ID, length, instruction and CRC.
            const qsizetype total = word16(inbox, 5) + 7;
            if (total < 10 || total > kLongestInstruction2) {
                inbox.remove(0, 1);
                continue;
            }
            if (inbox.size() < total)
                return;
            in.raw = inbox.left(total);
            // A damaged packet is counted and only its first byte dropped, so a header inside it
            // can still be found.
            if (crc16(in.raw.left(total - 2)) != word16(in.raw, total - 2)) {
                std::lock_guard lock(mutex);
                ++corrupt;
                inbox.remove(0, 1);
                continue;
            }
            inbox.remove(0, total);
            // The body lies between byte 7 and the CRC. It is unstuffed, and then its first byte
            // is the instruction code.
            const QByteArray body = unstuffBody(in.raw.mid(7, total - 9));
            in.protocol = Protocol::V2;
            in.boot = in.raw.at(3) == '\x0A';
            in.id = static_cast<quint8>(in.raw.at(4));
            in.code = static_cast<quint8>(body.at(0));
            in.params = body.mid(1);
        } else {
            // Protocol 1.0 has one length byte at 3, counting what follows it. The shortest packet
            // is 6 bytes: header, ID, length, instruction and sum.
            const qsizetype total = static_cast<quint8>(inbox.at(3)) + 4;
            if (total < 6) {
                inbox.remove(0, 1);
                continue;
            }
            if (inbox.size() < total)
                return;
            in.raw = inbox.left(total);
            // The sum covers the bytes from the ID up to, but not including, the sum byte.
            if (checksum1(in.raw, 2, total - 1) != static_cast<quint8>(in.raw.at(total - 1))) {
                std::lock_guard lock(mutex);
                ++corrupt;
                inbox.remove(0, 1);
                continue;
            }
            inbox.remove(0, total);
            in.protocol = Protocol::V1;
            in.id = static_cast<quint8>(in.raw.at(2));
            in.code = static_cast<quint8>(in.raw.at(4));
            in.params = in.raw.mid(5, total - 6);
        }
        take(in);
    }
}

void SimBus::Impl::take(const Instruction &instruction)
{
    QList<Reply> replies;
    QList<HeldBack> ahead;
    qsizetype index = 0;
    quint64 epoch = 0;
    {
        std::lock_guard lock(mutex);
        // The index and epoch are taken under the lock so that a later clearReceived() can be told
        // apart in noteReplied().
        index = received.size();
        epoch = receivedEpoch;
        received.append(instruction);
        for (Device &dev : devices) {
            // Each device with a stamp address gets this instruction's index as four bytes, least
            // significant first: index 258 gives 02 01 00 00. Bytes past the end of its table are
            // left out.
            for (int k = 0; k < 4 && dev.stampAddress >= 0 && dev.stampAddress + k < dev.table.size(); ++k)
                dev.table[dev.stampAddress + k] = char((quint32(index) >> (8 * k)) & 0xFF);
        }
        lineBaud = inboxBaud;
        if (log) {
            std::fputs((instruction.logLine() + QLatin1Char('\n')).toUtf8().constData(), log);
            std::fflush(log);
        }
        std::optional<QByteArray> scripted;
        // A responder's answer takes the place of the device's reply and ignores the reply script,
        // faults and spoil rules. Only the shaping of an empty fate applies to it.
        if (responder)
            scripted = responder(instruction);
        // No fate set: intact, in time.
        const ReplyFate fate = scripted ? ReplyFate{} : takeFate(instruction).value_or(ReplyFate{});
        if (fate.kind == ReplyFate::Silent)
            replies.clear();
        else if (fate.kind == ReplyFate::Refused)
            replies = refuse(instruction);
        else
            replies = scripted ? QList<Reply>{Reply{*scripted}} : answer(instruction);
        if (!scripted) {
            spendFaults(instruction, &replies);
            spoilReplies(instruction, &replies);
        }
        shape(fate, &replies);
        // Replies held back wait until a later instruction has replies of its own. They then leave
        // before that instruction's replies, each with its own index and epoch.
        if (fate.aheadOfNext && !replies.isEmpty()) {
            heldBack.append(HeldBack{replies, index, epoch});
            replies.clear();
        } else if (!replies.isEmpty()) {
            ahead.swap(heldBack);
        }
        // An answered bootloader packet may have finished the bootloader. That has to be followed
        // while the lock is still held.
        followBootloader();
    }
    // Waiters are woken before any reply is written, so a waiter can see the instruction before
    // its answer has gone out.
    receivedChanged.notify_all();
    for (const HeldBack &late : ahead)
        send(late.replies, [this, i = late.index, e = late.epoch](bool apart) { noteReplied(i, e, apart); });
    send(replies, [this, index, epoch](bool apart) { noteReplied(index, epoch, apart); });
}

void SimBus::Impl::noteReplied(qsizetype index, quint64 epoch, bool apart)
{
    std::lock_guard lock(mutex);
    // Instructions cleared since the send began are skipped.
    if (epoch != receivedEpoch || index >= received.size())
        return;
    // Replies sent apart add their own times. An in-line send records when its first write began.
    if (apart)
        received[index].lateAtMs.append(clock.elapsed());
    else
        received[index].repliedAtMs = clock.elapsed();
}

void SimBus::Impl::spendFaults(const Instruction &instruction, QList<Reply> *replies)
{
    // Bootloader packets and those to ID 0xFE are never counted against a device's faults.
    if (instruction.boot || instruction.id == 0xFE)
        return;
    Device *dev = find(instruction.id, instruction.protocol);
    if (!dev)
        return;
    Faults &f = dev->faults;
    // keep counts replies let through before lose starts dropping them. With keep 2 and lose 1,
    // the third answered instruction gets no reply. Instructions without a reply use up neither
    // count.
    if (f.keep > 0 && !replies->isEmpty())
        --f.keep;
    else if (f.lose > 0 && !replies->isEmpty()) {
        --f.lose;
        replies->clear();
    }
    // delayCount counts every instruction that gets here. When it reaches zero, the delay switches
    // to delayAfterMs.
    if (f.delayCount > 0 && --f.delayCount == 0)
        f.delayMs = f.delayAfterMs;
}

void SimBus::Impl::shape(const ReplyFate &fate, QList<Reply> *replies)
{
    if (fate.kind == ReplyFate::Lost) {
        replies->clear();
        return;
    }
    // The fate's delay adds to any delay already on each reply. With delayApart, any reply that
    // ends up delayed goes out on its own thread.
    for (Reply &reply : *replies) {
        if (fate.kind == ReplyFate::Damaged)
            reply.bytes = spoiled(reply.bytes, Spoil::Damaged);
        if (fate.kind == ReplyFate::Cut)
            reply.bytes = spoiled(reply.bytes, Spoil::Cut);
        reply.delayMs += fate.delayMs;
        reply.apart = reply.apart || (fate.delayApart && reply.delayMs > 0);
    }
    // The noise goes in front of the first reply only.
    if (!replies->isEmpty())
        replies->first().bytes.prepend(fate.noise);
}

std::optional<ReplyFate> SimBus::Impl::takeFate(const Instruction &instruction)
{
    if (instruction.boot || instruction.id == 0xFE)
        return std::nullopt;
    Device *dev = find(instruction.id, instruction.protocol);
    if (!dev || dev->replyScript.isEmpty())
        return std::nullopt;
    // Each instruction to the device uses up the first fate in its script.
    return dev->replyScript.takeFirst();
}

void SimBus::Impl::spoilReplies(const Instruction &instruction, QList<Reply> *replies)
{
    if (spoilRules.isEmpty())
        return;
    for (SpoilRule &rule : spoilRules) {
        // A rule's count grows only with instructions that ask its line. With nth 2, only the
        // second such instruction's replies are spoiled, and the rule has no effect after that.
        if (!instruction.asks(rule.line) || ++rule.seen != rule.nth)
            continue;
        for (Reply &reply : *replies)
            reply.bytes = spoiled(reply.bytes, rule.spoil);
    }
}

void SimBus::Impl::send(const QList<Reply> &replies, const std::function<void(bool apart)> &leaving)
{
    // leaving reports the first in-line write once, with false, and each reply sent apart, with
    // true.
    bool first = true;
    const auto write = [&](const QByteArray &bytes) {
        if (first && leaving)
            leaving(false);
        first = false;
        writeAll(bytes);
    };
    for (const Reply &reply : replies) {
        if (reply.bytes.isEmpty())
            continue;
        // A reply sent apart waits on its own thread, so later replies and packets are not held
        // up. It is skipped if the bus stops during the wait.
        if (reply.apart) {
            ++lateInFlight;
            latecomers.emplace_back([this, reply, leaving] {
                if (pause(reply.delayMs)) {
                    if (leaving)
                        leaving(true);
                    writeAll(reply.bytes);
                }
                --lateInFlight;
            });
            continue;
        }
        // A pause cut short by stopping drops this reply and all that follow.
        if (reply.delayMs > 0 && !pause(reply.delayMs))
            return;
        if (reply.byteGapMs <= 0) {
            write(reply.bytes);
            continue;
        }
        // With a byte gap, each byte is written alone and the gap falls between bytes, not before
        // the first.
        for (qsizetype i = 0; i < reply.bytes.size(); ++i) {
            if (i > 0 && !pause(reply.byteGapMs))
                return;
            write(reply.bytes.mid(i, 1));
        }
    }
}

void SimBus::Impl::enterBootloader(const Device &device)
{
    // Any session already running is replaced, and what it had received is not taken over. A
    // negative window leaves no window, so the bootloader waits for bytes indefinitely.
    boot.emplace(*device.bootloader);
    bootWindowEndsMs = device.bootWindowMs >= 0 ? clock.elapsed() + device.bootWindowMs : -1;
    bootId = device.id;
    bootProtocol = device.protocol;
    arrivals.clear();
    // Packet bytes gathered so far would only be noise to the new session.
    inbox.clear();
    if (log) {
        std::fprintf(log, "BOOT %d ENTERED\n", device.id);
        std::fflush(log);
    }
}

void SimBus::Impl::followBootloader()
{
    // While its window is open the bootloader has heard nothing yet: the
    // image of an earlier session stays the one last received.
    if (!boot || bootWindowEndsMs >= 0)
        return;
    // The image is copied after each step, so the bus shows partial images while a session runs.
    bootImage = boot->image();
    bootImageComplete = boot->imageComplete();
    if (!boot->finished())
        return;
    // The device starts its application: a complete image brings its version.
    Device *dev = nullptr;
    // The last device matching the ID and protocol is the one restarted.
    for (Device &d : devices) {
        if (d.id == bootId && d.protocol == bootProtocol)
            dev = &d;
    }
    // -1: the image names no version (or is not complete).
    const int version = bootImageComplete ? imageVersion(bootImage).value_or(-1) : -1;
    if (dev && version >= 0) {
        dev->firmware = static_cast<quint8>(version);
        if (dev->firmwareAddress >= 0)
            dev->write(dev->firmwareAddress, QByteArray(1, static_cast<char>(version)));
    }
    if (dev) {
        dev->restarted();
        // The first reply after the restart is delayed by prepending a fate, so it goes ahead of
        // any fates already scripted.
        if (dev->bootloader && dev->bootloader->slowFirstReplyMs > 0) {
            ReplyFate slow;
            slow.delayMs = dev->bootloader->slowFirstReplyMs;
            dev->replyScript.prepend(slow);
        }
    }
    // The image file is written whether or not the image is complete.
    if (!bootImageFile.isEmpty()) {
        QFile file(bootImageFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bootImage);
    }
    if (log) {
        std::fprintf(log, "BOOT %d RESTARTED %lld BYTES%s\n", bootId, static_cast<long long>(bootImage.size()),
                     version >= 0 ? qPrintable(QStringLiteral(" FW %1").arg(version)) : "");
        std::fflush(log);
    }
    boot.reset();
    receivedChanged.notify_all();
}

void SimBus::Impl::closeBootWindow(bool bytesArrived)
{
    if (!boot || bootWindowEndsMs < 0)
        return;
    // Bytes that arrive before the window ends catch the bootloader, and it stays without a
    // window.
    if (clock.elapsed() < bootWindowEndsMs) {
        if (bytesArrived)
            bootWindowEndsMs = -1; // caught in time: the bootloader stays
        return;
    }
    // Nothing came in time: the device starts its application, and the
    // image of an earlier session stays the one last received.
    bootWindowEndsMs = -1;
    // The window ran out, so every device with this ID and protocol restarts.
    for (Device &dev : devices) {
        if (dev.id == bootId && dev.protocol == bootProtocol)
            dev.restarted();
    }
    if (log) {
        std::fprintf(log, "BOOT %d RESTARTED WITHOUT ENTRY\n", bootId);
        std::fflush(log);
    }
    boot.reset();
    receivedChanged.notify_all();
}

int SimBus::Impl::bootWaitMs()
{
    std::lock_guard lock(mutex);
    if (!boot)
        return -1;
    if (bootWindowEndsMs >= 0)
        return static_cast<int>(qBound(qint64(1), bootWindowEndsMs - clock.elapsed() + 1, qint64(60000)));
    const qint64 at = boot->nextDecisionMs();
    if (at < 0)
        return -1;
    return static_cast<int>(qBound(qint64(1), at - clock.elapsed() + 1, qint64(60000)));
}

bool SimBus::Impl::pause(int ms)
{
    pollfd wake{wakeRead, POLLIN, 0};
    // True only when the whole time passed without a wake byte and the bus is not stopping. The
    // wake byte stays in the pipe, so every later pause() also returns false.
    return ::poll(&wake, 1, ms) == 0 && !stopping;
}

void SimBus::Impl::writeAll(const QByteArray &bytes)
{
    // The main thread, the worker and late repliers all write here, so each reply goes out in one
    // piece.
    std::lock_guard lock(writeMutex);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && !stopping) {
        const ssize_t n = ::write(master, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
            bytesWritten += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd fds[2] = {{master, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
            ::poll(fds, 2, 100);
        } else {
            return;
        }
    }
}

// --- Modbus RTU requests -------------------------------------------------------

bool SimBus::Impl::servesModbus()
{
    std::lock_guard lock(mutex);
    // While a bootloader runs, no byte is read as Modbus.
    if (boot)
        return false; // the line is the bootloader's
    return std::any_of(devices.cbegin(), devices.cend(), [](const Device &dev) { return dev.protocol == Protocol::Modbus; });
}

int SimBus::Impl::cutModbus()
{
    // Returns 0 when more bytes are needed and -1 when the start is not a request it knows.
    // Otherwise it returns the size of the frame taken.
    if (inbox.size() < 2)
        return 0;
    const auto function = static_cast<quint8>(inbox.at(1));
    qsizetype size = 8; // address, function, two words, CRC
    if (function == 0x10) {
        if (inbox.size() < 7)
            return 0;
        // Function 0x10 has its byte count at 6, plus 9 bytes of framing, so a count of 4 gives
        // 13. Functions 0x03 and 0x06 have 8 bytes.
        size = 9 + static_cast<quint8>(inbox.at(6));
    } else if (function != 0x03 && function != 0x06) {
        return -1;
    }
    if (inbox.size() < size)
        return 0;
    const QByteArray frame = inbox.left(size);
    // The CRC is sent low byte first.
    const quint16 crc = static_cast<quint16>(static_cast<quint8>(frame.at(size - 2)) | static_cast<quint8>(frame.at(size - 1)) << 8);
    if (modbusCrc(frame.left(size - 2)) != crc)
        return -1;
    inbox.remove(0, size);
    Instruction in;
    in.atMs = clock.elapsed();
    in.protocol = Protocol::Modbus;
    in.id = static_cast<quint8>(frame.at(0));
    in.code = function;
    // The parameters are what lies between the function byte and the CRC.
    in.params = frame.mid(2, size - 4);
    in.raw = frame;
    take(in);
    return static_cast<int>(size);
}

} // namespace sim

// A pty has no transmitter: tcdrain on it returns at once, while the bytes
// may still wait unread on the master side, where a close that follows would
// change the rate under them. On the simulated line it means what it means on
// a UART: it returns once the bytes have left, taken by the bus. Test
// programs that link the simulated bus get this one in place of the C
// library's; any other descriptor is drained as usual.
extern "C" int tcdrain(int fd)
{
    // TCSBRK with a nonzero argument sends no break and waits for output, as the C library's
    // tcdrain does on Linux. The wait for the bus follows, and the ioctl's result is returned
    // either way.
    const int result = ::ioctl(fd, TCSBRK, 1);
    sim::drainLine(fd);
    return result;
}
