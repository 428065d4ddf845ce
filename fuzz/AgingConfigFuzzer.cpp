// Any bytes as aging/config.xml, which every start reads. Reading it neither
// crashes nor leaks, and what the options take of it is bounded by the file:
// no text longer than the file, no more write values than the bound. The runs
// of scripts/test give it inputs of up to 256 KB and a memory limit, so that
// an expansion of the file (an entity, an attribute default) is a finding.
#include "FuzzCheck.h"
#include "control/AgingConfig.h"
#include "platform/OutputSink.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The file as a file of memory: read through its path, as a start reads it.
    const int fd = ::memfd_create("config.xml", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data, size) == ssize_t(size);
    AgingConfig config;
    QByteArray said; // its information and error lines, kept off the fuzzer's output
    if (written) {
        platform::OutputSink::beginCapture(&said);
        config.load(QStringLiteral("/proc/self/fd/%1").arg(fd));
        platform::OutputSink::endCapture();
    }
    ::close(fd);

    const qvx::MultiAgingOption &aging = config.multiAgingOption;
    FUZZ_CHECK(aging.idCount <= AgingConfig::kMaxIdCount);
    FUZZ_CHECK(aging.ids.size() <= AgingConfig::kMaxIdCount);
    qint64 values = 0;
    for (const qvx::MultiAgingWriteItem &item : aging.writeItems)
        values += std::max<qint64>(1, item.values.size());
    FUZZ_CHECK(values <= AgingConfig::kMaxWriteValues);
    // Each text of a graph item is an attribute of its own in the file.
    qint64 characters = 0;
    for (const GraphReadItem &item : config.graphItems)
        characters += item.color.size() + item.name.size();
    FUZZ_CHECK(characters <= qint64(size));
    return 0;
}
