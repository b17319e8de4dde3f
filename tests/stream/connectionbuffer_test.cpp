/*
 * Checks ConnectionBuffer against hand-built byte images of its packets. Each test stages a header
 * with set, sizes or writes a payload, and calls update to write the packet. It then copies the
 * bytes with wire and parses them again through received. The full framing uses a 16-byte header
 * holding a magic word, a length word and four 16-bit options, while the trailer, prefix and ether
 * framings carry a one-byte tag instead. Every buffer built by message shares one static
 * transport, and received sizes storage to exactly the given bytes.
 */
#include "stream/ConnectionBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/UDPV6.h"

using VELANTO::ConnectionBuffer;
using Bytes = std::vector<uint8_t>;
using namespace VELANTO;

namespace {

// Packets are only allocated, never sent, so the transport stays closed.
ZEFRA::UDPV6& transport()
{
    // A function-local static is built once on first use, so every buffer in the run shares this
    // one transport.
    static ZEFRA::UDPV6 socket;
    return socket;
}

std::unique_ptr<ConnectionBuffer> message(int framing = FRAMING_FULL)
{
    return std::make_unique<ConnectionBuffer>(transport(), framing);
}

// The packet as the transport would send it.
Bytes wire(const ConnectionBuffer& m)
{
    const ZEFRA::EthernetBuffer& p = m.packet();
    // A cleared or never-written packet has no length, so it yields an empty vector instead of
    // reading through data.
    if (p.len <= 0) return {};
    return Bytes(p.data + p.offset, p.data + p.offset + p.len);
}

// A received packet: a fresh buffer whose storage is exactly the bytes, so
// that any read past them is a heap overflow under the address sanitizer.
std::unique_ptr<ConnectionBuffer> received(const Bytes& bytes, int framing = FRAMING_FULL)
{
    auto m = message(framing);
    m->clear();
    ZEFRA::EthernetBuffer& p = m->packet();
    p.alloc(static_cast<int>(bytes.size()), 0);
    // The copy is skipped for an empty vector, whose data pointer may be null.
    if (!bytes.empty()) std::memcpy(p.data + p.offset, bytes.data(), bytes.size());
    return m;
}

// Builds a bare 16-byte header with only the magic (bytes 0-1) and the length word (bytes 2-3)
// set, both little-endian; message, status and options stay zero. For example, header(0x0018)
// begins 0x64 0x00 0x18 0x00.
Bytes header(uint16_t lengthWord, uint16_t magic = 0x0064)
{
    Bytes h(16, 0);
    h[0] = static_cast<uint8_t>(magic);
    h[1] = static_cast<uint8_t>(magic >> 8);
    h[2] = static_cast<uint8_t>(lengthWord);
    h[3] = static_cast<uint8_t>(lengthWord >> 8);
    return h;
}

// The extra bytes of 0xEE follow the payload, so a case can supply padding or trailing bytes
// beyond the length word's total without changing the payload.
Bytes withPayload(uint16_t lengthWord, const std::string& payload, size_t extra = 0)
{
    Bytes b = header(lengthWord);
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(b.size() + extra, 0xEE);
    return b;
}

// Reads a little-endian 16-bit value, the byte order the header uses for its magic, length word
// and fields.
uint16_t word(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Builds the address first, first+1 ... first+5, so mac(0xA0) is A0 A1 A2 A3 A4 A5 and each byte
// of a frame can be checked by position.
ZEFRA::MACAddress mac(uint8_t first)
{
    uint8_t b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(first + i);
    ZEFRA::MACAddress m;
    m.set(b);
    return m;
}

}  // namespace

TEST(ConnectionBuffer, LengthWordAndPadding)
{
    struct Case {
        uint16_t payload, lengthWord, total;
    };
    // The length word is the padded total ORed with the number of padding bytes. Payload 5: 16 + 5
    // = 21 rounds up to 24 (0x18), leaving 3 padding bytes and giving 0x1B. Payload 9 rounds up to
    // 32 (0x20) with 7 padding bytes, giving 0x27. The largest payload needs no padding, so its
    // word equals its 0xFFF8 total.
    const Case cases[] = {
        {0, 0x0010, 16}, {1, 0x001F, 24},  {5, 0x001B, 24},  {7, 0x0019, 24},
        {8, 0x0018, 24}, {9, 0x0027, 32},  {16, 0x0020, 32}, {MESSAGE_MAX_PAYLOAD, 0xFFF8, 0xFFF8},
    };
    for (const Case& c : cases) {
        auto m = message();
        m->set(FIND_ANS, STATUS_OK);
        EXPECT_TRUE(m->resize(c.payload));
        m->update();
        const Bytes w = wire(*m);
        ASSERT_EQ(w.size(), c.total) << c.payload;
        EXPECT_EQ(word(w, 2), c.lengthWord) << c.payload;
        // The reader subtracts the header and the low three bits from the total, so it must give
        // back exactly the requested payload.
        auto r = received(w);
        EXPECT_TRUE(r->valid()) << c.payload;
        EXPECT_EQ(r->size_data(), c.payload);
    }
}

TEST(ConnectionBuffer, HeaderBytesAndFields)
{
    auto m = message();
    m->_clear();
    // The 64-bit option is stored little-endian in bytes 8-15, so option0 is its lowest 16 bits
    // (0x2211) and option3 its highest (0x8877).
    m->set(NOTISNAME_REQ, STATUS_OK, 0x8877665544332211ull);
    m->set_str("host");
    m->update();
    // Bytes 4-5 hold the message and bytes 6-7 the status. The length word 0x1C is the 24-byte
    // total ORed with 4 padding bytes for the four text bytes. Only the first 20 bytes are
    // compared, so the padding content is left open.
    const Bytes want = {0x64, 0x00, 0x1C, 0x00, 0x16, 0x00, 0x01, 0x00, 0x11, 0x22,
                        0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 'h',  'o',  's',  't'};
    const Bytes w = wire(*m);
    ASSERT_EQ(w.size(), 24u);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 20), want);

    auto r = received(w);
    ASSERT_TRUE(r->valid());
    EXPECT_EQ(r->getMessage(), NOTISNAME_REQ);
    EXPECT_EQ(r->getStatus(), STATUS_OK);
    EXPECT_EQ(r->getOption0(), 0x2211);
    EXPECT_EQ(r->getOption1(), 0x4433);
    EXPECT_EQ(r->getOption2(), 0x6655);
    EXPECT_EQ(r->getOption3(), 0x8877);
    EXPECT_EQ(r->getOption(), 0x8877665544332211ull);
    std::string text;
    r->get_str(text);
    EXPECT_EQ(text, "host");

    // With four 16-bit options the first lands lowest, so 1, 2, 4, 1 reads back as
    // 0x0001000400020001.
    m->set(PORT_REQ, STATUS_NONE, 1, 2, 4, 1);
    m->update();
    EXPECT_EQ(m->getOption(), 0x0001000400020001ull);
}

