// Makes a serial port reachable over TCP with the bridge, and pings a servo
// through it with the TCP client transport.
//   example_tcp_link [serial port [baud rate [TCP port [servo ID]]]]
// defaults: /dev/ttyUSB0, 57600, 5000, 1
#include "comm/QvxTcpClient.h"
#include "server/TCPServer.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString serialPort = arguments.value(1, QStringLiteral("/dev/ttyUSB0"));
    const int baudRate = arguments.value(2, QStringLiteral("57600")).toInt();
    const quint16 tcpPort = quint16(arguments.value(3, QStringLiteral("5000")).toUInt());
    const uchar id = uchar(arguments.value(4, QStringLiteral("1")).toUInt());

    TCPServer bridge; // forwards on a thread of its own; its log comes through this thread's events
    if (!bridge.start(QStringLiteral("127.0.0.1"), tcpPort, serialPort, baudRate))
        return 1; // the bridge printed why

    QvxTcpClient client;
    client.setConnectionSetting(QvxComm::KeyNetworkAddress, QStringLiteral("127.0.0.1"));
    client.setConnectionSetting(QvxComm::KeyNetworkPort, tcpPort);
    int status = 1;
    if (client.connectQvx(id)) { // connects and pings the servo
        ushort model = 0;
        uchar firmware = 0;
        uchar error = 0;
        if (client.ping(id, &model, &firmware, &error) == 0) {
            std::printf("ID %d: model %d, firmware %d\n", id, model, firmware);
            status = 0;
        }
        client.awaitOwedAnswers();
        client.disconnectQvx();
    } else {
        std::fprintf(stderr, "Servo %d does not answer through the bridge\n", id);
    }
    bridge.stop();
    return status;
}
