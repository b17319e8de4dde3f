// The daemon streaming while both cores are busy at normal priority: how
// often the stream runs dry and how much silence that puts into the audio.
//
// Inside a private lab: node 0 runs vizirora-host on its user-space bridge,
// node 1 a vizirora-target that captures what it receives. vizirora-play
// plays a test signal (no silence byte in it) into the daemon's node with
// its default ring, at normal priority, while stress-ng keeps both cores
// busy (started and ended by this program, by its PID). The target stands
// for a device of its own on the network: it runs at real-time priority,
// out of the contest for the CPU.
//
// Figures, per minute of audio played:
//   underruns  - the daemon's "stream ran dry" lines (one per run of
//                silence it had to play, with its cause);
//   short      - its "SyncBuffer not enough mute data" lines (one per 10 ms
//                of silence played, rate-limited) and "Buffer underrun"
//                lines (its reader caught up with the application);
//   silence    - ms of silence inside the audio in the target's capture,
//                and whether the audio around it is bit-exact;
//   late       - the worker's late cycles ("over time" lines).
// The count lines need a daemon that logs at debug level (it is started so).
//
//   bench_load [--seconds S] [--dsd] [--alsa] [--workers N] [--no-load] [--host PATH] [--log PATH]
//
// --alsa plays with aplay through this build's ALSA plugin (the lab's ALSA
// configuration, the plugin's default ring) instead of vizirora-play; PCM
// only.
// --workers sets stress-ng's busy workers (default 2, one per core; 6 gives
// a load average of about 6). --log keeps the daemon's log there, and beside
// it the target's notes on the stream (".streams"), its standard error
// (".target"), the player's output (".player") and, when the audio did not
// arrive bit for bit, the capture itself (".capture"). --host runs another
// build of the daemon, for a before/after comparison.
// Needs root (network namespaces, real-time priorities).

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#ifdef VIZIRORA_PCM_MODULE
#include "tests/alsa/LabAlsaConfig.h"
#endif
#include "tests/host/DaemonProcess.h"
#include "bench/BenchLab.h"
#include "bench/CaptureCheck.h"
#include "tests/lab/RealTime.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

namespace {

struct Options {
    double seconds = 60;
    bool dsd = false;
    bool alsa = false;
    bool load = true;
    int workers = 2;
    std::string host = VIZIRORA_HOST_BINARY;
    std::string log;  // where to keep the daemon's log and the target's stream notes
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool v = i + 1 < argc;
        if (a == "--seconds" && v) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--dsd") {
            o.dsd = true;
        } else if (a == "--alsa") {
            o.alsa = true;
        } else if (a == "--workers" && v) {
            o.workers = std::atoi(argv[++i]);
        } else if (a == "--no-load") {
            o.load = false;
        } else if (a == "--log" && v) {
            o.log = argv[++i];
        } else if (a == "--host" && v) {
            o.host = argv[++i];
        } else {
            return false;
        }
    }
#ifndef VIZIRORA_PCM_MODULE
    if (o.alsa) {
        std::fprintf(stderr, "this build has no ALSA plugin: --alsa is not available\n");
        return false;
    }
#endif
    return o.seconds >= 1 && o.seconds <= 3600 && o.workers >= 1 && o.workers <= 64 && !(o.alsa && o.dsd);
}

using bench::countLines;
using bench::examine;
using bench::CaptureFigures;

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: bench_load [--seconds S] [--dsd | --alsa] [--workers N] [--no-load] [--host PATH] "
                             "[--log PATH]\n");
        return 2;
    }
    const std::unique_ptr<lab::Lab> labNet = bench::openLab("bench_load", "network namespaces, real-time priorities", lab::Options{2});
    if (!labNet) return geteuid() != 0 ? 2 : 1;
    lab::Lab& net = *labNet;
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/bench.capture";
    lab::TargetProcess target(net, 1,
                              "[target]\nName=Bench Target\n[output1]\nPort=19701\nName=Line Out\nCapture=" + capture +
                                  "\n");
    if (!target.start() || !lab::realTimeProcess(target.pid())) {
        std::fprintf(stderr, "target: %s\n", target.errors().c_str());
        return 1;
    }
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    const std::string settings =
        daemon.writeFile("bench.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                          "\nBridgeGroup=root\nInterface=" + net[0].ifname + "\n");
    if (!daemon.start(o.host, {settings}) || daemon.waitOut("add node:", std::chrono::seconds(30)) == std::string::npos) {
        std::fprintf(stderr, "the daemon did not find the target: %s%s\n", daemon.out().c_str(), daemon.err().c_str());
        return 1;
    }
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.connect(socketPath, error) || !client.list(nodes, error) || nodes.size() != 1) {
        std::fprintf(stderr, "bridge: %s\n", error.c_str());
        return 1;
    }

    // 24-bit stereo at 96 kHz, or DSD64 stereo in 32-bit words.
    const uint32_t rate = o.dsd ? 2822400 / 32 : 96000;
    const uint32_t frameBytes = o.dsd ? 8 : 6;
    const uint8_t silence = o.dsd ? 0x69 : 0x00;
    const double bytesPerSecond = static_cast<double>(rate) * frameBytes;
    const std::vector<uint8_t> audio =
        testsupport::signalWithout(static_cast<size_t>(o.seconds * rate) * frameBytes, 777, {silence});
    std::string file;
    std::vector<std::string> args = {"--socket", socketPath, "play", std::to_string(nodes.front().node)};
    if (o.dsd) {
        file = daemon.writeFile("audio.raw", "");
        testsupport::writeBytes(file, audio);
        args.push_back(file);
        args.insert(args.end(), {"--format", "dsd-lsb-le", "--rate", "2822400", "--channels", "2"});
    } else {
        file = daemon.writeFile("audio.wav", "");
        testsupport::writeBytes(file, testsupport::wavFile(audio, rate, 2, 24));
        args.push_back(file);
    }
    std::string playerProgram = VIZIRORA_PLAY_BINARY;
