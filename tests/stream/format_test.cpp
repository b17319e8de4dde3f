/*
 * Unit tests pin down how the 64-bit format word is laid out and decoded. FormatConfigure reads a
 * channel byte in bits 0-7, a type field with a PCM area and a DSD area in bits 8-19, DSD flags in
 * bits 20-23, a container width byte in bits 24-31, a speed word in bits 32-47, and carried bits
 * 48-63. FormatSupport reads the same word as a set of capabilities and reports minimum and
 * maximum values. FormatPreConfigure packs a configure word with a pre-format code and a 16-bit
 * latency. Most tests are tables traced through the getters; the last one cross-checks isValid
 * over an exhaustive product of words.
 */
#include "stream/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

using namespace VELANTO;

namespace {

// Covers the three base bits and thirteen multiplier bits. Tests use it to prove that setSpeed
// leaves every bit outside the speed word untouched.
constexpr uint64_t kSpeedWordMask = 0xFFFFull << 32;

// Shorthand that builds a configure from a raw word, so table rows can be plain integers.
FormatConfigure fc(uint64_t w) { return FormatConfigure(w); }

// The four DSD words the system builds: 1-bit DSD in 32-bit containers.
constexpr uint64_t kDsdLsbLittle = 0x2510000;
constexpr uint64_t kDsdLsbBig = 0x2910000;
constexpr uint64_t kDsdMsbLittle = 0x2610000;
constexpr uint64_t kDsdMsbBig = 0x2A10000;

}  // namespace

// Pins the raw values so that a change to any enum bit fails here first: bases start at bit 32,
// the multipliers run from bit 35 to bit 47, and DDS is bit 55.
TEST(FormatConfigure, NamedWordsHaveTheirBitPositions)
{
    EXPECT_EQ(uint64_t(DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32), kDsdLsbLittle);
    EXPECT_EQ(uint64_t(DSD1 | DSD_LSB | DSD_BIG | DSD_WORD32), kDsdLsbBig);
    EXPECT_EQ(uint64_t(DSD1 | DSD_MSB | DSD_LITTLE | DSD_WORD32), kDsdMsbLittle);
    EXPECT_EQ(uint64_t(DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32), kDsdMsbBig);
    EXPECT_EQ(uint64_t(BASE_8000), 0x100000000ull);
    EXPECT_EQ(uint64_t(MULT_1), 0x800000000ull);
    EXPECT_EQ(uint64_t(MULT_4096), 0x800000000000ull);
    EXPECT_EQ(uint64_t(DDS), 0x80000000000000ull);
}

// The getters fall back to 2 channels, 16 bits and a width of 2 even though no field is set. An
// empty word therefore reads like stereo 16-bit, and only isValid tells the two apart.
TEST(FormatConfigure, AllZeroWord)
{
    const FormatConfigure f;
    EXPECT_FALSE(f.isValid());
    EXPECT_EQ(f.getChannel(), 2u);
    EXPECT_EQ(f.getBits(), 16u);
    EXPECT_EQ(f.getWid(), 2u);
    EXPECT_EQ(f.getSpeed(), 0u);
    EXPECT_EQ(f.getMuteByte(), 0);
    EXPECT_FALSE(f.isPCM());
    EXPECT_FALSE(f.isDSD());
}

TEST(FormatConfigure, ChannelByte)
{
    const uint64_t pcm = PCM_S16 | BASE_48000 | MULT_1;
    struct Case {
        uint64_t byte;
        unsigned channels;
        bool valid;
    };
    // The channel byte must be exactly one of six single bits. 0x08 means 6 channels, 0x10 means 8
    // and 0x20 means 16. Any other byte, including zero and two-bit bytes such as 0x03 or 0x21,
    // reads as 2 channels and makes the word invalid.
    const Case cases[] = {
        {0x01, 1, true},  {0x02, 2, true},  {0x04, 4, true},  {0x08, 6, true},
        {0x10, 8, true},  {0x20, 16, true}, {0x00, 2, false}, {0x03, 2, false},
        {0x21, 2, false}, {0x40, 2, false}, {0x80, 2, false}, {0xC0, 2, false},
        {0xFF, 2, false},
    };
    for (const Case& c : cases) {
        const FormatConfigure f = fc(pcm | c.byte);
        EXPECT_EQ(f.getChannel(), c.channels) << std::hex << c.byte;
        EXPECT_EQ(f.isValid(), c.valid) << std::hex << c.byte;
    }
}

