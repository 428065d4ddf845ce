// The line editor's echo of long lines, where every key draws the rest of the
// line again: what drawing the line as the terminal is given it (a name's
// control characters escaped, the cursor moved over what is drawn) costs.
// Keys go straight to the editor (InputManager::processConsoleInput) and its
// output into a buffer: the editor's own work is timed, not a terminal's.
//
// BM_TypeAtTheStart/N: 200 characters typed in front of a line of N, each
//   drawing the whole rest of the line again (the dearest echo there is).
// BM_HistoryRecall/N: Up and Down between two entries of N characters, each
//   a whole redraw.
// BM_CursorSweep/N: Right across a line of N characters and Left back.
// /named: the line holds an item name with a line break (as completion or
// the history puts it there), which is drawn escaped.
#include "console/io/InputManager.h"
#include "platform/KeyInput.h"
#include "platform/OutputSink.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using platform::KeyEvent;

// An editor whose key source is a pipe nobody writes to, its output taken into a buffer.
class Editor
{
public:
    Editor()
    {
        if (::pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
        keys_ = std::make_unique<platform::KeyInput>(fds_[0]);
        editor_ = std::make_unique<InputManager>(&prompt_, *keys_);
        platform::OutputSink::beginCapture(&output_);
    }
    ~Editor()
    {
        platform::OutputSink::endCapture();
        editor_.reset();
        keys_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    void press(QString &line, const QList<KeyEvent> &keys)
    {
        platform::KeyQueue queue;
        for (const KeyEvent &key : keys)
            queue.enqueue(key);
        while (!queue.isEmpty())
            editor_->processConsoleInput(queue, line, false);
    }
    InputManager &editor() { return *editor_; }
    qsizetype drawn()
    {
        const qsizetype bytes = output_.size();
        output_.clear();
        return bytes;
    }

private:
    int fds_[2] = {-1, -1};
    QString prompt_ = QStringLiteral(">>> ");
    std::unique_ptr<platform::KeyInput> keys_;
    std::unique_ptr<InputManager> editor_;
    QByteArray output_;
};

KeyEvent key(int virtualKey)
{
    return KeyEvent{0, virtualKey, false};
}

QList<KeyEvent> repeated(const KeyEvent &event, qsizetype count)
{
    return QList<KeyEvent>(count, event);
}

// "get 1 " and a line of `length` characters; with `named`, a line break in its middle.
QString longLine(qsizetype length, bool named)
{
    QString line = QStringLiteral("get 1 ") + QString(length, QLatin1Char('a'));
    if (named)
        line[line.size() / 2] = QLatin1Char('\n');
    return line;
}

void BM_TypeAtTheStart(benchmark::State &state)
{
    const qsizetype length = state.range(0);
    const bool named = state.range(1) != 0;
    constexpr qsizetype kTyped = 200;
    const QList<KeyEvent> typed = repeated(KeyEvent{U'x', 'X', false}, kTyped);
    Editor editor;
    qsizetype bytes = 0;
    for (auto _ : state) {
        QString line;
        editor.editor().addToHistory(longLine(length, named));
        editor.press(line, {key(platform::kVkUp), key(platform::kVkHome)});
        editor.drawn();
        editor.press(line, typed);
        bytes += editor.drawn();
        benchmark::DoNotOptimize(line);
    }
    state.counters["keys_per_s"] = benchmark::Counter(double(kTyped), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_key"] = double(bytes) / double(state.iterations() * kTyped);
}

void BM_HistoryRecall(benchmark::State &state)
{
    const qsizetype length = state.range(0);
    const bool named = state.range(1) != 0;
    Editor editor;
    editor.editor().addToHistory(longLine(length, named));
    editor.editor().addToHistory(longLine(length, named) + QLatin1Char('b'));
    QString line;
    for (auto _ : state) {
        editor.press(line, {key(platform::kVkUp), key(platform::kVkUp), key(platform::kVkDown), key(platform::kVkDown)});
        editor.drawn();
    }
    state.counters["redraws_per_s"] = benchmark::Counter(4, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CursorSweep(benchmark::State &state)
{
    const qsizetype length = state.range(0);
    const bool named = state.range(1) != 0;
    Editor editor;
    editor.editor().addToHistory(longLine(length, named));
    QString line;
    editor.press(line, {key(platform::kVkUp), key(platform::kVkHome)});
    const QList<KeyEvent> right = repeated(key(platform::kVkRight), line.size());
    const QList<KeyEvent> left = repeated(key(platform::kVkLeft), line.size());
    for (auto _ : state) {
        editor.press(line, right);
        editor.press(line, left);
        editor.drawn();
    }
    state.counters["moves_per_s"] =
        benchmark::Counter(double(2 * line.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void lengths(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"length", "named"});
    for (const int length : {200, 2000, 20000})
        for (const int named : {0, 1})
            b->Args({length, named});
}

BENCHMARK(BM_TypeAtTheStart)->Apply(lengths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRecall)->Apply(lengths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorSweep)->Apply(lengths)->Unit(benchmark::kMicrosecond);

} // namespace
