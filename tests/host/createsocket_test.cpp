#include "host/CreateSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/NetLab.h"

using ZEFRA::Socket;
using ZEFRA::UDPV6;

namespace {

TEST(CreateSocket, UdpTransportIsBoundNonBlockingOnAnEphemeralPort)
{
    ASSERT_TRUE(lab::privateNetwork());
    std::unique_ptr<ZEFRA::EthernetSocket> owner;
    UDPV6* t = nullptr;
    ASSERT_NO_THROW(t = _createSocket(false));
    owner.reset(t);  // deleted through the base's virtual destructor
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->is_open());
    EXPECT_EQ(t->getType(), Socket::UDP_V6);
    EXPECT_EQ(t->getReceiveSize(), 1500u);
    EXPECT_EQ(t->wait_mode, 0);
    EXPECT_FALSE(t->getBlocking());
    const int fd = t->getDescriptor();
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    sockaddr_in6 a{};
    socklen_t n = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    EXPECT_EQ(a.sin6_family, AF_INET6);
    EXPECT_NE(a.sin6_port, 0);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr));
    int v6only = 0;
    socklen_t vn = sizeof(v6only);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &vn), 0);
    EXPECT_EQ(v6only, 1);

    // Two transports never share a port.
    std::unique_ptr<UDPV6> second(_createSocket(false));
    sockaddr_in6 b{};
    n = sizeof(b);
    ASSERT_EQ(getsockname(second->getDescriptor(), reinterpret_cast<sockaddr*>(&b), &n), 0);
    EXPECT_NE(a.sin6_port, b.sin6_port);
}

TEST(CreateSocket, RawTransportIsAnUnboundPacketSocket)
{
    ASSERT_TRUE(lab::privateNetwork());
    std::unique_ptr<UDPV6> t(_createSocket(true));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->is_open());  // the tests run as root
    EXPECT_EQ(t->getType(), Socket::RAW_PACKET);
    EXPECT_EQ(t->getReceiveSize(), 1500u);
    EXPECT_EQ(t->wait_mode, 0);
    int domain = 0;
    socklen_t n = sizeof(domain);
    ASSERT_EQ(getsockopt(t->getDescriptor(), SOL_SOCKET, SO_DOMAIN, &domain, &n), 0);
    EXPECT_EQ(domain, AF_PACKET);
    EXPECT_TRUE(t->getBlocking());
}

// The text thrown by _createSocket(false); null when it succeeded.
const char* thrownText()
{
    try {
        delete _createSocket(false);
    } catch (const char* text) {
        return text;
    }
    return nullptr;
}

bool writeFile(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string readFile(const char* path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

TEST(CreateSocket, OpenFailureThrowsItsText)
{
    ASSERT_TRUE(lab::privateNetwork());
    // It works with descriptors free (this also keeps the sanitizers, which
    // need descriptors of their own when they first meet a type, quiet below).
    EXPECT_EQ(thrownText(), nullptr);
    // No descriptor left below a small limit: the socket cannot be created.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> held;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) held.push_back(fd);
    const char* thrown = thrownText();
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "err udp open");
}

TEST(CreateSocket, BindFailureThrowsItsText)
{
    ASSERT_TRUE(lab::privateNetwork());
    // The ephemeral range of this private namespace shrunk to two ports,
    // both held by sockets that do not share: no port is left to bind.
    const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    const std::string saved = readFile(range_file);
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(writeFile(range_file, "40000 40001"));
    std::vector<int> holders;
    for (uint16_t port : {40000, 40001}) {
        const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << port;
        holders.push_back(fd);
    }
    const char* thrown = thrownText();
    for (int fd : holders) close(fd);
    writeFile(range_file, saved);
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "err udp bind");
    EXPECT_EQ(thrownText(), nullptr);
}

}  // namespace
