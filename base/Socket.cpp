/*
 * Wraps one socket descriptor of a chosen kind (IPv4 or IPv6 TCP and UDP, dual-stack IPv6, raw
 * packet) with calls to open, bind, connect, accept, join multicast groups, send and receive,
 * keeping the errno of most failures in last_error_. Addresses travel as IPAddress values: sixteen
 * IPv6 bytes (IPv4 stored as a mapped address), two port bytes in network order and a 16-bit
 * interface index, turned into kernel socket addresses by the file-local helpers. When a datagram
 * send meets a full queue with retry asked, a non-blocking socket is switched to blocking for the
 * wait and back afterwards, and batches go through sendmmsg with an optional launch time per
 * packet once setLaunchClock has succeeded. Waiter watches several sockets for readability with
 * select, and every wait reports 0 on failure, 1 on timeout and 2 when readable. open must come
 * first; bindV6 records the interface that connectV6 later prefers.
 */
#include "base/Socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/Ethernet.h"

namespace ZEFRA {

namespace {

bool isStream(Socket::Type t) { return t == Socket::TCP_V4 || t == Socket::TCP_V6 || t == Socket::TCP_V6_DUAL; }

bool isDatagram(Socket::Type t) { return t == Socket::UDP_V4 || t == Socket::UDP_V6 || t == Socket::UDP_V6_DUAL; }

// The result of setsockopt is dropped, so callers use this only for options whose failure is
// acceptable.
void setIntOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof(value)); }

// Tests only the first two bytes, fe 80, of the sixteen.
bool isLinkLocal(const uint8_t* a) { return a[0] == 0xfe && a[1] == 0x80; }

bool isLoopbackV6(const uint8_t* a)
{
    // The address ::1, fifteen zero bytes followed by 1.
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, loopback, 16) == 0;
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The port bytes are copied as stored, and sin6_port is in network order, so IPAddress keeps its
// port in network order too.
sockaddr_in6 toV6(const IPAddress& a, uint32_t scope)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_port, a.port, 2);
    std::memcpy(&sa.sin6_addr, a.address, 16);
    sa.sin6_flowinfo = 0;
    sa.sin6_scope_id = scope;
    return sa;
}

// Takes bytes 12 to 15, the IPv4 part of a mapped address; the first twelve bytes are not checked.
sockaddr_in toV4(const IPAddress& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, a.port, 2);
    std::memcpy(&sa.sin_addr, a.address + 12, 4);
    return sa;
}

// Builds ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4 bytes; port and
// if_index are left as they were.
void setMapped(IPAddress& out, const in_addr& v4)
{
    std::memset(out.address, 0, 10);
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address + 12, &v4, 4);
}

bool v4PartZero(const IPAddress& a)
{
    return a.address[12] == 0 && a.address[13] == 0 && a.address[14] == 0 && a.address[15] == 0;
}

// Writes a sender taken from the kernel into from. An IPv4 sender is stored
// mapped and leaves if_index alone; an IPv6 sender (a dual socket reports
// IPv4 senders as mapped IPv6 addresses) carries its scope into if_index
// (low 16 bits, as every interface index of the system) when takeScope.
void setFrom(IPAddress& from, const sockaddr_storage& ss, bool takeScope = true)
{
    // A family other than AF_INET6 or AF_INET (AF_UNSPEC, for example) leaves from untouched.
    if (ss.ss_family == AF_INET6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(from.address, &sa.sin6_addr, 16);
        std::memcpy(from.port, &sa.sin6_port, 2);
        if (takeScope) from.if_index = sa.sin6_scope_id & 0xFFFF;
    } else if (ss.ss_family == AF_INET) {
        const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
        setMapped(from, sa.sin_addr);
        std::memcpy(from.port, &sa.sin_port, 2);
    }
}

// Whole seconds go into tv_sec, and the microseconds are taken modulo one million, so a total of 2
// 250 000 microseconds gives tv_usec 250000.
timeval toTimeval(Clock timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout / CLOCK_SECOND);
    tv.tv_usec = static_cast<suseconds_t>((timeout / CLOCK_MICROSECOND) % 1000000ULL);
    return tv;
}

bool validPayload(const EthernetBuffer* b)
{
    // Any negative field rejects the buffer before the sum below is formed.
    if (b == nullptr || b->offset < 0 || b->len < 0 || b->total < 0) return false;
    // The sum is made in 64 bits so offset plus len cannot overflow int; offset 10 and len 20 with
    // total 25 gives 30 > 25 and is rejected.
    if (static_cast<int64_t>(b->offset) + b->len > b->total) return false;
    // A null data pointer is accepted only for an empty payload, which payload() then turns into
    // an empty span without touching data.
    return b->data != nullptr || b->len == 0;
}

// The payload of a buffer that passed validPayload.
BufferCS_const payload(const EthernetBuffer* b)
{
    if (b->len == 0) return BufferCS_const();
    return BufferCS_const(b->data + b->offset, static_cast<uint64_t>(b->len));
}

}  // namespace

Socket::Socket() = default;

// Closing in the destructor ties the descriptor's lifetime to the object.
Socket::~Socket() { close(); }

// ---------------------------------------------------------------------------
// Life cycle and options

