// The real-time worker of a Sync session: the start request, the pre-roll,
// one turn per cycle (packets built before their due time and handed to the
// transport, which sends them at that time and receives meanwhile), the
// target's resend requests and status reports, the rate controller, the
// profile fall-back on late cycles, and the goodbye.
//
// Everything a run needs (packet ring, receive buffers, send list) is made
// once when the run starts; a turn only reuses it.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/Log.h"
#include "base/LogLimiter.h"
#include "base/ThreadPriority.h"
#include "stream/PacketSizer.h"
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
constexpr int LATE_STEP = 10;
constexpr int LATE_CEILING = 999;
constexpr int LATE_SWITCH = 200;
constexpr int LATE_AFTER_SWITCH = 10;
// Resends. A packet that already went again is not sent once more until a
// round trip has passed (the target cannot have seen it yet); the first
// estimate holds until the target has answered an info request.
constexpr Clock ROUND_TRIP_START = 20 * MS;
constexpr Clock ROUND_TRIP_MAX = 200 * MS;
// A target that asks for the same packet this often after it went again
// does not hear us: no loss rate a stream survives comes near it.
constexpr uint8_t RESEND_LIMIT = 16;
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

// Receives on behalf of the sending transport and notes the sender of every
// receive buffer it fills, so that each message can be checked against the
// target. The transport hands it the whole list and expects the first empty
// buffer to be filled, which is what the wrapped socket does as well.
class SenderNotes : public ZEFRA::EthernetSocket {
public:
    SenderNotes(ZEFRA::EthernetSocket& inner, ZEFRA::IPAddress* senders, size_t count)
        : inner_(inner), senders_(senders), count_(count)
    {
    }

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& receives, ZEFRA::IPAddress* from,
                      ZEFRA::EthernetSocket*) override
    {
        uint64_t slot = 0;
        while (slot < receives.count && (receives[slot] == nullptr || receives[slot]->len != 0)) ++slot;
        ZEFRA::IPAddress who;
        const bool ok = inner_.send_receive(sends, deadline, receives, &who, nullptr);
        if (ok && slot < receives.count && slot < count_ && receives[slot]->len != 0) {
            senders_[slot] = who;
            if (from != nullptr) *from = who;
        }
        return ok;
    }
    int get_sendbuffer_listcount() override { return inner_.get_sendbuffer_listcount(); }
    bool member(const ZEFRA::IPAddress& group) override { return inner_.member(group); }
    bool raw_connect(unsigned short index) override { return inner_.raw_connect(index); }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool flag) override
    {
        return inner_.alloc(data, size, flag);
    }
    bool getIfList(ZEFRA::InterfaceMap& list, bool keep_loopback) override
    {
        return inner_.getIfList(list, keep_loopback);
    }

private:
    ZEFRA::EthernetSocket& inner_;
    ZEFRA::IPAddress* senders_;
    size_t count_;
};

}  // namespace

// One run of the worker. Lives on the worker thread's stack for the run.
class SyncWorkerRun {
public:
    explicit SyncWorkerRun(Sync& s)
        : s_(s),
          mode_(s.thredMode),
          startAnswer_(s.getSocket()),
          waitMode_(s.getSocket().getWaitMode()),
          probe_(s.latenessProbe.load(std::memory_order_acquire))
    {
    }
    // The control socket goes back to the wait mode it had: the session's
    // requests after the stream are not meant to spin.
    ~SyncWorkerRun() { s_.getSocket().setWaitMode(waitMode_); }
    SyncWorkerRun(const SyncWorkerRun&) = delete;
    SyncWorkerRun& operator=(const SyncWorkerRun&) = delete;

    bool run();

private:
    enum class Fill { Ok, Timeout };

