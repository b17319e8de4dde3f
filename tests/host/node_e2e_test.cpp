// One bridge node end to end, as the daemon runs it: the user-space bridge
// served from this process, a node attached through the driver seam and set
// up as the scan does (transports, session, sink with its status chain,
// attach, openMem), work() every 10 ms on a loop thread like the main loop,
// the software target (a real process) in a private lab, and vizirora-play
// (a real process) as the application. What the player writes must arrive
// at the target's capture byte for byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UDPV6.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeVolume.h"
#include "host/CreateSocket.h"
#include "host/syncMem.h"
#include "stream/Find.h"
#include "stream/Format.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/stream/SessionLab.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WavFile.h"

extern char** environ;

namespace {

using sessionlab::Bytes;
using testsupport::LogCapture;

// ------------------------------------------------------------ the player

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

ProgramRun player(const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string binary = VIZIRORA_PLAY_BINARY;
    std::vector<std::string> copies = args;
    std::vector<char*> argv{binary.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    std::thread errReader([&run, fd = err[0]] { run.err = readAll(fd); });
    run.out = readAll(out[0]);
    errReader.join();
    int status = 0;
    if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes withoutByte(const Bytes& in, uint8_t b)
{
    Bytes out;
    std::copy_if(in.begin(), in.end(), std::back_inserter(out), [b](uint8_t x) { return x != b; });
    return out;
}

// Equal bytes, or where they part.
::testing::AssertionResult sameBytes(const Bytes& got, const Bytes& want)
{
    const size_t n = std::min(got.size(), want.size());
    const size_t at = static_cast<size_t>(std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                                        want.begin())
                                              .first -
                                          got.begin());
    if (at == n && got.size() == want.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected; first difference at " << at;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether want appears in have in order (other values may stand between).
bool inOrder(const std::vector<uint32_t>& have, const std::vector<uint32_t>& want)
{
    size_t k = 0;
    for (uint32_t v : have) {
        if (k < want.size() && v == want[k]) ++k;
    }
    return k == want.size();
}

std::string hexList(const std::vector<uint32_t>& values)
{
    std::string text;
    char item[16];
    for (uint32_t v : values) {
        std::snprintf(item, sizeof item, "%x ", v);
        text += item;
    }
    return text;
}

// ------------------------------------------------------------ the node

// A node as the daemon keeps one: its three transports, the session bound
// to the lab's target, attached at the bridge, and a main loop calling
// work() every 10 ms. hostStatus is sampled after every pass.
class NodeRig {
public:
    explicit NodeRig(sessionlab::SessionLab& lab) : lab_(lab) {}
    ~NodeRig() { stop(); }

    ::testing::AssertionResult start(bool alsaUnderrun = true, bool disConnectDelay = false,
                                     OccupiedCPU* cpuPool = nullptr)
    {
        if (!bridge_.start()) return ::testing::AssertionFailure() << "the bridge does not start";
        std::string failed;
        lab_.runInHost([&] {
            try {
                raw_.reset(_createSocket(true));
                control_.reset(_createSocket(false));
                stream_.reset(_createSocket(false));
            } catch (const char* text) {
                failed = text;
                return;
            }
            node_ = std::make_unique<SyncMemDrv>(*stream_, *control_, raw_.get());
            AlsaProfile profile;
            profile.ThredMode = VELANTO::Sync::THRED_NONE;
            profile.CycleTime = 2 * ZEFRA::CLOCK_MILLISECOND;
            node_->setProfile(profile);
            node_->nodeSettings.alsaUnderrun = alsaUnderrun;
            node_->nodeSettings.disConnectDelay = disConnectDelay;
            node_->setCpuPool(cpuPool);
            if (!node_->open(static_cast<VELANTO::Sync::THRED_MODE>(profile.ThredMode | VELANTO::Sync::NOSTATUSREQ),
                             profile.InfoCycle, static_cast<unsigned short>(lab_.hostIfIndex()), "node-e2e", ~0ul, -1,
                             -1, 0, static_cast<VELANTO::Sync::MSMODE>(5))) {
                failed = "open";
                return;
            }
            VELANTO::Find::StatusSort chain;
            VELANTO::Find::StatusSortSt output;
            output.targetName = "Session Lab";
            output.outputName = "Output 1";
            output.address = lab_.targetAddress();
            output.volumeTarget = true;
            output.playTarget = true;
            chain.push_back(output);
            if (!node_->setSink(lab_.targetAddress(), chain, profile.LatencyBuffer, false, 1500)) failed = "setSink";
        });
        if (!failed.empty()) return ::testing::AssertionFailure() << "node set-up: " << failed;

        number_ = bridge_.driver.controlRequest(BR_REQUEST_BASE, static_cast<unsigned long>(node_->ringBytes()));
        if (number_ < 0) return ::testing::AssertionFailure() << "attach refused";
        node_->setBridgeDriver(&bridge_.driver);
        if (!node_->openMem(number_, "Session Lab", "Output 1", -1, 0, &exitFlag_))
            return ::testing::AssertionFailure() << "openMem";
        record(bridgeLoad(node_->getHeader()->hostStatus));

        loop_ = std::make_unique<lab::Thread>(lab_.net()[0].ns, [this] {
            while (!stopLoop_.load()) {
                node_->work();
                record(bridgeLoad(node_->getHeader()->hostStatus));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        return ::testing::AssertionSuccess();
    }

    void stop()
    {
        stopLoop_ = true;
        loop_.reset();
        if (node_) {
            node_->close();
            if (number_ >= 0) bridge_.driver.controlRequest(bridgeRequest(number_), BR_DETACH);
        }
        node_.reset();
        stream_.reset();
        control_.reset();
        raw_.reset();
    }

    int number() const { return number_; }
    BridgeHeader* liveHeader() { return node_->getHeader(); }
    const std::string& socket() const { return bridge_.socketPath; }
    SyncMemDrv& node() { return *node_; }
    template <class T>
    T header(T BridgeHeader::*field) const
    {
        return bridgeLoad(node_->getHeader()->*field);
    }
    bool exitRaised() const { return std::atomic_ref<bool>(const_cast<bool&>(exitFlag_)).load(); }

    // Whether the loop has seen these hostStatus values in this order (it
    // records after each pass, so a value just written may take a moment).
    ::testing::AssertionResult sawInOrder(const std::vector<uint32_t>& want)
    {
        if (eventually([&] { return inOrder(statusHistory(), want); }, std::chrono::seconds(5)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "hostStatus went " << hexList(statusHistory());
    }

    // Every hostStatus value the loop saw, consecutive repeats folded.
    std::vector<uint32_t> statusHistory()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return history_;
    }

private:
    void record(uint32_t status)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (history_.empty() || history_.back() != status) history_.push_back(status);
    }

    sessionlab::SessionLab& lab_;
    BridgeLab bridge_;
    std::unique_ptr<ZEFRA::UDPV6> raw_;
    std::unique_ptr<ZEFRA::UDPV6> control_;
    std::unique_ptr<ZEFRA::UDPV6> stream_;
    std::unique_ptr<SyncMemDrv> node_;
    int number_ = -1;
    bool exitFlag_ = false;
    std::atomic<bool> stopLoop_{false};
    std::unique_ptr<lab::Thread> loop_;
    std::mutex lock_;
    std::vector<uint32_t> history_;
};

class NodeE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lab_.ok()) << lab_.error(); }
    void startTarget(const std::string& outputLines = "", const std::string& targetLines = "")
    {
        sessionlab::TargetSettings t;
        t.outputLines = outputLines;
        t.targetLines = targetLines;
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
    }
    std::string file(const std::string& name) const { return lab_.capturePath() + "." + name; }

    sessionlab::SessionLab lab_;
};

// With alsaUnderrun a stopped stream stops the session; without it the
// session keeps playing and only the status follows. Either way the pause
// must neither lose nor repeat audio.
class NodePauseTest : public NodeE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(NodePauseTest, PcmPlaysBitExactThroughOpenRunPauseAndClose)
{
    const bool alsaUnderrun = GetParam();
    LogCapture log;
    startTarget();
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start(alsaUnderrun));

    // 24-bit stereo at 96 kHz, 0.6 s.
    const Bytes audio = sessionlab::makeSignal(96000 * 6 * 6 / 10);
    const std::string path = file("pcm.wav");
    writeFile(path, testsupport::wavFile(audio, 96000, 2, 24));
    const ProgramRun run = player({"--socket", rig.socket(), "play", std::to_string(rig.number()), path,
                                   "--pause-after", "0.25", "--pause-for", "0.4"});
    ASSERT_EQ(run.status, 0) << run.err;

    // The application closed the stream: the session goes back to idle.
    ASSERT_TRUE(eventually([&] { return rig.header(&BridgeHeader::hostStatus) == HOST_STATUS_OPEN; },
                           std::chrono::seconds(5)));
    EXPECT_FALSE(rig.exitRaised());
    // Open, connected, playing, stopped for the pause, playing, closed.
    EXPECT_TRUE(rig.sawInOrder({3, 7, 15, 7, 15, 3}));
    EXPECT_TRUE(LogCapture::has(testsupport::INFO_PRIORITY, "connect DONE"));
    EXPECT_EQ(LogCapture::has(testsupport::INFO_PRIORITY, "SyncBuffer::stop"), alsaUnderrun);
    EXPECT_EQ(rig.node().getHostConfig().getWord(),
              (VELANTO::PCM_S24 | VELANTO::BASE_48000 | VELANTO::MULT_2 | VELANTO::CH2));
    // The target takes the format as it is, so the bytes must be the file's.
    EXPECT_EQ(rig.node().getSinkConfig(), rig.node().getHostConfig());

    rig.stop();
    const std::vector<std::string> events = lab_.streamEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("start ", 0), 0u) << events.front();
    EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
    // Silence (0x00) stands before, during the pause and after; the signal
    // has none, so without it the capture is exactly the file's audio.
    EXPECT_TRUE(sameBytes(withoutByte(lab_.capture(), 0x00), audio));
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(AlsaUnderrun, NodePauseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& item) {
                             return std::string(item.param ? "StopsTheSession" : "KeepsPlaying");
                         });

// A node serves one stream after another; with disConnectDelay the first
// session's end is only awaited when the next stream opens.
class NodeRestreamTest : public NodeE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeRestreamTest, SecondStreamReconnectsAndArrivesBitExact)
{
    startTarget();
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start(true, GetParam()));

