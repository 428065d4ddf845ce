#pragma once
// The bridge's own lines on standard output ("Received 64 bytes from ...",
// clients coming and going, errors), written so that the bridge never waits
// for them: forwarding and a stop go on while nobody reads the output (a pipe
// whose reader is behind or stuck, a terminal on hold).
//
// A line goes out at once when the output takes it, as a Console printer's
// would. Otherwise it waits, in order, in a backlog of at most kMaxBacklog
// bytes, which goes out ahead of the next line and at every retry (each
// kRetryMs on the thread the log lives on, from its event loop, while
// anything waits). A line that does not fit into the backlog is dropped and
// counted; once the backlog is out, one line says how many were dropped. What
// the output refuses for good (its reader has gone) is lost, as the other
// printers' lines are.
//
// Its printers may be called from any thread.

#include "console/io/Console.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

class QTimer;

class BridgeLog : public QObject
{
    Q_OBJECT

public:
    explicit BridgeLog(QObject *parent = nullptr);
    // Makes a last attempt to write what waits; what the output does not
    // take then is lost.
    ~BridgeLog() override;

    void printLine(const QString &text) { print(Console::Level::Line, text); }
    void printError(const QString &text) { print(Console::Level::Error, text); }
    void printWarning(const QString &text) { print(Console::Level::Warning, text); }
    void printInfo(const QString &text) { print(Console::Level::Info, text); }
    void printSuccess(const QString &text) { print(Console::Level::Success, text); }

    static constexpr qsizetype kMaxBacklog = 64 * 1024;
    static constexpr int kRetryMs = 50;

private:
    void print(Console::Level level, const QString &text);
    // Writes what the output takes of the backlog now, then the count of
    // dropped lines once the backlog is out. With the lock held.
    void writeBacklog();
    // Starts the retries on the log's thread, once per spell of backlog.
    // With the lock held.
    void armRetry();
    void retry();

    QMutex mutex; // guards the backlog, the count and the armed flag
    QByteArray backlog;
    qint64 dropped = 0;
    bool retryArmed = false;
    QTimer *retryTimer; // lives on the log's thread
};
