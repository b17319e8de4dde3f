#include "host/syncMem.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Log.h"
#include "base/ThreadPlacement.h"

namespace {

using VELANTO::FormatConfigure;

// Failure status: connect failed, with "connected" and "open" set.
constexpr uint32_t STATUS_FAILED = 0x80000004u;

// A cycle of at least 1 ms leaves no reason to spin: the never-sleep
// modes are taken out of the worker's mode.
constexpr ZEFRA::Clock SPIN_LIMIT = ZEFRA::CLOCK_MILLISECOND;
constexpr uint32_t SPIN_MODES_OFF = 0xFFFFF7FBu;

// The notify thread waits for a request in slices of this length: notify()
// never takes the lock, so a signal that falls between the thread's check
// and its wait is picked up at the latest one slice later.
constexpr auto NOTIFY_SLICE = std::chrono::milliseconds(20);

[[maybe_unused]] uint64_t microseconds(ZEFRA::Clock c) { return c / ZEFRA::CLOCK_MICROSECOND; }

// A session in one of these states has a stream to follow.
bool sessionHolds(uint32_t state)
{
    return state == VELANTO::Sync::STATE_CONNECTING || state == VELANTO::Sync::STATE_STREAMING ||
           state == VELANTO::Sync::STATE_DISCONNECTING;
}

}  // namespace

uint32_t SyncMem::failReasonCode(VELANTO::Sync::IdleReason why)
{
    using Why = VELANTO::Sync::IdleReason;
    switch (why) {
    case Why::None: return BRIDGE_FAIL_NONE;
    case Why::PriorityRefused: return BRIDGE_FAIL_PRIORITY;
    case Why::CpuRefused: return BRIDGE_FAIL_CPU;
    case Why::TargetRefused: return BRIDGE_FAIL_REFUSED;
    case Why::NoAnswer: return BRIDGE_FAIL_NO_ANSWER;
    case Why::FormatRefused: return BRIDGE_FAIL_FORMAT;
    case Why::Failed: return BRIDGE_FAIL_OTHER;
    }
    return BRIDGE_FAIL_OTHER;
}

uint64_t SyncMem::readAheadBlocks(uint64_t setting, uint64_t periodBytes, uint64_t bytesPerSecond)
{
    if (periodBytes == 0 || bytesPerSecond == 0 || setting >= MAX_READ_AHEAD_BLOCKS) return setting;
    // Periods of a few ms, a setting made for periods of 20 ms: eight of
    // them hold less than a busy machine may keep a player waiting.
    const uint64_t wanted = (bytesPerSecond * MIN_READ_AHEAD_MS + 1000 * periodBytes - 1) / (1000 * periodBytes);
    return std::clamp<uint64_t>(wanted, setting, MAX_READ_AHEAD_BLOCKS);
}

// ------------------------------------------------------------ SyncMem

SyncMem::SyncMem() : control(VELANTO::Control::Setting{CONTROL_HOST_NAME, ~0ull}) {}

SyncMem::SyncMem(ZEFRA::EthernetSocket& stream, ZEFRA::EthernetSocket& controlSocket, ZEFRA::EthernetSocket* raw)
    : SyncBuffer(stream, raw), control(VELANTO::Control::Setting{CONTROL_HOST_NAME, ~0ull}, controlSocket)
{
}

SyncMem::~SyncMem()
{
    endSession();
    keep = false;
    releaseSendCpu();
}

void SyncMem::endSession()
{
    // The derived part is gone (or going): nothing may publish through it
    // any more.
    detachMapping();
    if (!disconnected) SyncBuffer::disconnect(true);
    // The buffer thread calls into this object; it ends before the object.
    SyncBuffer::close();
}

