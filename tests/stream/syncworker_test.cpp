// First: its warning switch must come before any library header.
#include "tests/support/AllocationCounter.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/Socket.h"
#include "base/UDPV6.h"
#include "stream/Sync.h"
#include "stream/SyncFeedback.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/stream/TargetMessage.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr ZEFRA::Clock MS = ZEFRA::CLOCK_MILLISECOND;

#if defined(__SANITIZE_THREAD__)
// Under the thread checker the worker runs many times slower: when packets
// arrive is then a matter of timing.
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

using testsupport::LogCapture;
constexpr const char* INFO = testsupport::INFO_PRIORITY;
constexpr const char* WARN = testsupport::WARNING_PRIORITY;
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;

// Link fields of the raw framing the scripted target asks for.
constexpr uint16_t RAW_TYPE = 0x88B5;
constexpr uint16_t RAW_SUBTYPE = 0x05;

// Stereo 16-bit PCM at 48 kHz: 4 bytes a frame.
constexpr uint64_t FORMAT = CH2 | PCM_S16 | BASE_48000 | MULT_1;
constexpr uint32_t FRAME = 4;
// 24.5 frames a packet: packets alternate 24 and 25 frames.
constexpr int32_t FRAMES_Q14 = 49 * 8192;

using targetmessage::message;
using targetmessage::options;

// The source signal: never a zero byte, so silence (0x00 for PCM) stands out.
uint8_t signal(uint64_t n) { return static_cast<uint8_t>(1 + n % 251); }

// One packet as the target received it.
struct Packet {
    Bytes bytes;
    bool onData = false;  // arrived on the data port (compact framings)
    bool onLog = false;   // arrived on the log port
    std::chrono::steady_clock::time_point at;

    uint16_t id() const { return bytes.size() >= MESSAGE_HEADER_SIZE ? load16(&bytes[HEADER_MESSAGE]) : 0; }
    uint16_t status() const { return load16(&bytes[HEADER_STATUS]); }
    uint16_t o(int i) const { return load16(&bytes[HEADER_OPTION0 + 2 * i]); }
    uint64_t option() const
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{bytes[HEADER_OPTION0 + i]} << (8 * i);
        return v;
    }
    Bytes payload() const
    {
        const int32_t n = payloadOfLengthWord(load16(&bytes[HEADER_LENGTH]));
        if (n <= 0 || MESSAGE_HEADER_SIZE + static_cast<size_t>(n) > bytes.size()) return {};
        return Bytes(bytes.begin() + MESSAGE_HEADER_SIZE, bytes.begin() + MESSAGE_HEADER_SIZE + n);
    }
};

// How the scripted target behaves.
struct Script {
    enum class Start { Answer, Refuse, Echo };
    Start start = Start::Answer;
    uint16_t startStatus = STATUS_OK;  // phase bits may be added
    bool compactPort = false;          // the start answer names a separate data port
    int framing = FRAMING_FULL;        // what arrives on the data port
    bool raw = false;                  // raw frames: the start answer names MAC, EtherType, sub-type
    int startDelayMs = 0;              // the start answer comes this late
    bool answerInfo = true;            // SYNCHRO_INFO for every info request
    uint64_t infoOption = options(8192, 0, 0, 0);  // on target: no correction
    uint16_t infoStatus = 0;
    bool answerDisconnect = true;
    // Sent just before DISCONNECT_ANS (a message the goodbye does not expect).
    std::vector<Bytes> beforeDisconnectAns;
    // Lines sent back when the host asks for log forwarding.
    std::vector<std::string> logLines;
    // Called for every data packet; may return messages to send back.
    std::function<std::vector<Bytes>(const Packet&)> onData;
};

// The target asks once, when data packet at arrives, for everything from
// first on again (with note); asked says that it did.
void askOnceForResend(Script& s, uint16_t at, uint16_t first, uint16_t note, std::atomic<bool>& asked)
{
    s.onData = [at, first, note, &asked](const Packet& p) -> std::vector<Bytes> {
        if (p.o(0) == at && !asked.exchange(true))
            return {message(SYNCHRO_INFO, STATUS_RESEND, options(0, first, note, 0))};
        return {};
    };
}

