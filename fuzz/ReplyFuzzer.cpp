// The status-packet receive path of both engines: one operation per input,
// answered by the input. Out-parameters sit in buffers of exactly the size
// asked for, so any read or write beyond them is caught by the sanitizer.
#include "FuzzLink.h"

#include "comm/CommResult.h"
#include "comm/QvxProtocol1.h"
#include "comm/QvxProtocol2.h"

#include <memory>
#include <vector>

namespace {

// Points the engine's line at the fuzz link and at the link's counting clock, so every wait for a
// reply is fed pieces of the input and ends after a bounded number of clock readings.
template <class Engine>
void prepare(Engine &engine, FuzzLink &link)
{
    engine.line().setLink(&link);
    engine.line().setSteadyClock(&FuzzLink::clockUs);
    engine.line().setExtraLatency(200); // room for a few hundred pieces per wait
}

// Results pair with ranges by index: an engine may return fewer results than ranges, but never
// more, and never more bytes than the range asked for.
void checkResults(const QList<QvxProtocol::BulkReadResult> &results, const QList<QvxProtocol::BulkReadParam> &ranges)
{
    FUZZ_CHECK(results.size() <= ranges.size());
    for (qsizetype i = 0; i < results.size(); ++i)
        FUZZ_CHECK(results[i].data.size() <= ranges[i].length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ensureApplication();
    if (size < 4)
        return 0;
    // Values 0 to 7 drive the Protocol 2 engine and 8 to 10 the Protocol 1 engine; the remaining
    // bytes are the replies.
    const int operation = data[0] % 11;
    const int piece = data[1] % 64 + 1;
    // A length of 0 to 39 and an ID of 0 to 3 keep the ranges' IDs within 0 to 5.
    const ushort length = data[2] % 40;
    const uchar id = data[3] % 4;
    FuzzLink link(QByteArray(reinterpret_cast<const char *>(data + 4), static_cast<qsizetype>(size - 4)), piece);
    std::unique_ptr<uchar[]> buffer(new uchar[length + 1]()); // +1: never zero-sized
    uchar error = 0;
    ushort model = 0;
    uchar firmware = 0;
    // For example, a length of 39 asks for 39 bytes at 132, 19 bytes at 0 from the next ID, and 1
    // byte at 64.
    const QList<QvxProtocol::BulkReadParam> ranges{{id, 132, length}, {id + 1, 0, length / 2}, {id + 2, 64, 1}};
    QList<QvxProtocol::BulkReadResult> results;

    if (operation < 8) {
        ExchangeLine loop;
        QvxProtocol2 engine{loop};
        prepare(engine, link);
        switch (operation) {
        case 0: engine.ping(id, &model, &firmware, &error); break;
        case 1: engine.readTxRx(id, 132, length, buffer.get(), &error); break;
        case 2: engine.writeTxRx(id, 64, length, buffer.get(), &error); break;
        case 3: engine.broadcastPing(100); break;
        case 4: engine.bulkRead(ranges, &results); checkResults(results, ranges); break;
        case 5: engine.fastBulkRead(ranges, &results); checkResults(results, ranges); break;
        case 6: {
            QByteArray out;
            engine.dumpReadData(id, 16, length, 3, &out);
            break;
        }
        default: engine.factoryReset(id); break;
        }
        // Whatever the reply did, success, timeout or garbage, the engine must have left its
        // transaction.
        FUZZ_CHECK(!engine.inTransaction);
    } else {
        ExchangeLine loop;
        QvxProtocol1 engine{loop};
        prepare(engine, link);
        switch (operation) {
        case 8: engine.ping(id, &model, &firmware, &error); break;
        case 9: engine.readTxRx(id, 36, length, buffer.get(), &error); break;
        // Operation 10 falls here.
        default: engine.writeTxRx(id, 30, length, buffer.get(), &error); break;
        }
        FUZZ_CHECK(!engine.inTransaction);
    }
    return 0;
}
