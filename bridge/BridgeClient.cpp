/*
 * Client side of a Unix seqpacket connection to a bridge daemon, plus a per-node view of a shared
 * memory ring that the daemon hands out. BridgeClient sends one fixed-size request at a time
 * through exchange, which waits for the matching reply and records any event messages that arrive
 * meanwhile in a per-node bit set; waitEvent later hands those bits out. BridgeNode opens a node
 * through mapNode, which maps the ring with its header after it, and then works through header
 * fields and driver flags: configure publishes the format and period layout, waitConnected waits
 * for the daemon's connected status, start and pause toggle the run flag, and write or drain feed
 * the ring while sleeping on daemon events. Every path that gives up on the socket disconnects the
 * client, after which waits report a lost event.
 */
#include "bridge/BridgeClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bridge/BridgePacket.h"
#include "driver/BridgeDriver.h"
#include "driver/BridgeVolume.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Gives the milliseconds left until deadline, for poll: 0 once it has passed, and capped at 2^30
// so that a far deadline still fits an int.
int remainingMs(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Prints a 32-bit value as ten characters, e.g. 255 as "0x000000ff"; the 16-byte buffer leaves
// room for the NUL.
std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIx32, value);
    return text;
}

// Turns the status of a REFUSED message, a negated errno, into a sentence. For -EDQUOT the value
// carries the user's connection count, which is shown only when it lies in 1..99999; otherwise a
// generic phrase stands in its place.
std::string refusalText(int status, uint64_t value)
{
    if (status == -EACCES) return "the bridge refused this user: only root and members of its group may use it";
    if (status == -EUSERS) return "the bridge serves too many clients already";
    if (status == -EDQUOT) {
        return "the bridge refused the connection: this user already has " +
               (value != 0 && value < 100000 ? std::to_string(value) + " connections, the most one user may have"
                                             : std::string("the most connections one user may have")) +
               "; close another program that uses the bridge";
    }
    if (status == -ETIMEDOUT) return "the bridge closed the connection: no request came within its time limit";
    if (status == -ECONNABORTED) {
        return "the bridge closed the connection: it had sent no request yet and its slot went to a newer one";
    }
    return "the bridge refused the connection";
}

// Builds "what node N: reason" for a failed request. A negative node leaves out the node part;
// status is a negated errno, so the switch uses -status, and unknown codes fall back to strerror.
std::string requestError(const std::string& what, int node, int status)
{
    std::string text = what;
    if (node >= 0) text += " node " + std::to_string(node);
    switch (-status) {
    case ENOENT: return text + ": no such node";
    case EBUSY: return text + ": another program is playing into it";
    case EALREADY: return text + ": already open on this connection";
    case ENOTSUP: return text + ": the node has no volume control";
    case ERANGE: return text + ": value out of range";
    default: return text + ": " + std::strerror(-status);
    }
}

// A name from the header: at most 63 bytes, up to its NUL, shown safely.
std::string headerName(const char (&field)[BRIDGE_NAME_BYTES])
{
    char copy[BRIDGE_NAME_BYTES];
    std::memcpy(copy, field, sizeof(copy));
    // strnlen stops after 63 bytes, so a field without a NUL still yields at most 63 characters
    // and never reads past its copy.
    std::string name(copy, strnlen(copy, sizeof(copy) - 1));
    for (char& c : name) {
        // Control bytes and DEL become '?' before the name is ever printed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return name;
}

}  // namespace

// ---- BridgeClient ------------------------------------------------------

bool BridgeClient::fail(BridgeError code, const std::string& text, std::string& error)
{
    // Stores code in failed for the caller to inspect and returns false, so that callers can end
    // with return fail(...).
    failed = code;
    error = text;
    return false;
}

