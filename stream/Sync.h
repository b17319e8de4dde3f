#pragma once
// One streaming session with one target: the capability handshake (formats,
// parameters, latency, framing, packet size), the choice of the format the
// target receives and of the routine that converts the host's audio into it,
// the transfer profiles, and the preparation of the target before a stream.
//
// Calling order, once per target and then for every stream:
//
//   open → setSink → { setSinkConfigure → configTransfer… → connectPrepare
//                      → connect → connectWait → play/stop → disconnect }
//
// Threads: the negotiation runs on the caller's (host) thread. The worker
// thread of a running stream shares with it only the session state and the
// play flag (atomics, read once per cycle), and the mutex and condition that
// wake a waiter when the state leaves "connecting". setSinkConfigure, the
// configTransfer operations and changeWorkMode are called only while no
// worker runs.
//
// Every control request goes to the target address through
// Connection::sendAck; a request that gets no answer, a refusal or an echo
// reads as an empty answer, a socket failure as false.
//
// The block source (getNewStream) is supplied by a derived class. There is
// no virtual destructor of its own: nodes are deleted through their
// most-derived type.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "stream/Connection.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Format.h"
#include "stream/Profile.h"
#include "stream/Stream.h"
#include "stream/SyncConvert.h"
#include "stream/SyncLateness.h"

namespace VELANTO {

class Sync : public Connection, public SyncConvert {
public:
    // Worker flags.
    enum THRED_MODE : uint32_t {
        THRED_NONE = 0x0000,
        CRITICAL = 0x0001,        // worker at the critical priority, else high
        NOSHORTSLEEP = 0x0002,    // spin the last 100 µs before a send time
        NOSLEEP4CORE = 0x0004,    // never sleep (spin)
        OCCUPIED = 0x0010,        // pin the worker and buffer threads
        FEEDBACK = 0x00E0,        // feedback averaging depth minus one
        NOFASTFEEDBACK = 0x0100,  // late cycles do not double the packet count
        YIELDFIRST = 0x0200,      // spinning waits yield once first
        YIELDSPIN = 0x0400,       // spinning waits yield on every pass
        NOSLEEPFORCE = 0x0800,    // as NOSLEEP4CORE
        SHORTRING = 0x1000,       // packet ring for 100 ms instead of 1 s
        NOMTUTEST = 0x2000,       // setSink skips the large-MTU probe
        NOSTATUSREQ = 0x4000,     // no SYNCHRO_STATUS_REQ from the worker
        NODDS = 0x8000,           // setSink never chooses DDS(mode3)
    };
    static constexpr unsigned FEEDBACK_SHIFT = 5;

    // Framing policy asked of setSink: bit 0 the trailer framing, bit 1 the
    // prefix framing (required when set), bit 2 the raw Ethernet framing.
    // 0 asks for the full framing only.
    enum MSMODE : uint32_t {
        MS_DISABLE = 0,
        MS_MODE1 = 1,
        MS_MODE2 = 2,
        MS_DDS = 4,
    };

    // Framing setSink chose (msResult).
    static constexpr uint32_t MS_RESULT_DISABLE = 0;
    static constexpr uint32_t MS_RESULT_MODE1 = 1;
    static constexpr uint32_t MS_RESULT_MODE2 = 2;
    static constexpr uint32_t MS_RESULT_DDS = 4;

    // Session states.
    static constexpr uint32_t STATE_IDLE = 0;
    static constexpr uint32_t STATE_CONNECTING = 1;
    static constexpr uint32_t STATE_STREAMING = 2;
    static constexpr uint32_t STATE_DISCONNECTING = 3;

    static constexpr int RELEASE_NO = 148;
    // Answer time-out of every negotiation request but CONNECTPRE_REQ.
    static constexpr ZEFRA::Clock REQUEST_TIMEOUT = 30 * ZEFRA::CLOCK_MILLISECOND;
    static constexpr ZEFRA::Clock CONNECTPRE_TIMEOUT = 10 * ZEFRA::CLOCK_SECOND;
    // Latencies travel in these units.
    static constexpr ZEFRA::Clock LATENCY_UNIT = 100 * ZEFRA::CLOCK_MICROSECOND;
    static constexpr uint16_t DEFAULT_MTU = 1500;
    // IPv6 and UDP headers counted in an MTU probe.
    static constexpr unsigned PROBE_HEADERS = 48;

    // Conversion routine: host layout to target layout.
    using Routine = SyncConvert::Routine;

