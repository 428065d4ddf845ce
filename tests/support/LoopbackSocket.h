#pragma once
// A blocking IPv4 loopback TCP client outside Qt, for traffic that a test or
// benchmark drives from a thread of its own or wants without Qt's buffering;
// and what a test asks of a connection's end in this process.

#include <QtGlobal>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Connects to 127.0.0.1:port with TCP_NODELAY; -1 when nothing listens there.
// A `receiveBuffer` above 0 is set as SO_RCVBUF first (a small one makes a
// client that falls behind soon).
inline int connectLoopback(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the TCP socket `fd` sends each piece at once (TCP_NODELAY), rather
// than holding a small one back until the one before it is acknowledged.
inline bool sendsAtOnce(int fd)
{
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

// This process's end of an IPv4 connection between its port `local` and the
// port `peer`: the descriptor, or -1 when it holds none.
inline int connectionEnd(quint16 local, quint16 peer)
{
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (const dirent *entry = ::readdir(fds)) {
        const int fd = ::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(fds))
            continue;
        sockaddr_in own{};
        sockaddr_in far{};
        socklen_t ownSize = sizeof own;
        socklen_t farSize = sizeof far;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownSize) == 0 && own.sin_family == AF_INET
            && ntohs(own.sin_port) == local && ::getpeername(fd, reinterpret_cast<sockaddr *>(&far), &farSize) == 0
            && ntohs(far.sin_port) == peer) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}
