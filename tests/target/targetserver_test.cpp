/*
 * Runs a TargetServer inside the test process and talks to it over a two-node lab. serve() parses
 * the settings, opens the server inside node 1, runs it on a separate thread and opens a client in
 * node 0; halt() stops it, joins the thread and checks that run() returned true. Tests cover
 * discovery, port, status and control answers, MTU probes, fault switches, malformed and random
 * datagrams, which port answers which request, the record file and how opening fails. open() must
 * come before run(), while stop() may come before run() or during it.
 */
#include "target/TargetServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "target/TargetRecord.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/target/TargetClient.h"

using TARGET::TargetConfig;
using TARGET::TargetRecord;
using TARGET::TargetServer;
using targettest::address;
using targettest::TargetClient;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// The target in node 1 of a two-node lab, served from a thread of this
// process; the client talks from node 0.
class TargetServerTest : public lab::LabSuite<> {
protected:
    // Halting here joins the serving thread before the std::thread member is destroyed; a
    // std::thread that is still joinable ends the process in its destructor.
    void TearDown() override { halt(); }

    // (Re)starts the target with these settings on the lab interface (or
    // the one given) and opens a fresh client in node 0.
    void serve(const std::string& settings, const std::string& iface = "lab1", const std::string& record = "")
    {
        // A second serve() in one test first stops the previous server, so that its ports are free
        // for the new one.
        halt();
        TargetConfig config;
        std::string error;
        // Settings that fail to parse stop the test here with the parser's message.
        ASSERT_TRUE(TargetConfig::fromString(settings, config, error)) << error;
        server_ = std::make_unique<TargetServer>(config);
        bool opened = false;
        // open() runs inside node 1 so that the sockets are on that node's side of the lab; the
        // reason for a failure comes from error().
        ASSERT_TRUE(net().run(1, [&] { opened = server_->open(iface, record); }));
        ASSERT_TRUE(opened) << server_->error();
        // runOk_ is written by the thread and read only in halt() after join(), which orders the
        // two.
        runOk_ = false;
        thread_ = std::thread([this] { runOk_ = server_->run(); });
        // Every serve() gives the test a newly opened client in node 0.
        client = TargetClient();
        ASSERT_TRUE(openClient(client, 0));
    }

    // Stops the served target and waits for it.
    void halt()
    {
        if (!server_) return;
        // stop() is what lets run() return, so it must come before the join.
        server_->stop();
        if (thread_.joinable()) thread_.join();
        // run() returning false marks a serving error, which is reported with the server's reason.
        EXPECT_TRUE(runOk_) << server_->error();
        server_.reset();
    }

    bool openClient(TargetClient& c, size_t node, uint16_t port = 0)
    {
        bool ok = false;
        // If run() itself fails, ok stays false and the client counts as not opened.
        net().run(node, [&] { ok = c.open(port); });
        return ok;
    }

    // The target as node 0 reaches it.
    IPAddress target(uint16_t port = TARGET::DISCOVERY_PORT) const
    {
        // Node 1's link-local address, scoped by node 0's interface index, on the given port.
        return address(net()[1].link_local, net()[0].ifindex, port);
    }

    TargetServer& server() { return *server_; }

    TargetClient client;

private:
    std::unique_ptr<TargetServer> server_;
    std::thread thread_;
    bool runOk_ = false;
};

// An MTU probe as the host builds it: candidate - 48 bytes in all, random
// bytes after the header, the bit under test in option1. The sum of those
// bytes goes to sum.
void buildProbe(TargetClient& c, uint32_t candidate, uint16_t bit, uint16_t& sum)
{
    // A single generator with a fixed seed serves the whole run, so probe contents repeat between
    // runs but differ from one probe to the next.
    static std::mt19937 random(12345);
    c.request->_clear();
    c.request->set(MEASMTU_REQ, STATUS_NONE, 0, bit, 0, 0);
    // A candidate of 1500 gives 1452 bytes, header included.
    c.request->resize_real(static_cast<uint16_t>(candidate - 48));
    auto& packet = c.request->packet();
    uint8_t* bytes = packet.data + packet.offset;
    sum = 0;
    // The bytes from the end of the header onward are random and summed with 16-bit wraparound;
    // the target must answer this sum in option3.
    for (uint32_t i = MESSAGE_HEADER_SIZE; i < candidate - 48; ++i) {
        bytes[i] = static_cast<uint8_t>(random());
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
}

uint32_t payloadU32(const ConnectionBuffer& m)
{
    // Answers shorter than four bytes count as 0.
    if (m.size_data() < 4) return 0;
    const uint8_t* p = m.get_data();
    // The bytes are little-endian: AC 05 00 00 reads as 0x05AC = 1452. The top byte is widened to
    // unsigned before the shift by 24, since a byte of 0x80 or more shifted as int would go past
    // the range of int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ------------------------------------------------------------------ discovery

TEST_F(TargetServerTest, FindIsAnsweredToUnicastAndMulticastFromTheLinkLocalDiscoveryAddress)
{
    // A 64-bit ProductId is answered whole as the 64-bit option.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nName=Den Streamer\nProductId=0x1122334455667788\n"));

    client.build(FIND_REQ);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_TRUE(client.answer->valid());
    EXPECT_EQ(client.answer->getMessage(), FIND_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption(), 0x1122334455667788u);
    EXPECT_EQ(client.text(), "Den Streamer");

    // The host multicasts on every interface and keys the answer by its
    // source: the target's link-local address and the discovery port.
    client.build(FIND_REQ);
    ASSERT_TRUE(client.send(address("ff02::1", net()[0].ifindex, TARGET::DISCOVERY_PORT)));
    IPAddress from;
    ASSERT_TRUE(client.receive(from));
    EXPECT_EQ(from, target()) << from.get_full_str();
    EXPECT_EQ(client.answer->getMessage(), FIND_ANS);
    EXPECT_EQ(client.text(), "Den Streamer");
}

TEST_F(TargetServerTest, NotisNameIsAcknowledgedAndItsHostNameKept)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    client.build(NOTISNAME_REQ, STATUS_OK);
    // All option bits are set; the host name travels as the text payload and is kept for
    // announcedHost().
    client.request->set(NOTISNAME_REQ, STATUS_OK, ~uint64_t{0});
    client.request->set_str("studio-host");
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), NOTISNAME_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(server().announcedHost(), "studio-host");
}

