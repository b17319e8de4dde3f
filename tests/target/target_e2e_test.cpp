// The software target as a user first meets it, end to end in a private lab:
// streams at many packets per cycle over a link that loses packets, a host
// that vanishes mid-stream without its goodbye (and one that comes back at
// once), and the shipped example settings with the demo's daemon.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "stream/Profile.h"
#include "target/TargetConfig.h"
#include "target/TargetRecord.h"
#include "target/TargetServer.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/stream/SessionLab.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"
#include "tests/target/LinkLoss.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif
#ifndef VIZIRORA_CAPTURE_BINARY
#error "VIZIRORA_CAPTURE_BINARY must name the vizirora-capture program"
#endif
#ifndef VIZIRORA_TARGET_EXAMPLE
#error "VIZIRORA_TARGET_EXAMPLE must name target/example.inf"
#endif

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__)
// Under the thread checker every process of the lab runs many times slower:
// a player may run dry, and what arrives is then a matter of timing.
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto until = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ------------------------------------------------------------ loss

// A profile of one 2 ms cycle in `packets` packets of equal whole frames:
// the cycle stays exact, rate feedback adjusts the frames per packet.
std::function<bool(sessionlab::SignalSource&)> packetsPerCycle(unsigned packets)
{
    return [packets](sessionlab::SignalSource& s) {
        const VELANTO::FormatConfigure sink = s.getSinkConfig();
        const int64_t frameBytes = sink.getWid() * sink.getChannel();
        const int64_t framesPerCycle = static_cast<int64_t>(sink.getSpeed()) * 2 / 1000;
        VELANTO::Profile p;
        p.cycle = 2 * ZEFRA::CLOCK_MILLISECOND;
        p.packets = static_cast<uint16_t>(packets);
        p.mode = VELANTO::PROFILE_MODE_FIX;
        p.frames = static_cast<int32_t>((framesPerCycle << 14) / packets);
        // Room for the largest feedback correction, about 3 %.
        const int64_t f = p.frames;
        p.packDataSize = static_cast<uint32_t>(((f + 16383 + ((f * 491) >> 14)) >> 14) * frameBytes);
        return s.setConfigTransfer(p);
    };
}

// At 8 and 16 packets per cycle over a link that loses 3 % of the datagrams
// each way, every hole is held until a resend fills it: the capture is the
// signal bit for bit, no gap given up. (A target that gave a hole 32 further
// packets gave up holes here that the host still held.) The loss stops some
// time after the signal, before the goodbye: a host sends nothing after it,
// so a hole in its very last packets could never be filled by anyone.
//
// That every hole is filled depends on the round trip. A resend request
// names the first missing packet and the host sends everything from it on
// again, with at most half of each cycle's packets; the target catches up
// only while its request comes back before the next hole opens (about 4 ms
// at 16 packets per 2 ms cycle and 3 % loss). Under the thread checker, on
// a busy machine, a request was seen to take 7 ms from the start and more
// as the backlog grew: the target then falls further behind with every hole
// until it asks for a packet the host no longer holds, and the session ends.
// There the test checks only what does not hang on time: the session
// streams, loses, resends and ends.
TEST(TargetLossE2E, FullFramingWithThreePercentLossCapturesEveryByte)
{
    const struct {
        unsigned packets;
    } rates[] = {{8}, {16}};
    std::printf("%-20s %-10s %-10s %-16s %-6s\n", "packets per cycle", "datagrams", "dropped", "resend requests",
                "gaps");
    for (const auto& rate : rates) {
        SCOPED_TRACE(std::to_string(rate.packets) + " packets per cycle");
        sessionlab::SessionLab lab;
        ASSERT_TRUE(lab.ok()) << lab.error();
        targettest::LinkLoss loss(lab.net(), 0, 1, 3.0);
        ASSERT_TRUE(loss.ok()) << loss.error();
        sessionlab::TargetSettings t;
        ASSERT_TRUE(lab.startTarget(t)) << lab.error();

        testsupport::LogCapture log;
        sessionlab::SessionOptions o;
        o.format = VELANTO::CH2 | VELANTO::PCM_S24 | VELANTO::BASE_48000 | VELANTO::MULT_2;
        o.seconds = 1.0;
        o.transfer = packetsPerCycle(rate.packets);
        // After the signal the source goes on with silence for a while, so
        // that a hole near its end is asked for again like any other, then
        // the session drains and says goodbye.
        o.finishAtEnd = false;
        o.during = [&loss](sessionlab::SignalSource& source) {
            waitFor([&] { return source.signalDone(); }, 20s);
            std::this_thread::sleep_for(500ms);
            loss.stop();
            std::this_thread::sleep_for(200ms);
            source.pre_disconnect(true);
        };
        o.limit = 30s;
        const sessionlab::SessionResult r = lab.runSession(o);
        ASSERT_TRUE(r.failedStep.empty()) << r.failedStep;
        ASSERT_TRUE(r.streamed);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.given, r.signal.size());
        size_t gaps = 0;
        for (const std::string& e : lab.streamEvents()) gaps += e.rfind("gap ", 0) == 0 ? 1 : 0;
        if (TIMING_FAITHFUL) {
            EXPECT_EQ(r.underruns, 0u) << "the ring ran empty: silence inside the signal";
            EXPECT_TRUE(sessionlab::holdsAfterSilence(
                lab.capture(), sessionlab::expectedBytes(r.signal, sessionlab::Layout::Same, false),
                sessionlab::silenceOf(r.sinkConfig, false)));
            EXPECT_EQ(gaps, 0u) << ::testing::PrintToString(lab.streamEvents());
        }
        const long dropped = loss.dropped();
        const size_t resends = testsupport::LogCapture::lines(testsupport::INFO_PRIORITY, "   count resend ").size();
        size_t data = 0;
        for (const TARGET::TargetRecord& rec : lab.target()->records()) data += rec.name == "SYNCHRO_DATA" ? 1 : 0;
        std::printf("%-20u %-10zu %-10ld %-16zu %-6zu\n", rate.packets, data, dropped, resends, gaps);
        // The link did lose packets, and the host did resend.
        EXPECT_GT(dropped, 0) << loss.how();
        EXPECT_GT(resends, 0u);
        // A second of 2 ms cycles at this rate, at least.
        if (TIMING_FAITHFUL) {
            EXPECT_GT(data, 500u * rate.packets);
        }
        EXPECT_EQ(lab.stopTarget(), 0) << lab.target()->errors();
    }
}

