#include "base/UDPV6.h"

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "tests/lab/NetLab.h"

using ZEFRA::Array;
using ZEFRA::Clock;
using ZEFRA::CLOCK_MICROSECOND;
using ZEFRA::CLOCK_MILLISECOND;
using ZEFRA::EthernetBuffer;
using ZEFRA::EthernetSocket;
using ZEFRA::IPAddress;
using ZEFRA::Socket;
using ZEFRA::UDPV6;
using ZEFRA::UDPV6EBuffer;

namespace {

using List = Array<EthernetBuffer*>;

Clock monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Clock>(ts.tv_sec) * ZEFRA::CLOCK_SECOND + static_cast<Clock>(ts.tv_nsec) * 1000;
}

IPAddress loopback(uint16_t port)
{
    IPAddress a;
    a.address[15] = 1;
    a.setPort(port);
    return a;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The far side of a test: a plain socket on ::1 that stamps each datagram
// with the kernel's arrival time, mapped onto the monotonic clock, so that
// send times are judged by a clock independent of the transport's.
class Peer {
public:
    Peer()
    {
        fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin6_port);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0 && port_ != 0; }
    uint16_t port() const { return port_; }
    IPAddress address() const { return loopback(port_); }

    void sendTo(uint16_t port, const std::string& payload) const
    {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // One datagram within timeout_ms; at = its arrival on the monotonic clock,
    // within the error bound at_error.
    bool receive(std::string& payload, int timeout_ms, Clock* at = nullptr, Clock* at_error = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char bytes[4096];
        char control[256];
        iovec io{bytes, sizeof(bytes)};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd_, &m, 0);
        if (n < 0) return false;
        payload.assign(bytes, static_cast<size_t>(n));
        if (at != nullptr) {
            *at = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                    *at = realtimeToMonotonic(stamp, at_error);
                }
            }
        }
        return true;
    }

private:
    // The two clocks may run at rates up to 500 ppm apart while the real-time
    // clock is being slewed, so the mapping error grows with the stamp's age.
    static Clock realtimeToMonotonic(const timespec& stamp, Clock* error)
    {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        const Clock mono = monotonicNow();
        const int64_t age = static_cast<int64_t>(real.tv_sec - stamp.tv_sec) * 1000000000000LL +
                            static_cast<int64_t>(real.tv_nsec - stamp.tv_nsec) * 1000;
        if (error != nullptr) *error = 2 * CLOCK_MICROSECOND + static_cast<Clock>(age < 0 ? -age : age) / 2000;
        return static_cast<Clock>(static_cast<int64_t>(mono) - age);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

// A packet carrying text, with header room before it that must not be sent.
std::unique_ptr<UDPV6EBuffer> packet(const std::string& text, const IPAddress& to, int header = 0)
{
    auto b = std::make_unique<UDPV6EBuffer>();
    b->alloc(static_cast<int>(text.size()), header);
    std::memset(b->data, '#', static_cast<size_t>(header));
    std::memcpy(b->data + header, text.data(), text.size());
    b->setTo(to);
    return b;
}

std::string payloadOf(const EthernetBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.data + b.offset), static_cast<size_t>(b.len));
}

// A transport that keeps the base receiveAvailable, built on receive.
class PollingUDPV6 : public UDPV6 {
public:
    bool receiveAvailable(List& receives) override { return EthernetSocket::receiveAvailable(receives); }
};

class UDPV6Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing may open a socket before the move into the private namespace.
        ASSERT_TRUE(lab::privateNetwork());
        transport_ = bound();
        ASSERT_NE(transport_, nullptr);
        peer_ = std::make_unique<Peer>();
        ASSERT_TRUE(peer_->ok());
    }

    // A non-blocking transport on ::1 and an ephemeral port (written to port);
    // with polling, one that takes what has arrived the one packet at a time
    // way every transport has.
    static std::unique_ptr<UDPV6> bound(uint16_t* port = nullptr, bool polling = false)
    {
        std::unique_ptr<UDPV6> t;
        if (polling) {
            t = std::make_unique<PollingUDPV6>();
        } else {
            t = std::make_unique<UDPV6>();
        }
        if (!t->open(Socket::UDP_V6) || !t->setBlocking(false)) return nullptr;
        IPAddress a = loopback(0);
        if (!t->bindV6(a, 0)) return nullptr;
        if (port != nullptr) *port = a.getPort();
        return t;
    }

    uint16_t port() const
    {
        sockaddr_in6 a{};
        socklen_t n = sizeof(a);
        getsockname(transport_->getDescriptor(), reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin6_port);
    }

    std::unique_ptr<UDPV6> transport_;
    std::unique_ptr<Peer> peer_;
};

// ------------------------------------------------------------ packet buffers

