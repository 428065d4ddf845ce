#pragma once
// The program's standard output. Every printer, value row, prompt and packet
// trace line goes through here rather than to stdout directly, so that script
// mode can take one command's output into a buffer.

#include <QByteArray>
#include <QString>

namespace platform {

class OutputSink
{
public:
    // Writes at once (no buffering of our own, so nothing needs a flush).
    static void write(const QString &text);
    static void write(const QByteArray &utf8);
    static void write(const char *data, qsizetype size);

    // Writes what standard output takes at once, never waiting for it: the
    // bytes written (all of them into a capture); 0 when it takes none now
    // (its reader is behind, a terminal is on hold, another thread is in the
    // middle of a write); -1 when it refuses them for good (its reader has
    // gone, a full disk). For writers that must not be held up by their own
    // log output.
    static qsizetype writeWithoutWaiting(const char *data, qsizetype size);

    // While a capture is active everything written is appended to `buffer`
    // instead of reaching standard output. Captures do not nest.
    static void beginCapture(QByteArray *buffer);
    static void endCapture();
    static bool isCapturing();

    // The system's error number of the first write to standard output that
    // failed (a full disk, a closed descriptor, a reader that went away), 0
    // while every byte got through. Like a stream's error flag it stays set:
    // whoever promised output checks it before reporting success.
    static int writeError();

    // Called after every write to standard output that failed (writeError()
    // is set by then), on the thread that wrote and outside the sink's lock;
    // when set while a write has failed already, at once. For a front end
    // that stops when nobody can read what it says. It may be called more
    // than once and from any writing thread, so it only sets flags. Null
    // removes it.
    using LossHandler = void (*)();
    static void setLossHandler(LossHandler handler);
};

// First thing in main, before anything opens a file: a standard stream the
// program was started without (descriptor 0, 1 or 2 closed, as `>&-` leaves
// it) is held by /dev/null opened for reading only. No file opened later (a
// serial port) can then take its number and receive records or messages, and
// a write to a closed standard output fails as it should: "Bad file descriptor".
void holdClosedStandardStreams();

// The exit code of a program that ends with `exitCode`: that code while all
// it wrote to standard output got there; otherwise 1, after saying so on
// standard error ("zephlet-cli: write error: <reason>"), as a command-line
// tool does. Output that was lost never ends in success.
int checkedExitCode(int exitCode);

// The program's standard error. Never captured: script mode writes its error
// lines and a command's forwarded diagnostics here while standard output
// carries nothing but records.
class ErrorSink
{
public:
    static void write(const QString &text);
    static void write(const QByteArray &utf8);
};

// Writes all bytes to a file descriptor, retrying short writes and EINTR.
// False, with errno set, when the system refused the rest (EPIPE for a closed
// reader: the first call makes the process ignore SIGPIPE, so that the loss
// is reported instead of ending the program in the middle of a command).
bool writeAll(int fd, const char *data, qsizetype size);

// Writes to `fd` what it takes without waiting, in pieces of at most
// PIPE_BUF bytes while it reports room (a pipe with any room takes such a
// piece whole; a regular file always has room). The bytes written, or -1
// when it refuses them for good (EPIPE and other hard errors; SIGPIPE is
// ignored as for writeAll).
qsizetype writeAvailable(int fd, const char *data, qsizetype size);

} // namespace platform
