#include "stream/PacketSizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using VELANTO::PacketSizer;

namespace {

constexpr int32_t q14(double frames) { return static_cast<int32_t>(frames * 16384); }

PacketSizer sizer(uint32_t frameSize, uint32_t fixedSize = 0, uint16_t maxPacketSize = 1432)
{
    PacketSizer s;
    s.configure(frameSize, fixedSize, maxPacketSize);
    return s;
}

}  // namespace

TEST(PacketSizer, OneAndAHalfFramesAlternate)
{
    PacketSizer s = sizer(4);
    std::vector<uint16_t> sizes;
    for (int i = 0; i < 6; ++i) sizes.push_back(s.next(24576));
    EXPECT_EQ(sizes, (std::vector<uint16_t>{4, 8, 4, 8, 4, 8}));
}

TEST(PacketSizer, LongRunsCarryExactlyTheFramesOfTheRate)
{
    // Over many packets the frames sent equal packets x rate rounded down,
    // and what is missing is exactly the fraction still in the accumulator.
    const int32_t rates[] = {24576, q14(1.37), 1, 16383, q14(11.999), q14(44.1)};
    constexpr uint64_t packets = 1000000;
    for (int32_t rate : rates) {
        PacketSizer s = sizer(4, 0, 0xFFFF);
        uint64_t frames = 0;
        for (uint64_t i = 0; i < packets; ++i) frames += s.next(rate) / 4;
        const uint64_t total = packets * static_cast<uint64_t>(rate);
        EXPECT_EQ(frames, total >> 14) << rate;
        EXPECT_EQ(s.accumulator(), total & 16383) << rate;
    }
}

TEST(PacketSizer, FixedSizeIgnoresTheRate)
{
    PacketSizer s = sizer(24, 960);
    for (int32_t rate : {24576, 0, q14(100), -5}) EXPECT_EQ(s.next(rate), 960) << rate;
    EXPECT_EQ(s.next(q14(3), 0.5f), 960);
    EXPECT_EQ(s.accumulator(), 0u);
}

TEST(PacketSizer, OversizedPacketsAreCutToWholeFrames)
{
    struct Case {
        uint32_t frameSize, fixedSize;
        uint16_t maxPacketSize;
        int32_t rate;
        uint16_t bytes;
    };
    const Case cases[] = {
        {24, 0, 1432, q14(62.5), 1416},    // 1500 bytes worth: 1432 - 1432 mod 24
        {24, 0, 1432, q14(59), 1416},      // 1416 fits as it is
        {24, 0, 1432, q14(60), 1416},      // 1440 > 1432
        {4, 0, 1432, q14(358), 1432},      // exactly the limit is not cut
        {4, 0, 1432, q14(359), 1432},
        {6, 0, 1432, q14(1000), 1428},
        {128, 0, 100, q14(1), 0},          // not even one frame fits
        {24, 0, 0xFFFF, INT32_MAX, 65520}, // the largest rate still fits 16 bits
        {24, 100000, 1432, 0, 1416},       // a fixed size beyond the limit is cut the same way
        {24, 70000, 0xFFFF, 0, 65520},
        {0, 0, 1432, q14(10), 0},          // no frame size: nothing to send, no division by zero
        {0, 2000, 1432, 0, 1432},
    };
    for (const Case& c : cases) {
        PacketSizer s = sizer(c.frameSize, c.fixedSize, c.maxPacketSize);
        EXPECT_EQ(s.next(c.rate), c.bytes) << "case " << (&c - cases);
    }
}

TEST(PacketSizer, FramesCutOffAreNotCarriedOver)
{
    PacketSizer s = sizer(24);
    EXPECT_EQ(s.next(q14(62.5)), 1416);  // 62 frames wanted, 59 sent
    EXPECT_EQ(s.accumulator(), 8192u);   // only the half frame stays
    EXPECT_EQ(s.next(q14(62.5)), 1416);  // 63 wanted
    EXPECT_EQ(s.accumulator(), 0u);
    EXPECT_EQ(s.next(q14(10.5)), 240);   // back to the rate: 10 frames, not 10 + the cut ones
}