TEST_F(TargetServerTest, PortOverviewGivesCountKindsAndTheBitmap)
{
    struct Case {
        const char* settings;
        uint16_t kindAsked;
        uint16_t kinds;
        uint32_t payload;
        uint8_t firstByte;
    };
    // The Kinds are combined into option2, so 1 and 4 give 5; without Kinds option2 is 0, and
    // without Bitmap no payload comes. With Bitmap=1 and kind 2 asked for, the 1024-byte bitmap
    // starts with 0x02 and has 0 at byte 512.
    const Case cases[] = {
        {"[target]\nOutputs=2\n", 0, 0, 0, 0},
        {"[target]\nOutputs=2\nKinds=1,4\n", 0, 5, 0, 0},
        {"[target]\nOutputs=2\nKinds=2\nBitmap=1\n", 2, 2, 1024, 0x02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(serve(c.settings));
        client.build(PORT_REQ, STATUS_NONE, 0, 0, c.kindAsked, 1);
        ASSERT_TRUE(client.exchange(target()));
        EXPECT_EQ(client.answer->getMessage(), PORT_ANS);
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption0(), 2);  // the count, for MODE_OPTION0
        EXPECT_EQ(client.answer->getOption1(), 2);  // and for MODE_OPTION1
        EXPECT_EQ(client.answer->getOption2(), c.kinds);
        ASSERT_EQ(client.answer->size_data(), c.payload);
        if (c.payload != 0) {
            EXPECT_EQ(client.answer->get_data()[0], c.firstByte);
            EXPECT_EQ(client.answer->get_data()[512], 0);
        }
    }
}

TEST_F(TargetServerTest, PortForOneOutputGivesItsStreamPortVersionAndNameForAnOfferedKind)
{
    struct Case {
        const char* kinds;
        uint16_t o0, o1, kind;
        bool answered;
        uint16_t port, version;
        const char* name;
    };
    // Without Port, Version or Name, output 1 answers port 19701, version 1 and "Output 1", and
    // output 2 answers port 19702. The output can be named in option0 or, with option0 at 0, in
    // option1, and kind 0 is answered here as well. Without Kinds only kind 1 is offered; with
    // Kinds=2,4, kinds 2 and 4 are each offered, but 6, their combination, is not. A refused
    // request or an unknown output gets PORT_ANS with STATUS_NONE.
    const Case cases[] = {
        {"", 1, 0, 1, true, 19701, 1, "Output 1"},
        {"", 0, 2, 1, true, 19702, 2, "Second"},  // the number in option1
        {"", 2, 0, 0, true, 19702, 2, "Second"},
        {"", 1, 0, 2, false, 0, 0, ""},  // no kinds advertised: only kind 1
        {"", 3, 0, 1, false, 0, 0, ""},  // no output 3
        {"Kinds=2,4\n", 2, 0, 4, true, 19702, 2, "Second"},
        {"Kinds=2,4\n", 2, 0, 1, false, 0, 0, ""},
        {"Kinds=2,4\n", 2, 0, 6, false, 0, 0, ""},  // not one kind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kinds) + " " + std::to_string(c.o0) + "/" + std::to_string(c.o1) + " kind " +
                     std::to_string(c.kind));
        // Each case serves afresh, with output 2 given its own name and version.
        ASSERT_NO_FATAL_FAILURE(serve(std::string("[target]\nOutputs=2\n") + c.kinds +
                                      "[output2]\nName=Second\nVersion=2\n"));
        client.build(PORT_REQ, STATUS_NONE, c.o0, c.o1, c.kind, 1);
        ASSERT_TRUE(client.exchange(target()));
        EXPECT_EQ(client.answer->getMessage(), PORT_ANS);
        if (!c.answered) {
            EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
            continue;
        }
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption2(), c.port);
        EXPECT_EQ(client.answer->getOption3(), c.version);
        EXPECT_EQ(client.text(), c.name);
    }
}

