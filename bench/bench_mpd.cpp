// MPD playing a playlist of changing formats through the ALSA plugin into
// the real daemon and a software target, measured from outside.
//
// Inside a private lab: node 0 runs vizirora-host on its user-space bridge
// and MPD with its output on the node (no resampling, no mixer), node 1 a
// vizirora-target process. The playlist alternates 16-bit/44.1 kHz,
// 24-bit/96 kHz, 16-bit/48 kHz and 24-bit/192 kHz FLAC files of noise, so
// MPD reopens its output at every track.
//
// Figures, per run:
//   wall    - from `mpc play` to `mpc status` reporting the end, against the
//             playlist's audio duration (over = wall - audio; polled every
//             100 ms, so good to about 0.1 s);
//   mpd CPU - utime + stime of the MPD process (all its threads, decoding
//             included) from play to the end, in seconds and in per cent of
//             the audio's duration;
//   mpc     - the slowest answer of `mpc status` meanwhile.
//
//   bench_mpd [--runs N] [--seconds S] [--buffer-us US] [--decoder-kib K]
//
// --seconds is each track's length (default 2.5), --buffer-us MPD's
// buffer_time (default: MPD's own), --decoder-kib its audio_buffer_size
// (default 256; 0 for MPD's 4 MiB, in which MPD 0.23 decodes a short next
// track whole before the song border and then opens its output in the
// format of the track after it, with any output: the runs then measure
// MPD's mistake). Needs root (network namespaces) and mpd, mpc and flac in
// /usr/bin.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessStats.h"
#include "tests/alsa/LabAlsaConfig.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct Track {
    unsigned rate;
    unsigned bits;
};

constexpr Track PLAYLIST[] = {{44100, 16}, {96000, 24}, {48000, 16}, {192000, 24}};

struct Options {
    int runs = 3;
    double seconds = 2.5;
    unsigned bufferUs = 0;
    unsigned decoderKiB = 256;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--runs") {
            o.runs = std::atoi(v);
        } else if (a == "--seconds") {
            o.seconds = std::atof(v);
        } else if (a == "--buffer-us") {
            o.bufferUs = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--decoder-kib") {
            o.decoderKiB = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else {
            return false;
        }
    }
    return o.runs > 0 && o.seconds > 0;
}

// Noise without zero bytes, as the tests use it.
std::vector<uint8_t> noise(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> out(bytes);
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((x >> 24) | 1);
    }
    return out;
}

struct Result {
    double audio = 0, wall = -1, mpdCpu = 0, slowestMpc = 0;
};

class MpdRun {
public:
    MpdRun(const Options& o) : options(o) {}