    // Feedback averaging depth (1..8) of a worker mode.
    static unsigned feedbackDepth(uint32_t mode) { return ((mode & FEEDBACK) >> FEEDBACK_SHIFT) + 1; }
    // The worker mode with its averaging depth (1..8) replaced.
    static THRED_MODE withFeedbackDepth(uint32_t mode, unsigned depth)
    {
        const uint32_t field = ((depth < 1 ? 0 : depth > 8 ? 7 : depth - 1) << FEEDBACK_SHIFT) & FEEDBACK;
        return static_cast<THRED_MODE>((mode & ~static_cast<uint32_t>(FEEDBACK)) | field);
    }

    // Own control socket (through Connection) and own stream socket.
    Sync();
    // The given sockets, owned elsewhere; stream may be null.
    Sync(ZEFRA::EthernetSocket& control, ZEFRA::EthernetSocket* stream);
    ~Sync() override;

    // ---- set-up

    // Back to a fresh session's settings (idle, no profile, no host ID,
    // automatic CPUs).
    void init();
    // Stores the arguments and opens the control transport on interface
    // ifIndex; an own stream socket is opened raw as well. False when the
    // control transport does not open.
    bool open(THRED_MODE mode, ZEFRA::Clock infoRequestTime, unsigned short ifIndex, const std::string& hostName,
              unsigned long hostId, int workerCpu, int bufferCpuFirst, int bufferCpuCount, MSMODE msmode);
    // Idle, play flag clear, worker joined, then the control transport
    // closed. The idle state ends the worker wherever it waits (its start
    // request against a silent target included) within about 100 ms, so
    // close returns well within DISCONNECT_GRACE whatever the target does.
    void close();

    void changeWorkMode(THRED_MODE mode) { thredMode = mode; }
    // Kernel pacing for the next worker runs: the worker wakes once per
    // `cycles` cycles and hands each cycle's packets to the kernel with the
    // cycle's due time as launch time (0: off, the worker sends each cycle
    // itself; above KERNEL_PACING_MAX: that). It is used only where the
    // interface's queueing discipline holds packets to their launch time,
    // unless trust says the administrator knows it does (a discipline on a
    // lower device, under a VLAN or a bond, cannot be seen from here).
    static constexpr unsigned KERNEL_PACING_MAX = 16;
    void setKernelPacing(unsigned cycles, bool trust)
    {
        kernelPacing = std::min(cycles, KERNEL_PACING_MAX);
        kernelPacingTrust = trust;
    }
    unsigned getKernelPacing() const { return kernelPacing; }
    bool getKernelPacingTrust() const { return kernelPacingTrust; }
    // The record the next worker runs fill (null: none, the default). The
    // record must outlive every worker started while it is set; a worker
    // reads the pointer once, when its run starts.
    void setLatenessProbe(SyncLateness* probe) { latenessProbe.store(probe, std::memory_order_release); }
    void setHostInvertPhase(bool invert) { hostInvertPhase = invert; }
    // Packet size and packet budget for framing n and an MTU, as setSink
    // sets them. An MTU below 64 bytes carries no packet: both become 0.
    void setPackSize(unsigned short mtu, unsigned short cycleBytes, MSMODE n);

    // ---- negotiation

    // The capability handshake with target. False on a socket failure, when
    // the target accepts no format, gives no latency, or cannot do the
    // framing MSMODE requires (the session then also goes idle).
    bool setSink(const ZEFRA::IPAddress& target, ZEFRA::Clock latencyRequest, bool prelude, unsigned amtu);
    // Fills the three support words. True when any of them is non-zero.
    bool inquirySupportFormat(const ZEFRA::IPAddress& target);
    // Hands the target's parameters to the profile maker. False only on a
    // socket failure.
    bool inquiryParameter(const ZEFRA::IPAddress& target, unsigned baseMin, unsigned frameMax);
    // Whether a datagram of mtu bytes reaches the target intact; a failed
    // probe sets mtu to 0. False on a socket failure (mtu is then 0 too).
    bool mtuCheck(const ZEFRA::IPAddress& target, unsigned& mtu);
    // The largest of max, req that passes a probe; 1500 when max is at most
    // 1500 or neither passes.
    unsigned mtuTest(const ZEFRA::IPAddress& target, unsigned short req, unsigned max);

    // Whether the target accepts every bit of f.
    bool checkSinkSupport(FormatConfigure f) const;
    // Chooses sinkConfig and the conversion routine for the host format.
    // False, both kept, when the target takes neither it nor a DSD layout
    // change of it (IdleReason FormatRefused).
    bool setSinkConfigure(FormatConfigure host);

