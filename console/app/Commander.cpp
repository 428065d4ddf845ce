/*
 * Runs the console loop: it reads a line, splits it into words, turns an item line into get or
 * set, and passes it to the parser, whose signals reach the on...Command slots. The command token
 * is lent to the device operations around each command. Process-wide Ctrl+C and lost-output
 * handlers reach the one current Commander through an atomic pointer and set its flags and token.
 * The loop clears those when it reports the interrupt. stop_ ends the loop, and lost output also
 * makes stopped() emit exitCommand once.
 */
#include "console/app/Commander.h"

#include "comm/QvxComm.h"
#include "console/io/Console.h"
#include "control/QvxControl.h"
#include "device/ConsoleConstants.h"
#include "platform/KeyInput.h"
#include "platform/OutputSink.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// The Commander that the control handler reaches. The handler may run on any
// thread while the Commander goes away, so it announces itself in
// handlersRunning and the destructor waits for it after clearing the pointer.
std::atomic<Commander *> currentCommander{nullptr};
// Counts the handler calls in progress; removeCtrlHandler spins until this is zero, so no handler
// is still using a Commander that is being destroyed.
std::atomic<int> handlersRunning{0};

// The handlers load and count through these atomics from any thread without taking a lock.
static_assert(std::atomic<Commander *>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void reportInterrupt()
{
    Console::instance().printInfo(QStringLiteral("KeyboardInterrupt"));
}

} // namespace

Commander::Commander(QObject *parent)
    : Commander(platform::KeyInput::standardInput(), parent)
{
}

Commander::Commander(platform::KeyInput &keys, QObject *parent)
    : QObject(parent)
    , prompt_(Console::defaultPrompt())
    , editor_(&prompt_, keys)
{
    // The editor's default interrupt flag is interrupted_; device operations may lend their own
    // flag while they run.
    editor_.setInterruptFlag(&interrupted_);
    connectCommands();
    // Installed last, once every member the handlers touch has been constructed.
    installCtrlHandler(this);
}

Commander::~Commander()
{
    // Unhooked first, which also waits for running handlers, before the stop flag and the read are
    // touched.
    removeCtrlHandler();
    stop_.exchange(true);
    editor_.requestStop();
    // Before the editor it was lent goes (the QObject base would delete it only after).
    delete control_;
    control_ = nullptr;
}

void Commander::installCtrlHandler(Commander *commander)
{
    // The pointer is stored before the handlers are registered, so a handler that fires at once
    // already finds this Commander.
    currentCommander.store(commander);
    platform::setControlHandler(&Commander::consoleCtrlHandler);
    platform::OutputSink::setLossHandler(&Commander::outputLostHandler);
}

void Commander::removeCtrlHandler()
{
    // The reverse of installCtrlHandler: the handlers are unhooked, then the pointer is cleared,
    // then the loop waits out any call that loaded the pointer earlier.
    platform::OutputSink::setLossHandler(nullptr);
    platform::setControlHandler(nullptr);
    currentCommander.store(nullptr);
    while (handlersRunning.load() != 0)
        QThread::yieldCurrentThread();
}

bool Commander::consoleCtrlHandler(platform::ControlEvent event)
{
    // Only Interrupt is handled here; returning false leaves every other event to the platform's
    // default.
    if (event != platform::ControlEvent::Interrupt)
        return false; // Ctrl+Break ends the process by its default action
    handlersRunning.fetch_add(1);
    Commander *commander = currentCommander.load();
    if (commander) {
        // The token first: once the loop sees the flag, clearing both loses nothing.
        int running = 0;
        // Moves the token from state 0 to 1 only; a token in any other state is left as it is.
        commander->commandToken_.state.compare_exchange_strong(running, 1);
        commander->interrupted_.store(true);
        if (std::atomic<bool> *flag = commander->editor_.interruptFlag())
            flag->store(true);
    }
    handlersRunning.fetch_sub(1);
    // True tells the platform that the event was handled, which happens only while a Commander
    // exists.
    return commander != nullptr;
}

void Commander::outputLostHandler()
{
    handlersRunning.fetch_add(1);
    if (Commander *commander = currentCommander.load()) {
        // As Ctrl+C for the running command (its bus waits end, no request
        // leaves, the operation's loop stops), but no report: the loop ends.
        int running = 0;
        commander->commandToken_.state.compare_exchange_strong(running, 1);
        if (std::atomic<bool> *flag = commander->editor_.interruptFlag())
            flag->store(true);
        // outputLost_ is set only by the call that actually stops the loop, so after exit or
        // requestStop no second exitCommand is emitted.
        if (!commander->stop_.exchange(true))
            commander->outputLost_.store(true);
        // Wakes a read or prompt that is blocked, so that the loop can see the stop.
        commander->editor_.requestStop();
    }
    handlersRunning.fetch_sub(1);
}

