// The bridge manager's scan driven directly, scan after scan, against
// software targets in a private lab: the daemon side in node 0 with the
// user-space bridge served in this process, targets started and stopped
// between scans. No 20 s waits: the interval belongs to the main loop.

#include "host/viziRora.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Socket.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WavFile.h"

using testsupport::LogCapture;

#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif

namespace {

const char* const TARGET_A =
    "[target]\nName=Study Streamer\nOutputs=2\n"
    "[output1]\nPort=19701\nName=Analog Out\n"
    "[output2]\nPort=19702\nName=Digital Out\n";
const char* const TARGET_B =
    "[target]\nName=Den\n"
    "[output1]\nPort=19701\nName=Line Out\n";
// A, leaving every state request unanswered.
const char* const TARGET_A_STATUS_SILENT =
    "[target]\nName=Study Streamer\nOutputs=2\nSilent=STATUS\n"
    "[output1]\nPort=19701\nName=Analog Out\n"
    "[output2]\nPort=19702\nName=Digital Out\n";
// B's output fed by A's output 1: it joins the chain of A's output 1.
const char* const TARGET_B_CHAINED =
    "[target]\nName=Den\n"
    "[output1]\nPort=19701\nName=Line Out\nStatus=0\nPeer=fe80::1:2\nPeerNumber=1\n";

class Scan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        // The manager is constructed on a thread in node 0's namespace; if that run fails, manager
        // stays null and the next assertion stops the test before any member call.
        inNode([&] { manager = std::make_unique<VelantoAsioBridge>("Scan Host", bridge.driver); });
        ASSERT_TRUE(manager);
        // Control is opened from the test thread, while discovery below is opened inside the node.
        // The inner ASSERT only leaves the lambda, so the outer ASSERT on the run's result is what
        // ends SetUp.
        ASSERT_TRUE(manager->openControl());
        ASSERT_TRUE(inNode([&] { ASSERT_TRUE(manager->openDiscovery()); }));
    }

    void TearDown() override
    {
        // The manager is destroyed in node 0 as well. The check skips this when SetUp failed
        // before the manager existed.
        if (manager) inNode([&] { manager.reset(); });
    }

    // Runs f on a thread inside the daemon's node: discovery lists the
    // interfaces of the calling thread's namespace, and node threads
    // inherit it.
    bool inNode(const std::function<void()>& f) { return net.run(0, f); }

    // One scan; its result, and the missed flag in missed.
    bool scan(bool& missed)
    {
        // This stays false when the node thread could not be run. The EXPECT on the run records
        // that as a failure, so a failed run is never mistaken for a scan that returned false.
        bool result = false;
        EXPECT_TRUE(inNode([&] { result = manager->scan(missed, false); }));
        return result;
    }
    bool scan()
    {
        // This overload is for tests that only care about the scan's result; the missed flag is
        // thrown away.
        bool missed = false;
        return scan(missed);
    }

    // The stream address of output port of the target on node i, as the
    // daemon in node 0 sees it.
    ZEFRA::IPAddress output(size_t i, uint16_t port) const
    {
        // Link-local addresses only mean something with an interface, so node i's address is
        // paired with node 0's interface index, the one the daemon reaches it through. Node 1 port
        // 19702 gives node 1's link-local bytes, port 19702, and node 0's ifindex.
        ZEFRA::IPAddress a;
        std::copy(net[i].link_local_bytes.begin(), net[i].link_local_bytes.end(), a.address);
        a.setPort(port);
        a.if_index = net[0].ifindex;
        return a;
    }

    std::vector<ZEFRA::IPAddress> nodeAddresses() const
    {
        std::vector<ZEFRA::IPAddress> out;
        // The tests compare this against vectors in a fixed order, so they rely on the table's own
        // iteration order. The expected order is node 1 port 19701, node 1 port 19702, then node
        // 2.
        for (const auto& entry : manager->nodeTable()) out.push_back(entry.first);
        return out;
    }

    static std::vector<std::string> infoLines(const std::string& prefix)
    {
        // These are only the INFO lines that start with the prefix; lines at other priorities are
        // read through LogCapture::lines directly.
        return LogCapture::lines(testsupport::INFO_PRIORITY, prefix);
    }

    // The lab has three nodes: 0 holds the daemon side, and 1 and 2 hold targets. It is declared
    // before bridge and manager, so it is built before them and destroyed after them.
    lab::Lab net{lab::Options{3}};
    BridgeLab bridge;
    std::unique_ptr<VelantoAsioBridge> manager;
    LogCapture log;
};