TEST(UDPV6EBuffer, AllocReusesGrowsAndReleasesStorage)
{
    struct Step {
        int payload;
        int header;
        bool result;
        bool same_area;  // data unchanged from the previous step
        uint64_t storage;
    };
    const Step steps[] = {
        {1500, 0, true, false, 1500},  // created
        {100, 0, false, true, 1500},   // shorter: logical length only
        {1400, 100, false, true, 1500},  // equal to the storage
        {2000, 0, true, false, 2000},  // grown
        {10, 20, false, true, 2000},
        {0, 0, true, false, 0},        // released
        {0, 0, false, true, 0},        // empty storage stays
        {64, 0, true, false, 64},      // grown again from empty
        {-1, 0, false, true, 64},      // nonsense sizes change nothing
        {0x7fffffff, 1, false, true, 64},
    };
    UDPV6EBuffer b;
    EXPECT_EQ(b.getStorage(), nullptr);
    const uint8_t* previous = nullptr;
    int32_t total = 0, offset = 0, len = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.payload) + "+" + std::to_string(s.header));
        EXPECT_EQ(b.alloc(s.payload, s.header), s.result);
        if (s.same_area) {
            EXPECT_EQ(b.data, previous);
        }
        ASSERT_NE(b.getStorage(), nullptr);
        EXPECT_EQ(b.getStorage()->storage_size(), s.storage);
        EXPECT_EQ(b.data, b.getStorage()->data());
        if (s.payload >= 0 && s.payload < 0x7fffffff) {
            total = s.payload + s.header;
            offset = s.header;
            len = s.payload;
            EXPECT_EQ(b.getStorage()->size(), static_cast<uint64_t>(total));
        }
        EXPECT_EQ(b.total, total);
        EXPECT_EQ(b.offset, offset);
        EXPECT_EQ(b.len, len);
        previous = b.data;
    }
}

TEST(UDPV6EBuffer, SetToFillsTheTargetAndRawSetToOnlyItsScope)
{
    UDPV6EBuffer b;
    EXPECT_EQ(b.getTarget(), nullptr);
    b.raw_setTo(7);
    ASSERT_NE(b.getTarget(), nullptr);
    EXPECT_EQ(b.getTarget()->sin6_scope_id, 7u);
    EXPECT_EQ(b.getTarget()->sin6_port, 0);

    IPAddress a;
    a.address[0] = 0xfe;
    a.address[1] = 0x80;
    a.address[15] = 0x42;
    a.setPort(19642);
    a.if_index = 3;
    b.setTo(a);
    const sockaddr_in6& t = *b.getTarget();
    EXPECT_EQ(t.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(t.sin6_port), 19642);
    EXPECT_EQ(t.sin6_flowinfo, 0u);
    EXPECT_EQ(std::memcmp(&t.sin6_addr, a.address, 16), 0);
    EXPECT_EQ(t.sin6_scope_id, 3u);

    b.raw_setTo(9);
    EXPECT_EQ(t.sin6_scope_id, 9u);
    EXPECT_EQ(ntohs(t.sin6_port), 19642);
    EXPECT_EQ(std::memcmp(&t.sin6_addr, a.address, 16), 0);
}

TEST(UDPV6, AllocWrapsCallerBytes)
{
    UDPV6 t;
    EXPECT_EQ(t.wait_mode, 0);
    EXPECT_EQ(t.get_sendbuffer_listcount(), 1);
    unsigned char bytes[40] = {};
    std::unique_ptr<EthernetBuffer> b(t.alloc(bytes, 40, true));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, bytes);
    EXPECT_EQ(b->total, 40);
    EXPECT_EQ(b->len, 40);
    EXPECT_EQ(b->offset, 0);
    auto* own = dynamic_cast<UDPV6EBuffer*>(b.get());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->getStorage(), nullptr);
    EXPECT_EQ(own->getTarget(), nullptr);
}

// ----------------------------------------------------------------- receiving

TEST_F(UDPV6Test, ReceiveWithZeroTimeoutOnlyPolls)
{
    UDPV6EBuffer buf;
    buf.len = 5;  // receive empties it first
    IPAddress from;
    const Clock start = monotonicNow();
    EXPECT_TRUE(transport_->receive(buf, from, 0));
    EXPECT_EQ(buf.len, 0);
    EXPECT_TRUE(transport_->receive(buf, 0));
    EXPECT_EQ(buf.len, 0);
    EXPECT_LT(monotonicNow() - start, 500 * CLOCK_MILLISECOND);
}

