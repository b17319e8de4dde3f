/*
 * These tests check the pure mapping functions behind playing, none of which needs a node. The
 * functions map a rate to its mask bit and back, parse format words into their info records, turn
 * a DSD bit rate into a word rate, and build the refusal text from published masks. The rest
 * convert volume units to and from hundredths of a dB, parse volume text, and put host status into
 * words. Each test is a table of inputs and expected outputs run in a loop, with SCOPED_TRACE
 * naming the failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/BridgeClient.h"
#include "bridge/PlayFormat.h"
#include "bridge/Player.h"

namespace {

// 44100 << 12 maps to bit 25 and 48000 << 12 to bit 26. 44100 << 13, 22050, 16000, 0 and 96001
// have no bit and give -1.
TEST(PlayFormat, RateBitsFollowTheNodesTable)
{
    const struct {
        uint64_t rate;
        int bit;
    } cases[] = {
        {8000, 0},     {44100, 1},  {48000, 2},   {88200, 3},          {96000, 4},
        {176400, 5},   {192000, 6}, {705600, 9},  {44100u << 12, 25}, {48000u << 12, 26},
        {44100u << 13, -1}, {22050, -1}, {16000, -1}, {0, -1},   {96001, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(rateMaskBit(c.rate), c.bit);
        if (c.bit >= 0) {
            // Every rate that has a bit must map back from that bit to the same rate.
            EXPECT_EQ(rateOfMaskBit(static_cast<unsigned>(c.bit)), c.rate);
        }
    }
    // Bit 27 has no rate, and the lookup reports that as 0.
    EXPECT_EQ(rateOfMaskBit(27), 0u);
}

// Each accepted word maps to one mask bit, a sample size, a DSD flag and a silence byte. The DSD
// words all use 4-byte samples.
TEST(PlayFormat, FormatWordsAndTheirMaskBits)
{
    const struct {
        const char* word;
        unsigned bit, bytes;
        bool dsd;
        uint8_t mute;
    } cases[] = {
        {"s8", 0, 1, false, 0},           {"s16le", 1, 2, false, 0},        {"s24le", 3, 3, false, 0},
        {"s32le", 7, 4, false, 0},        {"s64le", 9, 8, false, 0},        {"f32le", 11, 4, false, 0},
        {"f64le", 12, 8, false, 0},       {"dsd-lsb-le", 24, 4, true, 0x69}, {"dsd-lsb-be", 25, 4, true, 0x69},
        {"dsd-msb-le", 26, 4, true, 0x96}, {"dsd-msb-be", 27, 4, true, 0x96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        SampleFormat format;
        ASSERT_TRUE(parseSampleFormat(c.word, format));
        const SampleFormatInfo& info = sampleFormatInfo(format);
        EXPECT_EQ(info.maskBit, c.bit);
        EXPECT_EQ(info.bytes, c.bytes);
        EXPECT_EQ(info.dsd, c.dsd);
        EXPECT_EQ(info.muteByte, c.mute);
    }
    SampleFormat ignored;
    // Parsing needs the full lower-case word: "s16" without its endianness is refused, and so is
    // upper case.
    EXPECT_FALSE(parseSampleFormat("s16", ignored));
    EXPECT_FALSE(parseSampleFormat("DSD-LSB-LE", ignored));
}

// The node counts DSD in 32-bit words: the bit rate / 32 picks the bit.
TEST(PlayFormat, DsdSelectsTheWordRate)
{
    const struct {
        uint64_t bitRate;
        bool whole;
        int bit;
    } cases[] = {
        {2822400, true, 3},    // 64 x 44.1k: 88,200 words/s
        {3072000, true, 4},    // 64 x 48k
        {5644800, true, 5},    // 128 x 44.1k
        {11289600, true, 7},   // 256 x 44.1k
        {2822401, false, -1},
        {16, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitRate);
        uint32_t words = 0;
        ASSERT_EQ(dsdWordRate(c.bitRate, words), c.whole);
        if (c.whole) {
            EXPECT_EQ(rateMaskBit(words), c.bit);
        }
    }
}

// The format mask holds S16, F32 and DSD LSB-first little-endian. The rate mask holds 44100, 48000
// and 88200 Hz, and channel bits 0x3 mean 1 and 2 channels. "does not accept" rows name a value
// missing from these masks. "cannot carry" rows name one the function treats as out of reach for
// any node, such as 22050 Hz, which has no rate bit.
TEST(PlayFormat, RefusalNamesWhatWasAskedAndWhatIsAccepted)
{
    const uint64_t formats = (1u << 1) | (1u << 11) | (1u << 24);
    const uint64_t rates = (1u << 1) | (1u << 2) | (1u << 3);
    const uint64_t channels = 0x3;
    const struct {
        StreamFormat format;
        const char* message;  // empty: accepted
    } cases[] = {
        {{SampleFormat::S16, 48000, 2}, ""},
        {{SampleFormat::F32, 44100, 1}, ""},
        {{SampleFormat::DSD_LSB_LE, 88200, 2}, ""},
        {{SampleFormat::S24, 48000, 2},
         "node 7 does not accept 24-bit integer PCM; it accepts 16-bit integer PCM, 32-bit float PCM, DSD LSB-first "
         "little-endian"},
        {{SampleFormat::S16, 96000, 2}, "node 7 does not accept 96000 Hz; it accepts 44100, 48000, 88200 Hz"},
        {{SampleFormat::S16, 22050, 2}, "a node cannot carry 22050 Hz"},
        {{SampleFormat::S16, 48000, 6}, "node 7 does not accept 6 channels; it accepts 1, 2 channels"},
        {{SampleFormat::S16, 48000, 3}, "a node cannot carry 3 channels"},
        {{SampleFormat::DSD_MSB_LE, 88200, 2},
         "node 7 does not accept DSD MSB-first little-endian; it accepts 16-bit integer PCM, 32-bit float PCM, DSD "
         "LSB-first little-endian"},
        {{SampleFormat::DSD_LSB_LE, 176400, 2},
         "node 7 does not accept DSD at 5644800 bit/s (176400 words/s); it accepts 44100, 48000, 88200 Hz"},
        {{SampleFormat::DSD_LSB_LE, 44100, 2}, "a node cannot carry DSD at 1411200 bit/s (44100 words/s)"},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool accepted = checkStreamFormat(c.format, formats, rates, channels, 7, error);
        EXPECT_EQ(accepted, std::string(c.message).empty()) << error;
        EXPECT_EQ(error, c.message);
    }
    std::string error;
    // An empty format mask makes the list of accepted formats read "nothing".
    EXPECT_FALSE(checkStreamFormat({SampleFormat::S16, 48000, 2}, 0, rates, channels, 1, error));
    EXPECT_EQ(error, "node 1 does not accept 16-bit integer PCM; it accepts nothing");
}

// volumeFromDb100 clamps its input: +1 dB gives the top value 10001, and -70 dB gives the bottom
// value 1. volumeToDb100 clamps as well: 10000 reads as 0 dB and 0 reads as -60 dB.
TEST(PlayFormat, VolumeUnitsAndDecibels)
{
    const struct {
        int32_t db100;
        uint32_t units;
    } toDriver[] = {{0, 10001}, {100, 10001}, {-6000, 1}, {-7000, 1}, {-3000, 5001}, {-1, 9999}, {-5999, 2}};
    for (const auto& c : toDriver) {
        SCOPED_TRACE(c.db100);
        EXPECT_EQ(volumeFromDb100(c.db100), c.units);
    }
    const struct {
        uint32_t units;
        int32_t db100;
    } toTarget[] = {{10001, 0}, {10000, 0}, {1, -6000}, {0, -6000}, {5001, -3000}, {9999, -1}};
    for (const auto& c : toTarget) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(volumeToDb100(c.units), c.db100);
    }

    // Bare numbers are units from 1 to 10001. A dB suffix, in either case and with an optional
    // space, takes -60 to 0 dB. A negative number without dB, empty text and non-numbers are
    // refused.
    const struct {
        const char* text;
        bool ok;
        uint32_t units;
    } parsed[] = {
        {"5000", true, 5000},  {"1", true, 1},        {"10001", true, 10001}, {"0", false, 0},
        {"10002", false, 0},   {"-30dB", true, 5001}, {"0dB", true, 10001},   {"-60 dB", true, 1},
        {"-20.5db", true, volumeFromDb100(-2050)},    {"-61dB", false, 0},    {"3dB", false, 0},
        {"dB", false, 0},      {"abc", false, 0},     {"-5", false, 0},       {"", false, 0},
    };
    for (const auto& c : parsed) {
        SCOPED_TRACE(c.text);
        uint32_t units = 0;
        EXPECT_EQ(parseVolume(c.text, units), c.ok);
        if (c.ok) {
            EXPECT_EQ(units, c.units);
        }
    }
    // 0 units is shown as no volume control rather than as a dB value.
    EXPECT_EQ(describeVolume(0), "0 (no volume control)");
    EXPECT_EQ(describeVolume(5001), "5001 (-30.00 dB)");
    EXPECT_EQ(describeVolume(10001), "10001 (0.00 dB)");
    EXPECT_EQ(describeVolume(9999), "9999 (-0.01 dB)");
}

// 0x80000007 shows the top bit read as a failed connection to the target, next to the open and
// connected bits.
TEST(PlayFormat, HostStatusInWords)
{
    EXPECT_EQ(describeHostStatus(0), "0x00000000 closed");
    EXPECT_EQ(describeHostStatus(3), "0x00000003 open");
    EXPECT_EQ(describeHostStatus(15), "0x0000000f open, target connected, playing");
    EXPECT_EQ(describeHostStatus(0x80000007), "0x80000007 open, target connected, connection to the target failed");
}

}  // namespace