TEST_F(Scan, CreatesOneNodePerOutputWithItsNames)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(b.start()) << b.errors();

    // Starting at true proves that the scan itself cleared the flag.
    bool missed = true;
    EXPECT_TRUE(scan(missed));
    EXPECT_FALSE(missed);
    const std::vector<ZEFRA::IPAddress> expected = {output(1, 19701), output(1, 19702), output(2, 19701)};
    ASSERT_EQ(nodeAddresses(), expected);
    for (const auto& entry : manager->nodeTable()) {
        // A freshly added node starts with the full miss counter, is not kept, and is idle.
        EXPECT_EQ(entry.second->miss, VelantoAsioBridge::MISS_START);
        EXPECT_FALSE(entry.second->keep);
        EXPECT_EQ(entry.second->getState(), VELANTO::Sync::STATE_IDLE);
    }
    EXPECT_EQ(LogCapture::lines(testsupport::NOTICE_PRIORITY, "TargetName : "),
              (std::vector<std::string>{"TargetName : Study Streamer:Analog Out",
                                        "TargetName : Study Streamer:Digital Out", "TargetName : Den:Line Out"}));
    EXPECT_EQ(infoLines("add node:").size(), 3u);
    EXPECT_EQ(manager->measuredMtus().size(), 2u) << "one measured MTU per target";

    // A second scan finds everything unchanged and touches nothing.
    std::vector<int> numbers;
    // Memory numbers are taken before the second scan; equal numbers afterwards show that no node
    // was deleted and re-created.
    for (const auto& entry : manager->nodeTable()) numbers.push_back(entry.second->getMemNo());
    EXPECT_TRUE(scan(missed));
    EXPECT_FALSE(missed);
    std::vector<int> again;
    for (const auto& entry : manager->nodeTable()) again.push_back(entry.second->getMemNo());
    EXPECT_EQ(again, numbers);
    EXPECT_EQ(infoLines("add node:").size(), 3u);
    EXPECT_TRUE(infoLines("lost node:").empty());
}

TEST_F(Scan, SilentIdleTargetSurvivesThreeScansAndComesBack)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(b.start()) << b.errors();
    ASSERT_TRUE(scan());
    ASSERT_EQ(manager->nodeTable().size(), 3u);

    b.stop();
    const ZEFRA::IPAddress gone = output(2, 19701);
    // Over three missed scans the counter reads 2, then 1, then 0, and the node is still in the
    // table each time. Only the fourth scan removes it.
    for (int left = 2; left >= 0; --left) {
        bool missed = false;
        EXPECT_TRUE(scan(missed));
        EXPECT_TRUE(missed);
        ASSERT_EQ(manager->nodeTable().count(gone), 1u) << "deleted with " << left + 1 << " misses left";
        EXPECT_EQ(manager->nodeTable().at(gone)->miss, left);
    }
    EXPECT_EQ(infoLines("Scan Mis 3 "),
              (std::vector<std::string>{"Scan Mis 3 2 " + gone.get_full_str(), "Scan Mis 3 1 " + gone.get_full_str(),
                                        "Scan Mis 3 0 " + gone.get_full_str()}));
    EXPECT_TRUE(infoLines("lost node:").empty());

    // This fourth missed scan drops the node, logs it once as lost, and also clears its cached
    // chain.
    EXPECT_TRUE(scan());
    EXPECT_EQ(manager->nodeTable().count(gone), 0u);
    EXPECT_EQ(manager->nodeTable().size(), 2u) << "the other target's nodes stay";
    ASSERT_EQ(infoLines("lost node:").size(), 1u);
    EXPECT_NE(infoLines("lost node:")[0].find(gone.get_full_str()), std::string::npos);
    EXPECT_EQ(manager->cachedChains().count(gone), 0u);

    // The restarted target gets a new node with a full counter, not the old one revived.
    ASSERT_TRUE(b.start()) << b.errors();
    EXPECT_TRUE(scan());
    ASSERT_EQ(manager->nodeTable().count(gone), 1u) << "re-created when it answers again";
    EXPECT_EQ(manager->nodeTable().at(gone)->miss, VelantoAsioBridge::MISS_START);
}

