// The whole daemon streaming to a software target, measured from outside.
//
// Inside a private lab: node 0 runs vizirora-host on its user-space bridge,
// node 1 a vizirora-target process. This program plays into the daemon's
// node through the bridge's client library, the way an ALSA application
// does, and watches the lab link on the target's side with a packet socket.
//
// Figures, per format, over a window that starts after a warm-up:
//   latency - from a write into the node's ring to the stream packet that
//             carries those bytes reaching the target's interface. Every
//             period the player writes starts with a marker (a short
//             pattern with a serial number; the rest is silence). The write
//             time is the real-time clock read as soon as the marker's bytes
//             are in the ring; the arrival time is the kernel's receive stamp
//             of the packet (SO_TIMESTAMPNS on the target side's packet
//             socket), on the same clock. p50 / p99 / max over every marker
//             written in the window; "missing" counts markers never seen.
//             The figure includes the buffering the stream is set up with:
//             the ring the player keeps full and the daemon's block buffer
//             ("buffered" shows both, in ms of audio);
//   CPU     - utime + stime of the daemon process (all its threads, from
//             /proc/PID/stat, in clock ticks) over the window, per second of
//             audio the player wrote in it.
//
//   bench_daemon [--seconds S] [--warmup-s S] [--period-ms MS] [--periods N]
//                [--format I]
//
// Needs root (network namespaces, packet sockets, real-time priorities).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLab.h"
#include "bench/ProcessStats.h"
#include "bridge/BridgeClient.h"
#include "bridge/PlayFormat.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif

namespace {

struct FormatCase {
    const char* name;
    StreamFormat format;
};

const FormatCase FORMATS[] = {
    {"PCM 44.1 kHz 16-bit 2ch", {SampleFormat::S16, 44100, 2}},
    {"PCM 192 kHz 24-bit 2ch", {SampleFormat::S24, 192000, 2}},
};
constexpr int FORMAT_COUNT = static_cast<int>(sizeof(FORMATS) / sizeof(FORMATS[0]));

// The daemon's block buffer, in periods (its "syncBufferCount" default).
constexpr uint32_t DAEMON_BLOCKS = 8;

// A marker: eight bytes, repeated MARKER_REPEAT times at the start of a
// period so that one whole copy survives whatever packet boundary cuts it.
// 96 bytes are whole frames of 16-bit and of 24-bit stereo.
constexpr size_t MARKER_BYTES = 8;
constexpr size_t MARKER_REPEAT = 12;
constexpr uint8_t MARK0 = 0xA5, MARK1 = 0x5A, MARK6 = 0xC3, MARK7 = 0x3C;

struct Options {
    double seconds = 20;
    double warmup = 3;
    uint32_t periodMs = 10;
    uint32_t periods = 4;
    int format = -1;  // all
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool v = i + 1 < argc;
        if (a == "--seconds" && v) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--warmup-s" && v) {
            o.warmup = std::atof(argv[++i]);
        } else if (a == "--period-ms" && v) {
            o.periodMs = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--periods" && v) {
            o.periods = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--format" && v) {
            o.format = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return o.seconds > 0 && o.warmup >= 0 && o.periodMs >= 1 && o.periodMs <= 200 && o.periods >= 2 &&
           o.periods <= 32 && o.format < FORMAT_COUNT;
}

uint64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

using bench::processCpuNs;

// Watches the target's interface for stream packets carrying markers and
// notes the first arrival of each.
class Sniffer {
public:
    // Opens the socket; call inside the target's node.
    bool open(uint32_t ifindex, std::string& error)
    {
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IPV6));
        if (fd_ < 0) {
            error = std::string("packet socket: ") + std::strerror(errno);
            return false;
        }
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IPV6);
        at.sll_ifindex = static_cast<int>(ifindex);
        const int on = 1;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
            error = std::string("packet socket set-up: ") + std::strerror(errno);
            return false;
        }
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        return true;
    }
    ~Sniffer()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    void run(const std::atomic<bool>& stop)
    {
        std::vector<uint8_t> frame(65536 + 64);
        alignas(cmsghdr) char control[256];
        while (!stop.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            iovec iov{frame.data(), frame.size()};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            const ssize_t got = ::recvmsg(fd_, &m, MSG_DONTWAIT);
            if (got <= 0) continue;
            uint64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                    stamp = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
                }
            }
            if (stamp == 0) stamp = realtimeNs();
            scan(frame.data(), static_cast<size_t>(got), stamp);
        }
    }

    // Arrival time of marker id, or 0.
    uint64_t arrival(uint32_t id)
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = seen_.find(id);
        return it == seen_.end() ? 0 : it->second;
    }
    uint64_t packets() const { return packets_.load(); }

