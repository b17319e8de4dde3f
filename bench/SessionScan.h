#pragma once
// Streaming sessions run in this process against software targets, added one
// step at a time until their cycles run late: the session scan of
// bench_stream, shared with bench_peer. See bench_stream.cpp's head comment
// for what is measured and how; everything here runs inside a lab.

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "base/Clock.h"
#include "base/IPAddress.h"
#include "stream/Format.h"
#include "stream/Sync.h"
#include "stream/SyncBuffer.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/ThreadStats.h"

namespace bench {
namespace scan {

using namespace VELANTO;
using ZEFRA::Clock;

constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;
constexpr uint16_t FIRST_PORT = 19701;  // the target's default port of output 1

struct FormatCase {
    const char* name;
    uint64_t word;
};

inline const FormatCase FORMATS[] = {
    {"PCM 44.1 kHz 16-bit 2ch", CH2 | PCM_S16 | BASE_44100 | MULT_1},
    {"PCM 192 kHz 24-bit 2ch", CH2 | PCM_S24 | BASE_48000 | MULT_4},
    {"DSD256 2ch (1-bit, 32-bit LSB words)", CH2 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | BASE_44100 | MULT_256},
};
constexpr int FORMAT_COUNT = static_cast<int>(sizeof(FORMATS) / sizeof(FORMATS[0]));

struct Options {
    double seconds = 3.0;
    int warmupMs = 1000;
    int maxSessions = 16;
    int targets = 1;
    uint32_t mode = Sync::CRITICAL | Sync::NOSTATUSREQ;  // the host's default worker mode
    int blockMs = 10;
    int blocks = 8;
    int format = -1;  // all
    bool search = true;
    int attempts = 3;  // windows tried per session count before it counts as late
    bool all = false;  // go on to the cap after the first count with late cycles
    double tolerance = 0;  // late cycles per 1000 cycles a window may have and still pass
    int step = 1;          // session counts tried: 1, 1 + step, 1 + 2 step, ... and the cap
    int log = -1;          // the library's log level, lines on standard output; -1: none
    int targetRt = 1;      // SCHED_RR priority of the target processes; 0: normal scheduling
};

inline uint64_t clockNs(clockid_t id)
{
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// CPU time of a thread still running (not yet joined); false when it has no
// clock any more.
inline bool threadCpuNs(std::thread& t, uint64_t& ns)
{
    if (!t.joinable()) return false;
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return false;
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return false;
    ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return true;
}

using bench::processCpuNs;

using testsupport::voluntarySwitches;

// The calling thread's id, asked of the kernel once per thread: these hooks
// run at every cycle, and a system call there would be counted as the
// worker's own cost.
inline pid_t selfTid()
{
    static thread_local const pid_t self = gettid();
    return self;
}

// A session fed like a bridge node: the buffer thread copies the next block
// out of a ring of audio that is already there.
class BenchSession : public SyncBuffer {
public:
    explicit BenchSession(const std::vector<unsigned char>& audio) : audio_(audio) {}
    ~BenchSession() { close(); }

    void notifyStreamDone(Stream& block, bool) override
    {
        bufferTid.store(selfTid(), std::memory_order_relaxed);
        unsigned char* dst = block.data;
        uint64_t left = block.size;
        while (left > 0) {
            const uint64_t n = std::min<uint64_t>(left, audio_.size() - at_);
            std::memcpy(dst, audio_.data() + at_, n);
            dst += n;
            left -= n;
            at_ += n;
            if (at_ == audio_.size()) at_ = 0;
        }
    }

    bool getNewStreamCmp() override
    {
        workerTid.store(selfTid(), std::memory_order_relaxed);
        return SyncBuffer::getNewStreamCmp();
    }

    bool workerCpu(uint64_t& ns) { return threadCpuNs(worker, ns); }
    bool bufferCpu(uint64_t& ns) { return threadCpuNs(bufferThread, ns); }
    uint64_t workerWakes() const { return voluntarySwitches(workerTid.load(std::memory_order_relaxed)); }
    uint64_t bufferWakes() const { return voluntarySwitches(bufferTid.load(std::memory_order_relaxed)); }

private:
    const std::vector<unsigned char>& audio_;
    uint64_t at_ = 0;
    std::atomic<pid_t> workerTid{0};
    std::atomic<pid_t> bufferTid{0};
};

// One second of audio in the host format: a pattern that is neither silence
// nor constant, so every conversion has real work.
inline std::vector<unsigned char> makeAudio(FormatConfigure f)
{
    const uint64_t bytesPerSecond = f.getSpeed() * f.getBits() * f.getChannel() / 8;
    std::vector<unsigned char> a(std::max<uint64_t>(bytesPerSecond, 4096));
    uint32_t x = 0x12345678u;
    for (unsigned char& b : a) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return a;
}

struct Window {
    int sessions = 0;
    int connected = 0;  // streaming after connectWait
    int dropped = 0;    // no longer streaming at the window's end
    std::string failure;
    // Figures of the window.
    uint64_t cycles = 0;
    uint64_t late = 0;
    uint64_t early = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // µs
    double seconds = 0;
    double workerMsPerS = 0;  // summed over the sessions, per second of audio
    double bufferMsPerS = 0;
    double workerMaxMsPerS = 0;  // the busiest session's
    double bufferMaxMsPerS = 0;
    double targetMsPerS = 0;  // all target processes together
    double workerWakesPerS = 0;  // summed over the sessions
    double bufferWakesPerS = 0;
    bool cpuComplete = true;
    // Profile of the first session.
    Profile profile;
    uint64_t sinkWord = 0;
    uint32_t msResult = 0;
};

struct Bench {
    const Options& o;
    const lab::Lab& net;
    std::vector<std::unique_ptr<lab::TargetProcess>>& targets;

    ZEFRA::IPAddress outputAddress(int session) const
    {
        const int t = session % o.targets;
        const int output = session / o.targets;
        ZEFRA::IPAddress a;
        a.set_V6_str(net[static_cast<size_t>(t) + 1].link_local);
        a.if_index = net[0].ifindex;
        a.setPort(static_cast<uint16_t>(FIRST_PORT + output));
        return a;
    }

    // Sets session i up to streaming and starts it; the reason when it
    // does not get there.
    std::string startSession(BenchSession& b, int i, const FormatConfigure& host, SyncLateness& probe) const
    {
        if (!b.open(static_cast<Sync::THRED_MODE>(o.mode), 100 * MS, static_cast<unsigned short>(net[0].ifindex),
                    "bench-host", static_cast<unsigned long>(i + 1), -1, -1, 0,
                    static_cast<Sync::MSMODE>(Sync::MS_DDS | Sync::MS_MODE1)))
            return "open failed";
        if (!b.setSink(outputAddress(i), 0, true, 1500)) return "setSink failed (session " + std::to_string(i) + ")";
        if (!b.setSinkConfigure(host))
            return "setSinkConfigure refused the format (session " + std::to_string(i) + ")";
        if (!b.configTransferFix(1 * MS, 0)) return "configTransferFix(1 ms) failed";
        const uint64_t rate = host.getSpeed() * host.getBits() * host.getChannel() / 8;
        const uint64_t frame = host.getWid() * host.getChannel();
        const uint64_t frames = rate / frame * static_cast<uint64_t>(o.blockMs) / 1000;
        if (!b.setupBuffer(static_cast<unsigned long>(frames), static_cast<unsigned long>(o.blocks), false,
                           FormatConfigure()))
            return "setupBuffer failed";
        if (!b.connectPrepare(false)) return "connectPrepare failed";
        b.setLatenessProbe(&probe);
        if (!b.connect(true, -1)) return "connect failed";
        b.connectWait();
        if (b.getState() != Sync::STATE_STREAMING) return "session " + std::to_string(i) + " did not start streaming";
        b.play();
        return "";
    }

    // The figures of a window over the running sessions.
    void measure(Window& w, std::vector<std::unique_ptr<BenchSession>>& sessions, SyncLateness& probe) const
    {
        const int n = w.sessions;
        std::this_thread::sleep_for(std::chrono::milliseconds(o.warmupMs));
        std::vector<uint64_t> worker0(n), buffer0(n), worker1(n), buffer1(n);
        uint64_t target0 = 0;
        for (auto& t : targets) target0 += processCpuNs(t->pid());
        probe.reset();
        const uint64_t start = monotonicNs();
        // A session whose threads ended in the window has no CPU figure.
        std::vector<char> measured(n, 1);
        uint64_t workerWakes = 0;
        uint64_t bufferWakes = 0;
        for (int i = 0; i < n; ++i) {
            if (!sessions[i]->workerCpu(worker0[i]) || !sessions[i]->bufferCpu(buffer0[i])) measured[i] = 0;
            workerWakes -= sessions[i]->workerWakes();
            bufferWakes -= sessions[i]->bufferWakes();
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        for (int i = 0; i < n; ++i) {
            if (!sessions[i]->workerCpu(worker1[i]) || !sessions[i]->bufferCpu(buffer1[i])) measured[i] = 0;
            workerWakes += sessions[i]->workerWakes();
            bufferWakes += sessions[i]->bufferWakes();
        }
        const uint64_t end = monotonicNs();
        uint64_t target1 = 0;
        for (auto& t : targets) target1 += processCpuNs(t->pid());

        w.cycles = probe.cycles();
        w.late = probe.lateTurns();
        w.early = probe.early();
        w.p50 = static_cast<double>(probe.quantileNs(0.50)) / 1000.0;
        w.p99 = static_cast<double>(probe.quantileNs(0.99)) / 1000.0;
        w.p999 = static_cast<double>(probe.quantileNs(0.999)) / 1000.0;
        w.max = static_cast<double>(probe.maxNs()) / 1000.0;
        w.seconds = static_cast<double>(end - start) / 1e9;
        for (int i = 0; i < n; ++i) {
            if (sessions[i]->getState() != Sync::STATE_STREAMING) ++w.dropped;
            if (!measured[i]) {
                w.cpuComplete = false;
                continue;
            }
            const double wk = static_cast<double>(worker1[i] - worker0[i]) / 1e6 / w.seconds;
            const double bf = static_cast<double>(buffer1[i] - buffer0[i]) / 1e6 / w.seconds;
            w.workerMsPerS += wk;
            w.bufferMsPerS += bf;
            w.workerMaxMsPerS = std::max(w.workerMaxMsPerS, wk);
            w.bufferMaxMsPerS = std::max(w.bufferMaxMsPerS, bf);
        }
        w.targetMsPerS = static_cast<double>(target1 - target0) / 1e6 / w.seconds;
        w.workerWakesPerS = static_cast<double>(workerWakes) / w.seconds;
        w.bufferWakesPerS = static_cast<double>(bufferWakes) / w.seconds;
    }

    // n sessions of format f at once, in node 0. Runs on a thread of node 0.
    Window run(const FormatCase& f, int n)
    {
        Window w;
        w.sessions = n;
        const FormatConfigure host(f.word);
        const std::vector<unsigned char> audio = makeAudio(host);
        SyncLateness probe;
        std::vector<std::unique_ptr<BenchSession>> sessions;

        for (int i = 0; i < n && w.failure.empty(); ++i) {
            sessions.push_back(std::make_unique<BenchSession>(audio));
            BenchSession& b = *sessions.back();
            w.failure = startSession(b, i, host, probe);
            if (!w.failure.empty()) break;
            ++w.connected;
            if (i == 0) {
                w.profile = b.getProfile(0);
                w.sinkWord = b.getSinkConfig().getWord();
                w.msResult = b.getMsResult();
            }
        }
        if (w.failure.empty()) measure(w, sessions, probe);

        // Goodbye: every session drains and disconnects at the same time.
        for (auto& s : sessions) {
            const uint32_t st = s->getState();
            if (st == Sync::STATE_STREAMING || st == Sync::STATE_DISCONNECTING) s->disconnect(false);
        }
        for (auto& s : sessions) s->disconnectWait();
        sessions.clear();
        return w;
    }
};

inline void printHeader()
{
    std::printf("%8s %6s %5s %7s %7s %5s %8s %8s %8s %9s %9s %9s %9s %9s %8s %9s %9s\n", "sessions", "cycles",
                "late", "late/1k", "dropped", "early", "p50[us]", "p99[us]", "p99.9", "max[us]", "wrk ms/s", "wrk max",
                "buf ms/s", "buf max", "tgt ms/s", "wrk wk/s", "buf wk/s");
}

inline void printRow(const Window& w)
{
    if (!w.failure.empty()) {
        std::printf("%8d  set-up failed after %d sessions: %s\n", w.sessions, w.connected, w.failure.c_str());
        return;
    }
    const double perMille = w.cycles == 0 ? 0 : 1000.0 * static_cast<double>(w.late) / static_cast<double>(w.cycles);
    std::printf("%8d %6" PRIu64 " %5" PRIu64 " %7.2f %7d %5" PRIu64
                " %8.1f %8.1f %8.1f %9.1f %9.2f %9.2f %9.2f %9.2f %8.1f %9.1f %9.1f%s\n",
                w.sessions, w.cycles, w.late, perMille, w.dropped, w.early, w.p50, w.p99, w.p999, w.max, w.workerMsPerS,
                w.workerMaxMsPerS, w.bufferMsPerS, w.bufferMaxMsPerS, w.targetMsPerS, w.workerWakesPerS,
                w.bufferWakesPerS,
                w.cpuComplete ? "" : "  (CPU: sessions whose threads ended left out)");
    std::fflush(stdout);
}

// Puts every thread of a process under SCHED_RR at priority p.
inline bool setProcessRealTime(pid_t pid, int p)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const sched_param param{p};
        ok &= sched_setscheduler(static_cast<pid_t>(std::atoi(e->d_name)), SCHED_RR, &param) == 0;
    }
    closedir(dir);
    return ok;
}

// Starts (again) every target process, from the main thread: a target
// process ends with the thread that started it. A real target is a machine
// of its own; with rt > 0 the stand-in is at least not starved by whatever
// else this machine runs at normal priority (the sessions' threads stay
// above it).
inline bool startTargets(const lab::Lab& net, std::vector<std::unique_ptr<lab::TargetProcess>>& targets, int rt)
{
    for (size_t t = 0; t < targets.size(); ++t) {
        lab::TargetProcess& p = *targets[t];
        p.stop();
        // No record file: the target writes a line per datagram there.
        if (!p.start({p.settingsPath(), "--interface", net[t + 1].ifname})) {
            std::fprintf(stderr, "target %zu: %s\n", t + 1, p.errors().c_str());
            return false;
        }
        if (rt > 0 && !setProcessRealTime(p.pid(), rt)) {
            std::fprintf(stderr, "target %zu: cannot set SCHED_RR %d\n", t + 1, rt);
            return false;
        }
    }
    return true;
}

inline std::string targetSettings(int outputs)
{
    return "[target]\nName=Bench Target\nOutputs=" + std::to_string(outputs) + "\n";
}

inline double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}


// Sessions of format f added (by o.step) until the windows run late, as the
// file's head describes; seen, when given, gets every window after its row.
// False when the targets could not be started again.
inline bool scanFormat(const Options& o, const lab::Lab& net, std::vector<std::unique_ptr<lab::TargetProcess>>& targets,
                       Bench& bench, const FormatCase& f, const std::function<void(const Window&)>& seen = nullptr)
{
    std::printf("\n%s\n", f.name);
    printHeader();
    // A window with late cycles is tried again: on a shared machine a
    // stall of the whole virtual machine makes every session late at
    // once, whatever the load; a count too high for the machine is late
    // in every window.
    auto clean = [&o](const Window& w) {
        return w.failure.empty() && w.dropped == 0 &&
               static_cast<double>(w.late) <= o.tolerance / 1000.0 * static_cast<double>(w.cycles);
    };
    Window firstSetUp;  // the first window whose sessions all started
    int capacity = 0;
    int limit = 0;               // the first count that failed every window
    bool limitBySetUp = false;   // ... because its sessions would not start
    const int top = o.search ? o.maxSessions : 1;
    for (int n = 1; n <= top; n = n < top && n + o.step > top ? top : n + o.step) {
        bool passed = false;
        bool setUpFailedEach = true;
        for (int a = 0; a < o.attempts && !passed; ++a) {
            Window w;
            net.run(0, [&] { w = bench.run(f, n); });
            if (w.failure.empty() && firstSetUp.sessions == 0) firstSetUp = w;
            printRow(w);
            if (seen) seen(w);
            passed = clean(w);
            if (w.failure.empty()) setUpFailedEach = false;
            // A session that ended without its goodbye leaves its target
            // output taken by that stream; fresh targets for the next try.
            if (!w.failure.empty() || w.dropped > 0) {
                if (!startTargets(net, targets, o.targetRt)) return false;
            }
        }
        if (passed && limit == 0) capacity = n;
        if (!passed && limit == 0) {
            limit = n;
            limitBySetUp = setUpFailedEach;
        }
        if (limit != 0 && (!o.all || (n == 1 && setUpFailedEach))) break;
    }
    if (firstSetUp.sessions != 0) {
        std::printf("profile: sink format 0x%" PRIx64 ", msResult %u, cycle %.3f ms, %u packet(s) per cycle, "
                    "%.4f frames per packet, packets up to %u bytes\n",
                    firstSetUp.sinkWord, firstSetUp.msResult, static_cast<double>(firstSetUp.profile.cycle) / MS,
                    static_cast<unsigned>(firstSetUp.profile.packets), firstSetUp.profile.frames / 16384.0,
                    firstSetUp.profile.packDataSize);
    }
    if (!o.search) return true;
    if (limit != 0 && limitBySetUp)
        std::printf("capacity: %d session(s); %d would not all start in any of %d window(s)", capacity, limit,
                    o.attempts);
    else if (limit != 0)
        std::printf("capacity: %d session(s); %d had more than %.1f late cycles per 1000 or a dropped session in "
                    "each of %d window(s)",
                    capacity, limit, o.tolerance, o.attempts);
    else
        std::printf("capacity: at least %d session(s) (the cap)", capacity);
    std::printf(" (load average now %.2f)\n", loadAverage());
    return true;
}

}  // namespace scan
}  // namespace bench
