#pragma once
// A pipe whose read end feeds a platform::KeyInput: a test types by writing
// bytes, and ends the input by closing the writing end.
//
// KeyPipe::Terminal makes it a pseudo-terminal in raw mode instead, so that
// the keys count as typed at a terminal (KeyInput::isTerminal) and arrive as
// they were written; closing the writing end hangs the terminal up.

#include "platform/KeyInput.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <optional>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class KeyPipe
{
public:
    enum Kind { Pipe, Terminal };

    explicit KeyPipe(Kind kind = Pipe)
    {
        if (kind == Pipe)
            EXPECT_EQ(::pipe(fds_), 0);
        else
            openTerminal();
        keys_.emplace(fds_[0]);
    }
    ~KeyPipe()
    {
        keys_.reset();
        ::close(fds_[0]);
        closeWriter();
    }
    KeyPipe(const KeyPipe &) = delete;
    KeyPipe &operator=(const KeyPipe &) = delete;

    platform::KeyInput &keys() { return *keys_; }

    void send(const QByteArray &bytes)
    {
        EXPECT_EQ(::write(fds_[1], bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    void closeWriter()
    {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    void openTerminal()
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios mode{};
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        ::cfmakeraw(&mode); // no echo, no line editing: the bytes as written
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
        fds_[0] = slave;
        fds_[1] = master;
    }

    int fds_[2] = {-1, -1};
    std::optional<platform::KeyInput> keys_;
};
