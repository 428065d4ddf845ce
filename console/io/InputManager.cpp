/*
 * Line editor over single key events. readLine loops over pending Qt events and the key processor,
 * which feeds keys back through processConsoleInput. Each key edits the current line and echoes
 * the change straight to the terminal, until Enter, Ctrl+C, end of input or a stop request ends
 * the line. The editor keeps the cursor, a bounded history, and a pointer to an interrupt flag
 * that other code can swap at any time. While a line is being read, showAbove lets other output
 * appear above it by redrawing the prompt and the partial line. Only printable ASCII enters the
 * line; any other text marks the line as lost, and it is refused when it ends.
 */
#include "console/io/InputManager.h"

#include "console/io/Console.h"
#include "console/io/InputProcessor.h"
#include "device/ConsoleConstants.h"
#include "platform/ConsoleControl.h"
#include "platform/FileName.h"
#include "platform/KeyInput.h"
#include "platform/OutputSink.h"

#include <QCoreApplication>
#include <QScopeGuard>

namespace {

// When a 101st distinct entry is added, the oldest is dropped.
constexpr int kHistoryLimit = 100;
// Capping the keys per call keeps Ctrl+C, stop and interrupt checks responsive while a long paste
// is being applied.
constexpr int kKeysPerPoll = 128; // keys applied before the editor looks at its flags again

const QString kLineRefused = QStringLiteral("Line refused: it held characters or bytes that are not printable ASCII");

void echo(const QByteArray &bytes)
{
    platform::OutputSink::write(bytes);
}

void echo(const QString &text)
{
    platform::OutputSink::write(text);
}

// Backspace bytes move the cursor left without erasing anything.
QByteArray backspaces(qsizetype count)
{
    return QByteArray(count, '\b');
}

// Text of the line as the terminal is given it: a name that completion or
// the history put there may hold control characters, drawn escaped as every
// row draws them (platform::shownText). The line keeps the characters
// themselves; the cursor moves over what is drawn, a column a character.
QString drawn(const QString &text)
{
    return platform::shownText(text);
}

// The columns the character takes: an escape's four for a control character, else one.
qsizetype drawnWidth(QChar character)
{
    return platform::isControlCharacter(character) ? drawn(QString(character)).size() : 1;
}

// The text drawn, then the cursor moved back to where it began.
QByteArray drawnAndBack(const QString &text)
{
    // Used after mid-line edits: it redraws the tail and then steps back over it. For example,
    // tail "abc" becomes "abc\b\b\b".
    const QString shown = drawn(text);
    return shown.toUtf8() + backspaces(shown.size());
}

} // namespace

// The flag pointer is swapped and read from different threads; the assertion makes sure those
// accesses never fall back to a lock.
static_assert(std::atomic<std::atomic<bool> *>::is_always_lock_free);

InputManager::InputManager(const QString *prompt, QObject *parent)
    : InputManager(prompt, platform::KeyInput::standardInput(), parent)
{
}

InputManager::InputManager(const QString *prompt, platform::KeyInput &keys, QObject *parent)
    : QObject(parent)
    , prompt_(prompt)
    , keys_(keys)
    , processor_(std::make_unique<UnixInputProcessor>(this, keys))
{
    // The commands that have a help page: all but "help" and "status".
    for (const QString &name : kCommandNames) {
        // The completion list therefore matches the commands that HelpSystem registers pages for.
        if (name != QLatin1String("help") && name != QLatin1String("status"))
            completionCommands_.append(name);
    }
}

InputManager::~InputManager() = default;

// Each call resets the cursor and the lost-text mark. `reading_` points at the local line so that
// showAbove can redraw it during the read, and the scope guard clears it on every return path.
QString InputManager::readLine(bool simple)
{
    QString line;
    cursor_ = 0;
    lostText_ = false;
    reading_ = &line;
    readingSimple_ = simple;
    const auto readEnds = qScopeGuard([this] { reading_ = nullptr; });
    for (;;) {
        // A stop request hands back what was typed so far, unless the line held refused text.
        if (stopRequested_.load())
            return lostText_ ? QString() : line;
        if (interruptSet()) {
            echo(QByteArrayLiteral("\n"));
            return QString();
        }
        // Events run between the two interrupt checks because a queued call may set the flag while
        // they run.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (interruptSet()) {
            echo(QByteArrayLiteral("\n"));
            return QString();
        }
        if (processor_->readInput(line, simple)) {
            // No newline is echoed here: processConsoleInput already wrote one for Ctrl+C.
            if (interruptSet())
                return QString();
            if (!lostText_)
                return line;
            refuseLine(line);
            if (!simple)
                Console::print(promptText()); // the next line's, for the loop does not see this one
            continue;
        }
        if (processor_->atEndOfInput())
            return endOfInput(line);
    }
}

