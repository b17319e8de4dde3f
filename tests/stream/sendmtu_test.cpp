// Send-MTU measurement: the probe sequence and the answers that settle each
// candidate, first against an in-process transport that answers by a rule
// (exact probe bytes, socket failures, stray packets), then against software
// targets in the private lab, where links with their own MTUs limit the
// result.

#include "stream/FindMTU.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/UDPV6.h"
#include "stream/Find.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingTransport.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using Sizes = std::vector<uint32_t>;

namespace {

ZEFRA::IPAddress ip(const std::string& text, uint32_t index, uint16_t port = 0)
{
    ZEFRA::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

// ----------------------------------------------------------------- log capture

using testsupport::LogCapture;

using testsupport::INFO_PRIORITY;
using testsupport::DEBUG_PRIORITY;

// ------------------------------------------------ a transport that answers

// One probe as it went out.
struct Probe {
    Bytes bytes;
    ZEFRA::IPAddress to;

    uint32_t size() const { return static_cast<uint32_t>(bytes.size()) + MEASMTU_HEADERS; }
    uint16_t field(int at) const { return bytes.size() >= MESSAGE_HEADER_SIZE ? load16(&bytes[at]) : 0xFFFF; }
    uint16_t bit() const { return field(HEADER_OPTION0 + 2); }
    // The 16-bit sum of every byte after the header, as a target computes it.
    uint16_t sum() const
    {
        uint16_t s = 0;
        for (size_t i = MESSAGE_HEADER_SIZE; i < bytes.size(); ++i) s = static_cast<uint16_t>(s + bytes[i]);
        return s;
    }
};

// A MEASMTU answer (or any header with a payload) as it travels.
Bytes message(uint16_t id, uint16_t status, uint16_t o1, uint16_t o3, const Bytes& payload)
{
    Bytes b(messageTotal(static_cast<uint32_t>(payload.size())), 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], lengthWord(static_cast<uint16_t>(payload.size())));
    store16(&b[HEADER_MESSAGE], id);
    store16(&b[HEADER_STATUS], status);
    store16(&b[HEADER_OPTION0 + 2], o1);
    store16(&b[HEADER_OPTION0 + 6], o3);
    std::copy(payload.begin(), payload.end(), b.begin() + MESSAGE_HEADER_SIZE);
    return b;
}

Bytes u32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The answer a sound target gives to probe.
Bytes rightAnswer(const Probe& probe)
{
    return message(MEASMTU_ANS, STATUS_OK, probe.bit(), probe.sum(), u32(static_cast<uint32_t>(probe.bytes.size())));
}

struct Reply {
    Bytes bytes;
    ZEFRA::IPAddress from;
    bool error = false;  // the receive fails
};

// Every send is recorded; a rule turns each into the replies that the
// following receives return (tests/support/RecordingTransport.h). A receive
// with nothing queued waits out its time like a socket would.
class AnsweringTransport : public testsupport::RecordingTransport {
public:
    using Rule = std::function<std::vector<Reply>(const Probe& probe, size_t index)>;

    Rule rule;
    std::vector<Probe> sent;

