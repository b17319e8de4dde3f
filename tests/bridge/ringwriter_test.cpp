/*
 * These tests drive RingWriter over plain memory laid out like a node: a 24-byte ring followed by
 * a BridgeHeader. A writer is attached to the ring and header, then begun with a ring size, frame
 * size and capacity. Writes copy into the ring, wrap at its end, and publish writePos, writeCount,
 * writeBytes and a cycling record of write sizes. The tests play the daemon by storing readPos.
 * advance() then turns that position into bytes read or an overrun, and takeBack() and
 * dropPending() withdraw unread bytes.
 */
#include "bridge/RingWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Six 4-byte frames; the ring is this small so that wrapping happens within a few writes.
constexpr uint32_t RING = 24;
constexpr uint32_t FRAME = 4;

// A node's mapping in plain memory: the ring, then the header.
struct Mapping {
    // alignas(8) and a 24-byte ring, a multiple of 8, keep the header after the ring 8-byte
    // aligned.
    alignas(8) uint8_t bytes[RING + sizeof(BridgeHeader)] = {};
    BridgeHeader* head() { return reinterpret_cast<BridgeHeader*>(bytes + RING); }
};

class RingWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writer.attach(memory.bytes, memory.head());
        // A capacity of RING - FRAME = 20 lets at most five of the six frames be pending.
        writer.begin(RING, FRAME, RING - FRAME);
    }

    std::vector<uint8_t> counting(size_t bytes, uint8_t from)
    {
        std::vector<uint8_t> data(bytes);
        std::iota(data.begin(), data.end(), from);
        return data;
    }

    // Stands in for the daemon by publishing how far it has read.
    void daemonReads(uint32_t at) { bridgeStore(memory.head()->readPos, at); }

    Mapping memory;
    RingWriter writer;
};

// 16 bytes are written and read. The next 12 start at 16, so 8 reach the end and 4 wrap to the
// start. writePos becomes (16 + 12) % 24 = 4, writeBytes becomes 16 + 12 = 28, and 12 bytes are
// pending.
TEST_F(RingWriterTest, AWriteWrapsRoundTheRingAndIsRecordedOnce)
{
    const std::vector<uint8_t> first = counting(16, 1);
    ASSERT_EQ(writer.write(first.data(), first.size()), 16u);
    daemonReads(16);
    EXPECT_FALSE(writer.advance().overrun);

    const std::vector<uint8_t> second = counting(12, 101);
    ASSERT_EQ(writer.write(second.data(), second.size()), 12u);
    // Eight bytes to the ring's end, the other four from its start.
    EXPECT_EQ(0, std::memcmp(memory.bytes + 16, second.data(), 8));
    EXPECT_EQ(0, std::memcmp(memory.bytes, second.data() + 8, 4));
    // Ring bytes 4 to 15 must still hold the first write.
    EXPECT_EQ(0, std::memcmp(memory.bytes + 4, first.data() + 4, 12)) << "bytes beyond the write were touched";

    BridgeHeader* h = memory.head();
    EXPECT_EQ(bridgeLoad(h->writePos), 4u);
    EXPECT_EQ(bridgeLoad(h->writeCount), 2u);
    EXPECT_EQ(bridgeLoad(h->writeBytes), 28u);
    EXPECT_EQ(bridgeLoad(h->writeSizes[0]), 16u);
    EXPECT_EQ(bridgeLoad(h->writeSizes[1]), 12u);
    EXPECT_EQ(writer.pendingBytes(), 12u);
}

// More writes than there are size slots: the count, byte total and position keep counting after
// the slots are reused.
TEST_F(RingWriterTest, RecordsCycleThroughTheirSlots)
{
    const std::vector<uint8_t> frame = counting(FRAME, 0);
    for (uint32_t i = 0; i < BRIDGE_WRITE_SIZES + 3; ++i) {
        ASSERT_EQ(writer.write(frame.data(), frame.size()), FRAME);
        // Reading everything after each write keeps room in the ring, so every frame fits.
        daemonReads(writer.writePosition());
        writer.advance();
    }
    BridgeHeader* h = memory.head();
    EXPECT_EQ(bridgeLoad(h->writeCount), BRIDGE_WRITE_SIZES + 3);
    EXPECT_EQ(bridgeLoad(h->writeBytes), (BRIDGE_WRITE_SIZES + 3) * FRAME);
    EXPECT_EQ(bridgeLoad(h->writePos), (BRIDGE_WRITE_SIZES + 3) * FRAME % RING);
}