// Clears the line and the cursor so that the next line starts empty.
void InputManager::refuseLine(QString &line)
{
    Console::instance().printError(kLineRefused);
    line.clear();
    cursor_ = 0;
    lostText_ = false;
}

// Outside a read, the bytes are written as they are. In simple mode a new line is started and no
// prompt is redrawn. Otherwise the editor returns to column 0, clears the row, writes the message,
// then redraws the prompt and the line with the cursor back at its old column.
void InputManager::showAbove(const QByteArray &lineBytes)
{
    if (!reading_) {
        echo(lineBytes);
        return;
    }
    const QString &line = *reading_;
    QByteArray bytes = readingSimple_ ? QByteArrayLiteral("\n") : QByteArrayLiteral("\r\x1b[K");
    bytes += lineBytes;
    if (!readingSimple_)
        bytes += promptText().toUtf8();
    bytes += drawn(line.left(cursor_)).toUtf8() + drawnAndBack(line.mid(cursor_));
    echo(bytes);
}

// A final line without a line end is still returned. Only an empty one marks the end of input and
// sets the interrupt flag, so that whatever waits on that flag stops. Lost text is refused first,
// which makes such a line empty.
QString InputManager::endOfInput(QString &line)
{
    echo(QByteArrayLiteral("\n"));
    if (lostText_)
        refuseLine(line);
    if (!line.isEmpty())
        return line; // the last line had no line end: still a line
    endOfInput_ = true;
    if (std::atomic<bool> *flag = interruptFlag_.load())
        flag->store(true);
    return QString();
}

// The wake call makes a blocking key read return, so the loop can see the flag.
void InputManager::requestStop()
{
    stopRequested_.exchange(true);
    platform::wakeKeyInput();
}

bool InputManager::atEndOfInput() const
{
    return endOfInput_;
}

// Passing null means Ctrl+C sets no flag but still ends the line.
void InputManager::setInterruptFlag(std::atomic<bool> *flag)
{
    interruptFlag_.store(flag);
}

void InputManager::clearInterruptFlag()
{
    interruptFlag_.store(nullptr);
}

std::atomic<bool> *InputManager::interruptFlag() const
{
    return interruptFlag_.load();
}

bool InputManager::interruptSet() const
{
    const std::atomic<bool> *flag = interruptFlag_.load();
    return flag && flag->load();
}

void InputManager::setItemNames(const QStringList &names)
{
    itemNames_ = names;
}

QStringList InputManager::itemNames() const
{
    return itemNames_;
}

QStringList InputManager::history() const
{
    return history_;
}

int InputManager::historyPosition() const
{
    return historyPosition_;
}

int InputManager::cursorPosition() const
{
    return cursor_;
}

QString InputManager::promptText() const
{
    return prompt_ ? *prompt_ : QString();
}

// Returns true when Enter or Ctrl+C ended the line. False means the queue is empty or 128 keys
// were applied, so the caller must come back. A key carrying CR or LF counts as Enter even with
// Ctrl held.
bool InputManager::processConsoleInput(platform::KeyQueue &keys, QString &line, bool simple)
{
    for (int applied = 0; applied < kKeysPerPoll && !keys.isEmpty(); ++applied) {
        const platform::KeyEvent key = keys.dequeue();
        const bool enter = key.character == U'\r' || key.character == U'\n';
        if (key.virtualKey == platform::kVkC && key.ctrl && !enter) {
            if (std::atomic<bool> *flag = interruptFlag_.load())
                flag->store(true);
            echo(QByteArrayLiteral("\n"));
            return true;
        }
        if (enter) {
            echo(QByteArrayLiteral("\n"));
            return true;
        }
        applyKey(key, line, simple);
    }
    return false;
}

// Simple mode, used for answers to questions, disables Tab, Home, End and history. Backspace,
// Delete and the arrow keys still work.
void InputManager::applyKey(const platform::KeyEvent &key, QString &line, bool simple)
{
    if (key.character == U'\t') {
        if (!simple)
            handleTab(line);
        return;
    }
    switch (key.virtualKey) {
    case platform::kVkBack:
        backspace(line);
        return;
    case platform::kVkEnd:
    case platform::kVkHome:
        if (!simple)
            moveCursorToBoundary(key.virtualKey == platform::kVkHome, line);
        return;
    case platform::kVkLeft:
        moveCursor(-1, line);
        return;
    case platform::kVkRight:
        moveCursor(1, line);
        return;
    case platform::kVkUp:
        if (!simple && !history_.isEmpty())
            historyPrevious(line);
        return;
    case platform::kVkDown:
        if (!simple)
            historyNext(line);
        return;
    case platform::kVkDelete:
        deleteChar(line);
        return;
    // Characters below 0x20 without a key of their own are dropped silently. With Ctrl held,
    // characters above 0x7E are dropped as well and do not mark the line.
    default:
        // Only printable ASCII enters the line: the echo counts one column per
        // character. Other text (a character beyond ASCII, bytes that are no
        // UTF-8) is lost to it, and the line with it; keys without text are not.
        if (key.character >= 0x20 && key.character <= 0x7E)
            insertChar(line, QChar(char16_t(key.character)));
        else if (key.character > 0x7E && !key.ctrl)
            lostText_ = true;
        return;
    }
}

