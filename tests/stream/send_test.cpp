/*
 * Checks the wire form of outgoing messages: how message IDs are numbered, the length word that
 * encodes payload size, and the bytes that a header-only Send and a payload-carrying SendBuffer
 * lay out. Each frame starts with a 16-byte little-endian header: magic 0x0064, the length word,
 * the message ID, the status and four 16-bit options. A SendBuffer pads its payload to a multiple
 * of 8 bytes. Each test builds messages and compares the raw bytes, read through the
 * BufferCS_const conversion, against literal expectations, so any change to the layout shows up as
 * a byte mismatch.
 */
#include "stream/Send.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies a span into an owned vector, so a test can index and compare it after the source message
// changes.
Bytes bytes(ZEFRA::BufferCS_const span) { return Bytes(span.data, span.data + span.size); }

// Reads a little-endian 16-bit field at byte offset at, so at + 1 must lie inside b.
uint16_t word(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

}  // namespace

// Each request ID must be even and its answer one above it. The anchors pin absolute values where
// the sequence skips numbers, and the two iconRequest anchors fit 0x40 plus twice the index.
TEST(MessageTables, RequestsAreEvenAndAnsweredByTheNextValue)
{
    struct Pair {
        MessageID request, answer;
    };
    const Pair pairs[] = {
        {FIND_REQ, FIND_ANS},
        {PORT_REQ, PORT_ANS},
        {FORMAT_REQ, FORMAT_ANS},
        {LATENCY_REQ, LATENCY_ANS},
        {CONNECT_REQ, CONNECT_ANS},
        {SYNCHRO_DATA, SYNCHRO_INFO},
        {DISCONNECT_REQ, DISCONNECT_ANS},
        {DATASIZE_REQ, DATASIZE_ANS},
        {OUTPUT_REQ, OUTPUT_ANS},
        {CONNECTPRE_REQ, CONNECTPRE_ANS},
        {PARAMETER_REQ, PARAMETER_ANS},
        {NOTISNAME_REQ, NOTISNAME_ANS},
        {HOSTNAME_REQ, HOSTNAME_ANS},
        {TRANSFER_REQ, TRANSFER_ANS},
        {TRANSFERDATA_REQ, TRANSFERDATA_ANS},
        {TRANSFERFINISH_REQ, TRANSFERFINISH_ANS},
        {FWVERSION_REQ, FWVERSION_ANS},
        {FWURL_REQ, FWURL_ANS},
        {REBOOT_REQ, REBOOT_ANS},
        {TARGETLOG_REQ, TARGETLOG_ANS},
        {INFORMATION_REQ, INFORMATION_ANS},
        {TARGETSETTING_REQ, TARGETSETTING_ANS},
        {TARGETSETTING_SET_REQ, TARGETSETTING_SET_ANS},
        {SINKSETTING_REQ, SINKSETTING_ANS},
        {SINKSETTING_SET_REQ, SINKSETTING_SET_ANS},
        {STATUS_REQ, STATUS_ANS},
        {CONTROL_OPEN_REQ, CONTROL_OPEN_ANS},
        {CONTROL_ITEM_REQ, CONTROL_ITEM_ANS},
        {CONTROL_VALUE_REQ, CONTROL_VALUE_ANS},
        {ICON_REQ, ICON_ANS},
        {CONNECTMS_REQ, CONNECTMS_ANS},
        {SYNCHRO_CHANNEL_REQ, SYNCHRO_CHANNEL_ANS},
        {SYNCHRO_STATUS_REQ, SYNCHRO_STATUS_ANS},
        {ALTERNATE_REQ, ALTERNATE_ANS},
        {MEASMTU_REQ, MEASMTU_ANS},
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(p.request % 2, 0) << p.request;
        EXPECT_EQ(p.answer, p.request + 1) << p.request;
    }
    // Anchors where the table has gaps.
    EXPECT_EQ(REBOOT_ANS, 0x25);
    EXPECT_EQ(TARGETLOG_REQ, 0x28);
    EXPECT_EQ(PRELUDE_REQ, 0x2A);
    EXPECT_EQ(INFORMATION_REQ, 0x2C);
    EXPECT_EQ(TARGETSETTING_REQ, 0x30);
    EXPECT_EQ(CONNECTMS_REQ, 0x48);
    EXPECT_EQ(MEASMTU_ANS, 0x51);
    EXPECT_EQ(iconRequest(0), 0x40);
    EXPECT_EQ(iconRequest(2), 0x44);
}

