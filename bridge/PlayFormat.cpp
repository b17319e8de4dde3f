/*
 * Describes the sample formats, rates and channel counts a node can carry, and converts them to
 * and from the bits of a node's format, rate and channel masks. One table holds each format's
 * command-line word, description, mask bit, bytes per sample and silence byte, and every lookup by
 * enum, word or mask bit goes through it. Rates follow a rule instead of a table: bit 0 is 8 kHz
 * and each later pair of bits doubles a 44.1k/48k base. checkStreamFormat puts these together to
 * test a requested stream against a node's three masks and to word any refusal.
 */
#include "bridge/PlayFormat.h"

#include <iterator>

namespace {

// Listed in the enum's order: sampleFormatInfo indexes this table by the enum value, so a new
// format must take the same position in both.
const SampleFormatInfo FORMATS[] = {
    {SampleFormat::S8, "s8", "8-bit integer PCM", 0, 1, false, 0x00},
    {SampleFormat::S16, "s16le", "16-bit integer PCM", 1, 2, false, 0x00},
    {SampleFormat::S24, "s24le", "24-bit integer PCM", 3, 3, false, 0x00},
    {SampleFormat::S32, "s32le", "32-bit integer PCM", 7, 4, false, 0x00},
    {SampleFormat::S64, "s64le", "64-bit integer PCM", 9, 8, false, 0x00},
    {SampleFormat::F32, "f32le", "32-bit float PCM", 11, 4, false, 0x00},
    {SampleFormat::F64, "f64le", "64-bit float PCM", 12, 8, false, 0x00},
    {SampleFormat::DSD_LSB_LE, "dsd-lsb-le", "DSD LSB-first little-endian", 24, 4, true, 0x69},
    {SampleFormat::DSD_LSB_BE, "dsd-lsb-be", "DSD LSB-first big-endian", 25, 4, true, 0x69},
    {SampleFormat::DSD_MSB_LE, "dsd-msb-le", "DSD MSB-first little-endian", 26, 4, true, 0x96},
    {SampleFormat::DSD_MSB_BE, "dsd-msb-be", "DSD MSB-first big-endian", 27, 4, true, 0x96},
};

constexpr unsigned RATE_BITS = 27;  // bit 0 and 2 x 13 family bits
const unsigned CHANNELS[] = {1, 2, 4, 6, 8, 16};

// Names each set bit below bits, lowest first, joined by ", "; bits whose name is empty are
// skipped, so a mask with only unnamed bits gives an empty string.
std::string joinMask(uint64_t mask, unsigned bits, std::string (*name)(unsigned bit))
{
    std::string text;
    for (unsigned bit = 0; bit < bits; ++bit) {
        if ((mask & (uint64_t(1) << bit)) == 0) continue;
        const std::string part = name(bit);
        if (part.empty()) continue;
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

// Linear search by mask bit; a bit no format uses yields an empty name, which joinMask skips.
std::string formatName(unsigned bit)
{
    for (const SampleFormatInfo& info : FORMATS) {
        if (info.maskBit == bit) return info.description;
    }
    return std::string();
}

std::string rateName(unsigned bit)
{
    const uint64_t rate = rateOfMaskBit(bit);
    return rate == 0 ? std::string() : std::to_string(rate);
}

std::string channelName(unsigned bit)
{
    // Bit b stands for b+1 channels, but only counts that channelMaskBit knows map back to the
    // same bit: bit 2 (3 channels) gives an empty name.
    return channelMaskBit(bit + 1) == static_cast<int>(bit) ? std::to_string(bit + 1) : std::string();
}

}  // namespace

const SampleFormatInfo& sampleFormatInfo(SampleFormat format)
{
    return FORMATS[static_cast<unsigned>(format)];
}

bool parseSampleFormat(const std::string& word, SampleFormat& format)
{
    for (const SampleFormatInfo& info : FORMATS) {
        if (word == info.name) {
            format = info.format;
            return true;
        }
    }
    return false;
}

std::string sampleFormatWords()
{
    std::string text;
    for (const SampleFormatInfo& info : FORMATS) {
        if (!text.empty()) text += ", ";
        text += info.name;
    }
    return text;
}

uint64_t rateOfMaskBit(unsigned bit)
{
    if (bit == 0) return 8000;
    if (bit >= RATE_BITS) return 0;
    // Odd bits give 44,100 and even bits from 2 give 48,000, each shifted by (bit-1)/2: bit 5 is
    // 44,100 << 2 = 176,400, bit 26 is 48,000 << 12.
    const unsigned shift = (bit - 1) / 2;
    return (uint64_t((bit - 1) % 2 == 0 ? 44100 : 48000)) << shift;
}

int rateMaskBit(uint64_t rate)
{
    // Tries every bit, so only the exact rates of rateOfMaskBit match: 96,000 finds bit 4, 96,001
    // gives -1.
    for (unsigned bit = 0; bit < RATE_BITS; ++bit) {
        if (rateOfMaskBit(bit) == rate) return static_cast<int>(bit);
    }
    return -1;
}

int channelMaskBit(unsigned channels)
{
    for (unsigned count : CHANNELS) {
        if (count == channels) return static_cast<int>(channels - 1);
    }
    return -1;
}

bool dsdWordRate(uint64_t bitRate, uint32_t& wordRate)
{
    // Example: 2,822,400 bit/s gives 88,200 words/s; 2,822,401 is refused, as is a word rate that
    // does not fit in 32 bits.
    if (bitRate == 0 || bitRate % 32 != 0 || bitRate / 32 > UINT32_MAX) return false;
    wordRate = static_cast<uint32_t>(bitRate / 32);
    return true;
}

std::string describeFormatMask(uint64_t mask)
{
    const std::string text = joinMask(mask, 64, formatName);
    return text.empty() ? "nothing" : text;
}

std::string describeRateMask(uint64_t mask)
{
    const std::string text = joinMask(mask, RATE_BITS, rateName);
    return text.empty() ? "nothing" : text + " Hz";
}

std::string describeChannelMask(uint64_t mask)
{
    const std::string text = joinMask(mask, 16, channelName);
    return text.empty() ? "nothing" : text + " channels";
}

bool checkStreamFormat(const StreamFormat& format, uint64_t formatMask, uint64_t rateMask, uint64_t channelMask,
                       int node, std::string& error)
{
    const SampleFormatInfo& info = sampleFormatInfo(format.sample);
    const std::string where = "node " + std::to_string(node) + " does not accept ";
    // The checks run format, rate, then channels, and only the first failure writes error; a
    // format outside the mask is reported before the rate is looked at.
    if ((formatMask & (uint64_t(1) << info.maskBit)) == 0) {
        error = where + info.description + "; it accepts " + describeFormatMask(formatMask);
        return false;
    }
    // The multiplication is done in 64 bits, so a large word rate still prints its bit rate:
    // 88,200 reads as "DSD at 2822400 bit/s (88200 words/s)".
    const std::string rateText = info.dsd ? "DSD at " + std::to_string(uint64_t(format.rate) * 32) + " bit/s (" +
                                                std::to_string(format.rate) + " words/s)"
                                          : std::to_string(format.rate) + " Hz";
    const int rateBit = rateMaskBit(format.rate);
    // 8 kHz has no DSD rate bit of its own: the DSD rates start at 88.2k words.
    if (rateBit < 0 || (info.dsd && rateBit < 3)) {
        error = "a node cannot carry " + rateText;
        return false;
    }
    if ((rateMask & (uint64_t(1) << rateBit)) == 0) {
        error = where + rateText + "; it accepts " + describeRateMask(rateMask);
        return false;
    }
    const int channelBit = channelMaskBit(format.channels);
    // A count no node can carry at all, such as 3, gets a message without the node's mask; a known
    // count the node lacks lists what it accepts.
    if (channelBit < 0) {
        error = "a node cannot carry " + std::to_string(format.channels) + " channels";
        return false;
    }
    if ((channelMask & (uint64_t(1) << channelBit)) == 0) {
        error = where + std::to_string(format.channels) + " channels; it accepts " + describeChannelMask(channelMask);
        return false;
    }
    return true;
}
