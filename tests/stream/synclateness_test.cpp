/*
 * Checks the record of cycle lateness. It tests how a lateness in nanoseconds maps to a histogram
 * bucket and that bucket's upper edge. It tests how quantiles, the counts of cycles, late turns
 * and early returns, and the maximum follow from recorded values, and that reset clears them all.
 * It also checks that concurrent writers lose no cycle.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "stream/Sync.h"

namespace {

using VELANTO::SyncLateness;

// Signed, so an early return can be recorded as a negative lateness.
constexpr int64_t NS = static_cast<int64_t>(ZEFRA::CLOCK_NANOSECOND);
constexpr int64_t US = 1000 * NS;
constexpr int64_t MS = 1000 * US;

TEST(SyncLateness, BucketsAndTheirEdges)
{
    struct Case {
        uint64_t ns;
        size_t bucket;
        uint64_t upperEdge;
    };
    // Buckets are 100 ns wide below 100 µs (0 to 999), 1 µs wide below 1 ms (1000 to 1899) and 100
    // µs wide below 100 ms (1900 to 2889), plus one open-ended bucket. For example, 99999999 ns
    // gives 1900 + (99999999 - 1000000) / 100000 = 2889.
    const Case cases[] = {
        {0, 0, 100},
        {99, 0, 100},
        {100, 1, 200},
        {99999, 999, 100000},       // last 100 ns bucket
        {100000, 1000, 101000},     // first 1 µs bucket
        {999999, 1899, 1000000},    // last 1 µs bucket
        {1000000, 1900, 1100000},   // first 100 µs bucket
        {99999999, 2889, 100000000},
        {100000000, SyncLateness::BUCKETS - 1, UINT64_MAX},
        {UINT64_MAX, SyncLateness::BUCKETS - 1, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(SyncLateness::bucketOf(c.ns), c.bucket);
        EXPECT_EQ(SyncLateness::upperEdgeNs(c.bucket), c.upperEdge);
    }
    EXPECT_EQ(SyncLateness::BUCKETS, 2891u);
}

TEST(SyncLateness, QuantilesCountsAndMaximum)
{
    SyncLateness l;
    EXPECT_EQ(l.quantileNs(0.5), 0u);

    // 98 cycles 10.05 µs late, one 500.5 µs, one 3.25 ms in a late turn,
    // and one that returned before its due time.
    for (int i = 0; i < 98; ++i) l.record(10 * US + 50 * NS, false);
    l.record(500 * US + 500 * NS, false);
    l.record(3 * MS + 250 * US, true);
    l.record(-5 * US, false);

    EXPECT_EQ(l.cycles(), 101u);
    EXPECT_EQ(l.lateTurns(), 1u);
    EXPECT_EQ(l.early(), 1u);
    EXPECT_EQ(l.maxNs(), 3250000u);
    EXPECT_EQ(l.bucketCount(0), 1u);  // the early one counts as 0
    // 10.05 µs falls in 100 ns bucket 100, whose edge is 10100. Of 101 cycles, the 0.99 share
    // first takes in the 500.5 µs one, whose 1 µs bucket ends at 501000.
    EXPECT_EQ(l.quantileNs(0.5), 10100u);
    EXPECT_EQ(l.quantileNs(0.98), 10100u);
    EXPECT_EQ(l.quantileNs(0.99), 501000u);
    EXPECT_EQ(l.quantileNs(1.0), 3250000u);  // the maximum is below its bucket's edge

    l.reset();
    EXPECT_EQ(l.cycles(), 0u);
    EXPECT_EQ(l.lateTurns(), 0u);
    EXPECT_EQ(l.early(), 0u);
    EXPECT_EQ(l.maxNs(), 0u);
    EXPECT_EQ(l.quantileNs(1.0), 0u);
}

TEST(SyncLateness, BeyondTheLastEdgeReportsTheMaximum)
{
    SyncLateness l;
    l.record(250 * MS, true);
    l.record(150 * MS, true);
    EXPECT_EQ(l.bucketCount(SyncLateness::BUCKETS - 1), 2u);
    EXPECT_EQ(l.quantileNs(0.5), 250000000u);
    EXPECT_EQ(l.maxNs(), 250000000u);
}

// Several sessions may fill one record at the same time.
TEST(SyncLateness, SharedByConcurrentWriters)
{
    SyncLateness l;
    constexpr int THREADS = 4;
    constexpr int EACH = 20000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&l, t] {
            // Writer t records (t + 1) µs plus i ns, and every hundredth record is a late turn.
            for (int i = 0; i < EACH; ++i) l.record((t + 1) * US + i, i % 100 == 0);
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(l.cycles(), uint64_t{THREADS} * EACH);
    EXPECT_EQ(l.lateTurns(), uint64_t{THREADS} * (EACH / 100));
    // The fourth writer's last cycle is the largest: 4 µs + 19999 ns = 23999 ns.
    EXPECT_EQ(l.maxNs(), static_cast<uint64_t>((THREADS * US + EACH - 1) / NS));
    uint64_t total = 0;
    for (size_t b = 0; b < SyncLateness::BUCKETS; ++b) total += l.bucketCount(b);
    // The bucket counts add up to the cycle count, so no concurrent record was lost from the
    // histogram.
    EXPECT_EQ(total, l.cycles());
}

}  // namespace
