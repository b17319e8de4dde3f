#pragma once
// The ring of audio blocks between a session's buffer thread (the producer)
// and its worker (the consumer).
//
// Single producer, single consumer: only the consumer moves the read
// position and only the producer moves the write position while a session
// runs. Both are published with release stores and read with acquire loads,
// so a block's bytes are visible before its slot is. No lock: waiting for
// room or for a block is the owner's business. The consumer's move (take)
// and the producer's look for room (full) are also in the single total
// order of sequentially consistent operations, so that an owner can pair
// them with a flag of its own: a producer that raises "I wait for room" and
// then finds the ring full, and a consumer that takes and then finds the
// flag down, cannot both happen.
//
// The slot just behind the read position is never written: the consumer
// may still be playing it. With N slots at most N - 1 blocks are queued.
// Set-up (setup, add) and the position moves (seek, rewind) are for the
// host thread while neither side runs.

#include <atomic>
#include <cstddef>
#include <vector>

#include "stream/Stream.h"

namespace VELANTO {

class BlockRing {
public:
    BlockRing() = default;
    BlockRing(const BlockRing&) = delete;
    BlockRing& operator=(const BlockRing&) = delete;

    // count + 1 slots of bytes bytes each, all fill, count of them queued
    // (the ring starts full).
    void setup(size_t count, unsigned long bytes, unsigned char fill);
    // Appends block (moved) as a new slot; the ring is then full.
    void add(Stream& block);

    size_t size() const { return slots_.size(); }
    const Stream& slot(size_t i) const { return slots_[i]; }
    // Blocks queued.
    unsigned long queued() const;
    bool empty() const;

    // ---- producer
    // Whether no slot may be written (a ring without slots is full).
    bool full() const;
    // Whether the slot at the write position may be written.
    bool writable() const;
    // The slot at the write position; only when writable.
    Stream& writeSlot() { return slots_[write_.load(std::memory_order_relaxed)]; }
    // Queues the slot at the write position.
    void commit();

    // ---- consumer
    // The next queued block into out (its storage stays the ring's) and the
    // read position past it; false, out untouched, when none is queued.
    bool take(_velanto_stream& out);

    // ---- host thread, neither side running
    // Moves the read position n slots: forward at most up to the write
    // position, backward at most to the slot after it.
    void seek(long n);
    // Full again: everything in the ring queued.
    void rewind();

private:
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

    std::vector<Stream> slots_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
};

}  // namespace VELANTO
