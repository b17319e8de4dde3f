/*
 * Converts the read spans into turn counts at start(), then decides turn by turn whether the
 * worker reads its socket.
 */
#include "stream/ReadSchedule.h"

#include <algorithm>
#include <climits>

namespace VELANTO {

namespace {

// Whole cycles in span, at least one; an unknown cycle gives one.
unsigned turnsIn(ZEFRA::Clock span, ZEFRA::Clock cycle)
{
    if (cycle == 0) return 1;
    return static_cast<unsigned>(std::clamp<ZEFRA::Clock>(span / cycle, 1, UINT_MAX));
}

}  // namespace

void ReadSchedule::start(ZEFRA::Clock cycle)
{
    every_ = turnsIn(READ_SPAN, cycle);
    floodTurns_ = turnsIn(FLOOD_SPAN, cycle);
    unread_ = 0;
    busy_ = 0;
}

bool ReadSchedule::turn(bool waiting)
{
    // With every_ = 4 (1 ms cycle) and nothing found, every fourth turn reads; busy_ is tested
    // before its decrement, so busy_ = 1 makes just the next turn read.
    const bool due = waiting || busy_ != 0 || unread_ + 1 >= every_;
    if (busy_ != 0) --busy_;
    unread_ = due ? 0 : unread_ + 1;
    return due;
}

void ReadSchedule::found(size_t datagrams, bool poolFull)
{
    if (datagrams != 0) busy_ = std::max(busy_, poolFull ? floodTurns_ : 1u);
}

}  // namespace VELANTO
