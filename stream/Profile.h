#pragma once
// Transfer profiles: how the audio of one cycle travels to a target — how
// long a cycle lasts, how many stream packets it carries and how big they are.
//
// ProfileMaker computes profiles from the format sent to the target, the
// packet budget of the session (bytes per packet, packets per cycle), a cycle
// limit chosen by the host and the three parameters the target announced.
// ProfileTable is the session's set of profiles: profile 0 is the one the
// worker starts with, profile 1 the one it falls back to when cycles keep
// running late.
//
// Two families of profile exist:
//   fixedSize 0 (mode 1 "Fix", mode 2 random cycle): the cycle stays exact and
//     each packet carries a fractional number of frames (`frames`, 14
//     fraction bits); rate feedback adjusts `frames`.
//   fixedSize != 0 (mode 0 "Var", mode 3 cycle set by the target, and the
//     maximum-size profile): every packet carries exactly fixedSize bytes of
//     whole frames; rate feedback adjusts the cycle.
//
// Everything here runs on the host's thread before a connection; nothing is
// shared with the worker while it runs.

#include <cstdint>

#include "base/Clock.h"
#include "stream/Format.h"

namespace VELANTO {

// Most packets a profile may put into one cycle. The worker lists a cycle's
// packets in a 128-entry send list and a late turn lists twice the profile's
// packets, so a profile gets at most half of that list. Every calculator
// counts this as part of the packet budget: it never makes a profile with
// more packets, whatever the session's packet count allows.
constexpr unsigned PROFILE_PACKETS_MAX = 64;

// Profile modes.
constexpr uint32_t PROFILE_MODE_VAR = 0;     // whole frames, equal packets, derived cycle
constexpr uint32_t PROFILE_MODE_FIX = 1;     // exact cycle, fractional frames per packet
constexpr uint32_t PROFILE_MODE_RANDOM = 2;  // as FIX, each cycle drawn between minCycle and cycle
constexpr uint32_t PROFILE_MODE_SINK = 3;    // cycle set by the target

struct Profile {
    ZEFRA::Clock cycle = 0;
    uint32_t fixedSize = 0;     // bytes of every packet; 0 = sizes follow frames
    uint32_t packDataSize = 0;  // largest payload one packet may need, bytes
    int32_t frames = 0;         // frames per packet, 14 fraction bits
    uint16_t packets = 0;       // packets per cycle
    ZEFRA::Clock minCycle = 0;  // shortest random cycle (mode 2), else 0
    uint32_t mode = 0;

    // Whether the worker can stream this profile with packets of at most
    // maxPacketSize bytes: a cycle, 1 to PROFILE_PACKETS_MAX packets, a packet
    // that carries something and stays within maxPacketSize even at the
    // largest feedback correction (packDataSize), and for mode 2 a minimum of
    // at least 1 µs below the cycle. A default Profile is not usable; a
    // calculator that cannot produce a profile leaves one that is not.
    bool isUsable(uint16_t maxPacketSize) const;
};

// The calculator. Public fields, in the order the session knows them: the
// result being built, the target's parameters, then the inputs of the
// current computation. A computation that fails may have changed some
// result fields; the caller then takes nothing from it.
class ProfileMaker {
public:
    // Result being built.
    ZEFRA::Clock cycle = ZEFRA::CLOCK_SECOND;
    uint32_t fixedSize = 0;
    uint32_t packDataSize = 0;
    int32_t frames = 0;
    uint16_t packets = 1;
    uint32_t mode = 0;
    ZEFRA::Clock minCycle = 0;

    // The target's parameters (setParameter).
    uint16_t min = 0;       // shortest acceptable cycle, 10 µs units
    uint16_t max = 0;       // longest acceptable cycle, 10 µs units
    uint16_t prof = 0;      // search flags PROF_*
    uint32_t baseMin = 0;   // bytes per sample period at the base rate
    uint32_t frameMax = 0;  // largest frame of any format the target takes, bytes

    // Inputs of the current computation (setConfig).
    FormatConfigure config;
    ZEFRA::Clock limitCycle = 0;
    uint16_t PackDataSize = 0;   // bytes per packet
    uint16_t PackDataCount = 0;  // packets per cycle
    bool fallback = false;       // forces the packet-count search
    bool RezuzodivMode = false;  // min is one of the fixed target periods

    // Flags of prof.
    static constexpr uint16_t PROF_NO_WINDOW = 0x01;   // min/max window not enforced
    static constexpr uint16_t PROF_VAR = 0x02;         // Var instead of Fix
    static constexpr uint16_t PROF_UPWARD = 0x04;      // search upward from limitCycle
    static constexpr uint16_t PROF_COUNT = 0x08;       // search over the packet count
    static constexpr uint16_t PROF_SINK_CYCLE = 0x20;  // the target sets the cycle

    ProfileMaker() = default;

    void setConfig(FormatConfigure config, ZEFRA::Clock limitCycle, unsigned short PackDataSize,
                   unsigned short PackDataCount);
    // Stores the target's parameters and clears the cycle. False when min,
    // max and prof are all 0 (the target announced nothing; RezuzodivMode
    // then stays as it was).
    bool setParameter(unsigned short min, unsigned short max, unsigned short prof, unsigned baseMin,
                      unsigned frameMax);

    // Every calculator below refuses (false) a format without a byte rate or
    // with one beyond 32 bits, a negative count, and an empty budget. count 0
    // means the session's whole packet count. On true the result fields hold
    // a profile that isUsable(PackDataSize).

