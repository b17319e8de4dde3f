#include "alsa/PcmNode.h"

#include "alsa/PluginFields.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

int remainingMs(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

bool resolveNode(BridgeClient& client, const std::string& text, int& node, std::string& error)
{
    NodeName name;
    if (!parseNodeName(text, name, error)) return false;
    if (name.isNumber) {
        node = name.number;
        return true;
    }
    const std::string& target = name.target;
    const std::string& output = name.output;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.list(nodes, error)) return false;
    for (const BridgeNodeInfo& info : nodes) {
        if (info.targetName == target && info.outputName == output) {
            node = info.node;
            return true;
        }
    }
    error = "no node of target \"" + target + "\" output \"" + output + "\" is attached";
    return false;
}

bool PcmNode::open(const std::string& socketPath, const std::string& nodeName, std::string& error)
{
    close();
    int number = -1;
    if (!client.connect(socketPath, error)) return false;
    if (!resolveNode(client, nodeName, number, error)) {
        client.disconnect();
        return false;
    }
    int memoryFd = -1;
    uint32_t ringBytes = 0;
    if (!client.openNode(number, true, memoryFd, ringBytes, error)) {
        client.disconnect();
        return false;
    }

    const size_t bytes = size_t(ringBytes) + BRIDGE_HEADER_BYTES;
    struct stat status {};
    const int seals = fcntl(memoryFd, F_GET_SEALS);
    std::string problem;
    if (ringBytes == 0 || ringBytes > BridgeNode::RING_LIMIT || !bridgeRingAligned(ringBytes)) {
        problem = "an unusable ring size " + std::to_string(ringBytes);
    } else if (fstat(memoryFd, &status) != 0 || status.st_size < 0 || size_t(status.st_size) < bytes) {
        problem = "memory smaller than its ring and header";
    } else if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        problem = "memory that may shrink";
    }
    void* mapped = MAP_FAILED;
    if (problem.empty()) {
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
        if (mapped == MAP_FAILED) problem = std::string("memory that cannot be mapped: ") + std::strerror(errno);
    }
    ::close(memoryFd);
    if (!problem.empty()) {
        client.disconnect();
        error = "the bridge gave node " + std::to_string(number) + " " + problem;
        return false;
    }
    node = number;
    mapping = static_cast<uint8_t*>(mapped);
    mappingBytes = bytes;
    ringSize = ringBytes;
    head = reinterpret_cast<BridgeHeader*>(mapping + ringBytes);

    // The capabilities are read once: the daemon publishes them before it
    // attaches and a PCM's constraints cannot change while it is open.
    published = BridgeNodeInfo();
    published.node = node;
    published.ringBytes = ringSize;
    published.rateMask = bridgeLoad(head->rateMask);
    published.formatMask = bridgeLoad(head->formatMask);
    published.channelMask = bridgeLoad(head->channelMask);
    published.periodSizeMin = bridgeLoad(head->periodSizeMin);
    published.periodSizeMax = bridgeLoad(head->periodSizeMax);
    published.periodMin = bridgeLoad(head->periodMin);
    published.periodMax = bridgeLoad(head->periodMax);
    published.volume = bridgeLoad(head->volume);
    ring = limit = frame = 0;
    setFlags(DRIVER_FLAG_MEMORY_OPEN, 0);
    return true;
}

void PcmNode::close()
{
    if (head == nullptr) return;
    endStream();
    setFlags(0, DRIVER_FLAG_MEMORY_OPEN);
    munmap(mapping, mappingBytes);
    mapping = nullptr;
    head = nullptr;
    std::string ignored;
    if (client.isConnected()) client.closeNode(node, ignored);
    client.disconnect();
    node = -1;
}

void PcmNode::setFlags(uint32_t set, uint32_t clear)
{
    const uint32_t flags = bridgeLoad(head->driverFlags);
    bridgeStore(head->driverFlags, (flags | set) & ~clear);
}

bool PcmNode::openStream(const StreamFormat& format, uint32_t periodFrames, uint32_t bufferFrames,
                         std::string& error)
{
    return beginStream(format, periodFrames, bufferFrames, error) && finishStart(error);
}