bool Socket::open(Type type)
{
    // Reopening an open Socket first closes the old descriptor, so one object never holds two.
    if (descriptor_ != -1) close();
    // The range test relies on the Type enumerators running from TCP_V4 to RAW_PACKET; anything
    // outside gives EINVAL without creating a descriptor.
    if (type < TCP_V4 || type > RAW_PACKET) {
        last_error_ = EINVAL;
        return false;
    }

    int family = AF_INET6;
    int kind = SOCK_DGRAM;
    switch (type) {
    case TCP_V4: family = AF_INET; kind = SOCK_STREAM; break;
    case UDP_V4: family = AF_INET; kind = SOCK_DGRAM; break;
    case TCP_V6:
    case TCP_V6_DUAL: family = AF_INET6; kind = SOCK_STREAM; break;
    case UDP_V6:
    case UDP_V6_DUAL: family = AF_INET6; kind = SOCK_DGRAM; break;
    case RAW_PACKET: family = AF_PACKET; kind = SOCK_RAW; break;
    }

    const int fd = ::socket(family, kind, 0);
    if (fd < 0) {
        last_error_ = errno;
        return false;
    }
    descriptor_ = fd;
    type_ = type;
    // A fresh descriptor blocks; blocking_ must match it because the send paths read it to decide
    // whether to switch modes.
    blocking_ = true;

    switch (type) {
    case UDP_V4: {
        int on = 1;
        // UDP_V4 is the one type for which failing to enable broadcast undoes the open: the
        // descriptor is closed and false returned.
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            last_error_ = errno;
            close();
            return false;
        }
        // Writing 0 through FIONBIO clears non-blocking mode explicitly, matching blocking_ above.
        int nonblocking = 0;
        ::ioctl(fd, FIONBIO, &nonblocking);
        break;
    }
    case TCP_V6:
    // V6ONLY set to 1 keeps these sockets to IPv6 traffic; the dual types set 0 so IPv4 peers
    // appear as mapped IPv6 addresses.
    case UDP_V6: setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); break;
    case TCP_V6_DUAL:
    case UDP_V6_DUAL: setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); break;
    default: break;
    }

    if (type != RAW_PACKET) {
        // Each of these applies to some of the types only (TCP_NODELAY to
        // stream sockets, IP_MTU_DISCOVER to IPv4 and IPv4-mapped traffic);
        // where one does not apply the call fails harmlessly.
        setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        // Lets a restarted process bind again to a port whose old connections still linger.
        setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        // Option 62 at the IPv4 level is not set: this platform has no IPv4
        // option of that number, so the call could only fail. The IPv6
        // don't-fragment option that shares the number is not a substitute:
        // it would change which IPv6 datagrams can be sent at all.
        setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    }
    return true;
}

// Only records the interface that sendRAW puts into each link-layer address; the socket's type is
// not checked.
bool Socket::is_open_raw(uint16_t index)
{
    if_index_ = index;
    return is_open();
}

int Socket::close()
{
    // Returns -1 when nothing is open, otherwise close's own result; the descriptor is marked
    // closed whether or not close succeeded.
    if (descriptor_ == -1) return -1;
    // Stream sockets are shut down in both directions first, so the peer sees the end of the
    // connection.
    if (isStream(type_)) ::shutdown(descriptor_, SHUT_RDWR);
    const int r = ::close(descriptor_);
    descriptor_ = -1;
    return r;
}

bool Socket::shutdown()
{
    if (descriptor_ == -1) return false;
    // Leaves the descriptor open; close is still needed to release it.
    return ::shutdown(descriptor_, SHUT_RDWR) == 0;
}

bool Socket::hearOnly(const IPAddress& peer)
{
    // Only IPv6 datagram sockets take the filter, since it reads the IPv6 source address at fixed
    // offsets.
    if (descriptor_ == -1 || (type_ != UDP_V6 && type_ != UDP_V6_DUAL)) return false;
    // Classic socket filter: the source address (bytes 8 to 23 of the IPv6
    // header), word by word, then the receiving interface; a mismatch
    // anywhere drops the datagram.
    constexpr uint16_t LOAD_NET_WORD = BPF_LD | BPF_W | BPF_ABS;
    // Classic filter absolute word loads read in network order, so each address word is built
    // big-endian to compare equal.
    constexpr uint16_t JUMP_EQUAL = BPF_JMP | BPF_JEQ | BPF_K;
    constexpr uint16_t RETURN = BPF_RET | BPF_K;
    sock_filter code[12] = {};
    unsigned n = 0;
    // Interface index 0 means no interface test, which makes the program two instructions shorter.
    const bool byInterface = peer.if_index != 0;
    const unsigned tests = byInterface ? 5 : 4;
    // With the interface test the program is 12 instructions: eight for the address words, two for
    // the interface, accept at 10 and drop at 11; without it, accept is at 8 and drop at 9.
    for (unsigned w = 0; w < 4; ++w) {
        const uint8_t* a = peer.address + 4 * w;
        const uint32_t word = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
        code[n++] = BPF_STMT(LOAD_NET_WORD, static_cast<uint32_t>(SKF_NET_OFF + 8 + 4 * static_cast<int>(w)));
        // On a mismatch jump over the remaining tests and the accept.
        code[n++] = BPF_JUMP(JUMP_EQUAL, word, 0, static_cast<uint8_t>(2 * (tests - 1 - w) + 1));
    }
    if (byInterface) {
        // Reads the receiving interface's index from the ancillary data area rather than from
        // packet bytes.
        code[n++] = BPF_STMT(LOAD_NET_WORD, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX));
        // On a mismatch, skip the accept and land on the drop.
        code[n++] = BPF_JUMP(JUMP_EQUAL, peer.if_index, 0, 1);
    }
    // Accept with the largest length, so the whole datagram is kept.
    code[n++] = BPF_STMT(RETURN, 0xFFFFFFFFu);
    code[n++] = BPF_STMT(RETURN, 0);
    // n is 12 with the interface test and 10 without it.
    sock_fprog program{static_cast<unsigned short>(n), code};
    // Attaching replaces any filter the socket already had.
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
        last_error_ = errno;
        return false;
    }
    return true;
}