TEST(LengthWord, GoldenValuesAndTheReadersInverse)
{
    struct Case {
        uint16_t payload, word;
    };
    // Every case fits word = (payload + 23) XOR 7. For 15, the sum 38 is 0x26, and XOR 7 gives
    // 0x21. The largest payload lands on 0xFFF8.
    const Case cases[] = {{0, 0x0010}, {5, 0x001B}, {8, 0x0018}, {1, 0x001F},
                          {15, 0x0021}, {MESSAGE_MAX_PAYLOAD, 0xFFF8}};
    for (const Case& c : cases) {
        EXPECT_EQ(lengthWord(c.payload), c.word) << c.payload;
        EXPECT_EQ(payloadOfLengthWord(c.word), c.payload);
    }
    // 0x1B: 0x1B XOR 7 = 0x1C = 28, less 23 = 5.
    EXPECT_EQ(payloadOfLengthWord(0x001B), 5);
    // Words that describe no payload come out negative.
    EXPECT_LT(payloadOfLengthWord(0x0017), 0);
    // Both words decode below 23 before the subtraction: 0x17 XOR 7 is 16 and 0x08 XOR 7 is 15,
    // which give -7 and -8.
    EXPECT_LT(payloadOfLengthWord(0x0008), 0);
    // Every payload size round-trips.
    for (uint32_t n = 0; n <= MESSAGE_MAX_PAYLOAD; ++n)
        ASSERT_EQ(payloadOfLengthWord(lengthWord(static_cast<uint16_t>(n))), static_cast<int32_t>(n)) << n;
}

TEST(Send, HeaderOnlyValue)
{
    const Send empty;
    // A default Send holds only the magic 0x0064 and the empty-payload length word 0x0010; every
    // other header byte is zero.
    EXPECT_EQ(empty.dump(), "64 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00");

    // The 64-bit value fills the four option words in little-endian order, so bytes 8 and 9 give
    // option0 as 0x0201 and bytes 14 and 15 give option3 as 0x0807.
    Send s(FIND_ANS, STATUS_OK, 0x0807060504030201ull);
    EXPECT_EQ(s.dump(), "64 00 10 00 01 00 01 00 01 02 03 04 05 06 07 08");
    EXPECT_EQ(s.getOption0(), 0x0201);
    EXPECT_EQ(s.getOption3(), 0x0807);

    // A copy sends its own bytes, not the original's.
    Send copy = s;
    s.set(STATUS_REQ, STATUS_NONE, 1, 2, 3, 4);
    const ZEFRA::BufferCS_const w = copy;
    ASSERT_EQ(w.size, 16u);
    EXPECT_EQ(word(bytes(w), 4), FIND_ANS);
    // Byte 4 is the low byte of the message ID in s, which shows that set rewrote s while the copy
    // kept FIND_ANS.
    EXPECT_EQ(bytes(static_cast<ZEFRA::BufferCS_const>(s))[4], STATUS_REQ);

    s.statusUpdate(STATUS_NONE, STATUS_OK | STATUS_PLAYING);
    s.statusUpdate(STATUS_OK, STATUS_NONE);
    // The result fits a first argument of bits to clear and a second of bits to set: the first
    // call adds OK and PLAYING, then the second removes OK.
    EXPECT_EQ(s.getStatus(), STATUS_PLAYING);
}

