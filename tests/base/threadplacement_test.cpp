/*
 * Runs placeThisThread on a fresh thread for each case, since placement sticks to the thread. Each
 * case checks the return value, the thread's name and scheduling policy, and the exact
 * informational and warning lines logged under the role. The cases show that a negative core or a
 * count below one leaves affinity alone and logs no CPU line. A core that does not exist only
 * warns, and a priority the call rejects makes the result false.
 */
#include "base/ThreadPlacement.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

using ZEFRA::ThreadPlacement;
using ZEFRA::ThreadPriority;
using testsupport::INFO_PRIORITY;
using testsupport::LogCapture;
using testsupport::WARNING_PRIORITY;

namespace {

// The thread fills this in about itself; policy stays -1 if it is never read.
struct Placed {
    bool granted = false;
    std::string name;
    int policy = -1;
};

// Placement sticks to a thread: each case runs on a fresh one.
Placed placeOnFreshThread(const ThreadPlacement& placement)
{
    Placed out;
    // The lambda writes into out by reference, and the join below ends the thread before out is
    // returned.
    std::thread t([&] {
        out.granted = ZEFRA::placeThisThread(placement);
        // Linux thread names are at most 16 bytes including the terminating NUL.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        out.name = name;
        // A pid of 0 makes sched_getscheduler report the calling thread.
        out.policy = sched_getscheduler(0);
    });
    t.join();
    return out;
}

struct Case {
    const char* what;
    ThreadPlacement placement;
    bool granted;
    int policy;
    std::vector<std::string> info;     // expected informational lines, in order
    std::vector<std::string> warning;  // expected warnings
};

}  // namespace

TEST(ThreadPlacementTest, NamesPinsAndSchedulesTheThreadWithTheRolesLogLines)
{
    // This cast value is the one the "kernel refuses" case uses to reach the failure path.
    const auto invalid = static_cast<ThreadPriority::Priority>(9);
    const Case cases[] = {
        {"normal class, not pinned", {"vz-a", "Loop", -1, 3, ThreadPriority::NORMAL}, true, SCHED_OTHER,
         {"Loop Thread Priority set NORMAL"}, {}},
        {"count below one pins nothing", {"vz-b", "Notify", 0, 0, ThreadPriority::IDLE}, true, SCHED_IDLE,
         {"Notify Thread Priority set IDLE"}, {}},
        {"pinned to core 0", {"vz-c", "Buffer", 0, 1, ThreadPriority::NORMAL}, true, SCHED_OTHER,
         {"Buffer Thread CPU set 0,1", "Buffer Thread Priority set NORMAL"}, {}},
        {"a core that does not exist", {"vz-d", "Buffer", 1000, 1, ThreadPriority::NORMAL}, true, SCHED_OTHER,
         {"Buffer Thread Priority set NORMAL"}, {"Buffer Thread CPU set error 1000,1"}},
        {"a class the kernel refuses", {"vz-e", "Notify", -1, 0, invalid}, false, SCHED_OTHER, {},
         {"Notify Thread Priority set Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so each case's expected lines are compared on their own.
        LogCapture capture;
        const Placed placed = placeOnFreshThread(c.placement);
        EXPECT_EQ(placed.granted, c.granted);
        EXPECT_EQ(placed.name, c.placement.name);
        EXPECT_EQ(placed.policy, c.policy);
        EXPECT_EQ(LogCapture::lines(INFO_PRIORITY, c.placement.role), c.info);
        EXPECT_EQ(LogCapture::lines(WARNING_PRIORITY, c.placement.role), c.warning);
    }
}

TEST(ThreadPlacementTest, ANullNameKeepsTheThreadsName)
{
    std::string name;
    std::thread t([&] {
        // A known name is set first, so that keeping it can be told apart from overwriting it.
        pthread_setname_np(pthread_self(), "kept");
        ZEFRA::placeThisThread({nullptr, "Loop", -1, 0, ThreadPriority::NORMAL});
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
    });
    t.join();
    EXPECT_EQ(name, "kept");
}