    // Keeps the cycle (shortened in 50 µs steps until it fits the budget)
    // and splits it into packets of fractional frames.
    bool configTransferFix(ZEFRA::Clock c, int count);
    // Whole frames in equal packets; the cycle is the exact duration of the
    // frames sent, so it may differ from c.
    bool configTransferVar(ZEFRA::Clock c, int count);
    // Fix / Var with 1, 2, ... packets, up to the budget: the first count
    // that keeps the cycle, or the count before the first one more packet
    // no longer changes.
    bool configTransferFixAuto(ZEFRA::Clock c);
    bool configTransferVarAuto(ZEFRA::Clock c);
    // `size` bytes a cycle (whole frames) in as few equal packets as the
    // packet size allows, within the budget; the cycle is the time they last.
    bool configTransferSizeFix(unsigned long size);
    // Largest packets, as few as reach limitCycle. When the whole budget
    // cannot reach it, the profile takes the whole budget (a shorter cycle).
    // Always stores a result; false, and an unusable result, when no packet
    // can hold a frame or the format has no byte rate.
    bool configTransferSizeMax();
    // Fix, then cycles drawn between minCycle and the Fix cycle.
    bool configTransferRandom(ZEFRA::Clock minCycle, ZEFRA::Clock c, int count);
    // The search the target's parameters ask for.
    bool configTransferAuto();
    // The target-driven search with its fall-backs. Always stores a result;
    // false, and an unusable result, when even the last fall-back finds no
    // profile.
    bool configTransferAuto(ZEFRA::Clock c);

    operator Profile() const;

private:
    // n packets of a fixed size in whole frames of f bytes each.
    void setFixedPackets(uint64_t n, uint64_t size, uint64_t f);
    uint64_t byteRate() const;
    uint32_t frameSize() const;
    unsigned packetBudget(int count) const;
    ZEFRA::Clock slackCycle() const;
    ZEFRA::Clock budgetTime() const;
    bool reachable(ZEFRA::Clock wanted) const;
    ZEFRA::Clock searchCeiling(ZEFRA::Clock from) const;
    bool calculate(bool var, ZEFRA::Clock c, int count);
    bool countSearch(bool var, ZEFRA::Clock c);
    bool targetCycle(const char*& name);
    bool upwardSearch(bool var);
    bool maximumCycle(bool var);
    bool fallbackSearch(ZEFRA::Clock c);
    void setUnusable();
};

// What the session hands over for a computation.
struct ProfileInputs {
    FormatConfigure sinkConfig;
    uint16_t maxPacketSize = 0;
    uint16_t maxPacketCount = 0;
};

// The session's profile table with the transfer operations that fill it. The
// session owns one and passes its current format and packet budget to each
// operation. A table entry is always usable: an operation whose result is
// not leaves the table as it was and returns false.
class ProfileTable {
public:
    static constexpr unsigned PROFILE_TABLE_SIZE = 10;

    // The session's calculator, which keeps the target's parameters between
    // connections (inquiryParameter calls its setParameter).
    ProfileMaker& getMaker() { return maker_; }
    const ProfileMaker& getMaker() const { return maker_; }

    // Each sets the maker up with a 400 µs limit and runs the maker's
    // operation of the same name; on success profile 0 is the result and the
    // count 1.
    bool configTransferFix(const ProfileInputs& in, ZEFRA::Clock c, int count);
    bool configTransferVar(const ProfileInputs& in, ZEFRA::Clock c, int count);
    bool configTransferFixAuto(const ProfileInputs& in, ZEFRA::Clock c);
    bool configTransferVarAuto(const ProfileInputs& in, ZEFRA::Clock c);
    bool configTransferRandom(const ProfileInputs& in, ZEFRA::Clock minCycle, ZEFRA::Clock c, int count);
    // The maximum-size profile reaching `limit`; profile 0, count 1.
    bool configTransferVarMax(const ProfileInputs& in, ZEFRA::Clock limit);
    // Profile 0: the target's preferred profile at or above `limit`; profile
    // 1: the same search near fallbackLimit with the packet-count search
    // forced. The usable ones are kept in that order (count 2, or 1 when one
    // of them has no usable result); false, table unchanged, when neither is.
    bool configTransferAuto(const ProfileInputs& in, ZEFRA::Clock limit, ZEFRA::Clock c,
                            ZEFRA::Clock fallbackLimit);
    // Profile 0 = p, count 1, when p is usable with this packet size.
    bool setConfigTransfer(const ProfileInputs& in, const Profile& p);
    // The maker set up for `limit`, as a copy to compute with.
    ProfileMaker getProfileMaker(const ProfileInputs& in, ZEFRA::Clock limit);

    // No profile (a session's start).
    void clear() { count_ = 0; }
    uint32_t getCount() const { return count_; }
    // Entry i (0 .. PROFILE_TABLE_SIZE - 1).
    const Profile& getProfile(unsigned i) const { return profiles_[i]; }

    // Profile 0's fields.
    ZEFRA::Clock getCycleTime() const { return profiles_[0].cycle; }
    ZEFRA::Clock getMinCycleTime() const { return profiles_[0].minCycle; }
    // Bytes of one packet: the fixed size, or the whole frames per packet in
    // bytes of sinkConfig.
    uint32_t getCycleSize(FormatConfigure sinkConfig) const;
    uint16_t getCyclePackets() const { return profiles_[0].packets; }
    uint32_t getMode() const { return profiles_[0].mode; }

private:
    bool storeOne(const ProfileInputs& in);

    Profile profiles_[PROFILE_TABLE_SIZE];
    uint32_t count_ = 0;
    ProfileMaker maker_;
};

}  // namespace VELANTO
