// The kernel driver's devices against a recorder of the system calls: the
// exact devices, requests, arguments and order the daemon's life issues.
#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/BridgeHeader.h"
#include "driver/KernelBridgeDriver.h"

namespace {

// One recorded system call; fields that a call does not use keep their defaults, so equality over
// every field also catches a stray argument.
struct Call {
    std::string name;
    std::string path;   // open
    int fd = -1;        // ioctl, mmap, close
    unsigned long request = 0;
    unsigned long arg = 0;
    size_t length = 0;  // mmap, munmap
    int protection = 0;
    int flags = 0;      // open, mmap
    off_t offset = 0;

    bool operator==(const Call& other) const
    {
        return name == other.name && path == other.path && fd == other.fd && request == other.request &&
               arg == other.arg && length == other.length && protection == other.protection &&
               flags == other.flags && offset == other.offset;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << c.name << "(" << c.path << " fd=" << c.fd << " req=0x" << std::hex << c.request << std::dec
               << " arg=" << c.arg << " len=" << c.length << " prot=" << c.protection << " flags=" << c.flags
               << " off=" << c.offset << ")";
}

// The fake records the flags the driver really passed, so comparing against this pins every device
// open to O_RDWR alone.
Call openCall(const std::string& path) { return {"open", path, -1, 0, 0, 0, 0, O_RDWR, 0}; }
Call ioctlCall(int fd, unsigned long request, unsigned long arg) { return {"ioctl", "", fd, request, arg, 0, 0, 0, 0}; }
Call closeCall(int fd) { return {"close", "", fd, 0, 0, 0, 0, 0, 0}; }
// Expected mapping: read-write, shared, at offset 0, with no address hint, because the fake fails
// any mmap that passes one.
Call mmapCall(int fd, size_t length)
{
    return {"mmap", "", fd, 0, 0, length, PROT_READ | PROT_WRITE, MAP_SHARED, 0};
}
Call munmapCall(size_t length) { return {"munmap", "", -1, 0, 0, length, 0, 0, 0}; }

// The pretend driver: hands out descriptors from 10, answers ioctl from a
// table (default 0), maps a private buffer.
struct FakeKernel {
    std::mutex lock;
    std::vector<Call> calls;
    int nextFd = 10;
    bool devicesPresent = true;
    bool mmapFails = false;
    // ioctl return values keyed by (request, arg); a pair not listed returns 0.
    std::map<std::pair<unsigned long, unsigned long>, int> results;
    // Backing store for the one live mapping: each mmap refills it with 0xEE bytes of the
    // requested length, and munmap expects exactly its address back.
    std::vector<uint8_t> memory;
};

// The syscall lambdas capture nothing, so they reach the current test's FakeKernel through this
// pointer, which the fixture sets in SetUp and clears in TearDown.
FakeKernel* fake = nullptr;

// Entries in order: open, close, ioctl, mmap, munmap. Each one locks, records its call and then
// answers, so even a failing call shows up in the list.
const KernelBridgeSyscalls FAKE_SYSCALLS{
    [](const char* path, int flags) -> int {
        std::lock_guard<std::mutex> guard(fake->lock);
        Call call = openCall(path);
        call.flags = flags;
        fake->calls.push_back(call);
        // Descriptors count up from 10, so the control device gets 10 and the first node device 11
        // when they are opened in that order; with devicesPresent false every open returns -1 and
        // uses up no number.
        return fake->devicesPresent ? fake->nextFd++ : -1;
    },
    [](int fd) -> int {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->calls.push_back(closeCall(fd));
        return 0;
    },
    [](int fd, unsigned long request, unsigned long arg) -> int {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->calls.push_back(ioctlCall(fd, request, arg));
        auto found = fake->results.find({request, arg});
        return found == fake->results.end() ? 0 : found->second;
    },
    [](void* address, size_t length, int protection, int flags, int fd, off_t offset) -> void* {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->calls.push_back({"mmap", "", fd, 0, 0, length, protection, flags, offset});
        if (address != nullptr || fake->mmapFails) return MAP_FAILED;
        fake->memory.assign(length, 0xEE);
        return fake->memory.data();
    },
    [](void* address, size_t length) -> int {
        std::lock_guard<std::mutex> guard(fake->lock);
        EXPECT_EQ(address, static_cast<void*>(fake->memory.data()));
        fake->calls.push_back(munmapCall(length));
        return 0;
    },
};

class KernelBridgeDriverTest : public ::testing::Test {
protected:
    void SetUp() override { fake = &kernel; }
    void TearDown() override { fake = nullptr; }
    FakeKernel kernel;
};

// 32 * 38400 = 1228800 ring bytes; the mapping adds the header on top of this.
constexpr unsigned long RING = 32 * 38400;

TEST_F(KernelBridgeDriverTest, DaemonLifeIssuesTheDriversRequestsInOrder)
{
    // The request bridgeRequest(0) with arg RING is answered with 3, and the test then uses that
    // answer as the node number.
    kernel.results[{0x7800, RING}] = 3;
    {
        KernelBridgeDriver driver(FAKE_SYSCALLS);
        ASSERT_TRUE(driver.openControl());
        EXPECT_EQ(driver.controlRequest(BR_REQUEST_STARTUP, 0), 0);
        const int node = driver.controlRequest(bridgeRequest(0), RING);
        ASSERT_EQ(node, 3);

        // Opens /dev/velanto-alsa_3 and gets fd 11, the fake's next descriptor after the control
        // device's 10.
        const int fd = driver.openMemory(node);
        ASSERT_EQ(fd, 11);
        // Asked for as RING + BRIDGE_HEADER_BYTES while the expected list says RING + 368, so this
        // test also fixes the header at 368 bytes.
        uint8_t* mapping = driver.mapMemory(fd, RING + BRIDGE_HEADER_BYTES);
        ASSERT_EQ(mapping, kernel.memory.data());
        EXPECT_EQ(driver.memoryRequest(fd, node, BR_WAKEUP), 0);  // the node's first status
        EXPECT_EQ(driver.memoryRequest(fd, node, BR_ATTACH), 0);
        EXPECT_EQ(driver.memoryRequest(fd, node, BR_NOTIFY), 0);
        EXPECT_EQ(driver.memoryRequest(fd, node, BR_WAKEUP), 0);  // close's last status

        driver.unmapMemory(mapping, RING + BRIDGE_HEADER_BYTES);
        driver.closeMemory(fd);
        driver.controlRequest(bridgeRequest(node), BR_DETACH);
        driver.controlRequest(bridgeRequest(0), 0);  // shutdown
        driver.closeControl();
        driver.closeControl();  // nothing more
    }
    const std::vector<Call> expected = {
        openCall("/dev/velanto-alsa"),
        ioctlCall(10, 0, 0),
        ioctlCall(10, 0x7800, RING),
        openCall("/dev/velanto-alsa_3"),
        mmapCall(11, RING + 368),
        ioctlCall(11, 0x7803, 3),
        ioctlCall(11, 0x7803, 1),
        ioctlCall(11, 0x7803, 4),
        ioctlCall(11, 0x7803, 3),
        munmapCall(RING + 368),
        closeCall(11),
        ioctlCall(10, 0x7803, 0),
        ioctlCall(10, 0x7800, 0),
        closeCall(10),
    };
    EXPECT_EQ(kernel.calls, expected);
}

TEST_F(KernelBridgeDriverTest, ResultsComeBackUnchanged)
{
    // Failing answers for the startup request (0, 0) and for bridgeRequest(0) with 4096; -22 and 7
    // for node 5's requests, whose code is 0x7800 | 5 = 0x7805.
    kernel.results[{0, 0}] = -1;
    kernel.results[{0x7800, 4096}] = -1;
    kernel.results[{0x7805, BR_ATTACH}] = -22;
    kernel.results[{0x7805, BR_NOTIFY}] = 7;
    kernel.mmapFails = true;
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    ASSERT_TRUE(driver.openControl());
    EXPECT_EQ(driver.controlRequest(BR_REQUEST_STARTUP, 0), -1);
    EXPECT_EQ(driver.controlRequest(bridgeRequest(0), 4096), -1);
    // Opening node 5 still succeeds, with fd 11, because the fake's open fails only when
    // devicesPresent is false.
    const int fd = driver.openMemory(5);
    EXPECT_EQ(driver.memoryRequest(fd, 5, BR_ATTACH), -22);
    EXPECT_EQ(driver.memoryRequest(fd, 5, BR_NOTIFY), 7);
    EXPECT_EQ(driver.mapMemory(fd, 4096 + 368), nullptr);
}

TEST_F(KernelBridgeDriverTest, NodeNumberTravelsInTheLowByte)
{
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    const struct {
        int node;
        const char* device;
        unsigned long request;
    } cases[] = {{0, "/dev/velanto-alsa_0", 0x7800}, {1, "/dev/velanto-alsa_1", 0x7801},
                 {42, "/dev/velanto-alsa_42", 0x782A}, {255, "/dev/velanto-alsa_255", 0x78FF}};
    // Worked case: node 42 opens /dev/velanto-alsa_42 and its requests go out as 0x7800 | 42 =
    // 0x782A; 255 is the largest node and gives 0x78FF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // Cleared for each case so that each case sees only its own open and ioctl, while
        // descriptors keep counting up across the cases.
        kernel.calls.clear();
        const int fd = driver.openMemory(c.node);
        driver.memoryRequest(fd, c.node, BR_NOTIFY);
        const std::vector<Call> expected = {openCall(c.device), ioctlCall(fd, c.request, BR_NOTIFY)};
        EXPECT_EQ(kernel.calls, expected);
    }
}

// Nothing reaches the driver that it could not have meant.
TEST_F(KernelBridgeDriverTest, RefusesWithoutCallingWhatCannotBeExpressed)
{
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    // Each of these must be refused inside the driver: no control device open, node numbers
    // outside 0 to 255, a negative descriptor and a null mapping; the empty call list at the end
    // shows that no system call was made.
    EXPECT_EQ(driver.controlRequest(BR_REQUEST_STARTUP, 0), -1);  // control not open
    EXPECT_EQ(driver.openMemory(-1), -1);
    EXPECT_EQ(driver.openMemory(256), -1);
    EXPECT_EQ(driver.memoryRequest(12, 256, BR_NOTIFY), -1);
    EXPECT_EQ(driver.memoryRequest(-1, 1, BR_NOTIFY), -1);
    driver.closeMemory(-1);
    driver.unmapMemory(nullptr, 100);
    EXPECT_TRUE(kernel.calls.empty());
}

TEST_F(KernelBridgeDriverTest, KillOpensTheControlDeviceAndAsksOnce)
{
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    // kill needs no openControl beforehand: it opens the control device on its own, sends exactly
    // one request and closes the device again.
    driver.kill();
    const std::vector<Call> expected = {openCall("/dev/velanto-alsa"), ioctlCall(10, 0x78FF, 5), closeCall(10)};
    EXPECT_EQ(kernel.calls, expected);
}

TEST_F(KernelBridgeDriverTest, KillWithoutTheDriverDoesNothingMore)
{
    kernel.devicesPresent = false;
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    driver.kill();
    // When that open fails nothing more is tried, and later openControl and controlRequest calls
    // still fail.
    EXPECT_EQ(kernel.calls, std::vector<Call>{openCall("/dev/velanto-alsa")});
    EXPECT_FALSE(driver.openControl());
    EXPECT_EQ(driver.controlRequest(BR_REQUEST_STARTUP, 0), -1);
}

TEST_F(KernelBridgeDriverTest, DestructorClosesAnOpenControlDevice)
{
    {
        KernelBridgeDriver driver(FAKE_SYSCALLS);
        ASSERT_TRUE(driver.openControl());
        ASSERT_TRUE(driver.openControl());  // already open: no second device
    }
    const std::vector<Call> expected = {openCall("/dev/velanto-alsa"), closeCall(10)};
    EXPECT_EQ(kernel.calls, expected);
}

// Node notify threads issue their requests while the main thread attaches
// and wakes: every request arrives once, on its own node's device.
TEST_F(KernelBridgeDriverTest, RequestsFromSeveralThreadsAtOnce)
{
    KernelBridgeDriver driver(FAKE_SYSCALLS);
    ASSERT_TRUE(driver.openControl());
    // Control holds fd 10, so nodes 1 and 2 get fds 11 and 12; the request check below relies on
    // these two being consecutive.
    const int fds[2] = {driver.openMemory(1), driver.openMemory(2)};
    constexpr int ROUNDS = 500;
    std::thread notifiers[2];
    for (int n = 0; n < 2; ++n) {
        notifiers[n] = std::thread([&driver, &fds, n] {
            for (int i = 0; i < ROUNDS; ++i) driver.memoryRequest(fds[n], n + 1, BR_NOTIFY);
        });
    }
    for (int i = 0; i < ROUNDS; ++i) {
        // i % 2 alternates the node, so each of the two gets ROUNDS / 2 = 250 wake-ups, while
        // every round also sends one control request on fd 10.
        driver.memoryRequest(fds[i % 2], i % 2 + 1, BR_WAKEUP);
        driver.controlRequest(bridgeRequest(0), 4096);
    }
    for (std::thread& t : notifiers) t.join();

    std::map<std::pair<int, unsigned long>, int> count;
    for (const Call& call : kernel.calls) {
        if (call.name != "ioctl") continue;
        // A node request must carry its own node in the low byte: fd 11 maps back to node 1 and fd
        // 12 to node 2. Control calls on fd 10 are only counted.
        if (call.fd != 10) {
            EXPECT_EQ(call.request, 0x7800ul | static_cast<unsigned long>(call.fd - fds[0] + 1));
        }
        ++count[{call.fd, call.arg}];
    }
    EXPECT_EQ((count[{fds[0], BR_NOTIFY}]), ROUNDS);
    EXPECT_EQ((count[{fds[1], BR_NOTIFY}]), ROUNDS);
    EXPECT_EQ((count[{fds[0], BR_WAKEUP}]), ROUNDS / 2);
    EXPECT_EQ((count[{fds[1], BR_WAKEUP}]), ROUNDS / 2);
    // Counts keyed by (descriptor, arg) show that no request was lost, repeated or sent on another
    // node's device while three threads shared one driver.
    EXPECT_EQ((count[{10, 4096}]), ROUNDS);
}

}  // namespace
