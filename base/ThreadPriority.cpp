/*
 * Wraps Linux thread calls around the kernel thread id from gettid, which sched_setscheduler and
 * sched_setaffinity take in place of a process id, so each call affects just that thread.
 * setPriority maps the four classes to policies, with realTimeLevel supplying the real-time
 * priorities. setCpuThread builds a 1024-bit mask from core ranges.
 */
#include "base/ThreadPriority.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>


namespace ZEFRA {

namespace {

// The kernel interface is always called with 1024 bits (128 bytes).
static_assert(sizeof(cpu_set_t) * 8 == ThreadPriority::MASK_BITS);

}  // namespace

uint64_t ThreadPriority::getSelfThreadID()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

int ThreadPriority::realTimeLevel(Priority priority)
{
    switch (priority) {
    case CRITICAL: return 99;
    case HIGH: return 10;
    default: return 0;
    }
}

bool ThreadPriority::setPriority(uint64_t tid, Priority priority)
{
    int policy = SCHED_RR;
    sched_param param{};
    // NORMAL and IDLE leave sched_priority at 0, as the non-real-time policies require.
    switch (priority) {
    case CRITICAL:
        policy = SCHED_FIFO;
        param.sched_priority = realTimeLevel(priority);
        break;
    case HIGH:
        policy = SCHED_RR;
        param.sched_priority = realTimeLevel(priority);
        break;
    case NORMAL:
        policy = SCHED_OTHER;
        break;
    case IDLE:
        policy = SCHED_IDLE;
        break;
    default:
        break;
    }
    return sched_setscheduler(static_cast<pid_t>(tid), policy, &param) == 0;
}

bool ThreadPriority::setCpuThread(uint64_t tid, const std::vector<Cpus>& cpus)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // An empty list allows every configured core, capped at the 1024 bits of the mask.
    if (cpus.empty()) {
        int n = getCpuCore();
        if (n > MASK_BITS) n = MASK_BITS;
        for (int core = 0; core < n; ++core) CPU_SET(core, &mask);
    } else {
        for (const Cpus& c : cpus) {
            if (c.core_count == 0) continue;
            // Example: first 2 and count 3 set cores 2, 3 and 4. The sum is computed as unsigned
            // from 16-bit values, so it cannot wrap, and cores past 1023 are dropped.
            const unsigned last = static_cast<unsigned>(c.first_core) + c.core_count - 1;
            for (unsigned core = c.first_core; core <= last && core < MASK_BITS; ++core) CPU_SET(core, &mask);
        }
    }
    return sched_setaffinity(static_cast<pid_t>(tid), sizeof(mask), &mask) == 0;
}

int ThreadPriority::getCpuCore()
{
    return get_nprocs_conf();
}

int ThreadPriority::idle()
{
    return sched_yield();
}

std::string ThreadPriority::debug()
{
    const uint64_t tid = getSelfThreadID();
    std::string out = "thredid::" + std::to_string(tid) + "\n";
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(static_cast<pid_t>(tid), sizeof(mask), &mask) == 0) {
        out += "affinity:";
        // Only the first 64 cores are shown, one digit each, core 0 first.
        for (int core = 0; core < 64; ++core) out.push_back(CPU_ISSET(core, &mask) ? '1' : '0');
        out += "\n";
    }
    return out;
}

}  // namespace ZEFRA