bool SyncMem::openMem(uint8_t* mapping, const std::string& targetName, const std::string& outputName)
{
    mappedRing = mapping;
    header = reinterpret_cast<BridgeHeader*>(mapping + ringBytes());
    reader.attach(mappedRing, header);
    std::memset(reinterpret_cast<uint8_t*>(header) + offsetof(BridgeHeader, targetName), 0,
                offsetof(BridgeHeader, formatSel) - offsetof(BridgeHeader, targetName));
    std::memcpy(header->targetName, targetName.data(), std::min<size_t>(targetName.size(), BRIDGE_NAME_BYTES - 1));
    std::memcpy(header->outputName, outputName.data(), std::min<size_t>(outputName.size(), BRIDGE_NAME_BYTES - 1));

    const BridgeFormat::Masks m =
        BridgeFormat::supportMasks(getSinkSupportPCM(), getSinkSupportDSDlsb(), getSinkSupportDSDmsb());
    bridgeStore(header->rateMask, m.rate);
    bridgeStore(header->formatMask, m.format);
    bridgeStore(header->channelMask, m.channel);

    bridgeStore(header->periodSizeMin, nodeSettings.periodSizeMin);
    bridgeStore(header->periodSizeMax, nodeSettings.periodSizeMax);
    bridgeStore(header->periodMin, nodeSettings.periodMin);
    bridgeStore(header->periodMax, nodeSettings.periodMax);
    bridgeStore(header->failReason, BRIDGE_FAIL_NONE);
    streamSeen = false;

    short v = 0;
    if (control.getVolume(v)) {
        volume = static_cast<int>(BridgeVolume::toDriver(v));
        bridgeStore(header->volume, static_cast<uint32_t>(volume));
        VZLOG(6, "Volume Add : " << v << " " << volume);
    } else {
        volume = 0;
        bridgeStore(header->volume, 0u);
    }

    status = HOST_STATUS_OPEN;
    statusUpdate();
    return true;
}

bool SyncMem::work()
{
    const bool result = _work();
    return keep ? true : result;
}

void SyncMem::statusUpdate()
{
    {
        std::lock_guard<std::mutex> guard(statusLock);
        const uint32_t s = status.load();
        if (header != nullptr && s != lastStatus) {
            lastStatus = s;
            bridgeStore(header->hostStatus, s);
            wakeup();
        }
    }
    // Lets the buffer thread see a state change at once instead of at the
    // end of its wait slice.
    SyncBuffer::statusUpdate();
}

void SyncMem::clearStatus()
{
    std::lock_guard<std::mutex> guard(statusLock);
    status = 0;
    lastStatus = 0;
}

void SyncMem::failStatus()
{
    // The reason goes first: whoever sees the failure bit, or the node
    // going away after it, finds it already there.
    publishFailReason();
    status |= STATUS_FAILED;
    statusUpdate();
}

void SyncMem::publishFailReason()
{
    if (header == nullptr) return;
    const VELANTO::Sync::IdleReason why = getIdleReason();
    uint32_t code = why == VELANTO::Sync::IdleReason::None ? BRIDGE_FAIL_OTHER : failReasonCode(why);
    // This host's stream never started, so an output that plays is playing
    // for someone else.
    if (code == BRIDGE_FAIL_REFUSED && outputPlays()) code = BRIDGE_FAIL_BUSY;
    bridgeStore(header->failReason, code);
}

bool SyncMem::outputPlays()
{
    bool playing = false;
    return control.update() && control.getPlay(playing) && playing;
}

void SyncMem::releaseSendCpu()
{
    if (sendCpu == -1) return;
    if (cpuPool != nullptr) cpuPool->releaseCpuSend(sendCpu);
    sendCpu = -1;
}

bool SyncMem::setSink(ZEFRA::IPAddress target, const VELANTO::Find::StatusSort& list, ZEFRA::Clock bufferLatency, bool flag,
                      unsigned mtu)
{
    if (!list.empty()) {
        VZLOG(6, "Status : " << [&] {
            std::string text;
            for (const auto& entry : list) {
                text += entry.targetName + ":" + entry.outputName + " " + entry.address.get_full_str() + " ";
            }
            return text;
        }());
        if (!control.open()) {
            VZLOG(3, "control open error");
            return false;
        }
        if (!control.connect(list)) {
            VZLOG(3, "control connect error");
            return false;
        }
    }
    return Sync::setSink(target, bufferLatency, flag, mtu);
}

