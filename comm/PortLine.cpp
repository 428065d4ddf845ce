#include "comm/PortLine.h"

#include "comm/PortName.h"
#include "comm/WriteFlush.h"

#include <QSerialPort>
#include <QString>

#include <cerrno>

namespace {

bool lineGone(const QSerialPort &port)
{
    return port.error() == QSerialPort::ResourceError || port.error() == QSerialPort::ReadError;
}

// Why the port did not open, in the system's words. The serial port library
// reports a line that another program holds (its lock file, or an exclusive
// open) as a permission error of its own wording: that is a busy device, not
// a missing right. A device that is no terminal takes no line settings.
QString openFailureText(const QSerialPort &port)
{
    const QString text = port.errorString();
    if (port.error() == QSerialPort::PermissionError && text != qt_error_string(EACCES)
        && text != qt_error_string(EPERM))
        return qt_error_string(EBUSY);
    if (text == qt_error_string(ENOTTY))
        return QStringLiteral("not a serial port");
    return text;
}

} // namespace

bool openPortLine(QSerialPort &port, const QString &name, int baudRate, QString *why)
{
    closePortLine(port);
    const QString fault = portDeviceFault(name);
    if (!fault.isEmpty()) {
        if (why)
            *why = fault;
        return false;
    }
    port.setPortName(name);
    port.setBaudRate(baudRate);
    if (!port.open(QIODevice::ReadWrite)) {
        if (why)
            *why = openFailureText(port);
        return false;
    }
    // Only what came in: on a pseudo-terminal, clearing the output throws
    // away what the other end has not read yet, bytes written before an
    // earlier close of this line included.
    port.clear(QSerialPort::Input);
    return true;
}

void closePortLine(QSerialPort &port)
{
    if (!port.isOpen())
        return;
    // A line that is gone (an adapter pulled, the other end hung up) takes
    // nothing more, and every wait on it, or a flush of its buffers, would
    // report the loss once again to whoever is closing it because of it.
    const bool drained = lineGone(port) || drainWrites(port);
    if (!port.isOpen())
        return; // closed meanwhile by whoever heard the line go
    // What was received is dropped; what was written is dropped only when
    // the drain failed: a line that passes nothing on (a stuck adapter) would
    // hold the close in the kernel's wait for its output. A drain on a
    // pseudo-terminal (a virtual port, a socat link, a serial-over-network
    // adapter) returns at once, and clearing its output then would throw
    // away what the other end has not read yet: the last command of an update.
    if (!lineGone(port))
        port.clear(drained ? QSerialPort::Input : QSerialPort::AllDirections);
    if (port.isOpen())
        port.close();
}
