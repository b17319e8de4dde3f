/*
 * Tracks sent packets in a ring of power-of-two size, at least 32, that is addressed by 16-bit
 * sequence numbers, plus one resend run (runStart_, pending_) ending at the newest packet. addNew
 * numbers each new packet, request answers a loss report, takeResend hands out the run one packet
 * at a time, and dropOutOfReach trims the run before fresh packets reuse its slots. All sequence
 * arithmetic wraps modulo 65,536.
 */
#include "stream/PacketRing.h"

#include <algorithm>

namespace VELANTO {

size_t PacketRing::sizeFor(uint64_t packets)
{
    uint64_t r = 1;
    while (r < packets) r <<= 1;
    // For example, 100 packets give 128 and 10 give 32.
    return static_cast<size_t>(std::max<uint64_t>(32, r));
}

void PacketRing::reset(size_t size)
{
    next_ = 0;
    numbered_ = 0;
    pending_ = 0;
    runStart_ = 0;
    sent_.assign(size, 0);
    lastSent_.assign(size, 0);
}

size_t PacketRing::addNew()
{
    const size_t slot = slotOf(next_);
    sent_[slot] = 0;
    ++next_;
    // Capped at the ring size so request can refuse numbers older than any packet still held.
    if (numbered_ < size()) ++numbered_;
    return slot;
}

uint16_t PacketRing::dropOutOfReach(size_t fresh)
{
    // The fresh packets take the ring's oldest slots: a packet that old can
    // no longer go again (its slot would carry the new packet's bytes under
    // the old number).
    const size_t reach = size() > fresh ? size() - fresh : 0;
    const size_t back = static_cast<uint16_t>(next_ - runStart_);
    if (pending_ == 0 || back <= reach) return 0;
    // With size 32 and 4 fresh packets, reach is 28; with back = 30 and pending 5, 2 are dropped
    // and 3 remain.
    const uint16_t gone = static_cast<uint16_t>(std::min<size_t>(back - reach, pending_));
    runStart_ = static_cast<uint16_t>(runStart_ + gone);
    pending_ = static_cast<uint16_t>(pending_ - gone);
    return gone;
}

size_t PacketRing::takeResend(ZEFRA::Clock due)
{
    const size_t slot = slotOf(runStart_);
    // The count stops at 255 instead of wrapping.
    if (sent_[slot] < 0xFF) ++sent_[slot];
    lastSent_[slot] = due;
    ++runStart_;
    --pending_;
    return slot;
}

PacketRing::Ask PacketRing::request(uint16_t first, ZEFRA::Clock now, ZEFRA::Clock minGap)
{
    const uint16_t lost = static_cast<uint16_t>(next_ - first);
    if (lost >= size() || lost > numbered_) return Ask::Refused;
    if (lost == 0) return Ask::Covered;
    // A first that lies inside or just after the current run extends that run to the newest
    // packet.
    if (pending_ > 0 && static_cast<uint16_t>(first - runStart_) <= pending_) {
        if (static_cast<uint16_t>(runStart_ + pending_) == next_) return Ask::Covered;
        pending_ = static_cast<uint16_t>(next_ - runStart_);
        return Ask::Grown;
    }
    const size_t slot = slotOf(first);
    if (sent_[slot] > 0) {
        // A packet resent less than minGap ago is not queued again.
        if (ZEFRA::clockDiff(now, lastSent_[slot]) < static_cast<int64_t>(minGap)) return Ask::InFlight;
        if (sent_[slot] >= RESEND_LIMIT) return Ask::GivenUp;
    }
    // A new run replaces the current one and covers first through the newest packet.
    runStart_ = first;
    pending_ = lost;
    return Ask::Queued;
}

}  // namespace VELANTO
