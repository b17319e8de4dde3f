#include "host/syncMem.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Log.h"
#include "base/ThreadPlacement.h"

namespace {

using VELANTO::FormatConfigure;
using VELANTO::FormatID;
using VELANTO::FormatSupport;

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

// Bytes an application leaves in uninitialised or muted memory.
bool fillerByte(uint8_t b) { return b == 0x00 || b == 0x5A || b == 0x69 || b == 0x96 || b == 0xA5 || b == 0xFF; }

// A run of at least 30 consecutive filler bytes.
bool hasFillerRun(const uint8_t* p, uint64_t n)
{
    constexpr unsigned RUN = 30;
    unsigned run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        run = fillerByte(p[i]) ? run + 1 : 0;
        if (run >= RUN) return true;
    }
    return false;
}

bool hasAll(uint64_t word, uint64_t bits) { return (word & bits) == bits; }

[[maybe_unused]] uint64_t microseconds(ZEFRA::Clock c) { return c / ZEFRA::CLOCK_MICROSECOND; }

struct FormatSelection {
    uint64_t sel;
    uint64_t format;
};

// formatMask bit → type of the host format.
constexpr FormatSelection FORMAT_SELECTIONS[] = {
    {0x1, 0x100},         {0x2, 0x200},         {0x8, 0x400},         {0x80, 0x800},
    {0x200, 0x1000},      {0x800, 0x2000},      {0x1000, 0x4000},     {0x1000000, 0x2510000},
    {0x2000000, 0x2910000}, {0x4000000, 0x2610000}, {0x8000000, 0x2A10000},
};

constexpr uint64_t DSD_SELECTIONS = 0xF000000;
// A DSD rate bit names the rate of the 32-bit words that carry it.
constexpr unsigned long DSD_BITS_PER_WORD = 32;

}  // namespace

// ------------------------------------------------------------ conversions

uint32_t SyncMem::volumeToDriver(int v)
{
    if (v >= 0) return BRIDGE_VOLUME_MAX;
    if (v <= -6000) return BRIDGE_VOLUME_MIN;
    return static_cast<uint32_t>((v + 6000) * 10000 / 6000 + 1);
}

int SyncMem::volumeToTarget(uint32_t u)
{
    if (u >= 10000) return 0;
    if (u == 0) return -6000;
    return (static_cast<int>(u) - 10001) * 6000 / 10000;
}

SyncMem::Masks SyncMem::supportMasks(FormatSupport pcm, FormatSupport dsdLsb, FormatSupport dsdMsb)
{
    const uint64_t p = pcm.getWord();
    const uint64_t d = dsdLsb.getWord() | dsdMsb.getWord();
    Masks m;
    if (hasAll(p, VELANTO::BASE_8000 | VELANTO::MULT_1)) m.rate |= 1;
    for (unsigned i = 0; i <= 12; ++i) {
        const uint64_t mult = 1ull << (35 + i);
        if (hasAll(p, VELANTO::BASE_44100 | mult)) m.rate |= 1ull << (2 * i + 1);
        if (hasAll(p, VELANTO::BASE_48000 | mult)) m.rate |= 1ull << (2 * i + 2);
    }
    for (unsigned k = 0; k <= 6; ++k) {
        const uint64_t mult = 1ull << (41 + k);
        if (hasAll(d, VELANTO::BASE_44100 | mult)) m.rate |= 1ull << (2 * k + 3);
        if (hasAll(d, VELANTO::BASE_48000 | mult)) m.rate |= 1ull << (2 * k + 4);
    }

    static constexpr std::pair<uint64_t, unsigned> PCM_BITS[] = {
        {VELANTO::PCM_S8, 0},  {VELANTO::PCM_S16, 1}, {VELANTO::PCM_S24, 3}, {VELANTO::PCM_S32, 7},
        {VELANTO::PCM_S64, 9}, {VELANTO::PCM_F32, 11}, {VELANTO::PCM_F64, 12},
    };
    for (const auto& [id, bit] : PCM_BITS) {
        if (p & id) m.format |= 1ull << bit;
    }
    if (d & VELANTO::DSD_WORD32) m.format |= DSD_SELECTIONS;

    static constexpr std::pair<uint64_t, unsigned> CHANNEL_BITS[] = {
        {VELANTO::CH1, 0}, {VELANTO::CH2, 1}, {VELANTO::CH4, 3}, {VELANTO::CH6, 5}, {VELANTO::CH8, 7}, {VELANTO::CH16, 15},
    };
    for (const auto& [id, bit] : CHANNEL_BITS) {
        if ((p | d) & id) m.channel |= 1ull << bit;
    }
    return m;
}

