// The node list's hook: its query of the bridge against whatever may sit
// at the socket, and the hook as ALSA runs it, in this process, against a
// user-space bridge with FakeDaemon nodes.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alsa/BridgeNodeQuery.h"
#include "alsa/NodeDevices.h"
#include "driver/BridgeProtocol.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A server at a socket that answers every request with what answer
// decides (nothing, when it returns false).
class ScriptedServer {
public:
    using Answer = std::function<bool(int fd, const BridgeMessage& request)>;

    // Binds and listens on path with the given socket type; the serving thread starts only when
    // both succeed and accepting is set, so a non-accepting server leaves connections waiting in
    // the backlog of 4 with no reply.
    ScriptedServer(const std::string& path, int type, bool accepting, Answer script)
        : answer(std::move(script))
    {
        listenFd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed first and at most sun_path minus one bytes are copied, so the path
        // stays terminated; a longer path is cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // ok() reports this flag, which is true only if both bind and listen succeeded.
        bound = bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(listenFd, 4) == 0;
        // The thread uses answer and stopping, which are already initialised when the constructor
        // body runs.
        if (bound && accepting) thread = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        // run checks this flag once per poll round of at most 20 ms, so the join below waits about
        // that long plus any answer in progress.
        stopping = true;
        // The listening descriptor is closed only after the join, so the thread never polls a
        // closed descriptor.
        if (thread.joinable()) thread.join();
        ::close(listenFd);
    }
    bool ok() const { return bound; }

private:
    // Each round polls the listening socket and every accepted client, accepts at most one new
    // client, then reads one message from each client that reported an event and hands it to
    // answer; answer's return value is not used.
    void run()
    {
        std::vector<int> clients;
        while (!stopping) {
            // The list is rebuilt every round with the listener at index 0, so a client accepted
            // in this round is polled from the next one.
            std::vector<pollfd> wanted{{listenFd, POLLIN, 0}};
            for (int c : clients) wanted.push_back({c, POLLIN, 0});
            // A timeout or a failed poll just starts the next round, which is where stopping is
            // checked.
            if (poll(wanted.data(), wanted.size(), 20) <= 0) continue;
            if ((wanted[0].revents & POLLIN) != 0) {
                const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) clients.push_back(c);
            }
            for (size_t i = 1; i < wanted.size(); ++i) {
                if (wanted[i].revents == 0) continue;
                BridgeMessage request{};
                // Reads at most one message's worth without blocking; nothing read, an error or a
                // hang-up skips the answer for this round.
                if (recv(wanted[i].fd, &request, sizeof(request), MSG_DONTWAIT) <= 0) continue;
                answer(wanted[i].fd, request);
            }
        }
        // Client descriptors are closed only when the thread stops.
        for (int c : clients) ::close(c);
    }

    Answer answer;
    int listenFd = -1;
    bool bound = false;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Sends the message followed by extra in one sendmsg call, so a SOCK_SEQPACKET peer gets them as a
