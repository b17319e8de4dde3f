// The sink's offer from a node's masks, its name, and the volume scales.
#include <gtest/gtest.h>

#include <cmath>

#include "pipewire/SinkFormat.h"

namespace {

// Sets, for each listed format, the bit that sampleFormatInfo gives it. A format listed twice sets
// its bit once, and an empty list gives 0.
uint64_t formatBits(std::initializer_list<SampleFormat> formats)
{
    uint64_t mask = 0;
    for (SampleFormat f : formats) mask |= uint64_t(1) << sampleFormatInfo(f).maskBit;
    return mask;
}

// Sets the bit that rateMaskBit gives each rate. For example, {44100, 48000} sets two bits, and an
// empty list gives 0, the mask with no rates.
uint64_t rateBits(std::initializer_list<uint64_t> rates)
{
    uint64_t mask = 0;
    for (uint64_t r : rates) mask |= uint64_t(1) << rateMaskBit(r);
    return mask;
}

// Sets the bit that channelMaskBit gives each channel count. An empty list gives 0.
uint64_t channelBits(std::initializer_list<unsigned> counts)
{
    uint64_t mask = 0;
    for (unsigned c : counts) mask |= uint64_t(1) << channelMaskBit(c);
    return mask;
}

// Each case expects exact ordered lists. 48000 and stereo come first when the node has them, and
// the other rates and counts follow in ascending order. Formats follow the order S24, S32, S16,
// F32, F64, S8. DSD and S64 never appear in the offer.
TEST(SinkOffer, OffersWhatTheNodePublishesThatTheGraphCarriesPreferredFirst)
{
    const struct {
        const char* what;
        uint64_t formats, rates, channels;
        std::vector<SampleFormat> wantFormats;
        std::vector<uint32_t> wantRates;
        std::vector<unsigned> wantChannels;
    } cases[] = {
        {"the software target's PCM and DSD",
         formatBits({SampleFormat::S16, SampleFormat::S24, SampleFormat::S32, SampleFormat::DSD_MSB_LE,
                     SampleFormat::DSD_LSB_BE}),
         rateBits({44100, 48000, 88200, 96000}), channelBits({2}),
         {SampleFormat::S24, SampleFormat::S32, SampleFormat::S16},
         {48000, 44100, 88200, 96000},
         {2}},
        {"every PCM format; 64-bit integers have no graph format",
         formatBits({SampleFormat::S8, SampleFormat::S16, SampleFormat::S24, SampleFormat::S32, SampleFormat::S64,
                     SampleFormat::F32, SampleFormat::F64}),
         rateBits({8000, 44100}), channelBits({1, 2, 6, 16}),
         {SampleFormat::S24, SampleFormat::S32, SampleFormat::S16, SampleFormat::F32, SampleFormat::F64,
          SampleFormat::S8},
         {8000, 44100},
         {2, 1, 6, 16}},
        {"no 48 kHz, no stereo", formatBits({SampleFormat::S16}), rateBits({192000, 44100}), channelBits({8, 4}),
         {SampleFormat::S16}, {44100, 192000}, {4, 8}},
    };
    // SCOPED_TRACE prints the case's description with any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SinkOffer offer = sinkOffer(c.formats, c.rates, c.channels);
        EXPECT_EQ(offer.formats, c.wantFormats);
        EXPECT_EQ(offer.rates, c.wantRates);
        EXPECT_EQ(offer.channels, c.wantChannels);
        // Every case keeps at least one format, one rate and one channel count, so the offer is
        // not empty.
        EXPECT_FALSE(offer.empty());
    }
}

// The offer is empty when no format survives (DSD only), when the rate mask is 0, or when the
// channel mask is 0.
TEST(SinkOffer, ANodeOfOnlyDsdOrNothingOffersNothing)
{
    EXPECT_TRUE(sinkOffer(formatBits({SampleFormat::DSD_MSB_LE}), rateBits({88200}), channelBits({2})).empty());
    EXPECT_TRUE(sinkOffer(formatBits({SampleFormat::S16}), 0, channelBits({2})).empty());
    EXPECT_TRUE(sinkOffer(formatBits({SampleFormat::S16}), rateBits({48000}), 0).empty());
}

