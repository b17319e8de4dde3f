/*
 * Tests the discovery queries of Find (ping, identity, output lookup, information, alternates,
 * icon download) against scripted UDP peers on loopback or inside a lab network namespace. parse,
 * encode and answer turn header fields and payloads into datagrams and back. ScriptedPeer binds
 * its sockets on a thread, records every request under a mutex and sends back whatever its Script
 * returns. Each test builds a peer, then an OpenFind, runs one query, and checks the result, the
 * output arguments and the requests the peer recorded. The peer must exist before the query,
 * because its constructor returns only after every socket is bound.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Buffer.h"
#include "stream/Find.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using IP = ZEFRA::IPAddress;
using testsupport::LogCapture;

namespace {

// The id getTarget is expected to leave when the target is silent or its product is rejected.
constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Builds an IPv6 address with interface index and port. A literal inet_pton cannot read is
// reported as a test failure naming the text, rather than ending the test.
IP ip(const std::string& text, uint32_t index = 0, uint16_t port = 0)
{
    IP a;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.address), 1) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

// Loopback on the discovery port with interface 0. Most tests bind their peer here and query it
// here.
const IP LOCAL_TARGET = ip("::1", 0, DISCOVERY_PORT);

// ------------------------------------------------------------ messages

struct Msg {
    // 0xFFFF stays when parse gets fewer bytes than a header, so a too-short datagram matches no
    // real request id.
    uint16_t id = 0xFFFF;
    uint16_t status = STATUS_OK;
    // The four 16-bit header options, as load16 reads them.
    uint16_t o[4] = {};
    // The same eight option bytes read as one 64-bit value. The loop in parse puts the byte at
    // HEADER_OPTION0 lowest, so the value is little-endian.
    uint64_t option = 0;
    Bytes payload;
};

// Reads header fields from a received datagram. The payload is copied only when the length word
// gives a positive size that fits in n. A length word claiming 216 payload bytes in a 40-byte
// datagram leaves the payload empty, and nothing past n is read.
Msg parse(const uint8_t* b, size_t n)
{
    Msg m;
    if (n < MESSAGE_HEADER_SIZE) return m;
    m.id = load16(b + HEADER_MESSAGE);
    m.status = load16(b + HEADER_STATUS);
    for (int i = 0; i < 4; ++i) m.o[i] = load16(b + HEADER_OPTION0 + 2 * i);
    for (int i = 7; i >= 0; --i) m.option = (m.option << 8) | b[HEADER_OPTION0 + i];
    // payloadOfLengthWord converts the length word to a payload byte count. A count of zero or
    // less means no payload.
    const int32_t p = payloadOfLengthWord(load16(b + HEADER_LENGTH));
    if (p > 0 && static_cast<size_t>(p) + MESSAGE_HEADER_SIZE <= n)
        m.payload.assign(b + MESSAGE_HEADER_SIZE, b + MESSAGE_HEADER_SIZE + p);
    return m;
}

// Builds the wire bytes of a Msg through SendBuffer, the same class the code under test uses, so
// each test speaks the real header layout.
Bytes encode(const Msg& m)
{
    SendBuffer b(static_cast<MessageID>(m.id), static_cast<StatusID>(m.status), m.o[0], m.o[1], m.o[2], m.o[3]);
    // set is called only for a nonzero 64-bit option. A Msg with option 0 keeps the four 16-bit
    // options it was built with.
    if (m.option != 0) b.set(static_cast<MessageID>(m.id), static_cast<StatusID>(m.status), m.option);
    if (!m.payload.empty()) {
        // The buffer is sized to the payload before the copy, so memcpy writes only within it.
        b.resize(static_cast<uint16_t>(m.payload.size()));
        std::memcpy(b.get_data(), m.payload.data(), m.payload.size());
    }
    // The const view gives the finished header and payload as one byte range.
    const ZEFRA::BufferCS_const w = b;
    return Bytes(w.data, w.data + w.size);
}

// An answer with status STATUS_OK (Msg's default) and option 0. Tests change status or option
// afterwards when a case needs it.
Msg answer(uint16_t id, uint16_t o0 = 0, uint16_t o1 = 0, uint16_t o2 = 0, uint16_t o3 = 0, const Bytes& payload = {})
{
    Msg m;
    m.id = id;
    m.o[0] = o0;
    m.o[1] = o1;
    m.o[2] = o2;
    m.o[3] = o3;
    m.payload = payload;
    return m;
}

// The bytes of s with no terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------- a scripted peer

// A target inside the lab: UDP sockets on one address and some ports,
// answering every request with what the script returns (raw datagrams, so a
// script can also lie about lengths). Nothing returned: silence.
class ScriptedPeer {
public:
    // One received request, parsed, with the local port it arrived on.
    struct Request {
        Msg msg;
        uint16_t port = 0;  // the port it arrived on
    };
    using Script = std::function<std::vector<Bytes>(const Msg& request, uint16_t port)>;

    // Inside namespace ns (empty: the caller's own).
    ScriptedPeer(const IP& address, std::vector<uint16_t> ports, Script script, const std::string& ns = "")
        : script_(std::move(script))
    {
        // 0 while the thread binds, 1 once every port is bound, -1 on failure. The thread writes
        // it only before serve starts, and the constructor waits for a nonzero value, so the
        // reference to this local stays valid for as long as it is used.
        std::atomic<int> ready{0};
        // address, ports and ns are captured by value because the thread keeps running after the
        // constructor returns.
        thread_ = std::thread([this, address, ports, ns, &ready] {
            // The namespace is entered on the peer's own thread, so its sockets live in ns while
            // the caller's thread stays where it was.
            if (!ns.empty() && !lab::enterNamespace(ns)) {
                ready = -1;
                return;
            }
            for (const uint16_t port : ports) {
                // One socket per port, all on the same address. sin6_scope_id carries if_index so
                // that link-local addresses can be bound.
                const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
                sockaddr_in6 sa{};
                sa.sin6_family = AF_INET6;
                std::memcpy(&sa.sin6_addr, address.address, 16);
                sa.sin6_port = htons(port);
                sa.sin6_scope_id = address.if_index;
                const int on = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                // On a failed socket or bind, this socket is closed and the thread returns.
                // Sockets bound before it stay in sockets_ and are closed by the destructor.
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                    if (fd >= 0) ::close(fd);
                    ready = -1;
                    return;
                }
                sockets_.push_back({fd, port});
            }
            ready = 1;
            serve();
        });
        while (ready == 0) std::this_thread::yield();
        // ok() is false when any port could not be bound or the namespace could not be entered.
        ok_ = ready == 1;
    }
    // stop_ makes serve leave its loop within one 10 ms poll. The join comes before the sockets
    // are closed, so the thread never polls a closed descriptor.
    ~ScriptedPeer()
    {
        stop_ = true;
        thread_.join();
        for (const auto& s : sockets_) ::close(s.fd);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return ok_; }
    // Returns a copy taken under the lock, because serve appends from the peer thread while a test
    // reads.
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The requests of one MessageID.
    std::vector<Msg> of(uint16_t id) const
    {
        // Filters the copy from requests(), so the list is a snapshot taken at the moment of the
        // call.
        std::vector<Msg> out;
        for (const Request& r : requests())
            if (r.msg.id == id) out.push_back(r.msg);
        return out;
    }

private:
    // Pairs a descriptor with its port, so a reply leaves from the socket the request came in on
    // and the record shows that port.
    struct Socket {
        int fd;
        uint16_t port;
    };

    // The 10 ms poll timeout lets stop_ be seen soon after it is set. Entry i of fds matches
    // sockets_[i]. Each pass reads at most one datagram from each ready socket. The request is
    // recorded before the script runs, so tests see it even when the script stays silent. Every
    // reply goes back to the sender's address.
    void serve()
    {
        std::vector<pollfd> fds;
        for (const Socket& s : sockets_) fds.push_back({s.fd, POLLIN, 0});
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                // recvfrom truncates datagrams longer than 2048 bytes. parse then sees only what
                // fit.
                uint8_t buffer[2048];
                sockaddr_in6 from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    ::recvfrom(fds[i].fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Errors and empty datagrams are skipped without being recorded.
                if (n <= 0) continue;
                const Msg request = parse(buffer, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back({request, sockets_[i].port});
                }
                for (const Bytes& reply : script_(request, sockets_[i].port))
                    ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    // Called on the peer thread only. Tests that capture their case by reference rely on the peer
    // being destroyed before the case changes.
    Script script_;
    std::vector<Socket> sockets_;
    std::thread thread_;
    // Atomic because the destructor sets it on another thread than the one serve reads it on.
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// A peer answering one message kind through a table of answers per request.
std::vector<Bytes> one(const Msg& m) { return {encode(m)}; }
// An empty reply list: the peer stays silent for that request.
std::vector<Bytes> none() { return {}; }

Find::Setting setting()
{
    // The name and hostId are what the tests expect to find in the NOTISNAME request: the payload
    // "Query Host" and option 0x1122334455667788.
    Find::Setting s("Query Host");
    s.muchId = 0;
    s.hostId = 0x1122334455667788;
    return s;
}

// A find object on its own socket, opened on every interface.
struct OpenFind {
    // opened keeps the result of open(), and every test asserts it before querying.
    explicit OpenFind(const Find::Setting& s = setting()) : find(s) { opened = find.open(); }
    Find find;
    bool opened = false;
};

// ================================================================ pingTarget

TEST(FindPing, OnlyAPresentAnswerCounts)
{
    // reply gets the request, so a case can echo it back.
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(const Msg&)> reply;
        bool reachable;
    };
    // Only a FIND_ANS with STATUS_OK makes the target reachable. A STATUS_NONE answer, silence, or
    // the request echoed back with STATUS_OK all count as unreachable.
    const Case cases[] = {
        {"answers", [](const Msg&) { return one(answer(FIND_ANS)); }, true},
        {"silent", [](const Msg&) { return none(); }, false},
        {"refuses", [](const Msg&) { Msg m = answer(FIND_ANS); m.status = STATUS_NONE; return one(m); }, false},
        {"echoes (not supported)", [](const Msg& r) { Msg m = r; m.status = STATUS_OK; return one(m); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds c by reference. That holds because the peer, and with it the thread, is
        // destroyed at the end of the iteration.
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) { return c.reply(r); });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        EXPECT_EQ(f.find.pingTarget(LOCAL_TARGET), c.reachable);
        // In every case the FIND request goes out with STATUS_NONE and a zero option.
        const auto finds = peer.of(FIND_REQ);
        ASSERT_FALSE(finds.empty());
        EXPECT_EQ(finds[0].status, STATUS_NONE);
        EXPECT_EQ(finds[0].option, 0u);
    }
}

// ================================================================= getTarget

TEST(FindGetTarget, IdentityThroughTheProductFilter)
{
    // muchId is the product filter set on Find, answeredId the option the target answers with, id
    // and name_ what getTarget should leave, and log the one line expected in the log, if any.
    struct Case {
        const char* name;
        uint64_t muchId;
        bool answers;
        uint64_t answeredId;
        uint64_t id;
        std::string name_;
        std::string log;
    };
    // An answered id equal to muchId is stored and logged at debug priority. A different id leaves
    // ALL_ONES and is logged at info priority, yet the name from the payload is still taken. A
    // silent target leaves ALL_ONES and keeps the old name.
    const Case cases[] = {
        {"accepted product", 0x100, true, 0x100, 0x100, "Alpha", "Terget Producst : 256"},
        {"rejected product", 0x100, true, 0x5, ALL_ONES, "Alpha", "Find Skip : 5"},
        {"silent: name untouched", 0x100, false, 0, ALL_ONES, "before", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            // NOTISNAME is answered so that the notification step completes in every case,
            // including a silent FIND.
            if (r.id == NOTISNAME_REQ) return one(answer(NOTISNAME_ANS));
            if (r.id != FIND_REQ || !c.answers) return none();
            Msg m = answer(FIND_ANS, 0, 0, 0, 0, text("Alpha"));
            m.option = c.answeredId;
            return one(m);
        });
        ASSERT_TRUE(peer.ok());
        Find::Setting s = setting();
        s.muchId = c.muchId;
        OpenFind f(s);
        ASSERT_TRUE(f.opened);
        // id starts at 42 and name at "before", so every case shows what getTarget overwrites.
        uint64_t id = 42;
        std::string name = "before";
        // getTarget is true even when the target is silent. Only a socket error makes it false, as
        // FindQueries shows.
        EXPECT_TRUE(f.find.getTarget(LOCAL_TARGET, id, name));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(name, c.name_);
        // The target learns who asks, after the FIND exchange.
        const auto requests = peer.requests();
        ASSERT_FALSE(requests.empty());
        // FIND comes first, before the target is told who asks.
        EXPECT_EQ(requests.front().msg.id, FIND_REQ);
        const auto notis = peer.of(NOTISNAME_REQ);
        // Exactly one NOTISNAME is sent, even to a silent target. It carries the setting's hostId
        // as option and its name as payload.
        ASSERT_EQ(notis.size(), 1u);
        EXPECT_EQ(notis[0].option, 0x1122334455667788u);
        EXPECT_EQ(notis[0].payload, text("Query Host"));
        if (!c.log.empty()) {
            // The captured lines at the priority the case implies, looked up with the expected
            // text, must be exactly that one line.
            const auto lines = LogCapture::lines(c.id == ALL_ONES ? testsupport::INFO_PRIORITY
                                                                  : testsupport::DEBUG_PRIORITY,
                                                 c.log);
            EXPECT_EQ(lines, std::vector<std::string>{c.log});
        }
    }
}

// ============================================== socket errors end everything

// A find object whose socket was never opened cannot send: every query
// reports the socket error as false, not as a silent target.
TEST(FindQueries, SocketErrorIsFalse)
{
    // Constructed but never opened, so its socket cannot send.
    Find find(setting());
    uint64_t id = 0;
    std::string name;
    std::string value;
    ZEFRA::Buffer bytes;
    std::vector<std::string> parts;
    std::vector<Find::AlternateInfo> list;
    Icon icon;
    EXPECT_FALSE(find.pingTarget(LOCAL_TARGET));
    EXPECT_FALSE(find.getTarget(LOCAL_TARGET, id, name));
    EXPECT_FALSE(find.Infomation(LOCAL_TARGET, 1, value));
    EXPECT_FALSE(find.Infomation(LOCAL_TARGET, 1, bytes));
    EXPECT_FALSE(find.Infomation(LOCAL_TARGET, 1, parts));
    EXPECT_FALSE(find.Alternate(LOCAL_TARGET, list));
    EXPECT_FALSE(find.downloadIcon(LOCAL_TARGET, 1, icon));
    // The wanted-width form of downloadIcon fails the same way.
    EXPECT_FALSE(find.downloadIcon(LOCAL_TARGET, 2, icon, 32));
}

// ================================================================= getOutput

// A target that offers output 1 on stream port 5001 (kind 1 only) and
// answers the channel request there.
ScriptedPeer::Script outputTarget(const std::string& outputText, bool answersOutput = true)
{
    // Port 5001 answers only the channel request. Its options 11 to 14 are expected to reach
    // info.nodeInfo. Anything else there is silent.
    return [=](const Msg& r, uint16_t port) -> std::vector<Bytes> {
        if (port == 5001) {
            if (r.id == SYNCHRO_CHANNEL_REQ) return one(answer(SYNCHRO_CHANNEL_ANS, 11, 12, 13, 14));
            return none();
        }
        switch (r.id) {
        case PORT_REQ:
            // Only a PORT_REQ with 1 in options 0, 2 and 3 is answered with output 1, stream port
            // 5001 in option2, and the text "Out A".
            if (r.o[0] == 1 && r.o[2] == 1 && r.o[3] == 1) return one(answer(PORT_ANS, 1, 0, 5001, 1, text("Out A")));
            return one(answer(PORT_ANS));  // no stream port: not offered
        case FIND_REQ: return one(answer(FIND_ANS, 0, 0, 0, 0, text("Alpha")));
        case OUTPUT_REQ:
            if (!answersOutput) return none();
            // The text holds [myaddress] placeholders. The loopback case expects only the first
            // one to be replaced, by the target address in brackets.
            return one(answer(OUTPUT_ANS, 0, 0, 0, 0, text(outputText)));
        default: return none();
        }
    };
}

// Every field is preset, so each case shows which ones getOutput overwrites and which it keeps.
Find::TargetConnectInfo presetInfo()
{
    Find::TargetConnectInfo info;
    info.id = 77;
    info.outputName = "kept";
    info.multiport = true;
    info.reserved = 9;
    info.targetName = "old name";
    info.outputText = "old text";
    return info;
}

TEST(FindGetOutput, OnLoopback)
{
    struct Case {
        const char* name;
        uint16_t index;
        bool answersOutput;
        bool found;
        std::string outputText;
    };
    // A silent OUTPUT still finds the output but keeps the old text. Index 2 is not offered, so
    // the output is cleared and the text is kept.
    const Case cases[] = {
        {"offered output", 1, true, true, "see [::1] and [myaddress]"},
        {"no OUTPUT answer keeps the text", 1, false, true, "old text"},
        {"output not offered", 2, true, false, "old text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer serves both the discovery port and stream port 5001 on ::1.
        ScriptedPeer peer(ip("::1"), {DISCOVERY_PORT, 5001}, outputTarget("see [myaddress] and [myaddress]",
                                                                          c.answersOutput));
        ASSERT_TRUE(peer.ok());
        Find::Setting s = setting();
        // Without useLoopback, ::1 is not queried at all, as the next test checks.
        s.useLoopback = true;
        OpenFind f(s);
        ASSERT_TRUE(f.opened);
        // A nonzero start value, so that the reset to IP() for an output that is not offered can
        // be seen.
        IP output = ip("fe80::9", 3, 9);
        Find::TargetConnectInfo info = presetInfo();
        // The caller's port is replaced by the discovery port.
        EXPECT_TRUE(f.find.getOutput(ip("::1", 0, 1234), c.index, output, info));
        EXPECT_EQ(info.outputText, c.outputText);
        EXPECT_EQ(info.id, 77u);
        EXPECT_EQ(info.outputName, "kept");
        EXPECT_TRUE(info.multiport);
        // getOutput is still true here. Only output is reset, and targetName and reserved keep
        // their preset values.
        if (!c.found) {
            EXPECT_EQ(output, IP());
            EXPECT_EQ(info.targetName, "old name");
            EXPECT_EQ(info.reserved, 9);
            continue;
        }
        // The stream address is the target address with port 5001. reserved is zeroed, and address
        // takes the discovery port in place of 1234.
        EXPECT_EQ(output, ip("::1", 0, 5001));
        EXPECT_EQ(info.index, 1);
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.reserved, 0);
        EXPECT_EQ(info.address, LOCAL_TARGET);
        EXPECT_EQ(info.targetName, "Alpha");
        EXPECT_EQ(info.nodeInfo.option0, 11);
        EXPECT_EQ(info.nodeInfo.option3, 14);
        // A single PORT_REQ, carrying the values the script accepts.
        const auto ports = peer.of(PORT_REQ);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].o[0], 1);
        EXPECT_EQ(ports[0].o[2], 1);
        EXPECT_EQ(ports[0].o[3], 1);
    }
}

// Without useLoopback ::1 is no interface, so a target there is not asked.
TEST(FindGetOutput, LoopbackTargetNeedsUseLoopback)
{
    // getOutput is true, yet output stays empty and the peer records nothing.
    ScriptedPeer peer(ip("::1"), {DISCOVERY_PORT, 5001}, outputTarget(""));
    ASSERT_TRUE(peer.ok());
    OpenFind f;
    ASSERT_TRUE(f.opened);
    IP output;
    Find::TargetConnectInfo info;
    EXPECT_TRUE(f.find.getOutput(LOCAL_TARGET, 1, output, info));
    EXPECT_EQ(output, IP());
    EXPECT_TRUE(peer.requests().empty());
}

// A link-local target given without an interface: every link of the host
// is tried, and the one that leads to it fills in the interface.
TEST(FindGetOutput, FindsTheLinkOfALinkLocalTarget)
{
    // net[0] queries and net[1] holds the peer. Each has its own namespace, interface index and
    // link-local address.
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    const IP peerAddress = ip(net[1].link_local, net[1].ifindex);
    // The peer binds in net[1]'s namespace, on its link-local address scoped to net[1]'s
    // interface.
    ScriptedPeer peer(peerAddress, {DISCOVERY_PORT, 5001}, outputTarget("at [myaddress]"), net[1].ns);
    ASSERT_TRUE(peer.ok());
    bool ok = false;
    IP output;
    Find::TargetConnectInfo info;
    // The Find is built inside run for host 0, so its socket belongs there. ok, output and info
    // are read only after run returns.
    net.run(0, [&] {
        OpenFind f;
        // The target is given without an interface, so getOutput has to find the link itself.
        if (f.opened) ok = f.find.getOutput(ip(net[1].link_local), 1, output, info);
    });
    ASSERT_TRUE(ok);
    // The interface filled in is the querier's own, net[0].ifindex, not the peer's.
    EXPECT_EQ(output, ip(net[1].link_local, net[0].ifindex, 5001));
    EXPECT_EQ(info.address, ip(net[1].link_local, net[0].ifindex, DISCOVERY_PORT));
    // The placeholder becomes the link-local address without interface or port.
    EXPECT_EQ(info.outputText, "at [" + net[1].link_local + "]");
    EXPECT_EQ(info.targetName, "Alpha");
}

// =============================================================== is_multiport

TEST(FindIsMultiport, SameTargetSameLinkOtherPort)
{
    // a and b share address and interface and differ only in port. The other two differ in
    // interface or in address.
    const IP a = ip("fe80::1", 2, 5000);
    const IP b = ip("fe80::1", 2, 5001);
    const IP otherLink = ip("fe80::1", 3, 5001);
    const IP otherTarget = ip("fe80::2", 2, 5001);
    struct Case {
        const char* name;
        std::vector<IP> keys;
        IP asked;
        bool multiport;
    };
    // True exactly when the map holds another key with the same address and interface and a
    // different port, whether or not the asked address is in the map itself. Ports on another
    // interface or another address do not count.
    const Case cases[] = {
        {"two ports, first", {a, b}, a, true},
        {"two ports, second", {a, b}, b, true},
        {"other interface", {a, otherLink}, a, false},
        {"other interface, asked from there", {a, otherLink}, otherLink, false},
        {"other target", {a, otherTarget}, a, false},
        {"alone", {a}, a, false},
        {"not in the map, one other port there", {a}, b, true},
        {"empty map", {}, a, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Find::ConnectMap outputs;
        // Only the keys matter, so default infos are enough.
        for (const IP& k : c.keys) outputs[k] = Find::TargetConnectInfo();
        EXPECT_EQ(Find::is_multiport(outputs, c.asked), c.multiport);
    }
}

// ================================================================ Infomation

TEST(FindInfomation, TextAndBytes)
{
    // A zero byte and 0xFF in the middle check that the text form keeps every byte and is not cut
    // at the zero.
    const Bytes payload = {'a', 0, 'b', 0xFF, 0x10};
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            if (r.id != INFORMATION_REQ || !answers) return none();
            return one(answer(INFORMATION_ANS, r.o[0], 0, 0, 0, payload));
        });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        std::string value = "old";
        // A silent target gives false and clears the old value to "".
        EXPECT_EQ(f.find.Infomation(LOCAL_TARGET, 7, value), answers);
        EXPECT_EQ(value, answers ? std::string(payload.begin(), payload.end()) : "");

        // 64 bytes of 0xAA beforehand. Afterwards the buffer holds exactly the payload, or
        // nothing, and its logical length is 0.
        ZEFRA::Buffer bytes(64);
        bytes.fill(0xAA);
        EXPECT_EQ(f.find.Infomation(LOCAL_TARGET, 7, bytes), answers);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), answers ? payload : Bytes());
        EXPECT_EQ(bytes.logical_length(), 0u);

        const auto asked = peer.of(INFORMATION_REQ);
        ASSERT_FALSE(asked.empty());
        // Option0 of the request carries the item number, and the status is STATUS_NONE.
        EXPECT_EQ(asked[0].o[0], 7);
        EXPECT_EQ(asked[0].status, STATUS_NONE);
    }
}

// A packet whose length word claims more payload than arrived is no answer:
// nothing is read beyond what was received.
TEST(FindInfomation, LyingLengthReadsNothing)
{
    ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [](const Msg& r, uint16_t) {
        if (r.id != INFORMATION_REQ) return none();
        // 200 payload bytes behind a 16-byte-or-so header, cut to 40 bytes, so the length word
        // promises far more than arrives.
        Bytes b = encode(answer(INFORMATION_ANS, r.o[0], 0, 0, 0, Bytes(200, 'x')));
        b.resize(40);  // the length word still says 216
        return std::vector<Bytes>{b};
    });
    ASSERT_TRUE(peer.ok());
    OpenFind f;
    ASSERT_TRUE(f.opened);
    ZEFRA::Buffer bytes;
    std::string value;
    // Both forms fail and keep nothing.
    EXPECT_FALSE(f.find.Infomation(LOCAL_TARGET, 1, bytes));
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_FALSE(f.find.Infomation(LOCAL_TARGET, 1, value));
    EXPECT_TRUE(value.empty());
}

TEST(FindInfomation, Parts)
{
    struct Case {
        const char* name;
        uint16_t count;                 // option2 of the first answer
        int silentPart;                 // -1: every part answers
        bool result;
        std::vector<std::string> parts;
        std::vector<uint16_t> asked;    // option1 of the requests, in order
    };
    // Option1 of each request is the part number, and option2 of the first answer is the count. A
    // silent part is asked three times in all. A silent later part ends the list with what came
    // before and still gives true, while a silent first part gives false. A count of 0 still
    // yields part 0, and the list is never asked past its first silent part.
    const Case cases[] = {
        {"three parts", 3, -1, true, {"part0", "part1", "part2"}, {0, 1, 2}},
        {"absent last part", 3, 2, true, {"part0", "part1"}, {0, 1, 2, 2, 2}},
        {"absent middle part ends the list", 4, 1, true, {"part0"}, {0, 1, 1, 1}},
        {"one part", 1, -1, true, {"part0"}, {0}},
        {"count 0 still gives the first", 0, -1, true, {"part0"}, {0}},
        {"absent first part", 3, 0, false, {}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            // silentPart is compared as an int, so -1 never matches a part number.
            if (r.id != INFORMATION_REQ || r.o[1] == c.silentPart) return none();
            return one(answer(INFORMATION_ANS, r.o[0], r.o[1], c.count, 0, text("part" + std::to_string(r.o[1]))));
        });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        // "stale" is replaced, never appended to.
        std::vector<std::string> parts = {"stale"};
        EXPECT_EQ(f.find.Infomation(LOCAL_TARGET, 3, parts), c.result);
        EXPECT_EQ(parts, c.parts);
        std::vector<uint16_t> asked;
        for (const Msg& m : peer.of(INFORMATION_REQ)) {
            EXPECT_EQ(m.o[0], 3);
            asked.push_back(m.o[1]);
        }
        EXPECT_EQ(asked, c.asked);
    }
}

// ================================================================= Alternate

Bytes textList(const std::vector<std::string>& texts)
{
    // The texts are joined by single zero bytes with no trailing zero, so {"A1", "A2"} gives A1,
    // 0, A2.
    Bytes b;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) b.push_back(0);
        b.insert(b.end(), texts[i].begin(), texts[i].end());
    }
    return b;
}

TEST(FindAlternate, Items)
{
    struct Case {
        const char* name;
        bool answersCount;
        uint16_t count;
        std::map<uint16_t, Msg> items;  // by requested number; missing: silent
        bool result;
        size_t listed;
    };
    // An alternate answer: option0 is the number answered, option1 the value, and the payload the
    // zero-separated texts.
    auto item = [](uint16_t k, uint16_t value, std::vector<std::string> texts) {
        return answer(ALTERNATE_ANS, k, value, 0, 0, textList(texts));
    };
    // The count comes from a request with number 0. Each item 1..count must answer with its own
    // number and at least two texts, and a third is ignored. The first failure gives false but
    // keeps the items before it. A count of 0 is true and empty. A silent count request is false
    // and empty.
    const Case cases[] = {
        {"two items", true, 2, {{1, item(1, 10, {"A1", "A2"})}, {2, item(2, 20, {"B1", "B2", "extra"})}}, true, 2},
        {"second answers for number 3", true, 2, {{1, item(1, 10, {"A1", "A2"})}, {2, item(3, 20, {"B1", "B2"})}},
         false, 1},
        {"second silent", true, 2, {{1, item(1, 10, {"A1", "A2"})}}, false, 1},
        {"one text only", true, 1, {{1, item(1, 10, {"A1"})}}, false, 0},
        {"empty payload", true, 1, {{1, answer(ALTERNATE_ANS, 1, 10)}}, false, 0},
        {"none", true, 0, {}, true, 0},
        {"silent target", false, 0, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            if (r.id != ALTERNATE_REQ) return none();
            // Option0 0 asks for the count, which the answer carries in option0.
            if (r.o[0] == 0) return c.answersCount ? one(answer(ALTERNATE_ANS, c.count)) : none();
            const auto it = c.items.find(r.o[0]);
            return it == c.items.end() ? none() : one(it->second);
        });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        // Three preset entries, so the expected size shows the list is replaced and not extended.
        std::vector<Find::AlternateInfo> list(3);
        EXPECT_EQ(f.find.Alternate(LOCAL_TARGET, list), c.result);
        ASSERT_EQ(list.size(), c.listed);
        if (c.listed >= 1) {
            EXPECT_EQ(list[0].firstText, "A1");
            EXPECT_EQ(list[0].secondText, "A2");
            EXPECT_EQ(list[0].value, 10);
        }
        if (c.listed >= 2) {
            EXPECT_EQ(list[1].firstText, "B1");
            EXPECT_EQ(list[1].secondText, "B2");
            EXPECT_EQ(list[1].value, 20);
        }
    }
}

// ============================================================== downloadIcon

// One icon a scripted target offers.
struct FakeIcon {
    // Kind 2 is expected to give a monochrome icon. Kinds 0 and 1 are sent as four bytes per
    // pixel.
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t kind = 0;
    // The default never cuts an answer. Smaller values make the target send short answers.
    uint32_t maxPixels = 0xFFFFFFFF;  // most pixels per data answer
};

// The pixel at position pos (row after row) of icon number n, as sent.
Bytes sentPixel(uint16_t kind, uint16_t n, uint32_t pos)
{
    // Every pixel depends on its position and the icon number, so a pixel stored in the wrong
    // place, or taken from another icon, is caught. Kind 0, number 3, position 300 sends 44, 1, 3,
    // 0x5A.
    if (kind == 2) return {static_cast<uint8_t>(pos * 7 + n)};
    return {static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(n), 0x5A};
}

// The monochrome byte is expected in byte[3]. Four-byte pixels are expected as sent.
Icon::Pixel storedPixel(uint16_t kind, uint16_t n, uint32_t pos)
{
    const Bytes b = sentPixel(kind, n, pos);
    Icon::Pixel p;
    if (kind == 2) {
        p.byte[3] = b[0];
    } else {
        std::memcpy(p.byte, b.data(), 4);
    }
    return p;
}

// Icons of set `set` by number; a number without an icon answers a header
// with width 0. A data request gets the pixels it asks for (the rest of the
// row, or option3 - 1 pixels), cut to maxPixels.
ScriptedPeer::Script iconTarget(uint16_t set, std::map<uint16_t, FakeIcon> icons)
{
    // Requests are iconRequest(set) and answers that id plus one. Anything else is silent.
    return [=](const Msg& r, uint16_t) -> std::vector<Bytes> {
        if (r.id != iconRequest(set)) return none();
        const uint16_t ans = static_cast<uint16_t>(iconRequest(set) + 1);
        const auto it = icons.find(r.o[0]);
        // Options 1 and 2 both 0 make a header request. The answer echoes the number and gives
        // width, height and kind, or only the number when there is no such icon.
        if (r.o[1] == 0 && r.o[2] == 0) {
            if (it == icons.end()) return one(answer(ans, r.o[0]));
            return one(answer(ans, r.o[0], it->second.width, it->second.height, it->second.kind));
        }
        if (it == icons.end()) return none();
        const FakeIcon& icon = it->second;
        // Column and row are 1-based in options 1 and 2. Option3 is the pixel count plus one, and
        // 0 means the rest of the row. In a 32-wide icon, request (5, 4, 0) gives x 4, y 3 and 28
        // pixels.
        const uint32_t x = r.o[1] - 1u;
        const uint32_t y = r.o[2] - 1u;
        uint32_t count = r.o[3] == 0 ? icon.width - x : r.o[3] - 1u;
        count = std::min(count, icon.maxPixels);
        Bytes payload;
        for (uint32_t i = 0; i < count; ++i) {
            // The position runs past the end of the row into the next ones, so one answer can span
            // several rows.
            const Bytes p = sentPixel(icon.kind, r.o[0], y * icon.width + x + i);
            payload.insert(payload.end(), p.begin(), p.end());
        }
        // The answer echoes all four request options.
        return one(answer(ans, r.o[0], r.o[1], r.o[2], r.o[3], payload));
    };
}

// (option1, option2, option3) of every data request.
std::vector<std::vector<uint16_t>> dataRequests(const ScriptedPeer& peer, uint16_t id)
{
    // Header requests have options 1 and 2 both 0, so they are left out.
    std::vector<std::vector<uint16_t>> out;
    for (const Msg& m : peer.of(id))
        if (m.o[1] != 0 || m.o[2] != 0) out.push_back({m.o[1], m.o[2], m.o[3]});
    return out;
}

// ASSERT stops at the first bad size or pixel, and the message names the row and column of that
// pixel.
void expectIcon(const Icon& icon, const FakeIcon& f, uint16_t n)
{
    ASSERT_EQ(icon.width, f.width);
    EXPECT_EQ(icon.monochrome, f.kind == 2);
    ASSERT_EQ(icon.pixels.size(), uint32_t{f.width} * f.height);
    for (uint32_t pos = 0; pos < icon.pixels.size(); ++pos) {
        ASSERT_EQ(icon.pixels[pos], storedPixel(f.kind, n, pos)) << "row " << pos / f.width << " column "
                                                                  << pos % f.width;
    }
}

using Requests = std::vector<std::vector<uint16_t>>;

// How an icon is cut into requests, and that every pixel lands where it
// belongs, for whole and for short answers.
TEST(FindDownloadIcon, Geometry)
{
    // requests lists the exact data requests expected, in order.
    struct Case {
        const char* name;
        FakeIcon icon;
        Requests requests;  // (option1, option2, option3) of the data requests
    };
    // Whole rows are grouped while they fit. Ten rows of 128 bytes (1280) go in one request, but
    // 13 rows of 100 (1300) do not, so 100-wide monochrome takes 12 rows, then 1. A row that is
    // too long alone is asked with option3 0. With 100-pixel answers on 32-wide rows, the first
    // answer stops after 3 rows and 4 pixels, so the next request is (5, 4, 0), the 28 pixels left
    // of row 4.
    const Case cases[] = {
        {"16 x 16 monochrome in one request", {16, 16, 2}, {{1, 1, 257}}},
        {"32 wide: 10 rows per answer", {32, 25, 0}, {{1, 1, 321}, {1, 11, 321}, {1, 21, 161}}},
        {"100 wide monochrome: 12 rows", {100, 13, 2}, {{1, 1, 1201}, {1, 13, 101}}},
        {"rows of 1600 bytes: one per request", {400, 2, 1}, {{1, 1, 0}, {1, 2, 0}}},
        {"rows of 800 bytes: one per request", {200, 2, 0}, {{1, 1, 0}, {1, 2, 0}}},
        {"rows of 500 bytes: two per request", {125, 3, 0}, {{1, 1, 251}, {1, 3, 126}}},
        // Short answers: the next request starts right after the last pixel
        // received, at the row and column that pixel ended in.
        {"multi-row answers cut to 100 pixels",
         {32, 12, 0, 100},
         {{1, 1, 321}, {5, 4, 0}, {1, 5, 257}, {5, 8, 0}, {1, 9, 129}, {5, 12, 0}}},
        {"row answers cut to 150 pixels", {400, 2, 0, 150}, {{1, 1, 0}, {151, 1, 0}, {301, 1, 0}, {1, 2, 0},
                                                             {151, 2, 0}, {301, 2, 0}}},
        {"multi-row answer ending on a row boundary", {32, 12, 0, 64}, {{1, 1, 321}, {1, 3, 321}, {1, 5, 257},
                                                                       {1, 7, 193}, {1, 9, 129}, {1, 11, 65}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Icon number 3 in set 0, offered by a peer that serves only that set.
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, iconTarget(0, {{3, c.icon}}));
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        Icon icon;
        ASSERT_TRUE(f.find.downloadIcon(LOCAL_TARGET, 3, icon));
        expectIcon(icon, c.icon, 3);
        EXPECT_EQ(dataRequests(peer, ICON_REQ), c.requests);
        // Every request, header and data alike, carries number 3.
        for (const Msg& m : peer.of(ICON_REQ)) EXPECT_EQ(m.o[0], 3);
    }
}

TEST(FindDownloadIcon, SelectorChoosesTheMessagePair)
{
    // Set 2 holds icon 5, which is 4 wide, 2 high and of kind 0.
    ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, iconTarget(2, {{5, {4, 2, 0}}}));
    ASSERT_TRUE(peer.ok());
    OpenFind f;
    ASSERT_TRUE(f.opened);
    Icon icon;
    // The upper 16 bits choose set 2 and the lower 16 bits choose number 5.
    ASSERT_TRUE(f.find.downloadIcon(LOCAL_TARGET, 0x20005, icon));
    expectIcon(icon, {4, 2, 0}, 5);
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        // Every request of set 2 is expected with id 0x44 and number 5.
        EXPECT_EQ(r.msg.id, 0x44);
        EXPECT_EQ(r.msg.o[0], 5);
    }

    // Above set 2: refused before anything is sent, the icon untouched.
    Icon kept;
    kept.width = 3;
    kept.pixels.resize(3);
    kept.monochrome = true;
    // Set 3 is refused before anything is sent, and the icon keeps its width, pixels and flag.
    EXPECT_FALSE(f.find.downloadIcon(LOCAL_TARGET, 0x30000, kept));
    EXPECT_EQ(kept.width, 3);
    EXPECT_EQ(kept.pixels.size(), 3u);
    EXPECT_TRUE(kept.monochrome);
    // The peer's count of requests is unchanged.
    EXPECT_EQ(peer.requests().size(), requests.size());
}

// Headers that give no icon: true with the icon cleared.
TEST(FindDownloadIcon, NoIcon)
{
    // Silence, a zero width, a zero height and kind 3 all mean no icon.
    struct Case {
        const char* name;
        bool answers;
        uint16_t width, height, kind;
    };
    const Case cases[] = {
        {"silent", false, 0, 0, 0},
        {"width 0", true, 0, 5, 0},
        {"height 0", true, 5, 0, 0},
        {"kind 3", true, 4, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            // Only header requests are answered, so a data request would show up in dataRequests.
            if (!c.answers || r.o[1] != 0 || r.o[2] != 0) return none();
            return one(answer(ICON_ANS, r.o[0], c.width, c.height, c.kind));
        });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        Icon icon;
        icon.width = 2;
        icon.pixels.resize(4);
        icon.monochrome = true;
        // true even though there is no icon, with every field of the icon reset.
        EXPECT_TRUE(f.find.downloadIcon(LOCAL_TARGET, 1, icon));
        EXPECT_EQ(icon.width, 0);
        EXPECT_TRUE(icon.pixels.empty());
        EXPECT_FALSE(icon.monochrome);
        EXPECT_TRUE(dataRequests(peer, ICON_REQ).empty());
    }
}

// A data answer that breaks off or does not fit fails the download and
// leaves the icon empty; nothing is written outside it.
TEST(FindDownloadIcon, BadDataAnswers)
{
    struct Case {
        const char* name;
        uint16_t width, height, kind;
        std::function<std::vector<Bytes>(const Msg&)> data;
    };
    // Makes a data answer of n bytes of 0x33 that echoes the request options.
    auto bytes = [](size_t n) {
        return [n](const Msg& r) { return one(answer(ICON_ANS, r.o[0], r.o[1], r.o[2], r.o[3], Bytes(n, 0x33))); };
    };
    // 6 bytes is not a whole number of four-byte pixels. 4 * 17 bytes are 17 pixels for a 16-pixel
    // icon. 257 bytes are one too many for 256 monochrome pixels. The last two cases are a
    // STATUS_NONE answer, and a datagram cut to 24 bytes below its length word.
    const Case cases[] = {
        {"6 bytes for kind 0", 4, 4, 0, bytes(6)},
        {"silent", 4, 4, 0, [](const Msg&) { return none(); }},
        {"empty payload", 4, 4, 0, bytes(0)},
        {"more pixels than the icon holds", 4, 4, 0, bytes(4 * 17)},
        {"monochrome: one byte too many", 16, 16, 2, bytes(257)},
        {"refused", 4, 4, 0,
         [](const Msg& r) {
             Msg m = answer(ICON_ANS, r.o[0], r.o[1], r.o[2], r.o[3], Bytes(64, 1));
             m.status = STATUS_NONE;
             return one(m);
         }},
        {"length word beyond the packet", 4, 4, 0,
         [](const Msg& r) {
             Bytes b = encode(answer(ICON_ANS, r.o[0], r.o[1], r.o[2], r.o[3], Bytes(64, 1)));
             b.resize(24);
             return std::vector<Bytes>{b};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [&](const Msg& r, uint16_t) {
            // Every header gets the same valid geometry, and only the data answers differ.
            if (r.o[1] == 0 && r.o[2] == 0) return one(answer(ICON_ANS, r.o[0], c.width, c.height, c.kind));
            return c.data(r);
        });
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        Icon icon;
        // Each case fails and leaves width, pixels and monochrome at their defaults.
        EXPECT_FALSE(f.find.downloadIcon(LOCAL_TARGET, 1, icon));
        EXPECT_EQ(icon.width, 0);
        EXPECT_TRUE(icon.pixels.empty());
        EXPECT_FALSE(icon.monochrome);
    }
}

// ============================================================ long lists

// A target that sends lists longer than any target has: the query fails,
// says which bound was passed, keeps nothing of the list, and stops asking
// soon after the bound (what the tool holds stays bounded however long the
// target would go on).
TEST(FindLongLists, RefusedAtTheirBounds)
{
    using L = Find::LongList;
    // Which query the case runs, so that one loop covers all three lists.
    enum class Query { Parts, Alternates, Icon };
    struct Case {
        const char* name;
        Query query;
        ScriptedPeer::Script script;
        L list;
        uint64_t bound;
        uint64_t announced;   // 0: at least the bound
        size_t maxRequests;   // of the query's own request
    };
    // 1,024 parts of 1,100 bytes pass the text bound before the last part.
    const Bytes longPart(1100, 'k');
    // An information item of `count` parts, each `part` bytes long.
    auto information = [](uint16_t count, Bytes part) -> ScriptedPeer::Script {
        // Every part answers, with the same payload, and announces count in option2.
        return [=](const Msg& r, uint16_t) {
            if (r.id != INFORMATION_REQ) return none();
            return one(answer(INFORMATION_ANS, r.o[0], r.o[1], count, 0, part));
        };
    };
    // `count` alternates, each with two texts of `each` bytes.
    auto alternates = [](uint16_t count, size_t each) -> ScriptedPeer::Script {
        // The count request gets count, and every number gets a value of 1 and two equal texts of
        // `each` bytes.
        return [=](const Msg& r, uint16_t) {
            if (r.id != ALTERNATE_REQ) return none();
            if (r.o[0] == 0) return one(answer(ALTERNATE_ANS, count));
            const std::string t(each, 'a');
            return one(answer(ALTERNATE_ANS, r.o[0], 1, 0, 0, textList({t, t})));
        };
    };
    // When the announced count is already above the bound, the query stops after one request. When
    // only the text grows, it stops soon after the text bound is passed: at most bound / 1100 + 2
    // parts, or bound / 2000 + 2 alternates, each of which holds 2000 bytes. An icon whose header
    // gives too many pixels is stopped after the header. Answers of one pixel each hit the answer
    // bound after at most ICON_ANSWERS_MAX + 1 requests.
    const Case cases[] = {
        {"information: one part too many", Query::Parts, information(Find::INFORMATION_PARTS_MAX + 1, text("p")),
         L::InformationParts, Find::INFORMATION_PARTS_MAX, Find::INFORMATION_PARTS_MAX + 1, 1},
        {"information: every part announced", Query::Parts, information(0xFFFF, text("p")), L::InformationParts,
         Find::INFORMATION_PARTS_MAX, 0xFFFF, 1},
        {"information: long parts", Query::Parts, information(Find::INFORMATION_PARTS_MAX, longPart),
         L::InformationText, Find::INFORMATION_TEXT_MAX, 0, Find::INFORMATION_TEXT_MAX / 1100 + 2},
        {"alternates: one too many", Query::Alternates, alternates(Find::ALTERNATES_MAX + 1, 1), L::Alternates,
         Find::ALTERNATES_MAX, Find::ALTERNATES_MAX + 1, 1},
        {"alternates: every number announced", Query::Alternates, alternates(0xFFFF, 1), L::Alternates,
         Find::ALTERNATES_MAX, 0xFFFF, 1},
        {"alternates: texts of a kilobyte", Query::Alternates, alternates(Find::ALTERNATES_MAX, 1000),
         L::AlternatesText, Find::ALTERNATES_TEXT_MAX, 0, Find::ALTERNATES_TEXT_MAX / 2000 + 2},
        {"icon: more pixels than any icon has", Query::Icon, iconTarget(0, {{1, FakeIcon{0xFFFF, 0xFFFF, 0}}}),
         L::IconPixels, Find::ICON_MAX_PIXELS, 0xFFFFu * 0xFFFFu, 1},
        {"icon: one pixel over the bound", Query::Icon, iconTarget(0, {{1, FakeIcon{2048, 2049, 2}}}), L::IconPixels,
         Find::ICON_MAX_PIXELS, 2048u * 2049u, 1},
        {"icon: a pixel per answer", Query::Icon, iconTarget(0, {{1, FakeIcon{512, 512, 2, 1}}}), L::IconAnswers,
         Find::ICON_ANSWERS_MAX, 0, Find::ICON_ANSWERS_MAX + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, c.script);
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        bool result = true;
        size_t kept = 0;
        uint16_t request = 0;
        switch (c.query) {
        case Query::Parts: {
            std::vector<std::string> parts = {"stale"};
            result = f.find.Infomation(LOCAL_TARGET, 3, parts);
            kept = parts.size();
            request = INFORMATION_REQ;
            break;
        }
        case Query::Alternates: {
            std::vector<Find::AlternateInfo> list(3);
            result = f.find.Alternate(LOCAL_TARGET, list);
            kept = list.size();
            request = ALTERNATE_REQ;
            break;
        }
        case Query::Icon: {
            Icon icon;
            // A preset size and width, so that kept shows both are cleared.
            icon.pixels.resize(4);
            icon.width = 2;
            result = f.find.downloadIcon(LOCAL_TARGET, 1, icon);
            // Pixels and width are summed, so kept is 0 only when both are cleared.
            kept = icon.pixels.size() + icon.width;
            request = ICON_REQ;
            break;
        }
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(kept, 0u);
        // The report names which bound was passed, the bound itself, and the count announced or
        // reached.
        const Find::TooLong& t = f.find.listTooLong();
        EXPECT_EQ(t.list, c.list);
        EXPECT_EQ(t.bound, c.bound);
        // announced 0 in a case means the count grows while receiving, so it is only required to
        // be above the bound.
        if (c.announced != 0)
            EXPECT_EQ(t.announced, c.announced);
        else
            EXPECT_GT(t.announced, c.bound);
        // The requests of the query's own kind fall between maxRequests - 2 and maxRequests, and
        // at least 1 is always sent.
        const size_t asked = peer.of(request).size();
        EXPECT_LE(asked, c.maxRequests);
        EXPECT_GE(asked, c.maxRequests > 1 ? c.maxRequests - 2 : 1);
    }
}

// A list within its bounds leaves no mark, even after one that passed them.
TEST(FindLongLists, AListWithinItsBoundsClearsTheMark)
{
    // Item 1 announces 0xFFFF parts, and every other item 2.
    ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [](const Msg& r, uint16_t) {
        if (r.id != INFORMATION_REQ) return none();
        const uint16_t count = r.o[0] == 1 ? 0xFFFF : 2;
        return one(answer(INFORMATION_ANS, r.o[0], r.o[1], count, 0, text("p")));
    });
    ASSERT_TRUE(peer.ok());
    OpenFind f;
    ASSERT_TRUE(f.opened);
    std::vector<std::string> parts;
    // The first query passes the parts bound and leaves the mark set.
    EXPECT_FALSE(f.find.Infomation(LOCAL_TARGET, 1, parts));
    EXPECT_EQ(f.find.listTooLong().list, Find::LongList::InformationParts);
    EXPECT_TRUE(f.find.Infomation(LOCAL_TARGET, 2, parts));
    EXPECT_EQ(parts.size(), 2u);
    // A query within its bounds resets the mark to None.
    EXPECT_EQ(f.find.listTooLong().list, Find::LongList::None);
}

// The wanted-width form: the numbers tried, in order, and the icon kept.
TEST(FindDownloadIcon, PreferenceAndRefinement)
{
    struct Case {
        const char* name;
        uint16_t n;
        std::map<uint16_t, uint16_t> widths;  // icons offered: number -> width
        uint16_t wanted;
        std::vector<uint16_t> tried;          // header requests, in order
        uint16_t got;                         // 0xFFFF: no icon
    };
    // tried lists every header request exactly, repeats included, and got is the icon number that
    // must end up stored. Up to number 8, a missing first choice, or an even one narrower than
    // wanted, leads on to other numbers. Number 2 at width 16 wanted 32 moves on to 1. Number 2 at
    // width 64 is kept. Above 8, only the number itself is asked.
    const Case cases[] = {
        {"first choice fits", 2, {{1, 32}, {2, 16}}, 16, {2}, 2},
        {"even choice a bit small: the odd row", 2, {{1, 32}, {2, 16}}, 32, {2, 1}, 1},
        {"even choice far too wide: kept", 2, {{1, 32}, {2, 64}}, 32, {2}, 2},
        {"odd number: no refinement", 1, {{2, 16}}, 32, {1, 2}, 2},
        {"refinement comes back to the same number", 2, {{4, 16}}, 32, {2, 1, 4, 1, 2, 3, 4}, 4},
        {"row 8 refines through row 7", 8, {{5, 10}, {8, 20}}, 16, {8, 7, 5}, 5},
        {"odd choice of an even number: kept", 6, {{5, 10}}, 32, {6, 5}, 5},
        {"number 0 is tried four times", 0, {}, 32, {0, 0, 0, 0}, 0xFFFF},
        {"nothing offered", 3, {}, 32, {3, 1, 4, 2}, 0xFFFF},
        {"above 8: only the number itself", 9, {{9, 16}, {10, 32}}, 32, {9}, 9},
        {"above 8 and missing: no icon", 12, {{9, 16}}, 32, {12}, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<uint16_t, FakeIcon> icons;
        // Each offered icon is 2 rows of kind 2, so the width alone tells the icons apart.
        for (const auto& [number, width] : c.widths) icons[number] = FakeIcon{width, 2, 2};
        ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, iconTarget(1, icons));
        ASSERT_TRUE(peer.ok());
        OpenFind f;
        ASSERT_TRUE(f.opened);
        Icon icon;
        // 0x10000 plus n selects set 1, number n, and wanted is the width sought.
        ASSERT_TRUE(f.find.downloadIcon(LOCAL_TARGET, 0x10000 + c.n, icon, c.wanted));
        std::vector<uint16_t> tried;
        // Header requests only, in the order they were sent.
        for (const Msg& m : peer.of(iconRequest(1)))
            if (m.o[1] == 0 && m.o[2] == 0) tried.push_back(m.o[0]);
        EXPECT_EQ(tried, c.tried);
        if (c.got == 0xFFFF) {
            EXPECT_EQ(icon.width, 0);
            EXPECT_TRUE(icon.pixels.empty());
        } else {
            expectIcon(icon, icons[c.got], c.got);
        }
    }
}

// A download that breaks off ends the choice with false.
TEST(FindDownloadIcon, PreferenceStopsOnFailure)
{
    // Number 1 offers a 4 by 4 header but never sends data. Every other number answers a header
    // with width 0.
    ScriptedPeer peer(LOCAL_TARGET, {DISCOVERY_PORT}, [](const Msg& r, uint16_t) {
        if (r.o[1] == 0 && r.o[2] == 0) {
            if (r.o[0] == 1) return one(answer(ICON_ANS, 1, 4, 4, 0));  // data never comes
            return one(answer(ICON_ANS, r.o[0]));
        }
        return none();
    });
    ASSERT_TRUE(peer.ok());
    OpenFind f;
    ASSERT_TRUE(f.opened);
    Icon icon;
    // Number 2 is missing, so number 1 is tried. Its download fails, and the whole call returns
    // false with the icon empty.
    EXPECT_FALSE(f.find.downloadIcon(LOCAL_TARGET, 2, icon, 16));
    EXPECT_EQ(icon.width, 0);
    std::vector<uint16_t> tried;
    for (const Msg& m : peer.of(ICON_REQ))
        if (m.o[1] == 0 && m.o[2] == 0) tried.push_back(m.o[0]);
    // No number after 1 is asked once that download has failed.
    EXPECT_EQ(tried, (std::vector<uint16_t>{2, 1}));
}

}  // namespace
