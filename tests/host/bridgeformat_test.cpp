// The driver's words for formats and volume: the masks a node publishes of
// what its target accepts, the decoding of the format the driver opened,
// and the two volume scales.
#include <gtest/gtest.h>

#include <string>

#include "host/BridgeFormat.h"
#include "driver/BridgeVolume.h"
#include "stream/Format.h"

namespace {

using namespace VELANTO;

// Identity function: it only types each expected, or-ed word as uint64_t.
constexpr uint64_t F(uint64_t w) { return w; }

// ------------------------------------------------------------ published masks

struct MaskCase {
    const char* name;
    uint64_t pcm, lsb, msb;
    // The masks supportMasks must derive from the three support words.
    uint64_t rate, format, channel;
};
// Lets gtest name the case in failure output.
void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

class SupportMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SupportMaskTest, MasksFromSupportWords)
{
    const MaskCase& c = GetParam();
    const BridgeFormat::Masks m = BridgeFormat::supportMasks(FormatSupport(c.pcm), FormatSupport(c.lsb), FormatSupport(c.msb));
    EXPECT_EQ(m.rate, c.rate);
    EXPECT_EQ(m.format, c.format);
    EXPECT_EQ(m.channel, c.channel);
}

// Rate bits, as the cases show: bit 0 is 8 kHz, and a multiplier 2^k puts 44.1 kHz at bit 2k+1 and
// 48 kHz at bit 2k+2, so 0x7E covers both families at x1, x2 and x4; channel bit n-1 stands for n
// channels; any DSD support with 32-bit words publishes all four DSD bits, 0xF000000, whatever its
// bit order.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupportMaskTest,
    ::testing::Values(
        MaskCase{"PcmTwoFamilies",
                 BASE_44100 | BASE_48000 | MULT_1 | MULT_2 | MULT_4 | PCM_S16 | PCM_S24 | PCM_S32 | PCM_F32 | CH2, 0,
                 0, 0x7E, (1 << 1) | (1 << 3) | (1 << 7) | (1 << 11), 1 << 1},
        MaskCase{"PcmEightKilohertzAndEveryWidth",
                 BASE_8000 | MULT_1 | PCM_S8 | PCM_S16 | PCM_S24 | PCM_S32 | PCM_S64 | PCM_F32 | PCM_F64 | CH1 | CH8,
                 0, 0, 1, 0x1A8B, (1 << 0) | (1 << 7)},
        MaskCase{"PcmHighestMultiplier", BASE_48000 | MULT_4096 | PCM_S32 | CH2, 0, 0, 1ull << 26, 1 << 7, 1 << 1},
        // DSD rates go out as the rate of their 32-bit words: 64 x 44.1 kHz
        // is 88.2 kHz of words (bit 3), 128 x 44.1 kHz 176.4 kHz (bit 5).
        MaskCase{"DsdLsbWords", 0, BASE_44100 | MULT_64 | MULT_128 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | CH2, 0,
                 (1 << 3) | (1 << 5), 0xF000000, 1 << 1},
        MaskCase{"DsdMsbFortyEightFamily", 0, 0, BASE_48000 | MULT_64 | MULT_4096 | DSD1 | DSD_MSB | DSD_WORD32 | CH6,
                 (1 << 4) | (1ull << 16), 0xF000000, 1 << 5},
        MaskCase{"DsdWithoutWordContainerHasNoFormat", 0, BASE_44100 | MULT_64 | DSD1 | DSD_LSB | CH16, 0, 1 << 3, 0,
                 1 << 15},
        MaskCase{"PcmAndDsdTogether", BASE_44100 | MULT_1 | PCM_S16 | CH2,
                 BASE_44100 | MULT_64 | DSD1 | DSD_LSB | DSD_WORD32 | CH4, 0, (1 << 1) | (1 << 3),
                 (1 << 1) | 0xF000000, (1 << 1) | (1 << 3)},
        MaskCase{"Nothing", 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<MaskCase>& item) { return std::string(item.param.name); });

// ------------------------------------------------------------ volume

struct VolumeCase {
    int target;       // hundredths of a dB
    uint32_t driver;  // driver units
};