void SyncMem::volumeStep()
{
    if (header == nullptr) return;
    const uint32_t u = bridgeLoad(header->volume);
    if (u == static_cast<uint32_t>(volume)) return;
    volume = static_cast<int>(u);
    control.setVolume(static_cast<short>(BridgeVolume::toTarget(u)));
    short v = 0;
    if (control.getVolume(v)) {
        const uint32_t d = BridgeVolume::toDriver(v);
        bridgeStore(header->volume, d);
        volume = static_cast<int>(d);
        VZLOG(6, "Volume Update : " << v << " " << d);
    }
}

// ------------------------------------------------------------ following the driver

bool SyncMem::_work()
{
    if (header == nullptr) return true;
    if (sessionHolds(getState())) {
        followStream();
        volumeStep();
        return true;
    }

    status = HOST_STATUS_OPEN;
    statusUpdate();
    FormatConfigure format;
    if (!streamOpening() || !takeStream(format)) {
        volumeStep();
        return true;
    }
    muteRing();
    if (!is_active()) {
        failStatus();
        return false;
    }
    return connectStream(format);
}

void SyncMem::followStream()
{
    uint32_t f = bridgeLoad(header->driverFlags);
    const bool runs = (f & DRIVER_FLAG_STREAM_RUNS) != 0;
    // Without alsaUnderrun a stop leaves the session playing; the status
    // must still say "playing" again when the stream runs again.
    if (runs && (!isPlay() || (status & HOST_STATUS_PLAYING) == 0)) {
        status |= HOST_STATUS_PLAYING;
        reader.clearCaughtUp();
        statusUpdate();
        if (!isPlay()) SyncBuffer::play();
        f = bridgeLoad(header->driverFlags);
    } else if (!runs && isPlay()) {
        status &= ~HOST_STATUS_PLAYING;
        statusUpdate();
        if (nodeSettings.alsaUnderrun) SyncBuffer::stop();
        f = bridgeLoad(header->driverFlags);
    }
    if ((f & DRIVER_FLAG_STREAM_OPEN) == 0) endStream();
}

void SyncMem::endStream()
{
    if (!nodeSettings.disConnectDelay) {
        SyncBuffer::disconnect(true);
        // What the ring still held is not going to be sent.
        heldBytes.reset(0);
    } else {
        const uint32_t now = getState();
        if (now != STATE_DISCONNECTING && now != STATE_IDLE) SyncBuffer::disconnect(false);
    }
    disconnected = true;
    streamSeen = false;
    status = HOST_STATUS_OPEN;
    statusUpdate();
    releaseSendCpu();
}

bool SyncMem::streamOpening()
{
    if ((bridgeLoad(header->driverFlags) & DRIVER_FLAG_STREAM_OPEN) == 0) {
        streamSeen = false;
        return false;
    }
    if (!streamSeen) {
        // A new stream: the last one's failure says nothing about it.
        streamSeen = true;
        bridgeStore(header->failReason, BRIDGE_FAIL_NONE);
    }
    return true;
}

bool SyncMem::takeStream(FormatConfigure& format)
{
    // Only what goes wrong in this attempt may be reported for it.
    clearIdleReason();

    // A buffer thread left over from a delayed disconnect must be gone
    // before the reader state it uses is reset.
    joinBufferThread();
    reader.reset();

    format = BridgeFormat::fromSelection(bridgeLoad(header->formatSel), bridgeLoad(header->rateSel),
                                 bridgeLoad(header->channelSel));
    // The driver's ring geometry is taken once per stream and bounded by the
    // ring: a period must hold at least one frame.
    const uint64_t bytes = bridgeLoad(header->bufferBytes);
    const uint32_t periods = bridgeLoad(header->periodCount);
    const uint64_t frameBytes = static_cast<uint64_t>(format.getWid()) * format.getChannel();
    if (!format.isValid() || bytes == 0 || bytes > ringBytes() || periods == 0 || bytes / periods < frameBytes) {
        noteIdleReason(format.isValid() ? IdleReason::Failed : IdleReason::FormatRefused);
        failStatus();
        return false;
    }
    reader.start({bytes, periods, static_cast<uint32_t>(frameBytes), format.getMuteByte()}, nodeSettings.unInitMemDet);
    return true;
}

