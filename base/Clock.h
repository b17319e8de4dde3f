#pragma once
// Time of the whole system: an unsigned count of picoseconds from the
// monotonic clock. The same type holds points in time and durations; 0 marks
// an unset time and is never produced by the clock source.

#include <cstdint>

namespace ZEFRA {

using Clock = uint64_t;

constexpr Clock CLOCK_SECOND = 1000000000000ULL;
constexpr Clock CLOCK_MILLISECOND = 1000000000ULL;
constexpr Clock CLOCK_MICROSECOND = 1000000ULL;
constexpr Clock CLOCK_NANOSECOND = 1000ULL;

Clock ZefraClockNow_Linux();

// Every "now" of the system is read through this hook, so tests can replace
// the time source.
extern Clock (*ZefraClockNow)();

// Signed distance a - b: whether a time lies before another is decided by
// the sign, which stays right across wrap-around of the count.
inline int64_t clockDiff(Clock a, Clock b) { return static_cast<int64_t>(a - b); }

}  // namespace ZEFRA