TEST_F(TargetServerTest, OutputTextTravelsUnchangedWithItsAddressMarker)
{
    // The target does not replace the [myaddress] markers; they reach the client as written.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nOutputText=Den at [myaddress] and [myaddress]\n"));
    client.build(OUTPUT_REQ);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), OUTPUT_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.text(), "Den at [myaddress] and [myaddress]");
}

TEST_F(TargetServerTest, StatusGivesTheCountThenEachOutputWithItsSourceRecord)
{
    ASSERT_NO_FATAL_FAILURE(
        serve("[target]\nOutputs=2\n[output2]\nName=Digital\nStatus=0\nPeer=fe80::1:3\nPeerNumber=1\n"));
    // Option0 at 0 asks for the count of outputs.
    client.build(STATUS_REQ, STATUS_NONE, 0, 0, 0, 1);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), STATUS_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 2);

    struct Case {
        uint16_t number, status, port;
        const char* peer;
        uint16_t peerNumber;
        const char* name;
    };
    // Output 1 keeps its defaults: status 1, port 19701, peer ::1 with number 1, and the name
    // "Output 1". Output 2 takes Status, Peer and PeerNumber from its group. The peer number
    // travels as the port of the address in the payload.
    const Case cases[] = {{1, 1, 19701, "::1", 1, "Output 1"}, {2, 0, 19702, "fe80::1:3", 1, "Digital"}};
    for (const auto& c : cases) {
        client.build(STATUS_REQ, STATUS_NONE, c.number, 0, 0, 1);
        ASSERT_TRUE(client.exchange(target()));
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption1(), c.status);
        EXPECT_EQ(client.answer->getOption2(), c.port);
        // Option3 is 1 for both outputs here.
        EXPECT_EQ(client.answer->getOption3(), 1);
        IPAddress peer;
        std::string name;
        ASSERT_TRUE(client.answer->get_add_str(peer, name));
        std::string text;
        peer.get_V6_str(text);
        EXPECT_EQ(text, c.peer);
        EXPECT_EQ(peer.getPort(), c.peerNumber);
        EXPECT_EQ(name, c.name);
    }

    // Output 3 does not exist and is refused.
    client.build(STATUS_REQ, STATUS_NONE, 3, 0, 0, 1);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), STATUS_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
}

TEST_F(TargetServerTest, EachRequestIsServedOnlyOnTheKindOfPortItBelongsTo)
{
    // Output 1 offers the raw framing (0x4) and so needs its EtherType.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nSynchroChannel=6,1,2,3\nOutputs=2\n[output1]\nEtherType=0x88b5\n"
                                  "[output2]\nSynchroChannel=0,0,0,9\n"));
    struct Case {
        MessageID id;
        uint16_t port;
        MessageID expected;
        StatusID status;
    };
    // Discovery requests are served only on 19642 and output requests only on an output port; on
    // the other kind of port the request is echoed back with STATUS_NONE. A prelude is answered
    // with FORMAT_ANS on both kinds of port.
    const Case cases[] = {
        {SYNCHRO_CHANNEL_REQ, 19701, SYNCHRO_CHANNEL_ANS, STATUS_OK},
        {SYNCHRO_CHANNEL_REQ, 19642, SYNCHRO_CHANNEL_REQ, STATUS_NONE},  // echoed: not here
        {CONTROL_ITEM_REQ, 19642, CONTROL_ITEM_REQ, STATUS_NONE},
        {FIND_REQ, 19701, FIND_REQ, STATUS_NONE},
        {MEASMTU_REQ, 19702, MEASMTU_REQ, STATUS_NONE},
        {PRELUDE_REQ, 19642, FORMAT_ANS, STATUS_OK},
        {PRELUDE_REQ, 19702, FORMAT_ANS, STATUS_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " at " + std::to_string(c.port));
        client.build(c.id, STATUS_NONE, 0, 0, 0, 0);
        ASSERT_TRUE(client.exchange(target(c.port)));
        EXPECT_EQ(client.answer->getMessage(), c.expected);
        EXPECT_EQ(client.answer->getStatus(), c.status);
    }

    // The four SynchroChannel numbers fill the options in order, with option0 lowest: 6,1,2,3 in
    // [target] give 0x0003000200010006 for output 1, while output 2's own 0,0,0,9 give
    // 0x0009000000000000.
    client.build(SYNCHRO_CHANNEL_REQ);
    ASSERT_TRUE(client.exchange(target(19701)));
    EXPECT_EQ(client.answer->getOption(), 0x0003000200010006u);
    ASSERT_TRUE(client.exchange(target(19702)));
    EXPECT_EQ(client.answer->getOption(), 0x0009000000000000u);
}

