/*
 * Maps each command word to a handler that emits the matching signal, either with the line's words
 * or with none, so the console's slots do all the work. executeCommand looks a command up without
 * regard to case and reports an error line for a word the table lacks. Every error goes through
 * reportError, which picks one of three fixed prefixes by its kind.
 */
#include "console/app/CommandParser.h"

#include "console/io/Console.h"
#include "platform/FileName.h"

#include <iterator>

CommandParser::CommandParser(QObject *parent)
    : QObject(parent)
{
    initializeCommandHandlers();
}

CommandParser::~CommandParser() = default;

void CommandParser::initializeCommandHandlers()
{
    using Words = const QStringList &;
    // Wraps a signal without parameters in a handler that takes the words and drops them, so every
    // table entry has the same call type as the signals that do take words.
    auto ignoringWords = [this](void (CommandParser::*signal)()) {
        return [this, signal](Words) { emit(this->*signal)(); };
    };
    auto withWords = [this](void (CommandParser::*signal)(Words)) {
        return [this, signal](Words fields) { emit(this->*signal)(fields); };
    };
    commandHandlers_.emplace(QStringLiteral("exit"), ignoringWords(&CommandParser::exitCommand));
    commandHandlers_.emplace(QStringLiteral("port"), ignoringWords(&CommandParser::portCommand));
    commandHandlers_.emplace(QStringLiteral("open"), withWords(&CommandParser::openCommand));
    commandHandlers_.emplace(QStringLiteral("close"), ignoringWords(&CommandParser::closeCommand));
    commandHandlers_.emplace(QStringLiteral("scan"), withWords(&CommandParser::scanCommand));
    commandHandlers_.emplace(QStringLiteral("ping"), withWords(&CommandParser::pingCommand));
    commandHandlers_.emplace(QStringLiteral("timeout"), withWords(&CommandParser::timeoutCommand));
    commandHandlers_.emplace(QStringLiteral("protocol"), withWords(&CommandParser::protocolCommand));
    commandHandlers_.emplace(QStringLiteral("table"), withWords(&CommandParser::tableCommand));
    commandHandlers_.emplace(QStringLiteral("help"), withWords(&CommandParser::helpCommand));
    commandHandlers_.emplace(QStringLiteral("update"), withWords(&CommandParser::updateCommand));
    commandHandlers_.emplace(QStringLiteral("upgrade"), withWords(&CommandParser::upgradeCommand));
    commandHandlers_.emplace(QStringLiteral("license"), withWords(&CommandParser::licenseCommand));
    commandHandlers_.emplace(QStringLiteral("copyright"), withWords(&CommandParser::copyrightCommand));
    commandHandlers_.emplace(QStringLiteral("reset"), withWords(&CommandParser::resetCommand));
    commandHandlers_.emplace(QStringLiteral("reboot"), withWords(&CommandParser::rebootCommand));
    commandHandlers_.emplace(QStringLiteral("clear"), withWords(&CommandParser::clearCommand));
    commandHandlers_.emplace(QStringLiteral("get"), withWords(&CommandParser::getCommand));
    commandHandlers_.emplace(QStringLiteral("set"), withWords(&CommandParser::setCommand));
    commandHandlers_.emplace(QStringLiteral("status"), withWords(&CommandParser::statusCommand));
}

void CommandParser::executeCommand(const QString &command, const QStringList &fields)
{
    // Only the lookup key is lowercased: "EXIT" finds the exit handler, while the words passed on
    // keep their case, word 0 included.
    const auto found = commandHandlers_.find(command.toLower());
    if (found != commandHandlers_.end())
        found->second(fields);
    else
        reportError(1, QStringLiteral("Unknown command: ") + platform::shownText(command));
}

void CommandParser::reportError(int kind, const QString &message)
{
    static const char *const prefixes[] = {"Invalid parameter - ", "Command not found - ", "Server error - "};
    // A kind outside 0 to 2 prints nothing at all rather than indexing past the prefix table.
    if (kind < 0 || kind >= int(std::size(prefixes)))
        return;
    Console::instance().printError(QString::fromLatin1(prefixes[kind]) + message);
}