    const Profile& profile() const { return s_.profiles.getProfile(static_cast<unsigned>(p_)); }
    // Cycle and frames from profile p_, the sizer set up for it.
    void loadProfile();
    void applyCorrection();
    // The session's end: idle (with why, when it failed), statusUpdate; true.
    bool endSession(Sync::IdleReason why = Sync::IdleReason::None);
    bool startRequest();
    void setPhases(bool hostInvert, bool playInvert);
    void createRing();
    bool preRoll();
    void setWaitMode();
    // Bytes of the next new packet.
    uint16_t nextSize(float ratio);
    // Fills n payload bytes from the blocks (or silence).
    Fill fill(uint8_t* dst, uint32_t n);
    // Builds and lists the next new packet. False: the source failed.
    bool listNew(bool last, bool info, float ratio);
    void listPacket(ConnectionBuffer& packet);
    // Returns false when the batch is to stop, setting end_ when the session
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
    const uint32_t mode_;
    ConnectionBuffer startAnswer_;
    const int32_t waitMode_;
    // Punctuality record to fill, when measuring; null otherwise.
    SyncLateness* const probe_;

    // Endpoints and framing.
    ZEFRA::IPAddress controlEndpoint_;
    ZEFRA::IPAddress streamDestination_;
    int framing_ = FRAMING_FULL;
    ZEFRA::EthernetSocket* sendSocket_ = nullptr;
    ZEFRA::MACAddress localMac_;
    ZEFRA::MACAddress targetMac_;
    uint16_t etherType_ = 0;
    uint8_t subType_ = 0;

    // Storage made once per run.
    std::unique_ptr<ConnectionSends> ring_;
    size_t ringSize_ = 0;
    std::unique_ptr<ConnectionReceives> receives_;
    std::array<ZEFRA::IPAddress, RECEIVE_BUFFERS> senders_{};
    std::array<ZEFRA::EthernetBuffer*, RECEIVE_BUFFERS> receiveList_{};
    std::array<ZEFRA::EthernetBuffer*, SEND_LIST> sendList_{};
    size_t listed_ = 0;
    std::unique_ptr<ConnectionBuffer> statusRequest_;
    // A source that keeps handing out blocks without storage would do so
    // every cycle.
    ZEFRA::LogLimiter faultLog_;
    std::unique_ptr<ConnectionBuffer> disconnectRequest_;
    // Per ring slot: how often its packet went again since it was built,
    // and the due time of the last of those sends.
    std::vector<uint8_t> resent_;
    std::vector<Clock> resentAt_;

    // Stream state.
    uint16_t seq_ = 0;
    size_t numbered_ = 0;  // packets built so far, up to the ring size
    int p_ = 0;
    Clock cycle_ = 0;
    int32_t frames_ = 0;
    PacketSizer sizer_;
    uint32_t frameSize_ = 0;
    Clock due_ = 0;
    int late_ = 0;
    uint16_t pending_ = 0;
    // The queued resend run is [resendNext_, resendNext_ + pending_): kept
    // by number, because the resend credit lets new packets go out between
    // two parts of a run, and seq_ moves on with them.
    uint16_t resendNext_ = 0;
    int resendCredit_ = 0;  // half packets
    Clock roundTrip_ = ROUND_TRIP_START;
    Clock infoAt_ = 0;  // due time of the last info request, 0 once answered
    Sync::IdleReason endWhy_ = Sync::IdleReason::None;
    SyncFeedback feedback_;
    CatchUpHold catchUp_;
    uint16_t infoSeq_ = 0;  // number of the packet that carried the last info request
    bool hostPhase_ = false;
    bool playPhase_ = false;
    unsigned char silence_ = 0;
    _velanto_stream block_{};
    uint64_t blockOffset_ = 0;
    int phase_ = 0;
    Clock lastRequest_ = 0;
    Clock lastHeard_ = 0;
    Clock infoInterval_ = 0;
    Clock answerTimeout_ = 0;
    std::mt19937 random_;
};

// ------------------------------------------------------------------ helpers

bool SyncWorkerRun::endSession(Sync::IdleReason why)
{
    if (why != Sync::IdleReason::None) s_.noteIdleReason(why);
    s_.failToIdle();
    return true;
}

void SyncWorkerRun::loadProfile()
{
    const Profile& pr = profile();
    cycle_ = pr.cycle;
    frames_ = pr.frames;
    sizer_.configure(frameSize_, pr.fixedSize, s_.maxPacketSize);
}