    // Latency adjustment, CONNECTPRE and HOSTNAME. False on a socket
    // failure (the session then goes idle).
    bool connectPrepare(bool adjust);

    // ---- the stream

    // Starts the worker for the configured stream: idle first (a previous
    // worker is joined), then "connecting" and startSyncWorker. workerCpu
    // >= 0 replaces the worker CPU. False when sinkConfig is not a valid
    // format or the worker does not start (the control transport is then
    // closed). Clears the IdleReason: from here on it is this attempt's.
    bool connect(int workerCpu);
    // Waits up to 50 s while the session is connecting, and no longer once
    // stopStarts() was called. False only when it was neither connecting
    // nor streaming; the caller reads the state.
    bool connectWait();
    // For a process told to stop (async-signal-safe, so a stop signal's
    // handler may call it): from now on every session's start request is
    // given up at once (the session goes idle) and connectWait returns, so
    // that a thread waiting for a target that leaves the start unanswered
    // is free within about 50 ms instead of after the request's three
    // 10 s windows. It stays so for the rest of the process.
    static void stopStarts() { startsStopped.store(true, std::memory_order_relaxed); }
    static bool startsAreStopped() { return startsStopped.load(std::memory_order_relaxed); }
    // Streaming only: asks the worker to drain and say goodbye.
    void disconnect_flgset();
    // Ends a streaming or disconnecting session; with wait, joins the worker.
    void disconnect(bool wait);
    // Joins the worker of a requested disconnect; false when none was
    // requested.
    bool disconnectWait();
    // How long the worker has for its goodbye, counted from the disconnect
    // request, when someone waits for it (disconnect with wait,
    // disconnectWait): whatever the target does, the session is then made
    // idle, which ends the worker within a cycle. A daemon told to stop
    // therefore always stops.
    static constexpr std::chrono::milliseconds DISCONNECT_GRACE{2500};
    // Let audio pass / send silence. Both return the session state.
    uint32_t play();
    uint32_t stop();
    // Whether the target still answers; when not, the IdleReason says
    // whether it stayed silent or refused.
    bool is_active();

    // ---- transfer profiles (computed for sinkConfig and the packet budget)

    bool configTransferFix(ZEFRA::Clock c, int count);
    bool configTransferVar(ZEFRA::Clock c, int count);
    bool configTransferFixAuto(ZEFRA::Clock c);
    bool configTransferVarAuto(ZEFRA::Clock c);
    bool configTransferRandom(ZEFRA::Clock minCycle, ZEFRA::Clock c, int count);
    bool configTransferVarMax(ZEFRA::Clock limit);
    bool configTransferAuto(ZEFRA::Clock limit, ZEFRA::Clock c, ZEFRA::Clock fallbackLimit);
    bool setConfigTransfer(const Profile& p);
    ProfileMaker getProfileMaker(ZEFRA::Clock limit);

    // ---- queries

    // Smallest bytes per sample period at the lowest accepted rate over the
    // non-zero support words; 0xFFFFFFFF when there is none.
    unsigned getNoneBaseMin() const;
    // Largest frame in bytes over the non-zero support words; 0 when none.
    unsigned getFrameMax() const;
    // (hw + latency) in picoseconds, odd.
    ZEFRA::Clock getLatency() const;
    ZEFRA::Clock getCycleTime() const { return profiles.getCycleTime(); }
    ZEFRA::Clock getMinCycleTime() const { return profiles.getMinCycleTime(); }
    uint32_t getCycleSize() const { return profiles.getCycleSize(sinkConfig); }
    uint16_t getCyclePackets() const { return profiles.getCyclePackets(); }
    uint32_t getMode() const { return profiles.getMode(); }
    uint32_t getProfileCount() const { return profiles.getCount(); }
    const Profile& getProfile(unsigned i) const { return profiles.getProfile(i); }
    const ProfileTable& getProfiles() const { return profiles; }

