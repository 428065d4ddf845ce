// Writes a firmware image into a device whose application no longer starts:
// the recovery waits (up to 2 minutes) while the device is switched off and
// on, and reports through the transport's signals.
//   example_recovery [port [model [image]]]
// defaults: /dev/ttyUSB0, AR-240, and without an image the model's
// replacement image (<model>_<anything>.ecp in the update's folder)
#include "fw/QvxFirmware.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString port = arguments.value(1, QStringLiteral("/dev/ttyUSB0"));
    const QString model = arguments.value(2, QStringLiteral("AR-240"));

    QvxFirmware firmware;
    QObject::connect(&firmware, &QvxFirmware::firmware_bootloaderEntry,
                     [] { std::printf("Bootloader entered, writing the image\n"); });
    QObject::connect(&firmware, &QvxFirmware::firmware_failed,
                     [](const QString &why) { std::printf("Recovery failed: %s\n", qUtf8Printable(why)); });
    QObject::connect(&firmware, &QvxFirmware::firmware_succeed, [] { std::printf("Recovery complete\n"); });
    std::printf("Switch the device off and on\n");
    std::fflush(stdout);
    bool done = false;
    // A slot reached by name, as from another thread or a script; the image
    // path left out takes the replacement image.
    if (arguments.size() > 3)
        QMetaObject::invokeMethod(&firmware, "firmware_recovery", Q_RETURN_ARG(bool, done), Q_ARG(QString, port),
                                  Q_ARG(QString, model), Q_ARG(QString, arguments.at(3)));
    else
        QMetaObject::invokeMethod(&firmware, "firmware_recovery", Q_RETURN_ARG(bool, done), Q_ARG(QString, port),
                                  Q_ARG(QString, model));
    return done ? 0 : 1;
}