bool BridgeClient::connect(const std::string& socketPath, std::string& error)
{
    // A reconnect first drops the old socket and its pending events; failed is reset so that a
    // code from an earlier connection does not linger.
    disconnect();
    failed = BridgeError::NONE;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its NUL, so a path of sizeof(sun_path) bytes or more is
    // refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        return fail(BridgeError::NO_BRIDGE, "bridge socket path is empty or too long: " + socketPath, error);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so each receive yields exactly one message;
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(BridgeError::NO_BRIDGE, std::string("socket: ") + std::strerror(errno), error);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int e = errno;
        ::close(s);
        // ENOENT (no socket file) and ECONNREFUSED (a file with no listener) both mean no bridge;
        // EACCES is a permission matter and is reported as REFUSED.
        if (e == ENOENT || e == ECONNREFUSED) {
            return fail(BridgeError::NO_BRIDGE, "no bridge is listening at " + socketPath, error);
        }
        if (e == EACCES) {
            const std::string text =
                "no permission to use the bridge at " + socketPath + " (root and the bridge's group only)";
            return fail(BridgeError::REFUSED, text, error);
        }
        const std::string text = "cannot reach the bridge at " + socketPath + ": " + std::strerror(e);
        return fail(BridgeError::NO_BRIDGE, text, error);
    }
    // fd must be set before exchange is called, because exchange refuses to send while fd is
    // negative.
    fd = s;
    BridgeMessage reply;
    // Handshake: the HELLO reply's value must equal BRIDGE_PROTOCOL_VERSION. When exchange itself
    // fails, it has already disconnected and filled error.
    if (!exchange(BRIDGE_OP_HELLO, -1, 0, reply, nullptr, nullptr, error)) return false;
    if (reply.status != 0 || reply.value != BRIDGE_PROTOCOL_VERSION) {
        disconnect();
        return fail(BridgeError::BAD_ANSWER, "the bridge at " + socketPath + " speaks another protocol version", error);
    }
    return true;
}

void BridgeClient::disconnect()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Pending event bits belong to the old connection's nodes, so they are dropped along with it.
    events.clear();
}

void BridgeClient::noteEvent(const BridgeMessage& message)
{
    // Only the three event ops count. Each becomes a bit ORed into the node's entry, so repeated
    // events of one kind before a waitEvent merge into one bit. Invalid node numbers are ignored.
    unsigned bit = 0;
    switch (message.op) {
    case BRIDGE_OP_EVENT_WAKEUP: bit = BRIDGE_EVENT_WAKEUP; break;
    case BRIDGE_OP_EVENT_NOTIFY: bit = BRIDGE_EVENT_NOTIFY; break;
    case BRIDGE_OP_EVENT_DETACHED: bit = BRIDGE_EVENT_DETACHED; break;
    default: return;
    }
    if (!bridgeNodeValid(message.node)) return;
    events[message.node] |= bit;
}

// Waits up to timeoutMs (negative means no limit) for one message. It returns 1 with the message,
// plus the extra bytes and passed descriptor when asked for, and 0 when nothing came in time or a
// signal interrupted the wait. It returns -1 after disconnecting with failed and error set. A
// REFUSED message also gives -1, but it still fills message so that callers can read its op.
int BridgeClient::receive(int timeoutMs, BridgeMessage& message, std::vector<uint8_t>* extra, int* fdOut,
                          std::string& error)
{
    if (fdOut != nullptr) *fdOut = -1;
    if (fd < 0) {
        fail(BridgeError::LOST, "not connected to the bridge", error);
        return -1;
    }
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, timeoutMs);
    // A signal is not an error: callers loop and recompute their remaining time.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    BridgePacket packet;
    ssize_t got = -1;
    if (ready > 0) {
        got = packet.receive(fd);
        // A server that hangs up on unread requests reports the reset before
        // the messages it sent last, such as why it refused.
        if (got < 0 && errno == ECONNRESET) got = packet.receive(fd);
        // Nothing readable after all, or a signal during the read, is treated like a timeout.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    }
    if (ready < 0) {
        fail(BridgeError::LOST, std::string("poll: ") + std::strerror(errno), error);
    } else if (got <= 0) {
        fail(BridgeError::LOST, "the bridge closed the connection", error);
    } else if (!packet.whole) {
        fail(BridgeError::BAD_ANSWER, "the bridge sent a malformed message", error);
    } else if (packet.message.op == BRIDGE_OP_REFUSED) {
        message = packet.message;
        fail(BridgeError::REFUSED, refusalText(message.status, message.value), error);
    } else {
        message = packet.message;
        // extra and fdOut are filled only here, on success; on every other path *fdOut stays -1.
        if (extra != nullptr) extra->assign(packet.extra(), packet.extra() + packet.extraBytes());
        if (fdOut != nullptr) *fdOut = packet.takeDescriptor();
        return 1;
    }
    disconnect();
    return -1;
}

