#pragma once
// One bridge node: the shared-ring reader (SyncMem), the audio source of a
// streaming session whose blocks come from the ring the driver fills with
// what ALSA applications play, and its binding to the driver (SyncMemDrv).
//
// The node's mapping is R ring bytes followed by the BridgeHeader
// (driver/BridgeHeader.h), R = periodMax * periodSizeMax. SyncMem publishes
// what the target accepts, follows the driver's stream state on every pass
// of the main loop (work), connects, plays, stops and disconnects the
// session accordingly, and hands the stream engine one block at a time
// (notifyStreamDone), read from the ring by its RingReader
// (host/RingReader.h). SyncMemDrv opens and maps the node through the driver
// seam (driver/BridgeDriver.h) and tells the driver about status changes
// (BR_WAKEUP) and read-position moves (BR_NOTIFY, from its notify thread).
//
// Threads:
//   main thread   openMem, work, setSink, close, destruction (or the scan's
//                 deletion thread for close and destruction)
//   buffer thread notifyStreamDone, which calls notify() and counts the
//                 blocks it queues into the held amount; the reader state
//                 it uses is reset by work only while no session runs
//   worker thread statusUpdate on session state changes; status publishing
//                 is serialised by a small lock of its own; getNewStream,
//                 which counts blocks out of the held amount
//   notify thread (SyncMemDrv) issues BR_NOTIFY; notify() only sets a flag
//                 and signals, it never blocks
// The held amount (driver/BridgeHeldBytes.h) is shared with the driver from
// the attach until close, which takes it back before anything goes.
// The header is shared with the driver, which is not trusted: every field
// is one aligned atomic access, and sizes and positions read from it are
// bounded by the ring before they are used.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "driver/BridgeDriver.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeHeldBytes.h"
#include "host/BridgeFormat.h"
#include "driver/BridgeVolume.h"
#include "host/RingReader.h"
#include "host/syncConfig.h"
#include "stream/Control.h"
#include "stream/Find.h"
#include "stream/Format.h"
#include "stream/Stream.h"
#include "stream/SyncBuffer.h"

class SyncMem : public VELANTO::SyncBuffer {
public:
    // The name the node announces to the target's control items.
    static constexpr const char* CONTROL_HOST_NAME = "Alsa Host Control";

    // The header's failReason code (BRIDGE_FAIL_*) for why the session gave
    // up. A refusal is told apart from a busy output only with the
    // output's play state, which the session does not have (failStatus).
    static uint32_t failReasonCode(VELANTO::Sync::IdleReason why);
    // Blocks the session's ring queues ahead of the worker: the setting, or
    // as many periods as hold MIN_READ_AHEAD_MS of audio when the setting
    // holds less (small periods), at most MAX_READ_AHEAD_BLOCKS. The
    // read-ahead is what plays while the application waits to be scheduled.
    static constexpr uint64_t MIN_READ_AHEAD_MS = 50;
    static constexpr uint64_t MAX_READ_AHEAD_BLOCKS = 256;
    static uint64_t readAheadBlocks(uint64_t setting, uint64_t periodBytes, uint64_t bytesPerSecond);

    // Own sockets for the session and the volume control.
    SyncMem();
    // The session on the stream transport (control messages) and the raw
    // transport (raw framing); the volume control on the control transport.
    SyncMem(ZEFRA::EthernetSocket& stream, ZEFRA::EthernetSocket& control, ZEFRA::EthernetSocket* raw);
    // Ends the session (threads joined), gives back the send CPU.
    ~SyncMem();
    SyncMem(const SyncMem&) = delete;
    SyncMem& operator=(const SyncMem&) = delete;

