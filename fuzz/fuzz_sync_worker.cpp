// A running stream worker against a target that answers with arbitrary
// datagrams: status reports, resend requests, log lines, goodbyes and
// anything else, in any order, from the target or from a stranger.
//
// Input: four bytes of settings (framing, worker flags, cycle and packets,
// frames per packet), then the script of fuzz/ScriptedNet.h. Shaped packets
// (c & 3 == 3) become, by selector & 7:
//   0, 1  SYNCHRO_INFO status report (phase bits as given)
//   2, 3  SYNCHRO_INFO resend request for one of the latest packets
//   4     TARGETLOG_ANS carrying a log line (option0 2)
//   5     DISCONNECT_ANS
//   6     SYNCHRO_STATUS_ANS
//   7     the start answer
// A quiet step with selector 1 asks the session to end (the source then
// runs dry), with selector 2 makes it idle as a close from another thread
// would.
//
// What goes out is read independently of the worker: every data packet is
// either the next new one (sequence one on, audio continuing the source's
// frame count exactly) or a copy of a packet already sent, byte for byte (in
// the compact framings, which carry 7 bits of the sequence, a packet is told
// by its tag and its audio); the goodbye comes only after the end was asked
// for; a transport failure ends the worker by the next cycle's send at the
// latest; a run that ends by itself leaves the session idle. Every log line
// the answers provoke must be printable, and every datagram that arrives is
// also read as a status message on its own and checked against its layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/SysLog.h"
#include "base/SysLogVelanto.h"
#include "fuzz/ScriptedNet.h"
#include "stream/StreamPacket.h"
#include "stream/Sync.h"

using namespace VELANTO;
using fuzznet::Bytes;
using fuzznet::check;
using fuzznet::IP;

#define NOT_COVERED __attribute__((no_sanitize("coverage"), noinline))

namespace {

constexpr ZEFRA::Clock MS = ZEFRA::CLOCK_MILLISECOND;
// Stereo 16-bit PCM: one 32-bit word a frame, the frame count in it.
constexpr uint64_t FORMAT = CH2 | PCM_S16 | BASE_48000 | MULT_1;
constexpr uint32_t FRAME = 4;
constexpr uint32_t MARK = 0x5A000000;
constexpr uint32_t COUNT_BITS = 0x00FFFFFF;

void printable(const char* line, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        check(c >= 0x20 && c != 0x7F);
    }
}

NOT_COVERED uint32_t word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A session whose source counts frames, set up as the negotiation would
// leave it.
class FuzzSync : public Sync {
public:
    explicit FuzzSync(ZEFRA::EthernetSocket& control) : Sync(control, nullptr) {}

    bool prepare(const IP& target, uint32_t ms, uint8_t shape, uint8_t timing, uint8_t size)
    {
        sinkConfig = FormatConfigure(FORMAT);
        hostConfig = sinkConfig;
        msResult = ms;
        targetAddress = target;
        logAddress = target;
        logAddress.setPort(DISCOVERY_PORT);
        hostInvertPhase = (shape & 0x04) != 0;

        static constexpr ZEFRA::Clock CYCLES[] = {2 * MS, 5 * MS, 10 * MS, 20 * MS};
        Profile p;
        p.cycle = CYCLES[timing & 3];
        p.packets = static_cast<uint16_t>(1 + ((timing >> 2) & 3));
        const uint32_t whole = 8 + (size & 63);
        p.frames = static_cast<int32_t>((whole << 14) + ((size & 7) << 11));
        p.packDataSize = (whole * 104 / 100 + 2) * FRAME;
        p.mode = PROFILE_MODE_FIX;
        if ((shape & 0x20) != 0) {
            p.mode = PROFILE_MODE_RANDOM;
            p.minCycle = p.cycle / 2;
        }
        if (!setConfigTransfer(p)) return false;
        if ((shape & 0x08) != 0) {
            // A preferred profile and a fall-back for late cycles.
            profiles.getMaker().setParameter(10, 1000, 0, FRAME, FRAME);
            if (!configTransferAuto(1 * MS, 1 * MS, 4 * MS)) return setConfigTransfer(p);
        }
        return true;
    }

    void startConnecting()
    {
        playFlag = true;
        state = STATE_CONNECTING;
    }
    void makeIdle() { state = STATE_IDLE; }