// Only whole frames of the room are taken; the ring is never full to the
// byte, whatever room the caller asks for.
TEST_F(RingWriterTest, AWriteThatDoesNotFitIsCutToWholeFramesOfTheRoom)
{
    struct Case {
        uint32_t capacity;
        uint32_t before;  // written first
        size_t asked;
        uint32_t taken;
    };
    // A trace of the fourth case: with capacity 20 and 12 bytes already written, 8 bytes of room
    // are left, so asking for 10 takes 8. A capacity of 10 holds only two whole frames, so 12
    // asked gives 8 taken.
    const Case cases[] = {
        {RING - FRAME, 0, 22, 20},  // more than the room
        {RING - FRAME, 0, 3, 0},    // less than a frame
        {RING - FRAME, 20, 4, 0},   // no room left
        {RING - FRAME, 12, 10, 8},  // part of the room
        {RING, 0, RING, RING - FRAME},  // a capacity of the whole ring
        {10, 0, 12, 8},             // a capacity inside a frame
    };
    for (const Case& c : cases) {
        Mapping fresh;
        RingWriter w;
        w.attach(fresh.bytes, fresh.head());
        w.begin(RING, FRAME, c.capacity);
        const std::vector<uint8_t> data = counting(RING, 0);
        ASSERT_EQ(w.write(data.data(), c.before), c.before);
        const uint32_t count = bridgeLoad(fresh.head()->writeCount);
        EXPECT_EQ(w.write(data.data(), c.asked), c.taken) << c.capacity << " " << c.before << " " << c.asked;
        // A write that takes nothing leaves no record.
        EXPECT_EQ(bridgeLoad(fresh.head()->writeCount), count + (c.taken != 0 ? 1 : 0));
        EXPECT_EQ(w.pendingBytes(), c.before + c.taken);
    }
}

TEST_F(RingWriterTest, FillAndUnpacked24WriteWhatTheyAreGivenAcrossTheEnd)
{
    Mapping fresh;
    RingWriter w;
    w.attach(fresh.bytes, fresh.head());
    // Frames of two three-byte samples: the ring's end falls inside one.
    w.begin(RING, 6, RING - 6);
    // fill writes 12 bytes of 0x80 from position 0; byte 12 must stay zero.
    ASSERT_EQ(w.fill(0x80, 12), 12u);
    EXPECT_EQ(fresh.bytes[0], 0x80);
    EXPECT_EQ(fresh.bytes[11], 0x80);
    EXPECT_EQ(fresh.bytes[12], 0x00);
    bridgeStore(fresh.head()->readPos, uint32_t(12));
    w.advance();

    const uint8_t words[] = {1, 2, 3, 0xEE, 4, 5, 6, 0xEE, 7, 8, 9, 0xEE, 10, 11, 12, 0xEE,
                             13, 14, 15, 0xEE, 16, 17, 18, 0xEE};
    // The source holds six 4-byte groups, and the first three bytes of each are written, dropping
    // the 0xEE. That makes 18 bytes: 12 from 12 to the end, then 6 wrapping to the start, leaving
    // writePos at 6.
    ASSERT_EQ(w.writeUnpacked24(words, 18), 18u);
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(0, std::memcmp(fresh.bytes + 12, expected, sizeof(expected)));
    const uint8_t wrapped[] = {13, 14, 15, 16, 17, 18};
    EXPECT_EQ(0, std::memcmp(fresh.bytes, wrapped, sizeof(wrapped)));
    EXPECT_EQ(bridgeLoad(fresh.head()->writePos), 6u);
}

// Two writes of 8 bytes with 4 read leave 12 pending.
TEST_F(RingWriterTest, TakeBackShrinksOnlyTheLatestRecordAndNeverTheReadBytes)
{
    const std::vector<uint8_t> data = counting(RING, 0);
    ASSERT_EQ(writer.write(data.data(), 8), 8u);
    ASSERT_EQ(writer.write(data.data(), 8), 8u);
    daemonReads(4);
    writer.advance();
    BridgeHeader* h = memory.head();

    // Whole frames only, and the latest record cannot go below zero.
    EXPECT_EQ(writer.takeBack(11), 8u);
    EXPECT_EQ(bridgeLoad(h->writeSizes[1]), 0u);
    EXPECT_EQ(bridgeLoad(h->writeSizes[0]), 8u);
    EXPECT_EQ(bridgeLoad(h->writePos), 8u);
    EXPECT_EQ(bridgeLoad(h->writeBytes), 8u);
    // Only bytes 4 to 7 of the first write are still unread, so asking for 100 takes 4.
    EXPECT_EQ(writer.takeBack(100), 4u) << "only the unread frame of the first write";
    EXPECT_EQ(bridgeLoad(h->writePos), 4u);
    EXPECT_EQ(writer.takeBack(4), 0u);
    EXPECT_EQ(writer.pendingBytes(), 0u);

    // The next write goes where the taken-back bytes were.
    ASSERT_EQ(writer.write(data.data() + 8, 4), 4u);
    EXPECT_EQ(0, std::memcmp(memory.bytes + 4, data.data() + 8, 4));
}

// 16 bytes are written and read. The next 12 wrap and end at 4. Taking back 8 moves writePos to 4
// - 8 + 24 = 20 and shrinks that record from 12 to 4.
TEST_F(RingWriterTest, TakeBackAcrossTheRingsStartMovesTheWritePositionBackRound)
{
    const std::vector<uint8_t> data = counting(RING, 0);
    ASSERT_EQ(writer.write(data.data(), 16), 16u);
    daemonReads(16);
    writer.advance();
    ASSERT_EQ(writer.write(data.data(), 12), 12u);  // ends at 4
    EXPECT_EQ(writer.takeBack(8), 8u);
    EXPECT_EQ(bridgeLoad(memory.head()->writePos), 20u);
    EXPECT_EQ(bridgeLoad(memory.head()->writeSizes[1]), 4u);
}