// ------------------------------------------------------------ daemons

const std::string HOST = VIZIRORA_HOST_BINARY;
const std::string PLAY = VIZIRORA_PLAY_BINARY;
const std::string CAPTURE = VIZIRORA_CAPTURE_BINARY;

// A daemon on the user-space bridge as the demo runs it, its socket in the
// daemon's own directory; the settings file's path.
std::string demoDaemonSettings(lab::DaemonProcess& daemon, std::string& socketPath)
{
    socketPath = daemon.dir() + "/bridge.sock";
    return daemon.writeFile("host.inf", "[global]\nDebug=stdout\nInterface=lab0\nBridge=user\nBridgeSocket=" +
                                            socketPath + "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
}

// The node the bridge lists for that target output, as text; empty when
// there is none (yet).
std::string nodeOf(const std::string& socketPath, const std::string& target, const std::string& output)
{
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.connect(socketPath, error) || !client.list(nodes, error)) return "";
    for (const auto& n : nodes) {
        if (n.targetName == target && n.outputName == output) return std::to_string(n.node);
    }
    return "";
}

// A signal with no PCM silence byte (0x00) in it, so that where it starts
// in a capture is plain.
Bytes signal(size_t bytes) { return testsupport::signalWithout(bytes, 4711); }

using testsupport::audioBetweenSilence;

// "start offset=O ..." -> O.
uint64_t startOffset(const std::string& event)
{
    const size_t at = event.find("offset=");
    return at == std::string::npos ? 0 : std::strtoull(event.c_str() + at + 7, nullptr, 10);
}

