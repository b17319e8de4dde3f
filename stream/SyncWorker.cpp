// The real-time worker of a Sync session: the start request, the pre-roll,
// one turn per cycle (packets built before their due time and handed to the
// transport, which sleeps to that time and sends them; what the target sent
// meanwhile is read after the send, on the turns ReadSchedule picks), the
// target's resend requests and status reports, the rate controller, the
// profile fall-back on late cycles, and the goodbye.
//
// Everything a run needs (packet ring, receive buffers, send list) is made
// once when the run starts; a turn only reuses it.

#include <net/if.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/Log.h"
#include "base/QueueDiscipline.h"
#include "base/ThreadPriority.h"
#include "stream/BlockFeed.h"
#include "stream/ConnectMsPacket.h"
#include "stream/CyclePlan.h"
#include "stream/PacketRing.h"
#include "stream/ReadSchedule.h"
#include "stream/StreamPacket.h"
#include "stream/Sync.h"
#include "stream/SyncFeedback.h"

namespace VELANTO {

namespace {

using ZEFRA::Clock;
using ZEFRA::clockDiff;

constexpr Clock US = ZEFRA::CLOCK_MICROSECOND;
constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;

constexpr size_t SEND_LIST = 128;
constexpr size_t RECEIVE_BUFFERS = 4;
constexpr Clock START_TIMEOUT = 10 * ZEFRA::CLOCK_SECOND;
[[maybe_unused]] constexpr Clock TARGETLOG_TIMEOUT = 30 * MS;  // log forwarding only
constexpr Clock DISCONNECT_LIMIT = 2 * ZEFRA::CLOCK_SECOND;
constexpr Clock DISCONNECT_EARLY = 100 * MS;
constexpr Clock DISCONNECT_EARLY_GAP = 10 * MS;
constexpr Clock DISCONNECT_LATE_GAP = 100 * MS;
// Resends. A packet that already went again is not sent once more until a
// round trip has passed (the target cannot have seen it yet); the first
// estimate holds until the target has answered an info request.
constexpr Clock ROUND_TRIP_START = 20 * MS;
constexpr Clock ROUND_TRIP_MAX = 200 * MS;
// Resends take at most half the packets over time: each turn adds the
// profile's packets in half-packet credits, each resend costs two. The
// credit held is bounded by a few cycles' packets, so one loss still goes
// out at once, before new audio, while a peer that keeps asking cannot
// starve the stream.
constexpr int RESEND_BURST_PACKETS = 8;
constexpr int RESEND_BURST_CYCLES = 4;
// Datagrams read per turn beyond the receive pool when the pool came back
// full: enough to empty the socket of a flood between two cycles, bounded so
// the turn stays on time.
constexpr size_t DRAIN_LIMIT = 512;
// Bytes of a receive buffer: the transports' receive size.
constexpr int RECEIVE_ROOM = 1500;
// Kernel pacing: how long before its first cycle is due a batch is handed to
// the kernel. A wake-up that much late still launches on time.
constexpr Clock PACING_LEAD = MS;
// Packets a batch of kernel pacing holds at most: the cycles of one wake-up
// after its first go to the kernel in one call, and a batch that could not
// take another turn's list goes early.
constexpr size_t BATCH_LIST = 2 * SEND_LIST;

// The normal and the anti-phase member of each conversion family.
struct Family {
    Sync::Routine normal;
    Sync::Routine anti;
};
constexpr Family FAMILIES[] = {
    {&SyncConvert::memcpySyncOrg, &SyncConvert::memcpySyncAntiPhase},
    {&SyncConvert::memcpySyncByteSwap32, &SyncConvert::memcpySyncByteSwap32AntiPhase},
    {&SyncConvert::memcpySyncBitSwap32, &SyncConvert::memcpySyncBitSwap32AntiPhase},
    {&SyncConvert::memcpySyncBitByteSwap32, &SyncConvert::memcpySyncBitByteSwap32AntiPhase},
};

// The member of r's family for the polarity wanted; an unknown routine stays.
Sync::Routine phaseMember(Sync::Routine r, bool anti)
{
    for (const Family& f : FAMILIES) {
        if (r == f.normal || r == f.anti) return anti ? f.anti : f.normal;
    }
    return r;
}

// Whether a packet came from the target host (address and interface; the
// target answers from whichever of its ports it likes).
bool sameHost(const ZEFRA::IPAddress& a, const ZEFRA::IPAddress& b)
{
    return std::memcmp(a.address, b.address, sizeof(a.address)) == 0 && a.if_index == b.if_index;
}

// What a run reads of its session's negotiation, taken once when it
// starts: none of it changes while a worker runs.
struct WorkerSetup {
    uint32_t mode;
    uint32_t msResult;
    uint16_t maxPacketSize;
    FormatConfigure sinkConfig;
    ZEFRA::IPAddress target;
    ZEFRA::EthernetSocket* streamSocket;
    Clock infoRequestTime;
    const ProfileTable& profiles;
    unsigned kernelPacing;
    bool kernelPacingTrust;
};

WorkerSetup setupOf(Sync& s)
{
    return WorkerSetup{s.getWorkMode(),       s.getMsResult(),       s.getMaxPacketSize(),
                       s.getSinkConfig(),     s.getTargetAddress(),  s.getStreamSocket(),
                       s.getInfoRequestTime(), s.getProfiles(), s.getKernelPacing(), s.getKernelPacingTrust()};
}

}  // namespace

// One run of the worker. Lives on the worker thread's stack for the run.
//
// The run is its set-up (start request, packet ring, pre-roll) and then one
// turn per cycle: the cycle planned (CyclePlan), the resends the target
// asked for listed from the ring (PacketRing), the new packets filled from
// the blocks (BlockFeed), all sent at the cycle's due time, and what the
// target sent meanwhile handled.
class SyncWorkerRun {
public:
    explicit SyncWorkerRun(Sync& s)
        : s_(s),
          setup_(setupOf(s)),
          mode_(setup_.mode),
          startAnswer_(s.getSocket()),
          waitMode_(s.getSocket().getWaitMode()),
          side_(s),
          probe_(side_.latenessProbe()),
          plan_(setup_.profiles, setup_.sinkConfig.getWid() * setup_.sinkConfig.getChannel(), setup_.maxPacketSize,
                (setup_.mode & Sync::NOFASTFEEDBACK) == 0, Sync::feedbackDepth(setup_.mode)),
          feed_(s)
    {
    }
    // The control socket goes back to the wait mode it had: the session's
    // requests after the stream are not meant to spin.
    ~SyncWorkerRun() { s_.getSocket().setWaitMode(waitMode_); }
    SyncWorkerRun(const SyncWorkerRun&) = delete;
    SyncWorkerRun& operator=(const SyncWorkerRun&) = delete;

