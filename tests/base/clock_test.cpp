#include "base/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ZEFRA;

TEST(Clock, NeverDecreasesAndIsNeverZero)
{
    Clock last = ZefraClockNow();
    for (int i = 0; i < 100000; ++i) {
        const Clock now = ZefraClockNow();
        ASSERT_NE(now, 0u);
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Clock, CountsPicosecondsOfTheMonotonicClock)
{
    // Both sides read the same monotonic clock, so the difference of the two
    // measured intervals is only the cost of the reads themselves.
    const auto s0 = std::chrono::steady_clock::now();
    const Clock c0 = ZefraClockNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock c1 = ZefraClockNow();
    const auto s1 = std::chrono::steady_clock::now();
    const int64_t steady_ps = std::chrono::duration_cast<std::chrono::nanoseconds>(s1 - s0).count() * 1000;
    const int64_t clock_ps = static_cast<int64_t>(c1 - c0);
    EXPECT_GE(clock_ps, static_cast<int64_t>(50 * CLOCK_MILLISECOND));
    EXPECT_LE(clock_ps, steady_ps);
    EXPECT_GE(clock_ps, steady_ps - static_cast<int64_t>(5 * CLOCK_MILLISECOND));
}

TEST(Clock, SignedDifferenceOrdersAcrossWrapAround)
{
    const Clock before = ~Clock(0) - 10;  // just before the count wraps
    const Clock after = 5;                // just after
    EXPECT_GT(clockDiff(after, before), 0);
    EXPECT_EQ(clockDiff(after, before), 16);
    EXPECT_LT(clockDiff(before, after), 0);
}