// Sends one request, then reads messages until a REPLY comes or REPLY_TIMEOUT_MS passes. Events
// that arrive first are recorded through noteEvent and the wait goes on; any descriptor they carry
// is closed. The reply's descriptor goes to fdOut when the caller asked for it, and is closed
// otherwise, so none leaks.
bool BridgeClient::exchange(uint16_t op, int node, uint64_t value, BridgeMessage& reply, std::vector<uint8_t>* extra,
                            int* fdOut, std::string& error)
{
    if (fdOut != nullptr) *fdOut = -1;
    if (fd < 0) return fail(BridgeError::LOST, "not connected to the bridge", error);
    const BridgeMessage request{BRIDGE_MAGIC, op, 0, node, 0, value};
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a short send also
    // counts as a failure.
    if (send(fd, &request, sizeof(request), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(request))) {
        std::string text = std::string("the bridge connection failed: ") + std::strerror(errno);
        BridgeError code = BridgeError::LOST;
        // A server that hung up may have said why first.
        BridgeMessage last{};
        std::string reason;
        // A zero timeout only looks at what is already queued. If that is a REFUSED message, its
        // reason replaces the plain send error, and receive has then already disconnected.
        if (receive(0, last, nullptr, nullptr, reason) < 0 && last.op == BRIDGE_OP_REFUSED) {
            text = reason;
            code = BridgeError::REFUSED;
        }
        disconnect();
        return fail(code, text, error);
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
    for (;;) {
        const int left = remainingMs(deadline);
        // The time left is recomputed on every pass, so events and signal wake-ups never stretch
        // the overall limit.
        if (left == 0) {
            disconnect();
            return fail(BridgeError::LOST, "the bridge did not answer", error);
        }
        int passed = -1;
        const int got = receive(left, reply, extra, &passed, error);
        // receive has already disconnected and filled error.
        if (got < 0) return false;
        if (got == 0) continue;
        if (reply.op == BRIDGE_OP_REPLY) {
            if (fdOut != nullptr) {
                *fdOut = passed;
            } else if (passed >= 0) {
                ::close(passed);
            }
            return true;
        }
        if (passed >= 0) ::close(passed);
        noteEvent(reply);
    }
}

// Maps a reply's negated errno onto BridgeError: ENOENT to NO_NODE, EBUSY to BUSY, EPROTO to
// BAD_ANSWER, anything else to FAILED. It always returns false.
bool BridgeClient::refused(const char* what, int node, int status, std::string& error)
{
    BridgeError code = BridgeError::FAILED;
    if (status == -ENOENT) code = BridgeError::NO_NODE;
    if (status == -EBUSY) code = BridgeError::BUSY;
    if (status == -EPROTO) code = BridgeError::BAD_ANSWER;
    return fail(code, requestError(what, node, status), error);
}

bool BridgeClient::request(uint16_t op, int node, uint64_t value, const char* what, std::string& error)
{
    BridgeMessage reply;
    if (!exchange(op, node, value, reply, nullptr, nullptr, error)) return false;
    // Succeeds on status 0; any other status goes to refused, which returns false.
    return reply.status == 0 || refused(what, node, reply.status, error);
}

bool BridgeClient::listNodes(std::vector<BridgeListEntry>& nodes, std::string& error)
{
    BridgeMessage reply;
    std::vector<uint8_t> extra;
    if (!exchange(BRIDGE_OP_LIST, -1, 0, reply, &extra, nullptr, error)) return false;
    if (reply.status != 0) return refused("list", -1, reply.status, error);
    // The count is bounded both by reply.count and by the whole entries that are present in extra.
    // For example, a count of 5 with bytes for 3 entries copies 3, so memcpy never reads past the
    // payload.
    const size_t count = std::min<size_t>(reply.count, extra.size() / sizeof(BridgeListEntry));
    nodes.resize(count);
    if (count != 0) std::memcpy(nodes.data(), extra.data(), count * sizeof(BridgeListEntry));
    return true;
}

bool BridgeClient::list(std::vector<BridgeNodeInfo>& nodes, std::string& error)
{
    std::vector<BridgeListEntry> entries;
    if (!listNodes(entries, error)) return false;
    nodes.clear();
    for (const BridgeListEntry& entry : entries) {
        BridgeNode node;
        std::string skipped;
        // A node detached between the list and the open is simply gone.
        if (!node.open(*this, entry.node, false, skipped)) {
            if (!isConnected()) {
                error = skipped;
                return false;
            }
            continue;
        }
        nodes.push_back(node.info());
    }
    return true;
}

bool BridgeClient::setVolume(int node, uint32_t volume, std::string& error)
{
    return request(BRIDGE_OP_SET_VOLUME, node, volume, "volume of", error);
}

bool BridgeClient::setMuteState(int node, uint64_t word, std::string& error)
{
    return request(BRIDGE_OP_SET_MUTE_STATE, node, word, "mute of", error);
}

bool BridgeClient::dropMuteState(int node, std::string& error)
{
    return request(BRIDGE_OP_DROP_MUTE_STATE, node, 0, "mute of", error);
}

bool BridgeClient::queryHeld(int node, uint64_t& bytes, std::string& error)
{
    // bytes is zeroed first, so it reads 0 after any failure.
    bytes = 0;
    BridgeMessage reply;
    if (!exchange(BRIDGE_OP_QUERY_HELD, node, 0, reply, nullptr, nullptr, error)) return false;
    if (reply.status != 0) return refused("held audio of", node, reply.status, error);
    bytes = reply.value;
    return true;
}

bool BridgeClient::kill(std::string& error) { return request(BRIDGE_OP_KILL, -1, 0, "kill", error); }

// Opening succeeds only with status 0 and a passed descriptor. A descriptor that came with a
// refusal is closed, and a missing one is reported as EPROTO.
bool BridgeClient::openNode(int node, bool play, int& memoryFd, uint32_t& ringBytes, std::string& error)
{
    memoryFd = -1;
    BridgeMessage reply;
    int passed = -1;
    if (!exchange(play ? BRIDGE_OP_OPEN_PLAY : BRIDGE_OP_OPEN_WATCH, node, 0, reply, nullptr, &passed, error)) {
        return false;
    }
    if (reply.status != 0 || passed < 0) {
        if (passed >= 0) ::close(passed);
        return refused("cannot open", node, reply.status != 0 ? reply.status : -EPROTO, error);
    }
    // The ring size must fit 32 bits. Otherwise the node is closed again on the bridge, so that it
    // is not left open there.
    if (reply.value > UINT32_MAX) {
        ::close(passed);
        std::string ignored;
        closeNode(node, ignored);
        return refused("cannot open", node, -EPROTO, error);
    }
    memoryFd = passed;
    ringBytes = static_cast<uint32_t>(reply.value);
    return true;
}

bool BridgeClient::mapNode(int node, bool play, NodeMapping& mapping, std::string& error)
{
    // mapping is reset first, so it stays empty on every failure path.
    mapping = NodeMapping();
    int memoryFd = -1;
    uint32_t ringBytes = 0;
    if (!openNode(node, play, memoryFd, ringBytes, error)) return false;

    // The memory is the ring followed by the header. For example, a 65536-byte ring maps 65536 +
    // BRIDGE_HEADER_BYTES bytes, with the header at base + 65536.
    const size_t bytes = size_t(ringBytes) + BRIDGE_HEADER_BYTES;
    struct stat status {};
    const int seals = fcntl(memoryFd, F_GET_SEALS);
    std::string problem;
    // Checks run in order: a usable ring size, a file at least as large as the mapping, then a
    // shrink seal. The first problem found is the one reported.
    if (ringBytes == 0 || ringBytes > BridgeNode::RING_LIMIT || !bridgeRingAligned(ringBytes)) {
        problem = "an unusable ring size " + std::to_string(ringBytes);
    } else if (fstat(memoryFd, &status) != 0 || status.st_size < 0 || size_t(status.st_size) < bytes) {
        problem = "memory smaller than its ring and header";
    } else if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        // Unsealed memory could be cut short under the mapping.
        problem = "memory that may shrink";
    }
    void* mapped = MAP_FAILED;
    if (problem.empty()) {
        // Watching maps read-only; playing needs write access to fill the ring and set header
        // flags.
        mapped = mmap(nullptr, bytes, play ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, memoryFd, 0);
        if (mapped == MAP_FAILED) problem = std::string("memory that cannot be mapped: ") + std::strerror(errno);
    }
    ::close(memoryFd);
    // The descriptor is closed whether or not the mapping worked, since an mmap mapping outlives
    // it. On any problem the node is closed on the bridge as well.
    if (!problem.empty()) {
        std::string ignored;
        closeNode(node, ignored);
        return fail(BridgeError::BAD_ANSWER, "the bridge gave node " + std::to_string(node) + " " + problem, error);
    }
    mapping.base = static_cast<uint8_t*>(mapped);
    mapping.bytes = bytes;
    mapping.ringBytes = ringBytes;
    mapping.header = reinterpret_cast<BridgeHeader*>(mapping.base + ringBytes);
    return true;
}

