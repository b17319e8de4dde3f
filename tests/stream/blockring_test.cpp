#include "stream/BlockRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using VELANTO::BlockRing;
using VELANTO::Stream;
using VELANTO::_velanto_stream;

namespace {

// Writes value into every byte of the slot at the write position and
// queues it.
void produce(BlockRing& r, unsigned char value)
{
    ASSERT_TRUE(r.writable());
    Stream& s = r.writeSlot();
    std::memset(s.data, value, s.size);
    r.commit();
}

// The first byte of the next queued block; -1 when none is queued.
int consume(BlockRing& r)
{
    _velanto_stream out{};
    if (!r.take(out)) return -1;
    return out.data[0];
}

// Sets r up with count + 1 slots, takes them all, then queues values.
void refill(BlockRing& r, size_t count, const std::vector<unsigned char>& values)
{
    r.setup(count, 4, 0);
    while (consume(r) >= 0) {
    }
    for (unsigned char v : values) produce(r, v);
}

}  // namespace

TEST(BlockRing, StartsFullOfFillBlocks)
{
    BlockRing r;
    r.setup(3, 16, 0x80);
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(r.queued(), 3u);
    EXPECT_TRUE(r.full());
    EXPECT_FALSE(r.writable());
    for (size_t i = 0; i < r.size(); ++i) {
        ASSERT_EQ(r.slot(i).size, 16u);
        EXPECT_EQ(r.slot(i).data[15], 0x80);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(consume(r), 0x80);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(consume(r), -1);
}

TEST(BlockRing, BlocksComeOutInOrderAndAtMostSizeMinusOneAreQueued)
{
    BlockRing r;
    refill(r, 3, {});
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.queued(), 0u);
    produce(r, 1);
    produce(r, 2);
    produce(r, 3);
    EXPECT_EQ(r.queued(), 3u);
    EXPECT_TRUE(r.full());  // the slot behind the read position stays
    EXPECT_EQ(consume(r), 1);
    EXPECT_FALSE(r.full());
    produce(r, 4);  // wraps
    for (int want : {2, 3, 4}) EXPECT_EQ(consume(r), want);
    EXPECT_EQ(consume(r), -1);
}

TEST(BlockRing, SeekStaysBetweenItsBounds)
{
    // Four slots, 1 2 3 queued and then 1 taken: 2 and 3 queued, the slot of
    // 1 behind the read position.
    const struct {
        long n;
        std::vector<int> then;  // what comes out afterwards
    } cases[] = {
        {0, {2, 3}},
        {1, {3}},
        {2, {}},
        {9, {}},       // no further than the write position
        {-1, {1, 2, 3}},
        {-9, {1, 2, 3}},  // no further back than the slot after the write position
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        BlockRing r;
        refill(r, 3, {1, 2, 3});
        ASSERT_EQ(consume(r), 1);
        r.seek(c.n);
        std::vector<int> got;
        for (int v = consume(r); v >= 0; v = consume(r)) got.push_back(v);
        EXPECT_EQ(got, c.then);
    }
}

TEST(BlockRing, RewindQueuesEverythingAgain)
{
    BlockRing r;
    refill(r, 3, {7});
    r.rewind();
    EXPECT_EQ(r.queued(), 3u);
    EXPECT_TRUE(r.full());
}

TEST(BlockRing, AddedSlotsMakeAFullRing)
{
    const struct {
        size_t slots;
        unsigned long queued;
    } cases[] = {{1, 0}, {2, 1}, {4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        BlockRing r;
        for (size_t i = 0; i < c.slots; ++i) {
            Stream s;
            s.resize(8, static_cast<unsigned char>(i));
            r.add(s);
            EXPECT_EQ(s.data, nullptr);  // the storage moved into the ring
        }
        EXPECT_EQ(r.size(), c.slots);
        EXPECT_EQ(r.queued(), c.queued);
        EXPECT_TRUE(r.full());
    }
}

TEST(BlockRing, ARingWithoutSlotsHoldsNothing)
{
    BlockRing r;
    EXPECT_TRUE(r.full());
    EXPECT_FALSE(r.writable());
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(consume(r), -1);
    r.seek(3);
    r.rewind();
    EXPECT_EQ(r.size(), 0u);
}

// A producer and a consumer thread without any lock: every block arrives
// once, in order, with the bytes written before it was queued.
TEST(BlockRing, OneProducerOneConsumerPassEveryBlockInOrder)
{
    constexpr uint32_t BLOCKS = 20000;
    BlockRing r;
    r.setup(7, 64, 0);
    while (consume(r) >= 0) {
    }
    std::thread producer([&r] {
        for (uint32_t n = 0; n < BLOCKS;) {
            if (!r.writable()) {
                std::this_thread::yield();
                continue;
            }
            Stream& s = r.writeSlot();
            for (unsigned long i = 0; i < s.size; ++i) s.data[i] = static_cast<unsigned char>(n + i);
            r.commit();
            ++n;
        }
    });
    uint32_t received = 0;
    uint32_t wrong = 0;
    while (received < BLOCKS) {
        _velanto_stream out{};
        if (!r.take(out)) {
            std::this_thread::yield();
            continue;
        }
        for (unsigned long i = 0; i < out.size; ++i) {
            if (out.data[i] != static_cast<unsigned char>(received + i)) ++wrong;
        }
        ++received;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(r.empty());
}
