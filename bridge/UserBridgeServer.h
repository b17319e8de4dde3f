#pragma once
// The user-space bridge's server: the stand-in for the kernel driver that
// runs inside the daemon. Every attached node is a memfd of R + 368 bytes
// (ring, then BridgeHeader), sealed against shrinking and growing so that
// no peer can pull pages away from under the daemon's mapping. Clients on
// a Unix-domain socket (bridge/BridgeProtocol.h) list the attached nodes
// and receive a node's descriptor: read/write for the one player of the
// node, read-only for watchers. The daemon's BR_WAKEUP and BR_NOTIFY reach
// every client that has the node open as a message on its socket, so a
// client waits in poll() and never has to poll the header.
//
// Access: the socket file is created mode 0660 with the configured group
// (owner root when the daemon runs as root), and every peer is checked
// once more when it connects (SO_PEERCRED / SO_PEERGROUPS): root, or the
// group as its primary or a supplementary group. Anything else gets one
// REFUSED message and the connection is closed. A malformed request gets an
// error reply; the connection stays.
//
// Threads: one server thread (start .. stop) accepts clients and answers
// their requests. The daemon's threads call controlRequest,
// memoryDescriptor and memoryRequest at the same time (the main thread
// attaching and detaching, node notify threads notifying). Nodes and
// clients are guarded by one lock, held only for table changes and
// non-blocking sends, never across a wait; the server thread alone opens
// and closes client sockets, and only under that lock, so a daemon thread
// never sends on a descriptor that is being reused. The kill flag is an
// atomic that kill sets and wake-ups and notifications read.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeProtocol.h"
#include "host/BridgeHeader.h"

class UserBridgeServer {
public:
    struct Settings {
        std::string socketPath;
        gid_t group = 0;
        unsigned maxClients = 32;
    };

    // Largest ring a node may have; the header's offsets are 32-bit. An
    // attach request for a larger ring, or for one that is no multiple of 8
    // (the header's 64-bit fields would not be aligned), is refused (-1).
    static constexpr uint64_t RING_LIMIT = uint64_t(1) << 30;
    // Node numbers handed out: 1 .. 254. 0 would make its detach request
    // (0x7800, 0) the shutdown request, and 0xFF is the kill request.
    static constexpr int NODE_FIRST = 1;
    static constexpr int NODE_LAST = 0xFE;

    UserBridgeServer() = default;
    ~UserBridgeServer();
    UserBridgeServer(const UserBridgeServer&) = delete;
    UserBridgeServer& operator=(const UserBridgeServer&) = delete;

    // Creates the socket and starts the server thread. A live socket at the
    // path (another daemon) is an error; a stale one is replaced; any other
    // kind of file there is left alone and is an error. False with error
    // set on failure, nothing left behind.
    bool start(const Settings& settings, std::string& error);
    // Stops the thread, hangs up on every client, drops every node and
    // removes the socket file if it is still the one created. Idempotent.
    void stop();
    bool isRunning() const { return listenFd >= 0; }
    // A client (or the control request) asked the daemon to stop.
    bool killRequested() const { return killed.load(); }

    // A control-device request with the kernel driver's numbers and
    // results (host/BridgeDriver.h); -1 for anything it does not know.
    int controlRequest(unsigned long request, unsigned long arg);
    // A new descriptor (close-on-exec) of node n's memory; -1 when there
    // is no such node.
    int memoryDescriptor(int node);
    // BR_ATTACH, BR_WAKEUP or BR_NOTIFY on node n. Wake-up and notify fail
    // (-1) once kill was asked, which makes the daemon stop.
    int memoryRequest(int node, unsigned long command);

    // Group name or number; false when no such group exists.
    static bool resolveGroup(const std::string& text, gid_t& group);

private:
    struct Node {
        int memfd = -1;
        uint32_t ringBytes = 0;
        bool attached = false;   // BR_ATTACH seen: clients may open it
        uint8_t* view = nullptr;  // the pages that hold the header
        size_t viewBytes = 0;
        BridgeHeader* header = nullptr;
        uint64_t player = 0;  // client id, 0 = none
    };
    struct Client {
        int fd = -1;
        uint64_t id = 0;
        std::vector<int> open;  // nodes this client plays or watches
    };

    void run();
    void acceptClients();
    bool peerAllowed(int fd, std::string& who) const;
    // False when the client is to be dropped.
    bool serveClient(Client& client);
    void handleRequest(Client& client, const BridgeMessage& request);
    void replyOpen(Client& client, const BridgeMessage& request, bool play);
    void replyList(Client& client);
    bool sendReply(Client& client, int node, int status, uint64_t value, int fd = -1);
    void dropClient(size_t index);
    void releaseNode(Client& client, int node);
    void detachNode(int node);
    void sendEvent(int node, uint16_t op);
    int attachNode(uint64_t ringBytes);

    Settings settings;
    int listenFd = -1;
    int wakeFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> killed{false};

    std::mutex lock;
    std::map<int, Node> nodes;
    std::vector<Client> clients;
    uint64_t nextClientId = 1;
};