bool BridgeClient::closeNode(int node, std::string& error)
{
    // Events are erased both before and after the exchange, so that bits for this node that arrive
    // during the close do not carry over to a later open of the same number.
    events.erase(node);
    BridgeMessage reply;
    if (!exchange(BRIDGE_OP_CLOSE, node, 0, reply, nullptr, nullptr, error)) return false;
    // The node may have gone meanwhile: then there was nothing to close.
    events.erase(node);
    return true;
}

// True when a wait would return at once: either bits are pending for node, or the connection is
// gone and waitEvent would report a lost event.
bool BridgeClient::eventsKept(int node) const
{
    const auto found = events.find(node);
    return fd < 0 || (found != events.end() && found->second != 0);
}

// Returns the node's pending bits and clears them, reading messages until some arrive, the time is
// up or the connection is lost; a negative timeout waits without limit. Events for other nodes
// stay stored for their own waits.
unsigned BridgeClient::waitEvent(int node, int timeoutMs)
{
    const auto deadline = timeoutMs < 0 ? SteadyClock::time_point::max()
                                        : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (bool first = true;; first = false) {
        auto found = events.find(node);
        if (found != events.end() && found->second != 0) {
            const unsigned got = found->second;
            found->second = 0;
            return got;
        }
        if (fd < 0) return BRIDGE_EVENT_LOST;
        const int left = timeoutMs < 0 ? -1 : remainingMs(deadline);
        // The first pass goes on even with 0 ms left, so waitEvent(node, 0) still reads queued
        // messages once before giving up.
        if (left == 0 && !first) return 0;
        BridgeMessage message;
        std::string error;
        const int got = receive(left, message, nullptr, nullptr, error);
        if (got < 0) return BRIDGE_EVENT_LOST;
        if (got == 0) {
            // A signal, or the time is up: the caller looks at its state.
            auto again = events.find(node);
            const unsigned pending = again == events.end() ? 0 : again->second;
            if (again != events.end()) again->second = 0;
            return pending;
        }
        noteEvent(message);
    }
}

