// The wire values every peer relies on: framing numbers, where each framing
// puts the payload, the length word and the compact tag.
#include "stream/Wire.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace VELANTO;

// One row per framing: its number, the bytes it adds and where its payload starts.
struct FramingCase {
    Framing framing;
    int number;         // as CONNECTMS_REQ carries it
    uint32_t overhead;  // bytes the framing adds to the payload
    uint32_t payloadAt;
    uint32_t payloadAtExtended;  // with the Ether short-frame extension
};

// Full and Ether put the payload after the 16-byte header, and Ether's extension moves it to 24;
// Trailer starts at 0 with one added byte, Prefix at 2 with two.
const FramingCase FRAMINGS[] = {
    {Framing::Full, 0, 0, 16, 16},
    {Framing::Trailer, 1, 1, 0, 0},
    {Framing::Prefix, 2, 2, 2, 2},
    {Framing::Ether, 3, 16, 16, 24},
};

TEST(Wire, FramingNumbersAndLayout)
{
    for (const FramingCase& c : FRAMINGS) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(static_cast<int>(c.framing), c.number);
        EXPECT_EQ(framingOf(c.number), c.framing);
        // Every framing number fits inside the framing bits of the status word.
        EXPECT_EQ(c.number & STATUS_FRAMING_MASK, c.number);
        EXPECT_EQ(compactOverhead(c.framing), c.overhead);
        EXPECT_EQ(payloadOffset(c.framing, false), c.payloadAt);
        EXPECT_EQ(payloadOffset(c.framing, true), c.payloadAtExtended);
    }
    EXPECT_EQ(FRAMING_FULL, 0);
    EXPECT_EQ(FRAMING_TRAILER, 1);
    EXPECT_EQ(FRAMING_PREFIX, 2);
    EXPECT_EQ(FRAMING_ETHER, 3);
}

TEST(Wire, UnknownFramingNumberIsFull)
{
    // Numbers outside 0-3 fall back to Full.
    for (int number : {-1, 4, 7, 0x100}) EXPECT_EQ(framingOf(number), Framing::Full) << number;
}

struct LengthCase {
    uint16_t payload;
    uint16_t word;  // total rounded up to 8, padding count in bits 0-2
};

// Payload 1: total 17 rounds up to 24 (0x18), padding 7, word 0x1F; payload 9: 25 rounds up to 32
// (0x20), padding 7, word 0x27.
const LengthCase LENGTHS[] = {
    {0, 0x0010},  {1, 0x001F},  {7, 0x0019},  {8, 0x0018},   {9, 0x0027},
    {15, 0x0021}, {16, 0x0020}, {1000, 0x03F8}, {MESSAGE_MAX_PAYLOAD, 0xFFF8},
};

TEST(Wire, LengthWordRoundTrip)
{
    for (const LengthCase& c : LENGTHS) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(lengthWord(c.payload), c.word);
        EXPECT_EQ(messageTotal(c.payload), lengthTotal(c.word));
        EXPECT_EQ(lengthTotal(c.word) - MESSAGE_HEADER_SIZE - lengthPadding(c.word), c.payload);
        EXPECT_EQ(payloadOfLengthWord(c.word), c.payload);
    }
}

// 0x0011 means total 16 with padding 1 where no room follows the header; 0x000F, 0x0000 and 0x0008
// give totals below a header.
TEST(Wire, LengthWordsThatDescribeNoMessage)
{
    // Padding beyond the room after the header, or a total below a header.
    for (uint16_t word : {uint16_t{0x0011}, uint16_t{0x000F}, uint16_t{0x0000}, uint16_t{0x0008}})
        EXPECT_LT(payloadOfLengthWord(word), 0) << word;
}

struct TagCase {
    uint16_t sequence;
    bool infoRequest;
    uint8_t tag;
};

// The tag keeps the sequence's low seven bits and puts the info-request flag in bit 7: 0x1234
// gives 0x34 | 0x80 = 0xB4, and 0x80 gives 0.
const TagCase TAGS[] = {
    {0, false, 0x00}, {0x7F, false, 0x7F}, {0x80, false, 0x00}, {0x1234, true, 0xB4}, {0xFFFF, true, 0xFF},
};

TEST(Wire, CompactTagKeepsLowSequenceBitsAndInfoRequest)
{
    for (const TagCase& c : TAGS) {
        SCOPED_TRACE(c.sequence);
        const uint8_t tag = compactTag(c.sequence, c.infoRequest);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(tagSequence(tag), c.sequence & 0x7F);
        EXPECT_EQ(tagInfoRequest(tag), c.infoRequest);
        // The prefix word carries the tag in its low byte and sets bit 8 only when its flag is
        // true.
        EXPECT_EQ(prefixWord(tag, false), tag);
        EXPECT_EQ(prefixWord(tag, true), 0x0100 | tag);
    }
}

TEST(Wire, HeaderBytesAsTheyTravel)
{
    MessageHeader h;
    h.clear();
    h.set(CONNECTMS_REQ, STATUS_OK | STATUS_RESEND, 0x0102030405060708ULL);
    // The length word 0x0010 matches the zero-payload row above; the 64-bit option fills the last
    // eight bytes, least significant byte first.
    const uint8_t expected[MESSAGE_HEADER_SIZE] = {0x64, 0x00, 0x10, 0x00, 0x48, 0x00, 0x09, 0x00,
                                                   0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    for (int i = 0; i < MESSAGE_HEADER_SIZE; ++i) EXPECT_EQ(h.bytes[i], expected[i]) << i;
    EXPECT_EQ(h.getOption(), 0x0102030405060708ULL);
    // Clears OK and sets info request, leaving RESEND as it was.
    h.updateStatus(STATUS_OK, STATUS_INFO_REQUEST);
    EXPECT_EQ(h.get(HEADER_STATUS), STATUS_RESEND | STATUS_INFO_REQUEST);
}

}  // namespace