TEST_F(UDPV6Test, ReceiveWaitsForALateDatagram)
{
    struct Case {
        const char* name;
        std::string payload;
        bool with_from;
        int32_t expected_len;
    };
    const Case cases[] = {
        {"with sender", "late reply", true, 10},
        {"without sender", "late reply", false, 10},
        // An empty datagram is nothing received, not a failure.
        {"empty, with sender", "", true, 0},
        {"empty, without sender", "", false, 0},
        // Never more than the maximum packet size.
        {"oversized", std::string(2000, 'x'), true, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UDPV6EBuffer buf;
        IPAddress from;
        std::thread sender([&] {
            sleepMs(5);
            peer_->sendTo(port(), c.payload);
        });
        const bool ok = c.with_from ? transport_->receive(buf, from, 200 * CLOCK_MILLISECOND)
                                    : transport_->receive(buf, 200 * CLOCK_MILLISECOND);
        sender.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(buf.len, c.expected_len);
        EXPECT_EQ(payloadOf(buf), c.payload.substr(0, static_cast<size_t>(c.expected_len)));
        if (c.with_from) {
            EXPECT_EQ(from, peer_->address()) << from.get_full_str();
        }
        // A later empty datagram must not have been left behind for the next case.
        UDPV6EBuffer rest;
        EXPECT_TRUE(transport_->receive(rest, 0));
        EXPECT_EQ(rest.len, 0);
    }
}

TEST_F(UDPV6Test, ReceiveTimesOutWithNothing)
{
    UDPV6EBuffer buf;
    const Clock start = monotonicNow();
    EXPECT_TRUE(transport_->receive(buf, 10 * CLOCK_MILLISECOND));
    EXPECT_EQ(buf.len, 0);
    EXPECT_GE(monotonicNow() - start, 9 * CLOCK_MILLISECOND);
}

TEST_F(UDPV6Test, ReceiveReusesTheStorageOfAPacket)
{
    UDPV6EBuffer buf;
    peer_->sendTo(port(), "first");
    ASSERT_TRUE(transport_->receive(buf, 100 * CLOCK_MILLISECOND));
    ASSERT_EQ(payloadOf(buf), "first");
    const uint8_t* area = buf.data;
    peer_->sendTo(port(), "second, longer");
    ASSERT_TRUE(transport_->receive(buf, 100 * CLOCK_MILLISECOND));
    EXPECT_EQ(payloadOf(buf), "second, longer");
    EXPECT_EQ(buf.data, area);
}

TEST_F(UDPV6Test, ReceiveFailuresAreFalse)
{
    // A packet buffer of a foreign kind has no storage to read into.
    struct Foreign : EthernetBuffer {
        bool alloc(int, int) override { return false; }
        void setTo(const IPAddress&) override {}
        void raw_setTo(unsigned short) override {}
        void calculate() override {}
    };
    Foreign foreign;
    peer_->sendTo(port(), "x");
    EXPECT_FALSE(transport_->receive(foreign, 100 * CLOCK_MILLISECOND));
    EXPECT_EQ(foreign.len, 0);

    UDPV6 closed;
    UDPV6EBuffer buf;
    EXPECT_FALSE(closed.receive(buf, 0));
}

// ------------------------------------------------------------------- sending

TEST_F(UDPV6Test, SendGoesAtOnceAndOnlyThePayload)
{
    auto p = packet("payload", peer_->address(), 12);
    EXPECT_TRUE(transport_->send(p.get()));
    std::string got;
    ASSERT_TRUE(peer_->receive(got, 1000));
    EXPECT_EQ(got, "payload");
}

TEST_F(UDPV6Test, AListGoesToTheFirstPacketsTarget)
{
    Peer second, third;
    auto a = packet("one", peer_->address(), 4);
    auto b = packet("two", second.address());
    auto c = packet("three", third.address(), 8);
    EthernetBuffer* items[] = {a.get(), b.get(), c.get()};
    List sends(items, 3);
    List none;
    EXPECT_TRUE(transport_->send_receive(sends, 0, none, nullptr, nullptr));
    for (const char* expected : {"one", "two", "three"}) {
        std::string got;
        ASSERT_TRUE(peer_->receive(got, 1000)) << expected;
        EXPECT_EQ(got, expected);
    }
    std::string stray;
    EXPECT_FALSE(second.receive(stray, 20));
    EXPECT_FALSE(third.receive(stray, 0));
}

// Kernel pacing: once the socket takes launch times, a list goes out with
// one per packet, after a sleep to the wake-up time when one is given. What
// the kernel then does with the times is its discipline's business
// (loopback sends at once), so here the packets arrive intact and in order:
// a list longer than one system call's batch, with times past, present and
// to come, as a batch of several cycles has.
TEST_F(UDPV6Test, LaunchTimesAreTakenOnlyOnceTurnedOnAndTheWakeUpIsSleptTo)
{
    auto a = packet("first", peer_->address(), 4);
    EthernetBuffer* one[] = {a.get()};
    List single(one, 1);
    const Clock soon[] = {ZEFRA::ZefraClockNow()};

    EXPECT_FALSE(transport_->sendLaunched(single, soon, 0));
    ASSERT_TRUE(transport_->launchTimes(CLOCK_MONOTONIC));
    sock_txtime set{};
    socklen_t size = sizeof(set);
    ASSERT_EQ(getsockopt(transport_->getDescriptor(), SOL_SOCKET, SO_TXTIME, &set, &size), 0);
    EXPECT_EQ(set.clockid, CLOCK_MONOTONIC);
    EXPECT_EQ(set.flags, 0u);

    // An empty list only sleeps.
    const Clock start = ZEFRA::ZefraClockNow();
    List none;
    ASSERT_TRUE(transport_->sendLaunched(none, nullptr, start + 10 * CLOCK_MILLISECOND));
    EXPECT_GE(ZEFRA::clockDiff(ZEFRA::ZefraClockNow(), start + 10 * CLOCK_MILLISECOND), 0);

    const Clock wake = ZEFRA::ZefraClockNow() + 20 * CLOCK_MILLISECOND;
    const Clock later[] = {wake + CLOCK_MILLISECOND};
    ASSERT_TRUE(transport_->sendLaunched(single, later, wake));
    EXPECT_GE(ZEFRA::clockDiff(ZEFRA::ZefraClockNow(), wake), 0);
    std::string got;
    ASSERT_TRUE(peer_->receive(got, 1000));
    EXPECT_EQ(got, "first");

    constexpr size_t MANY = Socket::SEND_BATCH + 6;
    std::vector<std::unique_ptr<UDPV6EBuffer>> owned;
    std::vector<EthernetBuffer*> items;
    std::vector<Clock> launches;
    const Clock now = ZEFRA::ZefraClockNow();
    for (size_t i = 0; i < MANY; ++i) {
        owned.push_back(packet("packet " + std::to_string(i), peer_->address(), static_cast<int>(i % 5)));
        items.push_back(owned.back().get());
        // Past, present and up to a few ms to come.
        launches.push_back(i < 3 ? start : now + (i % 8) * CLOCK_MILLISECOND / 2);
    }
    List list(items.data(), items.size());
    ASSERT_TRUE(transport_->sendLaunched(list, launches.data(), 0));
    for (size_t i = 0; i < MANY; ++i) {
        ASSERT_TRUE(peer_->receive(got, 1000)) << i;
        EXPECT_EQ(got, "packet " + std::to_string(i));
    }

    // Plain sends from the same socket carry no launch time and still go.
    ASSERT_TRUE(transport_->send_receive(single, 0, none, nullptr, nullptr));
    ASSERT_TRUE(peer_->receive(got, 1000));
    EXPECT_EQ(got, "first");

    // A packet socket does not take them.
    UDPV6 raw;
    ASSERT_TRUE(raw.open(Socket::RAW_PACKET));
    EXPECT_FALSE(raw.launchTimes(CLOCK_MONOTONIC));
}

TEST_F(UDPV6Test, SendFailuresAreFalse)
{
    UDPV6EBuffer unaddressed;
    unaddressed.alloc(4, 0);
    EXPECT_FALSE(transport_->send(&unaddressed));
    EXPECT_FALSE(transport_->send(nullptr));

    // A failing packet stops the list: the packets after it are not sent.
    auto good = packet("good", peer_->address());
    auto bad = packet("bad", peer_->address());
    bad->len = bad->total + 1;
    auto after = packet("after", peer_->address());
    EthernetBuffer* items[] = {good.get(), bad.get(), after.get()};
    List sends(items, 3);
    List none;
    EXPECT_FALSE(transport_->send_receive(sends, 0, none, nullptr, nullptr));
    std::string got;
    ASSERT_TRUE(peer_->receive(got, 1000));
    EXPECT_EQ(got, "good");
    EXPECT_FALSE(peer_->receive(got, 20));
}

TEST_F(UDPV6Test, PastDeadlineSendsAtOnceAndReceivesNothing)
{
    for (Clock deadline : {Clock{0}, monotonicNow() - 5 * CLOCK_MILLISECOND}) {
        SCOPED_TRACE(deadline);
        peer_->sendTo(port(), "queued reply");
        sleepMs(2);
        auto p = packet("now", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        UDPV6EBuffer in;
        EthernetBuffer* ins[] = {&in};
        List sends(out, 1), receives(ins, 1);
        const Clock start = monotonicNow();
        EXPECT_TRUE(transport_->send_receive(sends, deadline, receives, nullptr, nullptr));
        EXPECT_LT(monotonicNow() - start, 500 * CLOCK_MILLISECOND);
        EXPECT_EQ(in.len, 0);
        std::string got;
        ASSERT_TRUE(peer_->receive(got, 1000));
        EXPECT_EQ(got, "now");
        // Drain the reply for the next round.
        ASSERT_TRUE(transport_->receive(in, 100 * CLOCK_MILLISECOND));
        EXPECT_EQ(payloadOf(in), "queued reply");
    }
}

// ----------------------------------------------------------------- wait modes

class WaitModeTest : public UDPV6Test, public ::testing::WithParamInterface<int> {};

// Every mode sends not before the deadline (judged by the receiver's clock) and
// has a reply that arrived meanwhile in the receive buffer when it returns.
TEST_P(WaitModeTest, SendsAtTheDeadlineAndCollectsTheReply)
{
    transport_->wait_mode = GetParam();
    struct Case {
        const char* name;
        Clock ahead;
        int reply_after_ms;  // -1: no reply
    };
    const Case cases[] = {
        {"2 ms, no reply", 2 * CLOCK_MILLISECOND, -1},
        {"100 ms, reply after 2 ms", 100 * CLOCK_MILLISECOND, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = packet("due", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        UDPV6EBuffer in;
        EthernetBuffer* ins[] = {&in};
        List sends(out, 1), receives(ins, 1);
        IPAddress from;

        const Clock deadline = ZEFRA::ZefraClockNow() + c.ahead;
        std::string got;
        Clock arrived = 0, arrived_error = 0;
        bool received = false;
        std::thread far_side([&] {
            if (c.reply_after_ms >= 0) {
                sleepMs(c.reply_after_ms);
                peer_->sendTo(port(), "reply");
            }
            received = peer_->receive(got, 2000, &arrived, &arrived_error);
        });
        const bool ok = transport_->send_receive(sends, deadline, receives, &from, nullptr);
        const Clock returned = monotonicNow();
        far_side.join();

        EXPECT_TRUE(ok);
        ASSERT_TRUE(received);
        EXPECT_EQ(got, "due");
        ASSERT_NE(arrived, 0u);
        // The kernel stamp is mapped from the real-time clock: allow for that
        // mapping's error, nothing more.
        EXPECT_GE(ZEFRA::clockDiff(arrived, deadline), -static_cast<int64_t>(arrived_error))
            << "sent " << ZEFRA::clockDiff(deadline, arrived) / CLOCK_MICROSECOND << " us early";
        EXPECT_GE(ZEFRA::clockDiff(returned, deadline), 0);
        EXPECT_LT(returned - deadline, 500 * CLOCK_MILLISECOND);
        if (c.reply_after_ms >= 0) {
            EXPECT_EQ(payloadOf(in), "reply");
            EXPECT_EQ(from, peer_->address());
        } else {
            EXPECT_EQ(in.len, 0);
        }
    }
}

// With two replies already waiting: the sleeping modes (0 to 3) receive while
// they wait and fill both buffers; the spinning modes (4 to 6) only look once,
// after sending, and fill the first.
TEST_P(WaitModeTest, WhichModesReceiveWhileWaiting)
{
    const int mode = GetParam();
    transport_->wait_mode = mode;
    peer_->sendTo(port(), "r1");
    peer_->sendTo(port(), "r2");
    sleepMs(2);

    auto p = packet("due", peer_->address());
    EthernetBuffer* out[] = {p.get()};
    UDPV6EBuffer in1, in2;
    EthernetBuffer* ins[] = {&in1, &in2};
    List sends(out, 1), receives(ins, 2);
    EXPECT_TRUE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + 50 * CLOCK_MILLISECOND, receives,
                                         nullptr, nullptr));
    EXPECT_EQ(payloadOf(in1), "r1");
    EXPECT_EQ(payloadOf(in2), mode <= 3 ? "r2" : "");
    std::string got;
    ASSERT_TRUE(peer_->receive(got, 1000));
    EXPECT_EQ(got, "due");
}

INSTANTIATE_TEST_SUITE_P(AllModes, WaitModeTest, ::testing::Range(0, 7));

// Buffers that are already full are skipped; when none is empty nothing is
// received, not even by the final look of the spinning modes.
TEST_F(UDPV6Test, FullReceiveBuffersAreSkipped)
{
    for (int mode : {0, 4}) {
        SCOPED_TRACE(mode);
        transport_->wait_mode = mode;
        peer_->sendTo(port(), "r1");
        sleepMs(2);
        UDPV6EBuffer full, empty;
        full.alloc(3, 0);
        EthernetBuffer* ins[] = {&full, &empty};
        auto p = packet("due", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        List sends(out, 1), receives(ins, 2);
        EXPECT_TRUE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + 50 * CLOCK_MILLISECOND, receives,
                                             nullptr, nullptr));
        EXPECT_EQ(full.len, 3);
        // Mode 0 fills the first empty buffer while waiting; the spinning mode
        // looks again only when the first buffer is still the current one.
        EXPECT_EQ(payloadOf(empty), mode == 0 ? "r1" : "");
        List only_full(ins, 1), no_sends;
        EXPECT_TRUE(transport_->send_receive(no_sends, 0, only_full, nullptr, nullptr));
        EXPECT_EQ(full.len, 3);
        if (mode != 0) {
            ASSERT_TRUE(transport_->receive(empty, 100 * CLOCK_MILLISECOND));
            EXPECT_EQ(payloadOf(empty), "r1");
        }
        std::string got;
        ASSERT_TRUE(peer_->receive(got, 1000));
    }
}

TEST_F(UDPV6Test, ModeIsReadAgainWhileWaiting)
{
    // Starts spinning (no receiving while waiting), is switched to sleeping:
    // then both replies are received during the wait, which spinning alone
    // never does (it looks once, after sending).
    transport_->wait_mode = 4;
    auto p = packet("due", peer_->address());
    EthernetBuffer* out[] = {p.get()};
    UDPV6EBuffer in1, in2;
    EthernetBuffer* ins[] = {&in1, &in2};
    List sends(out, 1), receives(ins, 2);
    std::thread changer([&] {
        sleepMs(20);
        transport_->setWaitMode(0);
        sleepMs(20);
        peer_->sendTo(port(), "r1");
        peer_->sendTo(port(), "r2");
    });
    EXPECT_TRUE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + 300 * CLOCK_MILLISECOND, receives,
                                         nullptr, nullptr));
    changer.join();
    EXPECT_EQ(payloadOf(in1), "r1");
    EXPECT_EQ(payloadOf(in2), "r2");
}