// single record. When passFd is given it travels as SCM_RIGHTS, and MSG_NOSIGNAL turns a hung-up
// peer into an error return instead of SIGPIPE. The result of sendmsg is ignored.
void sendMessage(int fd, const BridgeMessage& m, const std::vector<uint8_t>& extra = {}, int passFd = -1)
{
    std::vector<uint8_t> packet(sizeof(m));
    std::memcpy(packet.data(), &m, sizeof(m));
    packet.insert(packet.end(), extra.begin(), extra.end());
    iovec part{packet.data(), packet.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Room for exactly one descriptor, aligned for cmsghdr; it is attached only when passFd is not
    // negative.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    sendmsg(fd, &header, MSG_NOSIGNAL);
}

BridgeMessage reply(const BridgeMessage& request, int32_t status, uint64_t value, uint16_t count = 0)
{
    // A reply keeps the request's node; count sits in the third field, which the list reply uses
    // for its number of entries.
    return BridgeMessage{BRIDGE_MAGIC, BRIDGE_OP_REPLY, count, request.node, status, value};
}

std::vector<uint8_t> entries(const std::vector<BridgeListEntry>& list)
{
    // The raw bytes of the entries back to back; memcpy is skipped for an empty list, whose data()
    // may be null.
    std::vector<uint8_t> out(list.size() * sizeof(BridgeListEntry));
    if (!list.empty()) std::memcpy(out.data(), list.data(), out.size());
    return out;
}

// A server that speaks the protocol up to the list, then does what
// afterHello says.
ScriptedServer::Answer helloThen(std::function<bool(int, const BridgeMessage&)> afterHello)
{
    // A HELLO always gets status 0 with BRIDGE_PROTOCOL_VERSION as its value; every other request
    // goes to afterHello.
    return [afterHello](int fd, const BridgeMessage& request) {
        if (request.op == BRIDGE_OP_HELLO) {
            sendMessage(fd, reply(request, 0, BRIDGE_PROTOCOL_VERSION));
            return true;
        }
        return afterHello(fd, request);
    };
}

// Node memory of ring bytes plus bytes more, named as given.
int nodeMemory(uint32_t ring, size_t bytes, const std::string& target)
{
    // The memory is ring plus bytes long, and the header sits at offset ring; a failed ftruncate
    // or pwrite still returns the descriptor.
    const int fd = memfd_create("node", MFD_CLOEXEC);
    if (ftruncate(fd, static_cast<off_t>(ring + bytes)) != 0) return fd;
    BridgeHeader header{};
    std::strncpy(header.targetName, target.c_str(), sizeof(header.targetName) - 1);
    std::strncpy(header.outputName, "Out", sizeof(header.outputName) - 1);
    // Only as much of the header as fits in bytes is written: with bytes = 100, the first 100
    // bytes of the header land at offset ring.
    const size_t n = std::min(bytes, sizeof(header));
    if (pwrite(fd, &header, n, ring) != static_cast<ssize_t>(n)) return fd;
    return fd;
}

class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in this buffer, so the buffer must be writable.
        char name[] = "/tmp/vizirora-nodelist-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        socketPath = directory + "/bridge.sock";
    }
    void TearDown() override
    {
        unlink(socketPath.c_str());
        // rmdir succeeds only if the directory is empty again, that is, if the socket file was its
        // only entry.
        rmdir(directory.c_str());
    }

    // The query's answer and how long it took.
    bool query(std::vector<NamedNode>& nodes, std::chrono::milliseconds& took, int timeoutMs = 300)
    {
        const auto start = Clock::now();
        const bool ok = queryBridgeNodes(socketPath, timeoutMs, nodes);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return ok;
    }

    std::string directory;
    std::string socketPath;
};

