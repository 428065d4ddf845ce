// The stream parser of one engine (FUZZ_PROTOCOL 1 or 2), fed the input in
// pieces. Every packet it emits must pass its checks, and the buffer never holds
// more than one incomplete packet, however long the noise.
#include "FuzzLink.h"

#include "comm/QvxProtocol1.h"
#include "comm/QvxProtocol2.h"

namespace {

// Lifts the engine's protected onInterByteTimeout into reach, so parse can end the input as a
// silent line would, and inherits the engine's constructors unchanged.
template <class Engine>
struct Exposed : Engine
{
    using Engine::Engine;
    using Engine::onInterByteTimeout;
};

#if FUZZ_PROTOCOL == 2
// The length at bytes 5 and 6 (low byte first) counts every byte after byte 6, so a packet with
// length 3 is 10 bytes long; the CRC runs over all but the last two bytes, which hold it low byte
// first.
bool validProtocol2(const QByteArray &p)
{
    const int len = static_cast<uchar>(p.at(5)) | (static_cast<uchar>(p.at(6)) << 8);
    const ushort crc = static_cast<uchar>(p.at(p.size() - 2)) | (static_cast<uchar>(p.at(p.size() - 1)) << 8);
    return p.startsWith(QByteArrayLiteral("\xFF\xFF\xFD\x00")) && p.size() == len + 7 &&
           QvxProtocol2::updateCrc(0, p, static_cast<ushort>(p.size() - 2)) == crc;
}

#else
// The last byte is the inverted low byte of the sum of bytes 2 up to the one before it; byte 3
// counts the bytes after it, so the total is that value plus 4.
bool validProtocol1(const QByteArray &p)
{
    unsigned sum = 0;
    for (qsizetype i = 2; i < p.size() - 1; ++i)
        sum += static_cast<uchar>(p.at(i));
    return p.startsWith(QByteArrayLiteral("\xFF\xFF")) && p.size() == static_cast<uchar>(p.at(3)) + 4 &&
           static_cast<uchar>(~sum) == static_cast<uchar>(p.at(p.size() - 1));
}

#endif

template <class Engine>
void parse(const QByteArray &input, int piece, bool (*valid)(const QByteArray &), qsizetype largestPacket)
{
    FuzzLink link(input, piece);
    ExchangeLine loop;
    Exposed<Engine> engine{loop};
    engine.line().setLink(&link);
    engine.line().setSteadyClock(&FuzzLink::clockUs);
    // Each packet the engine emits is checked at once: its direction must be 1 and its bytes must
    // pass the dialect's check.
    QObject::connect(&engine, &QvxProtocol::outputPacket, [&](const QvxProtocol::PacketItem &item) {
        FUZZ_CHECK(item.direction == 1);
        FUZZ_CHECK(valid(item.data));
    });
    while (link.arrive()) {
        engine.onReadyRead();
        // After every piece, whatever the buffer still holds must stay below one packet of the
        // largest size.
        FUZZ_CHECK(engine.line().held().size() < largestPacket);
    }
    // With the input over, the inter-byte timeout must drop any partial packet that is left.
    engine.onInterByteTimeout();
    FUZZ_CHECK(engine.line().held().isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ensureApplication();
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    // The first byte picks the piece size, from 1 to 64: 0x45 (69) gives 69 % 64 + 1 = 6; the rest
    // is the stream.
    const int piece = data[0] % 64 + 1;
#if FUZZ_PROTOCOL == 1
    parse<QvxProtocol1>(input, piece, &validProtocol1, 254);
#else
    parse<QvxProtocol2>(input, piece, &validProtocol2, 61440);
#endif
    return 0;
}