void SyncWorkerRun::applyCorrection()
{
    const Profile& pr = profile();
    if (pr.fixedSize == 0)
        frames_ = SyncFeedback::correctFrames(pr.frames, feedback_.control());
    else
        cycle_ = SyncFeedback::correctCycle(pr.cycle, feedback_.control());
}

void SyncWorkerRun::setPhases(bool hostInvert, bool playInvert)
{
    hostPhase_ = hostInvert;
    playPhase_ = playInvert;
    VZLOG(6, "Host Phase " << (hostPhase_ ? "Invert" : "Normal"));
    VZLOG(6, "Play Phase " << (playPhase_ ? "Invert" : "Normal"));
    s_.conversion = phaseMember(s_.conversion, hostPhase_ != playPhase_);
    silence_ = silenceByte(s_.sinkConfig.getMuteByte(), hostPhase_, playPhase_);
}

// -------------------------------------------------------------- the start

bool SyncWorkerRun::startRequest()
{
    const uint32_t ms = s_.msResult;
    ConnectionBuffer request(s_.getSocket());
    if (ms == Sync::MS_RESULT_DISABLE) {
        request.set(CONNECT_REQ, STATUS_NONE, s_.sinkConfig.getWord());
    } else {
        const uint16_t status = ms == Sync::MS_RESULT_DDS ? 3 : ms == Sync::MS_RESULT_MODE2 ? 2 : 1;
        request.set(CONNECTMS_REQ, static_cast<StatusID>(status), s_.sinkConfig.getWord());
        if (ms == Sync::MS_RESULT_DDS) {
            for (const Connection::IfEntry& e : s_.getIfList(false, false)) {
                if (e.if_index == s_.targetAddress.if_index) {
                    localMac_ = e.mac;
                    break;
                }
            }
        }
        request.resize(14);
        uint8_t* p = request.get_data();
        std::memset(p, 0, 8);
        localMac_.get(p + 8);
    }
    const MessageID answerId = ms == Sync::MS_RESULT_DISABLE ? CONNECT_ANS : CONNECTMS_ANS;
    Connection::AckOutcome outcome = Connection::AckOutcome::Failed;
    // Listened for in slices: a close, a new connect or a stopping process
    // ends the wait at once instead of after the request's three windows.
    const auto unwanted = [this] { return s_.state.load() != Sync::STATE_CONNECTING || Sync::startsAreStopped(); };
    if (!s_.exchange(request, s_.targetAddress, answerId, startAnswer_, START_TIMEOUT, outcome, unwanted)) {
        if (outcome == Connection::AckOutcome::GivenUp) {
            VZLOG(6, "wth CR given up: the session was closed or the process stops");
            s_.failToIdle();
            return false;
        }
        VZLOG(3, "wth CR send err");
        s_.failToIdle(Sync::IdleReason::Failed);
        return false;
    }
    if (startAnswer_.empty()) {
        VZLOG(6, "wth CR ack none");
        // A target that does not know the request refuses it as surely as
        // one that says no.
        s_.failToIdle(outcome == Connection::AckOutcome::Silent ? Sync::IdleReason::NoAnswer
                                                                : Sync::IdleReason::TargetRefused);
        return false;
    }
    if (ms == Sync::MS_RESULT_DDS) {
        if (startAnswer_.size_data() > 5) targetMac_.set(startAnswer_.get_data());
        etherType_ = startAnswer_.getOption1();
        subType_ = static_cast<uint8_t>(startAnswer_.getOption2());
    }
    return true;
}

