/*
 * Exercises Socket against the kernel: each type opening with its options, binding under the IPv6
 * scope rules, datagrams and streams over loopback and across veth links between lab namespaces,
 * multicast, interface listings, waiting, receive sizing, retrying sends on full queues, packet
 * lists, raw frames and the Waiter descriptor sets. address() builds every address in IPv6 form,
 * with IPv4 mapped into ::ffff:0:0/96, and text() compares addresses together with scope and port.
 * A socket opened inside a node through net.run stays in that namespace after the call returns, so
 * the test thread uses it directly. wait answers 2 when data is ready, 1 on timeout and 0 on
 * error.
 */
#include "base/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Ethernet.h"
#include "tests/lab/NetLab.h"
#include "tests/support/Files.h"

using namespace ZEFRA;

namespace {

using testsupport::openDescriptors;

using SteadyClock = std::chrono::steady_clock;

// Units of the Clock type taken by wait and acceptV6 timeouts; the wait test shows kSecond + 250 *
// kMilli lasting 1.25 s.
constexpr Clock kSecond = CLOCK_SECOND;
constexpr Clock kMilli = CLOCK_MILLISECOND;

IPAddress address(const char* text, uint32_t if_index = 0, uint16_t port = 0)
{
    IPAddress a;
    if (std::strchr(text, ':') != nullptr) {
        EXPECT_EQ(inet_pton(AF_INET6, text, a.address), 1) << text;
    } else {
        a.address[10] = a.address[11] = 0xff;
        EXPECT_EQ(inet_pton(AF_INET, text, a.address + 12), 1) << text;
    }
    a.if_index = if_index;
    a.setPort(port);
    return a;
}

std::string text(const IPAddress& a)
{
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.address, out, sizeof(out));
    return std::string(out) + "%" + std::to_string(a.if_index) + "," + std::to_string(a.getPort());
}

// A view over the string's bytes; the string must outlive every use of the view.
BufferCS_const bytes(const std::string& s) { return BufferCS_const(s.data(), s.size()); }
std::string str(const Buffer& b) { return std::string(b.begin(), b.end()); }

// Returns -1 when getsockopt fails, which differs from the 0 or 1 any tested option holds.
int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
    return value;
}

bool nonBlockingFlag(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Lets a test put an arbitrary descriptor number into a socket.
class AdoptingSocket : public Socket {
public:
    // Writes the protected descriptor field directly, bypassing open; the socket then treats that
    // number as its own, so tests set -1 again before destruction when the number is not theirs to
    // close.
    void adopt(int fd) { descriptor_ = fd; }
};

// A packet buffer over test-owned bytes.
class TestPacket : public EthernetBuffer {
public:
    // The storage holds header filler bytes followed by the payload: offset marks where the
    // payload starts, len is its size, and total is the whole storage, e.g. payload "first" behind
    // 8 bytes gives offset 8, len 5, total 13.
    TestPacket(const std::string& payload, int header)
    {
        storage.assign(static_cast<size_t>(header), '#');
        storage += payload;
        // data points into storage, so the storage string must not be changed afterwards.
        data = reinterpret_cast<uint8_t*>(storage.data());
        total = static_cast<int32_t>(storage.size());
        offset = header;
        len = static_cast<int32_t>(payload.size());
    }
    // The overrides are empty and alloc always refuses, because only the existing bytes are sent.
    bool alloc(int, int) override { return false; }
    void setTo(const IPAddress&) override {}
    void raw_setTo(unsigned short) override {}
    void calculate() override {}

    std::string storage;
};

// The kernel's form of a V6 address, scope included.
sockaddr_in6 sockaddrOf(const IPAddress& a)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a.address, 16);
    // The port bytes are copied as IPAddress holds them; the bind tests compare getPort with ntohs
    // of sin6_port, which shows they are kept in network order.
    std::memcpy(&sa.sin6_port, a.port, 2);
    sa.sin6_scope_id = a.if_index;
    return sa;
}

