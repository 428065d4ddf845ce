#pragma once
// Runs a program the way a shell would, with arguments as raw bytes (so a test
// can pass bytes that are not UTF-8), its standard streams on pipes, optional
// extra environment, and signals on request. Output is collected while the
// program runs, so a large output never blocks it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <sys/types.h>

// Where the program's standard output goes: a pipe that the test reads, no
// stream at all (descriptor 1 closed, as the shell's `>&-` leaves it), or a
// file opened for writing (`/dev/full`: a full disk).
struct StandardOutput
{
    enum Kind { Pipe, Closed, File };
    Kind kind = Pipe;
    QByteArray path; // for File

    static StandardOutput closed() { return {Closed, {}}; }
    static StandardOutput file(const QByteArray &path) { return {File, path}; }
};

// Where standard output loses what is written to it, and the reason the
// system gives for it.
struct LosingOutput
{
    const char *what;
    StandardOutput output;
    QByteArray reason;
};

inline const LosingOutput kLosingOutputs[] = {
    {"a full disk", StandardOutput::file("/dev/full"), "No space left on device"},
    {"no standard output", StandardOutput::closed(), "Bad file descriptor"},
};

class ChildProcess
{
public:
    // `environment` entries are "NAME=value" (bytes), added to this process's
    // environment in place of its own of the same name.
    ChildProcess(const QString &program, const QList<QByteArray> &arguments,
                 const QList<QByteArray> &environment = {}, const StandardOutput &output = {});
    ~ChildProcess(); // kills what is still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }

    void write(const QByteArray &bytes); // to the program's standard input
    void closeInput();
    // Stops reading standard output and closes our end: the program's next
    // write there meets a closed pipe.
    void closeOutput();
    void signal(int number);

    // Reads until `text` shows on standard output or standard error; false after `timeoutMs`.
    bool waitForOutput(const QByteArray &text, int timeoutMs = 20000);
    // Waits for the end: the exit code, or 128 + the signal that ended it;
    // -1 when it has not ended within `timeoutMs` (it is then killed).
    int wait(int timeoutMs = 60000);

    // The signal that ended the program, 0 when it exited by itself.
    int termSignal() const;
    // The program's own peak resident memory in KiB, once it has ended by
    // itself (0 before).
    long peakKiB() const { return peakKiB_; }

    QByteArray out() const { return out_; }
    QByteArray err() const { return err_; }

private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    QByteArray out_;
    QByteArray err_;
    int status_ = -1;
    long peakKiB_ = 0;
};

// Runs to the end with the given standard input (closed after it is written).
struct ProgramResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    long peakKiB = 0; // ChildProcess::peakKiB
};
ProgramResult runProgram(const QString &program, const QList<QByteArray> &arguments, const QByteArray &input = {},
                         const QList<QByteArray> &environment = {});