void SyncMem::muteRing()
{
    const RingReader::Geometry& shape = reader.geometry();
    VZLOG(6, "valid format " << static_cast<unsigned>(shape.muteByte) << " " << shape.bufferBytes);
    bridgeStore(header->readPos, 0u);
    std::memset(mappedRing, shape.muteByte, shape.bufferBytes);
    notify();
}

bool SyncMem::connectStream(const FormatConfigure& format)
{
    if (!disconnected) {
        SyncBuffer::disconnect(true);
        disconnected = true;
    } else if (nodeSettings.disConnectDelay) {
        SyncBuffer::disconnectWait();
    }
    if (!setSinkConfigure(format)) {
        failStatus();
        return false;
    }
    if (!configureTransfer()) return false;

    VZLOG(5, "start cycle=" << microseconds(getCycleTime()) << "usec "
                            << (getCycleTime() != 0 ? ZEFRA::CLOCK_SECOND / getCycleTime() : 0) << "Hz size="
                            << getCycleSize() << " cycleMin=" << microseconds(getMinCycleTime()) << "usec "
                            << format.getSpeed() << " " << getCycleSize() << "x" << getCyclePackets() << "ppc");
    if (!setupReadAhead(format)) return false;
    if (!connectPrepare(true)) {
        failStatus();
        return false;
    }
    return connectSession();
}

bool SyncMem::transferRefused()
{
    noteIdleReason(IdleReason::Failed);
    publishFailReason();
    return false;
}

bool SyncMem::configureTransfer()
{
    const ZEFRA::Clock cycle = profile.CycleTime;
    if (profile.TargetProfileLimitTime != 0) {
        VZLOG(5, "configTransfer profile");
        configTransferAuto(profile.TargetProfileLimitTime, 0, cycle);
        // The session's own mode, so the flags the scan added stay.
        if (getCycleTime() >= SPIN_LIMIT) changeWorkMode(static_cast<THRED_MODE>(getWorkMode() & SPIN_MODES_OFF));
    } else if (profile.maximum) {
        VZLOG(5, "configTransfer VarMax " << microseconds(cycle));
        configTransferVarMax(cycle);
    } else if (profile.random) {
        VZLOG(5, "configTransfer Random " << microseconds(cycle) << " - " << microseconds(profile.CycleMinTime));
        if (!configTransferRandom(profile.CycleMinTime, cycle, 0)) {
            VZLOG(3, "error configTransfer Random");
            return transferRefused();
        }
    } else if (profile.flexible) {
        VZLOG(5, "configTransfer Var " << microseconds(cycle));
        if (!configTransferVar(cycle, 0)) {
            VZLOG(3, "error configTransfer Var");
            return transferRefused();
        }
    } else {
        VZLOG(5, "configTransfer Fix " << microseconds(cycle));
        if (!configTransferFix(cycle, 0)) {
            VZLOG(3, "error configTransfer Fix");
            return transferRefused();
        }
    }
    return true;
}

bool SyncMem::setupReadAhead(const FormatConfigure& format)
{
    const RingReader::Geometry& shape = reader.geometry();
    VZLOG(6, "Buffer count=" << shape.periods << " size=" << shape.bufferBytes << " frameSize=" << shape.frameBytes);

    const unsigned long frames = static_cast<unsigned long>((shape.bufferBytes / shape.periods) / shape.frameBytes);
    const uint64_t perSecond =
        static_cast<uint64_t>(format.getSpeed()) * format.getBits() * format.getChannel() / 8;
    const uint64_t aheadBlocks =
        readAheadBlocks(nodeSettings.syncBufferCount, static_cast<uint64_t>(frames) * shape.frameBytes, perSecond);
    if (!setupBuffer(frames, static_cast<unsigned long>(aheadBlocks), false, FormatConfigure())) {
        noteIdleReason(IdleReason::Failed);
        failStatus();
        return false;
    }
    // The read-ahead starts as silence, which plays before the audio does.
    heldBytes.reset(getLastBufferCount() * getBlockSize());
    takenBytes = 0;
    VZLOG(6, "syncBuffer size = " << frames << " * " << aheadBlocks);
    return true;
}

