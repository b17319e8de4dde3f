/*
 * Reads the monotonic clock in picoseconds and installs that reader as the default hook.
 */
#include "base/Clock.h"

#include <time.h>

namespace ZEFRA {

Clock ZefraClockNow_Linux()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const Clock c = static_cast<Clock>(ts.tv_sec) * CLOCK_SECOND + static_cast<Clock>(ts.tv_nsec) * CLOCK_NANOSECOND;
    // 0 is reserved for unset.
    return c == 0 ? 1 : c;
}

Clock (*ZefraClockNow)() = ZefraClockNow_Linux;

}  // namespace ZEFRA
