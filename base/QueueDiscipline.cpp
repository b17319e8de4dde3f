#include "base/QueueDiscipline.h"

#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ZEFRA {

namespace {

// Datagrams of a dump never exceed what the kernel allocates for one dump
// round, which it caps at 32 KiB; a larger buffer would buy nothing.
constexpr size_t RECEIVE_SIZE = 32 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool fail(std::string* error, const std::string& what, int e)
{
    if (error != nullptr) *error = what + ": " + std::strerror(e);
    return false;
}

LaunchClock clockOfKind(const std::string& kind)
{
    if (kind == "fq") return LaunchClock::Monotonic;
    if (kind == "etf") return LaunchClock::Tai;
    return LaunchClock::None;
}

}  // namespace

LaunchClock launchClockOf(const QueueDisciplines& q)
{
    if (q.root != "mq" && q.root != "mqprio") return clockOfKind(q.root);
    // A packet goes through the one child of the queue it is sent on, and the
    // sender does not choose the queue: every child must agree.
    if (q.children.empty()) return LaunchClock::None;
    LaunchClock clock = clockOfKind(q.children.front());
    for (const std::string& kind : q.children) {
        if (clockOfKind(kind) != clock) return LaunchClock::None;
    }
    return clock;
}

QueueDisciplineDump::Status QueueDisciplineDump::fail(int e)
{
    error_ = e;
    status_ = FAILED;
    return status_;
}

// One RTM_NEWQDISC message of exactly length bytes (header included).
// False when its content overruns the message.
bool QueueDisciplineDump::take(const uint8_t* message, size_t length)
{
    constexpr size_t head = NLMSG_LENGTH(sizeof(tcmsg));
    if (length < head) return false;
    tcmsg tc;
    std::memcpy(&tc, message + NLMSG_HDRLEN, sizeof(tc));
    if (tc.tcm_ifindex != ifindex_) return true;

    Entry entry;
    entry.parent = tc.tcm_parent;
    entry.handle = tc.tcm_handle;
    size_t at = NLMSG_ALIGN(head);
    while (at < length) {
        if (length - at < sizeof(rtattr)) return false;
        rtattr attr;
        std::memcpy(&attr, message + at, sizeof(attr));
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > length - at) return false;
        if (attr.rta_type == TCA_KIND) {
            const char* text = reinterpret_cast<const char*>(message + at + RTA_LENGTH(0));
            const size_t room = attr.rta_len - RTA_LENGTH(0);
            entry.kind.assign(text, ::strnlen(text, room));
        }
        // The padding of the last attribute may lie past the message's end.
        const size_t step = RTA_ALIGN(attr.rta_len);
        if (step >= length - at) break;
        at += step;
    }
    entries_.push_back(std::move(entry));
    return true;
}

QueueDisciplineDump::Status QueueDisciplineDump::feed(const void* data, size_t size)
{
    if (status_ != MORE) return status_;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes + at, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) return fail(EBADMSG);
        const uint8_t* message = bytes + at;
        const size_t length = header.nlmsg_len;
        const size_t step = NLMSG_ALIGN(length);
        at = step >= size - at ? size : at + step;
        if (header.nlmsg_seq != seq_) continue;

        if (header.nlmsg_type == NLMSG_DONE) {
            // The end of a dump carries the dump's own result.
            int result = 0;
            if (length >= NLMSG_LENGTH(sizeof(result))) std::memcpy(&result, message + NLMSG_HDRLEN, sizeof(result));
            if (result < 0) return fail(-result);
            status_ = DONE;
            return status_;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr failure;
            if (length < NLMSG_LENGTH(sizeof(failure))) return fail(EBADMSG);
            std::memcpy(&failure, message + NLMSG_HDRLEN, sizeof(failure));
            // An acknowledgement ends the exchange as well: nothing follows it.
            if (failure.error == 0) {
                status_ = DONE;
                return status_;
            }
            return fail(failure.error < 0 ? -failure.error : EPROTO);
        }
        if (header.nlmsg_type == RTM_NEWQDISC && !take(message, length)) return fail(EBADMSG);
    }
    // A datagram holds whole messages only.
    if (at != size) return fail(EBADMSG);
    return status_;
}

QueueDisciplines QueueDisciplineDump::result() const
{
    QueueDisciplines q;
    const Entry* root = nullptr;
    for (const Entry& e : entries_) {
        if (e.parent == TC_H_ROOT) {
            root = &e;
            break;
        }
    }
    if (root == nullptr) return q;
    q.root = root->kind;
    // The children hang from the root's classes: their parent has the root's
    // major number (a multiqueue root's queue n is minor n, "0:1", "0:2", with
    // the default handle 0:). The ingress side has a parent of its own.
    for (const Entry& e : entries_) {
        if (&e == root || e.parent == TC_H_ROOT || e.parent == TC_H_INGRESS) continue;
        if (TC_H_MAJ(e.parent) == TC_H_MAJ(root->handle)) q.children.push_back(e.kind);
    }
    return q;
}

bool readQueueDisciplines(int ifindex, QueueDisciplines& out, std::string* error)
{
    char name[IF_NAMESIZE] = {};
    if (ifindex <= 0 || ::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) {
        const int e = ifindex <= 0 || errno == ENXIO ? ENODEV : errno;
        return fail(error, "no interface with index " + std::to_string(ifindex), e);
    }

    Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return fail(error, "netlink socket", errno);

    // Numbers the request, so replies to anything else on the socket are
    // told apart; the socket is new, so any number will do.
    constexpr uint32_t seq = 1;
    struct {
        nlmsghdr header;
        tcmsg tc;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
    request.header.nlmsg_type = RTM_GETQDISC;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.tc.tcm_family = AF_UNSPEC;
    request.tc.tcm_ifindex = ifindex;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail(error, "qdisc dump request", errno);

    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    QueueDisciplineDump dump(ifindex, seq);
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd.get(), &message, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(error, "qdisc dump reply", errno);
        }
        // The kernel never sends an empty datagram; waiting on after one
        // could wait for ever.
        if (got == 0) return fail(error, "qdisc dump reply", EPROTO);
        if ((message.msg_flags & MSG_TRUNC) != 0) return fail(error, "qdisc dump reply", EMSGSIZE);
        // Only the kernel speaks for the kernel.
        if (from.nl_pid != 0) continue;
        const auto status = dump.feed(buffer.data(), static_cast<size_t>(got));
        if (status == QueueDisciplineDump::FAILED) return fail(error, "qdisc dump reply", dump.error());
        if (status == QueueDisciplineDump::DONE) break;
    }
    out = dump.result();
    return true;
}

}  // namespace ZEFRA
