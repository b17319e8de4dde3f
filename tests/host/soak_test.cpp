// A long run of the whole daemon as a process in a private lab: two software
// targets, players starting and stopping streams on both nodes one after the
// other for about two minutes, one target losing packets all the time, and
// both targets going away and coming back. At the end the daemon must still
// run and stop cleanly, and every stream played while its target was up from
// start to end must have reached that target bit for bit, but for packets
// the target itself recorded as lost for good (a hole no resend filled in
// time, which a loaded machine makes now and then): there the signal may
// skip ahead, nowhere else.
//
// Which stream of a capture belongs to which play: each target has one
// output, so its plays follow one another; every play has a signal of its
// own, and the target's side file (.streams) cuts its capture into streams.
// Streams that hold nothing but silence (a connection that never carried
// audio) are passed over.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/stream/SessionLab.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!lab::privateNetwork()) std::abort();
    }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The same in every build: the sanitizer builds get the same load, only
// fewer plays fit in.
constexpr auto SOAK_TIME = 120s;
// Target A goes away in the middle of a stream begun after this; target B
// is restarted between two of its streams after this.
constexpr auto FLAP_A_AT = 15s;
constexpr auto FLAP_B_AT = 70s;
// How long target A stays away once the daemon has dropped its node.
constexpr auto FLAP_A_DOWN = 3s;
// Lost per mille of target B's stream data (each packet at most once, so
// resends get through).
constexpr int LOSS_PER_MILLE = 20;
// A scan runs every 20 s; a node comes back at the latest one scan after
// its target does.
constexpr auto NODE_CHANGE_LIMIT = 60s;
constexpr auto PLAYER_LIMIT = 60s;
constexpr uint8_t PCM_SILENCE = 0x00;
constexpr uint32_t HOST_PLAYING = 8;  // hostStatus: the daemon's session plays

// One target and how its plays look.
struct TargetPlan {
    const char* name;  // target name, as the bridge lists it
    size_t labNode;
    std::string extraOutputLines;
    const char* format;  // vizirora-play --format
    uint32_t rate;
    uint32_t channels;
    uint32_t frameBytes;
    uint32_t periodFrames;  // 50 ms
};

const TargetPlan PLANS[] = {
    {"Soak A", 1, "", "s16le", 44100, 2, 4, 2205},
    {"Soak B", 2, "DropRandom=" + std::to_string(LOSS_PER_MILLE) + "\n", "s24le", 96000, 2, 6, 4800},
};
constexpr size_t TARGETS = sizeof(PLANS) / sizeof(PLANS[0]);

struct Play {
    size_t target = 0;
    int incarnation = 0;  // which run of the target process
    Bytes signal;
    bool paused = false;  // paused once in the middle
    bool steady = true;   // the target stayed up from before the start to after the end
    int exitStatus = -1;
    std::string err;
};

// A signal of its own for every play: a stretch of the shared test signal
// far from every other play's.
Bytes playSignal(uint64_t playNumber, size_t bytes)
{
    Bytes b(bytes);
    for (size_t n = 0; n < bytes; ++n) b[n] = sessionlab::signalByte((playNumber << 32) + n);
    return b;
}

Bytes readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return Bytes();
    Bytes b(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One stream of a capture as its side file describes it.
struct StreamSpan {
    size_t begin = 0;
    size_t end = 0;
    std::vector<size_t> holes;  // capture offsets of holes the target gave up on
    std::string line;   // the start line, for messages
};

uint64_t numberAfter(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) return UINT64_MAX;
    return std::strtoull(line.c_str() + at + key.size() + 1, nullptr, 10);
}

