#include "stream/Connection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/UDPV6.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/LabLinks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingTransport.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// ------------------------------------------------------------------ helpers

ZEFRA::IPAddress ip(const std::string& text, uint32_t index = 0, uint16_t port = 0)
{
    // inet_pton returns 1 only for well-formed text, and any other result fails the expectation
    // with the text attached, so a typo in a case table shows up by name.
    ZEFRA::IPAddress a;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.address), 1) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

// Same as the text form, but for addresses the lab hands out as raw bytes, such as a node's
// link-local address.
ZEFRA::IPAddress ip(const std::array<uint8_t, 16>& bytes, uint32_t index, uint16_t port)
{
    ZEFRA::IPAddress a;
    std::memcpy(a.address, bytes.data(), 16);
    a.if_index = index;
    a.setPort(port);
    return a;
}

// A header-only control message as it travels.
Bytes wireMessage(uint16_t id, uint16_t status, uint16_t option0, uint16_t magic = MESSAGE_MAGIC)
{
    // The length word is just the header size, so the message has no payload. Only option0 is
    // written, and the other option bytes stay zero. Passing another magic builds a packet that
    // must fail validation; Kind::Invalid uses MESSAGE_MAGIC + 1.
    Bytes b(MESSAGE_HEADER_SIZE, 0);
    store16(&b[HEADER_MAGIC], magic);
    store16(&b[HEADER_LENGTH], MESSAGE_HEADER_SIZE);
    store16(&b[HEADER_MESSAGE], id);
    store16(&b[HEADER_STATUS], status);
    store16(&b[HEADER_OPTION0], option0);
    return b;
}

// Copies exactly the bytes from data + offset for len. A buffer with no length gives an empty
// vector, so comparing it with an unsent or emptied buffer never reads past the data.
Bytes wireOf(const ConnectionBuffer& m)
{
    const ZEFRA::EthernetBuffer& p = m.packet();
    if (p.len <= 0) return {};
    return Bytes(p.data + p.offset, p.data + p.offset + p.len);
}

// The result is fractional milliseconds, so a bound such as 59 can check two 30 ms windows and
// allow 1 ms of rounding.
double msSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// ----------------------------------------------------------- log capture

using testsupport::LogCapture;

using testsupport::DEBUG_PRIORITY;
using testsupport::ERROR_PRIORITY;

// ------------------------------------------------------- a scripted transport

// A transport without a network (tests/support/RecordingTransport.h) that
// keeps every datagram sent. Once the script is used up it can flood:
// packets without pause, from floodFrom in turn, until floodEnd (a safety
// stop, so a broken loop fails instead of hanging).
class ScriptedTransport : public testsupport::RecordingTransport {
public:
    using Incoming = testsupport::Incoming;
    using Sent = testsupport::Datagram;

    // Every datagram handed to onSend, in the order it was handed over. Tests count these to see
    // how many times a request went out.
    std::vector<Sent> sent;
    // Sources for the flood, used in turn. An empty list means there is no flood at all.
    std::vector<ZEFRA::IPAddress> floodFrom;
    Bytes floodBytes;
    // The flood stops here even if the code under test keeps reading. Tests put it 30 s ahead and
    // require the exchange to finish within 10 s, so the exchange has to end by itself.
    SteadyClock::time_point floodEnd;
    size_t floodNext = 0;

protected:
    bool onSend(const Sent& s, bool) override
    {
        sent.push_back(s);
        return true;
    }
    Incoming nextIncoming() override
    {
        // The flood starts only when the scripted queue is empty, at least one source is set and
        // floodEnd is still ahead. floodNext walks the sources round-robin: with three sources,
        // reads 0, 1, 2, 3 come from sources 0, 1, 2, 0.
        if (incoming.empty() && !floodFrom.empty() && SteadyClock::now() < floodEnd) {
            Incoming next;
            next.bytes = floodBytes;
            next.from = floodFrom[floodNext++ % floodFrom.size()];
            return next;
        }
        // With no flood due, the next scripted event or packet comes from the base class queue.
        return RecordingTransport::nextIncoming();
    }
};

// A MAC is set only when macLast is nonzero, so info(65536) gives the loopback-like entry with an
// empty MAC that EntriesAndTheLoopbackIndex expects.
ZEFRA::EthernetInterfaseInfo info(int32_t mtu, uint8_t macLast = 0)
{
    ZEFRA::EthernetInterfaseInfo i;
    i.mtu = mtu;
    const uint8_t mac[6] = {0x02, 0x5a, 0, 0, 0, macLast};
    if (macLast != 0) i.mac.set(mac);
    return i;
}

// A connection whose remembered interface list a test can preset and see,
// as a derived class does.
class PresetConnection : public Connection {
public:
    using Connection::Connection;
    // Replaces the remembered list directly, so a test can tell a cached answer (index 9 here)
    // from a fresh one taken from the socket.
    void preset(std::list<IfEntry> list) { ifList_ = std::move(list); }
    // Sets the loopback choice the remembered list counts as made for. getIfList compares its own
    // loopback argument with this choice.
    void presetLoopback(bool loopback) { ifListLoopback_ = loopback; }
    size_t remembered() const { return ifList_.size(); }
};

// ------------------------------------------------------- the lab's peers

struct Arrival {
    // The datagram payload exactly as received; it is truncated at the 9000-byte buffer of
    // receiveArrival.
    Bytes bytes;
    sockaddr_in6 from{};
    // The destination address taken from IPV6_PKTINFO. The multicast tests use it to tell ff02::1
    // from a unicast target.
    in6_addr to{};
    uint32_t ifindex = 0;  // interface it arrived on
    // Nanoseconds since the epoch, taken from SCM_TIMESTAMPNS. Gaps between arrivals are measured
    // with it, not with the receiving thread's own clock.
    int64_t stampNs = 0;   // kernel receive time
};

// A UDP socket bound to address%scope,port with arrival information on.
int peerSocket(const in6_addr& address, uint32_t scope, uint16_t port)
{
    // Returns -1 on any failure, so callers only need to check for a negative value;
    // ScriptedPeer::ok does this.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    // The return values of both options are not checked. Without IPV6_RECVPKTINFO, Arrival::to and
    // ifindex stay zero; without SO_TIMESTAMPNS, stampNs stays 0.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = address;
    // The scope id picks the interface for a link-local address. For in6addr_any or ::1 the tests
    // pass 0.
    sa.sin6_scope_id = scope;
    sa.sin6_port = htons(port);
    // If the bind fails, the socket is closed before returning, so a failed peer leaves no
    // descriptor open. Port 0 lets the kernel choose, and boundPort reads the choice back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the port the kernel chose after binding to port 0. It returns 0 when getsockname fails.
uint16_t boundPort(int fd)
{
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin6_port);
}

// Waits up to timeoutMs for one datagram and fills `a` with it and its control data. It returns
// false on a timeout, a poll error or a failed recvmsg, so callers can loop on it.
bool receiveArrival(int fd, Arrival& a, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error. Both give false, so ScriptedPeer::loop simply
    // checks stop_ again.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t data[9000];
    iovec iov{data, sizeof(data)};
    // The control buffer is aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA may read from
    // it. 256 bytes is enough for one pktinfo and one timespec.
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_name = &a.from;
    m.msg_namelen = sizeof(a.from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return false;
    a.bytes.assign(data, data + n);
    // The control messages are walked one by one, because the kernel may deliver them in any
    // order. Only the two asked for in peerSocket are kept.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi{};
            // The data is copied with memcpy rather than cast, since CMSG_DATA need not be aligned
            // for in6_pktinfo.
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            a.to = pi.ipi6_addr;
            a.ifindex = pi.ipi6_ifindex;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            // The seconds and nanoseconds are put together as a single int64 count, so a
            // difference of two stamps is plain nanoseconds; for example, 20 * 1000000 means 20
            // ms.
            a.stampNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
    }
    return true;
}