void SyncWorkerRun::createRing()
{
    const uint32_t ms = s_.msResult;
    const uint16_t o0 = startAnswer_.getOption0();
    const uint16_t o1 = startAnswer_.getOption1();
    controlEndpoint_ = s_.targetAddress;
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
    if (ms == Sync::MS_RESULT_DDS && s_.streamSocket != nullptr) sendSocket_ = s_.streamSocket;

    ring_ = std::make_unique<ConnectionSends>(sendSocket_, streamDestination_, localMac_, targetMac_, etherType_,
                                              subType_, framing_);
    ring_->resize(ringSize_);
    // Every packet gets its largest storage now, so no turn allocates.
    for (size_t i = 0; i < ringSize_; ++i) {
        (*ring_)[i].resize(s_.maxPacketSize);
        (*ring_)[i].resize(0);
    }
    resent_.assign(ringSize_, 0);
    resentAt_.assign(ringSize_, 0);
    statusRequest_ = std::make_unique<ConnectionBuffer>(s_.getSocket());
    statusRequest_->set(SYNCHRO_STATUS_REQ, STATUS_NONE);
    statusRequest_->setTo(controlEndpoint_);
    statusRequest_->update();
    disconnectRequest_ = std::make_unique<ConnectionBuffer>(s_.getSocket());
    disconnectRequest_->set(DISCONNECT_REQ, STATUS_NONE);
    disconnectRequest_->setTo(controlEndpoint_);
    disconnectRequest_->update();
}