// Expected values lie on a line from 1 unit at -60 dB to 10001 at 0 dB, 10000 units per 6000
// hundredths: -30 dB gives 10001 - 5000 = 5001, -1 gives 9999.33, expected 9999; values below -60
// dB stay at 1 and those above 0 dB at 10001.
TEST(BridgeVolumeTest, ToDriver)
{
    const VolumeCase cases[] = {{0, 10001},   {500, 10001},  {-1, 9999},  {-3000, 5001},
                                {-5999, 2},   {-6000, 1},    {-7000, 1},   {-32768, 1}};
    for (const VolumeCase& c : cases) EXPECT_EQ(BridgeVolume::toDriver(c.target), c.driver) << c.target;
}

// The inverse line: 9999 gives -1.2 hundredths, expected -1; 10000 gives -0.6, expected 0; 20000
// stays at 0 and driver 0 at -6000.
TEST(BridgeVolumeTest, ToTarget)
{
    const VolumeCase cases[] = {{0, 10001},     {0, 10000},  {0, 20000},   {-3000, 5001},
                                {-5999, 2},     {-6000, 1},  {-6000, 0},   {-1, 9999}};
    for (const VolumeCase& c : cases) EXPECT_EQ(BridgeVolume::toTarget(c.driver), c.target) << c.driver;
}

TEST(BridgeVolumeTest, DriverFullScaleWritesBackFullScale)
{
    // Both top driver values read back as 0 dB, which writes out as 10001, so full scale survives
    // a round trip.
    for (uint32_t u : {10000u, 10001u}) EXPECT_EQ(BridgeVolume::toDriver(BridgeVolume::toTarget(u)), 10001u) << u;
}

// ------------------------------------------------------------ format decoding

struct FormatCase {
    const char* name;
    uint64_t formatSel, rateSel, channelSel;
    uint64_t expected;  // 0: not a valid format
};
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class FormatSelectionTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatSelectionTest, DecodesWhatTheDriverOpened)
{
    const FormatCase& c = GetParam();
    // The three selections as the driver reports them; cases with several rate or channel bits
    // check which one wins.
    const FormatConfigure f = BridgeFormat::fromSelection(c.formatSel, c.rateSel, c.channelSel);
    if (c.expected == 0) {
        EXPECT_FALSE(f.isValid()) << std::hex << f.getWord();
    } else {
        EXPECT_TRUE(f.isValid());
        EXPECT_EQ(f.getWord(), c.expected) << std::hex << f.getWord();
    }
}

// The four 32-bit DSD layouts; in selection words they are format bits 0x1000000 to 0x8000000 in
// this order, as the DSD cases pair them.
constexpr uint64_t DSD_LSB_LE = DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32;
constexpr uint64_t DSD_LSB_BE = DSD1 | DSD_LSB | DSD_BIG | DSD_WORD32;
constexpr uint64_t DSD_MSB_LE = DSD1 | DSD_MSB | DSD_LITTLE | DSD_WORD32;
constexpr uint64_t DSD_MSB_BE = DSD1 | DSD_MSB | DSD_BIG | DSD_WORD32;