    uint32_t getState() const { return state.load(); }
    // Why the session last went idle without a stream, or a step towards
    // one failed; None when nothing failed since clearIdleReason or the last
    // connect. The failing side records it before the state goes idle, so a
    // thread that sees the session idle after an attempt finds it here.
    enum class IdleReason : uint32_t {
        None = 0,
        PriorityRefused,  // the kernel gave the worker no real-time priority
        CpuRefused,       // the worker could not be pinned to its CPU
        TargetRefused,    // the target refused the start request or does not know it
        NoAnswer,         // the target stayed silent
        FormatRefused,    // the target takes the host's format in no form
        Failed,           // a socket failed, or the session could not set itself up
    };
    IdleReason getIdleReason() const { return idleReason.load(); }
    void clearIdleReason() { idleReason.store(IdleReason::None); }
    bool isPlay() const { return playFlag.load(); }
    bool isDisconnectRequested() const { return disconnectFlag.load(); }
    THRED_MODE getWorkMode() const { return thredMode; }
    MSMODE getMsMode() const { return msMode; }
    uint32_t getMsResult() const { return msResult; }
    uint16_t getMsa() const { return msa; }
    FormatConfigure getHostConfig() const { return hostConfig; }
    FormatConfigure getSinkConfig() const { return sinkConfig; }
    FormatSupport getSinkSupportPCM() const { return sinkSupportPCM; }
    FormatSupport getSinkSupportDSDlsb() const { return sinkSupportDSDlsb; }
    FormatSupport getSinkSupportDSDmsb() const { return sinkSupportDSDmsb; }
    uint16_t getLatencyUnits() const { return latency; }
    uint16_t getLatencyMax() const { return latencyMax; }
    uint16_t getHw() const { return hw; }
    uint16_t getCycleBytes() const { return cycleBytes; }
    uint16_t getDataSizeMin() const { return dataSizeMin; }
    uint16_t getDataSizeReq() const { return dataSizeReq; }
    uint32_t getDataSizeMax() const { return dataSizeMax; }
    uint16_t getMaxPacketSize() const { return maxPacketSize; }
    uint16_t getMaxPacketCount() const { return maxPacketCount; }
    const ZEFRA::IPAddress& getTargetAddress() const { return targetAddress; }
    const ZEFRA::IPAddress& getLogAddress() const { return logAddress; }
    bool getHostInvertPhase() const { return hostInvertPhase; }
    ZEFRA::Clock getInfoRequestTime() const { return infoRequestTime; }
    int getWorkerCpu() const { return workerCpu; }
    int getBufferCpuFirst() const { return bufferCpuFirst; }
    int getBufferCpuCount() const { return bufferCpuCount; }
    const std::string& getHostName() const { return hostName; }
    uint64_t getHostId() const { return hostId; }
    Routine getConversion() const { return conversion; }
    ZEFRA::EthernetSocket* getStreamSocket() { return streamSocket; }
    bool ownsStreamSocket() const { return ownStream != nullptr; }

    // Runs the current conversion routine.
    void memcpySync(unsigned char* dst, const unsigned char* src, uint64_t n) const { conversion(dst, src, n); }

    // ---- operations of the derived classes, in slot order

    // The next audio block; false when none will come.
    virtual bool getNewStream(_velanto_stream& block) = 0;
    // Once per cycle after the packets are built.
    virtual bool getNewStreamCmp();
    // Starts the worker thread (thread_sync_func) and keeps it in the
    // session; true when it runs.
    virtual bool startSyncWorker();
    // After every change of the session state. Sync's own does nothing, so
    // calling it where a derived class does not override it has no effect.
    virtual void statusUpdate();

    // ---- the worker (its own thread)

    // Thread body: priority and CPU, the target's log forwarding, the
    // stream, and idle with statusUpdate at the end in every case.
    void thread_sync_func();
    // The stream itself: start request, pre-roll, one turn per cycle,
    // goodbye. False when it ended without the disconnect exchange.
    bool syncWorker();

    // What the stream worker (its own thread, stream/SyncWorker.cpp) writes
    // or synchronises of the session. Only the worker uses it; everyone else
    // goes through the operations above.
    class WorkerSide {
    public:
        explicit WorkerSide(Sync& s) : s_(s) {}

        // Connecting becomes streaming, under the session's lock, unless the
        // session was closed or connected anew meanwhile, or starts are
        // stopped.
        bool enterStreaming();
        // The stream loop begins: wakes whoever waits on the session.
        void announceStreaming() { s_.condition.notify_all(); }
        void failToIdle() { s_.failToIdle(); }
        void failToIdle(IdleReason why) { s_.failToIdle(why); }
        void noteIdleReason(IdleReason why) { s_.noteIdleReason(why); }
        // The conversion routine; set when the audio polarity changes.
        Routine conversion() const { return s_.conversion; }
        void setConversion(Routine r) { s_.conversion = r; }
        // The punctuality record to fill, null when nobody measures.
        SyncLateness* latenessProbe() const { return s_.latenessProbe.load(std::memory_order_acquire); }
        bool exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                      ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome,
                      const std::function<bool()>& giveUp)
        {
            return s_.exchange(request, target, answerId, answer, timeout, outcome, giveUp);
        }