TEST(ConnectionBuffer, HeaderOnlyMessageNeedsNoStorage)
{
    auto m = message();
    m->set(FIND_REQ, STATUS_NONE, 0x1234);
    m->update();
    // The dynamic_cast reaches the transport's own buffer type to show that a header-only message
    // never gets separate storage.
    auto* packet = dynamic_cast<ZEFRA::UDPV6EBuffer*>(&m->packet());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->getStorage(), nullptr);
    const Bytes w = wire(*m);
    // Option0 0x1234 appears as 0x34 0x12 at byte 8, and the length word is the bare 0x10.
    EXPECT_EQ(w, (Bytes{0x64, 0, 0x10, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m->valid());
}

TEST(ConnectionBuffer, PacketKeepsThePreviousHeaderUntilUpdate)
{
    auto m = message();
    m->set(STATUS_REQ, STATUS_NONE);
    m->resize(4);
    m->update();
    // set only stages the new header. The getters read the packet, which keeps STATUS_REQ until
    // the next update rewrites it.
    m->set(OUTPUT_REQ, STATUS_OK);
    EXPECT_EQ(m->getMessage(), STATUS_REQ);
    EXPECT_EQ(m->getStatus(), STATUS_NONE);
    m->update();
    EXPECT_EQ(m->getMessage(), OUTPUT_REQ);

    // statusUpdate changes the packet's status at once, without an update, and the status reads
    // back as its second argument.
    m->statusUpdate(STATUS_OK, STATUS_INFO_REQUEST | STATUS_CYCLE_END);
    EXPECT_EQ(m->getStatus(), STATUS_INFO_REQUEST | STATUS_CYCLE_END);
}

TEST(ConnectionBuffer, InvalidPacketsAreRefused)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
        uint32_t payload;  // what size_data reports, valid or not
    };
    // Dropping the last byte leaves 15 bytes, one short of a header.
    Bytes fifteen = header(0x0010);
    fifteen.pop_back();
    // valid needs at least 16 bytes and the magic 0x0064. The total (the word with its low three
    // bits cleared) must be at least 16 and no more than the bytes received. The padding (the low
    // bits) must not exceed the total less 16. For "padding missing", 0x19 asks for 24 bytes with
    // 1 padding byte, but only 23 arrived. For "more received", 0x1F gives a total of 24 less 7
    // padding, so 1 payload byte even though 47 bytes arrived.
    const Case cases[] = {
        {"header only", header(0x0010), true, 0},
        {"15 bytes", fifteen, false, 0},
        {"nothing", {}, false, 0},
        // The magic decides validity only; the payload bound holds regardless.
        {"wrong magic", [] { Bytes b = withPayload(0x0018, "abcdefgh"); b[0] = 0x46; return b; }(), false, 8},
        {"magic swapped", [] { Bytes b = header(0x0010, 0x6400); return b; }(), false, 0},
        {"magic 0x0065", header(0x0010, 0x0065), false, 0},
        {"total equals received", withPayload(0x0018, "abcdefgh"), true, 8},
        {"more received than the total", withPayload(0x001F, "x", 30), true, 1},
        {"total one block beyond", withPayload(0x0020, "abcdefgh"), false, 0},
        {"total far beyond", header(0xFFF8), false, 0},
        {"negative payload 0x0017", header(0x0017), false, 0},
        {"negative payload 0x001F in 16", header(0x001F), false, 0},
        {"total below a header 0x0008", withPayload(0x0008, "abcdefgh"), false, 0},
        {"total 0", header(0x0000), false, 0},
        {"only padding bits 0x0007", header(0x0007), false, 0},
        {"one padding byte", withPayload(0x0019, "abcdefg", 1), true, 7},
        {"padding missing from the packet", withPayload(0x0019, "abcdefg"), false, 0},
    };
    for (const Case& c : cases) {
        auto r = received(c.bytes);
        EXPECT_EQ(r->valid(), c.valid) << c.name;
        EXPECT_EQ(r->size_data(), c.payload) << c.name;
        // Pre-filled, so the check shows that get_str overwrites the text even on an invalid
        // packet, leaving exactly as many bytes as size_data reports.
        std::string text = "left";
        r->get_str(text);
        EXPECT_EQ(text.size(), c.payload) << c.name;
        // With no payload, the list form still yields one empty text, and get_add_str fails
        // without touching the address's port.
        if (c.payload == 0) {
            std::vector<std::string> texts;
            r->get_str(texts);
            EXPECT_EQ(texts, std::vector<std::string>{""}) << c.name;
            ZEFRA::IPAddress address;
            address.setPort(99);
            EXPECT_FALSE(r->get_add_str(address, text)) << c.name;
            EXPECT_EQ(address.getPort(), 99);
        }
    }
}