TEST_F(UDPV6Test, UnknownModeWaitsAsMode0)
{
    transport_->wait_mode = 42;
    peer_->sendTo(port(), "r1");
    peer_->sendTo(port(), "r2");
    sleepMs(2);
    auto p = packet("due", peer_->address());
    EthernetBuffer* out[] = {p.get()};
    UDPV6EBuffer in1, in2;
    EthernetBuffer* ins[] = {&in1, &in2};
    List sends(out, 1), receives(ins, 2);
    const Clock deadline = ZEFRA::ZefraClockNow() + 50 * CLOCK_MILLISECOND;
    EXPECT_TRUE(transport_->send_receive(sends, deadline, receives, nullptr, nullptr));
    EXPECT_GE(ZEFRA::clockDiff(monotonicNow(), deadline), 0);
    EXPECT_EQ(payloadOf(in2), "r2");
}

// ------------------------------------------------------------- delegation

// Sending on one transport while another receives: replies addressed to the
// other transport land in the buffers; datagrams queued on the sending
// transport stay where they are.
TEST_F(UDPV6Test, ReceivesAreDelegatedToOther)
{
    uint16_t other_port = 0;
    auto other = bound(&other_port);
    ASSERT_NE(other, nullptr);
    struct Case {
        int mode;
        Clock ahead;
    };
    for (const Case c : {Case{0, 50 * CLOCK_MILLISECOND}, Case{2, 50 * CLOCK_MILLISECOND},
                         Case{4, 5 * CLOCK_MILLISECOND}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.ahead == 0 ? " now" : " later"));
        transport_->wait_mode = c.mode;
        peer_->sendTo(port(), "to sender");
        peer_->sendTo(other_port, "to other");
        sleepMs(2);

        UDPV6EBuffer in;
        EthernetBuffer* ins[] = {&in};
        List receives(ins, 1), none;
        IPAddress from;
        if (c.ahead == 0) {
            // No sends: a plain receive, through other.
            EXPECT_TRUE(transport_->send_receive(none, ZEFRA::ZefraClockNow() + 50 * CLOCK_MILLISECOND, receives,
                                                 &from, other.get()));
        } else {
            auto p = packet("due", peer_->address());
            EthernetBuffer* out[] = {p.get()};
            List sends(out, 1);
            EXPECT_TRUE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + c.ahead, receives, &from,
                                                 other.get()));
            std::string got;
            ASSERT_TRUE(peer_->receive(got, 1000));
            EXPECT_EQ(got, "due");
        }
        EXPECT_EQ(payloadOf(in), "to other");
        EXPECT_EQ(from, peer_->address());

        UDPV6EBuffer left;
        ASSERT_TRUE(transport_->receive(left, 100 * CLOCK_MILLISECOND));
        EXPECT_EQ(payloadOf(left), "to sender");
        ASSERT_TRUE(other->receive(left, 0));
        EXPECT_EQ(left.len, 0);
    }
}

