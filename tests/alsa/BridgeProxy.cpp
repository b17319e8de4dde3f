/*
 * Stands between ALSA clients and the bridge. A worker thread polls a wake eventfd, a listening
 * SEQPACKET socket and both ends of each link, and passes every packet on unchanged with its
 * descriptors. The exception is a QUERY_HELD request, which is answered here with -EINVAL and
 * never reaches the bridge. The bridge answers each forwarded packet once, so each link queues, in
 * arrival order, an empty entry per forwarded packet and a node per refused query. A refusal is
 * sent only when every earlier forwarded packet has had its reply.
 */
#include "tests/alsa/BridgeProxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/BridgeProtocol.h"

namespace {

// A packet with more descriptors than this overflows the control buffer (MSG_CTRUNC), and the
// packet is then treated as one that cannot be passed on, which closes the link.
constexpr size_t MAX_DESCRIPTORS = 8;

// One packet as it came, with the descriptors that came with it (the
// proxy's copies, closed with the packet once passed on).
struct Packet {
    // Closes every descriptor received, whether or not it was passed on; SCM_RIGHTS gives the
    // receiving peer descriptors of its own.
    ~Packet()
    {
        for (int fd : descriptors) ::close(fd);
    }

    // One recvmsg without waiting: > 0 a whole packet, 0 the peer hung up
    // or sent what cannot be passed on unchanged, < 0 nothing there yet.
    ssize_t receive(int fd)
    {
        iovec part{bytes, sizeof(bytes)};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(MAX_DESCRIPTORS * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // Only EAGAIN and EINTR mean try later. Any other error is treated like a hang-up, and a
        // hang-up itself arrives as got == 0.
        if (got < 0) return errno == EAGAIN || errno == EINTR ? -1 : 0;
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
                descriptors.push_back(passed);
            }
        }
        // Descriptors are collected before this check, so the destructor still closes the
        // descriptors of a truncated packet.
        if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return 0;
        size = static_cast<size_t>(got);
        return got;
    }

