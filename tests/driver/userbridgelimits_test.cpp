// What a client of the user-space bridge cannot take from the others: write
// access to a node it only holds for reading, and the connection slots.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "driver/BridgeProtocol.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t RING = 65536;
constexpr gid_t GROUP = 4242;
constexpr uid_t NOBODY = 65534;
constexpr unsigned PER_USER = 8;  // the server's default cap of one user

struct Identity {
    uid_t uid;
    gid_t gid;
};

// As root, DAC checks would let the test through anything; the client then
// runs as an ordinary member of the bridge's group, as in a real system.
// Without root it stays who it is (the daemon's own user, the strictest
// case for a file mode).
bool takeIdentity(const Identity* who)
{
    if (who == nullptr) return true;
    const gid_t groups[] = {who->gid};
    // Dumpable again after the change of user, so that /proc/self/fd is
    // judged by the file's mode alone.
    return setgroups(1, groups) == 0 && setgid(who->gid) == 0 && setuid(who->uid) == 0 &&
           prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A connection that says nothing, made as who (null: this process).
// Credentials are taken at connect(), so a child connects and hands the
// socket over.
int silentConnection(const std::string& path, const Identity* who)
{
    const sockaddr_un address = addressOf(path);
    if (who == nullptr) {
        const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return s;
        if (s >= 0) close(s);
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (!takeIdentity(who) || s < 0 ||
            connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(1);
        }
        char byte = 0;
        iovec part{&byte, 1};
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
        std::memcpy(CMSG_DATA(header), &s, sizeof(int));
        _exit(sendmsg(pair[1], &m, 0) == 1 ? 0 : 2);
    }
    close(pair[1]);
    int result = 0;
    if (child < 0 || waitpid(child, &result, 0) != child || !WIFEXITED(result) || WEXITSTATUS(result) != 0) {
        close(pair[0]);
        return -1;
    }
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    int s = -1;
    if (recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&m) != nullptr) {
        std::memcpy(&s, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(int));
    }
    close(pair[0]);
    return s;
}

// What the server says before it hangs up on a silent connection: the
// REFUSED status, then the end. 1 when it sent something else, 2 when the
// connection stayed open past the wait.
int refusalOf(int s, int waitSeconds)
{
    timeval limit{waitSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    BridgeMessage message{};
    ssize_t got = recv(s, &message, sizeof(message), 0);
    if (got < 0 && errno == ECONNRESET) got = recv(s, &message, sizeof(message), 0);
    if (got < 0) return 2;
    if (got != sizeof(message) || message.magic != BRIDGE_MAGIC || message.op != BRIDGE_OP_REFUSED) return 1;
    char more;
    if (recv(s, &more, 1, 0) != 0) return 1;
    return message.status;
}

std::vector<uint8_t> pattern(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    uint32_t x = 7;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

// Plays audio into node through the client library; "" or what failed.
std::string play(const std::string& socketPath, int number, const std::vector<uint8_t>& audio)
{
    BridgeClient client;
    BridgeNode node;
    std::string error;
    if (!client.connect(socketPath, error) || !node.open(client, number, true, error) ||
        !node.configure({SampleFormat::S16, 48000, 2}, 256, 4, 10000, error) || !node.waitConnected(10000, error)) {
        return "play: " + error;
    }
    node.start();
    if (!node.write(audio.data(), audio.size(), 20000, nullptr, error) || !node.drain(20000, nullptr, error)) {
        return "play: " + error;
    }
    node.close();
    return "";
}

class BridgeLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = geteuid() == 0;
        lab = std::make_unique<BridgeLab>(root ? std::to_string(GROUP) : std::to_string(getegid()));
        ASSERT_TRUE(lab->start()) << lab->driver.lastError();
        // Others must reach the socket inside the private folder.
        if (root) {
            ASSERT_EQ(chmod(lab->directory.c_str(), 0755), 0);
        }
        daemon = std::make_unique<FakeDaemon>(lab->driver);
        ASSERT_TRUE(daemon->attach(RING, FakePublish()));
        daemon->follow(FakeFollow());
    }
    void TearDown() override
    {
        daemon.reset();
        lab.reset();
    }

    bool root = false;
    std::unique_ptr<BridgeLab> lab;
    std::unique_ptr<FakeDaemon> daemon;
};

