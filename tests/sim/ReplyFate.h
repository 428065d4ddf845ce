#pragma once
// What befalls a device's reply to one request, set ahead for each of its
// next requests in the order they arrive (SimBus::scriptReplies,
// LibmodbusServer::scriptReplies): a test that sends a run of requests knows
// what became of each one's reply, and so what each result must be.

namespace sim {

struct ReplyFate
{
    enum Kind {
        Intact,  // carried out and answered as usual
        Lost,    // carried out; the reply is lost on its way back
        Damaged, // carried out; the reply's CRC or checksum is broken
        Refused, // not carried out; answered with a refusal (an error status, an exception)
        Silent,  // neither carried out nor answered (a servo that died)
    };
    Kind kind = Intact;
    // The reply leaves this late, ms. The device answers in order: a request
    // that arrives meanwhile waits its turn behind it.
    int delayMs = 0;
};

} // namespace sim
