// The daemon as a real process in a private lab with a hostile peer on the
// link: a new stream to a good target (the software target) must start
// within a second of the application's first write and arrive bit for bit,
// however the peer answers discovery. The peer is a small script in this
// test, run on a thread inside its own lab node only. It answers discovery,
// announces 65,535 outputs and then
//
//   silent outputs  never describes one of them, or
//   slow outputs    refuses each of them 25 ms late, which keeps a scan
//                   busy with it for as long as the daemon lets it;
//
// and always, a spoofed flood: from 32 further addresses of its node it
// answers every discovery question, and sends discovery answers nobody
// asked for, 500 a second, to the daemon's discovery port; none of those
// addresses answers anything else.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/BridgeClient.h"
#include "stream/Connection.h"
#include "stream/Send.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_HOST_NOLOG_BINARY
#error "VIZIRORA_HOST_NOLOG_BINARY must name the vizirora-host-nolog program"
#endif

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_THREAD__)
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

namespace {

const char* const GOOD_TARGET = "[target]\nName=Den\n[output1]\nPort=19701\nName=Line Out\n";

// A UDP socket bound to address (any address when empty) port 19642 on
// the node's interface, shared with the others of the peer.
int peerSocket(const std::string& address, uint32_t ifindex)
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(VELANTO::DISCOVERY_PORT);
    if (!address.empty()) {
        inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
        local.sin6_scope_id = ifindex;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Bytes message(VELANTO::MessageID id, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3, const std::string& text,
              VELANTO::StatusID status = VELANTO::STATUS_OK)
{
    VELANTO::SendBuffer m(id, status, o0, o1, o2, o3);
    if (!text.empty()) m.set_str(text);
    const ZEFRA::BufferCS_const w = m;
    return Bytes(w.data, w.data + w.size);
}

// The hostile peer: on a thread in node's namespace until stopped.
class HostilePeer {
public:
    static constexpr int SPOOFERS = 32;
    static constexpr int FLOOD_PER_SECOND = 500;

    static constexpr auto SLOW = std::chrono::milliseconds(25);

    HostilePeer(const lab::Lab& net, size_t node, bool slow) : net_(net), node_(node), slow_(slow) {}
    ~HostilePeer() { stop(); }

    bool start()
    {
        // The spoofing addresses: further link-local addresses of the
        // peer's own interface, usable at once.
        for (int i = 1; i <= SPOOFERS; ++i) {
            const std::string a = "fe80::9:" + std::to_string(i);
            if (net_.ip(node_, {"-6", "addr", "add", a + "/64", "dev", net_[node_].ifname, "nodad"}) != 0) return false;
            spoofAddresses_.push_back(a);
        }
        thread_ = std::make_unique<lab::Thread>(net_[node_].ns, [this] { run(); });
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!ready_.load() && !failed_.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return ready_.load();
    }
    void stop()
    {
        stop_.store(true);
        thread_.reset();
    }

    // Requests for one of its outputs.
    int outputRequests() const { return asked_.load(); }
    int spoofedSent() const { return spoofed_.load(); }
    int received() const { return received_.load(); }

private:
    void run()
    {
        const uint32_t ifindex = net_[node_].ifindex;
        // Multicast questions come to the wildcard socket, questions for
        // the peer's own address to the one bound to it; every answer goes
        // from the latter, so that it comes from the peer's own address
        // whichever the node would choose.
        const int group = peerSocket("", ifindex);
        const int main = peerSocket(net_[node_].link_local, ifindex);
        std::vector<int> spoofers;
        for (const std::string& a : spoofAddresses_) spoofers.push_back(peerSocket(a, ifindex));
        if (group < 0 || main < 0 || std::find(spoofers.begin(), spoofers.end(), -1) != spoofers.end()) {
            failed_.store(true);
            return;
        }
        ready_.store(true);

        sockaddr_in6 daemon{};
        bool daemonKnown = false;
        const Bytes findAnswer = message(VELANTO::FIND_ANS, 0, 0, 0, 0, "Hostile");
        const auto flood = std::chrono::microseconds(1000000 / FLOOD_PER_SECOND);
        auto nextFlood = std::chrono::steady_clock::now();
        size_t turn = 0;
        uint8_t buffer[2048];
        struct Late {
            std::chrono::steady_clock::time_point due;
            sockaddr_in6 to;
            Bytes bytes;
        };
        std::deque<Late> late;
        while (!stop_.load()) {
            pollfd p[2] = {{group, POLLIN, 0}, {main, POLLIN, 0}};
            poll(p, 2, 1);
            for (;;) {
                sockaddr_in6 from{};
                socklen_t size = sizeof(from);
                ssize_t got = recvfrom(group, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (got < 0) {
                    size = sizeof(from);
                    got = recvfrom(main, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
                }
                if (got < 0) break;
                ++received_;
                if (got < static_cast<ssize_t>(VELANTO::MESSAGE_HEADER_SIZE)) continue;
                const uint16_t id = VELANTO::load16(buffer + VELANTO::HEADER_MESSAGE);
                const uint16_t o0 = VELANTO::load16(buffer + VELANTO::HEADER_OPTION0);
                const uint16_t o1 = VELANTO::load16(buffer + VELANTO::HEADER_OPTION0 + 2);
                Bytes answer;
                switch (id) {
                case VELANTO::FIND_REQ:
                    daemon = from;
                    daemonKnown = true;
                    answer = findAnswer;
                    // Every other address of the node answers too.
                    for (int s : spoofers) {
                        sendto(s, findAnswer.data(), findAnswer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                               sizeof(from));
                    }
                    break;
                case VELANTO::NOTISNAME_REQ: answer = message(VELANTO::NOTISNAME_ANS, 0, 0, 0, 0, ""); break;
                case VELANTO::OUTPUT_REQ: answer = message(VELANTO::OUTPUT_ANS, 0, 0, 0, 0, "Hostile"); break;
                case VELANTO::PORT_REQ:
                    if (o0 == 0 && o1 == 0) {
                        answer = message(VELANTO::PORT_ANS, 0xFFFF, 0xFFFF, 0, 1, "");
                    } else {
                        ++asked_;
                        if (slow_) late.push_back({std::chrono::steady_clock::now() + SLOW, from,
                                                   message(VELANTO::PORT_ANS, o0, o1, 0, 0, "", VELANTO::STATUS_NONE)});
                    }
                    break;
                case VELANTO::STATUS_REQ:
                    if (o0 == 0) {
                        answer = message(VELANTO::STATUS_ANS, 0xFFFF, 0, 0, 1, "");
                    } else {
                        ++asked_;
                        if (slow_) late.push_back({std::chrono::steady_clock::now() + SLOW, from,
                                                   message(VELANTO::STATUS_ANS, o0, 0, 0, 0, "", VELANTO::STATUS_NONE)});
                    }
                    break;
                default: break;  // MTU probes and the rest: silence
                }
                if (!answer.empty()) {
                    sendto(main, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
                }
            }
            const auto now = std::chrono::steady_clock::now();
            while (!late.empty() && late.front().due <= now) {
                const Late& l = late.front();
                sendto(main, l.bytes.data(), l.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&l.to), sizeof(l.to));
                late.pop_front();
            }
            // Answers nobody asked for, without pause.
            while (daemonKnown && now >= nextFlood) {
                const int s = spoofers[turn++ % spoofers.size()];
                sendto(s, findAnswer.data(), findAnswer.size(), 0, reinterpret_cast<const sockaddr*>(&daemon),
                       sizeof(daemon));
                ++spoofed_;
                nextFlood += flood;
            }
        }
        close(group);
        close(main);
        for (int s : spoofers) close(s);
    }

    const lab::Lab& net_;
    size_t node_;
    bool slow_;
    std::vector<std::string> spoofAddresses_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::atomic<int> spoofed_{0};
    std::atomic<int> received_{0};
    std::unique_ptr<lab::Thread> thread_;
};

// A signal without the silence byte 0x00, so where it starts in a capture
// is plain.
Bytes signal(size_t bytes) { return testsupport::signalWithout(bytes, 4242); }

using testsupport::audioBetweenSilence;

bool isStreamData(const TARGET::TargetRecord& r)
{
    return r.action == TARGET::ACTION_CAPTURED || r.action == TARGET::ACTION_REPORTED;
}

// Both builds of the daemon, which must behave the same; the peer silent
// or slow.
using Param = std::tuple<const char*, bool>;
class HostilePeerDaemon : public ::testing::TestWithParam<Param> {};

TEST_P(HostilePeerDaemon, NewStreamStartsWithinASecondAndPlaysBitExact)
{
    lab::Lab net{lab::Options{3}};
    ASSERT_TRUE(net.ok()) << net.error();
    lab::DaemonProcess daemon(net, 0);
    const std::string capture = daemon.dir() + "/good.capture";
    lab::TargetProcess good(net, 1, std::string(GOOD_TARGET) + "[output1]\nCapture=" + capture + "\n");
    ASSERT_TRUE(good.start()) << good.errors();
    HostilePeer peer(net, 2, std::get<1>(GetParam()));
    ASSERT_TRUE(peer.start());

    const std::string socketPath = daemon.dir() + "/bridge.sock";
    daemon.writeFile("vizirora_setting.inf", "Debug=stdout\nBridge=user\nBridgeSocket=" + socketPath +
                                                 "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
    ASSERT_TRUE(daemon.start(daemon.copyProgram(std::get<0>(GetParam())), {}));
    // The good target gets its node although the peer sits on the link
    // from the first scan on (asked of the bridge: the silent build logs
    // nothing).
    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    const auto nodeBy = std::chrono::steady_clock::now() + 20s;
    while (nodes.empty() && std::chrono::steady_clock::now() < nodeBy) {
        std::this_thread::sleep_for(20ms);
        if (!client.isConnected() && !client.connect(socketPath, error)) continue;
        if (!client.list(nodes, error)) nodes.clear();
    }
    ASSERT_EQ(nodes.size(), 1u) << error << daemon.out() << daemon.err();

    // Wait until a scan is busy with the peer's outputs, so that the
    // stream starts while the peer does its worst.
    const auto busyBy = std::chrono::steady_clock::now() + 45s;
    while (peer.outputRequests() == 0 && std::chrono::steady_clock::now() < busyBy) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(peer.outputRequests(), 0) << "the daemon never asked the peer for an output: " << peer.received() << " received, " << peer.spoofedSent() << " spoofed";

    ASSERT_TRUE(client.list(nodes, error)) << error;
    ASSERT_EQ(nodes.size(), 1u) << "no node for the peer's outputs";
    BridgeNode node;
    ASSERT_TRUE(node.open(client, nodes.front().node, true, error)) << error;

    // 16-bit stereo at 48 kHz, 1 s.
    const Bytes audio = signal(48000 * 4);
    const size_t recordsBefore = good.records().size();
    // As a player does: open the stream, wait for the target to be
    // connected, write, start.
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.configure(StreamFormat{SampleFormat::S16, 48000, 2}, 0, 0, 5000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    const auto firstWrite = std::chrono::steady_clock::now();
    const size_t took = node.writeSome(audio.data(), audio.size());
    ASSERT_GT(took, 0u);
    node.start();

    // The target's first stream packet, as its record shows it (looked at
    // every few milliseconds: the figure can only come out larger).
    std::atomic<bool> seen{false};
    std::chrono::steady_clock::time_point firstPacket{};
    std::thread watcher([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            const auto records = good.records();
            if (std::any_of(records.begin() + static_cast<std::ptrdiff_t>(std::min(recordsBefore, records.size())),
                            records.end(), isStreamData)) {
                firstPacket = std::chrono::steady_clock::now();
                seen.store(true);
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    const bool written = node.write(audio.data() + took, audio.size() - took, 10000, nullptr, error);
    watcher.join();
    ASSERT_TRUE(written) << error;
    ASSERT_TRUE(seen.load()) << "no stream packet reached the target";
    const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(firstPacket - firstWrite).count();
    const auto openMs = std::chrono::duration_cast<std::chrono::milliseconds>(firstPacket - opened).count();
    std::printf("first write to first stream packet: %lld ms, open to first stream packet: %lld ms "
                "(peer: %d output requests, %d spoofed answers so far)\n",
                static_cast<long long>(startMs), static_cast<long long>(openMs), peer.outputRequests(),
                peer.spoofedSent());
    if (TIMING_FAITHFUL) {
        EXPECT_LT(startMs, 1000);
    }

    // Silence after the signal, so that the end of the audio leaves the
    // ring before the stream ends.
    const Bytes tail(node.bufferBytes() + 4 * node.periodBytes(), 0x00);
    ASSERT_TRUE(node.write(tail.data(), tail.size(), 10000, nullptr, error)) << error;
    ASSERT_TRUE(node.drain(10000, nullptr, error)) << error;
    node.close();
    const auto endBy = std::chrono::steady_clock::now() + 20s;
    while (std::string(testsupport::readText(capture + ".streams")).find("end ") == std::string::npos &&
           std::chrono::steady_clock::now() < endBy) {
        std::this_thread::sleep_for(20ms);
    }
    peer.stop();
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    EXPECT_EQ(daemon.err(), "");
    good.stop();
    EXPECT_NE(std::string(testsupport::readText(capture + ".streams")).find("reason=disconnect"), std::string::npos)
        << std::string(testsupport::readText(capture + ".streams"));
    if (TIMING_FAITHFUL) {
        EXPECT_TRUE(audioBetweenSilence(testsupport::readBytes(capture), audio));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, HostilePeerDaemon,
                         ::testing::Combine(::testing::Values(VIZIRORA_HOST_BINARY, VIZIRORA_HOST_NOLOG_BINARY),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& item) {
                             const bool logging = std::string(std::get<0>(item.param)) == VIZIRORA_HOST_BINARY;
                             return std::string(logging ? "Logging" : "Nolog") +
                                    (std::get<1>(item.param) ? "SlowPeer" : "SilentPeer");
                         });

}  // namespace
