#pragma once
// The timing of a stream's cycles: when each cycle's packets are due, how
// many go and how large they are, how late the worker has been running, the
// fall-back to the next transfer profile when it keeps being late (and the
// way back once it is on time again), and the rate controller that corrects
// the profile's frames or cycle from the target's reports.
//
// Worker thread only. Reads the session's profile table, which does not
// change while a worker runs.

#include <cstddef>
#include <cstdint>
#include <random>

#include "base/Clock.h"
#include "stream/PacketSizer.h"
#include "stream/Profile.h"
#include "stream/SyncFeedback.h"

namespace VELANTO {

class CyclePlan {
public:
    // fastFeedback: a late turn also sends the cycle it missed (twice the
    // packets). feedbackDepth: the controller's averaging depth.
    CyclePlan(const ProfileTable& profiles, uint32_t frameSize, uint16_t maxPacketSize, bool fastFeedback,
              unsigned feedbackDepth);

    // Late count: each late turn adds LATE_STEP (while at most
    // LATE_CEILING), each punctual one takes one off. At LATE_SWITCH the
    // next profile takes over with LATE_AFTER_SWITCH; at 0 the previous
    // one comes back.
    static constexpr int LATE_STEP = 10, LATE_CEILING = 999;
    static constexpr int LATE_SWITCH = 200, LATE_AFTER_SWITCH = 10;

    // Profile 0, nothing late, the controller and the sizer fresh; the
    // random cycles seeded (from the system only for a random profile, so
    // any other run is the same every time).
    void start();
    // The first cycle is due at now.
    void startAt(ZEFRA::Clock now) { due_ = now; }
    // A cycle of the current profile later.
    void advance() { due_ = (due_ + cycle_) | 1; }

    struct Turn {
        size_t packets;  // packets the turn sends, before any cap
        float ratio;     // this cycle's length over the profile's (random profiles)
        bool late;       // the turn began at or after its due time
    };
    // Moves to the next cycle and plans it. pending: resends queued; compact:
    // a compact framing (queued resends then double the packets).
    Turn beginTurn(ZEFRA::Clock now, uint16_t pending, bool compact);

    // Bytes of the next packet.
    uint16_t nextSize(float ratio)
    {
        return ratio == 1.0f ? sizer_.next(frames_) : sizer_.next(frames_, ratio);
    }

    // A status report with error e: into the controller when counted, then
    // the profile fall-back or recovery, then the correction.
    void report(int16_t e, bool counted);

    const Profile& profile() const { return profiles_.getProfile(static_cast<unsigned>(p_)); }
    int profileIndex() const { return p_; }
    ZEFRA::Clock due() const { return due_; }
    ZEFRA::Clock cycle() const { return cycle_; }
    int32_t frames() const { return frames_; }
    int late() const { return late_; }
    const SyncFeedback& feedback() const { return feedback_; }

private:
    void loadProfile();
    void applyCorrection();

    const ProfileTable& profiles_;
    const uint32_t frameSize_;
    const uint16_t maxPacketSize_;
    const bool fastFeedback_;
    const unsigned feedbackDepth_;
    int p_ = 0;
    ZEFRA::Clock cycle_ = 0;
    int32_t frames_ = 0;
    ZEFRA::Clock due_ = 0;
    int late_ = 0;
    PacketSizer sizer_;
    SyncFeedback feedback_;
    std::mt19937 random_;
};

}  // namespace VELANTO