// The cases show the rules: letters are lower-cased, each run of other bytes becomes one hyphen,
// and ends are trimmed. The two UTF-8 bytes of "ü" count as one such run, giving "k-che". A part
// with nothing left becomes "unnamed".
TEST(SinkName, IsStableLowerCaseAndKeepsOnlyWordsApart)
{
    const struct {
        const char* target;
        const char* output;
        const char* name;
    } cases[] = {
        {"Kitchen", "Line Out", "vizirora.kitchen.line-out"},
        {"  Den (2nd floor) ", "S/PDIF  Out!", "vizirora.den-2nd-floor.s-pdif-out"},
        {"Küche", "Out", "vizirora.k-che.out"},
        {"", "---", "vizirora.unnamed.unnamed"},
    };
    // Streaming into EXPECT_EQ adds the target and output to any failure message.
    for (const auto& c : cases) {
        EXPECT_EQ(sinkName(c.target, c.output), c.name) << c.target << " / " << c.output;
    }
    EXPECT_EQ(sinkDescription("Kitchen", "Line Out"), "Kitchen: Line Out");
}

// The cases lie on one line, dB = (volume − 10001) × 60 / 10000. For example, 6667 gives −3334 ×
// 0.006 = −20.004, and 9834 gives −167 × 0.006 = −1.002.
TEST(SinkVolume, MapsTheNodesDecibelScaleToAmplitudeAndBack)
{
    const struct {
        uint32_t volume;
        double db;
    } cases[] = {{10001, 0.0}, {1, -60.0}, {5001, -30.0}, {6667, -20.004}, {9834, -1.002}};
    for (const auto& c : cases) {
        const float amplitude = amplitudeOfVolume(c.volume);
        EXPECT_NEAR(20.0 * std::log10(amplitude), c.db, 0.001) << c.volume;
        EXPECT_EQ(volumeOfAmplitude(amplitude), c.volume);
    }
    // Every node volume survives the trip through the graph's amplitude.
    for (uint32_t v = BRIDGE_VOLUME_MIN; v <= BRIDGE_VOLUME_MAX; ++v) {
        // ASSERT stops at the first volume that fails, instead of reporting thousands of failures.
        ASSERT_EQ(volumeOfAmplitude(amplitudeOfVolume(v)), v);
    }
}

// Amplitude 1.0 is 0 dB, which the cases above map to 10001, so amplitudes at or above it give the
// maximum. 0.0001 is −80 dB, below the −60 dB floor.
TEST(SinkVolume, AmplitudesOutsideTheNodesRangeAreItsEnds)
{
    EXPECT_EQ(volumeOfAmplitude(1.0f), BRIDGE_VOLUME_MAX);
    EXPECT_EQ(volumeOfAmplitude(4.0f), BRIDGE_VOLUME_MAX);  // a mixer's boost is not the target's
    EXPECT_EQ(volumeOfAmplitude(0.0001f), BRIDGE_VOLUME_MIN);
    EXPECT_EQ(volumeOfAmplitude(0.0f), BRIDGE_VOLUME_MIN);
    EXPECT_EQ(volumeOfAmplitude(-1.0f), BRIDGE_VOLUME_MIN);
    // NaN fails every comparison, and it ends at the minimum like zero and negative amplitudes.
    EXPECT_EQ(volumeOfAmplitude(std::nanf("")), BRIDGE_VOLUME_MIN);
    EXPECT_FLOAT_EQ(amplitudeOfVolume(0), amplitudeOfVolume(BRIDGE_VOLUME_MIN));
    // 20000 lies above the node's range, and it still yields amplitude 1.0, the same as the
    // maximum.
    EXPECT_FLOAT_EQ(amplitudeOfVolume(20000), 1.0f);
}

}  // namespace