// A target in one lab node: a control socket and a data socket, answering
// by the script and keeping everything it received.
class Target {
public:
    Target(const lab::Lab& net, size_t node, Script script) : net_(net), node_(node), script_(std::move(script))
    {
        net.run(node, [&] {
            controlPort_ = 0;
            dataPort_ = 0;
            control_ = openSocket(controlPort_);
            data_ = openSocket(dataPort_);
            uint16_t logPort = DISCOVERY_PORT;
            log_ = openSocket(logPort);
            if (script_.raw) {
                raw_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
                sockaddr_ll sll{};
                sll.sll_family = AF_PACKET;
                sll.sll_protocol = htons(ETH_P_ALL);
                sll.sll_ifindex = static_cast<int>(net_[node_].ifindex);
                if (raw_ >= 0 && ::bind(raw_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
                    ::close(raw_);
                    raw_ = -1;
                }
            }
        });
        thread_ = std::make_unique<lab::Thread>(net[node].ns, [this] { loop(); });
    }
    ~Target() { stop(); }

    bool ok() const { return control_ >= 0 && data_ >= 0 && log_ >= 0 && (!script_.raw || raw_ >= 0); }
    ZEFRA::IPAddress address(size_t from) const
    {
        ZEFRA::IPAddress a;
        std::memcpy(a.address, net_[node_].link_local_bytes.data(), 16);
        a.if_index = net_[from].ifindex;
        a.setPort(controlPort_);
        return a;
    }
    uint16_t controlPort() const { return controlPort_; }
    uint16_t dataPort() const { return dataPort_; }
    std::vector<Packet> stop()
    {
        stop_ = true;
        if (thread_) thread_->join();
        thread_.reset();
        for (int* fd : {&control_, &data_, &log_, &raw_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return packets();
    }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return packets_;
    }
    // The host's control socket, once it has sent something.
    bool host(sockaddr_in6& out)
    {
        std::lock_guard<std::mutex> lock(lock_);
        out = host_;
        return haveHost_;
    }

private:
    int openSocket(uint16_t& port)
    {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0) return -1;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, net_[node_].link_local_bytes.data(), 16);
        sa.sin6_scope_id = net_[node_].ifindex;
        sa.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(fd);
            return -1;
        }
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin6_port);
        return fd;
    }

    std::vector<Bytes> answer(const Packet& p)
    {
        switch (p.id()) {
        case CONNECT_REQ:
        case CONNECTMS_REQ: {
            const uint16_t answerId = static_cast<uint16_t>(p.id() + 1);
            if (script_.startDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.startDelayMs));
            if (script_.start == Script::Start::Refuse) return {message(answerId, STATUS_NONE, 0)};
            if (script_.start == Script::Start::Echo) return {message(p.id(), STATUS_OK, 0)};
            if (script_.raw) {
                const auto& mac = net_[node_].mac;
                return {message(answerId, script_.startStatus, options(controlPort_, RAW_TYPE, RAW_SUBTYPE, 0),
                                Bytes(mac.begin(), mac.end()))};
            }
            const uint16_t o1 = script_.compactPort ? dataPort_ : 0;
            return {message(answerId, script_.startStatus, options(controlPort_, o1, 0, 0))};
        }
        case SYNCHRO_DATA: {
            std::vector<Bytes> out;
            if (script_.onData) out = script_.onData(p);
            if (forwarding_ && p.o(0) == 50) {
                for (const std::string& line : script_.logLines)
                    out.push_back(
                        message(TARGETLOG_ANS, STATUS_OK, options(2, 0, 0, 0), Bytes(line.begin(), line.end())));
            }
            // In the compact framings the info request is bit 7 of the tag.
            const bool info = p.onData ? false : (p.status() & STATUS_INFO_REQUEST) != 0;
            if (info && script_.answerInfo) out.push_back(message(SYNCHRO_INFO, script_.infoStatus, script_.infoOption));
            return out;
        }
        case DISCONNECT_REQ: {
            if (!script_.answerDisconnect) return {};
            std::vector<Bytes> out = script_.beforeDisconnectAns;
            out.push_back(message(DISCONNECT_ANS, STATUS_OK, 0));
            return out;
        }
        case TARGETLOG_REQ: {
            forwarding_ = p.o(0) == 1;
            return {message(TARGETLOG_ANS, STATUS_OK, 0)};
        }
        default: return {};
        }
    }

    void loop()
    {
        std::vector<uint8_t> data(70000);
        while (!stop_) {
            pollfd p[4] = {{control_, POLLIN, 0}, {data_, POLLIN, 0}, {log_, POLLIN, 0}, {raw_, POLLIN, 0}};
            if (::poll(p, raw_ >= 0 ? 4 : 3, 5) <= 0) continue;
            for (int i = 0; i < (raw_ >= 0 ? 4 : 3); ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                sockaddr_in6 from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    ::recvfrom(p[i].fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                Packet packet;
                packet.bytes.assign(data.begin(), data.begin() + n);
                if (i == 3) {
                    // Only the stream's frames; the link carries other traffic too.
                    if (n < 16 || data[12] != (RAW_TYPE >> 8) || data[13] != (RAW_TYPE & 0xFF)) continue;
                }
                packet.onData = i == 1 || i == 3;
                packet.onLog = i == 2;
                packet.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    packets_.push_back(packet);
                    if (!haveHost_ && i == 0) {
                        host_ = from;
                        haveHost_ = true;
                    }
                }
                if (packet.onData) {
                    // A compact packet carries only its tag; bit 7 asks for a report.
                    if (packet.bytes.empty()) continue;
                    const uint8_t tag = script_.framing == FRAMING_TRAILER ? packet.bytes.back()
                                        : script_.framing == FRAMING_ETHER ? packet.bytes[15]
                                                                            : packet.bytes[0];
                    if ((tag & 0x80) != 0 && script_.answerInfo) {
                        const Bytes b = message(SYNCHRO_INFO, script_.infoStatus, script_.infoOption);
                        ::sendto(control_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&host_), sizeof(host_));
                    }
                    continue;
                }
                if (packet.bytes.size() < MESSAGE_HEADER_SIZE) continue;
                for (const Bytes& b : answer(packet))
                    ::sendto(p[i].fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    const lab::Lab& net_;
    size_t node_;
    Script script_;
    int control_ = -1;
    int data_ = -1;
    int log_ = -1;
    int raw_ = -1;
    bool forwarding_ = false;
    uint16_t controlPort_ = 0;
    uint16_t dataPort_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Packet> packets_;
    sockaddr_in6 host_{};
    bool haveHost_ = false;
    std::unique_ptr<lab::Thread> thread_;
};

// A control socket opened in the calling node. Sends of one message kind
// can be made to fail: the n-th (from 0) send list that carries it.
class HostSocket : public ZEFRA::UDPV6 {
public:
    uint16_t failId = 0;
    int failAt = 0;
    int seen = 0;
    std::set<int32_t> dataWaitModes;  // wait modes stream data was sent with
    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& s, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& r, ZEFRA::IPAddress* from,
                      ZEFRA::EthernetSocket* other) override
    {
        if (!s.empty() && s[0]->len >= 6 && load16(s[0]->data + s[0]->offset + HEADER_MESSAGE) == SYNCHRO_DATA)
            dataWaitModes.insert(getWaitMode());
        if (failId != 0 && !s.empty() && s[0]->len >= 6 && load16(s[0]->data + s[0]->offset + HEADER_MESSAGE) == failId &&
            seen++ == failAt)
            return false;
        return UDPV6::send_receive(s, deadline, r, from, other);
    }
    // Kernel pacing: the launch times of each hand-over that carried
    // packets, when asked to keep them (keeping allocates).
    bool keepLaunches = false;
    std::vector<std::vector<ZEFRA::Clock>> launches;
    bool sendLaunched(ZEFRA::Array<ZEFRA::EthernetBuffer*>& s, const ZEFRA::Clock* at, ZEFRA::Clock wake) override
    {
        if (keepLaunches && !s.empty()) launches.emplace_back(at, at + s.count);
        return UDPV6::sendLaunched(s, at, wake);
    }
    bool openIn()
    {
        setReceiveSize(4096);
        ZEFRA::IPAddress local;
        return open(ZEFRA::Socket::UDP_V6) && setBlocking(false) && bindV6(local, 1);
    }
};

// 1 ms cycles of 2 packets of 24.5 frames.
Profile fixProfile()
{
    Profile p;
    p.cycle = 1 * MS;
    p.packets = 2;
    p.frames = FRAMES_Q14;
    p.packDataSize = 200;
    p.mode = PROFILE_MODE_FIX;
    return p;
}

// The session under test: blocks of the known signal from getNewStream.
class WorkerSync : public Sync {
public:
    enum class End { Disconnect, Timeout };

    using Sync::Sync;

    // The stream as setSink/setSinkConfigure/configTransfer would leave it:
    // the session socket hears the target only, unless hearEveryone asks for
    // the socket of a transport that cannot filter.
    bool prepare(const ZEFRA::IPAddress& target, uint32_t ms, const Profile& p)
    {
        if (!hearEveryone) hearOnlyTarget(target);
        sinkConfig = FormatConfigure(FORMAT);
        hostConfig = sinkConfig;
        msResult = ms;
        targetAddress = target;
        logAddress = target;
        logAddress.setPort(DISCOVERY_PORT);
        return setConfigTransfer(p);
    }

    // Two profiles from the target-driven search: the preferred one and the
    // fall-back for late cycles.
    bool prepareTwo(const ZEFRA::IPAddress& target)
    {
        if (!prepare(target, MS_RESULT_DISABLE, fixProfile())) return false;
        profiles.getMaker().setParameter(10, 1000, 0, FRAME, FRAME);
        return configTransferAuto(1 * MS, 1 * MS, 4 * MS) && getProfileCount() == 2;
    }

    bool getNewStreamCmp() override
    {
        // Turns 100 to 400 of the worker are counted.
        ++turns;
        if (countTurns && turns == 100) countAllocations = true;
        if (countTurns && turns == 400) {
            countAllocations = false;
            counted = true;
        }
        if (slowTurns > 0) {
            --slowTurns;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        return true;
    }
    std::atomic<int> slowTurns{0};
    bool hearEveryone = false;
    bool countTurns = false;
    int turns = 0;
    bool counted = false;

    bool getNewStream(_velanto_stream& b) override
    {
        if (nullBlockAt >= 0 && given == nullBlockAt) {
            nullBlockAt = -1;
            b.data = nullptr;
            b.size = 0;
            return true;
        }
        if (given >= blocks) {
            if (end == End::Disconnect) disconnect_flgset();
            return false;
        }
        for (size_t i = 0; i < block.size(); ++i) block[i] = signal(produced + i);
        produced += block.size();
        ++given;
        b.data = block.data();
        b.size = block.size();
        return true;
    }
    void statusUpdate() override { ++updates; }

    // Worker side, read after the worker was joined.
    int blocks = 0;
    int given = 0;
    int nullBlockAt = -1;
    End end = End::Disconnect;
    uint64_t produced = 0;
    Bytes block = Bytes(388);
    std::atomic<int> updates{0};
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct RunOptions {
    uint32_t ms = Sync::MS_RESULT_DISABLE;
    Sync::THRED_MODE mode = Sync::NOSTATUSREQ;
    ZEFRA::Clock info = 100 * MS;
    int blocks = 100;
    WorkerSync::End end = WorkerSync::End::Disconnect;
    int nullBlockAt = -1;
    bool twoProfiles = false;
    bool random = false;  // profile 0 draws cycles between 0.5 and 1 ms
    bool countAllocations = false;
    bool closeWhileConnecting = false;
    int cpu = -1;
    bool play = true;
    uint16_t failId = 0;  // with failAt: the send list to fail
    int failAt = 0;
    // The session socket without the kernel's sender filter: every stranger
    // reaches the worker, which must tell them apart itself.
    bool hearEveryone = false;
    // Kernel pacing: cycles per wake-up, and whether the path is trusted to
    // hold packets to their launch time.
    unsigned kernelPacing = 0;
    bool pacingTrust = false;
    bool keepLaunches = false;
    // Runs in node 0 while the session streams (after play).
    std::function<void(WorkerSync&)> during;
};

struct RunResult {
    bool counted = false;  // the allocation count covers its turns
    std::set<int32_t> dataWaitModes;
    int32_t waitModeAfter = -1;
    bool connected = false;  // state 2 after connectWait
    uint32_t finalState = 99;
    uint64_t produced = 0;
    int updates = 0;
    FormatConfigure sinkConfig;
    std::vector<std::vector<ZEFRA::Clock>> launches;
};

// Connects a session in node 0 to target, plays, and waits (10 s at most)
// until the worker has ended.
RunResult runSession(const lab::Lab& net, const Target& target, const RunOptions& o)
{
    RunResult result;
    net.run(0, [&] {
        HostSocket socket;
        ASSERT_TRUE(socket.openIn());
        socket.failId = o.failId;
        socket.failAt = o.failAt;
        socket.keepLaunches = o.keepLaunches;
        ZEFRA::UDPV6 stream;
        if (o.ms == Sync::MS_RESULT_DDS) {
            ASSERT_TRUE(stream.open(ZEFRA::Socket::RAW_PACKET));
            ASSERT_TRUE(stream.raw_connect(static_cast<unsigned short>(net[0].ifindex)));
        }
        WorkerSync sync(socket, o.ms == Sync::MS_RESULT_DDS ? &stream : nullptr);
        sync.hearEveryone = o.hearEveryone;
        ASSERT_TRUE(sync.open(o.mode, o.info, static_cast<unsigned short>(net[0].ifindex), "host-a", 7, o.cpu, -1, 0,
                              Sync::MS_DISABLE));
        sync.setKernelPacing(o.kernelPacing, o.pacingTrust);
        if (o.twoProfiles) {
            ASSERT_TRUE(sync.prepareTwo(target.address(0)));
        } else if (o.random) {
            Profile p = fixProfile();
            p.mode = PROFILE_MODE_RANDOM;
            p.minCycle = ZEFRA::CLOCK_MICROSECOND * 500;
            ASSERT_TRUE(sync.prepare(target.address(0), o.ms, p));
        } else {
            ASSERT_TRUE(sync.prepare(target.address(0), o.ms, fixProfile()));
        }
        sync.blocks = o.blocks;
        sync.end = o.end;
        sync.nullBlockAt = o.nullBlockAt;
        sync.countTurns = o.countAllocations;
        ASSERT_TRUE(sync.connect(-1));
        if (o.closeWhileConnecting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sync.close();
        }
        sync.connectWait();  // false when the worker already gave up
        result.connected = sync.getState() == Sync::STATE_STREAMING;
        if (result.connected && o.play) sync.play();
        if (result.connected && o.during) o.during(sync);
        EXPECT_TRUE(waitFor([&] { return sync.getState() == Sync::STATE_IDLE; }, std::chrono::seconds(10)));
        sync.close();
        result.finalState = sync.getState();
        result.produced = sync.produced;
        result.updates = sync.updates;
        result.sinkConfig = sync.getSinkConfig();
        result.counted = sync.counted;
        result.dataWaitModes = socket.dataWaitModes;
        result.waitModeAfter = socket.getWaitMode();
        result.launches = socket.launches;
    });
    return result;
}

std::vector<Packet> dataPackets(const std::vector<Packet>& all)
{
    std::vector<Packet> out;
    for (const Packet& p : all)
        if (p.id() == SYNCHRO_DATA && !p.onData) out.push_back(p);
    return out;
}

// The first packet that did not go to the log port: the start request.
Packet startRequest(const std::vector<Packet>& all)
{
    for (const Packet& p : all)
        if (!p.onLog) return p;
    return Packet{};
}

// Bytes of packet number s: its share of the 24.5-frame rate.
size_t expectedSize(uint64_t s) { return FRAME * ((s + 1) * 49 / 2 - s * 49 / 2); }

// After the silence it starts with, audio carries the produced source bytes
// exactly as they were given (complemented for a target that inverts);
// start, when asked, says where they begin.
void expectSourceAfterSilence(const Bytes& audio, uint64_t produced, bool inverted = false, size_t* start = nullptr)
{
    const uint8_t mute = inverted ? 0xFF : 0x00;
    const auto first = std::find_if(audio.begin(), audio.end(), [mute](uint8_t b) { return b != mute; });
    ASSERT_NE(first, audio.end());
    const size_t from = static_cast<size_t>(first - audio.begin());
    ASSERT_GE(audio.size(), from + produced);
    for (uint64_t n = 0; n < produced; ++n) {
        const uint8_t expected = inverted ? static_cast<uint8_t>(~signal(n)) : signal(n);
        ASSERT_EQ(audio[from + n], expected) << n;
    }
    if (start != nullptr) *start = from;
}

// Sends datagrams from node 2 to the host's control socket: called over and
// over with a non-blocking socket of node 2 and that address.
using Stranger = std::function<void(int fd, const sockaddr_in6& host)>;

// One lab for the suite: node 0 the host, node 1 the target, node 2 a
// stranger on the same link.
class SyncWorkerLab : public lab::LabSuite<3> {
protected:
    struct Run {
        RunResult result;
        std::vector<Packet> packets;  // everything the target received
    };

    // Streams one session (runSession) against a scripted target in node 1,
    // which stops when the session has ended. With a stranger, node 2 runs
    // it from when the host's control socket is known until then.
    static Run stream(const Script& script, const RunOptions& o, const Stranger& stranger = nullptr)
    {
        Target target(net(), 1, script);
        if (!target.ok()) {
            ADD_FAILURE() << "the scripted target's sockets did not open";
            return {};
        }
        std::atomic<bool> stop{false};
        std::unique_ptr<lab::Thread> neighbour;
        if (stranger) {
            neighbour = std::make_unique<lab::Thread>(net()[2].ns, [&] {
                const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                if (fd < 0) return;
                sockaddr_in6 host{};
                while (!stop) {
                    if (!target.host(host)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    host.sin6_scope_id = net()[2].ifindex;
                    stranger(fd, host);
                }
                ::close(fd);
            });
        }
        Run run;
        run.result = runSession(net(), target, o);
        stop = true;
        if (neighbour) neighbour->join();
        run.packets = target.stop();
        return run;
    }
};

// ====================================================== the controller

TEST(SyncFeedbackMath, ErrorForms)
{
    const struct {
        uint16_t o0, o1, o2;
        int16_t e;
    } cases[] = {
        {0, 900, 1000, -1638},  {0, 1000, 1000, 0},     {0, 1500, 1000, 8192},  {0, 5, 0, 0},
        {0xBFFF, 0, 0, 16383},  {0xC000, 0, 0, -16384}, {0x8000, 0, 0, 0},      {8192, 0, 0, 0},
        {4096, 0, 0, -8192},    {12288, 0, 0, 8192},
        // Far above the aim: the largest error, not a wrapped negative one.
        {0, 60000, 1000, 32767},
        {24575, 0, 0, 32766},   {24576, 0, 0, 32767},   {0x7FFF, 0, 0, 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.o0) + "/" + std::to_string(c.o1) + "/" + std::to_string(c.o2));
        EXPECT_EQ(SyncFeedback::error(c.o0, c.o1, c.o2), c.e);
    }
}

TEST(SyncFeedbackMath, WorkedExampleAndClamp)
{
    SyncFeedback f(1);
    const int16_t e = SyncFeedback::error(0, 900, 1000);
    EXPECT_EQ(f.update(e), 230);
    EXPECT_EQ(SyncFeedback::correctFrames(24576, f.control()), 24921);
    // The same report again: only the proportional part adds up, to the
    // upper bound and no further.
    std::vector<int16_t> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(f.update(e));
    EXPECT_EQ(seen, (std::vector<int16_t>{296, 362, 428, 491, 491, 491}));

    // A target far above its aim pulls down to the lower bound.
    SyncFeedback down(1);
    for (int i = 0; i < 20; ++i) down.update(16383);
    EXPECT_EQ(down.control(), SyncFeedback::CONTROL_MIN);

    // A fixed-size profile stretches or shrinks the cycle instead.
    EXPECT_EQ(SyncFeedback::correctCycle(16384 * MS, 230), (16384 - 230) * MS);
    EXPECT_EQ(SyncFeedback::correctCycle(16384 * MS, -1638), (16384 + 1638) * MS);
}

TEST(SyncFeedbackMath, AveragingDepth)
{
    // Depth 2: the first report counts half, the second the mean of both.
    SyncFeedback f(2);
    EXPECT_EQ(f.update(-1638), 0 - ((-819 * 655) >> 14) - ((-819 * 1638) >> 14));
    EXPECT_EQ(f.average(), -819);
    f.update(-1638);
    EXPECT_EQ(f.average(), -1638);
    // Depth beyond the history is the whole history.
    SyncFeedback deep(50);
    for (int i = 0; i < 8; ++i) deep.update(800);
    EXPECT_EQ(deep.average(), 800);
}

// ====================================================== the stream

TEST_F(SyncWorkerLab, StreamsTheSourceInSequenceAndSaysGoodbye)
{
    LogCapture log;
    RunOptions o;
    o.nullBlockAt = 3;  // a block without data is dropped
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_GE(r.updates, 2);  // streaming, then idle

    // The start request comes first, with the target's format.
    const Packet request = startRequest(all);
    ASSERT_GE(request.bytes.size(), MESSAGE_HEADER_SIZE);
    EXPECT_EQ(request.id(), CONNECT_REQ);
    EXPECT_EQ(request.status(), 0);
    EXPECT_EQ(request.option(), FORMAT);

    // Data in sequence from 0, every size by the 24.5-frame rate, flags only
    // where they belong.
    const std::vector<Packet> data = dataPackets(all);
    ASSERT_GT(data.size(), 200u);
    Bytes audio;
    int lastOfCycle = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(data[i].o(0), static_cast<uint16_t>(i));
        EXPECT_EQ(data[i].o(1) | data[i].o(2) | data[i].o(3), 0);
        const Bytes payload = data[i].payload();
        ASSERT_EQ(payload.size(), expectedSize(i));
        const uint16_t status = data[i].status();
        EXPECT_EQ(status & ~0x60, 0);
        if (status & STATUS_INFO_REQUEST) {
            EXPECT_TRUE(status & STATUS_CYCLE_END);
        }
        if (status & STATUS_CYCLE_END) ++lastOfCycle;
        audio.insert(audio.end(), payload.begin(), payload.end());
    }
    // Two or, in a late turn, four packets a cycle.
    EXPECT_GE(lastOfCycle * 4, static_cast<int>(data.size()));
    EXPECT_LE(lastOfCycle * 2, static_cast<int>(data.size()));
    // The pre-roll is silence.
    EXPECT_EQ(data[0].payload(), Bytes(expectedSize(0), 0));
    EXPECT_EQ(data[1].payload(), Bytes(expectedSize(1), 0));

    // After silence, the source exactly as it was given, then silence to
    // the end.
    ASSERT_EQ(r.produced, 100u * 388u);
    size_t start = 0;
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced, false, &start));
    EXPECT_TRUE(std::all_of(audio.begin() + static_cast<long>(start + r.produced), audio.end(),
                            [](uint8_t b) { return b == 0; }));

    // Sent at their due times: a 1 ms cycle of two packets never runs
    // ahead of the clock.
    const auto span = data.back().at - data.front().at;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(span).count(),
              static_cast<long>((data.size() / 2 - 4) * 800));

    // Goodbye after the last data packet, to the stream control port.
    size_t lastData = 0, firstDisconnect = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].id() == SYNCHRO_DATA) lastData = i;
        if (all[i].id() == DISCONNECT_REQ && firstDisconnect == all.size()) firstDisconnect = i;
    }
    ASSERT_LT(firstDisconnect, all.size());
    EXPECT_GT(firstDisconnect, lastData);
    EXPECT_EQ(all[firstDisconnect].status(), 0);

    EXPECT_TRUE(LogCapture::has(INFO, "wth start  FEEDBACK:1  Info=100"));
    EXPECT_TRUE(LogCapture::has(INFO, "Worker Thread Priority change HIGH"));
    EXPECT_TRUE(LogCapture::has(INFO, "Host Phase Normal"));
    EXPECT_TRUE(LogCapture::has(INFO, "Play Phase Normal"));
    EXPECT_TRUE(LogCapture::has(INFO, "MS disable"));
    EXPECT_TRUE(LogCapture::has(INFO, "redy to play loop start"));
    EXPECT_TRUE(LogCapture::has(ERROR, "buffer falt"));
    EXPECT_TRUE(LogCapture::has(INFO, "buffer Final"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ sent"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    EXPECT_TRUE(LogCapture::has(INFO, "wth end"));
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_REQ ERROR"));
}

TEST_F(SyncWorkerLab, InfoRequestsAndTheControllersReaction)
{
    LogCapture log;
    Script s;
    s.infoOption = options(0, 900, 1000, 0);  // the target runs 10 % short
    RunOptions o;
    o.info = 20 * MS;  // 16 cycles of 1 ms win: 16 ms
    o.blocks = 400;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);

    EXPECT_FALSE(LogCapture::has(INFO, "infoRequestTime change"));
    const std::vector<std::string> reports = LogCapture::lines(INFO, "info rcv ");
    ASSERT_GE(reports.size(), 6u);
    EXPECT_NE(reports[0].find("e=-1638 "), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("control=230 "), std::string::npos) << reports[0];
    EXPECT_NE(reports[4].find("control=491 "), std::string::npos) << reports[4];

    // Info requests no closer than the interval allows: about one per 20 ms.
    const std::vector<Packet> data = dataPackets(all);
    size_t requests = 0;
    for (const Packet& p : data) requests += (p.status() & STATUS_INFO_REQUEST) != 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(data.back().at - data.front().at).count();
    EXPECT_GE(requests, 6u);
    EXPECT_LE(requests, static_cast<size_t>(ms / 20 + 3));

    // The correction made the packets about 3 % larger than 24.5 frames.
    ASSERT_GT(data.size(), 400u);
    uint64_t late = 0;
    for (size_t i = data.size() - 200; i < data.size(); ++i) late += data[i].payload().size();
    EXPECT_GT(late, 200u * 98u * 102 / 100);
}