// A UDP socket bound to addr (port 0: the system chooses; written back).
void openBound(Socket& s, Socket::Type type, IPAddress& addr)
{
    ASSERT_TRUE(s.open(type));
    // For IPv4 the chosen port is read back with getsockname and written into addr, because these
    // tests rely on bindV6 alone to write it back.
    if (type == Socket::UDP_V4 || type == Socket::TCP_V4) {
        ASSERT_TRUE(s.bindV4(addr)) << strerror(s.getLastError());
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        ASSERT_EQ(getsockname(s.getDescriptor(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
        std::memcpy(addr.port, &sa.sin_port, 2);
    } else {
        ASSERT_TRUE(s.bindV6(addr, 4)) << strerror(s.getLastError());
    }
}

// Receives one datagram (waiting up to two seconds) into a fresh Buffer.
std::string receiveText(Socket& s, IPAddress* from = nullptr)
{
    // Two seconds without data, or a failed receive, turns into marker text, so the caller's
    // string comparison shows what happened.
    if (s.wait(2 * kSecond) != 2) return "<nothing>";
    // A default Buffer is only filled when a receive size is set, which is why the receive-sizing
    // test restores one before calling this.
    Buffer b;
    IPAddress sender;
    if (!s.receiveFromV6(b, sender)) return "<error>";
    if (from != nullptr) *from = sender;
    return str(b);
}

class SocketTest : public testing::Test {
protected:
    // Each test needs the private network; without it the test stops here.
    void SetUp() override { ASSERT_TRUE(lab::privateNetwork()); }
};

// ---------------------------------------------------------------------------
// Life cycle and options

TEST_F(SocketTest, OpenAppliesTheOptionsOfEachType)
{
    struct Case {
        Socket::Type type;
        int domain, kind;
        // IPV6_V6ONLY is 1 for the plain V6 types and 0 for the dual ones, which also take IPv4
        // peers.
        int v6only;     // -1: not an IPv6 socket
        int broadcast;  // SO_BROADCAST
        int nodelay;    // -1: not a stream socket
    };
    // Only UDP_V4 has SO_BROADCAST set, and only the stream types have TCP_NODELAY set.
    const Case cases[] = {
        {Socket::TCP_V4, AF_INET, SOCK_STREAM, -1, 0, 1},
        {Socket::UDP_V4, AF_INET, SOCK_DGRAM, -1, 1, -1},
        {Socket::TCP_V6, AF_INET6, SOCK_STREAM, 1, 0, 1},
        {Socket::UDP_V6, AF_INET6, SOCK_DGRAM, 1, 0, -1},
        {Socket::TCP_V6_DUAL, AF_INET6, SOCK_STREAM, 0, 0, 1},
        {Socket::UDP_V6_DUAL, AF_INET6, SOCK_DGRAM, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Socket s;
        ASSERT_TRUE(s.open(c.type));
        const int fd = s.getDescriptor();
        EXPECT_EQ(s.getType(), c.type);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_DOMAIN), c.domain);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_TYPE), c.kind);
        if (c.v6only >= 0) {
            EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
        }
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), c.broadcast);
        if (c.nodelay >= 0) {
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay);
        }
        // Address reuse is on for all six IP types, and IPv4 sockets forbid fragmentation with
        // IP_PMTUDISC_DO, which the oversized-datagram test relies on.
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        if (c.domain == AF_INET) {
            EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
        }
        // Every type starts in blocking mode, both in the object and in the descriptor's flags.
        EXPECT_TRUE(s.getBlocking());
        EXPECT_FALSE(nonBlockingFlag(fd));
    }

    Socket raw;
    ASSERT_TRUE(raw.open(Socket::RAW_PACKET));
    EXPECT_EQ(intOption(raw.getDescriptor(), SOL_SOCKET, SO_DOMAIN), AF_PACKET);
    // The packet socket has no address reuse; is_open_raw(7) records interface 7, which getIfIndex
    // then returns.
    EXPECT_EQ(intOption(raw.getDescriptor(), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_TRUE(raw.is_open_raw(7));
    EXPECT_EQ(raw.getIfIndex(), 7u);
}

TEST_F(SocketTest, OpenTwiceClosesTheFirstDescriptorAndABadTypeFails)
{
    // Counting open descriptors shows that reopening closes the previous descriptor rather than
    // leaking it.
    const int before = openDescriptors();
    Socket s;
    EXPECT_FALSE(s.is_open());
    ASSERT_TRUE(s.open(Socket::UDP_V6));
    struct stat first{};
    ASSERT_EQ(fstat(s.getDescriptor(), &first), 0);
    EXPECT_EQ(openDescriptors(), before + 1);

    ASSERT_TRUE(s.open(Socket::UDP_V6));
    struct stat second{};
    ASSERT_EQ(fstat(s.getDescriptor(), &second), 0);
    // A different inode proves the second open made a new socket, not one that kept the old
    // descriptor.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(openDescriptors(), before + 1);

    // A type value that is none of the known ones fails, and the socket already open is closed
    // too, so close then returns -1.
    EXPECT_FALSE(s.open(static_cast<Socket::Type>(7)));
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(s.close(), -1);

    ASSERT_TRUE(s.open(Socket::TCP_V6));
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.getDescriptor(), -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SocketTest, SetBlockingAndSetInterfaceReachTheDescriptor)
{
    Socket s;
    ASSERT_TRUE(s.open(Socket::UDP_V6));
    ASSERT_TRUE(s.setBlocking(false));
    EXPECT_FALSE(s.getBlocking());
    EXPECT_TRUE(nonBlockingFlag(s.getDescriptor()));
    ASSERT_TRUE(s.setBlocking(true));
    EXPECT_TRUE(s.getBlocking());
    EXPECT_FALSE(nonBlockingFlag(s.getDescriptor()));

    // setInterface sets IPV6_MULTICAST_IF on the descriptor but leaves getIfIndex at 0; index 999
    // is not an interface here, so that call fails.
    ASSERT_TRUE(s.setInterface(1));
    EXPECT_EQ(intOption(s.getDescriptor(), IPPROTO_IPV6, IPV6_MULTICAST_IF), 1);
    EXPECT_EQ(s.getIfIndex(), 0u);
    EXPECT_FALSE(s.setInterface(999));  // no such interface
}

// ---------------------------------------------------------------------------
// Binding

TEST_F(SocketTest, BindV6AppliesTheScopeRulesAndWritesThePortBack)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    const uint32_t lab_if = net[0].ifindex;
    // Loopback has the same index in every namespace, so it can be looked up from the test thread.
    const uint32_t lo_if = if_nametoindex("lo");  // the same in every namespace

    struct Case {
        const char* name;
        IPAddress addr;
        uint32_t expect_if;     // if_index afterwards = multicast sending interface
        uint32_t expect_scope;  // of the bound address
    };
    // A link-local address takes its scope from if_index. "::1" with no index gets lo as its
    // multicast interface but is bound without scope. "::1" with the lab index keeps that index
    // for multicast sends, yet its bound scope is still 0.
    const Case cases[] = {
        {"any, port chosen", address("::"), 0, 0},
        {"any, port given", address("::", 0, 41000), 0, 0},
        {"link-local", address(net[0].link_local.c_str(), lab_if), lab_if, lab_if},
        {"loopback, interface looked up", address("::1"), lo_if, 0},
        {"loopback, interface given", address("::1", lab_if), lab_if, 0},
    };
    // All cases run inside node 0, where the link-local address and lab_if exist.
    net.run(0, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Socket s;
            ASSERT_TRUE(s.open(Socket::UDP_V6));
            // if_index starts over with every bind.
            s.is_open_raw(55);
            IPAddress addr = c.addr;
            ASSERT_TRUE(s.bindV6(addr, 1)) << strerror(s.getLastError());

            sockaddr_in6 bound{};
            socklen_t len = sizeof(bound);
            ASSERT_EQ(getsockname(s.getDescriptor(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
            // The port is written back and is never 0: the system's choice, or the given port when
            // one was asked for.
            EXPECT_NE(addr.getPort(), 0);
            EXPECT_EQ(addr.getPort(), ntohs(bound.sin6_port));
            if (c.addr.getPort() != 0) {
                EXPECT_EQ(addr.getPort(), c.addr.getPort());
            }
            // bindV6 leaves the caller's if_index untouched.
            EXPECT_EQ(addr.if_index, c.addr.if_index);
            EXPECT_EQ(bound.sin6_scope_id, c.expect_scope);
            // getIfIndex reports the multicast sending interface that bindV6 chose, and the
            // descriptor's IPV6_MULTICAST_IF agrees with it.
            EXPECT_EQ(s.getIfIndex(), c.expect_if);
            if (c.expect_if != 0) {
                EXPECT_EQ(intOption(s.getDescriptor(), IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(c.expect_if));
            }
        }
    });
}

TEST_F(SocketTest, BindFailuresKeepTheErrno)
{
    struct Case {
        const char* name;
        Socket::Type type;
        IPAddress addr;
        int error;
    };
    // A link-local address without an interface gives EINVAL, an address no local interface holds
    // gives EADDRNOTAVAIL, and an IPv6 bind of an IPv4 socket gives EAFNOSUPPORT.
    const Case cases[] = {
        {"link-local without interface", Socket::UDP_V6, address("fe80::1:1"), EINVAL},
        {"address not on this host", Socket::UDP_V6, address("2001:db8::9"), EADDRNOTAVAIL},
        {"IPv6 bind of an IPv4 socket", Socket::UDP_V4, address("::"), EAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket s;
        ASSERT_TRUE(s.open(c.type));
        IPAddress addr = c.addr;
        EXPECT_FALSE(s.bindV6(addr, 1));
        EXPECT_EQ(s.getLastError(), c.error);
        // A failed bind writes no port back.
        EXPECT_EQ(addr.getPort(), 0);
    }
    Socket v4;
    ASSERT_TRUE(v4.open(Socket::UDP_V4));
    EXPECT_FALSE(v4.bindV4(address("10.1.2.3")));
    EXPECT_EQ(v4.getLastError(), EADDRNOTAVAIL);
}

// ---------------------------------------------------------------------------
// Datagrams

TEST_F(SocketTest, DatagramsCrossTheLinkBetweenNamespaces)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    Socket a, b;
    IPAddress a_addr = address(net[0].link_local.c_str(), net[0].ifindex);
    IPAddress b_addr = address(net[1].link_local.c_str(), net[1].ifindex);
    // Each socket is opened and bound inside its own node, yet the test thread uses both
    // afterwards.
    net.run(0, [&] { openBound(a, Socket::UDP_V6, a_addr); });
    net.run(1, [&] { openBound(b, Socket::UDP_V6, b_addr); });
    ASSERT_TRUE(a.is_open() && b.is_open());

    // The peer's address with the sender's own interface as scope.
    IPAddress to_b = b_addr;
    // A link-local destination needs the outgoing interface, which is the sender's own interface,
    // not the peer's.
    to_b.if_index = net[0].ifindex;
    ASSERT_TRUE(a.sendToV6(bytes("over the link"), to_b, false));
    ASSERT_EQ(b.wait(2 * kSecond), 2);
    uint8_t space[64];
    // Preset to 99 so the check proves that the receive overwrote it with the 13 bytes received.
    uint64_t count = 99;
    IPAddress from;
    ASSERT_TRUE(b.receiveFromV6(BufferCS(space, sizeof(space)), count, from));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(space), count), "over the link");
    // The sender comes back with the receiving side's interface as scope and a's bound port.
    EXPECT_EQ(text(from), text(address(net[0].link_local.c_str(), net[1].ifindex, a_addr.getPort())));

    // The sender as received is a usable destination, here through a
    // prepared socket address.
    sockaddr_in6 back{};
    back.sin6_family = AF_INET6;
    std::memcpy(&back.sin6_addr, from.address, 16);
    std::memcpy(&back.sin6_port, from.port, 2);
    back.sin6_scope_id = from.if_index;
    // This overload sends to a prepared sockaddr_in6 and takes the retry flag before the address.
    ASSERT_TRUE(b.sendToV6(bytes("and back"), true, back));
    IPAddress reply_from;
    EXPECT_EQ(receiveText(a, &reply_from), "and back");
    EXPECT_EQ(text(reply_from), text(address(net[1].link_local.c_str(), net[0].ifindex, b_addr.getPort())));
}

