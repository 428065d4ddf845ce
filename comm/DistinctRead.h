#pragma once
// A read is asked so that its answer's form is one its device owes no answer
// in. An answer carries no request number; what tells a late answer from a
// read's own is its form (its device and size). So a read whose answer would
// have the size of an answer its device still owes (a read, a ping or a poll
// whose answer did not come) asks for a few bytes more, just below its range
// (above it, for a range at the start of the table): its answer then differs
// from every late one by its size, the late one is passed over wherever it
// lands, and no rule about time has to guess. Only the asked bytes are
// handed back.
#include "comm/ExchangeLine.h"

// A range as it is asked: `count` units from `start`, the wanted ones
// `skip` units into the answer.
struct ReadSpan
{
    int start = 0;
    int count = 0;
    int skip = 0;
};

// How many units a read is widened by at most: a device that owes answers of
// every size up to that reads at its own size again, in doubt.
constexpr int kMostWidening = 32;

// The span to ask for `count` units from `start` of `device` on `line`: the
// fewest units more than `count` (at most kMostWidening, never more than
// `mostCount`, never past `end`) whose answer, formed by `answerTo`, its
// device owes no answer in; failing that, one whose every owed answer is past
// its late span; failing that, the range itself.
ReadSpan distinctReadSpan(const ExchangeLine &line, int device, int start, int count, int mostCount, int end,
                          ExchangeFraming::AnswerForm (*answerTo)(int count));
