/*
 * Checks the packet helpers: setSynchroData stamps a sequence number and two flags on a
 * ConnectionBuffer whose framing decides the header form, update lays that header into the packet
 * bytes, and readSynchroInfo parses a received header into a SynchroInfo. Packets are built
 * against one shared socket but never sent; wire reads the laid-out bytes back and received wraps
 * raw bytes as an incoming packet, so encoding and decoding are checked both ways.
 */
#include "stream/StreamPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/UDPV6.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

ZEFRA::UDPV6& transport()
{
    static ZEFRA::UDPV6 socket;  // packets are only allocated, never sent
    return socket;
}

Bytes wire(const ConnectionBuffer& m)
{
    const ZEFRA::EthernetBuffer& p = m.packet();
    // Only the len bytes from offset form the packet on the wire.
    return Bytes(p.data + p.offset, p.data + p.offset + p.len);
}

// A received packet whose storage is exactly these bytes.
std::unique_ptr<ConnectionBuffer> received(const Bytes& bytes, int framing = FRAMING_FULL)
{
    auto m = std::make_unique<ConnectionBuffer>(transport(), framing);
    ZEFRA::EthernetBuffer& p = m->packet();
    p.alloc(static_cast<int>(bytes.size()), 0);
    std::memcpy(p.data + p.offset, bytes.data(), bytes.size());
    return m;
}

