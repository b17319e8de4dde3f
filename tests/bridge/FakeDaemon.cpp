/*
 * Plays the daemon's side of one bridge node for tests. attach asks the driver for a node, maps
 * its memory, zeroes it, fills the header that sits after the ring, then wakes the bridge and
 * attaches; detach undoes this in reverse. follow starts a reader thread that polls driverFlags
 * each tick, answers a newly opened stream and, while the stream runs, copies up to a period per
 * tick into taken and advances readPos. The lock guards taken and flags, which tests read from
 * their own thread. The thread must be joined before the mapping goes away.
 */
#include "tests/bridge/FakeDaemon.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

FakeDaemon::~FakeDaemon()
{
    // The reader thread uses the mapping, so it is joined before detach unmaps it.
    stopFollowing();
    detach();
}

bool FakeDaemon::attach(uint32_t ringBytes, const FakePublish& publish)
{
    // The reply is used as the node number for openMemory and for every later request on this
    // node.
    const int n = driver.controlRequest(bridgeRequest(0), ringBytes);
    if (n < 0) return false;
    const int memoryFd = driver.openMemory(n);
    if (memoryFd < 0) return false;
    // One mapping covers the ring followed by the header, which header() finds at memory + ring.
    uint8_t* mapped = driver.mapMemory(memoryFd, size_t(ringBytes) + BRIDGE_HEADER_BYTES);
    if (mapped == nullptr) {
        driver.closeMemory(memoryFd);
        return false;
    }
    // Members are set only once the memory is mapped, so an earlier failure leaves memory null and
    // detach does nothing.
    number = n;
    fd = memoryFd;
    ring = ringBytes;
    memory = mapped;
    // Zeroing both ring and header leaves every header field not written below at 0.
    std::memset(memory, 0, size_t(ring) + BRIDGE_HEADER_BYTES);
    BridgeHeader* h = header();
    // Copying at most BRIDGE_NAME_BYTES - 1 bytes over zeroed memory keeps each name terminated,
    // even when it is cut short.
    std::strncpy(h->targetName, publish.targetName.c_str(), BRIDGE_NAME_BYTES - 1);
    std::strncpy(h->outputName, publish.outputName.c_str(), BRIDGE_NAME_BYTES - 1);
    bridgeStore(h->rateMask, publish.rateMask);
    bridgeStore(h->formatMask, publish.formatMask);
    bridgeStore(h->channelMask, publish.channelMask);
    bridgeStore(h->periodSizeMin, publish.periodSizeMin);
    bridgeStore(h->periodSizeMax, publish.periodSizeMax);
    bridgeStore(h->periodMin, publish.periodMin);
    bridgeStore(h->periodMax, publish.periodMax);
    bridgeStore(h->volume, publish.volume);
    bridgeStore(h->hostStatus, HOST_STATUS_OPEN);
    // The header is complete and woken before BR_ATTACH. If either request fails, attach returns
    // false, but the mapping is kept for detach.
    if (wakeup() != 0) return false;
    return driver.memoryRequest(fd, number, BR_ATTACH) >= 0;
}

void FakeDaemon::detach()
{
    if (memory == nullptr) return;
    // hostStatus 0 is written and woken while the mapping still exists; only after that is the
    // memory unmapped and closed.
    bridgeStore(header()->hostStatus, uint32_t(0));
    wakeup();
    driver.unmapMemory(memory, size_t(ring) + BRIDGE_HEADER_BYTES);
    driver.closeMemory(fd);
    driver.controlRequest(bridgeRequest(number), BR_DETACH);
    // Clearing memory makes a later detach return at once, such as the destructor's after run has
    // dropped the node.
    memory = nullptr;
    fd = -1;
    number = -1;
}

void FakeDaemon::follow(const FakeFollow& how)
{
    // Any earlier reader is joined first, so only one thread reads the ring; the thread gets its
    // own copy of how.
    stopFollowing();
    running.store(true);
    reader = std::thread(&FakeDaemon::run, this, how);
}