// A run of resends larger than the resend credit goes out in parts, with
// new packets between them: each part must go on where the last one ended,
// or packets of the run are skipped and others sent twice.
TEST_F(SyncWorkerLab, AResendRunSpreadOverTurnsSendsEveryAskedPacketOnceInOrder)
{
    LogCapture log;
    Script s;
    std::atomic<bool> asked{false};
    askOnceForResend(s, 300, 260, 7, asked);
    RunOptions o;
    o.blocks = 300;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);
    ASSERT_TRUE(asked);

    std::map<uint16_t, Bytes> firstSeen;
    std::vector<uint16_t> again;
    bool newBetween = false;
    for (const Packet& p : dataPackets(all)) {
        const uint16_t seq = p.o(0);
        const auto seen = firstSeen.find(seq);
        if (seen == firstSeen.end()) {
            firstSeen[seq] = p.payload();
            if (!again.empty() && seq > again.back()) newBetween = true;
            continue;
        }
        SCOPED_TRACE(seq);
        EXPECT_EQ(p.payload(), seen->second);
        again.push_back(seq);
    }
    // From 260 on, every packet once, in order, up to the newest when asked.
    ASSERT_GE(again.size(), 40u);
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], 260 + i) << i;
    EXPECT_GE(again.back(), 299);
    // The credit did spread the run (otherwise this test shows nothing).
    EXPECT_TRUE(newBetween);
}

