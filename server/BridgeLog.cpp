/*
 * print formats a line and, under the mutex, writes what waits, then appends the line or counts it
 * as dropped, then writes again, arming the retry timer when anything is left. retry repeats the
 * write from the timer until the backlog is empty and the count is 0, then disarms. writeBacklog
 * and armRetry rely on their caller holding the mutex.
 */
#include "server/BridgeLog.h"

#include "platform/OutputSink.h"

#include <QMutexLocker>
#include <QTimer>

BridgeLog::BridgeLog(QObject *parent)
    : QObject(parent)
    , retryTimer(new QTimer(this))
{
    retryTimer->setInterval(kRetryMs);
    connect(retryTimer, &QTimer::timeout, this, &BridgeLog::retry);
}

BridgeLog::~BridgeLog()
{
    QMutexLocker lock(&mutex);
    writeBacklog();
}

void BridgeLog::print(Console::Level level, const QString &text)
{
    const QByteArray line = Console::lineBytes(level, text);
    QMutexLocker lock(&mutex);
    writeBacklog(); // what waits goes first
    // The whole line is kept or dropped, never a part of it, so the backlog never exceeds
    // kMaxBacklog.
    if (backlog.size() + line.size() > kMaxBacklog)
        ++dropped;
    else
        backlog += line;
    writeBacklog();
    if (!backlog.isEmpty() || dropped > 0)
        armRetry();
}

void BridgeLog::writeBacklog()
{
    for (;;) {
        if (!backlog.isEmpty()) {
            const qsizetype written = platform::OutputSink::writeWithoutWaiting(backlog.constData(), backlog.size());
            if (written < 0) {
                // The output is gone: nothing that waits will reach it.
                backlog.clear();
                dropped = 0;
                return;
            }
            backlog.remove(0, written);
            if (!backlog.isEmpty())
                return;
        }
        if (dropped == 0)
            return;
        // The dropped-lines notice becomes the backlog and the loop comes round to write it.
        backlog = Console::lineBytes(
            Console::Level::Warning,
            QStringLiteral("%1 lines of the bridge's log were dropped: standard output did not take them")
                .arg(dropped));
        dropped = 0;
    }
}

void BridgeLog::armRetry()
{
    if (retryArmed)
        return;
    retryArmed = true;
    // A queued call, because print may run on any thread while the timer must start on its own
    // thread.
    QMetaObject::invokeMethod(retryTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

void BridgeLog::retry()
{
    QMutexLocker lock(&mutex);
    writeBacklog();
    // The timer stops only when nothing waits and no dropped lines remain to be reported.
    if (backlog.isEmpty() && dropped == 0) {
        retryArmed = false;
        retryTimer->stop();
    }
}