bool SyncWorkerRun::preRoll()
{
    const int cycles = std::max(1, sendSocket_->get_sendbuffer_listcount());
    const unsigned k = std::min<unsigned>(profile().packets, SEND_LIST);
    ZEFRA::Array<ZEFRA::EthernetBuffer*> none;
    due_ = ZEFRA::ZefraClockNow();
    for (int c = 0; c < cycles; ++c) {
        listed_ = 0;
        for (unsigned i = 0; i < k; ++i) {
            ConnectionBuffer& packet = (*ring_)[seq_ & (ringSize_ - 1)];
            const uint16_t bytes = nextSize(1.0f);
            setSynchroData(packet, seq_, i + 1 == k, false);
            packet.resize(bytes);
            std::memset(packet.get_data(), silence_, bytes);
            listPacket(packet);
            ++seq_;
            if (numbered_ < ringSize_) ++numbered_;
        }
        ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(sendList_.data(), listed_);
        listed_ = 0;
        if (!sendSocket_->send_receive(sends, due_, none, nullptr, nullptr)) {
            VZLOG(3, "udp stream socket error");
            s_.noteIdleReason(Sync::IdleReason::Failed);
            return false;
        }
        due_ = (due_ + cycle_) | 1;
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

// -------------------------------------------------------------- packets

uint16_t SyncWorkerRun::nextSize(float ratio)
{
    return ratio == 1.0f ? sizer_.next(frames_) : sizer_.next(frames_, ratio);
}

void SyncWorkerRun::listPacket(ConnectionBuffer& packet)
{
    packet.update();
    sendList_[listed_++] = &packet.packet();
}

SyncWorkerRun::Fill SyncWorkerRun::fill(uint8_t* dst, uint32_t n)
{
    while (n > 0) {
        if (blockOffset_ < block_.size) {
            const uint64_t c = std::min<uint64_t>(block_.size - blockOffset_, n);
            s_.conversion(dst, block_.data + blockOffset_, c);
            blockOffset_ += c;
            dst += c;
            n -= static_cast<uint32_t>(c);
            continue;
        }
        if (phase_ >= 1) break;
        if (!s_.playFlag.load()) {
            if (s_.state.load() == Sync::STATE_DISCONNECTING) {
                VZLOG(6, "buffer disconnect");
                phase_ = 1;
            }
            break;
        }
        _velanto_stream next{};
        if (!s_.getNewStream(next)) {
            if (s_.state.load() != Sync::STATE_DISCONNECTING) {
                VZLOG(4, "buffer timeout");
                return Fill::Timeout;
            }
            VZLOG(6, "buffer Final");
            phase_ = 1;
            break;
        }
        if (next.data == nullptr) {
            VZLOG_LIMITED(faultLog_, 3, "buffer falt");
            continue;
        }
        block_ = next;
        blockOffset_ = 0;
    }
    if (n > 0) std::memset(dst, silence_, n);
    return Fill::Ok;
}

bool SyncWorkerRun::listNew(bool last, bool info, float ratio)
{
    const size_t slot = seq_ & (ringSize_ - 1);
    ConnectionBuffer& packet = (*ring_)[slot];
    const uint16_t bytes = nextSize(ratio);
    setSynchroData(packet, seq_, last, info);
    packet.resize(bytes);
    if (fill(packet.get_data(), bytes) != Fill::Ok) return false;
    resent_[slot] = 0;
    if (info) {
        infoAt_ = due_;
        infoSeq_ = seq_;
    }
    listPacket(packet);
    ++seq_;
    if (numbered_ < ringSize_) ++numbered_;
    return true;
}

// ------------------------------------------------------------ what comes back

void SyncWorkerRun::statusReport(const SynchroInfo& info)
{
    const int16_t e = SyncFeedback::error(info);
    // The packets sent to catch up are not drift: until the target has
    // answered a request sent after them, the correction stays as it was.
    const bool counted = catchUp_.admit(infoSeq_);
    if (counted) feedback_.update(e);

    if (infoAt_ != 0) {
        const int64_t sample = clockDiff(ZEFRA::ZefraClockNow(), infoAt_);
        if (sample > 0) {
            const Clock t = (3 * roundTrip_ + static_cast<Clock>(sample)) / 4;
            roundTrip_ = std::min(t, ROUND_TRIP_MAX);
        }
        infoAt_ = 0;
    }

    const int count = static_cast<int>(s_.profiles.getCount());
    if (late_ >= LATE_SWITCH && p_ + 1 < count) {
        const int old = p_;
        ++p_;
        late_ = LATE_AFTER_SWITCH;
        VZLOG(6, "over time change profile " << old << " to " << p_);
        loadProfile();
    } else if (late_ == 0 && p_ > 0) {
        const int old = p_;
        --p_;
        VZLOG(6, "over time recover profile " << old << " to " << p_);
        loadProfile();
    }
    applyCorrection();

    const bool host = s_.hostInvertPhase;
    if (info.invertedPhase != playPhase_ || host != hostPhase_) setPhases(host, info.invertedPhase);

    if (!counted) {
        VZLOG(6, "info held after catch-up e=" << static_cast<int32_t>(e) << " control="
                                               << static_cast<int32_t>(feedback_.control()));
        return;
    }
    VZLOG(6, "info rcv e=" << static_cast<int32_t>(e) << " avg=" << static_cast<int32_t>(feedback_.average())
                           << " control=" << static_cast<int32_t>(feedback_.control()) << " frames=" << frames_
                           << " cycle=" << static_cast<unsigned long long>(cycle_ / US) << "us late=" << late_
                           << " profile=" << p_);
}

bool SyncWorkerRun::handle(ConnectionBuffer& m, Clock now)
{
    lastHeard_ = now;
    switch (m.getMessage()) {
    case SYNCHRO_INFO: {
        if (phase_ == 3) phase_ = 4;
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
    const uint16_t lost = static_cast<uint16_t>(seq_ - first);
    // Only packets that were built and are still in the ring can go again;
    // anything else is a request we cannot serve.
    if (lost >= ringSize_ || lost > numbered_) {
        VZLOG(6, "   count error " << static_cast<uint32_t>(lost) << " seq=" << static_cast<uint32_t>(seq_)
                                   << " from=" << static_cast<uint32_t>(first));
        return false;
    }
    // A request that starts inside the run still queued: when that run
    // reaches up to seq_, everything asked for goes anyway; when new packets
    // went out since it was queued, the run grows to take them too.
    if (lost == 0) {
        VZLOG(7, "   resend pending " << static_cast<uint32_t>(first));
        return true;
    }
    if (pending_ > 0 && static_cast<uint16_t>(first - resendNext_) <= pending_) {
        if (static_cast<uint16_t>(resendNext_ + pending_) == seq_) {
            VZLOG(7, "   resend pending " << static_cast<uint32_t>(first));
            return true;
        }
        pending_ = static_cast<uint16_t>(seq_ - resendNext_);
        VZLOG(6, "   count resend " << static_cast<uint32_t>(pending_) << " seq=" << static_cast<uint32_t>(seq_)
                                    << " from=" << static_cast<uint32_t>(resendNext_)
                                    << " note=" << static_cast<uint32_t>(note));
        return true;
    }
    const size_t slot = first & (ringSize_ - 1);
    if (resent_[slot] > 0) {
        // The target asks before it can have seen the last resend.
        if (clockDiff(now, resentAt_[slot]) < static_cast<int64_t>(std::max(roundTrip_, 2 * cycle_))) {
            VZLOG(7, "   resend in flight " << static_cast<uint32_t>(first));
            return true;
        }
        if (resent_[slot] >= RESEND_LIMIT) {
            VZLOG(3, "the target keeps asking for packet " << static_cast<uint32_t>(first) << ", sent again "
                                                           << static_cast<uint32_t>(resent_[slot])
                                                           << " times: it does not hear the stream; the session ends");
            endWhy_ = Sync::IdleReason::Failed;
            return false;
        }
    }
    resendNext_ = first;
    pending_ = lost;
    VZLOG(6, "   count resend " << static_cast<uint32_t>(lost) << " seq=" << static_cast<uint32_t>(seq_)
                                << " from=" << static_cast<uint32_t>(first) << " note=" << static_cast<uint32_t>(note));
    return true;
}

bool SyncWorkerRun::receiveOne(ConnectionBuffer& m, const ZEFRA::IPAddress& from, Clock now, bool& heard,
                               bool& batch)
{
    if (!batch || m.empty() || !m.valid() || !sameHost(from, s_.targetAddress)) return true;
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
        if (s_.state.load() == Sync::STATE_IDLE) break;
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
        if (in.empty() || !in.valid() || !sameHost(from, s_.targetAddress)) continue;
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
    const uint32_t count = s_.profiles.getCount();
    // A session without a usable profile has no cycle to run.
    if (count == 0 || !s_.profiles.getProfile(0).isUsable(s_.maxPacketSize)) {
        VZLOG(3, "wth profile none");
        s_.failToIdle(Sync::IdleReason::Failed);
        return false;
    }
    const Profile& p0 = s_.profiles.getProfile(0);
    frameSize_ = s_.sinkConfig.getWid() * s_.sinkConfig.getChannel();

    // Ring size: the packets of 1 s (100 ms) of profile 0, plus what the
    // transport may hold, as a power of two.
    {
        ZEFRA::EthernetSocket& sending =
            s_.msResult == Sync::MS_RESULT_DDS && s_.streamSocket != nullptr ? *s_.streamSocket : s_.getSocket();
        const uint64_t span = (mode_ & Sync::SHORTRING) ? 100000 : 1000000;
        const uint64_t cycleUs = std::max<uint64_t>(1, p0.cycle / US);
        uint64_t n = uint64_t{p0.packets} * (span / cycleUs) +
                     static_cast<uint64_t>(std::max(0, sending.get_sendbuffer_listcount()));
        uint64_t r = 1;
        while (r < n) r <<= 1;
        ringSize_ = static_cast<size_t>(std::max<uint64_t>(32, r));
    }

    random_.seed(5489u);
    if (p0.mode == PROFILE_MODE_RANDOM) {
        std::random_device device("default");
        random_.seed(device());
    }

    if (!startRequest()) return false;
    setPhases(s_.hostInvertPhase, (startAnswer_.getStatus() & STATUS_PHASE_MASK) == STATUS_PHASE_INVERTED);

    // A close or a new connect while the target was asked keeps the session
    // idle: the stream is not started behind its back. Neither does a
    // process that is stopping.
    bool streaming = false;
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        uint32_t expected = Sync::STATE_CONNECTING;
        streaming = !Sync::startsAreStopped() && s_.state.compare_exchange_strong(expected, Sync::STATE_STREAMING);
    }
    if (!streaming) return endSession();
    s_.statusUpdate();
    static constexpr const char* MS_NAMES[] = {"disable", "mode1", "mode2", "?", "DDS(mode3)"};
    VZLOG(6, "MS " << MS_NAMES[s_.msResult <= 4 ? s_.msResult : 3]);

    createRing();
    p_ = 0;
    feedback_.reset(Sync::feedbackDepth(mode_));
    catchUp_.reset();
    sizer_.reset();
    loadProfile();

    infoInterval_ = std::max(s_.infoRequestTime, 16 * p0.cycle + 1);
    if (infoInterval_ != s_.infoRequestTime) {
        VZLOG(6, "infoRequestTime change " << static_cast<unsigned long long>(s_.infoRequestTime / MS) << "ms to "
                                           << static_cast<unsigned long long>(infoInterval_ / MS) << "ms");
    }
    answerTimeout_ = std::max<Clock>(8 * infoInterval_ + 1, ZEFRA::CLOCK_SECOND);

    if (!preRoll()) return false;
    setWaitMode();

    receives_ = std::make_unique<ConnectionReceives>(&s_.getSocket());
    receives_->resize(RECEIVE_BUFFERS);
    for (size_t i = 0; i < RECEIVE_BUFFERS; ++i) receiveList_[i] = &(*receives_)[i].packet();
    SenderNotes notes(s_.getSocket(), senders_.data(), senders_.size());

    s_.condition.notify_all();
    VZLOG(6, "redy to play loop start");
    lastRequest_ = lastHeard_ = ZEFRA::ZefraClockNow();

    for (;;) {
        const uint32_t st = s_.state.load();
        if (st != Sync::STATE_STREAMING && st != Sync::STATE_DISCONNECTING) return endSession();
        // Packets the target asked for again while the worker waited for its
        // last report still go before the goodbye: they may carry the end
        // of the audio, and the ring still holds them.
        if (phase_ == 4 && pending_ == 0) return disconnectExchange();

        const Clock now = ZEFRA::ZefraClockNow();
        const Profile& pr = profile();
        float ratio = 1.0f;
        if (pr.mode == PROFILE_MODE_RANDOM && pr.minCycle < cycle_) {
            const uint64_t cUs = cycle_ / US;
            const uint64_t spread = (cycle_ - pr.minCycle) / US + 1;
            const uint64_t d = cUs - random_() % spread;
            due_ = (due_ + d * US) | 1;
            ratio = static_cast<float>(static_cast<double>(d * US) / static_cast<double>(cycle_));
        } else {
            due_ = (due_ + cycle_) | 1;
        }

        size_t k = pr.packets;
        const bool compact = framing_ != FRAMING_FULL;
        const bool lateTurn = clockDiff(now, due_) >= 0;
        if (lateTurn) {
            VZLOG(4, "over time " << static_cast<unsigned long long>((now - due_) / US) << " " << late_);
            if ((mode_ & Sync::NOFASTFEEDBACK) == 0) {
                k *= 2;
                due_ = (due_ + cycle_) | 1;
                if (late_ <= LATE_CEILING) late_ += LATE_STEP;
            } else {
                if (late_ <= LATE_CEILING) late_ += LATE_STEP;
                if (pending_ > 0 && compact) k *= 2;
            }
        } else {
            if (late_ > 0) --late_;
            if (pending_ > 0 && compact) k *= 2;
        }
        k = std::min(k, SEND_LIST);
        // Before the goodbye only what was asked for goes again: nothing new
        // that could open another hole.
        if (phase_ == 4) k = std::min<size_t>(k, pending_);

        const bool infoDue = phase_ == 0 ? now - lastRequest_ >= infoInterval_ : (phase_ == 1 || phase_ == 2);

        const int creditCap = 2 * std::max<int>(RESEND_BURST_PACKETS, RESEND_BURST_CYCLES * static_cast<int>(pr.packets));
        resendCredit_ = std::min(creditCap, resendCredit_ + static_cast<int>(pr.packets));
        // Before the goodbye no new audio is due: what was asked for may
        // take the whole cycle.
        const size_t resendRoom = phase_ == 4 ? k : std::min<size_t>(k, static_cast<size_t>(resendCredit_ / 2));

        // The new packets of this turn take the ring's oldest slots: a
        // packet that old can no longer go again (its slot would carry the
        // new packet's bytes under the old number), so what is asked for
        // reaches back at most to what the turn leaves in the ring.
        const size_t reach = ringSize_ > k ? ringSize_ - k : 0;
        const size_t back = static_cast<uint16_t>(seq_ - resendNext_);
        if (pending_ > 0 && back > reach) {
            const uint16_t gone = static_cast<uint16_t>(std::min<size_t>(back - reach, pending_));
            VZLOG(6, "   resend out of reach " << static_cast<uint32_t>(gone));
            resendNext_ = static_cast<uint16_t>(resendNext_ + gone);
            pending_ = static_cast<uint16_t>(pending_ - gone);
        }
        listed_ = 0;
        while (pending_ > 0 && listed_ < resendRoom) {
            const size_t slot = resendNext_ & (ringSize_ - 1);
            ConnectionBuffer& packet = (*ring_)[slot];
            packet.statusUpdate(STATUS_CYCLE_END | STATUS_INFO_REQUEST, listed_ + 1 == k ? STATUS_CYCLE_END : STATUS_NONE);
            sendList_[listed_++] = &packet.packet();
            if (resent_[slot] < 0xFF) ++resent_[slot];
            resentAt_[slot] = due_;
            ++resendNext_;
            --pending_;
        }
        if (phase_ != 4) resendCredit_ -= 2 * static_cast<int>(listed_);
        while (listed_ < k) {
            const bool last = listed_ + 1 == k;
            const bool info = last && infoDue;
            if (!listNew(last, info, ratio)) return false;
            if (info) {
                if ((mode_ & Sync::NOSTATUSREQ) == 0 && now - lastHeard_ >= 4 * infoInterval_ + 1) {
                    if (!s_.send(*statusRequest_)) return false;
                }
                lastRequest_ = now;
                if (phase_ == 2) phase_ = 3;
                VZLOG(7, "Request Info " << static_cast<unsigned long long>((now - lastHeard_) / US));
            }
            if (phase_ == 1) phase_ = 2;
        }

        // A late turn sends the cycles it missed on top of its own.
        if (lateTurn) catchUp_.noteCatchUp(seq_);

        s_.getNewStreamCmp();

        ZEFRA::Array<ZEFRA::EthernetBuffer*> sends(sendList_.data(), listed_);
        ZEFRA::Array<ZEFRA::EthernetBuffer*> receiveArray(receiveList_.data(), RECEIVE_BUFFERS);
        const bool ok = sendSocket_->send_receive(sends, due_, receiveArray, nullptr, &notes);
        listed_ = 0;
        if (!ok) {
            VZLOG(3, "wth udp send error");
            s_.noteIdleReason(Sync::IdleReason::Failed);
            return false;
        }
        if (probe_ != nullptr) probe_->record(clockDiff(ZEFRA::ZefraClockNow(), due_), lateTurn);

        bool heard = false;
        bool end = false;
        bool batch = true;
        bool full = true;
        for (size_t i = 0; i < RECEIVE_BUFFERS; ++i) {
            ConnectionBuffer& m = (*receives_)[i];
            if (m.empty()) full = false;
            if (!end && !receiveOne(m, senders_[i], now, heard, batch)) end = true;
            m.clear();
            senders_[i] = ZEFRA::IPAddress();
        }
        // A full pool may mean more waits in the socket, a flood from others
        // among it: read on (without waiting) so the target's messages are
        // not lost behind it, until the socket is empty, the bound is
        // reached or half the next cycle has gone.
        if (full) {
            ConnectionBuffer& m = (*receives_)[0];
            for (size_t n = 0; n < DRAIN_LIMIT && !end; ++n) {
                ZEFRA::IPAddress from;
                if (!s_.receive(m, from, 0)) break;
                if (m.empty()) break;
                if (!receiveOne(m, from, now, heard, batch)) end = true;
                m.clear();
                if (clockDiff(ZEFRA::ZefraClockNow(), due_ + cycle_ / 2) >= 0) break;
            }
            m.clear();
        }
        if (end) return endSession(endWhy_);
        if (!heard && now - lastHeard_ >= answerTimeout_) {
            VZLOG(6, "   timeout " << static_cast<unsigned long long>((now - lastHeard_) / MS));
            return endSession(Sync::IdleReason::NoAnswer);
        }
    }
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
