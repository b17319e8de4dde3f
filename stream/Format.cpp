/*
 * Reads and writes the fields of the 64-bit format word by masking, through three value wrappers
 * that share one bit layout: FormatConfigure reads one concrete format, FormatSupport answers
 * min/max queries over a set of accepted bits, and FormatPreConfigure packs a FormatConfigure with
 * a latency. Counts, widths and rates come from single-bit fields decoded with std::has_single_bit
 * and std::countr_zero. A malformed field yields a fixed default or 0 instead of an error.
 * Pre-word equality rebuilds a pre word from the given format, so the FormatPreConfigure
 * constructor alone decides what matches.
 */
#include "stream/Format.h"

#include <bit>
#include <iterator>

namespace VELANTO {

namespace {

constexpr uint64_t kChannelMask = 0xFF;
// Spans both the PCM and DSD areas, so one switch sees the whole code; a word with two type bits
// matches no case.
constexpr uint64_t kTypeFieldMask = 0xFFF00;      // bits 8-19
constexpr uint64_t kPcmAreaMask = 0xFF00;         // bits 8-15
constexpr uint64_t kDsdAreaMask = 0xF0000;        // bits 16-19
// setFormat replaces the type code together with the DSD flags and the container-width byte as one
// group.
constexpr uint64_t kTypeGroupMask = 0xFFFFFF00;   // bits 8-31
// A valid PCM word must have these bits clear, since flags and container width only carry meaning
// for DSD.
constexpr uint64_t kAboveTypeMask = 0xFFF00000;   // bits 20-31
constexpr uint64_t kSpeedWordMask = 0xFFFFull << 32;
constexpr uint64_t kBaseMask = 0x7ull << 32;
constexpr uint64_t kMultShift = 35;
constexpr uint64_t kMultMask = 0x1FFFull << kMultShift;
constexpr uint64_t kPreCodeMask = 0xFF00;
constexpr uint64_t kLatencyShift = 16;
constexpr uint64_t kLatencyMask = 0xFFFFull << kLatencyShift;
// Copied unchanged into the pre word.
constexpr uint64_t kUpperMask = 0xFFFFFFFFull << 32;

// Lowest rate at which DSD is accepted: 44,100 x 64.
constexpr unsigned long kDsdMinSpeed = 2822400;

// Channel byte bit i carries this many channels.
constexpr unsigned kChannels[6] = {1, 2, 4, 6, 8, 16};

uint64_t typeField(uint64_t w) { return w & kTypeFieldMask; }

bool singleBit(uint64_t v) { return std::has_single_bit(v); }

// Multiplier from a multiplier field with exactly one bit, else 0.
unsigned multiplierOf(uint64_t w)
{
    // For example, MULT_64 (bit 41) gives m = 1 << 6, so the result is 64; MULT_1 | MULT_2 gives m
    // = 3, which is not a single bit, so the result is 0.
    const uint64_t m = (w & kMultMask) >> kMultShift;
    if (!singleBit(m)) return 0;
    return 1u << std::countr_zero(m);
}

}  // namespace

// ---- FormatConfigure ----

bool FormatConfigure::isValid() const
{
    const uint64_t ch = word_ & kChannelMask;
    // The single-bit test rejects zero and combined counts; the CH16 bound rejects bits 6 and 7,
    // which have no entry in kChannels.
    if (!singleBit(ch) || ch > CH16) return false;

    switch (typeField(word_)) {
    case PCM_S8:
    case PCM_S16:
    case PCM_S24:
    case PCM_S32:
    case PCM_S64:
    case PCM_F32:
    case PCM_F64:
        // PCM is decided here, without looking at the rate.
        return (word_ & kAboveTypeMask) == 0;
    case DSD1:
    case DSD4:
        break;
    default:
        return false;
    }

    // Exactly one flag of each pair must be set; both or neither fails.
    if (isDSDlsb() == isDSDmsb()) return false;
    if (isDSDlittle() == isDSDbig()) return false;
    if (((word_ >> 24) & 0xFF) != 2) return false;
    const uint64_t base = word_ & kBaseMask;
    // BASE_8000 or a combination of base bits fails here for DSD.
    if (base != BASE_44100 && base != BASE_48000) return false;
    // BASE_44100 | MULT_64 gives 44,100 x 64 = 2,822,400 and passes; MULT_32 gives 1,411,200 and
    // fails.
    return getSpeed() >= kDsdMinSpeed;
}

// Any bit of the area counts, so a word with two PCM bits still reads as PCM even though isValid
// rejects it.
bool FormatConfigure::isPCM() const { return (word_ & kPcmAreaMask) != 0; }
bool FormatConfigure::isDSD() const { return (word_ & kDsdAreaMask) != 0; }

bool FormatConfigure::isSigned() const
{
    switch (typeField(word_)) {
    case PCM_S8:
    case PCM_S16:
    case PCM_S24:
    case PCM_S32:
    case PCM_S64:
        return true;
    default:
        return false;
    }
}

bool FormatConfigure::isFloat() const
{
    const uint64_t t = typeField(word_);
    return t == PCM_F32 || t == PCM_F64;
}

bool FormatConfigure::isDSD1() const
{
    const uint64_t t = typeField(word_);
    return t == DSD1 || t == DSD4;
}

bool FormatConfigure::isDSD4() const { return isDSD1(); }

bool FormatConfigure::isDSDlsb() const { return (word_ & DSD_LSB) != 0; }
bool FormatConfigure::isDSDmsb() const { return (word_ & DSD_MSB) != 0; }
bool FormatConfigure::isDSDlittle() const { return (word_ & DSD_LITTLE) != 0; }
bool FormatConfigure::isDSDbig() const { return (word_ & DSD_BIG) != 0; }

bool FormatConfigure::isDDS() const { return (word_ & DDS) != 0; }

void FormatConfigure::setDDS(bool on)
{
    if (on) word_ |= DDS;
    else word_ &= ~static_cast<uint64_t>(DDS);
}

unsigned FormatConfigure::getWid() const
{
    switch (typeField(word_)) {
    case PCM_S8: return 1;
    case PCM_S16: return 2;
    case PCM_S24: return 3;
    case PCM_S32: return 4;
    case PCM_S64: return 8;
    case PCM_F32: return 4;
    case PCM_F64: return 8;
    case DSD1:
    // The DSD container is 4 bytes when the width byte is 2, else 2 bytes.
    case DSD4: return ((word_ >> 24) & 0xFF) == 2 ? 4 : 2;
    default: return 2;
    }
}

unsigned FormatConfigure::getBits() const
{
    switch (typeField(word_)) {
    case DSD1: return 1;
    case DSD4: return 4;
    default: break;
    }
    // PCM samples fill their container; an unknown type counts as 16-bit PCM.
    return getWid() * 8;
}

unsigned FormatConfigure::getChannel() const
{
    const uint64_t ch = word_ & kChannelMask;
    if (!singleBit(ch) || ch > CH16) return 2;
    // For example, 0x08 has countr_zero 3, and kChannels[3] is 6.
    return kChannels[std::countr_zero(ch)];
}

unsigned FormatConfigure::getSpeedBase() const
{
    const uint64_t base = word_ & kBaseMask;
    if (base == BASE_44100) return 44100;
    if (base == BASE_48000) return 48000;
    // BASE_8000 together with any multiplier bit reads as 0.
    if (base == BASE_8000 && (word_ & kMultMask) == 0) return 8000;
    return 0;
}

unsigned FormatConfigure::getSpeedMulti() const { return multiplierOf(word_); }

unsigned long FormatConfigure::getSpeed() const
{
    return static_cast<unsigned long>(getSpeedBase()) * getSpeedMulti();
}

bool FormatConfigure::setSpeed(unsigned long hz)
{
    uint64_t speed = 0;
    if (hz == 8000) {
        speed = BASE_8000;
    } else {
        // Tries k = 0..12 against both bases and stops at the first match; 96,000 = 48,000 << 1
        // gives BASE_48000 | MULT_2. No rate fits both bases, because 48,000 / 44,100 is not a
        // power of two.
        for (unsigned k = 0; k <= 12 && speed == 0; ++k) {
            const uint64_t mult = 1ull << (kMultShift + k);
            if (hz == (44100ul << k)) speed = BASE_44100 | mult;
            else if (hz == (48000ul << k)) speed = BASE_48000 | mult;
        }
        if (speed == 0) return false;
    }
    // Only bits 32-47 are cleared, so DDS and the other upper bits survive.
    word_ = (word_ & ~kSpeedWordMask) | speed;
    return true;
}

bool FormatConfigure::setChannel(unsigned n)
{
    for (unsigned i = 0; i < 6; ++i) {
        if (kChannels[i] == n) {
            // For example, n = 8 is found at i = 4 and sets bit 0x10 (CH8).
            word_ = (word_ & ~kChannelMask) | (1u << i);
            return true;
        }
    }
    return false;
}

bool FormatConfigure::setFormat(FormatID id)
{
    const uint64_t v = id;
    bool any = false;
    // With id = DSD1 | DSD_LSB only the type group is non-zero, so bits 8-31 are replaced while
    // the channel byte and speed word stay. Bits 48-63 belong to no group and are only OR-ed, so a
    // DDS bit already set is kept.
    for (uint64_t group : {kChannelMask, kTypeGroupMask, kSpeedWordMask}) {
        if ((v & group) != 0) {
            word_ &= ~group;
            any = true;
        }
    }
    // An id holding only DDS returns false and is not applied.
    if (!any) return false;
    word_ |= v;
    return true;
}

unsigned char FormatConfigure::getMuteByte() const
{
    if (!isDSD()) return 0x00;
    return isDSDlsb() ? 0x69 : 0x96;
}

// ---- FormatSupport ----

bool FormatSupport::havePCM() const { return (word_ & kPcmAreaMask) != 0; }
bool FormatSupport::haveDSD() const { return (word_ & kDsdAreaMask) != 0; }

unsigned FormatSupport::getChMin() const
{
    // Only the six defined channel bits count. With CH2 | CH8 (0x12), the lowest bit gives 2 here
    // and bit_width 5 gives kChannels[4] = 8 in getChMax.
    const uint64_t ch = word_ & 0x3F;
    return ch == 0 ? 0 : kChannels[std::countr_zero(ch)];
}

unsigned FormatSupport::getChMax() const
{
    const uint64_t ch = word_ & 0x3F;
    return ch == 0 ? 0 : kChannels[std::bit_width(ch) - 1];
}

namespace {

struct BitsEntry {
    uint64_t codes;
    unsigned bits;
};

// Ascending sample widths; float shares the entry of the integer of its width.
constexpr BitsEntry kBitsOrder[] = {
    {DSD1, 1},
    {DSD4, 4},
    {PCM_S8, 8},
    {PCM_S16, 16},
    {PCM_S24, 24},
    {PCM_S32 | PCM_F32, 32},
    {PCM_S64 | PCM_F64, 64},
};

}  // namespace

unsigned FormatSupport::getBitsMin() const
{
    // The table is ascending, so the first hit is the smallest width. PCM_S16 | PCM_F32 gives 16
    // here and 32 in getBitsMax.
    for (const BitsEntry& e : kBitsOrder) {
        if ((word_ & e.codes) != 0) return e.bits;
    }
    return 0;
}

unsigned FormatSupport::getBitsMax() const
{
    for (auto it = std::rbegin(kBitsOrder); it != std::rend(kBitsOrder); ++it) {
        if ((word_ & it->codes) != 0) return it->bits;
    }
    return 0;
}

unsigned FormatSupport::getSpeedBaseMin() const
{
    // Tested in ascending rate order, so the first hit is the smallest; getSpeedBaseMax tests in
    // the reverse order.
    if (word_ & BASE_8000) return 8000;
    if (word_ & BASE_44100) return 44100;
    if (word_ & BASE_48000) return 48000;
    return 0;
}

unsigned FormatSupport::getSpeedBaseMax() const
{
    if (word_ & BASE_48000) return 48000;
    if (word_ & BASE_44100) return 44100;
    if (word_ & BASE_8000) return 8000;
    return 0;
}

unsigned FormatSupport::getSpeedMultMin() const
{
    const uint64_t m = (word_ & kMultMask) >> kMultShift;
    // MULT_2 | MULT_8 gives m = 0b1010, so the minimum is 2 and getSpeedMultMax gives 8.
    return m == 0 ? 0 : 1u << std::countr_zero(m);
}

unsigned FormatSupport::getSpeedMultMax() const
{
    const uint64_t m = (word_ & kMultMask) >> kMultShift;
    return m == 0 ? 0 : 1u << (std::bit_width(m) - 1);
}

// ---- FormatPreConfigure ----

FormatPreConfigure::FormatPreConfigure(FormatConfigure f, unsigned short latency)
{
    const uint64_t w = f.getWord();
    uint64_t code;
    if (f.isPCM()) code = f.isFloat() ? PRE_FLOAT : PRE_SIGNED;
    else code = f.isDSD1() ? PRE_DSD4 : PRE_DSD1;
    // Bits 16-31 of f (type, DSD flags, container width) are dropped in favour of the latency.
    // PCM_S16 and PCM_S24 formats that differ nowhere else therefore give the same pre word.
    word_ = (w & kChannelMask) | code | (static_cast<uint64_t>(latency) << kLatencyShift) | (w & kUpperMask);
}

bool FormatPreConfigure::operator==(FormatConfigure f) const
{
    // Rebuilding with this word's own latency means only the format parts are compared.
    return FormatPreConfigure(f, getLatency()).word_ == word_;
}

namespace {
uint64_t preCode(uint64_t w) { return w & kPreCodeMask; }
}  // namespace

// Codes are compared for exact equality, so a word with two code bits answers false to every test.
bool FormatPreConfigure::isPCM() const { return isSigned() || isFloat(); }
bool FormatPreConfigure::isSigned() const { return preCode(word_) == PRE_SIGNED; }
bool FormatPreConfigure::isFloat() const { return preCode(word_) == PRE_FLOAT; }
bool FormatPreConfigure::isDSD() const { return isDSD1() || isDSD4(); }
bool FormatPreConfigure::isDSD1() const { return preCode(word_) == PRE_DSD1; }
bool FormatPreConfigure::isDSD4() const { return preCode(word_) == PRE_DSD4; }

void FormatPreConfigure::setLatency(unsigned short latency)
{
    word_ = (word_ & ~kLatencyMask) | (static_cast<uint64_t>(latency) << kLatencyShift);
}

unsigned short FormatPreConfigure::getLatency() const
{
    return static_cast<unsigned short>((word_ & kLatencyMask) >> kLatencyShift);
}

void FormatPreConfigure::setPreFormat(FormatPreID id)
{
    word_ = (word_ & ~kPreCodeMask) | id;
}

FormatPreID FormatPreConfigure::getPreFormat() const
{
    return static_cast<FormatPreID>(preCode(word_));
}

}  // namespace VELANTO
