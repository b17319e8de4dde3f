/*
 * Tests of lab::Lab, which gives each node its own network namespace with one interface on a
 * shared link, and of lab::Thread, which runs a function inside a named namespace. The fixture
 * requires lab::privateNetwork() before any test runs. Lab::run executes a lambda inside a node's
 * namespace, and the helpers use it to read that namespace's addresses or to exchange UDP
 * datagrams between nodes. Destroying a Lab removes its namespaces, and lab::removeLeftovers
 * deletes those left by processes that have ended.
 */
#include "tests/lab/NetLab.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

class NetLab : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lab::privateNetwork()); }
};

bool namespaceExists(const std::string& name)
{
    struct stat st{};
    // Namespaces made by `ip netns` appear as files under /run/netns, so a successful stat means
    // the namespace still exists.
    return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// Every IPv6 address of the calling thread's namespace, as text with its
// interface name.
std::set<std::string> addressesHere()
{
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // Entries without an address and all non-IPv6 entries are skipped, so only IPv6 addresses
        // reach the set.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof(text));
        out.insert(std::string(it->ifa_name) + " " + text);
    }
    freeifaddrs(list);
    return out;
}

// Sends one datagram from node `from` to node `to`'s link-local address and
// tells whether it arrived.
bool datagramArrives(const lab::Lab& net, size_t from, size_t to)
{
    int receiver = -1;
    uint16_t port = 0;
    // The receiver is created and bound before the sender runs, so the datagram waits in its
    // buffer. A socket stays in the namespace it was made in, so the later recv from the test
    // thread still reads node `to`'s traffic.
    net.run(to, [&] {
        receiver = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        socklen_t len = sizeof(sa);
        bind(receiver, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        // Binding port 0 on the unspecified address lets the kernel pick a port, and getsockname
        // reads back which one it chose.
        getsockname(receiver, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin6_port);
        // With this five-second timeout, a lost datagram makes recv return -1 instead of blocking
        // forever.
        timeval tv{5, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    });
    if (receiver < 0) return false;
    bool sent = false;
    net.run(from, [&] {
        const int s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 to_addr{};
        to_addr.sin6_family = AF_INET6;
        to_addr.sin6_port = htons(port);
        std::memcpy(&to_addr.sin6_addr, net[to].link_local_bytes.data(), 16);
        // A link-local destination needs a scope: the index of the sender's own interface as seen
        // inside its namespace.
        to_addr.sin6_scope_id = net[from].ifindex;
        sent = sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to_addr), sizeof(to_addr)) == 4;
        close(s);
    });
    char buf[16] = {};
    // recv is attempted only if sendto sent all four bytes.
    const bool got = sent && recv(receiver, buf, sizeof(buf), 0) == 4 && std::memcmp(buf, "ping", 4) == 0;
    close(receiver);
    return got;
}

TEST_F(NetLab, TwoNodesHaveOnlyTheirConfiguredLinkLocalAddressAndReachEachOther)
{
    std::string first_ns;
    {
        lab::Lab net;
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_EQ(net.size(), 2u);
        first_ns = net[0].ns;
        EXPECT_NE(net[0].ns, net[1].ns);
        // Namespace names carry the creating pid, which is what removeLeftovers checks.
        EXPECT_NE(net[0].ns.find(std::to_string(getpid())), std::string::npos);
        EXPECT_EQ(net[0].link_local, "fe80::1:1");
        EXPECT_EQ(net[1].link_local, "fe80::1:2");

        for (size_t i = 0; i < net.size(); ++i) {
            std::set<std::string> seen;
            unsigned index_inside = 0;
            ASSERT_TRUE(net.run(i, [&] {
                seen = addressesHere();
                index_inside = if_nametoindex(net[i].ifname.c_str());
            }));
            // Exactly loopback and the configured address must be present, so any automatically
            // added address fails the test.
            EXPECT_EQ(seen, (std::set<std::string>{"lo ::1", net[i].ifname + " " + net[i].link_local}));
            EXPECT_EQ(index_inside, net[i].ifindex);
        }
        // The lab interfaces do not exist in the test's own namespace.
        EXPECT_EQ(if_nametoindex(net[0].ifname.c_str()), 0u);

        EXPECT_TRUE(datagramArrives(net, 0, 1));
        EXPECT_TRUE(datagramArrives(net, 1, 0));
        EXPECT_TRUE(namespaceExists(first_ns));
    }
    // The Lab went out of scope above, so its namespace must be gone.
    EXPECT_FALSE(namespaceExists(first_ns));
}

TEST_F(NetLab, ThreeNodesShareOneLink)
{
    lab::Lab net(lab::Options{.nodes = 3, .mtu = 1400, .ipv4 = true});
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_EQ(net.size(), 3u);
    EXPECT_EQ(net[2].link_local, "fe80::1:3");
    EXPECT_EQ(net[2].ipv4, "10.77.0.3");
    // The three pairs form a ring, so every node sends once and receives once.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 2}, {2, 0}}) {
        EXPECT_TRUE(datagramArrives(net, from, to)) << from << " -> " << to;
    }
}

TEST_F(NetLab, ThreadRunsInsideTheNamespaceAndReportsAMissingOne)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    unsigned index = 0;
    {
        lab::Thread t(net[1].ns, [&] { index = if_nametoindex(net[1].ifname.c_str()); });
        t.join();
        EXPECT_TRUE(t.entered());
    }
    // The index only matches if the function ran inside node 1's namespace.
    EXPECT_EQ(index, net[1].ifindex);

    bool called = false;
    lab::Thread missing("vzlab-no-such-namespace", [&] { called = true; });
    missing.join();
    // For a namespace that does not exist, entered() is false and the function is never called.
    EXPECT_FALSE(missing.entered());
    EXPECT_FALSE(called);
}

TEST_F(NetLab, LeftoversOfEndedProcessesAreRemovedOthersKept)
{
    // A pid that cannot belong to a running process (above the kernel's
    // maximum pid) and our own pid.
    const std::string stale = "vzlab999999999-0-0";
    const std::string alive = "vzlab" + std::to_string(getpid()) + "-leftover-0";
    ASSERT_EQ(lab::command({"ip", "netns", "add", stale}), 0);
    ASSERT_EQ(lab::command({"ip", "netns", "add", alive}), 0);
    lab::removeLeftovers();
    EXPECT_FALSE(namespaceExists(stale));
    EXPECT_TRUE(namespaceExists(alive));
    lab::command({"ip", "netns", "del", alive}, true);
    lab::command({"ip", "netns", "del", stale}, true);
}

}  // namespace