std::vector<StreamSpan> streamSpans(const std::string& sidePath, size_t captureBytes)
{
    std::vector<StreamSpan> spans;
    std::ifstream f(sidePath);
    std::string line;
    bool open = false;
    while (std::getline(f, line)) {
        if (line.rfind("start ", 0) == 0) {
            if (open) spans.back().end = std::min<size_t>(numberAfter(line, "offset"), captureBytes);
            StreamSpan s;
            s.begin = std::min<size_t>(numberAfter(line, "offset"), captureBytes);
            s.end = captureBytes;
            s.line = line;
            spans.push_back(s);
            open = true;
        } else if (line.rfind("gap ", 0) == 0 && open) {
            spans.back().holes.push_back(numberAfter(line, "offset"));
        } else if (line.rfind("end ", 0) == 0 && open) {
            spans.back().end = std::min<size_t>(numberAfter(line, "offset"), captureBytes);
            open = false;
        }
    }
    for (auto& s : spans) s.end = std::max(s.end, s.begin);
    return spans;
}

// Whether a stream (bytes begin.. of the capture) holds silence, then the
// signal, then silence, bit for bit. A stream paused once also holds silence
// where the pause was (the signal has no silence byte, so that is plain).
// Where the target gave up on a hole (lost packets that no resend filled in
// time, recorded in its side file) the signal may skip ahead, there and
// nowhere else: the capture must go on with the signal's own bytes.
::testing::AssertionResult holdsSignal(const Bytes& capture, const StreamSpan& span, const Bytes& signal,
                                       bool paused, uint8_t silence, unsigned& skips)
{
    constexpr size_t RESYNC = 32;  // bytes that must match where the signal goes on after a hole
    const auto holeAt = [&span](size_t offset) {
        return std::any_of(span.holes.begin(), span.holes.end(),
                           [offset](size_t h) { return offset >= h && offset <= h + 8; });
    };
    size_t i = span.begin;
    while (i < span.end && capture[i] == silence) ++i;
    if (i == span.end) return ::testing::AssertionFailure() << "the stream is all silence";
    const size_t lead = i - span.begin;
    size_t j = 0;
    while (j < signal.size()) {
        if (i == span.end) {
            if (holeAt(i)) break;  // the signal's end went with a hole
            return ::testing::AssertionFailure() << "the stream ends at byte " << j << " of " << signal.size()
                                                 << " of the signal";
        }
        if (capture[i] == signal[j]) {
            ++i;
            ++j;
            continue;
        }
        if (paused && capture[i] == silence) {
            ++i;
            continue;
        }
        if (holeAt(i)) {
            const size_t n = std::min(RESYNC, span.end - i);
            size_t k = j + 1;
            while (k + n <= signal.size() && !std::equal(capture.begin() + static_cast<std::ptrdiff_t>(i),
                                                         capture.begin() + static_cast<std::ptrdiff_t>(i + n),
                                                         signal.begin() + static_cast<std::ptrdiff_t>(k))) {
                ++k;
            }
            if (k + n <= signal.size()) {
                ++skips;
                j = k;
                continue;
            }
            if (std::all_of(capture.begin() + static_cast<std::ptrdiff_t>(i), capture.begin() + static_cast<std::ptrdiff_t>(span.end),
                            [silence](uint8_t b) { return b == silence; })) {
                ++skips;
                break;  // the hole took the rest of the signal
            }
        }
        return ::testing::AssertionFailure() << "byte " << j << " of the signal (capture offset " << i << ") is "
                                             << int(capture[i]) << ", " << int(signal[j]) << " expected (" << lead
                                             << " bytes of silence before the signal, " << span.holes.size()
                                             << " holes given up)";
    }
    for (; i < span.end; ++i) {
        if (capture[i] != silence) {
            return ::testing::AssertionFailure() << "capture offset " << i << " after the signal is " << int(capture[i])
                                                 << ", not silence";
        }
    }
    return ::testing::AssertionSuccess();
}

// The node the bridge lists for a target's one output; node -1 when there
// is none (or the bridge could not be asked).
BridgeNodeInfo nodeInfo(const std::string& socketPath, const std::string& targetName)
{
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    if (client.connect(socketPath, error) && client.list(nodes, error)) {
        for (const auto& n : nodes) {
            if (n.targetName == targetName) return n;
        }
    }
    return BridgeNodeInfo();
}