// Whatever is at the socket, the answer is "no nodes", and soon.
TEST_F(Query, AnythingButABridgeGivesNoNodesQuickly)
{
    // Each row names a server, its socket type, whether it accepts, and how it answers; null means
    // the server never accepts.
    const struct {
        const char* what;
        int type;
        bool accepting;
        ScriptedServer::Answer answer;
    } servers[] = {
        {"a server that never accepts", SOCK_SEQPACKET, false, nullptr},
        {"a server that never answers", SOCK_SEQPACKET, true, [](int, const BridgeMessage&) { return false; }},
        {"a server that hangs up", SOCK_SEQPACKET, true, [](int fd, const BridgeMessage&) { return shutdown(fd, SHUT_RDWR) == 0; }},
        {"a stream socket", SOCK_STREAM, true, [](int, const BridgeMessage&) { return false; }},
        {"a refusal", SOCK_SEQPACKET, true,
         [](int fd, const BridgeMessage& r) {
             // A refusal carries op REFUSED and status -EACCES rather than a reply.
             sendMessage(fd, BridgeMessage{BRIDGE_MAGIC, BRIDGE_OP_REFUSED, 0, r.node, -EACCES, 0});
             return true;
         }},
        {"another magic", SOCK_SEQPACKET, true,
         [](int fd, const BridgeMessage& r) {
             BridgeMessage m = reply(r, 0, BRIDGE_PROTOCOL_VERSION);
             // Everything else is a valid hello reply; only the magic differs.
             m.magic = 0x12345678;
             sendMessage(fd, m);
             return true;
         }},
        {"another protocol version", SOCK_SEQPACKET, true,
         [](int fd, const BridgeMessage& r) {
             sendMessage(fd, reply(r, 0, BRIDGE_PROTOCOL_VERSION + 1));
             return true;
         }},
        {"a short packet", SOCK_SEQPACKET, true,
         [](int fd, const BridgeMessage&) {
             const uint32_t magic = BRIDGE_MAGIC;
             // Only four bytes, less than a whole message.
             return send(fd, &magic, sizeof(magic), MSG_NOSIGNAL) > 0;
         }},
        {"events and no reply", SOCK_SEQPACKET, true,
         [](int fd, const BridgeMessage&) {
             // Fifty events and never a reply: the query must not wait forever while events keep
             // coming.
             for (int i = 0; i < 50; ++i) sendMessage(fd, BridgeMessage{BRIDGE_MAGIC, BRIDGE_OP_EVENT_NOTIFY, 0, 1, 0, 0});
             return true;
         }},
        {"a list that fails", SOCK_SEQPACKET, true,
         helloThen([](int fd, const BridgeMessage& r) {
             sendMessage(fd, reply(r, -EIO, 0));
             return true;
         })},
        {"an open without memory", SOCK_SEQPACKET, true,
         helloThen([](int fd, const BridgeMessage& r) {
             if (r.op == BRIDGE_OP_LIST) {
                 // One entry, node 3 with a 4096-byte ring; the open reply names a ring of 4096
                 // but passes no descriptor.
                 sendMessage(fd, reply(r, 0, 0, 1), entries({{3, 4096}}));
             } else {
                 sendMessage(fd, reply(r, 0, 4096));
             }
             return true;
         })},
        {"memory smaller than its ring and header", SOCK_SEQPACKET, true,
         helloThen([](int fd, const BridgeMessage& r) {
             if (r.op == BRIDGE_OP_LIST) {
                 sendMessage(fd, reply(r, 0, 0, 1), entries({{3, 4096}}));
             } else {
                 // 4096 plus 100 bytes is less than the ring plus a whole header.
                 const int memory = nodeMemory(4096, 100, "Den");
                 sendMessage(fd, reply(r, 0, 4096), {}, memory);
                 ::close(memory);
             }
             return true;
         })},
        {"a ring size out of bounds", SOCK_SEQPACKET, true,
         helloThen([](int fd, const BridgeMessage& r) {
             if (r.op == BRIDGE_OP_LIST) {
                 sendMessage(fd, reply(r, 0, 0, 1), entries({{3, 4096}}));
             } else {
                 const int memory = nodeMemory(4096, BRIDGE_HEADER_BYTES, "Den");
                 // The memory is big enough, but the reply claims a ring of 1 << 40 bytes.
                 sendMessage(fd, reply(r, 0, uint64_t(1) << 40), {}, memory);
                 ::close(memory);
             }
             return true;
         })},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.what);
        // The socket file from the last round is still there, and bind would fail while it exists.
        unlink(socketPath.c_str());
        ScriptedServer server(socketPath, s.type, s.accepting, s.answer);
        ASSERT_TRUE(server.ok());
        // Pre-filled so that a failing query is seen to empty the vector.
        std::vector<NamedNode> nodes{{1, "left", "over"}};
        std::chrono::milliseconds took{};
        EXPECT_FALSE(query(nodes, took));
        EXPECT_TRUE(nodes.empty());
        // The time limit is 300 ms; a loaded machine may add to it, but not
        // seconds.
        EXPECT_LT(took, 3s);
    }
}

