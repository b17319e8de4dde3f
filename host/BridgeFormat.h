#pragma once
// The driver's words for audio formats: the masks a node publishes of what
// its target accepts, and the decoding of the one format the driver opened.
// A DSD rate is carried in the driver's words as the rate of its 32-bit
// words (rate / 32).

#include <cstdint>

#include "stream/Format.h"

namespace BridgeFormat {

// The three masks published to the driver from the target's support words
// (pcm, and the two DSD words).
struct Masks {
    uint64_t rate = 0;
    uint64_t format = 0;
    uint64_t channel = 0;
};
Masks supportMasks(VELANTO::FormatSupport pcm, VELANTO::FormatSupport dsdLsb, VELANTO::FormatSupport dsdMsb);

// The host format of what the driver opened: one formatMask bit, one
// rateMask bit, one channelMask bit. A DSD selection's rate bit names the
// word rate; the format's rate is 32 times that. The word stays invalid
// (isValid false) when a selection does not map.
VELANTO::FormatConfigure fromSelection(uint64_t formatSel, uint64_t rateSel, uint64_t channelSel);

}  // namespace BridgeFormat
