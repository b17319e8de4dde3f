#pragma once
// The log statement of the whole system:
//
//     VZLOG(6, "delete node:" << node);
//
// a level (3 error, 4 warning, 5 notice, 6 informational, 7 debug; a
// constant, it is read twice), then a text and any values joined by <<. The threshold is compared first, so a
// suppressed statement costs one integer comparison and evaluates none of its
// values.
//
// In the silent build (VIZIRORA_NOLOG) the statement sits in an unevaluated
// sizeof operand: it still type-checks and counts as a use of the variables it
// names (no unused warnings), but nothing is built, evaluated or emitted, and
// its texts never reach the object file. A helper function used only inside
// log statements is then never called: mark it [[maybe_unused]].

#include "base/SysLog.h"
#include "base/SysLogVelanto.h"

#ifndef VIZIRORA_NOLOG
#define VZLOG(level, ...)                                                                                 \
    do {                                                                                                  \
        if (::VELANTO::SysLogVelanto::velanto_log.load(std::memory_order_relaxed) > (level) - 1) {        \
            ::ZEFRA::SysLog::SysLogLevel(level) << __VA_ARGS__;                                           \
        }                                                                                                 \
    } while (0)
#else
#define VZLOG(level, ...)                                                     \
    do {                                                                      \
        static_cast<void>(sizeof(::ZEFRA::SysLog::SysLogLevel(level) << __VA_ARGS__)); \
    } while (0)
#endif
