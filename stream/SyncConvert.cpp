#include "stream/SyncConvert.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELANTO_CONVERT_AVX2 1
#endif

namespace VELANTO {

namespace {

// The word code treats a 64-bit word as two independent 32-bit lanes (or
// eight bytes), so the result does not depend on the machine's byte order.
// Plain shifts and masks let the compiler turn the loops into vector code
// with the baseline instruction set; the memcpy loads and stores are single
// unaligned moves, safe for any pointer.

constexpr uint64_t complementAll = ~uint64_t{0};

inline uint64_t swapBytesInLanes(uint64_t x)
{
    x = ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
    return ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x & 0x0000FFFF0000FFFFull) << 16);
}

inline uint64_t reverseBitsInBytes(uint64_t x)
{
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
}

// One conversion: byte order reversed within each 32-bit word, then the bits
// of every byte reversed, then every bit complemented, each step optional.
template <bool SwapBytes, bool ReverseBits, bool Complement>
struct Kernel {
    static constexpr bool swapBytes = SwapBytes;
    static constexpr bool reverseBits = ReverseBits;
    static constexpr bool complement = Complement;

    static uint64_t apply(uint64_t x)
    {
        if constexpr (SwapBytes) x = swapBytesInLanes(x);
        if constexpr (ReverseBits) x = reverseBitsInBytes(x);
        if constexpr (Complement) x ^= complementAll;
        return x;
    }
};

using Complement = Kernel<false, false, true>;
using ByteSwap = Kernel<true, false, false>;
using ByteSwapComplement = Kernel<true, false, true>;
using BitSwap = Kernel<true, true, false>;
using BitSwapComplement = Kernel<true, true, true>;
using BitByteSwap = Kernel<false, true, false>;
using BitByteSwapComplement = Kernel<false, true, true>;

// Converts the first `bytes` bytes in 8-byte steps and returns how many were
// done (bytes rounded down to a multiple of 8).
template <class K>
inline uint64_t convertWords64(unsigned char* dst, const unsigned char* src, uint64_t bytes)
{
    const uint64_t words = bytes / 8;
    for (uint64_t w = 0; w < words; ++w) {
        uint64_t x;
        std::memcpy(&x, src + w * 8, 8);
        x = K::apply(x);
        std::memcpy(dst + w * 8, &x, 8);
    }
    return words * 8;
}

#ifdef VELANTO_CONVERT_AVX2

// A 16-entry lookup table, repeated for both 128-bit halves of a register:
// entry n holds n with its 4 bits mirrored, shifted up by `shift`, XOR `flip`.
struct alignas(32) NibbleTable {
    unsigned char bytes[32];
};

constexpr NibbleTable mirrorTable(unsigned shift, unsigned flip)
{
    NibbleTable t{};
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned n = i & 15;
        const unsigned mirrored = ((n & 1) << 3) | ((n & 2) << 1) | ((n & 4) >> 1) | ((n & 8) >> 3);
        t.bytes[i] = static_cast<unsigned char>((mirrored << shift) ^ flip);
    }
    return t;
}

// 32 bytes per step. The byte swap is one shuffle; the bit reversal looks up
// each nibble's mirror image in a 16-entry table held in a register, the low
// nibble's mirror landing in the high half and vice versa; the complement is
// folded into those tables.
template <class K>
__attribute__((target("avx2"))) uint64_t convertAvx2(unsigned char* dst, const unsigned char* src, uint64_t bytes)
{
    const __m256i wordReverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                                 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi8(char(0xFF));
    static constexpr NibbleTable lowTable = mirrorTable(4, K::complement ? 0xF0 : 0x00);
    static constexpr NibbleTable highTable = mirrorTable(0, K::complement ? 0x0F : 0x00);
    const __m256i mirrorOfLow = _mm256_load_si256(reinterpret_cast<const __m256i*>(lowTable.bytes));
    const __m256i mirrorOfHigh = _mm256_load_si256(reinterpret_cast<const __m256i*>(highTable.bytes));

    const uint64_t steps = bytes / 32;
    // Four steps per turn keep loads and stores in flight; one per turn
    // leaves a fifth of the speed on the table in cache-sized blocks.
#pragma GCC unroll 4
    for (uint64_t s = 0; s < steps; ++s) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + s * 32));
        if constexpr (K::swapBytes) x = _mm256_shuffle_epi8(x, wordReverse);
        if constexpr (K::reverseBits) {
            const __m256i low = _mm256_and_si256(x, nibble);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
            x = _mm256_or_si256(_mm256_shuffle_epi8(mirrorOfLow, low), _mm256_shuffle_epi8(mirrorOfHigh, high));
        } else if constexpr (K::complement) {
            x = _mm256_xor_si256(x, ones);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s * 32), x);
    }
    return steps * 32;
}

bool processorHasAvx2()
{
    __builtin_cpu_init();  // may run before the compiler's own start-up code has done it
    return __builtin_cpu_supports("avx2");
}

// Read with relaxed order on every call: it changes only in tests, never
// while a stream runs. Zero (the plain path) until its initialiser has run.
std::atomic<bool> vectorUnit{processorHasAvx2()};

#endif

// Converts the first `bytes` bytes, `bytes` a multiple of 4, and returns how
// many were done; at most 4 remain.
template <class K>
inline uint64_t convertBulk(unsigned char* dst, const unsigned char* src, uint64_t bytes)
{
    uint64_t done = 0;
#ifdef VELANTO_CONVERT_AVX2
    if (vectorUnit.load(std::memory_order_relaxed)) done = convertAvx2<K>(dst, src, bytes);
#endif
    return done + convertWords64<K>(dst + done, src + done, bytes - done);
}

// Whole 32-bit words only; the last n mod 4 destination bytes stay as they are.
template <class K>
inline void convertWords32(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    const uint64_t bytes = n & ~uint64_t{3};
    const uint64_t done = convertBulk<K>(dst, src, bytes);
    if (done < bytes) {
        uint32_t w;
        std::memcpy(&w, src + done, 4);
        w = static_cast<uint32_t>(K::apply(w));
        std::memcpy(dst + done, &w, 4);
    }
}

}  // namespace

bool SyncConvert::useVectorUnit(bool enable)
{
#ifdef VELANTO_CONVERT_AVX2
    vectorUnit.store(enable && processorHasAvx2(), std::memory_order_relaxed);
    return vectorUnit.load(std::memory_order_relaxed);
#else
    (void)enable;
    return false;
#endif
}

void SyncConvert::memcpySyncOrg(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    if (n != 0) std::memcpy(dst, src, n);
}

void SyncConvert::memcpySyncAntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    for (uint64_t i = convertBulk<Complement>(dst, src, n & ~uint64_t{3}); i < n; ++i)
        dst[i] = static_cast<unsigned char>(~src[i]);
}

void SyncConvert::memcpySyncByteSwap32(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<ByteSwap>(dst, src, n);
}

void SyncConvert::memcpySyncByteSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<ByteSwapComplement>(dst, src, n);
}

void SyncConvert::memcpySyncBitSwap32(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<BitSwap>(dst, src, n);
}

void SyncConvert::memcpySyncBitSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<BitSwapComplement>(dst, src, n);
}

void SyncConvert::memcpySyncBitByteSwap32(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<BitByteSwap>(dst, src, n);
}

void SyncConvert::memcpySyncBitByteSwap32AntiPhase(unsigned char* dst, const unsigned char* src, uint64_t n)
{
    convertWords32<BitByteSwapComplement>(dst, src, n);
}

}  // namespace VELANTO
