#pragma once
// How often a thread of this process slept, for the tests and benchmarks
// that show a thread is woken only when it has work.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

// Voluntary context switches of thread tid of this process so far: each is
// one sleep, so one wake-up. 0 when the thread is gone (or tid is 0).
inline uint64_t voluntarySwitches(pid_t tid)
{
    if (tid == 0) return 0;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "voluntary_ctxt_switches:") {
            uint64_t n = 0;
            in >> n;
            return n;
        }
    }
    return 0;
}

}  // namespace testsupport
