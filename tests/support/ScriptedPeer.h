#pragma once
// A scripted UDP peer in lab node 1 for tests of request/answer exchanges:
// every datagram goes to the test's handler on the peer's own thread, which
// answers through Peer::answer() from the peer's main socket or, to play a
// foreign sender, from a second socket of the same node. Plain POSIX sockets,
// so the code under test is not also the code that tests it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "stream/Send.h"
#include "tests/lab/NetLab.h"

namespace peertest {

using namespace VELANTO;

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ messages

struct Msg {
    uint16_t id = 0xFFFF;
    uint16_t status = STATUS_OK;
    uint16_t o[4] = {};
    Bytes payload;
};

inline Msg parse(const uint8_t* p, size_t n)
{
    Msg m;
    if (n < MESSAGE_HEADER_SIZE) return m;
    m.id = load16(p + HEADER_MESSAGE);
    m.status = load16(p + HEADER_STATUS);
    for (int i = 0; i < 4; ++i) m.o[i] = load16(p + HEADER_OPTION0 + 2 * i);
    const int32_t size = payloadOfLengthWord(load16(p + HEADER_LENGTH));
    if (size > 0 && static_cast<size_t>(size) + MESSAGE_HEADER_SIZE <= n)
        m.payload.assign(p + MESSAGE_HEADER_SIZE, p + MESSAGE_HEADER_SIZE + size);
    return m;
}

inline Bytes encode(const Msg& m)
{
    SendBuffer b(static_cast<MessageID>(m.id), static_cast<StatusID>(m.status), m.o[0], m.o[1], m.o[2], m.o[3]);
    if (!m.payload.empty()) {
        b.resize(static_cast<uint16_t>(m.payload.size()));
        std::memcpy(b.get_data(), m.payload.data(), m.payload.size());
    }
    const ZEFRA::BufferCS_const w = b;
    return Bytes(w.data, w.data + w.size);
}

inline Msg make(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1 = 0, uint16_t o2 = 0, uint16_t o3 = 0)
{
    Msg m;
    m.id = id;
    m.status = status;
    m.o[0] = o0;
    m.o[1] = o1;
    m.o[2] = o2;
    m.o[3] = o3;
    return m;
}

// ------------------------------------------------------------ the peer

inline int udpSocket()
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t portOf(int fd)
{
    sockaddr_in6 a{};
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin6_port);
}

// A UDP peer in lab node 1: every request goes to the handler on the peer's
// own thread, which answers through answer() from the main socket or, for a
// foreign sender, from a second socket of the same node.
class Peer {
public:
    using Handler = std::function<void(Peer&, const Msg&)>;

    Peer(const lab::Lab& net, Handler handler) : handler_(std::move(handler))
    {
        net.run(1, [&] {
            main_ = udpSocket();
            other_ = udpSocket();
        });
        if (main_ >= 0) port_ = portOf(main_);
        thread_ = std::make_unique<lab::Thread>(net[1].ns, [this] { loop(); });
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return main_ >= 0 && other_ >= 0; }
    uint16_t port() const { return port_; }
    void stop()
    {
        stop_ = true;
        if (thread_) thread_->join();
        for (int* fd : {&main_, &other_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    void answer(const Msg& m, bool foreign = false)
    {
        const Bytes b = encode(m);
        ::sendto(foreign ? other_ : main_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
                 sizeof(from_));
    }

private:
    void loop()
    {
        std::vector<uint8_t> buf(70000);
        while (!stop_) {
            pollfd p{main_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            socklen_t n = sizeof(from_);
            const ssize_t got =
                ::recvfrom(main_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from_), &n);
            if (got <= 0) continue;
            handler_(*this, parse(buf.data(), static_cast<size_t>(got)));
        }
    }

    Handler handler_;
    int main_ = -1;
    int other_ = -1;
    uint16_t port_ = 0;
    sockaddr_in6 from_{};
    std::atomic<bool> stop_{false};
    std::unique_ptr<lab::Thread> thread_;
};

}  // namespace peertest
