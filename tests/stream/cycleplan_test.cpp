/*
 * Exercises CyclePlan, which paces packets from a ProfileTable. Each test builds a table, either
 * automatically from a 16-bit stereo 44100 Hz input or from one hand-made Profile, then makes a
 * plan and calls start and startAt before driving beginTurn with the current time. Each turn
 * yields a packet count, a late flag and a ratio, and moves due() on. Late turns raise late(), and
 * report() can switch to a fallback profile, recover from it, or correct the frames or the cycle.
 * nextSize hands out packet sizes that follow the fractional frame count.
 */
#include "stream/CyclePlan.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace VELANTO;
using ZEFRA::Clock;

namespace {

constexpr Clock US = ZEFRA::CLOCK_MICROSECOND;
constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;
constexpr Clock START = 1000 * MS;

FormatConfigure cd()
{
    FormatConfigure f;
    f.setFormat(PCM_S16);
    f.setSpeed(44100);
    f.setChannel(2);
    return f;
}

const ProfileInputs INPUTS{cd(), 1432, 10};
// Two channels of 2-byte PCM_S16 samples make a 4-byte frame.
constexpr uint32_t FRAME = 4;

// Profile 0 of about 1 ms with one packet, profile 1 of about 10 ms with
// two.
ProfileTable twoProfiles()
{
    ProfileTable t;
    t.getMaker().setParameter(0, 0, 0, 4, 4);
    EXPECT_TRUE(t.configTransferAuto(INPUTS, 1 * MS, 0, 10 * MS));
    EXPECT_EQ(t.getCount(), 2u);
    return t;
}

// With fixedSize 0, frames is 44.1 frames in 14 fraction bits: 44.1 × 16384 = 722534.4, stored as
// 722534. With fixedSize 180 it is 45 frames, and 45 << 14 = 737280.
Profile fixed(Clock cycle, uint16_t packets, uint32_t fixedSize = 0)
{
    Profile p;
    p.cycle = cycle;
    p.fixedSize = fixedSize;
    p.packDataSize = fixedSize != 0 ? fixedSize : 184;
    p.frames = fixedSize != 0 ? static_cast<int32_t>((fixedSize / FRAME) << 14) : 722534;  // 44.1 frames
    p.packets = packets;
    p.mode = fixedSize != 0 ? PROFILE_MODE_VAR : PROFILE_MODE_FIX;
    return p;
}

ProfileTable oneProfile(const Profile& p)
{
    ProfileTable t;
    EXPECT_TRUE(t.setConfigTransfer(INPUTS, p));
    return t;
}

}  // namespace