    // Lays out the mapping (ring at its start, header after ringBytes()
    // bytes) and fills the header: names, masks, period limits, volume;
    // status 3. The mapping must hold ringBytes() + BRIDGE_HEADER_BYTES
    // bytes. Always true.
    bool openMem(uint8_t* mapping, const std::string& targetName, const std::string& outputName);
    // One step of following the driver; true when keep is set.
    bool work();
    // One step; false asks the main loop for a scan.
    bool _work();
    // Binds the session to a target; with a non-empty status list the
    // volume control connects to that chain first.
    bool setSink(ZEFRA::IPAddress target, const VELANTO::Find::StatusSort& status, ZEFRA::Clock latency, bool flag,
                 unsigned mtu);
    // Publishes the status word (hostStatus + wakeup) when it changed.
    void statusUpdate() override;
    // Fills the next block from the ring (buffer thread). Plain reading
    // takes one period, but never more than the application has written
    // since this side last read (writeBytes): once it has caught up, the
    // block stays empty and readPos stays. With unInitMemDet the
    // application's write records are replayed instead.
    void notifyStreamDone(VELANTO::Stream& block, bool resumed) override;
    // The session's block source (worker thread): SyncBuffer's, with the
    // blocks counted out of the held amount once the worker comes back for
    // the next one (it has then cut the last into packets).
    bool getNewStream(VELANTO::_velanto_stream& out) override;
    // Whether the application's ring was empty when the session's ring ran
    // dry (worker thread).
    DryCause dryCause() const override;
    // The driver is told through these (SyncMemDrv).
    virtual void wakeup() = 0;
    virtual void notify() = 0;
    // Ends the session and releases the node's claims (send CPU, volume
    // control); hostStatus 0. The device is left to SyncMemDrv.
    void close();

    // ---- settings, set by the scan before the node streams

    AlsaProfile profile;
    NodeSettings nodeSettings;
    OccupiedCPU* cpuPool = nullptr;
    // work() reports success whatever _work says (a node the scan keeps).
    bool keep = false;

    void setProfile(const AlsaProfile& p) { profile = p; }
    void setNodeSettings(const NodeSettings& s) { nodeSettings = s; }
    void setCpuPool(OccupiedCPU* pool) { cpuPool = pool; }
    void setKeep(bool k) { keep = k; }

    // ---- queries

    // R: ring bytes of the mapping.
    uint64_t ringBytes() const
    {
        return static_cast<uint64_t>(nodeSettings.periodMax) * nodeSettings.periodSizeMax;
    }
    // Whole mapping: ring and header.
    size_t mappingBytes() const { return static_cast<size_t>(ringBytes()) + BRIDGE_HEADER_BYTES; }
    uint8_t* getRing() const { return mappedRing; }
    BridgeHeader* getHeader() const { return header; }
    uint32_t getStatus() const { return status.load(); }
    int getSendCpu() const { return sendCpu; }
    uint64_t getReadOffset() const { return reader.readOffset(); }
    bool isDisconnected() const { return disconnected; }
    int getVolume() const { return volume; }
    VELANTO::Control& getControl() { return control; }

protected:
    // Returns the held send CPU, if any.
    void releaseSendCpu();
    // Driver's volume change → target, and back what it took.
    void volumeStep();
    // Failure status (connect failed) published, with the session's reason
    // in failReason first.
    void failStatus();
    // failReason alone: the reason of the attempt that just failed (a
    // refusal while the output reports playing is a busy output; a failure
    // the session gave no reason for is "other").
    void publishFailReason();
    // Whether the output's play items say it plays (asked again now).
    bool outputPlays();
    // status and the last published status back to 0.
    void clearStatus();
    // Ends the session for good, before the part that implements wakeup
    // and notify goes: nothing is published any more and the session's
    // threads are joined.
    void endSession();

    // The mapping is gone (or never came): nothing is read or published.
    void detachMapping()
    {
        mappedRing = nullptr;
        header = nullptr;
        reader.detach();
    }