FormatConfigure SyncMem::formatFromSelection(uint64_t formatSel, uint64_t rateSel, uint64_t channelSel)
{
    uint64_t type = 0;
    for (const FormatSelection& s : FORMAT_SELECTIONS) {
        if (s.sel == formatSel) type = s.format;
    }
    if (type == 0) return FormatConfigure();

    unsigned long hz = 0;
    if (rateSel == 1) {
        hz = 8000;
    } else {
        const uint64_t pairs = rateSel >> 1;
        for (unsigned i = 0; i < 30; ++i) {
            const uint64_t pair = (pairs >> (2 * i)) & 3;
            if (pair == 0) continue;
            hz = ((pair & 2) != 0 ? 48000ul : 44100ul) << i;
            break;
        }
    }
    // The driver counts a DSD stream in its 32-bit words; the format's rate
    // is the 1-bit rate.
    if ((formatSel & DSD_SELECTIONS) != 0) hz *= DSD_BITS_PER_WORD;

    unsigned channels = 0;
    for (unsigned b = 0; b < 30; ++b) {
        if ((channelSel >> b) & 1) {
            channels = b + 1;
            break;
        }
    }

    // A rate or channel count that does not map leaves the whole word
    // invalid; a PCM word without a rate would otherwise pass as valid.
    FormatConfigure f;
    if (!f.setFormat(static_cast<FormatID>(type)) || hz == 0 || !f.setSpeed(hz) || channels == 0 ||
        !f.setChannel(channels)) {
        return FormatConfigure();
    }
    return f;
}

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

// ------------------------------------------------------------ SyncMem

SyncMem::SyncMem() : control(VELANTO::Control::Setting{CONTROL_HOST_NAME, ~0ull}) {}

SyncMem::SyncMem(ZEFRA::EthernetSocket& stream, ZEFRA::EthernetSocket& controlSocket, ZEFRA::EthernetSocket* raw)
    : SyncBuffer(stream, raw), control(VELANTO::Control::Setting{CONTROL_HOST_NAME, ~0ull}, controlSocket)
{
}

SyncMem::~SyncMem()
{
    // The derived part is gone: nothing may publish through it any more.
    detachMapping();
    if (!disconnected) SyncBuffer::disconnect(true);
    // The buffer thread calls into this object; it ends before the object.
    SyncBuffer::close();
    keep = false;
    releaseSendCpu();
    queue.clear();
    held.clear();
}