TEST(FormatConfigure, EveryTypeCode)
{
    struct Case {
        uint64_t type;
        unsigned wid, bits;
        bool pcm, dsd, isSigned, isFloat, isDsdCode;
    };
    // Only a single, known code yields a real width and bit count; every malformed type falls back
    // to 2 bytes and 16 bits. isPCM and isDSD only test whether their area is non-empty, so
    // PCM_S16 | DSD1 reports both, and a stray bit 15 still counts as PCM.
    const Case cases[] = {
        {PCM_S8, 1, 8, true, false, true, false, false},
        {PCM_S16, 2, 16, true, false, true, false, false},
        {PCM_S24, 3, 24, true, false, true, false, false},
        {PCM_S32, 4, 32, true, false, true, false, false},
        {PCM_S64, 8, 64, true, false, true, false, false},
        {PCM_F32, 4, 32, true, false, false, true, false},
        {PCM_F64, 8, 64, true, false, false, true, false},
        {DSD1, 2, 1, false, true, false, false, true},
        {DSD4, 2, 4, false, true, false, false, true},
        // Malformed: nothing, bit 15, bits 18-19, two codes at once.
        {0, 2, 16, false, false, false, false, false},
        {0x8000, 2, 16, true, false, false, false, false},
        {0x40000, 2, 16, false, true, false, false, false},
        {0x80000, 2, 16, false, true, false, false, false},
        {PCM_S16 | PCM_S24, 2, 16, true, false, false, false, false},
        {PCM_F32 | PCM_S32, 2, 16, true, false, false, false, false},
        {DSD1 | DSD4, 2, 16, false, true, false, false, false},
        {PCM_S16 | DSD1, 2, 16, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        const FormatConfigure f = fc(c.type | CH2 | BASE_44100 | MULT_1);
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        EXPECT_EQ(f.getWid(), c.wid);
        EXPECT_EQ(f.getBits(), c.bits);
        EXPECT_EQ(f.isPCM(), c.pcm);
        EXPECT_EQ(f.isDSD(), c.dsd);
        EXPECT_EQ(f.isSigned(), c.isSigned);
        EXPECT_EQ(f.isFloat(), c.isFloat);
        // isDSD1 and isDSD4 are each expected true for either single DSD code, so neither one
        // tells DSD1 from DSD4.
        EXPECT_EQ(f.isDSD1(), c.isDsdCode);
        EXPECT_EQ(f.isDSD4(), c.isDsdCode);
        // With no DSD flags, no container byte and a x1 multiplier, every DSD row fails validity.
        // Here validity reduces to a single signed or float PCM code.
        EXPECT_EQ(f.isValid(), c.pcm && (c.isSigned || c.isFloat));
    }
}

// A DSD width of 4 comes only from a container byte that is exactly the DSD_WORD32 value, which is
// 2. A byte of 1, 3 or 0 leaves the default width of 2.
TEST(FormatConfigure, DsdWidthFollowsContainerByte)
{
    for (uint64_t type : {uint64_t(DSD1), uint64_t(DSD4)}) {
        EXPECT_EQ(fc(type | DSD_WORD32).getWid(), 4u);
        EXPECT_EQ(fc(type | 0x1000000).getWid(), 2u);
        EXPECT_EQ(fc(type | 0x3000000).getWid(), 2u);
        EXPECT_EQ(fc(type).getWid(), 2u);
    }
    // The container byte does not widen PCM.
    EXPECT_EQ(fc(PCM_S16 | DSD_WORD32).getWid(), 2u);
}

// A DSD word is valid only with exactly one of LSB or MSB, exactly one of little or big, a
// container byte of exactly 2, a valid channel byte, a single 44.1k or 48k base and a single
// multiplier of 64 or more. The DDS bit is ignored. For example, 48000 x 32 = 1536000 falls below
// the DSD floor, while 44100 x 64 = 2822400 passes.
TEST(FormatConfigure, DsdValidity)
{
    const uint64_t ok = kDsdLsbLittle | CH2;
    struct Case {
        const char* what;
        uint64_t word;
        bool valid;
    };
    const Case cases[] = {
        {"44.1k x 64", ok | BASE_44100 | MULT_64, true},
        {"48k x 64", ok | BASE_48000 | MULT_64, true},
        {"44.1k x 4096", ok | BASE_44100 | MULT_4096, true},
        {"48k x 4096", ok | BASE_48000 | MULT_4096, true},
        {"44.1k x 32", ok | BASE_44100 | MULT_32, false},
        {"48k x 32", ok | BASE_48000 | MULT_32, false},
        {"4-bit 44.1k x 64", (ok & ~uint64_t(DSD1)) | DSD4 | BASE_44100 | MULT_64, true},
        {"8k", ok | BASE_8000, false},
        {"8k x 512", ok | BASE_8000 | MULT_512, false},
        {"no base", ok | MULT_64, false},
        {"two bases", ok | BASE_44100 | BASE_48000 | MULT_64, false},
        {"no multiplier", ok | BASE_44100, false},
        {"two multipliers", ok | BASE_44100 | MULT_64 | MULT_128, false},
        {"LSB and MSB", ok | DSD_MSB | BASE_44100 | MULT_64, false},
        {"no bit order", (ok & ~uint64_t(DSD_LSB)) | BASE_44100 | MULT_64, false},
        {"little and big", ok | DSD_BIG | BASE_44100 | MULT_64, false},
        {"no byte order", (ok & ~uint64_t(DSD_LITTLE)) | BASE_44100 | MULT_64, false},
        {"width 1", (ok & ~uint64_t(0xFF000000)) | 0x1000000 | BASE_44100 | MULT_64, false},
        {"width 0", (ok & ~uint64_t(0xFF000000)) | BASE_44100 | MULT_64, false},
        {"width 2 plus a high bit", ok | 0x80000000 | BASE_44100 | MULT_64, false},
        {"bad channel byte", (ok & ~uint64_t(0xFF)) | 0x03 | BASE_44100 | MULT_64, false},
        {"DDS carried", ok | DDS | BASE_44100 | MULT_64, true},
    };
    for (const Case& c : cases) EXPECT_EQ(fc(c.word).isValid(), c.valid) << c.what;
}

// PCM validity ignores the speed word entirely: no base, several bases or several multipliers all
// pass, as do DDS and bit 63. A single set bit anywhere in bits 20-31 makes it invalid.
TEST(FormatConfigure, PcmValidityIgnoresSpeedButNotUpperTypeBits)
{
    const uint64_t pcm = PCM_S24 | CH8;
    EXPECT_TRUE(fc(pcm).isValid());
    EXPECT_TRUE(fc(pcm | BASE_8000 | BASE_44100 | MULT_2 | MULT_4).isValid());
    EXPECT_TRUE(fc(pcm | DDS | (1ull << 63)).isValid());
    for (unsigned bit = 20; bit <= 31; ++bit) {
        EXPECT_FALSE(fc(pcm | (1ull << bit)).isValid()) << bit;
    }
}

TEST(FormatConfigure, SpeedWord)
{
    struct Case {
        uint64_t speed;
        unsigned base, multi;
        unsigned long hz;
    };
    // A base is decoded only when exactly one base bit is set, and a multiplier only when exactly
    // one multiplier bit is set. getSpeed is base times multiplier, or 0 when either is missing.
    // For example, BASE_48000 | MULT_4 gives 192000. BASE_8000 decodes as 8000 only when no
    // multiplier is present; with MULT_1 it reads as base 0.
    const Case cases[] = {
        {0, 0, 0, 0},
        {BASE_8000, 8000, 0, 0},
        {BASE_8000 | MULT_1, 0, 1, 0},
        {BASE_44100 | MULT_1, 44100, 1, 44100},
        {BASE_48000 | MULT_4, 48000, 4, 192000},
        {BASE_44100 | MULT_4096, 44100, 4096, 180633600},
        {BASE_48000 | MULT_4096, 48000, 4096, 196608000},
        {BASE_44100, 44100, 0, 0},
        {MULT_2, 0, 2, 0},
        {BASE_44100 | BASE_48000 | MULT_2, 0, 2, 0},
        {BASE_8000 | BASE_48000 | MULT_2, 0, 2, 0},
        {BASE_48000 | MULT_1 | MULT_2, 48000, 0, 0},
        // Bits 48-63 are not part of the speed word.
        {BASE_48000 | MULT_2 | DDS | (1ull << 48), 48000, 2, 96000},
    };
    for (const Case& c : cases) {
        const FormatConfigure f = fc(c.speed | PCM_S16 | CH2);
        SCOPED_TRACE(testing::Message() << std::hex << c.speed);
        EXPECT_EQ(f.getSpeedBase(), c.base);
        EXPECT_EQ(f.getSpeedMulti(), c.multi);
        EXPECT_EQ(f.getSpeed(), c.hz);
    }
}

TEST(FormatConfigure, SetSpeedAcceptsTheTwentySevenRates)
{
    // Every bit outside the speed word is set, so any stray clear made by setSpeed shows up in the
    // masked comparison.
    const uint64_t rest = 0xFFFF0000FFFFFFFFull;  // everything outside the speed word
    // Rates of 44100 or 48000 times 2^k for k from 0 to 12 give 26 rates; 8000 makes the 27th.
    for (unsigned k = 0; k <= 12; ++k) {
        for (unsigned long base : {44100ul, 48000ul}) {
            // For example, 48000 << 6 = 3072000 must store BASE_48000 | MULT_64 and read back a
            // multiplier of 64.
            const unsigned long hz = base << k;
            FormatConfigure f(rest);
            ASSERT_TRUE(f.setSpeed(hz)) << hz;
            EXPECT_EQ(f.getSpeed(), hz);
            EXPECT_EQ(f.getSpeedBase(), base);
            EXPECT_EQ(f.getSpeedMulti(), 1u << k);
            EXPECT_EQ(f.getWord() & ~kSpeedWordMask, rest) << hz;
        }
    }
    // Setting 8000 stores a bare BASE_8000 and clears the old multiplier. The speed then reads as
    // 0, because no multiplier is set.
    FormatConfigure f(rest | BASE_48000 | MULT_16);
    ASSERT_TRUE(f.setSpeed(8000));
    EXPECT_EQ(f.getWord(), rest | BASE_8000);
    EXPECT_EQ((f.getWord() >> 32) & 0xFFFF, 0x0001u);
    EXPECT_EQ(f.getSpeedBase(), 8000u);
    EXPECT_EQ(f.getSpeedMulti(), 0u);
    EXPECT_EQ(f.getSpeed(), 0u);
}

TEST(FormatConfigure, SetSpeedRefusesEveryOtherRateUnchanged)
{
    std::vector<unsigned long> accepted = {8000};
    for (unsigned k = 0; k <= 12; ++k) {
        accepted.push_back(44100ul << k);
        accepted.push_back(48000ul << k);
    }
    auto isAccepted = [&](unsigned long hz) {
        for (unsigned long a : accepted) {
            if (a == hz) return true;
        }
        return false;
    };
    // Values above 32 bits catch a rate check that looks only at the truncated low half. The sweep
    // and the ±1000 neighbourhoods cover near misses of every accepted rate.
    std::vector<unsigned long> probes = {
        0, 1, 12345, 22050, 32000, 88200 * 3, 44100ul << 13, 48000ul << 13, 8000ul << 1,
        std::numeric_limits<unsigned long>::max(),
        // A rate that only matches in its low 32 bits must not pass.
        (1ul << 32) + 44100, (1ul << 32) + 8000, (1ul << 40) + 48000,
    };
    for (unsigned long hz = 0; hz <= 200000; ++hz) probes.push_back(hz);
    for (unsigned long a : accepted) {
        for (unsigned long d = 1; d <= 1000; ++d) {
            // The smallest accepted rate is 8000, which is larger than the largest d, so a - d
            // never wraps below zero.
            probes.push_back(a - d);
            probes.push_back(a + d);
        }
    }
    // An arbitrary non-zero word; a refused rate must leave all 64 bits exactly as they were.
    const uint64_t before = 0x1234567890ABCDEFull;
    for (unsigned long hz : probes) {
        if (isAccepted(hz)) continue;
        FormatConfigure f(before);
        if (f.setSpeed(hz)) ADD_FAILURE() << "accepted " << hz;
        if (f.getWord() != before) ADD_FAILURE() << "changed by " << hz;
    }
}

TEST(FormatConfigure, SetChannel)
{
    const std::pair<unsigned, uint64_t> accepted[] = {
        {1, CH1}, {2, CH2}, {4, CH4}, {6, CH6}, {8, CH8}, {16, CH16},
    };
    for (const auto& [n, byte] : accepted) {
        // The upper bits are all set and the low byte starts invalid (0x03). This proves that
        // setChannel rewrites only the channel byte and replaces it whole.
        FormatConfigure f(0xFFFFFFFFFFFFFF00ull | 0x03);
        ASSERT_TRUE(f.setChannel(n)) << n;
        EXPECT_EQ(f.getWord(), 0xFFFFFFFFFFFFFF00ull | byte);
        EXPECT_EQ(f.getChannel(), n);
    }
    // A refused count returns false and leaves the word unchanged, including counts such as 3 or
    // 12 that fall between valid ones.
    for (unsigned n : {0u, 3u, 5u, 7u, 9u, 12u, 15u, 17u, 32u, 64u, 0xFFFFFFFFu}) {
        FormatConfigure f(PCM_S16 | CH4);
        EXPECT_FALSE(f.setChannel(n)) << n;
        EXPECT_EQ(f.getWord(), uint64_t(PCM_S16 | CH4));
    }
}

TEST(FormatConfigure, SetFormatMergesGroups)
{
    const uint64_t pcm48 = PCM_S16 | BASE_48000 | MULT_1 | CH2;
    struct Case {
        const char* what;
        uint64_t start, id;
        bool ok;
        uint64_t result;
    };
    // setFormat works in three groups: the channel byte, the type group in bits 8-31 and the speed
    // group in bits 32-47. A non-zero group in the id replaces that whole group, and a zero group
    // keeps the old one. Bits 48-63 are ORed in and never cleared. An id with nothing in bits 0-47
    // returns false and changes nothing.
    const Case cases[] = {
        {"type group onto PCM", pcm48, kDsdLsbBig, true, kDsdLsbBig | BASE_48000 | MULT_1 | CH2},
        {"nothing", pcm48, 0, false, pcm48},
        {"only bits 48-63", pcm48, DDS, false, pcm48},
        {"channel only", pcm48, CH8, true, PCM_S16 | BASE_48000 | MULT_1 | CH8},
        {"speed only", pcm48, BASE_44100 | MULT_2, true, PCM_S16 | BASE_44100 | MULT_2 | CH2},
        {"all three", pcm48, PCM_F32 | BASE_44100 | MULT_4 | CH1, true, PCM_F32 | BASE_44100 | MULT_4 | CH1},
        {"flags only clear the old type", kDsdLsbBig | CH2, DSD_MSB, true, DSD_MSB | CH2},
        {"upper bits ORed, never cleared", pcm48 | (1ull << 60), CH4 | DDS, true,
         PCM_S16 | BASE_48000 | MULT_1 | CH4 | DDS | (1ull << 60)},
        {"speed group includes bits 45-47", pcm48, MULT_4096, true, PCM_S16 | MULT_4096 | CH2},
    };
    for (const Case& c : cases) {
        FormatConfigure f(c.start);
        EXPECT_EQ(f.setFormat(FormatID(c.id)), c.ok) << c.what;
        EXPECT_EQ(f.getWord(), c.result) << c.what;
    }

    // After a switch from PCM to a DSD type group, the speed and channel groups carry over, and
    // the new container byte raises the width to 4.
    FormatConfigure f(pcm48);
    ASSERT_TRUE(f.setFormat(FormatID(kDsdLsbBig)));
    EXPECT_TRUE(f.isDSD1());
    EXPECT_TRUE(f.isDSDlsb());
    EXPECT_TRUE(f.isDSDbig());
    EXPECT_EQ(f.getWid(), 4u);
    EXPECT_EQ(f.getSpeed(), 48000u);
    EXPECT_EQ(f.getChannel(), 2u);
}

// The three setters write disjoint groups of the word, so any order yields the same word. Here
// 48000 * 64 = 3072000 maps to BASE_48000 | MULT_64.
TEST(FormatConfigure, BuildInAnyOrder)
{
    FormatConfigure a, b;
    ASSERT_TRUE(a.setFormat(DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32));
    ASSERT_TRUE(a.setSpeed(48000 * 64));
    ASSERT_TRUE(a.setChannel(2));
    ASSERT_TRUE(b.setChannel(2));
    ASSERT_TRUE(b.setSpeed(48000 * 64));
    ASSERT_TRUE(b.setFormat(DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(a.getWord(), kDsdMsbBig | BASE_48000 | MULT_64 | CH2);
}

TEST(FormatConfigure, MuteByte)
{
    struct Case {
        uint64_t type;
        unsigned char mute;
    };
    // The mute byte is 0x69 when the DSD area is non-empty and DSD_LSB is set, and 0x96 for any
    // other DSD word, including one with no bit-order flag. Any word whose PCM area is non-empty
    // gives 0, even one with DSD_LSB set, and so does an empty type.
    const Case cases[] = {
        {kDsdLsbLittle, 0x69},
        {kDsdLsbBig, 0x69},
        {kDsdMsbLittle, 0x96},
        {kDsdMsbBig, 0x96},
        {DSD4 | DSD_LSB, 0x69},
        {DSD1, 0x96},
        {0x40000 | DSD_LSB, 0x69},  // malformed DSD area still mutes as DSD
        {PCM_S16, 0x00},
        {PCM_F64, 0x00},
        {PCM_S32 | DSD_LSB, 0x00},
        {0, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fc(c.type | CH2 | BASE_44100 | MULT_64).getMuteByte(), c.mute) << std::hex << c.type;
    }
}

TEST(FormatConfigure, DdsFlagIsCarried)
{
    // DDS is a single carried bit: toggling it changes only bit 55 and never affects validity.
    FormatConfigure f(PCM_S16 | CH2 | BASE_44100 | MULT_1);
    const uint64_t before = f.getWord();
    EXPECT_FALSE(f.isDDS());
    f.setDDS(true);
    EXPECT_TRUE(f.isDDS());
    EXPECT_EQ(f.getWord(), before | DDS);
    EXPECT_TRUE(f.isValid());
    f.setDDS(false);
    EXPECT_FALSE(f.isDDS());
    EXPECT_EQ(f.getWord(), before);
}

TEST(FormatSupport, MinAndMax)
{
    struct Case {
        const char* what;
        uint64_t word;
        unsigned chMin, chMax, bitsMin, bitsMax, baseMin, baseMax, multMin, multMax;
        bool pcm, dsd;
    };
    // FormatSupport reads each group as a set and takes the minimum and maximum over the bits that
    // are set, with 0 for an empty group. PCM_F32 counts as 32 bits, DSD1 as 1 and DSD4 as 4.
    // Unlike in FormatConfigure, several bases or multipliers combine here into a range.
    const Case cases[] = {
        {"empty", 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false},
        {"one of each", CH2 | PCM_S16 | BASE_44100 | MULT_1, 2, 2, 16, 16, 44100, 44100, 1, 1, true, false},
        {"typical PCM target",
         CH1 | CH2 | CH8 | PCM_S16 | PCM_S24 | PCM_S32 | PCM_F32 | BASE_44100 | BASE_48000 | MULT_1 | MULT_2 |
             MULT_4 | MULT_8,
         1, 8, 16, 32, 44100, 48000, 1, 8, true, false},
        {"DSD target", CH2 | DSD1 | DSD_LSB | DSD_MSB | DSD_WORD32 | BASE_44100 | MULT_64 | MULT_128 | MULT_256, 2,
         2, 1, 1, 44100, 44100, 64, 256, false, true},
        {"everything", 0x3F | 0xFF00 | DSD1 | DSD4 | (0xFFFFull << 32), 1, 16, 1, 64, 8000, 48000, 1, 4096, true,
         true},
        {"float only", CH16 | PCM_F64 | BASE_8000, 16, 16, 64, 64, 8000, 8000, 0, 0, true, false},
        {"F32 counts as 32", CH6 | PCM_F32 | PCM_S8 | MULT_4096, 6, 6, 8, 32, 0, 0, 4096, 4096, true, false},
        {"DSD4 and S64", CH4 | DSD4 | PCM_S64, 4, 4, 4, 64, 0, 0, 0, 0, true, true},
        // Bits 6-7 are no channel count; bit 15 and bits 18-19 no width.
        {"stray bits", 0xC0 | 0x8000 | 0xC0000, 0, 0, 0, 0, 0, 0, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        const FormatSupport s(c.word);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.getChMin(), c.chMin);
        EXPECT_EQ(s.getChMax(), c.chMax);
        EXPECT_EQ(s.getBitsMin(), c.bitsMin);
        EXPECT_EQ(s.getBitsMax(), c.bitsMax);
        EXPECT_EQ(s.getSpeedBaseMin(), c.baseMin);
        EXPECT_EQ(s.getSpeedBaseMax(), c.baseMax);
        EXPECT_EQ(s.getSpeedMultMin(), c.multMin);
        EXPECT_EQ(s.getSpeedMultMax(), c.multMax);
        EXPECT_EQ(s.havePCM(), c.pcm);
        EXPECT_EQ(s.haveDSD(), c.dsd);
    }
}

TEST(FormatPreConfigure, CodeFromFormat)
{
    struct Case {
        uint64_t type;
        FormatPreID code;
    };
    // The code comes from the type: float only for exactly PCM_F32 or PCM_F64, and signed for any
    // other word with a non-empty PCM area, including malformed ones. Both DSD1 and DSD4 words map
    // to PRE_DSD4, while an empty or malformed DSD area maps to PRE_DSD1.
    const Case cases[] = {
        {PCM_S8, PRE_SIGNED},    {PCM_S16, PRE_SIGNED}, {PCM_S24, PRE_SIGNED}, {PCM_S32, PRE_SIGNED},
        {PCM_S64, PRE_SIGNED},   {PCM_F32, PRE_FLOAT},  {PCM_F64, PRE_FLOAT},  {kDsdLsbLittle, PRE_DSD4},
        {kDsdLsbBig, PRE_DSD4},  {kDsdMsbLittle, PRE_DSD4}, {kDsdMsbBig, PRE_DSD4},
        {DSD4 | DSD_MSB | DSD_BIG | DSD_WORD32, PRE_DSD4},
        // Malformed types: PCM area without a float code is signed, the rest DSD1.
        {0x8000, PRE_SIGNED},    {PCM_F32 | PCM_S16, PRE_SIGNED}, {0, PRE_DSD1}, {0x40000, PRE_DSD1},
        {DSD1 | DSD4, PRE_DSD1},
    };
    for (const Case& c : cases) {
        const FormatPreConfigure p(fc(c.type | CH2 | BASE_44100 | MULT_64), 0);
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        EXPECT_EQ(p.getPreFormat(), c.code);
        // Each pre query compares the stored code for equality, so exactly one of signed, float,
        // DSD1 and DSD4 holds for a single code.
        EXPECT_EQ(p.isSigned(), c.code == PRE_SIGNED);
        EXPECT_EQ(p.isFloat(), c.code == PRE_FLOAT);
        EXPECT_EQ(p.isPCM(), c.code == PRE_SIGNED || c.code == PRE_FLOAT);
        EXPECT_EQ(p.isDSD1(), c.code == PRE_DSD1);
        EXPECT_EQ(p.isDSD4(), c.code == PRE_DSD4);
        EXPECT_EQ(p.isDSD(), c.code == PRE_DSD1 || c.code == PRE_DSD4);
    }
}

TEST(FormatPreConfigure, WordLayout)
{
    const FormatConfigure f(kDsdMsbBig | CH2 | BASE_48000 | MULT_128 | DDS | (1ull << 63));
    const FormatPreConfigure p(f, 0xBEEF);
    // The pre word keeps the channel byte in bits 0-7, puts the code in bits 8-15 and the latency
    // in bits 16-31, and copies bits 32-63 verbatim, including DDS and bit 63.
    EXPECT_EQ(p.getWord(), 0x02ull | 0x0800 | (0xBEEFull << 16) | (f.getWord() & 0xFFFFFFFF00000000ull));
    EXPECT_EQ(p.getLatency(), 0xBEEF);
}

TEST(FormatPreConfigure, LatencyAndCodeSetters)
{
    FormatPreConfigure p(FormatConfigure(PCM_S32 | CH8 | BASE_44100 | MULT_2), 7);
    // Bits 8-31 hold the code and the latency; everything else must survive both setters.
    const uint64_t others = p.getWord() & ~0xFFFFFF00ull;
    p.setLatency(0xFFFF);
    EXPECT_EQ(p.getLatency(), 0xFFFF);
    p.setLatency(300);
    EXPECT_EQ(p.getLatency(), 300);
    EXPECT_EQ(p.getPreFormat(), PRE_SIGNED);
    p.setPreFormat(PRE_DSD1);
    EXPECT_EQ(p.getPreFormat(), PRE_DSD1);
    EXPECT_TRUE(p.isDSD1());
    EXPECT_FALSE(p.isPCM());
    EXPECT_EQ(p.getLatency(), 300);
    EXPECT_EQ(p.getWord() & ~0xFFFFFF00ull, others);
    // Two codes at once: neither query matches exactly.
    p.setPreFormat(FormatPreID(PRE_SIGNED | PRE_FLOAT));
    EXPECT_FALSE(p.isSigned());
    EXPECT_FALSE(p.isFloat());
    EXPECT_FALSE(p.isPCM());
}

// Equality compares this pre word with the one the configure would produce. Different signed
// widths, or different DSD words, collapse to the same code and compare equal. A change in the
// channel byte, the code, the speed or bits 48-63 makes them differ, while the stored latency
// never does.
TEST(FormatPreConfigure, EqualityUsesOwnLatency)
{
    const FormatConfigure pcm(PCM_S24 | CH2 | BASE_48000 | MULT_2);
    const FormatPreConfigure p(pcm, 42);
    EXPECT_TRUE(p == pcm);
    // Same pre word: another signed width, or another DSD word.
    EXPECT_TRUE(p == FormatConfigure(PCM_S16 | CH2 | BASE_48000 | MULT_2));
    EXPECT_TRUE(FormatPreConfigure(fc(kDsdLsbLittle | CH2 | BASE_44100 | MULT_64), 1) ==
                fc(kDsdMsbBig | CH2 | BASE_44100 | MULT_64));
    // Anything in the channel byte, the code or bits 32-63 differs.
    EXPECT_FALSE(p == FormatConfigure(PCM_F32 | CH2 | BASE_48000 | MULT_2));
    EXPECT_FALSE(p == FormatConfigure(PCM_S24 | CH4 | BASE_48000 | MULT_2));
    EXPECT_FALSE(p == FormatConfigure(PCM_S24 | CH2 | BASE_44100 | MULT_2));
    FormatConfigure dds = pcm;
    dds.setDDS(true);
    EXPECT_FALSE(p == dds);
    FormatPreConfigure other = p;
    other.setLatency(43);
    EXPECT_TRUE(other == pcm);
    other.setPreFormat(PRE_FLOAT);
    EXPECT_FALSE(other == pcm);
}

// Walks a product of channel bytes, type fields, DSD flag nibbles, width bytes
// and speed words that contains every valid format, and checks isValid()
// against a decoding built from the other queries.
TEST(FormatProperty, ValidityAgreesWithTheQueries)
{
    // The channel bytes include the six valid ones plus empty, two-bit and out-of-range bytes. The
    // types include every code plus malformed areas and combinations of two codes.
    const uint64_t channelBytes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x03, 0x40, 0x80, 0x21};
    const uint64_t types[] = {PCM_S8, PCM_S16, PCM_S24, PCM_S32, PCM_S64, PCM_F32, PCM_F64, DSD1, DSD4,
                              0,      0x8000,  0x40000, PCM_S16 | PCM_S24, PCM_S8 | DSD1};
    const uint64_t widthBytes[] = {0, 1, 2, 0x82};
    // The list holds no multiplier, two pairs of multipliers, and then the thirteen single
    // multipliers from x1 to x4096.
    std::vector<uint64_t> multipliers = {0, MULT_1 | MULT_2, MULT_64 | MULT_4096};
    for (unsigned k = 0; k <= 12; ++k) multipliers.push_back(uint64_t(MULT_1) << k);

    unsigned long valid = 0;
    for (uint64_t ch : channelBytes) {
        for (uint64_t type : types) {
            for (uint64_t flags = 0; flags < 16; ++flags) {
                for (uint64_t width : widthBytes) {
                    // Three base bits give eight combinations, from no base up to all three at
                    // once.
                    for (uint64_t base = 0; base < 8; ++base) {
                        for (uint64_t mult : multipliers) {
                            const uint64_t w = ch | type | (flags << 20) | (width << 24) | (base << 32) | mult;
                            const FormatConfigure f(w);

                            // A decoded count re-encodes to the original byte only for a valid
                            // byte. An invalid byte decodes as 2, whose byte 0x02 then differs
                            // from it.
                            FormatConfigure chanOnly;
                            const bool chanOk = chanOnly.setChannel(f.getChannel()) &&
                                                (chanOnly.getWord() & 0xFF) == (w & 0xFF);
                            // Exactly one area must be non-empty and hold a known single code;
                            // isDSD1 stands in for either DSD code.
                            const bool typeOk = f.isPCM() != f.isDSD() && (f.isSigned() || f.isFloat() || f.isDSD1());
                            bool expect = chanOk && typeOk;
                            if (expect && f.isPCM()) {
                                // A PCM word must leave every bit from 20 to 31 clear.
                                expect = !f.isDSDlsb() && !f.isDSDmsb() && !f.isDSDlittle() && !f.isDSDbig() &&
                                         (w >> 24 & 0xFF) == 0;
                            } else if (expect) {
                                // The floor 2822400 equals 44100 x 64. It removes every multiplier
                                // below 64, including 48000 x 32 = 1536000.
                                expect = f.isDSDlsb() != f.isDSDmsb() && f.isDSDlittle() != f.isDSDbig() &&
                                         f.getWid() == 4 && (w >> 24 & 0xFF) == 2 &&
                                         (f.getSpeedBase() == 44100 || f.getSpeedBase() == 48000) &&
                                         f.getSpeedMulti() != 0 && f.getSpeed() >= 2822400;
                            }
                            if (f.isValid() != expect) {
                                ADD_FAILURE() << std::hex << w << " isValid " << f.isValid();
                                continue;
                            }
                            if (!expect) continue;
                            ++valid;
                            if (f.getWid() * f.getChannel() == 0) ADD_FAILURE() << std::hex << w;
                            // Derives a varying 16-bit latency from the word, so the latency field
                            // is exercised with many values.
                            const unsigned short latency = static_cast<unsigned short>(w * 2654435761u);
                            const FormatPreConfigure p(f, latency);
                            // For every valid word, the pre word must keep the upper half and the
                            // channel byte, round-trip the latency, compare equal to its source
                            // and agree on PCM and float. It must also map every DSD word to
                            // PRE_DSD4.
                            if ((p.getWord() >> 32) != (w >> 32) || (p.getWord() & 0xFF) != ch ||
                                p.getLatency() != latency || !(p == f) || p.isPCM() != f.isPCM() ||
                                p.isFloat() != f.isFloat() || p.isDSD4() != f.isDSD()) {
                                ADD_FAILURE() << std::hex << w << " pre " << p.getWord();
                            }
                        }
                    }
                }
            }
        }
    }
    // 6 channel bytes x (7 PCM types with no flags and width 0, under any of
    // the 8 x 16 speed words; plus 2 DSD types x 4 flag pairs at width 2
    // under 2 bases x 7 multipliers from 64 up).
    EXPECT_EQ(valid, 6ul * (7 * 8 * 16 + 2 * 4 * 2 * 7));
}
