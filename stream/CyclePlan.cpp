/*
 * Plans each worker turn of a stream from the session's profile table. start resets the late
 * count, controller and sizer and loads profile 0; startAt sets the first due time, and each
 * beginTurn moves the due time on by one cycle, of random length for random profiles, and then
 * decides lateness and the packet count. report feeds the controller, steps the profile up or down
 * by the late count and reapplies the correction.
 */
#include "stream/CyclePlan.h"

#include "base/Log.h"

namespace VELANTO {

namespace {
constexpr ZEFRA::Clock US = ZEFRA::CLOCK_MICROSECOND;
}  // namespace

CyclePlan::CyclePlan(const ProfileTable& profiles, uint32_t frameSize, uint16_t maxPacketSize, bool fastFeedback,
                     unsigned feedbackDepth)
    : profiles_(profiles),
      frameSize_(frameSize),
      maxPacketSize_(maxPacketSize),
      fastFeedback_(fastFeedback),
      feedbackDepth_(feedbackDepth)
{
}

void CyclePlan::start()
{
    // The fixed seed comes first and is replaced from the system only when profile 0 is random.
    random_.seed(5489u);
    if (profiles_.getProfile(0).mode == PROFILE_MODE_RANDOM) {
        std::random_device device("default");
        random_.seed(device());
    }
    p_ = 0;
    late_ = 0;
    feedback_.reset(feedbackDepth_);
    sizer_.reset();
    loadProfile();
}

void CyclePlan::loadProfile()
{
    const Profile& pr = profile();
    cycle_ = pr.cycle;
    frames_ = pr.frames;
    sizer_.configure(frameSize_, pr.fixedSize, maxPacketSize_);
}

void CyclePlan::applyCorrection()
{
    const Profile& pr = profile();
    // Profiles with fixedSize 0 are corrected in frames, fixed-size ones in cycle length.
    if (pr.fixedSize == 0)
        frames_ = SyncFeedback::correctFrames(pr.frames, feedback_.control());
    else
        cycle_ = SyncFeedback::correctCycle(pr.cycle, feedback_.control());
}

CyclePlan::Turn CyclePlan::beginTurn(ZEFRA::Clock now, uint16_t pending, bool compact)
{
    const Profile& pr = profile();
    Turn t{pr.packets, 1.0f, false};
    if (pr.mode == PROFILE_MODE_RANDOM && pr.minCycle < cycle_) {
        const uint64_t cUs = cycle_ / US;
        // Example: cycle_ 1000 us and minCycle 800 us give spread 201, so d runs from 1000 down to
        // 800 us and ratio from 1.0 down to 0.8.
        const uint64_t spread = (cycle_ - pr.minCycle) / US + 1;
        const uint64_t d = cUs - random_() % spread;
        due_ = (due_ + d * US) | 1;
        t.ratio = static_cast<float>(static_cast<double>(d * US) / static_cast<double>(cycle_));
    } else {
        due_ = (due_ + cycle_) | 1;
    }

    t.late = ZEFRA::clockDiff(now, due_) >= 0;
    if (t.late) {
        VZLOG(4, "over time " << static_cast<unsigned long long>((now - due_) / US) << " " << late_);
        if (fastFeedback_) {
            // The cycle that was missed goes out with this one.
            t.packets *= 2;
            // The missed cycle is skipped as well, so the next due time lies two cycles on.
            due_ = (due_ + cycle_) | 1;
            // The check before the addition lets late_ reach at most 1009.
            if (late_ <= LATE_CEILING) late_ += LATE_STEP;
        } else {
            if (late_ <= LATE_CEILING) late_ += LATE_STEP;
            if (pending > 0 && compact) t.packets *= 2;
        }
    } else {
        if (late_ > 0) --late_;
        if (pending > 0 && compact) t.packets *= 2;
    }
    return t;
}

void CyclePlan::report(int16_t e, bool counted)
{
    if (counted) feedback_.update(e);
    const int count = static_cast<int>(profiles_.getCount());
    if (late_ >= LATE_SWITCH && p_ + 1 < count) {
        const int old = p_;
        ++p_;
        // Ten punctual turns then bring late_ to 0, and the next report restores the previous
        // profile.
        late_ = LATE_AFTER_SWITCH;
        VZLOG(6, "over time change profile " << old << " to " << p_);
        loadProfile();
    } else if (late_ == 0 && p_ > 0) {
        const int old = p_;
        --p_;
        VZLOG(6, "over time recover profile " << old << " to " << p_);
        loadProfile();
    }
    // Recomputed from the profile's base values on every report, so a profile just loaded is
    // corrected at once.
    applyCorrection();
}

}  // namespace VELANTO
