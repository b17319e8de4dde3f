#include "base/LogLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using ZEFRA::LogLimiter;
using testsupport::LogCapture;

TEST(LogLimiter, FirstThenOnePerIntervalWithTheCountHeldBack)
{
    LogLimiter limiter(5s);
    const auto t0 = LogLimiter::Clock::time_point(100s);
    struct Step {
        std::chrono::milliseconds at;
        bool written;
        uint64_t heldBack;  // checked when written
    };
    const Step steps[] = {
        {0ms, true, 0},       {1ms, false, 0},      {4999ms, false, 0}, {5000ms, true, 2},
        {5001ms, false, 0},   {20000ms, true, 1},   {25000ms, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(limiter.pass(t0 + s.at), s.written);
        if (s.written) {
            EXPECT_EQ(limiter.heldBack(), s.heldBack);
        }
    }
}

// A fault every cycle for a long pause: one line, and the count with the next.
TEST(LogLimiter, RepeatedStatementWritesOnceAndCountsTheRest)
{
    LogCapture log;
    LogLimiter limiter(1h);
    for (int i = 0; i < 1500; ++i) VZLOG_LIMITED(limiter, 3, "buffer falt");
    EXPECT_EQ(LogCapture::lines(testsupport::ERROR_PRIORITY, "buffer falt"), std::vector<std::string>{"buffer falt"});

    // The interval has passed for a limiter whose last line was long ago.
    LogLimiter old(1h);
    const auto longAgo = LogLimiter::Clock::now() - 2h;
    ASSERT_TRUE(old.pass(longAgo));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(old.pass(longAgo + 1s));
    VZLOG_LIMITED(old, 4, "Buffer underrun " << 7);
    EXPECT_EQ(LogCapture::lines(testsupport::WARNING_PRIORITY, "Buffer underrun"),
              std::vector<std::string>{"Buffer underrun 7 (3 more since the last line)"});
}

}  // namespace
