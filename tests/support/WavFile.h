#pragma once
// Plain WAV files for tests that feed a player: the 44-byte header with a
// 16-byte format chunk, then the data chunk.

#include <cstdint>
#include <vector>

namespace testsupport {

constexpr uint16_t WAV_INTEGER = 1;
constexpr uint16_t WAV_FLOAT = 3;

// A WAV file around data (bytes as they are to be played), with format tag
// tag (WAV_INTEGER or WAV_FLOAT).
inline std::vector<uint8_t> wavFile(const std::vector<uint8_t>& data, uint32_t rate, uint16_t channels,
                                    uint16_t bits, uint16_t tag = WAV_INTEGER)
{
    std::vector<uint8_t> b;
    b.reserve(44 + data.size());
    const auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto tagged = [&b](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
    };
    const uint32_t align = static_cast<uint32_t>(channels) * (bits / 8);
    tagged("RIFF");
    put(static_cast<uint32_t>(36 + data.size()), 4);
    tagged("WAVE");
    tagged("fmt ");
    put(16, 4);
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * align, 4);
    put(align, 2);
    put(bits, 2);
    tagged("data");
    put(static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace testsupport
