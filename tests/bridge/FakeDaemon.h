#pragma once
// The daemon's half of a node, reduced to what the bridge and its clients
// see: it attaches a node through the driver seam exactly as the daemon
// does (attach request, open, map, zero, header, BR_WAKEUP, BR_ATTACH) and,
// when asked, follows the stream on a thread of its own like the ring
// reader: a stream opened (bit 2) is "connected" (readPos 0, ring muted,
// hostStatus 7); while it runs (bit 3) one period is read per tick and
// notified; a stream closed goes back to hostStatus 3. A stream it is told
// to fail gets its failReason, then the failure status, and, when told, the
// node is dropped after that as the daemon's main loop drops it.
//
// Threads: follow() starts the reader thread, stopFollowing() joins it.
// What it read and the flags it saw are guarded by a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/BridgeDriver.h"
#include "driver/BridgeHeader.h"

struct FakePublish {
    std::string targetName = "Target One";
    std::string outputName = "Line Out";
    uint64_t rateMask = (1u << 1) | (1u << 2) | (1u << 3);  // 44.1k, 48k, 88.2k
    uint64_t formatMask = (1u << 1) | (1u << 3) | (1u << 11) | (0xFull << 24);
    uint64_t channelMask = 0x3;  // 1, 2
    uint32_t periodSizeMin = 6, periodSizeMax = 38400, periodMin = 4, periodMax = 32;
    uint32_t volume = 0;
};

struct FakeFollow {
    int tickUs = 1000;
    bool onlyWritten = true;     // read only bytes the writer has published (up to a period)
    bool connectFails = false;   // hostStatus 0x80000007 instead of 7
    uint32_t failReason = BRIDGE_FAIL_NONE;  // written before the failure status
    bool dropOnFailure = false;  // then detached (by the reader thread)
    uint8_t muteByte = 0;
};

class FakeDaemon {
public:
    explicit FakeDaemon(BridgeDriver& bridge) : driver(bridge) {}
    ~FakeDaemon();

    bool attach(uint32_t ringBytes, const FakePublish& publish);
    // close's part: hostStatus 0, wake-up, unmap, close, detach request.
    void detach();
    int node() const { return number; }
    uint32_t ringBytes() const { return ring; }
    uint8_t* mapping() const { return memory; }
    BridgeHeader* header() const { return reinterpret_cast<BridgeHeader*>(memory + ring); }
    int wakeup() { return driver.memoryRequest(fd, number, BR_WAKEUP); }
    int notify() { return driver.memoryRequest(fd, number, BR_NOTIFY); }

    void follow(const FakeFollow& how);
    void stopFollowing();

    // What the reader took off the ring while the stream ran, in order.
    std::vector<uint8_t> received();
    // Every distinct driverFlags value, in the order seen.
    std::vector<uint32_t> flagHistory();
    bool sawFailedRequest() const { return failedRequest.load(); }

private:
    void run(FakeFollow how);

    BridgeDriver& driver;
    int number = -1;
    int fd = -1;
    uint32_t ring = 0;
    uint8_t* memory = nullptr;

    std::thread reader;
    std::atomic<bool> running{false};
    std::atomic<bool> failedRequest{false};
    std::mutex lock;
    std::vector<uint8_t> taken;
    std::vector<uint32_t> flags;
};
