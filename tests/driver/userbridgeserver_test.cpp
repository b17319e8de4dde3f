// The user-space bridge as the daemon and its clients see it: the driver's
// requests and results, the shared mapping, events, kill, access control
// and what a hostile peer can and cannot do.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bridge/BridgeClient.h"
#include "driver/BridgeDriverFactory.h"
#include "driver/BridgeProtocol.h"
#include "driver/KernelBridgeDriver.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

namespace {

constexpr uint32_t RING = 4096 * 4;
using Clock = std::chrono::steady_clock;

// A plain connection to the bridge for raw packets; a reply that does not
// come fails its recv after ten seconds.
void connectRaw(const std::string& path, int& s)
{
    s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

TEST(UserBridgeServer, ControlRequestsKeepTheDriversNumbersAndResults)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    BridgeDriver& d = lab.driver;
    EXPECT_EQ(d.controlRequest(bridgeRequest(0), RING), 1);
    EXPECT_EQ(d.controlRequest(bridgeRequest(0), RING), 2);
    EXPECT_EQ(d.controlRequest(bridgeRequest(1), BR_DETACH), 0);
    EXPECT_EQ(d.controlRequest(bridgeRequest(0), 8), 1);  // the lowest free number again
    EXPECT_EQ(d.controlRequest(bridgeRequest(3), BR_DETACH), -1);  // no node 3

    const struct {
        unsigned long request, arg;
    } refused[] = {
        {bridgeRequest(0), RING + 4},              // header would not be aligned
        {bridgeRequest(0), (1ul << 30) + 8},       // beyond the ring limit
        {BR_REQUEST_STARTUP, 1},
        {0x7700, 0},
        {bridgeRequest(2), 2},                     // no such command on control
        {BR_REQUEST_KILL, 4},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.request << " " << r.arg);
        EXPECT_EQ(d.controlRequest(r.request, r.arg), -1);
    }
    EXPECT_EQ(d.openMemory(7), -1);
    EXPECT_EQ(d.memoryRequest(3, 7, BR_NOTIFY), -1);

    // Shutdown removes what is left; a node number is then free again.
    EXPECT_EQ(d.controlRequest(bridgeRequest(0), 0), 0);
    EXPECT_EQ(d.openMemory(2), -1);
    EXPECT_EQ(d.controlRequest(bridgeRequest(0), RING), 1);
}

TEST(UserBridgeServer, NodeNumbersStayInTheRequestsLowByte)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    int last = 0;
    for (int i = 0; i < 300; ++i) {
        const int n = lab.driver.controlRequest(bridgeRequest(0), 8);
        if (n < 0) break;
        last = n;
    }
    // 0 would turn detach into shutdown, 255 is the kill request.
    EXPECT_EQ(last, 254);
}

TEST(UserBridgeServer, TheMappingIsTheRingThenTheHeaderOnBothSides)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver);
    FakePublish publish;
    publish.volume = 5001;
    ASSERT_TRUE(daemon.attach(RING, publish));

    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon.node(), true, error)) << error;

    // The daemon's bytes at R + offset are the client's header fields.
    const BridgeNodeInfo info = node.info();
    EXPECT_EQ(info.ringBytes, RING);
    EXPECT_EQ(info.targetName, "Target One");
    EXPECT_EQ(info.outputName, "Line Out");
    EXPECT_EQ(info.formatMask, publish.formatMask);
    EXPECT_EQ(info.periodSizeMax, 38400u);
    EXPECT_EQ(info.volume, 5001u);
    EXPECT_EQ(info.hostStatus, HOST_STATUS_OPEN);
    uint32_t raw;
    std::memcpy(&raw, daemon.mapping() + RING + 0x168, sizeof(raw));
    EXPECT_EQ(raw, 5001u);

    // And the client's writes land at the daemon's offsets.
    EXPECT_EQ(bridgeLoad(daemon.header()->driverFlags), DRIVER_FLAG_MEMORY_OPEN);
    const uint8_t* base = daemon.mapping() + RING;
    std::memcpy(&raw, base + 0xBC, sizeof(raw));
    EXPECT_EQ(raw, DRIVER_FLAG_MEMORY_OPEN);
    StreamFormat format{SampleFormat::S16, 48000, 2};
    daemon.follow(FakeFollow());
    ASSERT_TRUE(node.configure(format, 256, 4, 2000, error)) << error;
    uint64_t wide;
    std::memcpy(&wide, base + 0xA0, sizeof(wide));
    EXPECT_EQ(wide, 1u << 1);
    std::memcpy(&wide, base + 0xA8, sizeof(wide));
    EXPECT_EQ(wide, 1u << 2);
    std::memcpy(&wide, base + 0xB0, sizeof(wide));
    EXPECT_EQ(wide, 1u << 1);
    std::memcpy(&raw, base + 0xD4, sizeof(raw));
    EXPECT_EQ(raw, 256u * 4 * 4);
    std::memcpy(&raw, base + 0xD8, sizeof(raw));
    EXPECT_EQ(raw, 4u);
}