TEST_F(UDPV6Test, AFailingOtherFailsTheCall)
{
    UDPV6 closed;
    for (int mode : {0, 4}) {
        transport_->wait_mode = mode;
        UDPV6EBuffer in;
        EthernetBuffer* ins[] = {&in};
        auto p = packet("due", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        List sends(out, 1), receives(ins, 1);
        EXPECT_FALSE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + 50 * CLOCK_MILLISECOND, receives,
                                              nullptr, &closed))
            << mode;
        std::string got;
        // Mode 0 fails while waiting, before sending; mode 4 only in its final look.
        EXPECT_EQ(peer_->receive(got, 20), mode == 4);
    }
}

// ------------------------------------------------------- who sent each packet

// Several senders, one call: every buffer names the sender of the packet it
// holds, whichever way the call received it.
TEST_F(UDPV6Test, EachReceivedBufferNamesItsSender)
{
    enum class Way { WhileWaiting, ThroughOther, Available, AvailablePolling };
    uint16_t other_port = 0, polling_port = 0;
    auto other = bound(&other_port);
    auto polling = bound(&polling_port, true);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(polling, nullptr);
    Peer senders[3];
    for (const Peer& p : senders) ASSERT_TRUE(p.ok());

    for (const Way way : {Way::WhileWaiting, Way::ThroughOther, Way::Available, Way::AvailablePolling}) {
        SCOPED_TRACE(static_cast<int>(way));
        const uint16_t to = way == Way::ThroughOther     ? other_port
                            : way == Way::AvailablePolling ? polling_port
                                                           : port();
        for (int i = 0; i < 3; ++i) senders[i].sendTo(to, "from " + std::to_string(i));
        sleepMs(2);

        UDPV6EBuffer in[4];
        EthernetBuffer* ins[] = {&in[0], &in[1], &in[2], &in[3]};
        List receives(ins, 4), none;
        IPAddress from;
        auto p = packet("due", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        List sends(out, 1);
        const Clock due = ZEFRA::ZefraClockNow() + 30 * CLOCK_MILLISECOND;
        transport_->wait_mode = 0;
        switch (way) {
        case Way::WhileWaiting: EXPECT_TRUE(transport_->send_receive(sends, due, receives, &from, nullptr)); break;
        case Way::ThroughOther:
            EXPECT_TRUE(transport_->send_receive(sends, due, receives, &from, other.get()));
            break;
        case Way::Available: EXPECT_TRUE(transport_->receiveAvailable(receives)); break;
        case Way::AvailablePolling: EXPECT_TRUE(polling->receiveAvailable(receives)); break;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(payloadOf(in[i]), "from " + std::to_string(i));
            EXPECT_EQ(in[i].sender, senders[i].address()) << i;
        }
        EXPECT_EQ(in[3].len, 0);
        // from names the latest sender, as before.
        if (way == Way::WhileWaiting || way == Way::ThroughOther) {
            EXPECT_EQ(from, senders[2].address());
            std::string got;
            ASSERT_TRUE(peer_->receive(got, 1000));
        }
    }
}

// What has arrived is taken without waiting, in order, into the empty buffers
// of the list (a full one is left alone); what does not fit stays for the
// next call. Counts on both sides of a system call's batch, for the batched
// and the one-at-a-time implementation.
TEST_F(UDPV6Test, ReceiveAvailableTakesWhatHasArrivedInOrder)
{
    const int batch = static_cast<int>(Socket::RECEIVE_BATCH);
    struct Case {
        int waiting;
        int offered;  // empty buffers
    };
    const Case cases[] = {{0, 4}, {3, 4}, {4, 4}, {6, 4}, {batch + 5, 2 * batch + 3}, {2 * batch + 3, batch + 1}};
    for (const bool polling_way : {false, true}) {
        uint16_t at = 0;
        auto rx = bound(&at, polling_way);
        ASSERT_NE(rx, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(polling_way ? "polling " : "batched ") + std::to_string(c.waiting) + " into " +
                         std::to_string(c.offered));
            std::vector<std::string> sent;
            for (int i = 0; i < c.waiting; ++i) {
                sent.push_back("d" + std::to_string(i) + std::string(static_cast<size_t>(i * 13 % 200), '.'));
                peer_->sendTo(at, sent.back());
            }
            sleepMs(2);

            // A full buffer second in the list keeps its packet.
            std::vector<std::unique_ptr<UDPV6EBuffer>> empties;
            auto full = packet("kept", peer_->address());
            std::vector<EthernetBuffer*> list;
            for (int i = 0; i < c.offered; ++i) {
                empties.push_back(std::make_unique<UDPV6EBuffer>());
                list.push_back(empties.back().get());
                if (i == 0) list.push_back(full.get());
            }
            List receives(list.data(), list.size());
            ASSERT_TRUE(rx->receiveAvailable(receives));
            EXPECT_EQ(payloadOf(*full), "kept");
            const int taken = std::min(c.waiting, c.offered);
            for (int i = 0; i < c.offered; ++i) {
                EXPECT_EQ(payloadOf(*empties[static_cast<size_t>(i)]), i < taken ? sent[static_cast<size_t>(i)] : "")
                    << i;
                if (i < taken) {
                    EXPECT_EQ(empties[static_cast<size_t>(i)]->sender, peer_->address());
                }
            }
            // The rest is still there, in order.
            for (int i = taken; i < c.waiting; ++i) {
                UDPV6EBuffer left;
                ASSERT_TRUE(rx->receive(left, 100 * CLOCK_MILLISECOND));
                EXPECT_EQ(payloadOf(left), sent[static_cast<size_t>(i)]);
            }
            UDPV6EBuffer none;
            ASSERT_TRUE(rx->receive(none, 0));
            EXPECT_EQ(none.len, 0);
        }
    }
}

