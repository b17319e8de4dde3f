/*
 * Exercises ThreadPriority on Linux. It checks thread ids and scheduling classes: IDLE becomes
 * SCHED_IDLE, NORMAL becomes SCHED_OTHER, HIGH becomes SCHED_RR at 10 and CRITICAL becomes
 * SCHED_FIFO at 99. It also checks CPU affinity as reported by debug, and the idle call. Every
 * change runs on a fresh, joined thread, so the test process keeps its own class and cores. The
 * real-time cases are skipped when HIGH is refused.
 */
#include "base/ThreadPriority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

using ZEFRA::ThreadPriority;
using Cpus = ThreadPriority::Cpus;

namespace {

// Scheduling changes stick to a thread; run them on a fresh one so the test
// process itself keeps its class and cores.
void onFreshThread(const std::function<void()>& body)
{
    std::thread t(body);
    t.join();
}

// 9 is the length of "affinity:". When no newline follows, find returns npos and substr takes the
// rest of the string. An absent label gives "".
std::string affinityLine(const std::string& debug)
{
    const auto at = debug.find("affinity:");
    if (at == std::string::npos) return "";
    return debug.substr(at + 9, debug.find('\n', at) - at - 9);
}

// Builds a 64-character string in which character i is '1' when core i is expected; cores past 63
// cannot be expressed.
std::string expectedMask(std::initializer_list<int> cores)
{
    std::string s(64, '0');
    for (int c : cores) s[static_cast<size_t>(c)] = '1';
    return s;
}

}  // namespace

TEST(ThreadPriority, SelfThreadIdIsTheKernelThreadId)
{
    EXPECT_EQ(ThreadPriority::getSelfThreadID(), static_cast<uint64_t>(getpid()));  // gtest body runs on the main thread
    uint64_t other = 0;
    onFreshThread([&] { other = ThreadPriority::getSelfThreadID(); });
    EXPECT_NE(other, 0u);
    // A second thread has its own kernel id, distinct from the process id.
    EXPECT_NE(other, static_cast<uint64_t>(getpid()));
}

TEST(ThreadPriority, IdleSucceedsAndInvalidValueFails)
{
    onFreshThread([] {
        const uint64_t tid = ThreadPriority::getSelfThreadID();
        EXPECT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::IDLE));
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
        // Values outside the enumerators are rejected.
        EXPECT_FALSE(ThreadPriority::setPriority(tid, static_cast<ThreadPriority::Priority>(4)));
        EXPECT_FALSE(ThreadPriority::setPriority(tid, static_cast<ThreadPriority::Priority>(-1)));
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);  // a refused call changes nothing
        EXPECT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::NORMAL));
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    });
}

TEST(ThreadPriority, RealTimeClassesWhenPrivileged)
{
    onFreshThread([] {
        const uint64_t tid = ThreadPriority::getSelfThreadID();
        // A refused HIGH is taken as missing privilege, so the test is skipped rather than failed.
        if (!ThreadPriority::setPriority(tid, ThreadPriority::HIGH)) {
            GTEST_SKIP() << "no privilege for real-time classes";
        }
        sched_param p{};
        EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
        ASSERT_EQ(sched_getparam(0, &p), 0);
        EXPECT_EQ(p.sched_priority, 10);
        ASSERT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::CRITICAL));
        EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
        ASSERT_EQ(sched_getparam(0, &p), 0);
        EXPECT_EQ(p.sched_priority, 99);
        // The thread is returned to the normal class before it ends.
        EXPECT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::NORMAL));
    });
}

TEST(ThreadPriority, SetPriorityOfAnotherThreadById)
{
    uint64_t tid = 0;
    // The main thread waits until tid is published. The worker reads its policy only after done is
    // set, so seen reflects the change made from the other thread.
    std::atomic<bool> ready{false}, done{false};
    int seen = -1;
    std::thread t([&] {
        tid = ThreadPriority::getSelfThreadID();
        ready = true;
        while (!done) std::this_thread::yield();
        seen = sched_getscheduler(0);
    });
    while (!ready) std::this_thread::yield();
    EXPECT_TRUE(ThreadPriority::setPriority(tid, ThreadPriority::IDLE));
    done = true;
    t.join();
    EXPECT_EQ(seen, SCHED_IDLE);
}

TEST(ThreadPriority, AffinityIsVisibleThroughDebug)
{
    const int cores = ThreadPriority::getCpuCore();
    ASSERT_GE(cores, 1);
    struct Case {
        std::vector<Cpus> cpus;
        std::initializer_list<int> expected;
        // Each Cpus entry is a first core and a count, so {1, 1} allows only core 1.
        int needs;  // configured cores the case needs
    };
    // {1000, 100} spans cores 1000 to 1099. Only 1000 to 1023 fit a cpu set, and none of them
    // shows in the 64-character mask. Core 0 still exists, so the call succeeds.
    const Case cases[] = {
        {{{0, 1}}, {0}, 1},
        {{{0, 1}, {1, 0}}, {0}, 1},              // a zero count adds nothing
        {{{1, 1}}, {1}, 2},
        {{{0, 1}, {1, 1}}, {0, 1}, 2},           // entries combine
        {{{0, 1}, {1000, 100}}, {0}, 1},         // cores past 1023 are cut, not wrapped
        {{{0, 1}, {65535, 65535}}, {0}, 1},
    };
    for (const Case& c : cases) {
        // Cases needing more configured cores than the machine reports are skipped.
        if (cores < c.needs) continue;
        onFreshThread([&] {
            const uint64_t tid = ThreadPriority::getSelfThreadID();
            ASSERT_TRUE(ThreadPriority::setCpuThread(tid, c.cpus));
            const std::string d = ThreadPriority::debug();
            // A start position of 0 makes rfind a starts-with test: debug must begin with
            // "thredid::", the id and a newline.
            EXPECT_EQ(d.rfind("thredid::" + std::to_string(tid) + "\n", 0), 0u) << d;
            EXPECT_EQ(affinityLine(d), expectedMask(c.expected));
        });
    }
}

TEST(ThreadPriority, EmptyListAllowsEveryConfiguredCoreAndMissingCoresFail)
{
    const int cores = ThreadPriority::getCpuCore();
    onFreshThread([&] {
        const uint64_t tid = ThreadPriority::getSelfThreadID();
        ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {{0, 1}}));
        // Only cores that do not exist: the kernel refuses and nothing changes.
        EXPECT_FALSE(ThreadPriority::setCpuThread(tid, {{1000, 24}}));
        EXPECT_EQ(affinityLine(ThreadPriority::debug()), expectedMask({0}));
        // An empty list allows every configured core, so the count equals the core count, capped
        // at CPU_SETSIZE.
        ASSERT_TRUE(ThreadPriority::setCpuThread(tid, {}));
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), std::min(cores, CPU_SETSIZE));
    });
}

TEST(ThreadPriority, IdleYields)
{
    // The test expects 0 as idle's return.
    EXPECT_EQ(ThreadPriority::idle(), 0);
}