TEST(UserBridgeServer, ListShowsOnlyAttachedNodes)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon first(lab.driver);
    ASSERT_TRUE(first.attach(RING, FakePublish()));
    // A node between its attach request and BR_ATTACH is not ready yet.
    const int half = lab.driver.controlRequest(bridgeRequest(0), RING);
    ASSERT_GT(half, 0);

    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    std::vector<BridgeNodeInfo> nodes;
    ASSERT_TRUE(client.list(nodes, error)) << error;
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, first.node());
    EXPECT_EQ(nodes[0].targetName, "Target One");

    const int fd = lab.driver.openMemory(half);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lab.driver.memoryRequest(fd, half, BR_ATTACH), 0);
    ASSERT_TRUE(client.list(nodes, error)) << error;
    EXPECT_EQ(nodes.size(), 2u);
    lab.driver.closeMemory(fd);
}

TEST(UserBridgeServer, WakeupAndNotifyReachTheClientWithoutPolling)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver), other(lab.driver);
    ASSERT_TRUE(daemon.attach(RING, FakePublish()));
    ASSERT_TRUE(other.attach(RING, FakePublish()));
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon.node(), false, error)) << error;

    const struct {
        unsigned long command;
        unsigned event;
    } cases[] = {{BR_WAKEUP, BRIDGE_EVENT_WAKEUP}, {BR_NOTIFY, BRIDGE_EVENT_NOTIFY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Another node's events do not reach a client that did not open it.
        EXPECT_EQ(other.notify(), 0);
        const auto begin = Clock::now();
        std::thread daemonSide([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(c.command == BR_WAKEUP ? daemon.wakeup() : daemon.notify(), 0);
        });
        // One blocking wait with a long limit: it returns because the event
        // arrived, not because it looked again.
        const unsigned got = client.waitEvent(daemon.node(), 20000);
        daemonSide.join();
        EXPECT_EQ(got, c.event);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    }
    EXPECT_EQ(client.waitEvent(other.node(), 0), 0u);
}

TEST(UserBridgeServer, KillMakesTheNextWakeupAndNotifyFail)
{
    enum class Way { Command, Client, Request };
    for (Way way : {Way::Command, Way::Client, Way::Request}) {
        SCOPED_TRACE(static_cast<int>(way));
        BridgeLab lab;
        ASSERT_TRUE(lab.start());
        FakeDaemon daemon(lab.driver);
        ASSERT_TRUE(daemon.attach(RING, FakePublish()));
        EXPECT_EQ(daemon.notify(), 0);
        if (way == Way::Command) {
            // The kill word of another process, through the factory.
            auto killer = createBridgeDriver(BridgeLab::config(lab.socketPath, "0"));
            killer->kill();
        } else if (way == Way::Client) {
            BridgeClient client;
            std::string error;
            ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
            ASSERT_TRUE(client.kill(error)) << error;
        } else {
            EXPECT_EQ(lab.driver.controlRequest(BR_REQUEST_KILL, BR_KILL), 0);
        }
        EXPECT_NE(daemon.wakeup(), 0);
        EXPECT_NE(daemon.notify(), 0);
    }
}

