/*
 * Plays into one bridge node: connects to the daemon, resolves the node argument, maps the node's
 * memory and writes application frames into its ring through a RingWriter. Starting a stream is a
 * staged handshake: beginStream checks the format and sizes the ring, pumpStart moves step from
 * ENDING_EARLIER to CONNECTING to STARTED as the daemon's hostStatus bits change, and finishStart
 * waits on it. Until then, writes go into held and a run request into runWanted, and enterRing
 * replays both into the ring. The driverFlags bits in the shared header tell the daemon whether
 * the memory and a stream are open and whether the stream runs.
 */
#include "alsa/PcmNode.h"

#include "alsa/PluginFields.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Zero once the deadline has passed; capped at 2^30 ms so the result fits an int.
int remainingMs(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

// A number is taken as it stands without asking the bridge; a target and output pair costs a LIST
// round trip and takes the first matching node in list order.
BridgeError resolveNode(BridgeClient& client, const std::string& text, int& node, std::string& error)
{
    NodeName name;
    if (!parseNodeName(text, name, error)) return BridgeError::NO_NODE;
    if (name.isNumber) {
        node = name.number;
        return BridgeError::NONE;
    }
    const std::string& target = name.target;
    const std::string& output = name.output;
    std::vector<BridgeNodeInfo> nodes;
    if (!client.list(nodes, error)) return client.failure();
    for (const BridgeNodeInfo& info : nodes) {
        if (info.targetName == target && info.outputName == output) {
            node = info.node;
            return BridgeError::NONE;
        }
    }
    error = "no node of target \"" + target + "\" output \"" + output + "\" is attached";
    return BridgeError::NO_NODE;
}

int alsaOpenError(BridgeError code)
{
    // Another player holds the node: busy, as a card in use would be.
    // Anything else leaves the application without a device.
    return code == BridgeError::BUSY ? -EBUSY : -ENODEV;
}

bool PcmNode::open(const std::string& socketPath, const std::string& nodeName, std::string& error)
{
    // Reopening first drops any earlier node and connection.
    close();
    int number = -1;
    NodeMapping mapped;
    // openFailure keeps why the open failed: the connect's own failure, or the resolution's
    // result.
    openFailure = client.connect(socketPath, error) ? resolveNode(client, nodeName, number, error) : client.failure();
    if (openFailure == BridgeError::NONE && !client.mapNode(number, true, mapped, error)) {
        openFailure = client.failure();
    }
    if (openFailure != BridgeError::NONE) {
        // No connection is left behind on failure, and head stays null, so close does nothing.
        client.disconnect();
        return false;
    }
    node = number;
    mapping = mapped.base;
    mappingBytes = mapped.bytes;
    ringSize = mapped.ringBytes;
    // head being non-null is what marks the node open for close and beginStream.
    head = mapped.header;

    // The capabilities are read once: the daemon publishes them before it
    // attaches and a PCM's constraints cannot change while it is open.
    published = readNodeInfo(node, ringSize, *head);
    writer.attach(mapping, head);
    setFlags(DRIVER_FLAG_MEMORY_OPEN, 0);
    return true;
}

void PcmNode::close()
{
    if (head == nullptr) return;
    // The stream ends while head still points at mapped memory, since ending it writes flags
    // through head.
    endStream();
    setFlags(0, DRIVER_FLAG_MEMORY_OPEN);
    munmap(mapping, mappingBytes);
    mapping = nullptr;
    head = nullptr;
    std::string ignored;
    // Errors are ignored: close cannot fail, and a lost connection needs no closing of the node.
    if (client.isConnected()) client.closeNode(node, ignored);
    client.disconnect();
    node = -1;
}

void PcmNode::setFlags(uint32_t set, uint32_t clear)
{
    // Read-modify-write of the shared flags; a bit named in both set and clear ends up cleared.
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
    // A whole number of periods covering the buffer, plus one spare: a buffer of 1000 frames in
    // periods of 256 gives 4 + 1 = 5 periods, and with 8-byte frames 256 * 5 * 8 = 10240 ring
    // bytes. A zero period gives zero periods and is refused just below.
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
    // The ring holds the spare period, while the capacity the application can fill is the buffer
    // alone.
    writer.begin(static_cast<uint32_t>(bytes), static_cast<uint32_t>(frameSize),
                 static_cast<uint32_t>(uint64_t(bufferFrames) * frameSize));
    muteByte = sampleFormatInfo(format.sample).muteByte;
    // Length of one period in time; a zero rate gives zero.
    period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
        format.rate == 0 ? 0.0 : double(periodFrames) / format.rate));
    daemonAnswered = false;
    heldBytes = 0;
    readFrames = 0;
    runWanted = false;
    held.clear();
    held.reserve(size_t(bufferFrames) * appFrameBytes());
    // The daemon first gets CONNECT_TIMEOUT_MS to let go of any earlier stream.
    step = Step::ENDING_EARLIER;
    stepDeadline = SteadyClock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    return true;
}