private:
    // IPv6 header 40 bytes, next header UDP (17) directly, UDP header 8.
    void scan(const uint8_t* p, size_t n, uint64_t stamp)
    {
        constexpr size_t ETH = 14, IP6 = 40, UDP = 8;
        if (n < ETH + IP6 + UDP || p[12] != 0x86 || p[13] != 0xDD || p[ETH + 6] != 17) return;
        packets_.fetch_add(1);
        const uint8_t* payload = p + ETH + IP6 + UDP;
        const size_t size = n - ETH - IP6 - UDP;
        for (size_t i = 0; i + MARKER_BYTES <= size; ++i) {
            if (payload[i] != MARK0 || payload[i + 1] != MARK1 || payload[i + 6] != MARK6 || payload[i + 7] != MARK7) {
                continue;
            }
            uint32_t id;
            std::memcpy(&id, payload + i + 2, 4);
            {
                std::lock_guard<std::mutex> hold(lock_);
                seen_.emplace(id, stamp);
            }
            i += MARKER_BYTES - 1;
        }
    }

    int fd_ = -1;
    std::mutex lock_;
    std::map<uint32_t, uint64_t> seen_;
    std::atomic<uint64_t> packets_{0};
};

int nodeOf(const std::string& socketPath, const std::string& targetName)
{
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.connect(socketPath, error) || !client.list(nodes, error)) return -1;
    for (const auto& n : nodes) {
        if (n.targetName == targetName) return n.node;
    }
    return -1;
}

double quantileMs(const std::vector<uint64_t>& sorted, double q)
{
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1e6;
}

struct Result {
    std::string failure;
    uint64_t markers = 0;
    uint64_t missing = 0;
    double p50 = 0, p99 = 0, max = 0, min = 0;  // ms
    double audioSeconds = 0;
    double cpuMsPerS = 0;
    double bufferedMs = 0;
    uint32_t periodBytes = 0;
    uint32_t ringBytes = 0;
    uint64_t underruns = 0;
    uint64_t packets = 0;
};

