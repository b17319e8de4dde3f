#pragma once
// The worker's rate controller. Each status report of the target gives a
// buffer error (14 fraction bits, negative = the target runs short); the
// controller averages the newest errors and turns them into a correction
// that either stretches the frames per packet (profiles without a fixed
// packet size) or shortens the cycle (fixed-size profiles). The correction is
// kept within -1638 .. 491 (-10 % .. +3 %), so a wild report cannot stall or
// flood the target. Plain arithmetic on the worker thread; no state is
// shared.

#include <cstdint>

#include "base/Clock.h"
#include "stream/StreamPacket.h"

namespace VELANTO {

class SyncFeedback {
public:
    static constexpr unsigned HISTORY = 8;
    static constexpr int16_t CONTROL_MIN = -1638;
    static constexpr int16_t CONTROL_MAX = 491;

    // A fresh controller averaging over depth (1..HISTORY) reports.
    explicit SyncFeedback(unsigned depth = 1) { reset(depth); }
    void reset(unsigned depth);

    // The error of one status report. The level form (option0 0) compares
    // the buffer level with the target's own aim; a level far above it
    // (in the level or the ratio form) saturates at the largest error
    // instead of wrapping to a negative one.
    static int16_t error(uint16_t o0, uint16_t o1, uint16_t o2);
    static int16_t error(const SynchroInfo& info);

    // Enters e into the history and returns the new correction.
    int16_t update(int16_t e);

    int16_t control() const { return control_; }
    int16_t average() const { return previous_; }

    // base + base x control (14 fraction bits): more frames when the target
    // runs short.
    static int32_t correctFrames(int32_t baseFrames, int16_t control);
    // base - base x control: a shorter cycle when the target runs short.
    static ZEFRA::Clock correctCycle(ZEFRA::Clock baseCycle, int16_t control);

private:
    int16_t history_[HISTORY] = {};  // newest first
    unsigned depth_ = 1;
    int16_t control_ = 0;
    int16_t previous_ = 0;
};

// Keeps a catch-up from reading as drift. A worker that fell behind sends
// the packets of the cycles it missed in a burst; until the target has
// played through that burst, its level says more about the stall than
// about the two clocks: first low (nothing came), then far above the aim
// (everything came at once). Fed to the controller, those reports cut the
// rate by the clamp for a whole report cycle, which drains a small target
// buffer. So the reports answering an info request sent before the
// catch-up ended are held back, and the controller keeps the correction it
// had before the stall. A worker that stays behind would hold the
// controller for ever: after MAX_HELD held reports in a row the next one
// counts again, whatever it answers.
//
// Sequence numbers are the stream's 16-bit packet numbers, compared
// wrap-aware (a report never answers a request half the number space old).
// Worker thread only.
class CatchUpHold {
public:
    static constexpr unsigned MAX_HELD = 4;

    // A turn that began late sent its packets; end = the number of the
    // next new packet after them. A later catch-up extends the hold.
    void noteCatchUp(uint16_t end)
    {
        if (!active_ || static_cast<int16_t>(end - end_) > 0) end_ = end;
        active_ = true;
    }
    // A status report answering the info request that went with packet
    // requestSeq: whether it may reach the controller. An admitted report
    // ends the hold.
    bool admit(uint16_t requestSeq)
    {
        if (!active_) return true;
        if (static_cast<int16_t>(requestSeq - end_) >= 0 || held_ >= MAX_HELD) {
            active_ = false;
            held_ = 0;
            return true;
        }
        ++held_;
        return false;
    }
    bool holding() const { return active_; }
    void reset()
    {
        active_ = false;
        held_ = 0;
        end_ = 0;
    }

private:
    bool active_ = false;
    unsigned held_ = 0;
    uint16_t end_ = 0;
};

}  // namespace VELANTO