    // 16-bit stereo at 48 kHz, 0.3 s each, different bytes.
    const Bytes all = sessionlab::makeSignal(2 * 48000 * 4 * 3 / 10);
    const Bytes first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
    const Bytes second(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    for (const Bytes* audio : {&first, &second}) {
        const std::string path = file("pcm16.wav");
        writeFile(path, testsupport::wavFile(*audio, 48000, 2, 16));
        const ProgramRun run = player({"--socket", rig.socket(), "play", std::to_string(rig.number()), path});
        ASSERT_EQ(run.status, 0) << run.err;
        ::unlink(path.c_str());
        ASSERT_TRUE(eventually([&] { return rig.header(&BridgeHeader::hostStatus) == HOST_STATUS_OPEN; },
                               std::chrono::seconds(5)));
    }
    EXPECT_TRUE(rig.sawInOrder({3, 7, 15, 3, 7, 15, 3}));

    // The delayed session says goodbye on its own time.
    std::vector<std::string> ends;
    const auto endsNow = [&] {
        ends.clear();
        for (const std::string& e : lab_.streamEvents()) {
            if (e.rfind("end ", 0) == 0) ends.push_back(e);
        }
        return ends.size() == 2;
    };
    EXPECT_TRUE(eventually(endsNow, std::chrono::seconds(5)));
    rig.stop();
    ASSERT_EQ(ends.size(), 2u);
    for (const std::string& e : ends) EXPECT_NE(e.find("reason=disconnect"), std::string::npos) << e;
    EXPECT_TRUE(sameBytes(withoutByte(lab_.capture(), 0x00), all));
}

INSTANTIATE_TEST_SUITE_P(DisConnectDelay, NodeRestreamTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& item) {
                             return std::string(item.param ? "Delayed" : "Waited");
                         });

