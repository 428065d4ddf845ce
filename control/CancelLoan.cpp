/*
 * cancelled() pumps Qt events first, so a pending interrupt handler can set the flag before it is
 * tested; ended() is the same test without the pump. ask() checks before the prompt and again
 * after the read, since an interrupted read returns an empty line that must not pass as an answer.
 */
#include "control/CancelLoan.h"

#include "console/io/InputManager.h"
#include "platform/OutputSink.h"

#include <QCoreApplication>

CancelLoan::CancelLoan(InputManager *input, std::atomic<bool> &flag)
    : input_(input)
    , flag_(flag)
{
    // The flag is cleared before it is lent, so an earlier Ctrl+C cannot end this loan's first
    // question.
    flag_ = false;
    if (input_)
        input_->setInterruptFlag(&flag_);
}

CancelLoan::~CancelLoan()
{
    if (input_)
        input_->clearInterruptFlag();
}

bool CancelLoan::ended() const
{
    return flag_.load() || platform::OutputSink::writeError() != 0;
}

bool CancelLoan::cancelled() const
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return ended();
}

std::optional<QString> CancelLoan::ask(const QString &prompt) const
{
    if (cancelled() || !input_)
        return std::nullopt;
    platform::OutputSink::write(prompt);
    const QString answer = input_->readLine(true);
    if (ended())
        return std::nullopt;
    return answer;
}

std::optional<QString> CancelLoan::askNonEmpty(const QString &prompt, const std::function<QString()> &preface) const
{
    for (;;) {
        if (preface) {
            if (cancelled())
                return std::nullopt;
            platform::OutputSink::write(preface());
        }
        std::optional<QString> answer = ask(prompt);
        if (!answer || !answer->isEmpty())
            return answer;
    }
}
