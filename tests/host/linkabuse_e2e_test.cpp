// The daemon as a real process in a private lab, streaming to a software
// target while the link is abused: a peer on the target's address that keeps
// asking for the same old packets, a foreign host spraying datagrams at
// every port the daemon has open, a link that loses a fifth of what it
// carries, and a target that leaves the stream start unanswered. The stream either goes on bit for bit or ends with its log
// line, and a stop signal always ends the daemon quickly.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "stream/Send.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"
#include "tests/target/LinkLoss.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testsupport::readBytes;
using testsupport::readText;
using testsupport::writeBytes;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

namespace {

const char* const TARGET =
    "[target]\nName=Den\nOutputText=Shelf B\n"
    "[output1]\nPort=19701\nName=Line Out\n";

// A signal without the PCM silence byte, so where it starts is plain.
Bytes signal(size_t bytes) { return testsupport::signalWithout(bytes, 987654); }

// The audio bytes of a capture (everything but silence) are audio itself,
// or with whole false the start of it: in order, unchanged, nothing missing
// in between.
::testing::AssertionResult soundIs(const Bytes& capture, const Bytes& audio, bool whole)
{
    Bytes sound;
    std::copy_if(capture.begin(), capture.end(), std::back_inserter(sound), [](uint8_t b) { return b != 0; });
    if (sound.size() > audio.size() || (whole && sound.size() != audio.size()))
        return ::testing::AssertionFailure() << sound.size() << " audio bytes for " << audio.size();
    const auto differ = std::mismatch(sound.begin(), sound.end(), audio.begin());
    if (differ.first != sound.end())
        return ::testing::AssertionFailure() << "first difference at " << differ.first - sound.begin() << " of "
                                             << sound.size();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

size_t starts(const std::string& capture)
{
    size_t n = 0;
    for (const auto& e : lines(readText(capture + ".streams"))) n += e.rfind("start ", 0) == 0 ? 1 : 0;
    return n;
}

// The local ports of every UDP socket in the namespace of process pid.
std::vector<uint16_t> udpPorts(pid_t pid)
{
    std::vector<uint16_t> ports;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp6");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

Bytes message(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1, uint16_t o2)
{
    Bytes b(VELANTO::messageTotal(0), 0);
    VELANTO::store16(&b[VELANTO::HEADER_MAGIC], VELANTO::MESSAGE_MAGIC);
    VELANTO::store16(&b[VELANTO::HEADER_LENGTH], VELANTO::lengthWord(0));
    VELANTO::store16(&b[VELANTO::HEADER_MESSAGE], id);
    VELANTO::store16(&b[VELANTO::HEADER_STATUS], status);
    VELANTO::store16(&b[VELANTO::HEADER_OPTION0], o0);
    VELANTO::store16(&b[VELANTO::HEADER_OPTION0 + 2], o1);
    VELANTO::store16(&b[VELANTO::HEADER_OPTION0 + 4], o2);
    return b;
}

sockaddr_in6 addressOf(const lab::Node& node, uint32_t scope, uint16_t port)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, node.link_local_bytes.data(), 16);
    sa.sin6_scope_id = scope;
    sa.sin6_port = htons(port);
    return sa;
}

// The daemon on node 0, the target on node 1, a foreign host on node 2.
class LinkAbuse : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net.ok()) << net.error(); }

    // Starts the daemon and waits for its node; the player plays audio
    // (48 kHz, 16-bit stereo) from a WAV file in the daemon's folder.
    void startStream(lab::DaemonProcess& daemon, lab::DaemonProcess& player, const Bytes& audio)
    {
        const std::string wav = daemon.writeFile("audio.wav", "");
        ASSERT_TRUE(writeBytes(wav, testsupport::wavFile(audio, 48000, 2, 16)));
        socketPath = daemon.dir() + "/bridge.sock";
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        ASSERT_TRUE(daemon.start(daemon.copyProgram(VIZIRORA_HOST_BINARY), {}));
        ASSERT_NE(daemon.waitOut("add node:", 20s), std::string::npos) << daemon.out() << daemon.err();
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        ASSERT_TRUE(client.connect(socketPath, error)) << error;
        ASSERT_TRUE(client.list(nodes, error)) << error;
        ASSERT_EQ(nodes.size(), 1u);
        ASSERT_TRUE(player.start(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play", std::to_string(nodes[0].node),
                                                        wav, "--period-frames", "4800", "--periods", "16"}));
    }

    bool waitStart(const std::string& capture, size_t n)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (starts(capture) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    lab::Lab net{lab::Options{3}};
    std::string socketPath;
};