TEST_F(SyncWorkerLab, LongInfoIntervalIsKeptAndShortOneRaised)
{
    LogCapture log;
    RunOptions o;
    o.info = 5 * MS;
    o.blocks = 20;
    stream(Script{}, o);
    EXPECT_TRUE(LogCapture::has(INFO, "infoRequestTime change 5ms to 16ms"));
}

TEST_F(SyncWorkerLab, ResendRequestIsAnsweredWithThePacketsFromThatSequence)
{
    // Paced by the worker, and by the kernel in batches of four cycles,
    // where the request is read only at a wake-up.
    for (const unsigned pacing : {0u, 4u}) {
        SCOPED_TRACE(pacing);
        LogCapture log;
        Script s;
        std::atomic<bool> asked{false};
        askOnceForResend(s, 300, 296, 7, asked);
        RunOptions o;
        o.blocks = 200;
        o.kernelPacing = pacing;
        o.pacingTrust = true;
        const auto [r, all] = stream(s, o);
        ASSERT_TRUE(r.connected);
        ASSERT_TRUE(asked);

        const std::vector<Packet> data = dataPackets(all);
        std::map<uint16_t, Bytes> firstSeen;
        size_t resendAt = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            const uint16_t seq = data[i].o(0);
            if (firstSeen.count(seq) != 0) {
                resendAt = i;
                break;
            }
            firstSeen[seq] = data[i].payload();
        }
        ASSERT_NE(resendAt, 0u);
        // From 296 up to the newest, each once, in order and unchanged. A
        // request that arrives late (a slow machine) asks for a run longer than
        // one turn's resend room: new packets may then come between its parts,
        // and they go on from where the new ones were, none skipped.
        const uint16_t newest = data[resendAt - 1].o(0);
        ASSERT_GE(newest, 300);
        std::vector<uint16_t> resent;
        uint16_t nextNew = static_cast<uint16_t>(newest + 1);
        for (size_t i = resendAt; i < data.size(); ++i) {
            const uint16_t seq = data[i].o(0);
            SCOPED_TRACE(seq);
            if (seq >= 296 && seq <= newest) {
                resent.push_back(seq);
                EXPECT_EQ(data[i].payload(), firstSeen[seq]);
                EXPECT_EQ(data[i].status() & STATUS_INFO_REQUEST, 0);
            } else {
                EXPECT_EQ(seq, nextNew);
                nextNew = static_cast<uint16_t>(seq + 1);
            }
        }
        std::vector<uint16_t> run;
        for (uint16_t seq = 296; seq <= newest; ++seq) run.push_back(seq);
        EXPECT_EQ(resent, run);
        // Nothing else was sent twice.
        std::set<uint16_t> seen;
        size_t twice = 0;
        for (const Packet& p : data) twice += !seen.insert(p.o(0)).second;
        EXPECT_EQ(twice, static_cast<size_t>(newest - 296 + 1));
        EXPECT_EQ(LogCapture::lines(INFO, "   count resend ").size(), 1u);
    }
}

