// The watching transport of vizirora-ctl: it passes every packet on
// untouched and tells afterwards how the peer met a request. Run over a
// recording transport that plays the peer, so every reply can be arranged.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ctl/TrafficWatch.h"
#include "stream/Connection.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Send.h"
#include "tests/support/RecordingTransport.h"

using namespace VELANTO;
using CTL::TrafficWatch;
using Bytes = std::vector<uint8_t>;

namespace {

ZEFRA::IPAddress address(const char* text, uint16_t port, uint32_t ifIndex)
{
    ZEFRA::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text));
    a.setPort(port);
    a.if_index = ifIndex;
    return a;
}

Bytes message(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1)
{
    SendBuffer b(static_cast<MessageID>(id), static_cast<StatusID>(status), o0, o1, 0, 0);
    const ZEFRA::BufferCS_const w = b;
    return Bytes(w.data, w.data + w.size);
}

// Plays the peer: keeps every packet sent; what it hands out, one per
// receive, the test queues.
class Peer : public testsupport::RecordingTransport {
public:
    std::vector<Bytes> sent;

    // The next send fails.
    void fail() { failSend = sendCount(); }
    bool failing() const { return sendCount() == failSend; }

protected:
    bool onSend(const testsupport::Datagram& d, bool fails) override
    {
        if (!fails) sent.push_back(d.bytes);
        return true;
    }
};

class Watch : public ::testing::Test {
protected:
    const ZEFRA::IPAddress peer_ = address("fe80::1:2", DISCOVERY_PORT, 3);
    Peer inner_;
    TrafficWatch watch_{inner_};
    Connection connection_{watch_};

    // One request of id with options o0, o1 through the watch.
    void send(uint16_t id, uint16_t o0 = 0, uint16_t o1 = 0)
    {
        ConnectionBuffer b(watch_);
        b.set(static_cast<MessageID>(id), STATUS_NONE, o0, o1, 0, 0);
        b.update();
        EXPECT_EQ(connection_.send(b), !inner_.failing());
    }
    // Whatever the peer queued, one receive per packet.
    void receiveAll()
    {
        while (!inner_.incoming.empty()) {
            ConnectionBuffer b(watch_);
            ZEFRA::IPAddress source;
            ASSERT_TRUE(connection_.receive(b, source, 0));
        }
    }
};

TEST_F(Watch, PassesThePacketsOnUnchanged)
{
    watch_.watch(peer_);
    send(TRANSFER_REQ, 1, 0xABCD);
    ASSERT_EQ(inner_.sent.size(), 1u);
    EXPECT_EQ(inner_.sent[0], message(TRANSFER_REQ, STATUS_NONE, 1, 0xABCD));
    const Bytes answer = message(TRANSFER_ANS, STATUS_OK, 1, 7);
    inner_.packet(answer, peer_);
    ConnectionBuffer b(watch_);
    ZEFRA::IPAddress source;
    ASSERT_TRUE(connection_.receive(b, source, 0));
    EXPECT_EQ(source, peer_);
    EXPECT_EQ(Bytes(b.packet().data + b.packet().offset, b.packet().data + b.packet().offset + b.packet().len),
              answer);
}