TEST_F(TargetServerTest, UnknownRequestsAreEchoedAndAnswersOrStreamDataNeverAnswered)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    // 0x26 is no request the target knows; it comes back echoed with STATUS_NONE, with its options
    // unchanged and its payload dropped.
    client.build(static_cast<MessageID>(0x26), STATUS_OK, 1, 2, 3, 4);  // no such request
    client.request->set_str("payload");
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), 0x26);
    EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
    EXPECT_EQ(client.answer->getOption(), 0x0004000300020001u);
    EXPECT_EQ(client.answer->size_data(), 0u);

    // Answers and stream data are never answered, whether sent to the discovery port or an output
    // port.
    client.build(FIND_ANS);
    EXPECT_TRUE(client.unanswered(target()));
    client.build(CONTROL_VALUE_ANS);
    EXPECT_TRUE(client.unanswered(target(19701)));
    client.build(SYNCHRO_DATA);
    EXPECT_TRUE(client.unanswered(target(19701)));
}

// ------------------------------------------------------------------ MTU probe

TEST_F(TargetServerTest, MtuProbesUpToTheLimitAreAnsweredWithSizeAndSumLargerOnesDropped)
{
    struct Case {
        const char* limit;
        uint32_t candidate;
        uint16_t bit;
        const char* outcome;  // answered, dropped, echoed
    };
    // Without MeasMtu a probe of 1500 is answered; with a limit, any larger probe, even by one
    // byte, is dropped; "nosupport" echoes the probe. An answer keeps the bit in option1, gives
    // the byte sum in option3, and gives the probe's size, candidate - 48, as a 32-bit payload.
    const Case cases[] = {
        {"", 1500, 2, "answered"},  // 1452 bytes: not a multiple of 8
        {"", 128, 7, "answered"},
        {"MeasMtu=1500\n", 1500, 0, "answered"},
        {"MeasMtu=1400\n", 1400, 3, "answered"},
        {"MeasMtu=1400\n", 1401, 0, "dropped"},
        {"MeasMtu=1400\n", 1408, 3, "dropped"},
        {"MeasMtu=nosupport\n", 1024, 10, "echoed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + std::to_string(c.candidate));
        ASSERT_NO_FATAL_FAILURE(serve(std::string("[target]\n") + c.limit));
        uint16_t sum = 0;
        buildProbe(client, c.candidate, c.bit, sum);
        if (std::string(c.outcome) == "dropped") {
            EXPECT_TRUE(client.unanswered(target()));
            continue;
        }
        ASSERT_TRUE(client.exchange(target()));
        if (std::string(c.outcome) == "echoed") {
            EXPECT_EQ(client.answer->getMessage(), MEASMTU_REQ);
            continue;
        }
        EXPECT_EQ(client.answer->getMessage(), MEASMTU_ANS);
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption1(), c.bit);
        EXPECT_EQ(client.answer->getOption3(), sum);
        EXPECT_EQ(payloadU32(*client.answer), c.candidate - 48);
    }
}

// ------------------------------------------------------------------ control