#ifdef VIZIRORA_PCM_MODULE
    if (o.alsa) {
        // aplay inherits the lab's configuration: the shipped definitions on
        // the lab's bridge socket, this build's plugin.
        const std::string config =
            labAlsaConfig(VIZIRORA_ALSA_CONF, socketPath, VIZIRORA_PCM_MODULE, VIZIRORA_CTL_MODULE);
        setenv("ALSA_CONFIG_PATH", daemon.writeFile("asound.conf", config).c_str(), 1);
        playerProgram = "/usr/bin/aplay";
        args = {"-q", "-D", "vizirora:" + std::to_string(nodes.front().node), file};
    }
#endif

    lab::DaemonProcess hog(net, 0);
    if (o.load) {
        const std::string limit = std::to_string(static_cast<long>(o.seconds) + 120) + "s";
        if (!hog.start("/usr/bin/stress-ng", {"--cpu", std::to_string(o.workers), "--timeout", limit, "--quiet"})) {
            std::fprintf(stderr, "stress-ng did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    lab::DaemonProcess player(net, 0);
    const auto began = std::chrono::steady_clock::now();
    if (!player.start(playerProgram, args)) {
        std::fprintf(stderr, "%s did not start\n", playerProgram.c_str());
        return 1;
    }
    const int played = player.wait(std::chrono::milliseconds(static_cast<long>(o.seconds * 1000) + 120000));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool loaded = !o.load || hog.running();
    if (o.load) hog.kill();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    daemon.signal(SIGINT);
    daemon.wait(std::chrono::seconds(20));
    target.stop();

    const std::string log = daemon.out();
    if (!o.log.empty()) {
        testsupport::writeBytes(o.log, std::vector<uint8_t>(log.begin(), log.end()));
        const auto keep = [&](const std::string& suffix, const std::string& text) {
            testsupport::writeBytes(o.log + suffix, std::vector<uint8_t>(text.begin(), text.end()));
        };
        keep(".streams", testsupport::readText(capture + ".streams"));
        keep(".target", target.errors());
        keep(".player", player.out() + player.err());
    }
    const std::vector<uint8_t> captured = testsupport::readBytes(capture);
    const CaptureFigures f = examine(captured, audio, silence);
    // A capture that lost audio is kept whole, to find where the bytes went.
    if (!o.log.empty() && !f.exact) testsupport::writeBytes(o.log + ".capture", captured);
    const double minutes = o.seconds / 60.0;
    const size_t dry = countLines(log, "stream ran dry");
    const size_t shortLines = countLines(log, "SyncBuffer not enough mute data");
    const size_t caughtUp = countLines(log, "Buffer underrun");
    const size_t late = countLines(log, "over time ");
    const double silenceMs = static_cast<double>(f.inserted) / bytesPerSecond * 1000.0;

    std::printf("daemon %s\n", o.host.c_str());
    const std::string load = "stress-ng --cpu " + std::to_string(o.workers) + " at normal priority";
    std::printf("%s, %.0f s of audio, %s with its default ring, %s; play took %.1f s, exit %d\n",
                o.dsd ? "DSD64 2ch" : "PCM 96 kHz 24-bit 2ch", o.seconds, o.alsa ? "aplay through the ALSA plugin" : "vizirora-play",
                o.load ? load.c_str() : "no load", wall, played);
    if (!loaded) std::printf("WARNING: the hog ended before the play: the machine was not loaded throughout\n");
    std::printf("%-36s %10s %12s\n", "", "total", "per minute");
    std::printf("%-36s %10zu %12.1f\n", "underruns (stream ran dry)", dry, static_cast<double>(dry) / minutes);
    std::printf("%-36s %10zu %12.1f\n", "'SyncBuffer not enough' lines", shortLines,
                static_cast<double>(shortLines) / minutes);
    std::printf("%-36s %10zu %12.1f\n", "'Buffer underrun' lines", caughtUp, static_cast<double>(caughtUp) / minutes);
    std::printf("%-36s %10.1f %12.1f\n", "silence inside the audio [ms]", silenceMs, silenceMs / minutes);
    std::printf("%-36s %10zu %12.1f\n", "late cycles (over time)", late, static_cast<double>(late) / minutes);
    std::printf("audio received %zu of %zu bytes, %s\n", f.soundBytes, audio.size(),
                f.exact ? "bit-exact" : "NOT bit-exact");
    return played == 0 ? 0 : 1;
}
