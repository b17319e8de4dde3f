/*
 * Asks the bridge daemon over one non-blocking seqpacket Unix socket for its attached nodes and
 * the names stored in each node's memory header. A Query owns the socket and a deadline fixed at
 * construction, and connect and every exchange wait through waitFor against that same deadline.
 * query sends HELLO, then LIST, then one OPEN_WATCH per listed node, and reads each node's names
 * from the received descriptor with readNames before closing it. queryBridgeNodes wraps query so
 * that a failure at any step leaves the caller with an empty list.
 */
#include "alsa/BridgeNodeQuery.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>

#include "bridge/BridgePacket.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Largest ring size a reply may claim (1 GiB), which also keeps ringBytes plus the header offsets
// in readNames far from overflowing.
constexpr uint64_t RING_LIMIT = uint64_t(1) << 30;

class Query {
public:
    // One deadline for the whole query: connect and each exchange draw on the time that is left,
    // so the total wait never exceeds timeoutMs.
    Query(int timeoutMs) : deadline(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    ~Query()
    {
        if (fd >= 0) ::close(fd);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool connect(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit together with its terminating NUL, so a path exactly sizeof(sun_path)
        // bytes long is refused.
        if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // A non-blocking connect either completes at once or reports EINPROGRESS; any other error
        // fails the query.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
        // A full backlog (EAGAIN) means a server that does not accept: not
        // worth waiting for.
        if (errno != EINPROGRESS) return false;
        if (!waitFor(POLLOUT)) return false;
        int error = 0;
        socklen_t size = sizeof(error);
        // Writability only says the connect finished; SO_ERROR tells whether it succeeded or was
        // refused.
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }

    // Sends the request and waits for its reply; extra receives what
    // follows the message, memory the descriptor that came with it (-1:
    // none; only asked for by opens).
    bool exchange(uint16_t op, int node, BridgeMessage& reply, std::vector<uint8_t>* extra, int* memory)
    {
        // Only magic, op and node are filled in; the other fields are zero.
        const BridgeMessage request{BRIDGE_MAGIC, op, 0, node, 0, 0};
        if (!waitFor(POLLOUT)) return false;
        // A short send counts as failure; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in
        // the host application.
        if (send(fd, &request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(request))) {
            return false;
        }
        for (;;) {
            if (!waitFor(POLLIN)) return false;
            BridgePacket packet;
            const ssize_t got = packet.receive(fd);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A zero return is the peer closing; a truncated packet or a REFUSED answer ends the
            // query.
            if (got <= 0 || !packet.whole || packet.message.op == BRIDGE_OP_REFUSED) return false;
            // Events about nodes this connection watches come in between.
            if (packet.message.op != BRIDGE_OP_REPLY) continue;
            reply = packet.message;
            if (memory != nullptr) *memory = packet.takeDescriptor();
            if (extra != nullptr) extra->assign(packet.extra(), packet.extra() + packet.extraBytes());
            return true;
        }
    }

private:
    bool waitFor(short events)
    {
        for (;;) {
            // The remaining time is recomputed on each pass, so an EINTR retry never stretches the
            // deadline: with 500 ms set and a signal at 300 ms, the next poll waits 200 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd wanted{fd, events, 0};
            const int ready = poll(&wanted, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            // Hang-up with data still to read: the data first.
            return (wanted.revents & events) != 0;
        }
    }

    Clock::time_point deadline;
    int fd = -1;
};

std::string nameAt(const char* bytes)
{
    // At most BRIDGE_NAME_BYTES - 1 bytes are taken, so a field with no NUL still gives a bounded
    // name.
    return std::string(bytes, strnlen(bytes, BRIDGE_NAME_BYTES - 1));
}

// The names in the header of node memory of ringBytes ring; false when
// the memory is not what the bridge said.
bool readNames(int memory, uint64_t ringBytes, NamedNode& node)
{
    // The memory must cover the ring and the whole header before anything is read; a negative size
    // is refused before the unsigned comparison.
    struct stat status {};
    if (fstat(memory, &status) != 0 || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) < ringBytes + BRIDGE_HEADER_BYTES) {
        return false;
    }
    char names[2 * BRIDGE_NAME_BYTES];
    static_assert(offsetof(BridgeHeader, outputName) == offsetof(BridgeHeader, targetName) + BRIDGE_NAME_BYTES);
    // The header lies just after the ring, so both names are fetched with one pread at ringBytes
    // plus the offset of targetName.
    const off_t at = static_cast<off_t>(ringBytes + offsetof(BridgeHeader, targetName));
    if (pread(memory, names, sizeof(names), at) != static_cast<ssize_t>(sizeof(names))) return false;
    node.target = nameAt(names);
    node.output = nameAt(names + BRIDGE_NAME_BYTES);
    return true;
}

bool query(const std::string& socketPath, int timeoutMs, std::vector<NamedNode>& nodes)
{
    // A zero or negative timeout becomes 1 ms and anything above the maximum becomes 2000 ms.
    Query q(std::clamp(timeoutMs, 1, BRIDGE_QUERY_TIMEOUT_MAX_MS));
    if (!q.connect(socketPath)) return false;
    BridgeMessage reply{};
    if (!q.exchange(BRIDGE_OP_HELLO, -1, reply, nullptr, nullptr) || reply.status != 0 ||
        reply.value != BRIDGE_PROTOCOL_VERSION) {
        return false;
    }
    std::vector<uint8_t> extra;
    if (!q.exchange(BRIDGE_OP_LIST, -1, reply, &extra, nullptr) || reply.status != 0) return false;
    // The claimed count is capped by the entries actually present and by BRIDGE_LIST_MAX: a count
    // of 10 with three entries' worth of bytes gives 3.
    const size_t count = std::min<size_t>({reply.count, extra.size() / sizeof(BridgeListEntry), BRIDGE_LIST_MAX});
    std::set<int> seen;
    for (size_t i = 0; i < count; ++i) {
        BridgeListEntry entry{};
        // Copied out because the bytes after the message need not be aligned for BridgeListEntry.
        std::memcpy(&entry, extra.data() + i * sizeof(entry), sizeof(entry));
        // Out-of-range and repeated node numbers are skipped, not treated as failures.
        if (entry.node < 1 || entry.node > 0xFE || !seen.insert(entry.node).second) continue;
        int memory = -1;
        if (!q.exchange(BRIDGE_OP_OPEN_WATCH, entry.node, reply, nullptr, &memory)) {
            if (memory >= 0) ::close(memory);
            return false;
        }
        // Detached since the list: gone, not an error.
        if (reply.status == -ENOENT) {
            if (memory >= 0) ::close(memory);
            continue;
        }
        const uint64_t ringBytes = reply.value;
        NamedNode node;
        node.node = entry.node;
        // Any other failure status, missing descriptor or bad ring size fails the whole query
        // rather than skipping the node.
        const bool usable = reply.status == 0 && memory >= 0 && ringBytes != 0 && ringBytes <= RING_LIMIT &&
                            bridgeRingAligned(ringBytes) && readNames(memory, ringBytes, node);
        if (memory >= 0) ::close(memory);
        if (!usable) return false;
        nodes.push_back(std::move(node));
    }
    return true;
}

}  // namespace

bool queryBridgeNodes(const std::string& socketPath, int timeoutMs, std::vector<NamedNode>& nodes)
{
    nodes.clear();
    if (query(socketPath, timeoutMs, nodes)) return true;
    // Nodes gathered before a failure are discarded, so false always comes with an empty list.
    nodes.clear();
    return false;
}