bool Socket::hearAll()
{
    if (descriptor_ == -1) return false;
    int unused = 0;
    // ENOENT here means no filter was attached, which already leaves every datagram heard, so it
    // counts as success.
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused)) != 0 && errno != ENOENT) {
        last_error_ = errno;
        return false;
    }
    return true;
}

bool Socket::setBlocking(bool flag)
{
    if (descriptor_ == -1) return false;
    // FIONBIO takes 1 for non-blocking, the reverse of flag.
    int nonblocking = flag ? 0 : 1;
    if (::ioctl(descriptor_, FIONBIO, &nonblocking) != 0) return false;
    // blocking_ changes only when the ioctl succeeded, so it always matches the descriptor's real
    // mode.
    blocking_ = flag;
    return true;
}

bool Socket::setInterface(uint32_t index)
{
    if (descriptor_ == -1) return false;
    const unsigned int value = index;
    // Sets the interface for outgoing IPv6 multicast; unicast routing is unaffected.
    return ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof(value)) == 0;
}

// ---------------------------------------------------------------------------
// Binding, connecting, multicast

bool Socket::bindV6(IPAddress& addr, uint32_t backlog)
{
    // Only link-local and loopback addresses give the socket an interface; any other address
    // leaves if_index_ at 0.
    if_index_ = 0;
    uint32_t scope = 0;
    if (isLinkLocal(addr.address)) {
        // A link-local address is ambiguous without an interface, so the caller's if_index becomes
        // the scope.
        scope = addr.if_index;
        if_index_ = addr.if_index;
    } else if (isLoopbackV6(addr.address)) {
        if (addr.if_index != 0) {
            scope = addr.if_index;
        } else {
            // With no index given, the first loopback entry in the map's order supplies one; if
            // none is found the scope stays 0.
            InterfaceMap map;
            if (!getMyAddresV6(map)) return false;
            for (const auto& entry : map) {
                if (isLoopbackV6(entry.first.address)) {
                    scope = entry.first.if_index;
                    break;
                }
            }
        }
        if_index_ = scope;
    }

    const sockaddr_in6 sa = toV6(addr, scope);
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        last_error_ = errno;
        return false;
    }
    // A port of zero lets the kernel choose one, and the chosen port is written back into addr for
    // the caller.
    if (addr.port[0] == 0 && addr.port[1] == 0) {
        sockaddr_in6 bound{};
        socklen_t len = sizeof(bound);
        if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin6_family != AF_INET6)
            return false;
        std::memcpy(addr.port, &bound.sin6_port, 2);
    }
    if (isStream(type_)) {
        // listen takes an int, so a backlog above INT_MAX is clamped to INT_MAX.
        const int depth = backlog > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(backlog);
        if (::listen(descriptor_, depth) != 0) {
            last_error_ = errno;
            return false;
        }
    }
    // Makes link-local or loopback multicast leave on the bound interface.
    if (if_index_ != 0) setInterface(if_index_);
    return true;
}

bool Socket::bindV4(IPAddress addr)
{
    const sockaddr_in sa = toV4(addr);
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        last_error_ = errno;
        return false;
    }
    if (isDatagram(type_)) {
        int on = 1;
        // Broadcast is enabled again here for datagram sockets whatever open already did.
        if (::setsockopt(descriptor_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            last_error_ = errno;
            return false;
        }
    }
    return true;
}

bool Socket::connectV6(const IPAddress& addr)
{
    // The interface fixed by bindV6 takes priority over the one in addr.
    const sockaddr_in6 sa = toV6(addr, if_index_ != 0 ? if_index_ : addr.if_index);
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        last_error_ = errno;
        return false;
    }
    return true;
}

bool Socket::connectV4(const IPAddress& addr)
{
    const sockaddr_in sa = toV4(addr);
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        last_error_ = errno;
        return false;
    }
    return true;
}