int nodeOf(const std::string& socketPath, const std::string& targetName)
{
    return nodeInfo(socketPath, targetName).node;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net.ok()) << net.error(); }

    // Starts run number `incarnation` of target t, capturing into a file of
    // its own.
    bool startTarget(size_t t, int incarnation)
    {
        const std::string capture = daemon.dir() + "/capture-" + std::to_string(t) + "-" +
                                    std::to_string(incarnation);
        captures[t].push_back(capture);
        const TargetPlan& p = PLANS[t];
        targets[t] = std::make_unique<lab::TargetProcess>(
            net, p.labNode,
            std::string("[target]\nName=") + p.name + "\n[output1]\nPort=19701\nName=Line Out\nCapture=" + capture +
                "\n" + p.extraOutputLines);
        // No record file: two minutes of stream data would only fill the disk.
        const bool up = targets[t]->start({targets[t]->settingsPath(), "--interface", net[p.labNode].ifname});
        if (!up) ADD_FAILURE() << p.name << ": " << targets[t]->errors();
        return up;
    }

    // Starts a player on target t's node with a new play's signal.
    bool startPlay(size_t t)
    {
        const TargetPlan& p = PLANS[t];
        const int node = nodeOf(socketPath, p.name);
        if (node < 0) return false;
        const uint64_t number = plays.size();
        Play play;
        play.target = t;
        play.incarnation = static_cast<int>(captures[t].size()) - 1;
        // 1.2 s of audio; every third play pauses once for 0.3 s after 0.4 s.
        play.signal = playSignal(number, size_t(p.rate) * p.frameBytes * 6 / 5);
        play.paused = number % 3 == 2;
        const std::string file = daemon.dir() + "/play-" + std::to_string(number) + ".raw";
        writeBytes(file, play.signal);
        std::vector<std::string> args = {"--socket", socketPath, "play", std::to_string(node), file,
                                         "--format", p.format, "--rate", std::to_string(p.rate),
                                         "--channels", std::to_string(p.channels),
                                         "--period-frames", std::to_string(p.periodFrames), "--periods", "16",
                                         "--timeout", "20"};
        if (play.paused) args.insert(args.end(), {"--pause-after", "0.4", "--pause-for", "0.3"});
        auto player = std::make_unique<lab::DaemonProcess>(net, 0);
        if (!player->start(VIZIRORA_PLAY_BINARY, args)) {
            ADD_FAILURE() << "vizirora-play did not start";
            return false;
        }
        players[t] = std::move(player);
        started[t] = SteadyClock::now();
        playing[t] = plays.size();
        plays.push_back(std::move(play));
        return true;
    }

    // Whether target t's player has ended; its play is then complete.
    bool playerDone(size_t t)
    {
        if (!players[t]) return true;
        if (players[t]->running() && SteadyClock::now() - started[t] < PLAYER_LIMIT) return false;
        Play& play = plays[playing[t]];
        if (players[t]->running()) players[t]->kill();
        play.exitStatus = players[t]->exitStatus();
        play.err = players[t]->err();
        players[t].reset();
        return true;
    }

    // Every stream of every steady play, in its target's captures.
    void checkCaptures()
    {
        // For the record: holes the target gave up on, and how many of
        // them took a part of a signal.
        size_t holes = 0;
        unsigned skips = 0;
        for (size_t t = 0; t < TARGETS; ++t) {
            for (size_t inc = 0; inc < captures[t].size(); ++inc) {
                const Bytes capture = readBytes(captures[t][inc]);
                std::vector<StreamSpan> sounding;
                for (const auto& s : streamSpans(captures[t][inc] + ".streams", capture.size())) {
                    const bool quiet = std::all_of(capture.begin() + static_cast<std::ptrdiff_t>(s.begin),
                                                   capture.begin() + static_cast<std::ptrdiff_t>(s.end),
                                                   [](uint8_t b) { return b == PCM_SILENCE; });
                    if (!quiet) sounding.push_back(s);
                }
                size_t next = 0;
                size_t unsteady = 0;
                for (size_t n = 0; n < plays.size(); ++n) {
                    const Play& play = plays[n];
                    if (play.target != t || play.incarnation != static_cast<int>(inc)) continue;
                    if (!play.steady) {
                        ++unsteady;
                        continue;
                    }
                    SCOPED_TRACE(std::string(PLANS[t].name) + " run " + std::to_string(inc) + " play " +
                                 std::to_string(n) + (play.paused ? " (paused once)" : ""));
                    ASSERT_LT(next, sounding.size()) << "no stream in the capture for this play";
                    const StreamSpan& s = sounding[next++];
                    EXPECT_TRUE(holdsSignal(capture, s, play.signal, play.paused, PCM_SILENCE, skips)) << s.line;
                    holes += s.holes.size();
                }
                // A stream the target went away in the middle of may have
                // left a part; nothing more.
                EXPECT_LE(sounding.size() - std::min(next, sounding.size()), unsteady)
                    << PLANS[t].name << " run " << inc << ": streams no play accounts for";
            }
        }
        std::printf("%zu plays; the targets gave up on %zu holes, %u of them inside a signal\n", plays.size(), holes,
                    skips);
    }

    lab::Lab net{lab::Options{3}};
    // The daemon on node 0; its directory also holds the test's files.
    lab::DaemonProcess daemon{net, 0};
    std::string socketPath;
    std::unique_ptr<lab::TargetProcess> targets[TARGETS];
    std::vector<std::string> captures[TARGETS];
    std::unique_ptr<lab::DaemonProcess> players[TARGETS];
    size_t playing[TARGETS] = {};
    SteadyClock::time_point started[TARGETS];
    std::vector<Play> plays;
};

