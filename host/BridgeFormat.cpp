#include "host/BridgeFormat.h"

#include <utility>

namespace BridgeFormat {

namespace {

using VELANTO::FormatConfigure;
using VELANTO::FormatID;
using VELANTO::FormatSupport;

bool hasAll(uint64_t word, uint64_t bits) { return (word & bits) == bits; }

struct FormatSelection {
    uint64_t sel;
    uint64_t format;
};

// formatMask bit → type of the host format.
constexpr FormatSelection FORMAT_SELECTIONS[] = {
    {0x1, 0x100},         {0x2, 0x200},         {0x8, 0x400},         {0x80, 0x800},
    {0x200, 0x1000},      {0x800, 0x2000},      {0x1000, 0x4000},     {0x1000000, 0x2510000},
    {0x2000000, 0x2910000}, {0x4000000, 0x2610000}, {0x8000000, 0x2A10000},
};

constexpr uint64_t DSD_SELECTIONS = 0xF000000;
// A DSD rate bit names the rate of the 32-bit words that carry it.
constexpr unsigned long DSD_BITS_PER_WORD = 32;

}  // namespace

Masks supportMasks(FormatSupport pcm, FormatSupport dsdLsb, FormatSupport dsdMsb)
{
    const uint64_t p = pcm.getWord();
    const uint64_t d = dsdLsb.getWord() | dsdMsb.getWord();
    Masks m;
    if (hasAll(p, VELANTO::BASE_8000 | VELANTO::MULT_1)) m.rate |= 1;
    for (unsigned i = 0; i <= 12; ++i) {
        const uint64_t mult = 1ull << (35 + i);
        if (hasAll(p, VELANTO::BASE_44100 | mult)) m.rate |= 1ull << (2 * i + 1);
        if (hasAll(p, VELANTO::BASE_48000 | mult)) m.rate |= 1ull << (2 * i + 2);
    }
    for (unsigned k = 0; k <= 6; ++k) {
        const uint64_t mult = 1ull << (41 + k);
        if (hasAll(d, VELANTO::BASE_44100 | mult)) m.rate |= 1ull << (2 * k + 3);
        if (hasAll(d, VELANTO::BASE_48000 | mult)) m.rate |= 1ull << (2 * k + 4);
    }

    static constexpr std::pair<uint64_t, unsigned> PCM_BITS[] = {
        {VELANTO::PCM_S8, 0},  {VELANTO::PCM_S16, 1}, {VELANTO::PCM_S24, 3}, {VELANTO::PCM_S32, 7},
        {VELANTO::PCM_S64, 9}, {VELANTO::PCM_F32, 11}, {VELANTO::PCM_F64, 12},
    };
    for (const auto& [id, bit] : PCM_BITS) {
        if (p & id) m.format |= 1ull << bit;
    }
    if (d & VELANTO::DSD_WORD32) m.format |= DSD_SELECTIONS;

    static constexpr std::pair<uint64_t, unsigned> CHANNEL_BITS[] = {
        {VELANTO::CH1, 0}, {VELANTO::CH2, 1}, {VELANTO::CH4, 3}, {VELANTO::CH6, 5}, {VELANTO::CH8, 7}, {VELANTO::CH16, 15},
    };
    for (const auto& [id, bit] : CHANNEL_BITS) {
        if ((p | d) & id) m.channel |= 1ull << bit;
    }
    return m;
}

FormatConfigure fromSelection(uint64_t formatSel, uint64_t rateSel, uint64_t channelSel)
{
    uint64_t type = 0;
    for (const FormatSelection& s : FORMAT_SELECTIONS) {
        if (s.sel == formatSel) type = s.format;
    }
    if (type == 0) return FormatConfigure();

    unsigned long hz = 0;
    if (rateSel == 1) {
        hz = 8000;
    } else {
        const uint64_t pairs = rateSel >> 1;
        for (unsigned i = 0; i < 30; ++i) {
            const uint64_t pair = (pairs >> (2 * i)) & 3;
            if (pair == 0) continue;
            hz = ((pair & 2) != 0 ? 48000ul : 44100ul) << i;
            break;
        }
    }
    // The driver counts a DSD stream in its 32-bit words; the format's rate
    // is the 1-bit rate.
    if ((formatSel & DSD_SELECTIONS) != 0) hz *= DSD_BITS_PER_WORD;

    unsigned channels = 0;
    for (unsigned b = 0; b < 30; ++b) {
        if ((channelSel >> b) & 1) {
            channels = b + 1;
            break;
        }
    }

    // A rate or channel count that does not map leaves the whole word
    // invalid; a PCM word without a rate would otherwise pass as valid.
    FormatConfigure f;
    if (!f.setFormat(static_cast<FormatID>(type)) || hz == 0 || !f.setSpeed(hz) || channels == 0 ||
        !f.setChannel(channels)) {
        return FormatConfigure();
    }
    return f;
}

}  // namespace BridgeFormat