TEST_F(TargetServerTest, ControlItemsAreCountedDescribedReadAndWritten)
{
    // Output 1 has a volume item and a play item, with Value1 and Value2 as their start values and
    // Playing marking the play item as playing; output 2 has one volume item, left at 0.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nOutputs=2\n"
                                  "[output1]\nItems=volume,play\nValue1=-20\nValue2=0x01234567\nPlaying=yes\n"
                                  "[output2]\nItems=volume\n"));
    const IPAddress a = target(19701);
    const IPAddress b = target(19702);

    // CONTROL_OPEN carries the host name as text, as NOTISNAME does, and the name is kept the same
    // way.
    client.build(CONTROL_OPEN_REQ);
    client.request->set(CONTROL_OPEN_REQ, STATUS_OK, ~uint64_t{0});
    client.request->set_str("Alsa Host Control");
    ASSERT_TRUE(client.exchange(a));
    EXPECT_EQ(client.answer->getMessage(), CONTROL_OPEN_ANS);
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(server().announcedHost(), "Alsa Host Control");

    // Items: count, then each kind; a number beyond them is refused.
    struct ItemCase {
        IPAddress at;
        uint16_t item;
        StatusID status;
        uint16_t option0, option1;
    };
    // Item 0 answers the count in option0; item n answers n in option0 and its kind in option1;
    // output 1 has no item 3.
    const ItemCase items[] = {
        {a, 0, STATUS_OK, 2, 0}, {a, 1, STATUS_OK, 1, 2}, {a, 2, STATUS_OK, 2, 1},
        {a, 3, STATUS_NONE, 0, 0}, {b, 0, STATUS_OK, 1, 0}, {b, 1, STATUS_OK, 1, 2},
    };
    for (const auto& c : items) {
        SCOPED_TRACE(c.at.get_full_str() + " item " + std::to_string(c.item));
        client.build(CONTROL_ITEM_REQ, STATUS_NONE, c.item);
        ASSERT_TRUE(client.exchange(c.at));
        EXPECT_EQ(client.answer->getMessage(), CONTROL_ITEM_ANS);
        EXPECT_EQ(client.answer->getStatus(), c.status);
        EXPECT_EQ(client.answer->getOption0(), c.option0);
        EXPECT_EQ(client.answer->getOption1(), c.option1);
    }

    // Reads and writes: option0 = item (bit 15 = write), options 1-3 = value.
    struct ValueCase {
        IPAddress at;
        uint64_t option;
        StatusID status;
        uint64_t answer;  // the answer's 64-bit option
    };
    // A value is 48 bits in two's complement over options 1 to 3, with the item in option0, so -20
    // for item 1 reads as 0xFFFFFFFFFFEC followed by 0001. A write is answered with bit 15 cleared
    // and the stored value. Writing item 0 is refused, and so is writing item 2 of output b, which
    // has only one item.
    const ValueCase values[] = {
        {a, 1, STATUS_OK, 0xFFFFFFFFFFEC0001u},                              // -20
        {a, 2, STATUS_OK | STATUS_PLAYING, 0x0000012345670002u},             // the play item plays
        {a, 0x8001 | (0xFFFFFFFFFFFFu << 16), STATUS_OK, 0xFFFFFFFFFFFF0001u},  // write -1
        {a, 0x8001 | (5u << 16), STATUS_OK, 0x0000000000050001u},            // write 5
        {a, 1, STATUS_OK, 0x0000000000050001u},                              // kept
        {b, 1, STATUS_OK, 0x0000000000000001u},                              // not touched
        {a, 3, STATUS_NONE, 0},
        {a, 0x8000, STATUS_NONE, 0},
        {b, 0x8002 | (1u << 16), STATUS_NONE, 0},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.at.get_full_str() + " option " + std::to_string(c.option));
        client.build(CONTROL_VALUE_REQ);
        client.request->set(CONTROL_VALUE_REQ, STATUS_NONE, c.option);
        ASSERT_TRUE(client.exchange(c.at));
        EXPECT_EQ(client.answer->getMessage(), CONTROL_VALUE_ANS);
        EXPECT_EQ(client.answer->getStatus(), c.status);
        if (c.status != STATUS_NONE) {
            EXPECT_EQ(client.answer->getOption(), c.answer);
        }
    }

    uint64_t value = 0;
    uint16_t kind = 0;
    // controlItem() reads the server's state directly by output and item: item 1 keeps the last
    // value written, 5; output 2 has no item 2, and there is no output 3.
    ASSERT_TRUE(server().controlItem(1, 1, value, kind));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(kind, TARGET::CONTROL_KIND_VOLUME);
    ASSERT_TRUE(server().controlItem(1, 2, value, kind));
    EXPECT_EQ(value, 0x01234567u);
    EXPECT_FALSE(server().controlItem(2, 2, value, kind));
    EXPECT_FALSE(server().controlItem(3, 1, value, kind));
}

// ------------------------------------------------------------------ faults

TEST_F(TargetServerTest, FaultSwitchesSilenceRefuseEchoOrSpoilTheChosenRequests)
{
    struct Case {
        const char* fault;
        MessageID id;
        uint16_t port;
        uint16_t o0;
        const char* outcome;  // silent, refused, echoed, wrong
        MessageID answer;
        uint16_t option0;  // of a refused / wrong answer
    };
    // Silent sends nothing back, Refuse answers with STATUS_NONE and no payload, Echo returns the
    // request with STATUS_NONE, and Wrong answers STATUS_OK with a spoiled option0, here one more
    // than the right value. SYNCHRO_DATA is never answered whatever the switch, and a switch
    // leaves other requests unchanged. A request may be named without its _REQ suffix or given as
    // a number.
    const Case cases[] = {
        {"Silent=FIND", FIND_REQ, 19642, 0, "silent", FIND_ANS, 0},
        {"Silent=CONTROL_OPEN", CONTROL_OPEN_REQ, 19701, 0, "silent", CONTROL_OPEN_ANS, 0},
        {"Refuse=FIND", FIND_REQ, 19642, 0, "refused", FIND_ANS, 0},
        {"Refuse=PRELUDE", PRELUDE_REQ, 19701, 0, "refused", FORMAT_ANS, 0},
        {"Refuse=0x20", FWVERSION_REQ, 19642, 0, "refused", FWVERSION_ANS, 0},
        {"Echo=CONTROL_ITEM", CONTROL_ITEM_REQ, 19701, 0, "echoed", CONTROL_ITEM_REQ, 0},
        {"Echo=NOTISNAME", NOTISNAME_REQ, 19642, 0, "echoed", NOTISNAME_REQ, 0},
        {"Wrong=CONTROL_VALUE", CONTROL_VALUE_REQ, 19701, 1, "wrong", CONTROL_VALUE_ANS, 2},
        {"Wrong=PORT", PORT_REQ, 19642, 0, "wrong", PORT_ANS, 2},  // the count of one output, plus 1
        {"Echo=SYNCHRO_DATA", SYNCHRO_DATA, 19701, 0, "silent", SYNCHRO_DATA, 0},  // takes no answer
        {"Refuse=SYNCHRO_DATA", SYNCHRO_DATA, 19701, 0, "silent", SYNCHRO_DATA, 0},
        {"Silent=SYNCHRO_CHANNEL", FIND_REQ, 19642, 0, "answered", FIND_ANS, 0},  // others unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_NO_FATAL_FAILURE(serve(std::string("[target]\n") + c.fault + "\n"));
        // o0 is 1 only in the CONTROL_VALUE case, where it names item 1, and the wrong answer then
        // names item 2.
        client.build(c.id, STATUS_NONE, c.o0, 0, 0, 1);
        const std::string outcome = c.outcome;
        if (outcome == "silent") {
            EXPECT_TRUE(client.unanswered(target(c.port)));
            continue;
        }
        ASSERT_TRUE(client.exchange(target(c.port)));
        EXPECT_EQ(client.answer->getMessage(), c.answer);
        if (outcome == "refused") {
            EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
            EXPECT_EQ(client.answer->size_data(), 0u);
        } else if (outcome == "echoed") {
            EXPECT_EQ(client.answer->getStatus(), STATUS_NONE);
        } else if (outcome == "wrong") {
            EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
            EXPECT_EQ(client.answer->getOption0(), c.option0);
        } else {
            EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        }
    }

    // A spoiled probe answer keeps its bit and size and gets a wrong sum.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nWrong=MEASMTU\n"));
    uint16_t sum = 0;
    buildProbe(client, 1024, 10, sum);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), MEASMTU_ANS);
    EXPECT_EQ(client.answer->getOption1(), 10);
    // Only the sum is spoiled, by one.
    EXPECT_EQ(client.answer->getOption3(), static_cast<uint16_t>(sum + 1));
    EXPECT_EQ(payloadU32(*client.answer), 1024u - 48);
}

