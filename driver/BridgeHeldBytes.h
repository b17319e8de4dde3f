#pragma once
// How much of a node's audio the daemon holds: read from the node's ring,
// not yet put into packets for the target. Bytes of the stream's own
// format, so a player turns them into frames with its frame size.
//
// Two counts that only grow while a session streams: in, added by the
// producer (the buffer thread, for every block it queues, and for the
// silence a session's ring starts with), and out, added by the consumer
// (the worker, once it has cut a block into packets). Each count has one
// writer, so anyone may read the difference at any time without a lock; a
// reader that catches the two between a reset's stores sees no more than
// the new amount, and never a negative one.
//
// The target's own buffer is not counted: the daemon cannot see when the
// target plays, and what it has sent is the target's latency, as a sound
// card's is its converter's.

#include <atomic>
#include <cstdint>

struct BridgeHeldBytes {
    std::atomic<uint64_t> in{0};
    std::atomic<uint64_t> out{0};

    uint64_t held() const
    {
        // out first: in only grows ahead of it.
        const uint64_t o = out.load(std::memory_order_acquire);
        const uint64_t i = in.load(std::memory_order_acquire);
        return i > o ? i - o : 0;
    }
    // Starts over with queued bytes held; only while neither side runs.
    void reset(uint64_t queued)
    {
        // in first: in between, the difference is at most queued.
        in.store(queued, std::memory_order_release);
        out.store(0, std::memory_order_release);
    }
};
