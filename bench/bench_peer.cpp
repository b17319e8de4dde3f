// The daemon and an RTP sender side by side: what one 192 kHz 24-bit stereo
// stream at 1 ms packets costs each, and how evenly its packets arrive.
//
// Inside a private lab (two nodes, IPv6 link-local and IPv4 on the link):
// node 1 is the receiving side, a vizirora-target (at real-time priority: it
// stands for a device of its own) and a packet socket on its interface that
// takes the kernel's receive stamp (SO_TIMESTAMPNS) of every packet of the
// three senders of node 0:
//   daemon - vizirora-host on its user-space bridge, fixed 1 ms cycles,
//            streaming to the target, fed by vizirora-play (its default
//            ring) playing a WAV file;
//   peer   - gst-launch-1.0 reading the same audio bytes (the WAV's data,
//            24-bit little-endian) through rawaudioparse, audioconvert to
//            S24BE, rtpL24pay with min-ptime = max-ptime = 1 ms (192 frames,
//            1152 bytes of audio per packet) and udpsink (sync on the
//            pipeline's clock) to the receiving node's IPv4 address;
//   floor  - a thread of this program at the worker's real-time priority:
//            one absolute timer sleep and one send of a packet the size of
//            the daemon's per ms, nothing else (what bench_send_receive
//            measures as the send call's cost, here on the lab link); a
//            send on a connected socket by default, --floor-sendto makes it
//            a sendto with the address on an unconnected one, as the
//            daemon's session socket sends (the kernel then looks the route
//            up at every packet).
//
// Rounds: by default the senders take turns, one at a time, each round in
// the opposite order of the one before (daemon, peer, floor; floor, peer,
// daemon; ...). One at a time is the honest comparison of cost: side by side
// on two cores each sender's wake-ups and sends compete with the other's
// for the same CPUs and the same link, so each figure would also hold the
// other sender's interference; alternating rounds spread the machine's
// changing background load (other builds) over both. --together runs all
// three in the same window instead, truly side by side.
//
// Figures per sender and window (a warm-up first, then the window):
//   cpu ms/s - utime + stime of the sender's process over the window (all its
//              threads, /proc/PID/stat, 10 ms ticks), per second of audio
//              (the window's length: each sender plays in real time); for
//              the daemon also the player's process, and the two summed;
//              for the floor its thread's CPU clock;
//   pkt/s, B/s - packets and UDP payload bytes arriving per second;
//   spacing  - |arrival gap - 1 ms| between consecutive packets of one
//              sender, p50 / p99 / max in us;
//   >2ms     - gaps over 2 ms (a packet at least one period late).
// Then, over all rounds: each sender's mean CPU, daemon / peer and
// daemon / floor.
//
// --load N runs N busy threads of this program at normal priority through
// the whole run and adds, per minute of the daemon's audio, its "stream ran
// dry" lines and the silence found inside each stream the target captured
// (the audio has no silence byte), and for every sender the gaps over 2 ms.
//
// --kernel-pacing N asks the daemon for kernel pacing, one wake-up per N
// cycles (KernelPacing=N), trusting the lab link (KernelPacingTrust): a lab
// link's discipline sends packets as they come, so its figures give the
// cost of the batched wake-ups, while its spacing shows the batches, not
// the pacing a discipline that honours launch times (fq) gives.
//
// --thred-mode M writes ThredMode=M into the daemon's settings (default:
// none, the daemon's own default): for example 3 adds to the real-time
// worker a spin through the last 100 us before each send, to weigh the
// spacing it buys against its CPU.
//
// --scale runs the session scan of bench_stream instead (192 kHz 24-bit
// stereo, one software target per session, sessions added until cycles run
// late or --max-sessions) and prints the CPU per session.
//
//   bench_peer [--seconds S] [--warmup-s S] [--rounds R] [--together]
//              [--load N] [--peer-rt P] [--floor-sendto] [--kernel-pacing N]
//              [--thred-mode M] [--scale [--max-sessions N]]
//
// --peer-rt P runs gst-launch-1.0 under SCHED_FIFO P (default: normal
// priority, as it runs when started by hand). Needs root (namespaces,
// packet sockets, real-time priorities).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchArgs.h"
#include "bench/BenchLab.h"
#include "bench/CaptureCheck.h"
#include "bench/ProcessStats.h"
#include "bench/SessionScan.h"
#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/RealTime.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"