TEST(UserBridgeServer, KillWordWithoutADaemonDoesNothing)
{
    BridgeLab lab;  // not started: nobody listens
    auto killer = createBridgeDriver(BridgeLab::config(lab.socketPath, "0"));
    killer->kill();
    EXPECT_NE(access(lab.socketPath.c_str(), F_OK), 0);
    EXPECT_NE(dynamic_cast<UserBridgeDriver*>(killer.get()), nullptr);
    BridgeDriverConfig kernel;
    kernel.kind = BridgeDriverConfig::Kind::Kernel;
    EXPECT_NE(dynamic_cast<KernelBridgeDriver*>(createBridgeDriver(kernel).get()), nullptr);
}

TEST(UserBridgeServer, OnePlayerPerNodeAndNobodyElseEndsItsStream)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver);
    ASSERT_TRUE(daemon.attach(RING, FakePublish()));
    std::string error;
    auto player = std::make_unique<BridgeClient>();
    ASSERT_TRUE(player->connect(lab.socketPath, error)) << error;
    int memoryFd = -1;
    uint32_t ring = 0;
    ASSERT_TRUE(player->openNode(daemon.node(), true, memoryFd, ring, error)) << error;
    close(memoryFd);
    const uint32_t open = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN | DRIVER_FLAG_STREAM_RUNS;
    bridgeStore(daemon.header()->driverFlags, open);

    BridgeClient intruder;
    ASSERT_TRUE(intruder.connect(lab.socketPath, error)) << error;
    BridgeNode second;
    EXPECT_FALSE(second.open(intruder, daemon.node(), true, error));
    EXPECT_NE(error.find("another program is playing"), std::string::npos) << error;
    ASSERT_TRUE(second.open(intruder, daemon.node(), false, error)) << error;
    second.close();  // a watcher's close leaves the player's stream alone
    EXPECT_EQ(bridgeLoad(daemon.header()->driverFlags), open);

    // A player that vanishes without closing ends its stream all the same,
    // and the node is free for the next one.
    player.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (bridgeLoad(daemon.header()->driverFlags) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(bridgeLoad(daemon.header()->driverFlags), 0u);
    EXPECT_TRUE(second.open(intruder, daemon.node(), true, error)) << error;
}

TEST(UserBridgeServer, WatchersGetReadOnlyMemoryThatCannotShrink)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver);
    ASSERT_TRUE(daemon.attach(RING, FakePublish()));
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;

    int fd = -1;
    uint32_t ring = 0;
    ASSERT_TRUE(client.openNode(daemon.node(), false, fd, ring, error)) << error;
    EXPECT_EQ(ring, RING);
    EXPECT_EQ(mmap(nullptr, RING + 368, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    close(fd);
    ASSERT_TRUE(client.closeNode(daemon.node(), error)) << error;

    ASSERT_TRUE(client.openNode(daemon.node(), true, fd, ring, error)) << error;
    EXPECT_NE(ftruncate(fd, 100), 0);  // the daemon's pages stay
    EXPECT_NE(ftruncate(fd, RING * 2), 0);
    close(fd);
}

TEST(UserBridgeServer, ADetachedNodeTellsItsClients)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    auto daemon = std::make_unique<FakeDaemon>(lab.driver);
    ASSERT_TRUE(daemon->attach(RING, FakePublish()));
    const int number = daemon->node();
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    BridgeNode node;
    ASSERT_TRUE(node.open(client, number, true, error)) << error;
    daemon->follow(FakeFollow());
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 256, 4, 2000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    daemon.reset();

    // The ring is full and nobody reads: the write learns why.
    std::vector<uint8_t> audio(node.bufferBytes() * 2, 1);
    EXPECT_FALSE(node.write(audio.data(), audio.size(), 20000, nullptr, error));
    EXPECT_NE(error.find("removed"), std::string::npos) << error;
    EXPECT_EQ(node.info().driverFlags & DRIVER_FLAG_STREAM_OPEN, DRIVER_FLAG_STREAM_OPEN);  // still mapped
    node.close();
}

