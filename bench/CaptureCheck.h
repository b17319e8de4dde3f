#pragma once
// What a software target's capture says about a stream whose audio holds no
// silence byte: silence found between the first and the last sound byte was
// inserted on the way (the stream ran dry), and the sound bytes, in order,
// must be the audio itself.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct CaptureFigures {
    size_t inserted = 0;    // silence bytes between the first and the last sound byte
    size_t soundBytes = 0;  // the other bytes in that span
    bool exact = false;     // the sound bytes are the audio, in order and complete
};

inline CaptureFigures examine(const uint8_t* capture, size_t size, const std::vector<uint8_t>& audio, uint8_t silence)
{
    CaptureFigures f;
    size_t first = size, last = 0;
    for (size_t i = 0; i < size; ++i) {
        if (capture[i] == silence) continue;
        if (first == size) first = i;
        last = i;
    }
    if (first == size) return f;
    for (size_t i = first; i <= last; ++i) f.inserted += capture[i] == silence;
    f.soundBytes = last - first + 1 - f.inserted;
    size_t j = 0;
    bool same = true;
    for (size_t i = first; i <= last && same; ++i) {
        if (capture[i] == silence) continue;
        same = j < audio.size() && capture[i] == audio[j];
        ++j;
    }
    f.exact = same && j == audio.size();
    return f;
}

inline CaptureFigures examine(const std::vector<uint8_t>& capture, const std::vector<uint8_t>& audio, uint8_t silence)
{
    return examine(capture.data(), capture.size(), audio, silence);
}

}  // namespace bench
