/*
 * Turns a rate in frames per packet (14 fraction bits) into the next packet's byte count: both
 * next() overloads clamp the rate to non-negative, take() adds it to the carried fraction and
 * emits whole frames, and capped() trims to maxPacketSize in whole frames.
 */
#include "stream/PacketSizer.h"

#include <cstdint>

namespace VELANTO {

namespace {

constexpr unsigned fractionBits = 14;
constexpr uint64_t fractionMask = (uint64_t{1} << fractionBits) - 1;

}  // namespace

void PacketSizer::configure(uint32_t frameSize, uint32_t fixedSize, uint16_t maxPacketSize)
{
    frameSize_ = frameSize;
    fixedSize_ = fixedSize;
    maxPacketSize_ = maxPacketSize;
}

uint16_t PacketSizer::next(int32_t framesQ14)
{
    return take(framesQ14 > 0 ? static_cast<uint64_t>(framesQ14) : 0);
}

uint16_t PacketSizer::next(int32_t framesQ14, float ratio)
{
    const float product = static_cast<float>(framesQ14) * ratio;
    const double rounded = static_cast<double>(product) + 0.5;
    uint64_t scaled = 0;
    if (rounded >= 2147483647.0)
        scaled = INT32_MAX;
    else if (rounded >= 1.0)  // false for NaN as well
        scaled = static_cast<uint64_t>(rounded);
    return take(scaled);
}

uint16_t PacketSizer::take(uint64_t framesQ14)
{
    if (fixedSize_ != 0) return capped(fixedSize_);
    const uint64_t sum = accumulator_ + framesQ14;
    // Only the fraction is kept: accumulator 8192 (half a frame) plus rate 24576 gives sum 32768,
    // which is two frames and leaves 0 carried.
    accumulator_ = static_cast<uint32_t>(sum & fractionMask);
    return capped((sum >> fractionBits) * frameSize_);
}

uint16_t PacketSizer::capped(uint64_t bytes) const
{
    if (bytes <= maxPacketSize_) return static_cast<uint16_t>(bytes);
    // With maxPacketSize 1000 and frameSize 6, partial is 4 and the packet carries 996 bytes.
    const unsigned partial = frameSize_ != 0 ? maxPacketSize_ % frameSize_ : 0;
    return static_cast<uint16_t>(maxPacketSize_ - partial);
}

}  // namespace VELANTO
