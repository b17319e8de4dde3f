#pragma once
// Repeated log lines on the audio path: a fault that recurs every cycle
// would otherwise write hundreds of lines a second and bury everything else.
// A limiter lets the first occurrence through, then at most one per
// interval, which carries the number of occurrences held back since the
// last line:
//
//     VZLOG_LIMITED(faultLog_, 3, "buffer falt");
//       -> "buffer falt"  ...  "buffer falt (1469 more since the last line)"
//
// One limiter per statement and object, used by one thread at a time. It
// costs a clock read only when its statement would be written (the log
// threshold is compared first), and nothing in the silent build.

#include <chrono>
#include <cstdint>

#include "base/Log.h"

namespace ZEFRA {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimiter(Clock::duration interval = std::chrono::seconds(5)) : interval_(interval) {}

    // True when this occurrence is to be written; then heldBack() is the
    // number of occurrences held back since the last one written.
    bool pass(Clock::time_point now = Clock::now())
    {
        if (written_ && now - last_ < interval_) {
            ++counting_;
            return false;
        }
        written_ = true;
        last_ = now;
        heldBack_ = counting_;
        counting_ = 0;
        return true;
    }

    uint64_t heldBack() const { return heldBack_; }

    // Appended to the written line: nothing, or how many were held back.
    struct Suffix {
        uint64_t heldBack;
    };
    Suffix suffix() const { return Suffix{heldBack_}; }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool written_ = false;
    uint64_t counting_ = 0;
    uint64_t heldBack_ = 0;
};

// The node is a temporary right after the level's text, a reference after
// any further value.
inline SysLog::SysLogNode& operator<<(SysLog::SysLogNode& node, LogLimiter::Suffix s)
{
    if (s.heldBack != 0) node << " (" << static_cast<unsigned long long>(s.heldBack) << " more since the last line)";
    return node;
}
inline SysLog::SysLogNode& operator<<(SysLog::SysLogNode&& node, LogLimiter::Suffix s) { return node << s; }

}  // namespace ZEFRA

#ifndef VIZIRORA_NOLOG
#define VZLOG_LIMITED(limiter, level, ...)                                                         \
    do {                                                                                           \
        if (::VELANTO::SysLogVelanto::velanto_log.load(std::memory_order_relaxed) > (level) - 1 && \
            (limiter).pass()) {                                                                    \
            ::ZEFRA::SysLog::SysLogLevel(level) << __VA_ARGS__ << (limiter).suffix();               \
        }                                                                                          \
    } while (0)
#else
#define VZLOG_LIMITED(limiter, level, ...)                                              \
    do {                                                                                \
        static_cast<void>(sizeof(limiter));                                             \
        static_cast<void>(sizeof(::ZEFRA::SysLog::SysLogLevel(level) << __VA_ARGS__)); \
    } while (0)
#endif