    bool getNewStream(_velanto_stream& b) override
    {
        // Once the end is asked for, the source has nothing more.
        if (isDisconnectRequested()) return false;
        const uint32_t frames = 37 + static_cast<uint32_t>(given_++ % 5) * 20;
        block_.resize(frames * FRAME);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t v = MARK | (produced_++ & COUNT_BITS);
            std::memcpy(&block_[i * FRAME], &v, FRAME);
        }
        b.data = block_.data();
        b.size = block_.size();
        return true;
    }
    void statusUpdate() override { lastSeenState = state.load(); }

    uint32_t lastSeenState = STATE_IDLE;

private:
    Bytes block_;
    uint64_t given_ = 0;
    uint32_t produced_ = 0;
};

// What the target sees, checked packet by packet. The checks are left out
// of the coverage count: the fuzzer is to explore the worker, not them.
class Observer {
public:
    Observer(uint32_t ms, fuzznet::ScriptedNet& net) : ms_(ms), net_(net) {}

    uint16_t nextNew() const { return nextNew_; }
    bool compact() const { return framing_ != FRAMING_FULL; }
    int disconnectRequests() const { return disconnects_; }
    bool started() const { return started_; }
    // Set once the session was asked to end.
    bool endAsked = false;

    NOT_COVERED void sent(const uint8_t* p, size_t n)
    {
        const bool message = n >= MESSAGE_HEADER_SIZE && n % 8 == 0 && load16(p) == MESSAGE_MAGIC;
        const uint16_t id = message ? load16(p + HEADER_MESSAGE) : 0xFFFF;
        if (!started_) {
            if (message && (id == CONNECT_REQ || id == CONNECTMS_REQ || id == TARGETLOG_REQ)) return;
            // The worker went on: the latest packet that arrived was the
            // start answer it took.
            started_ = true;
            const Bytes& answer = net_.lastDelivered();
            check(answer.size() >= MESSAGE_HEADER_SIZE);
            const uint16_t o1 = load16(&answer[HEADER_OPTION0 + 2]);
            framing_ = ms_ != Sync::MS_RESULT_DISABLE && o1 != 0
                           ? (ms_ == Sync::MS_RESULT_MODE2 ? FRAMING_PREFIX : FRAMING_TRAILER)
                           : FRAMING_FULL;
        }
        // Control messages are whole messages; data packets of the compact
        // framings are whole frames and a tag of one or two bytes.
        if (message && id != SYNCHRO_DATA) {
            check(id == SYNCHRO_STATUS_REQ || id == DISCONNECT_REQ);
            if (id == DISCONNECT_REQ) ++disconnects_;
            return;
        }
        switch (framing_) {
        case FRAMING_FULL: {
            check(message);
            const int32_t payload = payloadOfLengthWord(load16(p + HEADER_LENGTH));
            check(payload >= 0 && MESSAGE_HEADER_SIZE + static_cast<size_t>(payload) <= n);
            check((load16(p + HEADER_STATUS) & ~(STATUS_CYCLE_END | STATUS_INFO_REQUEST)) == 0);
            for (int i = 1; i < 4; ++i) check(load16(p + HEADER_OPTION0 + 2 * i) == 0);
            const uint16_t seq = load16(p + HEADER_OPTION0);
            // What identifies the packet: everything but the two flag bits.
            key_.assign(p, p + MESSAGE_HEADER_SIZE + payload);
            key_[HEADER_STATUS] = 0;
            packet(seq, 0xFFFF, key_, p + MESSAGE_HEADER_SIZE, static_cast<size_t>(payload));
            break;
        }
        default: {
            const size_t tagAt = framing_ == FRAMING_TRAILER ? n - 1 : 0;
            const size_t start = framing_ == FRAMING_TRAILER ? 0 : 2;
            check(n >= start + 1 && (n - 1 - (framing_ == FRAMING_PREFIX ? 1 : 0)) % FRAME == 0);
            if (framing_ == FRAMING_PREFIX) check(p[1] == 0);
            const uint8_t tag = p[tagAt];
            key_.assign(p + start, p + start + (n - (framing_ == FRAMING_TRAILER ? 1 : 2)));
            key_.push_back(static_cast<uint8_t>(tag & 0x7F));
            packet(static_cast<uint16_t>(tag & 0x7F), 0x7F, key_, p + start, key_.size() - 1);
            break;
        }
        }
    }

private:
    // seq is the sequence number as far as the framing carries it (mask).
    NOT_COVERED void packet(uint16_t seq, uint16_t mask, const Bytes& key, const uint8_t* audio, size_t size)
    {
        check(size % FRAME == 0);
        if ((nextNew_ & mask) == seq && continues(audio, size, false) && (mask == 0xFFFF || maybeNew(audio, size))) {
            continues(audio, size, true);
            Stored& slot = store()[nextNew_];
            slot.bytes.assign(key.begin(), key.end());
            slot.run = run_;
            ++nextNew_;
            return;
        }
        // Anything else goes again: a packet already sent, unchanged, and
        // never one the ring no longer holds (its slot would carry a later
        // packet by then).
        uint32_t back = static_cast<uint16_t>(nextNew_ - seq) & mask;
        if (back == 0) back = mask + 1u;
        for (; back <= 0xFFFF; back += mask + 1u) {
            const Stored& found = store()[static_cast<uint16_t>(nextNew_ - back)];
            if (found.run != run_) break;
            if (found.bytes == key) return;
        }
        check(false);
    }

