/*
 * Checks a port name in two steps: portNameFault refuses a name that cannot name a port at all,
 * and portDeviceFault adds a look at the system for a device under the name.
 */
#include "comm/PortName.h"

#include "platform/LinkIo.h"

QString portNameFault(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("Port name must not be empty");
    if (name.contains(QChar(u'\0')))
        return QStringLiteral("Port name must not contain a NUL byte");
    return {};
}

QString portDeviceFault(const QString &name)
{
    const QString fault = portNameFault(name);
    if (!fault.isEmpty())
        return fault;
    int error = 0;
    switch (platform::portDevice(name, &error)) {
    case platform::PortDevice::Missing:
        // The error number that portDevice left in error becomes the system's own wording.
        return qt_error_string(error); // "No such file or directory", "Permission denied"...
    case platform::PortDevice::NotADevice:
        return QStringLiteral("not a serial port");
    case platform::PortDevice::Device:
        break;
    }
    return {};
}
