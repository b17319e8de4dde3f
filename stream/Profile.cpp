#include "stream/Profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "base/Log.h"

namespace VELANTO {

using ZEFRA::Clock;
using ZEFRA::CLOCK_MICROSECOND;

namespace {

// Searches move the cycle in steps of 50 µs.
constexpr Clock STEP = 50 * CLOCK_MICROSECOND;

// The upward searches do not go past the longer of their own start and this
// (see ProfileMaker::searchCeiling).
constexpr Clock CYCLE_SEARCH_MAX = ZEFRA::CLOCK_SECOND;

// Every searched cycle stays below this, so a step up never wraps.
constexpr Clock CYCLE_TOP = UINT64_MAX - 2 * STEP;

// Periods (10 µs units) a target announces as `min` when it runs its own
// fixed fragment clock.
constexpr uint16_t REZUZODIV_PERIODS[] = {5,    10,   16,   20,   33,   41,   52,    83,
                                          104,  166,  208,  333,  416,  520,  833,   1041,
                                          1666, 2083, 3333, 4166, 8333, 16666, 33333};

Clock microseconds(Clock c) { return c / CLOCK_MICROSECOND; }

uint64_t upToFrames(uint64_t x, uint64_t f) { return (x + f - 1) - ((x + f - 1) % f); }
uint64_t downToFrames(uint64_t x, uint64_t f) { return x - (x % f); }

Clock stepUp(Clock c) { return (c + STEP) | 1; }

// ceil(v) µs as a Clock; v is finite and not negative.
Clock clockOfMicroseconds(double v)
{
    const double us = std::ceil(v);
    if (us >= static_cast<double>(UINT64_MAX / CLOCK_MICROSECOND)) return UINT64_MAX;
    return static_cast<Clock>(us) * CLOCK_MICROSECOND;
}

}  // namespace

// ---------------------------------------------------------------------------
// Profile

bool Profile::isUsable(uint16_t maxPacketSize) const
{
    if (cycle == 0 || packets == 0 || packets > PROFILE_PACKETS_MAX) return false;
    if (packDataSize == 0 || packDataSize > maxPacketSize) return false;
    if (fixedSize == 0) {
        if (frames <= 0) return false;
    } else if (fixedSize > maxPacketSize) {
        return false;
    }
    if (mode > PROFILE_MODE_SINK) return false;
    if (mode == PROFILE_MODE_RANDOM && (minCycle < CLOCK_MICROSECOND || minCycle >= cycle)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// ProfileMaker: inputs

void ProfileMaker::setConfig(FormatConfigure c, Clock limit, unsigned short packDataSizeIn,
                             unsigned short packDataCountIn)
{
    config = c;
    limitCycle = limit;
    PackDataSize = packDataSizeIn;
    PackDataCount = packDataCountIn;
}

bool ProfileMaker::setParameter(unsigned short minIn, unsigned short maxIn, unsigned short profIn,
                                unsigned baseMinIn, unsigned frameMaxIn)
{
    min = minIn;
    max = maxIn;
    prof = profIn;
    baseMin = baseMinIn;
    frameMax = frameMaxIn;
    cycle = 0;
    if (min == 0 && max == 0 && prof == 0) return false;
    if (min == 0) {
        RezuzodivMode = false;
        return true;
    }
    RezuzodivMode = ((prof & PROF_SINK_CYCLE) != 0 && min == 3) ||
                    std::find(std::begin(REZUZODIV_PERIODS), std::end(REZUZODIV_PERIODS), min) !=
                        std::end(REZUZODIV_PERIODS);
    return true;
}

// The product is taken in 64 bits: in 32 bits it wraps for the fastest, widest
// formats (64-bit samples, 16 channels at the top rates) and every size and
// cycle would be built on a wrong rate. A rate that does not fit 32 bits, or
// none at all (the 8 kHz code), gives 0 and with it no profile.
uint64_t ProfileMaker::byteRate() const
{
    const uint64_t bits = static_cast<uint64_t>(config.getSpeed()) * config.getBits() * config.getChannel();
    const uint64_t rate = bits >> 3;
    return rate <= UINT32_MAX ? rate : 0;
}

uint32_t ProfileMaker::frameSize() const { return config.getWid() * config.getChannel(); }

// Packets a computation may use: count, or the session's whole count for 0,
// never more than the session allows nor than the worker's send list can take.
unsigned ProfileMaker::packetBudget(int count) const
{
    if (count < 0) return 0;
    unsigned n = PackDataCount;
    if (count != 0) n = std::min<unsigned>(static_cast<unsigned>(count), n);
    return std::min(n, PROFILE_PACKETS_MAX);
}

// limitCycle with 3 % slack: its µs in single precision, times 1.03 in double,
// truncated.
Clock ProfileMaker::slackCycle() const
{
    const double us = std::trunc(static_cast<double>(static_cast<float>(microseconds(limitCycle))) * 1.03);
    if (us >= static_cast<double>(UINT64_MAX / CLOCK_MICROSECOND)) return UINT64_MAX;
    return static_cast<Clock>(us) * CLOCK_MICROSECOND;
}

// How long the whole packet budget plays. No Fix or Var result is longer
// than this plus the microsecond a Var cycle is rounded up by.
Clock ProfileMaker::budgetTime() const
{
    const uint64_t rate = byteRate();
    const uint64_t bytes = uint64_t{PackDataSize} * packetBudget(0);  // at most 65535 x 64
    return rate != 0 ? bytes * ZEFRA::CLOCK_SECOND / rate : 0;
}

// Whether a search that needs a cycle of at least `wanted` can ever succeed.
bool ProfileMaker::reachable(Clock wanted) const { return wanted <= budgetTime() + CLOCK_MICROSECOND; }

// Where an upward search gives up. Past budgetTime() no calculator result
// changes any more (Fix shortens every longer cycle to the same one, Var caps
// its bytes at the budget), so a search that has not succeeded by then never
// will; two steps beyond it cover the rounding. The budget time counts only
// up to CYCLE_SEARCH_MAX, and a search always gets as far as `from` (its
// start or the least cycle it could accept).
Clock ProfileMaker::searchCeiling(Clock from) const
{
    const Clock base = std::max(from, std::min(budgetTime(), CYCLE_SEARCH_MAX));
    return base < CYCLE_TOP - 2 * STEP ? base + 2 * STEP : CYCLE_TOP;
}

void ProfileMaker::setUnusable()
{
    cycle = 0;
    fixedSize = 0;
    packDataSize = 0;
    frames = 0;
    packets = 0;
    minCycle = 0;
}

// ---------------------------------------------------------------------------
// ProfileMaker: calculators

// Frames per packet (14 fraction bits) when `us` microseconds go out in n
// packets, and the largest packet that rate needs: its frames plus 491/16384
// (the most the worker's rate feedback ever adds), rounded up to whole frames.
namespace {

uint64_t fixFrames(uint64_t framesPerSecond, uint64_t us, uint64_t n)
{
    return framesPerSecond * 16384 * (us / n) / 1000000;
}

uint64_t fixLargest(uint64_t q, uint64_t f) { return ((q + 16383 + ((q * 491) >> 14)) >> 14) * f; }

}  // namespace

// The cycle's bytes with 3 % headroom go into as few packets as hold them;
// more packets are taken when the largest packet would still be above the
// packet size (the headroom alone does not ensure that once the packets are
// rounded to whole frames), so the worker never has to cut frames off a
// packet.
bool ProfileMaker::configTransferFix(Clock c, int count)
{
    const unsigned budget = packetBudget(count);
    const uint64_t limit = uint64_t{PackDataSize} * budget;
    const uint64_t rate = byteRate();
    if (limit == 0 || rate == 0) return false;
    const uint64_t f = frameSize();
    const uint64_t framesPerSecond = rate / f;

    // Packets for cycle x, 0 when it does not fit the budget.
    const auto split = [&](Clock x) -> uint64_t {
        const float v =
            std::ceil(static_cast<float>(microseconds(x)) * 1.03e-6f * static_cast<float>(rate));
        // Compared as a float first, so it never becomes an integer it cannot be.
        if (!(v < static_cast<float>(limit))) return 0;
        const uint64_t bytes = upToFrames(static_cast<uint64_t>(v), f);
        if (bytes >= limit) return 0;
        // The largest packet shrinks as the count grows: the least count
        // from `low` on whose largest packet fits, found by bisection.
        const auto fitsIn = [&](uint64_t n) {
            return fixLargest(fixFrames(framesPerSecond, microseconds(x), n), f) <= PackDataSize;
        };
        uint64_t low = std::max<uint64_t>(1, (bytes + PackDataSize - 1) / PackDataSize);
        uint64_t high = budget;
        if (!fitsIn(high)) return 0;
        while (low < high) {
            const uint64_t mid = low + (high - low) / 2;
            if (fitsIn(mid))
                high = mid;
            else
                low = mid + 1;
        }
        return low;
    };

    // The cycle is shortened in 50 µs steps until it fits. A shorter cycle
    // never needs more, so the first fitting step is found by bisection: the
    // steps are 0 .. last below `first`, and a cycle that would go negative
    // ends the search.
    Clock fit = c;
    uint64_t n = split(c);
    if (n == 0) {
        if (static_cast<int64_t>(c - STEP) < 0) return false;
        const Clock first = (c - STEP) | 1;
        uint64_t low = 0;
        uint64_t high = first / STEP;
        if (split(first - high * STEP) == 0) return false;
        while (low < high) {
            const uint64_t mid = low + (high - low) / 2;
            if (split(first - mid * STEP) != 0)
                high = mid;
            else
                low = mid + 1;
        }
        fit = first - low * STEP;
        n = split(fit);
    }

    const uint64_t q = fixFrames(framesPerSecond, microseconds(fit), n);
    // A cycle so short that its packets carry no frame is no profile: going
    // on with it would stream nothing and let every search above settle on it.
    if (q == 0 || q > INT32_MAX) return false;

    cycle = fit;
    fixedSize = 0;
    packets = static_cast<uint16_t>(n);
    frames = static_cast<int32_t>(q);
    packDataSize = static_cast<uint32_t>(fixLargest(q, f));
    minCycle = 0;
    mode = PROFILE_MODE_FIX;
    return true;
}

bool ProfileMaker::configTransferVar(Clock c, int count)
{
    const uint64_t limit = uint64_t{PackDataSize} * packetBudget(count);
    const uint64_t rate = byteRate();
    if (limit == 0 || rate == 0) return false;
    const uint64_t f = frameSize();

    const float v = std::ceil(static_cast<float>(microseconds(c)) * 1e-6f * static_cast<float>(rate));
    const uint64_t u =
        v < static_cast<float>(limit) ? std::min(upToFrames(static_cast<uint64_t>(v), f), limit) : limit;
    const uint64_t n = (u + PackDataSize - 1) / PackDataSize;
    if (n == 0) return false;
    const uint64_t size = downToFrames(u / n, f);
    if (size == 0) return false;  // packets smaller than one frame

    setFixedPackets(n, size, f);
    cycle = clockOfMicroseconds((1000000.0 / static_cast<double>(rate)) * static_cast<double>(n * size));
    return true;
}

void ProfileMaker::setFixedPackets(uint64_t n, uint64_t size, uint64_t f)
{
    packets = static_cast<uint16_t>(n);
    fixedSize = static_cast<uint32_t>(size);
    packDataSize = fixedSize;
    frames = static_cast<int32_t>((size / f) << 14);
    minCycle = 0;
    mode = PROFILE_MODE_VAR;
}

bool ProfileMaker::calculate(bool var, Clock c, int count)
{
    return var ? configTransferVar(c, count) : configTransferFix(c, count);
}

// Raises the packet count until the cycle is kept, or until one more packet
// changes nothing; then the smaller count is taken. The count never passes
// the budget: a run at the budget stands for every larger count, which would
// give the same result.
bool ProfileMaker::countSearch(bool var, Clock c)
{
    const unsigned budget = packetBudget(0);
    bool havePrevious = false;
    Clock previous = 0;
    for (unsigned n = 1; n <= budget; ++n) {
        const bool ok = calculate(var, c, static_cast<int>(n));
        const Clock r = cycle;  // a failed run leaves the cycle as it was
        if (ok && r == c) return true;
        if (ok && havePrevious && r == previous) {
            // After a failed run `previous` is an older result that happens to
            // match; the smaller count then fails again and this one stands.
            if (!calculate(var, c, static_cast<int>(n - 1))) calculate(var, c, static_cast<int>(n));
            return true;
        }
        if (ok && n == budget) return true;
        havePrevious = true;
        previous = r;
    }
    return false;
}

bool ProfileMaker::configTransferFixAuto(Clock c) { return countSearch(false, c); }

bool ProfileMaker::configTransferVarAuto(Clock c) { return countSearch(true, c); }

bool ProfileMaker::configTransferSizeFix(unsigned long size)
{
    const uint64_t rate = byteRate();
    const unsigned budget = packetBudget(0);
    if (rate == 0 || budget == 0) return false;
    const uint64_t f = frameSize();

    uint64_t n = 1;
    uint64_t bytes = downToFrames(size, f);
    while (bytes > PackDataSize) {
        if (++n > budget) return false;
        bytes = downToFrames(size / n, f);
    }
    if (bytes == 0) return false;

    setFixedPackets(n, bytes, f);
    cycle = clockOfMicroseconds((1000000.0 / static_cast<double>(rate)) * static_cast<double>(n * bytes));
    return true;
}

// The maximum-size profile has whole-frame packets of fixed size, so it gets
// mode 0 like every other such profile rather than whatever mode the maker
// held before.
bool ProfileMaker::configTransferSizeMax()
{
    const uint64_t rate = byteRate();
    const unsigned budget = packetBudget(0);
    const uint64_t f = frameSize();
    const uint64_t size = downToFrames(PackDataSize, f);
    if (rate == 0 || budget == 0 || size == 0) {
        setUnusable();
        return false;
    }

    const float perByte = 1e6f / static_cast<float>(rate);
    Clock c = 0;
    unsigned n = 1;
    for (;; ++n) {
        c = clockOfMicroseconds(std::ceil(perByte * static_cast<float>(n * size)));
        if (c >= limitCycle || n == budget) break;
    }

    cycle = c;
    setFixedPackets(n, size, f);
    return true;
}

bool ProfileMaker::configTransferRandom(Clock m, Clock c, int count)
{
    if (!configTransferFix(c, count)) return false;
    if (m < CLOCK_MICROSECOND) return false;
    if (m >= cycle) return false;
    minCycle = m;
    mode = PROFILE_MODE_RANDOM;
    return true;
}

// ---------------------------------------------------------------------------
// ProfileMaker: the target-driven search

bool ProfileMaker::configTransferAuto()
{
    cycle = 0;
    if (min == 0 && max == 0 && prof == 0) return false;
    VZLOG(6, "PROFILE min=" << uint32_t{min} << " max=" << uint32_t{max} << " prof" << uint32_t{prof}
                            << " config" << config.getWord() << " PackDataSize" << uint32_t{PackDataSize}
                            << " PackDataCount" << uint32_t{PackDataCount} << " limitCycle"
                            << microseconds(limitCycle) << " baseMin" << baseMin);

    const char* name = nullptr;
    bool ok = false;
    if ((prof & PROF_SINK_CYCLE) != 0) {
        ok = targetCycle(name);
    } else {
        const bool var = (prof & PROF_VAR) != 0;
        name = var ? "Var" : "Fix";
        ok = (prof & PROF_UPWARD) != 0 ? upwardSearch(var) : maximumCycle(var);
    }
    if (!ok) return false;
    VZLOG(6, "PROFILE done " << name);
    return true;
}

// The target sets the cycle: packets of whole frames of the target's largest
// frame, sized from its base rate. Every count stays within the packet
// budget; a frame of 0 bytes, a fragment without a frame and packets larger
// than the budget's packet size are no profile.
bool ProfileMaker::targetCycle(const char*& name)
{
    const uint64_t word = config.getWord();
    uint64_t r = 0;
    bool fragments = RezuzodivMode;
    if ((word & BASE_44100) != 0) {
        r = uint64_t{baseMin} * 44100;
    } else if ((word & BASE_48000) != 0) {
        r = uint64_t{baseMin} * 48000;
    } else if ((word & BASE_8000) != 0) {
        r = uint64_t{baseMin} * 8000;
        if (RezuzodivMode) VZLOG(4, "RezuzodivMode base rate talt");
        fragments = false;
    } else {
        return false;
    }
    const unsigned budget = packetBudget(0);
    if (budget == 0 || frameMax == 0) return false;

    uint64_t k = 0;
    uint64_t n = 0;
    if (fragments) {
        name = "Rezuzodiv";
        const uint64_t s = r / 300;
        uint64_t v = s;
        k = 1;
        for (;;) {
            if (v <= PackDataSize) {
                n = v / frameMax;
                break;
            }
            k *= 2;
            if (k > budget) break;
            v = s / k;
            if (v % frameMax != 0) break;
        }
        if (n == 0) VZLOG(4, "RezuzodivMode fragment talt");
    }
    if (n == 0) {
        name = "SinkCycle";
        // r * min fits 64 bits for every 32-bit baseMin; (r * min * 10) /
        // 1,000,000 is the same whole number as (r * min) / 100,000.
        const uint64_t u0 = upToFrames(r * min / 100000, frameMax);
        uint64_t u = u0;
        k = 1;
        while (u > PackDataSize) {
            if (++k > budget) return false;
            u = downToFrames(u0 / k, frameMax);
            if (u == 0) return false;
        }
        n = u / frameMax;
        if (n == 0) return false;
    }

    const uint64_t rate = byteRate();
    const uint64_t size = frameSize() * n;
    if (rate == 0 || size > PackDataSize) return false;
    const Clock least = std::max(limitCycle, Clock{min} * 10 * CLOCK_MICROSECOND);
    for (uint64_t p = k; p <= budget; ++p) {
        const Clock c = size * p * ZEFRA::CLOCK_SECOND / rate;
        if (c < least) continue;
        cycle = c;
        packets = static_cast<uint16_t>(p);
        fixedSize = static_cast<uint32_t>(size);
        packDataSize = fixedSize;
        frames = static_cast<int32_t>(n << 14);
        minCycle = 0;
        mode = PROFILE_MODE_SINK;
        VZLOG(6, "SINCCYCLE=" << fixedSize << "x" << uint32_t{packets} << " cycle=" << cycle << "ps");
        return true;
    }
    return false;
}

// Upward from limitCycle (or the target's minimum) in 50 µs steps until a
// result falls into the target's window.
bool ProfileMaker::upwardSearch(bool var)
{
    const Clock least = Clock{min} * 10 * CLOCK_MICROSECOND;
    const Clock most = Clock{max} * 10 * CLOCK_MICROSECOND;
    const Clock slack = slackCycle();
    const bool open = (prof & PROF_NO_WINDOW) != 0;
    const bool counting = (prof & PROF_COUNT) != 0 || fallback;

    Clock c = var ? std::max(limitCycle, least) : (limitCycle < least && !open ? least : limitCycle);
    const Clock wanted = var ? std::max(slack, least) : std::max(limitCycle, open ? Clock{0} : least);
    // No Var cycle can be both long enough and inside a window that ends
    // before it, and no cycle is longer than the whole budget plays.
    if ((var && !open && wanted > most) || !reachable(wanted)) return false;
    const Clock ceiling = searchCeiling(std::max(c, wanted));

    bool havePrevious = false;
    Clock previous = 0;
    for (;;) {
        while (!(counting ? countSearch(var, c) : calculate(var, c, 1))) {
            if (c >= ceiling) return false;
            c = stepUp(c);
        }
        const Clock r = cycle;
        const bool accepted = var ? r >= slack && (open || (r >= least && r <= most))
                                  : r >= limitCycle && (open || r >= least);
        if (accepted) return true;
        if (havePrevious && r == previous) return false;
        havePrevious = true;
        previous = r;
        if (c >= ceiling) return false;
        c = stepUp(c);
    }
}

// The target's longest cycle, taken as it is.
bool ProfileMaker::maximumCycle(bool var)
{
    const Clock least = Clock{min} * 10 * CLOCK_MICROSECOND;
    const Clock most = Clock{max} * 10 * CLOCK_MICROSECOND;
    const bool open = (prof & PROF_NO_WINDOW) != 0;
    const bool counting = (prof & PROF_COUNT) != 0 || fallback;

    if (!(counting ? countSearch(var, most) : calculate(var, most, 1))) return false;
    const Clock r = cycle;
    const bool inWindow = r >= least && r <= most;
    if (var) return open || (r >= slackCycle() && inWindow);
    return r >= limitCycle && (open || inWindow);
}

// The last resort: the packet-count search upward from c until the cycle is
// at least limitCycle with its slack.
bool ProfileMaker::fallbackSearch(Clock c)
{
    const bool var = (prof & PROF_VAR) != 0;
    const Clock slack = slackCycle();
    if (!reachable(slack)) return false;
    const Clock ceiling = searchCeiling(std::max(c, slack));
    for (;;) {
        if (countSearch(var, c) && cycle >= slack) return true;
        if (c >= ceiling) return false;
        c = stepUp(c);
    }
}

bool ProfileMaker::configTransferAuto(Clock c)
{
    VZLOG(6, "configTransferAuto " << microseconds(c));
    bool ok = configTransferAuto();
    if (!ok) {
        fallback = true;
        ok = configTransferAuto();
    }
    if (!ok) {
        VZLOG(6, "configTransferAuto falt");
        const uint16_t savedCount = PackDataCount;
        PackDataCount = 65535;
        if (c == 0) c = limitCycle;
        ok = (prof & PROF_SINK_CYCLE) != 0 ? configTransferSizeMax() : fallbackSearch(c);
        PackDataCount = savedCount;
        if (!ok) {
            VZLOG(4, "configTransferAuto no profile");
            setUnusable();
        }
    }
    fallback = false;
    VZLOG(6, "configTransferAuto done");
    return ok;
}

ProfileMaker::operator Profile() const
{
    Profile p;
    p.cycle = cycle;
    p.fixedSize = fixedSize;
    p.packDataSize = packDataSize;
    p.frames = frames;
    p.packets = packets;
    p.minCycle = minCycle;
    p.mode = mode;
    return p;
}

// ---------------------------------------------------------------------------
// ProfileTable

namespace {

constexpr Clock FIXED_LIMIT = 400 * CLOCK_MICROSECOND;

}  // namespace

bool ProfileTable::storeOne(const ProfileInputs& in)
{
    const Profile p = maker_;
    if (!p.isUsable(in.maxPacketSize)) return false;
    profiles_[0] = p;
    count_ = 1;
    return true;
}

bool ProfileTable::configTransferFix(const ProfileInputs& in, Clock c, int count)
{
    maker_.setConfig(in.sinkConfig, FIXED_LIMIT, in.maxPacketSize, in.maxPacketCount);
    return maker_.configTransferFix(c, count) && storeOne(in);
}

bool ProfileTable::configTransferVar(const ProfileInputs& in, Clock c, int count)
{
    maker_.setConfig(in.sinkConfig, FIXED_LIMIT, in.maxPacketSize, in.maxPacketCount);
    return maker_.configTransferVar(c, count) && storeOne(in);
}

bool ProfileTable::configTransferFixAuto(const ProfileInputs& in, Clock c)
{
    maker_.setConfig(in.sinkConfig, FIXED_LIMIT, in.maxPacketSize, in.maxPacketCount);
    return maker_.configTransferFixAuto(c) && storeOne(in);
}

bool ProfileTable::configTransferVarAuto(const ProfileInputs& in, Clock c)
{
    maker_.setConfig(in.sinkConfig, FIXED_LIMIT, in.maxPacketSize, in.maxPacketCount);
    return maker_.configTransferVarAuto(c) && storeOne(in);
}

bool ProfileTable::configTransferRandom(const ProfileInputs& in, Clock minCycle, Clock c, int count)
{
    maker_.setConfig(in.sinkConfig, FIXED_LIMIT, in.maxPacketSize, in.maxPacketCount);
    return maker_.configTransferRandom(minCycle, c, count) && storeOne(in);
}

bool ProfileTable::configTransferVarMax(const ProfileInputs& in, Clock limit)
{
    maker_.setConfig(in.sinkConfig, limit, in.maxPacketSize, in.maxPacketCount);
    maker_.configTransferSizeMax();
    return storeOne(in);
}

bool ProfileTable::configTransferAuto(const ProfileInputs& in, Clock limit, Clock c, Clock fallbackLimit)
{
    VZLOG(6, "configTransferAuto "
                 << " limit" << microseconds(limit) << " maxPacketSize" << uint32_t{in.maxPacketSize}
                 << " maxPacketCount" << uint32_t{in.maxPacketCount});

    maker_.setConfig(in.sinkConfig, limit, in.maxPacketSize, in.maxPacketCount);
    maker_.configTransferAuto(c);
    const Profile preferred = maker_;

    maker_.setConfig(in.sinkConfig, fallbackLimit, in.maxPacketSize, in.maxPacketCount);
    maker_.fallback = true;
    maker_.configTransferAuto(0);
    const Profile late = maker_;
    maker_.fallback = false;

    Profile kept[2];
    uint32_t n = 0;
    for (const Profile& p : {preferred, late})
        if (p.isUsable(in.maxPacketSize)) kept[n++] = p;
    if (n != 0) {
        std::copy(kept, kept + n, profiles_);
        count_ = n;
    } else {
        VZLOG(4, "configTransferAuto no profile");
    }
    VZLOG(6, "configTransferAuto done");
    return n != 0;
}

bool ProfileTable::setConfigTransfer(const ProfileInputs& in, const Profile& p)
{
    if (!p.isUsable(in.maxPacketSize)) return false;
    profiles_[0] = p;
    count_ = 1;
    return true;
}

ProfileMaker ProfileTable::getProfileMaker(const ProfileInputs& in, Clock limit)
{
    maker_.setConfig(in.sinkConfig, limit, in.maxPacketSize, in.maxPacketCount);
    return maker_;
}

uint32_t ProfileTable::getCycleSize(FormatConfigure sinkConfig) const
{
    const Profile& p = profiles_[0];
    if (p.fixedSize != 0) return p.fixedSize;
    const uint32_t whole = p.frames > 0 ? static_cast<uint32_t>(p.frames) >> 14 : 0;
    return whole * sinkConfig.getWid() * sinkConfig.getChannel();
}

}  // namespace VELANTO
