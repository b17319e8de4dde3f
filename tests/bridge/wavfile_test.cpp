/*
 * Builds WAV files byte by byte in memory and checks what parseWav reads from them through a
 * MemorySource: the sample format, channels, rate, the unsigned flag for 8-bit data, and where the
 * sample data starts and how long it is. put16 and put32 write little-endian integers. fmt and
 * extensible build fmt chunk bodies, and wav wraps a list of chunks in a RIFF/WAVE header. A chunk
 * may declare a size other than its body's, which makes truncated and overlong files. One table
 * lists files that must parse and what they yield; the other lists files that must be refused,
 * each by a phrase its error has to contain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/WavFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as RIFF stores every integer: 0x1234 is written 34 12.
void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so 0x00010203 comes out as 03 02 01 00.
void put32(Bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// One chunk to write: a four-character id and a body. The size field is the body's length unless
// declared is set.
struct Chunk {
    Chunk(std::string chunkId, Bytes chunkBody, std::optional<uint32_t> declaredSize = {})
        : id(std::move(chunkId)), body(std::move(chunkBody)), declared(declaredSize)
    {
    }
    std::string id;
    Bytes body;
    std::optional<uint32_t> declared;  // the size field, when it lies
};

// Body of a 16-byte fmt chunk, in file order: format tag, channels, sample rate, byte rate, block
// align, bits per sample.
Bytes fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, std::optional<uint16_t> align = {})
{
    Bytes b;
    // Unless given, block align is the frame size: 2 channels of 16 bits give 4. Passing align
    // lets a case contradict it, or give a frame size when the bit depth is not whole bytes, as
    // with 12.
    const uint16_t blockAlign = align ? *align : static_cast<uint16_t>(channels * bits / 8);
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    // Byte rate is rate times frame size: 44100 × 4 = 176400 for 16-bit stereo.
    put32(b, rate * blockAlign);
    put16(b, blockAlign);
    put16(b, bits);
    return b;
}

// Tag 0xFFFE, then a 22-byte extension: valid bits, channel mask, and a sub-format field whose
// first two bytes are subTag.
Bytes extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t validBits, uint16_t subTag,
                 bool goodGuid = true)
{
    Bytes b = fmt(0xFFFE, channels, rate, bits);
    // 22 counts the extension bytes that follow (2 + 4 + 2 + 14), so the whole body is 16 + 2 + 22
    // = 40 bytes.
    put16(b, 22);
    put16(b, validBits);
    put32(b, 3);  // channel mask
    put16(b, subTag);
    // The 14 bytes of the sub-format field that follow the two-byte tag.
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
    // Flipping the low bit of the last byte gives a sub-format the parser must refuse.
    if (!goodGuid) b.back() ^= 1;
    return b;
}

// riff and wave replace the two four-character tags, so files that are not WAV can be made; each
// must point to at least 4 characters.
Bytes wav(const std::vector<Chunk>& chunks, const char* riff = "RIFF", const char* wave = "WAVE")
{
    Bytes b(riff, riff + 4);
    put32(b, 0);  // the RIFF size is not relied on
    b.insert(b.end(), wave, wave + 4);
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        put32(b, c.declared ? *c.declared : static_cast<uint32_t>(c.body.size()));
        b.insert(b.end(), c.body.begin(), c.body.end());
        // RIFF pads an odd body with one byte that the size does not count, so a 5-byte LIST takes
        // 8 + 5 + 1 = 14 bytes. With a declared size nothing is padded, so a file can end inside a
        // chunk.
        if (c.body.size() % 2 != 0 && !c.declared) b.push_back(0);
    }
    return b;
}

Bytes data(size_t n) { return Bytes(n, 0x11); }

TEST(WavFile, ReadsEveryFormatThePlayerSends)
{
    // Expected offsets follow the layout: 12 bytes of RIFF header, 8 + 16 for a plain fmt chunk
    // and 8 for the data header give 44. A 40-byte extensible body gives 68. A padded LIST before
    // data adds 14, giving 58. With data first it starts at 12 + 8 = 20. 11 data bytes in 4-byte
    // frames report 8.
    const struct {
        const char* what;
        Bytes file;
        SampleFormat sample;
        unsigned channels;
        uint32_t rate;
        bool unsigned8;
        uint64_t offset, bytes;
    } cases[] = {
        {"8-bit mono", wav({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", data(10)}}), SampleFormat::S8, 1, 8000, true, 44,
         10},
        {"16-bit stereo", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", data(16)}}), SampleFormat::S16, 2, 44100,
         false, 44, 16},
        {"24-bit packed", wav({{"fmt ", fmt(1, 2, 48000, 24)}, {"data", data(18)}}), SampleFormat::S24, 2, 48000,
         false, 44, 18},
        {"32-bit", wav({{"fmt ", fmt(1, 6, 96000, 32)}, {"data", data(48)}}), SampleFormat::S32, 6, 96000, false, 44,
         48},
        {"64-bit", wav({{"fmt ", fmt(1, 1, 48000, 64)}, {"data", data(16)}}), SampleFormat::S64, 1, 48000, false, 44,
         16},
        {"float 32", wav({{"fmt ", fmt(3, 2, 48000, 32)}, {"data", data(8)}}), SampleFormat::F32, 2, 48000, false, 44,
         8},
        {"float 64", wav({{"fmt ", fmt(3, 2, 48000, 64)}, {"data", data(32)}}), SampleFormat::F64, 2, 48000, false,
         44, 32},
        {"extensible 24 in 32", wav({{"fmt ", extensible(2, 48000, 32, 24, 1)}, {"data", data(16)}}),
         SampleFormat::S32, 2, 48000, false, 68, 16},
        {"extensible float", wav({{"fmt ", extensible(2, 48000, 32, 32, 3)}, {"data", data(16)}}), SampleFormat::F32,
         2, 48000, false, 68, 16},
        {"odd chunk before data", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"LIST", Bytes(5, 'x')}, {"data", data(8)}}),
         SampleFormat::S16, 2, 44100, false, 58, 8},
        {"fmt after data", wav({{"data", data(8)}, {"fmt ", fmt(1, 2, 44100, 16)}}), SampleFormat::S16, 2, 44100,
         false, 20, 8},
        {"data cut to whole frames", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", data(11)}}), SampleFormat::S16, 2,
         44100, false, 44, 8},
        // A size the file does not hold (a stream's placeholder) ends with the file.
        {"data longer than the file", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", data(12), 0xFFFFFFFF}}),
         SampleFormat::S16, 2, 44100, false, 44, 12},
    };
    // A failing ASSERT_TRUE returns from the whole test, so the remaining cases are skipped.
    // SCOPED_TRACE tags each failure with the case's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(c.file.data(), c.file.size());
        WavInfo info;
        std::string error;
        ASSERT_TRUE(parseWav(source, info, error)) << error;
        EXPECT_EQ(info.format.sample, c.sample);
        EXPECT_EQ(info.format.channels, c.channels);
        EXPECT_EQ(info.format.rate, c.rate);
        EXPECT_EQ(info.unsigned8, c.unsigned8);
        EXPECT_EQ(info.dataOffset, c.offset);
        EXPECT_EQ(info.dataBytes, c.bytes);
        // Whatever size a chunk declares, the reported range must stay inside the file. The
        // 0xFFFFFFFF case is held to the 12 bytes present.
        EXPECT_LE(info.dataOffset + info.dataBytes, c.file.size());
    }
}

TEST(WavFile, RefusesWhatItCannotSendWithAReason)
{
    const struct {
        const char* what;
        Bytes file;
        const char* message;
    } cases[] = {
        {"empty", {}, "not a WAV file"},
        {"not RIFF", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", data(4)}}, "RIFX"), "not a WAV file"},
        {"not WAVE", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"data", data(4)}}, "RIFF", "AVI "), "not a WAV file"},
        {"no fmt", wav({{"data", data(4)}}), "no fmt chunk"},
        {"no data", wav({{"fmt ", fmt(1, 2, 44100, 16)}}), "no data chunk"},
        {"chunk claims the rest", wav({{"fmt ", fmt(1, 2, 44100, 16)}, {"LIST", Bytes(4), 0xFFFFFFF0}, {"data", data(4)}}),
         "no data chunk"},
        {"short fmt", wav({{"fmt ", Bytes(14, 1)}, {"data", data(4)}}), "fmt chunk too short"},
        {"fmt cut by the file end", wav({{"fmt ", Bytes(6, 1), 16}}), "fmt chunk too short"},
        {"ADPCM", wav({{"fmt ", fmt(2, 2, 44100, 4, 2)}, {"data", data(4)}}), "format tag 2"},
        {"12-bit", wav({{"fmt ", fmt(1, 1, 44100, 12, 2)}, {"data", data(4)}}), "12 bits"},
        {"float 16", wav({{"fmt ", fmt(3, 1, 44100, 16)}, {"data", data(4)}}), "float sample size of 16"},
        {"block align", wav({{"fmt ", fmt(1, 2, 44100, 16, 3)}, {"data", data(4)}}), "inconsistent"},
        {"no channels", wav({{"fmt ", fmt(1, 0, 44100, 16, 0)}, {"data", data(4)}}), "0 channels"},
        {"no rate", wav({{"fmt ", fmt(1, 2, 0, 16)}, {"data", data(4)}}), "at 0 Hz"},
        {"extensible short", wav({{"fmt ", fmt(0xFFFE, 2, 44100, 16)}, {"data", data(4)}}), "extensible fmt chunk"},
        {"extensible GUID", wav({{"fmt ", extensible(2, 48000, 32, 24, 1, false)}, {"data", data(4)}}),
         "sub-format"},
        {"valid bits above the container", wav({{"fmt ", extensible(2, 48000, 16, 24, 1)}, {"data", data(4)}}),
         "inconsistent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(c.file.data(), c.file.size());
        WavInfo info;
        std::string error;
        // EXPECT rather than ASSERT, so every case runs even after one fails.
        EXPECT_FALSE(parseWav(source, info, error));
        // Matched as a substring, so a message may add detail around the expected phrase, such as
        // the value it rejected.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