    bool run();

private:
    // What a turn came to: nothing (the stream goes on), or the run's result.
    using Outcome = std::optional<bool>;

    // ---- set-up
    // The session's end: idle (with why, when it failed), statusUpdate; true.
    bool endSession(Sync::IdleReason why = Sync::IdleReason::None);
    bool hasProfile();
    size_t ringSize() const;
    bool startRequest();
    void setPhases(bool hostInvert, bool playInvert);
    void createRing(size_t size);
    void setInfoInterval();
    bool preRoll();
    void setWaitMode();
    void createReceives();
    // Turns kernel pacing on when it was asked for and the path can do it;
    // says why not otherwise.
    void setupPacing();

    // ---- one turn
    Outcome turn();
    // Lists up to k resends; draining: the stream's end was reported.
    void listResends(size_t k, bool draining);
    // Lists new packets up to k in all. False: the source or a send failed.
    bool listNewPackets(size_t k, bool infoDue, float ratio, Clock now);
    // Builds and lists the next new packet. False: the source failed.
    bool listNew(bool last, bool info, float ratio);
    void listPacket(ConnectionBuffer& packet);
    // Sends the turn's list at its due time or, under kernel pacing, adds it
    // to the batch. wake: the turn begins a batch of kernel pacing; resent:
    // the list holds resends.
    bool sendListed(bool late, bool wake, bool resent);
    // Kernel pacing: hands the batch's packets to the kernel, each with its
    // cycle's due time, after sleeping until wake (0: at once).
    bool sendBatch(Clock wake = 0);

    // ---- what comes back
    Outcome receiveAll(Clock now);
    // Reads what waits in the socket without waiting, a pool at a time,
    // until it is empty (or the bound is reached). False: the socket failed.
    bool readSocket(Clock now, bool& heard, bool& batch, bool& end);
    // Returns false when the batch is to stop, setting endWhy_ when the session
    // is to end.
    bool handle(ConnectionBuffer& m, Clock now);
    // A resend request from first; false when the session is to end.
    bool resendRequest(uint16_t first, uint16_t note, Clock now);
    // Handles one received message from the control socket (anyone may
    // send): the batch rules of the turn. False when the session is to end.
    bool receiveOne(ConnectionBuffer& m, const ZEFRA::IPAddress& from, Clock now, bool& heard, bool& batch);
    void statusReport(const SynchroInfo& info);
    bool disconnectExchange();

    Sync& s_;
    const WorkerSetup setup_;
    const uint32_t mode_;
    ConnectionBuffer startAnswer_;
    const int32_t waitMode_;
    Sync::WorkerSide side_;
    // Punctuality record to fill, when measuring; null otherwise.
    SyncLateness* const probe_;

    // Endpoints and framing.
    ZEFRA::IPAddress controlEndpoint_;
    ZEFRA::IPAddress streamDestination_;
    int framing_ = FRAMING_FULL;
    ZEFRA::EthernetSocket* sendSocket_ = nullptr;
    ZEFRA::MACAddress localMac_;
    RawLink rawLink_;

    // Storage made once per run.
    std::unique_ptr<ConnectionSends> ring_;
    std::unique_ptr<ConnectionReceives> receives_;
    std::array<ZEFRA::EthernetBuffer*, RECEIVE_BUFFERS> receiveList_{};
    std::array<ZEFRA::EthernetBuffer*, SEND_LIST> sendList_{};
    size_t listed_ = 0;
    std::unique_ptr<ConnectionBuffer> statusRequest_;
    std::unique_ptr<ConnectionBuffer> disconnectRequest_;

