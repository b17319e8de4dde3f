// How punctually UDPV6::send_receive sends at its deadline, per wait mode.
//
// Inside a private network namespace, one packet per deadline goes over
// loopback to a plain receiving socket; deadlines are a fixed schedule,
// interval apart. Each send gets one empty receive buffer, as the stream
// worker's calls do, so the sleeping modes wait in select.
// Lateness is measured twice:
//   return  - the clock read just after send_receive returned, minus the
//             deadline (includes the sendto call itself);
//   arrival - the kernel's receive stamp of the datagram (SO_TIMESTAMPNS,
//             taken as loopback queues it, still in the sending call),
//             mapped from the real-time onto the monotonic clock, minus the
//             deadline.
// >100us counts the packets that arrived more than 100 us late; early those
// stamped before their deadline (0 unless the stamp mapping is off).
// CPU is the sending thread's CPU time (CLOCK_THREAD_CPUTIME_ID) per wall
// second of the run. Everything runs once at normal priority and once at
// SCHED_FIFO.
//
//   bench_send_receive [-n packets] [--interval-us us] [--rt-priority p]

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/UDPV6.h"
#include "tests/lab/NetLab.h"

using ZEFRA::Clock;
using ZEFRA::CLOCK_MICROSECOND;

namespace {

struct Options {
    int packets = 2000;
    int interval_us = 1000;
    int rt_priority = 99;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-n" && has_value) {
            o.packets = std::atoi(argv[++i]);
        } else if (a == "--interval-us" && has_value) {
            o.interval_us = std::atoi(argv[++i]);
        } else if (a == "--rt-priority" && has_value) {
            o.rt_priority = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return o.packets > 0 && o.interval_us > 0 && o.rt_priority >= 1 && o.rt_priority <= 99;
}

Clock cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<Clock>(ts.tv_sec) * ZEFRA::CLOCK_SECOND + static_cast<Clock>(ts.tv_nsec) * 1000;
}

