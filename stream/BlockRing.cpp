/*
 * Keeps the ring's slots and its two positions. Every index wraps through next, and the number
 * queued is how far write leads read around the ring.
 */
#include "stream/BlockRing.h"

namespace VELANTO {

void BlockRing::setup(size_t count, unsigned long bytes, unsigned char fill)
{
    // Example: count 3 gives 4 slots with read 1 and write 0. Queued is then (0 + 4 - 1) % 4 = 3,
    // and next(write) equals read, so the ring is full.
    slots_.resize(count + 1);
    for (Stream& s : slots_) s.resize(bytes, fill);
    write_.store(0, std::memory_order_release);
    read_.store(1, std::memory_order_release);
}

void BlockRing::add(Stream& block)
{
    slots_.emplace_back(std::move(block));
    // With a single slot the ring can hold nothing: both positions meet.
    read_.store(slots_.size() > 1 ? 1 : 0, std::memory_order_release);
    write_.store(0, std::memory_order_release);
}

unsigned long BlockRing::queued() const
{
    const size_t n = slots_.size();
    if (n == 0) return 0;
    const size_t r = read_.load(std::memory_order_acquire);
    const size_t w = write_.load(std::memory_order_acquire);
    // Adding n keeps the difference from wrapping below zero in size_t.
    return static_cast<unsigned long>((w + n - r) % n);
}

bool BlockRing::empty() const
{
    return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
}

bool BlockRing::full() const
{
    if (slots_.empty()) return true;
    return next(write_.load(std::memory_order_relaxed)) == read_.load(std::memory_order_seq_cst);
}

bool BlockRing::writable() const
{
    if (slots_.empty()) return false;
    return next(write_.load(std::memory_order_acquire)) != read_.load(std::memory_order_acquire);
}

void BlockRing::commit()
{
    write_.store(next(write_.load(std::memory_order_relaxed)), std::memory_order_release);
}

bool BlockRing::take(_velanto_stream& out)
{
    if (slots_.empty()) return false;
    const size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    out.data = slots_[r].data;
    out.size = slots_[r].size;
    read_.store(next(r), std::memory_order_seq_cst);
    return true;
}

void BlockRing::seek(long n)
{
    if (slots_.empty()) return;
    size_t r = read_.load(std::memory_order_acquire);
    const size_t w = write_.load(std::memory_order_acquire);
    if (n > 0) {
        for (long i = 0; i < n && r != w; ++i) r = next(r);
    } else {
        // Going backward, the read position stops at the slot after write, so at most n - 1 blocks
        // become queued; going forward, it stops at write and the ring is empty. Example with 4
        // slots, write 0 and read 2: seek(-5) steps to 1 and stops.
        const size_t limit = next(w);
        for (long i = 0; i > n && r != limit; --i) r = r == 0 ? slots_.size() - 1 : r - 1;
    }
    read_.store(r, std::memory_order_release);
}

void BlockRing::rewind()
{
    if (slots_.empty()) return;
    write_.store(0, std::memory_order_release);
    // These are the positions that setup and add leave: every slot except the one at write is
    // queued.
    read_.store(slots_.size() > 1 ? 1 : 0, std::memory_order_release);
}

}  // namespace VELANTO