// A target that stops answering halfway through a scan (here: the states
// of its outputs) is given up for that scan after one unanswered exchange;
// what was not asked is unknown, not gone: its idle nodes keep their miss
// counters, scan after scan, and the other target is served as before.
TEST_F(Scan, TargetSilentHalfwayKeepsItsNodesAndCostsOneTimeOutPerScan)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(b.start()) << b.errors();
    ASSERT_TRUE(scan());
    ASSERT_EQ(manager->nodeTable().size(), 3u);

    // The target on node 1 is swapped for one that answers discovery but never answers state
    // requests.
    ASSERT_EQ(a.stop(), 0);
    lab::TargetProcess quiet(net, 1, TARGET_A_STATUS_SILENT);
    ASSERT_TRUE(quiet.start()) << quiet.errors();
    for (int i = 0; i < 5; ++i) {
        bool missed = true;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(scan(missed));
        // Giving up after one unanswered exchange keeps each scan under this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(missed) << i;
        ASSERT_EQ(manager->nodeTable().size(), 3u) << i;
        // The nodes of the silent target are included here: their counters stay full because their
        // state was never learned.
        for (const auto& entry : manager->nodeTable()) EXPECT_EQ(entry.second->miss, VelantoAsioBridge::MISS_START);
    }
    EXPECT_TRUE(infoLines("Scan Mis").empty());
    EXPECT_TRUE(infoLines("lost node:").empty());
    // One exchange of three sends per scan, then nothing more that scan.
    size_t statusAsks = 0;
    for (const auto& r : quiet.records()) statusAsks += r.name == "STATUS_REQ" ? 1 : 0;
    // Five scans at three state requests each is fifteen.
    EXPECT_EQ(statusAsks, 5u * 3u);
    EXPECT_EQ(infoLines("Velanto Find silent target given up : ").size(), 5u);
}

TEST_F(Scan, AnswerAfterAMissRestoresTheCounter)
{
    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    a.stop();
    // This is one missed scan, which leaves each of A's two nodes one below the full counter.
    ASSERT_TRUE(scan());
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    for (const auto& entry : manager->nodeTable()) EXPECT_EQ(entry.second->miss, VelantoAsioBridge::MISS_START);
    const std::vector<std::string> restored = infoLines("Scan Rec  ");
    // Two restore lines, one per output; the number logged is the counter the node had after its
    // single miss.
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0], "Scan Rec  2 " + output(1, 19701).get_full_str());
    EXPECT_TRUE(infoLines("lost node:").empty());
}

TEST_F(Scan, ChangedChainRecreatesAnIdleNodeAfterItsMisses)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B_CHAINED);
    ASSERT_TRUE(a.start()) << a.errors();
    // B is not started yet, so the chain of A's output 1 holds one entry.
    ASSERT_TRUE(scan());
    const ZEFRA::IPAddress head = output(1, 19701);
    ASSERT_EQ(manager->cachedChains().at(head).size(), 1u);
    const int before = manager->nodeTable().at(head)->getMemNo();

    // B now hangs on A's output 1: that output's chain grows.
    ASSERT_TRUE(b.start()) << b.errors();
    // Once B is fed from A's output 1, that chain differs from the cached one. Each scan counts
    // this as a miss, logged under "Scan Mis 4" rather than the "3" of an unanswered target.
    for (int left = 2; left >= 0; --left) {
        bool missed = false;
        EXPECT_TRUE(scan(missed));
        EXPECT_TRUE(missed);
        // The same memory number means the node is kept, not re-created, while its counter runs
        // down.
        EXPECT_EQ(manager->nodeTable().at(head)->getMemNo(), before);
        EXPECT_EQ(manager->cachedChains().at(head).size(), 1u) << "the cached chain stays until the node goes";
    }
    EXPECT_EQ(infoLines("Scan Mis 4 ").size(), 3u);
    EXPECT_EQ(infoLines("Scan Mis 4 ").back(), "Scan Mis 4 0 " + head.get_full_str());

    // The fourth scan replaces the node: it is logged as lost, added again with a full counter,
    // and now caches the two-entry chain.
    EXPECT_TRUE(scan());
    ASSERT_EQ(manager->nodeTable().count(head), 1u);
    EXPECT_EQ(manager->cachedChains().at(head).size(), 2u);
    EXPECT_EQ(infoLines("lost node:").size(), 1u);
    EXPECT_EQ(manager->nodeTable().at(head)->miss, VelantoAsioBridge::MISS_START);
    // The other output of A never changed.
    EXPECT_EQ(infoLines("Scan Mis 4 ").size(), 3u);
}