TEST(ConnectionBuffer, TextListReading)
{
    struct Case {
        std::string payload;
        std::vector<std::string> texts;
    };
    // The payload splits at each NUL, so n separators give n+1 texts. A lone NUL gives two empty
    // texts, a trailing NUL adds a final empty one, and an empty payload gives one empty text.
    const Case cases[] = {
        {std::string("a\0b", 3), {"a", "b"}},
        {"", {""}},
        {std::string("a\0", 2), {"a", ""}},
        {std::string("\0", 1), {"", ""}},
        {"one text", {"one text"}},
        {std::string("\0\0x", 3), {"", "", "x"}},
        {std::string("first\0second\0third", 18), {"first", "second", "third"}},
    };
    for (const Case& c : cases) {
        auto m = message();
        m->set(ALTERNATE_ANS, STATUS_OK);
        m->set_str(c.payload);
        m->update();
        auto r = received(wire(*m));
        // The stale entry must be gone, so get_str replaces the vector's contents instead of
        // appending to them.
        std::vector<std::string> texts{"stale"};
        r->get_str(texts);
        EXPECT_EQ(texts, c.texts) << c.payload.size();
        std::string whole;
        // The single-string form returns the whole payload, NULs included.
        r->get_str(whole);
        EXPECT_EQ(whole, c.payload);
    }
}