bool SyncMem::openMem(uint8_t* mapping, const std::string& targetName, const std::string& outputName)
{
    ring = mapping;
    header = reinterpret_cast<BridgeHeader*>(mapping + ringBytes());
    std::memset(reinterpret_cast<uint8_t*>(header) + offsetof(BridgeHeader, targetName), 0,
                offsetof(BridgeHeader, formatSel) - offsetof(BridgeHeader, targetName));
    std::memcpy(header->targetName, targetName.data(), std::min<size_t>(targetName.size(), BRIDGE_NAME_BYTES - 1));
    std::memcpy(header->outputName, outputName.data(), std::min<size_t>(outputName.size(), BRIDGE_NAME_BYTES - 1));

    const Masks m = supportMasks(getSinkSupportPCM(), getSinkSupportDSDlsb(), getSinkSupportDSDmsb());
    bridgeStore(header->rateMask, m.rate);
    bridgeStore(header->formatMask, m.format);
    bridgeStore(header->channelMask, m.channel);

    bridgeStore(header->periodSizeMin, periodSizeMin);
    bridgeStore(header->periodSizeMax, periodSizeMax);
    bridgeStore(header->periodMin, periodMin);
    bridgeStore(header->periodMax, periodMax);
    bridgeStore(header->failReason, BRIDGE_FAIL_NONE);
    streamSeen = false;

    short v = 0;
    if (control.getVolume(v)) {
        volume = static_cast<int>(volumeToDriver(v));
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

void SyncMem::resetReader()
{
    underrun = false;
    underrunCount = 0;
    readBytes = 0;
    lastWriteCount = 0;
    lastWriteBytes = 0;
    queuePosition = 0;
    muteHold = 0;
    startMute = true;
    queue.clear();
    held.clear();
}

bool SyncMem::setSink(ZEFRA::IPAddress target, const VELANTO::Find::StatusSort& list, ZEFRA::Clock latency, bool flag,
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
    return Sync::setSink(target, latency, flag, mtu);
}

void SyncMem::volumeStep()
{
    if (header == nullptr) return;
    const uint32_t u = bridgeLoad(header->volume);
    if (u == static_cast<uint32_t>(volume)) return;
    volume = static_cast<int>(u);
    control.setVolume(static_cast<short>(volumeToTarget(u)));
    short v = 0;
    if (control.getVolume(v)) {
        const uint32_t d = volumeToDriver(v);
        bridgeStore(header->volume, d);
        volume = static_cast<int>(d);
        VZLOG(6, "Volume Update : " << v << " " << d);
    }
}

bool SyncMem::_work()
{
    if (header == nullptr) return true;

    const uint32_t s = getState();
    if (s == STATE_CONNECTING || s == STATE_STREAMING || s == STATE_DISCONNECTING) {
        uint32_t f = bridgeLoad(header->driverFlags);
        const bool runs = (f & DRIVER_FLAG_STREAM_RUNS) != 0;
        // Without alsaUnderrun a stop leaves the session playing; the
        // status must still say "playing" again when the stream runs again.
        if (runs && (!isPlay() || (status & HOST_STATUS_PLAYING) == 0)) {
            status |= HOST_STATUS_PLAYING;
            underrun = false;
            statusUpdate();
            if (!isPlay()) SyncBuffer::play();
            f = bridgeLoad(header->driverFlags);
        } else if (!runs && isPlay()) {
            status &= ~HOST_STATUS_PLAYING;
            statusUpdate();
            if (alsaUnderrun) SyncBuffer::stop();
            f = bridgeLoad(header->driverFlags);
        }
        if ((f & DRIVER_FLAG_STREAM_OPEN) == 0) {
            if (!disConnectDelay) {
                SyncBuffer::disconnect(true);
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
        volumeStep();
        return true;
    }

    status = HOST_STATUS_OPEN;
    statusUpdate();
    if ((bridgeLoad(header->driverFlags) & DRIVER_FLAG_STREAM_OPEN) == 0) {
        streamSeen = false;
        volumeStep();
        return true;
    }
    if (!streamSeen) {
        // A new stream: the last one's failure says nothing about it.
        streamSeen = true;
        bridgeStore(header->failReason, BRIDGE_FAIL_NONE);
    }
    // Only what goes wrong in this attempt may be reported for it.
    clearIdleReason();

    // A buffer thread left over from a delayed disconnect must be gone
    // before the reader state it uses is reset.
    joinBufferThread();
    resetReader();

    const FormatConfigure format = formatFromSelection(
        bridgeLoad(header->formatSel), bridgeLoad(header->rateSel), bridgeLoad(header->channelSel));
    // The driver's ring geometry is taken once per stream and bounded by the
    // ring: a period must hold at least one frame.
    const uint64_t bytes = bridgeLoad(header->bufferBytes);
    const uint32_t periods = bridgeLoad(header->periodCount);
    const uint64_t frameBytes = static_cast<uint64_t>(format.getWid()) * format.getChannel();
    if (!format.isValid() || bytes == 0 || bytes > ringBytes() || periods == 0 || bytes / periods < frameBytes) {
        noteIdleReason(format.isValid() ? IdleReason::Failed : IdleReason::FormatRefused);
        failStatus();
        volumeStep();
        return true;
    }
    streamBufferBytes = bytes;
    streamPeriods = periods;
    streamFrame = static_cast<uint32_t>(frameBytes);
    muteByte = format.getMuteByte();

    VZLOG(6, "valid format " << static_cast<unsigned>(muteByte) << " " << bytes);
    readOffset = 0;
    bridgeStore(header->readPos, 0u);
    std::memset(ring, muteByte, bytes);
    notify();

    if (!is_active()) {
        failStatus();
        return false;
    }
    if (!disconnected) {
        SyncBuffer::disconnect(true);
        disconnected = true;
    } else if (disConnectDelay) {
        SyncBuffer::disconnectWait();
    }
    if (!setSinkConfigure(format)) {
        failStatus();
        return false;
    }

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
            noteIdleReason(IdleReason::Failed);
            publishFailReason();
            return false;
        }
    } else if (profile.flexible) {
        VZLOG(5, "configTransfer Var " << microseconds(cycle));
        if (!configTransferVar(cycle, 0)) {
            VZLOG(3, "error configTransfer Var");
            noteIdleReason(IdleReason::Failed);
            publishFailReason();
            return false;
        }
    } else {
        VZLOG(5, "configTransfer Fix " << microseconds(cycle));
        if (!configTransferFix(cycle, 0)) {
            VZLOG(3, "error configTransfer Fix");
            noteIdleReason(IdleReason::Failed);
            publishFailReason();
            return false;
        }
    }

    VZLOG(5, "start cycle=" << microseconds(getCycleTime()) << "usec "
                            << (getCycleTime() != 0 ? ZEFRA::CLOCK_SECOND / getCycleTime() : 0) << "Hz size="
                            << getCycleSize() << " cycleMin=" << microseconds(getMinCycleTime()) << "usec "
                            << format.getSpeed() << " " << getCycleSize() << "x" << getCyclePackets() << "ppc");
    VZLOG(6, "Buffer count=" << periods << " size=" << bytes << " frameSize=" << frameBytes);

    const unsigned long frames = static_cast<unsigned long>((bytes / periods) / frameBytes);
    const uint64_t perSecond =
        static_cast<uint64_t>(format.getSpeed()) * format.getBits() * format.getChannel() / 8;
    const uint64_t blocks = readAheadBlocks(syncBufferCount, static_cast<uint64_t>(frames) * frameBytes, perSecond);
    if (!setupBuffer(frames, static_cast<unsigned long>(blocks), false, FormatConfigure())) {
        noteIdleReason(IdleReason::Failed);
        failStatus();
        return false;
    }
    VZLOG(6, "syncBuffer size = " << frames << " * " << blocks);

    if (!connectPrepare(true)) {
        failStatus();
        return false;
    }
    // A CPU from an earlier failed attempt goes back first, and one taken
    // now goes back when this attempt fails: every pass that fails would
    // otherwise keep one more CPU counted as used.
    releaseSendCpu();
    if (cpuPool != nullptr) sendCpu = cpuPool->commitCpuSend();
    if (!SyncBuffer::connect(true, sendCpu) || !connectWait()) {
        releaseSendCpu();
        failStatus();
        return false;
    }
    const uint32_t now = getState();
    if (now != STATE_CONNECTING && now != STATE_STREAMING && now != STATE_DISCONNECTING) {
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

void SyncMem::notifyStreamDone(VELANTO::Stream& block, bool)
{
    if (header == nullptr || streamBufferBytes == 0 ||
        (bridgeLoad(header->driverFlags) & DRIVER_FLAG_STREAM_RUNS) == 0) {
        underrun = false;
        // The slot keeps its storage; an empty header is skipped.
        block.reset();
        VZLOG(7, "Buffer Skip");
        return;
    }
    const uint64_t b = streamBufferBytes;
    const uint64_t g = std::min(b - readOffset, b / streamPeriods);

    if (unInitMemDet) {
        replayWrites(b);
        const uint64_t remaining = queue.size() > queuePosition ? queue.size() - queuePosition : 0;
        if (remaining > 0) {
            const uint64_t n = std::min(g, remaining);
            block.resize_noremap(static_cast<unsigned long>(n));
            std::memcpy(block.data, queue.data() + queuePosition, n);
            queuePosition += n;
        } else if (startMute) {
            block.resize_noremap(static_cast<unsigned long>(g), muteByte);
        } else {
            block.reset();
        }
        readOffset += g;
        if (readOffset >= b) readOffset = 0;
        bridgeStore(header->readPos, static_cast<uint32_t>(readOffset));
        notify();
        return;
    }

    // Plain reading: one period, but never more than the application wrote
    // and this side has not read yet. writeBytes counts what was written;
    // what lies beyond it in the ring is the previous lap, which must never
    // be played again (it would be, in a burst of several blocks after a
    // pause, or whenever the writer's position is passed without being met
    // exactly). More than a ring cannot be held: a larger figure is bounded.
    // A writer that dropped unread bytes takes writeBytes back; should that
    // cross a read in flight, the difference goes below zero: nothing is held.
    const int32_t ahead = static_cast<int32_t>(bridgeLoad(header->writeBytes) - readBytes);
    const uint64_t held = ahead > 0 ? std::min<uint64_t>(static_cast<uint64_t>(ahead), b) : 0;
    uint64_t take = std::min(g, held);
    take -= take % streamFrame;
    if (take == 0) {
        // Caught up with the writer: nothing is queued, and the read
        // position (the driver's clock) stays until there is audio again.
        // The session still holds the blocks read ahead of playback and
        // plays silence of its own only once they have all gone out. A
        // period of silence queued here would land inside the sound
        // whenever the application writes its next period after this
        // read-ahead but in time for playback.
        if (!underrun) {
            underrun = true;
            underrunCount = bridgeLoad(header->writeCount);
            VZLOG_LIMITED(underrunLog, 4,
                          "Buffer underrun " << held << " " << g << " " << bridgeLoad(header->writePos) << " "
                                             << bridgeLoad(header->readPos));
        }
        // Empty, but still on its storage: the session passes over such a
        // block quietly (one without storage reads as a fault), and the
        // slot keeps its allocation. It is not queued at all: the buffer
        // thread asks again at the worker's next cycle, and the slot stays
        // free for the audio the application writes next.
        block.resize_noremap(static_cast<unsigned long>(g));
        block.size = 0;
        nothingToQueue();
        return;
    }
    underrun = false;
    block.resize_noremap(static_cast<unsigned long>(take));
    std::memcpy(block.data, ring + readOffset, take);
    readOffset += take;
    if (readOffset >= b) readOffset = 0;
    readBytes += static_cast<uint32_t>(take);
    bridgeStore(header->readPos, static_cast<uint32_t>(readOffset));
    notify();
}

uint64_t SyncMem::readAheadBlocks(uint64_t setting, uint64_t periodBytes, uint64_t bytesPerSecond)
{
    if (periodBytes == 0 || bytesPerSecond == 0 || setting >= MAX_READ_AHEAD_BLOCKS) return setting;
    // Periods of a few ms, a setting made for periods of 20 ms: eight of
    // them hold less than a busy machine may keep a player waiting.
    const uint64_t wanted = (bytesPerSecond * MIN_READ_AHEAD_MS + 1000 * periodBytes - 1) / (1000 * periodBytes);
    return std::clamp<uint64_t>(wanted, setting, MAX_READ_AHEAD_BLOCKS);
}

VELANTO::SyncBuffer::DryCause SyncMem::dryCause() const
{
    // Set by the buffer thread when it caught up with the writer and
    // cleared when it read audio again: with the flag down the ring still
    // held what the application wrote.
    if (header == nullptr || (bridgeLoad(header->driverFlags) & DRIVER_FLAG_STREAM_RUNS) == 0)
        return DryCause::SourceStopped;
    return underrun.load() ? DryCause::SourceLate : DryCause::ProducerLate;
}

void SyncMem::replayWrites(uint64_t b)
{
    const uint32_t c = bridgeLoad(header->writeCount);
    if (c == lastWriteCount) return;
    const uint32_t n = c - lastWriteCount;
    const uint32_t t = bridgeLoad(header->writeBytes);
    const uint32_t delta = t - lastWriteBytes;
    lastWriteCount = c;
    lastWriteBytes = t;

    uint64_t position = readOffset;
    if (n < BRIDGE_WRITE_SIZES) {
        for (uint32_t k = n; k > 0; --k) {
            const uint32_t index = c - k;
            const uint32_t size = bridgeLoad(header->writeSizes[index % BRIDGE_WRITE_SIZES]);
            if (size != 0) replayRecord(size, index, position, b);
        }
    } else if (delta != 0) {
        replayRecord(delta, c - 1, position, b);
    }
}

void SyncMem::replayRecord(uint32_t size, [[maybe_unused]] uint32_t index, uint64_t& position, uint64_t b)
{
    VZLOG(7, "Alsa Write Size " << size << " " << index);
    // More than the stream's ring cannot have been kept by it: the driver's
    // figure is bounded before it sizes anything.
    const uint64_t s = std::min<uint64_t>(size, b);
    ZEFRA::Buffer chunk(s);
    const uint64_t first = std::min(s, b - position);
    std::memcpy(chunk.data(), ring + position, first);
    if (first < s) std::memcpy(chunk.data() + first, ring, s - first);
    position = (position + s) % b;

    const bool zero = hasFillerRun(chunk.data(), s);
    const bool same = held.size() == s && std::memcmp(held.data(), chunk.data(), s) == 0;
    if (same) {
        held.fill(muteByte);
        muteHold = 2;
    } else if (zero) {
        if (muteHold > 0) held.fill(muteByte);
        muteHold = 2;
    } else if (muteHold > 0) {
        held.fill(muteByte);
        --muteHold;
    }
    if (zero || same) {
        VZLOG(6, "uninitialized or mute detect " << (zero ? "zero " : "") << (same ? "same " : "") << s << " "
                                                  << index);
    }
    if (startMute && !held.empty()) startMute = false;

    if (queuePosition >= queue.size()) {
        queue.swap(held);
    } else {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queuePosition));
        queue += held.cspan();
    }
    queuePosition = 0;
    held.swap(chunk);
}

void SyncMem::close()
{
    keep = false;
    SyncBuffer::close();
    if (header != nullptr) bridgeStore(header->hostStatus, 0u);
    {
        std::lock_guard<std::mutex> guard(statusLock);
        status = 0;
        lastStatus = 0;
    }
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
    SyncBuffer::close();
    detachMapping();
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
        {
            std::lock_guard<std::mutex> guard(statusLock);
            status = 0;
            lastStatus = 0;
        }
        detachMapping();
        bridge->unmapMemory(mapping, mappingBytes());
        mapping = nullptr;
        bridge->closeMemory(descriptor);
        descriptor = -1;
        return false;
    }
    VZLOG(6, "VELANTO_BR_ATTACH  " << n << " " << descriptor << " " << result << " " << ZEFRA::OutsideText{targetName}
                                   << " " << ZEFRA::OutsideText{outputName});

    running.exchange(true);
    pending.exchange(false);
    notifyThread = std::thread(&SyncMemDrv::thread_notify_func, this);
    return true;
}

void SyncMemDrv::close()
{
    if (descriptor == -1) return;
    {
        // Under the lock: the thread either sees the change before it waits
        // or is already waiting when the wake-up comes.
        std::lock_guard<std::mutex> guard(lock);
        running.exchange(false);
    }
    signal.notify_all();
    if (notifyThread.joinable()) notifyThread.join();

    SyncMem::close();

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