// A daemon killed mid-stream sends no goodbye: the target ends that stream
// once the host has been silent for StreamTimeout, on record, and a new
// daemon then streams to the same output bit for bit.
TEST(TargetHostE2E, AVanishedHostFreesTheOutputWithinTheTimeoutForTheNextDaemon)
{
    constexpr int TIMEOUT_MS = 2000;
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    lab::DaemonProcess files(net, 0);
    const std::string capture = files.dir() + "/line.capture";
    lab::TargetProcess target(net, 1,
                              "[target]\nName=Den\n[output1]\nName=Line Out\nStreamTimeout=" +
                                  std::to_string(TIMEOUT_MS) + "\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const auto events = [&] { return lines(testsupport::readText(capture + ".streams")); };
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };

    // 30 s of 16-bit stereo at 48 kHz: still playing when the daemon dies.
    const std::string longWav = files.writeFile("long.wav", "");
    ASSERT_TRUE(testsupport::writeBytes(longWav, testsupport::wavFile(signal(48000 * 4 * 30), 48000, 2, 16)));
    const Bytes audio = signal(48000 * 4);
    const std::string shortWav = files.writeFile("short.wav", "");
    ASSERT_TRUE(testsupport::writeBytes(shortWav, testsupport::wavFile(audio, 48000, 2, 16)));

    std::string firstSocket;
    lab::DaemonProcess first(net, 0);
    ASSERT_TRUE(first.start(HOST, {demoDaemonSettings(first, firstSocket)}));
    ASSERT_TRUE(waitFor([&] { return !nodeOf(firstSocket, "Den", "Line Out").empty(); }, 30s)) << first.out();
    lab::DaemonProcess player(net, 0);
    ASSERT_TRUE(player.start(PLAY, {"--socket", firstSocket, "play", nodeOf(firstSocket, "Den", "Line Out"), longWav,
                                    "--period-frames", "4800", "--periods", "16"}));
    ASSERT_TRUE(waitFor([&] { return count("start ") == 1; }, 20s)) << first.out() << player.err();
    std::this_thread::sleep_for(300ms);

    first.kill();
    player.kill();
    const auto killed = SteadyClock::now();
    // The output comes free once the host has been silent for the time out:
    // a record line says so (the bound is generous, the order is the point).
    const auto timedOut = [&] {
        for (const auto& r : target.records())
            if (r.action == TARGET::ACTION_TIMEOUT) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(timedOut, std::chrono::milliseconds(TIMEOUT_MS) + 20s));
    EXPECT_GE(SteadyClock::now() - killed, std::chrono::milliseconds(TIMEOUT_MS) - 100ms);
    const auto records = target.records();
    const auto line = std::find_if(records.begin(), records.end(),
                                   [](const TARGET::TargetRecord& r) { return r.action == TARGET::ACTION_TIMEOUT; });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->port, 19701);
    // The host it names was silent for the whole time out before it.
    uint64_t lastHeard = 0;
    for (auto r = records.begin(); r != line; ++r)
        if (r->source == line->source) lastHeard = r->timeUs;
    ASSERT_NE(lastHeard, 0u) << "no datagram of " << line->source;
    EXPECT_GE(line->timeUs - lastHeard, uint64_t{TIMEOUT_MS} * 1000 - 1000);
    ASSERT_GE(events().size(), 2u);
    EXPECT_EQ(events()[1].rfind("end ", 0), 0u) << events()[1];
    EXPECT_NE(events()[1].find("reason=timeout"), std::string::npos) << events()[1];

    // A new daemon (another process, other ports) streams to the output.
    std::string secondSocket;
    lab::DaemonProcess second(net, 0);
    ASSERT_TRUE(second.start(HOST, {demoDaemonSettings(second, secondSocket)}));
    ASSERT_TRUE(waitFor([&] { return !nodeOf(secondSocket, "Den", "Line Out").empty(); }, 30s)) << second.out();
    lab::DaemonProcess secondPlayer(net, 0);
    EXPECT_EQ(secondPlayer.run(PLAY,
                               {"--socket", secondSocket, "play", nodeOf(secondSocket, "Den", "Line Out"), shortWav,
                                "--period-frames", "4800", "--periods", "16"},
                               30s),
              0)
        << secondPlayer.err() << second.out();
    ASSERT_TRUE(waitFor([&] { return count("end ") == 2; }, 20s)) << second.out();
    ASSERT_TRUE(second.signal(SIGINT));
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_EQ(target.stop(), 0);

    const std::vector<std::string> all = events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].rfind("start ", 0), 0u) << all[2];
    EXPECT_NE(all[3].find("reason=disconnect"), std::string::npos) << all[3];
    for (const auto& e : all) EXPECT_NE(e.rfind("gap ", 0), 0u) << e;
    if (!TIMING_FAITHFUL) return;
    const Bytes whole = testsupport::readBytes(capture);
    const uint64_t from = std::min<uint64_t>(startOffset(all[2]), whole.size());
    EXPECT_TRUE(audioBetweenSilence(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()), audio));
}