// ------------------------------------------------------------------ safety

TEST_F(TargetServerTest, GarbageIsRecordedAsInvalidAndNeverAnswered)
{
    char dir[] = "/tmp/targetserver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string record = std::string(dir) + "/record.tsv";
    ASSERT_NO_FATAL_FAILURE(serve("", "lab1", record));

    // Builds size bytes with the magic and length words little-endian in the first four and zeros
    // after them; below four bytes, every byte is zero.
    auto header = [](uint16_t magic, uint16_t length, size_t size) {
        std::vector<uint8_t> b(size, 0);
        if (size >= 4) {
            b[0] = static_cast<uint8_t>(magic);
            b[1] = static_cast<uint8_t>(magic >> 8);
            b[2] = static_cast<uint8_t>(length);
            b[3] = static_cast<uint8_t>(length >> 8);
        }
        return b;
    };
    const std::vector<std::vector<uint8_t>> garbage = {
        {0x64},                         // one byte
        header(0x0064, 0x0010, 15),     // a byte short of a header
        header(0x0065, 0x0010, 16),     // wrong magic
        header(0x0064, 0x0100, 16),     // length beyond the datagram
        header(0x0064, 0x0017, 16),     // padding that eats into the header
        header(0x0064, 0x0008, 16),     // total smaller than a header
        header(0x0064, 0xFFFF, 64),     // everything set
    };
    for (const auto& g : garbage) {
        // After each bad datagram a prelude is sent, and its answer must be the first to arrive,
        // so any answer to the garbage would show up before it.
        ASSERT_TRUE(client.sendRaw(target(), g));
        EXPECT_TRUE(client.preludeAnswersFirst(target()));
        ASSERT_TRUE(client.sendRaw(target(19701), g));
        EXPECT_TRUE(client.preludeAnswersFirst(target(19701)));
    }
    client.build(FIND_REQ);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), FIND_ANS);
    // Halting before reading makes sure the server has finished with the record file.
    halt();

    std::ifstream f(record);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    EXPECT_EQ(line, TargetRecord::header());
    std::vector<TargetRecord> lines;
    while (std::getline(f, line)) {
        TargetRecord r;
        ASSERT_TRUE(TargetRecord::fromLine(line, r)) << line;
        lines.push_back(r);
    }
    // Each garbage datagram leaves four lines: invalid and prelude on 19642, then invalid and
    // prelude on 19701; the final FIND adds one more. Line i*4 + k*2 is the invalid line for port
    // k.
    ASSERT_EQ(lines.size(), garbage.size() * 4 + 1);
    for (size_t i = 0; i < garbage.size(); ++i) {
        for (size_t k = 0; k < 2; ++k) {
            const TargetRecord& r = lines[i * 4 + k * 2];
            EXPECT_EQ(r.action, TARGET::ACTION_INVALID) << i;
            EXPECT_EQ(r.bytes, garbage[i].size());
            EXPECT_EQ(r.port, k == 0 ? 19642 : 19701);
            // An invalid datagram is logged with its full size but no payload.
            EXPECT_EQ(r.payload, 0u);
            EXPECT_EQ(lines[i * 4 + k * 2 + 1].message, PRELUDE_REQ);
        }
    }
    EXPECT_EQ(lines.back().message, FIND_REQ);
    EXPECT_EQ(lines.back().action, TARGET::ACTION_ANSWERED);
    std::remove(record.c_str());
    rmdir(dir);
}