TEST(PacketSizer, RandomCycleRounding)
{
    struct Case {
        int32_t rate;
        float ratio;
        uint64_t scaled;  // the rate this turn adds, 14 fraction bits
    };
    const Case cases[] = {
        {24576, 1.0f, 24576},
        {24576, 0.5f, 12288},
        {24576, 0.75f, 18432},
        {3, 0.5f, 2},                 // 1.5 rounds up
        {3, 0.4f, 1},                 // 1.2000000476837158 rounds down
        {16777217, 1.0f, 16777216},   // the product is a single-precision value
        {8388609, 1.0f, 8388609},     // + 0.5 in double: single precision would give 8388610
        {q14(2), 0.0f, 0},
        {q14(2), -1.0f, 0},           // negative: nothing added
        {q14(2), std::numeric_limits<float>::quiet_NaN(), 0},
        {-q14(2), 0.5f, 0},
        {q14(2), 1e30f, INT32_MAX},   // beyond the rate range: the largest rate
    };
    for (const Case& c : cases) {
        PacketSizer s = sizer(1, 0, 0xFFFF);
        const uint16_t bytes = s.next(c.rate, c.ratio);
        const uint64_t wholeFrames = c.scaled >> 14;
        EXPECT_EQ(bytes, wholeFrames > 0xFFFF ? 0xFFFF : wholeFrames) << "case " << (&c - cases);
        EXPECT_EQ(s.accumulator(), c.scaled & 16383) << "case " << (&c - cases);
    }
}

TEST(PacketSizer, NegativeRateAddsNothing)
{
    PacketSizer s = sizer(4);
    s.next(q14(0.75));
    EXPECT_EQ(s.next(-q14(5)), 0);
    EXPECT_EQ(s.accumulator(), static_cast<uint32_t>(q14(0.75)));
}

TEST(PacketSizer, AccumulatorSurvivesReconfigureAndResetClearsIt)
{
    PacketSizer s = sizer(4);
    s.next(q14(1.25));
    s.next(q14(1.25));
    ASSERT_EQ(s.accumulator(), static_cast<uint32_t>(q14(0.5)));

    // A profile change, even through a fixed-size profile, keeps the fraction.
    s.configure(4, 512, 1432);
    EXPECT_EQ(s.next(q14(1.25)), 512);
    s.configure(4, 0, 1432);
    EXPECT_EQ(s.next(q14(0.5)), 4);
    EXPECT_EQ(s.accumulator(), 0u);

    s.next(q14(0.75));
    s.reset();
    EXPECT_EQ(s.accumulator(), 0u);
    EXPECT_EQ(s.next(q14(0.75)), 0);  // a new run starts from nothing
    EXPECT_EQ(s.next(q14(0.75)), 4);
}

TEST(PacketSizer, SilenceByte)
{
    struct Case {
        unsigned char mute;
        bool hostPhase, playPhase;
        unsigned char silence;
    };
    const Case cases[] = {
        {0x00, false, false, 0x00}, {0x00, true, true, 0x00},   {0x00, false, true, 0xFF},
        {0x00, true, false, 0xFF},  {0x69, false, false, 0x69}, {0x69, true, false, 0x96},
        {0x96, false, false, 0x96}, {0x96, false, true, 0x69},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VELANTO::silenceByte(c.mute, c.hostPhase, c.playPhase), c.silence) << "case " << (&c - cases);
}

TEST(PacketSizer, CompactTag)
{
    struct Case {
        uint16_t sequence;
        bool infoRequest;
        uint8_t tag;
    };
    const Case cases[] = {
        {0, false, 0x00},      {0, true, 0x80},      {0x7F, false, 0x7F}, {0x80, false, 0x00},
        {0x80, true, 0x80},    {0x1234, false, 0x34}, {0xFFFF, true, 0xFF}, {0xFFFF, false, 0x7F},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VELANTO::compactTag(c.sequence, c.infoRequest), c.tag) << "case " << (&c - cases);
}
