// The watching transport of vizirora-ctl: it passes every packet on
// untouched and tells afterwards how the peer met a request. Run over a
// scripted transport that plays the peer, so every reply can be arranged.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ctl/TrafficWatch.h"
#include "stream/Connection.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Send.h"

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

class PlainBuffer : public ZEFRA::EthernetBuffer {
public:
    bool alloc(int payload, int header) override
    {
        bytes_.resize(static_cast<size_t>(payload + header));
        data = bytes_.data();
        total = payload + header;
        offset = header;
        return true;
    }
    void setTo(const ZEFRA::IPAddress&) override {}
    void raw_setTo(unsigned short) override {}
    void calculate() override {}

private:
    std::vector<uint8_t> bytes_;
};

// Plays the peer: records what is sent, hands out queued packets one per
// receive, and fails every call once told to.
class ScriptSocket : public ZEFRA::EthernetSocket {
public:
    std::deque<std::pair<ZEFRA::IPAddress, Bytes>> incoming;
    std::vector<Bytes> sent;
    bool failing = false;

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock, ZEFRA::Array<ZEFRA::EthernetBuffer*>& receives,
                      ZEFRA::IPAddress* from, ZEFRA::EthernetSocket*) override
    {
        if (failing) return false;
        for (ZEFRA::EthernetBuffer* b : sends) sent.emplace_back(b->data + b->offset, b->data + b->offset + b->len);
        for (ZEFRA::EthernetBuffer* b : receives) {
            if (b->len != 0 || incoming.empty()) continue;
            const auto [source, bytes] = incoming.front();
            incoming.pop_front();
            b->alloc(static_cast<int>(bytes.size()), 0);
            std::memcpy(b->data, bytes.data(), bytes.size());
            b->len = static_cast<int32_t>(bytes.size());
            if (from != nullptr) *from = source;
        }
        return true;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const ZEFRA::IPAddress&) override { return true; }
    bool raw_connect(unsigned short) override { return true; }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new PlainBuffer();
        b->data = data;
        b->total = size;
        b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap&, bool) override { return true; }
};

class Watch : public ::testing::Test {
protected:
    const ZEFRA::IPAddress peer_ = address("fe80::1:2", DISCOVERY_PORT, 3);
    ScriptSocket inner_;
    TrafficWatch watch_{inner_};
    Connection connection_{watch_};

    // One request of id with options o0, o1 through the watch.
    void send(uint16_t id, uint16_t o0 = 0, uint16_t o1 = 0)
    {
        ConnectionBuffer b(watch_);
        b.set(static_cast<MessageID>(id), STATUS_NONE, o0, o1, 0, 0);
        b.update();
        EXPECT_EQ(connection_.send(b), !inner_.failing);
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
    inner_.incoming.emplace_back(peer_, answer);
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
        for (const Arrival& a : c.before) inner_.incoming.emplace_back(a.source, message(a.id, a.status, a.o0, 0));
        receiveAll();
        if (c.send) send(TRANSFER_REQ);
        for (const Arrival& a : c.after) inner_.incoming.emplace_back(a.source, message(a.id, a.status, a.o0, 0));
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
    inner_.incoming.emplace_back(peer_, Bytes{1, 2, 3});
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
    inner_.failing = true;
    send(TRANSFER_REQ);
    EXPECT_TRUE(watch_.failed());
    watch_.watch(peer_);
    EXPECT_FALSE(watch_.failed());
}

}  // namespace