    // The reader: the stream's ring geometry as the driver gave it when the
    // stream opened (bounded by the ring), and what the buffer thread reads.
    RingReader reader;
    int sendCpu = -1;
    uint8_t* mappedRing = nullptr;
    BridgeHeader* header = nullptr;
    std::atomic<uint32_t> status{0};
    uint32_t lastStatus = 0;
    VELANTO::Control control;
    int volume = 0;
    bool disconnected = true;
    // The driver's stream open was seen by an idle pass; its failReason
    // stays over retries and goes when the next stream opens.
    bool streamSeen = false;
    // Serialises status publishing between the main and worker threads.
    std::mutex statusLock;
    // What the node holds of the application's audio: read from the ring
    // (with the silence a stream's read-ahead starts with) and not yet cut
    // into packets for the target. in: the buffer thread, per block queued;
    // out: the worker.
    BridgeHeldBytes heldBytes;
    // The block the worker is cutting into packets (worker thread; reset
    // with heldBytes while no session runs).
    uint64_t takenBytes = 0;

private:
    // Steps of _work. A session that runs follows the driver's stream.
    void followStream();
    // The driver closed the stream: the session ends (or starts ending).
    void endStream();
    // Whether the driver has a stream open; a new one clears failReason.
    bool streamOpening();
    // Takes the opened stream's format and ring geometry; false (failure
    // published) when they cannot be served.
    bool takeStream(VELANTO::FormatConfigure& format);
    // The stream's ring filled with silence, read position 0.
    void muteRing();
    bool connectStream(const VELANTO::FormatConfigure& format);
    // The transfer for the node's profile; false with the reason published.
    bool configureTransfer();
    bool transferRefused();
    bool setupReadAhead(const VELANTO::FormatConfigure& format);
    // Send CPU, connect and wait; the connected status on success.
    bool connectSession();
};

class SyncMemDrv : public SyncMem {
public:
    SyncMemDrv();
    SyncMemDrv(ZEFRA::EthernetSocket& stream, ZEFRA::EthernetSocket& control, ZEFRA::EthernetSocket* raw);
    // close() when open; the session's threads are joined in any case.
    ~SyncMemDrv();

    // The driver every device access goes through; set before openMem.
    // Without one openMem fails as a device that cannot be opened.
    void setBridgeDriver(BridgeDriver* driver) { bridge = driver; }
    BridgeDriver* getBridgeDriver() const { return bridge; }

    // Opens, maps and attaches node n; starts the notify thread (pinned to
    // cpu .. cpu + cpuCount - 1 unless cpu is -1). exitFlag, when given, is
    // set on a driver failure, by any of the node's threads, as one atomic
    // store (std::atomic_ref): whoever polls it loads it the same way.
    bool openMem(int n, const std::string& targetName, const std::string& outputName, int cpu, int cpuCount,
                 volatile bool* exitFlag);
    // Releases the node in order: notify thread, session, status 0, send
    // CPU, wakeup, volume control, mapping, device. Nothing when closed.
    void close();
    int getMemNo() const { return nodeNo; }
    int getDescriptor() const { return descriptor; }
    uint8_t* getMapping() const { return mapping; }
    bool isNotifyRunning() const { return running.load(); }

    // BR_WAKEUP: hostStatus changed.
    void wakeup() override;
    // Asks the notify thread for one BR_NOTIFY; never blocks.
    void notify() override;
    // The notify thread's body.
    void thread_notify_func();

protected:
    std::string devicePath() const;
    void stopNotifyThread();
    // The mapping unmapped and the device closed.
    void releaseMapping();

    int descriptor = -1;
    int nodeNo = 0;
    uint8_t* mapping = nullptr;
    std::thread notifyThread;
    std::atomic<bool> running{false};
    std::atomic<bool> pending{false};
    std::mutex lock;
    std::condition_variable signal;
    int notifyCpu = -1;
    int notifyCpuCount = 0;
    volatile bool* exitFlag = nullptr;
    BridgeDriver* bridge = nullptr;
};
