/*
 * Runs the bridge worker on a thread created for each run and gives the owner a blocking start and
 * stop. start records the settings, creates the thread and worker, and waits on startDone until
 * startWorker, running on the new thread, reports the worker's outcome; a failed start ends the
 * thread at once. stop and the destructor end the thread through endWorkerThread, which waits for
 * it. statusText asks the worker on the worker's own thread.
 */
#include "server/TCPServer.h"

#include "server/BridgeLog.h"
#include "server/ServerWorker.h"

#include <QThread>

TCPServer::TCPServer(QObject *parent)
    : QObject(parent)
    , log(new BridgeLog(this))
{
}

TCPServer::~TCPServer()
{
    stop();
}

bool TCPServer::start(QString hostText, quint16 tcpPort, QString portName, int baud)
{
    if (running) {
        log->printWarning(QStringLiteral("Server is already running"));
        return false;
    }
    host = hostText;
    port = tcpPort;
    serialPortName = portName;
    baudRate = baud;
    running = true;
    setupWorkerThread();
    // Blocks until startWorker has stored the outcome and released; the store comes before the
    // release, so startSucceeded is read only once it is set.
    startDone.acquire();
    if (!startSucceeded) {
        // A half-started worker is no bridge: tear it down so that a later start can succeed.
        running = false;
        endWorkerThread();
        return false;
    }
    return true;
}

void TCPServer::setupWorkerThread()
{
    thread = new QThread;
    worker = new ServerWorker(log);
    worker->moveToThread(thread);
    connect(worker, &ServerWorker::clientConnected, this, &TCPServer::clientConnected);
    connect(worker, &ServerWorker::clientDisconnected, this, &TCPServer::clientDisconnected);
    connect(worker, &ServerWorker::dataReceived, this, &TCPServer::dataReceived);
    connect(worker, &ServerWorker::dataSent, this, &TCPServer::dataSent);
    connect(worker, &ServerWorker::serialDataReceived, this, &TCPServer::serialDataReceived);
    connect(worker, &ServerWorker::serialDataSent, this, &TCPServer::serialDataSent);
    connect(worker, &ServerWorker::errorOccurred, this, &TCPServer::handleWorkerError);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // Direct, so the lambda runs on the new thread as it emits started, where the worker now
    // lives; queued to this object's thread it would wait behind start, which is blocked in
    // acquire.
    connect(thread, &QThread::started, thread, [this] { startWorker(); }, Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}

void TCPServer::startWorker()
{
    startSucceeded = worker->startServer(host, port, serialPortName, baudRate);
    startDone.release();
}

void TCPServer::endWorkerThread()
{
    thread->quit();
    thread->wait(); // the worker is destroyed on its thread as it finishes
    worker = nullptr;
    delete thread;
    thread = nullptr;
}

void TCPServer::stop()
{
    if (!running)
        return;
    // Cleared before the thread ends, so statusText answers Stopped from here on.
    running = false;
    endWorkerThread();
    log->printLine(QStringLiteral("TCP bridge server stopped"));
}

QString TCPServer::statusText()
{
    if (!running || !worker)
        return QStringLiteral("Stopped");
    // A blocking queued call made from the worker's own thread would wait on itself, so there the
    // worker is asked directly.
    if (QThread::currentThread() == thread)
        return worker->statusText();
    // The sockets and the serial port belong to the worker's thread: ask there.
    QString text;
    QMetaObject::invokeMethod(worker, [&] { text = worker->statusText(); }, Qt::BlockingQueuedConnection);
    return text;
}

void TCPServer::handleWorkerError(QString error)
{
    emit errorOccurred(error);
}
