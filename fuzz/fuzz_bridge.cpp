// The user-space bridge's daemon side against a client that sends arbitrary
// requests and writes arbitrary values into the header fields it owns.
//
// One server runs for the whole process on a socket in a private temporary
// folder, with two attached nodes (1: a volume control, 2: none) and one
// that is not attached yet (3). Every input is one client connection:
//
//   byte 0         bit 0: the requests' first four bytes become the magic
//   bytes 1..4     node 1's header volume, written as a client would;
//                  bytes 1 and 2 also the daemon's held counts (in, out)
//                  for node 1
//   bytes 5..28    formatSel, rateSel, channelSel (little-endian), written
//                  into node 2's header and read back as the daemon reads a
//                  stream's selection
//   then requests  a length byte (0..63) and that many bytes each
//
// Every request is checked against an independent model of the protocol:
// exactly one REPLY per request, in order, with the status, node, value and
// descriptor the request deserves; a LIST names exactly the attached nodes;
// SET_VOLUME changes the header only when it says so; QUERY_HELD answers
// the daemon's count only to a client that has the node open. An empty packet is a
// hang-up. Before the connection closes, every node it still holds is
// closed through the protocol, so the next input starts from the same state.
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/BridgeProtocol.h"
#include "driver/UserBridgeServer.h"
#include "driver/BridgeDriver.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeHeldBytes.h"
#include "driver/BridgeVolume.h"
#include "host/BridgeFormat.h"

namespace {

// A broken invariant names its line, then aborts for the fuzzer.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

constexpr uint32_t RING_VOLUME = 4096;
constexpr uint32_t RING_PLAIN = 8;

struct Bridge {
    std::string folder;
    std::string path;
    UserBridgeServer server;
    int volumeNode = -1;
    int plainNode = -1;
    int halfNode = -1;
    BridgeHeader* volumeHeader = nullptr;
    BridgeHeader* plainHeader = nullptr;
    // What the daemon holds of the volume node; the plain node counts none.
    BridgeHeldBytes held;
};

BridgeHeader* mapHeader(UserBridgeServer& server, int node, uint32_t ring)
{
    const int fd = server.memoryDescriptor(node);
    check(fd >= 0);
    void* view = mmap(nullptr, ring + BRIDGE_HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    check(view != MAP_FAILED);
    return reinterpret_cast<BridgeHeader*>(static_cast<uint8_t*>(view) + ring);
}

Bridge& bridge()
{
    static Bridge* b = [] {
        auto* made = new Bridge();
        char folder[] = "/tmp/vizirora-fuzz-bridge-XXXXXX";
        check(mkdtemp(folder) != nullptr);
        made->folder = folder;
        made->path = made->folder + "/bridge.sock";
        UserBridgeServer::Settings settings;
        settings.socketPath = made->path;
        settings.group = getgid();
        settings.maxClients = 1024;
        settings.maxClientsPerUser = 1024;
        std::string error;
        check(made->server.start(settings, error));
        made->volumeNode = made->server.controlRequest(bridgeRequest(0), RING_VOLUME);
        made->plainNode = made->server.controlRequest(bridgeRequest(0), RING_PLAIN);
        made->halfNode = made->server.controlRequest(bridgeRequest(0), RING_PLAIN);
        check(made->volumeNode > 0 && made->plainNode > 0 && made->halfNode > 0);
        check(made->server.memoryRequest(made->volumeNode, BR_ATTACH) == 0);
        check(made->server.memoryRequest(made->plainNode, BR_ATTACH) == 0);
        made->volumeHeader = mapHeader(made->server, made->volumeNode, RING_VOLUME);
        made->plainHeader = mapHeader(made->server, made->plainNode, RING_PLAIN);
        bridgeStore(made->plainHeader->volume, BRIDGE_VOLUME_NONE);
        made->server.shareHeld(made->volumeNode, &made->held);
        // The socket and its folder go when the fuzzer ends.
        std::atexit([] {
            Bridge& self = bridge();
            self.server.stop();
            rmdir(self.folder.c_str());
        });
        return made;
    }();
    return *b;
}

// One reply, with the descriptor it carried (closed here), or nothing when
// the server hung up. A missing reply is a fault: the wait is generous.
struct Reply {
    bool got = false;
    BridgeMessage message{};
    size_t bytes = 0;
    std::vector<BridgeListEntry> entries;
    bool descriptor = false;
};

Reply receiveReply(int fd)
{
    Reply r;
    pollfd p{fd, POLLIN, 0};
    // libFuzzer's watchdog alarm interrupts a wait now and then.
    int ready;
    do {
        ready = poll(&p, 1, 10000);
    } while (ready < 0 && errno == EINTR);
    check(ready == 1);
    alignas(BridgeMessage) uint8_t packet[BRIDGE_PACKET_MAX + 8];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 4)];
    iovec part{packet, sizeof(packet)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return r;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
            close(passed);
            r.descriptor = true;
        }
    }
    check(static_cast<size_t>(got) >= sizeof(BridgeMessage));
    r.got = true;
    r.bytes = static_cast<size_t>(got);
    std::memcpy(&r.message, packet, sizeof(BridgeMessage));
    for (size_t at = sizeof(BridgeMessage); at + sizeof(BridgeListEntry) <= r.bytes; at += sizeof(BridgeListEntry)) {
        BridgeListEntry e;
        std::memcpy(&e, packet + at, sizeof(e));
        r.entries.push_back(e);
    }
    return r;
}

