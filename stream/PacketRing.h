#pragma once
// The numbering of a stream's packets and the bookkeeping of their resends,
// for a ring of a power-of-two number of slots that keeps each packet's
// bytes until a newer packet takes its slot (the slot of number n is
// n & (size - 1)). The bytes themselves live elsewhere; this class says
// which slot a packet is in and which packets are to go again.
//
// Numbers are 16 bits and wrap; every distance between two numbers is taken
// modulo 2^16, so a run of resends may span the wrap.
//
// Worker thread only; reset allocates, everything else does not.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Clock.h"

namespace VELANTO {

class PacketRing {
public:
    // A packet asked for this often after it went again is not heard: no
    // loss rate a stream survives comes near it.
    static constexpr uint8_t RESEND_LIMIT = 16;

    // The slots for `packets` packets: the next power of two, at least 32.
    static size_t sizeFor(uint64_t packets);

    // size slots (a power of two), nothing built, the next number 0.
    void reset(size_t size);

    size_t size() const { return sent_.size(); }
    size_t slotOf(uint16_t number) const { return number & (size() - 1); }
    // The number the next new packet gets.
    uint16_t next() const { return next_; }
    // Numbers the next new packet; returns its slot. It has not gone again.
    size_t addNew();

    // ---- the queued run of resends: [runStart(), runStart() + pending())

    uint16_t pending() const { return pending_; }
    uint16_t runStart() const { return runStart_; }
    // Drops from the run what a turn of fresh new packets will overwrite;
    // returns how many were dropped.
    uint16_t dropOutOfReach(size_t fresh);
    // Takes the run's first packet for a send due at due; returns its slot.
    // Only with pending() > 0.
    size_t takeResend(ZEFRA::Clock due);
    // How often the packet went again since it was built (at most 255).
    uint8_t timesResent(uint16_t number) const { return sent_[slotOf(number)]; }

    // What a request to send everything from first on again came to.
    enum class Ask {
        Refused,   // first was never built or has left the ring
        Queued,    // the run is now [first, next())
        Grown,     // first lies in the queued run: it now reaches next()
        Covered,   // the queued run reaches next() already, or nothing is lost
        InFlight,  // first went again less than minGap ago: not yet
        GivenUp,   // first went again RESEND_LIMIT times: the target does not hear
    };
    Ask request(uint16_t first, ZEFRA::Clock now, ZEFRA::Clock minGap);

private:
    uint16_t next_ = 0;
    size_t numbered_ = 0;  // packets built so far, up to the size
    uint16_t pending_ = 0;
    // Kept by number: new packets may go out between two parts of a run,
    // and next_ moves on with them.
    uint16_t runStart_ = 0;
    std::vector<uint8_t> sent_;             // per slot: times resent
    std::vector<ZEFRA::Clock> lastSent_;    // per slot: due time of the last resend
};

}  // namespace VELANTO
