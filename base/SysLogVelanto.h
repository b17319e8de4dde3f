#pragma once
// The streaming library's front of the logging facility: the process-wide
// threshold every log statement tests, and the start of the facility.
//
// velanto_log is written by the main thread during set-up and read by every
// logging thread without a lock. It is an atomic read with relaxed order:
// data-race free, and on this platform the same single load a plain integer
// costs, which is all a suppressed log statement may cost. No ordering with
// other data is needed; a thread that sees a new threshold a little late only
// logs or skips a message more.
//
// In the silent build (VIZIRORA_NOLOG) there is no threshold, and both
// operations do nothing and return true.

#include <atomic>
#include <cstdint>

#include "base/SysLog.h"

namespace VELANTO {

class SysLogVelanto {
public:
#ifndef VIZIRORA_NOLOG
    // Messages of level L are built only when velanto_log >= L; -1 at start
    // (nothing is logged).
    static std::atomic<int32_t> velanto_log;
    static_assert(std::atomic<int32_t>::is_always_lock_free);
#endif

    // SysLog::initialize(facility, to_stdout, port).
    static bool initialize(ZEFRA::SysLog::SysLogFacility facility, uint16_t port, bool to_stdout);
    // Sets the threshold, then SysLog::OpenPort(port): the OpenPort result.
    static bool changeLevel(ZEFRA::SysLog::SysLogLevel level, uint16_t port);
};

}  // namespace VELANTO
