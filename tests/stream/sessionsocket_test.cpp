// A session's socket hears only its target once the session knows it: the
// kernel drops other senders' datagrams before they take room in the queue
// the target's reports need. Node 0 holds the socket, node 1 the target,
// node 2 a stranger on the same link.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "tests/lab/NetLab.h"

namespace {

const lab::Lab& theLab()
{
    static lab::Lab net(lab::Options{3, 1500, false});
    return net;
}

// Sends text from node `from` (an ephemeral port, or `port` when not 0) to
// the socket in node 0.
bool sendFrom(size_t from, uint16_t to, const std::string& text, uint16_t port = 0)
{
    const lab::Lab& net = theLab();
    bool ok = false;
    net.run(from, [&] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0) return;
        if (port != 0) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                ::close(fd);
                return;
            }
        }
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, net[0].link_local_bytes.data(), 16);
        sa.sin6_scope_id = net[from].ifindex;
        sa.sin6_port = htons(to);
        ok = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
             static_cast<ssize_t>(text.size());
        ::close(fd);
    });
    return ok;
}

// Every datagram waiting in the socket, as text.
std::vector<std::string> drain(ZEFRA::UDPV6& socket)
{
    std::vector<std::string> got;
    for (;;) {
        uint8_t raw[2000];
        uint64_t count = 0;
        ZEFRA::IPAddress from;
        if (socket.wait(ZEFRA::CLOCK_MILLISECOND * 50) <= 0) break;
        if (!socket.receiveFromV6(ZEFRA::BufferCS(raw, sizeof(raw)), count, from) || count == 0) break;
        got.emplace_back(reinterpret_cast<const char*>(raw), count);
    }
    return got;
}

ZEFRA::IPAddress nodeAddress(size_t node, uint32_t scope)
{
    ZEFRA::IPAddress a;
    std::memcpy(a.address, theLab()[node].link_local_bytes.data(), 16);
    a.if_index = scope;
    return a;
}

TEST(SessionSocket, HearsOnlyThePeerItWasGiven)
{
    const lab::Lab& net = theLab();
    ASSERT_TRUE(net.ok()) << net.error();
    const struct {
        const char* name;
        size_t from;
        uint16_t fromPort;
        bool heard;
    } cases[] = {
        {"the target, from any port", 1, 0, true},
        {"the target, from its discovery port", 1, 19642, true},
        {"a stranger on the link", 2, 0, false},
        {"a stranger using the target's port", 2, 19642, false},
    };
    net.run(0, [&] {
        ZEFRA::UDPV6 socket;
        ZEFRA::IPAddress local;
        ASSERT_TRUE(socket.open(ZEFRA::Socket::UDP_V6) && socket.setBlocking(false) && socket.bindV6(local, 1));
        const uint16_t port = local.getPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(socket.hearOnly(nodeAddress(1, net[0].ifindex)));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(sendFrom(c.from, port, c.name, c.fromPort));
            const std::vector<std::string> got = drain(socket);
            EXPECT_EQ(got, c.heard ? std::vector<std::string>{c.name} : std::vector<std::string>{});
        }
        // The peer on another interface is another host.
        ASSERT_TRUE(socket.hearOnly(nodeAddress(1, net[0].ifindex + 1000)));
        ASSERT_TRUE(sendFrom(1, port, "wrong interface"));
        EXPECT_TRUE(drain(socket).empty());
        // Without the filter everyone is heard again.
        ASSERT_TRUE(socket.hearAll());
        ASSERT_TRUE(sendFrom(2, port, "stranger again"));
        EXPECT_EQ(drain(socket), std::vector<std::string>{"stranger again"});
        EXPECT_TRUE(socket.hearAll());  // nothing to remove is no failure
    });
}

TEST(SessionSocket, FilterNeedsAnOpenDatagramSocket)
{
    ZEFRA::UDPV6 closed;
    EXPECT_FALSE(closed.hearOnly(ZEFRA::IPAddress()));
    ZEFRA::UDPV6 tcp;
    ASSERT_TRUE(tcp.open(ZEFRA::Socket::TCP_V6));
    EXPECT_FALSE(tcp.hearOnly(ZEFRA::IPAddress()));
}

}  // namespace