TEST_F(NodeE2ETest, DsdWordsPlayBitExact)
{
    startTarget();
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start());
    // The target's DSD rates are published as word rates: DSD64 is 88.2 kHz.
    EXPECT_NE(rig.header(&BridgeHeader::rateMask) & (1u << 3), 0u) << rig.header(&BridgeHeader::rateMask);

    // 0.4 s of DSD64 stereo in 32-bit words.
    const Bytes audio = sessionlab::makeSignal(2822400 / 8 * 2 * 4 / 10);
    const std::string path = file("dsd.raw");
    writeFile(path, audio);
    const ProgramRun run = player({"--socket", rig.socket(), "play", std::to_string(rig.number()), path, "--format",
                                   "dsd-lsb-le", "--rate", "2822400", "--channels", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rig.header(&BridgeHeader::formatSel), 1u << 24);
    EXPECT_EQ(rig.header(&BridgeHeader::rateSel), 1u << 3);
    ASSERT_TRUE(eventually([&] { return rig.header(&BridgeHeader::hostStatus) == HOST_STATUS_OPEN; },
                           std::chrono::seconds(5)));
    EXPECT_TRUE(rig.sawInOrder({3, 7, 15, 3}));
    const VELANTO::FormatConfigure host = rig.node().getHostConfig();
    EXPECT_EQ(host.getSpeed(), 2822400u);
    EXPECT_TRUE(host.isDSDlsb());
    EXPECT_TRUE(host.isDSDlittle());
    EXPECT_EQ(rig.node().getSinkConfig(), host);

    rig.stop();
    // Silence (0x69) before and after, and wherever a slow run let the
    // target's buffer run dry; the signal has none.
    EXPECT_TRUE(sameBytes(withoutByte(lab_.capture(), 0x69), audio));
    ::unlink(path.c_str());
}

