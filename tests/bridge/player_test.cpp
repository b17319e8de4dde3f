// Playing files into a node: the library's play loop against a daemon that
// reads the ring, and the vizirora-play program as a user runs it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "bridge/Player.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

// Declared here because posix_spawn takes the environment explicitly; play() passes the test's own
// environment on to the spawned program.
extern char** environ;

namespace {

// Each test starts a BridgeLab and connects a BridgeClient to its socket before the body runs. The
// FakeDaemon is made later by attach(), so each test can choose what the node publishes first.
class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp ends the test here, with the driver's last error as the message, if
        // the lab cannot start.
        ASSERT_TRUE(lab.start()) << lab.driver.lastError();
        ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
    }

    // Replaces any earlier FakeDaemon, so a loop can attach a fresh one for each case. The 65536
    // passed here is the ring size that the list command later prints as "ring 65536 bytes".
    void attach(const FakePublish& publish = FakePublish())
    {
        daemon = std::make_unique<FakeDaemon>(lab.driver);
        ASSERT_TRUE(daemon->attach(65536, publish));
    }

    // Deterministic bytes, so a dropped, duplicated or shifted byte breaks the comparison. The i
    // >> 8 term changes each 256-byte block, so the pattern does not simply repeat every 256
    // bytes. For example, i = 1 gives 131 and i = 256 gives 33536 ^ 1, whose low byte is 1.
    static std::vector<uint8_t> pattern(size_t bytes)
    {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
        return data;
    }

    BridgeLab lab;
    BridgeClient client;
    std::unique_ptr<FakeDaemon> daemon;
    std::string error;
};

// Each case plays a file with a 7-byte header into a daemon that follows every 300 us. It then
// checks the format and rate bits the player chose, and that the ring carried the samples followed
// by a tail of silence, each byte exactly once.
TEST_F(PlayerTest, PlaysTheAudioThenSilenceAndEveryByteArrivesOnce)
{
    const struct {
        const char* what;
        StreamFormat format;
        // Set when the file's 8-bit samples are unsigned; the expected bytes then have their top
        // bit flipped.
        bool unsigned8;
        // The byte the player is expected to write as silence after the audio for this format.
        uint8_t mute;
        uint64_t formatSel, rateSel;
    } cases[] = {
        {"8-bit WAV (unsigned in the file)", {SampleFormat::S8, 44100, 1}, true, 0x00, 1u << 0, 1u << 1},
        {"16-bit stereo", {SampleFormat::S16, 48000, 2}, false, 0x00, 1u << 1, 1u << 2},
        {"32-bit float", {SampleFormat::F32, 44100, 2}, false, 0x00, 1u << 11, 1u << 1},
        {"DSD64 MSB-first little-endian", {SampleFormat::DSD_MSB_LE, 88200, 2}, false, 0x96, 1u << 26, 1u << 3},
        {"DSD64 LSB-first big-endian", {SampleFormat::DSD_LSB_BE, 88200, 1}, false, 0x69, 1u << 25, 1u << 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePublish publish;
        // Bit 0 is the 8-bit format bit, added here so the S8 case is accepted.
        publish.formatMask |= 1;
        attach(publish);
        FakeFollow follow;
        follow.tickUs = 300;
        daemon->follow(follow);

        // The sample bytes are rounded down to whole frames, then 7 bytes are added for the header
        // that audio.offset skips. For 16-bit stereo, 40000 % 4 is 0, so the file is 40007 bytes.
        const std::vector<uint8_t> file = pattern(40000 - 40000 % c.format.frameBytes() + 7);
        MemorySource source(file.data(), file.size());
        PlayAudio audio;
        audio.source = &source;
        audio.offset = 7;  // a header before the samples
        audio.bytes = file.size() - 7;
        audio.format = c.format;
        audio.unsigned8 = c.unsigned8;
        BridgeNode node;
        ASSERT_TRUE(node.open(client, daemon->node(), true, error)) << error;
        PlayReport report;
        ASSERT_TRUE(playAudio(node, audio, PlayOptions(), nullptr, report, error)) << error;
        EXPECT_EQ(report.audioBytes, audio.bytes);
        EXPECT_FALSE(report.stopped);
        EXPECT_EQ(bridgeLoad(daemon->header()->formatSel), c.formatSel);
        EXPECT_EQ(bridgeLoad(daemon->header()->rateSel), c.rateSel);
        // The silence expected after the audio: one whole buffer plus eight periods, in bytes.
        const uint32_t tail = node.bufferBytes() + 8 * node.periodBytes();
        node.close();
        // Stops the daemon reading, so received() no longer changes while it is compared.
        daemon->stopFollowing();

        std::vector<uint8_t> expected(file.begin() + 7, file.end());
        if (c.unsigned8) {
            // Flipping the top bit turns unsigned 8-bit into signed: 0x80, the unsigned midpoint,
            // becomes 0x00.
            for (uint8_t& b : expected) b ^= 0x80;
        }
        expected.insert(expected.end(), tail, c.mute);
        const std::vector<uint8_t> read = daemon->received();
        ASSERT_EQ(read.size(), expected.size());
        EXPECT_TRUE(read == expected);
        // A daemon reading every 300 us should keep up with the writer, so no underrun is
        // expected.
        EXPECT_EQ(report.underruns, 0u);
    }
}

// 48000 frames of 4 bytes divided by 2 gives 96000 bytes, half a second. The pause starts 0.25 s
// in and lasts 0.2 s.
TEST_F(PlayerTest, PausesOnceAndResumes)
{
    attach();
    daemon->follow(FakeFollow());
    const std::vector<uint8_t> file = pattern(48000 * 4 / 2);  // half a second
    MemorySource source(file.data(), file.size());
    PlayAudio audio{&source, 0, file.size(), {SampleFormat::S16, 48000, 2}, false};
    PlayOptions options;
    options.pauseAfter = 0.25;
    options.pauseFor = 0.2;
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon->node(), true, error)) << error;
    PlayReport report;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(playAudio(node, audio, options, nullptr, report, error)) << error;
    // The pause alone must add at least its 0.2 s to the time playAudio takes.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_TRUE(report.paused);
    node.close();
    daemon->stopFollowing();

    // Running, paused (bit 3 clear, the stream still open), running again.
    const std::vector<uint32_t> flags = daemon->flagHistory();
    // std::search needs these three flag values back to back in the history: 0xE, then 0x6 with
    // bit 3 cleared, then 0xE again.
    const std::vector<uint32_t> pause = {0xE, 0x6, 0xE};
    EXPECT_NE(std::search(flags.begin(), flags.end(), pause.begin(), pause.end()), flags.end());
    const std::vector<uint8_t> read = daemon->received();
    // Silence can follow the audio, so only the leading file-sized part of what was read is
    // compared.
    ASSERT_GE(read.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), read.begin()));
}