TEST_F(SocketTest, DatagramsOverLoopback)
{
    // IPv6 to IPv6.
    Socket six_in, six;
    // openBound writes the chosen port back into six_to, which then serves as the destination.
    IPAddress six_to = address("::1"), six_addr = address("::1");
    openBound(six_in, Socket::UDP_V6, six_to);
    openBound(six, Socket::UDP_V6, six_addr);
    ASSERT_TRUE(six.sendToV6(bytes("six"), six_to, true));
    IPAddress from;
    EXPECT_EQ(receiveText(six_in, &from), "six");
    EXPECT_EQ(text(from), text(address("::1", 0, six_addr.getPort())));

    // IPv4 to IPv4: the sender comes back IPv4-mapped, if_index untouched.
    Socket r4, s4;
    IPAddress r4_addr = address("127.0.0.1"), s4_addr = address("127.0.0.1");
    openBound(r4, Socket::UDP_V4, r4_addr);
    openBound(s4, Socket::UDP_V4, s4_addr);
    ASSERT_TRUE(s4.sendToV4(bytes("four"), r4_addr, true));
    ASSERT_EQ(r4.wait(2 * kSecond), 2);
    Buffer b(1500);
    // Preset with interface 77, which the IPv4 receive must leave as it was.
    IPAddress from4 = address("::", 77);
    ASSERT_TRUE(r4.receiveFromV4(b, from4));
    EXPECT_EQ(str(b), "four");
    EXPECT_EQ(text(from4), text(address("127.0.0.1", 77, s4_addr.getPort())));

    // IPv4 to a dual socket: the sender comes back IPv4-mapped.
    Socket dual;
    IPAddress dual_addr = address("::");
    openBound(dual, Socket::UDP_V6_DUAL, dual_addr);
    ASSERT_TRUE(s4.sendToV4(bytes("mapped"), address("127.0.0.1", 0, dual_addr.getPort()), true));
    IPAddress from_dual;
    EXPECT_EQ(receiveText(dual, &from_dual), "mapped");
    EXPECT_EQ(text(from_dual), text(address("127.0.0.1", 0, s4_addr.getPort())));
    EXPECT_FALSE(s4.sendToV4(bytes("x"), address("127.0.0.1", 0, 0), true));  // port 0: refused by the kernel
}

TEST_F(SocketTest, MulticastReachesOnlyMembersOnTheLink)
{
    // Three nodes; other binds the member's port as well, so group membership is the only
    // difference between them.
    lab::Lab net(lab::Options{.nodes = 3});
    ASSERT_TRUE(net.ok()) << net.error();
    Socket sender, member, other;
    IPAddress sender_addr = address(net[0].link_local.c_str(), net[0].ifindex);
    IPAddress member_addr = address("::");
    net.run(0, [&] { openBound(sender, Socket::UDP_V6, sender_addr); });
    net.run(1, [&] { openBound(member, Socket::UDP_V6, member_addr); });
    IPAddress other_addr = address("::", 0, member_addr.getPort());
    net.run(2, [&] { openBound(other, Socket::UDP_V6, other_addr); });

    const IPAddress group = address("ff02::5a:1", net[1].ifindex);
    ASSERT_TRUE(member.memberV6(group));
    // fe80::1 is not a multicast address, so the join fails.
    EXPECT_FALSE(member.memberV6(address("fe80::1", net[1].ifindex)));  // not a group

    // No scope on the destination: the interface bindV6 chose for multicast
    // sends is used.
    ASSERT_TRUE(sender.sendToV6(bytes("to the group"), address("ff02::5a:1", 0, member_addr.getPort()), true));
    IPAddress from;
    EXPECT_EQ(receiveText(member, &from), "to the group");
    EXPECT_EQ(text(from), text(address(net[0].link_local.c_str(), net[1].ifindex, sender_addr.getPort())));
    // Waiting 300 ms times out, so nothing reached the socket that did not join.
    EXPECT_EQ(other.wait(300 * kMilli), 1);  // not a member

    // All nodes: both receive it, the member also after joining explicitly.
    ASSERT_TRUE(member.memberV6(address("ff02::1", net[1].ifindex)));
    ASSERT_TRUE(sender.sendToV6(bytes("to all"), address("ff02::1", 0, member_addr.getPort()), true));
    EXPECT_EQ(receiveText(member), "to all");
    EXPECT_EQ(receiveText(other), "to all");

    // A socket bound to '::' picks its multicast interface with setInterface.
    Socket unbound;
    // Opened in node 0 but never bound, so only setInterface decides which link the multicast
    // leaves on.
    net.run(0, [&] { ASSERT_TRUE(unbound.open(Socket::UDP_V6)); });
    ASSERT_TRUE(unbound.setInterface(net[0].ifindex));
    ASSERT_TRUE(unbound.sendToV6(bytes("chosen interface"), address("ff02::1", 0, member_addr.getPort()), true));
    EXPECT_EQ(receiveText(other), "chosen interface");
}

TEST_F(SocketTest, V4MulticastGoesThroughEveryInterface)
{
    lab::Lab net(lab::Options{.ipv4 = true});
    ASSERT_TRUE(net.ok()) << net.error();
    Socket sender, receiver;
    IPAddress sender_addr = address("0.0.0.0"), receiver_addr = address("0.0.0.0");
    net.run(0, [&] { openBound(sender, Socket::UDP_V4, sender_addr); });
    net.run(1, [&] {
        openBound(receiver, Socket::UDP_V4, receiver_addr);
        // Every local IPv4 address of node 1: loopback and the lab link.
        ASSERT_TRUE(receiver.memberV4(address("239.1.2.3")));
    });
    const IPAddress group = address("239.1.2.3", 0, receiver_addr.getPort());

    // Sent once through lo and once through the lab link; only the latter
    // leaves node 0. The interfaces are listed in the calling thread's
    // namespace, so the call runs inside node 0.
    bool sent = false;
    net.run(0, [&] { sent = sender.sendToV4(bytes("everywhere"), group, true); });
    ASSERT_TRUE(sent);
    ASSERT_EQ(receiver.wait(2 * kSecond), 2);
    Buffer b;
    IPAddress from;
    ASSERT_TRUE(receiver.receiveFromV4(b, from));
    EXPECT_EQ(str(b), "everywhere");
    EXPECT_EQ(text(from), text(address(net[0].ipv4.c_str(), 0, sender_addr.getPort())));
    // Only one copy arrives; a second wait of 200 ms times out.
    EXPECT_EQ(receiver.wait(200 * kMilli), 1);

    // This overload sends through the interface holding the given local address, here node 0's
    // link address, so the call need not run inside node 0.
    ASSERT_TRUE(sender.sendToV4(bytes("one interface"), group, address(net[0].ipv4.c_str()), true));
    ASSERT_EQ(receiver.wait(2 * kSecond), 2);
    ASSERT_TRUE(receiver.receiveFromV4(b, from));
    EXPECT_EQ(str(b), "one interface");

    // An address that is no local interface's fails with EADDRNOTAVAIL.
    EXPECT_FALSE(sender.sendToV4(bytes("x"), group, address("10.99.0.1"), true));  // not a local address
    EXPECT_EQ(sender.getLastError(), EADDRNOTAVAIL);
}

// ---------------------------------------------------------------------------
// Local addresses