TEST_F(TargetServerTest, RandomDatagramsOfEveryShapeLeaveItServing)
{
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nOutputs=2\nBitmap=1\n"));
    std::mt19937 random(4711);
    const uint16_t ports[] = {19642, 19701, 19702};
    // 3000 datagrams of 0 to 199 random bytes each go to one of the three ports, chosen at random.
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> d(random() % 200);
        for (auto& b : d) b = static_cast<uint8_t>(random());
        // Most get a real header, so that every handler sees odd options,
        // item and output numbers and length words.
        if (d.size() >= 16 && random() % 4 != 0) {
            // Three in four of the datagrams long enough for a header get the magic word and a
            // message id below 0x54; half of these also get a length word that matches their size.
            d[0] = 0x64;
            d[1] = 0;
            d[4] = static_cast<uint8_t>(random() % 0x54);
            d[5] = 0;
            if (random() % 2) {
                const uint16_t n = static_cast<uint16_t>(d.size() - 16);
                d[2] = static_cast<uint8_t>(lengthWord(n));
                d[3] = static_cast<uint8_t>(lengthWord(n) >> 8);
            }
        }
        ASSERT_TRUE(client.sendRaw(target(ports[random() % 3]), d));
        // Take the answers as they come, so that none are lost to a full
        // socket buffer before the check below.
        IPAddress from;
        // A zero wait takes only the answers that have already arrived.
        while (client.receive(from, 0)) {
        }
    }
    // Once the answers to the noise have stopped coming, every port still
    // answers, and answers only what it is asked.
    IPAddress from;
    // The longer wait runs until no more answers to the noise come, so that none is mistaken for
    // the prelude's answer below.
    while (client.receive(from, 300)) {
    }
    for (const uint16_t port : ports) EXPECT_TRUE(client.preludeAnswersFirst(target(port))) << port;
}

TEST_F(TargetServerTest, AnswersGoOnlyToTheSenderAndNeverToTheDiscoveryPort)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    TargetClient other;
    ASSERT_TRUE(openClient(other, 0));
    client.build(FIND_REQ);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.strays, 0);
    // Had the answer gone to other as well, it would come before this.
    EXPECT_TRUE(other.preludeAnswersFirst(target()));

    // A request from port 19642 is another target's: unanswered, or two
    // targets could echo each other forever.
    TargetClient peer;
    // peer is bound to the discovery port itself, the port another target would send from.
    ASSERT_TRUE(openClient(peer, 0, TARGET::DISCOVERY_PORT));
    peer.build(FWVERSION_REQ);
    ASSERT_TRUE(peer.send(target()));
    EXPECT_TRUE(client.preludeAnswersFirst(target()));  // served after peer's
    IPAddress from;
    // With a zero wait, any answer to peer would already be here, since it would have come before
    // client's.
    EXPECT_FALSE(peer.receive(from, 0));
}