    // In the compact framings the tag holds only 7 bits of the sequence: a
    // packet of silence with the next tag is new only where new silence can
    // come (before the audio, or once the end was asked for); while the
    // audio runs it is an older packet sent again.
    NOT_COVERED bool maybeNew(const uint8_t* audio, size_t size) const
    {
        for (size_t i = 0; i < size; i += FRAME) {
            const uint32_t w = word(audio + i);
            if (w != 0 && w != 0xFFFFFFFF) return true;
        }
        return !begun_ || endAsked;
    }

    // Whether the audio words continue the source's frame count (silence
    // allowed before the audio and after it, never in between); with apply,
    // takes them in.
    NOT_COVERED bool continues(const uint8_t* audio, size_t size, bool apply)
    {
        uint32_t expected = expected_;
        bool ended = ended_;
        bool begun = begun_;
        int polarity = -1;
        for (size_t i = 0; i < size; i += FRAME) {
            const uint32_t w = word(audio + i);
            if (w == 0 || w == 0xFFFFFFFF) {
                if (begun) ended = true;
                continue;
            }
            const bool inverted = (w & 0xFF000000) == (~MARK & 0xFF000000);
            const uint32_t v = inverted ? ~w : w;
            if ((v & 0xFF000000) != MARK || (v & COUNT_BITS) != (expected & COUNT_BITS) || ended) return false;
            // One packet, one conversion.
            if (polarity >= 0 && polarity != static_cast<int>(inverted)) return false;
            polarity = inverted ? 1 : 0;
            begun = true;
            ++expected;
        }
        if (apply) {
            expected_ = expected;
            ended_ = ended;
            begun_ = begun;
        }
        return true;
    }

    const uint32_t ms_;
    fuzznet::ScriptedNet& net_;
    bool started_ = false;
    int framing_ = FRAMING_FULL;
    uint16_t nextNew_ = 0;
    uint32_t expected_ = 0;
    bool begun_ = false;
    bool ended_ = false;
    int disconnects_ = 0;
    // What identifies a packet: its bytes without the flags that change
    // when it goes again.
    Bytes key_;
    // The latest packet of every sequence number, kept across runs so that
    // their storage is reused; run tells this run's apart.
    struct Stored {
        uint64_t run = 0;
        Bytes bytes;
    };
    static std::vector<Stored>& store()
    {
        static std::vector<Stored> packets(0x10000);
        return packets;
    }
    static uint64_t nextRun()
    {
        static uint64_t runs = 0;
        return ++runs;
    }
    const uint64_t run_ = nextRun();
};

// The reading of a status message on its own, against the layout: a valid
// SYNCHRO_INFO and nothing else is read, into the kind its StatusID and
// option0 say.
void checkSynchroInfo(fuzznet::ScriptedNet& net, const Bytes& bytes)
{
    ConnectionBuffer m(net);
    ZEFRA::EthernetBuffer& p = m.packet();
    p.alloc(static_cast<int>(bytes.size()), 0);
    std::memcpy(p.data + p.offset, bytes.data(), bytes.size());

    SynchroInfo info;
    info.firstResend = 0xBEEF;
    fuzznet::Message f;
    const bool is = fuzznet::readMessage(bytes.data(), bytes.size(), f) && f.id == SYNCHRO_INFO;
    check(readSynchroInfo(m, info) == is);
    if (!is) {
        check(info.firstResend == 0xBEEF);
        return;
    }
    check(info.invertedPhase == ((f.status & 0x180) == 0x100));
    if ((f.status & STATUS_RESEND) != 0) {
        check(info.kind == SynchroInfo::Kind::Resend && info.firstResend == f.o[1] && info.resendNote == f.o[2]);
    } else if (f.o[0] == 0) {
        check(info.kind == SynchroInfo::Kind::Level && info.level == f.o[1] && info.targetLevel == f.o[2]);
    } else if ((f.o[0] & 0x8000) != 0) {
        const int32_t low = f.o[0] & 0x7FFF;
        check(info.kind == SynchroInfo::Kind::Error && info.error == (low >= 0x4000 ? low - 0x8000 : low));
    } else {
        check(info.kind == SynchroInfo::Kind::Ratio && info.level == f.o[0]);
    }
}

}  // namespace

