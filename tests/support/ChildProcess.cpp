/*
 * Starts a program with fork and execve, its standard input, output and error on pipes, and
 * collects what it writes while the caller waits. The constructor builds argv and the environment
 * before forking, so the child only rewires descriptors and signals before it execs. The parent
 * keeps one end of each pipe: `write` and `closeInput` use the input end, and `pump` drains the
 * output and error ends into `out_` and `err_`. `waitForOutput` and `wait` both call `pump`, and
 * `wait` reaps the child, keeping its status and peak memory. `status_` stays negative until the
 * child is reaped, and `signal` and the destructor act only while it does.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/EndWithTest.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Setting `fd` to -1 makes a second call a no-op, so the destructor can close a descriptor that
// `closeInput`, `closeOutput` or `pump` already closed.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ChildProcess::ChildProcess(const QString &program, const QList<QByteArray> &arguments,
                           const QList<QByteArray> &environment, const StandardOutput &output)
{
    ::signal(SIGPIPE, SIG_IGN); // a program that ends before reading its input must not end the test
    int in[2], out[2], err[2];
    // With O_CLOEXEC the child's copies of every pipe end close at execve; `dup2` clears that flag
    // on descriptors 0 to 2, so only those stay open in the program. If a pipe cannot be made,
    // `pid_` stays -1 and `started()` is false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return;

    const QByteArray path = program.toLocal8Bit();
    // `argumentStore` owns the bytes that the `argv` pointers point into, so it has to outlive the
    // execve call.
    QList<QByteArray> argumentStore{path};
    argumentStore.append(arguments);
    std::vector<char *> argv;
    for (QByteArray &argument : argumentStore)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // An entry given here takes the place of this process's of the same name
    // (a program reads the first it finds).
    const auto named = [&environment](const QByteArray &entry) {
        // The name keeps its '=', so "HOME=/x" yields "HOME=" and a given "HOMEDIR=..." does not
        // replace it.
        const QByteArray name = entry.left(entry.indexOf('=') + 1);
        return std::any_of(environment.cbegin(), environment.cend(),
                           [&name](const QByteArray &given) { return given.startsWith(name); });
    };
    QList<QByteArray> environmentStore;
    for (char **entry = environ; *entry; ++entry) {
        if (!named(QByteArray(*entry)))
            environmentStore.append(QByteArray(*entry));
    }
    environmentStore.append(environment);
    std::vector<char *> envp;
    for (QByteArray &entry : environmentStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Read before forking so the child gets the test's process ID, not its own.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        testsupport::endWithParent(parent);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (output.kind == StandardOutput::Pipe) {
            ::dup2(out[1], STDOUT_FILENO);
        } else if (output.kind == StandardOutput::Closed) {
            ::close(STDOUT_FILENO);
        } else {
            // Opened without O_CREAT, so the file must already exist (such as /dev/full); a
            // failure ends the child with 126, apart from execve failing, which gives 127.
            const int file = ::open(output.path.constData(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
                ::_exit(126);
        }
        // The program starts with the default dispositions a shell gives it.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // A signal mask is inherited across execve, so any signals blocked in the test process are
        // unblocked for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.constData(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed above: once the program exits, a read on `outFd_` or `errFd_`
    // returns 0, since no other write end remains open.
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    // A failed fork leaves no child, so the parent's ends are closed as well and `started()`
    // reports false.
    if (pid_ < 0) {
        closeFd(in_);
        closeFd(outFd_);
        closeFd(errFd_);
    }
}

ChildProcess::~ChildProcess()
{
    // A negative `status_` means the child has not been reaped yet; once `wait` has reaped it, the
    // PID may belong to another process and is left alone.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(in_);
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::write(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // Loops because a pipe write may take only part of the bytes; it stops silently on an error,
    // such as the pipe closing after the program ends (SIGPIPE is ignored, so this gives an error
    // rather than a signal).
    while (left > 0 && in_ >= 0) {
        const ssize_t n = ::write(in_, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

void ChildProcess::closeInput()
{
    closeFd(in_);
}

void ChildProcess::closeOutput()
{
    closeFd(outFd_);
}

void ChildProcess::signal(int number)
{
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, number);
}

void ChildProcess::pump(int timeoutMs)
{
    // `poll` ignores an entry whose descriptor is -1, so a stream that is already closed never
    // reports ready.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0)
        return;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are also read, so the read returns 0 or fails and the stream is
        // closed instead of being polled again.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        int &fd = i == 0 ? outFd_ : errFd_;
        // One read of up to 64 KiB per ready stream on each call; callers loop until what they
        // need has arrived.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            (i == 0 ? out_ : err_).append(buffer, n);
        else if (n == 0 || errno != EINTR)
            closeFd(fd);
    }
}

bool ChildProcess::waitForOutput(const QByteArray &text, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Both captured buffers are searched, so the text may come on either stream.
    while (!out_.contains(text) && !err_.contains(text)) {
        // Once both streams are closed no more output can come, so it returns at once instead of
        // waiting out the timeout.
        if (clock.elapsed() > timeoutMs || (outFd_ < 0 && errFd_ < 0))
            return false;
        pump(20);
    }
    return true;
}

int ChildProcess::wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    QElapsedTimer clock;
    clock.start();
    while (status_ < 0) {
        // Keeps the pipes drained while waiting, so a program that writes more than a pipe holds
        // is not blocked and can still exit.
        if (outFd_ >= 0 || errFd_ >= 0)
            pump(10);
        else
            ::usleep(2000);
        int status = 0;
        rusage usage{};
        // WNOHANG makes this a poll; `wait4` also fills in the resource usage, whose `ru_maxrss`
        // is the child's peak resident size in KiB on Linux.
        if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            status_ = status;
            peakKiB_ = usage.ru_maxrss;
            break;
        }
        if (clock.elapsed() > timeoutMs) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Marks the child as reaped so that `signal` and the destructor leave the PID alone;
            // `termSignal` then reports 0.
            status_ = 0;
            return -1;
        }
    }
    while (outFd_ >= 0 || errFd_ >= 0)
        pump(100); // the rest of the output
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // For example, a program killed by SIGKILL (9) returns 137.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

int ChildProcess::termSignal() const
{
    return status_ >= 0 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

ProgramResult runProgram(const QString &program, const QList<QByteArray> &arguments, const QByteArray &input,
                         const QList<QByteArray> &environment)
{
    // All of `input` is written and input is closed before `wait` starts reading output, so the
    // program sees end of input after the last byte.
    ChildProcess child(program, arguments, environment);
    child.write(input);
    child.closeInput();
    ProgramResult result;
    result.exitCode = child.wait();
    result.out = child.out();
    result.err = child.err();
    result.peakKiB = child.peakKiB();
    return result;
}
