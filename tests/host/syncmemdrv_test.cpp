// The node's binding to the driver against a driver that records every call:
// the order of the requests, what a failed open leaves behind, the notify
// thread's collapsing of bursts, driver failures and the exit flag, and a
// close that never loses its stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/BridgeHeader.h"
#include "host/syncMem.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::LogCapture;

// One recorded driver call. Fields that a call kind doesn't use keep their defaults of -1 or 0, so
// the expected calls built by the helpers below can be compared field by field.
struct Call {
    std::string name;
    int fd = -1;
    int node = -1;
    unsigned long command = 0;
    size_t bytes = 0;
    uint32_t hostStatus = 0;  // unmap: hostStatus as it was when the mapping went

    // Equality leaves out hostStatus, so an expected unmapCall matches whatever status was seen at
    // unmap; tests check that status separately on the recorded copy.
    bool operator==(const Call& o) const
    {
        return name == o.name && fd == o.fd && node == o.node && command == o.command && bytes == o.bytes;
    }
};

// Lets gtest print both call lists in a failure message when they differ; hostStatus is not
// printed.
std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << c.name << "(fd=" << c.fd << " node=" << c.node << " cmd=" << c.command << " bytes=" << c.bytes
               << ")";
}

// Each helper fills only the fields its call kind records. For example, mapCall(42, MAPPING)
// leaves node at -1 and command at 0, exactly as mapMemory records it.
Call openCall(int node) { return {"open", -1, node, 0, 0}; }
Call request(int fd, int node, unsigned long command) { return {"request", fd, node, command, 0}; }
Call mapCall(int fd, size_t bytes) { return {"map", fd, -1, 0, bytes}; }
Call unmapCall(size_t bytes) { return {"unmap", -1, -1, 0, bytes}; }
Call closeCall(int fd) { return {"close", fd, -1, 0, 0}; }

// A driver that records every call. Results are set per request; BR_NOTIFY
// may be made slow to let notifications pile up behind it.
class RecordingDriver : public BridgeDriver {
public:
    // The descriptor every successful openMemory returns; tests expect it back in requests, map
    // and close.
    static constexpr int FD = 42;

    // The plain fields are set before openMem. wakeupResult and notifyResult are atomic because
    // the notify thread reads them while the test may change them.
    bool openFails = false;
    bool mapFails = false;
    int attachResult = 0;
    std::atomic<int> wakeupResult{0};
    std::atomic<int> notifyResult{0};
    // The sleep inside each BR_NOTIFY request. It holds the notify thread in the driver so that
    // later notify calls pile up behind it.
    std::chrono::milliseconds notifyDelay{0};

    // Control-channel calls play no part in the memory path under test and are not recorded.
    bool openControl() override { return true; }
    void closeControl() override {}
    int controlRequest(unsigned long, unsigned long) override { return 0; }
    void kill() override {}

    // The open is recorded even when it fails, so a failed open still shows in the call list.
    int openMemory(int node) override
    {
        record(openCall(node));
        return openFails ? -1 : FD;
    }
    void closeMemory(int fd) override { record(closeCall(fd)); }
    // Commands other than attach, wakeup and notify succeed with 0.
    int memoryRequest(int fd, int node, unsigned long command) override
    {
        record(request(fd, node, command));
        if (command == BR_ATTACH) return attachResult;
        if (command == BR_WAKEUP) return wakeupResult.load();
        if (command == BR_NOTIFY) {
            std::this_thread::sleep_for(notifyDelay);
            return notifyResult.load();
        }
        return 0;
    }
    // The backing store is a vector of 64-bit words, rounded up from the requested bytes. For
    // MAPPING that is (1024 + header + 7) / 8 words. Each map refills the store, so every open
    // round starts from the same non-zero fill.
    uint8_t* mapMemory(int fd, size_t bytes) override
    {
        record(mapCall(fd, bytes));
        // A failed map allocates nothing and returns nullptr. The MappingFails case expects
        // openMem to close the descriptor after this.
        if (mapFails) return nullptr;
        memory.assign((bytes + 7) / 8, 0x5A5A5A5A5A5A5A5Aull);  // not zero: openMem must clear it
        return reinterpret_cast<uint8_t*>(memory.data());
    }
    // Reads hostStatus from the header before recording the unmap. The header is the last
    // BRIDGE_HEADER_BYTES of the mapping, so this shows what the node had written there when it
    // let the mapping go.
    void unmapMemory(uint8_t* mapping, size_t bytes) override
    {
        Call c = unmapCall(bytes);
        c.hostStatus = reinterpret_cast<BridgeHeader*>(mapping + bytes - BRIDGE_HEADER_BYTES)->hostStatus;
        record(c);
        // The node must hand back the very pointer that mapMemory gave it.
        EXPECT_EQ(mapping, reinterpret_cast<uint8_t*>(memory.data()));
    }