// What a scripted peer sends back for one request.
enum class Kind {
    Answer,   // answerId with STATUS_OK
    Refuse,   // answerId without STATUS_OK
    Echo,     // the request's own MessageID with STATUS_OK
    OtherId,  // a third MessageID with STATUS_OK
    Invalid,  // an answer with a wrong magic
    Empty,    // a datagram without bytes
};
enum class From { Main, OtherPort, OtherAddress };
struct Reply {
    Kind kind;
    From from = From::Main;
    // 0xA1 marks the answer a test expects to count. Cases that send other values, such as 0xB2 or
    // 0xB3, from the wrong socket can check that those were ignored.
    uint16_t option0 = 0xA1;
};
// The replies to the first, second, ... request; silence after the last.
using Script = std::vector<std::vector<Reply>>;

// A peer inside one lab node: a main socket that takes the requests and
// answers from where the script says. Runs on its own thread between start
// and stop.
class ScriptedPeer {
public:
    // Main socket on address%scope,port. The other sockets, when wanted: one
    // on the same address with another port, one on otherAddress with the
    // main socket's port.
    ScriptedPeer(const lab::Lab& net, size_t node, const in6_addr& address, uint32_t scope, uint16_t port,
                 MessageID answerId, Script script, const in6_addr* otherAddress = nullptr)
        : net_(net), node_(node), answerId_(answerId), script_(std::move(script))
    {
        // The sockets are made inside the node's network namespace through net.run, so they bind
        // to that node's addresses. If the main socket fails, the others are not tried and ok()
        // reports false.
        net.run(node, [&] {
            main_ = peerSocket(address, scope, port);
            if (main_ < 0) return;
            // The real port is read back after binding to 0, so the other-address socket can share
            // the main socket's port. Only its address then differs.
            port_ = boundPort(main_);
            // Port 0 gives this socket a different port from the main socket on the same address.
            otherPort_ = peerSocket(address, scope, 0);
            if (otherAddress != nullptr) otherAddress_ = peerSocket(*otherAddress, scope, port_);
        });
    }
    // stop() joins the thread before the descriptors close, so loop never polls a closed or reused
    // descriptor.
    ~ScriptedPeer()
    {
        stop();
        for (int fd : {main_, otherPort_, otherAddress_})
            if (fd >= 0) ::close(fd);
    }
    // Copying is deleted because the copy would close the same descriptors a second time and join
    // the same thread.
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Pass true when the case needs the other-address socket. Without it, only the main and
    // other-port sockets have to exist.
    bool ok(bool withOtherAddress = false) const
    {
        return main_ >= 0 && otherPort_ >= 0 && (!withOtherAddress || otherAddress_ >= 0);
    }
    uint16_t port() const { return port_; }

    void start()
    {
        // The thread runs in the node's namespace as well. loop reads only fields that were set
        // before start, apart from stop_ and arrivals_.
        thread_ = std::make_unique<lab::Thread>(net_[node_].ns, [this] { loop(); });
    }
    // Ends the thread; the requests it took, in arrival order.
    std::vector<Arrival> stop()
    {
        // stop_ is atomic, and loop checks it after every poll of at most 10 ms, so the join waits
        // for about one poll.
        stop_ = true;
        if (thread_) thread_->join();
        // arrivals_ is read only after the join, so the loop thread no longer touches it.
        return arrivals_;
    }

private:
    void loop()
    {
        while (!stop_) {
            Arrival a;
            // The short poll lets the loop notice stop_ promptly instead of blocking on a silent
            // socket.
            if (!receiveArrival(main_, a, 10)) continue;
            // A datagram too short to hold the message word is given id 0. Kind::Echo then echoes
            // 0.
            const uint16_t requestId = a.bytes.size() >= 6 ? load16(&a.bytes[HEADER_MESSAGE]) : 0;
            // The number of requests taken so far picks the script entry: the first request gets
            // script_[0], the second script_[1], and so on.
            const size_t step = arrivals_.size();
            arrivals_.push_back(a);
            // A request beyond the script is recorded but gets no reply. This is how the silent
            // cases make sendAck use up its sends.
            if (step >= script_.size()) continue;
            for (const Reply& r : script_[step]) reply(r, requestId, a.from);
        }
    }

    // Builds the bytes for one reply kind and sends them from the socket r.from names to the
    // requester's address.
    void reply(const Reply& r, uint16_t requestId, const sockaddr_in6& to)
    {
        Bytes b;
        switch (r.kind) {
        case Kind::Answer: b = wireMessage(answerId_, STATUS_OK, r.option0); break;
        case Kind::Refuse: b = wireMessage(answerId_, STATUS_NONE, r.option0); break;
        case Kind::Echo: b = wireMessage(requestId, STATUS_OK, r.option0); break;
        // answerId_ + 2 gives an id that is neither the expected answer nor the request, for the
        // case where another MessageID must be skipped.
        case Kind::OtherId: b = wireMessage(static_cast<uint16_t>(answerId_ + 2), STATUS_OK, r.option0); break;
        case Kind::Invalid: b = wireMessage(answerId_, STATUS_OK, r.option0, MESSAGE_MAGIC + 1); break;
        // Leaving b empty makes sendto send a zero-length datagram. sendAck and sendMulti must not
        // treat it as a timeout.
        case Kind::Empty: break;
        }
        const int fd = r.from == From::Main ? main_ : r.from == From::OtherPort ? otherPort_ : otherAddress_;
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // A reference to the lab, which must outlive the peer. Every test keeps the lab in an
    // enclosing scope.
    const lab::Lab& net_;
    size_t node_;
    MessageID answerId_;
    Script script_;
    int main_ = -1;
    int otherPort_ = -1;
    int otherAddress_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Arrival> arrivals_;
    // The thread is created only in start(), so stop() works even when start was never called.
    std::unique_ptr<lab::Thread> thread_;
};

// The parse result is not checked. The function is used only with fixed literals and with
// lab-supplied address text.
in6_addr addr6(const std::string& text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text.c_str(), &a);
    return a;
}

// ===================================================================== sendAck

