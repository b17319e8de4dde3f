#include "stream/SyncConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using VELANTO::SyncConvert;

namespace {

// Bit reversal one bit at a time, independent of the tables and routines.
unsigned char reverseBits(unsigned char b)
{
    unsigned char r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<unsigned char>((r << 1) | ((b >> bit) & 1));
    return r;
}

// One routine and its definition: which bytes it covers, where each output
// byte comes from and what happens to it on the way.
struct RoutineCase {
    const char* name;
    SyncConvert::Routine routine;
    bool wholeWords;   // n / 4 words, else all n bytes
    bool swapBytes;    // dst[i] takes src[3 - i] of its word
    bool reverseBits;  // bits of each byte reversed
    bool complement;   // every byte complemented
};

const RoutineCase routines[] = {
    {"memcpySyncOrg", SyncConvert::memcpySyncOrg, false, false, false, false},
    {"memcpySyncAntiPhase", SyncConvert::memcpySyncAntiPhase, false, false, false, true},
    {"memcpySyncByteSwap32", SyncConvert::memcpySyncByteSwap32, true, true, false, false},
    {"memcpySyncByteSwap32AntiPhase", SyncConvert::memcpySyncByteSwap32AntiPhase, true, true, false, true},
    {"memcpySyncBitSwap32", SyncConvert::memcpySyncBitSwap32, true, true, true, false},
    {"memcpySyncBitSwap32AntiPhase", SyncConvert::memcpySyncBitSwap32AntiPhase, true, true, true, true},
    {"memcpySyncBitByteSwap32", SyncConvert::memcpySyncBitByteSwap32, true, false, true, false},
    {"memcpySyncBitByteSwap32AntiPhase", SyncConvert::memcpySyncBitByteSwap32AntiPhase, true, false, true, true},
};

// Applies the definition byte by byte; bytes the routine must not write
// keep their value in `dst`.
void reference(const RoutineCase& c, unsigned char* dst, const unsigned char* src, uint64_t n)
{
    const uint64_t count = c.wholeWords ? n / 4 * 4 : n;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = c.swapBytes ? (i & ~uint64_t{3}) + (3 - (i & 3)) : i;
        unsigned char b = src[from];
        if (c.reverseBits) b = reverseBits(b);
        if (c.complement) b = static_cast<unsigned char>(~b);
        dst[i] = b;
    }
}

constexpr unsigned char guard = 0xA5;
constexpr size_t guardBytes = 16;

// Runs one routine and the reference on the same input, the destination at
// `dstOffset` inside a guard-filled buffer, and compares the whole buffer so
// a write before or after the destination shows too.
void checkAgainstReference(const RoutineCase& c, const std::vector<unsigned char>& source, size_t srcOffset,
                           size_t dstOffset, uint64_t n)
{
    std::vector<unsigned char> src(srcOffset + n);
    std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n), src.begin() + srcOffset);
    std::vector<unsigned char> got(guardBytes + dstOffset + n + guardBytes, guard);
    std::vector<unsigned char> want(got);
    c.routine(got.data() + guardBytes + dstOffset, src.data() + srcOffset, n);
    reference(c, want.data() + guardBytes + dstOffset, src.data() + srcOffset, n);
    if (got != want) {
        size_t first = 0;
        while (got[first] == want[first]) ++first;
        ADD_FAILURE() << c.name << " n=" << n << " srcOffset=" << srcOffset << " dstOffset=" << dstOffset
                      << ": first difference at buffer byte " << first << " (destination starts at "
                      << guardBytes + dstOffset << "), got " << int(got[first]) << " want " << int(want[first]);
    }
}

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> v(n);
    for (unsigned char& b : v) b = static_cast<unsigned char>(byte(gen));
    return v;
}

// Runs `body` once on the wide-vector path (where the processor has it) and
// once on the plain word code, and leaves the routines as they were found.
template <class Body>
void onEveryPath(Body body)
{
    const bool initial = SyncConvert::useVectorUnit(true);
    for (bool vector : {true, false}) {
        const bool inForce = SyncConvert::useVectorUnit(vector);
        if (vector && !inForce) continue;  // nothing else to check here
        SCOPED_TRACE(inForce ? "vector path" : "word path");
        body();
    }
    SyncConvert::useVectorUnit(initial);
}

}  // namespace

TEST(SyncConvert, TablesHoldReversedBitsAndTheirComplement)
{
    const unsigned char firstNormal[] = {0, 128, 64, 192, 32};
    const unsigned char firstAnti[] = {255, 127, 191, 63};
    for (size_t i = 0; i < sizeof firstNormal; ++i) EXPECT_EQ(SyncConvert::swapBitsTable[i], firstNormal[i]) << i;
    for (size_t i = 0; i < sizeof firstAnti; ++i) EXPECT_EQ(SyncConvert::swapBitsTableAntiPhase[i], firstAnti[i]) << i;

    static_assert(sizeof(SyncConvert::swapBitsTable) == 256 && sizeof(SyncConvert::swapBitsTableAntiPhase) == 256);
    for (unsigned i = 0; i < 256; ++i) {
        const auto b = static_cast<unsigned char>(i);
        EXPECT_EQ(SyncConvert::swapBitsTable[i], reverseBits(b)) << i;
        EXPECT_EQ(SyncConvert::swapBitsTableAntiPhase[i], 255 - reverseBits(b)) << i;
        EXPECT_EQ(SyncConvert::swapBitsTable[SyncConvert::swapBitsTable[i]], i) << i;
    }
}