TEST_F(SocketTest, InterfaceListingsInsideALabNode)
{
    // A 1400-byte MTU shows that the listing reports the interface's own value.
    lab::Lab net(lab::Options{.nodes = 2, .mtu = 1400, .ipv4 = true});
    ASSERT_TRUE(net.ok()) << net.error();
    const lab::Node& n = net[0];
    MACAddress lab_mac;
    lab_mac.set(n.mac.data());
    const uint32_t lo_if = if_nametoindex("lo");

    InterfaceMap local, with_loopback, v4;
    uint32_t first_link_local = 0;
    net.run(0, [&] {
        // The listings read the calling thread's namespace, so they run inside node 0.
        EXPECT_TRUE(Socket::getMyLocalAddresV6(local, false));
        EXPECT_TRUE(Socket::getMyLocalAddresV6(with_loopback, true));
        EXPECT_TRUE(Socket::getMyAddresV4(v4));
        first_link_local = Socket::getLoopbackIfno();
    });

    // Without loopback the listing holds only the lab link-local address, keyed with the lab
    // interface index and port 0.
    ASSERT_EQ(local.size(), 1u);
    const auto& [key, info] = *local.begin();
    EXPECT_EQ(text(key), text(address(n.link_local.c_str(), n.ifindex, 0)));
    EXPECT_EQ(info.name, n.ifname);
    EXPECT_EQ(info.label, "");
    EXPECT_EQ(info.mtu, 1400);
    EXPECT_TRUE(info.mac == lab_mac);

    ASSERT_EQ(with_loopback.size(), 2u);
    // The map is ordered and '::1' sorts before fe80::, so the first entry is loopback, with lo's
    // MTU of 65536 and no MAC.
    const auto& [lo_key, lo_info] = *with_loopback.begin();  // '::1' sorts first
    EXPECT_EQ(text(lo_key), text(address("::1", lo_if)));
    EXPECT_EQ(lo_info.name, "lo");
    EXPECT_EQ(lo_info.mtu, 65536);
    EXPECT_TRUE(lo_info.mac.is_empty());

    // In node 0, getLoopbackIfno answers the lab interface's index, the one holding the link-local
    // address.
    EXPECT_EQ(first_link_local, n.ifindex);

    ASSERT_EQ(v4.size(), 2u);
    auto lab_v4 = v4.find(address(n.ipv4.c_str(), n.ifindex));
    ASSERT_NE(lab_v4, v4.end());
    EXPECT_EQ(lab_v4->second.name, n.ifname);
    // IPv4 entries carry MTU 0 and an empty MAC.
    EXPECT_EQ(lab_v4->second.mtu, 0);
    EXPECT_TRUE(lab_v4->second.mac.is_empty());
    EXPECT_NE(v4.find(address("127.0.0.1", lo_if)), v4.end());

    // A node with only a global address and '::1' has no local addresses.
    ASSERT_EQ(net.ip(1, {"address", "del", net[1].link_local + "/64", "dev", net[1].ifname}), 0);
    ASSERT_EQ(net.ip(1, {"address", "add", "2001:db8::2/64", "dev", net[1].ifname, "nodad"}), 0);
    InterfaceMap all, none, only_loopback;
    uint32_t no_link_local = 99;
    net.run(1, [&] {
        EXPECT_TRUE(Socket::getMyAddresV6(all));
        // A prefilled entry shows that the listing clears the map before filling it.
        none[address("::5")] = {};  // the listing replaces what was there
        EXPECT_TRUE(Socket::getMyLocalAddresV6(none, false));
        EXPECT_TRUE(Socket::getMyLocalAddresV6(only_loopback, true));
        no_link_local = Socket::getLoopbackIfno();
    });
    EXPECT_NE(all.find(address("2001:db8::2", net[1].ifindex)), all.end());
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(only_loopback.size(), 1u);
    EXPECT_EQ(text(only_loopback.begin()->first), text(address("::1", lo_if)));
    // With no link-local address left, getLoopbackIfno answers 0.
    EXPECT_EQ(no_link_local, 0u);

    // The test's own namespace holds loopback only.
    EXPECT_EQ(Socket::getLoopbackIfno(), 0u);
}

// ---------------------------------------------------------------------------
// Waiting and receiving

TEST_F(SocketTest, WaitPollsAndHonoursTheTimeout)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);

    // With nothing queued, both an immediate poll and the default wait time out.
    EXPECT_EQ(r.wait(0), 1);
    EXPECT_EQ(r.wait(), 1);
    ASSERT_TRUE(s.sendToV6(bytes("queued"), r_addr, true));
    // After the send the datagram is ready at once, and it stays ready until receiveText reads it.
    EXPECT_EQ(r.wait(0), 2);
    EXPECT_EQ(r.wait(), 2);
    EXPECT_EQ(receiveText(r), "queued");
    EXPECT_EQ(r.wait(0), 1);

    // Seconds and the microseconds below them both count.
    const auto start = SteadyClock::now();
    EXPECT_EQ(r.wait(kSecond + 250 * kMilli), 1);
    // The 1.25 s timeout must last at least 1.2 s, so the fraction below the whole second counts
    // too.
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(1200));

    r.close();
    // Once closed, wait answers 0, the error value.
    EXPECT_EQ(r.wait(0), 0);
}

TEST_F(SocketTest, ReceiveIntoBufferFollowsItsSizingRules)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    const std::string payload(200, 'p');
    IPAddress from;

    // A 200-byte datagram into a 1500-byte buffer keeps the storage.
    Buffer b(1500);
    // The storage address is kept so the test can show that the receive reused the existing
    // allocation.
    const uint8_t* storage = b.data();
    ASSERT_TRUE(s.sendToV6(bytes(payload), r_addr, true));
    ASSERT_EQ(r.wait(2 * kSecond), 2);
    ASSERT_TRUE(r.receiveFromV6(b, from));
    EXPECT_EQ(b.size(), 200u);
    EXPECT_EQ(b.storage_size(), 1500u);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(str(b), payload);
    EXPECT_EQ(from.getPort(), s_addr.getPort());

    // Nothing queued on a non-blocking socket: true and empty.
    ASSERT_TRUE(r.setBlocking(false));
    // On a non-blocking socket with nothing queued each form returns true with nothing received;
    // the span form resets count from 5 to 0.
    EXPECT_TRUE(r.receiveFromV6(b, from));
    EXPECT_TRUE(b.empty());
    uint8_t span[16];
    uint64_t count = 5;
    EXPECT_TRUE(r.receiveFromV6(BufferCS(span, sizeof(span)), count, from));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(r.receive(b));
    EXPECT_TRUE(b.empty());

    // The receive size caps what is read.
    r.setReceiveSize(100);
    ASSERT_TRUE(s.sendToV6(bytes(payload), r_addr, true));
    ASSERT_EQ(r.wait(2 * kSecond), 2);
    ASSERT_TRUE(r.receiveFromV6(b, from));
    EXPECT_EQ(b.size(), 100u);

    // Without a receive size the buffer is taken as it is.
    r.setReceiveSize(0);
    Buffer sized(300);
    ASSERT_TRUE(s.sendToV6(bytes(payload), r_addr, true));
    ASSERT_EQ(r.wait(2 * kSecond), 2);
    ASSERT_TRUE(r.receiveFromV6(sized, from));
    EXPECT_EQ(str(sized), payload);
    EXPECT_EQ(sized.storage_size(), 300u);
    // ... and an empty one cannot receive: false, the datagram stays queued.
    Buffer empty;
    ASSERT_TRUE(s.sendToV6(bytes("kept"), r_addr, true));
    ASSERT_EQ(r.wait(2 * kSecond), 2);
    // A buffer without storage cannot receive; the call fails and the datagram stays queued, which
    // wait(0) returning 2 confirms.
    EXPECT_FALSE(r.receiveFromV6(empty, from));
    EXPECT_EQ(r.wait(0), 2);
    // A receive size is needed again because receiveText receives into an empty Buffer.
    r.setReceiveSize(1500);
    EXPECT_EQ(receiveText(r), "kept");
}

