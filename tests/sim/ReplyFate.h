#pragma once
// What befalls a device's reply to one request, set ahead for each of its
// next requests in the order they arrive, its parts of bulk reads included
// (SimBus::scriptReplies, LibmodbusServer::scriptReplies): a test that sends
// a run of requests knows what became of each one's reply, and so what each
// result must be.

#include <QByteArray>

namespace sim {

struct ReplyFate
{
    enum Kind {
        Intact,  // carried out and answered as usual
        Lost,    // carried out; the reply is lost on its way back
        Damaged, // carried out; the reply's CRC or checksum is broken
        Refused, // not carried out; answered with a refusal (an error status, an exception)
        Silent,  // neither carried out nor answered (a servo that died)
        Cut,     // carried out; only the first half of the reply arrives, then nothing
    };
    Kind kind = Intact;
    // The reply leaves this late, ms. The device answers in order: a request
    // that arrives meanwhile waits its turn behind it...
    int delayMs = 0;
    // ...unless its delay runs on its own (as a relay's may, or a servo
    // answering out of turn): later requests are answered meanwhile. SimBus only.
    bool delayApart = false;
    // Bytes put on the line just ahead of the reply, as line noise (nothing
    // when no reply leaves).
    QByteArray noise{};
    // The reply is held back until the bus next answers anything, and goes
    // out just ahead of that answer: an answer so late that it lands in the
    // next request's window (whoever that request is for), before that
    // request's own. Nothing else waits for it. SimBus only, not in bulk reads.
    bool aheadOfNext = false;
};

} // namespace sim