    Sizes sizes() const
    {
        Sizes s;
        for (const Probe& p : sent) s.push_back(p.size());
        return s;
    }

protected:
    bool onSend(const testsupport::Datagram& d, bool failing) override
    {
        sent.push_back(Probe{d.bytes, d.toAddress()});
        if (!failing && rule) {
            for (Reply& r : rule(sent.back(), sent.size() - 1)) {
                if (r.error)
                    event(testsupport::Incoming::ERROR);
                else
                    packet(r.bytes, r.from);
            }
        }
        return true;
    }
};

constexpr uint32_t IFINDEX = 4;
const ZEFRA::IPAddress TARGET = ip("fe80::77", IFINDEX);
const ZEFRA::IPAddress TARGET_PORT = ip("fe80::77", IFINDEX, DISCOVERY_PORT);

void listInterface(AnsweringTransport& t, uint32_t index, int32_t mtu)
{
    ZEFRA::EthernetInterfaseInfo info;
    info.mtu = mtu;
    t.interfaces[ip("fe80::1", index)] = info;
}

// Each candidate sent `times` times in turn.
Sizes repeated(const Sizes& candidates, int times)
{
    Sizes s;
    for (uint32_t c : candidates)
        for (int i = 0; i < times; ++i) s.push_back(c);
    return s;
}

const Sizes UP_TO_1500 = {1024, 1280, 1408, 1472, 1488, 1496, 1500};
const Sizes HALVING = {1024, 512, 256, 128};

// ==================================================== probes and answers

// Every probe is a full message of exactly candidate - 48 bytes to the
// target's discovery port, MEASMTU_REQ with the bit under test in option1;
// answered each time, the search walks down from bit 10 to the interface's
// 1500.
TEST(SendMtu, ProbesOfTheCandidateSizeWalkUpToTheInterfaceMtu)
{
    AnsweringTransport t;
    listInterface(t, IFINDEX, 1500);
    t.rule = [](const Probe& p, size_t) { return std::vector<Reply>{{rightAnswer(p), TARGET_PORT}}; };
    Connection conn(t);
    LogCapture log;
    uint32_t active = 0;
    uint32_t interface = 0;
    ASSERT_TRUE(measureSendMTU(conn, TARGET, active, interface));
    EXPECT_EQ(active, 1500u);
    EXPECT_EQ(interface, 1500u);
    EXPECT_EQ(t.sizes(), UP_TO_1500);

    const uint16_t bits[] = {10, 8, 7, 6, 4, 3, 2};
    ASSERT_EQ(t.sent.size(), std::size(bits));
    for (size_t i = 0; i < t.sent.size(); ++i) {
        const Probe& p = t.sent[i];
        SCOPED_TRACE(p.size());
        EXPECT_EQ(p.to, TARGET_PORT);
        EXPECT_EQ(p.field(HEADER_MAGIC), MESSAGE_MAGIC);
        EXPECT_EQ(p.field(HEADER_LENGTH), p.bytes.size() & 0xFFF8);
        EXPECT_EQ(p.field(HEADER_MESSAGE), MEASMTU_REQ);
        EXPECT_EQ(p.field(HEADER_STATUS), 0);
        EXPECT_EQ(p.field(HEADER_OPTION0), 0);
        EXPECT_EQ(p.bit(), bits[i]);
        EXPECT_EQ(p.field(HEADER_OPTION0 + 4), 0);
        EXPECT_EQ(p.field(HEADER_OPTION0 + 6), 0);
    }
    // The payload is random, not one probe's bytes resent: two probes of a
    // kilobyte agreeing on every byte would mean no randomness at all.
    const size_t n = t.sent[0].bytes.size();
    ASSERT_LE(n, t.sent[1].bytes.size());
    EXPECT_NE(Bytes(t.sent[0].bytes.begin() + 16, t.sent[0].bytes.end()),
              Bytes(t.sent[1].bytes.begin() + 16, t.sent[1].bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(LogCapture::lines(INFO_PRIORITY, "InterfaceMTU="),
              std::vector<std::string>{"InterfaceMTU=1500 ActiveMtu=1500"});
}

// What each kind of target behaviour makes of the search.
TEST(SendMtu, AnswersSettleTheCandidates)
{
    const ZEFRA::IPAddress otherPort = ip("fe80::77", IFINDEX, DISCOVERY_PORT + 1);
    const ZEFRA::IPAddress otherScope = ip("fe80::77", IFINDEX + 1, DISCOVERY_PORT);
    using Rule = AnsweringTransport::Rule;
    auto upTo = [](uint32_t limit) -> Rule {
        return [limit](const Probe& p, size_t) {
            return p.size() <= limit ? std::vector<Reply>{{rightAnswer(p), TARGET_PORT}} : std::vector<Reply>{};
        };
    };
    auto answer = [](Bytes (*make)(const Probe&), ZEFRA::IPAddress from) -> Rule {
        return [make, from](const Probe& p, size_t) { return std::vector<Reply>{{make(p), from}}; };
    };
    struct Case {
        const char* name;
        int32_t interfaceMtu;
        Rule rule;
        bool result;
        uint32_t active;
        Sizes sent;
        const char* logged;  // the level-6 result line
    };
    const Case cases[] = {
        {"limited to 1400", 1500, upTo(1400), true, 1400, {1024, 1280, 1408, 1408, 1408, 1344, 1376, 1392, 1400,
                                                            1404, 1404, 1404, 1402, 1402, 1402, 1401, 1401, 1401},
         "InterfaceMTU=1500 ActiveMtu=1400"},
        {"interface of 1280", 1280, upTo(65535), true, 1280, {1024, 1280}, "InterfaceMTU=1280 ActiveMtu=1280"},
        {"silent", 1500, upTo(0), false, 1500, repeated(HALVING, 3), "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"interface too small for a probe", 100, upTo(65535), false, 1500, {},
         "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"echo: not supported", 1500,
         answer([](const Probe& p) { return message(MEASMTU_REQ, STATUS_OK, p.bit(), 0, {}); }, TARGET_PORT), true,
         1500, {1024}, "InterfaceMTU=1500 ActiveMtu=nosupport"},
        {"wrong sum rejects without resending", 1500,
         answer([](const Probe& p) {
             return message(MEASMTU_ANS, STATUS_OK, p.bit(), static_cast<uint16_t>(p.sum() + 1),
                            u32(static_cast<uint32_t>(p.bytes.size())));
         }, TARGET_PORT),
         false, 1500, HALVING, "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"wrong size rejects without resending", 1500,
         answer([](const Probe& p) {
             return message(MEASMTU_ANS, STATUS_OK, p.bit(), p.sum(), u32(static_cast<uint32_t>(p.size())));
         }, TARGET_PORT),
         false, 1500, HALVING, "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"answer naming another bit is passed over", 1500,
         answer([](const Probe& p) {
             return message(MEASMTU_ANS, STATUS_OK, static_cast<uint16_t>(p.bit() + 1), p.sum(),
                            u32(static_cast<uint32_t>(p.bytes.size())));
         }, TARGET_PORT),
         false, 1500, repeated(HALVING, 3), "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"answer with 3 payload bytes is passed over", 1500,
         answer([](const Probe& p) {
             return message(MEASMTU_ANS, STATUS_OK, p.bit(), p.sum(), {0, 0, 0});
         }, TARGET_PORT),
         false, 1500, repeated(HALVING, 3), "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"answers from another port or scope are passed over", 1500,
         [&](const Probe& p, size_t) {
             return std::vector<Reply>{{rightAnswer(p), otherPort}, {rightAnswer(p), otherScope}};
         },
         false, 1500, repeated(HALVING, 3), "InterfaceMTU=nosupport ActiveMtu=nosupport"},
        {"echo from another port is passed over", 1500,
         [&](const Probe& p, size_t) {
             return std::vector<Reply>{{message(MEASMTU_REQ, STATUS_OK, p.bit(), 0, {}), otherPort},
                                       {rightAnswer(p), TARGET_PORT}};
         },
         true, 1500, UP_TO_1500, "InterfaceMTU=1500 ActiveMtu=1500"},
        {"stray packets before the answer", 1500,
         [](const Probe& p, size_t) {
             return std::vector<Reply>{{message(FIND_ANS, STATUS_OK, p.bit(), 0, {}), TARGET_PORT},
                                       {{}, TARGET_PORT},
                                       {message(MEASMTU_ANS, STATUS_OK, static_cast<uint16_t>(p.bit() + 1), 0,
                                                u32(0)),
                                        TARGET_PORT},
                                       {rightAnswer(p), TARGET_PORT}};
         },
         true, 1500, UP_TO_1500, "InterfaceMTU=1500 ActiveMtu=1500"},
        {"every probe answered on its third send", 1500,
         [](const Probe& p, size_t index) {
             return index % 3 == 2 ? std::vector<Reply>{{rightAnswer(p), TARGET_PORT}} : std::vector<Reply>{};
         },
         true, 1500, repeated(UP_TO_1500, 3), "InterfaceMTU=1500 ActiveMtu=1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringTransport t;
        listInterface(t, IFINDEX, c.interfaceMtu);
        t.rule = c.rule;
        Connection conn(t);
        LogCapture log;
        uint32_t active = 0;
        uint32_t interface = 0;
        EXPECT_EQ(measureSendMTU(conn, TARGET, active, interface), c.result);
        EXPECT_EQ(active, c.active);
        EXPECT_EQ(interface, static_cast<uint32_t>(c.interfaceMtu));
        EXPECT_EQ(t.sizes(), c.sent);
        EXPECT_EQ(LogCapture::lines(INFO_PRIORITY, "InterfaceMTU="), std::vector<std::string>{c.logged});
    }
}

TEST(SendMtu, InvalidPacketIsLoggedAndPassedOver)
{
    AnsweringTransport t;
    listInterface(t, IFINDEX, 1500);
    t.rule = [](const Probe& p, size_t) {
        Bytes bad = rightAnswer(p);
        bad[HEADER_MAGIC] ^= 1;
        return std::vector<Reply>{{bad, TARGET_PORT}, {rightAnswer(p), TARGET_PORT}};
    };
    Connection conn(t);
    LogCapture log;
    uint32_t active = 0;
    uint32_t interface = 0;
    EXPECT_TRUE(measureSendMTU(conn, TARGET, active, interface));
    EXPECT_EQ(active, 1500u);
    EXPECT_EQ(t.sizes(), UP_TO_1500);
    EXPECT_EQ(LogCapture::lines(DEBUG_PRIORITY, "sendAck RCV errpacket").size(), UP_TO_1500.size());
}

// The local interface unknown, or the socket failing: false, and nothing
// measured.
TEST(SendMtu, MissingInterfaceAndSocketFailuresGiveFalse)
{
    struct Case {
        const char* name;
        uint32_t listedIndex;
        int failSend;
        int failReceiveAfter;  // sends after which the next receive fails; -1 never
        bool answered;         // the target answers every probe (else it is silent)
        Sizes sent;            // the failing send included
        uint32_t interfaceMtu;
    };
    const Case cases[] = {
        {"no interface with the target's index", IFINDEX + 1, -1, -1, true, {}, 0},
        {"first send fails", IFINDEX, 0, -1, true, {1024}, 1500},
        {"a resend fails", IFINDEX, 1, -1, false, {1024, 1024}, 1500},
        {"a later probe's send fails", IFINDEX, 2, -1, true, {1024, 1280, 1408}, 1500},
        {"receive fails", IFINDEX, -1, 2, true, {1024, 1280}, 1500},
        {"receive fails while waiting out silence", IFINDEX, -1, 2, false, {1024, 1024}, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringTransport t;
        listInterface(t, c.listedIndex, 1500);
        t.failSend = c.failSend;
        const int failAfter = c.failReceiveAfter;
        const bool answered = c.answered;
        t.rule = [failAfter, answered](const Probe& p, size_t index) {
            std::vector<Reply> replies;
            if (static_cast<int>(index) + 1 == failAfter) {
                Reply r;
                r.error = true;
                replies.push_back(r);
            } else if (answered) {
                replies.push_back({rightAnswer(p), TARGET_PORT});
            }
            return replies;
        };
        Connection conn(t);
        uint32_t active = 0;
        uint32_t interface = 7;
        EXPECT_FALSE(measureSendMTU(conn, TARGET, active, interface));
        EXPECT_EQ(active, 1500u);
        EXPECT_EQ(interface, c.interfaceMtu);
        EXPECT_EQ(t.sizes(), c.sent);
    }
}

// Packets from others that keep coming do not keep a probe's window open:
// the search still ends after its 4 x 3 sends.
TEST(SendMtu, EndlessStrayPacketsDoNotProlongTheSearch)
{
    AnsweringTransport t;
    listInterface(t, IFINDEX, 1500);
    const ZEFRA::IPAddress stranger = ip("fe80::78", IFINDEX, DISCOVERY_PORT);
    // Every receive finds another stray packet waiting.
    t.rule = [&](const Probe& p, size_t) {
        return std::vector<Reply>(20000, Reply{rightAnswer(p), stranger});
    };
    Connection conn(t);
    uint32_t active = 0;
    uint32_t interface = 0;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(measureSendMTU(conn, TARGET, active, interface));
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - start).count(), 20.0);
    EXPECT_EQ(t.sizes(), repeated(HALVING, 3));
}

// ======================================================= software targets

// Measures from node 0 towards a software target in node 1 the way the
// host does: a find object opened on every interface. The two-argument form
// reports no interface MTU (interface stays 0).
struct LabMeasure {
    bool result = false;
    uint32_t active = 0;
    uint32_t interface = 0;
};

LabMeasure measureInLab(const lab::Lab& net, bool reportInterface = true)
{
    LabMeasure m;
    net.run(0, [&] {
        Find find{Find::Setting()};
        if (!find.open()) return;
        ZEFRA::IPAddress target;
        std::memcpy(target.address, net[1].link_local_bytes.data(), 16);
        target.if_index = net[0].ifindex;
        m.result = reportInterface ? find.measSendMTU(target, m.active, m.interface)
                                   : find.measSendMTU(target, m.active);
    });
    return m;
}

// Runs of the same size collapsed to one.
Sizes distinct(const Sizes& sizes)
{
    Sizes out;
    for (uint32_t size : sizes)
        if (out.empty() || out.back() != size) out.push_back(size);
    return out;
}

// The probe sizes as the target received them, and what it did with each.
Sizes probeSizes(const lab::TargetProcess& target, const char* action = nullptr)
{
    Sizes s;
    for (const TARGET::TargetRecord& r : target.records()) {
        if (r.message != MEASMTU_REQ) continue;
        if (action != nullptr && r.action != action) continue;
        s.push_back(r.bytes + MEASMTU_HEADERS);
    }
    return s;
}

// The lab runs on a shared machine: an answer that takes longer than its
// 10 ms window makes the probe go out again. The distinct probes and their
// order are compared here (the fake transport above counts every send), and
// probes the target never answers are counted exactly.
TEST(SendMtuLab, SoftwareTargetsAndLinks)
{
    struct Case {
        const char* name;
        int linkMtu;  // both ends of the lab link
        const char* settings;
        bool result;
        uint32_t active;
        uint32_t interface;
        Sizes received;    // distinct probes that reached the target, in order
        Sizes unanswered;  // every probe it did not answer (dropped or silent)
    };
    const Case cases[] = {
        {"accepts up to 1500", 1500, "", true, 1500, 1500, UP_TO_1500, {}},
        {"target limited to 1400", 1500, "[target]\nMeasMtu=1400\n", true, 1400, 1500,
         {1024, 1280, 1408, 1344, 1376, 1392, 1400, 1404, 1402, 1401}, repeated({1408, 1404, 1402, 1401}, 3)},
        {"link of 1280", 1280, "", true, 1280, 1280, {1024, 1280}, {}},
        {"echoing target", 1500, "[target]\nMeasMtu=nosupport\n", true, 1500, 1500, {1024}, {}},
        {"silent target", 1500, "[target]\nSilent=MEASMTU\n", false, 1500, 1500, HALVING, repeated(HALVING, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lab::Options options;
        options.mtu = c.linkMtu;
        lab::Lab net(options);
        ASSERT_TRUE(net.ok()) << net.error();
        lab::TargetProcess target(net, 1, c.settings);
        ASSERT_TRUE(target.start()) << target.errors();

        const LabMeasure m = measureInLab(net);
        EXPECT_EQ(m.result, c.result);
        EXPECT_EQ(m.active, c.active);
        EXPECT_EQ(m.interface, c.interface);
        EXPECT_EQ(target.stop(), 0);
        EXPECT_EQ(distinct(probeSizes(target)), c.received);
        Sizes unanswered = probeSizes(target, "dropped");
        const Sizes silent = probeSizes(target, "silent");
        unanswered.insert(unanswered.end(), silent.begin(), silent.end());
        EXPECT_EQ(unanswered, c.unanswered);
    }
}

// Only the target's end of the link is narrow: the host's interface offers
// 1500, but larger frames never reach the target and the measurement settles
// on what does. (A veth end takes frames a few bytes beyond its MTU, room for
// a VLAN tag, so the exact figure is the kernel's.)
TEST(SendMtuLab, NarrowFarEndLimitsTheResult)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_EQ(net.ip(1, {"link", "set", net[1].ifname, "mtu", "1400"}), 0);
    lab::TargetProcess target(net, 1, "");
    ASSERT_TRUE(target.start()) << target.errors();

    const LabMeasure m = measureInLab(net, false);
    EXPECT_TRUE(m.result);
    EXPECT_GE(m.active, 1400u);
    EXPECT_LT(m.active, 1408u);
    EXPECT_EQ(target.stop(), 0);
    // Every probe that arrived was answered and none was larger than the
    // result; the largest one is the result.
    const Sizes received = probeSizes(target);
    EXPECT_EQ(probeSizes(target, "answered"), received);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(*std::max_element(received.begin(), received.end()), m.active);
    // The 1408-byte probe (bit 7) never got there.
    EXPECT_EQ(std::count(received.begin(), received.end(), 1408u), 0);
}

}  // namespace