// ---- BridgeNode --------------------------------------------------------

bool BridgeNode::open(BridgeClient& owner, int number, bool play, std::string& error)
{
    // Reopening releases any earlier mapping first.
    close();
    NodeMapping mapped;
    if (!owner.mapNode(number, play, mapped, error)) return false;
    client = &owner;
    node = number;
    playing = play;
    mapping = mapped.base;
    mappingBytes = mapped.bytes;
    ringSize = mapped.ringBytes;
    head = mapped.header;
    // The writer shares the ring and header. period and underrunCount stay cleared until configure
    // sets up a stream.
    writer.attach(mapping, head);
    period = 0;
    underrunCount = 0;
    // A playing node marks its memory open in the driver flags; close clears that flag again.
    if (playing) setFlags(DRIVER_FLAG_MEMORY_OPEN, 0);
    return true;
}

void BridgeNode::close()
{
    if (mapping == nullptr) return;
    if (playing) {
        // The stream flags are cleared before the memory flag, in separate stores. Both happen
        // before munmap, because head points into the mapping.
        setFlags(0, DRIVER_FLAG_STREAM_RUNS | DRIVER_FLAG_STREAM_OPEN);
        setFlags(0, DRIVER_FLAG_MEMORY_OPEN);
    }
    munmap(mapping, mappingBytes);
    mapping = nullptr;
    head = nullptr;
    std::string ignored;
    // The bridge is told only while still connected; after a lost connection there is no one to
    // tell.
    if (client != nullptr && client->isConnected()) client->closeNode(node, ignored);
    client = nullptr;
    node = -1;
    playing = false;
}

BridgeNodeInfo BridgeNode::info() const
{
    // An unopened node yields a default BridgeNodeInfo.
    return head == nullptr ? BridgeNodeInfo() : readNodeInfo(node, ringSize, *head);
}

uint32_t BridgeNode::failReason() const { return head == nullptr ? BRIDGE_FAIL_NONE : bridgeLoad(head->failReason); }

// A separate load and store: set bits are ORed in, then clear bits are removed, so a bit named in
// both ends up cleared.
void BridgeNode::setFlags(uint32_t set, uint32_t clear)
{
    const uint32_t flags = bridgeLoad(head->driverFlags);
    bridgeStore(head->driverFlags, (flags | set) & ~clear);
}

bool BridgeNode::waitForDaemon(int timeoutMs, unsigned& got, std::string& error)
{
    // got receives the raw bits. Detached is checked before lost, so when both are set the
    // header's failure reason is reported. Other bits, or none after a timeout, return true so
    // that the caller rechecks its own state.
    got = client->waitEvent(node, timeoutMs);
    if ((got & BRIDGE_EVENT_DETACHED) != 0) {
        // The daemon drops a node whose stream it could not start; what it
        // left in the header says why.
        error = nodeFailureText(node, failReason(), "node " + std::to_string(node) + " was removed by the daemon");
        return false;
    }
    if ((got & BRIDGE_EVENT_LOST) != 0) {
        error = "lost the connection to the bridge";
        return false;
    }
    return true;
}