TEST_F(SyncWorkerLab, ResendBeyondTheRingEndsTheSession)
{
    LogCapture log;
    Script s;
    s.onData = [&](const Packet& p) -> std::vector<Bytes> {
        // Asks for a packet that is not built yet: reaches back 65535.
        if (p.o(0) == 100) return {message(SYNCHRO_INFO, STATUS_RESEND, options(0, 200, 0, 0))};
        return {};
    };
    RunOptions o;
    o.blocks = 2000;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_TRUE(LogCapture::has(INFO, "   count error "));
    for (const Packet& p : all) {
        EXPECT_NE(p.id(), DISCONNECT_REQ);
    }
    EXPECT_LT(dataPackets(all).size(), 2000u);
}

// A target that asks again for what it already asked for: once at once
// (a duplicate, or a later hole inside the range that is going anyway),
// the range goes once.
TEST_F(SyncWorkerLab, RepeatedResendRequestForAPendingRangeIsServedOnce)
{
    const struct {
        const char* name;
        std::vector<uint16_t> firsts;  // resend requests sent together at packet 300
    } cases[] = {
        {"the same request three times", {296, 296, 296}},
        {"a later hole inside the range", {296, 299}},
        {"the later hole first", {299, 296}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Script s;
        std::atomic<bool> asked{false};
        s.onData = [&](const Packet& p) -> std::vector<Bytes> {
            std::vector<Bytes> out;
            if (p.o(0) == 300 && !asked.exchange(true)) {
                for (uint16_t first : c.firsts) out.push_back(message(SYNCHRO_INFO, STATUS_RESEND, options(0, first, 0, 0)));
            }
            return out;
        };
        RunOptions o;
        o.blocks = 200;
        const auto [r, all] = stream(s, o);
        const std::vector<Packet> data = dataPackets(all);
        ASSERT_TRUE(r.connected);
        ASSERT_TRUE(asked);
        std::map<uint16_t, int> sent;
        for (const Packet& p : data) ++sent[p.o(0)];
        const uint16_t lowest = c.firsts.front() < c.firsts.back() ? c.firsts.front() : c.firsts.back();
        int twice = 0;
        for (const auto& [seq, n] : sent) {
            EXPECT_LE(n, 2) << seq;
            if (n == 2) {
                ++twice;
                EXPECT_GE(seq, lowest) << seq;
            }
        }
        EXPECT_GE(twice, 300 - lowest);
        EXPECT_EQ(sent[lowest], 2);
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
        // A later request reaching further back extends the range; nothing
        // else starts it again.
        EXPECT_LE(LogCapture::lines(INFO, "   count resend ").size(), c.firsts.front() > c.firsts.back() ? 2u : 1u);
        EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    }
}

// A peer that asks for the same old packet on every packet it gets: the
// stream keeps carrying new audio (resends take at most about half the
// packets), the packet goes again only once a round trip has passed, and
// after a bounded number of those the session ends as failed, with its line.
TEST_F(SyncWorkerLab, PeerThatKeepsAskingForTheSamePacketDoesNotStopTheStream)
{
    LogCapture log;
    Script s;
    std::atomic<bool> storm{false};
    s.onData = [&](const Packet& p) -> std::vector<Bytes> {
        if (p.o(0) >= 300 && p.o(0) < 30000) storm = true;
        if (!storm) return {};
        return {message(SYNCHRO_INFO, STATUS_RESEND, options(0, 250, 0, 0))};
    };
    RunOptions o;
    o.blocks = 4000;
    const auto [r, all] = stream(s, o);
    const std::vector<Packet> data = dataPackets(all);
    ASSERT_TRUE(r.connected);
    ASSERT_TRUE(storm);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);

    // From the first packet that went twice on: new sequence numbers kept
    // coming, and resends were not the majority.
    std::set<uint16_t> seen;
    size_t from = data.size();
    for (size_t i = 0; i < data.size(); ++i) {
        if (!seen.insert(data[i].o(0)).second) {
            from = i;
            break;
        }
    }
    ASSERT_LT(from, data.size());
    size_t resent = 0;
    size_t fresh = 0;
    int of250 = 0;
    for (size_t i = from; i < data.size(); ++i) {
        if (seen.insert(data[i].o(0)).second)
            ++fresh;
        else
            ++resent;
    }
    for (const Packet& p : data) of250 += p.o(0) == 250;
    std::printf("storm: %zu resent, %zu new packets after the first resend; packet 250 sent %d times\n", resent, fresh,
                of250);
    // Half of the packets over time, plus one burst of 8.
    EXPECT_LE(resent, fresh + 16);
    EXPECT_GT(fresh, 0u);
    // Once new, then at most the bound of resends.
    EXPECT_LE(of250, 1 + 16);
    EXPECT_TRUE(LogCapture::has(ERROR, "the target keeps asking for packet 250"));
    // The session ended on the failed target, not on the source.
    EXPECT_LT(r.produced, 4000u * 388u);
}

// A target that never answers the final info request but keeps talking
// (so the worker never times out) cannot hold a disconnect: the waiter
// ends the session after the grace.
TEST_F(SyncWorkerLab, DisconnectWaitEndsAWorkerThatNeverGetsItsGoodbye)
{
    LogCapture log;
    Script s;
    s.answerInfo = false;
    s.answerDisconnect = false;
    s.onData = [](const Packet&) -> std::vector<Bytes> { return {message(SYNCHRO_STATUS_ANS, STATUS_OK, 0)}; };
    RunOptions o;
    o.blocks = 1000000;
    std::chrono::steady_clock::duration took{};
    bool requested = false;
    uint32_t stateAfter = 99;
    o.during = [&](WorkerSync& sync) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sync.stop();
        const auto t0 = std::chrono::steady_clock::now();
        sync.disconnect_flgset();
        requested = sync.disconnectWait();
        took = std::chrono::steady_clock::now() - t0;
        stateAfter = sync.getState();
    };
    const RunResult r = stream(s, o).result;
    ASSERT_TRUE(r.connected);
    EXPECT_TRUE(requested);
    EXPECT_EQ(stateAfter, Sync::STATE_IDLE);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("disconnectWait returned after %lld ms\n", static_cast<long long>(ms));
    EXPECT_GE(ms, 2000);
    EXPECT_LE(ms, 6000);
    EXPECT_TRUE(LogCapture::has(WARN, "the stream worker did not finish its goodbye in time"));
}

