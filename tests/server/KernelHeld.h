#pragma once
// What the kernel holds of a loopback connection between a bridge and one of
// its clients, so that a test knows how much the bridge itself holds for it:
// what it was sent less this.

#include <QByteArray>
#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// The bytes the kernel holds on the loopback connection between the bridge,
// listening at `bridgePort`, and the client socket `clientFd`: what waits in
// the client's receive queue and in the send queue of the bridge's end (from
// the system's table of TCP connections). -1 when the connection is not there.
inline qint64 kernelHeld(int clientFd, quint16 bridgePort)
{
    int inQueue = 0;
    if (::ioctl(clientFd, FIONREAD, &inQueue) != 0)
        return -1;
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ::getsockname(clientFd, reinterpret_cast<sockaddr *>(&own), &size);
    const quint16 clientPort = ntohs(own.sin_port);
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as hex "ADDR:PORT"
    const auto portOf = [](const QByteArray &address) {
        return address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16);
    };
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || portOf(fields.at(1)) != bridgePort || portOf(fields.at(2)) != clientPort)
            continue;
        return inQueue + fields.at(4).left(fields.at(4).indexOf(':')).toLongLong(nullptr, 16);
    }
    return -1;
}
