#include "stream/SyncFeedback.h"

#include <algorithm>

namespace VELANTO {

void SyncFeedback::reset(unsigned depth)
{
    depth_ = std::clamp(depth, 1u, HISTORY);
    std::fill(std::begin(history_), std::end(history_), int16_t{0});
    control_ = 0;
    previous_ = 0;
}

int16_t SyncFeedback::error(uint16_t o0, uint16_t o1, uint16_t o2)
{
    if (o0 == 0) {
        if (o2 == 0) return 0;
        const int64_t e = (static_cast<int64_t>(o1) - o2) * 16384 / o2;
        return static_cast<int16_t>(std::clamp<int64_t>(e, INT16_MIN, INT16_MAX));
    }
    if (o0 & 0x8000) return static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(o0 << 1)) >> 1);
    // A level with 14 fraction bits, 8192 on target. From three times the
    // aim on, the doubled distance no longer fits 16 bits: it saturates at
    // the largest error, as the level form does, instead of wrapping to a
    // negative one that would read as a target running dry (and push it
    // fuller still).
    const int32_t e = 2 * static_cast<int32_t>(o0) - 16384;
    return static_cast<int16_t>(std::clamp<int32_t>(e, INT16_MIN, INT16_MAX));
}

int16_t SyncFeedback::error(const SynchroInfo& info)
{
    switch (info.kind) {
    case SynchroInfo::Kind::Level:
        return error(0, static_cast<uint16_t>(info.level), static_cast<uint16_t>(info.targetLevel));
    case SynchroInfo::Kind::Error: return static_cast<int16_t>(info.error);
    case SynchroInfo::Kind::Ratio: return error(static_cast<uint16_t>(info.level), 0, 0);
    case SynchroInfo::Kind::Resend: break;
    }
    return 0;
}

int16_t SyncFeedback::update(int16_t e)
{
    for (unsigned i = HISTORY - 1; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = e;
    int32_t sum = 0;
    for (unsigned i = 0; i < depth_; ++i) sum += history_[i];
    const int32_t avg = sum / static_cast<int32_t>(depth_);
    // Proportional and differential parts; >> on negative values floors.
    int32_t c = control_ - ((avg * 655) >> 14) - (((avg - previous_) * 1638) >> 14);
    if (c > CONTROL_MAX) c = CONTROL_MAX;
    if (c < CONTROL_MIN) c = CONTROL_MIN;
    control_ = static_cast<int16_t>(c);
    previous_ = static_cast<int16_t>(avg);
    return control_;
}

int32_t SyncFeedback::correctFrames(int32_t baseFrames, int16_t control)
{
    return static_cast<int32_t>(baseFrames + ((static_cast<int64_t>(baseFrames) * control) >> 14));
}

ZEFRA::Clock SyncFeedback::correctCycle(ZEFRA::Clock baseCycle, int16_t control)
{
    const int64_t base = static_cast<int64_t>(baseCycle);
    return static_cast<ZEFRA::Clock>(base - ((static_cast<int64_t>(control) * base) >> 14));
}

}  // namespace VELANTO