bool BridgeNode::configure(const StreamFormat& format, uint32_t periodFrames, uint32_t periods, int timeoutMs,
                           std::string& error)
{
    if (!isOpen() || !playing) {
        error = "the node is not open to play";
        return false;
    }
    const BridgeNodeInfo published = info();
    if (!checkStreamFormat(format, published.formatMask, published.rateMask, published.channelMask, node, error)) {
        return false;
    }
    const std::string name = "node " + std::to_string(node);
    const uint64_t frameSize = format.frameBytes();
    const uint64_t sizeMin = published.periodSizeMin, sizeMax = published.periodSizeMax;
    const uint64_t countMin = std::max<uint32_t>(published.periodMin, 1), countMax = published.periodMax;
    // low rounds the minimum period size up to whole frames, and high rounds the smaller of the
    // maximum size and the ring down. For example, with 4-byte frames, a minimum of 10, a maximum
    // of 5000 and a 4096-byte ring, low is 12 and high is 4096.
    uint64_t low = (sizeMin + frameSize - 1) / frameSize * frameSize;
    if (low == 0) low = frameSize;
    const uint64_t high = std::min<uint64_t>(sizeMax, ringSize) / frameSize * frameSize;
    if (low > high || countMin > countMax) {
        error = name + " publishes period limits (" + std::to_string(sizeMin) + ".." + std::to_string(sizeMax) +
                " bytes, " + std::to_string(published.periodMin) + ".." + std::to_string(countMax) +
                " periods) that fit no period of " + std::to_string(frameSize) + "-byte frames";
        return false;
    }
    uint64_t periodSize;
    if (periodFrames != 0) {
        periodSize = uint64_t(periodFrames) * frameSize;
        if (periodSize < low || periodSize > high) {
            error = "a period of " + std::to_string(periodFrames) + " frames is outside " + name + "'s limits of " +
                    std::to_string(low / frameSize) + ".." + std::to_string(high / frameSize) + " frames";
            return false;
        }
    } else {
        // The default period is DEFAULT_PERIOD_MS of audio, clamped to the limits. The frame count
        // is truncated before it is multiplied by frameSize, so the size stays whole frames; at
        // 48000 Hz with 4-byte frames, each millisecond adds 48 frames, or 192 bytes.
        periodSize = std::clamp<uint64_t>(uint64_t(format.rate) * DEFAULT_PERIOD_MS / 1000 * frameSize, low, high);
    }
    uint64_t count;
    if (periods != 0) {
        count = periods;
        if (count < countMin || count > countMax) {
            error = std::to_string(periods) + " periods is outside " + name + "'s limits of " +
                    std::to_string(countMin) + ".." + std::to_string(countMax);
            return false;
        }
    } else {
        // The default count is clamped to the published range, then lowered while the periods
        // overflow the ring, but never below countMin; the check further down catches a minimum
        // that still does not fit.
        count = std::clamp<uint64_t>(DEFAULT_PERIODS, countMin, countMax);
        while (count > countMin && periodSize * count > ringSize) --count;
    }
    // At least two frames must fit; for example, one period of a single 4-byte frame is refused.
    if (periodSize * count < 2 * frameSize) {
        error = name + ": a ring of one frame cannot carry a stream";
        return false;
    }
    if (periodSize * count > ringSize) {
        error = name + "'s ring of " + std::to_string(ringSize) + " bytes cannot hold " + std::to_string(count) +
                " periods of " + std::to_string(periodSize) + " bytes";
        return false;
    }

    // A stream the daemon still follows must end before a new one opens, or
    // it would carry on with the old format.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // Each wake-up from the daemon rechecks hostStatus, until the old stream is gone or the
    // deadline passes.
    while ((bridgeLoad(head->hostStatus) & HOST_STATUS_CONNECTED) != 0) {
        const int left = remainingMs(deadline);
        unsigned got = 0;
        if (left == 0) {
            error = name + " still shows an earlier stream (hostStatus " + hex32(bridgeLoad(head->hostStatus)) + ")";
            return false;
        }
        if (!waitForDaemon(left, got, error)) return false;
    }

    // The selection is stored before the writer begins and before DRIVER_FLAG_STREAM_OPEN is set.
    publishStreamSelection(head, format, static_cast<uint32_t>(periodSize * count), static_cast<uint32_t>(count));

    const uint32_t ring = static_cast<uint32_t>(periodSize * count);
    // The writer uses periodSize * count bytes, which may be less than the mapped ringSize.
    writer.begin(ring, static_cast<uint32_t>(frameSize), ring);
    period = static_cast<uint32_t>(periodSize);
    underrunCount = 0;
    setFlags(DRIVER_FLAG_STREAM_OPEN, 0);
    return true;
}

