#pragma once
// What a node looks like as a desktop sink, without PipeWire itself: the
// sink's name and description, the formats it offers from what the node
// publishes, and the volume's two scales.
//
// A sink offers every PCM sample format, rate and channel count the node
// publishes that the graph can carry; DSD is not offered (the graph carries
// it as no sample format). Each list starts with the sink's preference,
// the default of its choice: the node's widest integer format, 48 kHz and
// two channels when published. The graph's converter has the last word on
// the format (PipeWire 0.3.65 takes the widest integer format offered).
// Its 32-bit float holds every 16- and 24-bit sample exactly and converts
// back exactly into an integer format of at least as many bits.
//
// Volume: the node's scale is linear in dB, 1 = -60 dB .. 10,001 = 0 dB;
// the graph's is a linear amplitude factor (1.0 = 0 dB). Below -60 dB
// every amplitude is the node's minimum. The mapping is monotonic and a
// node volume mapped to an amplitude and back is the same volume.

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/BridgeClient.h"
#include "bridge/PlayFormat.h"

struct SinkOffer {
    std::vector<SampleFormat> formats;  // preferred first
    std::vector<uint32_t> rates;        // preferred first
    std::vector<unsigned> channels;     // preferred first
    bool empty() const { return formats.empty() || rates.empty() || channels.empty(); }
};

// What a node with these masks can take through the graph.
SinkOffer sinkOffer(uint64_t formatMask, uint64_t rateMask, uint64_t channelMask);

// "vizirora.kitchen.line-out": a stable node name from the target's and the
// output's names (lower-case letters, digits and '-'; every other run of
// characters becomes one '-').
std::string sinkName(const std::string& target, const std::string& output);
// "Kitchen: Line Out".
std::string sinkDescription(const std::string& target, const std::string& output);

// Amplitude of a node volume (1 .. 10,001); 1.0 for anything at or above
// 10,001, 0.001 (-60 dB) at or below 1.
float amplitudeOfVolume(uint32_t volume);
// Node volume of an amplitude; not finite or negative counts as silence.
uint32_t volumeOfAmplitude(float amplitude);