    bool run(Result& r)
    {
        if (!net.ok()) return fail("lab: " + net.error());
        if (!target.start()) return fail("target: " + target.errors());
        const std::string socketPath = daemon.dir() + "/bridge.sock";
        const std::string copy = daemon.copyProgram(VIZIRORA_HOST_BINARY);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        if (!daemon.start(copy, {}) || daemon.waitOut("add node:", 20s) == std::string::npos) {
            return fail("daemon: " + daemon.out() + daemon.err());
        }
        const std::string dir = daemon.dir();
        const std::string config =
            labAlsaConfig(VIZIRORA_ALSA_CONF, socketPath, VIZIRORA_PCM_MODULE, VIZIRORA_CTL_MODULE);
        setenv("ALSA_CONFIG_PATH", daemon.writeFile("asound.conf", config).c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        ::mkdir((dir + "/music").c_str(), 0700);
        ::mkdir((dir + "/playlists").c_str(), 0700);
        for (size_t i = 0; i < std::size(PLAYLIST); ++i) {
            const Track& t = PLAYLIST[i];
            const size_t bytes = static_cast<size_t>(t.rate * options.seconds) * 2 * (t.bits / 8);
            const std::string raw = dir + "/track.raw";
            const std::vector<uint8_t> samples = noise(bytes, static_cast<uint32_t>(i));
            std::ofstream(raw, std::ios::binary)
                .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
            if (exec("/usr/bin/flac", {"--silent", "--force", "--force-raw-format", "--endian=little",
                                       "--sign=signed", "--channels=2", "--bps=" + std::to_string(t.bits),
                                       "--sample-rate=" + std::to_string(t.rate), "-o",
                                       dir + "/music/" + std::to_string(i + 1) + ".flac", raw}) != 0) {
                return fail("flac failed");
            }
            ::unlink(raw.c_str());
            r.audio += static_cast<double>(static_cast<size_t>(t.rate * options.seconds)) / t.rate;
        }
        const std::string bufferTime =
            options.bufferUs == 0 ? "" : " buffer_time \"" + std::to_string(options.bufferUs) + "\"\n";
        const std::string decoderBuffer =
            options.decoderKiB == 0 ? "" : "audio_buffer_size \"" + std::to_string(options.decoderKiB) + "\"\n";
        daemon.writeFile("mpd.conf", "music_directory \"" + dir + "/music\"\nplaylist_directory \"" + dir +
                                         "/playlists\"\ndb_file \"" + dir + "/mpd.db\"\nstate_file \"" + dir +
                                         "/mpd.state\"\npid_file \"" + dir + "/mpd.pid\"\nlog_file \"" + dir +
                                         "/mpd.log\"\nbind_to_address \"127.0.0.1\"\nport \"6600\"\n"
                                         "auto_update \"no\"\nzeroconf_enabled \"no\"\n" +
                                         decoderBuffer +
                                         "audio_output {\n type \"alsa\"\n name \"node\"\n"
                                         " device \"vizirora:\\\"Den:Line Out\\\"\"\n mixer_type \"none\"\n" +
                                         bufferTime + " auto_resample \"no\"\n auto_format \"no\"\n"
                                         " auto_channels \"no\"\n}\n");
        if (!mpd.start("/usr/bin/mpd", {"--no-daemon", dir + "/mpd.conf"})) return fail("mpd did not start");
        std::string out;
        bool answers = false;
        for (int i = 0; i < 100 && !answers; ++i) {
            answers = mpc({"status"}, out) == 0;
            if (!answers) std::this_thread::sleep_for(100ms);
        }
        if (!answers || mpc({"--wait", "update"}, out) != 0) return fail("mpd does not answer: " + out);
        for (size_t i = 0; i < std::size(PLAYLIST); ++i) {
            if (mpc({"add", std::to_string(i + 1) + ".flac"}, out) != 0) return fail("mpc add: " + out);
        }

        const uint64_t cpuBefore = bench::processCpuNs(mpd.pid());
        const auto start = Clock::now();
        if (mpc({"play"}, out) != 0) return fail("mpc play: " + out);
        bool seenPlaying = false;
        while (Clock::now() - start < 120s) {
            const auto before = Clock::now();
            if (mpc({"status"}, out) != 0) return fail("mpc status: " + out);
            r.slowestMpc = std::max(r.slowestMpc, std::chrono::duration<double>(Clock::now() - before).count());
            const bool playing =
                out.find("[playing]") != std::string::npos || out.find("[paused]") != std::string::npos;
            seenPlaying = seenPlaying || playing;
            if (seenPlaying && !playing) {
                r.wall = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        r.mpdCpu = static_cast<double>(bench::processCpuNs(mpd.pid()) - cpuBefore) / 1e9;
        mpd.signal(SIGTERM);
        mpd.wait(5s);
        unsetenv("ALSA_CONFIG_PATH");
        if (r.wall < 0) return fail("the playlist did not end within two minutes");
        return true;
    }

    const std::string& error() const { return problem; }

private:
    bool fail(const std::string& text)
    {
        problem = text;
        mpd.signal(SIGTERM);
        mpd.wait(5s);
        return false;
    }

    int exec(const std::string& program, const std::vector<std::string>& args)
    {
        lab::DaemonProcess process(net, 0);
        return process.run(program, args, 60s);
    }

    int mpc(const std::vector<std::string>& args, std::string& out)
    {
        std::vector<std::string> all = {"-h", "127.0.0.1", "-p", "6600"};
        all.insert(all.end(), args.begin(), args.end());
        lab::DaemonProcess process(net, 0);
        const int status = process.run("/usr/bin/mpc", all, 20s);
        out = process.out() + process.err();
        return status;
    }

    Options options;
    lab::Lab net{lab::Options{2}};
    lab::DaemonProcess daemon{net, 0};
    lab::TargetProcess target{net, 1,
                              "[target]\nName=Den\nOutputText=Shelf\n[output1]\nPort=19701\nName=Line Out\n"
                              "FormatDSDlsb=0\nTargetLevel=400\n"};
    lab::DaemonProcess mpd{net, 0};
    std::string problem;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_mpd [--runs N] [--seconds S] [--buffer-us US] [--decoder-kib K]\n");
        return 2;
    }
    std::printf("%-4s %8s %8s %8s %10s %8s %10s\n", "run", "audio_s", "wall_s", "over_s", "mpd_cpu_s", "cpu_%",
                "mpc_max_s");
    int failed = 0;
    for (int i = 0; i < options.runs; ++i) {
        MpdRun run(options);
        Result r;
        if (!run.run(r)) {
            std::fprintf(stderr, "run %d: %s\n", i + 1, run.error().c_str());
            ++failed;
            continue;
        }
        std::printf("%-4d %8.2f %8.2f %8.2f %10.3f %8.1f %10.3f\n", i + 1, r.audio, r.wall, r.wall - r.audio,
                    r.mpdCpu, 100.0 * r.mpdCpu / r.audio, r.slowestMpc);
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}