TEST_F(SocketTest, ZeroLengthDatagrams)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    // An empty view, so each send puts a zero-length datagram on the wire.
    const BufferCS_const nothing;

    struct Case {
        const char* name;
        std::function<bool(Buffer&, uint64_t&)> receive;
        bool expect;
    };
    // Each case must report 0 bytes and take the datagram off the queue; only the stream form
    // returns false.
    const Case cases[] = {
        {"into a span",
         [&](Buffer& b, uint64_t& n) {
             IPAddress from;
             // The span covers the 64-byte buffer, so only the datagram's own size of zero limits
             // what is read.
             return r.receiveFromV6(BufferCS(b.data(), b.size()), n, from);
         },
         true},
        {"into a buffer",
         [&](Buffer& b, uint64_t& n) {
             IPAddress from;
             const bool ok = r.receiveFromV6(b, from);
             n = b.size();
             return ok;
         },
         true},
        // The stream form reads zero bytes as a closed peer.
        {"stream form",
         [&](Buffer& b, uint64_t& n) {
             const bool ok = r.receive(b);
             n = b.size();
             return ok;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.sendToV6(nothing, r_addr, false));
        ASSERT_EQ(r.wait(2 * kSecond), 2);
        Buffer b(64);
        uint64_t n = 99;
        EXPECT_EQ(c.receive(b, n), c.expect);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(r.wait(0), 1);  // the datagram was taken
    }
}

// ---------------------------------------------------------------------------
// Retrying sends

// Checks a retrying send on a non-blocking socket whose queue is full: it
// waits in blocking mode (seen from another thread after `look` while the
// send cannot have finished), returns true only once room was made, and
// leaves the socket non-blocking.
void expectRetryWaitsForRoom(Socket& s, std::chrono::milliseconds look, const std::function<bool()>& send,
                             const std::function<bool()>& made_room)
{
    // Precondition: the socket starts non-blocking; the observer thread reads the descriptor flag
    // once, after look.
    ASSERT_FALSE(s.getBlocking());
    std::atomic<bool> blocking_meanwhile{false};
    std::thread observer([&] {
        std::this_thread::sleep_for(look);
        // True when the flag was cleared at that moment, i.e. the send had switched to blocking
        // mode to wait.
        blocking_meanwhile = !nonBlockingFlag(s.getDescriptor());
    });
    EXPECT_TRUE(send());
    observer.join();
    // Evaluated after the send returned, so it checks that room had appeared before the send
    // finished.
    EXPECT_TRUE(made_room());
    EXPECT_TRUE(blocking_meanwhile.load());
    EXPECT_FALSE(s.getBlocking());
    EXPECT_TRUE(nonBlockingFlag(s.getDescriptor()));
}

