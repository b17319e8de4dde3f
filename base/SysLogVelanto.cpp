/*
 * Defines the threshold and passes set-up on to SysLog. The silent build's versions only return
 * true.
 */
#include "base/SysLogVelanto.h"

namespace VELANTO {

#ifndef VIZIRORA_NOLOG

// -1 lies below every level from 0 to 7, so nothing is logged until changeLevel stores one.
std::atomic<int32_t> SysLogVelanto::velanto_log{-1};

bool SysLogVelanto::initialize(ZEFRA::SysLog::SysLogFacility facility, uint16_t port, bool to_stdout)
{
    return ZEFRA::SysLog::initialize(facility, to_stdout, port);
}

bool SysLogVelanto::changeLevel(ZEFRA::SysLog::SysLogLevel level, uint16_t port)
{
    // Stored first, so the new level holds even when OpenPort fails.
    velanto_log.store(level, std::memory_order_relaxed);
    return ZEFRA::SysLog::OpenPort(port);
}

#else

bool SysLogVelanto::initialize(ZEFRA::SysLog::SysLogFacility, uint16_t, bool) { return true; }

bool SysLogVelanto::changeLevel(ZEFRA::SysLog::SysLogLevel, uint16_t) { return true; }

#endif

}  // namespace VELANTO