TEST_F(Scan, SingleModeServesExactlyOneOutput)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B);
    ASSERT_TRUE(b.start()) << b.errors();
    // A's output 2 on any interface.
    ZEFRA::IPAddress single;
    // The port field here holds the output number (2) rather than a stream port, and no interface
    // index is set. The node that ends up served is node 1's port 19702.
    std::copy(net[1].link_local_bytes.begin(), net[1].link_local_bytes.end(), single.address);
    single.setPort(2);
    manager->config().singleTarget = single;

    // A is not running yet, so each scan searches, logs "search singleMode", and finds nothing,
    // even though B answers.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(scan());
        EXPECT_TRUE(manager->nodeTable().empty());
    }
    EXPECT_EQ(infoLines("search singleMode").size(), 2u);

    ASSERT_TRUE(a.start()) << a.errors();
    EXPECT_TRUE(scan());
    const ZEFRA::IPAddress served = output(1, 19702);
    ASSERT_EQ(nodeAddresses(), std::vector<ZEFRA::IPAddress>{served});
    // The single target's node is marked keep, and its name is logged with " (stay)".
    EXPECT_TRUE(manager->nodeTable().at(served)->keep);
    EXPECT_EQ(infoLines("detect singleMode "), std::vector<std::string>{"detect singleMode " + served.get_full_str()});
    EXPECT_EQ(LogCapture::lines(testsupport::NOTICE_PRIORITY, "TargetName : "),
              std::vector<std::string>{"TargetName : Study Streamer:Digital Out (stay)"});

    // While it is served no scan asks the network, even when it is gone.
    a.stop();
    // Once the node exists, each scan is cancelled with a debug line. So A being gone costs no
    // misses, and the node stays.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(scan());
    EXPECT_EQ(LogCapture::lines(testsupport::DEBUG_PRIORITY, "SCAN Target singlemode cancel").size(), 4u);
    EXPECT_EQ(nodeAddresses(), std::vector<ZEFRA::IPAddress>{served});
}

TEST_F(Scan, TargetProfileByNameElseTheGlobalOne)
{
    AlsaProfile own;
    own.CycleTime = 2 * ZEFRA::CLOCK_MILLISECOND;
    own.LatencyBuffer = 5 * ZEFRA::CLOCK_MILLISECOND;
    // Profiles are looked up by "target:output". The empty key is the fallback for outputs without
    // their own entry.
    manager->config().profiles["Study Streamer:Digital Out"] = own;
    // A name without the output does not count.
    manager->config().profiles["Study Streamer"] = own;
    manager->config().profiles[""].CycleTime = 3 * ZEFRA::CLOCK_MILLISECOND;
    manager->config().syncBufferCount = 12;
    manager->config().alsaUnderrun = false;

    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    ASSERT_EQ(manager->nodeTable().size(), 2u);
    const auto* analog = manager->nodeTable().at(output(1, 19701)).get();
    const auto* digital = manager->nodeTable().at(output(1, 19702)).get();
    // Analog Out has no entry of its own (the bare target name does not match), so it takes the
    // global cycle time of 3 ms. Digital Out takes its own 2 ms and 5 ms.
    EXPECT_EQ(analog->profile.CycleTime, 3 * ZEFRA::CLOCK_MILLISECOND);
    EXPECT_EQ(digital->profile.CycleTime, 2 * ZEFRA::CLOCK_MILLISECOND);
    EXPECT_EQ(digital->profile.LatencyBuffer, 5 * ZEFRA::CLOCK_MILLISECOND);
    for (const auto* node : {analog, digital}) {
        // The buffer count and the underrun setting are copied from the config to every node, and
        // all nodes share the manager's CPU pool.
        EXPECT_EQ(node->nodeSettings.syncBufferCount, 12u);
        EXPECT_FALSE(node->nodeSettings.alsaUnderrun);
        EXPECT_EQ(node->cpuPool, &manager->cpuPool());
    }
    // The test matches the log text exactly as the code writes it.
    EXPECT_EQ(infoLines("detect profie : "), std::vector<std::string>{"detect profie : Study Streamer:Digital Out"});
    EXPECT_EQ(infoLines("default profie").size(), 1u);
}

