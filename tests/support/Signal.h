// Test audio for end-to-end captures: a signal that holds none of the
// silence bytes, so that where it starts in a capture is plain, and the
// check that every byte of it arrived, in order and unchanged, with
// nothing but silence besides (before and after the stream, and where a
// starved player or buffer thread ran dry on a shared machine: the signal
// holds no silence byte, so none of it can hide there).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace testsupport {

// bytes pseudo-random bytes from seed, none of them one of excluded.
inline std::vector<uint8_t> signalWithout(size_t bytes, uint32_t seed, std::initializer_list<uint8_t> excluded = {0x00})
{
    std::vector<uint8_t> b(bytes);
    uint32_t x = seed;
    for (auto& v : b) {
        do {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 23);
        } while (std::find(excluded.begin(), excluded.end(), v) != excluded.end());
    }
    return b;
}

inline ::testing::AssertionResult audioBetweenSilence(const std::vector<uint8_t>& capture,
                                                      const std::vector<uint8_t>& audio, uint8_t silence = 0x00)
{
    std::vector<uint8_t> sound;
    std::copy_if(capture.begin(), capture.end(), std::back_inserter(sound), [silence](uint8_t b) { return b != silence; });
    const auto differ = std::mismatch(audio.begin(), audio.end(), sound.begin(), sound.end());
    if (differ.first != audio.end() || differ.second != sound.end()) {
        return ::testing::AssertionFailure() << sound.size() << " audio bytes for " << audio.size()
                                             << ", first difference at " << differ.first - audio.begin();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