// A stranger sprays datagrams at the host's socket: the target's resend
// request and reports are still heard and the goodbye is answered.
TEST_F(SyncWorkerLab, FloodFromAStrangerDoesNotHideTheTarget)
{
    // The session socket as the handshake leaves it drops the stranger in
    // the kernel, however fast it sends. Without that filter (a transport
    // that cannot have one) the worker reads on past its pool each turn; a
    // flood of several pools' worth per cycle then still leaves room in the
    // socket's queue for the target's reports. An unfiltered flood at full
    // speed is a race between the stranger and the worker's reading that a
    // slow build (sanitizers) loses, so it is not asked of that case.
    const struct {
        const char* name;
        bool hearEveryone;
        size_t perMillisecond;  // 0: as fast as the stranger can
        uint64_t atLeast;       // datagrams the stranger must have sent
    } cases[] = {
        {"kernel filter, full speed", false, 0, 10000},
        {"no filter, 16 per millisecond", true, 16, 1000},
    };
    const Bytes junk = message(SYNCHRO_INFO, 0, options(0, 0, 1000, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Script s;
        std::atomic<bool> asked{false};
        askOnceForResend(s, 1500, 1496, 4, asked);

        std::atomic<uint64_t> sent{0};
        constexpr size_t BATCH = 64;
        std::vector<iovec> iov(BATCH, iovec{const_cast<uint8_t*>(junk.data()), junk.size()});
        std::vector<mmsghdr> msgs(BATCH);
        const size_t batch = c.perMillisecond == 0 ? BATCH : std::min(BATCH, c.perMillisecond);
        const Stranger flood = [&](int fd, const sockaddr_in6& host) {
            for (size_t i = 0; i < batch; ++i) {
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in6*>(&host);
                msgs[i].msg_hdr.msg_namelen = sizeof(host);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(batch), 0);
            if (n > 0) sent += static_cast<uint64_t>(n);
            if (c.perMillisecond != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else if (n <= 0) std::this_thread::yield();
        };
        RunOptions o;
        o.blocks = 2500;  // about 2 s of stream
        o.hearEveryone = c.hearEveryone;
        const auto t0 = std::chrono::steady_clock::now();
        const RunResult r = stream(s, o, flood).result;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(r.connected);
        std::printf("%s: stranger sent %llu datagrams in %.1f s\n", c.name,
                    static_cast<unsigned long long>(sent.load()), seconds);
        EXPECT_GT(sent.load(), c.atLeast);
        EXPECT_TRUE(asked);
        EXPECT_EQ(LogCapture::lines(INFO, "   count resend ").size(), 1u);
        EXPECT_FALSE(LogCapture::has(INFO, "   timeout "));
        EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    }
}

TEST_F(SyncWorkerLab, StrangersAreNotListenedTo)
{
    LogCapture log;
    Script s;
    s.answerDisconnect = false;  // only a stranger says goodbye

    std::atomic<int> sent{0};
    // The stranger in node 2 floods the host's control socket with resend
    // requests, large errors and goodbyes.
    const std::vector<Bytes> lies = {message(SYNCHRO_INFO, STATUS_RESEND, options(0, 1, 0, 0)),
                                     message(SYNCHRO_INFO, 0, options(0, 0, 1000, 0)),
                                     message(DISCONNECT_ANS, STATUS_OK, 0)};
    const Stranger liar = [&](int fd, const sockaddr_in6& host) {
        for (const Bytes& b : lies) {
            if (::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof(host)) > 0)
                ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    RunOptions o;
    o.blocks = 60;
    o.hearEveryone = true;  // the worker's own checks, not the kernel's
    const auto [r, all] = stream(s, o, liar);
    ASSERT_TRUE(r.connected);
    EXPECT_GT(sent.load(), 30);

    // No resend, no correction, no early goodbye.
    const std::vector<Packet> data = dataPackets(all);
    std::set<uint16_t> seen;
    for (const Packet& p : data) {
        EXPECT_TRUE(seen.insert(p.o(0)).second) << p.o(0);
    }
    for (const std::string& line : LogCapture::lines(INFO, "info rcv ")) {
        EXPECT_NE(line.find("control=0 "), std::string::npos) << line;
    }
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_ANS"));
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ ERROR"));
    size_t goodbyes = 0;
    for (const Packet& p : all) goodbyes += p.id() == DISCONNECT_REQ;
    // 10 ms apart during the first 100 ms, then 100 ms apart, for 2 s.
    EXPECT_GE(goodbyes, 10u);
    EXPECT_LE(goodbyes, 40u);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
}

TEST_F(SyncWorkerLab, CompactFramingsCarryTheTagAndTheAudio)
{
    const struct {
        const char* name;
        uint32_t ms;
        bool dataPort;  // the target names a data port
        int framing;    // what the data carries
        const char* line;
    } cases[] = {
        {"mode1", Sync::MS_RESULT_MODE1, true, FRAMING_TRAILER, "MS mode1"},
        {"mode2", Sync::MS_RESULT_MODE2, true, FRAMING_PREFIX, "MS mode2"},
        {"mode2 without data port", Sync::MS_RESULT_MODE2, false, FRAMING_FULL, "MS mode2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Script s;
        s.compactPort = c.dataPort;
        s.framing = c.framing;
        RunOptions o;
        o.ms = c.ms;
        o.blocks = 60;
        const auto [r, all] = stream(s, o);
        ASSERT_TRUE(r.connected);
        EXPECT_TRUE(LogCapture::has(INFO, c.line));

        const Packet request = startRequest(all);
        ASSERT_GE(request.bytes.size(), MESSAGE_HEADER_SIZE);
        EXPECT_EQ(request.id(), CONNECTMS_REQ);
        EXPECT_EQ(request.status(), c.ms);
        EXPECT_EQ(request.option(), FORMAT);
        EXPECT_EQ(request.payload(), Bytes(14, 0));

        std::vector<Bytes> payloads;
        size_t infoTags = 0;
        for (const Packet& p : all) {
            if (c.framing == FRAMING_FULL) {
                if (p.onData || p.id() != SYNCHRO_DATA) continue;
                ASSERT_EQ(p.o(0), payloads.size());
                payloads.push_back(p.payload());
                continue;
            }
            if (!p.onData) continue;
            const size_t seq = payloads.size();
            ASSERT_EQ(p.bytes.size(), expectedSize(seq) + (c.framing == FRAMING_TRAILER ? 1 : 2)) << seq;
            const uint8_t tag = c.framing == FRAMING_TRAILER ? p.bytes.back() : p.bytes[0];
            ASSERT_EQ(tag & 0x7F, seq & 0x7F) << seq;
            infoTags += (tag & 0x80) != 0;
            if (c.framing == FRAMING_PREFIX) {
                EXPECT_EQ(p.bytes[1], 0);
                payloads.emplace_back(p.bytes.begin() + 2, p.bytes.end());
            } else {
                payloads.emplace_back(p.bytes.begin(), p.bytes.end() - 1);
            }
        }
        ASSERT_GT(payloads.size(), 130u);  // past a tag wrap
        if (c.framing != FRAMING_FULL) {
            EXPECT_GE(infoTags, 1u);
        }
        Bytes audio;
        for (const Bytes& b : payloads) audio.insert(audio.end(), b.begin(), b.end());
        ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced));

        // The goodbye goes to the control port.
        EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    }
}

TEST_F(SyncWorkerLab, LateCyclesMoveToTheNextProfileAndBack)
{
    LogCapture log;
    RunOptions o;
    o.twoProfiles = true;
    o.info = 20 * MS;
    o.blocks = 100000;
    o.during = [](WorkerSync& sync) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Turns longer than both profiles' cycles.
        sync.slowTurns = 30;
        waitFor([&] { return LogCapture::has(INFO, "over time recover profile 1 to 0"); }, std::chrono::seconds(8));
        sync.stop();
        sync.disconnect(false);
    };
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_FALSE(LogCapture::lines(WARN, "over time ").empty());
    // Both rates went out: 345.6 frames a packet, then 240.
    std::set<size_t> sizes;
    for (const Packet& p : dataPackets(all)) sizes.insert(p.payload().size());
    EXPECT_EQ(sizes.count(240 * FRAME), 1u);
    EXPECT_TRUE(sizes.count(345 * FRAME) == 1 || sizes.count(346 * FRAME) == 1);
    const std::vector<std::string> change = LogCapture::lines(INFO, "over time change profile 0 to 1");
    const std::vector<std::string> recover = LogCapture::lines(INFO, "over time recover profile 1 to 0");
    EXPECT_FALSE(change.empty());
    EXPECT_FALSE(recover.empty());
}

TEST_F(SyncWorkerLab, TargetLogAndUnexpectedGoodbyeWhileStreaming)
{
    LogCapture log;
    Script s;
    s.logLines = {"clock locked", "buffer 80%"};
    // A goodbye nobody asked for only ends the processing of its batch.
    s.onData = [](const Packet& p) -> std::vector<Bytes> {
        if (p.o(0) == 70) return {message(DISCONNECT_ANS, STATUS_OK, 0)};
        return {};
    };
    s.beforeDisconnectAns = {message(SYNCHRO_STATUS_ANS, STATUS_OK, 0)};
    RunOptions o;
    o.blocks = 60;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);

    // Switched on before the start request, off after the goodbye.
    std::vector<std::pair<uint16_t, uint16_t>> order;  // id, option0
    for (const Packet& p : all) {
        if (p.id() == TARGETLOG_REQ || p.id() == CONNECT_REQ || p.id() == DISCONNECT_REQ) {
            if (order.empty() || order.back().first != p.id()) order.emplace_back(p.id(), p.o(0));
        }
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], std::make_pair(uint16_t{TARGETLOG_REQ}, uint16_t{1}));
    EXPECT_EQ(order[1].first, CONNECT_REQ);
    EXPECT_EQ(order[2].first, DISCONNECT_REQ);
    EXPECT_EQ(order[3], std::make_pair(uint16_t{TARGETLOG_REQ}, uint16_t{0}));
    for (const Packet& p : all) {
        if (p.id() == TARGETLOG_REQ) {
            EXPECT_TRUE(p.onLog);
        }
    }
    EXPECT_EQ(LogCapture::lines(INFO, "Target: "), (std::vector<std::string>{"Target: clock locked", "Target: buffer 80%"}));
    // An unexpected answer during the goodbye is reported and waited past.
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ err rcv 77"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    EXPECT_EQ(LogCapture::lines(INFO, "DISCONNECT_ANS ").size(), 1u);
    // The stream went on to its end: all 60 blocks went out.
    EXPECT_EQ(r.produced, 60u * 388);
    EXPECT_GT(dataPackets(all).size(), 60u * 388 / 100);
}