// One turn of a 1 ms profile of 2 packets, begun on time or a cycle late.
TEST(CyclePlan, TurnPacketsDueTimeAndLateCount)
{
    const Clock C = 1 * MS;
    // The due time of a punctual turn is one cycle after START with its lowest bit set, as due()
    // reports it.
    const Clock onTime = (START + C) | 1;
    const struct {
        const char* name;
        bool fast;
        bool late;
        uint16_t pending;
        bool compact;
        size_t packets;
        Clock due;
        int lateCount;
    } cases[] = {
        {"on time", true, false, 0, false, 2, onTime, 0},
        {"on time, resends, compact framing", true, false, 3, true, 4, onTime, 0},
        {"on time, resends, full framing", true, false, 3, false, 2, onTime, 0},
        {"late: the missed cycle goes too", true, true, 0, false, 4, (onTime + C) | 1, 10},
        {"late, no fast feedback", false, true, 0, true, 2, onTime, 10},
        {"late, no fast feedback, resends, compact", false, true, 3, true, 4, onTime, 10},
        {"late, no fast feedback, resends, full", false, true, 3, false, 2, onTime, 10},
    };
    const ProfileTable table = oneProfile(fixed(C, 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CyclePlan plan(table, FRAME, 1432, c.fast, 1);
        plan.start();
        plan.startAt(START);
        // A late turn begins five cycles after START and raises the late count to 10. With fast
        // feedback it also sends the missed cycle, giving 4 packets and one more cycle on due.
        // Without it, pending resends raise the count to 4 only with compact framing.
        const CyclePlan::Turn t = plan.beginTurn(c.late ? START + 5 * C : START, c.pending, c.compact);
        EXPECT_EQ(t.packets, c.packets);
        EXPECT_EQ(t.late, c.late);
        EXPECT_EQ(t.ratio, 1.0f);
        EXPECT_EQ(plan.due(), c.due);
        EXPECT_EQ(plan.late(), c.lateCount);
    }
}

TEST(CyclePlan, LateCountRisesByStepsToItsCeilingAndFallsByOnes)
{
    const ProfileTable table = oneProfile(fixed(1 * MS, 1));
    CyclePlan plan(table, FRAME, 1432, false, 1);
    plan.start();
    plan.startAt(START);
    const Clock farAhead = START + 10 * ZEFRA::CLOCK_SECOND;
    // Steps of 10 while the count is at most 999: 990 is the last to rise.
    for (int i = 1; i <= 99; ++i) plan.beginTurn(farAhead, 0, false);
    // 99 × 10 = 990; the 100th late turn gives 1000.
    EXPECT_EQ(plan.late(), 990);
    plan.beginTurn(farAhead, 0, false);
    EXPECT_EQ(plan.late(), 1000);
    plan.beginTurn(farAhead, 0, false);
    EXPECT_EQ(plan.late(), 1000);  // held
    // On time from here (the due time is far ahead of START).
    plan.beginTurn(START, 0, false);
    EXPECT_EQ(plan.late(), 999);
}

TEST(CyclePlan, FallsBackAfterLateTurnsAndRecoversOnceOnTime)
{
    const ProfileTable table = twoProfiles();
    CyclePlan plan(table, FRAME, 1432, true, 1);
    plan.start();
    plan.startAt(START);
    const Clock farAhead = START + 10 * ZEFRA::CLOCK_SECOND;
    // 19 late turns: 190, below the switch.
    for (int i = 0; i < 19; ++i) plan.beginTurn(farAhead, 0, false);
    plan.report(0, true);
    EXPECT_EQ(plan.profileIndex(), 0);
    plan.beginTurn(farAhead, 0, false);
    // The 20th late turn reaches 200, LATE_SWITCH. The report then moves to profile 1 and sets the
    // count to LATE_AFTER_SWITCH.
    ASSERT_EQ(plan.late(), CyclePlan::LATE_SWITCH);
    plan.report(0, true);
    EXPECT_EQ(plan.profileIndex(), 1);
    EXPECT_EQ(plan.late(), CyclePlan::LATE_AFTER_SWITCH);
    EXPECT_EQ(plan.cycle(), table.getProfile(1).cycle);
    EXPECT_EQ(plan.frames(), table.getProfile(1).frames);
    // A turn at time 0 is on time, so it sends profile 1's own packet count.
    EXPECT_EQ(plan.beginTurn(0, 0, false).packets, table.getProfile(1).packets);
    // No further profile to fall back to.
    for (int i = 0; i < 30; ++i) plan.beginTurn(farAhead * 2, 0, false);
    plan.report(0, true);
    EXPECT_EQ(plan.profileIndex(), 1);

    // Punctual turns take the count back to 0; the next report recovers.
    while (plan.late() > 1) plan.beginTurn(0, 0, false);
    plan.report(0, true);
    EXPECT_EQ(plan.profileIndex(), 1);
    // With the count at 1 the report keeps profile 1. One more punctual turn brings the count to
    // 0, and only then does the report return to profile 0.
    plan.beginTurn(0, 0, false);
    plan.report(0, true);
    EXPECT_EQ(plan.profileIndex(), 0);
    EXPECT_EQ(plan.cycle(), table.getProfile(0).cycle);
}

// The controller corrects the frames of a profile whose sizes follow them,
// the cycle of one with a fixed size; a report held back changes nothing.
TEST(CyclePlan, ReportsCorrectFramesOrCycle)
{
    const struct {
        const char* name;
        uint32_t fixedSize;
        bool counted;
        bool framesMove;
        bool cycleMoves;
    } cases[] = {
        {"sizes follow frames", 0, true, true, false},
        {"fixed size", 180, true, false, true},
        {"held back", 0, false, false, false},
        {"held back, fixed size", 180, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile p = fixed(1 * MS, 1, c.fixedSize);
        const ProfileTable table = oneProfile(p);
        CyclePlan plan(table, FRAME, 1432, true, 1);
        plan.start();
        // A report that is held back leaves frames, cycle and the feedback control value as they
        // were at start.
        plan.report(400, c.counted);
        EXPECT_EQ(plan.frames() != p.frames, c.framesMove);
        EXPECT_EQ(plan.cycle() != p.cycle, c.cycleMoves);
        EXPECT_EQ(plan.feedback().control() != 0, c.counted);
    }
}

TEST(CyclePlan, RandomCyclesStayBetweenTheirBounds)
{
    ProfileTable table;
    ASSERT_TRUE(table.configTransferRandom(INPUTS, 500 * US, 1 * MS, 0));
    const Profile& p = table.getProfile(0);
    ASSERT_EQ(p.mode, PROFILE_MODE_RANDOM);
    CyclePlan plan(table, FRAME, 1432, true, 1);
    plan.start();
    plan.startAt(START);
    bool shorter = false;
    for (int i = 0; i < 200; ++i) {
        const Clock before = plan.due();
        const CyclePlan::Turn t = plan.beginTurn(0, 0, false);
        const Clock step = plan.due() - before;
        // Each step may fall up to one microsecond below minCycle and one clock unit above cycle.
        // The ratio stays in (0, 1], and at least one of the 200 turns must come out shorter.
        EXPECT_GE(step, p.minCycle - US);
        EXPECT_LE(step, p.cycle + 1);
        EXPECT_GT(t.ratio, 0.0f);
        EXPECT_LE(t.ratio, 1.0f);
        shorter = shorter || t.ratio < 1.0f;
    }
    EXPECT_TRUE(shorter);
}

TEST(CyclePlan, PacketSizesFollowTheFrames)
{
    // 44.1 frames of 4 bytes a packet (a little less in 14 fraction bits):
    // 44 or 45 frames, 441 in ten packets but for the fraction's rounding.
    const ProfileTable table = oneProfile(fixed(1 * MS, 1));
    CyclePlan plan(table, FRAME, 1432, true, 1);
    plan.start();
    uint32_t bytes = 0;
    for (int i = 0; i < 10; ++i) {
        // 722534 / 16384 ≈ 44.0999 frames, so each size is 176 or 180 bytes, and ten of them add
        // up to 440 or 441 frames' worth.
        const uint16_t b = plan.nextSize(1.0f);
        EXPECT_TRUE(b == 44 * FRAME || b == 45 * FRAME) << b;
        bytes += b;
    }
    EXPECT_GE(bytes, 440 * FRAME);
    EXPECT_LE(bytes, 441 * FRAME);
}
