// The plugins as a user reaches them: aplay and amixer with the lab's ALSA
// configuration, against a node that a FakeDaemon serves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/alsa/AlsaLab.h"
#include "tests/support/WavFile.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Fills bytes deterministically from a linear congruential state started at 0x9E3779B9 × seed,
// taking the top 8 bits of each step. Different seeds give different data, so bytes left from an
// earlier run cannot pass for the current one. Zero bytes may occur; that is harmless because
// expectSamplesThenSilence compares by position rather than searching for the first non-zero byte.
std::vector<uint8_t> pattern(size_t bytes, unsigned seed)
{
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u * seed;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Each test attaches a node on the AlsaLab's fake daemon, then runs aplay or amixer as a separate
// process with start and finish (or execute for both). It checks what the daemon received or what
// its shared header shows. Every file the fixture creates is recorded in files, and TearDown
// removes it.
class AplayTest : public ::testing::Test {
protected:
    // pid stays -1 when spawning failed; errorPath is the file that takes both stdout and stderr.
    struct Run {
        pid_t pid = -1;
        std::string errorPath;
    };

    // ASSERT_TRUE inside this void helper only returns from attach; the calling test keeps running
    // after the failure is recorded.
    void attach(const FakePublish& publish = FakePublish(), int tickUs = 300)
    {
        ASSERT_TRUE(lab.attach(publish)) << lab.bridge.driver.lastError();
        FakeFollow follow;
        follow.tickUs = tickUs;
        lab.daemon->follow(follow);
    }

    // Writing the same name twice overwrites the file and records the path twice; the second
    // unlink in TearDown then simply fails.
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = lab.bridge.directory + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        files.push_back(path);
        return path;
    }

    // The program with the lab's ALSA configuration; stdout and stderr go to
    // a file of the lab.
    Run start(const std::vector<std::string>& args)
    {
        Run run;
        // files grows with every writeFile and start, so its size gives each run a distinct output
        // file name.
        run.errorPath = lab.bridge.directory + "/out" + std::to_string(files.size()) + ".txt";
        files.push_back(run.errorPath);
        std::vector<std::string> env;
        // Copies the inherited environment minus the three variables set below, so the child never
        // sees two values for one name. The lengths 17, 11 and 13 are those of the prefixes, '='
        // included. An inherited LD_PRELOAD or ASAN_OPTIONS is dropped even when no sanitizer
        // preload is added back.
        for (char** e = environ; *e != nullptr; ++e) {
            const bool replaced = std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) == 0 ||
                                  std::strncmp(*e, "LD_PRELOAD=", 11) == 0 || std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0;
            if (!replaced) env.emplace_back(*e);
        }
        env.push_back("ALSA_CONFIG_PATH=" + lab.configPath);
        // A sanitised build's plugins need their runtime in the program.
        if (std::strlen(VIZIRORA_SANITIZER_PRELOAD) != 0) {
            // What aplay itself leaks at its exit is none of ours.
            env.push_back(std::string("LD_PRELOAD=") + VIZIRORA_SANITIZER_PRELOAD);
            env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
        }
        // argv and envp point into args and env, which must outlive posix_spawnp; both arrays end
        // with nullptr as exec requires.
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child applies these actions in order: fd 1 opens the output file, fd 2 becomes a
        // copy of it, and stdin reads /dev/null so the program cannot wait on a terminal.
        posix_spawn_file_actions_addopen(&actions, 1, run.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawnp looks up argv[0] ("aplay", "amixer") in PATH. On failure pid is set to -1,
        // which execute turns into -2.
        if (posix_spawnp(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) run.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }

    // Exit status, -1 when it did not end within a minute (then killed).
    static int finish(const Run& run)
    {
        // Polls without blocking: 6000 × 10 ms is the one-minute limit. A process ended by a
        // signal reports 128, not its signal number.
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            if (waitpid(run.pid, &status, WNOHANG) == run.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(10ms);
        }
        // Kills and then reaps the process so that no zombie is left behind.
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
        return -1;
    }

    // Returns start's -2, finish's status, or -1 on timeout; output is read only after the process
    // has ended.
    int execute(const std::vector<std::string>& args, std::string& output)
    {
        const Run run = start(args);
        if (run.pid < 0) return -2;
        const int status = finish(run);
        std::ifstream in(run.errorPath);
        output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return status;
    }

    void TearDown() override
    {
        for (const std::string& f : files) unlink(f.c_str());
    }

    AlsaLab lab;
    std::vector<std::string> files;
};

// aplay pads its last period with silence; everything else must be the
// file's samples, in order, once.
void expectSamplesThenSilence(const std::vector<uint8_t>& got, const std::vector<uint8_t>& samples)
{
    // The ASSERTs here return only from this helper. More than 64 KiB of trailing padding counts
    // as a failure.
    ASSERT_GE(got.size(), samples.size());
    size_t diff = 0;
    EXPECT_TRUE(contentsEqual(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(samples.size())),
                              samples, diff))
        << "first difference at byte " << diff;
    for (size_t i = samples.size(); i < got.size(); ++i) {
        ASSERT_EQ(got[i], 0) << "byte " << i << " after the samples";
    }
    EXPECT_LT(got.size() - samples.size(), 65536u);
}

