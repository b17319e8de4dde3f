#pragma once
// The 64-bit audio format word and its three readings: one concrete format
// (FormatConfigure), a set of formats a target accepts (FormatSupport), and the
// short format-plus-latency word exchanged before connecting
// (FormatPreConfigure). All three are plain 8-byte values that own nothing;
// the raw word is what travels in control messages.
//
// Word layout:
//   bits  0-7   channel byte, exactly one bit (CH1..CH16)
//   bits  8-19  type field, exactly one code (8-15 PCM area, 16-19 DSD area)
//   bits 20-23  DSD bit order (LSB/MSB) and container byte order (LITTLE/BIG)
//   bits 24-31  DSD container-width byte (2 = 32-bit container)
//   bits 32-34  speed base, bits 35-47 power-of-two speed multiplier
//   bit  55     DDS flag, carried but not interpreted
// Bits not named here are stored as given and never interpreted.

#include <cstdint>
#include <type_traits>

namespace VELANTO {

enum FormatID : uint64_t {
    CH1 = 0x01,
    CH2 = 0x02,
    CH4 = 0x04,
    CH6 = 0x08,
    CH8 = 0x10,
    CH16 = 0x20,

    PCM_S8 = 0x100,
    PCM_S16 = 0x200,
    PCM_S24 = 0x400,
    PCM_S32 = 0x800,
    PCM_S64 = 0x1000,
    PCM_F32 = 0x2000,
    PCM_F64 = 0x4000,
    DSD1 = 0x10000,
    DSD4 = 0x20000,

    DSD_LSB = 0x100000,
    DSD_MSB = 0x200000,
    DSD_LITTLE = 0x400000,
    DSD_BIG = 0x800000,
    DSD_WORD32 = 0x2000000,

    BASE_8000 = 1ull << 32,
    BASE_44100 = 1ull << 33,
    BASE_48000 = 1ull << 34,

    MULT_1 = 1ull << 35,
    MULT_2 = 1ull << 36,
    MULT_4 = 1ull << 37,
    MULT_8 = 1ull << 38,
    MULT_16 = 1ull << 39,
    MULT_32 = 1ull << 40,
    MULT_64 = 1ull << 41,
    MULT_128 = 1ull << 42,
    MULT_256 = 1ull << 43,
    MULT_512 = 1ull << 44,
    MULT_1024 = 1ull << 45,
    MULT_2048 = 1ull << 46,
    MULT_4096 = 1ull << 47,

    DDS = 1ull << 55,
};

// Partial words are built by OR-ing names: setFormat(DSD1 | DSD_LSB | ...).
constexpr FormatID operator|(FormatID a, FormatID b)
{
    return static_cast<FormatID>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}

// Codes of the pre word, already in their place (bits 8-15).
enum FormatPreID : uint64_t {
    PRE_SIGNED = 0x100,
    PRE_FLOAT = 0x200,
    PRE_DSD1 = 0x400,
    PRE_DSD4 = 0x800,
};

class FormatConfigure {
public:
    constexpr FormatConfigure() = default;
    constexpr explicit FormatConfigure(uint64_t word) : word_(word) {}

    constexpr uint64_t getWord() const { return word_; }
    bool operator==(const FormatConfigure&) const = default;

    // Channel byte, type code, and for DSD the flags, container width and a
    // rate of at least 2,822,400 Hz all well-formed. PCM needs bits 20-31
    // clear and does not look at the rate.
    bool isValid() const;

    bool isPCM() const;     // any of bits 8-15
    bool isDSD() const;     // any of bits 16-19
    bool isSigned() const;  // type field exactly one of PCM_S8..PCM_S64
    bool isFloat() const;   // type field exactly PCM_F32 or PCM_F64
    // Both answer "type field exactly DSD1 or exactly DSD4": the two DSD codes
    // are never told apart through these.
    bool isDSD1() const;
    bool isDSD4() const;
    bool isDSDlsb() const;
    bool isDSDmsb() const;
    bool isDSDlittle() const;
    bool isDSDbig() const;

    bool isDDS() const;
    void setDDS(bool on);

    // Bytes of one sample of one channel; 2 for a malformed type field.
    unsigned getWid() const;
    // Bits of one sample; 16 for a malformed type field.
    unsigned getBits() const;
    // 1, 2, 4, 6, 8 or 16; 2 for a malformed channel byte.
    unsigned getChannel() const;

