/*
 * Reads the layout of a WAV file from any ByteSource, which is either a view of memory or a file
 * read with pread. parseWav checks the 12-byte RIFF/WAVE header and walks the chunks after it
 * until it holds the first "fmt " and the first "data" chunk. It decodes the fmt body with readFmt
 * and maps the tag and bit size to a SampleFormat with sampleOf. It then checks that the block
 * size matches channels and bits before it fills WavInfo. Multi-byte fields are read little-endian
 * through u16 and u32, and each failure returns false with a sentence in error.
 */
#include "bridge/WavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The tags the fmt chunk's first field can hold here; any other tag ends in sampleOf's
// "unsupported WAV encoding" message.
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// The extensible sub-format GUID after its first two bytes (the tag).
constexpr uint8_t GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian reads built byte by byte, so they give the same result on any host byte order and
// at any alignment inside a buffer.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The fmt fields parseWav needs. For the extensible format readFmt puts the sub-format's tag in
// tag, so later code sees only a PCM or float tag. validBits equals bits unless the extension
// gives a non-zero value.
struct Fmt {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    uint16_t validBits = 0;
};

bool readFmt(const uint8_t* body, size_t bytes, Fmt& fmt, std::string& error)
{
    // These are the 16 bytes every fmt body has: tag, channels, rate, a byte rate at offset 8 that
    // is skipped, block align and bits.
    if (bytes < 16) {
        error = "WAV fmt chunk too short";
        return false;
    }
    fmt.tag = u16(body);
    fmt.channels = u16(body + 2);
    fmt.rate = u32(body + 4);
    fmt.blockAlign = u16(body + 12);
    fmt.bits = u16(body + 14);
    fmt.validBits = fmt.bits;
    if (fmt.tag != WAVE_FORMAT_EXTENSIBLE) return true;
    // The extensible layout needs the full 40 bytes and an extension size field, at offset 16, of
    // at least 22; parseWav never passes more than 40 bytes here.
    if (bytes < 40 || u16(body + 16) < 22) {
        error = "WAV extensible fmt chunk too short";
        return false;
    }
    fmt.validBits = u16(body + 18);
    // Only a sub-format whose GUID ends in this tail is taken; its first two bytes are then a
    // plain format tag.
    if (std::memcmp(body + 26, GUID_TAIL, sizeof(GUID_TAIL)) != 0) {
        error = "unsupported WAV sub-format";
        return false;
    }
    fmt.tag = u16(body + 24);
    // A zero valid-bits field means every bit of the container is valid.
    if (fmt.validBits == 0) fmt.validBits = fmt.bits;
    return true;
}

// Chooses the format from the tag and the container bit size alone; validBits plays no part. For
// example, tag 3 with 64 bits gives F64, and tag 1 with 20 bits fails.
bool sampleOf(const Fmt& fmt, SampleFormat& sample, std::string& error)
{
    if (fmt.tag == WAVE_FORMAT_PCM) {
        switch (fmt.bits) {
        case 8: sample = SampleFormat::S8; return true;
        case 16: sample = SampleFormat::S16; return true;
        case 24: sample = SampleFormat::S24; return true;
        case 32: sample = SampleFormat::S32; return true;
        case 64: sample = SampleFormat::S64; return true;
        default: break;
        }
        error = "unsupported WAV integer sample size of " + std::to_string(fmt.bits) + " bits";
        return false;
    }
    if (fmt.tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (fmt.bits == 32) {
            sample = SampleFormat::F32;
            return true;
        }
        if (fmt.bits == 64) {
            sample = SampleFormat::F64;
            return true;
        }
        error = "unsupported WAV float sample size of " + std::to_string(fmt.bits) + " bits";
        return false;
    }
    error = "unsupported WAV encoding (format tag " + std::to_string(fmt.tag) + ")";
    return false;
}

}  // namespace

size_t MemorySource::readAt(uint64_t offset, uint8_t* buffer, size_t wanted)
{
    // Copies what lies between offset and the end of memory. With 100 bytes, offset 96 and 10
    // wanted, it copies 4 bytes; an offset at or past the end gives 0 and leaves buffer untouched.
    if (offset >= bytes) return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(wanted, bytes - offset));
    std::memcpy(buffer, data + offset, take);
    return take;
}

FileSource::~FileSource()
{
    if (fd >= 0) close(fd);
}