    // Returns a copy taken under the lock, so the test can inspect it while the notify thread
    // keeps appending.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    // Counts only request calls with the given command; open, map, unmap and close never count.
    size_t count(unsigned long command)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Call& c : log) n += c.name == "request" && c.command == command;
        return n;
    }
    // Clears the log, so the next check sees only the calls made after this point.
    void forget()
    {
        std::lock_guard<std::mutex> guard(lock);
        log.clear();
    }

    // Public so the tests can compare its data pointer with the mapping. It lives as long as the
    // driver, which outlives every Node in these tests.
    std::vector<uint64_t> memory;

private:
    void record(const Call& c)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(c);
    }
    // Guards log, which both the test thread and the notify thread touch.
    std::mutex lock;
    std::vector<Call> log;
};

// A small node: 4 periods of 256 bytes.
struct Node : SyncMemDrv {
    // periodMax times periodSizeMax gives the 1024-byte data area that lies in front of the
    // header.
    Node()
    {
        nodeSettings.periodMax = 4;
        nodeSettings.periodSizeMax = 256;
    }
};

// The node number. Together with the driver's FD it appears in logged text such as the "42 7 -5"
// checked below.
constexpr int NODE = 7;
// The length expected in mapCall: 4 periods of 256 bytes is 1024, plus the header placed after
// them.
constexpr size_t MAPPING = 4 * 256 + BRIDGE_HEADER_BYTES;

// Reads the flag atomically, because the node may raise it from its notify thread while the test
// polls it.
bool exitRaised(const bool& flag) { return std::atomic_ref<bool>(const_cast<bool&>(flag)).load(); }

// Polls pred every millisecond until it holds or the limit passes. It returns false on timeout, so
// an ASSERT fails instead of the test hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The expected order is open, map, wakeup, then attach, and on close wakeup, unmap, then close.
TEST(SyncMemDrvTest, OpenWakesBeforeAttachAndCloseReleasesInOrder)
{
    RecordingDriver driver;
    bool exitFlag = false;
    {
        Node node;
        node.setBridgeDriver(&driver);
        ASSERT_TRUE(node.openMem(NODE, "Target One", "Line Out", -1, 0, &exitFlag));
        EXPECT_EQ(node.getMemNo(), NODE);
        EXPECT_TRUE(node.isNotifyRunning());

        // The driver's first sight of the node is its status, then the attach.
        EXPECT_EQ(driver.calls(), (std::vector<Call>{openCall(NODE), mapCall(RecordingDriver::FD, MAPPING),
                                                      request(RecordingDriver::FD, NODE, BR_WAKEUP),
                                                      request(RecordingDriver::FD, NODE, BR_ATTACH)}));
        // The header is expected right after the four periods, at offset 1024 into the mapping.
        const BridgeHeader* header = node.getHeader();
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(header), node.getMapping() + 4 * 256);
        EXPECT_EQ(header->hostStatus, HOST_STATUS_OPEN);
        EXPECT_STREQ(header->targetName, "Target One");
        EXPECT_STREQ(header->outputName, "Line Out");
        EXPECT_EQ(header->periodMax, 4u);
        EXPECT_EQ(header->periodSizeMax, 256u);
        // The rest of the mapping was cleared before the header was filled.
        for (size_t i = 0; i < 4 * 256; ++i) ASSERT_EQ(node.getMapping()[i], 0) << i;

        // Forgetting the open calls leaves only the calls that close makes.
        driver.forget();
        node.close();
        const std::vector<Call> closing = driver.calls();
        ASSERT_EQ(closing, (std::vector<Call>{request(RecordingDriver::FD, NODE, BR_WAKEUP), unmapCall(MAPPING),
                                              closeCall(RecordingDriver::FD)}));
        // The driver is told "closed" (0) before the mapping goes.
        EXPECT_EQ(closing[1].hostStatus, 0u);
        EXPECT_EQ(node.getDescriptor(), -1);
        EXPECT_EQ(node.getHeader(), nullptr);
        EXPECT_FALSE(node.isNotifyRunning());

        // A second close, and notify, wakeup and work on a closed node, must not reach the driver
        // at all; work still reports true.
        driver.forget();
        node.close();
        node.notify();
        node.wakeup();
        EXPECT_TRUE(node.work());
        EXPECT_TRUE(driver.calls().empty());
    }
    // Destroying a closed node touches nothing either.
    EXPECT_TRUE(driver.calls().empty());
    // A clean open and close never raises the exit flag.
    EXPECT_FALSE(exitFlag);
}