// The sleep to the deadline is on the monotonic clock; a clock put in the
// project clock's place is converted, so the send is still at its deadline.
ZEFRA::Clock shiftedNow() { return ZEFRA::ZefraClockNow_Linux() + 1000 * ZEFRA::CLOCK_SECOND; }

TEST_F(UDPV6Test, SleepsToTheDeadlineOfAReplacedClock)
{
    struct ClockSwap {
        Clock (*saved)() = ZEFRA::ZefraClockNow;
        ClockSwap() { ZEFRA::ZefraClockNow = shiftedNow; }
        ~ClockSwap() { ZEFRA::ZefraClockNow = saved; }
    } swap;
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        transport_->wait_mode = mode;
        auto p = packet("due", peer_->address());
        EthernetBuffer* out[] = {p.get()};
        List sends(out, 1), none;
        const Clock start = monotonicNow();
        ASSERT_TRUE(transport_->send_receive(sends, ZEFRA::ZefraClockNow() + 20 * CLOCK_MILLISECOND, none, nullptr,
                                             nullptr));
        std::string got;
        Clock at = 0, at_error = 0;
        ASSERT_TRUE(peer_->receive(got, 1000, &at, &at_error));
        EXPECT_GE(static_cast<int64_t>(at + at_error), static_cast<int64_t>(start + 20 * CLOCK_MILLISECOND));
        // Generous: the machine is shared. A sleep to the replaced clock's
        // due time taken as a monotonic time would last 1000 s.
        EXPECT_LT(at, start + 2 * ZEFRA::CLOCK_SECOND);
    }
}