void Commander::connectCommands()
{
    connect(&parser_, &CommandParser::exitCommand, this, &Commander::onExitCommand);
    connect(&parser_, &CommandParser::portCommand, this, &Commander::onPortCommand);
    connect(&parser_, &CommandParser::openCommand, this, &Commander::onOpenCommand);
    connect(&parser_, &CommandParser::closeCommand, this, &Commander::onCloseCommand);
    connect(&parser_, &CommandParser::scanCommand, this, &Commander::onScanCommand);
    connect(&parser_, &CommandParser::pingCommand, this, &Commander::onPingCommand);
    connect(&parser_, &CommandParser::timeoutCommand, this, &Commander::onTimeoutCommand);
    connect(&parser_, &CommandParser::protocolCommand, this, &Commander::onProtocolCommand);
    connect(&parser_, &CommandParser::tableCommand, this, &Commander::onTableCommand);
    connect(&parser_, &CommandParser::helpCommand, this, &Commander::onHelpCommand);
    connect(&parser_, &CommandParser::updateCommand, this, &Commander::onUpdateCommand);
    connect(&parser_, &CommandParser::upgradeCommand, this, &Commander::onUpgradeCommand);
    connect(&parser_, &CommandParser::licenseCommand, this, &Commander::onLicenseCommand);
    connect(&parser_, &CommandParser::copyrightCommand, this, &Commander::onCopyrightCommand);
    connect(&parser_, &CommandParser::resetCommand, this, &Commander::onResetCommand);
    connect(&parser_, &CommandParser::rebootCommand, this, &Commander::onRebootCommand);
    connect(&parser_, &CommandParser::clearCommand, this, &Commander::onClearCommand);
    connect(&parser_, &CommandParser::getCommand, this, &Commander::onGetCommand);
    connect(&parser_, &CommandParser::setCommand, this, &Commander::onSetCommand);
    connect(&parser_, &CommandParser::statusCommand, this, &Commander::onStatusCommand);
}

void Commander::createControl()
{
    if (control_)
        return;
    // A Qt child that is lent the editor; the destructor deletes it while the editor still exists.
    control_ = new QvxControl(&editor_, this);
    connect(control_, &QvxControl::qvxFound, this, &Commander::onQvxFound);
    connect(control_, &QvxControl::portLost, this, &Commander::onPortLost);
}

bool Commander::isImplicitItemCommand(const QString &command)
{
    // These two words never become item lines; they reach the parser, whose table lacks them, and
    // so get "Unknown command".
    if (command == QLatin1String("test") || command == QLatin1String("aging"))
        return false;
    // The check ignores case, so "Goal" (no command word) starts an item line, while "GET" does
    // not.
    return !kCommandNames.contains(command.toLower());
}

void Commander::run()
{
    createControl();
    for (;;) {
        if (stopped())
            return;
        // Queued signals, such as a lost port or a found device, are handled before the prompt is
        // drawn.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (takeInterrupt()) {
            reportInterrupt();
            continue;
        }
        promptFollowsPort();
        Console::print(prompt_);
        const QString line = editor_.readLine(false);
        if (stopped())
            return;
        if (editor_.atEndOfInput()) {
            endAtEndOfInput();
            return;
        }
        if (takeInterrupt()) {
            reportInterrupt();
            continue;
        }
        if (line.isEmpty())
            continue;
        // Single blanks separate words; tabs stay inside them. No quoting.
        QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        QString command = words.first().trimmed();
        if (command.isEmpty())
            continue;
        editor_.addToHistory(line);
        if (isImplicitItemCommand(command)) {
            // The flag is looked for in every word: "Goal Position -c" becomes get, while "Goal
            // Position 1024" becomes "set Goal Position 1024".
            const bool continuous =
                words.contains(QStringLiteral("-c")) || words.contains(QStringLiteral("--continuous"));
            command = continuous ? QStringLiteral("get") : QStringLiteral("set");
            words.prepend(command);
        }
        commandLine_ = line;
        // The token is lent only for this one command; endCommand takes it back before the next
        // prompt.
        control_->beginCommand(&commandToken_);
        parser_.executeCommand(command, words);
        control_->endCommand();
        if (stopped())
            return;
        if (editor_.atEndOfInput()) {
            // A prompt of the command ran out of input: that was a cancel, not a Ctrl+C.
            interrupted_.store(false);
            endAtEndOfInput();
            return;
        }
        // A Ctrl+C during the command is reported only after the command has returned.
        if (takeInterrupt())
            reportInterrupt();
        // Compared case-sensitively; "EXIT" still ends the loop, because onExitCommand sets stop_
        // and stopped() returns first.
        if (command == QLatin1String("exit"))
            return;
    }
}

void Commander::onPortLost(const QString &message)
{
    // Redraws the waiting prompt without the port, then shows the error line above it.
    promptFollowsPort();
    editor_.showAbove(Console::lineBytes(Console::Level::Error, message));
}

void Commander::promptFollowsPort()
{
    // The transport's own name and rate: those of the port it has open,
    // whoever opened it.
    const QvxComm *transport = control_->transport();
    if (control_->isPortOpen())
        Console::formatPrompt(prompt_, transport->portName, baudRateText(transport->baudRate));
    else
        prompt_ = kPrompt;
}

bool Commander::takeInterrupt()
{
    if (!interrupted_.exchange(false))
        return false;
    // Clearing the token together with the flag means the next command starts with a clear token.
    commandToken_.state.store(0);
    return true;
}

void Commander::endAtEndOfInput()
{
    // Acts as "exit", emitting exitCommand, unless a stop is already under way.
    if (!stop_.load())
        onExitCommand();
}

bool Commander::stopped()
{
    if (!stop_.load())
        return false;
    // The exchange makes exitCommand go out once, on the loop's thread, rather than from the
    // handler.
    if (outputLost_.exchange(false))
        emit exitCommand();
    return true;
}

void Commander::requestStop()
{
    // Unlike onExitCommand, it emits nothing.
    stop_.exchange(true);
    editor_.requestStop();
}

void Commander::onExitCommand()
{
    stop_.exchange(true);
    editor_.requestStop();
    emit exitCommand();
}


bool Commander::checkInterrupted()
{
    // Lets queued events run during a long operation; the flag itself is set directly by the
    // control handler.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return interrupted_.load();
}
