/*
 * Checks CRC16 against a bit-at-a-time reference that starts from 0xFFFF and complements the final
 * state. It also checks that updates chain across any split of the input, that clear resets and
 * that get leaves the state alone. The table is checked at run time and at compile time.
 */
#include "base/CRC16.h"

#include <gtest/gtest.h>

#include <string>

using ZEFRA::BufferCS_const;
using ZEFRA::CRC16;

namespace {

BufferCS_const text(const std::string& s) { return BufferCS_const(s.data(), s.size()); }

uint16_t crcOf(const std::string& s)
{
    CRC16 crc;
    crc.update(text(s));
    return crc.get();
}

// Bit at a time, no table: the reflected CRC-16 the table must agree with.
uint16_t bitwiseUpdate(uint16_t state, const std::string& s)
{
    // Each byte is XORed into the low end of the state, then shifted out one bit at a time, with
    // 0xA001 folded in whenever a 1 drops off.
    for (unsigned char byte : s) {
        state ^= byte;
        for (int bit = 0; bit < 8; ++bit) state = (state & 1) ? (state >> 1) ^ 0xA001 : state >> 1;
    }
    return state;
}

uint16_t bitwiseCrc(const std::string& s) { return static_cast<uint16_t>(~bitwiseUpdate(0xFFFF, s)); }

}  // namespace

TEST(CRC16, KnownVectors)
{
    struct Case {
        std::string input;
        uint16_t expected;
    };
    const Case cases[] = {
        {"123456789", 0xB4C8},
        {"abc", 0xA8B6},
        {std::string(1, '\0'), 0xBF40},
        {"", 0x0000},                    // nothing processed: complement of the initial 0xFFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crcOf(c.input), c.expected) << '"' << c.input << '"';
        EXPECT_EQ(bitwiseCrc(c.input), c.expected) << '"' << c.input << '"';
    }
}

TEST(CRC16, UpdatesChainAcrossAnySplit)
{
    using namespace std::string_literals;
    const std::string message = "The transfer ends with this check value.\x00\xff\x80"s;
    const uint16_t whole = crcOf(message);
    // Every cut from 0 to the full length is tried, with an empty update in the middle that must
    // change nothing.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        CRC16 crc;
        crc.update(text(message.substr(0, cut)));
        crc.update(BufferCS_const());
        crc.update(text(message.substr(cut)));
        EXPECT_EQ(crc.get(), whole) << "cut at " << cut;
    }
}

TEST(CRC16, ClearStartsOver)
{
    CRC16 crc;
    crc.update(text("something else first"));
    crc.clear();
    crc.update(text("123456789"));
    EXPECT_EQ(crc.get(), 0xB4C8);
}

TEST(CRC16, GetDoesNotDisturbTheState)
{
    CRC16 crc;
    crc.update(text("ab"));
    (void)crc.get();
    crc.update(text("c"));
    EXPECT_EQ(crc.get(), 0xA8B6);
}

TEST(CRC16, TableEntriesAreBytesRunThroughAZeroState)
{
    // Entry i must equal byte i run through a zero state; the static_asserts below compile only if
    // the table is a constant expression.
    for (unsigned i : {0x00u, 0x01u, 0x02u, 0x37u, 0x80u, 0xA5u, 0xFEu, 0xFFu})
        EXPECT_EQ(CRC16::table[static_cast<uint8_t>(i)], bitwiseUpdate(0, std::string(1, static_cast<char>(i))))
            << "entry " << i;
    // Also usable at compile time.
    static_assert(CRC16::table[0] == 0x0000);
    static_assert(CRC16::table[1] == 0xC0C1);
    static_assert(CRC16::table[0x80] == 0xA001);
    static_assert(CRC16::table[0xFF] == 0x4040);
}

TEST(CRC16, LongInputMatchesBitwise)
{
    std::string data;
    // Because 131 is odd, each run of 256 consecutive i gives every byte value once, so all 256
    // table entries are used 16 times over the 4096 bytes.
    for (int i = 0; i < 4096; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    EXPECT_EQ(crcOf(data), bitwiseCrc(data));
}