TEST_F(Scan, FailedAddIsRetriedAtTheNextScan)
{
    // A ring the bridge refuses (not a multiple of 8 bytes).
    manager->config().periodMax = 1;
    // With one period of 38401 bytes the ring is refused, so both outputs fail to add and each
    // logs one error.
    manager->config().periodSizeMax = 38401;
    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    EXPECT_TRUE(manager->nodeTable().empty());
    EXPECT_EQ(LogCapture::lines(testsupport::ERROR_PRIORITY, "Add Bridge  Err").size(), 2u);

    // 38400 is a multiple of 8, so this time both nodes are added without a further error. Because
    // the failed scan left no nodes, the next scan tries the adds again.
    manager->config().periodSizeMax = 38400;
    ASSERT_TRUE(scan());
    EXPECT_EQ(manager->nodeTable().size(), 2u);
    EXPECT_EQ(LogCapture::lines(testsupport::ERROR_PRIORITY, "Add Bridge  Err").size(), 2u);
}

TEST_F(Scan, NodeLostByTheMainLoopIsDroppedThenRecreated)
{
    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    const ZEFRA::IPAddress failed = output(1, 19702);
    // A node marked lost from outside the scan is removed at the next scan. That scan also empties
    // the lost list.
    manager->markLost(failed);

    ASSERT_TRUE(scan());
    EXPECT_EQ(manager->nodeTable().count(failed), 0u);
    EXPECT_TRUE(manager->lostNodes().empty());
    EXPECT_EQ(infoLines("lost node:").size(), 1u);

    // The target still answers, so the scan after the removal adds the node afresh.
    ASSERT_TRUE(scan());
    EXPECT_EQ(manager->nodeTable().count(failed), 1u);
}

TEST_F(Scan, DiscoveryErrorEndsTheScanWithFalse)
{
    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(scan());
    // The discovery socket is gone: the first query fails.
    auto* socket = dynamic_cast<ZEFRA::Socket*>(&manager->discovery().getSocket());
    ASSERT_NE(socket, nullptr);
    socket->close();
    bool missed = false;
    EXPECT_FALSE(scan(missed));
    EXPECT_TRUE(missed);
    EXPECT_EQ(LogCapture::lines(testsupport::ERROR_PRIORITY, "Scan Error").size(), 1u);
    // A failed scan ends early and does not remove nodes.
    EXPECT_EQ(manager->nodeTable().size(), 2u) << "the nodes are the shutdown's to remove";
}

// The bridge of the lab, whose node detach hangs until released (a slow
// teardown); everything else passes through.
class SlowDetachDriver : public BridgeDriver {
public:
    // The inner driver is held by reference, so it must outlive this wrapper; here both live in
    // the same test body.
    explicit SlowDetachDriver(BridgeDriver& inner) : inner_(inner) {}

    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        wake_.notify_all();
    }
    bool detachStarted() const { return started_.load(); }
    bool detachFinished() const { return finished_.load(); }

    bool openControl() override { return inner_.openControl(); }
    void closeControl() override
    {
        // This records whether the held-back detach had completed by the time control closed,
        // which shows whether shutdown waited for it.
        detachDoneAtClose_.store(finished_.load());
        inner_.closeControl();
    }
    bool detachDoneAtClose() const { return detachDoneAtClose_.load(); }
    int controlRequest(unsigned long request, unsigned long arg) override
    {
        // Only requests whose bits above the low byte equal BR_REQUEST_BASE, other than the base
        // itself, and that carry BR_DETACH as the argument are held back. All other calls pass
        // straight through.
        if (request != BR_REQUEST_BASE && (request & ~0xFFUL) == BR_REQUEST_BASE && arg == BR_DETACH) {
            started_.store(true);
            std::unique_lock<std::mutex> hold(lock_);
            // The wait ends on release() or after 60 s. Only then is the detach forwarded and
            // marked finished.
            wake_.wait_for(hold, std::chrono::seconds(60), [this] { return released_; });
            const int result = inner_.controlRequest(request, arg);
            finished_.store(true);
            return result;
        }
        return inner_.controlRequest(request, arg);
    }
    int openMemory(int node) override { return inner_.openMemory(node); }
    void closeMemory(int fd) override { inner_.closeMemory(fd); }
    int memoryRequest(int fd, int node, unsigned long command) override
    {
        return inner_.memoryRequest(fd, node, command);
    }
    uint8_t* mapMemory(int fd, size_t bytes) override { return inner_.mapMemory(fd, bytes); }
    void unmapMemory(uint8_t* mapping, size_t bytes) override { inner_.unmapMemory(mapping, bytes); }
    void kill() override { inner_.kill(); }