// A daemon killed mid-stream and started again on the same host: its new
// stream comes from the same address, so the target hands it the output as
// soon as the old stream has been silent for a moment, not after
// StreamTimeout (10 s here, so that the two cannot be mistaken). The old
// stream ends with reason "takeover", on record, and the new one plays bit
// for bit.
TEST(TargetHostE2E, ARestartedDaemonTakesItsSilentStreamsOutputAtOnce)
{
    constexpr int TIMEOUT_MS = 10000;
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    lab::DaemonProcess files(net, 0);
    const std::string capture = files.dir() + "/line.capture";
    lab::TargetProcess target(net, 1,
                              "[target]\nName=Den\n[output1]\nName=Line Out\nStreamTimeout=" +
                                  std::to_string(TIMEOUT_MS) + "\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const auto events = [&] { return lines(testsupport::readText(capture + ".streams")); };
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };

    const std::string longWav = files.writeFile("long.wav", "");
    ASSERT_TRUE(testsupport::writeBytes(longWav, testsupport::wavFile(signal(48000 * 4 * 30), 48000, 2, 16)));
    const Bytes audio = signal(48000 * 4);
    const std::string shortWav = files.writeFile("short.wav", "");
    ASSERT_TRUE(testsupport::writeBytes(shortWav, testsupport::wavFile(audio, 48000, 2, 16)));

    std::string firstSocket;
    lab::DaemonProcess first(net, 0);
    ASSERT_TRUE(first.start(HOST, {demoDaemonSettings(first, firstSocket)}));
    ASSERT_TRUE(waitFor([&] { return !nodeOf(firstSocket, "Den", "Line Out").empty(); }, 30s)) << first.out();
    lab::DaemonProcess player(net, 0);
    ASSERT_TRUE(player.start(PLAY, {"--socket", firstSocket, "play", nodeOf(firstSocket, "Den", "Line Out"), longWav,
                                    "--period-frames", "4800", "--periods", "16"}));
    ASSERT_TRUE(waitFor([&] { return count("start ") == 1; }, 20s)) << first.out() << player.err();
    std::this_thread::sleep_for(300ms);

    first.kill();
    player.kill();
    const auto killed = SteadyClock::now();

    std::string secondSocket;
    lab::DaemonProcess second(net, 0);
    ASSERT_TRUE(second.start(HOST, {demoDaemonSettings(second, secondSocket)}));
    ASSERT_TRUE(waitFor([&] { return !nodeOf(secondSocket, "Den", "Line Out").empty(); }, 30s)) << second.out();
    lab::DaemonProcess secondPlayer(net, 0);
    ASSERT_TRUE(secondPlayer.start(PLAY, {"--socket", secondSocket, "play", nodeOf(secondSocket, "Den", "Line Out"),
                                          shortWav, "--period-frames", "4800", "--periods", "16"}));
    // The stream starts and ends the target recorded, for a failure message.
    const auto starts = [&] {
        std::string text;
        for (const auto& r : target.records()) {
            if (r.name.rfind("CONNECT", 0) == 0 || r.action == TARGET::ACTION_TAKEOVER ||
                r.action == TARGET::ACTION_TIMEOUT)
                text += std::to_string(r.timeUs) + " " + r.source + " " + r.name + " " + r.action + "\n";
        }
        return text;
    };
    ASSERT_TRUE(waitFor([&] { return count("start ") == 2; }, 30s)) << starts() << secondPlayer.err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killed);
    std::printf("the new stream started %lld ms after the kill (StreamTimeout %d ms)\n",
                static_cast<long long>(took.count()), TIMEOUT_MS);
    EXPECT_LT(took, std::chrono::milliseconds(TIMEOUT_MS));
    EXPECT_EQ(secondPlayer.wait(30s), 0) << secondPlayer.err() << second.out();
    ASSERT_TRUE(waitFor([&] { return count("end ") == 2; }, 20s)) << second.out();
    ASSERT_TRUE(second.signal(SIGINT));
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_EQ(target.stop(), 0);

    // Taken over, not timed out: one record line of it, naming the old
    // stream's port, and the new stream's start after it.
    size_t takeovers = 0;
    size_t timeouts = 0;
    for (const auto& r : target.records()) {
        takeovers += r.action == TARGET::ACTION_TAKEOVER ? 1 : 0;
        timeouts += r.action == TARGET::ACTION_TIMEOUT ? 1 : 0;
        if (r.action == TARGET::ACTION_TAKEOVER) {
            EXPECT_EQ(r.port, 19701);
        }
    }
    EXPECT_EQ(takeovers, 1u);
    EXPECT_EQ(timeouts, 0u);
    const std::vector<std::string> all = events();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_NE(all[1].find("reason=takeover"), std::string::npos) << all[1];
    EXPECT_EQ(all[2].rfind("start ", 0), 0u) << all[2];
    EXPECT_NE(all[3].find("reason=disconnect"), std::string::npos) << all[3];
    for (const auto& e : all) EXPECT_NE(e.rfind("gap ", 0), 0u) << e;
    if (!TIMING_FAITHFUL) return;
    const Bytes whole = testsupport::readBytes(capture);
    const uint64_t from = std::min<uint64_t>(startOffset(all[2]), whole.size());
    EXPECT_TRUE(audioBetweenSilence(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()), audio));
}