// ----------------------------------------------------------------- raw frames

// Two lab namespaces joined by a veth pair: node 0 sends, node 1 listens with
// a UDP socket on its link-local address and captures every frame on its end.
class UDPV6LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(lab::privateNetwork());
        net_ = std::make_unique<lab::Lab>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        const lab::Node& far = (*net_)[1];
        ASSERT_TRUE(net_->run(1, [&] {
            udp_ = socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            std::memcpy(&a.sin6_addr, far.link_local_bytes.data(), 16);
            a.sin6_scope_id = far.ifindex;
            if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                socklen_t n = sizeof(a);
                getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &n);
                far_port_ = ntohs(a.sin6_port);
            }
            capture_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_ALL);
            at.sll_ifindex = static_cast<int>(far.ifindex);
            if (bind(capture_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
                close(capture_);
                capture_ = -1;
            }
        }));
        ASSERT_NE(far_port_, 0);
        ASSERT_GE(capture_, 0);
    }
    void TearDown() override
    {
        if (udp_ >= 0) close(udp_);
        if (capture_ >= 0) close(capture_);
    }

    // The next captured frame carrying our private EtherType; empty when none
    // comes within timeout_ms.
    std::string nextLabFrame(int timeout_ms) const
    {
        char bytes[2048];
        for (;;) {
            pollfd p{capture_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1) return {};
            const ssize_t n = recv(capture_, bytes, sizeof(bytes), 0);
            if (n >= 14 && static_cast<uint8_t>(bytes[12]) == 0x88 && static_cast<uint8_t>(bytes[13]) == 0xb5) {
                return std::string(bytes, static_cast<size_t>(n));
            }
        }
    }

    std::unique_ptr<lab::Lab> net_;
    int udp_ = -1;
    int capture_ = -1;
    uint16_t far_port_ = 0;
};