bool SyncMem::connectSession()
{
    // A CPU from an earlier failed attempt goes back first, and one taken
    // now goes back when this attempt fails: every pass that fails would
    // otherwise keep one more CPU counted as used.
    releaseSendCpu();
    if (cpuPool != nullptr) sendCpu = cpuPool->commitCpuSend();
    if (!SyncBuffer::connect(true, sendCpu) || !connectWait() || !sessionHolds(getState())) {
        releaseSendCpu();
        failStatus();
        return false;
    }
    bridgeStore(header->failReason, BRIDGE_FAIL_NONE);
    status |= HOST_STATUS_CONNECTED;
    statusUpdate();
    disconnected = false;
    VZLOG(6, "connect DONE");
    volumeStep();
    return true;
}

// ------------------------------------------------------------ the buffer thread

void SyncMem::notifyStreamDone(VELANTO::Stream& block, bool)
{
    switch (reader.read(block)) {
    case RingReader::Outcome::Skipped: return;
    case RingReader::Outcome::CaughtUp:
        // Not queued at all: the buffer thread asks again after a quarter
        // of a block's time (at once when the worker runs dry), and the
        // slot stays free for the audio the application writes next.
        nothingToQueue();
        return;
    case RingReader::Outcome::Moved:
        // Counted before the buffer thread queues it, so the worker never
        // counts out a block that is not yet counted in.
        heldBytes.in.fetch_add(block.size, std::memory_order_release);
        notify();
        return;
    }
}

bool SyncMem::getNewStream(VELANTO::_velanto_stream& out)
{
    if (takenBytes != 0) {
        heldBytes.out.fetch_add(takenBytes, std::memory_order_release);
        takenBytes = 0;
    }
    const bool got = SyncBuffer::getNewStream(out);
    // Silence the worker is handed while the ring is dry or paused was
    // never read from the ring.
    if (got && out.data != silence.data) takenBytes = out.size;
    return got;
}

VELANTO::SyncBuffer::DryCause SyncMem::dryCause() const
{
    // The reader's flag is set by the buffer thread when it caught up with
    // the writer and cleared when it read audio again: with the flag down
    // the ring still held what the application wrote.
    if (header == nullptr || (bridgeLoad(header->driverFlags) & DRIVER_FLAG_STREAM_RUNS) == 0)
        return DryCause::SourceStopped;
    return reader.caughtUp() ? DryCause::SourceLate : DryCause::ProducerLate;
}

void SyncMem::close()
{
    keep = false;
    SyncBuffer::close();
    heldBytes.reset(0);
    if (header != nullptr) bridgeStore(header->hostStatus, 0u);
    clearStatus();
    disconnected = true;
    releaseSendCpu();
    wakeup();
    control.close();
}

// ------------------------------------------------------------ SyncMemDrv

SyncMemDrv::SyncMemDrv() = default;

SyncMemDrv::SyncMemDrv(ZEFRA::EthernetSocket& stream, ZEFRA::EthernetSocket& controlSocket,
                       ZEFRA::EthernetSocket* raw)
    : SyncMem(stream, controlSocket, raw)
{
}

SyncMemDrv::~SyncMemDrv()
{
    if (descriptor != -1) close();
    // Session threads call wakeup and notify, which end with this part.
    endSession();
}

std::string SyncMemDrv::devicePath() const
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/velanto-alsa_%d", nodeNo);
    return path;
}

namespace {

// The daemon's exit flag is a byte the main loop polls; it is raised as one
// atomic store.
void raiseExit(volatile bool* flag)
{
    if (flag != nullptr) std::atomic_ref<bool>(*const_cast<bool*>(flag)).store(true, std::memory_order_release);
}

}  // namespace