bool PcmNode::beginStream(const StreamFormat& format, uint32_t periodFrames, uint32_t bufferFrames,
                          std::string& error)
{
    if (head == nullptr) {
        error = "the node is not open";
        return false;
    }
    endStream();
    if (!checkStreamFormat(format, published.formatMask, published.rateMask, published.channelMask, node, error)) {
        return false;
    }
    const uint64_t frameSize = format.frameBytes();
    const uint64_t periods = periodFrames == 0 ? 0 : (uint64_t(bufferFrames) + periodFrames - 1) / periodFrames + 1;
    const uint64_t bytes = uint64_t(periodFrames) * periods * frameSize;
    if (periodFrames == 0 || bufferFrames == 0 || periods > published.periodMax || bytes > ringSize) {
        error = "node " + std::to_string(node) + "'s ring of " + std::to_string(ringSize) + " bytes and " +
                std::to_string(published.periodMax) + " periods cannot hold a buffer of " +
                std::to_string(bufferFrames) + " frames in periods of " + std::to_string(periodFrames) +
                " frames and a spare period";
        return false;
    }
    selection = format;
    periodsSelected = static_cast<uint32_t>(periods);
    ring = static_cast<uint32_t>(bytes);
    limit = static_cast<uint32_t>(uint64_t(bufferFrames) * frameSize);
    frame = static_cast<uint32_t>(frameSize);
    muteByte = sampleFormatInfo(format.sample).muteByte;
    pending = 0;
    readFrames = 0;
    runWanted = false;
    held.clear();
    held.reserve(size_t(limit / frame) * appFrameBytes());
    step = Step::ENDING_EARLIER;
    stepDeadline = SteadyClock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    return true;
}

int PcmNode::pumpStart(std::string& error)
{
    if (!starting()) return 1;
    const uint32_t status = bridgeLoad(head->hostStatus);
    if (step == Step::ENDING_EARLIER && (status & HOST_STATUS_CONNECTED) == 0) {
        // A stream the daemon still follows must end before a new one
        // opens, or it would carry on with the old format.
        publishStreamSelection(head, selection, ring, periodsSelected);
        writes = written = 0;
        setFlags(DRIVER_FLAG_STREAM_OPEN, 0);
        step = Step::CONNECTING;
        stepDeadline = SteadyClock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
        return 0;
    }
    if (step == Step::CONNECTING && (status & HOST_STATUS_CONNECTED) != 0 &&
        (status & HOST_STATUS_CONNECT_FAILED) == 0) {
        enterRing();
        return 1;
    }
    if (remainingMs(stepDeadline) > 0) return 0;
    const bool connecting = step == Step::CONNECTING;
    const std::string plain = "node " + std::to_string(node) +
                              (connecting ? " did not connect to its target" : " still shows an earlier stream") +
                              " (hostStatus " + describeHostStatus(status) + ")";
    // A daemon that keeps failing to start the stream says why.
    error = connecting && (status & HOST_STATUS_CONNECT_FAILED) != 0 ? nodeFailureText(node, failReason(), plain)
                                                                      : plain;
    endStream();
    return -1;
}