TEST_F(Query, NoSocketOrNoPermissionGivesNoNodesAtOnce)
{
    std::vector<NamedNode> nodes;
    std::chrono::milliseconds took{};
    // Nothing there.
    EXPECT_FALSE(query(nodes, took, 2000));
    EXPECT_LT(took, 1s);
    // A plain file.
    std::ofstream(socketPath) << "not a socket";
    // A regular file at the path cannot be connected to, which must also fail without waiting.
    EXPECT_FALSE(query(nodes, took, 2000));
    EXPECT_LT(took, 1s);
    unlink(socketPath.c_str());
    // A path longer than a socket address holds.
    EXPECT_FALSE(queryBridgeNodes("/tmp/" + std::string(200, 'x'), 2000, nodes));
    EXPECT_TRUE(nodes.empty());
}

TEST_F(Query, ANodeGoneBetweenListAndOpenIsLeftOutAndEveryDescriptorClosed)
{
    ScriptedServer server(socketPath, SOCK_SEQPACKET, true, helloThen([](int fd, const BridgeMessage& r) {
        if (r.op == BRIDGE_OP_LIST) {
            // Node 0 and a repeat are not nodes; node 4 went away.
            sendMessage(fd, reply(r, 0, 0, 5), entries({{0, 4096}, {3, 4096}, {3, 4096}, {4, 4096}, {5, 8192}}));
        } else if (r.node == 4) {
            sendMessage(fd, reply(r, -ENOENT, 0));
        } else {
            // Node 3 gets a 4096-byte ring named Den; every other node opened here, that is node
            // 5, gets an 8192-byte ring named Shelf.
            const uint32_t ring = r.node == 3 ? 4096 : 8192;
            const int memory = nodeMemory(ring, BRIDGE_HEADER_BYTES, r.node == 3 ? "Den" : "Shelf");
            // An event between the open and its reply is passed over.
            sendMessage(fd, BridgeMessage{BRIDGE_MAGIC, BRIDGE_OP_EVENT_WAKEUP, 0, r.node, 0, 0});
            // The memory goes with the reply and is closed here at once; the descriptor passed in
            // the message is the receiver's own copy.
            sendMessage(fd, reply(r, 0, ring), {}, memory);
            ::close(memory);
        }
        return true;
    }));
    ASSERT_TRUE(server.ok());
    // Probes the lowest free descriptor and frees it again at once.
    const int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(before);
    std::vector<NamedNode> nodes;
    std::chrono::milliseconds took{};
    ASSERT_TRUE(query(nodes, took, 2000));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node, 3);
    EXPECT_EQ(nodes[0].target, "Den");
    EXPECT_EQ(nodes[0].output, "Out");
    EXPECT_EQ(nodes[1].node, 5);
    EXPECT_EQ(nodes[1].target, "Shelf");
    // The lowest free descriptor is the same as before: none was kept.
    const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Any socket or memory descriptor the query had left open would take that number, and this
    // open would get a higher one.
    EXPECT_EQ(after, before);
    ::close(after);
}

// The daemon's own bridge, with names as the network may send them.
TEST(QueryBridge, ListsEveryAttachedNodeWithItsNames)
{
    BridgeLab bridge;
    ASSERT_TRUE(bridge.start());
    // The names hold quotes, braces, a newline and other characters that mean something in ALSA
    // configuration syntax, a 63-character target, and bytes that are not valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Kitchen", "Line Out"},
        {"Den \"}\n pcm.x {", "\\$@|"},
        {std::string(63, 'L'), "K\xC3\xBC" "che\xFF"},
    };
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    for (const auto& [target, output] : names) {
        FakePublish publish;
        publish.targetName = target;
        publish.outputName = output;
        daemons.push_back(std::make_unique<FakeDaemon>(bridge.driver));
        ASSERT_TRUE(daemons.back()->attach(65536, publish));
    }
    std::vector<NamedNode> nodes;
    ASSERT_TRUE(queryBridgeNodes(bridge.socketPath, 2000, nodes));
    ASSERT_EQ(nodes.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // Nodes are expected in the order they were attached.
        EXPECT_EQ(nodes[i].node, daemons[i]->node());
        EXPECT_EQ(nodes[i].target, names[i].first);
        EXPECT_EQ(nodes[i].output, names[i].second);
    }
    daemons[1]->detach();
    // The same vector is passed again, so this checks that the query replaces its contents rather
    // than appending.
    ASSERT_TRUE(queryBridgeNodes(bridge.socketPath, 2000, nodes));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node, daemons[0]->node());
    EXPECT_EQ(nodes[1].node, daemons[2]->node());
}

