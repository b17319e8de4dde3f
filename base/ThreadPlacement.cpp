/*
 * Applies a ThreadPlacement to the calling thread in a fixed order: name, then CPU pinning, then
 * scheduling class. Each outcome is logged under the placement's role.
 */
#include "base/ThreadPlacement.h"

#include <pthread.h>

#include "base/Log.h"

namespace ZEFRA {

const char* priorityName(ThreadPriority::Priority priority)
{
    switch (priority) {
    case ThreadPriority::CRITICAL: return "CRITICAL";
    case ThreadPriority::HIGH: return "HIGH";
    case ThreadPriority::NORMAL: return "NORMAL";
    case ThreadPriority::IDLE: return "IDLE";
    }
    // Reached only for a value outside the four named ones, since every case returns.
    return "?";
}

bool placeThisThread(const ThreadPlacement& placement)
{
    if (placement.name != nullptr) pthread_setname_np(pthread_self(), placement.name);
    const uint64_t tid = ThreadPriority::getSelfThreadID();
    if (placement.cpuFirst >= 0 && placement.cpuCount > 0) {
        // A placement of 2,4 becomes one range covering cores 2 to 5.
        const ThreadPriority::Cpus range{static_cast<uint16_t>(placement.cpuFirst),
                                         static_cast<uint16_t>(placement.cpuCount)};
        // Only the priority result decides the return value. A pinning failure logs at level 4 and
        // the thread goes on.
        if (ThreadPriority::setCpuThread(tid, {range})) {
            VZLOG(6, placement.role << " Thread CPU set " << placement.cpuFirst << "," << placement.cpuCount);
        } else {
            VZLOG(4, placement.role << " Thread CPU set error " << placement.cpuFirst << "," << placement.cpuCount);
        }
    }
    if (ThreadPriority::setPriority(tid, placement.priority)) {
        VZLOG(6, placement.role << " Thread Priority set " << priorityName(placement.priority));
        return true;
    }
    VZLOG(4, placement.role << " Thread Priority set Error");
    return false;
}

}  // namespace ZEFRA