// Against a scripted peer on the other end of a link: how many times the
// request goes out, and what the exchange ends with.
TEST(ConnectionSendAck, AnswerRulesAgainstAScriptedPeer)
{
    // Each window of sendAck is 250 ms, and TIMEOUT_MS is the same value in milliseconds for the
    // elapsed-time check.
    constexpr ZEFRA::Clock TIMEOUT = 250 * ZEFRA::CLOCK_MILLISECOND;
    constexpr double TIMEOUT_MS = 250;
    enum class Logged { Nothing, Receipt, ErrPacket };
    struct Case {
        const char* name;
        Script script;
        // An answer that counts is told apart from an ignored one by its option0 of 0xA1.
        bool answered;     // true with an answer (option0 0xA1, from the main socket)
        // The silent peer sees 3 requests, which is the most sends one sendAck makes. Every case
        // that is answered in its first window sees exactly 1.
        size_t sends;      // requests the peer saw
        // The debug line checked is either the receipt of a packet that ends the exchange without
        // it counting (answer, refusal or echo from the peer) or the line for an invalid packet.
        Logged log;        // the level-7 line the exchange writes once
    };
    const Case cases[] = {
        {"silent peer", {}, false, 3, Logged::Nothing},
        {"answer", {{{Kind::Answer}}}, true, 1, Logged::Receipt},
        {"refusal", {{{Kind::Refuse}}}, false, 1, Logged::Receipt},
        {"echo of the request", {{{Kind::Echo}}}, false, 1, Logged::Receipt},
        {"answer from another port ignored, then the peer's",
         {{{Kind::Answer, From::OtherPort, 0xB2}, {Kind::Answer}}}, true, 1, Logged::Nothing},
        {"answers only from another port",
         {{{Kind::Answer, From::OtherPort}}, {{Kind::Answer, From::OtherPort}}, {{Kind::Answer, From::OtherPort}}},
         false, 3, Logged::Nothing},
        {"refusal and echo from another port ignored",
         {{{Kind::Refuse, From::OtherPort}, {Kind::Echo, From::OtherPort}, {Kind::Answer}}},
         true, 1, Logged::Nothing},
        {"answer from another address ignored", {{{Kind::Answer, From::OtherAddress, 0xB3}, {Kind::Answer}}},
         true, 1, Logged::Nothing},
        {"invalid packet uses up no send", {{{Kind::Invalid}, {Kind::Answer}}}, true, 1, Logged::ErrPacket},
        {"other MessageID skipped", {{{Kind::OtherId}, {Kind::Answer}}}, true, 1, Logged::Nothing},
        {"empty datagram is not a time-out", {{{Kind::Empty}, {Kind::Answer}}}, true, 1, Logged::Nothing},
        {"first send unanswered, second answered", {{}, {{Kind::Answer}}}, true, 2, Logged::Nothing},
    };

    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    // Adds fe80::99 to node 1 for the other-address socket. nodad makes the address usable at once
    // instead of after duplicate address detection.
    ASSERT_EQ(net.ip(1, {"address", "add", "fe80::99/64", "dev", net[1].ifname, "nodad"}), 0);
    const in6_addr peerAddress = addr6(net[1].link_local);
    const in6_addr otherAddress = addr6("fe80::99");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Port 0 gives each case a free port. The peer answers with STATUS_ANS, the answer id that
        // sendAck expects.
        ScriptedPeer peer(net, 1, peerAddress, net[1].ifindex, 0, STATUS_ANS, c.script, &otherAddress);
        ASSERT_TRUE(peer.ok(true));
        peer.start();
        // The target is scoped with the host's interface index, because the scope is read on the
        // sending node's side.
        const ZEFRA::IPAddress target = ip(net[1].link_local_bytes, net[0].ifindex, peer.port());

        bool result = false;
        bool empty = false;
        uint16_t option0 = 0;
        MessageID id = FIND_REQ;
        double elapsed = 0;
        net.run(0, [&] {
            Connection conn;
            ZEFRA::IPAddress local;
            ASSERT_TRUE(conn.open(local));
            ConnectionBuffer request(conn.getSocket());
            // The request carries 1 in option3 only, so its header differs from an all-zero
            // message.
            request.set(STATUS_REQ, STATUS_NONE, 0, 0, 0, 1);
            request.update();
            request.setTo(target);
            ConnectionBuffer answer(conn.getSocket());
            const auto start = SteadyClock::now();
            result = conn.sendAck(request, target, STATUS_ANS, answer, TIMEOUT);
            elapsed = msSince(start);
            empty = answer.empty();
            option0 = answer.getOption0();
            id = answer.getMessage();
        });
        // The peer is stopped only after net.run has returned, so every request sendAck sent has
        // had its chance to be recorded.
        const std::vector<Arrival> requests = peer.stop();

        // sendAck returns true in every scripted case: silence, refusals and foreign packets only
        // leave the answer empty, and only socket failures give false.
        EXPECT_TRUE(result);
        EXPECT_EQ(requests.size(), c.sends);
        for (const Arrival& a : requests) {
            ASSERT_GE(a.bytes.size(), MESSAGE_HEADER_SIZE);
            EXPECT_EQ(load16(&a.bytes[HEADER_MESSAGE]), STATUS_REQ);
        }
        EXPECT_EQ(empty, !c.answered);
        if (c.answered) {
            EXPECT_EQ(id, STATUS_ANS);
            EXPECT_EQ(option0, 0xA1);
        }
        // A silent peer costs three full windows; with 250 ms each that is at least 749 ms,
        // allowing 1 ms of rounding.
        if (!c.answered && c.sends == 3) {
            // Three full windows went by.
            EXPECT_GE(elapsed, 3 * TIMEOUT_MS - 1);
        }
        // A generous ceiling that still catches an exchange that loops or waits without end.
        EXPECT_LT(elapsed, 20000);
        if (c.log != Logged::Nothing) {
            // Peer and source carry the host's interface index.
            const std::string receipt = "sendAck[" + std::to_string(net[0].ifindex) + "," +
                                        std::to_string(net[0].ifindex) + "]RCV:" + std::to_string(STATUS_REQ);
            const std::string expected = c.log == Logged::Receipt ? receipt : "sendAck RCV errpacket";
            EXPECT_EQ(LogCapture::lines(DEBUG_PRIORITY, expected).size(), 1u) << expected;
        }
    }
}