// The hook as ALSA runs it when it reads a configuration file.
class Hook : public ::testing::Test {
protected:
    // The shipped hook's snippet with this bridge's socket and the build's
    // module, plus extra.
    std::string writeConfig(const std::string& socketPath, const std::string& extra = "")
    {
        // VIZIRORA_ALSA_NODES_CONF names the shipped snippet; its first quoted system socket path
        // is swapped for this bridge's socket, and the text is left as it is if that path is
        // absent.
        std::ifstream shipped(VIZIRORA_ALSA_NODES_CONF);
        std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
        const std::string systemSocket = "\"/run/vizirora/bridge.sock\"";
        const size_t at = text.find(systemSocket);
        if (at != std::string::npos) text.replace(at, systemSocket.size(), "\"" + socketPath + "\"");
        // The hook_func entry points ALSA at the module under test, and extra goes after it.
        text += std::string("\nhook_func.vizirora_nodes { lib \"") + VIZIRORA_CONF_MODULE + "\" }\n" + extra;
        std::ofstream(configPath) << text;
        return configPath;
    }

    // The configuration as ALSA reads it; null when it could not.
    snd_config_t* load()
    {
        snd_config_t* top = nullptr;
        snd_config_update_t* update = nullptr;
        // Reads only configPath; the update record is not kept, so each call reads the file and
        // runs the hook again.
        const int err = snd_config_update_r(&top, &update, configPath.c_str());
        if (update != nullptr) snd_config_update_free(update);
        if (err < 0) return nullptr;
        return top;
    }

    static std::string text(snd_config_t* top, const std::string& key)
    {
        snd_config_t* node = nullptr;
        const char* value = nullptr;
        if (snd_config_search(top, key.c_str(), &node) < 0 || snd_config_get_string(node, &value) < 0) return "<none>";
        return value;
    }

    void TearDown() override { unlink(configPath.c_str()); }

    BridgeLab bridge;
    // Needs bridge.directory, so bridge must stay declared before this member.
    const std::string configPath = bridge.directory + "/nodes.conf";
};

TEST_F(Hook, AddsADeviceForEveryNodeAndKeepsTheConfigurationsOwn)
{
    ASSERT_TRUE(bridge.start());
    FakeDaemon kitchen(bridge.driver);
    FakePublish publish;
    publish.targetName = "Kitchen";
    publish.outputName = "Line Out";
    ASSERT_TRUE(kitchen.attach(65536, publish));
    FakeDaemon den(bridge.driver);
    publish.targetName = "Den";
    // An output name with a quote and a brace, to check how device names and values are formed
    // from it.
    publish.outputName = "Shelf\" }";
    ASSERT_TRUE(den.attach(65536, publish));

    // A definition of the configuration's own under one of the names wins.
    writeConfig(bridge.socketPath, "pcm.vizirora_den_shelf { type null }\n");
    snd_config_t* top = load();
    ASSERT_NE(top, nullptr);
    // The expected device name is the names joined, lowercased, with spaces as underscores and the
    // rest dropped; node is "target:output" and the description is "target: output".
    EXPECT_EQ(text(top, "pcm.vizirora_kitchen_line_out.type"), "vizirora");
    EXPECT_EQ(text(top, "pcm.vizirora_kitchen_line_out.node"), "Kitchen:Line Out");
    EXPECT_EQ(text(top, "pcm.vizirora_kitchen_line_out.socket"), bridge.socketPath);
    EXPECT_EQ(text(top, "pcm.vizirora_kitchen_line_out.hint.description"), "Kitchen: Line Out");
    EXPECT_EQ(text(top, "ctl.vizirora_kitchen_line_out.type"), "vizirora");
    EXPECT_EQ(text(top, "pcm.vizirora_den_shelf.type"), "null");
    // The configuration's own pcm entry stays, yet the hook's ctl entry for the same name is still
    // added, with the raw output name.
    EXPECT_EQ(text(top, "ctl.vizirora_den_shelf.node"), "Den:Shelf\" }");
    snd_config_delete(top);

    // Read again after a node went: it is gone from the devices.
    kitchen.detach();
    // Loading again runs the hook against the bridge again, so the detached node must be gone.
    top = load();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(text(top, "pcm.vizirora_kitchen_line_out.type"), "<none>");
    EXPECT_EQ(text(top, "ctl.vizirora_den_shelf.type"), "vizirora");
    snd_config_delete(top);
}