// A slow follower (5 ms ticks) and a minute of audio keep playAudio busy. The stopper thread sets
// the flag after 100 ms. playAudio still returns true, but marks the report as stopped with fewer
// bytes than the file.
TEST_F(PlayerTest, AStopRequestEndsPlayingEarly)
{
    attach();
    FakeFollow slow;
    slow.tickUs = 5000;
    daemon->follow(slow);
    const std::vector<uint8_t> file = pattern(48000 * 4 * 60);  // a minute
    MemorySource source(file.data(), file.size());
    PlayAudio audio{&source, 0, file.size(), {SampleFormat::S16, 48000, 2}, false};
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(true);
    });
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon->node(), true, error)) << error;
    PlayReport report;
    EXPECT_TRUE(playAudio(node, audio, PlayOptions(), &stop, report, error)) << error;
    stopper.join();
    EXPECT_TRUE(report.stopped);
    EXPECT_LT(report.audioBytes, file.size());
}

// The node publishes only bit 1, so an F32 request is refused by name. driverFlags still holds
// only DRIVER_FLAG_MEMORY_OPEN, so no stream was opened.
TEST_F(PlayerTest, AFormatTheNodeDoesNotPublishOpensNoStream)
{
    FakePublish publish;
    publish.formatMask = 1u << 1;  // 16-bit only
    attach(publish);
    const std::vector<uint8_t> file = pattern(4096);
    MemorySource source(file.data(), file.size());
    PlayAudio audio{&source, 0, file.size(), {SampleFormat::F32, 48000, 2}, false};
    BridgeNode node;
    ASSERT_TRUE(node.open(client, daemon->node(), true, error)) << error;
    PlayReport report;
    EXPECT_FALSE(playAudio(node, audio, PlayOptions(), nullptr, report, error));
    EXPECT_EQ(error, "node 1 does not accept 32-bit float PCM; it accepts 16-bit integer PCM");
    EXPECT_EQ(bridgeLoad(daemon->header()->driverFlags), DRIVER_FLAG_MEMORY_OPEN);
}

