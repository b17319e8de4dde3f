// Streaming sessions end to end against software targets, at 1 ms cycles.
//
// Everything runs inside a private lab: node 0 is the host, nodes 1.. run
// vizirora-target processes (one per node, the outputs shared out among
// them; SCHED_RR 1 by default, below the sessions' threads but above the
// rest of the machine, since a real target is a machine of its own).
//
// Each session is a SyncBuffer fed the way the bridge node feeds it: its
// buffer thread copies one block at a time out of a ring of audio (a fixed
// pattern here), and its worker streams the blocks to one target output
// with the profile configTransferFix(1 ms, 0) gives. The set-up is
// the host's: open, setSink, setSinkConfigure, configTransferFix,
// setupBuffer, connectPrepare, connect, connectWait, play.
//
// Figures, taken over a window that starts after a warm-up:
//   lateness - for every cycle, the clock read when the transport returned
//              from sending the cycle's packets, minus the cycle's due time
//              (the worker's SyncLateness record), p50 / p99 / p99.9 / max;
//              the quantiles are bucket upper edges (100 ns wide below
//              100 us, 1 us below 1 ms, 100 us below 100 ms);
//   late     - cycles whose turn began at or after their due time (the
//              worker's "over time" turns, which double the next send);
//   CPU      - CPU time of each session's worker thread and buffer thread
//              (pthread_getcpuclockid on the session's own thread handles)
//              per second of audio streamed in the window, and of the target
//              processes (utime + stime from /proc/PID/stat, 10 ms ticks);
//   dropped  - sessions that were no longer streaming at the window's end;
//   wake-ups - voluntary context switches of the worker threads and of the
//              buffer threads (summed over the sessions) per second: how
//              often each kind went to sleep, so how often it was woken.
//
// Then, per format, the number of simultaneous sessions grows from 1 (by
// --step) until every one of --attempts windows has late cycles (more than
// --tolerance per 1000 cycles; none by default) or a dropped session, or the
// cap is reached; the last count with a clean window is the capacity on this
// machine. A late window is tried again because a stall of the whole
// (virtual) machine makes every session late at once, whatever their number.
// With --all the counts go on to the cap, to show the trend.
//
//   bench_stream [--seconds S] [--warmup-ms MS] [--max-sessions N]
//                [--targets K] [--mode WORD] [--block-ms MS] [--blocks N]
//                [--format I] [--no-search] [--attempts A] [--all]
//                [--tolerance PERMILLE] [--step K] [--log LEVEL] [--target-rt P]
//
// Needs root (network namespaces, real-time priorities).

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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "base/Clock.h"
#include "base/IPAddress.h"
#include "base/SysLogVelanto.h"
#include "stream/Format.h"
#include "stream/Sync.h"
#include "stream/SyncBuffer.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/ThreadStats.h"

using namespace VELANTO;
using ZEFRA::Clock;

namespace {

constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;
constexpr uint16_t FIRST_PORT = 19701;  // the target's default port of output 1

struct FormatCase {
    const char* name;
    uint64_t word;
};

const FormatCase FORMATS[] = {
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

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool v = i + 1 < argc;
        if (a == "--seconds" && v) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--warmup-ms" && v) {
            o.warmupMs = std::atoi(argv[++i]);
        } else if (a == "--max-sessions" && v) {
            o.maxSessions = std::atoi(argv[++i]);
        } else if (a == "--targets" && v) {
            o.targets = std::atoi(argv[++i]);
        } else if (a == "--mode" && v) {
            o.mode = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--block-ms" && v) {
            o.blockMs = std::atoi(argv[++i]);
        } else if (a == "--blocks" && v) {
            o.blocks = std::atoi(argv[++i]);
        } else if (a == "--format" && v) {
            o.format = std::atoi(argv[++i]);
        } else if (a == "--no-search") {
            o.search = false;
        } else if (a == "--attempts" && v) {
            o.attempts = std::atoi(argv[++i]);
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--target-rt" && v) {
            o.targetRt = std::atoi(argv[++i]);
        } else if (a == "--log" && v) {
            o.log = std::atoi(argv[++i]);
        } else if (a == "--step" && v) {
            o.step = std::atoi(argv[++i]);
        } else if (a == "--tolerance" && v) {
            o.tolerance = std::atof(argv[++i]);
        } else {
            return false;
        }
    }
    return o.seconds > 0 && o.warmupMs >= 0 && o.maxSessions >= 1 && o.maxSessions <= 256 && o.targets >= 1 &&
           o.targets <= 8 && o.blockMs >= 1 && o.blocks >= 1 && o.format >= -1 && o.format < FORMAT_COUNT &&
           o.attempts >= 1 && o.tolerance >= 0 && o.step >= 1 &&
           o.targetRt >= 0 && o.targetRt <= 99;
}