// The protocol as a client must be able to rely on it.
class Model {
public:
    explicit Model(Bridge& b) : b_(b) {}

    void expect(const uint8_t* bytes, size_t n, const Reply& r)
    {
        check(r.got);
        check(r.message.magic == BRIDGE_MAGIC && r.message.op == BRIDGE_OP_REPLY);
        BridgeMessage q{};
        if (n != sizeof(q)) return invalid(r);
        std::memcpy(&q, bytes, sizeof(q));
        if (q.magic != BRIDGE_MAGIC) return invalid(r);

        const bool attached = q.node == b_.volumeNode || q.node == b_.plainNode;
        const bool isOpen = open_.count(q.node) != 0;
        const BridgeMessage& a = r.message;
        check(r.bytes == sizeof(BridgeMessage) || q.op == BRIDGE_OP_LIST);
        check(!r.descriptor || q.op == BRIDGE_OP_OPEN_PLAY || q.op == BRIDGE_OP_OPEN_WATCH);
        switch (q.op) {
        case BRIDGE_OP_HELLO:
            check(a.status == 0 && a.value == BRIDGE_PROTOCOL_VERSION);
            break;
        case BRIDGE_OP_LIST: {
            check(a.status == 0 && a.count == 2 && r.entries.size() == 2);
            check(r.bytes == sizeof(BridgeMessage) + 2 * sizeof(BridgeListEntry));
            std::set<int> named;
            for (const BridgeListEntry& e : r.entries) {
                named.insert(e.node);
                check(e.ringBytes == (e.node == b_.volumeNode ? RING_VOLUME : RING_PLAIN));
            }
            check(named == std::set<int>{b_.volumeNode, b_.plainNode});
            break;
        }
        case BRIDGE_OP_OPEN_PLAY:
        case BRIDGE_OP_OPEN_WATCH:
            check(a.node == q.node);
            if (!attached) {
                check(a.status == -ENOENT && !r.descriptor);
            } else if (isOpen) {
                check(a.status == -EALREADY && !r.descriptor);
            } else {
                check(a.status == 0 && r.descriptor);
                check(a.value == (q.node == b_.volumeNode ? RING_VOLUME : RING_PLAIN));
                open_.insert(q.node);
            }
            break;
        case BRIDGE_OP_CLOSE:
            check(a.node == q.node);
            check(a.status == (isOpen ? 0 : -EBADF));
            open_.erase(q.node);
            break;
        case BRIDGE_OP_SET_VOLUME: {
            check(a.node == q.node);
            BridgeHeader* h = q.node == b_.volumeNode ? b_.volumeHeader : q.node == b_.plainNode ? b_.plainHeader : nullptr;
            const uint32_t before = h != nullptr ? volumeBefore(q.node) : 0;
            if (!attached) {
                check(a.status == -ENOENT);
            } else if (q.value < BRIDGE_VOLUME_MIN || q.value > BRIDGE_VOLUME_MAX) {
                check(a.status == -ERANGE);
                check(bridgeLoad(h->volume) == before);
            } else if (before == BRIDGE_VOLUME_NONE) {
                check(a.status == -ENOTSUP);
                check(bridgeLoad(h->volume) == BRIDGE_VOLUME_NONE);
            } else {
                check(a.status == 0 && a.value == q.value);
                check(bridgeLoad(h->volume) == q.value);
                volume_ = static_cast<uint32_t>(q.value);
            }
            break;
        }
        case BRIDGE_OP_SET_MUTE_STATE:
        case BRIDGE_OP_DROP_MUTE_STATE: {
            // The word every mixer reads the switch from: only a well-formed
            // state (0, or the mark over a volume in range) on a node with
            // volume control, and a drop that keeps a mute the volume still
            // shows.
            check(a.node == q.node);
            BridgeHeader* h = q.node == b_.volumeNode ? b_.volumeHeader : q.node == b_.plainNode ? b_.plainHeader : nullptr;
            const uint64_t kept = q.value & ~MUTE_STATE_MARK_MASK;
            const bool wellFormed = q.value == 0 || ((q.value & MUTE_STATE_MARK_MASK) == MUTE_STATE_MARK &&
                                                     kept >= BRIDGE_VOLUME_MIN && kept <= BRIDGE_VOLUME_MAX);
            if (!attached) {
                check(a.status == -ENOENT);
            } else if (q.op == BRIDGE_OP_SET_MUTE_STATE && !wellFormed) {
                // Refused, whatever the node: the word stays as it was, and
                // only the node with volume control ever holds a state.
                check(a.status == -ERANGE);
                check(bridgeLoad(h->muteState) == (h == b_.volumeHeader ? muteState_ : 0));
            } else if (volumeBefore(q.node) == BRIDGE_VOLUME_NONE) {
                check(a.status == -ENOTSUP);
                check(bridgeLoad(h->muteState) == 0);
            } else {
                if (q.op == BRIDGE_OP_SET_MUTE_STATE) {
                    muteState_ = q.value;
                } else if (volume_ != BRIDGE_VOLUME_MIN) {
                    muteState_ = 0;
                }
                check(a.status == 0 && a.value == muteState_);
                check(bridgeLoad(h->muteState) == muteState_);
            }
            break;
        }
        case BRIDGE_OP_QUERY_HELD:
            // The daemon's count, and only for a node this client holds.
            check(a.node == q.node);
            if (!attached) {
                check(a.status == -ENOENT && a.value == 0);
            } else if (!isOpen) {
                check(a.status == -EBADF && a.value == 0);
            } else {
                check(a.status == 0 && a.value == (q.node == b_.volumeNode ? b_.held.held() : 0));
            }
            break;
        case BRIDGE_OP_KILL:
            check(a.status == 0);
            check(b_.server.killRequested());
            break;
        default:
            check(a.node == q.node && a.status == -EINVAL);
            break;
        }
    }

