#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/Clock.h"

namespace VELANTO {

// How punctually a worker sends, for measuring: for every cycle, the time
// from the cycle's due time until the transport returned from sending the
// cycle's packets, in a histogram, and how many turns began when their due
// time had already come (the worker's late cycles). The worker fills one
// only when it was handed one (Sync::setLatenessProbe); the record lives in
// the caller's storage, so the worker allocates nothing for it and takes no
// lock: every update is a relaxed atomic add or a compare-exchange. It may be
// read while a worker runs (a cycle's figures may then be half in) and may be
// shared by several sessions.
class SyncLateness {
public:
    // Buckets: 100 ns wide below 100 µs, 1 µs wide below 1 ms, 100 µs wide
    // below 100 ms, and one for everything later.
    static constexpr uint64_t FINE_END_NS = 100000;
    static constexpr uint64_t FINE_STEP_NS = 100;
    static constexpr uint64_t MID_END_NS = 1000000;
    static constexpr uint64_t MID_STEP_NS = 1000;
    static constexpr uint64_t COARSE_END_NS = 100000000;
    static constexpr uint64_t COARSE_STEP_NS = 100000;
    static constexpr size_t FINE_BUCKETS = FINE_END_NS / FINE_STEP_NS;
    static constexpr size_t MID_BUCKETS = (MID_END_NS - FINE_END_NS) / MID_STEP_NS;
    static constexpr size_t COARSE_BUCKETS = (COARSE_END_NS - MID_END_NS) / COARSE_STEP_NS;
    static constexpr size_t BUCKETS = FINE_BUCKETS + MID_BUCKETS + COARSE_BUCKETS + 1;

    // One cycle: late = time the send returned minus the due time (a
    // negative value, a return before the due time, counts as 0 and as
    // early); lateTurn = the turn began at or after its due time.
    void record(int64_t late, bool lateTurn)
    {
        uint64_t ns = 0;
        if (late < 0)
            early_.fetch_add(1, std::memory_order_relaxed);
        else
            ns = static_cast<uint64_t>(late) / ZEFRA::CLOCK_NANOSECOND;
        buckets_[bucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
        cycles_.fetch_add(1, std::memory_order_relaxed);
        if (lateTurn) lateTurns_.fetch_add(1, std::memory_order_relaxed);
        uint64_t seen = maxNs_.load(std::memory_order_relaxed);
        while (ns > seen && !maxNs_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
        }
    }

    void reset()
    {
        for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
        cycles_.store(0, std::memory_order_relaxed);
        lateTurns_.store(0, std::memory_order_relaxed);
        early_.store(0, std::memory_order_relaxed);
        maxNs_.store(0, std::memory_order_relaxed);
    }

    uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    uint64_t lateTurns() const { return lateTurns_.load(std::memory_order_relaxed); }
    uint64_t early() const { return early_.load(std::memory_order_relaxed); }
    uint64_t maxNs() const { return maxNs_.load(std::memory_order_relaxed); }
    uint64_t bucketCount(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

    // The upper edge, in ns, of the bucket that holds the q-quantile (0 < q
    // <= 1) of the recorded cycles, the exact maximum when that is lower;
    // 0 when nothing was recorded. Beyond the last edge: the maximum.
    uint64_t quantileNs(double q) const
    {
        uint64_t total = 0;
        for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
        if (total == 0) return 0;
        const double want = q * static_cast<double>(total);
        uint64_t rank = static_cast<uint64_t>(want);
        if (static_cast<double>(rank) < want) ++rank;
        if (rank == 0) rank = 1;
        uint64_t seen = 0;
        const uint64_t top = maxNs();
        for (size_t i = 0; i < BUCKETS; ++i) {
            seen += buckets_[i].load(std::memory_order_relaxed);
            if (seen >= rank) return i + 1 == BUCKETS ? top : std::min(upperEdgeNs(i), top);
        }
        return top;
    }

    static size_t bucketOf(uint64_t ns)
    {
        if (ns < FINE_END_NS) return static_cast<size_t>(ns / FINE_STEP_NS);
        if (ns < MID_END_NS) return FINE_BUCKETS + static_cast<size_t>((ns - FINE_END_NS) / MID_STEP_NS);
        if (ns < COARSE_END_NS)
            return FINE_BUCKETS + MID_BUCKETS + static_cast<size_t>((ns - MID_END_NS) / COARSE_STEP_NS);
        return BUCKETS - 1;
    }
    // First value above bucket i (the last bucket has no edge).
    static uint64_t upperEdgeNs(size_t i)
    {
        if (i < FINE_BUCKETS) return (i + 1) * FINE_STEP_NS;
        i -= FINE_BUCKETS;
        if (i < MID_BUCKETS) return FINE_END_NS + (i + 1) * MID_STEP_NS;
        i -= MID_BUCKETS;
        if (i < COARSE_BUCKETS) return MID_END_NS + (i + 1) * COARSE_STEP_NS;
        return UINT64_MAX;
    }

private:
    std::array<std::atomic<uint64_t>, BUCKETS> buckets_{};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> lateTurns_{0};
    std::atomic<uint64_t> early_{0};
    std::atomic<uint64_t> maxNs_{0};
};

}  // namespace VELANTO
