#include "stream/PacketRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using VELANTO::PacketRing;
using Ask = PacketRing::Ask;
using ZEFRA::Clock;

namespace {

constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;

// A ring of size slots holding count packets numbered from 0.
PacketRing built(size_t size, uint32_t count)
{
    PacketRing r;
    r.reset(size);
    for (uint32_t i = 0; i < count; ++i) r.addNew();
    return r;
}

}  // namespace

TEST(PacketRing, SizeIsAPowerOfTwoOfAtLeast32)
{
    const struct {
        uint64_t packets;
        size_t size;
    } cases[] = {{0, 32}, {1, 32}, {32, 32}, {33, 64}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto& c : cases) EXPECT_EQ(PacketRing::sizeFor(c.packets), c.size) << c.packets;
}

TEST(PacketRing, NumbersRunOnAndSlotsWrap)
{
    PacketRing r = built(32, 0);
    for (uint32_t n = 0; n < 100; ++n) {
        EXPECT_EQ(r.next(), n);
        EXPECT_EQ(r.addNew(), n % 32) << n;
    }
    EXPECT_EQ(r.next(), 100);
    EXPECT_EQ(r.pending(), 0);
}

// One request against a ring of 32 slots holding packets 0 to built - 1.
TEST(PacketRing, RequestOutcomes)
{
    const struct {
        const char* name;
        uint32_t built;
        uint16_t first;
        Ask ask;
        uint16_t pending;  // afterwards
    } cases[] = {
        {"lost packets are queued", 10, 4, Ask::Queued, 6},
        {"one lost packet", 10, 9, Ask::Queued, 1},
        {"nothing lost", 10, 10, Ask::Covered, 0},
        {"a packet not yet built", 10, 11, Ask::Refused, 0},
        {"never built before the first", 5, 65535, Ask::Refused, 0},
        {"the oldest packet still in the ring", 40, 9, Ask::Queued, 31},
        {"a packet whose slot was taken again", 40, 8, Ask::Refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketRing r = built(32, c.built);
        EXPECT_EQ(r.request(c.first, 0, MS), c.ask);
        EXPECT_EQ(r.pending(), c.pending);
        if (c.ask == Ask::Queued) {
            EXPECT_EQ(r.runStart(), c.first);
        }
    }
}

TEST(PacketRing, ARequestInsideTheQueuedRunGrowsItToTheNewestPacket)
{
    PacketRing r = built(32, 10);
    ASSERT_EQ(r.request(4, 0, MS), Ask::Queued);
    // The run reaches the newest packet already.
    EXPECT_EQ(r.request(6, 0, MS), Ask::Covered);
    EXPECT_EQ(r.pending(), 6);
    // Two new packets went out since: the run takes them too.
    r.addNew();
    r.addNew();
    EXPECT_EQ(r.request(6, 0, MS), Ask::Grown);
    EXPECT_EQ(r.runStart(), 4);
    EXPECT_EQ(r.pending(), 8);
}

TEST(PacketRing, ResendsLeaveTheRunInOrder)
{
    PacketRing r = built(32, 10);
    ASSERT_EQ(r.request(7, 0, MS), Ask::Queued);
    std::vector<size_t> slots;
    while (r.pending() > 0) slots.push_back(r.takeResend(5 * MS));
    EXPECT_EQ(slots, (std::vector<size_t>{7, 8, 9}));
    EXPECT_EQ(r.runStart(), 10);
    for (uint16_t n = 7; n < 10; ++n) EXPECT_EQ(r.timesResent(n), 1) << n;
    EXPECT_EQ(r.timesResent(6), 0);
}

TEST(PacketRing, APacketThatWentAgainWaitsForTheGapThenForTheLimit)
{
    const Clock gap = 20 * MS;
    PacketRing r = built(32, 10);
    Clock due = 100 * MS;
    ASSERT_EQ(r.request(9, due, gap), Ask::Queued);
    r.takeResend(due);
    EXPECT_EQ(r.request(9, due + gap - 1, gap), Ask::InFlight);
    EXPECT_EQ(r.pending(), 0);
    // Asked again each time the gap has passed: it goes until the limit.
    for (uint8_t sent = 1; sent < PacketRing::RESEND_LIMIT; ++sent) {
        due += gap;
        ASSERT_EQ(r.request(9, due, gap), Ask::Queued) << int{sent};
        r.takeResend(due);
    }
    EXPECT_EQ(r.timesResent(9), PacketRing::RESEND_LIMIT);
    EXPECT_EQ(r.request(9, due + gap, gap), Ask::GivenUp);
    // A new packet in the slot starts its count afresh.
    r = built(32, 10);
    EXPECT_EQ(r.timesResent(9), 0);
}

TEST(PacketRing, FreshPacketsPushTheRunOutOfReach)
{
    const struct {
        size_t fresh;
        uint16_t gone, runStart, pending;
    } cases[] = {
        {0, 0, 1, 30},   // nothing new: everything stays
        {2, 0, 1, 30},   // the two free slots take them
        {4, 2, 3, 28},   // packets 1 and 2 lose their slots
        {40, 30, 31, 0}, // a turn larger than the ring: nothing can go again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fresh);
        PacketRing r = built(32, 31);
        ASSERT_EQ(r.request(1, 0, MS), Ask::Queued);
        EXPECT_EQ(r.dropOutOfReach(c.fresh), c.gone);
        EXPECT_EQ(r.runStart(), c.runStart);
        EXPECT_EQ(r.pending(), c.pending);
    }
}

TEST(PacketRing, RunsSpanTheWrapOfTheNumbers)
{
    // 65,540 packets: the numbers have wrapped, the next is 4.
    PacketRing r = built(64, 65540);
    ASSERT_EQ(r.next(), 4);
    ASSERT_EQ(r.request(65530, 0, MS), Ask::Queued);
    EXPECT_EQ(r.pending(), 10);
    std::vector<size_t> slots;
    while (r.pending() > 0) slots.push_back(r.takeResend(0));
    EXPECT_EQ(slots, (std::vector<size_t>{58, 59, 60, 61, 62, 63, 0, 1, 2, 3}));
    EXPECT_EQ(r.runStart(), 4);
    // Behind the wrap, out of the ring: 65,540 - 64 = 65,476 is the oldest kept.
    EXPECT_EQ(r.request(65476, 0, MS), Ask::Refused);
    EXPECT_EQ(r.request(65477, 0, MS), Ask::Queued);
}