// Failures of the socket end the exchange with false; packets that do not
// answer never do.
TEST(ConnectionSendAck, SocketErrorsGiveFalse)
{
    using In = ScriptedTransport::Incoming;
    // The stranger differs from the peer only in its address, so a packet from it must never count
    // as an answer.
    const ZEFRA::IPAddress peer = ip("fe80::5", 2, DISCOVERY_PORT);
    const ZEFRA::IPAddress stranger = ip("fe80::6", 2, DISCOVERY_PORT);
    struct Case {
        const char* name;
        // Each entry is turned into one scripted incoming event. A packet is a valid FORMAT_ANS,
        // sent either from the peer or from the stranger.
        std::vector<std::pair<In::Kind, bool>> incoming;  // kind, from the peer (else a stranger)
        // The index of the send to fail, or -1 for none. In "resend fails", a NOTHING event ends
        // the first window and send 1 fails, so two sends were attempted.
        int failSend;
        bool result;
        // The failing send counts as attempted, so a first send that fails still records 1.
        size_t sends;  // attempted, the failing one included
    };
    const Case cases[] = {
        {"receive fails", {{In::ERROR, true}}, -1, false, 1},
        {"receive fails after a stranger's packet", {{In::PACKET, false}, {In::ERROR, true}}, -1, false, 1},
        {"receive fails after a time-out", {{In::NOTHING, true}, {In::ERROR, true}}, -1, false, 2},
        {"first send fails", {}, 0, false, 1},
        {"resend fails", {{In::NOTHING, true}}, 1, false, 2},
        {"answered", {{In::PACKET, true}}, -1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.failSend = c.failSend;
        for (const auto& [kind, fromPeer] : c.incoming) {
            if (kind == In::PACKET)
                t.packet(wireMessage(FORMAT_ANS, STATUS_OK, 7), fromPeer ? peer : stranger);
            else
                t.event(kind);
        }
        Connection conn(t);
        ConnectionBuffer request(t);
        request.set(FORMAT_REQ, STATUS_NONE);
        request.update();
        request.setTo(peer);
        ConnectionBuffer answer(t);
        // With 20 ms windows the failing cases end within a few windows at most.
        EXPECT_EQ(conn.sendAck(request, peer, FORMAT_ANS, answer, 20 * ZEFRA::CLOCK_MILLISECOND), c.result);
        EXPECT_EQ(t.sent.size(), c.sends);
        EXPECT_EQ(answer.empty(), !c.result);
        // When the very first send fails, the exchange must end before reading anything.
        if (c.failSend == 0) {
            EXPECT_EQ(t.receives, 0);
        }
    }
}

// Packets that keep coming without pause, none of them an answer, do not
// keep the exchange open: three windows, three sends, no answer.
TEST(ConnectionSendAck, EndlessForeignPacketsDoNotProlongTheExchange)
{
    const ZEFRA::IPAddress peer = ip("fe80::5", 2, DISCOVERY_PORT);
    ScriptedTransport t;
    // Right answers, but from other ports of the peer.
    t.floodFrom = {ip("fe80::5", 2, DISCOVERY_PORT + 1), ip("fe80::5", 3, DISCOVERY_PORT)};
    t.floodBytes = wireMessage(FORMAT_ANS, STATUS_OK, 7);
    // The flood outlasts the exchange by far. Finishing under 10 s shows sendAck ended on its own
    // windows, not on the flood's end.
    t.floodEnd = SteadyClock::now() + std::chrono::seconds(30);

    Connection conn(t);
    ConnectionBuffer request(t);
    request.set(FORMAT_REQ, STATUS_NONE);
    request.update();
    request.setTo(peer);
    ConnectionBuffer answer(t);
    const auto start = SteadyClock::now();
    EXPECT_TRUE(conn.sendAck(request, peer, FORMAT_ANS, answer, 20 * ZEFRA::CLOCK_MILLISECOND));
    const double elapsed = msSince(start);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(t.sent.size(), 3u);
    // Three windows of 20 ms give at least 60 ms, less 1 ms of rounding.
    EXPECT_GE(elapsed, 59);
    EXPECT_LT(elapsed, 10000);
}

// =================================================================== sendMulti

// Two links from the host to one peer: one request per interface, to the
// all-nodes group scoped to that interface, a listening window after each,
// and per answering address only its later answer.
TEST(ConnectionSendMulti, OneRequestPerInterfaceWithItsScope)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    uint32_t second0 = 0;
    uint32_t second1 = 0;
    // A second link from the host to the peer node. second0 is the host's interface index on it
    // and second1 is the peer's.
    ASSERT_TRUE(testsupport::addSecondLink(net, second0, second1));

    // Each request is answered twice; the second answer must win.
    ScriptedPeer peer(net, 1, in6addr_any, 0, DISCOVERY_PORT, FIND_ANS,
                      {{{Kind::Answer, From::Main, 1}, {Kind::Answer, From::Main, 2}},
                       {{Kind::Answer, From::Main, 1}, {Kind::Answer, From::Main, 2}}});
    ASSERT_TRUE(peer.ok());
    peer.start();

    LogCapture log;
    std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
    bool result = false;
    double elapsed = 0;
    uint16_t hostPort = 0;
    net.run(0, [&] {
        Connection conn;
        ZEFRA::IPAddress local;
        ASSERT_TRUE(conn.open(local));
        // open writes the bound port into local. The test then checks that both requests leave
        // from this one port.
        hostPort = local.getPort();
        ConnectionBuffer request(conn.getSocket());
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        // An empty target: sendMulti addresses each interface's request itself.
        request.setTo(ZEFRA::IPAddress());
        const auto start = SteadyClock::now();
        // false leaves the loopback out, so only the two lab links are asked.
        result = conn.sendMulti(request, FIND_ANS, answers, false);
        elapsed = msSince(start);
    });
    const std::vector<Arrival> requests = peer.stop();

    EXPECT_TRUE(result);
    // Two windows of 30 ms at least; a generous ceiling.
    EXPECT_GE(elapsed, 59);
    EXPECT_LT(elapsed, 10000);

    // In interface list (address) order: fe80::1:1 on the lab link, then fe80::2:1.
    ASSERT_EQ(requests.size(), 2u);
    // ff02::1 is the link-local all-nodes multicast group. Each request must reach it on the
    // interface that request was sent for.
    const in6_addr group = addr6("ff02::1");
    const uint32_t peerIf[2] = {net[1].ifindex, second1};
    const char* hostAddress[2] = {"fe80::1:1", "fe80::2:1"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&requests[i].to, &group, 16), 0);
        EXPECT_EQ(requests[i].ifindex, peerIf[i]);
        const in6_addr from = addr6(hostAddress[i]);
        EXPECT_EQ(std::memcmp(&requests[i].from.sin6_addr, &from, 16), 0);
        EXPECT_EQ(ntohs(requests[i].from.sin6_port), hostPort);
        ASSERT_GE(requests[i].bytes.size(), MESSAGE_HEADER_SIZE);
        EXPECT_EQ(load16(&requests[i].bytes[HEADER_MESSAGE]), FIND_REQ);
    }
    // The second request leaves only after the first window.
    EXPECT_GE(requests[1].stampNs - requests[0].stampNs, 20 * 1000000);

    // Answers are keyed by the source address, scoped with the host's interface index and carrying
    // the peer's port.
    const ZEFRA::IPAddress first = ip(net[1].link_local_bytes, net[0].ifindex, DISCOVERY_PORT);
    const ZEFRA::IPAddress second = ip("fe80::2:2", second0, DISCOVERY_PORT);
    ASSERT_EQ(answers.size(), 2u);
    for (const ZEFRA::IPAddress& a : {first, second}) {
        SCOPED_TRACE(a.get_full_str());
        ASSERT_EQ(answers.count(a), 1u);
        EXPECT_EQ(answers[a]->getMessage(), FIND_ANS);
        // Each source answered once with option0 1 and then with 2, so 2 in the map shows the
        // later answer replaced the earlier one.
        EXPECT_EQ(answers[a]->getOption0(), 2);
    }

    // One send line per interface, in interface list order: the lab link first, then the second
    // link.
    const auto sendLines = LogCapture::lines(DEBUG_PRIORITY, "Find Multi Send : ");
    EXPECT_EQ(sendLines, (std::vector<std::string>{"Find Multi Send : " + std::to_string(net[0].ifindex),
                                                   "Find Multi Send : " + std::to_string(second0)}));
    // Two answers on each of two links make four receipt lines, whether an answer is kept or
    // replaced.
    EXPECT_EQ(LogCapture::lines(DEBUG_PRIORITY, "Find Multi Ack Rcv").size(), 4u);
    // Both answers on the second link are logged as valid, with their source address in full.
    EXPECT_EQ(LogCapture::lines(DEBUG_PRIORITY, "FindMultiAck[" + std::to_string(second0) +
                                                    "]Valid : " + second.get_full_str())
                  .size(),
              2u);
}

// With the loopback included, its request goes to ::1 port DISCOVERY_PORT
// unicast, and the answer is kept under ::1 with interface index 0.
TEST(ConnectionSendMulti, LoopbackIsAskedByUnicast)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    // The peer sits in the host's own node on ::1, because the loopback request never leaves the
    // node.
    ScriptedPeer peer(net, 0, in6addr_loopback, 0, DISCOVERY_PORT, FIND_ANS,
                      {{{Kind::Answer, From::Main, 1}, {Kind::Answer, From::Main, 2}}});
    ASSERT_TRUE(peer.ok());
    peer.start();

    std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
    bool result = false;
    net.run(0, [&] {
        Connection conn;
        ZEFRA::IPAddress local;
        ASSERT_TRUE(conn.open(local));
        ConnectionBuffer request(conn.getSocket());
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        // true includes the loopback, and in this node the loopback is the only interface that
        // gets a request.
        result = conn.sendMulti(request, FIND_ANS, answers, true);
    });
    const std::vector<Arrival> requests = peer.stop();

    EXPECT_TRUE(result);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::memcmp(&requests[0].to, &in6addr_loopback, 16), 0);
    // The answer's key carries interface index 0, just like the ::1 address in the interface list.
    const ZEFRA::IPAddress loopback = ip("::1", 0, DISCOVERY_PORT);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers.count(loopback), 1u);
    EXPECT_EQ(answers[loopback]->getOption0(), 2);
}