// A link-local target is reached through the scope given to setTo, and the
// reply's sender carries the interface it came in on.
TEST_F(UDPV6LinkTest, LinkLocalTargetsAndSendersCarryTheirScope)
{
    const lab::Node& near = (*net_)[0];
    const lab::Node& far = (*net_)[1];
    std::unique_ptr<UDPV6> t;
    uint16_t near_port = 0;
    ASSERT_TRUE(net_->run(0, [&] {
        t = std::make_unique<UDPV6>();
        IPAddress any;
        if (!t->open(Socket::UDP_V6) || !t->setBlocking(false) || !t->bindV6(any, 0)) t.reset();
        near_port = any.getPort();
    }));
    ASSERT_NE(t, nullptr);

    IPAddress to;
    std::memcpy(to.address, far.link_local_bytes.data(), 16);
    to.setPort(far_port_);
    to.if_index = near.ifindex;
    UDPV6EBuffer out;
    out.alloc(5, 8);
    std::memcpy(out.data + 8, "hello", 5);
    out.setTo(to);
    EthernetBuffer* outs[] = {&out};
    List sends(outs, 1), none;
    t->wait_mode = 6;
    ASSERT_TRUE(t->send_receive(sends, ZEFRA::ZefraClockNow() + CLOCK_MILLISECOND, none, nullptr, nullptr));

    pollfd p{udp_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char bytes[64];
    sockaddr_in6 sender{};
    socklen_t n = sizeof(sender);
    const ssize_t got = recvfrom(udp_, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&sender), &n);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    EXPECT_EQ(std::memcmp(&sender.sin6_addr, near.link_local_bytes.data(), 16), 0);
    EXPECT_EQ(ntohs(sender.sin6_port), near_port);

    ASSERT_EQ(sendto(udp_, "back", 4, 0, reinterpret_cast<sockaddr*>(&sender), n), 4);
    UDPV6EBuffer in;
    IPAddress from;
    ASSERT_TRUE(t->receive(in, from, 1000 * CLOCK_MILLISECOND));
    EXPECT_EQ(payloadOf(in), "back");
    EXPECT_EQ(std::memcmp(from.address, far.link_local_bytes.data(), 16), 0);
    EXPECT_EQ(from.getPort(), far_port_);
    EXPECT_EQ(from.if_index, near.ifindex);
}

// A raw transport sends each packet's payload as a whole frame on the
// interface given to raw_connect, at once or at its deadline, in order.
TEST_F(UDPV6LinkTest, RawFramesGoOutOnTheConnectedInterface)
{
    const lab::Node& near = (*net_)[0];
    const lab::Node& far = (*net_)[1];
    std::unique_ptr<UDPV6> raw;
    ASSERT_TRUE(net_->run(0, [&] {
        raw = std::make_unique<UDPV6>();
        if (!raw->open(Socket::RAW_PACKET)) raw.reset();
    }));
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(raw->raw_connect(static_cast<unsigned short>(near.ifindex)));

    const auto frame = [&](char marker) {
        std::string f(reinterpret_cast<const char*>(far.mac.data()), 6);
        f.append(reinterpret_cast<const char*>(near.mac.data()), 6);
        f += "\x88\xb5";
        f += std::string("raw-frame-") + marker + std::string(40, marker);
        return f;
    };
    std::vector<std::unique_ptr<UDPV6EBuffer>> frames;
    for (char m : {'A', 'B', 'C'}) {
        auto b = std::make_unique<UDPV6EBuffer>();
        const std::string f = frame(m);
        b->alloc(static_cast<int>(f.size()), 6);  // header room that must not go out
        std::memset(b->data, 0xee, 6);
        std::memcpy(b->data + 6, f.data(), f.size());
        b->raw_setTo(static_cast<unsigned short>(near.ifindex));
        frames.push_back(std::move(b));
    }
    EXPECT_TRUE(raw->send(frames[0].get()));
    raw->wait_mode = 4;
    EthernetBuffer* outs[] = {frames[1].get(), frames[2].get()};
    List sends(outs, 2), none;
    EXPECT_TRUE(raw->send_receive(sends, ZEFRA::ZefraClockNow() + CLOCK_MILLISECOND, none, nullptr, nullptr));

    for (char m : {'A', 'B', 'C'}) {
        const std::string seen = nextLabFrame(1000);
        // A veth end may pad short frames; ours are long enough not to be.
        EXPECT_EQ(seen, frame(m)) << m;
    }
}

TEST(UDPV6Interfaces, GetIfListKeepsLinkLocalAndOptionallyLoopback)
{
    ASSERT_TRUE(lab::privateNetwork());
    UDPV6 t;
    ZEFRA::InterfaceMap list;
    ASSERT_TRUE(t.getIfList(list, true));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.begin()->first.address[15], 1);
    EXPECT_EQ(list.begin()->second.name, "lo");
    ASSERT_TRUE(t.getIfList(list, false));
    EXPECT_TRUE(list.empty());
}

}  // namespace