TEST_F(SocketTest, RetryingDatagramSendWaitsForAFullQueueAndStaysNonBlocking)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    // A slow link (about 0.4 s per datagram): datagrams wait in the queueing
    // discipline and keep the sender's buffer occupied.
    if (lab::command({"tc", "-n", net[0].ns, "qdisc", "add", "dev", net[0].ifname, "root", "tbf", "rate", "20kbit",
                      "burst", "1600", "limit", "1000000"}) != 0)
        GTEST_SKIP() << "no tbf queueing discipline here";

    Socket s, r;
    IPAddress s_addr = address(net[0].link_local.c_str(), net[0].ifindex);
    IPAddress r_addr = address(net[1].link_local.c_str(), net[1].ifindex);
    net.run(0, [&] { openBound(s, Socket::UDP_V6, s_addr); });
    net.run(1, [&] { openBound(r, Socket::UDP_V6, r_addr); });
    const int small = 1;  // the kernel raises it to its minimum
    // The smallest send buffer, so few datagrams fill it.
    ASSERT_EQ(setsockopt(s.getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(s.setBlocking(false));

    IPAddress to = r_addr;
    to.if_index = net[0].ifindex;
    const std::string datagram(1000, 'd');
    int queued = 0;
    while (queued < 1000 && s.sendToV6(bytes(datagram), to, false)) ++queued;
    ASSERT_LT(queued, 1000);
    // The failure must be a full queue, not some other error.
    EXPECT_EQ(s.getLastError(), EAGAIN);

    // Room comes only when the link lets the next datagram go, far later
    // than the call would take if it did not wait.
    const auto start = SteadyClock::now();
    // Looks after 30 ms, and room counts as made only if the send took at least 50 ms.
    expectRetryWaitsForRoom(
        s, std::chrono::milliseconds(30), [&] { return s.sendToV6(bytes(datagram), to, true); },
        [&] { return SteadyClock::now() - start >= std::chrono::milliseconds(50); });

    // A list waits the same way, and every packet of it goes.
    TestPacket first(datagram, 0), second(datagram, 0);
    EthernetBuffer* list[] = {&first, &second};
    // The list form takes a prepared sockaddr_in6 with the same destination and scope.
    const sockaddr_in6 to_list = sockaddrOf(to);
    const auto list_start = SteadyClock::now();
    expectRetryWaitsForRoom(
        s, std::chrono::milliseconds(30), [&] { return s.sendToV6(Array<EthernetBuffer*>(list, 2), to_list); },
        [&] { return SteadyClock::now() - list_start >= std::chrono::milliseconds(50); });

    int received = 0;
    Buffer b;
    IPAddress from;
    // Collects until every datagram has arrived (the queued ones, the single retried one and the
    // two from the list) or a 5 s wait runs out.
    while (received < queued + 3 && r.wait(5 * kSecond) == 2 && r.receiveFromV6(b, from) &&
           b.size() == datagram.size())
        ++received;
    EXPECT_EQ(received, queued + 3);
}

// A connected stream pair on loopback whose sender is non-blocking and whose
// send queue is full because the receiver does not read.
struct FullStream {
    // queued counts the bytes that sendNoBlock accepted while the queue was being filled.
    Socket listener, client, server;
    IPAddress server_addr = address("::1");
    uint64_t queued = 0;

    // Called by hand inside ASSERT_NO_FATAL_FAILURE, so an assertion failing in here also stops
    // the calling test.
    void SetUp()
    {
        ASSERT_TRUE(listener.open(Socket::TCP_V6));
        const int small = 1;
        // Set on the listener before any connection exists, so the connection starts with the
        // smallest receive window.
        ASSERT_EQ(setsockopt(listener.getDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        // bindV6 writes the chosen port into server_addr, which connectV6 then uses.
        ASSERT_TRUE(listener.bindV6(server_addr, 1));
        ASSERT_TRUE(client.open(Socket::TCP_V6));
        ASSERT_EQ(setsockopt(client.getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        ASSERT_TRUE(client.connectV6(server_addr));
        IPAddress peer;
        // 2 means a connection was accepted into server; the test on the link shows 1 when none
        // arrives in time.
        ASSERT_EQ(listener.acceptV6(server, peer, 2 * kSecond), 2);
        ASSERT_TRUE(client.setBlocking(false));
        const std::string chunk(4096, 'f');
        uint64_t sent = 0;
        // Up to 10000 chunks of 4096 bytes, until the non-blocking send is refused.
        for (int i = 0; i < 10000; ++i) {
            if (!client.sendNoBlock(bytes(chunk), 0, sent)) break;
            queued += sent;
        }
        ASSERT_EQ(client.getLastError(), EAGAIN);
    }
};

TEST_F(SocketTest, RetryingStreamSendWaitsForTheReaderAndStaysNonBlocking)
{
    FullStream fs;
    ASSERT_NO_FATAL_FAILURE(fs.SetUp());
    const std::string big(200000, 'b');
    // Everything the reader must drain: the filling bytes plus the 200000 retried ones.
    const uint64_t expected = fs.queued + big.size();

    std::atomic<bool> made_room{false};
    std::atomic<uint64_t> drained{0};
    std::thread reader([&] {
        // The reader stays idle for 200 ms, well after the observer's look at 100 ms, so the
        // sender has to wait in blocking mode.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        made_room = true;
        Buffer b;
        // A receive size is needed because b starts empty.
        fs.server.setReceiveSize(65536);
        while (drained < expected && fs.server.wait(5 * kSecond) == 2 && fs.server.receive(b)) drained += b.size();
    });
    // Partial sends and EAGAIN both occur on the way.
    expectRetryWaitsForRoom(
        fs.client, std::chrono::milliseconds(100), [&] { return fs.client.sendToV6(bytes(big), fs.server_addr, true); },
        [&] { return made_room.load(); });
    reader.join();
    EXPECT_EQ(drained.load(), expected);

    // One attempt only: a full queue fails with EAGAIN.
    FullStream again;
    ASSERT_NO_FATAL_FAILURE(again.SetUp());
    // A fresh filled stream with retrying off: the send fails at once with EAGAIN.
    EXPECT_FALSE(again.client.sendToV6(bytes(big), again.server_addr, false));
    EXPECT_EQ(again.client.getLastError(), EAGAIN);
}

TEST_F(SocketTest, AnotherErrorWhileWaitingRestoresNonBlockingMode)
{
    FullStream fs;
    ASSERT_NO_FATAL_FAILURE(fs.SetUp());
    // The datagram sends pass no flags, so a stream shut down under them
    // raises SIGPIPE.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    // Ignores SIGPIPE for the duration of the send so that shutting the stream down does not end
    // the process; the previous handler is put back afterwards.
    sigaction(SIGPIPE, &ignore, &previous);

    // Shuts down the client's writing side after 200 ms, while the retrying send is blocked.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::shutdown(fs.client.getDescriptor(), SHUT_WR);
    });
    const std::string big(200000, 'b');
    EXPECT_FALSE(fs.client.sendToV6(bytes(big), fs.server_addr, true));
    closer.join();
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(fs.client.getLastError(), EPIPE);
    // After the EPIPE the socket is back in non-blocking mode, both in the object and in the
    // descriptor.
    EXPECT_FALSE(fs.client.getBlocking());
    EXPECT_TRUE(nonBlockingFlag(fs.client.getDescriptor()));
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(SocketTest, StreamAcrossTheLink)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    Socket listener, client, server;
    IPAddress listen_addr = address(net[1].link_local.c_str(), net[1].ifindex);
    net.run(1, [&] {
        ASSERT_TRUE(listener.open(Socket::TCP_V6));
        ASSERT_TRUE(listener.bindV6(listen_addr, 4));
    });
    ASSERT_TRUE(listener.is_open());
    // Preset with interface 77 to show later that accepting keeps it.
    IPAddress peer = address("::", 77);
    // No one has connected yet, so accepting times out after 100 ms.
    EXPECT_EQ(listener.acceptV6(server, peer, 100 * kMilli), 1);

    // Nobody listens on the next port: refused.
    net.run(0, [&] { ASSERT_TRUE(client.open(Socket::TCP_V6)); });
    // One port above the listener, with node 0's interface as scope: no socket listens there, so
    // the connection is refused.
    IPAddress closed_port = address(net[1].link_local.c_str(), net[0].ifindex,
                                    static_cast<uint16_t>(listen_addr.getPort() + 1));
    EXPECT_FALSE(client.connectV6(closed_port));
    EXPECT_EQ(client.getLastError(), ECONNREFUSED);

    // The scope comes from the destination.
    net.run(0, [&] { ASSERT_TRUE(client.open(Socket::TCP_V6)); });
    IPAddress to = listen_addr;
    to.if_index = net[0].ifindex;
    ASSERT_TRUE(client.connectV6(to)) << strerror(client.getLastError());
    // Opened as UDP only to show that accepting replaces the socket, which afterwards reports
    // TCP_V6.
    ASSERT_TRUE(server.open(Socket::UDP_V6));  // accepting replaces it
    ASSERT_EQ(listener.acceptV6(server, peer, 2 * kSecond), 2);
    EXPECT_EQ(server.getType(), Socket::TCP_V6);
    sockaddr_in6 local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(client.getDescriptor(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    // The peer is the client's link-local address and local port, with the preset interface 77
    // left in place.
    EXPECT_EQ(text(peer), text(address(net[0].link_local.c_str(), 77, ntohs(local.sin6_port))));

    ASSERT_TRUE(client.send(bytes("hello")));
    Buffer b;
    ASSERT_EQ(server.wait(2 * kSecond), 2);
    ASSERT_TRUE(server.receive(b));
    EXPECT_EQ(str(b), "hello");
    uint64_t sent = 0;
    // Offset 2 skips "xx", so only the 6 bytes " world" go out, and sent comes back as 8, the end
    // position in the data rather than the count sent.
    ASSERT_TRUE(client.sendNoBlock(bytes("xx world"), 2, sent));
    EXPECT_EQ(sent, 8u);
    ASSERT_EQ(server.wait(2 * kSecond), 2);
    ASSERT_TRUE(server.receiveOff(b, 5));  // appended after what is kept
    EXPECT_EQ(str(b), "hello world");

    client.close();
    // Closing the client reads as end of stream: receive returns false and leaves b empty.
    ASSERT_EQ(server.wait(2 * kSecond), 2);
    EXPECT_FALSE(server.receive(b));
    EXPECT_TRUE(b.empty());
}

// ---------------------------------------------------------------------------
// Packet lists and raw frames

TEST_F(SocketTest, PacketListSendsEachPayloadInOrderAndStopsAtABadOne)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, r_addr.address, 16);
    std::memcpy(&to.sin6_port, r_addr.port, 2);

    // The header bytes of 8, 0 and 4 must not be sent; only each payload arrives.
    TestPacket one("first", 8), two("second", 0), three("third", 4);
    EthernetBuffer* list[] = {&one, &two, &three};
    ASSERT_TRUE(s.sendToV6(Array<EthernetBuffer*>(list, 3), to));
    EXPECT_EQ(receiveText(r), "first");
    EXPECT_EQ(receiveText(r), "second");
    EXPECT_EQ(receiveText(r), "third");

    // A payload reaching past the packet area is refused before sending.
    TestPacket bad("bad", 4);
    // len 100 reaches past the 7 bytes of storage, so the list stops at this packet: "first" goes,
    // and neither "bad" nor "third" is sent.
    bad.len = 100;
    EthernetBuffer* with_bad[] = {&one, &bad, &three};
    EXPECT_FALSE(s.sendToV6(Array<EthernetBuffer*>(with_bad, 3), to));
    EXPECT_EQ(receiveText(r), "first");
    EXPECT_EQ(r.wait(200 * kMilli), 1);
    EthernetBuffer* with_null[] = {nullptr};
    // A null entry fails the list as well.
    EXPECT_FALSE(s.sendToV6(Array<EthernetBuffer*>(with_null, 1), to));
}

// Lists longer than one system call's batch, with a bad packet at the edge
// of a batch, in the middle of one, first, or none.
TEST_F(SocketTest, PacketListOfAnyLengthArrivesWholeInOrderUpToABadPacket)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    // Room for every list below, so the receiver drops nothing.
    const int room = 4 << 20;
    // SO_RCVBUFFORCE sets 4 MiB even above the usual ceiling, so the receiver drops none of the
    // datagrams.
    ASSERT_EQ(setsockopt(r.getDescriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    ASSERT_TRUE(s.setBlocking(false));
    const sockaddr_in6 to = sockaddrOf(r_addr);

    constexpr int NONE = -1;
    // SEND_BATCH is how many packets Socket sends in one system call, so the cases cover lists
    // below, at and above that count.
    const int batch = static_cast<int>(Socket::SEND_BATCH);
    struct Case {
        int count;
        int badAt;
    };
    // Cases: no packets, one, exactly a batch, and two batches plus 7, each without a bad packet;
    // then a bad packet first among 5, one just after the first full batch, one at 70, and one
    // closing the first batch.
    const Case cases[] = {{0, NONE},  {1, NONE},          {batch, NONE},  {2 * batch + 7, NONE},
                          {5, 0},     {batch + 3, batch}, {batch + 9, 70}, {batch, batch - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " bad at " + std::to_string(c.badAt));
        // Payloads of different sizes (an empty one among them), each naming
        // its place in the list, behind header room that must not be sent.
        std::vector<std::unique_ptr<TestPacket>> packets;
        std::vector<EthernetBuffer*> list;
        std::vector<std::string> want;
        for (int i = 0; i < c.count; ++i) {
            // Index 3 is empty; the others are i * 37 % 900 + 8 bytes, e.g. i = 5 gives 193 bytes,
            // starting "#5:" and filled with 'f'.
            const size_t size = i == 3 ? 0 : static_cast<size_t>(i * 37 % 900) + 8;
            std::string payload = i == 3 ? std::string() : "#" + std::to_string(i) + ":";
            payload.resize(size, static_cast<char>('a' + i % 26));
            // Header room of i % 5 bytes varies the payload offset from 0 to 4.
            packets.push_back(std::make_unique<TestPacket>(payload, i % 5));
            // One byte more than the whole storage, so the payload runs past the packet area.
            if (i == c.badAt) packets.back()->len = packets.back()->total + 1;
            // Only the payloads ahead of the bad packet are expected to arrive.
            if (c.badAt == NONE || i < c.badAt) want.push_back(payload);
            list.push_back(packets.back().get());
        }
        // True only when no packet is bad; otherwise the call fails with EINVAL after sending the
        // earlier packets.
        EXPECT_EQ(s.sendToV6(Array<EthernetBuffer*>(list.data(), list.size()), to), c.badAt == NONE);
        if (c.badAt != NONE) {
            EXPECT_EQ(s.getLastError(), EINVAL);
        }
        // Sending the list leaves the socket in the mode it had, here non-blocking.
        EXPECT_FALSE(s.getBlocking());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(receiveText(r), want[i]) << "datagram " << i;
        }
        // Nothing beyond the expected datagrams may arrive within 50 ms.
        EXPECT_EQ(r.wait(50 * kMilli), 1) << "nothing after the last packet sent";
    }
}

TEST_F(SocketTest, RawFramesLeaveOnTheChosenInterface)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    constexpr uint16_t kEtherType = 0x88b5;  // local experimental
    int listener = -1;
    net.run(1, [&] {
        // A packet socket created inside node 1 and bound to its lab interface for this EtherType
        // only, so it sees just the test's frames.
        listener = socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kEtherType);
        sll.sll_ifindex = static_cast<int>(net[1].ifindex);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
    });
    ASSERT_GE(listener, 0);
    AdoptingSocket in;
    // Adopted so that Socket's wait and receive can be used on it.
    in.adopt(listener);  // closed with the socket

    // Destination MAC of node 1, source MAC of node 0, the EtherType in network order, then the
    // payload zero-padded to the 46-byte Ethernet minimum, e.g. "one frame" takes 37 zeros and
    // makes a 60-byte frame.
    auto frame = [&](const std::string& payload) {
        std::string f(reinterpret_cast<const char*>(net[1].mac.data()), 6);
        f.append(reinterpret_cast<const char*>(net[0].mac.data()), 6);
        f.push_back(static_cast<char>(kEtherType >> 8));
        f.push_back(static_cast<char>(kEtherType & 0xff));
        return f + payload + std::string(46 > payload.size() ? 46 - payload.size() : 0, '\0');
    };
    auto receiveFrame = [&] {
        if (in.wait(2 * kSecond) != 2) return std::string("<nothing>");
        uint8_t space[2048];
        uint64_t count = 0;
        if (!in.receive(BufferCS(space, sizeof(space)), count)) return std::string("<error>");
        return std::string(reinterpret_cast<char*>(space), count);
    };

    Socket raw;
    net.run(0, [&] { ASSERT_TRUE(raw.open(Socket::RAW_PACKET)); });
    // Before is_open_raw names an interface the frame has nowhere to go, so the send fails with an
    // error set.
    EXPECT_FALSE(raw.sendRAW(bytes(frame("nowhere"))));  // no interface yet
    EXPECT_NE(raw.getLastError(), 0);
    ASSERT_TRUE(raw.is_open_raw(static_cast<uint16_t>(net[0].ifindex)));

    ASSERT_TRUE(raw.sendRAW(bytes(frame("one frame"))));
    EXPECT_EQ(receiveFrame(), frame("one frame"));

    // Packet a keeps 6 header bytes before its frame; only the bytes from its offset go out, so
    // both frames arrive exactly as built.
    TestPacket a(frame("listed a"), 6), b(frame("listed b"), 0);
    EthernetBuffer* list[] = {&a, &b};
    ASSERT_TRUE(raw.sendRAW(Array<EthernetBuffer*>(list, 2)));
    EXPECT_EQ(receiveFrame(), frame("listed a"));
    EXPECT_EQ(receiveFrame(), frame("listed b"));
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(SocketTest, OversizedDatagramsFail)
{
    lab::Lab net(lab::Options{.ipv4 = true});
    ASSERT_TRUE(net.ok()) << net.error();
    struct Case {
        const char* name;
        Socket::Type type;
        const char* dest;
        size_t size;
        bool ok;
    };
    // 65507 is 65535 minus 20 IPv4 and 8 UDP header bytes; 65527 is 65535 minus the 8-byte UDP
    // header, because the IPv6 payload length does not count the IPv6 header. 1472 plus the 28
    // header bytes fill a 1500-byte packet, and one byte more would need fragmenting, which
    // IP_PMTUDISC_DO forbids.
    const Case cases[] = {
        {"largest IPv4 datagram", Socket::UDP_V4, "127.0.0.1", 65507, true},
        {"beyond IPv4", Socket::UDP_V4, "127.0.0.1", 65508, false},
        {"largest IPv6 datagram", Socket::UDP_V6, "::1", 65527, true},
        {"beyond IPv6", Socket::UDP_V6, "::1", 65528, false},
        {"IPv4 link MTU", Socket::UDP_V4, "10.77.0.2", 1472, true},
        {"IPv4 beyond the link MTU, never fragmented", Socket::UDP_V4, "10.77.0.2", 1473, false},
    };
    net.run(0, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Socket s;
            ASSERT_TRUE(s.open(c.type));
            const std::string data(c.size, 'o');
            const IPAddress dest = address(c.dest, 0, 9);
            const bool sent = c.type == Socket::UDP_V4 ? s.sendToV4(bytes(data), dest, true)
                                                       : s.sendToV6(bytes(data), dest, true);
            EXPECT_EQ(sent, c.ok);
            if (!c.ok) {
                EXPECT_EQ(s.getLastError(), EMSGSIZE);
            }
        }
    });
}