TEST(SyncConvert, KnownBytes)
{
    struct Case {
        SyncConvert::Routine routine;
        std::vector<unsigned char> in, out;
    };
    const std::vector<unsigned char> ramp = {0x01, 0x02, 0x04, 0x08};
    const Case cases[] = {
        {SyncConvert::memcpySyncBitSwap32, ramp, {0x10, 0x20, 0x40, 0x80}},
        {SyncConvert::memcpySyncBitByteSwap32, ramp, {0x80, 0x40, 0x20, 0x10}},
        {SyncConvert::memcpySyncByteSwap32, ramp, {0x08, 0x04, 0x02, 0x01}},
        {SyncConvert::memcpySyncOrg, ramp, ramp},
        {SyncConvert::memcpySyncAntiPhase, {0x00, 0xFF, 0x69}, {0xFF, 0x00, 0x96}},
        {SyncConvert::memcpySyncBitSwap32AntiPhase, ramp, {0xEF, 0xDF, 0xBF, 0x7F}},
        {SyncConvert::memcpySyncBitByteSwap32AntiPhase, ramp, {0x7F, 0xBF, 0xDF, 0xEF}},
        {SyncConvert::memcpySyncByteSwap32AntiPhase, ramp, {0xF7, 0xFB, 0xFD, 0xFE}},
        // DSD silence keeps its meaning: 0x69 bit-reversed is 0x96.
        {SyncConvert::memcpySyncBitByteSwap32, {0x69, 0x69, 0x69, 0x69}, {0x96, 0x96, 0x96, 0x96}},
        {SyncConvert::memcpySyncBitSwap32, {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00},
         {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> dst(c.in.size(), 0x5A);
        c.routine(dst.data(), c.in.data(), c.in.size());
        EXPECT_EQ(dst, c.out) << "case " << (&c - cases);
    }
}

TEST(SyncConvert, ShortCountsWriteOnlyWhatTheRoutineCovers)
{
    const unsigned char src[3] = {0x01, 0x80, 0x69};
    for (const RoutineCase& c : routines) {
        for (uint64_t n = 0; n <= 3; ++n) {
            unsigned char dst[3 + guardBytes];
            std::fill(std::begin(dst), std::end(dst), guard);
            c.routine(dst, src, n);
            for (uint64_t i = 0; i < sizeof dst; ++i) {
                if (!c.wholeWords && i < n) {
                    const unsigned char want = c.complement ? static_cast<unsigned char>(~src[i]) : src[i];
                    EXPECT_EQ(dst[i], want) << c.name << " n=" << n << " byte " << i;
                } else {
                    EXPECT_EQ(dst[i], guard) << c.name << " n=" << n << " byte " << i;
                }
            }
        }
    }
}

TEST(SyncConvert, WholeWordsLeaveTheTailUntouched)
{
    // 9 bytes: two words converted, the ninth destination byte keeps its value.
    const unsigned char src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    unsigned char dst[9];
    std::fill(std::begin(dst), std::end(dst), guard);
    SyncConvert::memcpySyncByteSwap32(dst, src, 9);
    const unsigned char want[9] = {4, 3, 2, 1, 8, 7, 6, 5, guard};
    EXPECT_TRUE(std::equal(std::begin(dst), std::end(dst), std::begin(want)));
}

TEST(SyncConvert, MatchesDefinitionForAllLengthsAndAlignments)
{
    const std::vector<unsigned char> source = randomBytes(300, 1);
    onEveryPath([&] {
        for (const RoutineCase& c : routines)
            for (uint64_t n = 0; n <= 300; ++n)
                for (size_t srcOffset = 0; srcOffset < 8; ++srcOffset)
                    for (size_t dstOffset = 0; dstOffset < 8; ++dstOffset)
                        checkAgainstReference(c, source, srcOffset, dstOffset, n);
    });
}

TEST(SyncConvert, MatchesDefinitionForLargeBlocks)
{
    const uint64_t lengths[] = {4096, 65536 + 5, 1432 * 7 + 2, (uint64_t{1} << 20) + 3};
    const std::vector<unsigned char> source = randomBytes((1 << 20) + 3, 2);
    const size_t offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {5, 7}};
    onEveryPath([&] {
        for (const RoutineCase& c : routines)
            for (uint64_t n : lengths)
                for (const auto& o : offsets) checkAgainstReference(c, source, o[0], o[1], n);
    });
}

TEST(SyncConvert, EveryByteValueInEveryLane)
{
    // Each of the 256 values at each of the four positions of a word, once in
    // the low and once in the high half of a 64-bit step, so a wrong mask or
    // shift in any lane shows.
    std::vector<unsigned char> pattern;
    for (unsigned word = 0; word < 256; ++word)
        for (unsigned lane = 0; lane < 4; ++lane) pattern.push_back(static_cast<unsigned char>(word + lane * 64));
    std::vector<unsigned char> shifted(4, 0);
    shifted.insert(shifted.end(), pattern.begin(), pattern.end());
    onEveryPath([&] {
        for (const RoutineCase& c : routines) {
            checkAgainstReference(c, pattern, 0, 0, pattern.size());
            checkAgainstReference(c, shifted, 0, 0, shifted.size());
        }
    });
}