    // Stream state.
    CyclePlan plan_;
    BlockFeed feed_;
    PacketRing packets_;
    int resendCredit_ = 0;  // half packets
    Clock roundTrip_ = ROUND_TRIP_START;
    Clock infoAt_ = 0;  // due time of the last info request, 0 once answered
    Sync::IdleReason endWhy_ = Sync::IdleReason::None;
    CatchUpHold catchUp_;
    uint16_t infoSeq_ = 0;  // number of the packet that carried the last info request
    // Audio polarity: the host's setting and the target's playback.
    bool hostInverted_ = false;
    bool playInverted_ = false;
    unsigned char silence_ = 0;
    Clock lastRequest_ = 0;
    Clock lastHeard_ = 0;
    Clock infoInterval_ = 0;
    Clock answerTimeout_ = 0;
    ReadSchedule reads_;
    // Kernel pacing: cycles per wake-up (0: the worker wakes every cycle),
    // the turns left before the next wake-up, and the packets listed since
    // it with their launch times.
    unsigned pacing_ = 0;
    unsigned batchLeft_ = 0;
    std::array<ZEFRA::EthernetBuffer*, BATCH_LIST> batch_{};
    std::array<Clock, BATCH_LIST> batchLaunch_{};
    size_t batched_ = 0;
    size_t batchRoom_ = 0;
};

// ------------------------------------------------------------------ helpers

bool SyncWorkerRun::endSession(Sync::IdleReason why)
{
    if (why != Sync::IdleReason::None) side_.noteIdleReason(why);
    side_.failToIdle();
    return true;
}

void SyncWorkerRun::setPhases(bool hostInvert, bool playInvert)
{
    hostInverted_ = hostInvert;
    playInverted_ = playInvert;
    VZLOG(6, "Host Phase " << (hostInverted_ ? "Invert" : "Normal"));
    VZLOG(6, "Play Phase " << (playInverted_ ? "Invert" : "Normal"));
    side_.setConversion(phaseMember(side_.conversion(), hostInverted_ != playInverted_));
    silence_ = silenceByte(setup_.sinkConfig.getMuteByte(), hostInverted_, playInverted_);
    feed_.setSilence(silence_);
}

// -------------------------------------------------------------- the start

bool SyncWorkerRun::startRequest()
{
    const uint32_t ms = setup_.msResult;
    ConnectionBuffer request(s_.getSocket());
    if (ms == Sync::MS_RESULT_DISABLE) {
        request.set(CONNECT_REQ, STATUS_NONE, setup_.sinkConfig.getWord());
    } else {
        const Framing framing = ms == Sync::MS_RESULT_DDS     ? Framing::Ether
                                : ms == Sync::MS_RESULT_MODE2 ? Framing::Prefix
                                                              : Framing::Trailer;
        if (ms == Sync::MS_RESULT_DDS) {
            for (const Connection::IfEntry& e : s_.getIfList(false, false)) {
                if (e.if_index == setup_.target.if_index) {
                    localMac_ = e.mac;
                    break;
                }
            }
        }
        setConnectMsRequest(request, framing, setup_.sinkConfig.getWord(), localMac_);
    }
    const MessageID answerId = ms == Sync::MS_RESULT_DISABLE ? CONNECT_ANS : CONNECTMS_ANS;
    Connection::AckOutcome outcome = Connection::AckOutcome::Failed;
    // Listened for in slices: a close, a new connect or a stopping process
    // ends the wait at once instead of after the request's three windows.
    const auto unwanted = [this] { return s_.getState() != Sync::STATE_CONNECTING || Sync::startsAreStopped(); };
    if (!side_.exchange(request, setup_.target, answerId, startAnswer_, START_TIMEOUT, outcome, unwanted)) {
        if (outcome == Connection::AckOutcome::GivenUp) {
            VZLOG(6, "wth CR given up: the session was closed or the process stops");
            side_.failToIdle();
            return false;
        }
        VZLOG(3, "wth CR send err");
        side_.failToIdle(Sync::IdleReason::Failed);
        return false;
    }
    if (startAnswer_.empty()) {
        VZLOG(6, "wth CR ack none");
        // A target that does not know the request refuses it as surely as
        // one that says no.
        side_.failToIdle(outcome == Connection::AckOutcome::Silent ? Sync::IdleReason::NoAnswer
                                                                : Sync::IdleReason::TargetRefused);
        return false;
    }
    if (ms == Sync::MS_RESULT_DDS) readConnectMsAnswer(startAnswer_, rawLink_);
    return true;
}

bool SyncWorkerRun::hasProfile()
{
    // A session without a usable profile has no cycle to run.
    if (setup_.profiles.getCount() == 0 || !setup_.profiles.getProfile(0).isUsable(setup_.maxPacketSize)) {
        VZLOG(3, "wth profile none");
        side_.failToIdle(Sync::IdleReason::Failed);
        return false;
    }
    return true;
}

size_t SyncWorkerRun::ringSize() const
{
    // The packets of 1 s (100 ms) of profile 0, plus what the transport may
    // hold.
    const Profile& p0 = setup_.profiles.getProfile(0);
    ZEFRA::EthernetSocket& sending =
        setup_.msResult == Sync::MS_RESULT_DDS && setup_.streamSocket != nullptr ? *setup_.streamSocket
                                                                                 : s_.getSocket();
    const uint64_t span = (mode_ & Sync::SHORTRING) ? 100000 : 1000000;
    const uint64_t cycleUs = std::max<uint64_t>(1, p0.cycle / US);
    return PacketRing::sizeFor(uint64_t{p0.packets} * (span / cycleUs) +
                               static_cast<uint64_t>(std::max(0, sending.get_sendbuffer_listcount())));
}

void SyncWorkerRun::createRing(size_t size)
{
    const uint32_t ms = setup_.msResult;
    const uint16_t o0 = startAnswer_.getOption0();
    const uint16_t o1 = startAnswer_.getOption1();
    controlEndpoint_ = setup_.target;
    controlEndpoint_.setPort(o0);
    streamDestination_ = controlEndpoint_;
    framing_ = FRAMING_FULL;
    if (ms != Sync::MS_RESULT_DISABLE && o1 != 0) {
        if (ms == Sync::MS_RESULT_DDS) {
            framing_ = FRAMING_ETHER;
        } else {
            streamDestination_.setPort(o1);
            framing_ = ms == Sync::MS_RESULT_MODE2 ? FRAMING_PREFIX : FRAMING_TRAILER;
        }
    }
    sendSocket_ = &s_.getSocket();
    if (ms == Sync::MS_RESULT_DDS && setup_.streamSocket != nullptr) sendSocket_ = setup_.streamSocket;

    ring_ = std::make_unique<ConnectionSends>(sendSocket_, streamDestination_, localMac_, rawLink_.targetMac,
                                              rawLink_.etherType, rawLink_.subType, framing_);
    ring_->resize(size);
    // Every packet gets its largest storage now, so no turn allocates.
    for (size_t i = 0; i < size; ++i) {
        (*ring_)[i].resize(setup_.maxPacketSize);
        (*ring_)[i].resize(0);
    }
    packets_.reset(size);
    statusRequest_ = std::make_unique<ConnectionBuffer>(s_.getSocket());
    statusRequest_->set(SYNCHRO_STATUS_REQ, STATUS_NONE);
    statusRequest_->setTo(controlEndpoint_);
    statusRequest_->update();
    disconnectRequest_ = std::make_unique<ConnectionBuffer>(s_.getSocket());
    disconnectRequest_->set(DISCONNECT_REQ, STATUS_NONE);
    disconnectRequest_->setTo(controlEndpoint_);
    disconnectRequest_->update();
}

void SyncWorkerRun::setInfoInterval()
{
    infoInterval_ = std::max(setup_.infoRequestTime, 16 * setup_.profiles.getProfile(0).cycle + 1);
    if (infoInterval_ != setup_.infoRequestTime) {
        VZLOG(6, "infoRequestTime change " << static_cast<unsigned long long>(setup_.infoRequestTime / MS) << "ms to "
                                           << static_cast<unsigned long long>(infoInterval_ / MS) << "ms");
    }
    answerTimeout_ = std::max<Clock>(8 * infoInterval_ + 1, ZEFRA::CLOCK_SECOND);
    reads_.start(setup_.profiles.getProfile(0).cycle);
}

bool SyncWorkerRun::preRoll()
{
    const int cycles = std::max(1, sendSocket_->get_sendbuffer_listcount());
    const unsigned k = std::min<unsigned>(plan_.profile().packets, SEND_LIST);
    ZEFRA::Array<ZEFRA::EthernetBuffer*> none;
    plan_.startAt(ZEFRA::ZefraClockNow());
    for (int c = 0; c < cycles; ++c) {
        listed_ = 0;
        for (unsigned i = 0; i < k; ++i) {
            const uint16_t number = packets_.next();
            ConnectionBuffer& packet = (*ring_)[packets_.slotOf(number)];
            const uint16_t bytes = plan_.nextSize(1.0f);
            setSynchroData(packet, number, i + 1 == k, false);
            packet.resize(bytes);
            std::memset(packet.get_data(), silence_, bytes);
            listPacket(packet);
            packets_.addNew();
        }
        ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(sendList_.data(), listed_);
        listed_ = 0;
        if (!sendSocket_->send_receive(sends, plan_.due(), none, nullptr, nullptr)) {
            VZLOG(3, "udp stream socket error");
            side_.noteIdleReason(Sync::IdleReason::Failed);
            return false;
        }
        plan_.advance();
    }
    return true;
}

void SyncWorkerRun::setWaitMode()
{
    int32_t wait = 0;
    if (mode_ & (Sync::NOSLEEP4CORE | Sync::NOSLEEPFORCE))
        wait = (mode_ & Sync::YIELDSPIN) ? 5 : (mode_ & Sync::YIELDFIRST) ? 6 : 4;
    else if (mode_ & Sync::NOSHORTSLEEP)
        wait = (mode_ & Sync::YIELDSPIN) ? 2 : (mode_ & Sync::YIELDFIRST) ? 3 : 1;
    s_.getSocket().setWaitMode(wait);
}

void SyncWorkerRun::setupPacing()
{
    const unsigned cycles = setup_.kernelPacing;
    if (cycles == 0) return;
    char name[IF_NAMESIZE] = "?";
    if (if_indextoname(setup_.target.if_index, name) == nullptr) std::strcpy(name, "?");
    ZEFRA::QueueDisciplines q;
    std::string error;
    const bool known = ZEFRA::readQueueDisciplines(static_cast<int>(setup_.target.if_index), q, &error);
    const ZEFRA::LaunchClock clock = known ? ZEFRA::launchClockOf(q) : ZEFRA::LaunchClock::None;
    const std::string kind = !known ? "not readable: " + error : q.root.empty() ? std::string("none") : q.root;
    // etf drops every packet that has no launch time, or a past one: the
    // session's own requests go out on this socket without one, and a late
    // turn would lose its audio. fq sends those at once.
    if (clock == ZEFRA::LaunchClock::Tai) {
        VZLOG(4, "kernel pacing off on " << name << ": its queueing discipline (etf) drops the session's requests, "
                                         "which carry no launch time; use fq (tc qdisc replace dev "
                                         << name << " root fq)");
        return;
    }
    if (clock == ZEFRA::LaunchClock::None && !setup_.kernelPacingTrust) {
        VZLOG(4, "kernel pacing off on " << name << ": its queueing discipline (" << kind << ") "
                                         << (known ? "sends packets as they come" : "is not known to keep launch times")
                                         << "; give it fq (tc qdisc replace dev " << name
                                         << " root fq), or set KernelPacingTrust when a lower device's does");
        return;
    }
    if (!sendSocket_->launchTimes(CLOCK_MONOTONIC)) {
        VZLOG(4, "kernel pacing off on " << name << ": the stream socket takes no launch times");
        return;
    }
    pacing_ = cycles;
    batchLeft_ = 0;
    batched_ = 0;
    // A packet waiting in the batch keeps its ring slot: the batch and the
    // turn being listed never hold more than half the ring, so no turn
    // reuses a slot still waiting.
    batchRoom_ = std::min(BATCH_LIST, ring_->size() / 2);
    VZLOG(6, "kernel pacing on " << name << " (" << kind << (clock == ZEFRA::LaunchClock::None ? ", trusted" : "")
                                 << "): one wake-up per " << cycles << " cycles");
}

void SyncWorkerRun::createReceives()
{
    receives_ = std::make_unique<ConnectionReceives>(&s_.getSocket());
    receives_->resize(RECEIVE_BUFFERS);
    for (size_t i = 0; i < RECEIVE_BUFFERS; ++i) {
        ZEFRA::EthernetBuffer& packet = (*receives_)[i].packet();
        // Room for a whole datagram now: a drain fills the whole pool at
        // once, and no turn is to allocate.
        packet.alloc(RECEIVE_ROOM, 0);
        packet.len = 0;
        receiveList_[i] = &packet;
    }
}

// -------------------------------------------------------------- packets

void SyncWorkerRun::listPacket(ConnectionBuffer& packet)
{
    packet.update();
    sendList_[listed_++] = &packet.packet();
}

void SyncWorkerRun::listResends(size_t k, bool draining)
{
    const int packets = static_cast<int>(plan_.profile().packets);
    const int creditCap = 2 * std::max<int>(RESEND_BURST_PACKETS, RESEND_BURST_CYCLES * packets);
    resendCredit_ = std::min(creditCap, resendCredit_ + packets);
    // Before the goodbye no new audio is due: what was asked for may take
    // the whole cycle.
    const size_t resendRoom = draining ? k : std::min<size_t>(k, static_cast<size_t>(resendCredit_ / 2));

    // What is asked for reaches back at most to what the turn's new packets
    // leave in the ring.
    const uint16_t gone = packets_.dropOutOfReach(k);
    if (gone != 0) VZLOG(6, "   resend out of reach " << static_cast<uint32_t>(gone));
    listed_ = 0;
    while (packets_.pending() > 0 && listed_ < resendRoom) {
        ConnectionBuffer& packet = (*ring_)[packets_.takeResend(plan_.due())];
        packet.statusUpdate(STATUS_CYCLE_END | STATUS_INFO_REQUEST, listed_ + 1 == k ? STATUS_CYCLE_END : STATUS_NONE);
        sendList_[listed_++] = &packet.packet();
    }
    if (!draining) resendCredit_ -= 2 * static_cast<int>(listed_);
}

bool SyncWorkerRun::listNew(bool last, bool info, float ratio)
{
    const uint16_t number = packets_.next();
    ConnectionBuffer& packet = (*ring_)[packets_.slotOf(number)];
    const uint16_t bytes = plan_.nextSize(ratio);
    setSynchroData(packet, number, last, info);
    packet.resize(bytes);
    if (feed_.fill(packet.get_data(), bytes) != BlockFeed::Fill::Ok) return false;
    packets_.addNew();
    if (info) {
        infoAt_ = plan_.due();
        infoSeq_ = number;
    }
    listPacket(packet);
    return true;
}

bool SyncWorkerRun::listNewPackets(size_t k, bool infoDue, float ratio, Clock now)
{
    while (listed_ < k) {
        const bool last = listed_ + 1 == k;
        const bool info = last && infoDue;
        if (!listNew(last, info, ratio)) return false;
        if (info) {
            if ((mode_ & Sync::NOSTATUSREQ) == 0 && now - lastHeard_ >= 4 * infoInterval_ + 1) {
                if (!s_.send(*statusRequest_)) return false;
            }
            lastRequest_ = now;
            feed_.noteInfoRequest();
            VZLOG(7, "Request Info " << static_cast<unsigned long long>((now - lastHeard_) / US));
        }
        feed_.noteListed();
    }
    return true;
}

bool SyncWorkerRun::sendBatch(Clock wake)
{
    if (batched_ == 0 && wake == 0) return true;
    ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(batch_.data(), batched_);
    const bool ok = sendSocket_->sendLaunched(sends, batchLaunch_.data(), wake);
    batched_ = 0;
    if (!ok) {
        VZLOG(3, "wth udp send error");
        side_.noteIdleReason(Sync::IdleReason::Failed);
    }
    return ok;
}

bool SyncWorkerRun::sendListed(bool late, bool wake, bool resent)
{
    ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(sendList_.data(), listed_);
    if (pacing_ != 0) {
        // Each cycle goes with its own due time, and the kernel holds it
        // until then. The batch's first cycle wakes the worker a lead before
        // it is due and goes at once, so that what the target sent
        // meanwhile is read behind it, as every turn does without kernel
        // pacing; the cycles after it go in one call. The batch goes early
        // when it holds resends (a slot asked for again is not to wait while
        // later turns take slots) and near the stream's end.
        for (size_t i = 0; i < listed_; ++i) {
            if (batched_ == batch_.size() && !sendBatch()) return false;
            batch_[batched_] = sendList_[i];
            batchLaunch_[batched_++] = plan_.due();
        }
        listed_ = 0;
        if (wake) {
            const Clock wakeAt = (plan_.due() - PACING_LEAD) | 1;
            if (!sendBatch(wakeAt)) return false;
            batchLeft_ = pacing_;
            if (probe_ != nullptr) probe_->record(clockDiff(ZEFRA::ZefraClockNow(), wakeAt), late);
        }
        --batchLeft_;
        const bool now = batchLeft_ == 0 || resent || feed_.drain() != BlockFeed::Drain::Streaming;
        return !now || sendBatch();
    }
    // Nothing to receive while waiting: the wait is then one sleep to the
    // due time, not a watch on the socket that a report would end early;
    // what came meanwhile is read after the send (receiveAll).
    ZEFRA::Array<ZEFRA::EthernetBuffer*> none;
    const bool ok = sendSocket_->send_receive(sends, plan_.due(), none, nullptr, nullptr);
    listed_ = 0;
    if (!ok) {
        VZLOG(3, "wth udp send error");
        side_.noteIdleReason(Sync::IdleReason::Failed);
        return false;
    }
    if (probe_ != nullptr) probe_->record(clockDiff(ZEFRA::ZefraClockNow(), plan_.due()), late);
    return true;
}

// ------------------------------------------------------------ what comes back

void SyncWorkerRun::statusReport(const SynchroInfo& info)
{
    const int16_t e = SyncFeedback::error(info);
    // The packets sent to catch up are not drift: until the target has
    // answered a request sent after them, the correction stays as it was.
    const bool counted = catchUp_.admit(infoSeq_);

    if (infoAt_ != 0) {
        const int64_t sample = clockDiff(ZEFRA::ZefraClockNow(), infoAt_);
        if (sample > 0) {
            const Clock t = (3 * roundTrip_ + static_cast<Clock>(sample)) / 4;
            roundTrip_ = std::min(t, ROUND_TRIP_MAX);
        }
        infoAt_ = 0;
    }
    plan_.report(e, counted);

    const bool host = s_.getHostInvertPhase();
    if (info.invertedPhase != playInverted_ || host != hostInverted_) setPhases(host, info.invertedPhase);

    const SyncFeedback& feedback = plan_.feedback();
    if (!counted) {
        VZLOG(6, "info held after catch-up e=" << static_cast<int32_t>(e) << " control="
                                               << static_cast<int32_t>(feedback.control()));
        return;
    }
    VZLOG(6, "info rcv e=" << static_cast<int32_t>(e) << " avg=" << static_cast<int32_t>(feedback.average())
                           << " control=" << static_cast<int32_t>(feedback.control()) << " frames=" << plan_.frames()
                           << " cycle=" << static_cast<unsigned long long>(plan_.cycle() / US)
                           << "us late=" << plan_.late() << " profile=" << plan_.profileIndex());
}

bool SyncWorkerRun::handle(ConnectionBuffer& m, Clock now)
{
    lastHeard_ = now;
    switch (m.getMessage()) {
    case SYNCHRO_INFO: {
        feed_.noteReport();
        SynchroInfo info;
        if (!readSynchroInfo(m, info)) break;
        if (info.kind == SynchroInfo::Kind::Resend) {
            if (!resendRequest(info.firstResend, info.resendNote, now)) return false;
        } else {
            statusReport(info);
        }
        break;
    }
    case DISCONNECT_ANS: VZLOG(6, "DISCONNECT_ANS "); return true;
    case TARGETLOG_ANS:
        if (m.getOption0() == 2) VZLOG(6, "Target: " << ZEFRA::OutsideText{std::string_view(
                                                      reinterpret_cast<const char*>(m.get_data()), m.size_data())});
        break;
    case SYNCHRO_STATUS_ANS: VZLOG(7, "SYNCHRO_STATUS_ANS "); break;
    default: break;
    }
    return true;
}

bool SyncWorkerRun::resendRequest(uint16_t first, uint16_t note, Clock now)
{
    // A packet that already went again is not sent once more until the
    // target can have seen it.
    const Clock minGap = std::max(roundTrip_, 2 * plan_.cycle());
    switch (packets_.request(first, now, minGap)) {
    case PacketRing::Ask::Refused:
        // Only packets that were built and are still in the ring can go
        // again; anything else is a request we cannot serve.
        VZLOG(6, "   count error " << static_cast<uint32_t>(static_cast<uint16_t>(packets_.next() - first))
                                   << " seq=" << static_cast<uint32_t>(packets_.next())
                                   << " from=" << static_cast<uint32_t>(first));
        return false;
    case PacketRing::Ask::Covered: VZLOG(7, "   resend pending " << static_cast<uint32_t>(first)); return true;
    case PacketRing::Ask::InFlight: VZLOG(7, "   resend in flight " << static_cast<uint32_t>(first)); return true;
    case PacketRing::Ask::GivenUp:
        VZLOG(3, "the target keeps asking for packet " << static_cast<uint32_t>(first) << ", sent again "
                                                       << static_cast<uint32_t>(packets_.timesResent(first))
                                                       << " times: it does not hear the stream; the session ends");
        endWhy_ = Sync::IdleReason::Failed;
        return false;
    case PacketRing::Ask::Grown:
    case PacketRing::Ask::Queued: break;
    }
    VZLOG(6, "   count resend " << static_cast<uint32_t>(packets_.pending())
                                << " seq=" << static_cast<uint32_t>(packets_.next())
                                << " from=" << static_cast<uint32_t>(packets_.runStart())
                                << " note=" << static_cast<uint32_t>(note));
    return true;
}

bool SyncWorkerRun::receiveOne(ConnectionBuffer& m, const ZEFRA::IPAddress& from, Clock now, bool& heard,
                               bool& batch)
{
    if (!batch || m.empty() || !m.valid() || !sameHost(from, setup_.target)) return true;
    heard = true;
    if (m.getMessage() == DISCONNECT_ANS) {
        handle(m, now);
        batch = false;
        return true;
    }
    return handle(m, now);
}

// -------------------------------------------------------------- goodbye

bool SyncWorkerRun::disconnectExchange()
{
    const ConnectionBuffer& request = *disconnectRequest_;
    ConnectionBuffer& in = (*receives_)[0];

    const Clock start = ZEFRA::ZefraClockNow();
    Clock lastSent = start;
    bool sent = false;
    for (;;) {
        const Clock now = ZEFRA::ZefraClockNow();
        const Clock gap = now - start < DISCONNECT_EARLY ? DISCONNECT_EARLY_GAP : DISCONNECT_LATE_GAP;
        if (now - start >= DISCONNECT_LIMIT) break;
        // A close while saying goodbye does not wait for the target.
        if (s_.getState() == Sync::STATE_IDLE) break;
        if (!sent || now - lastSent >= gap) {
            if (!s_.send(request)) break;
            sent = true;
            lastSent = now;
            VZLOG(6, "DISCONNECT_REQ sent");
        }
        // Listen until the next request is due, never longer than 100 ms.
        const Clock since = ZEFRA::ZefraClockNow() - lastSent;
        const Clock wait = since >= gap ? US : std::min(gap - since, DISCONNECT_LATE_GAP);
        ZEFRA::IPAddress from;
        if (!s_.receive(in, from, wait)) break;
        if (in.empty() || !in.valid() || !sameHost(from, setup_.target)) continue;
        const MessageID id = in.getMessage();
        if (id == DISCONNECT_ANS) {
            in.clear();
            VZLOG(6, "DISCONNECT_REQ done");
            return endSession();
        }
        if (id != SYNCHRO_INFO && id != TARGETLOG_ANS) VZLOG(6, "DISCONNECT_REQ err rcv " << static_cast<uint32_t>(id));
        in.clear();
    }
    VZLOG(6, "DISCONNECT_REQ ERROR ");
    return endSession();
}

// -------------------------------------------------------------- the run

bool SyncWorkerRun::run()
{
    if (!hasProfile()) return false;
    const size_t size = ringSize();
    if (!startRequest()) return false;
    setPhases(s_.getHostInvertPhase(), (startAnswer_.getStatus() & STATUS_PHASE_MASK) == STATUS_PHASE_INVERTED);

    // A close or a new connect while the target was asked keeps the session
    // idle: the stream is not started behind its back. Neither does a
    // process that is stopping.
    if (!side_.enterStreaming()) return endSession();
    s_.statusUpdate();
    static constexpr const char* MS_NAMES[] = {"disable", "mode1", "mode2", "?", "DDS(mode3)"};
    VZLOG(6, "MS " << MS_NAMES[setup_.msResult <= 4 ? setup_.msResult : 3]);

    createRing(size);
    plan_.start();
    catchUp_.reset();
    setInfoInterval();
    if (!preRoll()) return false;
    setWaitMode();
    createReceives();
    setupPacing();

    side_.announceStreaming();
    VZLOG(6, "redy to play loop start");
    lastRequest_ = lastHeard_ = ZEFRA::ZefraClockNow();
    for (;;) {
        const Outcome outcome = turn();
        if (outcome.has_value()) return *outcome;
    }
}

SyncWorkerRun::Outcome SyncWorkerRun::turn()
{
    const uint32_t st = s_.getState();
    // What a batch of kernel pacing holds is audio already taken: it goes
    // before the session ends.
    if (st != Sync::STATE_STREAMING && st != Sync::STATE_DISCONNECTING) {
        sendBatch();
        return endSession();
    }
    // Packets the target asked for again while the worker waited for its
    // last report still go before the goodbye: they may carry the end of
    // the audio, and the ring still holds them.
    const bool draining = feed_.drain() == BlockFeed::Drain::EndReported;
    if (draining && packets_.pending() == 0) return sendBatch() ? disconnectExchange() : false;

    const Clock now = ZEFRA::ZefraClockNow();
    const CyclePlan::Turn plan = plan_.beginTurn(now, packets_.pending(), framing_ != FRAMING_FULL);
    size_t k = std::min(plan.packets, SEND_LIST);
    // Before the goodbye only what was asked for goes again: nothing new
    // that could open another hole.
    if (draining) k = std::min<size_t>(k, packets_.pending());
    const bool infoDue = feed_.drain() == BlockFeed::Drain::Streaming ? now - lastRequest_ >= infoInterval_
                                                                      : feed_.endWantsReport();
    // A batch that could not take this turn's list goes first.
    if (pacing_ != 0 && batched_ + k > batchRoom_ && !sendBatch()) return false;
    listResends(k, draining);
    const bool resent = listed_ != 0;
    if (!listNewPackets(k, infoDue, plan.ratio, now)) return false;

    // A late turn sends the cycles it missed on top of its own.
    if (plan.late) catchUp_.noteCatchUp(packets_.next());
    s_.getNewStreamCmp();
    const bool wake = pacing_ != 0 && batchLeft_ == 0;
    if (!sendListed(plan.late, wake, resent)) return false;
    // Under kernel pacing the worker reads once per wake-up, after the
    // batch's first cycle went out.
    if (pacing_ != 0 && !wake) return std::nullopt;
    return receiveAll(now);
}

SyncWorkerRun::Outcome SyncWorkerRun::receiveAll(Clock now)
{
    bool heard = false;
    bool end = false;
    bool batch = true;
    // An awaited report times the round trip, and around the stream's end
    // the reports decide what happens next: those are read when they come.
    const bool waiting = infoAt_ != 0 || feed_.drain() != BlockFeed::Drain::Streaming;
    const bool read = pacing_ != 0 || reads_.turn(waiting);
    if (read && !readSocket(now, heard, batch, end)) {
        VZLOG(3, "wth udp send error");
        side_.noteIdleReason(Sync::IdleReason::Failed);
        return false;
    }
    if (end) return endSession(endWhy_);
    if (!heard && now - lastHeard_ >= answerTimeout_) {
        VZLOG(6, "   timeout " << static_cast<unsigned long long>((now - lastHeard_) / MS));
        return endSession(Sync::IdleReason::NoAnswer);
    }
    return std::nullopt;
}

bool SyncWorkerRun::readSocket(Clock now, bool& heard, bool& batch, bool& end)
{
    // A full pool may mean more waits in the socket, a flood from others
    // among it: read on (without waiting, a pool's worth at a time) so the
    // target's messages are not lost behind it, until the socket is empty,
    // the bound is reached or half the next cycle has gone. Only a failure
    // of the first read is the socket's: later ones end the pass.
    size_t read = 0;
    bool first = true;
    while (read < RECEIVE_BUFFERS + DRAIN_LIMIT && !end) {
        const size_t want = std::min(RECEIVE_BUFFERS, RECEIVE_BUFFERS + DRAIN_LIMIT - read);
        ZEFRA::Array<ZEFRA::EthernetBuffer*> pool(receiveList_.data(), want);
        const bool ok = s_.getSocket().receiveAvailable(pool);
        size_t filled = 0;
        for (size_t i = 0; i < want; ++i) {
            ConnectionBuffer& m = (*receives_)[i];
            if (!m.empty()) {
                ++filled;
                if (!end && !receiveOne(m, m.packet().sender, now, heard, batch)) end = true;
            }
            m.clear();
        }
        read += filled;
        reads_.found(filled, filled == want);
        if (!ok) return !first || filled != 0;
        first = false;
        if (filled < want) break;
        if (clockDiff(ZEFRA::ZefraClockNow(), plan_.due() + plan_.cycle() / 2) >= 0) break;
    }
    return true;
}

// ------------------------------------------------------------ Sync's side

bool Sync::startSyncWorker()
{
    try {
        worker = std::thread(&Sync::thread_sync_func, this);
    } catch (...) {
        return false;
    }
    return true;
}

bool Sync::syncWorker()
{
    SyncWorkerRun run(*this);
    return run.run();
}

void Sync::thread_sync_func()
{
    const uint32_t mode = thredMode;
    VZLOG(6, "wth start " << ((mode & CRITICAL) ? "CRITICAL " : "") << ((mode & NOSHORTSLEEP) ? "NOSHORTSLEEP " : "")
                          << ((mode & NOSLEEP4CORE) ? "NOSLEEP4CORE " : "")
                          << ((mode & NOSLEEPFORCE) ? "NOSLEEPFORCE " : "") << ((mode & OCCUPIED) ? "OCCUPIED " : "")
                          << " FEEDBACK:" << feedbackDepth(mode)
                          << ((mode & NOFASTFEEDBACK) ? " NOFASTFEEDBACK " : " ") << " Info="
                          << static_cast<unsigned long long>(infoRequestTime / ZEFRA::CLOCK_MILLISECOND));

    pthread_setname_np(pthread_self(), "vz-worker");
    const uint64_t tid = ZEFRA::ThreadPriority::getSelfThreadID();
    const bool critical = (mode & CRITICAL) != 0;
    const ZEFRA::ThreadPriority::Priority wanted = critical ? ZEFRA::ThreadPriority::CRITICAL
                                                            : ZEFRA::ThreadPriority::HIGH;
    if (!ZEFRA::ThreadPriority::setPriority(tid, wanted)) {
        VZLOG(3, "Worker Thread Priority set Error");
        // An unprivileged service meets this on every stream: the line says
        // what its administrator has to grant.
        VZLOG(3, "the stream worker cannot get real-time priority: give the service CAP_SYS_NICE "
                 "(AmbientCapabilities=CAP_SYS_NICE) or a LimitRTPRIO of at least "
                     << ZEFRA::ThreadPriority::realTimeLevel(wanted));
        failToIdle(IdleReason::PriorityRefused);
        return;
    }
    VZLOG(6, "Worker Thread Priority change " << (critical ? "CRITICAL" : "HIGH"));

    if (mode & OCCUPIED) {
        auto pin = [tid](int cpu) {
            return ZEFRA::ThreadPriority::setCpuThread(
                tid, {ZEFRA::ThreadPriority::Cpus{static_cast<uint16_t>(cpu), 1}});
        };
        const int cpu = workerCpu;
        if (cpu >= 0) {
            if (!pin(cpu)) {
                VZLOG(3, "Worker Thread CPU set error " << cpu);
                failToIdle(IdleReason::CpuRefused);
                return;
            }
            VZLOG(6, "Worker Thread CPU change " << cpu);
        } else if (pin(2)) {
            VZLOG(6, "Worker Thread CPU change " << 2);
        } else if (pin(1)) {
            VZLOG(6, "Worker Thread CPU change " << 1);
        } else {
            VZLOG(3, "Worker Thread CPU set error 2 1");
            failToIdle(IdleReason::CpuRefused);
            return;
        }
    }

#ifndef VIZIRORA_NOLOG
    // Ask the target to forward its own log lines while we log ourselves.
    auto targetLog = [this](uint16_t on) {
        if (SysLogVelanto::velanto_log.load(std::memory_order_relaxed) <= 5) return;
        ConnectionBuffer request(getSocket());
        ConnectionBuffer answer(getSocket());
        request.set(TARGETLOG_REQ, STATUS_NONE, on, 0, 0, 0);
        exchange(request, logAddress, TARGETLOG_ANS, answer, TARGETLOG_TIMEOUT);
    };
    if ((mode & OCCUPIED) == 0) targetLog(1);
#endif

    syncWorker();

#ifndef VIZIRORA_NOLOG
    targetLog(0);
#endif
    VZLOG(6, "wth end");
    failToIdle();
}

}  // namespace VELANTO

