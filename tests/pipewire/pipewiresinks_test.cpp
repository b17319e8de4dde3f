// vizirora-pipewire against a real PipeWire daemon: PipeWire, the daemon on
// the user-space bridge and vizirora-pipewire run in one node of a private
// lab, a software target with two outputs in the other. PipeWire's runtime
// and configuration live in the test's temporary folders: no session of the
// machine is touched. No session manager runs; the tests link with pw-link.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "pipewire/SinkFormat.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/pipewire/PipeWireLab.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

using testsupport::readBytes;

// A WAV file of integer PCM: silence first (the time it takes to link the
// player), then the samples, then half a second of silence: pw-cat leaves
// the graph as soon as its own buffers are taken, and the graph's last
// cycle or two before its link goes (about 30 ms) never reach a sink.
Bytes wavFile(const Bytes& samples, size_t silenceBytes, uint32_t rate, uint16_t channels, uint16_t bits)
{
    const auto size = static_cast<uint32_t>(samples.size() + silenceBytes + size_t(rate) * channels * bits / 16);
    Bytes out(44);
    const auto le = [&out](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    const char* tags[] = {"RIFF", "WAVE", "fmt ", "data"};
    const size_t tagAt[] = {0, 8, 12, 36};
    for (int t = 0; t < 4; ++t) std::copy(tags[t], tags[t] + 4, out.begin() + static_cast<std::ptrdiff_t>(tagAt[t]));
    le(4, 36 + size, 4);
    le(16, 16, 4);
    le(20, 1, 2);  // integer PCM
    le(22, channels, 2);
    le(24, rate, 4);
    le(28, rate * channels * bits / 8, 4);
    le(32, channels * bits / 8u, 2);
    le(34, bits, 2);
    le(40, size, 4);
    out.resize(out.size() + silenceBytes, 0);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(out.size() + size_t(rate) * channels * bits / 16, 0);
    return out;
}

// Samples of `bytes` bytes each, never zero, so that where they start in a
// capture is plain.
Bytes samples(size_t count, unsigned bytes, uint32_t seed)
{
    Bytes b;
    uint32_t x = seed;
    for (size_t i = 0; i < count; ++i) {
        uint32_t v;
        do {
            x = x * 1103515245u + 12345u;
            v = x >> (32 - 8 * bytes);
        } while (v == 0);
        for (unsigned k = 0; k < bytes; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return b;
}

// The same samples widened to `width` bytes: they fill the top bytes, the
// low ones are zero.
Bytes widened(const Bytes& in, unsigned bytes, unsigned width)
{
    Bytes out;
    for (size_t at = 0; at + bytes <= in.size(); at += bytes) {
        for (unsigned pad = bytes; pad < width; ++pad) out.push_back(0);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    }
    return out;
}

// From the first frame that is not all zero on, the capture holds exactly
// the sound.
::testing::AssertionResult soundAfterSilence(const Bytes& capture, const Bytes& sound, size_t frame)
{
    size_t start = 0;
    while (start + frame <= capture.size() &&
           std::all_of(capture.begin() + static_cast<std::ptrdiff_t>(start),
                       capture.begin() + static_cast<std::ptrdiff_t>(start + frame), [](uint8_t b) { return b == 0; })) {
        start += frame;
    }
    if (capture.size() - start < sound.size()) {
        return ::testing::AssertionFailure() << capture.size() - start << " bytes after the silence, " << sound.size()
                                             << " expected";
    }
    const auto differ = std::mismatch(sound.begin(), sound.end(), capture.begin() + static_cast<std::ptrdiff_t>(start));
    if (differ.first == sound.end()) return ::testing::AssertionSuccess();
    // Where the rest of the sound went tells a gap (audio lost or silence
    // put in) from audio changed in place.
    const auto at = differ.second;
    const size_t zeros = static_cast<size_t>(std::find_if(at, capture.end(), [](uint8_t b) { return b != 0; }) - at);
    const auto next = std::search(capture.begin(), capture.end(), differ.first,
                                  differ.first + std::min<std::ptrdiff_t>(64, sound.end() - differ.first));
    return ::testing::AssertionFailure() << "differs at byte " << differ.first - sound.begin() << " of " << sound.size()
                                         << " (sound starts at capture byte " << start << "); " << zeros
                                         << " zero bytes there; the sound goes on at capture byte "
                                         << (next == capture.end() ? std::string("nowhere")
                                                                   : std::to_string(next - capture.begin()))
                                         << " instead of " << at - capture.begin();
}

// Whether the daemon's log past `from` says a stream to the target started
// at this rate ("start cycle=... usec <rate> <size>x<packets>ppc").
bool streamStartedAt(const std::string& log, size_t from, uint32_t rate)
{
    std::istringstream in(log.substr(std::min(from, log.size())));
    const std::string speed = "usec " + std::to_string(rate) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.find("start cycle=") != std::string::npos && line.find(speed) != std::string::npos) return true;
    }
    return false;
}

// A WAV file to play: its integer sample size and rate, and the seed of
// its noise.
struct Play {
    const char* what;
    uint16_t bits;
    uint32_t rate;
    uint32_t seed;
};

struct PwNode {
    int id = -1;
    std::string name;
    std::string description;
    std::string mediaClass;
};

// "key = "value"" lines of pw-cli's listing, one block per object.
std::vector<PwNode> parseNodes(const std::string& listing)
{
    std::vector<PwNode> nodes;
    std::istringstream in(listing);
    std::string line;
    const auto value = [](const std::string& l) {
        const size_t open = l.find('"');
        const size_t close = l.rfind('"');
        return open == std::string::npos || close <= open ? std::string() : l.substr(open + 1, close - open - 1);
    };
    while (std::getline(in, line)) {
        const size_t id = line.find("id ");
        if (id != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos) {
            nodes.push_back(PwNode{std::atoi(line.c_str() + id + 3), "", "", ""});
        } else if (!nodes.empty()) {
            if (line.find("node.name = ") != std::string::npos) nodes.back().name = value(line);
            if (line.find("node.description = ") != std::string::npos) nodes.back().description = value(line);
            if (line.find("media.class = ") != std::string::npos) nodes.back().mediaClass = value(line);
        }
    }
    return nodes;
}

// The floats of the first "Prop: key Spa:Pod:Object:Param:Props:<key>"
// array in pw-cli's enum-params output.
std::vector<float> propFloats(const std::string& text, const std::string& key)
{
    std::vector<float> values;
    const size_t at = text.find("Spa:Pod:Object:Param:Props:" + key);
    if (at == std::string::npos) return values;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    bool inArray = false;
    while (std::getline(in, line)) {
        if (line.find("Prop: key") != std::string::npos) break;
        if (line.find("Array") != std::string::npos) {
            inArray = true;
            continue;
        }
        const size_t f = line.find("Float ");
        if (inArray && f != std::string::npos) values.push_back(std::strtof(line.c_str() + f + 6, nullptr));
    }
    return values;
}

class PipeWireSinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        std::string error;
        ASSERT_TRUE(lab::startPipeWire(pipewire, VIZIRORA_PIPEWIRE, error)) << error;

        ASSERT_TRUE(target.start()) << target.errors();
        sched_param param{};
        param.sched_priority = 10;
        ::sched_setscheduler(target.pid(), SCHED_RR, &param);
        startDaemon();
        ASSERT_TRUE(sinks.start(VIZIRORA_SINKS_BINARY, {"--socket", socketPath, "--verbose"}));
    }

    void TearDown() override
    {
        sinks.signal(SIGTERM);
        EXPECT_EQ(sinks.wait(20s), 0) << sinks.err();
        if (HasFailure()) std::cerr << "vizirora-pipewire:\n" << sinks.err() << "\ndaemon:\n" << daemon->out();
    }

    void startDaemon()
    {
        daemon = std::make_unique<lab::DaemonProcess>(net, 0);
        const std::string copy = daemon->copyProgram(VIZIRORA_HOST_BINARY);
        daemon->writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                      "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        ASSERT_TRUE(daemon->start(copy, {}));
        size_t at = daemon->waitOut("add node:", 20s);
        ASSERT_NE(at, std::string::npos) << daemon->out() << daemon->err();
        ASSERT_NE(daemon->waitOut("add node:", 20s, at), std::string::npos) << daemon->out();
    }

    // A PipeWire tool in the lab to its end; its standard output.
    std::string tool(const std::string& program, const std::vector<std::string>& args)
    {
        lab::DaemonProcess process(net, 0);
        if (process.run(program, args, 20s) != 0) {
            ADD_FAILURE() << program << " failed: " << process.err();
        }
        return process.out();
    }

    std::vector<PwNode> audioSinks()
    {
        std::vector<PwNode> found;
        for (const PwNode& n : parseNodes(tool(VIZIRORA_PW_CLI, {"ls", "Node"}))) {
            if (n.mediaClass == "Audio/Sink") found.push_back(n);
        }
        return found;
    }

    // Waits up to timeout for the sinks' names to be exactly these.
    bool waitSinks(const std::vector<std::string>& names, std::chrono::milliseconds timeout)
    {
        const auto end = SteadyClock::now() + timeout;
        for (;;) {
            std::vector<std::string> now;
            for (const PwNode& n : audioSinks()) now.push_back(n.name);
            std::sort(now.begin(), now.end());
            if (now == names) return true;
            if (SteadyClock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Plays this sound as a WAV file through pw-cat into the sink, linked
    // port by port, to the player's end.
    void playInto(const std::string& sinkName, const Bytes& sound, uint16_t bits, uint32_t rate = 48000)
    {
        // Three seconds of silence first: the player runs before it is linked.
        const std::string path = pipewire.dir() + "/audio.wav";
        const Bytes wav = wavFile(sound, size_t(rate) * 2 * (bits / 8u) * 3, rate, 2, bits);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

        lab::DaemonProcess player(net, 0);
        ASSERT_TRUE(player.start(VIZIRORA_PW_CAT, {"--playback", "-P", "{ node.name = test-player }", path}));
        int playerId = -1;
        for (int i = 0; i < 100 && (playerId = nodeId("test-player")) < 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_GE(playerId, 0) << player.err();
        dspPorts(playerId, "Output");
        dspPorts(nodeId(sinkName), "Input");
        // Link the player's two outputs to the sink's two inputs once both are there.
        std::vector<std::string> outs, ins;
        for (int i = 0; i < 100 && (outs.size() < 2 || ins.size() < 2); ++i) {
            outs.clear();
            ins.clear();
            std::istringstream o(tool(VIZIRORA_PW_LINK, {"-o"})), in(tool(VIZIRORA_PW_LINK, {"-i"}));
            for (std::string l; std::getline(o, l);) {
                if (l.rfind("test-player:", 0) == 0) outs.push_back(l);
            }
            for (std::string l; std::getline(in, l);) {
                if (l.rfind(sinkName + ":", 0) == 0) ins.push_back(l);
            }
            if (outs.size() < 2 || ins.size() < 2) std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(outs.size(), 2u);
        ASSERT_EQ(ins.size(), 2u);
        std::sort(outs.begin(), outs.end());
        std::sort(ins.begin(), ins.end());
        for (size_t i = 0; i < 2; ++i) tool(VIZIRORA_PW_LINK, {outs[i], ins[i]});
        EXPECT_EQ(player.wait(60s), 0) << player.err();
    }

    // Whether what the capture file holds past `before` becomes exactly
    // the expected sound after silence, within a few seconds.
    static ::testing::AssertionResult arrives(const std::string& path, size_t before, const Bytes& expected)
    {
        Bytes got;
        for (int i = 0; i < 200; ++i) {
            const Bytes all = readBytes(path);
            got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
            if (soundAfterSilence(got, expected, 8)) break;
            std::this_thread::sleep_for(50ms);
        }
        return soundAfterSilence(got, expected, 8);
    }

    // Plays one second of stereo noise into the line-out sink; whether it
    // reached the target bit for bit.
    ::testing::AssertionResult playsBitExact(const Play& play)
    {
        const size_t before = readBytes(capture).size();
        const unsigned bytes = play.bits / 8u;
        const Bytes sound = samples(size_t(play.rate) * 2, bytes, play.seed);
        playInto("vizirora.den.line-out", sound, play.bits, play.rate);
        // Of the target's 16, 24 and 32 bits the graph takes the widest for
        // the node: the samples arrive whole, in the top bytes of 32.
        return arrives(capture, before, widened(sound, bytes, 4));
    }

    int nodeId(const std::string& name)
    {
        for (const PwNode& n : parseNodes(tool(VIZIRORA_PW_CLI, {"ls", "Node"}))) {
            if (n.name == name) return n.id;
        }
        return -1;
    }

    void dspPorts(int id, const char* direction) { tool(VIZIRORA_PW_CLI, lab::dspPortArgs(id, direction)); }

    uint32_t nodeVolume(const std::string& output)
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        if (!client.connect(socketPath, error) || !client.list(nodes, error)) return 0;
        for (const BridgeNodeInfo& n : nodes) {
            if (n.outputName == output) return n.volume;
        }
        return 0;
    }

    int nodeNumber(const std::string& output)
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        if (!client.connect(socketPath, error) || !client.list(nodes, error)) return -1;
        for (const BridgeNodeInfo& n : nodes) {
            if (n.outputName == output) return n.node;
        }
        return -1;
    }

    lab::Lab net{lab::Options{2}};
    lab::DaemonProcess pipewire{net, 0};
    std::unique_ptr<lab::DaemonProcess> daemon;
    lab::DaemonProcess sinks{net, 0};
    const std::string socketPath = pipewire.dir() + "/bridge.sock";
    const std::string capture = pipewire.dir() + "/capture";
    const std::string slowCapture = pipewire.dir() + "/capture-slow";
    lab::TargetProcess target{net, 1,
                              "[target]\nName=Den\nOutputs=2\n[output1]\nPort=19701\nName=Line Out\n"
                              "FormatDSDlsb=0\nTargetLevel=400\nCapture=" + capture +
                                  "\n[output2]\nPort=19702\nName=Headphones\nFormatDSDlsb=0\nTargetLevel=400\n"
                                  "ClockPpm=-30000\nCapture=" + slowCapture + "\n"};
    const std::vector<std::string> bothSinks{"vizirora.den.headphones", "vizirora.den.line-out"};
};

TEST_F(PipeWireSinksTest, ASinkPerNodeWithItsNameDescriptionAndFormats)
{
    // The daemon published both nodes before the program started: the
    // sinks follow within its first look at the list. The bound is generous
    // for a shared machine; the list is read every 200 ms.
    const auto started = SteadyClock::now();
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    EXPECT_LT(SteadyClock::now() - started, 3s);

    const struct {
        const char* name;
        const char* description;
    } cases[] = {{"vizirora.den.line-out", "Den: Line Out"}, {"vizirora.den.headphones", "Den: Headphones"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PwNode> all = audioSinks();
        const auto sink = std::find_if(all.begin(), all.end(), [&](const PwNode& n) { return n.name == c.name; });
        ASSERT_NE(sink, all.end());
        EXPECT_EQ(sink->description, c.description);
        // The software target's PCM: 16, 24 and 32 bits, 44.1 and 48 kHz
        // times 1, 2, 4 and 8, two channels; its DSD is not offered.
        const std::string formats = tool(VIZIRORA_PW_CLI, {"enum-params", std::to_string(sink->id), "EnumFormat"});
        for (const char* word : {"S24LE", "S32LE", "S16LE"}) EXPECT_NE(formats.find(word), std::string::npos) << word;
        for (const char* word : {"F32", "DSD", "S8"}) EXPECT_EQ(formats.find(word), std::string::npos) << word;
        for (const char* rate : {"44100", "48000", "88200", "96000", "176400", "192000", "352800", "384000"}) {
            EXPECT_NE(formats.find("Int " + std::string(rate)), std::string::npos) << rate;
        }
        EXPECT_EQ(formats.find("Int 32000"), std::string::npos);
        EXPECT_NE(formats.find("Int 2\n"), std::string::npos) << formats;
    }
}

TEST_F(PipeWireSinksTest, SinksGoWithTheirTargetAndComeBackWithIt)
{
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    EXPECT_EQ(target.stop(), 0);
    // The daemon gives the target up after its own time-outs.
    EXPECT_TRUE(waitSinks({}, 90s));
    EXPECT_EQ(nodeNumber("Line Out"), -1);

    ASSERT_TRUE(target.start()) << target.errors();
    // From the moment the bridge lists both nodes again.
    for (int i = 0; i < 3000 && (nodeNumber("Line Out") < 0 || nodeNumber("Headphones") < 0); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(nodeNumber("Headphones"), 0) << daemon->out();
    const auto listed = SteadyClock::now();
    EXPECT_TRUE(waitSinks(bothSinks, 10s));
    // The program reads the list every 200 ms; a second is generous for
    // that and for pw-cli on a busy machine.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - listed);
    RecordProperty("sinks_after_nodes_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 1s) << took.count() << " ms from the nodes to their sinks";
}

TEST_F(PipeWireSinksTest, ADaemonRestartIsSurvived)
{
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    ASSERT_TRUE(daemon->signal(SIGINT));
    EXPECT_EQ(daemon->wait(20s), 0);
    EXPECT_TRUE(waitSinks({}, 10s));
    // Down for longer than the first retries: the back-off is under way.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(sinks.running());
    startDaemon();
    EXPECT_TRUE(waitSinks(bothSinks, 10s));
}

TEST_F(PipeWireSinksTest, SixteenAndTwentyFourBitAudioArrivesBitExact)
{
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    for (const Play& play : {Play{"16-bit 48 kHz stereo", 16, 48000, 1}, Play{"24-bit 48 kHz stereo", 24, 48000, 2}}) {
        SCOPED_TRACE(play.what);
        EXPECT_TRUE(playsBitExact(play)) << sinks.err();
    }
}

TEST_F(PipeWireSinksTest, TheSinkFollowsTheGraphsRate)
{
    // The graph may run at 44.1, 48 and 96 kHz and takes the player's
    // rate: the sink closes the node at the pause and opens it in the new
    // rate, so nothing is resampled and the target plays each in its own.
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    for (const Play& play : {Play{"16-bit 44.1 kHz stereo", 16, 44100, 3}, Play{"24-bit 96 kHz stereo", 24, 96000, 4}}) {
        SCOPED_TRACE(play.what);
        const size_t logged = daemon->out().size();
        EXPECT_TRUE(playsBitExact(play)) << sinks.err();
        EXPECT_TRUE(streamStartedAt(daemon->out(), logged, play.rate)) << daemon->out().substr(logged);
        const std::string changed = "vizirora.den.line-out: rate " + std::to_string(play.rate) + " Hz, was ";
        EXPECT_NE(sinks.err().find(changed), std::string::npos) << sinks.err();
    }
}

TEST_F(PipeWireSinksTest, ALongPlayFollowsTheTargetsClock)
{
    // The headphones' clock runs 3 % slow: a graph on the machine's clock
    // would overfill the node's ring within seconds and lose audio. The
    // sink drives the graph at the pace the daemon reads, which the
    // target sets.
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    const size_t before = readBytes(slowCapture).size();
    const Bytes sound = samples(48000 * 2 * 12, 3, 7);  // twelve seconds
    playInto("vizirora.den.headphones", sound, 24);
    EXPECT_TRUE(arrives(slowCapture, before, widened(sound, 3, 4))) << sinks.err();
    EXPECT_NE(sinks.err().find("vizirora.den.headphones: drives the graph"), std::string::npos) << sinks.err();
    EXPECT_EQ(sinks.err().find("audio dropped"), std::string::npos) << sinks.err();
}

TEST_F(PipeWireSinksTest, VolumeGoesBothWaysAsTheTargetsOwn)
{
    ASSERT_TRUE(waitSinks(bothSinks, 10s));
    const int id = nodeId("vizirora.den.line-out");
    ASSERT_GE(id, 0);
    ASSERT_EQ(nodeVolume("Line Out"), 10001u);

    // The mixer: -20 dB on the sink reaches the target, which keeps
    // hundredths of a dB.
    tool(VIZIRORA_PW_CLI, {"set-param", std::to_string(id), "Props", "{ channelVolumes: [ 0.1, 0.1 ] }"});
    uint32_t volume = 0;
    for (int i = 0; i < 200; ++i) {
        volume = nodeVolume("Line Out");
        if (volume != 10001u) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NEAR(volumeToDb100(volume), -2000, 2) << volume;

    // The target's side: another program sets -30 dB on the node; the sink
    // shows it, and the graph applies nothing of it in software.
    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(socketPath, error)) << error;
    ASSERT_TRUE(client.setVolume(nodeNumber("Line Out"), 5001, error)) << error;
    std::vector<float> shown, soft;
    for (int i = 0; i < 100; ++i) {
        const std::string props = tool(VIZIRORA_PW_CLI, {"enum-params", std::to_string(id), "Props"});
        shown = propFloats(props, "channelVolumes");
        soft = propFloats(props, "softVolumes");
        if (shown.size() == 2 && std::fabs(20 * std::log10(shown[0]) + 30) < 0.05) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(shown.size(), 2u);
    for (float v : shown) EXPECT_NEAR(20 * std::log10(v), -30.0, 0.05);
    ASSERT_EQ(soft.size(), 2u);
    for (float v : soft) EXPECT_EQ(v, 1.0f);
}

}  // namespace