int PcmNode::pumpStart(std::string& error)
{
    // Returns 1 once started, 0 while still waiting, and -1 with error set after a step timed out.
    if (!starting()) return 1;
    const uint32_t status = bridgeLoad(head->hostStatus);
    if (step == Step::ENDING_EARLIER && (status & HOST_STATUS_CONNECTED) == 0) {
        // A stream the daemon still follows must end before a new one
        // opens, or it would carry on with the old format.
        publishStreamSelection(head, selection, writer.ringBytes(), periodsSelected);
        writer.begin(writer.ringBytes(), writer.frameBytes(), writer.capacityBytes());
        // STREAM_OPEN is set only here, after the daemon shows no connected stream.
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
    // Neither step's condition holds yet; keep waiting until that step's deadline.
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
        // At least 1 ms, so a deadline just reached still gives pumpStart its final look; any
        // event other than a detach or loss only leads to another check of the status.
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
    // The held frames are moved aside because restart clears runWanted, and put would otherwise
    // append to the buffer being replayed.
    frames.swap(held);
    const bool run = runWanted;
    // Nothing of the held frames is in the ring yet.
    heldBytes = 0;
    restart();
    const uint32_t count = static_cast<uint32_t>(frames.size() / appFrameBytes());
    if (count != 0) put(frames.data(), count);
    // The buffer is kept for the next start.
    frames.clear();
    held.swap(frames);
    // this-> because the local run hides the member function.
    if (run) this->run(true);
}

void PcmNode::endStream()
{
    if (head == nullptr || !writer.active()) return;
    // Bit 2 is set only once the daemon let go of the earlier stream.
    if (step != Step::ENDING_EARLIER) setFlags(0, DRIVER_FLAG_STREAM_RUNS | DRIVER_FLAG_STREAM_OPEN);
    step = Step::STARTED;
    writer.end();
    heldBytes = 0;
    runWanted = false;
    held.clear();
}

void PcmNode::restart()
{
    if (!writer.active()) return;
    runWanted = false;
    // While starting nothing is in the ring yet, so dropping the held frames is the whole restart.
    if (starting()) {
        held.clear();
        heldBytes = 0;
        readFrames = 0;
        return;
    }
    setFlags(0, DRIVER_FLAG_STREAM_RUNS);
    // The read position is brought up to date first so that only unread frames are dropped.
    update();
    // The daemon fills the ring with silence and reads from readPos on.
    writer.dropPending();
    readFrames = 0;
}

void PcmNode::run(bool on)
{
    if (!writer.active()) return;
    runWanted = on;
    if (starting()) return;
    // While starting, only runWanted is recorded; enterRing applies it.
    setFlags(on ? DRIVER_FLAG_STREAM_RUNS : 0, on ? 0 : DRIVER_FLAG_STREAM_RUNS);
}

bool PcmNode::update()
{
    if (!writer.active() || starting()) return true;
    // An overrun counts what was pending as read, which keeps the position
    // consistent until the prepare.
    const RingWriter::Progress progress = writer.advance();
    readFrames += progress.readBytes / frame();
    return !progress.overrun;
}

uint32_t PcmNode::write(const uint8_t* data, uint32_t frames) { return put(data, frames); }

uint32_t PcmNode::writeSilence(uint32_t frames) { return put(nullptr, frames); }

// One application write: data, or silence when data is null.
uint32_t PcmNode::put(const uint8_t* data, uint32_t frames)
{
    if (!writer.active()) return 0;
    const uint32_t take = std::min(frames, roomFrames());
    if (take == 0) return 0;
    const uint32_t size = take * frame();
    if (starting()) {
        // held keeps the application's bytes, appFrameBytes per frame, while heldBytes counts what
        // they will take in the ring, frame() per frame; the two differ for 24-bit samples sent in
        // four bytes, which writeUnpacked24 packs to three.
        const size_t bytes = size_t(take) * appFrameBytes();
        if (data != nullptr) {
            held.insert(held.end(), data, data + bytes);
        } else {
            held.insert(held.end(), bytes, muteByte);
        }
        heldBytes += size;
        return take;
    }
    if (data != nullptr && loose24) {
        writer.writeUnpacked24(data, size);
    } else if (data != nullptr) {
        writer.write(data, size);
    } else {
        writer.fill(muteByte, size);
    }
    return take;
}

uint32_t PcmNode::unwrite(uint32_t frames)
{
    if (!writer.active()) return 0;
    // Brought up to date first so that only frames the daemon has not yet read can be taken back.
    update();
    const uint32_t take = std::min(frames, pendingBytes() / frame());
    if (take == 0) return 0;
    const uint32_t size = take * frame();
    if (starting()) {
        held.resize(held.size() - size_t(take) * appFrameBytes());
        heldBytes -= size;
        return take;
    }
    writer.takeBack(size);
    return take;
}

bool PcmNode::drain(std::string& error)
{
    // A stream still starting is finished first; drain fails if it cannot start.
    if (!finishStart(error)) return false;
    auto progress = SteadyClock::now();
    for (;;) {
        const uint32_t before = pendingBytes();
        // Reading past the end here is the end of the stream, not an underrun.
        update();
        if (!writer.active() || pendingBytes() == 0) return true;
        if (pendingBytes() != before) progress = SteadyClock::now();
        // The stall timer restarts whenever the pending bytes change; STALL_TIMEOUT_MS with no
        // change fails the drain.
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

uint64_t PcmNode::askHeld()
{
    if (!daemonCounts || !client.isConnected()) return 0;
    uint64_t bytes = 0;
    std::string error;
    if (!client.queryHeld(node, bytes, error)) {
        // A bridge that does not count them: as before, the ring alone.
        if (client.isConnected()) daemonCounts = false;
        return 0;
    }
    daemonHeld = bytes;
    daemonAsked = SteadyClock::now();
    daemonAnswered = true;
    return bytes;
}

uint32_t PcmNode::daemonHeldFrames(SteadyClock::duration maxAge)
{
    if (!writer.active() || starting() || frame() == 0) return 0;
    // A cached answer younger than maxAge is reused; otherwise the daemon is asked, which gives 0
    // when it does not answer.
    const uint64_t bytes =
        daemonAnswered && SteadyClock::now() - daemonAsked < maxAge ? daemonHeld : askHeld();
    return static_cast<uint32_t>(std::min<uint64_t>(bytes / frame(), UINT32_MAX));
}

// With no node open there is no header to read, so no reason is given.
uint32_t PcmNode::failReason() const { return head == nullptr ? BRIDGE_FAIL_NONE : bridgeLoad(head->failReason); }

std::string PcmNode::goneText(unsigned events) const
{
    const std::string plain = "node " + std::to_string(node) + " went away";
    // Only a node the daemon dropped has its word in the header; a lost
    // bridge connection says nothing about the daemon's reasons.
    if ((events & BRIDGE_EVENT_DETACHED) == 0) return plain;
    return nodeFailureText(node, failReason(), plain);
}