// Which packets become answers: valid, answerId, STATUS_OK, from anyone;
// one entry per source, the latest winning.
TEST(ConnectionSendMulti, KeepsValidAnswersPerSource)
{
    ScriptedTransport t;
    // A single interface, so exactly one window reads all the queued packets.
    t.interfaces[ip("fe80::1", 2)] = info(1500, 1);
    const ZEFRA::IPAddress s1 = ip("fe80::10", 2, DISCOVERY_PORT);
    const ZEFRA::IPAddress s2 = ip("fe80::20", 2, DISCOVERY_PORT);
    const ZEFRA::IPAddress s1OtherPort = ip("fe80::10", 2, 4000);
    t.packet(wireMessage(FIND_ANS, STATUS_OK, 1), s1);
    t.packet(wireMessage(FIND_ANS, STATUS_NONE, 2), s2);                         // refused
    t.packet(wireMessage(FORMAT_ANS, STATUS_OK, 3), s2);                         // another answer
    t.packet(wireMessage(FIND_ANS, STATUS_OK, 4, MESSAGE_MAGIC + 1), s2);        // not valid
    t.packet(wireMessage(FIND_REQ, STATUS_OK, 5), s2);                           // the request's own id
    // An empty datagram must neither be kept nor end the window.
    t.packet(Bytes{}, s2);                                                       // empty datagram
    // The same address as s1 on another port counts as its own source and gets its own entry.
    t.packet(wireMessage(FIND_ANS, STATUS_OK, 6), s1OtherPort);
    // Its option0 of 7 replaces s1's earlier 1, because one entry is kept per source.
    t.packet(wireMessage(FIND_ANS, STATUS_OK, 7), s1);

    Connection conn(t);
    ConnectionBuffer request(t);
    request.set(FIND_REQ, STATUS_NONE);
    request.update();
    std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
    EXPECT_TRUE(conn.sendMulti(request, FIND_ANS, answers, false));

    ASSERT_EQ(answers.size(), 2u);
    ASSERT_EQ(answers.count(s1), 1u);
    ASSERT_EQ(answers.count(s1OtherPort), 1u);
    EXPECT_EQ(answers[s1]->getOption0(), 7);
    EXPECT_EQ(answers[s1OtherPort]->getOption0(), 6);
    // The empty datagram did not end the window: everything after it was read.
    EXPECT_TRUE(t.incoming.empty());
}

// Where each interface's request goes, what a failing send or receive does,
// and no interface at all.
TEST(ConnectionSendMulti, DestinationsAndFailures)
{
    const ZEFRA::IPAddress answerer = ip("fe80::10", 4, DISCOVERY_PORT);
    // An entry the map already holds before the call, to show that sendMulti adds to the map and
    // does not clear it.
    const ZEFRA::IPAddress earlier = ip("fe80::99", 4, DISCOVERY_PORT);

    {
        SCOPED_TRACE("loopback and a link, first send failing");
        ScriptedTransport t;
        // The interfaces map is ordered by address, so ::1 comes before fe80::1 and is asked
        // first.
        t.interfaces[ip("::1", 1)] = info(65536);
        t.interfaces[ip("fe80::1", 4)] = info(1500, 1);
        // The first send, the one to ::1, fails. The call still returns true and the link's
        // request still goes out, so a failed send only skips that interface.
        t.failSend = 0;
        // This event ends the ::1 window, so the queued answer that follows falls in the link's
        // window.
        t.event(ScriptedTransport::Incoming::NOTHING);  // window of ::1
        t.packet(wireMessage(FIND_ANS, STATUS_OK, 1), answerer);
        Connection conn(t);
        ConnectionBuffer request(t);
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
        EXPECT_TRUE(conn.sendMulti(request, FIND_ANS, answers, true));
        // The interfaces were listed once, with the loopback, as requested.
        ASSERT_EQ(t.listAsked, std::vector<bool>{true});
        ASSERT_EQ(t.sent.size(), 2u);
        const in6_addr group = addr6("ff02::1");
        EXPECT_EQ(std::memcmp(&t.sent[0].to.sin6_addr, &in6addr_loopback, 16), 0);
        // ::1 is addressed with scope 0, while the link's multicast request carries scope 4.
        EXPECT_EQ(t.sent[0].to.sin6_scope_id, 0u);
        EXPECT_EQ(ntohs(t.sent[0].to.sin6_port), DISCOVERY_PORT);
        EXPECT_EQ(std::memcmp(&t.sent[1].to.sin6_addr, &group, 16), 0);
        EXPECT_EQ(t.sent[1].to.sin6_scope_id, 4u);
        EXPECT_EQ(ntohs(t.sent[1].to.sin6_port), DISCOVERY_PORT);
        // What goes to the group is the request's exact bytes.
        EXPECT_EQ(t.sent[1].bytes, wireOf(request));
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.count(answerer), 1u);
    }
    {
        SCOPED_TRACE("receive fails in the first window");
        ScriptedTransport t;
        t.interfaces[ip("fe80::1", 4)] = info(1500, 1);
        t.interfaces[ip("fe80::2", 5)] = info(1500, 2);
        t.packet(wireMessage(FIND_ANS, STATUS_OK, 1), answerer);
        // The receive error in the first window makes the call return false, and the second
        // interface never gets its request.
        t.event(ScriptedTransport::Incoming::ERROR);
        Connection conn(t);
        ConnectionBuffer request(t);
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
        answers[earlier] = std::make_unique<ConnectionBuffer>(t);
        EXPECT_FALSE(conn.sendMulti(request, FIND_ANS, answers, false));
        EXPECT_EQ(t.sent.size(), 1u);  // the second interface was not reached
        EXPECT_EQ(answers.size(), 2u);  // what was there and what came stay
        EXPECT_EQ(answers.count(answerer), 1u);
    }
    {
        SCOPED_TRACE("no interface");
        LogCapture log;
        ScriptedTransport t;
        // With no interface to ask, the call returns true and sends nothing. It only logs the
        // listing error once.
        t.listFails = true;
        Connection conn(t);
        ConnectionBuffer request(t);
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
        answers[earlier] = std::make_unique<ConnectionBuffer>(t);
        EXPECT_TRUE(conn.sendMulti(request, FIND_ANS, answers, false));
        EXPECT_TRUE(t.sent.empty());
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(LogCapture::lines(ERROR_PRIORITY, "error getMyLocalAddresV6 Find::open").size(), 1u);
    }
}

// Valid answers arriving without pause from a few sources: each interface
// still gets its one window, and the map holds one entry per source.
TEST(ConnectionSendMulti, FloodEndsWithTheWindow)
{
    ScriptedTransport t;
    t.interfaces[ip("fe80::1", 4)] = info(1500, 1);
    t.interfaces[ip("fe80::2", 5)] = info(1500, 2);
    // Two addresses on DISCOVERY_PORT and one of them again on port 7000 make three distinct
    // sources, so the map ends with 3 entries however many packets arrive.
    t.floodFrom = {ip("fe80::10", 4, DISCOVERY_PORT), ip("fe80::11", 4, DISCOVERY_PORT),
                   ip("fe80::10", 4, 7000)};
    t.floodBytes = wireMessage(FIND_ANS, STATUS_OK, 1);
    t.floodEnd = SteadyClock::now() + std::chrono::seconds(30);

    Connection conn(t);
    ConnectionBuffer request(t);
    request.set(FIND_REQ, STATUS_NONE);
    request.update();
    std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
    const auto start = SteadyClock::now();
    EXPECT_TRUE(conn.sendMulti(request, FIND_ANS, answers, false));
    const double elapsed = msSince(start);
    // Two interfaces each get one window of 30 ms despite the flood; allowing 1 ms of rounding,
    // that is at least 59 ms.
    EXPECT_GE(elapsed, 59);
    EXPECT_LT(elapsed, 10000);
    EXPECT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(answers.size(), 3u);
}