TEST_F(NodeE2ETest, DriverVolumeReachesTheTargetAndWhatItTookComesBack)
{
    LogCapture log;
    startTarget("Value1=-2000\n");  // item 1 is the volume: -20.00 dB
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.header(&BridgeHeader::volume), BridgeVolume::toDriver(-2000));
    EXPECT_TRUE(LogCapture::has(testsupport::INFO_PRIORITY, "Volume Add : -2000 6667"));

    // 5000 is -30.006 dB; the target keeps hundredths, and 5001 is what
    // its -30.00 dB reads as on the driver's scale.
    const ProgramRun run = player({"--socket", rig.socket(), "volume", std::to_string(rig.number()), "5000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(eventually([&] { return rig.header(&BridgeHeader::volume) == 5001u; }, std::chrono::seconds(5)))
        << rig.header(&BridgeHeader::volume);
    EXPECT_TRUE(LogCapture::has(testsupport::INFO_PRIORITY, "Volume Update : -3000 5001"));

    bool written = false;
    for (const TARGET::TargetRecord& r : lab_.target()->records()) {
        if (r.name == "CONTROL_VALUE_REQ" && r.option[0] == (1 | 0x8000)) {
            EXPECT_EQ(r.option[1], static_cast<uint16_t>(-3000));
            written = true;
        }
    }
    EXPECT_TRUE(written);
}

TEST_F(NodeE2ETest, RefusedConnectionFailsTheStatusRetriesAndKeepsNoCpu)
{
    startTarget("", "Refuse=CONNECT,CONNECTMS\n");
    OccupiedCPU pool;
    pool.setSend(0, 2);
    pool.resetUserCpu();
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start(true, false, &pool));

    // The driver's side: a 16-bit stereo 48 kHz stream opened.
    BridgeHeader* h = rig.liveHeader();
    bridgeStore(h->formatSel, uint64_t{1} << 1);
    bridgeStore(h->rateSel, uint64_t{1} << 2);
    bridgeStore(h->channelSel, uint64_t{1} << 1);
    bridgeStore(h->bufferBytes, 4u * 3840u);
    bridgeStore(h->periodCount, 4u);
    bridgeStore(h->driverFlags, DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN);

    // The failure is published; every pass tries again (counted at the
    // target below).
    EXPECT_TRUE(rig.sawInOrder({3, 0x80000007u}));
    EXPECT_TRUE(eventually(
        [&] {
            size_t n = 0;
            for (const TARGET::TargetRecord& r : lab_.target()->records()) {
                n += (r.name == "CONNECT_REQ" || r.name == "CONNECTMS_REQ") && r.action == TARGET::ACTION_REFUSED;
            }
            return n >= 3;
        },
        std::chrono::seconds(10)));
    // The application closes the stream: back to "open", no more attempts.
    bridgeStore(h->driverFlags, DRIVER_FLAG_MEMORY_OPEN);
    EXPECT_TRUE(eventually([&] { return bridgeLoad(h->hostStatus) == HOST_STATUS_OPEN; }, std::chrono::seconds(5)));
    rig.stop();

    EXPECT_FALSE(rig.exitRaised());
    // Each attempt took a send CPU and gave it back.
    EXPECT_EQ(pool.userCounts(), (std::vector<int>{0, 0}));
}

