#pragma once
// Places a thread (the caller, or any thread by its kernel thread id) under a
// scheduling class and on a set of CPU cores. Keeps no state: every call acts
// on the kernel's settings for the named thread, from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace ZEFRA {

class ThreadPriority {
public:
    enum Priority : int32_t {
        CRITICAL = 0,  // SCHED_FIFO 99
        HIGH = 1,      // SCHED_RR 10
        NORMAL = 2,    // SCHED_OTHER
        IDLE = 3,      // SCHED_IDLE
    };

    // One range of cores; core_count 0 makes the entry ignored.
    struct Cpus {
        uint16_t first_core = 0;
        uint16_t core_count = 0;
    };

    static constexpr int MASK_BITS = 1024;

    static uint64_t getSelfThreadID();
    // Any value outside the enumeration asks for SCHED_RR at priority 0, which
    // the kernel refuses: the result is then false.
    static bool setPriority(uint64_t tid, Priority priority);
    // The real-time priority setPriority asks the kernel for (what a limit
    // on real-time priority must allow); 0 for the other classes.
    static int realTimeLevel(Priority priority);
    // An empty list allows every configured core; otherwise the union of the
    // ranges, capped at core 1023.
    static bool setCpuThread(uint64_t tid, const std::vector<Cpus>& cpus);
    static int getCpuCore();
    static int idle();
    // "thredid::<tid>\n" and, when readable, "affinity:" with one '0'/'1' per
    // core 0..63 and "\n".
    static std::string debug();
};

}  // namespace ZEFRA
