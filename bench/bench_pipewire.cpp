// CPU per second of audio of vizirora-pipewire for one 48 kHz / 24-bit
// stereo stream played with pw-cat into its sink, next to the daemon's and
// PipeWire's own over the same seconds. Everything runs in a private lab:
// PipeWire, the daemon and vizirora-pipewire in one node, a software target
// in the other.
//
//   bench_pipewire [--seconds S]
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLab.h"
#include "bench/ProcessStats.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/pipewire/PipeWireLab.h"

namespace {

using bench::processCpuNs;

// Node name that vizirora-pipewire is expected to create for the target's Line Out output; it is
// polled for below, and its input ports are found by the "name:" prefix.
constexpr const char* SINK = "vizirora.bench-target.line-out";

// Lines of `pw-link -o` or `-i` that start with prefix.
std::vector<std::string> ports(const lab::Lab& net, const char* which, const std::string& prefix)
{
    // Each helper runs its tool as a fresh process in node 0, the node where PipeWire is started,
    // and waits up to 20 s for it.
    lab::DaemonProcess tool(net, 0);
    std::vector<std::string> found;
    // A nonzero exit yields an empty list, which the callers treat as "ports not there yet" and
    // retry.
    if (tool.run(VIZIRORA_PW_LINK, {which}, std::chrono::seconds(20)) != 0) return found;
    std::istringstream in(tool.out());
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 only checks the start of the line, so this is a starts-with test.
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

std::string pwCli(const lab::Lab& net, const std::vector<std::string>& args)
{
    lab::DaemonProcess tool(net, 0);
    tool.run(VIZIRORA_PW_CLI, args, std::chrono::seconds(20));
    return tool.out();
}

int nodeId(const lab::Lab& net, const std::string& name)
{
    // Callers treat a negative id as the node not existing yet and keep polling.
    return lab::pipeWireNodeId(pwCli(net, {"ls", "Node"}), name);
}

// 24-bit stereo 48 kHz WAV: a second of silence, then a full-scale-ish
// noise for the rest.
void writeWav(const std::string& path, unsigned seconds)
{
    // One extra second is added for the leading silence; with seconds=20 this gives 1,008,000
    // frames, and at 6 bytes per frame (2 channels × 3 bytes) 6,048,000 data bytes.
    const uint32_t frames = 48000 * (seconds + 1);
    const uint32_t bytes = frames * 6;
    // The canonical 44-byte header comes first; zero-filling the whole buffer is what leaves the
    // first second silent.
    std::vector<uint8_t> out(44 + size_t(bytes), 0);
    // Writes the low n bytes of v in little-endian order, as WAV header fields require.
    const auto le = [&out](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (auto [at, tag] : {std::pair<size_t, const char*>{0, "RIFF"}, {8, "WAVE"}, {12, "fmt "}, {36, "data"}}) {
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = static_cast<uint8_t>(tag[i]);
    }
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    le(4, 36 + bytes, 4);
    // The fmt chunk is 16 bytes: PCM (1), 2 channels, 48000 Hz, 288,000 bytes/s, 6-byte frames, 24
    // bits per sample.
    le(16, 16, 4);
    le(20, 1, 2);
    le(22, 2, 2);
    le(24, 48000, 4);
    le(28, 48000 * 6, 4);
    le(32, 6, 2);
    le(34, 24, 2);
    le(40, bytes, 4);
    uint32_t x = 7;
    // Noise starts after the first 288,000 data bytes. A linear congruential step with fixed seed
    // 7 makes every run produce the same file, and each byte takes bits 23–30 of the state.
    for (size_t at = 44 + 48000 * 6; at < out.size(); ++at) {
        x = x * 1103515245u + 12345u;
        out[at] = static_cast<uint8_t>(x >> 23);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned seconds = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only a positive --seconds value is accepted; any other argument, or a missing or
        // non-positive value, prints usage and exits with 2.
        if (arg == "--seconds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            seconds = static_cast<unsigned>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_pipewire [--seconds S]\n");
            return 2;
        }
    }
    const std::unique_ptr<lab::Lab> labNet = bench::openLab("bench_pipewire", "network namespaces", lab::Options{2});
    // A failed lab exits with 2 when not running as root and with 1 otherwise.
    if (!labNet) return geteuid() != 0 ? 2 : 1;
    lab::Lab& net = *labNet;
    lab::DaemonProcess pipewire(net, 0);
    std::string error;
    if (!lab::startPipeWire(pipewire, VIZIRORA_PIPEWIRE, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    lab::TargetProcess target(net, 1, "[target]\nName=Bench Target\n[output1]\nPort=19701\nName=Line Out\n");
    if (!target.start()) {
        std::fprintf(stderr, "target: %s\n", target.errors().c_str());
        return 1;
    }
    lab::DaemonProcess daemon(net, 0);
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    // The daemon's bridge socket lives in its own directory, and vizirora-pipewire is pointed at
    // the same path.
    const std::string settings = daemon.writeFile("bench.inf", "Bridge=user\nBridgeSocket=" + socketPath +
                                                                   "\nBridgeGroup=root\n");
    if (!daemon.start(VIZIRORA_HOST_BINARY, {settings})) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    lab::DaemonProcess sinks(net, 0);
    if (!sinks.start(VIZIRORA_SINKS_BINARY, {"--socket", socketPath})) {
        std::fprintf(stderr, "vizirora-pipewire did not start\n");
        return 1;
    }
    int sinkId = -1;
    // Polls for up to 300 × 100 ms, about 30 s, for the sink node to appear.
    for (int i = 0; i < 300 && sinkId < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sinkId = nodeId(net, SINK);
    }
    pwCli(net, lab::dspPortArgs(sinkId, "Input"));
    std::vector<std::string> ins;
    for (int i = 0; i < 100 && ins.size() < 2; ++i) {
        ins = ports(net, "-i", std::string(SINK) + ":");
        if (ins.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly two input ports, one per stereo channel, are needed to pair with the player's two
    // outputs.
    if (ins.size() != 2) {
        std::fprintf(stderr, "no sink %s: %s\n", SINK, sinks.err().c_str());
        return 1;
    }

    const std::string wav = pipewire.dir() + "/bench.wav";
    writeWav(wav, seconds);
    lab::DaemonProcess player(net, 0);
    if (!player.start(VIZIRORA_PW_CAT, {"--playback", "-P", "{ node.name = bench-player }", wav})) return 1;
    int playerId = -1;
    // Polls up to 100 × 50 ms, about 5 s, for pw-cat's node.
    for (int i = 0; i < 100 && (playerId = nodeId(net, "bench-player")) < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pwCli(net, lab::dspPortArgs(playerId, "Output"));
    std::vector<std::string> outs;
    for (int i = 0; i < 100 && outs.size() < 2; ++i) {
        outs = ports(net, "-o", "bench-player:");
        if (outs.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (outs.size() != 2) {
        std::fprintf(stderr, "pw-cat shows no ports: %s\n", player.err().c_str());
        return 1;
    }
    // Ports are paired by list position, so outs[i] feeds ins[i].
    for (size_t i = 0; i < 2; ++i) {
        lab::DaemonProcess link(net, 0);
        link.run(VIZIRORA_PW_LINK, {outs[i], ins[i]});
    }
    // Measured over the audio after the silent second, while it streams.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The 1.5 s wait puts the start past the silent second; sampling then lasts seconds−1, so with
    // the default 20 it covers roughly 1.5–20.5 s of the 21 s file.
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t sinks0 = processCpuNs(sinks.pid()), daemon0 = processCpuNs(daemon.pid()),
                   pw0 = processCpuNs(pipewire.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
    const uint64_t sinks1 = processCpuNs(sinks.pid()), daemon1 = processCpuNs(daemon.pid()),
                   pw1 = processCpuNs(pipewire.pid());
    // Elapsed time is measured rather than assumed, so the rates below use the real interval.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The player is given time to finish the file before results are printed.
    player.wait(std::chrono::seconds(30));

    std::printf("one stream, 48 kHz 24-bit stereo through the sink, %.1f s measured\n", wall);
    std::printf("%-20s %12s\n", "process", "cpu ms/s");
    // Nanoseconds / 1e6 gives ms, and dividing by wall seconds gives CPU ms per second; for
    // example 190,000,000 ns over 19.0 s prints 10.00.
    std::printf("%-20s %12.2f\n", "vizirora-pipewire", double(sinks1 - sinks0) / 1e6 / wall);
    std::printf("%-20s %12.2f\n", "vizirora-host", double(daemon1 - daemon0) / 1e6 / wall);
    std::printf("%-20s %12.2f\n", "pipewire", double(pw1 - pw0) / 1e6 / wall);
    // The sink process is stopped before the daemon it connects to.
    sinks.signal(SIGTERM);
    sinks.wait(std::chrono::seconds(10));
    daemon.signal(SIGINT);
    daemon.wait(std::chrono::seconds(20));
    return 0;
}