TEST(SendBuffer, LengthWordPaddingAndStorage)
{
    struct Case {
        uint16_t payload, word, total;
    };
    // Payload pads up to a multiple of 8 after the 16-byte header, so 5 and 8 both give 24 bytes
    // and 9 gives 32. For 9, the sum 32 XOR 7 makes the word 0x27.
    const Case cases[] = {{0, 0x0010, 16}, {5, 0x001B, 24}, {8, 0x0018, 24}, {9, 0x0027, 32}};
    SendBuffer m(OUTPUT_ANS, STATUS_OK);
    // Storage dirtied first: padding must come out as zero anyway.
    m.resize(200);
    m.fill(0xCC);
    for (const Case& c : cases) {
        EXPECT_TRUE(m.resize(c.payload));
        const Bytes w = bytes(m);
        ASSERT_EQ(w.size(), c.total) << c.payload;
        EXPECT_EQ(word(w, 0), MESSAGE_MAGIC);
        EXPECT_EQ(word(w, 2), c.word);
        EXPECT_EQ(word(w, 4), OUTPUT_ANS);
        EXPECT_EQ(m.size_data(), c.payload);
        // The bytes between the end of the payload and the padded end must be zero, even though
        // the storage still held 0xCC from the earlier fill.
        for (size_t i = 16 + c.payload; i < w.size(); ++i) EXPECT_EQ(w[i], 0) << c.payload << " at " << i;
    }
    // An oversized request returns false but still leaves the buffer at the largest payload, whose
    // length word is 0xFFF8.
    EXPECT_FALSE(m.resize(0xFFFF));
    EXPECT_EQ(m.getLength(), 0xFFF8);
    EXPECT_EQ(m.size_data(), MESSAGE_MAX_PAYLOAD);
}

TEST(SendBuffer, ConstructorsLayTheHeaderIntoTheStorage)
{
    const SendBuffer plain;
    EXPECT_EQ(bytes(plain), (Bytes{0x64, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const SendBuffer options(PORT_REQ, STATUS_NONE, 0x1111, 0, 4, 1);
    // The four option arguments become little-endian words at bytes 8, 10, 12 and 14, and PORT_REQ
    // shows as 2 at byte 4.
    EXPECT_EQ(bytes(options), (Bytes{0x64, 0, 0x10, 0, 0x02, 0, 0, 0, 0x11, 0x11, 0, 0, 4, 0, 1, 0}));
    EXPECT_EQ(options.size_data(), 0u);
}

TEST(SendBuffer, ReserveKeepsTheMessageAndAvoidsReallocation)
{
    SendBuffer m(TRANSFERDATA_REQ, STATUS_NONE);
    m.set_str("keep");
    m.reserve(1000);
    EXPECT_EQ(m.size_data(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.get_data()), 4), "keep");
    // Four bytes of text pad to 8, so the frame is 24 bytes whatever capacity was reserved.
    EXPECT_EQ(bytes(m).size(), 24u);

    uint8_t* before = m.get_data();
    m.resize(1000);
    // Growing within the reserved capacity keeps the data pointer and the bytes already written.
    EXPECT_EQ(m.get_data(), before);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.get_data()), 4), "keep");

    SendBuffer r;
    // The second argument reserves room for 600 bytes while the payload is 8, so the later resize
    // to 600 keeps the same pointer.
    r.resize(8, 600);
    EXPECT_EQ(bytes(r).size(), 24u);
    before = r.get_data();
    r.resize(600);
    EXPECT_EQ(r.get_data(), before);
}

TEST(SendBuffer, FixedSizeProbe)
{
    struct Case {
        uint16_t size;
        size_t storage;
        uint16_t word;
        uint32_t payload;
    };
    // resize_real takes the total frame size. For 100 the storage is 100 and the length word is
    // rounded down to 96. A word that is a multiple of 8 decodes to word minus 16, here 80, which
    // leaves 4 trailing bytes outside the payload. A size of 3 is raised to the bare 16-byte
    // header.
    const Case cases[] = {{100, 100, 96, 80}, {1452, 1452, 1448, 1432}, {3, 16, 16, 0}};
    for (const Case& c : cases) {
        SendBuffer m(MEASMTU_REQ, STATUS_NONE, 0, 4, 0, 0);
        m.resize_real(c.size);
        // The payload a receiver reads from the length word, no more.
        m.fill(0x77);
        const Bytes w = bytes(m);
        ASSERT_EQ(w.size(), c.storage) << c.size;
        EXPECT_EQ(word(w, 2), c.word);
        EXPECT_EQ(m.size_data(), c.payload);
        // The length word alone must let a receiver recover the payload size.
        EXPECT_EQ(payloadOfLengthWord(c.word), static_cast<int32_t>(c.payload));
    }
}