// How the last request of a kind was met, from what came back after it.
TEST_F(Watch, TellsHowThePeerMetTheLastRequest)
{
    const ZEFRA::IPAddress stranger = address("fe80::1:9", DISCOVERY_PORT, 3);
    const ZEFRA::IPAddress otherPort = address("fe80::1:2", 19701, 3);
    const ZEFRA::IPAddress otherLink = address("fe80::1:2", DISCOVERY_PORT, 4);
    struct Arrival {
        ZEFRA::IPAddress source;
        uint16_t id, status, o0;
    };
    struct Case {
        const char* what;
        bool send;
        std::vector<Arrival> before;  // arrived before the request
        std::vector<Arrival> after;   // arrived after it
        TrafficWatch::Reply reply;
        uint16_t o0;  // option0 of the deciding message
    } cases[] = {
        {"not sent", false, {}, {{peer_, TRANSFER_ANS, STATUS_OK, 1}}, TrafficWatch::Reply::NotSent, 0},
        {"answered", true, {}, {{peer_, TRANSFER_ANS, STATUS_OK, 5}}, TrafficWatch::Reply::Answered, 5},
        {"refused", true, {}, {{peer_, TRANSFER_ANS, STATUS_NONE, 6}}, TrafficWatch::Reply::Refused, 6},
        {"echoed", true, {}, {{peer_, TRANSFER_REQ, STATUS_NONE, 0}}, TrafficWatch::Reply::Unsupported, 0},
        {"silent", true, {}, {}, TrafficWatch::Reply::Silent, 0},
        // An answer from before the request does not answer it.
        {"stale", true, {{peer_, TRANSFER_ANS, STATUS_OK, 1}}, {}, TrafficWatch::Reply::Silent, 0},
        // Only the watched peer counts: address, port and link.
        {"strangers", true, {},
         {{stranger, TRANSFER_ANS, STATUS_OK, 1}, {otherPort, TRANSFER_ANS, STATUS_OK, 1},
          {otherLink, TRANSFER_ANS, STATUS_OK, 1}},
         TrafficWatch::Reply::Silent, 0},
        // The last answer decides.
        {"latest", true, {},
         {{peer_, TRANSFER_ANS, STATUS_OK, 1}, {peer_, TRANSFER_ANS, STATUS_NONE, 2}},
         TrafficWatch::Reply::Refused, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watch_.watch(peer_);
        for (const Arrival& a : c.before) inner_.packet(message(a.id, a.status, a.o0, 0), a.source);
        receiveAll();
        if (c.send) send(TRANSFER_REQ);
        for (const Arrival& a : c.after) inner_.packet(message(a.id, a.status, a.o0, 0), a.source);
        receiveAll();
        TrafficWatch::Seen got;
        EXPECT_EQ(watch_.replyTo(TRANSFER_REQ, TRANSFER_ANS, &got), c.reply);
        if (c.reply == TrafficWatch::Reply::Answered || c.reply == TrafficWatch::Reply::Refused) {
            EXPECT_EQ(got.option[0], c.o0);
        }
        EXPECT_FALSE(watch_.failed());
    }
}

TEST_F(Watch, RemembersTheLastOfEachKindAndForgetsOnANewWatch)
{
    watch_.watch(peer_);
    send(TRANSFERDATA_REQ, 0x0001, 4);
    send(TRANSFERDATA_REQ, 0x8001, 5);
    send(TRANSFERFINISH_REQ, 1, 0x1234);
    EXPECT_EQ(watch_.lastSent(TRANSFERDATA_REQ).option[1], 5);
    EXPECT_EQ(watch_.lastSent(TRANSFERDATA_REQ).option[0], 0x8001);
    EXPECT_LT(watch_.lastSent(TRANSFERDATA_REQ).serial, watch_.lastSent(TRANSFERFINISH_REQ).serial);
    EXPECT_FALSE(watch_.lastReceived(TRANSFERDATA_ANS).present());
    // A packet that is no message is passed on, and not taken for one.
    inner_.packet(Bytes{1, 2, 3}, peer_);
    receiveAll();
    watch_.watch(peer_);
    EXPECT_FALSE(watch_.lastSent(TRANSFERDATA_REQ).present());
    EXPECT_EQ(watch_.replyTo(TRANSFERFINISH_REQ, TRANSFERFINISH_ANS), TrafficWatch::Reply::NotSent);
}

TEST_F(Watch, ASocketFailureIsKept)
{
    watch_.watch(peer_);
    send(TRANSFER_REQ);
    EXPECT_FALSE(watch_.failed());
    inner_.fail();
    send(TRANSFER_REQ);
    EXPECT_TRUE(watch_.failed());
    watch_.watch(peer_);
    EXPECT_FALSE(watch_.failed());
}

}  // namespace
