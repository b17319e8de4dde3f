#pragma once
// Sizes of the stream packets the worker builds, and the silence byte it
// puts into them (the compact-framing tag is in stream/Wire.h). Used on the
// worker thread only; no state is shared.

#include <cstdint>

#include "stream/Wire.h"  // compactTag, with the other wire values

namespace VELANTO {

// Byte count of every new stream packet. Without a fixed size each packet
// takes whole frames from a 14-bit-fraction accumulator, so a rate such as
// 1.5 frames per packet alternates 1 and 2 frames and never drifts; the
// fraction left over is carried to the next packet, across cycles and
// profile changes, until reset() starts a new worker run.
//
// Every count is a whole number of frames and at most maxPacketSize: a
// packet that would be larger carries maxPacketSize - (maxPacketSize mod F)
// bytes and the frames cut off are dropped, not carried. A fixed size above
// maxPacketSize is cut the same way, because the packet storage holds only
// maxPacketSize bytes; hence every count fits the 16-bit length field.
class PacketSizer {
public:
    PacketSizer() = default;

    // frameSize: bytes of one frame (sample width x channels); fixedSize:
    // bytes of every packet, 0 = sizes follow the frames; maxPacketSize:
    // largest payload of one packet. The accumulator is kept as it is.
    void configure(uint32_t frameSize, uint32_t fixedSize, uint16_t maxPacketSize);

    // Bytes of the next packet for a working rate of framesQ14 frames per
    // packet (14 fraction bits). A negative rate adds nothing.
    uint16_t next(int32_t framesQ14);

    // The same for a random-cycle turn whose length is `ratio` times the
    // working cycle: the rate becomes framesQ14 x ratio, multiplied in single
    // precision and rounded by adding 0.5 in double precision and truncating.
    // A product that is negative or not a number adds nothing; one beyond the
    // 32-bit rate range counts as the largest rate.
    uint16_t next(int32_t framesQ14, float ratio);

    // A new worker run starts with no fraction carried.
    void reset() { accumulator_ = 0; }

    // The fraction of a frame carried to the next packet (14 fraction bits).
    uint32_t accumulator() const { return accumulator_; }

private:
    uint16_t take(uint64_t framesQ14);
    uint16_t capped(uint64_t bytes) const;

    uint32_t frameSize_ = 0;
    uint32_t fixedSize_ = 0;
    uint16_t maxPacketSize_ = 0;
    uint32_t accumulator_ = 0;
};

// The byte that plays as silence on the target: the format's mute byte, or
// its complement while the host and the target play with opposite polarity.
constexpr unsigned char silenceByte(unsigned char muteByte, bool hostPhase, bool playPhase)
{
    return hostPhase == playPhase ? muteByte : static_cast<unsigned char>(~muteByte);
}

}  // namespace VELANTO
