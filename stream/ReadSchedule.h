#pragma once
// Which turns of the stream worker read its socket.
//
// While a stream just flows the target speaks only when asked (its report)
// or when it lost a packet (a resend request), and a read that finds nothing
// is a system call per cycle for nothing. So a turn reads:
// - while the caller waits for the target (a report asked for, the stream's
//   end near): every turn, so that the answer is taken when it comes;
// - the turn after a read that found anything: more may follow;
// - for FLOOD_SPAN after a read that filled the whole receive pool: that may
//   be a flood, whose datagrams left in the socket would crowd the target's
//   out of its queue, and a pause of the flood is not to open gaps again;
// - otherwise at least every READ_SPAN, which a resend request can wait.
//
// Worker thread only.

#include <cstddef>

#include "base/Clock.h"

namespace VELANTO {

class ReadSchedule {
public:
    static constexpr ZEFRA::Clock READ_SPAN = 4 * ZEFRA::CLOCK_MILLISECOND;
    static constexpr ZEFRA::Clock FLOOD_SPAN = ZEFRA::CLOCK_SECOND;

    // For a stream of this cycle (0: unknown, every turn reads); nothing
    // read yet, no flood.
    void start(ZEFRA::Clock cycle);
    // One turn: whether it reads. waiting: the caller waits for the target.
    bool turn(bool waiting);
    // What one read brought: datagrams (anyone's) and whether they filled
    // the receive pool.
    void found(size_t datagrams, bool poolFull);

    // Turns between two reads at most while nothing comes.
    unsigned every() const { return every_; }

private:
    unsigned every_ = 1;
    unsigned floodTurns_ = 1;
    unsigned unread_ = 0;  // turns since the last read
    unsigned busy_ = 0;    // turns left that read whatever
};

}  // namespace VELANTO