TEST_F(Hook, WithoutABridgeTheConfigurationLoadsWithoutDevices)
{
    // No server at all, and one that takes the connection and says nothing.
    writeConfig(bridge.socketPath, "pcm.mine { type null }\n");
    // First no server at all, then one that accepts but never answers.
    for (const bool silentServer : {false, true}) {
        SCOPED_TRACE(silentServer ? "a server that does not answer" : "no server");
        std::unique_ptr<ScriptedServer> server;
        if (silentServer) {
            server = std::make_unique<ScriptedServer>(bridge.socketPath, SOCK_SEQPACKET, true,
                                                      [](int, const BridgeMessage&) { return false; });
            ASSERT_TRUE(server->ok());
        }
        const auto start = Clock::now();
        snd_config_t* top = load();
        const auto took = Clock::now() - start;
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(text(top, "pcm.mine.type"), "null");
        snd_config_t* pcm = nullptr;
        ASSERT_EQ(snd_config_search(top, "pcm", &pcm), 0);
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, pcm)
        {
            const char* id = nullptr;
            snd_config_get_id(snd_config_iterator_entry(i), &id);
            // rfind with position 0 returns 0 only when id begins with "vizirora_", so any device
            // the hook added fails here.
            EXPECT_NE(std::string(id).rfind("vizirora_", 0), 0u) << id;
        }
        snd_config_delete(top);
        // The snippet's limit is 300 ms.
        EXPECT_LT(took, 3s);
        // The server goes first, then its socket file, so the next round starts with nothing at
        // the path.
        server.reset();
        unlink(bridge.socketPath.c_str());
    }
}

// What applications that offer a device list read: the name hints.
TEST_F(Hook, NameHintsFollowTheNodes)
{
    ASSERT_TRUE(bridge.start());
    writeConfig(bridge.socketPath);
    // snd_device_name_hint reads the global configuration, so this makes it read the test file; it
    // is unset at the end so later tests use the default again.
    setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1);
    // Collects NAME|DESC for every pcm hint; each string ALSA hands back is freed, as is the list.
    const auto hints = [] {
        std::vector<std::string> out;
        void** list = nullptr;
        if (snd_device_name_hint(-1, "pcm", &list) < 0) return out;
        for (void** h = list; *h != nullptr; ++h) {
            char* name = snd_device_name_get_hint(*h, "NAME");
            char* description = snd_device_name_get_hint(*h, "DESC");
            out.push_back(std::string(name == nullptr ? "" : name) + "|" + (description == nullptr ? "" : description));
            free(name);
            free(description);
        }
        snd_device_name_free_hint(list);
        return out;
    };
    const std::string kitchen = "vizirora_kitchen_line_out|Kitchen: Line Out";
    // Before any node is attached, nothing in this configuration gives a pcm hint.
    EXPECT_EQ(hints(), std::vector<std::string>{});
    {
        // The node lives only within this block; the test expects its hint to be gone once it is
        // destroyed.
        FakeDaemon node(bridge.driver);
        FakePublish publish;
        publish.targetName = "Kitchen";
        publish.outputName = "Line Out";
        ASSERT_TRUE(node.attach(65536, publish));
        EXPECT_EQ(hints(), std::vector<std::string>{kitchen});
    }
    EXPECT_EQ(hints(), std::vector<std::string>{});
    unsetenv("ALSA_CONFIG_PATH");
}

}  // namespace
