#pragma once
// The audio formats an application can open on a node, and their bits in
// the header's masks: formatMask / formatSel, rateMask / rateSel and
// channelMask / channelSel. A DSD stream is counted in 32-bit words: its
// rate on the node is the DSD bit rate / 32 (2,822,400 bit/s is 88,200
// words/s), which is the rate bit the node publishes and the player picks.

#include <cstdint>
#include <string>

enum class SampleFormat : uint8_t {
    S8,
    S16,
    S24,  // three bytes, little-endian
    S32,
    S64,
    F32,
    F64,
    DSD_LSB_LE,  // 1-bit DSD in 32-bit words: bit order, then byte order
    DSD_LSB_BE,
    DSD_MSB_LE,
    DSD_MSB_BE,
};

struct SampleFormatInfo {
    SampleFormat format;
    const char* name;         // command-line word, e.g. "s16le", "dsd-lsb-be"
    const char* description;  // for messages, e.g. "16-bit integer PCM"
    unsigned maskBit;         // bit of formatMask / formatSel
    unsigned bytes;           // per sample of one channel
    bool dsd;
    uint8_t muteByte;         // the byte that plays as silence
};

const SampleFormatInfo& sampleFormatInfo(SampleFormat format);
// Accepts the command-line words of sampleFormatInfo.
bool parseSampleFormat(const std::string& word, SampleFormat& format);
// Every command-line word, separated by ", ".
std::string sampleFormatWords();

// rateMask bit of a rate in frames per second, -1 when the node cannot
// carry it: 8,000, or 44,100 or 48,000 times 2^0 .. 2^12.
int rateMaskBit(uint64_t rate);
uint64_t rateOfMaskBit(unsigned bit);
// channelMask bit (channels - 1) of 1, 2, 4, 6, 8 or 16 channels; else -1.
int channelMaskBit(unsigned channels);
// The word rate of a DSD bit rate; false when it is not a whole number of
// 32-bit words per second.
bool dsdWordRate(uint64_t bitRate, uint32_t& wordRate);

struct StreamFormat {
    SampleFormat sample = SampleFormat::S16;
    uint32_t rate = 0;  // frames per second; for DSD the word rate
    unsigned channels = 0;

    uint32_t frameBytes() const { return sampleFormatInfo(sample).bytes * channels; }
};

// The masks as text: "16-bit integer PCM, 32-bit float PCM", "44100,
// 48000 Hz", "1, 2 channels"; "nothing" for an empty mask.
std::string describeFormatMask(uint64_t mask);
std::string describeRateMask(uint64_t mask);
std::string describeChannelMask(uint64_t mask);

// The format against what node publishes. False with a message that names
// the node, what was asked and what the node accepts.
bool checkStreamFormat(const StreamFormat& format, uint64_t formatMask, uint64_t rateMask, uint64_t channelMask,
                       int node, std::string& error);