TEST(SendBuffer, TextPayloads)
{
    SendBuffer m(ALTERNATE_ANS, STATUS_OK);
    m.set_str("first");
    m.add_str("");
    m.add_str("third");
    const Bytes w = bytes(m);
    EXPECT_EQ(word(w, 2), lengthWord(12));
    // add_str puts a zero byte before each added string, so "first", the empty string and "third"
    // take 5 + 1 + 0 + 1 + 5 = 12 bytes.
    EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 28), (Bytes{'f', 'i', 'r', 's', 't', 0, 0, 't', 'h', 'i', 'r', 'd'}));

    ZEFRA::IPAddress a;
    a.address[0] = 0xFE;
    a.address[1] = 0x80;
    a.address[15] = 0x01;
    a.setPort(19642);
    a.if_index = 3;
    // set_add_str replaces the payload with the 16 address bytes, the port and the text. That is
    // 16 + 2 + 3 = 21 bytes, so if_index is not written.
    m.set_add_str(a, "out");
    const Bytes v = bytes(m);
    EXPECT_EQ(m.size_data(), 21u);
    EXPECT_EQ(Bytes(v.begin() + 16, v.begin() + 32), Bytes(a.address, a.address + 16));
    EXPECT_EQ(v[32], 0x4C);  // 19642 big-endian
    EXPECT_EQ(v[33], 0xBA);
    EXPECT_EQ(std::string(v.begin() + 34, v.begin() + 37), "out");
}

TEST(SendBuffer, MoveExchangesWholeMessages)
{
    SendBuffer a(FWURL_ANS, STATUS_OK);
    a.set_str("http-less text");
    SendBuffer b(REBOOT_REQ, STATUS_NONE);
    const Bytes wa = bytes(a);
    const Bytes wb = bytes(b);
    // move swaps the two whole frames, headers included, so each buffer ends up with the other's
    // bytes and payload size; the 14 is the length of "http-less text".
    a.move(b);
    EXPECT_EQ(bytes(a), wb);
    EXPECT_EQ(a.getMessage(), REBOOT_REQ);
    EXPECT_EQ(a.size_data(), 0u);
    EXPECT_EQ(bytes(b), wa);
    EXPECT_EQ(b.size_data(), 14u);
    // The base view follows the storage it now describes.
    EXPECT_EQ(bytes(static_cast<const Send&>(b)), wa);
}

TEST(SendBuffer, CompactForms)
{
    struct Case {
        uint16_t option0;
        StatusID status;
        bool prefix, flag;
        Bytes sent;
    };
    const Case cases[] = {
        {0x85, STATUS_INFO_REQUEST, false, false, {1, 2, 3, 0x85}},
        {0x85, STATUS_NONE, false, true, {1, 2, 3, 0x05}},
        {0x85, STATUS_INFO_REQUEST, true, false, {0x85, 0x00, 1, 2, 3}},
        {0x1205, STATUS_CYCLE_END, true, true, {0x05, 0x01, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SendBuffer m(SYNCHRO_DATA, c.status, c.option0, 0, 0, 0);
        // ms_resize sets a 3-byte payload with no padding and leaves the length word alone, so the
        // Send view is 16 + 3 = 19 bytes.
        m.ms_resize(3);
        const uint8_t audio[] = {1, 2, 3};
        std::memcpy(m.get_data(), audio, 3);
        EXPECT_EQ(m.getLength(), 0x0010) << "length word left alone";
        EXPECT_EQ(static_cast<ZEFRA::BufferCS_const>(static_cast<const Send&>(m)).size, 19u);
        // ms_send yields only the audio plus bytes taken from the low byte of option0. Without
        // prefix the tag follows the audio, and with prefix two bytes come before it. The high
        // byte 0x12 of option0 never appears.
        EXPECT_EQ(bytes(m.ms_send(c.prefix, c.flag)), c.sent);
    }

    // A full-framing size without padding still leaves room for the tag.
    SendBuffer m(SYNCHRO_DATA, STATUS_NONE, 7, 0, 0, 0);
    m.resize(8);
    m.fill(9);
    EXPECT_EQ(bytes(m.ms_send(false, false)), (Bytes{9, 9, 9, 9, 9, 9, 9, 9, 7}));
}