TEST_F(AplayTest, PlaysWavFilesBitExact)
{
    // formatSel and rateSel are the selection bits the daemon's header must hold after each file
    // has played.
    const struct {
        const char* what;
        uint16_t tag, bits, channels;
        uint32_t rate;
        uint64_t formatSel, rateSel;
    } cases[] = {
        {"16-bit 44.1 kHz stereo", 1, 16, 2, 44100, 1u << 1, 1u << 1},
        {"24-bit 96 kHz stereo", 1, 24, 2, 96000, 1u << 3, 1u << 4},
        {"float 48 kHz stereo", 3, 32, 2, 48000, 1u << 11, 1u << 2},
    };
    FakePublish publish;
    // Adds the rate bit that the 96 kHz case expects in rateSel to the rates the node publishes.
    publish.rateMask |= 1u << 4;
    attach(publish);
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // received() accumulates across cases, so only bytes that arrive after this point belong
        // to the current file.
        const size_t before = lab.daemon->received().size();
        // bytes per sample × channels × 20000 frames; for example 2 × 2 × 20000 = 80000 bytes for
        // 16-bit stereo and 3 × 2 × 20000 = 120000 for 24-bit.
        const std::vector<uint8_t> samples = pattern(size_t(c.bits / 8) * c.channels * 20000 + 0, seed++);
        const std::string path = writeFile("play.wav", testsupport::wavFile(samples, c.rate, c.channels, c.bits, c.tag));
        std::string output;
        ASSERT_EQ(execute({"aplay", "-q", "-D", lab.device(), path}, output), 0) << output;
        EXPECT_EQ(bridgeLoad(lab.daemon->header()->formatSel), c.formatSel);
        EXPECT_EQ(bridgeLoad(lab.daemon->header()->rateSel), c.rateSel);
        const std::vector<uint8_t> all = lab.daemon->received();
        expectSamplesThenSilence(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                                 samples);
        // aplay closed the PCM: the stream is over.
        EXPECT_EQ(bridgeLoad(lab.daemon->header()->driverFlags), 0u);
    }
}

TEST_F(AplayTest, AnUnpublishedFormatIsRefusedWithTheFormatsThereAre)
{
    FakePublish publish;
    publish.formatMask = 1u << 1;  // 16-bit only
    attach(publish);
    // 1000 frames of 32-bit stereo, 8 bytes each. The node publishes only 16-bit, so aplay must
    // fail, name S16_LE as available, and send nothing.
    const std::string path = writeFile("s32.wav", testsupport::wavFile(pattern(8 * 1000, 9), 44100, 2, 32));
    std::string output;
    EXPECT_NE(execute({"aplay", "-q", "-D", lab.device(), path}, output), 0);
    EXPECT_NE(output.find("Sample format non available"), std::string::npos) << output;
    EXPECT_NE(output.find("S16_LE"), std::string::npos) << output;
    EXPECT_TRUE(lab.daemon->received().empty());
}

TEST_F(AplayTest, AStreamTheDaemonCannotStartIsRefusedWithTheDaemonsReason)
{
    const struct {
        uint32_t reason;
        bool dropped;  // as the daemon drops a node whose start failed; else it keeps trying
        const char* text;
    } cases[] = {
        {BRIDGE_FAIL_PRIORITY, true,
         "vizirora: node 1: the daemon could not start the stream: real-time priority was refused (the daemon needs "
         "CAP_SYS_NICE or LimitRTPRIO)"},
        {BRIDGE_FAIL_BUSY, false, "vizirora: node 1: the target is busy with another host"},
        {BRIDGE_FAIL_NONE, true, "vizirora: node 1 went away"},
    };
    // 4410 frames of 16-bit stereo, a tenth of a second at 44100 Hz.
    const std::string path = writeFile("short.wav", testsupport::wavFile(pattern(4 * 4410, 13), 44100, 2, 16));
    ASSERT_TRUE(lab.bridge.start()) << lab.bridge.driver.lastError();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets a fresh FakeDaemon, which must again be node 1 because every expected
        // text names node 1. The reset at the end of the loop clears it before the next case.
        lab.daemon = std::make_unique<FakeDaemon>(lab.bridge.driver);
        ASSERT_TRUE(lab.daemon->attach(65536, FakePublish()));
        ASSERT_EQ(lab.daemon->node(), 1);
        const std::string device = lab.device();
        FakeFollow failing;
        failing.connectFails = true;
        failing.failReason = c.reason;
        failing.dropOnFailure = c.dropped;
        lab.daemon->follow(failing);
        std::string output;
        EXPECT_NE(execute({"aplay", "-q", "-D", device, path}, output), 0);
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
        lab.daemon.reset();
    }
}