// Every log line is built (the target's log text among them) and handed to
// the check instead of being sent anywhere.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZEFRA::SysLog::initialize(16, printable);
    SysLogVelanto::velanto_log = 7;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    fuzznet::useScriptClock();
    static constexpr uint32_t FRAMINGS[] = {Sync::MS_RESULT_DISABLE, Sync::MS_RESULT_MODE1, Sync::MS_RESULT_MODE2};
    const uint32_t ms = FRAMINGS[data[0] % 3];
    uint32_t mode = 0;
    if (data[1] & 0x01) mode |= Sync::NOFASTFEEDBACK;
    // The full ring (a second of packets) costs a run its time: one run in
    // eight has it.
    if ((data[1] & 0x06) != 0x06 || (data[0] & 0x40) == 0) mode |= Sync::SHORTRING;
    if (data[1] & 0x80) mode |= Sync::NOSTATUSREQ;
    mode = Sync::withFeedbackDepth(mode, 1u + ((data[1] >> 3) & 7));

    fuzznet::ScriptedNet net(data + 4, size - 4);
    const IP target = fuzznet::linkAddress(0x10, 2, DISCOVERY_PORT);
    net.fixedPeer = true;
    net.peer = target;
    FuzzSync sync(net);
    check(sync.open(static_cast<Sync::THRED_MODE>(mode), (20 + ((data[1] >> 6) & 1) * 100) * MS, 2, "fuzz", 7, -1, -1, 0,
                    Sync::MS_DISABLE));
    check(sync.prepare(target, ms, data[0], data[2], data[3]));

    Observer observer(ms, net);
    net.onSend = [&](const IP&, const uint8_t* p, size_t n) { observer.sent(p, n); };
    net.onDeliver = [&](const IP&, const Bytes& b) { checkSynchroInfo(net, b); };
    net.onQuiet = [&](uint8_t selector) {
        if (selector == 1) {
            sync.disconnect_flgset();
            observer.endAsked = observer.endAsked || sync.isDisconnectRequested();
        } else if (selector == 2) {
            sync.makeIdle();
        }
    };
    net.shape = [&](Bytes& b, uint8_t selector) {
        switch (selector & 7) {
        case 0:
        case 1: fuzznet::shapeMessage(b, SYNCHRO_INFO, 0, STATUS_RESEND); break;
        case 2:
        case 3: {
            fuzznet::shapeMessage(b, SYNCHRO_INFO, STATUS_RESEND, 0);
            // One of the latest packets; within a tag's range in the compact
            // framings, where the tag alone tells packets apart.
            const uint16_t reach = observer.compact() ? 127 : 300;
            const uint16_t back = static_cast<uint16_t>(1 + load16(&b[HEADER_OPTION0 + 2]) % reach);
            store16(&b[HEADER_OPTION0 + 2], static_cast<uint16_t>(observer.nextNew() - back));
            break;
        }
        case 4:
            fuzznet::shapeMessage(b, TARGETLOG_ANS, STATUS_OK, 0);
            store16(&b[HEADER_OPTION0], 2);
            break;
        case 5: fuzznet::shapeMessage(b, DISCONNECT_ANS, STATUS_OK, 0); break;
        case 6: fuzznet::shapeMessage(b, SYNCHRO_STATUS_ANS, STATUS_OK, 0); break;
        default:
            fuzznet::shapeMessage(b, ms == Sync::MS_RESULT_DISABLE ? CONNECT_ANS : CONNECTMS_ANS, STATUS_OK, 0);
            break;
        }
    };

    sync.startConnecting();
    const bool ended = sync.syncWorker();
    const int failures = net.failures();
    // A transport failure ends the worker at once, without the goodbye;
    // every other end is the session's own and leaves it idle.
    // A run that ends by itself leaves the session idle; one that does not
    // met a transport failure, or its start was refused or not answered.
    // A failure while the worker empties the socket between cycles is
    // noticed at the next cycle's send at the latest.
    check(failures <= 2);
    if (ended) {
        check(sync.getState() == Sync::STATE_IDLE && sync.lastSeenState == Sync::STATE_IDLE);
    } else {
        check(failures >= 1 || (!observer.started() && sync.getState() == Sync::STATE_IDLE));
    }
    if (observer.disconnectRequests() > 0) check(observer.endAsked);
    sync.makeIdle();
    return 0;
}
