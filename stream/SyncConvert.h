#pragma once
// The copy routines that turn the host's audio layout into the layout the
// target accepts: byte order, bit order and polarity. They run on the worker
// thread for every stream packet, so they work on whole 64-bit words and
// leave the rest to the compiler's vectoriser; the tables describe the same
// mappings byte by byte and are what the routines must agree with.
//
// Every routine reads n bytes (or n / 4 whole 32-bit words) from src and
// writes them to dst; src and dst need no alignment and must not overlap.
// The three 32-bit families process n / 4 words and leave the last n mod 4
// destination bytes untouched, so n = 0 to 3 writes nothing. The byte-wise
// routines (memcpySyncOrg, memcpySyncAntiPhase) process all n bytes.
//
// On processors with 256-bit vector instructions the bulk of a block goes
// through them (byte shuffles do the byte swap and the bit reversal by
// nibble lookup); elsewhere, and for the last bytes of a block, plain 64-bit
// word code does the same work.

#include <array>
#include <cstdint>

namespace VELANTO {

namespace convert_detail {

constexpr std::array<unsigned char, 256> makeSwapBitsTable(unsigned char complement)
{
    std::array<unsigned char, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) reversed |= 0x80u >> bit;
        table[i] = static_cast<unsigned char>(reversed ^ complement);
    }
    return table;
}

}  // namespace convert_detail

class SyncConvert {
public:
    using Routine = void (*)(unsigned char* dst, const unsigned char* src, uint64_t n);

    // Index i holds i with its 8 bits in reverse order (0, 128, 64, 192, ...);
    // the anti-phase table holds the complement of that (255, 127, 191, ...).
    static constexpr std::array<unsigned char, 256> swapBitsTable = convert_detail::makeSwapBitsTable(0x00);
    static constexpr std::array<unsigned char, 256> swapBitsTableAntiPhase = convert_detail::makeSwapBitsTable(0xFF);

    // Plain copy of n bytes, and the same with every byte complemented.
    static void memcpySyncOrg(unsigned char* dst, const unsigned char* src, uint64_t n);
    static void memcpySyncAntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n);

    // Per 32-bit word the four bytes reversed: dst[0..3] = src[3], src[2],
    // src[1], src[0]; the anti-phase member complements the result.
    static void memcpySyncByteSwap32(unsigned char* dst, const unsigned char* src, uint64_t n);
    static void memcpySyncByteSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n);

    // Per 32-bit word all 32 bits in reverse order:
    // dst[i] = swapBitsTable[src[3 - i]] (or swapBitsTableAntiPhase).
    static void memcpySyncBitSwap32(unsigned char* dst, const unsigned char* src, uint64_t n);
    static void memcpySyncBitSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n);

    // Per byte the bits reversed, byte order kept, over whole 32-bit words:
    // dst[i] = swapBitsTable[src[i]] (or swapBitsTableAntiPhase).
    static void memcpySyncBitByteSwap32(unsigned char* dst, const unsigned char* src, uint64_t n);
    static void memcpySyncBitByteSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n);

    // Whether the wide-vector path is taken. Tests and benchmarks switch it
    // off to check and measure the plain word code; switching it on has no
    // effect where the processor lacks the instructions. Returns the state
    // in force afterwards. Not meant to be changed while a stream runs.
    static bool useVectorUnit(bool enable);
};

}  // namespace VELANTO