// A peer on the target's address asks every 10 ms for the same old range of
// the running stream, for 10 s; the stop signal comes while it still asks.
TEST_F(LinkAbuse, RepeatedResendRequestsNeitherFreezeTheStreamNorTheStop)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        lab::DaemonProcess daemon(net, 0);
        const std::string capture = daemon.dir() + "/line.capture";
        lab::TargetProcess target(net, 1, std::string(TARGET) + "[output1]\nCapture=" + capture + "\n");
        ASSERT_TRUE(target.start()) << target.errors();
        const Bytes audio = signal(48000 * 4 * 20);
        lab::DaemonProcess player(net, 0);
        startStream(daemon, player, audio);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitStart(capture, 1)) << daemon.out();
        std::this_thread::sleep_for(500ms);

        // The newest data packet the target recorded: its sequence number
        // and where the daemon sends from.
        uint16_t seq = 0;
        uint16_t port = 0;
        for (const auto& r : target.records()) {
            if (r.message != VELANTO::SYNCHRO_DATA) continue;
            seq = r.option[0];
            port = static_cast<uint16_t>(std::stoul(r.source.substr(r.source.rfind(',') + 1)));
        }
        ASSERT_NE(port, 0);
        const uint16_t first = static_cast<uint16_t>(seq - 20);

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        lab::Thread peer(net[1].ns, [&] {
            const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
            if (fd < 0) return;
            const sockaddr_in6 to = addressOf(net[0], net[1].ifindex, port);
            const Bytes ask = message(VELANTO::SYNCHRO_INFO, VELANTO::STATUS_RESEND, 0, first, 20);
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!stop && std::chrono::steady_clock::now() < end) {
                if (::sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0)
                    ++sent;
                std::this_thread::sleep_for(10ms);
            }
            ::close(fd);
        });
        std::this_thread::sleep_for(9500ms);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(daemon.signal(sig));
        const int status = daemon.wait(20s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        stop = true;
        peer.join();
        player.kill();
        target.stop();
        EXPECT_EQ(status, 0) << daemon.err();
        std::printf("%d resend requests for %u; the daemon ended %lld ms after the signal\n", sent.load(), first,
                    static_cast<long long>(took.count()));
        EXPECT_LE(took, 3000ms) << daemon.out();
        EXPECT_GT(sent.load(), 100);

        // Either the session ended on the peer that does not hear its
        // resends, with the line that says so, or the stream went on
        // unharmed up to the stop.
        const std::string out = daemon.out();
        const bool ended = out.find("the target keeps asking for packet") != std::string::npos ||
                           out.find("   count error ") != std::string::npos;
        std::printf("%s\n", ended ? "the session ended on the peer" : "the stream went on");
        if (!ended && TIMING_FAITHFUL) {
            EXPECT_EQ(starts(capture), 1u);
            EXPECT_TRUE(soundIs(readBytes(capture), audio, false));
        }
    }
}

// The rate the issue asks a flood to reach (datagrams a second).
constexpr double FLOOD_RATE = 100000;