void FakeDaemon::stopFollowing()
{
    // Clearing running ends the loop within one tick. joinable is false when no thread runs, so a
    // second call does nothing.
    running.store(false);
    if (reader.joinable()) reader.join();
}

std::vector<uint8_t> FakeDaemon::received()
{
    std::lock_guard<std::mutex> guard(lock);
    // A copy is returned under the lock, so the caller can use it while the thread keeps
    // appending.
    return taken;
}

std::vector<uint32_t> FakeDaemon::flagHistory()
{
    std::lock_guard<std::mutex> guard(lock);
    return flags;
}

void FakeDaemon::run(FakeFollow how)
{
    // Connection state lives in locals, so each follow starts disconnected. offset is the read
    // position in the ring; consumed counts all bytes taken, for comparison with writeBytes.
    BridgeHeader* h = header();
    bool connected = false, playing = false;
    uint32_t buffer = 0, period = 0, offset = 0, consumed = 0;
    // hostStatus is written and woken only when it changes, so repeated ticks in one state make no
    // requests. A failed wake-up is recorded for sawFailedRequest.
    const auto status = [&](uint32_t value) {
        if (bridgeLoad(h->hostStatus) == value) return;
        bridgeStore(h->hostStatus, value);
        if (wakeup() != 0) failedRequest.store(true);
    };
    while (running.load()) {
        const uint32_t f = bridgeLoad(h->driverFlags);
        {
            std::lock_guard<std::mutex> guard(lock);
            // Only changes are appended, so a value held for many ticks appears once.
            if (flags.empty() || flags.back() != f) flags.push_back(f);
        }
        if ((f & DRIVER_FLAG_STREAM_OPEN) != 0 && !connected) {
            buffer = bridgeLoad(h->bufferBytes);
            const uint32_t count = bridgeLoad(h->periodCount);
            // A buffer of 0, a buffer larger than the ring, or a count of 0 gets no answer, and
            // the check runs again next tick. Example: buffer 1024 with count 4 gives period 256.
            if (buffer != 0 && buffer <= ring && count != 0) {
                period = buffer / count;
                offset = consumed = 0;
                bridgeStore(h->readPos, uint32_t(0));
                std::memset(memory, how.muteByte, buffer);
                if (notify() != 0) failedRequest.store(true);
                connected = true;
                // failReason is stored before the failure status, so a client that sees the status
                // can already read the reason.
                if (how.connectFails) bridgeStore(h->failReason, how.failReason);
                status(how.connectFails ? 0x80000007u : HOST_STATUS_OPEN | HOST_STATUS_CONNECTED);
                if (how.connectFails && how.dropOnFailure) {
                    // The reader thread detaches the node itself and ends.
                    detach();
                    return;
                }
            }
        } else if ((f & DRIVER_FLAG_STREAM_OPEN) == 0 && connected) {
            connected = playing = false;
            status(HOST_STATUS_OPEN);
        }
        // A failed connect never plays. connected stays true, so the open branch is not entered
        // again until the stream closes.
        if (connected && !how.connectFails) {
            const bool runs = (f & DRIVER_FLAG_STREAM_RUNS) != 0;
            if (runs != playing) {
                playing = runs;
                status(HOST_STATUS_OPEN | HOST_STATUS_CONNECTED | (runs ? HOST_STATUS_PLAYING : 0));
            }
            // g is at most one period and never past the ring's end, so a copy never wraps.
            // Example: buffer 1024, period 256, offset 768, 100 written bytes not yet taken gives
            // g = 100.
            uint32_t g = std::min(buffer - offset, period);
            if (how.onlyWritten) g = std::min(g, bridgeLoad(h->writeBytes) - consumed);
            if (playing && g != 0) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    taken.insert(taken.end(), memory + offset, memory + offset + g);
                }
                consumed += g;
                offset += g;
                // Wrapping at buffer keeps readPos below the stream's buffer size.
                if (offset == buffer) offset = 0;
                bridgeStore(h->readPos, offset);
                if (notify() != 0) failedRequest.store(true);
            }
        }
        usleep(static_cast<useconds_t>(how.tickUs));
    }
}