private:
    BridgeDriver& inner_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
    // These are atomics because the test thread reads them while the held detach waits on another
    // thread; released_ is guarded by lock_ instead.
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> detachDoneAtClose_{false};
};

TEST(ScanTeardown, SlowNodeDeletionTimesOutAndTheScanGoesOn)
{
    lab::Lab net{lab::Options{2}};
    ASSERT_TRUE(net.ok()) << net.error();
    BridgeLab bridge;
    SlowDetachDriver slow(bridge.driver);
    LogCapture log;
    lab::TargetProcess a(net, 1, TARGET_A);
    ASSERT_TRUE(a.start()) << a.errors();

    std::unique_ptr<VelantoAsioBridge> manager;
    // Unlike the fixture's helper, this one asserts the run itself.
    const auto inNode = [&net](const std::function<void()>& f) { ASSERT_TRUE(net.run(0, f)); };
    inNode([&] { manager = std::make_unique<VelantoAsioBridge>("Scan Host", slow); });
    ASSERT_TRUE(manager->openControl());
    inNode([&] { ASSERT_TRUE(manager->openDiscovery()); });
    bool missed = false;
    inNode([&] { ASSERT_TRUE(manager->scan(missed, false)); });
    ASSERT_EQ(manager->nodeTable().size(), 2u);

    // The first node in table order is marked lost so the next scan must delete it through the
    // blocked detach.
    ZEFRA::IPAddress first = manager->nodeTable().begin()->first;
    manager->markLost(first);
    const auto started = std::chrono::steady_clock::now();
    inNode([&] { EXPECT_TRUE(manager->scan(missed, false)); });
    const auto waited = std::chrono::steady_clock::now() - started;
    // The scan waits at least 10 s for the deletion, then logs a timeout and goes on. The detach
    // has started but not finished, and the node is already out of the table.
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_TRUE(slow.detachStarted());
    EXPECT_FALSE(slow.detachFinished());
    EXPECT_EQ(LogCapture::lines(testsupport::WARNING_PRIORITY, "delete node: timeout").size(), 1u);
    EXPECT_EQ(manager->nodeTable().count(first), 0u);
    EXPECT_EQ(manager->nodeTable().size(), 1u) << "the other node stays";

    // The teardown finishes later on its own; the shutdown waits for it
    // before the driver's control side closes.
    std::thread releaser([&slow] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow.release();
    });
    inNode([&] { manager->shutdown(); });
    releaser.join();
    EXPECT_TRUE(slow.detachDoneAtClose());
    EXPECT_FALSE(manager->controlIsOpen());
    inNode([&] { manager.reset(); });
}

// The main loop's share on a thread of the daemon's node: every node's work
// every 10 ms, and, between two passes, whatever the test hands it (a scan,
// a look at the table), so that work and scans stay on one thread as in the
// daemon.
class LoopThread {
public:
    // thread_ is the last member, so the mutex, condition variable, task and stop flag all exist
    // before run() starts on node 0's namespace.
    LoopThread(const lab::Lab& net, VelantoAsioBridge& manager)
        : manager_(manager), thread_(net[0].ns, [this] { run(); })
    {
    }
    // Setting stop_ under the lock ends the loop at its next check, and join waits for that pass
    // to finish.
    ~LoopThread()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        thread_.join();
    }

    // The caller waits until run() has executed and cleared the task, or until the loop stopped.
    // Tasks therefore run between two workNodes passes and never alongside one.
    void call(std::function<void()> f)
    {
        std::unique_lock<std::mutex> hold(lock_);
        task_ = std::move(f);
        done_.wait(hold, [this] { return !task_ || stop_; });
    }