// =================================================================== getIfList

// When the remembered list is used and when the socket is asked.
TEST(ConnectionIfList, CachingAndRefresh)
{
    struct Case {
        const char* name;
        bool preset;
        // Otherwise 1 means the list counts as made with the loopback and 0 as made without it.
        int presetLoopback;  // -1: left as a new connection has it
        bool loopback;
        bool refresh;
        // In every case where the socket is asked, the remembered list is empty afterwards. The
        // preset list is dropped, and a fresh list is handed out without being kept.
        bool asks;          // the socket was asked (with loopback)
        size_t remembered;  // entries remembered afterwards
    };
    // For example, in "preset, other loopback choice" the preset list counts as made without the
    // loopback. Asking with the loopback does not match, so the socket is asked and returns ::1
    // and fe80::1.
    const Case cases[] = {
        {"preset, new connection's choice", true, -1, false, false, false, 1},
        {"preset, other loopback choice", true, -1, true, false, true, 0},
        {"preset, refresh", true, -1, false, true, true, 0},
        {"preset for loopback", true, 1, true, false, false, 1},
        {"preset for loopback, asked without", true, 1, false, false, true, 0},
        {"nothing preset", false, -1, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.interfaces[ip("::1", 1)] = info(65536);
        t.interfaces[ip("fe80::1", 3)] = info(1400, 3);
        PresetConnection conn(t);
        Connection::IfEntry preset;
        preset.address = ip("fe80::77", 9);
        preset.mtu = 1200;
        preset.if_index = 9;
        if (c.preset) conn.preset({preset});
        if (c.presetLoopback >= 0) conn.presetLoopback(c.presetLoopback == 1);

        const std::list<Connection::IfEntry> list = conn.getIfList(c.loopback, c.refresh);
        EXPECT_EQ(conn.remembered(), c.remembered);
        if (c.asks) {
            // The socket is asked exactly once, with the loopback flag of the call.
            EXPECT_EQ(t.listAsked, std::vector<bool>{c.loopback});
            ASSERT_EQ(list.size(), c.loopback ? 2u : 1u);
            // fe80::1 sorts after ::1, so it is last whether or not the loopback is included.
            EXPECT_EQ(list.back().if_index, 3u);
        } else {
            EXPECT_TRUE(t.listAsked.empty());
            ASSERT_EQ(list.size(), 1u);
            // Index 9 can come only from the preset entry, so this shows the remembered list was
            // used.
            EXPECT_EQ(list.front().if_index, 9u);
        }
    }
}

// A fresh list is handed out, not remembered: the next call asks again.
TEST(ConnectionIfList, FreshListIsNotKept)
{
    ScriptedTransport t;
    t.interfaces[ip("fe80::1", 3)] = info(1400, 3);
    PresetConnection conn(t);
    EXPECT_EQ(conn.getIfList(false, false).size(), 1u);
    EXPECT_EQ(conn.getIfList(false, false).size(), 1u);
    // Each call asked the socket, because neither call kept its fresh list.
    EXPECT_EQ(t.listAsked.size(), 2u);
    EXPECT_EQ(conn.remembered(), 0u);
}

// Entries in address order with MTU and MAC; ::1 is addressed with interface
// index 0 while the entry keeps the interface's own index.
TEST(ConnectionIfList, EntriesAndTheLoopbackIndex)
{
    ScriptedTransport t;
    t.interfaces[ip("fe80::2", 2)] = info(9000, 2);
    t.interfaces[ip("fe80::1", 3)] = info(1400, 3);
    // The entries are inserted out of order. The list still comes back as ::1, fe80::1, fe80::2.
    t.interfaces[ip("::1", 1)] = info(65536);
    Connection conn(t);
    const std::list<Connection::IfEntry> list = conn.getIfList(true, true);
    ASSERT_EQ(list.size(), 3u);
    const std::vector<Connection::IfEntry> e(list.begin(), list.end());

    // The entry's address uses index 0, but its if_index is the interface's own 1.
    EXPECT_EQ(e[0].address, ip("::1", 0));
    EXPECT_EQ(e[0].if_index, 1u);
    EXPECT_EQ(e[0].mtu, 65536u);
    EXPECT_TRUE(e[0].mac.is_empty());

    EXPECT_EQ(e[1].address, ip("fe80::1", 3));
    EXPECT_EQ(e[1].if_index, 3u);
    EXPECT_EQ(e[1].mtu, 1400u);
    // The last MAC byte, 3, comes from info's macLast.
    EXPECT_EQ(e[1].mac.bytes()[5], 3);

    EXPECT_EQ(e[2].address, ip("fe80::2", 2));
    EXPECT_EQ(e[2].mtu, 9000u);
}

// The same rules on a real lab node.
TEST(ConnectionIfList, RealInterfaces)
{
    lab::Options options;
    // The lab links get MTU 1400, so the value read back comes from the link and not from a
    // default.
    options.mtu = 1400;
    lab::Lab net(options);
    ASSERT_TRUE(net.ok()) << net.error();
    net.run(0, [&] {
        Connection conn;
        const std::list<Connection::IfEntry> withLoopback = conn.getIfList(true, true);
        ASSERT_EQ(withLoopback.size(), 2u);
        const Connection::IfEntry& loopback = withLoopback.front();
        EXPECT_EQ(loopback.address, ip("::1", 0));
        // The loopback entry keeps the real index of lo, while its address uses index 0.
        EXPECT_EQ(loopback.if_index, if_nametoindex("lo"));
        const Connection::IfEntry& link = withLoopback.back();
        EXPECT_EQ(link.address, ip(net[0].link_local_bytes, net[0].ifindex, 0));
        EXPECT_EQ(link.if_index, net[0].ifindex);
        EXPECT_EQ(link.mtu, 1400u);
        EXPECT_EQ(std::memcmp(link.mac.bytes(), net[0].mac.data(), 6), 0);

        const std::list<Connection::IfEntry> links = conn.getIfList(false, true);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links.front().if_index, net[0].ifindex);

        // 7 is a sentinel that getIfMTU must overwrite.
        uint32_t mtu = 7;
        EXPECT_TRUE(conn.getIfMTU(net[0].ifindex, mtu));
        EXPECT_EQ(mtu, 1400u);
    });
}