// ---- the program -------------------------------------------------------

struct ProgramRun {
    // Stays -1 when spawning fails or the child does not exit normally.
    int status = -1;
    std::string out, err;
};

// Appends until read returns 0 (end of file) or -1, then closes fd, so each pipe end is read and
// closed once.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// Runs the vizirora-play binary with args and captures stdout and stderr through two pipes. If a
// pipe cannot be made, it returns a default run: status -1 and no text.
ProgramRun play(const std::vector<std::string>& args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write ends become fds 1 and 2, and the read ends are closed, so the child
    // holds no reader of its own output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    std::string binary = VIZIRORA_PLAY_BINARY;
    argv.push_back(binary.data());
    // argv needs mutable char*; copies keeps those strings alive until posix_spawn has returned.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write ends, or readAll would never see end of file after the child
    // exits.
    close(out[1]);
    close(err[1]);
    ProgramRun run;
    // Both pipes are drained by threads so that neither can fill up.
    std::thread errReader([&run, fd = err[0]] { run.err = readAll(fd); });
    run.out = readAll(out[0]);
    errReader.join();
    int status = 0;
    // Only a normal exit sets status; a child killed by a signal, or one that never spawned,
    // leaves -1.
    if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The temporary ofstream is flushed and closed at the end of the statement, so the file is
// complete before the path is returned.
std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A node published with volume 10001 is listed, set to -30 dB (5001 units), and its status is
// read. Each result is checked against the program's stdout and the node's header.
TEST_F(PlayerTest, ProgramListsShowsAndChangesVolume)
{
    FakePublish publish;
    publish.volume = 10001;
    attach(publish);
    const std::string socket = lab.socketPath;

    ProgramRun run = play({"--socket", socket, "list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("node 1: target \"Target One\" output \"Line Out\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("rates:    44100, 48000, 88200 Hz"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("channels: 1, 2 channels"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("periods:  4..32 of 6..38400 bytes, ring 65536 bytes"), std::string::npos) << run.out;

    run = play({"--socket", socket, "volume", "1", "-30dB"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "node 1 volume 5001 (-30.00 dB)\n");
    EXPECT_EQ(bridgeLoad(daemon->header()->volume), 5001u);

    // Written straight into the header as a daemon would, so the status command has a value of 15
    // to describe.
    bridgeStore(daemon->header()->hostStatus, 15u);
    run = play({"--socket", socket, "status", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("hostStatus: 0x0000000f open, target connected, playing"), std::string::npos) << run.out;
}

// For dsd-lsb-le at 2822400 bit/s, 2822400 / 32 = 88200 words/s, which selects rate bit 3. Format
// bit 24 is expected.
TEST_F(PlayerTest, ProgramPlaysRawDsdAtTheWordRate)
{
    attach();
    daemon->follow(FakeFollow());
    const std::string path = writeFile(lab.directory + "/dsd.raw", pattern(8 * 4096));
    const ProgramRun run = play({"--socket", lab.socketPath, "play", "1", path, "--format", "dsd-lsb-le", "--rate", "2822400",
                          "--channels", "2"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bridgeLoad(daemon->header()->formatSel), 1u << 24);
    EXPECT_EQ(bridgeLoad(daemon->header()->rateSel), 1u << 3);  // 88,200 words/s
    daemon->stopFollowing();
    const std::vector<uint8_t> read = daemon->received();
    const std::vector<uint8_t> file = pattern(8 * 4096);
    ASSERT_GE(read.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), read.begin()));
    unlink(path.c_str());
}

// Each case gives the exit status expected and a fragment that stderr must contain. The published
// format mask holds only bit 1, which drives the 24-bit refusal.
TEST_F(PlayerTest, ProgramSaysWhatIsWrongAndExitsWithItsStatus)
{
    FakePublish publish;
    publish.formatMask = 1u << 1;
    attach(publish);
    const std::string raw = writeFile(lab.directory + "/a.raw", pattern(4096));
    // Only 100 pattern bytes under a .wav name, used for the "not a WAV file" case.
    const std::string notWav = writeFile(lab.directory + "/b.wav", pattern(100));
    const std::string s = lab.socketPath;
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"--socket", s, "dance"}, 2, "unknown command dance"},
        {{"--socket", s, "play"}, 2, "a node number is needed"},
        {{"--socket", s, "play", "1"}, 2, "play needs a file"},
        {{"--socket", s, "play", "1", raw, "--format", "s20"}, 2, "unknown format s20"},
        {{"--socket", s, "play", "1", raw, "--format", "s16le"}, 2, "raw audio needs --rate and --channels"},
        {{"--socket", s, "volume", "1", "-70dB"}, 2, "a volume is"},
        {{"--socket", s, "play", "1", raw, "--format", "s24le", "--rate", "48000", "--channels", "2"}, 1,
         "node 1 does not accept 24-bit integer PCM; it accepts 16-bit integer PCM"},
        {{"--socket", s, "play", "1", raw, "--format", "dsd-lsb-le", "--rate", "2822401", "--channels", "2"}, 1,
         "no whole number of 32-bit words"},
        {{"--socket", s, "play", "1", notWav}, 1, "not a WAV file"},
        {{"--socket", s, "play", "9", raw, "--format", "s16le", "--rate", "48000", "--channels", "2"}, 1,
         "no such node"},
        {{"--socket", s, "volume", "1", "5000"}, 1, "no volume control"},
        {{"--socket", lab.directory + "/none.sock", "list"}, 1, "no bridge is listening"},
    };
    for (const auto& c : cases) {
        std::string line;
        // The arguments joined into one line name the failing case in the trace.
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ProgramRun run = play(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    unlink(raw.c_str());
    unlink(notWav.c_str());
}

// For each case the fake daemon fails to connect, with a given reason, and either drops the node
// or keeps it. --timeout 1 bounds how long the program waits. stderr must match exactly.
TEST_F(PlayerTest, ProgramSaysWhyTheDaemonCouldNotStartTheStream)
{
    const std::string raw = writeFile(lab.directory + "/a.raw", pattern(4096));
    const struct {
        uint32_t reason;
        bool dropped;  // as the daemon drops a node whose start failed; else it keeps trying
        const char* err;
    } cases[] = {
        {BRIDGE_FAIL_PRIORITY, true,
         "vizirora-play: node 1: the daemon could not start the stream: real-time priority was refused (the daemon "
         "needs CAP_SYS_NICE or LimitRTPRIO)\n"},
        {BRIDGE_FAIL_BUSY, true, "vizirora-play: node 1: the target is busy with another host\n"},
        {BRIDGE_FAIL_REFUSED, false, "vizirora-play: node 1: the target refused the stream\n"},
        // A daemon that names no reason: the texts as they always were.
        {BRIDGE_FAIL_NONE, true, "vizirora-play: node 1 was removed by the daemon\n"},
        {BRIDGE_FAIL_NONE, false,
         "vizirora-play: node 1 could not connect to its target (hostStatus 0x80000007)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        attach();
        // Every message and command below names node 1, so each fresh daemon must publish node 1
        // again.
        ASSERT_EQ(daemon->node(), 1);
        FakeFollow failing;
        failing.connectFails = true;
        failing.failReason = c.reason;
        failing.dropOnFailure = c.dropped;
        daemon->follow(failing);
        const ProgramRun run = play({"--socket", lab.socketPath, "play", "1", raw, "--format", "s16le", "--rate",
                                     "48000", "--channels", "2", "--timeout", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // A kept node's status shows a "failed:" line only when the daemon gave a reason.
        if (!c.dropped) {
            // The node stays, and shows why its last stream did not start.
            const ProgramRun status = play({"--socket", lab.socketPath, "status", "1"});
            EXPECT_EQ(status.status, 0) << status.err;
            if (c.reason == BRIDGE_FAIL_NONE) {
                EXPECT_EQ(status.out.find("failed:"), std::string::npos) << status.out;
            } else {
                EXPECT_NE(status.out.find("\n  failed:   the target refused the stream\n"), std::string::npos)
                    << status.out;
            }
        }
        // Destroying the daemon ends its following, so the next case's attach starts from nothing.
        daemon.reset();
    }
    unlink(raw.c_str());
}

}  // namespace