namespace {

constexpr uint32_t RATE = 192000;
constexpr uint32_t FRAME_BYTES = 6;  // 24-bit stereo
constexpr uint32_t MS_BYTES = RATE / 1000 * FRAME_BYTES;
constexpr uint16_t STREAM_PORT = 19701;  // the target's output 1
constexpr uint16_t RTP_PORT = 5004;
constexpr uint16_t FLOOR_PORT = 5006;
// The daemon's stream packet for this format: 36 bytes of header, 1 ms of audio.
constexpr size_t FLOOR_BYTES = 36 + MS_BYTES;
constexpr uint64_t NOMINAL_NS = 1000000;

enum Who { DAEMON, PEER, FLOOR, SENDERS };
const char* const NAMES[SENDERS] = {"daemon", "peer", "floor"};

struct Options {
    double seconds = 10;
    double warmup = 2;
    int rounds = 2;
    bool together = false;
    int load = 0;
    int peerRt = 0;
    bool floorSendto = false;
    bool scale = false;
    int maxSessions = 16;
    int kernelPacing = 0;
    int thredMode = -1;  // -1: not written
};

bool parse(int argc, char** argv, Options& o)
{
    const std::vector<bench::Option> table = {
        {"--seconds", bench::real(o.seconds)},      {"--warmup-s", bench::real(o.warmup)},
        {"--rounds", bench::whole(o.rounds)},       {"--together", bench::flag(o.together), false},
        {"--load", bench::whole(o.load)},           {"--peer-rt", bench::whole(o.peerRt)},
        {"--scale", bench::flag(o.scale), false},   {"--max-sessions", bench::whole(o.maxSessions)},
        {"--floor-sendto", bench::flag(o.floorSendto), false},
        {"--kernel-pacing", bench::whole(o.kernelPacing)},
        {"--thred-mode", bench::whole(o.thredMode)},
    };
    return bench::parseOptions(argc, argv, table) && o.seconds >= 1 && o.seconds <= 600 && o.warmup >= 0.5 &&
           o.rounds >= 1 && o.rounds <= 20 && o.load >= 0 && o.load <= 16 && o.peerRt >= 0 && o.peerRt <= 99 &&
           o.maxSessions >= 1 && o.maxSessions <= 32 && o.kernelPacing >= 0 && o.kernelPacing <= 16 &&
           o.thredMode >= -1 && o.thredMode <= 65535;
}

uint64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Arrival {
    uint64_t ns;
    uint32_t bytes;  // UDP payload
    Who who;
};

// Which sender a frame on the receiving interface came from, by its UDP
// destination port; SENDERS for anything else (the target's control
// traffic, neighbour discovery). The daemon's stream packets are told from
// the small control packets to the same port by their size.
Who classify(const uint8_t* p, size_t n, uint32_t& payload)
{
    constexpr size_t ETH = 14, IP6 = 40, UDP = 8;
    if (n < ETH + 20 + UDP) return SENDERS;
    const uint16_t type = static_cast<uint16_t>(p[12] << 8 | p[13]);
    const uint8_t* udp = nullptr;
    if (type == ETH_P_IPV6 && n >= ETH + IP6 + UDP && p[ETH + 6] == IPPROTO_UDP) {
        udp = p + ETH + IP6;
    } else if (type == ETH_P_IP && p[ETH + 9] == IPPROTO_UDP) {
        const size_t ihl = static_cast<size_t>(p[ETH] & 0x0F) * 4;
        if (n < ETH + ihl + UDP) return SENDERS;
        udp = p + ETH + ihl;
    } else {
        return SENDERS;
    }
    payload = static_cast<uint32_t>(n - static_cast<size_t>(udp - p) - UDP);
    const uint16_t port = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
    if (type == ETH_P_IPV6 && port == STREAM_PORT && payload >= MS_BYTES / 2) return DAEMON;
    if (type == ETH_P_IPV6 && port == FLOOR_PORT) return FLOOR;
    if (type == ETH_P_IP && port == RTP_PORT) return PEER;
    return SENDERS;
}

// The receiving side's view: every sender's packets with the kernel's
// receive stamp. Also keeps plain sockets open on the peer's and the
// floor's ports so that their packets are taken, not answered with ICMP.
class Receiver {
public:
    // Call inside the receiving node.
    bool open(const lab::Node& node, std::string& error)
    {
        packet_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(node.ifindex);
        const int on = 1;
        const int buffer = 8 << 20;
        if (packet_ < 0 || ::bind(packet_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            ::setsockopt(packet_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
            error = std::string("packet socket: ") + std::strerror(errno);
            return false;
        }
        ::setsockopt(packet_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sinks_[0] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sinks_[1] = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(RTP_PORT);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(FLOOR_PORT);
        if (sinks_[0] < 0 || sinks_[1] < 0 || ::bind(sinks_[0], reinterpret_cast<sockaddr*>(&v4), sizeof(v4)) != 0 ||
            ::bind(sinks_[1], reinterpret_cast<sockaddr*>(&v6), sizeof(v6)) != 0) {
            error = std::string("receiving sockets: ") + std::strerror(errno);
            return false;
        }
        arrivals_.reserve(1 << 20);
        return true;
    }
    ~Receiver()
    {
        for (int fd : {packet_, sinks_[0], sinks_[1]})
            if (fd >= 0) ::close(fd);
    }

    void run(const std::atomic<bool>& stop)
    {
        std::vector<uint8_t> frame(65536 + 64);
        while (!stop.load()) {
            pollfd p[3] = {{packet_, POLLIN, 0}, {sinks_[0], POLLIN, 0}, {sinks_[1], POLLIN, 0}};
            if (::poll(p, 3, 100) <= 0) continue;
            for (int s = 1; s < 3; ++s)
                while ((p[s].revents & POLLIN) != 0 && ::recv(p[s].fd, frame.data(), frame.size(), 0) > 0) {
                }
            if ((p[0].revents & POLLIN) != 0) take(frame);
        }
    }

    // The arrivals of who stamped in [from, to).
    std::vector<Arrival> of(Who who, uint64_t from, uint64_t to)
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Arrival> out;
        for (const Arrival& a : arrivals_)
            if (a.who == who && a.ns >= from && a.ns < to) out.push_back(a);
        return out;
    }

private:
    void take(std::vector<uint8_t>& frame)
    {
        alignas(cmsghdr) char control[256];
        for (;;) {
            iovec iov{frame.data(), frame.size()};
            sockaddr_ll from{};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof(from);
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            const ssize_t got = ::recvmsg(packet_, &m, MSG_DONTWAIT);
            if (got <= 0) return;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            uint64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                stamp = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
            }
            uint32_t payload = 0;
            const Who who = classify(frame.data(), static_cast<size_t>(got), payload);
            if (who == SENDERS || stamp == 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            arrivals_.push_back({stamp, payload, who});
        }
    }

    int packet_ = -1;
    int sinks_[2] = {-1, -1};
    std::mutex lock_;
    std::vector<Arrival> arrivals_;
};

// One wake-up and one send per ms at the worker's priority: the least any
// sender of 1 ms packets spends.
class FloorSender {
public:
    // Call inside the sending node.
    bool open(const lab::Lab& net, bool sendto, std::string& error)
    {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sendto_ = sendto;
        to_.sin6_family = AF_INET6;
        to_.sin6_port = htons(FLOOR_PORT);
        to_.sin6_scope_id = net[0].ifindex;
        std::memcpy(&to_.sin6_addr, net[1].link_local_bytes.data(), 16);
        if (fd_ < 0 || (!sendto && ::connect(fd_, reinterpret_cast<sockaddr*>(&to_), sizeof(to_)) != 0)) {
            error = std::string("floor socket: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~FloorSender()
    {
        end();
        if (fd_ >= 0) ::close(fd_);
    }

    void begin()
    {
        stop_.store(false);
        thread_ = std::thread([this] { loop(); });
    }
    void end()
    {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // False once a sending thread could not take the worker's priority.
    bool realTime() const { return realTime_.load(); }
    uint64_t cpuNs()
    {
        clockid_t id;
        timespec ts{};
        if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &id) != 0 ||
            clock_gettime(id, &ts) != 0)
            return 0;
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    }

private:
    void loop()
    {
        sched_param p{};
        p.sched_priority = 99;  // the stream worker's
        realTime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0);
        std::vector<uint8_t> packet(FLOOR_BYTES, 0x5A);
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        while (!stop_.load(std::memory_order_relaxed)) {
            due.tv_nsec += static_cast<long>(NOMINAL_NS);
            if (due.tv_nsec >= 1000000000L) {
                due.tv_nsec -= 1000000000L;
                ++due.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            if (sendto_) {
                ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
            } else {
                ::send(fd_, packet.data(), packet.size(), 0);
            }
        }
    }

    int fd_ = -1;
    bool sendto_ = false;
    sockaddr_in6 to_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> realTime_{true};
    std::thread thread_;
};

// Busy threads at normal priority for the whole run.
class Hogs {
public:
    explicit Hogs(int n)
    {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Hogs()
    {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Figures {
    bool ran = false;
    std::string failure;
    double seconds = 0;
    double cpuMsPerS = 0;
    double feederMsPerS = 0;  // the daemon's player
    std::string threads;      // the daemon's, each thread's ms/s
    double packetsPerS = 0, bytesPerS = 0;
    double p50 = 0, p99 = 0, max = 0;  // us
    uint64_t over2ms = 0;
    std::vector<uint64_t> deviations;  // ns, for the summary
};

void spacing(const std::vector<Arrival>& a, Figures& f)
{
    uint64_t bytes = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        bytes += a[i].bytes;
        if (i == 0) continue;
        const uint64_t gap = a[i].ns - a[i - 1].ns;
        f.deviations.push_back(gap > NOMINAL_NS ? gap - NOMINAL_NS : NOMINAL_NS - gap);
        if (gap > 2 * NOMINAL_NS) ++f.over2ms;
    }
    f.packetsPerS = static_cast<double>(a.size()) / f.seconds;
    f.bytesPerS = static_cast<double>(bytes) / f.seconds;
    std::vector<uint64_t> d = f.deviations;
    std::sort(d.begin(), d.end());
    if (d.empty()) return;
    const auto at = [&](double q) {
        return static_cast<double>(d[std::min(d.size() - 1, static_cast<size_t>(q * static_cast<double>(d.size())))]) /
               1e3;
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = static_cast<double>(d.back()) / 1e3;
}

// Everything of the run that outlives one window.
struct Bench {
    const Options& o;
    lab::Lab& net;
    lab::DaemonProcess& daemon;
    Receiver& receiver;
    FloorSender& floor;
    int node;
    std::string wav;  // the daemon's audio
    std::string raw;  // the same bytes for the peer

    std::vector<std::string> peerArgs() const
    {
        std::vector<std::string> a;
        if (o.peerRt > 0) a = {"-f", std::to_string(o.peerRt), "/usr/bin/gst-launch-1.0"};
        const std::string text =
            "-q filesrc location=" + raw + " blocksize=" + std::to_string(MS_BYTES) +
            " ! rawaudioparse format=pcm pcm-format=s24le sample-rate=192000 num-channels=2 ! audioconvert"
            " ! audio/x-raw,format=S24BE,rate=192000,channels=2 ! rtpL24pay min-ptime=1000000 max-ptime=1000000"
            " mtu=1400 ! udpsink host=" +
            net[1].ipv4 + " port=" + std::to_string(RTP_PORT) + " sync=true";
        std::istringstream words(text);
        for (std::string w; words >> w;) a.push_back(w);
        return a;
    }

    // One window with the senders in who; figures per sender.
    std::array<Figures, SENDERS> window(const std::vector<Who>& who)
    {
        std::array<Figures, SENDERS> f;
        lab::DaemonProcess player(net, 0);
        lab::DaemonProcess peer(net, 0);
        auto has = [&](Who w) { return std::find(who.begin(), who.end(), w) != who.end(); };
        if (has(DAEMON) && !player.start(VIZIRORA_PLAY_BINARY, {"--socket", daemon.dir() + "/bridge.sock", "play",
                                                                std::to_string(node), wav}))
            f[DAEMON].failure = "vizirora-play did not start";
        const std::string gst = o.peerRt > 0 ? "/usr/bin/chrt" : "/usr/bin/gst-launch-1.0";
        if (has(PEER) && !peer.start(gst, peerArgs())) f[PEER].failure = "gst-launch-1.0 did not start";
        if (has(FLOOR)) floor.begin();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
        const auto cpu = [&](Who w) -> uint64_t {
            if (w == DAEMON) return bench::processCpuNs(daemon.pid());
            if (w == PEER) return bench::processCpuNs(peer.pid());
            return floor.cpuNs();
        };
        std::array<uint64_t, SENDERS> cpu0{};
        for (Who w : who) cpu0[w] = cpu(w);
        const uint64_t player0 = has(DAEMON) ? bench::processCpuNs(player.pid()) : 0;
        const auto threads0 = has(DAEMON) ? bench::threadCpuNs(daemon.pid()) : decltype(bench::threadCpuNs(0)){};
        const uint64_t t0 = realtimeNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        std::array<uint64_t, SENDERS> cpu1{};
        for (Who w : who) cpu1[w] = cpu(w);
        const uint64_t player1 = has(DAEMON) ? bench::processCpuNs(player.pid()) : 0;
        const auto threads1 = has(DAEMON) ? bench::threadCpuNs(daemon.pid()) : decltype(bench::threadCpuNs(0)){};
        const uint64_t t1 = realtimeNs();
        if (has(FLOOR)) floor.end();
        const auto late = std::chrono::milliseconds(static_cast<long>(o.warmup * 1000) + 15000);
        if (has(DAEMON) && player.wait(late) != 0) f[DAEMON].failure = "vizirora-play: " + player.err();
        if (has(PEER) && peer.wait(late) != 0) f[PEER].failure = "gst-launch-1.0: " + peer.err();
        for (Who w : who) {
            Figures& g = f[w];
            g.ran = true;
            g.seconds = static_cast<double>(t1 - t0) / 1e9;
            g.cpuMsPerS = static_cast<double>(cpu1[w] - cpu0[w]) / 1e6 / g.seconds;
            spacing(receiver.of(w, t0, t1), g);
        }
        if (has(DAEMON)) {
            f[DAEMON].feederMsPerS = static_cast<double>(player1 - player0) / 1e6 / f[DAEMON].seconds;
            f[DAEMON].threads = bench::threadShares(threads0, threads1, f[DAEMON].seconds);
        }
        return f;
    }
};

void printHeader()
{
    std::printf("%-6s %-7s %9s %9s %9s %8s %10s %8s %8s %9s %6s\n", "round", "sender", "cpu ms/s", "player",
                "sum", "pkt/s", "B/s", "p50[us]", "p99[us]", "max[us]", ">2ms");
}

void printRow(int round, Who w, const Figures& f)
{
    if (!f.failure.empty()) {
        std::printf("%-6d %-7s failed: %s\n", round, NAMES[w], f.failure.c_str());
        return;
    }
    char player[16] = "-", sum[16] = "-";
    if (w == DAEMON) {
        std::snprintf(player, sizeof(player), "%.2f", f.feederMsPerS);
        std::snprintf(sum, sizeof(sum), "%.2f", f.cpuMsPerS + f.feederMsPerS);
    }
    std::printf("%-6d %-7s %9.2f %9s %9s %8.1f %10.0f %8.1f %8.1f %9.1f %6" PRIu64 "\n", round, NAMES[w], f.cpuMsPerS,
                player, sum, f.packetsPerS, f.bytesPerS, f.p50, f.p99, f.max, f.over2ms);
    if (!f.threads.empty()) std::printf("       daemon threads, ms/s (wake-ups/s): %s\n", f.threads.c_str());
    std::fflush(stdout);
}

// Sums over the rounds, per sender.
struct Totals {
    std::array<double, SENDERS> cpuMs{}, feederMs{}, seconds{};
    std::array<uint64_t, SENDERS> over2ms{};
    std::array<Figures, SENDERS> pooled;
    bool failed = false;

    void add(Who w, const Figures& f)
    {
        if (!f.failure.empty()) failed = true;
        if (!f.ran || !f.failure.empty()) return;
        cpuMs[w] += f.cpuMsPerS * f.seconds;
        feederMs[w] += f.feederMsPerS * f.seconds;
        seconds[w] += f.seconds;
        over2ms[w] += f.over2ms;
        pooled[w].deviations.insert(pooled[w].deviations.end(), f.deviations.begin(), f.deviations.end());
    }
    double cpu(Who w) const { return seconds[w] > 0 ? cpuMs[w] / seconds[w] : 0; }
    double feeder(Who w) const { return seconds[w] > 0 ? feederMs[w] / seconds[w] : 0; }
};

void printSummary(const Totals& t)
{
    std::printf("\nover all rounds (CPU ms per second of audio; spacing |gap - 1 ms| pooled)\n");
    std::printf("%-7s %9s %9s %9s %8s %8s %9s %10s\n", "sender", "cpu ms/s", "player", "sum", "p50[us]", "p99[us]",
                "max[us]", ">2ms/min");
    for (int i = 0; i < SENDERS; ++i) {
        const Who w = static_cast<Who>(i);
        if (t.seconds[w] <= 0) continue;
        std::vector<uint64_t> d = t.pooled[w].deviations;
        std::sort(d.begin(), d.end());
        const auto q = [&](double x) {
            return d.empty() ? 0.0
                             : static_cast<double>(d[std::min(d.size() - 1, static_cast<size_t>(x * double(d.size())))]) /
                                   1e3;
        };
        char player[16] = "-";
        if (w == DAEMON) std::snprintf(player, sizeof(player), "%.2f", t.feeder(w));
        std::printf("%-7s %9.2f %9s %9.2f %8.1f %8.1f %9.1f %10.2f\n", NAMES[w], t.cpu(w), player,
                    t.cpu(w) + t.feeder(w), q(0.5), q(0.99), d.empty() ? 0.0 : static_cast<double>(d.back()) / 1e3,
                    static_cast<double>(t.over2ms[w]) / (t.seconds[w] / 60.0));
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("daemon / peer: %.2f (daemon and player / peer: %.2f); daemon / floor: %.2f\n",
                ratio(t.cpu(DAEMON), t.cpu(PEER)), ratio(t.cpu(DAEMON) + t.feeder(DAEMON), t.cpu(PEER)),
                ratio(t.cpu(DAEMON), t.cpu(FLOOR)));
}

// Silence inside each stream the target captured, in bytes, and whether
// every stream's sound was the audio itself.
bench::CaptureFigures capturedSilence(const std::string& capture, const std::vector<uint8_t>& audio, size_t& streams)
{
    const std::vector<uint8_t> bytes = testsupport::readBytes(capture);
    std::istringstream notes(testsupport::readText(capture + ".streams"));
    bench::CaptureFigures all;
    all.exact = true;
    size_t start = 0;
    streams = 0;
    for (std::string line; std::getline(notes, line);) {
        const size_t at = line.find("offset=");
        if (at == std::string::npos) continue;
        const size_t offset = std::min<size_t>(std::strtoull(line.c_str() + at + 7, nullptr, 10), bytes.size());
        if (line.rfind("start ", 0) == 0) start = offset;
        if (line.rfind("end ", 0) != 0 || offset < start) continue;
        const bench::CaptureFigures f = bench::examine(bytes.data() + start, offset - start, audio, 0x00);
        all.inserted += f.inserted;
        all.soundBytes += f.soundBytes;
        all.exact = all.exact && f.exact;
        ++streams;
    }
    return all;
}

void printLoad(const Options& o, const Totals& t, const std::string& log, const std::string& capture,
               const std::vector<uint8_t>& audio)
{
    // The daemon streamed for the warm-up, the window and the rest of the file in each round.
    const double minutes = static_cast<double>(audio.size()) / (RATE * FRAME_BYTES) * o.rounds / 60.0;
    size_t streams = 0;
    const bench::CaptureFigures c = capturedSilence(capture, audio, streams);
    const size_t dry = bench::countLines(log, "stream ran dry");
    const double silenceMs = static_cast<double>(c.inserted) / (RATE * FRAME_BYTES) * 1000.0;
    std::printf("\nunder load: %d busy threads at normal priority; the daemon played %.2f min of audio in %zu "
                "stream(s)\n",
                o.load, minutes, streams);
    std::printf("%-40s %10s %12s\n", "", "total", "per minute");
    std::printf("%-40s %10zu %12.1f\n", "daemon: underruns (stream ran dry)", dry, static_cast<double>(dry) / minutes);
    std::printf("%-40s %10.1f %12.1f\n", "daemon: silence inside the audio [ms]", silenceMs, silenceMs / minutes);
    for (int i = 0; i < SENDERS; ++i) {
        const Who w = static_cast<Who>(i);
        if (t.seconds[w] <= 0) continue;
        const std::string what = std::string(NAMES[w]) + ": gaps over 2 ms in the windows";
        std::printf("%-40s %10" PRIu64 " %12.1f\n", what.c_str(), t.over2ms[w],
                    static_cast<double>(t.over2ms[w]) / (t.seconds[w] / 60.0));
    }
    std::printf("audio captured: %s\n", c.exact ? "every stream's sound bit-exact" : "NOT bit-exact");
}

}  // namespace

namespace {

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

// The senders of round r, in the order they run (together: all at once).
std::vector<std::vector<Who>> turns(const Options& o, int r)
{
    if (o.together) return {{DAEMON, PEER, FLOOR}};
    if (r % 2 == 0) return {{DAEMON}, {PEER}, {FLOOR}};
    return {{FLOOR}, {PEER}, {DAEMON}};
}

// The daemon in node 0 on its bridge, the target in node 1; the node the
// target got, or -1.
int startDaemon(lab::Lab& net, lab::DaemonProcess& daemon, const Options& o)
{
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    std::string extra =
        o.kernelPacing > 0 ? "KernelPacing=" + std::to_string(o.kernelPacing) + "\nKernelPacingTrust=enable\n" : "";
    if (o.thredMode >= 0) extra += "ThredMode=" + std::to_string(o.thredMode) + "\n";
    const std::string settings = daemon.writeFile(
        "bench.inf", "Debug=stdout\nBridge=user\nBridgeSocket=" + socketPath + "\nBridgeGroup=root\nInterface=" +
                         net[0].ifname + "\n" + extra);
    if (!daemon.start(VIZIRORA_HOST_BINARY, {settings}) ||
        daemon.waitOut("add node:", std::chrono::seconds(30)) == std::string::npos)
        return -1;
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.connect(socketPath, error) || !client.list(nodes, error) || nodes.size() != 1) return -1;
    return nodes.front().node;
}

// The session scan at 192 kHz 24-bit stereo, one target process (one
// output) per session, counts 1, 4, 7, ... up to the cap, each tried twice
// before it counts as late; a window passes with under 1 late cycle per 1000.
int runScale(const Options& o)
{
    bench::scan::Options so;
    so.maxSessions = o.maxSessions;
    so.targets = o.maxSessions;
    so.format = 1;
    so.step = 3;
    so.attempts = 2;
    so.all = true;
    so.tolerance = 0.999;
    const std::unique_ptr<lab::Lab> labNet =
        bench::openLab("bench_peer", "network namespaces, real-time priorities", lab::Options{so.targets + 1});
    if (!labNet) return geteuid() != 0 ? 2 : 1;
    lab::Lab& net = *labNet;
    std::vector<std::unique_ptr<lab::TargetProcess>> targets;
    for (int t = 0; t < so.targets; ++t)
        targets.push_back(
            std::make_unique<lab::TargetProcess>(net, static_cast<size_t>(t) + 1, bench::scan::targetSettings(1)));
    if (!bench::scan::startTargets(net, targets, so.targetRt)) return 1;
    std::printf("sessions in this process at 1 ms cycles, one target process each (SCHED_RR %d), window %.1f s, "
                "%ld CPUs, load average %.2f\n",
                so.targetRt, so.seconds, sysconf(_SC_NPROCESSORS_ONLN), loadAverage());
    bench::scan::Bench scan{so, net, targets};
    double first = 0;  // worker + buffer ms/s of one session alone
    const auto perSession = [&first](const bench::scan::Window& w) {
        if (!w.failure.empty() || !w.cpuComplete) return;
        const double all = w.workerMsPerS + w.bufferMsPerS;
        if (w.sessions == 1) first = all;
        std::printf("         CPU per session %.2f ms/s (worker and buffer threads)", all / w.sessions);
        if (w.sessions > 1 && first > 0) std::printf(", each further session %.2f ms/s", (all - first) / (w.sessions - 1));
        std::printf("\n");
    };
    const bool ok = bench::scan::scanFormat(so, net, targets, scan, bench::scan::FORMATS[so.format], perSession);
    for (auto& t : targets) t->stop();
    return ok ? 0 : 1;
}

int runRounds(const Options& o)
{
    const std::unique_ptr<lab::Lab> labNet =
        bench::openLab("bench_peer", "network namespaces, packet sockets", lab::Options{2, 1500, true});
    if (!labNet) return geteuid() != 0 ? 2 : 1;
    lab::Lab& net = *labNet;
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/bench.capture";
    lab::TargetProcess target(net, 1, "[target]\nName=Bench Target\n[output1]\nPort=" + std::to_string(STREAM_PORT) +
                                          "\nName=Line Out\nCapture=" + capture + "\n");
    if (!target.start() || !lab::realTimeProcess(target.pid())) {
        std::fprintf(stderr, "target: %s\n", target.errors().c_str());
        return 1;
    }
    const int node = startDaemon(net, daemon, o);
    if (node < 0) {
        std::fprintf(stderr, "the daemon did not find the target: %s%s\n", daemon.out().c_str(), daemon.err().c_str());
        return 1;
    }
    const size_t frames = static_cast<size_t>((o.warmup + o.seconds + 1) * RATE);
    const std::vector<uint8_t> audio = testsupport::signalWithout(frames * FRAME_BYTES, 777, {0x00});
    const std::string wav = daemon.writeFile("audio.wav", "");
    const std::string raw = daemon.writeFile("audio.raw", "");
    if (!testsupport::writeBytes(wav, testsupport::wavFile(audio, RATE, 2, 24)) ||
        !testsupport::writeBytes(raw, audio)) {
        std::fprintf(stderr, "cannot write the audio files\n");
        return 1;
    }
    Receiver receiver;
    FloorSender floor;
    std::string error;
    bool opened = false;
    net.run(1, [&] { opened = receiver.open(net[1], error); });
    if (opened) net.run(0, [&] { opened = floor.open(net, o.floorSendto, error); });
    if (!opened) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread watch([&] { receiver.run(stop); });

    std::printf("one PCM 192 kHz 24-bit 2ch stream of 1 ms packets per sender; %d round(s) of %.0f s after %.1f s "
                "warm-up, %s; peer at %s; floor %s; daemon %s%s; %ld CPUs, load average %.2f\n",
                o.rounds, o.seconds, o.warmup, o.together ? "all senders together" : "senders one at a time",
                o.peerRt > 0 ? ("SCHED_FIFO " + std::to_string(o.peerRt)).c_str() : "normal priority",
                o.floorSendto ? "sendto, unconnected" : "send, connected",
                o.kernelPacing > 0 ? ("kernel-paced, a wake-up per " + std::to_string(o.kernelPacing) +
                                      " cycles (lab link: sent as batches)")
                                         .c_str()
                                   : "paced by its worker",
                o.thredMode >= 0 ? (", ThredMode=" + std::to_string(o.thredMode)).c_str() : "",
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage());
    const std::unique_ptr<Hogs> hogs = o.load > 0 ? std::make_unique<Hogs>(o.load) : nullptr;
    Bench bench{o, net, daemon, receiver, floor, node, wav, raw};
    Totals totals;
    printHeader();
    for (int r = 0; r < o.rounds; ++r) {
        for (const std::vector<Who>& who : turns(o, r)) {
            const std::array<Figures, SENDERS> f = bench.window(who);
            for (Who w : who) {
                printRow(r + 1, w, f[w]);
                totals.add(w, f[w]);
            }
        }
    }
    stop.store(true);
    watch.join();
    const size_t cycleLine = daemon.out().find("start cycle=");
    if (cycleLine != std::string::npos)
        std::printf("daemon: %s\n", daemon.out().substr(cycleLine, daemon.out().find('\n', cycleLine) - cycleLine).c_str());
    printSummary(totals);
    if (!floor.realTime()) std::printf("WARNING: the floor's thread ran at normal priority (SCHED_FIFO refused)\n");
    std::printf("load average now %.2f\n", loadAverage());
    daemon.signal(SIGINT);
    daemon.wait(std::chrono::seconds(20));
    target.stop();
    if (o.load > 0) printLoad(o, totals, daemon.out(), capture, audio);
    return totals.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (parse(argc, argv, o)) return o.scale ? runScale(o) : runRounds(o);
    std::fprintf(stderr, "usage: bench_peer [--seconds S] [--warmup-s S] [--rounds R] [--together] [--load N] "
                         "[--peer-rt P] [--floor-sendto] [--kernel-pacing N] [--thred-mode M] "
                         "[--scale [--max-sessions N]]\n"
                         "  S 1 to 600, warm-up at least 0.5, R 1 to 20, load 0 to 16, P 0 to 99, N 0 to 16, "
                         "M 0 to 65535, sessions 1 to 32\n");
    return 2;
}
