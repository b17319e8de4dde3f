#include "stream/ReadSchedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VELANTO;
using ZEFRA::Clock;

namespace {

constexpr Clock US = ZEFRA::CLOCK_MICROSECOND;
constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;

// The turns (1-based) of the first n that read, nothing ever coming in.
std::vector<unsigned> quietReads(ReadSchedule& r, unsigned n)
{
    std::vector<unsigned> reads;
    for (unsigned t = 1; t <= n; ++t)
        if (r.turn(false)) reads.push_back(t);
    return reads;
}

struct QuietCase {
    const char* name;
    Clock cycle;
    std::vector<unsigned> reads;  // of the first 12 turns
};

class QuietStream : public testing::TestWithParam<QuietCase> {};

// Nothing comes in: the socket is read at least every 4 ms and never more
// often than every cycle; a stream without a known cycle reads every turn.
TEST_P(QuietStream, ReadsAtLeastEveryFourMilliseconds)
{
    ReadSchedule r;
    r.start(GetParam().cycle);
    EXPECT_EQ(quietReads(r, 12), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, QuietStream,
    testing::Values(QuietCase{"ms1", MS, {4, 8, 12}}, QuietCase{"us500", 500 * US, {8}},
                    QuietCase{"ms1_5", 1500 * US, {2, 4, 6, 8, 10, 12}},
                    QuietCase{"ms4", 4 * MS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                    QuietCase{"ms10", 10 * MS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                    QuietCase{"unknown", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}),
    [](const testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

TEST(ReadSchedule, WaitingReadsEveryTurnAndRestartsTheCount)
{
    ReadSchedule r;
    r.start(MS);
    EXPECT_FALSE(r.turn(false));
    EXPECT_FALSE(r.turn(false));
    for (int t = 0; t < 10; ++t) EXPECT_TRUE(r.turn(true)) << t;
    // The gap counts from the last read.
    EXPECT_EQ(quietReads(r, 8), (std::vector<unsigned>{4, 8}));
}

TEST(ReadSchedule, SomethingFoundReadsTheNextTurnOnly)
{
    ReadSchedule r;
    r.start(MS);
    EXPECT_EQ(quietReads(r, 4), (std::vector<unsigned>{4}));
    r.found(1, false);
    EXPECT_EQ(quietReads(r, 9), (std::vector<unsigned>{1, 5, 9}));
    // Nothing found keeps the quiet pattern.
    r.found(0, false);
    EXPECT_EQ(quietReads(r, 4), (std::vector<unsigned>{4}));
}

// A full pool (a flood, maybe) is read every turn for a second of cycles,
// however quiet a turn of it looks, then the quiet pattern comes back.
TEST(ReadSchedule, FullPoolKeepsReadingForTheFloodSpan)
{
    for (const Clock cycle : {MS, 2 * MS, 500 * US}) {
        ReadSchedule r;
        r.start(cycle);
        ASSERT_GT(r.every(), 1u);
        r.found(4, true);
        const unsigned span = static_cast<unsigned>(ReadSchedule::FLOOD_SPAN / cycle);
        for (unsigned t = 0; t < span; ++t) ASSERT_TRUE(r.turn(false)) << "cycle " << cycle / US << " turn " << t;
        // A single datagram during the span does not cut it short.
        r.found(4, true);
        r.found(1, false);
        for (unsigned t = 0; t < span; ++t) ASSERT_TRUE(r.turn(false)) << "cycle " << cycle / US << " turn " << t;
        std::vector<unsigned> expected;
        for (unsigned t = r.every(); t <= 3 * r.every(); t += r.every()) expected.push_back(t);
        EXPECT_EQ(quietReads(r, 3 * r.every()), expected) << "cycle " << cycle / US;
    }
}

TEST(ReadSchedule, StartForgetsTheLastStream)
{
    ReadSchedule r;
    r.start(MS);
    r.found(4, true);
    ASSERT_TRUE(r.turn(false));
    r.start(MS);
    EXPECT_EQ(quietReads(r, 8), (std::vector<unsigned>{4, 8}));
}

}  // namespace