TEST_F(SocketTest, ClosedAndInvalidDescriptorsFailCleanly)
{
    int stale_fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ::close(stale_fd);  // a number that is no longer a descriptor

    // Both -1 and a number just closed must fail every call without touching anything else.
    for (int fd : {-1, stale_fd}) {
        SCOPED_TRACE(fd);
        AdoptingSocket s;
        s.adopt(fd);
        const IPAddress dest = address("::1", 0, 9);
        IPAddress addr = address("::1");
        Buffer b(64);
        uint8_t span[8];
        uint64_t n = 1;
        IPAddress from;
        Socket client;

        EXPECT_FALSE(s.sendToV6(bytes("x"), dest, true));
        EXPECT_EQ(s.getLastError(), EBADF);
        EXPECT_FALSE(s.sendToV4(bytes("x"), address("127.0.0.1", 0, 9), true));
        EXPECT_FALSE(s.sendRAW(bytes("x")));
        EXPECT_FALSE(s.send(bytes("x")));
        EXPECT_FALSE(s.sendNoBlock(bytes("x"), 0, n));
        // An empty list has nothing to send and succeeds even without a descriptor.
        EXPECT_TRUE(s.sendToV6(Array<EthernetBuffer*>(), sockaddr_in6{}));  // nothing to send
        EXPECT_FALSE(s.receiveFromV6(BufferCS(span, sizeof(span)), n, from));
        // The span count is reset from 1 to 0 on failure.
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(s.receiveFromV6(b, from));
        EXPECT_TRUE(b.empty());
        EXPECT_FALSE(s.receive(b));
        EXPECT_FALSE(s.receiveOff(b, 0));
        EXPECT_EQ(s.wait(0), 0);
        EXPECT_FALSE(s.bindV6(addr, 1));
        EXPECT_FALSE(s.bindV4(address("127.0.0.1")));
        EXPECT_FALSE(s.connectV6(dest));
        EXPECT_FALSE(s.memberV6(address("ff02::1", 1)));
        EXPECT_FALSE(s.setBlocking(false));
        EXPECT_TRUE(s.getBlocking());
        EXPECT_FALSE(s.setInterface(1));
        EXPECT_FALSE(s.shutdown());
        // acceptV6 answers 0, the error value, and leaves client closed.
        EXPECT_EQ(s.acceptV6(client, from, 0), 0);
        EXPECT_FALSE(client.is_open());
        // Clears the number so the destructor does not close a descriptor that may have been
        // reused in the meantime.
        s.adopt(-1);
    }
}