// The receiving end: a plain socket on ::1 that keeps kernel receive stamps.
class Receiver {
public:
    Receiver()
    {
        fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        socklen_t n = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin6_port);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        const int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    ~Receiver()
    {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

    // The arrival of the one queued datagram on the monotonic clock; 0 when
    // none is queued.
    Clock take()
    {
        char bytes[64];
        char control[128];
        iovec io{bytes, sizeof(bytes)};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        if (recvmsg(fd_, &m, 0) < 0) return 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            timespec real{};
            clock_gettime(CLOCK_REALTIME, &real);
            const Clock mono = ZEFRA::ZefraClockNow_Linux();
            const int64_t age = static_cast<int64_t>(real.tv_sec - stamp.tv_sec) * 1000000000000LL +
                                static_cast<int64_t>(real.tv_nsec - stamp.tv_nsec) * 1000;
            return static_cast<Clock>(static_cast<int64_t>(mono) - age);
        }
        return 0;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0, min = 0;
};

// Microseconds; lateness values are signed picoseconds.
Figures figures(std::vector<int64_t>& v)
{
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    const auto at = [&](size_t permille) {
        return static_cast<double>(v[std::min(v.size() - 1, v.size() * permille / 1000)]) / 1e6;
    };
    f.p50 = at(500);
    f.p99 = at(990);
    f.max = static_cast<double>(v.back()) / 1e6;
    f.min = static_cast<double>(v.front()) / 1e6;
    return f;
}

bool runMode(ZEFRA::UDPV6& transport, Receiver& receiver, int mode, const Options& o)
{
    transport.wait_mode = mode;
    ZEFRA::UDPV6EBuffer out;
    out.alloc(32, 0);
    std::memset(out.data, 0x5a, 32);
    ZEFRA::IPAddress to;
    to.address[15] = 1;
    to.setPort(receiver.port());
    out.setTo(to);
    ZEFRA::UDPV6EBuffer in;
    in.alloc(1500, 0);
    ZEFRA::EthernetBuffer* sends_items[] = {&out};
    ZEFRA::EthernetBuffer* receive_items[] = {&in};
    ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(sends_items, 1);
    ZEFRA::Array<ZEFRA::EthernetBuffer*> receives(receive_items, 1);

    std::vector<int64_t> at_return, at_arrival;
    at_return.reserve(static_cast<size_t>(o.packets));
    at_arrival.reserve(static_cast<size_t>(o.packets));
    int lost = 0, early = 0, over100 = 0;
    const Clock interval = static_cast<Clock>(o.interval_us) * CLOCK_MICROSECOND;
    const Clock wall_start = ZEFRA::ZefraClockNow();
    const Clock cpu_start = cpuNow();
    const Clock first = wall_start + interval;
    for (int i = 0; i < o.packets; ++i) {
        const Clock deadline = first + static_cast<Clock>(i) * interval;
        in.len = 0;
        if (!transport.send_receive(sends, deadline, receives, nullptr, nullptr)) {
            std::fprintf(stderr, "send_receive failed (mode %d, packet %d)\n", mode, i);
            return false;
        }
        const Clock returned = ZEFRA::ZefraClockNow();
        at_return.push_back(ZEFRA::clockDiff(returned, deadline));
        const Clock arrived = receiver.take();
        if (arrived == 0) {
            ++lost;
            continue;
        }
        const int64_t late = ZEFRA::clockDiff(arrived, deadline);
        if (late < 0) ++early;
        if (late > static_cast<int64_t>(100 * CLOCK_MICROSECOND)) ++over100;
        at_arrival.push_back(late);
    }
    const double wall = static_cast<double>(ZEFRA::ZefraClockNow() - wall_start);
    const double cpu = static_cast<double>(cpuNow() - cpu_start);

    const Figures r = figures(at_return);
    const Figures a = figures(at_arrival);
    std::printf("%4d  %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f %8.1f  %6d  %5d %5d  %6.3f\n", mode, r.p50, r.p99, r.max,
                a.min, a.p50, a.p99, a.max, over100, early, lost, cpu / wall);
    std::fflush(stdout);
    return true;
}

bool runAll(const Options& o, const char* title)
{
    ZEFRA::UDPV6 transport;
    ZEFRA::IPAddress any;
    if (!transport.open(ZEFRA::Socket::UDP_V6) || !transport.setBlocking(false) || !transport.bindV6(any, 0)) {
        std::fprintf(stderr, "cannot open the transport\n");
        return false;
    }
    Receiver receiver;
    if (receiver.port() == 0) {
        std::fprintf(stderr, "cannot open the receiver\n");
        return false;
    }
    std::printf("\n%s\n", title);
    std::printf("mode  return lateness [us]       arrival lateness [us]                >100us  early  lost  CPU s/s\n");
    std::printf("           p50      p99      max        min      p50      p99      max\n");
    for (int mode = 0; mode <= 6; ++mode) {
        if (!runMode(transport, receiver, mode, o)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [-n packets] [--interval-us us] [--rt-priority 1..99]\n", argv[0]);
        return 2;
    }
    if (!lab::privateNetwork()) return 1;
    std::printf("send_receive punctuality: %d packets per mode, deadlines %d us apart, loopback in a private network "
                "namespace, one empty receive buffer per call\n",
                o.packets, o.interval_us);
    if (!runAll(o, "normal priority (SCHED_OTHER)")) return 1;

    sched_param p{};
    p.sched_priority = o.rt_priority;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
        std::printf("\nreal-time priority: sched_setscheduler(SCHED_FIFO, %d) failed: %s\n", o.rt_priority,
                    std::strerror(errno));
        return 0;
    }
    const std::string title = "real-time priority (SCHED_FIFO " + std::to_string(o.rt_priority) + ")";
    if (!runAll(o, title.c_str())) return 1;
    return 0;
}