    bool send(int fd) const
    {
        iovec part{const_cast<uint8_t*>(bytes), size};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(MAX_DESCRIPTORS * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (!descriptors.empty()) {
            const size_t fdBytes = descriptors.size() * sizeof(int);
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(fdBytes);
            cmsghdr* h = CMSG_FIRSTHDR(&message);
            h->cmsg_level = SOL_SOCKET;
            h->cmsg_type = SCM_RIGHTS;
            h->cmsg_len = CMSG_LEN(fdBytes);
            std::memcpy(CMSG_DATA(h), descriptors.data(), fdBytes);
        }
        return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // The message at the packet's start, when it is one of the bridge's.
    bool bridgeMessage(BridgeMessage& out) const
    {
        if (size < sizeof(BridgeMessage)) return false;
        std::memcpy(&out, bytes, sizeof(out));
        return out.magic == BRIDGE_MAGIC;
    }

    alignas(BridgeMessage) uint8_t bytes[BRIDGE_PACKET_MAX + 1] = {};
    size_t size = 0;
    std::vector<int> descriptors;
};

// False when path does not fit a socket address.
bool unixAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connectTo(const std::string& path)
{
    sockaddr_un address;
    if (!unixAddress(path, address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenAt(const std::string& path)
{
    sockaddr_un address;
    if (!unixAddress(path, address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A leftover socket file would make bind fail, so the path is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

BridgeProxy::BridgeProxy(const std::string& upstream, const std::string& path)
    : upstreamPath(upstream), ownPath(path), listenFd(listenAt(path)), wakeFd(eventfd(0, EFD_CLOEXEC))
{
    if (listenFd >= 0 && wakeFd >= 0) worker = std::thread([this] { run(); });
}

BridgeProxy::~BridgeProxy()
{
    if (worker.joinable()) {
        const uint64_t one = 1;
        // The count of an eventfd written once cannot overflow.
        [[maybe_unused]] const ssize_t woken = write(wakeFd, &one, sizeof(one));
        worker.join();
    }
    // Links are closed only after the join, so the worker never touches a closed descriptor.
    for (auto& link : links) close(*link);
    if (listenFd >= 0) {
        ::close(listenFd);
        unlink(ownPath.c_str());
    }
    if (wakeFd >= 0) ::close(wakeFd);
}

void BridgeProxy::run()
{
    for (;;) {
        // Rebuilt every turn: slot 0 is the wake eventfd, slot 1 the listener, then client and
        // upstream for each link in order, which the loop below maps back with (i - 2) / 2.
        std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const auto& link : links) {
            fds.push_back({link->client, POLLIN, 0});
            fds.push_back({link->upstream, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        // Any event on the eventfd, which only the destructor writes, ends the worker.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) accept();
        // Only the links polled above: accept may have added one.
        for (size_t i = 2; i < fds.size(); i += 2) {
            Link& link = *links[(i - 2) / 2];
            bool keep = true;
            if (fds[i].revents != 0) keep = fromClient(link);
            if (keep && fds[i + 1].revents != 0) keep = fromUpstream(link);
            if (!keep) close(link);
        }
        // Closed links are removed only after the loop, so the indexes computed above stay valid
        // while it runs.
        std::erase_if(links, [](const auto& link) { return link->client < 0; });
    }
}

void BridgeProxy::accept()
{
    const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // Each client gets its own connection to the bridge; if the bridge cannot be reached, the
    // client is dropped at once.
    const int upstream = connectTo(upstreamPath);
    if (upstream < 0) {
        ::close(client);
        return;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->upstream = upstream;
    links.push_back(std::move(link));
    ++openLinks;
}

bool BridgeProxy::fromClient(Link& link)
{
    Packet packet;
    const ssize_t got = packet.receive(link.client);
    if (got < 0) return true;
    if (got == 0) return false;
    BridgeMessage request{};
    // Only a packet exactly one message long with op QUERY_HELD is refused here. Anything else,
    // longer packets included, is forwarded.
    if (packet.bridgeMessage(request) && packet.size == sizeof(request) && request.op == BRIDGE_OP_QUERY_HELD) {
        link.waiting.push_back(request.node);
        return answerInOrder(link);
    }
    // The bridge answers anything it is sent, also what it cannot read.
    link.waiting.push_back(std::nullopt);
    return packet.send(link.upstream);
}

bool BridgeProxy::fromUpstream(Link& link)
{
    Packet packet;
    const ssize_t got = packet.receive(link.upstream);
    if (got < 0) return true;
    if (got == 0 || !packet.send(link.client)) return false;
    BridgeMessage message{};
    if (!packet.bridgeMessage(message) || message.op != BRIDGE_OP_REPLY) return true;
    // A reply settles the oldest forwarded request, and only then can refusals queued behind it go
    // out. For example, with waiting [forwarded, query 3, forwarded], this reply sends query 3's
    // refusal and then waits for the second reply.
    if (!link.waiting.empty() && !link.waiting.front()) link.waiting.pop_front();
    return answerInOrder(link);
}

bool BridgeProxy::answerInOrder(Link& link)
{
    while (!link.waiting.empty() && link.waiting.front()) {
        // A local refusal: a reply that carries the query's node and -EINVAL.
        const BridgeMessage reply{BRIDGE_MAGIC, BRIDGE_OP_REPLY, 0, *link.waiting.front(), -EINVAL, 0};
        if (send(link.client, &reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
            return false;
        }
        link.waiting.pop_front();
        ++refused;
    }
    return true;
}

void BridgeProxy::close(Link& link)
{
    // client < 0 marks a closed link, which makes a second close do nothing and lets run erase the
    // link.
    if (link.client < 0) return;
    ::close(link.client);
    ::close(link.upstream);
    link.client = -1;
    link.upstream = -1;
    link.waiting.clear();
    --openLinks;
}