bool BridgeNode::waitConnected(int timeoutMs, std::string& error)
{
    if (!writer.active()) {
        error = "the stream is not configured";
        return false;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    bool failed = false;
    for (;;) {
        const uint32_t status = bridgeLoad(head->hostStatus);
        // Connected without the failed bit is success. A failed bit seen alone is remembered, so a
        // later timeout names the failure and its reason.
        if ((status & HOST_STATUS_CONNECTED) != 0 && (status & HOST_STATUS_CONNECT_FAILED) == 0) {
            // The daemon has reset its reader; writing starts where it reads.
            writer.followReader();
            return true;
        }
        failed = failed || (status & HOST_STATUS_CONNECT_FAILED) != 0;
        const int left = remainingMs(deadline);
        if (left == 0) {
            const std::string plain = "node " + std::to_string(node) +
                                      (failed ? " could not connect to its target"
                                              : " did not connect to its target in time") +
                                      " (hostStatus " + hex32(status) + ")";
            error = failed ? nodeFailureText(node, failReason(), plain) : plain;
            return false;
        }
        unsigned got = 0;
        if (!waitForDaemon(left, got, error)) return false;
    }
}

void BridgeNode::start() { setFlags(DRIVER_FLAG_STREAM_RUNS, 0); }

void BridgeNode::pause() { setFlags(0, DRIVER_FLAG_STREAM_RUNS); }

void BridgeNode::observe()
{
    // An overrun reported by advance is counted as an underrun of the stream.
    if (writer.advance().overrun) ++underrunCount;
}

uint32_t BridgeNode::unreadBytes()
{
    // Only playing nodes advance the writer before the pending count is read.
    if (playing) observe();
    return pendingBytes();
}

size_t BridgeNode::writeSome(const uint8_t* data, size_t bytes)
{
    // Returns the bytes accepted: possibly fewer than asked, and 0 when the ring is full or no
    // stream is configured.
    if (!playing || !writer.active()) return 0;
    observe();
    return writer.write(data, bytes);
}

// Writes all of bytes, in whole frames only. Every partial write restarts the stall timer; when
// nothing is accepted, it sleeps on daemon events until stallMs have passed without progress. A
// set stop flag returns false without filling error.
bool BridgeNode::write(const uint8_t* data, size_t bytes, int stallMs, const std::atomic<bool>* stop,
                       std::string& error)
{
    if (!playing || !writer.active()) {
        error = "the stream is not configured";
        return false;
    }
    if (bytes % writer.frameBytes() != 0) {
        error = "a write of " + std::to_string(bytes) + " bytes is no whole number of " +
                std::to_string(writer.frameBytes()) + "-byte frames";
        return false;
    }
    auto progress = SteadyClock::now();
    while (bytes != 0) {
        if (stop != nullptr && stop->load()) return false;
        const size_t took = writeSome(data, bytes);
        if (took != 0) {
            data += took;
            bytes -= took;
            progress = SteadyClock::now();
            continue;
        }
        if (!waitWhileStalled(progress, stallMs, error)) return false;
    }
    return true;
}

bool BridgeNode::waitWhileStalled(std::chrono::steady_clock::time_point progress, int stallMs, std::string& error)
{
    // The stall limit counts from the last progress, not from this call: with stallMs 500 and
    // progress 300 ms ago, 200 ms are left.
    const int left = remainingMs(progress + std::chrono::milliseconds(stallMs));
    if (left == 0) {
        error = "node " + std::to_string(node) + ": the daemon stopped reading (hostStatus " +
                hex32(bridgeLoad(head->hostStatus)) + ")";
        return false;
    }
    unsigned got = 0;
    return waitForDaemon(left, got, error);
}

bool BridgeNode::drain(int stallMs, const std::atomic<bool>* stop, std::string& error)
{
    // A node that is not playing, or has no stream, has nothing to drain.
    if (!playing || !writer.active()) return true;
    auto progress = SteadyClock::now();
    for (;;) {
        if (stop != nullptr && stop->load()) return false;
        const uint32_t before = writer.pendingBytes();
        // Reading past the end here is the end of the stream, not an underrun.
        writer.advance();
        const uint32_t pending = writer.pendingBytes();
        if (pending == 0) return true;
        // Any drop in pending data counts as progress and restarts the stall timer.
        if (pending != before) progress = SteadyClock::now();
        if (!waitWhileStalled(progress, stallMs, error)) return false;
    }
}

// ---- helpers -----------------------------------------------------------

BridgeNodeInfo readNodeInfo(int node, uint32_t ringBytes, const BridgeHeader& head)
{
    // Every numeric field is read through bridgeLoad; both names go through headerName.
    BridgeNodeInfo info;
    info.node = node;
    info.ringBytes = ringBytes;
    info.targetName = headerName(head.targetName);
    info.outputName = headerName(head.outputName);
    info.rateMask = bridgeLoad(head.rateMask);
    info.formatMask = bridgeLoad(head.formatMask);
    info.channelMask = bridgeLoad(head.channelMask);
    info.periodSizeMin = bridgeLoad(head.periodSizeMin);
    info.periodSizeMax = bridgeLoad(head.periodSizeMax);
    info.periodMin = bridgeLoad(head.periodMin);
    info.periodMax = bridgeLoad(head.periodMax);
    info.hostStatus = bridgeLoad(head.hostStatus);
    info.driverFlags = bridgeLoad(head.driverFlags);
    info.volume = bridgeLoad(head.volume);
    info.failReason = bridgeLoad(head.failReason);
    return info;
}

void publishStreamSelection(BridgeHeader* head, const StreamFormat& format, uint32_t bufferBytes, uint32_t periods)
{
    // Each selection is a one-bit mask at the position that the format, rate or channel count
    // holds in the published masks. All write bookkeeping, sizes included, is reset to zero.
    const SampleFormatInfo& sample = sampleFormatInfo(format.sample);
    bridgeStore(head->formatSel, uint64_t(1) << sample.maskBit);
    bridgeStore(head->rateSel, uint64_t(1) << rateMaskBit(format.rate));
    bridgeStore(head->channelSel, uint64_t(1) << channelMaskBit(format.channels));
    bridgeStore(head->bufferBytes, bufferBytes);
    bridgeStore(head->periodCount, periods);
    for (uint32_t& size : head->writeSizes) bridgeStore(size, uint32_t(0));
    bridgeStore(head->writeBytes, uint32_t(0));
    bridgeStore(head->writePos, uint32_t(0));
    bridgeStore(head->writeCount, uint32_t(0));
}

uint32_t volumeFromDb100(int32_t db100) { return BridgeVolume::toDriver(db100); }

int32_t volumeToDb100(uint32_t volume) { return BridgeVolume::toTarget(volume); }

std::string describeHostStatus(uint32_t status)
{
    // Zero is shown as "closed". "open" needs every bit of HOST_STATUS_OPEN, while the other words
    // need just their bit; for example, "0x... open, target connected".
    if (status == 0) return "0x00000000 closed";
    std::string text = hex32(status);
    if ((status & HOST_STATUS_OPEN) == HOST_STATUS_OPEN) text += " open";
    if ((status & HOST_STATUS_CONNECTED) != 0) text += ", target connected";
    if ((status & HOST_STATUS_PLAYING) != 0) text += ", playing";
    if ((status & HOST_STATUS_CONNECT_FAILED) != 0) text += ", connection to the target failed";
    return text;
}

std::string describeFailReason(uint32_t reason)
{
    switch (reason) {
    // Only BRIDGE_FAIL_NONE gives empty text; unknown reasons still get a generic sentence.
    case BRIDGE_FAIL_NONE: return "";
    case BRIDGE_FAIL_PRIORITY:
        return "the daemon could not start the stream: real-time priority was refused (the daemon needs "
               "CAP_SYS_NICE or LimitRTPRIO)";
    case BRIDGE_FAIL_CPU:
        return "the daemon could not start the stream: its stream worker could not be placed on its CPU (see the "
               "daemon's CpuSend setting)";
    case BRIDGE_FAIL_REFUSED: return "the target refused the stream";
    case BRIDGE_FAIL_BUSY: return "the target is busy with another host";
    case BRIDGE_FAIL_NO_ANSWER: return "the target did not answer";
    case BRIDGE_FAIL_FORMAT: return "the target does not accept the stream's format";
    default: return "the daemon could not start the stream";
    }
}

std::string nodeFailureText(int node, uint32_t reason, const std::string& fallback)
{
    const std::string why = describeFailReason(reason);
    // The fallback is used only when the reason is empty, that is, for BRIDGE_FAIL_NONE.
    return why.empty() ? fallback : "node " + std::to_string(node) + ": " + why;
}
