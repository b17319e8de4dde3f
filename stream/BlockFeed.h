#pragma once
// The payload of a stream's new packets: bytes taken from the session's
// audio blocks (converted by its routine) or silence, and the phases of the
// stream's end, from the source's last block to the target's last report.
//
// Worker thread only. Reads the session's play flag and state, asks it for
// blocks (getNewStream) and converts with its routine; allocates nothing.

#include <cstdint>

#include "base/LogLimiter.h"
#include "stream/Stream.h"

namespace VELANTO {

class Sync;

class BlockFeed {
public:
    // Where the stream's end stands. The source's end is followed by one
    // packet, then a packet that asks the target for its report, then that
    // report; after it only what the target asks for again goes out, and the
    // goodbye.
    enum class Drain {
        Streaming,    // audio (or silence) flows
        SourceEnded,  // the source gave its last block
        EndListed,    // a packet after the end is on its way
        EndAsked,     // the report after the end was asked for
        EndReported,  // the target reported after the end
    };

    explicit BlockFeed(Sync& session) : session_(session) {}

    // The byte silence is made of, for the current polarity.
    void setSilence(unsigned char byte) { silence_ = byte; }

    enum class Fill { Ok, Timeout };
    // Fills n bytes at dst: from the blocks while audio plays, silence once
    // the source has ended, is paused or has nothing. Timeout when the
    // source gave no block and the session is not disconnecting.
    Fill fill(uint8_t* dst, uint32_t n);

    Drain drain() const { return drain_; }
    // A new packet went out: a source's end is now behind one.
    void noteListed()
    {
        if (drain_ == Drain::SourceEnded) drain_ = Drain::EndListed;
    }
    // A new packet asked for the target's report.
    void noteInfoRequest()
    {
        if (drain_ == Drain::EndListed) drain_ = Drain::EndAsked;
    }
    // The target reported.
    void noteReport()
    {
        if (drain_ == Drain::EndAsked) drain_ = Drain::EndReported;
    }
    // Whether the next new packet is to ask for the target's report whatever
    // the interval says.
    bool endWantsReport() const { return drain_ == Drain::SourceEnded || drain_ == Drain::EndListed; }

private:
    Sync& session_;
    unsigned char silence_ = 0;
    _velanto_stream block_{};
    uint64_t offset_ = 0;
    Drain drain_ = Drain::Streaming;
    // A source that keeps handing out blocks without storage would do so
    // every cycle.
    ZEFRA::LogLimiter faultLog_;
};

}  // namespace VELANTO