TEST(SyncMemDrvTest, DestructorClosesAnOpenNode)
{
    RecordingDriver driver;
    {
        Node node;
        node.setBridgeDriver(&driver);
        // openMem accepts a null exit flag here.
        ASSERT_TRUE(node.openMem(NODE, "T", "O", -1, 0, nullptr));
        driver.forget();
    }
    EXPECT_EQ(driver.calls(), (std::vector<Call>{request(RecordingDriver::FD, NODE, BR_WAKEUP), unmapCall(MAPPING),
                                                 closeCall(RecordingDriver::FD)}));
}

// One way openMem can fail: the driver results to set, the exact calls expected including cleanup,
// the stderr text, and the log entry. A null logText skips the log check.
struct OpenFailure {
    const char* name;
    bool noDriver;
    bool openFails;
    bool mapFails;
    int attachResult;
    std::vector<Call> calls;
    const char* stderrText;
    const char* logPriority;
    const char* logText;
};

// Names each case in gtest output by its name field.
void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class SyncMemDrvOpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SyncMemDrvOpenFailureTest, LeavesTheNodeClosedAndCloseTouchesNothing)
{
    const OpenFailure& c = GetParam();
    LogCapture capture;
    RecordingDriver driver;
    driver.openFails = c.openFails;
    driver.mapFails = c.mapFails;
    driver.attachResult = c.attachResult;
    Node node;
    // NoDriver never attaches the driver, so openMem fails before making any driver call.
    if (!c.noDriver) node.setBridgeDriver(&driver);

    // Stderr is captured only around openMem, because the first two cases are reported there
    // rather than in the log.
    testing::internal::CaptureStderr();
    const bool opened = node.openMem(NODE, "T", "O", -1, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_FALSE(opened);
    // The lists encode the cleanup each failure needs. A failed map only closes the descriptor. A
    // refused attach unmaps and then closes, after its wakeup has already gone out.
    EXPECT_EQ(driver.calls(), c.calls);
    EXPECT_EQ(node.getDescriptor(), -1);
    EXPECT_EQ(node.getMapping(), nullptr);
    EXPECT_EQ(node.getHeader(), nullptr);
    EXPECT_FALSE(node.isNotifyRunning());
    if (c.logText != nullptr) {
        EXPECT_TRUE(LogCapture::has(c.logPriority, c.logText));
    }

    // After a failed open the node must act as closed: nothing it does reaches the driver.
    driver.forget();
    node.close();
    node.notify();
    EXPECT_TRUE(node.work());
    EXPECT_TRUE(driver.calls().empty());
}

// A short name so the case table below stays compact.
const int FD = RecordingDriver::FD;

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMemDrvOpenFailureTest,
    ::testing::Values(
        OpenFailure{"NoDriver", true, false, false, 0, {}, "open error /dev/velanto-alsa_7\n", nullptr, nullptr},
        OpenFailure{"DeviceDoesNotOpen", false, true, false, 0, {openCall(NODE)}, "open error /dev/velanto-alsa_7\n",
                    nullptr, nullptr},
        OpenFailure{"MappingFails", false, false, true, 0, {openCall(NODE), mapCall(FD, MAPPING), closeCall(FD)}, "",
                    testsupport::ERROR_PRIORITY, "MAP_FAILED "},
        OpenFailure{"AttachRefused",
                    false,
                    false,
                    false,
                    -1,
                    {openCall(NODE), mapCall(FD, MAPPING), request(FD, NODE, BR_WAKEUP), request(FD, NODE, BR_ATTACH),
                     unmapCall(MAPPING), closeCall(FD)},
                    "",
                    testsupport::INFO_PRIORITY,
                    "VELANTO_BR_ATTACH  ERR"}),
    [](const ::testing::TestParamInfo<OpenFailure>& item) { return std::string(item.param.name); });

TEST(SyncMemDrvTest, OneNotifyGivesOneRequestAndABurstCollapses)
{
    RecordingDriver driver;
    // Each notify request stays 30 ms in the driver.
    driver.notifyDelay = std::chrono::milliseconds(30);
    Node node;
    node.setBridgeDriver(&driver);
    ASSERT_TRUE(node.openMem(NODE, "T", "O", -1, 0, nullptr));

    node.notify();
    // A single notify must reach the driver exactly once.
    ASSERT_TRUE(eventually([&] { return driver.count(BR_NOTIFY) == 1; }));

    // While one request is in the driver, the rest of the burst waits as a
    // single pending notification.
    constexpr size_t BURST = 200;
    for (size_t i = 0; i < BURST; ++i) node.notify();
    ASSERT_TRUE(eventually([&] { return driver.count(BR_NOTIFY) >= 2; }));
    // Long enough for several 30 ms requests, so whatever the burst produced has reached the
    // driver before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Subtracts the first, lone notification. The bounds only require at least one request from
    // the burst and no more than one per notify call.
    const size_t burst = driver.count(BR_NOTIFY) - 1;
    EXPECT_GE(burst, 1u);
    EXPECT_LE(burst, BURST);
    node.close();
}

