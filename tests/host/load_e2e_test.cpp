// A stream through the daemon while both cores are busy at normal priority:
// the daemon, a software target and the player in a private lab, a CPU hog
// (stress-ng, started and ended by this test, by its PID) beside them. The
// player keeps its default ring (a few periods of about 20 ms) and runs at
// normal priority like any application; the target, which stands for a
// device of its own on the network, is kept out of the contest for the CPU.
//
// What must hold: every sample arrives bit for bit, with no silence inside
// the audio, and the daemon reports no underrun.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/BridgeDaemon.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/RealTime.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
// Under the thread checker the player, at normal priority beside the busy
// workers, runs many times slower than any real player: whether it writes
// in time is then not the daemon's doing. The threads' scheduling and an
// orderly end are still checked; the sound, in the other builds.
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

using Bytes = std::vector<uint8_t>;

const char* const HOG = "/usr/bin/stress-ng";
// Busy workers at normal priority: three per core, the load average of
// about 6 under which the stream was seen to drop out.
const char* const HOG_WORKERS = "6";

// The scheduling policy of every thread of a process, by thread name.
std::vector<std::pair<std::string, int>> policies(pid_t pid)
{
    std::vector<std::pair<std::string, int>> out;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int p = sched_getscheduler(static_cast<pid_t>(std::atoi(e->d_name)));
        std::string name = testsupport::readText(path + "/" + e->d_name + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (p >= 0) out.emplace_back(name, p);
    }
    closedir(dir);
    return out;
}

size_t countLines(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Case {
    const char* name;
    std::vector<std::string> format;  // vizirora-play's format arguments; empty: a WAV file
    uint32_t rate;
    uint32_t channels;
    uint32_t bits;  // per sample as written
    double seconds;
    uint8_t silence;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DaemonUnderLoad : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(net.ok()) << net.error(); }

    lab::Lab net{lab::Options{2}};
};

TEST_P(DaemonUnderLoad, EverySampleArrivesBitExactWithNoSilenceInserted)
{
    const Case& c = GetParam();
    ASSERT_EQ(access(HOG, X_OK), 0) << HOG << " is needed (scripts/deps.sh installs it)";

    lab::BridgeDaemon stream(net, "[target]\nName=Den\nOutputText=Shelf B\n[output1]\nPort=19701\nName=Line Out\n");
    ASSERT_TRUE(stream.start(VIZIRORA_HOST_BINARY));
    lab::DaemonProcess& daemon = stream.daemon;

    const size_t bytes = static_cast<size_t>(c.seconds * c.rate) * c.channels * (c.bits / 8);
    const Bytes audio = testsupport::signalWithout(bytes, 4242, {c.silence});
    const std::string file = stream.writePlayerInput(audio, !c.format.empty(), c.rate, c.channels, c.bits);

    // Both cores busy for longer than the play can take; ended by PID below.
    lab::DaemonProcess hog(net, 0);
    ASSERT_TRUE(hog.start(HOG, {"--cpu", HOG_WORKERS, "--timeout", "120s", "--quiet"}));
    std::this_thread::sleep_for(300ms);

    lab::DaemonProcess player(net, 0);
    std::vector<std::string> args = stream.playArgs(file);
    args.insert(args.end(), c.format.begin(), c.format.end());
    ASSERT_TRUE(player.start(VIZIRORA_PLAY_BINARY, args));
    // While it streams, the node's notify, buffer and worker threads run at
    // real-time priority, and no other thread but the console's log printer
    // waits in the idle class, which a busy machine never runs (the main
    // loop and the bridge's server among them).
    std::this_thread::sleep_for(1500ms);
    size_t idleCount = 0;
    std::string seen;
    for (const auto& [name, policy] : policies(daemon.pid())) {
        seen += name + ":" + std::to_string(policy) + " ";
        if (name == "vz-notify" || name == "vz-buffer" || name == "vz-worker") {
            EXPECT_TRUE(policy == SCHED_RR || policy == SCHED_FIFO) << name << " " << policy;
        }
        idleCount += policy == SCHED_IDLE;
    }
    for (const char* name : {"vz-notify", "vz-buffer", "vz-worker"}) {
        EXPECT_NE(seen.find(std::string(name) + ":"), std::string::npos) << seen;
    }
    EXPECT_LE(idleCount, 1u) << seen;
    const int played = player.wait(90s);
    const bool hogRan = hog.running();
    hog.kill();
    EXPECT_EQ(played, 0) << player.err();
    EXPECT_TRUE(hogRan) << "the hog ended before the play did: the machine was not loaded throughout";

    stream.waitNodeIdle(20s);
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    stream.target.stop();

    const std::string log = daemon.out();
    EXPECT_NE(log.find("Notify Thread Priority set HIGH"), std::string::npos);
    if (!TIMING_FAITHFUL) return;
    // No run of silence, counted or not (the old line comes with every 10
    // ms of silence the worker had to play while the stream ran).
    EXPECT_EQ(countLines(log, "stream ran dry"), 0u) << log;
    EXPECT_EQ(countLines(log, "SyncBuffer not enough mute data"), 0u) << log;
    EXPECT_TRUE(testsupport::audioBetweenSilence(testsupport::readBytes(stream.capture), audio, c.silence));
}

// 24-bit stereo at 96 kHz from a WAV file; DSD64 stereo in 32-bit words,
// which fills a period of the default size four times as fast in bytes.
const Case CASES[] = {
    {"Pcm96k24", {}, 96000, 2, 24, 6.0, 0x00},
    {"Dsd64", {"--format", "dsd-lsb-le", "--rate", "2822400", "--channels", "2"}, 2822400 / 32, 2, 32, 6.0, 0x69},
};

INSTANTIATE_TEST_SUITE_P(Streams, DaemonUnderLoad, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& item) { return std::string(item.param.name); });

}  // namespace