TEST_F(Soak, StreamsStaySoundThroughRestartsLossAndTargetsComingAndGoing)
{
    for (size_t t = 0; t < TARGETS; ++t) ASSERT_TRUE(startTarget(t, 0));
    socketPath = daemon.dir() + "/bridge.sock";
    const std::string settings = daemon.writeFile(
        "soak.inf", "Debug=stdout\nBridge=user\nBridgeSocket=" + socketPath +
                        "\nBridgeGroup=" + std::to_string(getegid()) + "\nInterface=" + net[0].ifname + "\n");
    ASSERT_TRUE(daemon.start(VIZIRORA_HOST_BINARY, {settings}));
    for (size_t t = 0; t < TARGETS; ++t) {
        ASSERT_NE(daemon.waitOut("add node:" + net[PLANS[t].labNode].link_local + "%", 30s), std::string::npos)
            << daemon.out() << daemon.err();
    }

    // Target A's flap: away in the middle of a stream, until the daemon has
    // dropped its node; back again until the daemon has a node for it anew.
    enum class FlapA { Waiting, Streaming, Gone, Down, Back, Done };
    FlapA flapA = FlapA::Waiting;
    int nodeA = -1;
    size_t logFrom = 0;
    SteadyClock::time_point flapTime;
    bool flapBDone = false;
    bool probed = false;

    const auto begin = SteadyClock::now();
    const auto elapsed = [&] { return SteadyClock::now() - begin; };
    const auto logHas = [&](const std::string& text) {
        const std::string out = daemon.out();
        return out.size() > logFrom && out.find(text, logFrom) != std::string::npos;
    };
    while (true) {
        const bool soaking = elapsed() < SOAK_TIME;
        bool busy = false;
        for (size_t t = 0; t < TARGETS; ++t) {
            if (!playerDone(t)) {
                busy = true;
                continue;
            }
            if (!soaking) continue;
            if (t == 0 && flapA != FlapA::Waiting && flapA != FlapA::Done) continue;
            if (t == 1 && !flapBDone && elapsed() >= FLAP_B_AT) {
                // Between two streams: the target restarts, the next stream
                // goes to whatever node the daemon has for it.
                targets[1]->stop();
                std::this_thread::sleep_for(2s);
                ASSERT_TRUE(startTarget(1, 1));
                flapBDone = true;
            }
            if (startPlay(t)) {
                busy = true;
                if (t == 0 && flapA == FlapA::Waiting && elapsed() >= FLAP_A_AT) {
                    flapA = FlapA::Streaming;
                    flapTime = SteadyClock::now();
                    nodeA = nodeOf(socketPath, PLANS[0].name);
                }
            }
        }
        switch (flapA) {
            case FlapA::Streaming:
                // Once the stream plays (the target's start answer is in):
                // a target that vanishes while the daemon waits for that
                // answer holds the daemon's main loop for the whole
                // exchange; this flap is about a stream that runs.
                if ((nodeInfo(socketPath, PLANS[0].name).hostStatus & HOST_PLAYING) != 0) {
                    flapTime = std::min(flapTime, SteadyClock::now());
                } else {
                    flapTime = SteadyClock::now();
                }
                if (!players[0]) {
                    flapA = FlapA::Waiting;  // that play was over before it played; the next one
                } else if (SteadyClock::now() - flapTime >= 300ms) {
                    logFrom = daemon.out().size();
                    targets[0]->stop();
                    plays[playing[0]].steady = false;
                    flapA = FlapA::Gone;
                    flapTime = SteadyClock::now();
                }
                break;
            case FlapA::Gone:
                // A stream opened on the node finds the target gone; the
                // failed connection makes the daemon drop the node at once.
                if (!players[0] && !probed && !logHas("lost node:" + std::to_string(nodeA) + " ")) {
                    probed = startPlay(0);
                    if (probed) plays[playing[0]].steady = false;
                }
                if (logHas("lost node:" + std::to_string(nodeA) + " ")) {
                    flapA = FlapA::Down;
                    flapTime = SteadyClock::now();
                } else {
                    ASSERT_LT(SteadyClock::now() - flapTime, NODE_CHANGE_LIMIT)
                        << "the node of a vanished target stayed (probe " << probed << ", player "
                        << (players[0] ? players[0]->err() : std::string("none")) << ")\n" << daemon.out().substr(logFrom);
                }
                break;
            case FlapA::Down:
                if (SteadyClock::now() - flapTime >= FLAP_A_DOWN && !players[0]) {
                    logFrom = daemon.out().size();
                    ASSERT_TRUE(startTarget(0, 1));
                    flapA = FlapA::Back;
                    flapTime = SteadyClock::now();
                }
                break;
            case FlapA::Back:
                if (logHas("add node:" + net[PLANS[0].labNode].link_local + "%") &&
                    nodeOf(socketPath, PLANS[0].name) >= 0) {
                    flapA = FlapA::Done;
                } else {
                    ASSERT_LT(SteadyClock::now() - flapTime, NODE_CHANGE_LIMIT)
                        << "no node for the returned target\n" << daemon.out().substr(logFrom);
                }
                break;
            default:
                break;
        }
        if (!soaking && !busy) break;
        ASSERT_TRUE(daemon.running()) << "the daemon ended: " << daemon.exitStatus() << "\n" << daemon.err();
        std::this_thread::sleep_for(50ms);
    }

    EXPECT_EQ(flapA, FlapA::Done);
    EXPECT_TRUE(flapBDone);
    for (const Play& play : plays) {
        if (!play.steady) continue;
        EXPECT_EQ(play.exitStatus, 0) << PLANS[play.target].name << ": " << play.err;
        EXPECT_EQ(play.err, "") << PLANS[play.target].name;
    }
    // The soak did what it claims: plays on both targets, also after each
    // one came back.
    for (size_t t = 0; t < TARGETS; ++t) {
        EXPECT_TRUE(std::any_of(plays.begin(), plays.end(), [t](const Play& p) {
            return p.target == t && p.incarnation == 1 && p.steady;
        })) << PLANS[t].name;
    }

    ASSERT_TRUE(daemon.running()) << daemon.err();
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
    EXPECT_EQ(daemon.err(), "");
    for (auto& target : targets) target->stop();
    checkCaptures();
}

}  // namespace