// A client reopens each descriptor it got through /proc/self/fd for
// writing; every attempt is refused, and the same client then plays
// bit-exact through the library. The child reports every failed check.
TEST_F(BridgeLimits, ANodeDescriptorCannotBeReopenedForWriting)
{
    const std::vector<uint8_t> audio = pattern(48 * 1024);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string failures;
        const Identity member{NOBODY, GROUP};
        if (!takeIdentity(root ? &member : nullptr)) failures += "cannot take the member's identity\n";
        BridgeClient client;
        std::string error;
        if (!client.connect(lab->socketPath, error)) failures += "connect: " + error + "\n";
        const struct {
            const char* what;
            bool play;
        } descriptors[] = {{"watcher", false}, {"player", true}};
        const struct {
            const char* name;
            int flags;
        } modes[] = {{"O_RDWR", O_RDWR}, {"O_WRONLY", O_WRONLY}};
        for (const auto& d : descriptors) {
            int fd = -1;
            uint32_t ring = 0;
            if (!client.openNode(daemon->node(), d.play, fd, ring, error)) {
                failures += std::string(d.what) + " open: " + error + "\n";
                continue;
            }
            for (const auto& mode : modes) {
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                const int again = open(self.c_str(), mode.flags | O_CLOEXEC);
                const int why = errno;
                if (again >= 0) {
                    failures += std::string(d.what) + ": reopened " + mode.name + "\n";
                    close(again);
                } else if (why != EACCES && why != EPERM) {
                    failures += std::string(d.what) + ": " + mode.name + " failed with " + std::strerror(why) + "\n";
                }
            }
            if (!d.play) {
                void* writable = mmap(nullptr, RING + BRIDGE_HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (writable != MAP_FAILED) failures += "watcher: mapped writable\n";
                void* readable = mmap(nullptr, RING + BRIDGE_HEADER_BYTES, PROT_READ, MAP_SHARED, fd, 0);
                if (readable == MAP_FAILED) {
                    failures += "watcher: cannot map for reading\n";
                } else if (mprotect(readable, RING + BRIDGE_HEADER_BYTES, PROT_READ | PROT_WRITE) == 0) {
                    failures += "watcher: mapping made writable\n";
                }
            }
            close(fd);
            if (!client.closeNode(daemon->node(), error)) failures += std::string(d.what) + " close: " + error + "\n";
        }
        failures += play(lab->socketPath, daemon->node(), audio);
        const ssize_t ignored = write(report[1], failures.data(), failures.size());
        static_cast<void>(ignored);
        _exit(0);
    }
    close(report[1]);
    std::string failures;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof(buffer))) > 0;) failures.append(buffer, size_t(got));
    close(report[0]);
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(failures, "");
    daemon->stopFollowing();
    EXPECT_TRUE(daemon->received() == audio) << daemon->received().size() << " bytes received of " << audio.size();
}

// 64 connections that never speak, from one user (the player's own) or
// from eight others: the player connecting after them gets its node and
// plays at once, and every silent one is closed with a reason: when its
// place was taken, or when the time limit ran out.
class SilentConnections : public BridgeLimits, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SilentConnections, NeverKeepAPlayerOut)
{
    const unsigned users = GetParam();
    if (users > 1 && !root) GTEST_SKIP() << "needs root to connect as other users";
    std::vector<int> silent;
    for (unsigned i = 0; i < 64; ++i) {
        const Identity who{60001 + i % users, GROUP};
        const int s = silentConnection(lab->socketPath, users > 1 ? &who : nullptr);
        ASSERT_GE(s, 0) << "connection " << i;
        silent.push_back(s);
    }

    const auto began = Clock::now();
    const std::vector<uint8_t> audio = pattern(16 * 1024);
    EXPECT_EQ(play(lab->socketPath, daemon->node(), audio), "");
    // Generous: the limit of the silent ones is 2 s, the play itself short.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    daemon->stopFollowing();
    EXPECT_TRUE(daemon->received() == audio);

    // A client that spoke keeps its connection past the time limit.
    BridgeClient speaker;
    std::string error;
    ASSERT_TRUE(speaker.connect(lab->socketPath, error)) << error;

    unsigned timedOut = 0, displaced = 0;
    for (const int s : silent) {
        const int status = refusalOf(s, 30);
        close(s);
        if (status == -ETIMEDOUT) {
            ++timedOut;
        } else if (status == -ECONNABORTED) {
            ++displaced;
        } else {
            ADD_FAILURE() << "a silent connection ended with " << status;
        }
    }
    EXPECT_EQ(timedOut + displaced, 64u);
    EXPECT_GE(timedOut, 1u);   // some outlived the others and met the limit
    EXPECT_GE(displaced, 1u);  // more than fit: some gave way to newer ones

    std::vector<BridgeListEntry> nodes;
    EXPECT_TRUE(speaker.listNodes(nodes, error)) << error;
    EXPECT_EQ(nodes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Users, SilentConnections, ::testing::Values(1u, 8u),
                         [](const ::testing::TestParamInfo<unsigned>& item) {
                             return item.param == 1 ? std::string("OneUser") : std::string("EightUsers");
                         });

// Connections that speak are never displaced: one user past the cap is
// refused with a reason the library reports, while the ones it holds keep
// working and another user still gets in.
TEST_F(BridgeLimits, OneUserOverTheCapIsRefusedWithAReason)
{
    std::vector<std::unique_ptr<BridgeClient>> held;
    std::string error;
    for (unsigned i = 0; i < PER_USER; ++i) {
        held.push_back(std::make_unique<BridgeClient>());
        ASSERT_TRUE(held.back()->connect(lab->socketPath, error)) << i << ": " << error;
    }
    BridgeClient over;
    EXPECT_FALSE(over.connect(lab->socketPath, error));
    EXPECT_NE(error.find("this user already has 8 connections"), std::string::npos) << error;
    EXPECT_FALSE(over.isConnected());

    for (const auto& client : held) {
        std::vector<BridgeListEntry> nodes;
        EXPECT_TRUE(client->listNodes(nodes, error)) << error;
    }

    if (root) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const Identity other{NOBODY, GROUP};
            BridgeClient client;
            std::string why;
            _exit(takeIdentity(&other) && client.connect(lab->socketPath, why) ? 0 : 1);
        }
        int result = 0;
        ASSERT_EQ(waitpid(child, &result, 0), child);
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << "another user was kept out";
    }

    held.pop_back();
    // The server sees the hang-up on its next pass.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool connected = false;
    while (!(connected = over.connect(lab->socketPath, error)) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(connected) << error;
}

}  // namespace