TEST(ConnectionBuffer, TextListWriting)
{
    // add_str appends a NUL and then the next text, so set_str followed by two add_str calls reads
    // back as three texts, empty middle one included, in each framing looped over here.
    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX}) {
        auto m = message(framing);
        m->set(ALTERNATE_ANS, STATUS_OK);
        m->set_str("alpha");
        m->add_str("");
        m->add_str(std::string(60, 'b'));
        m->update();
        auto r = received(wire(*m), framing);
        std::vector<std::string> texts;
        r->get_str(texts);
        EXPECT_EQ(texts, (std::vector<std::string>{"alpha", "", std::string(60, 'b')})) << framing;
    }
}

TEST(ConnectionBuffer, AddressRecordPlusText)
{
    ZEFRA::IPAddress sent;
    // Each address byte is distinct, so a shifted or partial copy would show.
    for (int i = 0; i < 16; ++i) sent.address[i] = static_cast<uint8_t>(0xF0 + i);
    sent.setPort(19642);

    struct Case {
        size_t payload;  // bytes of the payload
        bool filled;
        std::string text;
    };
    // The record is 16 address bytes followed by 2 port bytes. A 17-byte payload is too short and
    // fails like an empty one. At 18 bytes the address is filled and the text is empty, and any
    // bytes after the 18th become the text.
    const Case cases[] = {
        {17, false, ""},
        {18, true, ""},
        {19, true, "n"},
        {22, true, "name"},
        {0, false, ""},
    };
    for (const Case& c : cases) {
        auto m = message();
        m->set(INFORMATION_ANS, STATUS_OK);
        std::string payload(18, '\0');
        // The port bytes are copied as IPAddress stores them, so this payload matches what
        // set_add_str builds below.
        std::memcpy(payload.data(), sent.address, 16);
        std::memcpy(payload.data() + 16, sent.port, 2);
        payload += "name";
        payload.resize(c.payload);
        m->set_str(payload);
        m->update();

        auto r = received(wire(*m));
        ZEFRA::IPAddress got;
        // if_index is not part of the record, so it must stay 7 whether or not the read fills the
        // address.
        got.if_index = 7;
        got.setPort(1);
        // On failure the text is cleared to empty, not left stale.
        std::string text = "stale";
        EXPECT_EQ(r->get_add_str(got, text), c.filled) << c.payload;
        EXPECT_EQ(text, c.text) << c.payload;
        EXPECT_EQ(got.if_index, 7u);
        if (c.filled) {
            EXPECT_EQ(std::memcmp(got.address, sent.address, 16), 0);
            EXPECT_EQ(got.getPort(), 19642);
        } else {
            EXPECT_EQ(got, [] {
                ZEFRA::IPAddress a;
                a.if_index = 7;
                a.setPort(1);
                return a;
            }());
        }
    }

    auto m = message();
    m->set(INFORMATION_ANS, STATUS_OK);
    // set_add_str writes the same 18-byte record followed by the text, so it round-trips to an
    // equal address.
    m->set_add_str(sent, "target one");
    m->update();
    auto r = received(wire(*m));
    ZEFRA::IPAddress got;
    std::string text;
    ASSERT_TRUE(r->get_add_str(got, text));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(text, "target one");
}