// PCM format bits as used here: 0x1 S8, 0x2 S16, 0x8 S24, 0x80 S32, 0x200 S64, 0x800 F32, 0x1000
// F64. Rate bits 1 and 2 together give 48 kHz; bits 3 and 6 give 44.1 kHz x2; DSD word bit 3 is
// 88.2 kHz of words, times 32 is 64 x 44.1 kHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSelectionTest,
    ::testing::Values(
        FormatCase{"S16At44k1Stereo", 0x2, 1 << 1, 1 << 1, F(PCM_S16 | BASE_44100 | MULT_1 | CH2)},
        FormatCase{"S8At8k", 0x1, 1, 1 << 0, F(PCM_S8 | BASE_8000 | CH1)},
        FormatCase{"S24At192k", 0x8, 1 << 6, 1 << 1, F(PCM_S24 | BASE_48000 | MULT_4 | CH2)},
        FormatCase{"S32At96k", 0x80, 1 << 4, 1 << 7, F(PCM_S32 | BASE_48000 | MULT_2 | CH8)},
        FormatCase{"S64", 0x200, 1 << 2, 1 << 15, F(PCM_S64 | BASE_48000 | MULT_1 | CH16)},
        FormatCase{"F32", 0x800, 1 << 3, 1 << 5, F(PCM_F32 | BASE_44100 | MULT_2 | CH6)},
        FormatCase{"F64", 0x1000, 1 << 1, 1 << 3, F(PCM_F64 | BASE_44100 | MULT_1 | CH4)},
        FormatCase{"BothFamiliesSetFortyEightWins", 0x2, (1 << 1) | (1 << 2), 1 << 1,
                   F(PCM_S16 | BASE_48000 | MULT_1 | CH2)},
        FormatCase{"LowestPairWins", 0x2, (1 << 3) | (1 << 6), 1 << 1, F(PCM_S16 | BASE_44100 | MULT_2 | CH2)},
        FormatCase{"LowestChannelBitWins", 0x2, 1 << 1, (1 << 1) | (1 << 7), F(PCM_S16 | BASE_44100 | MULT_1 | CH2)},
        FormatCase{"HighestPcmRate", 0x80, 1ull << 25, 1 << 1, F(PCM_S32 | BASE_44100 | MULT_4096 | CH2)},
        // DSD: the rate bit is the word rate; the stream's rate is 32 times it.
        FormatCase{"DsdLsbLittle64", 0x1000000, 1 << 3, 1 << 1, F(DSD_LSB_LE | BASE_44100 | MULT_64 | CH2)},
        FormatCase{"DsdLsbBig128", 0x2000000, 1 << 5, 1 << 1, F(DSD_LSB_BE | BASE_44100 | MULT_128 | CH2)},
        FormatCase{"DsdMsbLittle48Family", 0x4000000, 1 << 4, 1 << 1, F(DSD_MSB_LE | BASE_48000 | MULT_64 | CH2)},
        FormatCase{"DsdMsbBig512", 0x8000000, 1 << 9, 1 << 0, F(DSD_MSB_BE | BASE_44100 | MULT_512 | CH1)},
        // A word rate below 64 x 44.1 kHz / 32 is no DSD rate.
        FormatCase{"DsdTooSlow", 0x1000000, 1 << 1, 1 << 1, 0},
        FormatCase{"DsdAtEightKilohertzBit", 0x1000000, 1, 1 << 1, 0},
        FormatCase{"UnknownFormatBit", 0x4, 1 << 1, 1 << 1, 0},
        FormatCase{"TwoFormatBits", 0x3, 1 << 1, 1 << 1, 0},
        FormatCase{"NoRate", 0x2, 0, 1 << 1, 0},
        FormatCase{"RateBeyondTheFamilies", 0x2, 1ull << 27, 1 << 1, 0},
        FormatCase{"NoChannels", 0x2, 1 << 1, 0, 0},
        FormatCase{"ThreeChannels", 0x2, 1 << 1, 1 << 2, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& item) { return std::string(item.param.name); });

TEST(BridgeFormatTest, EveryPublishedDsdRateDecodesToASupportedFormat)
{
    // What the target accepts → what the driver offers → what it opens →
    // the format the session is configured with: the round trip must land
    // on a rate the target accepts.
    const uint64_t dsd = BASE_44100 | MULT_64 | MULT_128 | MULT_256 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | CH2;
    // Only the LSB support word carries DSD here; its x64, x128 and x256 rates publish word-rate
    // bits 3, 5 and 7.
    const BridgeFormat::Masks m = BridgeFormat::supportMasks(FormatSupport(), FormatSupport(dsd), FormatSupport());
    ASSERT_NE(m.rate, 0u);
    int decoded = 0;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (((m.rate >> bit) & 1) == 0) continue;
        // 0x1000000 selects little-endian LSB DSD, the layout the target supports, in stereo.
        const FormatConfigure f = BridgeFormat::fromSelection(0x1000000, 1ull << bit, 1 << 1);
        ASSERT_TRUE(f.isValid()) << bit;
        // No bit outside the supported word: the decoded multiplier must be one of 64, 128 and
        // 256, and the layout the supported one.
        EXPECT_EQ(f.getWord() & ~dsd, 0u) << "rate bit " << bit << " gives " << std::hex << f.getWord();
        ++decoded;
    }
    // One decode per published rate bit, so exactly three.
    EXPECT_EQ(decoded, 3);
}

}  // namespace
