/*
 * Checks OccupiedCPU, a pool that hands CPUs to sending sessions. setSend gives a first CPU and a
 * count, resetUserCpu then sets up one use counter per CPU of that range, commitCpuSend hands out
 * the least used of every second CPU from the first, and releaseCpuSend gives one back. Each test
 * calls setSend and then resetUserCpu before any commit. userCounts shows the counters, with index
 * 0 being the first CPU.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <thread>
#include <vector>

#include "host/syncConfig.h"

namespace {

TEST(OccupiedCPU, StartsUnsetAndHandsOutNothing)
{
    // Without setSend, every getter and commit returns -1, and neither the reset nor a release of
    // -1 creates counters.
    OccupiedCPU pool;
    EXPECT_EQ(pool.getCpuSend(), -1);
    EXPECT_EQ(pool.getRengSend(), -1);
    EXPECT_EQ(pool.getCpuOther(), -1);
    EXPECT_EQ(pool.getRengOther(), -1);
    EXPECT_EQ(pool.commitCpuSend(), -1);
    pool.resetUserCpu();
    EXPECT_TRUE(pool.userCounts().empty());
    EXPECT_EQ(pool.commitCpuSend(), -1);
    pool.releaseCpuSend(-1);
    EXPECT_TRUE(pool.userCounts().empty());
}

// Successive sessions connecting without any disconnecting in between.
TEST(OccupiedCPU, CommitPicksTheLeastUsedOfEverySecondCpu)
{
    struct Case {
        int first, count;
        std::vector<int> cpus;  // what successive commits return
    };
    // Trace {0, 5}: the range is 0 to 4, every second CPU gives 0, 2 and 4, and with equal counts
    // the lowest comes first, so seven commits cycle 0, 2, 4, 0, 2, 4, 0. A count of zero or less,
    // or a first CPU of -1, hands out -1.
    const Case cases[] = {
        {2, 4, {2, 4, 2, 4, 2}},
        {7, 1, {7, 7, 7}},
        {0, 1, {0, 0}},
        {0, 5, {0, 2, 4, 0, 2, 4, 0}},
        {1, 2, {1, 1, 1}},
        {-1, -1, {-1, -1}},
        {3, 0, {-1}},
        {3, -2, {-1}},  // 'CpuSend=3-0': the count is 1 - 3
        {-1, 3, {-1, -1}},  // a count without a first CPU: nothing to hand out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << "/" << c.count);
        OccupiedCPU pool;
        pool.setSend(c.first, c.count);
        pool.resetUserCpu();
        std::vector<int> got;
        for (size_t i = 0; i < c.cpus.size(); ++i) got.push_back(pool.commitCpuSend());
        EXPECT_EQ(got, c.cpus);
    }
}

TEST(OccupiedCPU, ReleaseGivesBackOnlyCpusOfTheRange)
{
    OccupiedCPU pool;
    pool.setSend(2, 4);
    pool.resetUserCpu();
    EXPECT_EQ(pool.commitCpuSend(), 2);
    EXPECT_EQ(pool.commitCpuSend(), 4);
    EXPECT_EQ(pool.commitCpuSend(), 2);
    // After 2, 4, 2 the counters for CPUs 2, 3, 4 and 5 read 2, 0, 1, 0.
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{2, 0, 1, 0}));

    // The range is 2 to 5, so each of these values is outside it and must leave the counters
    // untouched.
    for (int outside : {-1, 0, 1, 6, 7, 100, INT_MIN, INT_MAX}) pool.releaseCpuSend(outside);
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{2, 0, 1, 0}));

    // The least used CPU is the one given back.
    pool.releaseCpuSend(4);
    // The release leaves CPU 2 at 2 uses and CPU 4 at 0, so 4 wins.
    EXPECT_EQ(pool.commitCpuSend(), 4);

    for (int cpu : {2, 4, 2}) pool.releaseCpuSend(cpu);
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{0, 0, 0, 0}));
}

TEST(OccupiedCPU, GivingBackTooOftenNeverUnbalancesLaterSessions)
{
    OccupiedCPU pool;
    pool.setSend(2, 4);
    pool.resetUserCpu();
    EXPECT_EQ(pool.commitCpuSend(), 2);
    pool.releaseCpuSend(2);
    pool.releaseCpuSend(2);  // once too often
    pool.releaseCpuSend(3);  // never handed out
    // A counter never drops below zero, so the next commits still alternate 2 then 4 as from a
    // fresh start.
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pool.commitCpuSend(), 2);
    EXPECT_EQ(pool.commitCpuSend(), 4);
}

TEST(OccupiedCPU, ResetStartsTheCountsAfresh)
{
    OccupiedCPU pool;
    pool.setSend(0, 3);
    pool.resetUserCpu();
    pool.commitCpuSend();
    pool.commitCpuSend();
    pool.setSend(4, 2);
    pool.resetUserCpu();
    // The new range 4 to 5 gets two fresh counters.
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{0, 0}));
    EXPECT_EQ(pool.commitCpuSend(), 4);
    // The old range is gone: its CPUs are outside now.
    pool.releaseCpuSend(0);
    // CPU 0 lies outside 4 to 5 now, so CPU 4 keeps its one use.
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{1, 0}));
}

// Sessions connect and disconnect on several threads at once: no commit or
// release may be lost, and the hand-out stays balanced.
TEST(OccupiedCPU, ConcurrentCommitsAndReleasesKeepTheCountsConsistent)
{
    OccupiedCPU pool;
    pool.setSend(1, 7);  // hands out 1, 3, 5, 7
    pool.resetUserCpu();
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    constexpr int HELD = 5;

    std::vector<std::vector<int>> held(THREADS);
    std::vector<int> wrong(THREADS, 0);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < ROUNDS; ++i) {
                    const int cpu = pool.commitCpuSend();
                    // Each thread writes only its own slot of wrong and held, so these vectors
                    // need no lock.
                    if (cpu < 1 || cpu > 7 || cpu % 2 == 0) ++wrong[t];
                    pool.releaseCpuSend(cpu);
                }
                for (int i = 0; i < HELD; ++i) held[t].push_back(pool.commitCpuSend());
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));

    // Only the held sessions count, spread evenly over 1, 3, 5 and 7.
    const std::vector<int> counts = pool.userCounts();
    // One counter for each CPU from 1 to 7; odd indices are CPUs 2, 4 and 6, which are never
    // handed out.
    ASSERT_EQ(counts.size(), 7u);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), THREADS * HELD);
    for (size_t odd = 1; odd < counts.size(); odd += 2) EXPECT_EQ(counts[odd], 0);
    const std::vector<int> used = {counts[0], counts[2], counts[4], counts[6]};
    // The twenty held sessions over four CPUs may differ by at most one between the most and least
    // used CPU.
    EXPECT_LE(*std::max_element(used.begin(), used.end()) - *std::min_element(used.begin(), used.end()), 1);

    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int cpu : held[t]) pool.releaseCpuSend(cpu);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    // Once every held CPU is released, all seven counters are back at zero.
    EXPECT_EQ(pool.userCounts(), std::vector<int>(7, 0));
}

}  // namespace