TEST(ConnectionBuffer, CompactTags)
{
    struct Case {
        uint16_t option0;
        StatusID status;
        uint8_t tag;
    };
    // The tag is option0's low seven bits, with bit 7 set by STATUS_INFO_REQUEST. So 0xFF80 gives
    // 0x00 and STATUS_CYCLE_END is dropped. The last case, with nearly every status bit set, still
    // gives 0x00.
    const Case cases[] = {
        {0x85, STATUS_INFO_REQUEST, 0x85},
        {0x85, STATUS_NONE, 0x05},
        {0xFFFF, STATUS_INFO_REQUEST | STATUS_CYCLE_END, 0xFF},
        {0xFF80, STATUS_CYCLE_END, 0x00},
        {0x0100, static_cast<StatusID>(0xFFDF), 0x00},
    };
    for (const Case& c : cases) {
        for (int framing : {FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER}) {
            auto m = message(framing);
            m->set(SYNCHRO_DATA, c.status, c.option0, 0, 0, 0);
            m->set_str("abc");
            m->update();
            const Bytes w = wire(*m);
            // Trailer framing puts the tag after the payload, and prefix framing puts the tag and
            // a zero byte before it. Ether framing puts the tag at byte 15, after the 14-byte link
            // header and the sub-type byte, and its 8-byte extension then brings the 3-byte
            // payload to 27.
            switch (framing) {
            case FRAMING_TRAILER:
                EXPECT_EQ(w, (Bytes{'a', 'b', 'c', c.tag}));
                break;
            case FRAMING_PREFIX:
                EXPECT_EQ(w, (Bytes{c.tag, 0x00, 'a', 'b', 'c'}));
                break;
            default:
                ASSERT_EQ(w.size(), 27u);
                EXPECT_EQ(w[15], c.tag);
            }
            auto r = received(w, framing);
            // Reading back recovers only what the tag holds: option0's low seven bits and
            // STATUS_INFO_REQUEST.
            EXPECT_EQ(r->getOption0(), c.tag & 0x7F) << framing;
            EXPECT_EQ(r->getStatus(), (c.tag & 0x80) != 0 ? STATUS_INFO_REQUEST : STATUS_NONE) << framing;
            EXPECT_EQ(r->getMessage(), FIND_REQ) << "not transmitted, reads 0";
        }
    }
}