// Builds a 16-byte header as eight little-endian 16-bit words: lead word, length 16, message id,
// status, three options, then zero.
Bytes infoHeader(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1, uint16_t o2)
{
    const uint16_t words[8] = {0x0064, 16, id, status, o0, o1, o2, 0};
    Bytes h(16);
    for (int i = 0; i < 8; ++i) {
        h[2 * i] = static_cast<uint8_t>(words[i]);
        h[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return h;
}

}  // namespace

TEST(StreamPacket, SynchroDataHeaderInFullFraming)
{
    ConnectionBuffer packet(transport(), FRAMING_FULL);
    setSynchroData(packet, 0x1234, true, true);
    ASSERT_TRUE(packet.resize(8));
    std::memset(packet.get_data(), 0xAB, 8);
    // update must follow resize so the length word covers the payload: 16 header bytes + 8 = 24,
    // with 0x1234 little-endian in option 0.
    packet.update();
    const Bytes b = wire(packet);
    ASSERT_EQ(b.size(), 24u);
    const Bytes head(b.begin(), b.begin() + 16);
    EXPECT_EQ(head, (Bytes{0x64, 0x00, 24, 0x00, 0x0A, 0x00, 0x60, 0x00, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(8, 0xAB));

    // Reused for the next packet: the flags follow the new call only.
    setSynchroData(packet, 0x1235, false, false);
    // Status byte 6 returns to 0 after clearing both flags, so a reused packet keeps nothing from
    // the previous call.
    packet.update();
    const Bytes next = wire(packet);
    EXPECT_EQ(next[6], 0x00);
    EXPECT_EQ(next[8], 0x35);
}

TEST(StreamPacket, CompactFramingsCarryOnlyTheTag)
{
    const struct {
        uint16_t sequence;
        bool info;
        uint16_t option0;  // what the receiver reads back
    } cases[] = {
        {0x0005, true, 0x05},
        {0x0005, false, 0x05},
        {0xFFFF, true, 0x7F},
        {0x0000, false, 0x00},  // the sequence after 65535
        {0x1285, true, 0x05},   // upper bits are not transmitted
    };
    // Compact framings carry one tag byte, the sequence's low 7 bits plus 0x80 for an info
    // request: 0xFFFF gives 0xFF, 0x1285 gives 0x05. The trailer follows the payload; the prefix
    // leads, followed by a zero byte.
    for (int framing : {FRAMING_TRAILER, FRAMING_PREFIX}) {
        for (const auto& c : cases) {
            ConnectionBuffer packet(transport(), framing);
            setSynchroData(packet, c.sequence, true, c.info);
            ASSERT_TRUE(packet.resize(4));
            std::memset(packet.get_data(), 0x11, 4);
            packet.update();
            const Bytes b = wire(packet);
            ASSERT_EQ(b.size(), framing == FRAMING_PREFIX ? 6u : 5u) << framing;  // 16-bit prefix or 1-byte trailer
            const uint8_t expectedTag = static_cast<uint8_t>((c.sequence & 0x7F) | (c.info ? 0x80 : 0));
            if (framing == FRAMING_TRAILER) {
                EXPECT_EQ(b.back(), expectedTag);
            } else {
                EXPECT_EQ(b[0], expectedTag);
                EXPECT_EQ(b[1], 0);
            }
            auto back = received(b, framing);
            ASSERT_TRUE(back->valid());
            EXPECT_EQ(back->getOption0(), c.option0);
            EXPECT_EQ((back->getStatus() & STATUS_INFO_REQUEST) != 0, c.info);
            EXPECT_EQ(back->getStatus() & STATUS_CYCLE_END, 0);  // not transmitted
        }
    }
}

TEST(StreamPacket, ReadsEveryFormOfSynchroInfo)
{
    using Kind = SynchroInfo::Kind;
    const struct {
        uint16_t status, o0, o1, o2;
        Kind kind;
        bool inverted;
        uint32_t level, target;
        int32_t error;
        uint16_t first, note;
    } cases[] = {
        {0x0001, 0, 700, 800, Kind::Level, false, 700, 800, 0, 0, 0},
        {0x0001, 8192, 0, 0, Kind::Ratio, false, 8192, 0, 0, 0, 0},
        {0x0001, 0x7FFF, 0, 0, Kind::Ratio, false, 0x7FFF, 0, 0, 0, 0},
        {0x0001, 0x8000 | 0x0001, 0, 0, Kind::Error, false, 0, 0, 1, 0, 0},
        {0x0001, 0x8000 | 0x3FFF, 0, 0, Kind::Error, false, 0, 0, 16383, 0, 0},
        {0x0001, 0x8000 | 0x7FFF, 0, 0, Kind::Error, false, 0, 0, -1, 0, 0},
        {0x0001, 0x8000 | 0x4000, 0, 0, Kind::Error, false, 0, 0, -16384, 0, 0},
        {0x0009, 5, 65530, 3, Kind::Resend, false, 0, 0, 0, 65530, 3},
        {0x0101, 0, 1, 2, Kind::Level, true, 1, 2, 0, 0, 0},     // bit 8 alone: inverted
        {0x0181, 0, 1, 2, Kind::Level, false, 1, 2, 0, 0, 0},    // bits 8 and 7: normal
        {0x0081, 0, 1, 2, Kind::Level, false, 1, 2, 0, 0, 0},    // bit 7 alone: normal
        {0x0109, 0, 7, 0, Kind::Resend, true, 0, 0, 0, 7, 0},
    };
    // Option 0 of 0 is a level (options 1 and 2), below 0x8000 a ratio, and with bit 15 the low 15
    // bits are a signed error (0x4000 is -16384). Status 0x0009 is a resend; bit 8 inverts the
    // phase only with bit 7 clear.
    for (const auto& c : cases) {
        auto m = received(infoHeader(SYNCHRO_INFO, c.status, c.o0, c.o1, c.o2));
        SynchroInfo info;
        ASSERT_TRUE(readSynchroInfo(*m, info)) << std::hex << c.status << " " << c.o0;
        EXPECT_EQ(info.kind, c.kind) << std::hex << c.o0;
        EXPECT_EQ(info.invertedPhase, c.inverted) << std::hex << c.status;
        EXPECT_EQ(info.level, c.level);
        EXPECT_EQ(info.targetLevel, c.target);
        EXPECT_EQ(info.error, c.error) << std::hex << c.o0;
        EXPECT_EQ(info.firstResend, c.first);
        EXPECT_EQ(info.resendNote, c.note);
    }
}

TEST(StreamPacket, RefusesOtherMessagesAndBrokenPackets)
{
    // level is preset so the test can show that refusals (wrong id, 15 bytes, changed first byte)
    // leave info alone.
    SynchroInfo info;
    info.level = 42;
    auto other = received(infoHeader(SYNCHRO_DATA, 0x0001, 0, 1, 2));
    EXPECT_FALSE(readSynchroInfo(*other, info));
    Bytes truncated = infoHeader(SYNCHRO_INFO, 0x0001, 0, 1, 2);
    truncated.resize(15);
    EXPECT_FALSE(readSynchroInfo(*received(truncated), info));
    Bytes badMagic = infoHeader(SYNCHRO_INFO, 0x0001, 0, 1, 2);
    badMagic[0] = 0x65;
    EXPECT_FALSE(readSynchroInfo(*received(badMagic), info));
    EXPECT_EQ(info.level, 42u);  // untouched by a refused message
}