// The character is echoed first and the tail is then redrawn, leaving the cursor just behind the
// new character.
void InputManager::insertChar(QString &line, QChar character)
{
    line.insert(cursor_, character);
    ++cursor_;
    echo(QString(character)); // printable ASCII only (applyKey)
    const QString tail = line.mid(cursor_);
    if (!tail.isEmpty())
        echo(drawnAndBack(tail));
}

// The cursor moves back by the removed character's drawn width, blanks that width, and redraws the
// tail followed by blanks for the freed columns. For example, with line "abc" and the cursor at 2,
// 'b' is removed, "\b \b" is written, then "c \b\b", which leaves the cursor after 'a'.
void InputManager::backspace(QString &line)
{
    if (line.isEmpty() || cursor_ == 0)
        return;
    const qsizetype width = drawnWidth(line.at(cursor_ - 1));
    line.remove(cursor_ - 1, 1);
    --cursor_;
    const QByteArray blanks(width, ' ');
    echo(backspaces(width) + blanks + backspaces(width));
    const QString tail = drawn(line.mid(cursor_));
    if (!tail.isEmpty())
        echo(tail.toUtf8() + blanks + backspaces(tail.size() + width));
}

// The cursor does not move. The row is cleared from the cursor on, and the tail is redrawn in
// place.
void InputManager::deleteChar(QString &line)
{
    if (cursor_ >= line.size())
        return;
    line.remove(cursor_, 1);
    echo(QByteArrayLiteral("\x1b[K"));
    const QString tail = line.mid(cursor_);
    if (!tail.isEmpty())
        echo(drawnAndBack(tail));
}

// The cursor moves over drawn columns: passing a control character moves across its whole escape.
void InputManager::moveCursor(int direction, QString &line)
{
    if (direction < 0 && cursor_ > 0) {
        --cursor_;
        const QChar passed = line.at(cursor_);
        echo(platform::isControlCharacter(passed) ? backspaces(drawnWidth(passed)) : QByteArrayLiteral("\b"));
    } else if (direction > 0 && cursor_ < line.size()) {
        const QChar passed = line.at(cursor_);
        echo(platform::isControlCharacter(passed) ? drawn(QString(passed)) : QString(passed));
        ++cursor_;
    }
}

// Home returns the carriage and reprints the prompt so the cursor lands right after it. End writes
// the rest of the line to reach the end.
void InputManager::moveCursorToBoundary(bool home, QString &line)
{
    if (home) {
        if (cursor_ > 0) {
            echo(QByteArrayLiteral("\r"));
            Console::print(promptText());
            cursor_ = 0;
        }
    } else if (cursor_ < line.size()) {
        echo(drawn(line.mid(cursor_)));
        cursor_ = int(line.size());
    }
}

// Entries are trimmed, and a repeated entry moves to the newest place instead of appearing twice.
// Adding an entry ends any history browsing.
void InputManager::addToHistory(const QString &line)
{
    const QString entry = line.trimmed();
    if (entry.isEmpty())
        return;
    history_.removeOne(entry);
    history_.append(entry);
    if (history_.size() > kHistoryLimit)
        history_.removeFirst();
    historyPosition_ = -1;
}

// Position 0 is the newest entry. The line being typed is saved on the first Up press. With
// history [a, b, c], the first Up shows "c" and the next shows "b"; the oldest entry stops the
// climb.
void InputManager::historyPrevious(QString &line)
{
    if (historyPosition_ == -1)
        savedLine_ = line;
    if (historyPosition_ < history_.size() - 1) {
        ++historyPosition_;
        showHistoryEntry(line, history_.at(history_.size() - 1 - historyPosition_));
    }
}

void InputManager::historyNext(QString &line)
{
    if (history_.isEmpty() || historyPosition_ == -1)
        return;
    --historyPosition_;
    // Stepping down from position 0 reaches -1, which restores the saved line.
    showHistoryEntry(line, historyPosition_ >= 0 ? history_.at(history_.size() - 1 - historyPosition_) : savedLine_);
}

void InputManager::showHistoryEntry(QString &line, const QString &entry)
{
    line = entry;
    // The cursor is put at the end before the redraw, since redrawLine leaves the terminal's
    // cursor behind the line.
    cursor_ = int(line.size());
    Console::redrawLine(promptText(), line);
}
