#include "stream/ConnectMsPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/UDPV6.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

// Packets are only built, never sent, so the transport stays closed.
ZEFRA::UDPV6& transport()
{
    static ZEFRA::UDPV6 socket;
    return socket;
}

// The message as it goes on the wire.
Bytes onWire(const ConnectionBuffer& m)
{
    const ZEFRA::EthernetBuffer& sent = m.packet();
    const uint8_t* first = sent.data + sent.offset;
    return sent.len > 0 ? Bytes(first, first + sent.len) : Bytes();
}

// The MAC address first, first + 1, ... first + 5.
ZEFRA::MACAddress macFrom(uint8_t first)
{
    const uint8_t b[6] = {first, uint8_t(first + 1), uint8_t(first + 2), uint8_t(first + 3), uint8_t(first + 4),
                          uint8_t(first + 5)};
    ZEFRA::MACAddress address;
    address.set(b);
    return address;
}

}  // namespace

// The bytes are those the stream worker sent before the request had a
// builder of its own.
TEST(ConnectMsPacket, RequestBytes)
{
    struct Case {
        Framing framing;
        uint64_t format;
        bool withMac;
        Bytes want;
    };
    const Case cases[] = {
        {Framing::Trailer, 0x0000000200040011ull, false,
         {0x64, 0x00, 0x22, 0x00, 0x48, 0x00, 0x01, 0x00, 0x11, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {Framing::Prefix, 0x8000000100020022ull, false,
         {0x64, 0x00, 0x22, 0x00, 0x48, 0x00, 0x02, 0x00, 0x22, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x80,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {Framing::Ether, 0x0123456789ABCDEFull, true,
         {0x64, 0x00, 0x22, 0x00, 0x48, 0x00, 0x03, 0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.framing));
        // A fresh buffer, as the worker's start request is.
        ConnectionBuffer request(transport());
        setConnectMsRequest(request, c.framing, c.format, c.withMac ? macFrom(0xA0) : ZEFRA::MACAddress());
        request.update();
        EXPECT_EQ(onWire(request), c.want);
        EXPECT_EQ(request.size_data(), CONNECTMS_PAYLOAD);
    }
}

TEST(ConnectMsPacket, AnswerNamesTheRawLink)
{
    struct Case {
        uint16_t payload;  // bytes of the answer's payload
        bool macRead;
    };
    const Case cases[] = {{0, false}, {5, false}, {6, true}, {8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ConnectionBuffer answer(transport());
        answer.set(CONNECTMS_ANS, STATUS_OK, 0, 0x88B5, 0x0105, 0);
        answer.resize(c.payload);
        for (uint16_t i = 0; i < c.payload; ++i) answer.get_data()[i] = static_cast<uint8_t>(0x10 + i);
        answer.update();

        RawLink link;
        link.targetMac = macFrom(0x70);
        readConnectMsAnswer(answer, link);
        EXPECT_EQ(link.etherType, 0x88B5);
        EXPECT_EQ(link.subType, 0x05);  // the low byte of option 2
        uint8_t got[6];
        link.targetMac.get(got);
        const uint8_t first = c.macRead ? 0x10 : 0x70;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], first + i) << i;
    }
}
