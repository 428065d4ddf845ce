// The interactive console as the program runs it, except that the ports it
// lists come from ZEPHLET_PORTS (names separated by commas) instead of the
// system: the system's list never shows a pseudo-terminal, so a test of the
// multi-port scan names its simulated bus here.

#include "console/app/QvxCommand.h"
#include "control/PortList.h"
#include "platform/OutputSink.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    platform::holdClosedStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zephlet-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.18.3"));

    const QStringList names = qEnvironmentVariable("ZEPHLET_PORTS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    setPortSource([names] {
        QList<QPair<QString, QString>> ports;
        for (const QString &name : names)
            ports.append({name, QString()});
        return ports;
    });
    QvxCommand console;
    return console.run();
}