// The driver's side of a node: a 16-bit stereo 48 kHz stream opened.
void openStream(BridgeHeader* h)
{
    bridgeStore(h->formatSel, uint64_t{1} << 1);
    bridgeStore(h->rateSel, uint64_t{1} << 2);
    bridgeStore(h->channelSel, uint64_t{1} << 1);
    bridgeStore(h->bufferBytes, 4u * 3840u);
    bridgeStore(h->periodCount, 4u);
    bridgeStore(h->driverFlags, DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN);
}

// Why a stream did not start, as the node leaves it in the header for the
// application, for each way a target can turn a stream down.
struct FailCase {
    const char* name;
    const char* outputLines;
    const char* targetLines;
    bool targetGone;  // stopped once the node is set up
    uint32_t reason;
};
void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class NodeFailReasonTest : public NodeE2ETest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(NodeFailReasonTest, TheHeaderSaysWhyTheStreamDidNotStart)
{
    const FailCase& c = GetParam();
    startTarget(c.outputLines, c.targetLines);
    NodeRig rig(lab_);
    ASSERT_TRUE(rig.start());
    if (c.targetGone) {
        EXPECT_EQ(lab_.stopTarget(), 0);
    }
    BridgeHeader* h = rig.liveHeader();
    openStream(h);
    // A start request the target never answers is sent three times with
    // 10 s to wait each.
    ASSERT_TRUE(eventually([&] { return (bridgeLoad(h->hostStatus) & HOST_STATUS_CONNECT_FAILED) != 0; },
                           std::chrono::seconds(60)))
        << std::hex << bridgeLoad(h->hostStatus);
    EXPECT_EQ(bridgeLoad(h->failReason), c.reason);
    // The application gives up: the reason stays for it to read.
    bridgeStore(h->driverFlags, DRIVER_FLAG_MEMORY_OPEN);
    EXPECT_TRUE(eventually([&] { return bridgeLoad(h->hostStatus) == HOST_STATUS_OPEN; }, std::chrono::seconds(40)));
    EXPECT_EQ(bridgeLoad(h->failReason), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NodeFailReasonTest,
    ::testing::Values(
        FailCase{"Refused", "", "Refuse=CONNECT,CONNECTMS\n", false, BRIDGE_FAIL_REFUSED},
        FailCase{"StartNotKnown", "", "Echo=CONNECT,CONNECTMS\n", false, BRIDGE_FAIL_REFUSED},
        // The output says it plays: someone else's stream has it.
        FailCase{"RefusedWhilePlaying", "Playing=yes\n", "Refuse=CONNECT,CONNECTMS\n", false, BRIDGE_FAIL_BUSY},
        FailCase{"StartUnanswered", "", "Silent=CONNECT,CONNECTMS\n", false, BRIDGE_FAIL_NO_ANSWER},
        FailCase{"TargetGone", "", "", true, BRIDGE_FAIL_NO_ANSWER},
        // 24 and 32 bits only, and the application opened 16 bits.
        FailCase{"FormatNotTaken", "FormatPCM=0x7E00000C02\n", "", false, BRIDGE_FAIL_FORMAT}),
    [](const ::testing::TestParamInfo<FailCase>& item) { return std::string(item.param.name); });

TEST_F(NodeE2ETest, AnOutputPlayingForAnotherHostIsBusyUntilItLetsGo)
{
    startTarget("Playing=yes\n");
    NodeRig first(lab_), second(lab_);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    openStream(first.liveHeader());
    ASSERT_TRUE(first.sawInOrder({3, 7}));

    BridgeHeader* h = second.liveHeader();
    openStream(h);
    ASSERT_TRUE(second.sawInOrder({3, 0x80000007u}));
    EXPECT_EQ(bridgeLoad(h->failReason), BRIDGE_FAIL_BUSY);

    // The first host's stream ends; the next attempt starts the second's,
    // and the reason goes with the failure.
    bridgeStore(first.liveHeader()->driverFlags, DRIVER_FLAG_MEMORY_OPEN);
    ASSERT_TRUE(eventually([&] { return bridgeLoad(h->hostStatus) == (HOST_STATUS_OPEN | HOST_STATUS_CONNECTED); },
                           std::chrono::seconds(20)))
        << std::hex << bridgeLoad(h->hostStatus);
    EXPECT_EQ(bridgeLoad(h->failReason), BRIDGE_FAIL_NONE);
    bridgeStore(h->driverFlags, DRIVER_FLAG_MEMORY_OPEN);
}

}  // namespace