// The reader's position, step by step: what counts as read, and when the
// daemon has overrun the writer.
TEST_F(RingWriterTest, ReadPositionProgress)
{
    // Each step stores readPos, then checks the bytes advance() counts as read, whether it reports
    // an overrun, and what is left pending.
    struct Step {
        uint32_t readPos;
        uint32_t read;
        bool overrun;
        uint32_t pending;
    };
    struct Case {
        const char* name;
        uint32_t written;
        std::vector<Step> steps;
    };
    // Reads are counted in whole frames. A position past everything written, or one that wraps
    // past the writer, is an overrun. A position at or beyond RING is ignored.
    const Case cases[] = {
        {"no progress", 16, {{0, 0, false, 16}, {0, 0, false, 16}}},
        {"in steps", 16, {{4, 4, false, 12}, {12, 8, false, 4}, {16, 4, false, 0}}},
        {"inside a frame counts the whole frames", 16, {{6, 4, false, 12}, {7, 0, false, 12}, {8, 4, false, 8}}},
        {"past everything written", 8, {{12, 8, true, 0}}},
        {"past the end and round", 20, {{20, 20, false, 0}, {4, 0, true, 0}}},
        {"beyond the ring", 16, {{RING, 0, false, 16}, {RING + 4, 0, false, 16}, {0xFFFFFFFC, 0, false, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mapping fresh;
        RingWriter w;
        w.attach(fresh.bytes, fresh.head());
        w.begin(RING, FRAME, RING - FRAME);
        const std::vector<uint8_t> data = counting(c.written, 0);
        ASSERT_EQ(w.write(data.data(), c.written), c.written);
        for (const Step& s : c.steps) {
            bridgeStore(fresh.head()->readPos, s.readPos);
            const RingWriter::Progress p = w.advance();
            EXPECT_EQ(p.readBytes, s.read) << "readPos " << s.readPos;
            EXPECT_EQ(p.overrun, s.overrun) << "readPos " << s.readPos;
            EXPECT_EQ(w.pendingBytes(), s.pending) << "readPos " << s.readPos;
        }
    }
}

// 8 bytes are written, then the daemon reports 14. Its frame, 12 to 16, is where writing resumes,
// so writePos becomes 20 and the room left is 20 - 8 = 12.
TEST_F(RingWriterTest, AfterAnOverrunWritingGoesOnWhereTheDaemonReads)
{
    const std::vector<uint8_t> data = counting(8, 1);
    ASSERT_EQ(writer.write(data.data(), 8), 8u);
    daemonReads(14);  // inside a frame: the frame it is in
    ASSERT_TRUE(writer.advance().overrun);
    ASSERT_EQ(writer.write(data.data(), 8), 8u);
    EXPECT_EQ(0, std::memcmp(memory.bytes + 12, data.data(), 8));
    EXPECT_EQ(bridgeLoad(memory.head()->writePos), 20u);
    EXPECT_EQ(writer.roomBytes(), RING - FRAME - 8);
}

// 16 bytes are written and 8 read. dropPending forgets the 8 unread bytes, so writeBytes drops to
// 8 and writePos moves to the reader at 8.
TEST_F(RingWriterTest, DropPendingPublishesTheBytesForgottenAndFollowsTheReader)
{
    const std::vector<uint8_t> data = counting(16, 1);
    ASSERT_EQ(writer.write(data.data(), 16), 16u);
    daemonReads(8);
    writer.advance();
    writer.dropPending();
    BridgeHeader* h = memory.head();
    EXPECT_EQ(bridgeLoad(h->writeBytes), 8u) << "only what the daemon read stays written";
    EXPECT_EQ(bridgeLoad(h->writePos), 8u);
    EXPECT_EQ(writer.pendingBytes(), 0u);

    // A reader position outside the ring: the writer starts at the ring's start.
    daemonReads(RING + 8);
    writer.dropPending();
    EXPECT_EQ(bridgeLoad(h->writePos), 0u);
    EXPECT_EQ(bridgeLoad(h->writeBytes), 8u);
}

TEST_F(RingWriterTest, WithoutAStreamNothingIsWrittenOrRead)
{
    // end() leaves no active stream, so the calls below change neither the counts nor the ring.
    writer.end();
    const std::vector<uint8_t> data = counting(8, 1);
    EXPECT_EQ(writer.write(data.data(), 8), 0u);
    EXPECT_EQ(writer.fill(0, 8), 0u);
    EXPECT_EQ(writer.takeBack(8), 0u);
    daemonReads(8);
    EXPECT_EQ(writer.advance().readBytes, 0u);
    EXPECT_EQ(bridgeLoad(memory.head()->writeCount), 0u);
    EXPECT_EQ(memory.bytes[0], 0u);

    // A ring too small for two frames carries no stream either.
    writer.begin(FRAME, FRAME, FRAME);
    EXPECT_FALSE(writer.active());
    EXPECT_EQ(writer.write(data.data(), 4), 0u);
}

}  // namespace