TEST_F(AplayTest, AKilledPlayerLeavesTheNodeToTheNext)
{
    attach(FakePublish(), 5000);
    // Long enough to be killed in the middle.
    const std::string longPath = writeFile("long.wav", testsupport::wavFile(pattern(4 * 44100 * 20, 11), 44100, 2, 16));
    // Started without waiting, so the test can watch the daemon's buffer while this player runs.
    const Run first = start({"aplay", "-q", "-D", lab.device(), longPath});
    ASSERT_GT(first.pid, 0);
    // Waits up to 10 s (1000 × 10 ms) for at least 20000 bytes before killing the player.
    for (int i = 0; i < 1000 && lab.daemon->received().size() < 20000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(lab.daemon->received().size(), 20000u) << "the first player never played";
    // SIGKILL gives aplay no chance to close the PCM, so clearing driverFlags is left to the
    // bridge.
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);

    // The bridge ends the stream of a player that is gone.
    for (int i = 0; i < 500 && bridgeLoad(lab.daemon->header()->driverFlags) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(bridgeLoad(lab.daemon->header()->driverFlags), 0u);
    // This wait for HOST_STATUS_OPEN asserts nothing itself; a node not yet free shows up as the
    // next aplay failing.
    for (int i = 0; i < 500 && bridgeLoad(lab.daemon->header()->hostStatus) != HOST_STATUS_OPEN; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Bytes from the killed player are excluded; only the next file's samples must follow.
    const size_t before = lab.daemon->received().size();

    const std::vector<uint8_t> samples = pattern(4 * 10000, 12);
    const std::string path = writeFile("next.wav", testsupport::wavFile(samples, 44100, 2, 16));
    std::string output;
    ASSERT_EQ(execute({"aplay", "-q", "-D", lab.device(), path}, output), 0) << output;
    const std::vector<uint8_t> all = lab.daemon->received();
    expectSamplesThenSilence(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                             samples);
}

TEST_F(AplayTest, AmixerSetsTheNodesVolume)
{
    FakePublish publish;
    publish.volume = 5001;
    attach(publish);
    std::string output;
    ASSERT_EQ(execute({"amixer", "-D", lab.device(), "sget", "Master"}, output), 0) << output;
    EXPECT_NE(output.find("5001"), std::string::npos) << output;
    // -30.00dB follows from the scale in the case list: (5001 - 10001) × 0.6 = -3000 hundredths.
    EXPECT_NE(output.find("-30.00dB"), std::string::npos) << output;

    const struct {
        const char* value;
        uint32_t volume;
    } cases[] = {
        {"10001", 10001},
        {"1", 1},
        {"-20dB", 6668},  // -2000 hundredths: (u - 10001) * 0.6 = -2000
        {"100%", 10001},
    };
    for (const auto& c : cases) {
        // "--" ends amixer's options, so a value like "-20dB" is not read as one.
        ASSERT_EQ(execute({"amixer", "-D", lab.device(), "--", "sset", "Master", c.value}, output), 0) << output;
        EXPECT_EQ(bridgeLoad(lab.daemon->header()->volume), c.volume) << c.value;
    }
    // A watcher: the mixer works while a player holds the node.
    BridgeClient player;
    BridgeNode node;
    std::string error;
    ASSERT_TRUE(player.connect(lab.bridge.socketPath, error)) << error;
    ASSERT_TRUE(node.open(player, lab.daemon->node(), true, error)) << error;
    ASSERT_EQ(execute({"amixer", "-D", lab.device(), "sset", "Master", "5001"}, output), 0) << output;
    EXPECT_EQ(bridgeLoad(lab.daemon->header()->volume), 5001u);
}

TEST_F(AplayTest, ANodeWithoutVolumeControlHasNoElement)
{
    // With no volume published, amixer lists no Master, a set on it fails, and the header's volume
    // stays 0.
    attach();  // volume 0
    std::string output;
    ASSERT_EQ(execute({"amixer", "-D", lab.device(), "scontrols"}, output), 0) << output;
    EXPECT_EQ(output.find("Master"), std::string::npos) << output;
    EXPECT_NE(execute({"amixer", "-D", lab.device(), "sset", "Master", "5001"}, output), 0) << output;
    EXPECT_EQ(bridgeLoad(lab.daemon->header()->volume), 0u);
}

}  // namespace