// Sends the same batch of datagrams, again and again, from its own socket
// in the foreign host's namespace until `end`: one system call per batch,
// everything prepared once. Counts what the kernel took.
void floodFrom(const lab::Node& daemonNode, const lab::Node& foreign, const std::vector<uint16_t>& ports,
               const std::vector<Bytes>& kinds, size_t offset, std::chrono::steady_clock::time_point end,
               std::atomic<uint64_t>& sent)
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    // Every port gets every kind within one batch.
    constexpr size_t BATCH = 512;
    std::vector<sockaddr_in6> to(BATCH);
    std::vector<iovec> iov(BATCH);
    std::vector<mmsghdr> msgs(BATCH);
    for (size_t i = 0; i < BATCH; ++i) {
        const size_t turn = i + offset;
        to[i] = addressOf(daemonNode, foreign.ifindex, ports[turn % ports.size()]);
        const Bytes& b = kinds[(turn / ports.size()) % kinds.size()];
        iov[i] = {const_cast<uint8_t*>(b.data()), b.size()};
        msgs[i].msg_hdr.msg_name = &to[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(to[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t mine = 0;
    while (std::chrono::steady_clock::now() < end) {
        const int n = ::sendmmsg(fd, msgs.data(), BATCH, 0);
        if (n > 0)
            mine += static_cast<uint64_t>(n);
        else
            std::this_thread::yield();
    }
    sent += mine;
    ::close(fd);
}

// A foreign host sprays small datagrams at every UDP port of the daemon,
// from three senders at once, as fast as they can (100,000 a second is the
// aim; each sender also pays for the lab link's delivery, so one alone
// falls short on a shared two-core machine), for 10 s of a stream: the
// stream arrives bit for bit and is never started again. The rate reached
// is printed.
TEST_F(LinkAbuse, FloodFromAForeignHostDoesNotBreakTheStream)
{
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/line.capture";
    lab::TargetProcess target(net, 1, std::string(TARGET) + "[output1]\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const Bytes audio = signal(48000 * 4 * 13);
    lab::DaemonProcess player(net, 0);
    startStream(daemon, player, audio);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitStart(capture, 1)) << daemon.out();
    const std::vector<uint16_t> ports = udpPorts(daemon.pid());
    ASSERT_FALSE(ports.empty());

    // Valid-looking messages the daemon would act on from its target
    // (resend requests, reports, goodbyes) and plain junk, all small.
    const std::vector<Bytes> kinds = {message(VELANTO::SYNCHRO_INFO, VELANTO::STATUS_RESEND, 0, 1, 1),
                                      message(VELANTO::SYNCHRO_INFO, 0, 0, 0, 1000),
                                      message(VELANTO::DISCONNECT_ANS, VELANTO::STATUS_OK, 0, 0, 0),
                                      Bytes(16, 0xA5)};
    constexpr int SENDERS = 3;
    std::atomic<uint64_t> sent{0};
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + 10s;
    {
        std::vector<std::unique_ptr<lab::Thread>> senders;
        for (int k = 0; k < SENDERS; ++k) {
            senders.push_back(std::make_unique<lab::Thread>(net[2].ns, [&, k] {
                floodFrom(net[0], net[2], ports, kinds, static_cast<size_t>(k) * 7, end, sent);
            }));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = seconds > 0 ? static_cast<double>(sent.load()) / seconds : 0.0;
    std::printf("flood: %llu datagrams to %zu ports from %d senders in %.1f s, %.0f a second (aim %.0f)\n",
                static_cast<unsigned long long>(sent.load()), ports.size(), SENDERS, seconds, rate, FLOOD_RATE);
    if (rate < FLOOD_RATE) std::printf("flood: this machine fell short of the aim\n");
    EXPECT_GT(sent.load(), 10000u);
    EXPECT_EQ(player.wait(60s), 0) << player.err();
    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
    target.stop();
    EXPECT_EQ(starts(capture), 1u) << readText(capture + ".streams");
    if (TIMING_FAITHFUL) {
        EXPECT_TRUE(soundIs(readBytes(capture), audio, true));
    }
}

// A target that answers everything but the stream start: the daemon's
// worker waits in that request (three windows of 10 s) when the stop signal
// comes, and the daemon still ends within a few seconds.
TEST_F(LinkAbuse, AStopDuringAnUnansweredStreamStartEndsTheDaemonQuickly)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        lab::DaemonProcess daemon(net, 0);
        lab::TargetProcess target(net, 1,
                                  "[target]\nName=Den\nOutputText=Shelf B\nSilent=CONNECT,CONNECTMS\n"
                                  "[output1]\nPort=19701\nName=Line Out\n");
        ASSERT_TRUE(target.start()) << target.errors();
        lab::DaemonProcess player(net, 0);
        startStream(daemon, player, signal(48000 * 4 * 20));
        if (HasFatalFailure()) return;
        const auto asked = [&] {
            for (const auto& r : target.records())
                if (r.message == VELANTO::CONNECT_REQ || r.message == VELANTO::CONNECTMS_REQ) return true;
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(asked()) << daemon.out();
        std::this_thread::sleep_for(200ms);

        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(daemon.signal(sig));
        const int status = daemon.wait(40s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        player.kill();
        target.stop();
        std::printf("the daemon ended %lld ms after the signal\n", static_cast<long long>(took.count()));
        EXPECT_EQ(status, 0) << daemon.err();
        EXPECT_LE(took, 3000ms) << daemon.out();
        // Still within the first window: the start was asked once.
        size_t starts = 0;
        for (const auto& r : target.records())
            starts += r.message == VELANTO::CONNECT_REQ || r.message == VELANTO::CONNECTMS_REQ ? 1 : 0;
        EXPECT_EQ(starts, 1u);
    }
}

// A fifth of every datagram lost both ways for 20 s (data, resends,
// resend requests and reports alike): the stream goes on, repaired bit for
// bit, or a session ends and a new one takes over; it never freezes, and
// the stop signal, sent while the loss goes on, ends the daemon quickly.
TEST_F(LinkAbuse, TwentyPercentLossNeitherFreezesTheStreamNorTheStop)
{
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/line.capture";
    lab::TargetProcess target(net, 1, std::string(TARGET) + "[output1]\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const Bytes audio = signal(48000 * 4 * 30);
    lab::DaemonProcess player(net, 0);
    startStream(daemon, player, audio);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitStart(capture, 1)) << daemon.out();

    targettest::LinkLoss loss(net, 0, 1, 20);
    ASSERT_TRUE(loss.ok()) << loss.error();
    // Audio keeps arriving through the loss: checked every 5 s.
    size_t before = readBytes(capture).size();
    int stalls = 0;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(5s);
        const size_t now = readBytes(capture).size();
        if (now <= before) ++stalls;
        before = now;
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.signal(SIGINT));
    const int status = daemon.wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    loss.stop();
    player.kill();
    target.stop();
    std::printf("%lld datagrams lost; the daemon ended %lld ms after the signal; %zu stream start(s)\n",
                static_cast<long long>(loss.dropped()), static_cast<long long>(took.count()), starts(capture));
    EXPECT_EQ(status, 0) << daemon.err();
    EXPECT_LE(took, 3000ms) << daemon.out();
    EXPECT_GT(loss.dropped(), 0);
    // Either a session ended on a request it could not serve (a packet
    // asked for once it had left the ring, or asked for too often), with
    // its line, or the one stream went on without a stall, repaired bit for
    // bit.
    const std::string out = daemon.out();
    const bool ended = out.find("   count error ") != std::string::npos ||
                       out.find("the target keeps asking for packet") != std::string::npos;
    std::printf("%s; %d of 4 checks saw no new audio\n", ended ? "a session ended" : "the stream went on", stalls);
    if (!ended && TIMING_FAITHFUL) {
        EXPECT_EQ(stalls, 0) << out;
        EXPECT_EQ(starts(capture), 1u);
        EXPECT_TRUE(soundIs(readBytes(capture), audio, false));
    }
}

}  // namespace
