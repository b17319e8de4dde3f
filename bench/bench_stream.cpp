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
// The scan itself is bench/SessionScan.h, which bench_peer --scale runs too.
//
//   bench_stream [--seconds S] [--warmup-ms MS] [--max-sessions N]
//                [--targets K] [--mode WORD] [--block-ms MS] [--blocks N]
//                [--format I] [--no-search] [--attempts A] [--all]
//                [--tolerance PERMILLE] [--step K] [--log LEVEL] [--target-rt P]
//
// Needs root (network namespaces, real-time priorities).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/SysLog.h"
#include "base/SysLogVelanto.h"
#include "bench/SessionScan.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

namespace {

using namespace bench::scan;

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
        if (!scanFormat(o, net, targets, bench, f)) return 1;
    }

    for (auto& t : targets) {
        const int status = t->stop();
        if (status != 0) std::fprintf(stderr, "target ended with %d: %s\n", status, t->errors().c_str());
    }
    return 0;
}
