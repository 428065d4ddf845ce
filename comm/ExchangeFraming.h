#pragma once
// What the exchange loop of a link (ExchangeLine) is handed for each
// exchange: how the packets of one framing are cut out of what the link
// holds and whose answers they are, and what that framing does around a
// request (its status signals, its packet items and trace, its log of what
// answered nothing). The loop keeps the rules; a framing never waits.

#include <QByteArray>

class ExchangeFraming
{
public:
    // What one answer looks like on the wire.
    struct AnswerForm
    {
        int size = 0;      // bytes; 0: any size of its kinds
        quint32 kinds = 0; // what the framing tells apart besides the size, a bit each; 0: no answer
        quint64 echo = 0;  // what it repeats of its request; 0: nothing (or anything)
        bool fits(const AnswerForm &other) const;
    };
    // The device and form of a whole packet; kinds 0 for one that answers nothing.
    struct AnswerFrom
    {
        int device = -1;
        AnswerForm form;
    };
    // What a framing makes of the front of what is held.
    enum class Cut {
        Incomplete, // no whole packet yet (what cannot start one was dropped)
        Packet,     // the first whole packet, cut off into *packet
        Damaged,    // a packet that failed its check, cut off into *packet as it came
    };

    virtual ~ExchangeFraming() = default;

    // The first whole packet of what the link holds, cut off into *packet.
    virtual Cut cutPacket(QByteArray *packet) = 0;
    // Whose answer a whole packet is, as its header reads: a damaged one's
    // too, so far as its header tells (kinds 0 where it tells nothing).
    virtual AnswerFrom whoseAnswer(const QByteArray &packet) const = 0;
    // Whose answer the packet is that the held bytes begin and that is not
    // whole yet, so far as its first bytes tell; kinds 0 when they name none.
    virtual AnswerFrom begunAnswer() const { return {}; }
    // The kinds that are refusals: an answer of these fails its request
    // whoever's it is, so sharing only them holds no request.
    virtual quint32 refusalKinds() const { return 0; }
    // Told just before the request goes (its turn taken), and once it has left.
    virtual void beforeWrite() {}
    virtual void noteSent(const QByteArray & /*bytes*/) {}
    // A wait ended with `result` and no packet: what is held there answers
    // nothing, and the framing drops it.
    virtual void endWait(int result) = 0;
    // What the link holds, now held: the framing passes whole answers on
    // (the loop's noteStray) as traffic nobody asked for. With
    // `beforeRequest` it drops what is left, so that no fragment joins the
    // next answer; else an incomplete packet stays for its rest.
    virtual void handOverStray(bool beforeRequest) = 0;
    // Told just before and right after arrived bytes are appended to what is held.
    virtual void noteArrival(bool /*begins*/) {}

protected:
    ExchangeFraming() = default;
    ExchangeFraming(const ExchangeFraming &) = default;
    ExchangeFraming &operator=(const ExchangeFraming &) = default;
};
