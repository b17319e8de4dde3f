// WAV parsing on arbitrary bytes. Whatever it accepts must describe data
// inside the file, in whole frames, in a format the player can send; the
// same bytes read through a source that returns them in small pieces give
// the same answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/WavFile.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Hands out at most 3 bytes per read, as a slow file might.
class TrickleSource : public ByteSource {
public:
    TrickleSource(const uint8_t* data, size_t bytes) : whole(data, bytes) {}
    uint64_t size() const override { return whole.size(); }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t bytes) override
    {
        size_t done = 0;
        while (done < bytes) {
            const size_t got = whole.readAt(offset + done, buffer + done, std::min<size_t>(3, bytes - done));
            if (got == 0) break;
            done += got;
        }
        return done;
    }

private:
    MemorySource whole;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemorySource source(data, size);
    WavInfo info;
    std::string error;
    const bool ok = parseWav(source, info, error);
    if (ok) {
        const uint32_t frame = info.format.frameBytes();
        check(frame != 0);
        check(info.dataOffset <= size && info.dataBytes <= size - info.dataOffset);
        check(info.dataBytes % frame == 0);
        check(info.format.rate != 0 && info.format.channels != 0);
        check(!sampleFormatInfo(info.format.sample).dsd);
        check(info.unsigned8 == (info.format.sample == SampleFormat::S8));
    } else {
        check(!error.empty());
    }

    TrickleSource trickle(data, size);
    WavInfo again;
    std::string error2;
    check(parseWav(trickle, again, error2) == ok);
    if (ok) check(again.dataOffset == info.dataOffset && again.dataBytes == info.dataBytes);
    return 0;
}