TEST_F(SocketTest, OffsetsBeyondTheDataFail)
{
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    ASSERT_TRUE(s.connectV6(r_addr));

    uint64_t sent = 7;
    // Offset 4 lies past the 3 bytes, so nothing goes out and sent is reset from 7 to 0.
    EXPECT_FALSE(s.sendNoBlock(bytes("abc"), 4, sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(r.wait(100 * kMilli), 1);  // nothing went out

    ASSERT_TRUE(s.send(bytes("abc")));
    ASSERT_EQ(r.wait(2 * kSecond), 2);
    uint8_t span[4];
    uint64_t count = 9;
    // Offset 5 lies past the 4-byte span; the receive fails, count drops to 0, and the datagram
    // stays queued.
    EXPECT_FALSE(r.receiveOff(BufferCS(span, sizeof(span)), 5, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(r.wait(0), 2);  // still queued
}

TEST_F(SocketTest, DescriptorsSelectCannotWatchAreRefusedNotOverrun)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // select sets cover only descriptors below FD_SETSIZE, 1024, so the limit is raised to 2048
    // (or the hard limit) to reach descriptor 1100; if that is impossible the test is skipped.
    if (limit.rlim_cur <= 1100) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        if (raised.rlim_cur <= 1100 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptors above 1024";
    }
    Socket r, s;
    IPAddress r_addr = address("::1"), s_addr = address("::1");
    openBound(r, Socket::UDP_V6, r_addr);
    openBound(s, Socket::UDP_V6, s_addr);
    AdoptingSocket high;
    // dup2 gives the same socket a second number, 1100, which high adopts and closes when
    // destroyed.
    ASSERT_EQ(dup2(r.getDescriptor(), 1100), 1100);
    high.adopt(1100);

    ASSERT_TRUE(s.sendToV6(bytes("high"), r_addr, true));
    // Although a datagram is queued, wait refuses the descriptor with 0 rather than writing past
    // the fd_set.
    EXPECT_EQ(high.wait(0), 0);
    Socket::Waiter w;
    w.set(high);
    // The Waiter does not add it, so the set stays empty.
    EXPECT_TRUE(w.empty());
    Socket::Waiter::fbsType* set = Socket::Waiter::fbsNew();
    // fbsSetup skips 1100 and returns the given 3, not 1100, as the highest descriptor.
    EXPECT_EQ(Socket::Waiter::fbsSetup(set, {1100}, 3), 3);
    EXPECT_FALSE(Socket::Waiter::fbsCheck(set, high));
    Socket::Waiter::fbsDelere(set);
    // The descriptor itself still works.
    Buffer b;
    IPAddress from;
    ASSERT_TRUE(high.receiveFromV6(b, from));
    EXPECT_EQ(str(b), "high");
}

// ---------------------------------------------------------------------------
// Waiter

TEST_F(SocketTest, WaiterWatchesSeveralSockets)
{
    Socket r[3], s, closed;
    IPAddress addr[3] = {address("::1"), address("::1"), address("::1")};
    for (int i = 0; i < 3; ++i) openBound(r[i], Socket::UDP_V6, addr[i]);
    IPAddress s_addr = address("::1");
    openBound(s, Socket::UDP_V6, s_addr);

    Socket::Waiter w;
    EXPECT_TRUE(w.empty());
    // An empty waiter times out at once with 1.
    EXPECT_EQ(w.wait(0), 1);
    // A closed socket, like a duplicate, is not added.
    w.set(closed);  // ignored
    EXPECT_TRUE(w.empty());
    for (auto& x : r) w.set(x);
    w.set(r[0]);  // a duplicate is ignored
    EXPECT_FALSE(w.empty());

    const auto start = SteadyClock::now();
    EXPECT_EQ(w.wait(100 * kMilli), 1);
    // The 100 ms timeout must last at least 90 ms, and afterwards no socket is marked.
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(90));
    for (auto& x : r) EXPECT_FALSE(w.check(x));

    ASSERT_TRUE(s.sendToV6(bytes("to one"), addr[1], true));
    // Only r[1] received, so check marks it alone, and s, which was never set, reads false.
    EXPECT_EQ(w.wait(2 * kSecond), 2);
    EXPECT_FALSE(w.check(r[0]));
    EXPECT_TRUE(w.check(r[1]));
    EXPECT_FALSE(w.check(r[2]));
    EXPECT_FALSE(w.check(s));  // not in the set

    ASSERT_TRUE(s.sendToV6(bytes("to three"), addr[2], true));
    // r[1] was never read, so it is still marked alongside r[2].
    EXPECT_EQ(w.wait(0), 2);
    EXPECT_TRUE(w.check(r[1]));
    EXPECT_TRUE(w.check(r[2]));

    w.clear(r[1]);
    w.clear(r[2]);
    // Cleared sockets are no longer watched, so the wait times out although both still hold data.
    EXPECT_EQ(w.wait(0), 1);  // both still readable, but no longer watched
    EXPECT_FALSE(w.check(r[1]));
    w.clear();
    EXPECT_TRUE(w.empty());

    // A descriptor closed behind the waiter's back is an error, and then
    // no socket counts as readable.
    AdoptingSocket gone;
    ASSERT_TRUE(gone.open(Socket::UDP_V6));
    w.set(gone);
    w.set(r[1]);
    ::close(gone.getDescriptor());
    // select fails on the closed number, wait answers 0, and no socket, not even r[1], counts as
    // readable.
    EXPECT_EQ(w.wait(0), 0);
    EXPECT_FALSE(w.check(r[1]));
    // Clears the number because it is already closed.
    gone.adopt(-1);
}

TEST_F(SocketTest, WaiterDescriptorSetHelpers)
{
    Socket a, b;
    ASSERT_TRUE(a.open(Socket::UDP_V6));
    ASSERT_TRUE(b.open(Socket::UDP_V6));
    Socket::Waiter::fbsType* set = Socket::Waiter::fbsNew();
    EXPECT_FALSE(Socket::Waiter::fbsCheck(set, a));
    const std::set<int> fds = {a.getDescriptor(), b.getDescriptor()};
    const int highest = std::max(a.getDescriptor(), b.getDescriptor());
    // fbsSetup fills the set and returns the larger of its highest descriptor and the given value:
    // the highest of the pair, then 1000, then -1 for an empty set.
    EXPECT_EQ(Socket::Waiter::fbsSetup(set, fds, 0), highest);
    EXPECT_EQ(Socket::Waiter::fbsSetup(set, fds, 1000), 1000);
    EXPECT_EQ(Socket::Waiter::fbsSetup(set, {}, -1), -1);
    // The empty setup cleared the set.
    EXPECT_FALSE(Socket::Waiter::fbsCheck(set, a));  // cleared by the last setup
    Socket::Waiter::fbsSetup(set, {b.getDescriptor()}, 0);
    EXPECT_FALSE(Socket::Waiter::fbsCheck(set, a));
    EXPECT_TRUE(Socket::Waiter::fbsCheck(set, b));
    // Writable at once: a fresh datagram socket has room.
    Socket::Waiter::fbsType* none = Socket::Waiter::fbsNew();
    // b was placed in the second set, and nothing is watched in the first; a fresh datagram socket
    // has room to send, so the call answers 2 at once even with a zero timeout.
    EXPECT_EQ(Socket::Waiter::fbsSelect(none, set, b.getDescriptor(), 0), 2);
    Socket::Waiter::fbsDelere(none);
    Socket::Waiter::fbsDelere(set);
}

}  // namespace