bool PcmNode::finishStart(std::string& error)
{
    for (;;) {
        const int state = pumpStart(error);
        if (state != 0) return state > 0;
        const unsigned got = client.waitEvent(node, std::max(1, remainingMs(stepDeadline)));
        if ((got & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) {
            error = goneText(got);
            endStream();
            return false;
        }
    }
}

void PcmNode::enterRing()
{
    step = Step::STARTED;
    std::vector<uint8_t> frames;
    frames.swap(held);
    const bool run = runWanted;
    // Nothing of the held frames is in the ring yet.
    pending = 0;
    restart();
    const uint32_t count = static_cast<uint32_t>(frames.size() / appFrameBytes());
    if (count != 0) put(frames.data(), count);
    // The buffer is kept for the next start.
    frames.clear();
    held.swap(frames);
    if (run) this->run(true);
}

void PcmNode::endStream()
{
    if (head == nullptr || ring == 0) return;
    // Bit 2 is set only once the daemon let go of the earlier stream.
    if (step != Step::ENDING_EARLIER) setFlags(0, DRIVER_FLAG_STREAM_RUNS | DRIVER_FLAG_STREAM_OPEN);
    step = Step::STARTED;
    ring = limit = frame = 0;
    pending = 0;
    runWanted = false;
    held.clear();
}

void PcmNode::restart()
{
    if (ring == 0) return;
    runWanted = false;
    if (starting()) {
        held.clear();
        pending = 0;
        readFrames = 0;
        return;
    }
    setFlags(0, DRIVER_FLAG_STREAM_RUNS);
    // What was written and not read is dropped, and writeBytes goes back by
    // as much: the daemon reads only what writeBytes says is there, and
    // would otherwise take that many bytes beyond the new writes (the old
    // lap) as audio.
    update();
    written -= pending;
    // The daemon fills the ring with silence and reads from readPos on; a
    // position outside the ring is taken as its start.
    const uint32_t at = bridgeLoad(head->readPos);
    lastRead = at < ring ? at - at % frame : 0;
    writeAt = lastRead;
    pending = 0;
    readFrames = 0;
    bridgeStore(head->writeBytes, written);
    bridgeStore(head->writePos, writeAt);
}

void PcmNode::run(bool on)
{
    if (ring == 0) return;
    runWanted = on;
    if (starting()) return;
    setFlags(on ? DRIVER_FLAG_STREAM_RUNS : 0, on ? 0 : DRIVER_FLAG_STREAM_RUNS);
}

bool PcmNode::update()
{
    if (ring == 0 || starting()) return true;
    const uint32_t at = bridgeLoad(head->readPos);
    if (at >= ring) return true;
    uint32_t moved = at >= lastRead ? at - lastRead : at + ring - lastRead;
    // The daemon reads whole periods; a position inside a frame would only
    // come from a daemon gone wrong, and counts once the frame is through.
    moved -= moved % frame;
    if (moved == 0) return true;
    if (moved > pending) {
        // The daemon played ring bytes nobody wrote. Counting what was
        // pending as read keeps the position consistent until the prepare;
        // the writer carries on where the daemon reads.
        readFrames += pending / frame;
        pending = 0;
        lastRead = at - at % frame;
        writeAt = lastRead;
        return false;
    }
    pending -= moved;
    lastRead = (lastRead + moved) % ring;
    readFrames += moved / frame;
    return true;
}

uint32_t PcmNode::write(const uint8_t* data, uint32_t frames) { return put(data, frames); }

uint32_t PcmNode::writeSilence(uint32_t frames) { return put(nullptr, frames); }

// One application write: data, or silence when data is null.
uint32_t PcmNode::put(const uint8_t* data, uint32_t frames)
{
    if (ring == 0) return 0;
    const uint32_t take = std::min(frames, roomFrames());
    if (take == 0) return 0;
    const uint32_t size = take * frame;
    if (starting()) {
        const size_t bytes = size_t(take) * appFrameBytes();
        if (data != nullptr) {
            held.insert(held.end(), data, data + bytes);
        } else {
            held.insert(held.end(), bytes, muteByte);
        }
        pending += size;
        return take;
    }
    const uint32_t first = std::min(size, ring - writeAt);
    if (data != nullptr && loose24) {
        // Sample by sample: the ring's end may fall inside a sample.
        uint32_t at = writeAt;
        for (uint32_t sample = 0; sample < size / 3; ++sample, data += 4) {
            for (int b = 0; b < 3; ++b) {
                mapping[at] = data[b];
                at = at + 1 == ring ? 0 : at + 1;
            }
        }
    } else if (data != nullptr) {
        std::memcpy(mapping + writeAt, data, first);
        std::memcpy(mapping, data + first, size - first);
    } else {
        std::memset(mapping + writeAt, muteByte, first);
        std::memset(mapping, muteByte, size - first);
    }

    bridgeStore(head->writeSizes[writes % BRIDGE_WRITE_SIZES], size);
    written += size;
    bridgeStore(head->writeBytes, written);
    writeAt = static_cast<uint32_t>((uint64_t(writeAt) + size) % ring);
    bridgeStore(head->writePos, writeAt);
    ++writes;
    bridgeStore(head->writeCount, writes);
    pending += size;
    return take;
}

uint32_t PcmNode::unwrite(uint32_t frames)
{
    if (ring == 0) return 0;
    update();
    const uint32_t take = std::min(frames, pending / frame);
    if (take == 0) return 0;
    const uint32_t size = take * frame;
    if (starting()) {
        held.resize(held.size() - size_t(take) * appFrameBytes());
        pending -= size;
        return take;
    }
    writeAt = (writeAt + ring - size) % ring;
    pending -= size;
    written -= size;
    if (writes != 0) {
        // Only the latest record can shrink; a daemon that replays records
        // has seen the earlier ones whole.
        uint32_t& last = head->writeSizes[(writes - 1) % BRIDGE_WRITE_SIZES];
        bridgeStore(last, bridgeLoad(last) - std::min(bridgeLoad(last), size));
    }
    bridgeStore(head->writeBytes, written);
    bridgeStore(head->writePos, writeAt);
    return take;
}

bool PcmNode::drain(std::string& error)
{
    if (!finishStart(error)) return false;
    auto progress = SteadyClock::now();
    for (;;) {
        const uint32_t before = pending;
        // Reading past the end here is the end of the stream, not an underrun.
        update();
        if (pending == 0 || ring == 0) return true;
        if (pending != before) progress = SteadyClock::now();
        const int left = remainingMs(progress + std::chrono::milliseconds(STALL_TIMEOUT_MS));
        if (left == 0) {
            error = "node " + std::to_string(node) + ": the daemon stopped reading (hostStatus " +
                    describeHostStatus(bridgeLoad(head->hostStatus)) + ")";
            return false;
        }
        const unsigned got = client.waitEvent(node, left);
        if ((got & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) != 0) {
            error = goneText(got);
            return false;
        }
    }
}

uint32_t PcmNode::failReason() const { return head == nullptr ? BRIDGE_FAIL_NONE : bridgeLoad(head->failReason); }

std::string PcmNode::goneText(unsigned events) const
{
    const std::string plain = "node " + std::to_string(node) + " went away";
    // Only a node the daemon dropped has its word in the header; a lost
    // bridge connection says nothing about the daemon's reasons.
    if ((events & BRIDGE_EVENT_DETACHED) == 0) return plain;
    return nodeFailureText(node, failReason(), plain);
}