uint64_t clockNs(clockid_t id)
{
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// CPU time of a thread still running (not yet joined); false when it has no
// clock any more.
bool threadCpuNs(std::thread& t, uint64_t& ns)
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

// A session fed like a bridge node: the buffer thread copies the next block
// out of a ring of audio that is already there.
class BenchSession : public SyncBuffer {
public:
    explicit BenchSession(const std::vector<unsigned char>& audio) : audio_(audio) {}
    ~BenchSession() { close(); }

    void notifyStreamDone(Stream& block, bool) override
    {
        bufferTid.store(gettid(), std::memory_order_relaxed);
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
        workerTid.store(gettid(), std::memory_order_relaxed);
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
std::vector<unsigned char> makeAudio(FormatConfigure f)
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

    // n sessions of format f at once, in node 0. Runs on a thread of node 0.
    Window run(const FormatCase& f, int n)
    {
        Window w;
        w.sessions = n;
        const FormatConfigure host(f.word);
        const std::vector<unsigned char> audio = makeAudio(host);
        SyncLateness probe;
        std::vector<std::unique_ptr<BenchSession>> sessions;

        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<BenchSession>(audio);
            BenchSession& b = *s;
            sessions.push_back(std::move(s));
            if (!b.open(static_cast<Sync::THRED_MODE>(o.mode), 100 * MS, static_cast<unsigned short>(net[0].ifindex),
                        "bench-host", static_cast<unsigned long>(i + 1), -1, -1, 0,
                        static_cast<Sync::MSMODE>(Sync::MS_DDS | Sync::MS_MODE1))) {
                w.failure = "open failed";
                break;
            }
            if (!b.setSink(outputAddress(i), 0, true, 1500)) {
                w.failure = "setSink failed (session " + std::to_string(i) + ")";
                break;
            }
            if (!b.setSinkConfigure(host)) {
                w.failure = "setSinkConfigure refused the format (session " + std::to_string(i) + ")";
                break;
            }
            if (!b.configTransferFix(1 * MS, 0)) {
                w.failure = "configTransferFix(1 ms) failed";
                break;
            }
            const uint64_t rate = host.getSpeed() * host.getBits() * host.getChannel() / 8;
            const uint64_t frame = host.getWid() * host.getChannel();
            const uint64_t frames = rate / frame * static_cast<uint64_t>(o.blockMs) / 1000;
            if (!b.setupBuffer(static_cast<unsigned long>(frames), static_cast<unsigned long>(o.blocks), false,
                               FormatConfigure())) {
                w.failure = "setupBuffer failed";
                break;
            }
            if (!b.connectPrepare(false)) {
                w.failure = "connectPrepare failed";
                break;
            }
            b.setLatenessProbe(&probe);
            if (!b.connect(true, -1)) {
                w.failure = "connect failed";
                break;
            }
            b.connectWait();
            if (b.getState() != Sync::STATE_STREAMING) {
                w.failure = "session " + std::to_string(i) + " did not start streaming";
                break;
            }
            ++w.connected;
            b.play();
            if (i == 0) {
                w.profile = b.getProfile(0);
                w.sinkWord = b.getSinkConfig().getWord();
                w.msResult = b.getMsResult();
            }
        }

        if (w.failure.empty()) {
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

void printHeader()
{
    std::printf("%8s %6s %5s %7s %7s %5s %8s %8s %8s %9s %9s %9s %9s %9s %8s %9s %9s\n", "sessions", "cycles",
                "late", "late/1k", "dropped", "early", "p50[us]", "p99[us]", "p99.9", "max[us]", "wrk ms/s", "wrk max",
                "buf ms/s", "buf max", "tgt ms/s", "wrk wk/s", "buf wk/s");
}

void printRow(const Window& w)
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
bool setProcessRealTime(pid_t pid, int p)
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
bool startTargets(const lab::Lab& net, std::vector<std::unique_ptr<lab::TargetProcess>>& targets, int rt)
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

std::string targetSettings(int outputs)
{
    return "[target]\nName=Bench Target\nOutputs=" + std::to_string(outputs) + "\n";
}

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--warmup-ms MS] [--max-sessions N] [--targets K] [--mode WORD]\n"
                     "          [--block-ms MS] [--blocks N] [--format 0-%d] [--no-search] [--attempts A] [--all]\n"
                     "          [--tolerance PERMILLE] [--step K] [--log LEVEL] [--target-rt P]\n",
                     argv[0], FORMAT_COUNT - 1);
        return 2;
    }
    // Nothing of ours may reach the machine's own interfaces, log datagrams
    // to ::1 included.
    if (!lab::privateNetwork()) return 1;
    if (o.log >= 0) {
        VELANTO::SysLogVelanto::initialize(16, 19640, true);
        VELANTO::SysLogVelanto::changeLevel(static_cast<ZEFRA::SysLog::SysLogLevel>(o.log), 19640);
    }
    lab::Lab net(lab::Options{o.targets + 1, 1500, false});
    if (!net.ok()) {
        std::fprintf(stderr, "lab: %s\n", net.error().c_str());
        return 1;
    }
    const int outputsPerTarget = (o.maxSessions + o.targets - 1) / o.targets;
    std::vector<std::unique_ptr<lab::TargetProcess>> targets;
    for (int t = 0; t < o.targets; ++t)
        targets.push_back(
            std::make_unique<lab::TargetProcess>(net, static_cast<size_t>(t) + 1, targetSettings(outputsPerTarget)));
    if (!startTargets(net, targets, o.targetRt)) return 1;

    std::printf("stream sessions at 1 ms cycles (configTransferFix), worker mode 0x%X, blocks of %d ms x %d, "
                "window %.1f s after %d ms warm-up, %d target process(es) (SCHED_RR %d; 0 = normal), %ld CPUs, "
                "load average %.2f\n",
                o.mode, o.blockMs, o.blocks, o.seconds, o.warmupMs, o.targets, o.targetRt,
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage());

    Bench bench{o, net, targets};
    for (int fi = 0; fi < FORMAT_COUNT; ++fi) {
        if (o.format >= 0 && fi != o.format) continue;
        const FormatCase& f = FORMATS[fi];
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
                passed = clean(w);
                if (w.failure.empty()) setUpFailedEach = false;
                // A session that ended without its goodbye leaves its target
                // output taken by that stream; fresh targets for the next try.
                if (!w.failure.empty() || w.dropped > 0) {
                    if (!startTargets(net, targets, o.targetRt)) return 1;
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
        if (!o.search) continue;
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
    }

    for (auto& t : targets) {
        const int status = t->stop();
        if (status != 0) std::fprintf(stderr, "target ended with %d: %s\n", status, t->errors().c_str());
    }
    return 0;
}