private:
    void run()
    {
        // The lock is dropped around workNodes and the sleep so call() can post a task meanwhile;
        // the task itself runs with the lock held.
        std::unique_lock<std::mutex> hold(lock_);
        while (!stop_) {
            hold.unlock();
            manager_.workNodes();
            hold.lock();
            if (task_) {
                task_();
                task_ = nullptr;
                done_.notify_all();
            }
            hold.unlock();
            usleep(VelantoAsioBridge::LOOP_SLEEP_US);
            hold.lock();
        }
        // This final notify wakes any caller still waiting once stop_ is set, so it does not block
        // on a task that will never run.
        done_.notify_all();
    }

    VelantoAsioBridge& manager_;
    std::mutex lock_;
    std::condition_variable done_;
    std::function<void()> task_;
    bool stop_ = false;
    lab::Thread thread_;
};

// A 16-bit stereo 48 kHz WAV file of frames frames.
std::string wav16(uint32_t frames)
{
    // Each frame is four bytes (two channels of 16 bits). Widening before the multiply keeps it
    // from wrapping; 960000 frames give 3840000 bytes.
    std::vector<uint8_t> data(size_t{frames} * 4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> file = testsupport::wavFile(data, 48000, 2, 16);
    return std::string(file.begin(), file.end());
}

TEST_F(Scan, StreamingNodeIsLeftAloneWhenItsChainChanges)
{
    lab::TargetProcess a(net, 1, TARGET_A), b(net, 2, TARGET_B_CHAINED);
    ASSERT_TRUE(a.start()) << a.errors();
    LoopThread loop(net, *manager);
    // Scans and table lookups go through the loop, so they share one thread with the node work, as
    // in the daemon.
    loop.call([&] { scan(); });
    const ZEFRA::IPAddress head = output(1, 19701);
    int number = -1;
    loop.call([&] { number = manager->nodeTable().at(head)->getMemNo(); });

    // 20 s of 16-bit stereo into the head's node; stopped by the test.
    lab::DaemonProcess player(net, 0);
    const std::string file = player.writeFile("long.wav", wav16(48000 * 20));
    // The player is pointed at the bridge's socket and at the head's memory number, so the head
    // node is the one that streams.
    ASSERT_TRUE(player.start(VIZIRORA_PLAY_BINARY, {"--socket", bridge.socketPath, "play", std::to_string(number), file}));
    const auto stateOfHead = [&] {
        uint32_t state = VELANTO::Sync::STATE_IDLE;
        loop.call([&] { state = manager->nodeTable().at(head)->getState(); });
        return state;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // This polls every 20 ms, for up to 15 s, until the head reports streaming.
    while (stateOfHead() != VELANTO::Sync::STATE_STREAMING && std::chrono::steady_clock::now() < until) {
        usleep(20000);
    }
    ASSERT_EQ(stateOfHead(), VELANTO::Sync::STATE_STREAMING) << player.err();

    ASSERT_TRUE(b.start()) << b.errors();
    // Four scans would be enough to replace an idle node whose chain changed. While the node
    // streams, the scans log no miss and keep its counter and number, and B's output is still
    // added.
    for (int i = 0; i < 4; ++i) loop.call([&] { scan(); });
    loop.call([&] {
        ASSERT_EQ(manager->nodeTable().count(head), 1u);
        EXPECT_EQ(manager->nodeTable().at(head)->getMemNo(), number);
        EXPECT_EQ(manager->nodeTable().at(head)->miss, VelantoAsioBridge::MISS_START);
        EXPECT_EQ(manager->nodeTable().count(output(2, 19701)), 1u) << "the new output got its node";
    });
    EXPECT_TRUE(infoLines("Scan Mis 4 ").empty());
    EXPECT_TRUE(infoLines("lost node:").empty());

    // Once the application closed its stream the node is idle, and the
    // change counts.
    ASSERT_TRUE(player.signal(SIGINT));
    EXPECT_EQ(player.wait(std::chrono::seconds(20)), 0) << player.err();
    const auto idleBy = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (stateOfHead() != VELANTO::Sync::STATE_IDLE && std::chrono::steady_clock::now() < idleBy) usleep(20000);
    loop.call([&] { scan(); });
    // With the head idle, a single scan now counts the chain change: one miss line, counter at 2.
    EXPECT_EQ(infoLines("Scan Mis 4 "), std::vector<std::string>{"Scan Mis 4 2 " + head.get_full_str()});
}

}  // namespace