// One node whose held amount is shared with the bridge while the test runs.
class UserBridgeHeld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lab.start());
        ASSERT_TRUE(daemon.attach(RING, FakePublish()));
        held.reset(uint64_t(1) << 40);
        lab.driver.shareHeld(daemon.node(), &held);
    }
    void TearDown() override { lab.driver.unshareHeld(daemon.node(), &held); }

    BridgeLab lab;
    FakeDaemon daemon{lab.driver};
    BridgeHeldBytes held;
};

// What the daemon holds of a node's audio: its own count, on the wire as
// the reply's value, for those who opened the node and nobody else.
TEST_F(UserBridgeHeld, GoesOnlyToClientsOfTheNode)
{
    FakeDaemon& counted = daemon;
    FakeDaemon uncounted(lab.driver);
    ASSERT_TRUE(uncounted.attach(RING, FakePublish()));
    held.reset(4096);
    held.out.store(1024);

    std::string error;
    BridgeClient player, watcher, stranger;
    for (BridgeClient* c : {&player, &watcher, &stranger}) ASSERT_TRUE(c->connect(lab.socketPath, error)) << error;
    BridgeNode played, watched, other;
    ASSERT_TRUE(played.open(player, counted.node(), true, error)) << error;
    ASSERT_TRUE(watched.open(watcher, counted.node(), false, error)) << error;
    ASSERT_TRUE(other.open(stranger, uncounted.node(), false, error)) << error;

    const struct {
        const char* what;
        BridgeClient& client;
        int node;
        bool answered;
        uint64_t bytes;
        BridgeError failure;
    } cases[] = {
        {"player", player, counted.node(), true, 3072, BridgeError::NONE},
        {"watcher", watcher, counted.node(), true, 3072, BridgeError::NONE},
        {"a node nobody counts for", stranger, uncounted.node(), true, 0, BridgeError::NONE},
        {"another's node", stranger, counted.node(), false, 0, BridgeError::FAILED},
        {"no such node", player, 200, false, 0, BridgeError::NO_NODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t bytes = 99;
        EXPECT_EQ(c.client.queryHeld(c.node, bytes, error), c.answered) << error;
        EXPECT_EQ(bytes, c.bytes);
        if (!c.answered) {
            EXPECT_EQ(c.client.failure(), c.failure);
        }
        EXPECT_TRUE(c.client.isConnected());
    }

    // Only the pointer that was shared is forgotten; then nothing is held.
    BridgeHeldBytes stale;
    lab.driver.unshareHeld(counted.node(), &stale);
    uint64_t bytes = 0;
    ASSERT_TRUE(player.queryHeld(counted.node(), bytes, error)) << error;
    EXPECT_EQ(bytes, 3072u);
    lab.driver.unshareHeld(counted.node(), &held);
    ASSERT_TRUE(player.queryHeld(counted.node(), bytes, error)) << error;
    EXPECT_EQ(bytes, 0u);

    // A notification that a question's wait for its reply read off the
    // socket is kept until taken (a poll on the socket would not show it).
    ASSERT_EQ(counted.notify(), 0);
    EXPECT_EQ(watcher.waitEvent(counted.node(), 10000), BRIDGE_EVENT_NOTIFY);
    EXPECT_FALSE(player.eventsKept(counted.node()));
    ASSERT_TRUE(player.queryHeld(counted.node(), bytes, error)) << error;
    EXPECT_TRUE(player.eventsKept(counted.node()));
    EXPECT_EQ(player.waitEvent(counted.node(), 0), BRIDGE_EVENT_NOTIFY);
    EXPECT_FALSE(player.eventsKept(counted.node()));
    EXPECT_EQ(stranger.waitEvent(counted.node(), 100), 0u);
}

// The request's encoding: the node in the request, the bytes in the reply's
// value, one REPLY like every other request.
TEST_F(UserBridgeHeld, QueryOnTheWire)
{
    int s = -1;
    ASSERT_NO_FATAL_FAILURE(connectRaw(lab.socketPath, s));
    const auto ask = [&](uint16_t op) {
        const BridgeMessage request{BRIDGE_MAGIC, op, 0, daemon.node(), 0, 0};
        EXPECT_EQ(send(s, &request, sizeof(request), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request)));
        BridgeMessage reply{};
        // A passed descriptor that finds no room for it is closed on the way.
        EXPECT_EQ(recv(s, &reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
        return reply;
    };
    EXPECT_EQ(ask(BRIDGE_OP_OPEN_WATCH).status, 0);
    const uint8_t wire[] = {0x56, 0x5A, 0x42, 0x52, 10, 0};
    const BridgeMessage request{BRIDGE_MAGIC, BRIDGE_OP_QUERY_HELD, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&request, wire, sizeof(wire)), 0);
    const BridgeMessage reply = ask(BRIDGE_OP_QUERY_HELD);
    EXPECT_EQ(reply.magic, BRIDGE_MAGIC);
    EXPECT_EQ(reply.op, BRIDGE_OP_REPLY);
    EXPECT_EQ(reply.node, daemon.node());
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.value, uint64_t(1) << 40);
    close(s);
}

