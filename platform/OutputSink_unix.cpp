#include "platform/OutputSink.h"
#include "platform/ConsoleControl.h"

#include <QMutex>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {
// The bridge server prints from its own thread; a mutex keeps a capture switch
// and a write from crossing.
QMutex sinkMutex;
QByteArray *captureBuffer = nullptr;
int firstWriteError = 0; // under sinkMutex
std::atomic<OutputSink::LossHandler> lossHandler{nullptr};
} // namespace

bool writeAll(int fd, const char *data, qsizetype size)
{
    ignoreBrokenPipe(); // a closed reader must give EPIPE here, not end the process
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n > 0) {
            data += n;
            size -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking; wait until it drains.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n == 0)
            errno = EIO; // a write that takes nothing and names no reason
        return false; // EPIPE, ENOSPC, EBADF...: the rest cannot be written
    }
    return true;
}

qsizetype writeAvailable(int fd, const char *data, qsizetype size)
{
    ignoreBrokenPipe();
    qsizetype done = 0;
    while (done < size) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up is for the write to tell: it fails at once.
        if (ready <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
            break;
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(qMin<qsizetype>(size - done, PIPE_BUF)));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return done > 0 ? done : -1;
    }
    return done;
}

void OutputSink::write(const QString &text)
{
    write(text.toUtf8());
}

void OutputSink::write(const QByteArray &utf8)
{
    write(utf8.constData(), utf8.size());
}

void OutputSink::write(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    {
        QMutexLocker lock(&sinkMutex);
        if (captureBuffer) {
            captureBuffer->append(data, size);
            return;
        }
        if (writeAll(STDOUT_FILENO, data, size))
            return;
        if (firstWriteError == 0)
            firstWriteError = errno;
    }
    if (const LossHandler handler = lossHandler.load())
        handler();
}

qsizetype OutputSink::writeWithoutWaiting(const char *data, qsizetype size)
{
    if (size <= 0)
        return 0;
    // A writer holding the lock may be waiting for the output itself.
    std::unique_lock<QMutex> lock(sinkMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return 0;
    if (captureBuffer) {
        captureBuffer->append(data, size);
        return size;
    }
    return writeAvailable(STDOUT_FILENO, data, size);
}

void OutputSink::beginCapture(QByteArray *buffer)
{
    QMutexLocker lock(&sinkMutex);
    captureBuffer = buffer;
}

void OutputSink::endCapture()
{
    QMutexLocker lock(&sinkMutex);
    captureBuffer = nullptr;
}

bool OutputSink::isCapturing()
{
    QMutexLocker lock(&sinkMutex);
    return captureBuffer != nullptr;
}

void holdClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is `fd` itself, the streams below it being open.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

int OutputSink::writeError()
{
    QMutexLocker lock(&sinkMutex);
    return firstWriteError;
}

void OutputSink::setLossHandler(LossHandler handler)
{
    lossHandler.store(handler);
    if (handler && writeError() != 0)
        handler();
}

int checkedExitCode(int exitCode)
{
    const int error = OutputSink::writeError();
    if (error == 0)
        return exitCode;
    ErrorSink::write(QStringLiteral("zephlet-cli: write error: %1\n").arg(qt_error_string(error)));
    return 1;
}

void ErrorSink::write(const QString &text)
{
    write(text.toUtf8());
}

void ErrorSink::write(const QByteArray &utf8)
{
    writeAll(STDERR_FILENO, utf8.constData(), utf8.size());
}

} // namespace platform
