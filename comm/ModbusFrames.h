#pragma once
// Modbus RTU frames: a server address, a function code, at least one more
// byte, and the CRC-16/MODBUS of all bytes before it, low byte first. RTU
// frames carry no header, so a frame is only ever looked for at the front of
// what the line delivered: a frame shaped run inside another frame's data is
// data. The rule lives here, apart from any port, so it can be tested and
// fuzzed on its own; the Modbus client cuts its answers with it and the serial
// transport's Modbus sniffer the traffic it listens to.

#include <QByteArray>
#include <QList>

// CRC-16/MODBUS (initial value 0xFFFF, reflected polynomial 0xA001, no final XOR).
quint16 modbusCrc16(const char *data, qsizetype size);

// How the frame at the front is told from what follows it.
enum class ModbusSizing {
    // As this client reads an answer: its function code says how long it is
    // (an exception 5 bytes, a read's answer its byte count and 5, a write's
    // answer 8); the CRC then says whether it came intact. Only an answer
    // this client may await begins there: from a server address (1 to 247),
    // of a function it asks (3, 6, 16) or its exception.
    Answer,
    // As a listener of both directions reads the line: the frame ends at the
    // first byte pair that carries the CRC of everything before it.
    Listener,
};

// The frame at the front of a buffer.
struct ModbusFront
{
    enum Kind {
        None,       // the front byte begins no frame
        Incomplete, // a frame may begin there; its last bytes have not arrived
        Whole,      // the first `size` bytes are a frame whose CRC holds
        Damaged,    // the first `size` bytes are a whole answer whose CRC fails
    };
    Kind kind = None;
    qsizetype size = 0;
};
ModbusFront modbusFrameAtFront(const QByteArray &bytes, ModbusSizing sizing);

struct ModbusCut
{
    QList<QByteArray> frames; // the frames cut from the front, in order
    bool unframed = false;    // bytes that begin no frame stay: the gap timer should run
};

// Unframed bytes kept between arrivals: more than a whole RTU frame (256 bytes).
constexpr qsizetype kModbusUnframedKeep = 260;

// The sniffer's cut: the frames that begin at the front of *buffer, one after
// another (sized as a listener sizes them), while it holds more than 6 bytes.
// When the front begins no frame, only the last 260 bytes stay and the cut is
// `unframed`; 6 bytes or fewer wait for more. Every search is one pass over
// the buffer.
ModbusCut cutModbusFrames(QByteArray *buffer);