TEST(ConnectionIfList, MtuByInterfaceIndex)
{
    struct Case {
        const char* name;
        uint32_t index;
        bool listFails;
        bool found;
        uint32_t mtu;
    };
    // getIfMTU matches on the index of each entry's address. Index 0 therefore finds ::1 with
    // 65536, while lo's own index 1 finds nothing.
    const Case cases[] = {
        {"link", 3, false, true, 1400},
        {"other link", 2, false, true, 9000},
        {"loopback by its address index 0", 0, false, true, 65536},
        {"loopback's own index is not its address's", 1, false, false, 0},
        {"unknown index", 77, false, false, 0},
        {"listing fails", 3, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.interfaces[ip("fe80::2", 2)] = info(9000, 2);
        t.interfaces[ip("fe80::1", 3)] = info(1400, 3);
        t.interfaces[ip("::1", 1)] = info(65536);
        t.listFails = c.listFails;
        Connection conn(t);
        // A miss, including a failed listing, sets mtu to 0, so the 12345 sentinel never survives.
        uint32_t mtu = 12345;
        EXPECT_EQ(conn.getIfMTU(c.index, mtu), c.found);
        EXPECT_EQ(mtu, c.mtu);
        // getIfMTU always lists with the loopback, and it lists once per call, even when the
        // listing fails.
        EXPECT_EQ(t.listAsked, std::vector<bool>{true});
    }
}

// ====================================================== open, send, receive

TEST(ConnectionSocket, OpenReceiveAndSend)
{
    // The private namespace of the test: loopback only.
    Connection conn;
    // Port 0 lets the system pick a port, and open writes that port back into local.
    ZEFRA::IPAddress local = ip("::1", 0, 0);
    ASSERT_TRUE(conn.open(local));
    ASSERT_NE(local.getPort(), 0);
    EXPECT_TRUE(conn.ownsSocket());

    ConnectionBuffer message(conn.getSocket());
    ZEFRA::IPAddress source;

    // Idle socket, time-out 0: at once, true, empty.
    message.set(FIND_ANS, STATUS_OK);
    message.update();
    auto start = SteadyClock::now();
    // A timeout of 0 returns at once: true with an empty message means nothing was waiting, which
    // is not a failure.
    EXPECT_TRUE(conn.receive(message, source, 0));
    EXPECT_LT(msSince(start), 500);
    EXPECT_TRUE(message.empty());

    // Idle socket with a time-out: the whole time-out, then empty.
    start = SteadyClock::now();
    // With a timeout, an idle socket waits the whole 40 ms (39 allows rounding) and then still
    // returns true and empty.
    EXPECT_TRUE(conn.receive(message, source, 40 * ZEFRA::CLOCK_MILLISECOND));
    EXPECT_GE(msSince(start), 39);
    EXPECT_TRUE(message.empty());

    // A message larger than a link MTU arrives whole, with its source.
    const int peer = peerSocket(in6addr_loopback, 0, 0);
    ASSERT_GE(peer, 0);
    Bytes big = wireMessage(INFORMATION_ANS, STATUS_OK, 9);
    // 3000 bytes is more than a 1500-byte link MTU. The length word is set to match, so the
    // message validates.
    big.resize(3000, 0x5A);
    store16(&big[HEADER_LENGTH], 3000);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(local.getPort());
    ASSERT_EQ(::sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3000);
    EXPECT_TRUE(conn.receive(message, source, ZEFRA::CLOCK_SECOND));
    EXPECT_EQ(wireOf(message), big);
    EXPECT_TRUE(message.valid());
    // The payload is whatever follows the header, 3000 bytes less the header.
    EXPECT_EQ(message.size_data(), 3000u - MESSAGE_HEADER_SIZE);
    // The source is ::1 with index 0 and the peer's own port.
    EXPECT_EQ(source, ip("::1", 0, boundPort(peer)));

    // send goes where the message is addressed.
    ConnectionBuffer out(conn.getSocket());
    // Each option gets a distinct value, so the comparison of bytes covers all four option words.
    out.set(FIND_REQ, STATUS_NONE, 1, 2, 3, 4);
    out.update();
    out.setTo(ip("::1", 0, boundPort(peer)));
    EXPECT_TRUE(conn.send(out));
    Arrival a;
    ASSERT_TRUE(receiveArrival(peer, a, 5000));
    EXPECT_EQ(a.bytes, wireOf(out));
    ::close(peer);
}

TEST(ConnectionSocket, OpenFailsAndClosedSocketFails)
{
    {
        SCOPED_TRACE("address not on this host");
        Connection conn;
        // 2001:db8::1 is not assigned on this host, so binding to it fails and open returns false.
        ZEFRA::IPAddress local = ip("2001:db8::1", 0, 0);
        EXPECT_FALSE(conn.open(local));
    }
    struct Case {
        const char* name;
        bool open;
    };
    for (const Case c : {Case{"never opened", false}, Case{"closed", true}}) {
        SCOPED_TRACE(c.name);
        Connection conn;
        if (c.open) {
            ZEFRA::IPAddress local = ip("::1", 0, 0);
            ASSERT_TRUE(conn.open(local));
            conn.close();
            // A second close on a connection that is already closed must have no effect.
            conn.close();  // again: harmless
        }
        const ZEFRA::IPAddress peer = ip("::1", 0, DISCOVERY_PORT);
        ConnectionBuffer request(conn.getSocket());
        request.set(FIND_REQ, STATUS_NONE);
        request.update();
        request.setTo(peer);
        ConnectionBuffer answer(conn.getSocket());
        ZEFRA::IPAddress source;
        EXPECT_FALSE(conn.send(request));
        EXPECT_FALSE(conn.receive(answer, source, 0));
        EXPECT_FALSE(conn.sendAck(request, peer, FIND_ANS, answer, ZEFRA::CLOCK_MILLISECOND));
        std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>> answers;
        // With the loopback requested, ::1 is listed, so sendMulti does try a send. On a closed
        // socket that gives false, unlike the no-interface case, which returns true.
        EXPECT_FALSE(conn.sendMulti(request, FIND_ANS, answers, true));  // ::1 is listed
    }
}

// A socket made elsewhere is used, never opened, closed or deleted.
TEST(ConnectionSocket, SharedSocketStaysTheOwners)
{
    ZEFRA::UDPV6 socket;
    ASSERT_TRUE(socket.open(ZEFRA::Socket::UDP_V6));
    ZEFRA::IPAddress bound = ip("::1", 0, 0);
    ASSERT_TRUE(socket.bindV6(bound, 1));
    {
        Connection conn(socket);
        EXPECT_FALSE(conn.ownsSocket());
        EXPECT_EQ(&conn.getSocket(), static_cast<ZEFRA::EthernetSocket*>(&socket));
        ZEFRA::IPAddress local;
        // open on a shared socket succeeds without binding anything: local keeps port 0, and the
        // socket's receive size becomes 1500.
        EXPECT_TRUE(conn.open(local));
        EXPECT_EQ(local.getPort(), 0);
        EXPECT_EQ(socket.getReceiveSize(), 1500u);
        // close leaves the shared socket open, and the socket stays usable for the send and
        // receive that follow.
        conn.close();
        EXPECT_TRUE(socket.is_open());

        ConnectionBuffer m(conn.getSocket());
        m.set(FIND_REQ, STATUS_NONE);
        m.update();
        m.setTo(bound);
        // The message is addressed to the socket's own bound address, so it comes straight back to
        // the same socket.
        EXPECT_TRUE(conn.send(m));  // to itself
        ZEFRA::IPAddress source;
        ConnectionBuffer in(conn.getSocket());
        EXPECT_TRUE(conn.receive(in, source, ZEFRA::CLOCK_SECOND));
        EXPECT_EQ(wireOf(in), wireOf(m));
    }
    // Destroying the Connection also leaves the shared socket open.
    EXPECT_TRUE(socket.is_open());
}

// ======================================================================= pools

TEST(ConnectionPools, SendBuffersPerFraming)
{
    // This socket is never opened; the buffers are only built and read back here.
    ZEFRA::UDPV6 socket;  // buffers are only made and read, never sent
    const ZEFRA::IPAddress destination = ip("fe80::1:2", 7, 5000);
    const uint8_t src[6] = {0x02, 0x5a, 0, 0, 0, 0x01};
    const uint8_t dst[6] = {0x02, 0x5a, 0, 0, 0, 0x02};
    ZEFRA::MACAddress sourceMac;
    ZEFRA::MACAddress destinationMac;
    sourceMac.set(src);
    destinationMac.set(dst);
    constexpr uint16_t ETHER_TYPE = 0x88B5;
    constexpr uint8_t SUB_TYPE = 0x12;

    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER}) {
        SCOPED_TRACE(framing);
        // A pool starts empty, and resize creates its buffers, each with the pool's framing and
        // destination.
        ConnectionSends pool(&socket, destination, sourceMac, destinationMac, ETHER_TYPE, SUB_TYPE, framing);
        EXPECT_EQ(pool.size(), 0u);
        pool.resize(3);
        ASSERT_EQ(pool.size(), 3u);

        for (size_t i = 0; i < pool.size(); ++i) {
            ConnectionBuffer& b = pool[i];
            EXPECT_EQ(b.getFraming(), framing);
            // The reference cast throws std::bad_cast if the packet is not a UDPV6EBuffer, which
            // would fail the test.
            const auto* target = dynamic_cast<ZEFRA::UDPV6EBuffer&>(b.packet()).getTarget();
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(target->sin6_scope_id, 7u);
            // FRAMING_ETHER buffers address only the interface, through the scope id. The other
            // framings carry the full address and port.
            if (framing == FRAMING_ETHER) {
                // By interface only.
                EXPECT_EQ(target->sin6_port, 0);
                EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&target->sin6_addr));
            } else {
                EXPECT_EQ(ntohs(target->sin6_port), 5000);
                EXPECT_EQ(std::memcmp(&target->sin6_addr, destination.address, 16), 0);
            }
        }

        // A stream packet written into a pool buffer reads back through a
        // buffer of the same framing.
        ConnectionBuffer& b = pool[1];
        // Option0 is set to 0x15 so that every framing can be checked for keeping it.
        b.set(SYNCHRO_DATA, STATUS_NONE, 0x15, 0, 0, 0);
        ASSERT_TRUE(b.resize(10));
        b.fill(0x77);
        b.update();
        const Bytes sent = wireOf(b);

        // A separate buffer of the same framing reads the bytes back, so the check covers how both
        // sides handle the framing.
        ConnectionBuffer read(socket, framing);
        read.clear();
        // The buffer is allocated to the exact size of what was sent before the bytes are copied
        // in, so validation sees the same length.
        read.packet().alloc(static_cast<int>(sent.size()), 0);
        std::memcpy(read.packet().data + read.packet().offset, sent.data(), sent.size());
        EXPECT_TRUE(read.valid());
        EXPECT_EQ(read.getOption0(), 0x15);
        if (framing == FRAMING_FULL) {
            EXPECT_EQ(read.getMessage(), SYNCHRO_DATA);
        }
        if (framing == FRAMING_ETHER) {
            // The link header is destination MAC, then source MAC, then the ether type in bytes 12
            // and 13 with the high byte first. The subtype sits in the low 7 bits of byte 14.
            ASSERT_GE(sent.size(), static_cast<size_t>(ETHER_HEADER_SIZE));
            EXPECT_EQ(std::memcmp(&sent[0], dst, 6), 0);
            EXPECT_EQ(std::memcmp(&sent[6], src, 6), 0);
            EXPECT_EQ(sent[12], 0x88);
            EXPECT_EQ(sent[13], 0xB5);
            EXPECT_EQ(sent[14] & 0x7F, SUB_TYPE);
        } else {
            // In every framing except ether, the ten payload bytes read back unchanged.
            EXPECT_EQ(read.size_data(), 10u);
            EXPECT_EQ(read.get_data()[0], 0x77);
            EXPECT_EQ(read.get_data()[9], 0x77);
            // No link header: the MACs stay out of the packet.
            EXPECT_EQ(std::search(sent.begin(), sent.end(), src, src + 6), sent.end());
        }

        // resize makes fresh buffers: nothing of the written one is left.
        pool.resize(2);
        ASSERT_EQ(pool.size(), 2u);
        // After a resize, pool[1] is a new buffer, so its bytes differ from the stream packet
        // written earlier.
        EXPECT_NE(wireOf(pool[1]), sent);
    }
}

