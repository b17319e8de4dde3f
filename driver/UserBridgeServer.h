#pragma once
// The user-space bridge's server: the stand-in for the kernel driver that
// runs inside the daemon. Every attached node is a memfd of R + 368 bytes
// (ring, then BridgeHeader), sealed against shrinking and growing so that
// no peer can pull pages away from under the daemon's mapping. Clients on
// a Unix-domain socket (driver/BridgeProtocol.h) list the attached nodes
// and receive a node's descriptor: read/write for the one player of the
// node, read-only for watchers. The memfd's file mode is 0400, so nobody
// but the daemon's own user (and root) can open it again through
// /proc/PID/fd, and then only for reading: a read-only holder cannot turn
// its descriptor into a writable one. The player's descriptor stays
// writable for as long as it keeps it, also after it let go of the node;
// no descriptor can be revoked. The daemon's BR_WAKEUP and BR_NOTIFY reach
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
// Slots: a connection must send its first request within
// firstRequestLimit, or it gets REFUSED (-ETIMEDOUT) and is closed. One
// user (uid) holds at most maxClientsPerUser connections and everyone
// together maxClients. A new connection over either limit first takes the
// place of the oldest connection that has not said anything yet (of that
// user, or of anyone when all slots are taken; REFUSED -ECONNABORTED to
// the one closed); only when there is none is the new one refused (-EDQUOT
// with the per-user limit as value, or -EUSERS). So connections that say
// nothing can hold slots for at most the time limit and never keep out a
// client that speaks. Refusals and closings are logged at most once per
// interval.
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
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/LogLimiter.h"
#include "driver/BridgeProtocol.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeHeldBytes.h"

class UserBridgeServer {
public:
    struct Settings {
        std::string socketPath;
        gid_t group = 0;
        unsigned maxClients = 32;
        unsigned maxClientsPerUser = 8;
        std::chrono::milliseconds firstRequestLimit{2000};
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
    // results (driver/BridgeDriver.h); -1 for anything it does not know.
    int controlRequest(unsigned long request, unsigned long arg);
    // A new descriptor (close-on-exec) of node n's memory; -1 when there
    // is no such node.
    int memoryDescriptor(int node);
    // BR_ATTACH, BR_WAKEUP or BR_NOTIFY on node n. Wake-up and notify fail
    // (-1) once kill was asked, which makes the daemon stop.
    int memoryRequest(int node, unsigned long command);
    // Where node n's held amount is counted (BridgeDriver::shareHeld);
    // read under the lock for QUERY_HELD. unshareHeld forgets it only when
    // the node still has that pointer, and once it returns the pointer is
    // no longer read.
    void shareHeld(int node, const BridgeHeldBytes* held);
    void unshareHeld(int node, const BridgeHeldBytes* held);

    // The target and output names in the headers of the attached nodes, in
    // node order.
    struct NodeNames {
        int node = 0;
        std::string target;
        std::string output;
    };
    std::vector<NodeNames> attachedNames();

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
        const BridgeHeldBytes* held = nullptr;  // the daemon's, while shared
    };
    struct Client {
        int fd = -1;
        uint64_t id = 0;
        uid_t uid = 0;
        bool spoke = false;  // its first request arrived
        std::chrono::steady_clock::time_point deadline;  // for the first request
        std::vector<int> open;  // nodes this client plays or watches
    };

    void run();
    void acceptClients();
    bool peerAllowed(int fd, uid_t& uid, std::string& who) const;
    // Index of the oldest client (of uid, or of anyone when anyUser) that
    // has sent nothing at all, or -1.
    long oldestSilent(uid_t uid, bool anyUser) const;
    // Sends REFUSED with status and closes the connection; lock held.
    void hangUp(size_t index, int status);
    // Closes the clients whose first request is overdue; returns the poll
    // timeout until the next such deadline (-1: none).
    int expireSilent();
    // False when the client is to be dropped.
    bool serveClient(Client& client);
    void handleRequest(Client& client, const BridgeMessage& request);
    // SET_MUTE_STATE and DROP_MUTE_STATE on node (nullptr: not attached).
    bool replyMuteState(Client& client, const BridgeMessage& request, Node* node);
    bool replyHeld(Client& client, int number, const Node* node, bool isOpen);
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

    // Server thread only.
    ZEFRA::LogLimiter refusedLog;
    ZEFRA::LogLimiter closedLog;

    std::mutex lock;
    std::map<int, Node> nodes;
    std::vector<Client> clients;
    uint64_t nextClientId = 1;
};