Result measure(const Options& o, const FormatCase& f, const std::string& socketPath, int node, pid_t daemon,
               Sniffer& sniffer)
{
    Result r;
    BridgeClient client;
    BridgeNode stream;
    std::string error;
    const uint32_t periodFrames = f.format.rate * o.periodMs / 1000;
    if (!client.connect(socketPath, error) || !stream.open(client, node, true, error) ||
        !stream.configure(f.format, periodFrames, o.periods, 10000, error) || !stream.waitConnected(20000, error)) {
        r.failure = error;
        return r;
    }
    r.periodBytes = stream.periodBytes();
    r.ringBytes = stream.bufferBytes();
    const double bytesPerMs = double(f.format.rate) * stream.frameBytes() / 1000.0;
    r.bufferedMs = (double(r.ringBytes) + double(DAEMON_BLOCKS) * r.periodBytes) / bytesPerMs;

    std::vector<uint8_t> period(stream.periodBytes(), 0);
    std::vector<uint64_t> written;  // write time per marker id
    const uint64_t periodsTotal =
        static_cast<uint64_t>((o.warmup + o.seconds) * 1000.0 / o.periodMs);
    const uint64_t firstMeasured = static_cast<uint64_t>(o.warmup * 1000.0 / o.periodMs);
    bool started = false;
    uint64_t cpu0 = 0;
    uint64_t audio0 = 0;
    uint64_t audioBytes = 0;
    for (uint64_t n = 0; n < periodsTotal; ++n) {
        const uint32_t id = static_cast<uint32_t>(n + 1);
        for (size_t k = 0; k < MARKER_REPEAT; ++k) {
            uint8_t* m = period.data() + k * MARKER_BYTES;
            m[0] = MARK0;
            m[1] = MARK1;
            std::memcpy(m + 2, &id, 4);
            m[6] = MARK6;
            m[7] = MARK7;
        }
        if (n == firstMeasured) {
            cpu0 = processCpuNs(daemon);
            audio0 = audioBytes;
        }
        const uint8_t* data = period.data();
        size_t left = period.size();
        uint64_t stamp = 0;
        int stalled = 0;
        while (left > 0) {
            const size_t took = stream.writeSome(data, left);
            if (took > 0 && stamp == 0) stamp = realtimeNs();
            data += took;
            left -= took;
            if (left == 0) break;
            if (!started) {
                // The ring is full: the stream runs from here.
                stream.start();
                started = true;
                continue;
            }
            const unsigned events = client.waitEvent(node, 100);
            if ((events & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) {
                r.failure = "the node went away";
                return r;
            }
            if (took > 0) {
                stalled = 0;
            } else if (++stalled > 50) {
                r.failure = "the daemon read nothing for 5 s";
                return r;
            }
        }
        written.push_back(stamp);
        audioBytes += period.size();
    }
    const uint64_t cpu1 = processCpuNs(daemon);
    r.audioSeconds = double(audioBytes - audio0) / (bytesPerMs * 1000.0);
    r.cpuMsPerS = double(cpu1 - cpu0) / 1e6 / r.audioSeconds;
    // The last markers are still in the buffers: give them time to leave.
    if (!stream.drain(5000, nullptr, error)) r.failure = "drain: " + error;
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(r.bufferedMs) + 500));
    r.underruns = stream.underruns();
    stream.close();

    std::vector<uint64_t> latency;
    for (uint64_t n = firstMeasured; n < written.size(); ++n) {
        ++r.markers;
        const uint64_t seen = sniffer.arrival(static_cast<uint32_t>(n + 1));
        if (seen == 0) {
            ++r.missing;
            continue;
        }
        latency.push_back(seen > written[n] ? seen - written[n] : 0);
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        r.min = double(latency.front()) / 1e6;
        r.p50 = quantileMs(latency, 0.50);
        r.p99 = quantileMs(latency, 0.99);
        r.max = double(latency.back()) / 1e6;
    }
    r.packets = sniffer.packets();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_daemon [--seconds S] [--warmup-s S] [--period-ms MS] [--periods N] [--format I]\n");
        return 2;
    }
    const std::unique_ptr<lab::Lab> labNet = bench::openLab("bench_daemon", "network namespaces, packet sockets", lab::Options{2});
    if (!labNet) return geteuid() != 0 ? 2 : 1;
    lab::Lab& net = *labNet;
    const char* const TARGET_NAME = "Bench Target";
    lab::TargetProcess target(net, 1, std::string("[target]\nName=") + TARGET_NAME +
                                          "\n[output1]\nPort=19701\nName=Line Out\n");
    if (!target.start({target.settingsPath(), "--interface", net[1].ifname})) {
        std::fprintf(stderr, "target: %s\n", target.errors().c_str());
        return 1;
    }
    lab::DaemonProcess daemon(net, 0);
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    const std::string settings =
        daemon.writeFile("bench.inf", "Bridge=user\nBridgeSocket=" + socketPath + "\nBridgeGroup=root\nInterface=" +
                                          net[0].ifname + "\n");
    if (!daemon.start(VIZIRORA_HOST_BINARY, {settings})) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    int node = -1;
    for (int i = 0; i < 300 && node < 0 && daemon.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        node = nodeOf(socketPath, TARGET_NAME);
    }
    if (node < 0) {
        std::fprintf(stderr, "no node for the target: %s%s\n", daemon.out().c_str(), daemon.err().c_str());
        return 1;
    }

    std::printf("daemon: %s, pid %d, node %d; ring %u periods of %u ms, daemon block buffer %u periods\n",
                VIZIRORA_HOST_BINARY, static_cast<int>(daemon.pid()), node, o.periods, o.periodMs, DAEMON_BLOCKS);
    std::printf("%-26s %8s %8s %9s %9s %9s %9s %10s %9s %9s\n", "format", "markers", "missing", "min[ms]",
                "p50[ms]", "p99[ms]", "max[ms]", "buffered", "cpu ms/s", "underruns");
    int status = 0;
    for (int i = 0; i < FORMAT_COUNT; ++i) {
        if (o.format >= 0 && o.format != i) continue;
        const FormatCase& f = FORMATS[i];
        Sniffer sniffer;
        std::string error;
        bool opened = false;
        std::atomic<bool> stop{false};
        std::thread watch;
        net.run(1, [&] { opened = sniffer.open(net[1].ifindex, error); });
        if (!opened) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        watch = std::thread([&] { sniffer.run(stop); });
        const Result r = measure(o, f, socketPath, node, daemon.pid(), sniffer);
        stop.store(true);
        watch.join();
        if (!r.failure.empty()) {
            std::printf("%-26s failed: %s\n", f.name, r.failure.c_str());
            status = 1;
            continue;
        }
        std::printf("%-26s %8" PRIu64 " %8" PRIu64 " %9.2f %9.2f %9.2f %9.2f %7.1f ms %9.2f %9" PRIu64 "\n", f.name,
                    r.markers, r.missing, r.min, r.p50, r.p99, r.max, r.bufferedMs, r.cpuMsPerS, r.underruns);
        std::fflush(stdout);
        // The daemon disconnects the closed stream before the next one opens.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!daemon.running()) {
        std::fprintf(stderr, "the daemon ended: %d\n%s\n", daemon.exitStatus(), daemon.err().c_str());
        return 1;
    }
    daemon.signal(SIGINT);
    if (daemon.wait(std::chrono::seconds(20)) != 0) {
        std::fprintf(stderr, "the daemon did not stop cleanly: %d\n", daemon.exitStatus());
        status = 1;
    }
    target.stop();
    return status;
}