bool Socket::acceptV6(Socket& client, IPAddress& peer)
{
    // An open client is closed first, so reusing a Socket object never leaks its old descriptor.
    if (client.is_open()) client.close();
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const int fd = ::accept(descriptor_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0) {
        last_error_ = errno;
        return false;
    }
    client.descriptor_ = fd;
    client.type_ = type_;
    client.blocking_ = true;  // accepted descriptors never inherit non-blocking mode
    // setFrom would overwrite if_index with the peer's scope; the caller's value is saved here and
    // restored below.
    const uint32_t keep = peer.if_index;
    setFrom(peer, ss);
    peer.if_index = keep;
    return true;
}

int Socket::acceptV6(Socket& client, IPAddress& peer, Clock timeout)
{
    // Passes through 0 (failure) and 1 (timeout) from wait; only a readable socket gets to accept,
    // which then maps to 2 or 0.
    const int r = wait(timeout);
    if (r != 2) return r;
    return acceptV6(client, peer) ? 2 : 0;
}

bool Socket::memberV6(const IPAddress& group)
{
    ipv6_mreq mr{};
    std::memcpy(&mr.ipv6mr_multiaddr, group.address, 16);
    // Interface 0 lets the kernel choose where to join.
    mr.ipv6mr_interface = group.if_index;
    return ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0;
}

