// Reads the Present Position (two bytes at table address 132) of a Modbus
// servo through the Modbus transport.
//   example_modbus_read [port [baud rate [server address]]]
// defaults: /dev/ttyUSB0, 57600, 1
#include "comm/QvxModbus.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const uchar id = uchar(arguments.value(3, QStringLiteral("1")).toUInt());

    QvxModbus modbus;
    modbus.portName = arguments.value(1, QStringLiteral("/dev/ttyUSB0"));
    modbus.baudRate = arguments.value(2, QStringLiteral("57600")).toInt();
    if (!modbus.connectQvx(id)) { // opens and pings server address `id`
        std::fprintf(stderr, "No Modbus servo %d answers on %s\n", id, qUtf8Printable(modbus.portName));
        return 1;
    }
    int value = 0;
    uchar error = 0;
    const int result = modbus.read2Byte(id, 132, &value, &error);
    modbus.awaitOwedAnswers(); // the line is let go with nothing late on it
    modbus.disconnectQvx();
    if (result != 0 || error != 0) {
        std::fprintf(stderr, "Read failed: result %d, error %d\n", result, error);
        return 1;
    }
    std::printf("ID %d: Present Position %d\n", id, value);
    return 0;
}