    private:
        Sync& s_;
    };

protected:
    // State change to idle made by a failing step: wakes a waiter on the
    // condition and tells the derived class. With a reason, that is recorded
    // first.
    void failToIdle();
    void failToIdle(IdleReason why);
    // Records why the attempt at a stream failed (any thread).
    void noteIdleReason(IdleReason why) { idleReason.store(why); }
    // Joins a worker that has already gone idle. A worker that ended by
    // itself (time-out, refusal, failure) is idle before its thread is
    // done: it still asks the target to stop its log forwarding, on the
    // control socket and with the log address. The host's next requests
    // (a new handshake, the next stream's preparation) wait for that
    // instead of sharing the socket with it. Host thread only.
    void joinEndedWorker();
    // Waits until the worker has gone idle by itself or until is reached;
    // then makes the session idle, which ends the worker within a cycle,
    // and joins it. Host thread only.
    void endWorkerBy(std::chrono::steady_clock::time_point until);
    // The end of the goodbye's grace for the current disconnect request.
    std::chrono::steady_clock::time_point disconnectDeadline() const;
    // The packet budget the profile calculators work with.
    ProfileInputs profileInputs() const;

    // Sends request (addressed to target here) and waits for answerId.
    bool exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                  ConnectionBuffer& answer, ZEFRA::Clock timeout);
    bool exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                  ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome,
                  const std::function<bool()>& giveUp = {});

    Routine conversion = &SyncConvert::memcpySyncOrg;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<uint32_t> state{STATE_IDLE};
    std::atomic<bool> playFlag{false};
    std::atomic<bool> disconnectFlag{false};
    // When the disconnect was requested (steady clock, its own count).
    std::atomic<std::chrono::steady_clock::rep> disconnectAt{0};
    std::atomic<IdleReason> idleReason{IdleReason::None};
    std::atomic<SyncLateness*> latenessProbe{nullptr};
    static inline std::atomic<bool> startsStopped{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");
    ZEFRA::IPAddress targetAddress;
    ZEFRA::IPAddress logAddress;
    FormatConfigure hostConfig;
    FormatConfigure sinkConfig;
    FormatSupport sinkSupportPCM;
    FormatSupport sinkSupportDSDlsb;
    FormatSupport sinkSupportDSDmsb;
    uint16_t latency = 0;
    uint16_t latencyMax = 0;
    uint16_t hw = 0;
    uint16_t cycleBytes = 15000;
    uint16_t dataSizeMin = 1500;
    uint16_t dataSizeReq = 1500;
    uint32_t dataSizeMax = 0;
    uint16_t dataSizeSpare = 0;
    uint16_t msa = 0;
    THRED_MODE thredMode = THRED_NONE;
    int workerCpu = -1;
    int bufferCpuFirst = -1;
    int bufferCpuCount = 0;
    std::atomic<bool> hostInvertPhase{false};  // may change while a worker runs
    ZEFRA::Clock infoRequestTime = 0;
    unsigned kernelPacing = 0;
    bool kernelPacingTrust = false;
    uint16_t maxPacketSize = 0;
    uint16_t maxPacketCount = 0;
    ProfileTable profiles;
    std::string hostName;
    uint64_t hostId = 0;
    MSMODE msMode = MS_DISABLE;
    uint32_t msResult = MS_RESULT_DISABLE;
    ZEFRA::EthernetSocket* streamSocket = nullptr;

    // Has the session socket drop datagrams from anyone but target (setSink's
    // first step).
    void hearOnlyTarget(const ZEFRA::IPAddress& target);

private:
    // setSinkConfigure's choice; false when there is none.
    bool chooseSinkConfig(FormatConfigure host);

    // ---- setSink's steps, in order. Each false ends the handshake.

    // hw and latencyMax from the target, then latency (asking for
    // latencyRequest when it is at least one unit).
    bool inquiryLatency(const ZEFRA::IPAddress& target, ZEFRA::Clock latencyRequest);
    // msa and msResult from the framings the target offers and msMode.
    bool inquiryFraming(const ZEFRA::IPAddress& target);
    // msResult for a target that offers no framing but the full one.
    bool chooseWithoutFraming(const ZEFRA::IPAddress& target);
    // msResult for a target that offers the framing bits offered.
    bool chooseFraming(const ZEFRA::IPAddress& target, uint16_t offered);
    // The byte budget and packet sizes; returns the MTU the stream may use.
    unsigned inquiryDataSize(const ZEFRA::IPAddress& target, unsigned amtu);

    std::unique_ptr<ZEFRA::UDPV6> ownStream;
};

}  // namespace VELANTO