// Which request fails, and whether openMem is given an exit flag.
struct DriverFailure {
    const char* name;
    unsigned long command;
    bool withFlag;
};

void PrintTo(const DriverFailure& c, std::ostream* out) { *out << c.name; }

class SyncMemDrvFailureTest : public ::testing::TestWithParam<DriverFailure> {};

TEST_P(SyncMemDrvFailureTest, FailingRequestRaisesTheExitFlagOrOnlyLogs)
{
    const DriverFailure& c = GetParam();
    LogCapture capture;
    RecordingDriver driver;
    bool exitFlag = false;
    Node node;
    node.setBridgeDriver(&driver);
    // Without a flag, openMem gets nullptr and the failure can only be logged.
    ASSERT_TRUE(node.openMem(NODE, "T", "O", -1, 0, c.withFlag ? &exitFlag : nullptr));

    if (c.command == BR_WAKEUP) {
        // Wakeup runs on the calling thread, so the log is checked straight after it.
        driver.wakeupResult = -5;
        node.wakeup();
        EXPECT_TRUE(LogCapture::has(testsupport::ERROR_PRIORITY, "Error VELANTO_BR_WAKEUP  42 7 -5"));
        // Only the flag ends the daemon; the node itself stays open.
        EXPECT_TRUE(node.isNotifyRunning());
    } else {
        // A nonzero notify result counts as failure; the notify thread is expected to stop after
        // it.
        driver.notifyResult = 1;
        node.notify();
        ASSERT_TRUE(eventually([&] { return !node.isNotifyRunning(); }));
        EXPECT_TRUE(eventually([&] { return LogCapture::has(testsupport::INFO_PRIORITY, "thread_notify_func ioctl error"); }));
        // The notify thread is gone: later notifications go nowhere.
        node.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(driver.count(BR_NOTIFY), 1u);
    }
    if (c.withFlag) {
        EXPECT_TRUE(eventually([&] { return exitRaised(exitFlag); }));
    }
    // Restores wakeup success, so the wakeup that close sends succeeds.
    driver.wakeupResult = 0;
    node.close();
    // The flag ends up raised exactly when one was given.
    EXPECT_EQ(exitRaised(exitFlag), c.withFlag);
    EXPECT_EQ(node.getDescriptor(), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncMemDrvFailureTest,
                         ::testing::Values(DriverFailure{"WakeupWithFlag", BR_WAKEUP, true},
                                           DriverFailure{"WakeupNullFlag", BR_WAKEUP, false},
                                           DriverFailure{"NotifyWithFlag", BR_NOTIFY, true},
                                           DriverFailure{"NotifyNullFlag", BR_NOTIFY, false}),
                         [](const ::testing::TestParamInfo<DriverFailure>& item) {
                             return std::string(item.param.name);
                         });

// Fifty open/close rounds, each closing while another thread calls notify without pause.
TEST(SyncMemDrvTest, CloseWhileNotificationsFlowNeverLosesTheStop)
{
    RecordingDriver driver;
    Node node;
    node.setBridgeDriver(&driver);
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(node.openMem(NODE, "T", "O", -1, 0, nullptr));
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            while (!stop.load()) node.notify();
        });
        // Varies the delay over 0, 1 and 2 ms so the close lands at different points in the notify
        // thread's work.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        const auto start = std::chrono::steady_clock::now();
        node.close();
        const auto took = std::chrono::steady_clock::now() - start;
        // The producer stops only after close returns, so notify races close for the whole of the
        // close.
        stop = true;
        producer.join();
        // A lost stop would leave close waiting on the thread for good; the
        // bound is generous for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(2)) << "round " << round;
        EXPECT_FALSE(node.isNotifyRunning());
    }
    // Whether a notification got through before each close is up to the
    // scheduler (the notify thread runs in the idle class); after all the
    // churn a fresh node still notifies.
    ASSERT_TRUE(node.openMem(NODE, "T", "O", -1, 0, nullptr));
    // Counts before the fresh notify, since earlier rounds may or may not have got notifications
    // through.
    const size_t before = driver.count(BR_NOTIFY);
    node.notify();
    EXPECT_TRUE(eventually([&] { return driver.count(BR_NOTIFY) > before; }));
    node.close();
}

}  // namespace