    void setVolume(uint32_t v) { volume_ = v; }
    const std::set<int>& open() const { return open_; }

private:
    void invalid(const Reply& r) const
    {
        check(r.message.status == -EINVAL && r.message.node == -1 && !r.descriptor);
        check(r.bytes == sizeof(BridgeMessage));
    }
    uint32_t volumeBefore(int node) const { return node == b_.volumeNode ? volume_ : BRIDGE_VOLUME_NONE; }

    Bridge& b_;
    std::set<int> open_;
    uint32_t volume_ = 0;
    uint64_t muteState_ = 0;  // the volume node's; a node without volume control keeps 0
};

uint64_t load64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// What the daemon makes of a selection a client wrote: either nothing, or a
// stream format that agrees with each of the three bits.
void checkSelection(BridgeHeader& h, const uint8_t* bytes)
{
    bridgeStore(h.formatSel, load64(bytes));
    bridgeStore(h.rateSel, load64(bytes + 8));
    bridgeStore(h.channelSel, load64(bytes + 16));
    const VELANTO::FormatConfigure f =
        BridgeFormat::fromSelection(bridgeLoad(h.formatSel), bridgeLoad(h.rateSel), bridgeLoad(h.channelSel));
    if (!f.isValid()) return;
    const uint64_t channelSel = load64(bytes + 16);
    check(std::popcount(load64(bytes)) == 1);
    check(channelSel != 0 && f.getChannel() == static_cast<unsigned>(std::countr_zero(channelSel)) + 1);
    check(load64(bytes + 8) != 0);
    const unsigned long hz = f.getSpeed();
    // The 8 kHz code carries no multiplier: no speed, and with it no profile.
    check(hz % 8000 == 0 || hz % 44100 == 0);
    check(hz != 0 || load64(bytes + 8) == 1);
    check(f.getWid() != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 29) return 0;
    Bridge& b = bridge();
    Model model(b);

    uint32_t volume = 0;
    std::memcpy(&volume, data + 1, 4);
    bridgeStore(b.volumeHeader->volume, volume);
    model.setVolume(volume);
    // The held amount follows the input too; out may pass in for a moment
    // (a reset), which must read as nothing held.
    b.held.in.store(uint64_t{data[1]} << 12);
    b.held.out.store(uint64_t{data[2]} << 12);
    // Every input starts unmuted: the bridge outlives a run.
    bridgeStore(b.volumeHeader->muteState, uint64_t(0));
    bridgeStore(b.plainHeader->muteState, uint64_t(0));
    // Every driver volume the header can hold maps into the target's range.
    const int db = BridgeVolume::toTarget(volume);
    check(db >= -6000 && db <= 0 && db <= BridgeVolume::toTarget(volume == UINT32_MAX ? volume : volume + 1));
    checkSelection(*b.plainHeader, data + 5);

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, b.path.c_str(), b.path.size() + 1);
    check(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0);

    const bool magic = (data[0] & 1) != 0;
    const uint8_t* p = data + 29;
    const uint8_t* const end = data + size;
    bool hungUp = false;
    while (p != end && !hungUp) {
        size_t n = *p++ & 63;
        n = std::min(n, static_cast<size_t>(end - p));
        std::vector<uint8_t> request(p, p + n);
        p += n;
        if (magic && n >= 4) std::memcpy(request.data(), &BRIDGE_MAGIC, 4);
        check(send(fd, request.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
        const Reply r = receiveReply(fd);
        if (n == 0) {
            // An empty packet reads as the end of the connection.
            check(!r.got);
            hungUp = true;
            break;
        }
        model.expect(request.data(), n, r);
    }
    if (!hungUp) {
        // Let go of every node through the protocol: its reply proves the
        // server took it before the next connection asks.
        for (int node : std::set<int>(model.open())) {
            const BridgeMessage q{BRIDGE_MAGIC, BRIDGE_OP_CLOSE, 0, node, 0, 0};
            check(send(fd, &q, sizeof(q), MSG_NOSIGNAL) == sizeof(q));
            const Reply r = receiveReply(fd);
            model.expect(reinterpret_cast<const uint8_t*>(&q), sizeof(q), r);
        }
    }
    close(fd);
    return 0;
}