bool Socket::memberV4(const IPAddress& group, const IPAddress& interface_address)
{
    ip_mreq mr{};
    std::memcpy(&mr.imr_multiaddr, group.address + 12, 4);
    std::memcpy(&mr.imr_interface, interface_address.address + 12, 4);  // all zero = any interface
    return ::setsockopt(descriptor_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0;
}

bool Socket::memberV4(const IPAddress& group)
{
    InterfaceMap map;
    if (!getMyAddresV4(map)) return false;
    for (const auto& entry : map) {
        // Joins on every local IPv4 address and stops at the first failure; groups joined before
        // it stay joined.
        if (!memberV4(group, entry.first)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sending

bool Socket::sendDatagram(const uint8_t* data, uint64_t size, const void* address, uint32_t address_len, bool retry)
{
    if (descriptor_ == -1) {
        last_error_ = EBADF;
        return false;
    }
    // A null pointer is allowed only for an empty datagram.
    if (data == nullptr && size != 0) {
        last_error_ = EINVAL;
        return false;
    }
    const auto* sa = static_cast<const sockaddr*>(address);
    bool switched = false;
    bool ok = false;
    uint64_t done = 0;
    for (;;) {
        const ssize_t n = ::sendto(descriptor_, data + done, size - done, 0, sa, address_len);
        // An empty datagram counts as sent when sendto reports 0; for any other size, 0 is treated
        // as an error below.
        if (n > 0 || (n == 0 && size == 0)) {
            // Short sends continue from done: 1000 bytes with 600 taken first makes the next call
            // send the last 400 from data + 600.
            done += static_cast<uint64_t>(n);
            if (done >= size) {
                ok = true;
                break;
            }
            if (!retry) break;  // a short send with one attempt only
        } else if (n == 0) {
            last_error_ = EIO;  // nothing taken of a non-empty rest: retrying cannot progress
            break;
        } else {
            const int e = errno;
            if (e == EINTR) continue;
            // Without retry, or for any error other than a full queue, the errno is kept and the
            // send fails.
            if (!retry || !(wouldBlock(e) || e == ENOBUFS)) {
                last_error_ = e;
                break;
            }
        }
        // The queue is full: wait in the kernel for room instead of spinning.
        if (!blocking_ && setBlocking(true)) switched = true;
    }
    // The caller chose non-blocking mode, so it gets it back whatever the
    // outcome, a failure after the switch included.
    if (switched) setBlocking(false);
    return ok;
}

bool Socket::sendToV6(BufferCS_const data, const IPAddress& dest, bool retry)
{
    // The destination's own if_index gives the scope, which matters for link-local destinations.
    const sockaddr_in6 sa = toV6(dest, dest.if_index);
    return sendToV6(data, retry, sa);
}

bool Socket::sendToV6(BufferCS_const data, bool retry, const sockaddr_in6& address)
{
    return sendDatagram(data.data, data.size, &address, sizeof(address), retry);
}

bool Socket::setLaunchClock(int clockid)
{
    if (descriptor_ == -1) {
        last_error_ = EBADF;
        return false;
    }
    // No error reports: nothing reads the socket's error queue, and a
    // discipline that holds packets to their time without dropping late
    // ones (fq) has none to give.
    sock_txtime config{};
    // launch_clock_ is updated only after the kernel accepts the clock, so the batch sender
    // attaches times only when the socket can use them.
    config.clockid = clockid;
    config.flags = 0;
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_TXTIME, &config, sizeof(config)) != 0) {
        last_error_ = errno;
        return false;
    }
    launch_clock_ = clockid;
    return true;
}

bool Socket::sendToV6(Array<EthernetBuffer*> list, const sockaddr_in6& address, const uint64_t* launchNs)
{
    // Fixed arrays of SEND_BATCH entries: a longer list goes out in several rounds of at most
    // SEND_BATCH packets.
    mmsghdr messages[SEND_BATCH];
    iovec parts[SEND_BATCH];
    // A control block per message: the packets of several cycles go in one
    // call, each with its own launch time.
    struct alignas(cmsghdr) Control {
        // alignas(cmsghdr) is needed because CMSG_FIRSTHDR and CMSG_DATA expect a control buffer
        // aligned like cmsghdr.
        uint8_t bytes[CMSG_SPACE(sizeof(uint64_t))];
    };
    Control control[SEND_BATCH];
    // Launch times are used only when both a clock is set and times are given; launchNs is indexed
    // like list.
    const bool launched = launch_clock_ != -1 && launchNs != nullptr;
    uint64_t next = 0;
    while (next < list.count) {
        uint32_t n = 0;
        bool invalid = false;
        // An invalid buffer ends the round early; the valid packets before it are still sent
        // before EINVAL is reported.
        for (; n < SEND_BATCH && next + n < list.count; ++n) {
            const EthernetBuffer* b = list[next + n];
            if (!validPayload(b)) {
                invalid = true;
                break;
            }
            const BufferCS_const p = payload(b);
            parts[n].iov_base = const_cast<uint8_t*>(p.data);
            parts[n].iov_len = p.size;
            // Zeroing leaves msg_control null for packets without a launch time, which lets
            // sendBatch take its single-send path.
            messages[n] = mmsghdr{};
            messages[n].msg_hdr.msg_name = const_cast<sockaddr_in6*>(&address);
            messages[n].msg_hdr.msg_namelen = sizeof(address);
            messages[n].msg_hdr.msg_iov = &parts[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            // A launch time of 0 sends that packet without a time, as soon as it can be sent.
            if (launched && launchNs[next + n] != 0) {
                msghdr& h = messages[n].msg_hdr;
                h.msg_control = control[n].bytes;
                h.msg_controllen = sizeof(control[n].bytes);
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_TXTIME;
                c->cmsg_len = CMSG_LEN(sizeof(uint64_t));
                std::memcpy(CMSG_DATA(c), &launchNs[next + n], sizeof(uint64_t));
            }
        }
        if (n != 0 && !sendBatch(messages, n, address)) return false;
        if (invalid) {
            last_error_ = EINVAL;
            return false;
        }
        next += n;
    }
    return true;
}

bool Socket::sendBatch(mmsghdr* messages, uint32_t count, const sockaddr_in6& address)
{
    if (descriptor_ == -1) {
        last_error_ = EBADF;
        return false;
    }
    // One packet, as most cycles send, goes as one sendto: the same waiting
    // and short-send handling, without the kernel copying in a message
    // header, which showed in the stream worker's profile.
    if (count == 1 && messages[0].msg_hdr.msg_control == nullptr) {
        const iovec& part = *messages[0].msg_hdr.msg_iov;
        return sendDatagram(static_cast<const uint8_t*>(part.iov_base), part.iov_len, &address, sizeof(address),
                            true);
    }
    bool switched = false;
    bool ok = true;
    uint32_t done = 0;
    while (ok && done < count) {
        // sendmmsg returns how many messages it took, each with its byte count in msg_len;
        // messages after those are sent again on the next pass.
        const int n = ::sendmmsg(descriptor_, messages + done, count - done, 0);
        if (n > 0) {
            for (uint32_t i = done; ok && i < done + static_cast<uint32_t>(n); ++i) {
                // A datagram the kernel took only in part: its rest goes as
                // the single send would send it.
                const iovec& part = *messages[i].msg_hdr.msg_iov;
                const uint64_t sent = messages[i].msg_len;
                // sendDatagram waits for room, so a partly taken datagram is completed before the
                // batch goes on.
                if (sent < part.iov_len)
                    ok = sendDatagram(static_cast<const uint8_t*>(part.iov_base) + sent, part.iov_len - sent,
                                      &address, sizeof(address), true);
            }
            done += static_cast<uint32_t>(n);
            continue;
        }
        // sendmmsg returning 0 becomes EIO, which is not a retryable error, so the loop ends
        // rather than spinning.
        const int e = n == 0 ? EIO : errno;
        if (e == EINTR) continue;
        if (!(wouldBlock(e) || e == ENOBUFS)) {
            last_error_ = e;
            ok = false;
            break;
        }
        // The queue is full: wait in the kernel for room instead of spinning.
        if (!blocking_ && setBlocking(true)) switched = true;
    }
    // The caller chose non-blocking mode, so it gets it back whatever the
    // outcome.
    if (switched) setBlocking(false);
    return ok;
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& dest, const IPAddress& interface_address, bool retry)
{
    // Only destinations whose first IPv4 byte is 239, a multicast range, take the interface
    // choice; an all-zero interface address leaves the socket's setting alone.
    if (dest.address[12] == 239 && !v4PartZero(interface_address)) {
        in_addr via{};
        std::memcpy(&via, interface_address.address + 12, 4);
        // IP_MULTICAST_IF stays on the socket and so also affects later multicast sends that name
        // no interface.
        if (::setsockopt(descriptor_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via)) != 0) {
            last_error_ = errno;
            return false;
        }
    }
    const sockaddr_in sa = toV4(dest);
    return sendDatagram(data.data, data.size, &sa, sizeof(sa), retry);
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& dest, bool retry)
{
    if (dest.address[12] != 239) {
        const sockaddr_in sa = toV4(dest);
        return sendDatagram(data.data, data.size, &sa, sizeof(sa), retry);
    }
    // A 239.x.x.x destination is sent once through each local IPv4 address; the first failure
    // stops the loop, and copies already sent stay sent.
    InterfaceMap map;
    if (!getMyAddresV4(map)) return false;
    for (const auto& entry : map) {
        if (!sendToV4(data, dest, entry.first, retry)) return false;
    }
    return true;
}

bool Socket::sendRAW(BufferCS_const data)
{
    if (descriptor_ == -1) {
        last_error_ = EBADF;
        return false;
    }
    if (data.data == nullptr && data.size != 0) {
        last_error_ = EINVAL;
        return false;
    }
    sockaddr_ll sll{};
    static_assert(sizeof(sll) == 20, "link-layer address of 20 bytes");
    sll.sll_family = AF_PACKET;
    // The protocol field is copied byte for byte, so it reaches sll_protocol in network order
    // exactly as written.
    const uint8_t protocol[2] = {0x00, 0x06};
    std::memcpy(&sll.sll_protocol, protocol, 2);
    // The index comes from is_open_raw; with none recorded it is 0.
    sll.sll_ifindex = static_cast<int>(if_index_);
    for (;;) {
        const ssize_t n =
            ::sendto(descriptor_, data.data, data.size, 0, reinterpret_cast<const sockaddr*>(&sll), sizeof(sll));
        if (n >= 0) {
            // A raw frame is all or nothing: a partial write is reported as EIO, not completed.
            if (static_cast<uint64_t>(n) == data.size) return true;
            last_error_ = EIO;
            return false;
        }
        const int e = errno;
        // A full device queue and interrupted calls are retried at once, with no limit and no
        // wait.
        if (e == ENOBUFS || e == EINTR) continue;
        last_error_ = e;
        return false;
    }
}

bool Socket::sendRAW(Array<EthernetBuffer*> list)
{
    for (EthernetBuffer* b : list) {
        // Each buffer is checked just before it is sent, so packets before a bad one have already
        // gone out.
        if (!validPayload(b)) {
            last_error_ = EINVAL;
            return false;
        }
        if (!sendRAW(payload(b))) return false;
    }
    return true;
}

bool Socket::send(BufferCS_const data)
{
    if (data.data == nullptr && data.size != 0) {
        last_error_ = EINVAL;
        return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(descriptor_, data.data, data.size, MSG_NOSIGNAL);
    if (n < 0) {
        last_error_ = errno;
        return false;
    }
    // A short send returns false without setting last_error_.
    return static_cast<uint64_t>(n) == data.size;
}

bool Socket::sendNoBlock(BufferCS_const data, uint64_t start, uint64_t& sent)
{
    sent = 0;
    if (start > data.size || (data.data == nullptr && data.size != 0)) {
        last_error_ = EINVAL;
        return false;
    }
    // The data after start is offered; for a 300-byte buffer with start 100, up to 200 bytes go.
    const ssize_t n = ::send(descriptor_, data.data + start, data.size - start, MSG_NOSIGNAL);
    if (n < 0) {
        last_error_ = errno;
        return false;
    }
    // sent is an absolute offset: start 100 plus 50 bytes taken gives 150, the start for the next
    // call.
    sent = start + static_cast<uint64_t>(n);
    return true;
}

// ---------------------------------------------------------------------------
// Receiving into spans

ssize_t Socket::receiveDatagram(uint8_t* data, uint64_t size, IPAddress& from, bool v4Sender, int& error)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const ssize_t n = ::recvfrom(descriptor_, data, size, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    error = n < 0 ? errno : 0;
    // from is written only when something was received; an IPv4 sender leaves the caller's
    // if_index as it was.
    if (n >= 0) setFrom(from, ss, !v4Sender);
    return n;
}

bool Socket::receiveFrom(BufferCS into, uint64_t& count, IPAddress& from, bool v4Sender)
{
    int error = 0;
    const ssize_t n = receiveDatagram(into.data, into.size, from, v4Sender, error);
    if (n < 0) {
        count = 0;
        // Would-block counts as success with count 0, so the caller tells "nothing yet" from an
        // error by the count; last_error_ is not set.
        return wouldBlock(error);
    }
    count = static_cast<uint64_t>(n);
    return true;
}

int Socket::receiveWaitingV6(const BufferCS* into, uint64_t* counts, IPAddress* from, uint32_t n)
{
    // At most RECEIVE_BATCH datagrams per call; into, counts and from must each hold at least n
    // entries.
    if (n > RECEIVE_BATCH) n = RECEIVE_BATCH;
    if (n == 0) return 0;
    mmsghdr messages[RECEIVE_BATCH];
    iovec parts[RECEIVE_BATCH];
    sockaddr_storage senders[RECEIVE_BATCH];
    for (uint32_t i = 0; i < n; ++i) {
        parts[i].iov_base = into[i].data;
        parts[i].iov_len = into[i].size;
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = 0;
    do {
        // MSG_DONTWAIT makes this call non-blocking whatever mode the socket is in.
        got = ::recvmmsg(descriptor_, messages, n, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int e = errno;
        // Nothing waiting returns 0, the same as n == 0 above; -1 is only for real errors.
        if (wouldBlock(e)) return 0;
        last_error_ = e;
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        counts[i] = messages[i].msg_len;
        // With no sender address the family is set to AF_UNSPEC, which makes setFrom leave that
        // from entry as it was.
        if (messages[i].msg_hdr.msg_namelen == 0) senders[i].ss_family = AF_UNSPEC;
        setFrom(from[i], senders[i]);
    }
    return got;
}

bool Socket::receiveFromV6(BufferCS into, uint64_t& count, IPAddress& from)
{
    return receiveFrom(into, count, from, false);
}

bool Socket::receiveFromV4(BufferCS into, uint64_t& count, IPAddress& from)
{
    return receiveFrom(into, count, from, true);
}

bool Socket::receive(BufferCS into, uint64_t& count)
{
    const ssize_t n = ::recv(descriptor_, into.data, into.size, 0);
    if (n < 0) {
        count = 0;
        return wouldBlock(errno);
    }
    count = static_cast<uint64_t>(n);
    // For a stream, 0 bytes means the peer closed, so that returns false; would-block returns true
    // with count 0.
    return n != 0;
}

bool Socket::receiveOff(BufferCS into, uint64_t start, uint64_t& count)
{
    // A start beyond the span fails without reading; a start equal to the size reads into an empty
    // span.
    if (start > into.size) {
        count = 0;
        return false;
    }
    return receive(BufferCS(into.data + start, into.size - start), count);
}

// ---------------------------------------------------------------------------
// Receiving into Buffers

uint64_t Socket::prepareReceive(Buffer& into) const
{
    if (receive_size_ != 0) {
        // With a receive size set, the buffer is resized to it and that whole size is offered to
        // the read.
        into.resize(receive_size_);
        return into.size();
    }
    // No receive size: the buffer is taken as it is. Clearing it first would
    // leave nothing (or freed storage) to receive into.
    return into.size();
}

bool Socket::finishReceive(Buffer& into, ssize_t n, int error, bool zero_is_closed)
{
    // A negative result with error 0 or would-block succeeds with an empty buffer; any other error
    // fails.
    if (n < 0) {
        into.clear();
        return error == 0 || wouldBlock(error);
    }
    if (n == 0) {
        into.clear();
        // A stream read of 0 bytes means the peer closed, but an empty datagram is a valid
        // message, hence the flag.
        return !zero_is_closed;
    }
    into.resize(static_cast<uint64_t>(n));
    return true;
}

bool Socket::receiveFrom(Buffer& into, IPAddress& from, bool v4Sender)
{
    const uint64_t room = prepareReceive(into);
    // An empty buffer with no receive size leaves nothing to read into, so the call fails without
    // reading.
    if (room == 0) return false;
    int error = 0;
    const ssize_t n = receiveDatagram(into.data(), room, from, v4Sender, error);
    return finishReceive(into, n, error, false);
}

bool Socket::receiveFromV6(Buffer& into, IPAddress& from) { return receiveFrom(into, from, false); }

bool Socket::receiveFromV4(Buffer& into, IPAddress& from) { return receiveFrom(into, from, true); }

bool Socket::receive(Buffer& into)
{
    const uint64_t room = prepareReceive(into);
    if (room == 0) return false;
    const ssize_t n = ::recv(descriptor_, into.data(), room, 0);
    const int error = n < 0 ? errno : 0;
    return finishReceive(into, n, error, true);
}

bool Socket::receiveOff(Buffer& into, uint64_t start)
{
    // At most receive_size bytes are read (with no receive size, what fits
    // in the buffer's valid size after start). The bytes before start are
    // kept whatever happens, so a partly assembled message is never lost.
    uint64_t room = receive_size_;
    // Example with no receive size: buffer size 100 and start 40 give room 60; receiving 25 bytes
    // leaves the buffer at 65.
    if (room == 0) room = into.size() > start ? into.size() - start : 0;
    if (room == 0) return false;
    into.resize(start + room);
    const ssize_t n = ::recv(descriptor_, into.data() + start, room, 0);
    const int error = n < 0 ? errno : 0;
    // On error or close the buffer is cut back to start, keeping only the bytes assembled before
    // this call.
    into.resize(start + (n > 0 ? static_cast<uint64_t>(n) : 0));
    if (n < 0) return wouldBlock(error);
    return n != 0;
}

// ---------------------------------------------------------------------------
// Waiting

int Socket::wait(Clock timeout)
{
    // A descriptor select cannot watch returns 0, the same as a failed wait.
    if (descriptor_ < 0 || descriptor_ >= FD_SETSIZE) return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(descriptor_, &set);
    return Waiter::fbsSelect(&set, nullptr, descriptor_, timeout);
}

Socket::Waiter::Waiter() : readfds_(fbsNew()) {}

Socket::Waiter::~Waiter() { fbsDelere(readfds_); }

// Registers by descriptor number, so a socket closed and reopened afterwards must be set again.
void Socket::Waiter::set(const Socket& s)
{
    // A descriptor that select cannot watch is left out like a closed socket.
    const int fd = s.getDescriptor();
    if (fd < 0 || fd >= FD_SETSIZE) return;
    sockets_.insert(fd);
}

// Removes by the socket's current descriptor, so it must be called before that socket closes.
void Socket::Waiter::clear(const Socket& s) { sockets_.erase(s.getDescriptor()); }

void Socket::Waiter::clear() { sockets_.clear(); }

int Socket::Waiter::wait(Clock timeout)
{
    // The fd_set is rebuilt on every wait because select overwrites it with the ready descriptors;
    // starting from -1 means an empty set gives select a count of 0 and it only sleeps for the
    // timeout.
    const int highest = fbsSetup(readfds_, sockets_, -1);
    const int r = fbsSelect(readfds_, nullptr, highest, timeout);
    // After a failed select the set says nothing; check must not report
    // every socket as readable.
    if (r == 0) FD_ZERO(readfds_);
    return r;
}

bool Socket::Waiter::check(const Socket& s) const
{
    // A socket must both be registered and be marked ready by the last wait.
    if (sockets_.count(s.getDescriptor()) == 0) return false;
    return fbsCheck(readfds_, s);
}

Socket::Waiter::fbsType* Socket::Waiter::fbsNew()
{
    auto* set = new fbsType;
    FD_ZERO(set);
    return set;
}

void Socket::Waiter::fbsDelere(fbsType* set) { delete set; }

// Returns the highest descriptor placed in the set, or start when none is placed.
int Socket::Waiter::fbsSetup(fbsType* set, const std::set<int>& descriptors, int start)
{
    FD_ZERO(set);
    int highest = start;
    for (const int fd : descriptors) {
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, set);
        if (fd > highest) highest = fd;
    }
    return highest;
}

bool Socket::Waiter::fbsCheck(const fbsType* set, const Socket& s)
{
    const int fd = s.getDescriptor();
    if (set == nullptr || fd < 0 || fd >= FD_SETSIZE) return false;
    return FD_ISSET(fd, set);
}

int Socket::Waiter::fbsSelect(fbsType* read, fbsType* write, int highest, Clock timeout)
{
    if (highest >= FD_SETSIZE) return 0;
    timeval tv = toTimeval(timeout);
    // select's count is one more than the highest descriptor; the timeval is rebuilt on each call
    // because select may change it.
    const int r = ::select(highest + 1, read, write, nullptr, &tv);
    if (r < 0) return 0;
    // A negative result maps to 0 and a timeout to 1; any ready descriptor gives 2.
    return r == 0 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Local addresses

bool Socket::getMyAddresV6(InterfaceMap& map)
{
    map.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    // One IPv4 datagram socket serves only as a handle for the MTU and hardware-address ioctls; if
    // it cannot be made, entries keep default mtu and mac.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6 || it->ifa_name == nullptr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        IPAddress key;
        std::memcpy(key.address, &sa->sin6_addr, 16);
        // Interface indices are kept to 16 bits, like every if_index in IPAddress.
        key.if_index = ::if_nametoindex(it->ifa_name) & 0xFFFF;

        EthernetInterfaseInfo info;
        info.name = it->ifa_name;
        if (probe >= 0) {
            ifreq req{};
            // req was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
            // null-terminated.
            std::strncpy(req.ifr_name, it->ifa_name, IFNAMSIZ - 1);
            if (::ioctl(probe, SIOCGIFMTU, &req) == 0) info.mtu = req.ifr_mtu;
            // The MTU ioctl's result shares ifr_ifru with the hardware address, so the union is
            // cleared before it is reused.
            std::memset(&req.ifr_ifru, 0, sizeof(req.ifr_ifru));
            if (::ioctl(probe, SIOCGIFHWADDR, &req) == 0)
                info.mac.set(reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data));
        }
        // An address seen twice keeps only its last entry.
        map[key] = info;
    }
    if (probe >= 0) ::close(probe);
    ::freeifaddrs(list);
    return true;
}

bool Socket::getMyAddresV4(InterfaceMap& map)
{
    map.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        IPAddress key;
        // Keys are mapped IPv6 addresses, so IPv4 and IPv6 maps share one key form; no MTU or MAC
        // is read here.
        setMapped(key, sa->sin_addr);
        key.if_index = ::if_nametoindex(it->ifa_name) & 0xFFFF;
        EthernetInterfaseInfo info;
        info.name = it->ifa_name;
        map[key] = info;
    }
    ::freeifaddrs(list);
    return true;
}

bool Socket::getMyLocalAddresV6(InterfaceMap& map, bool keep_loopback)
{
    // The result of the lookup is returned even though filtering runs anyway; after a failed
    // lookup the map is empty.
    const bool ok = getMyAddresV6(map);
    for (auto it = map.begin(); it != map.end();) {
        const bool keep = isLinkLocal(it->first.address) || (keep_loopback && isLoopbackV6(it->first.address));
        it = keep ? std::next(it) : map.erase(it);
    }
    return ok;
}

uint32_t Socket::getLoopbackIfno()
{
    InterfaceMap map;
    if (!getMyLocalAddresV6(map, true)) return 0;
    for (const auto& entry : map) {
        // Returns the index of the first link-local entry in the map's order; loopback entries are
        // kept in the map but never chosen here, and 0 means none was found.
        if (isLinkLocal(entry.first.address)) return entry.first.if_index;
    }
    return 0;
}

}  // namespace ZEFRA
