/*
 * Picks the narrowest widening of a read whose answer form its device owes nothing in. Failing
 * that, it takes the first form owed only past its hold, and then the range as asked.
 */
#include "comm/DistinctRead.h"

#include <optional>

ReadSpan distinctReadSpan(const ExchangeLine &line, int device, int start, int count, int mostCount, int end,
                          ExchangeFraming::AnswerForm (*answerTo)(int count))
{
    const ReadSpan asked{start, count, 0};
    std::optional<ReadSpan> pastLateSpans;
    // With more at 0 the range itself is tried first, so a form nobody owes is not widened.
    for (int more = 0; more <= kMostWidening; ++more) {
        const int widened = count + more;
        if (widened > mostCount)
            break;
        // Below the range while there is room, else above it.
        ReadSpan span{start - more, widened, more};
        // For example, start 1 and more 3 give start -2, so the span stays at 1 with skip 0, and
        // its extra units lie above.
        if (span.start < 0)
            span = {start, widened, 0};
        if (span.start + span.count > end)
            continue;
        switch (line.owing(device, answerTo(widened))) {
        case ExchangeLine::Owing::Nothing:
            return span;
        case ExchangeLine::Owing::Remembered:
            // Only the narrowest such span is kept.
            if (!pastLateSpans)
                pastLateSpans = span;
            break;
        case ExchangeLine::Owing::Due:
            break;
        }
    }
    return pastLateSpans.value_or(asked);
}