TEST_F(SyncWorkerLab, PinnedWorker)
{
    const struct {
        const char* name;
        int cpu;
        bool streams;
        const char* priority;
        const char* line;
    } cases[] = {
        {"core 0", 0, true, INFO, "Worker Thread CPU change 0"},
        {"automatic", -1, true, INFO, "Worker Thread CPU change "},
        {"no such core", 1000, false, ERROR, "Worker Thread CPU set error 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RunOptions o;
        o.mode = static_cast<Sync::THRED_MODE>(Sync::NOSTATUSREQ | Sync::OCCUPIED | Sync::CRITICAL);
        o.cpu = c.cpu;
        o.blocks = 20;
        const auto [r, all] = stream(Script{}, o);
        EXPECT_EQ(r.connected, c.streams);
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
        EXPECT_TRUE(LogCapture::has(c.priority, c.line));
        EXPECT_TRUE(LogCapture::has(INFO, "wth start CRITICAL OCCUPIED  FEEDBACK:1  Info=100"));
        size_t connects = 0, logOn = 0, logOff = 0;
        for (const Packet& p : all) {
            connects += p.id() == CONNECT_REQ;
            logOn += p.id() == TARGETLOG_REQ && p.o(0) == 1;
            logOff += p.id() == TARGETLOG_REQ && p.o(0) == 0;
        }
        EXPECT_EQ(connects, c.streams ? 1u : 0u);
        // A pinned worker does not ask for the target's log, but switches
        // it off after a stream.
        EXPECT_EQ(logOn, 0u);
        EXPECT_EQ(logOff, c.streams ? 1u : 0u);
    }
}

TEST_F(SyncWorkerLab, RandomCyclesScaleThePackets)
{
    LogCapture log;
    RunOptions o;
    o.random = true;
    o.blocks = 60;
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    // Cycles between 0.5 and 1 ms carry between 12.25 and 24.5 frames.
    std::set<size_t> sizes;
    Bytes audio;
    for (const Packet& p : dataPackets(all)) {
        const Bytes b = p.payload();
        sizes.insert(b.size());
        audio.insert(audio.end(), b.begin(), b.end());
    }
    EXPECT_GE(sizes.size(), 6u);
    EXPECT_GE(*sizes.begin(), 12u * FRAME);
    EXPECT_LE(*sizes.rbegin(), 25u * FRAME);
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced));
}

TEST_F(SyncWorkerLab, WaitModeFollowsTheWorkerFlags)
{
    const struct {
        uint32_t flags;
        int32_t wait;
    } cases[] = {
        {0, 0},
        {Sync::NOSHORTSLEEP, 1},
        {Sync::NOSHORTSLEEP | Sync::YIELDSPIN, 2},
        {Sync::NOSHORTSLEEP | Sync::YIELDFIRST, 3},
        {Sync::NOSLEEP4CORE, 4},
        {Sync::NOSLEEPFORCE | Sync::YIELDSPIN, 5},
        {Sync::NOSLEEP4CORE | Sync::YIELDFIRST | Sync::NOSHORTSLEEP, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        RunOptions o;
        o.mode = static_cast<Sync::THRED_MODE>(Sync::NOSTATUSREQ | c.flags);
        o.blocks = 10;
        const RunResult r = stream(Script{}, o).result;
        ASSERT_TRUE(r.connected);
        // The pre-roll goes out before the mode is set.
        EXPECT_EQ(r.dataWaitModes, (std::set<int32_t>{0, c.wait}));
        EXPECT_EQ(r.waitModeAfter, 0);
    }
}

// Runs of data packets that arrived less than gap apart: the bursts in which
// the worker handed them over.
size_t arrivalBursts(const std::vector<Packet>& data, std::chrono::microseconds gap)
{
    size_t bursts = data.empty() ? 0 : 1;
    for (size_t i = 1; i < data.size(); ++i) bursts += data[i].at - data[i - 1].at >= gap;
    return bursts;
}

size_t cycleEnds(const std::vector<Packet>& data)
{
    return static_cast<size_t>(
        std::count_if(data.begin(), data.end(), [](const Packet& p) { return (p.status() & STATUS_CYCLE_END) != 0; }));
}

// A lab link's discipline (noqueue) sends packets as they come: asked for
// kernel pacing there, the worker says why it keeps pacing itself, and does.
TEST_F(SyncWorkerLab, KernelPacingOnALinkThatIgnoresLaunchTimesStaysWithTheWorker)
{
    LogCapture log;
    RunOptions o;
    o.kernelPacing = 4;
    o.blocks = 200;
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    const std::string name = net()[0].ifname;
    EXPECT_TRUE(LogCapture::has(WARN, "kernel pacing off on " + name + ": its queueing discipline (noqueue) sends "
                                      "packets as they come; give it fq (tc qdisc replace dev " + name + " root fq)"));
    EXPECT_FALSE(LogCapture::has(INFO, "kernel pacing on"));

    const std::vector<Packet> data = dataPackets(all);
    Bytes audio;
    for (const Packet& p : data) {
        const Bytes payload = p.payload();
        audio.insert(audio.end(), payload.begin(), payload.end());
    }
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced));
    // One cycle at a time, as without the setting: bursts of the cycle's
    // two packets.
    if (TIMING_FAITHFUL) {
        EXPECT_GT(arrivalBursts(data, std::chrono::microseconds(400)) * 2, cycleEnds(data));
    }
}

// Trusted, the worker wakes once per batch and hands its cycles to the
// kernel, each packet with its cycle's due time. A lab link
// sends them as they come, so the target sees whole batches arrive
// together; what they carry is the stream, byte for byte and in order, and
// the batches keep to the clock.
TEST_F(SyncWorkerLab, TrustedKernelPacingHandsOverABatchPerWakeUpAndKeepsEveryByte)
{
    LogCapture log;
    RunOptions o;
    o.kernelPacing = 4;
    o.pacingTrust = true;
    o.keepLaunches = true;
    o.blocks = 300;
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_TRUE(LogCapture::has(INFO, "kernel pacing on " + net()[0].ifname +
                                          " (noqueue, trusted): one wake-up per 4 cycles"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));

    const std::vector<Packet> data = dataPackets(all);
    ASSERT_GT(data.size(), 400u);
    Bytes audio;
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(data[i].o(0), static_cast<uint16_t>(i));
        const Bytes payload = data[i].payload();
        ASSERT_EQ(payload.size(), expectedSize(i));
        audio.insert(audio.end(), payload.begin(), payload.end());
    }
    ASSERT_EQ(r.produced, 300u * 388u);
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced));

    const size_t cycles = cycleEnds(data);
    // The hand-overs: every packet once, in its cycle's pair, the cycles of
    // one call a cycle apart and later than the call before. A wake-up's
    // first cycle goes alone (what the target sent is read behind it), the
    // other three in one call; a batch goes early only near the stream's
    // end (nothing was asked again here).
    size_t handed = 0, whole = 0;
    ZEFRA::Clock previous = 0;
    for (const std::vector<ZEFRA::Clock>& call : r.launches) {
        SCOPED_TRACE(handed);
        ASSERT_FALSE(call.empty());
        handed += call.size();
        std::set<ZEFRA::Clock> due(call.begin(), call.end());
        ASSERT_TRUE(std::is_sorted(call.begin(), call.end()));
        EXPECT_LE(due.size(), 3u);
        if (due.size() == 3) ++whole;
        for (ZEFRA::Clock t : due) EXPECT_EQ(std::count(call.begin(), call.end(), t), 2);
        for (auto t = std::next(due.begin()); t != due.end(); ++t) EXPECT_EQ(*t - *std::prev(t), MS);
        EXPECT_GT(call.front(), previous);
        previous = call.back();
    }
    // The pre-roll's cycle of two went before pacing began.
    EXPECT_EQ(handed + 2, data.size());
    EXPECT_LE(r.launches.size(), 2 * (cycles / 4) + 8);
    EXPECT_GE(whole + 8, cycles / 4);
    if (TIMING_FAITHFUL) {
        // Four cycles a burst when every wake-up is on time; a preempted
        // batch splits in two, so half of that is the bound.
        EXPECT_LE(arrivalBursts(data, std::chrono::microseconds(400)) * 2, cycles);
        // The batches run no further ahead than a batch and its lead.
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(data.back().at - data.front().at);
        EXPECT_GE(span.count(), static_cast<long>((cycles - 10) * 800));
    }
}