    // 44,100 / 48,000 for exactly that base bit; 8,000 for exactly BASE_8000
    // with no multiplier bit; else 0.
    unsigned getSpeedBase() const;
    // 1..4096 for exactly one multiplier bit; else 0.
    unsigned getSpeedMulti() const;
    // Base times multiplier: 0 for the 8 kHz code (it has no multiplier) and
    // for a malformed speed word.
    unsigned long getSpeed() const;

    // 8,000 Hz and 44,100 / 48,000 Hz times 2^0..2^12. Writes only bits 32-47;
    // any other rate returns false and leaves the word as it was.
    bool setSpeed(unsigned long hz);
    // 1, 2, 4, 6, 8 or 16; anything else returns false and changes nothing.
    bool setChannel(unsigned n);
    // Merges a partial word group by group: each of channel byte (0-7), type
    // group (8-31) and speed word (32-47) that is non-zero in id replaces that
    // group; bits 48-63 of id are OR-ed in. False, and nothing changed, when
    // all three groups of id are zero.
    bool setFormat(FormatID id);

    // The byte that plays as silence: 0x00 for PCM, 0x69 for DSD sent least
    // significant bit first, 0x96 for other DSD.
    unsigned char getMuteByte() const;

private:
    uint64_t word_ = 0;
};

// A set of formats: the same bit positions, each one meaning "accepted".
class FormatSupport {
public:
    constexpr FormatSupport() = default;
    constexpr explicit FormatSupport(uint64_t word) : word_(word) {}

    constexpr uint64_t getWord() const { return word_; }
    bool operator==(const FormatSupport&) const = default;

    bool havePCM() const;
    bool haveDSD() const;
    // Smallest / largest accepted channel count; 0 when none.
    unsigned getChMin() const;
    unsigned getChMax() const;
    // Smallest / largest accepted sample width in bits (DSD1 1, DSD4 4, PCM 8
    // to 64, float counted with the integer of its width); 0 when none.
    unsigned getBitsMin() const;
    unsigned getBitsMax() const;
    // Smallest / largest accepted base rate; 0 when none.
    unsigned getSpeedBaseMin() const;
    unsigned getSpeedBaseMax() const;
    // Multiplier of the lowest / highest accepted multiplier bit; 0 when none.
    unsigned getSpeedMultMin() const;
    unsigned getSpeedMultMax() const;

private:
    uint64_t word_ = 0;
};

// Pre word: channel byte (0-7), pre-format code (8-15), latency (16-31) and
// bits 32-63 of the format word.
class FormatPreConfigure {
public:
    constexpr FormatPreConfigure() = default;
    constexpr explicit FormatPreConfigure(uint64_t word) : word_(word) {}
    // The code is PRE_FLOAT or PRE_SIGNED for PCM; anything else travels as
    // PRE_DSD4 when its type field is DSD1 or DSD4 (so 1-bit DSD goes as
    // PRE_DSD4), else as PRE_DSD1.
    FormatPreConfigure(FormatConfigure f, unsigned short latency);

    constexpr uint64_t getWord() const { return word_; }

    // Whether f, given this word's latency, has exactly this pre word.
    bool operator==(FormatConfigure f) const;

    bool isPCM() const;     // code 0x01 or 0x02
    bool isSigned() const;  // code 0x01
    bool isFloat() const;   // code 0x02
    bool isDSD() const;     // code 0x04 or 0x08
    bool isDSD1() const;    // code 0x04
    bool isDSD4() const;    // code 0x08

    void setLatency(unsigned short latency);
    unsigned short getLatency() const;

    // Clears bits 8-15, then ORs all of id into the word.
    void setPreFormat(FormatPreID id);
    FormatPreID getPreFormat() const;

private:
    uint64_t word_ = 0;
};

static_assert(sizeof(FormatConfigure) == 8);
static_assert(sizeof(FormatSupport) == 8);
static_assert(sizeof(FormatPreConfigure) == 8);
static_assert(std::is_trivially_copyable_v<FormatConfigure>);
static_assert(std::is_trivially_copyable_v<FormatSupport>);
static_assert(std::is_trivially_copyable_v<FormatPreConfigure>);

}  // namespace VELANTO
