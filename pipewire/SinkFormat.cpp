/*
 * Turns a node's published format, rate and channel masks into the lists a sink offers. It also
 * builds the sink's name and description from the target and output names, and converts between
 * the node's volume units and the graph's amplitude. The functions keep no state and can be called
 * in any order.
 */
#include "pipewire/SinkFormat.h"

#include <cmath>

namespace {

// Preference when the graph leaves the choice to the sink: integer formats
// with the most bits first (exact for every 16- and 24-bit source), then
// floats. 64-bit integers have no graph format.
constexpr SampleFormat FORMAT_ORDER[] = {SampleFormat::S24, SampleFormat::S32, SampleFormat::S16,
                                         SampleFormat::F32, SampleFormat::F64, SampleFormat::S8};

// Decibels per volume unit. The whole unit range spans 60 dB, so the minimum volume lands at -60
// dB and the maximum at 0 dB.
constexpr double DB_PER_UNIT = 60.0 / double(BRIDGE_VOLUME_MAX - BRIDGE_VOLUME_MIN);

}  // namespace

SinkOffer sinkOffer(uint64_t formatMask, uint64_t rateMask, uint64_t channelMask)
{
    SinkOffer offer;
    for (SampleFormat format : FORMAT_ORDER) {
        if ((formatMask >> sampleFormatInfo(format).maskBit) & 1) offer.formats.push_back(format);
    }
    // rateMaskBit is negative for a rate without a bit. 48 kHz therefore goes first only when it
    // has a bit that is set. The loop then adds the other rates in bit order, skips that bit, and
    // drops rates of 0 or above 32 bits.
    const int preferredRate = rateMaskBit(48000);
    if (preferredRate >= 0 && ((rateMask >> preferredRate) & 1)) offer.rates.push_back(48000);
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (((rateMask >> bit) & 1) == 0 || int(bit) == preferredRate) continue;
        const uint64_t rate = rateOfMaskBit(bit);
        if (rate != 0 && rate <= UINT32_MAX) offer.rates.push_back(static_cast<uint32_t>(rate));
    }
    // Two channels come first, then only 1, 4, 6, 8 and 16 channels; mask bits for any other count
    // are never offered.
    if (channelMaskBit(2) >= 0 && ((channelMask >> channelMaskBit(2)) & 1)) offer.channels.push_back(2);
    for (unsigned count : {1u, 4u, 6u, 8u, 16u}) {
        const int bit = channelMaskBit(count);
        if (bit >= 0 && ((channelMask >> bit) & 1)) offer.channels.push_back(count);
    }
    return offer;
}

// "Kitchen" and "Line Out" give vizirora.kitchen.line-out. A gap before the first kept character
// adds no '-', and a gap after the last one is dropped because nothing follows it.
std::string sinkName(const std::string& target, const std::string& output)
{
    std::string name = "vizirora";
    for (const std::string* part : {&target, &output}) {
        name += '.';
        const size_t start = name.size();
        bool gap = false;
        for (unsigned char c : *part) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
            if (!keep) {
                gap = true;
                continue;
            }
            if (gap && name.size() > start) name += '-';
            gap = false;
            name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        // A name of nothing but punctuation still needs a word.
        if (name.size() == start) name += "unnamed";
    }
    return name;
}

std::string sinkDescription(const std::string& target, const std::string& output) { return target + ": " + output; }

float amplitudeOfVolume(uint32_t volume)
{
    // At the minimum the dB value is -60, and 10^(-60/20) = 0.001; at the maximum it is 0 dB,
    // which gives 1.0.
    const uint32_t v = volume < BRIDGE_VOLUME_MIN ? BRIDGE_VOLUME_MIN : volume > BRIDGE_VOLUME_MAX ? BRIDGE_VOLUME_MAX : volume;
    const double db = (double(v) - double(BRIDGE_VOLUME_MAX)) * DB_PER_UNIT;
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

uint32_t volumeOfAmplitude(float amplitude)
{
    if (!std::isfinite(amplitude) || amplitude <= 0.0f) return BRIDGE_VOLUME_MIN;
    const double db = 20.0 * std::log10(double(amplitude));
    // Rounding to the nearest unit brings an amplitude from amplitudeOfVolume back to its volume.
    // Amplitudes above 1.0 give positive dB and clamp to the maximum.
    const double units = std::round(db / DB_PER_UNIT) + double(BRIDGE_VOLUME_MAX);
    if (units <= double(BRIDGE_VOLUME_MIN)) return BRIDGE_VOLUME_MIN;
    if (units >= double(BRIDGE_VOLUME_MAX)) return BRIDGE_VOLUME_MAX;
    return static_cast<uint32_t>(units);
}