bool FileSource::open(const std::string& path, std::string& error)
{
    // An earlier descriptor is closed first, so one FileSource can be opened again. Only regular
    // files are kept, so st_size is the real length. On every failure fd goes back to -1, so
    // readAt then returns 0 and the destructor closes nothing.
    if (fd >= 0) close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        fd = -1;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        close(fd);
        fd = -1;
        return false;
    }
    length = static_cast<uint64_t>(status.st_size);
    return true;
}

size_t FileSource::readAt(uint64_t offset, uint8_t* buffer, size_t bytes)
{
    // pread may return fewer bytes than asked, so the loop keeps reading at the advanced offset.
    // An interrupted call is retried, while end of file or an error stops the loop with what was
    // read so far.
    size_t done = 0;
    while (done < bytes && fd >= 0) {
        const ssize_t got = pread(fd, buffer + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool parseWav(ByteSource& source, WavInfo& info, std::string& error)
{
    // Files shorter than 12 bytes and short reads are rejected along with wrong tags.
    const uint64_t size = source.size();
    uint8_t head[12];
    if (size < sizeof(head) || source.readAt(0, head, sizeof(head)) != sizeof(head) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }

    bool haveFmt = false, haveData = false;
    Fmt fmt;
    uint64_t dataOffset = 0, dataBytes = 0;
    // Every step moves on by at least 8 bytes, so the walk ends.
    for (uint64_t at = sizeof(head); at + 8 <= size && !(haveFmt && haveData);) {
        uint8_t chunk[8];
        if (source.readAt(at, chunk, sizeof(chunk)) != sizeof(chunk)) break;
        const uint64_t declared = u32(chunk + 4);
        const uint64_t body = at + 8;
        // A chunk body counts only up to the end of the file. In a 1000-byte file, a data chunk
        // whose body starts at 44 and declares 0xFFFFFFFF bytes counts as 956.
        const uint64_t present = std::min<uint64_t>(declared, size - body);
        if (!haveFmt && std::memcmp(chunk, "fmt ", 4) == 0) {
            // The buffer is zeroed and at most 40 bytes are read, which covers the extensible
            // layout. A shorter chunk is passed with its real size, so readFmt can reject it.
            uint8_t bytes[40] = {};
            const size_t want = static_cast<size_t>(std::min<uint64_t>(present, sizeof(bytes)));
            if (source.readAt(body, bytes, want) != want || !readFmt(bytes, want, fmt, error)) {
                // A short read leaves error empty, so a general message is supplied here.
                if (error.empty()) error = "WAV fmt chunk unreadable";
                return false;
            }
            haveFmt = true;
        } else if (!haveData && std::memcmp(chunk, "data", 4) == 0) {
            // Only the first data chunk counts; its offset and clipped size are kept, and the walk
            // stops once both chunks are found.
            haveData = true;
            dataOffset = body;
            dataBytes = present;
        }
        // The step uses the declared size, not the clipped one, so an oversized chunk moves past
        // the end and ends the loop. An odd size adds RIFF's pad byte: a 7-byte chunk whose header
        // is at 12 puts the next chunk at 28.
        at = body + declared + (declared & 1);
    }
    if (!haveFmt) {
        error = "WAV file has no fmt chunk";
        return false;
    }
    if (!haveData) {
        error = "WAV file has no data chunk";
        return false;
    }

    SampleFormat sample;
    if (!sampleOf(fmt, sample, error)) return false;
    if (fmt.channels == 0 || fmt.rate == 0) {
        error = "WAV file declares " + std::to_string(fmt.channels) + " channels at " + std::to_string(fmt.rate) +
                " Hz";
        return false;
    }
    // Bytes per frame come from the container size: 2 channels of 24 bits give 6, so block align
    // must be 6. Extensible 20-bit samples in 24-bit containers pass with validBits 20.
    const uint32_t frame = uint32_t(fmt.channels) * (fmt.bits / 8);
    if (fmt.blockAlign != frame || fmt.validBits > fmt.bits) {
        error = "WAV fmt chunk is inconsistent (block align " + std::to_string(fmt.blockAlign) + " for " +
                std::to_string(fmt.channels) + " channels of " + std::to_string(fmt.bits) + " bits)";
        return false;
    }

    info.format.sample = sample;
    info.format.rate = fmt.rate;
    info.format.channels = fmt.channels;
    info.unsigned8 = sample == SampleFormat::S8;
    info.validBits = fmt.validBits;
    info.dataOffset = dataOffset;
    // The data is trimmed to whole frames: 1003 data bytes with 6-byte frames give 1002.
    info.dataBytes = dataBytes - dataBytes % frame;
    return true;
}