// target/example.inf as shipped (the file itself, not a copy): the program
// starts with it, and the demo's daemon streams the demo's signal to its
// first output bit for bit. (Its stream framings used to offer the raw one
// without an EtherType: the daemon chose it and nothing played.)
TEST(TargetHostE2E, TheShippedExampleSettingsPlayBitExactWithTheDemosDaemon)
{
    lab::Lab net;
    ASSERT_TRUE(net.ok()) << net.error();
    {
        lab::TargetProcess program(net, 1, "");
        ASSERT_TRUE(
            program.start({VIZIRORA_TARGET_EXAMPLE, "--interface", net[1].ifname, "--record", program.recordPath()}))
            << program.errors();
        EXPECT_EQ(program.stop(), 0);
    }

    // The same file served in-process, so that its first output can capture.
    TARGET::TargetConfig config;
    std::string error;
    ASSERT_TRUE(TARGET::TargetConfig::load(VIZIRORA_TARGET_EXAMPLE, config, error)) << error;
    ASSERT_TRUE(TARGET::servableOn(config, net[1].ifname, error)) << error;
    lab::DaemonProcess files(net, 0);
    const std::string capture = files.dir() + "/capture.raw";
    config.outputs.at(0).capturePath = capture;
    TARGET::TargetServer server(config);
    bool opened = false;
    ASSERT_TRUE(net.run(1, [&] { opened = server.open(net[1].ifname, ""); }));
    ASSERT_TRUE(opened) << server.error();
    bool served = false;
    std::thread serving([&] { served = server.run(); });
    struct Stop {
        TARGET::TargetServer& server;
        std::thread& thread;
        ~Stop()
        {
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } stop{server, serving};

    std::string socketPath;
    lab::DaemonProcess daemon(net, 0);
    ASSERT_TRUE(daemon.start(HOST, {demoDaemonSettings(daemon, socketPath)}));
    ASSERT_TRUE(waitFor([&] { return !nodeOf(socketPath, config.name, "Analog Out").empty(); }, 30s))
        << daemon.out();

    // The demo's signal: 24-bit / 96 kHz stereo.
    const std::string wav = files.dir() + "/signal.wav";
    lab::DaemonProcess maker(net, 0);
    ASSERT_EQ(
        maker.run(CAPTURE, {"signal", wav, "--rate", "96000", "--bits", "24", "--channels", "2", "--seconds", "2"}),
        0)
        << maker.err();
    lab::DaemonProcess player(net, 0);
    EXPECT_EQ(player.run(PLAY,
                         {"--socket", socketPath, "play", nodeOf(socketPath, config.name, "Analog Out"), wav,
                          "--period-frames", "4800", "--periods", "16"},
                         60s),
              0)
        << player.err() << daemon.out();
    const auto ended = [&] {
        const auto e = lines(testsupport::readText(capture + ".streams"));
        return !e.empty() && e.back().rfind("end ", 0) == 0;
    };
    EXPECT_TRUE(waitFor(ended, 20s)) << daemon.out();
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
    server.stop();
    serving.join();
    EXPECT_TRUE(served) << server.error();

    const auto events = lines(testsupport::readText(capture + ".streams"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_NE(events.front().find("framing=full"), std::string::npos) << events.front();
    EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
    if (!TIMING_FAITHFUL) return;
    lab::DaemonProcess compare(net, 0);
    EXPECT_EQ(compare.run(CAPTURE, {"compare", wav, capture}), 0) << compare.out() << compare.err();
}

}  // namespace