TEST(ConnectionBuffer, EtherFrames)
{
    struct Case {
        uint16_t payload;
        size_t frame;
        bool extension;
    };
    // Payloads of up to 43 bytes carry an 8-byte extension (a length byte then seven zeros) and
    // set bit 7 of the sub-type byte. From 44 bytes, 16 + payload already reaches 60 and the frame
    // has no extension. Payload 10 gives 24 + 10 = 34, and payload 44 gives 16 + 44 = 60.
    const Case cases[] = {{10, 34, true}, {0, 24, true}, {43, 67, true}, {44, 60, false}, {200, 216, false}};
    for (const Case& c : cases) {
        auto m = message(FRAMING_ETHER);
        // The first MAC is the source (bytes 6-11) and the second the destination (bytes 0-5). The
        // ether type goes out big-endian at bytes 12-13, unlike the little-endian header words.
        m->setEther(mac(0x10), mac(0xA0), 0x88B5, 0x21);
        m->set(SYNCHRO_DATA, STATUS_INFO_REQUEST, 3, 0, 0, 0);
        m->resize(c.payload);
        m->fill(0x5A);
        m->update();
        const Bytes w = wire(*m);
        ASSERT_EQ(w.size(), c.frame) << c.payload;
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
        EXPECT_EQ(Bytes(w.begin() + 6, w.begin() + 12), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
        EXPECT_EQ(w[12], 0x88);
        EXPECT_EQ(w[13], 0xB5);
        EXPECT_EQ(w[14], c.extension ? 0xA1 : 0x21) << c.payload;
        // Option0 3 plus the STATUS_INFO_REQUEST bit gives the tag 0x83.
        EXPECT_EQ(w[15], 0x83);
        const size_t start = c.extension ? 24 : 16;
        if (c.extension) {
            EXPECT_EQ(w[16], c.payload);
            EXPECT_EQ(Bytes(w.begin() + 17, w.begin() + 24), Bytes(7, 0));
        }
        EXPECT_EQ(Bytes(w.begin() + static_cast<long>(start), w.end()), Bytes(c.payload, 0x5A));

        // A received ether frame reports no payload, so the text and address readers give empty
        // text and leave the address untouched.
        auto r = received(w, FRAMING_ETHER);
        EXPECT_TRUE(r->valid());
        EXPECT_EQ(r->size_data(), 0u);
        std::string text = "stale";
        r->get_str(text);
        EXPECT_EQ(text, "");
        ZEFRA::IPAddress untouched;
        untouched.setPort(5);
        ZEFRA::IPAddress address = untouched;
        EXPECT_FALSE(r->get_add_str(address, text));
        EXPECT_EQ(address, untouched);
    }
}

TEST(ConnectionBuffer, ReusedEtherFrameDropsAStaleExtensionMark)
{
    // 216 bytes of storage first; the 10-byte frame and then the 50-byte
    // frame reuse it without fresh storage.
    auto m = message(FRAMING_ETHER);
    m->setEther(mac(0x10), mac(0xA0), 0x88B5, 0x21);
    // The 10-byte payload sets the extension mark in reused storage, and the 50-byte one must
    // clear it again. The result is byte 14 at 0x21 and a frame of 16 + 50 = 66 bytes.
    for (uint16_t n : {200, 10, 50}) {
        m->resize(n);
        m->update();
    }
    const Bytes w = wire(*m);
    ASSERT_EQ(w.size(), 66u);
    EXPECT_EQ(w[14], 0x21);

    // New link fields reach a reused frame too.
    m->setEther(mac(0x30), mac(0xB0), 0x0800, 0x05);
    m->resize(20);
    m->update();
    const Bytes v = wire(*m);
    EXPECT_EQ(v[0], 0xB0);
    EXPECT_EQ(v[6], 0x30);
    EXPECT_EQ(v[12], 0x08);
    // Sub-type 0x05 plus the extension mark for a 20-byte payload gives 0x85.
    EXPECT_EQ(v[14], 0x85);
}

TEST(ConnectionBuffer, PayloadStartsEightByteAligned)
{
    struct Case {
        int framing;
        uint16_t payload;
        long offset;  // from the start of the packet storage
    };
    // Offsets count from the storage start, not from the packet's offset. The full header ends at
    // 16, and the trailer has nothing before the payload. The prefix's two bytes sit at 6-7, so
    // its payload begins at 8. An ether payload starts at 16, or at 24 with the extension.
    const Case cases[] = {
        {FRAMING_FULL, 100, 16},  {FRAMING_TRAILER, 100, 0}, {FRAMING_PREFIX, 100, 8},
        {FRAMING_ETHER, 100, 16}, {FRAMING_ETHER, 20, 24},
    };
    for (const Case& c : cases) {
        auto m = message(c.framing);
        m->resize(c.payload);
        EXPECT_EQ(m->get_data() - m->packet().data, c.offset) << c.framing;
    }
}

TEST(ConnectionBuffer, RoundTripInEveryFraming)
{
    // The truncated multiples of 7 put NUL bytes inside the 300-byte payload, and these must
    // survive as data.
    std::string big(300, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const std::string payloads[] = {"", "x", "five!", std::string(43, 'q'), std::string(44, 'r'), big};
    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER}) {
        // One message reused for every payload, as the stream worker does.
        auto m = message(framing);
        // Starting at 0xFFFE makes the 16-bit sequence wrap to 0 on the third payload; compact
        // framings keep only its low seven bits.
        uint16_t sequence = 0xFFFE;
        for (const std::string& payload : payloads) {
            m->_clear();
            m->set(SYNCHRO_DATA, STATUS_INFO_REQUEST | STATUS_CYCLE_END, sequence, 0x1111, 0x2222, 0x3333);
            EXPECT_TRUE(m->set_str(payload));
            m->update();
            const Bytes w = wire(*m);
            auto r = received(w, framing);
            ASSERT_TRUE(r->valid()) << framing << " " << payload.size();
            EXPECT_EQ(r->getOption0(), framing == FRAMING_FULL ? sequence : (sequence & 0x7F));
            EXPECT_EQ(r->getStatus() & STATUS_INFO_REQUEST, STATUS_INFO_REQUEST);
            std::string text;
            r->get_str(text);
            // Ether frames are not parsed on receipt, so the payload is checked by position: after
            // the extension up to 43 bytes, and straight after byte 16 from 44 bytes on.
            if (framing == FRAMING_ETHER) {
                EXPECT_EQ(text, "");
                const size_t start = payload.size() <= 43 ? 24 : 16;
                EXPECT_EQ(std::string(w.begin() + static_cast<long>(start), w.end()), payload);
            } else {
                EXPECT_EQ(text, payload) << framing;
                EXPECT_EQ(r->size_data(), payload.size());
            }
            if (framing == FRAMING_FULL) {
                EXPECT_EQ(r->getMessage(), SYNCHRO_DATA);
                EXPECT_EQ(r->getStatus(), STATUS_INFO_REQUEST | STATUS_CYCLE_END);
                EXPECT_EQ(r->getOption(), 0x3333222211110000ull | sequence);
            }
            ++sequence;
        }
    }
}