bool SyncMemDrv::openMem(int n, const std::string& targetName, const std::string& outputName, int cpu, int cpuCount,
                         volatile bool* exit)
{
    if (descriptor != -1) close();
    nodeNo = n;
    notifyCpu = cpu;
    notifyCpuCount = cpuCount;
    exitFlag = exit;

    const std::string path = devicePath();
    const int fd = bridge != nullptr ? bridge->openMemory(n) : -1;
    VZLOG(6, "open " << path << " " << fd);
    if (fd < 0) {
        std::fprintf(stderr, "open error %s\n", path.c_str());
        descriptor = -1;
        return false;
    }

    // The header's words must be aligned and its offsets fit 32 bits.
    const uint64_t r = ringBytes();
    uint8_t* m = r != 0 && r <= std::numeric_limits<uint32_t>::max() && bridgeRingAligned(r)
                     ? bridge->mapMemory(fd, mappingBytes())
                     : nullptr;
    if (m == nullptr) {
        VZLOG(3, "MAP_FAILED ");
        bridge->closeMemory(fd);
        descriptor = -1;
        return false;
    }
    std::memset(m, 0, mappingBytes());
    descriptor = fd;
    mapping = m;

    SyncMem::openMem(mapping, targetName, outputName);

    const int result = bridge->memoryRequest(descriptor, nodeNo, BR_ATTACH);
    if (result < 0) {
        VZLOG(6, "VELANTO_BR_ATTACH  ERR");
        clearStatus();
        releaseMapping();
        return false;
    }
    VZLOG(6, "VELANTO_BR_ATTACH  " << n << " " << descriptor << " " << result << " " << ZEFRA::OutsideText{targetName}
                                   << " " << ZEFRA::OutsideText{outputName});

    bridge->shareHeld(nodeNo, &heldBytes);
    running.exchange(true);
    pending.exchange(false);
    notifyThread = std::thread(&SyncMemDrv::thread_notify_func, this);
    return true;
}

void SyncMemDrv::close()
{
    if (descriptor == -1) return;
    bridge->unshareHeld(nodeNo, &heldBytes);
    stopNotifyThread();
    SyncMem::close();
    releaseMapping();
}

void SyncMemDrv::stopNotifyThread()
{
    {
        // Under the lock: the thread either sees the change before it waits
        // or is already waiting when the wake-up comes.
        std::lock_guard<std::mutex> guard(lock);
        running.exchange(false);
    }
    signal.notify_all();
    if (notifyThread.joinable()) notifyThread.join();
}

void SyncMemDrv::releaseMapping()
{
    detachMapping();
    bridge->unmapMemory(mapping, mappingBytes());
    mapping = nullptr;
    bridge->closeMemory(descriptor);
    descriptor = -1;
}

void SyncMemDrv::wakeup()
{
    if (descriptor == -1) return;
    const int result = bridge->memoryRequest(descriptor, nodeNo, BR_WAKEUP);
    if (result != 0) {
        VZLOG(3, "Error VELANTO_BR_WAKEUP  " << descriptor << " " << nodeNo << " " << result);
        raiseExit(exitFlag);
    }
}

void SyncMemDrv::notify()
{
    if (!running.load()) return;
    pending.exchange(true);
    signal.notify_all();
}

void SyncMemDrv::thread_notify_func()
{
    // The player learns from this thread that room appeared in its ring;
    // until then it cannot write. In the idle class a machine busy at
    // normal priority never ran it, and the stream ran dry with the
    // application ready to write: it runs at the buffer thread's priority,
    // the one the rest of the audio path has. Without the right to
    // real-time priority it competes at normal priority, never idle.
    if (!ZEFRA::placeThisThread({"vz-notify", "Notify", notifyCpu, notifyCpuCount, ZEFRA::ThreadPriority::HIGH})) {
        ZEFRA::ThreadPriority::setPriority(ZEFRA::ThreadPriority::getSelfThreadID(), ZEFRA::ThreadPriority::NORMAL);
    }

    std::unique_lock<std::mutex> guard(lock);
    while (running.load()) {
        signal.wait_for(guard, NOTIFY_SLICE, [this] { return !running.load() || pending.load(); });
        if (!running.load()) break;
        if (pending.exchange(false)) {
            if (bridge->memoryRequest(descriptor, nodeNo, BR_NOTIFY) != 0) {
                VZLOG(6, "thread_notify_func ioctl error");
                running.exchange(false);
                raiseExit(exitFlag);
            }
        }
    }
}