// Every answer is the count as it is when asked, while the daemon's side
// moves on between questions. The time one question takes (a round trip on
// the socket, which a player pays at most once a period) is printed and
// recorded, not judged: the machine's load decides it.
TEST_F(UserBridgeHeld, EveryAnswerIsTheCountWhenAsked)
{
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon.node(), false, error)) << error;
    constexpr uint64_t QUERIES = 2000;
    const uint64_t in = held.in.load();
    const auto begin = Clock::now();
    for (uint64_t i = 0; i < QUERIES; ++i) {
        held.out.store(i * 4);
        uint64_t bytes = 0;
        ASSERT_TRUE(client.queryHeld(daemon.node(), bytes, error)) << error;
        ASSERT_EQ(bytes, in - i * 4);
    }
    const auto each = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin) / QUERIES;
    ::testing::Test::RecordProperty("held_query_ns", static_cast<int>(each.count()));
    std::printf("one held query: %lld ns\n", static_cast<long long>(each.count()));
}

// Raw packets from a peer that does not speak the protocol.
TEST(UserBridgeServer, GarbageGetsAnErrorAndTheServerCarriesOn)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver);
    ASSERT_TRUE(daemon.attach(RING, FakePublish()));

    int s = -1;
    ASSERT_NO_FATAL_FAILURE(connectRaw(lab.socketPath, s));

    const auto message = [](uint32_t magic, uint16_t op, int32_t node, uint64_t value) {
        BridgeMessage m{magic, op, 0, node, 0, value};
        std::vector<uint8_t> bytes(sizeof(m));
        std::memcpy(bytes.data(), &m, sizeof(m));
        return bytes;
    };
    std::vector<uint8_t> longer = message(BRIDGE_MAGIC, BRIDGE_OP_HELLO, 0, 0);
    longer.resize(100, 0xAB);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int status;
    } cases[] = {
        {"short", {1, 2, 3}, -EINVAL},
        {"longer", longer, -EINVAL},
        {"magic", message(0x12345678, BRIDGE_OP_HELLO, 0, 0), -EINVAL},
        {"op", message(BRIDGE_MAGIC, 0x4444, 0, 0), -EINVAL},
        {"reply as request", message(BRIDGE_MAGIC, BRIDGE_OP_REPLY, 0, 0), -EINVAL},
        {"node", message(BRIDGE_MAGIC, BRIDGE_OP_OPEN_PLAY, 9999, 0), -ENOENT},
        {"negative node", message(BRIDGE_MAGIC, BRIDGE_OP_OPEN_WATCH, -5, 0), -ENOENT},
        {"close unopened", message(BRIDGE_MAGIC, BRIDGE_OP_CLOSE, daemon.node(), 0), -EBADF},
        {"volume range", message(BRIDGE_MAGIC, BRIDGE_OP_SET_VOLUME, daemon.node(), 10002), -ERANGE},
        {"volume huge", message(BRIDGE_MAGIC, BRIDGE_OP_SET_VOLUME, daemon.node(), 1ull << 40), -ERANGE},
        {"no volume control", message(BRIDGE_MAGIC, BRIDGE_OP_SET_VOLUME, daemon.node(), 500), -ENOTSUP},
        {"held of an unopened node", message(BRIDGE_MAGIC, BRIDGE_OP_QUERY_HELD, daemon.node(), 0), -EBADF},
        {"held of no node", message(BRIDGE_MAGIC, BRIDGE_OP_QUERY_HELD, 9999, 0), -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        BridgeMessage reply{};
        ASSERT_EQ(recv(s, &reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
        EXPECT_EQ(reply.magic, BRIDGE_MAGIC);
        EXPECT_EQ(reply.op, BRIDGE_OP_REPLY);
        EXPECT_EQ(reply.status, c.status);
    }

    // A descriptor pushed at the server is closed there, not kept.
    {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        BridgeMessage hello{BRIDGE_MAGIC, BRIDGE_OP_HELLO, 0, -1, 0, 0};
        iovec part{&hello, sizeof(hello)};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&m);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pipeFds[0], sizeof(int));
        ASSERT_EQ(sendmsg(s, &m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(hello)));
        close(pipeFds[0]);
        BridgeMessage reply{};
        ASSERT_EQ(recv(s, &reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
        EXPECT_EQ(reply.status, 0);
        // The read end's last holder was the server: with it closed, the
        // write end sees nobody reading.
        signal(SIGPIPE, SIG_IGN);
        const char byte = 1;
        EXPECT_EQ(write(pipeFds[1], &byte, 1), -1);
        close(pipeFds[1]);
    }
    close(s);

    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    std::vector<BridgeListEntry> nodes;
    ASSERT_TRUE(client.listNodes(nodes, error)) << error;
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_EQ(daemon.notify(), 0);
}

TEST(UserBridgeServer, SocketFileIsGuardedAndNeverStolen)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    struct stat status {};
    ASSERT_EQ(stat(lab.socketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_gid, getegid());
    EXPECT_EQ(status.st_uid, geteuid());

    // A second bridge on the same path finds it live and leaves it alone.
    UserBridgeDriver second(BridgeLab::config(lab.socketPath, std::to_string(getegid())));
    EXPECT_FALSE(second.openControl());
    EXPECT_NE(second.lastError().find("in use"), std::string::npos) << second.lastError();
    BridgeClient client;
    std::string error;
    EXPECT_TRUE(client.connect(lab.socketPath, error)) << error;

    // Stopping removes the socket; a stale one is replaced; a file that is
    // no socket is never removed.
    lab.driver.closeControl();
    EXPECT_NE(access(lab.socketPath.c_str(), F_OK), 0);
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, lab.socketPath.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(stale);
    EXPECT_TRUE(lab.start()) << lab.driver.lastError();
    lab.driver.closeControl();

    const int file = open(lab.socketPath.c_str(), O_CREAT | O_WRONLY, 0600);
    close(file);
    EXPECT_FALSE(lab.driver.openControl());
    EXPECT_NE(lab.driver.lastError().find("not a socket"), std::string::npos) << lab.driver.lastError();
    EXPECT_EQ(access(lab.socketPath.c_str(), F_OK), 0);

    UserBridgeDriver unknown(BridgeLab::config(lab.directory + "/other.sock", "no-such-group-here"));
    EXPECT_FALSE(unknown.openControl());
    EXPECT_NE(unknown.lastError().find("group"), std::string::npos);
}

// Peers running as nobody (65534), with or without the bridge's group. The
// socket file keeps out whoever lacks the group; with the file opened to
// everyone, the credential check still does.
TEST(UserBridgeServer, OnlyRootAndTheGroupMayUseTheBridge)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take other identities";
    constexpr gid_t GROUP = 4242;
    constexpr uid_t NOBODY = 65534;
    BridgeLab lab(std::to_string(GROUP));
    ASSERT_TRUE(lab.start()) << lab.driver.lastError();
    ASSERT_EQ(chmod(lab.directory.c_str(), 0755), 0);
    struct stat status {};
    ASSERT_EQ(stat(lab.socketPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, GROUP);

    enum Outcome { CONNECTED = 10, REFUSED_BY_SERVER = 11, REFUSED_BY_FILE = 12, OTHER = 13 };
    const struct {
        const char* who;
        gid_t gid;
        std::vector<gid_t> groups;
        bool openFile;
        int outcome;
    } cases[] = {
        {"root", 0, {}, false, CONNECTED},
        {"nobody", NOBODY, {}, false, REFUSED_BY_FILE},
        {"nobody, file open to all", NOBODY, {}, true, REFUSED_BY_SERVER},
        {"nobody in the group", GROUP, {}, false, CONNECTED},
        {"nobody with the group as a supplementary group", NOBODY, {GROUP}, false, CONNECTED},
        {"nobody with other groups, file open to all", NOBODY, {100, 200}, true, REFUSED_BY_SERVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(chmod(lab.socketPath.c_str(), c.openFile ? 0666 : 0660), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.gid != 0) {
                if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 || setuid(NOBODY) != 0) {
                    _exit(OTHER);
                }
            }
            BridgeClient client;
            std::string error;
            if (client.connect(lab.socketPath, error)) _exit(CONNECTED);
            if (error.find("refused this user") != std::string::npos) _exit(REFUSED_BY_SERVER);
            if (error.find("no permission") != std::string::npos) _exit(REFUSED_BY_FILE);
            _exit(OTHER);
        }
        int result = 0;
        ASSERT_EQ(waitpid(child, &result, 0), child);
        ASSERT_TRUE(WIFEXITED(result));
        EXPECT_EQ(WEXITSTATUS(result), c.outcome);
    }
}

// Another process plays into the node exactly as the driver would: its
// bytes and header writes appear in the daemon's mapping, and the daemon's
// notification reaches it.
TEST(UserBridgeServer, AnotherProcessSharesTheMemory)
{
    BridgeLab lab;
    ASSERT_TRUE(lab.start());
    FakeDaemon daemon(lab.driver);
    ASSERT_TRUE(daemon.attach(RING, FakePublish()));
    const int number = daemon.node();
    constexpr uint32_t BYTES = 1000;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BridgeClient client;
        BridgeNode node;
        std::string error;
        if (!client.connect(lab.socketPath, error) || !node.open(client, number, true, error)) _exit(1);
        uint8_t* ring = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(node.header())) - RING;
        for (uint32_t i = 0; i < BYTES; ++i) ring[i] = static_cast<uint8_t>(i * 7);
        BridgeHeader* header = const_cast<BridgeHeader*>(node.header());
        bridgeStore(header->writePos, BYTES);
        bridgeStore(header->writeCount, uint32_t(1));
        // The daemon answers by moving readPos and notifying.
        const unsigned got = client.waitEvent(number, 20000);
        if ((got & BRIDGE_EVENT_NOTIFY) == 0) _exit(2);
        _exit(bridgeLoad(header->readPos) == BYTES ? 0 : 3);
    }
    BridgeHeader* header = daemon.header();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (bridgeLoad(header->writeCount) != 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(bridgeLoad(header->writeCount), 1u);
    EXPECT_EQ(bridgeLoad(header->writePos), BYTES);
    EXPECT_EQ(bridgeLoad(header->driverFlags), DRIVER_FLAG_MEMORY_OPEN);
    bool same = true;
    for (uint32_t i = 0; i < BYTES; ++i) same = same && daemon.mapping()[i] == static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(same);
    bridgeStore(header->readPos, BYTES);
    EXPECT_EQ(daemon.notify(), 0);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
}

}  // namespace