// Receive buffers are FRAMING_FULL and ready for the transport to fill.
TEST(ConnectionPools, ReceiveBuffersTakePackets)
{
    ZEFRA::UDPV6 socket;
    ASSERT_TRUE(socket.open(ZEFRA::Socket::UDP_V6));
    ZEFRA::IPAddress bound = ip("::1", 0, 0);
    ASSERT_TRUE(socket.bindV6(bound, 1));
    // A receive pool needs no destination, and all of its buffers are FRAMING_FULL.
    ConnectionReceives pool(&socket);
    EXPECT_EQ(pool.size(), 0u);
    pool.resize(4);
    ASSERT_EQ(pool.size(), 4u);

    const int peer = peerSocket(in6addr_loopback, 0, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(bound.getPort());
    // Two header-only messages of 16 bytes each, told apart by option0.
    for (uint16_t k : {1, 2}) {
        const Bytes m = wireMessage(SYNCHRO_INFO, STATUS_NONE, k);
        ASSERT_EQ(::sendto(peer, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 16);
    }
    ::close(peer);

    std::vector<ZEFRA::EthernetBuffer*> packets;
    for (size_t i = 0; i < pool.size(); ++i) {
        EXPECT_EQ(pool[i].getFraming(), FRAMING_FULL);
        EXPECT_TRUE(pool[i].empty());
        packets.push_back(&pool[i].packet());
    }
    ZEFRA::Array<ZEFRA::EthernetBuffer*> none;
    // All four packets are offered to receive into. The two rounds fill them in order: the first
    // message into pool[0], the second into pool[1].
    ZEFRA::Array<ZEFRA::EthernetBuffer*> receives(packets.data(), packets.size());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(socket.send_receive(none, ZEFRA::ZefraClockNow() + ZEFRA::CLOCK_SECOND, receives, nullptr,
                                        nullptr));
    }
    for (uint16_t k : {1, 2}) {
        const ConnectionBuffer& b = pool[k - 1];
        EXPECT_TRUE(b.valid());
        EXPECT_EQ(b.getMessage(), SYNCHRO_INFO);
        EXPECT_EQ(b.getOption0(), k);
    }
    // With only two messages sent, the third buffer stays empty.
    EXPECT_TRUE(pool[2].empty());
}

// ==================================================================== dumpfile

TEST(ConnectionDump, AppendsBytes)
{
    // mkdtemp replaces the X characters in place, so dir must be a writable array and not a
    // literal.
    char dir[] = "/tmp/connection_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/dump";
    auto contents = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    const uint8_t first[] = {1, 2, 0, 3};
    const uint8_t second[] = {0xFF, 0xFE};
    // Each call appends, so two calls give the first bytes followed by the second.
    Connection::dumpfile(ZEFRA::BufferCS_const(first, sizeof(first)), path);
    Connection::dumpfile(ZEFRA::BufferCS_const(second, sizeof(second)), path);
    EXPECT_EQ(contents(path), (Bytes{1, 2, 0, 3, 0xFF, 0xFE}));

    // Failures are ignored.
    Connection::dumpfile(ZEFRA::BufferCS_const(first, sizeof(first)), std::string(dir) + "/no/such/dir/dump");

    // No path: /tmp/dump, appended to as it is, then put back.
    const std::string fallback = "/tmp/dump";
    // An empty path writes to /tmp/dump. Whatever was in that file before is kept and restored
    // afterwards, so the test leaves the shared file as it found it.
    struct stat st{};
    const bool existed = ::stat(fallback.c_str(), &st) == 0;
    const Bytes before = existed ? contents(fallback) : Bytes{};
    Connection::dumpfile(ZEFRA::BufferCS_const(second, sizeof(second)), "");
    Bytes expected = before;
    expected.insert(expected.end(), second, second + sizeof(second));
    EXPECT_EQ(contents(fallback), expected);
    // If the file existed, it is truncated and rewritten with its old bytes; otherwise the file
    // this test created is removed.
    if (existed) {
        std::ofstream(fallback, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    } else {
        ::unlink(fallback.c_str());
    }

    ::unlink(path.c_str());
    ::rmdir(dir);
}

}  // namespace
