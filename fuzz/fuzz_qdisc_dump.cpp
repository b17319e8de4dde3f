// The reply side of the queueing-discipline query on arbitrary datagrams.
// Input: one byte choosing the interface index (0 to 3), then datagrams,
// each a 2-byte little-endian length and that many bytes (cut to what is
// left). Each datagram is fed from storage of exactly its size, so any read
// past it is caught. Once the dump is done or failed, it stays so.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/QueueDiscipline.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    ZEFRA::QueueDisciplineDump dump(data[0] % 4, 1);
    size_t at = 1;
    ZEFRA::QueueDisciplineDump::Status last = ZEFRA::QueueDisciplineDump::MORE;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        if (n > size - at) n = size - at;
        std::unique_ptr<uint8_t[]> datagram(new uint8_t[n == 0 ? 1 : n]);
        if (n != 0) std::memcpy(datagram.get(), data + at, n);
        at += n;
        const ZEFRA::QueueDisciplineDump::Status status = dump.feed(datagram.get(), n);
        if (last != ZEFRA::QueueDisciplineDump::MORE) check(status == last);
        if (status == ZEFRA::QueueDisciplineDump::FAILED) check(dump.error() != 0);
        last = status;
    }
    const ZEFRA::QueueDisciplines q = dump.result();
    ZEFRA::launchClockOf(q);
    return 0;
}