TEST(ConnectionBuffer, OversizedPayloadIsCutToTheLengthWord)
{
    auto m = message();
    // 0xFFFF does not fit, so resize reports false and keeps MESSAGE_MAX_PAYLOAD, whose 0xFFF8
    // total fills the length word with no padding.
    EXPECT_FALSE(m->resize(0xFFFF));
    m->update();
    EXPECT_EQ(m->getLength(), 0xFFF8);
    EXPECT_EQ(m->size_data(), MESSAGE_MAX_PAYLOAD);

    // set_str cuts an oversized text the same way and reports false, and the packet stays valid.
    EXPECT_FALSE(m->set_str(std::string(70000, 'z')));
    m->update();
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(m->size_data(), MESSAGE_MAX_PAYLOAD);
}

TEST(ConnectionBuffer, FixedSizeProbe)
{
    struct Case {
        uint16_t size;
        size_t packet;
        uint16_t lengthWord;
        uint32_t payload;
    };
    // resize_real sets the whole packet size, and the length word takes that size rounded down to
    // a multiple of 8. So 1452 gives 1448 and 1432 payload bytes, with the four bytes past the
    // total still sent. Sizes under 16 become a bare 16-byte header.
    const Case cases[] = {{1452, 1452, 1448, 1432}, {100, 100, 96, 80}, {64, 64, 64, 48}, {10, 16, 16, 0}};
    for (const Case& c : cases) {
        auto m = message();
        m->set(MEASMTU_REQ, STATUS_NONE, 0, 1, 0, 0);
        m->resize_real(c.size);
        m->fill(0x33);
        m->update();
        const Bytes w = wire(*m);
        ASSERT_EQ(w.size(), c.packet) << c.size;
        EXPECT_EQ(word(w, 2), c.lengthWord);
        auto r = received(w);
        EXPECT_TRUE(r->valid());
        EXPECT_EQ(r->size_data(), c.payload);
        EXPECT_EQ(r->getOption1(), 1);
    }
}

TEST(ConnectionBuffer, FillCoversPayloadButNotHeaderOrTag)
{
    auto full = message();
    full->set(SYNCHRO_DATA, STATUS_NONE, 9, 0, 0, 0);
    full->resize(5);
    full->update();
    // fill runs after update yet leaves the header alone: the 5 payload bytes and 3 padding bytes
    // all become 0xAA.
    full->fill(0xAA);
    Bytes w = wire(*full);
    EXPECT_EQ(word(w, 0), 0x0064);
    EXPECT_EQ(Bytes(w.begin() + 16, w.end()), Bytes(8, 0xAA));

    auto trailer = message(FRAMING_TRAILER);
    trailer->set(SYNCHRO_DATA, STATUS_NONE, 9, 0, 0, 0);
    trailer->resize(5);
    trailer->update();
    trailer->fill(0xAA);
    // The trailer keeps its tag 0x09, from option0 9, after the five filled bytes.
    EXPECT_EQ(wire(*trailer), (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x09}));
}

TEST(ConnectionBuffer, ClearedBufferIsEmpty)
{
    auto m = message();
    m->set(STATUS_ANS, STATUS_OK);
    m->set_str("status");
    m->update();
    EXPECT_FALSE(m->empty());
    // After clear the packet holds no bytes, so the fields read as zero, which is FIND_REQ.
    m->clear();
    EXPECT_TRUE(m->empty());
    EXPECT_FALSE(m->valid());
    EXPECT_EQ(m->size_data(), 0u);
    EXPECT_EQ(m->getMessage(), FIND_REQ);

    // Written again without sizing, it goes out as a header-only message.
    m->_clear();
    m->set(STATUS_REQ, STATUS_NONE);
    m->update();
    EXPECT_EQ(wire(*m).size(), 16u);
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(m->getMessage(), STATUS_REQ);
}

TEST(ConnectionBuffer, UnsizedCompactMessageLeavesThePendingHeaderAlone)
{
    auto m = message(FRAMING_TRAILER);
    // 0x0102 keeps its low seven bits 0x02, and STATUS_INFO_REQUEST adds 0x80, so the unsized
    // message is the single tag byte 0x82.
    m->set(SYNCHRO_DATA, STATUS_INFO_REQUEST, 0x0102, 0x0304, 0x0506, 0x0708);
    m->update();
    EXPECT_EQ(wire(*m), (Bytes{0x82}));
    // set_str without a new set keeps the staged header, so the same tag follows the two text
    // bytes.
    m->set_str("ab");
    m->update();
    EXPECT_EQ(wire(*m), (Bytes{'a', 'b', 0x82}));
}