TEST_F(SyncWorkerLab, RawFramesGoToTheTargetsMac)
{
    LogCapture log;
    Script s;
    s.raw = true;
    s.framing = FRAMING_ETHER;
    RunOptions o;
    o.ms = Sync::MS_RESULT_DDS;
    o.blocks = 60;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);
    EXPECT_TRUE(LogCapture::has(INFO, "MS DDS(mode3)"));

    // The start request names the host's MAC.
    const Packet request = startRequest(all);
    ASSERT_GE(request.bytes.size(), MESSAGE_HEADER_SIZE);
    EXPECT_EQ(request.id(), CONNECTMS_REQ);
    EXPECT_EQ(request.status(), 3);
    Bytes expected(8, 0);
    expected.insert(expected.end(), net()[0].mac.begin(), net()[0].mac.end());
    EXPECT_EQ(request.payload(), expected);

    const auto& hostMac = net()[0].mac;
    const auto& targetMac = net()[1].mac;
    Bytes audio;
    size_t seq = 0, infoTags = 0;
    for (const Packet& p : all) {
        if (!p.onData) continue;
        SCOPED_TRACE(seq);
        ASSERT_GE(p.bytes.size(), 16u);
        EXPECT_TRUE(std::equal(targetMac.begin(), targetMac.end(), p.bytes.begin()));
        EXPECT_TRUE(std::equal(hostMac.begin(), hostMac.end(), p.bytes.begin() + 6));
        EXPECT_EQ(p.bytes[14], RAW_SUBTYPE);  // no short-frame extension at these sizes
        EXPECT_EQ(p.bytes[15] & 0x7F, seq & 0x7F);
        infoTags += (p.bytes[15] & 0x80) != 0;
        // Frames shorter than the link minimum come padded.
        ASSERT_GE(p.bytes.size(), 16 + expectedSize(seq));
        audio.insert(audio.end(), p.bytes.begin() + 16, p.bytes.begin() + 16 + static_cast<long>(expectedSize(seq)));
        ++seq;
    }
    ASSERT_GT(seq, 130u);
    EXPECT_GE(infoTags, 1u);
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
}

TEST_F(SyncWorkerLab, StreamingTurnsDoNotAllocate)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
    // No log capture: log lines are built only when someone listens.
    Script s;
    s.infoOption = options(0, 900, 1000, 0);
    std::atomic<bool> asked{false};
    askOnceForResend(s, 400, 390, 0, asked);
    // The count sees what this binary allocates.
    allocations = 0;
    countAllocations = true;
    {
        Bytes probe(static_cast<size_t>(allocations.load()) + 100);
        volatile uint8_t sink = probe[0];
        static_cast<void>(sink);
    }
    countAllocations = false;
    ASSERT_EQ(allocations.load(), 1u);

    // Paced by the worker, and by the kernel in batches of four cycles.
    for (const unsigned pacing : {0u, 4u}) {
        SCOPED_TRACE(pacing);
        asked = false;
        RunOptions o;
        o.info = 20 * MS;
        o.blocks = 400;
        o.countAllocations = true;
        o.kernelPacing = pacing;
        o.pacingTrust = true;
        allocations = 0;
        const RunResult r = stream(s, o).result;
        ASSERT_TRUE(r.connected);
        ASSERT_TRUE(r.counted);
        ASSERT_TRUE(asked);
        // 300 turns with status reports and a resend in between.
        EXPECT_EQ(allocations.load(), 0u);
    }
}

TEST_F(SyncWorkerLab, CloseWhileConnectingKeepsTheSessionIdle)
{
    LogCapture log;
    Script s;
    s.startDelayMs = 300;
    RunOptions o;
    o.closeWhileConnecting = true;
    const auto [r, all] = stream(s, o);
    // The answer came after the close: no stream behind the session's back.
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_TRUE(dataPackets(all).empty());
    EXPECT_FALSE(LogCapture::has(INFO, "redy to play loop start"));
}

TEST_F(SyncWorkerLab, StartRequestFailures)
{
    const struct {
        const char* name;
        Script::Start start;
        uint16_t failId;
        const char* priority;
        const char* line;
    } cases[] = {
        {"refused", Script::Start::Refuse, 0, INFO, "wth CR ack none"},
        {"unknown", Script::Start::Echo, 0, INFO, "wth CR ack none"},
        {"socket", Script::Start::Answer, CONNECT_REQ, ERROR, "wth CR send err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Script s;
        s.start = c.start;
        RunOptions o;
        o.failId = c.failId;
        const auto before = std::chrono::steady_clock::now();
        const auto [r, all] = stream(s, o);
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
        EXPECT_TRUE(LogCapture::has(c.priority, c.line));
        EXPECT_TRUE(dataPackets(all).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
    }
}

TEST_F(SyncWorkerLab, SendFailuresEndTheWorkerWithoutGoodbye)
{
    const struct {
        const char* name;
        int failAt;  // the send list of stream data that fails
        const char* line;
        bool connected;
    } cases[] = {
        {"pre-roll", 0, "udp stream socket error", false},
        {"cycle", 20, "wth udp send error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RunOptions o;
        o.failId = SYNCHRO_DATA;
        o.failAt = c.failAt;
        const auto [r, all] = stream(Script{}, o);
        // The pre-roll fails after the target accepted: the state was 2
        // when connectWait looked, or already 0.
        if (c.connected) {
            EXPECT_TRUE(r.connected);
        }
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
        EXPECT_TRUE(LogCapture::has(ERROR, c.line));
        EXPECT_TRUE(LogCapture::has(INFO, "wth end"));
        for (const Packet& p : all) {
            EXPECT_NE(p.id(), DISCONNECT_REQ);
        }
    }
}

TEST_F(SyncWorkerLab, SourceThatStopsWithoutDisconnectEndsWithoutGoodbye)
{
    LogCapture log;
    RunOptions o;
    o.blocks = 10;
    o.end = WorkerSync::End::Timeout;
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_TRUE(LogCapture::has(WARN, "buffer timeout"));
    for (const Packet& p : all) {
        EXPECT_NE(p.id(), DISCONNECT_REQ);
    }
}

TEST_F(SyncWorkerLab, SilentTargetTimesOutAfterAskingForStatus)
{
    LogCapture log;
    Script s;
    s.answerInfo = false;
    RunOptions o;
    o.mode = Sync::THRED_NONE;  // status requests allowed
    o.info = 20 * MS;
    o.blocks = 100000;
    const auto before = std::chrono::steady_clock::now();
    const auto [r, all] = stream(s, o);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_TRUE(LogCapture::has(INFO, "   timeout "));
    // Nothing heard for four intervals: the status request goes along.
    size_t statusRequests = 0;
    for (const Packet& p : all) statusRequests += p.id() == SYNCHRO_STATUS_REQ;
    EXPECT_GE(statusRequests, 1u);
    for (const Packet& p : all) {
        EXPECT_NE(p.id(), DISCONNECT_REQ);
    }
    // The answer time-out is at least 1 s.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST_F(SyncWorkerLab, StopWhileDisconnectingFinishesWithSilence)
{
    LogCapture log;
    RunOptions o;
    o.blocks = 100000;
    o.during = [](WorkerSync& sync) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sync.stop();
        sync.disconnect(false);
    };
    const auto [r, all] = stream(Script{}, o);
    ASSERT_TRUE(r.connected);
    EXPECT_TRUE(LogCapture::has(INFO, "buffer disconnect"));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    // The last packets carry silence.
    const std::vector<Packet> data = dataPackets(all);
    ASSERT_GT(data.size(), 10u);
    const Bytes last = data.back().payload();
    EXPECT_EQ(last, Bytes(last.size(), 0));
    EXPECT_GT(r.produced, 0u);
}

TEST_F(SyncWorkerLab, InvertedTargetGetsComplementedAudio)
{
    LogCapture log;
    Script s;
    s.startStatus = STATUS_OK | STATUS_PHASE_INVERTED;
    s.infoStatus = STATUS_PHASE_INVERTED;
    // The target's reports keep saying it inverts (bit 8 set, bit 7 clear).
    RunOptions o;
    o.blocks = 40;
    const auto [r, all] = stream(s, o);
    ASSERT_TRUE(r.connected);
    EXPECT_TRUE(LogCapture::has(INFO, "Play Phase Invert"));
    const std::vector<Packet> data = dataPackets(all);
    ASSERT_GT(data.size(), 2u);
    // Silence is the complement of the mute byte, audio is complemented.
    EXPECT_EQ(data[0].payload(), Bytes(expectedSize(0), 0xFF));
    Bytes audio;
    for (const Packet& p : data) {
        const Bytes b = p.payload();
        audio.insert(audio.end(), b.begin(), b.end());
    }
    ASSERT_NO_FATAL_FAILURE(expectSourceAfterSilence(audio, r.produced, true));
}

}  // namespace