TEST_F(TargetServerTest, RecordLinesDescribeEachDatagramAndWhatWasDone)
{
    char dir[] = "/tmp/targetserver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string record = std::string(dir) + "/record.tsv";
    // MeasMtu=1000 makes the probe of 1024 too large, and Silent=OUTPUT keeps the output request
    // unanswered.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nMeasMtu=1000\nSilent=OUTPUT\n", "lab1", record));

    client.build(NOTISNAME_REQ);
    client.request->set(NOTISNAME_REQ, STATUS_OK, 0x0123456789ABCDEFu);
    client.request->set_str("host");
    ASSERT_TRUE(client.exchange(target()));
    client.build(CONTROL_VALUE_REQ);
    client.request->set(CONTROL_VALUE_REQ, STATUS_NONE, 0x8001 | (uint64_t{7} << 16));
    ASSERT_TRUE(client.exchange(target(19701)));
    uint16_t sum = 0;
    buildProbe(client, 1024, 10, sum);
    // As the expected lines show, each unanswered() call is followed in the record by a prelude to
    // the same port.
    ASSERT_TRUE(client.unanswered(target()));
    client.build(OUTPUT_REQ);
    ASSERT_TRUE(client.unanswered(target()));
    halt();

    std::vector<TargetRecord> lines;
    std::ifstream f(record);
    std::string line;
    while (std::getline(f, line)) {
        TargetRecord r;
        if (TargetRecord::fromLine(line, r)) lines.push_back(r);
    }
    ASSERT_EQ(lines.size(), 6u);
    // The source as the target logs it: node 0's link-local address scoped by node 1's interface
    // index, with the client's port.
    const std::string source = address(net()[0].link_local, net()[1].ifindex, client.port()).get_full_str();
    struct Expect {
        uint16_t port, message, status, o0, o1, o2, o3;
        uint32_t payload, bytes;
        const char* action;
    };
    // The 64-bit option splits into four 16-bit words, lowest first, so 0x0123456789ABCDEF gives
    // 0xCDEF, 0x89AB, 0x4567 and 0x0123. The probe of 1024 - 48 = 976 bytes has 960 bytes after
    // its 16-byte header.
    const Expect expect[] = {
        {19642, NOTISNAME_REQ, STATUS_OK, 0xCDEF, 0x89AB, 0x4567, 0x0123, 4, 24, "answered"},
        {19701, CONTROL_VALUE_REQ, 0, 0x8001, 7, 0, 0, 0, 16, "answered"},
        {19642, MEASMTU_REQ, 0, 0, 10, 0, 0, 960, 976, "dropped"},
        {19642, PRELUDE_REQ, 0, 0, 0, 0, 0, 0, 16, "answered"},
        {19642, OUTPUT_REQ, 0, 0, 0, 0, 0, 0, 16, "silent"},
        {19642, PRELUDE_REQ, 0, 0, 0, 0, 0, 0, 16, "answered"},
    };
    uint64_t last = 0;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& r = lines[i];
        const auto& e = expect[i];
        EXPECT_EQ(r.port, e.port);
        EXPECT_EQ(r.source, source);
        EXPECT_EQ(r.message, e.message);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.option[0], e.o0);
        EXPECT_EQ(r.option[1], e.o1);
        EXPECT_EQ(r.option[2], e.o2);
        EXPECT_EQ(r.option[3], e.o3);
        EXPECT_EQ(r.payload, e.payload);
        EXPECT_EQ(r.bytes, e.bytes);
        EXPECT_EQ(r.action, e.action);
        // Times in the record never go backwards.
        EXPECT_GE(r.timeUs, last);
        last = r.timeUs;
    }
    EXPECT_EQ(lines[0].name, "NOTISNAME_REQ");
    std::remove(record.c_str());
    rmdir(dir);
}

// ------------------------------------------------------------------ listening

TEST_F(TargetServerTest, OnLoopbackEverySocketServesLocalhost)
{
    // The client for loopback sits in node 1, the server's own node.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nName=Local\n", "lo"));
    TargetClient local;
    ASSERT_TRUE(openClient(local, 1));
    const IPAddress here = address("::1", 0, TARGET::DISCOVERY_PORT);
    local.build(FIND_REQ);
    ASSERT_TRUE(local.exchange(here));
    EXPECT_EQ(local.text(), "Local");
    local.build(SYNCHRO_CHANNEL_REQ);
    ASSERT_TRUE(local.exchange(address("::1", 0, 19701)));
    EXPECT_EQ(local.answer->getMessage(), SYNCHRO_CHANNEL_ANS);
    // Nothing listens on the lab link.
    client.build(FIND_REQ);
    // The lab link gets no answer within the short wait.
    EXPECT_FALSE(client.exchange(target(), 100));
}

TEST_F(TargetServerTest, OpenFailsWithAReasonForAMissingInterfaceOrATakenPort)
{
    TargetConfig config = TARGET::defaultTargetConfig();
    TargetServer lost(config);
    bool opened = true;
    // An interface that does not exist makes open() fail with the interface's name in the reason,
    // and run() after a failed open() returns false.
    ASSERT_TRUE(net().run(1, [&] { opened = lost.open("nowhere0", ""); }));
    EXPECT_FALSE(opened);
    EXPECT_NE(lost.error().find("nowhere0"), std::string::npos) << lost.error();
    EXPECT_FALSE(lost.run());

    ASSERT_NO_FATAL_FAILURE(serve(""));
    TargetServer second(config);
    // The served target already holds the discovery port on lab1, so the second open() fails and
    // names 19642.
    ASSERT_TRUE(net().run(1, [&] { opened = second.open("lab1", ""); }));
    EXPECT_FALSE(opened);
    EXPECT_NE(second.error().find("19642"), std::string::npos) << second.error();

    TargetServer unwritable(config);
    // The record file is opened in open(), so a path in a missing directory fails there and is
    // named in the reason.
    ASSERT_TRUE(net().run(1, [&] { opened = unwritable.open("lo", "/nonexistent/dir/record.tsv"); }));
    EXPECT_FALSE(opened);
    EXPECT_NE(unwritable.error().find("/nonexistent/dir/record.tsv"), std::string::npos);

    // The first target still serves.
    client.build(FIND_REQ);
    EXPECT_TRUE(client.exchange(target()));
}

TEST_F(TargetServerTest, StopBeforeRunMakesRunReturnAtOnce)
{
    // A stop() before run() is kept, so run() returns true at once instead of serving.
    TargetServer s(TARGET::defaultTargetConfig());
    bool opened = false;
    ASSERT_TRUE(net().run(1, [&] { opened = s.open("lo", ""); }));
    ASSERT_TRUE(opened) << s.error();
    s.stop();
    EXPECT_TRUE(s.run());
}

}  // namespace
