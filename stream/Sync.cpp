/*
 * Runs one session with one target: a chain of control requests and answers that learns what the
 * target accepts, picks the stream format, conversion routine, framing and packet sizes, then
 * starts and ends the stream worker. Every negotiation step funnels through the exchange
 * overloads, which address the buffer and hand it to Connection::sendAck, and each step stores its
 * results in members that the next steps and the profile table read. The host thread and the
 * worker share the atomic state, the play and disconnect flags and the idle reason, and meet on
 * the mutex and condition whenever the state leaves connecting or becomes idle. Methods that use
 * the control socket first join a worker that has already gone idle, so the two threads never use
 * the socket at the same time.
 */
#include "stream/Sync.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/Log.h"
#include "base/Socket.h"

namespace VELANTO {

namespace {

// Masks of the areas word that setSink's first FORMAT_REQ returns; a non-zero PCM part is sent
// back as the option of the PCM request, and the DSD part decides whether the LSB and MSB words
// are asked for.
constexpr uint64_t PCM_TYPE_BITS = 0xFF00;
constexpr uint64_t DSD_TYPE_BITS = 0xF0000;
// Everything of a format word but the channel byte and the speed word.
constexpr uint64_t TYPE_GROUP = 0xFFFFFF00ull;
// The smallest probe: a header with a payload after it.
constexpr unsigned PROBE_SMALLEST = Sync::PROBE_HEADERS + MESSAGE_HEADER_SIZE;
// The largest probe whose message still fits the length word.
constexpr unsigned PROBE_LARGEST = 0xFFFF;

// Little-endian 32-bit read from an answer's payload, independent of host byte order.
uint32_t load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// True only when every bit of bits is set in the support word, not just some of them.
bool has(FormatSupport s, uint64_t bits) { return (s.getWord() & bits) == bits; }

// Bytes per sample period at the lowest rate of one support word.
unsigned baseBytes(FormatSupport s) { return s.getSpeedMultMin() * s.getBitsMax() * s.getChMax() / 8; }

}  // namespace

// Owns its stream socket and points streamSocket at it; open later tries to open it raw, so
// ownsStreamSocket is true for this form only.
Sync::Sync() : ownStream(std::make_unique<ZEFRA::UDPV6>()) { streamSocket = ownStream.get(); }

// No own stream socket here: ownStream stays null, so open never opens one raw, and a null stream
// means no framing can use raw_connect.
Sync::Sync(ZEFRA::EthernetSocket& control, ZEFRA::EthernetSocket* stream) : Connection(control), streamSocket(stream)
{
}

// close sets the state to idle and joins the worker before the base class goes, so a running
// worker never outlives its sockets.
Sync::~Sync() { close(); }

// Resets settings and CPU choices but leaves sockets, support words, sinkConfig and the framing
// result as they are; setSink fills those anew.
void Sync::init()
{
    state = STATE_IDLE;
    playFlag = false;
    thredMode = THRED_NONE;
    workerCpu = -1;
    bufferCpuFirst = -1;
    bufferCpuCount = 0;
    hostInvertPhase = false;
    kernelPacing = 0;
    kernelPacingTrust = false;
    maxPacketSize = 0;
    maxPacketCount = 0;
    profiles.clear();
    hostId = 0;
}

// Stores the settings first, so they are kept even when the control transport then fails to open.
bool Sync::open(THRED_MODE mode, ZEFRA::Clock infoRequest, unsigned short ifIndex, const std::string& name,
                unsigned long id, int worker_cpu, int buffer_first, int buffer_count, MSMODE msmode)
{
    thredMode = mode;
    infoRequestTime = infoRequest;
    hostName = name;
    hostId = id;
    workerCpu = worker_cpu;
    bufferCpuFirst = buffer_first;
    bufferCpuCount = buffer_count;
    msMode = msmode;
    hostInvertPhase = false;
    VZLOG(6, "Velanto Sync Library ReleaseNo : " << RELEASE_NO << " [" << static_cast<uint32_t>(ifIndex) << "]");

    ZEFRA::IPAddress local;
    local.if_index = ifIndex;
    if (!Connection::open(local)) return false;
    // Without the raw socket the raw framing is simply never offered:
    // raw_connect fails on it.
    if (ownStream && !ownStream->is_open() && ownStream->open(ZEFRA::Socket::RAW_PACKET)) {
        VZLOG(6, "Open Raw Socket");
    }

    // The same values setPackSize gives for a 1500-byte MTU, 15000 cycle bytes and the full
    // framing: (1500 − 64) & ~7 = 1432 and 15000 / 1500 = 10.
    maxPacketSize = 1432;
    maxPacketCount = 10;
    state = STATE_IDLE;
    playFlag = false;
    disconnectFlag = false;
    return true;
}

void Sync::close()
{
    {
        // The state changes under the mutex so a waiter cannot check its predicate and then miss
        // this notification.
        std::lock_guard<std::mutex> lock(mutex);
        state = STATE_IDLE;
    }
    playFlag = false;
    condition.notify_all();
    // The worker uses the control socket up to its very end (the goodbye,
    // the log forwarding request after it): it is joined before the socket
    // goes, or it would send and wait on a descriptor that may already
    // belong to another socket. Every wait of the worker looks at the state
    // at least every 100 ms (the start request every 50 ms, a stream every
    // cycle, the goodbye before each listen), so the join comes within a
    // fraction of DISCONNECT_GRACE whatever the target does.
    if (worker.joinable()) worker.join();
    Connection::close();
}

// Each framing leaves a different share of the MTU for audio; the full framing also rounds down to
// a multiple of 8, e.g. mtu 1500 gives 1436 & ~7 = 1432, while the trailer framing gives 1451.
void Sync::setPackSize(unsigned short mtu, unsigned short bytes, MSMODE n)
{
    if (mtu < PROBE_SMALLEST) {
        maxPacketSize = 0;
        maxPacketCount = 0;
        return;
    }
    switch (n) {
    case MS_RESULT_MODE1: maxPacketSize = static_cast<uint16_t>(mtu - 49); break;
    case MS_RESULT_MODE2: maxPacketSize = static_cast<uint16_t>(mtu - 50); break;
    case MS_RESULT_DDS: maxPacketSize = static_cast<uint16_t>(mtu - 2); break;
    default: maxPacketSize = static_cast<uint16_t>((mtu - 64) & ~7u); break;
    }
    // The byte budget divided by the MTU is the packet count per cycle, e.g. 15000 / 1500 = 10;
    // 0xFFFF is passed on as it is rather than divided.
    maxPacketCount = bytes == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(bytes / mtu);
}

// setTo and update run before sendAck so the buffer goes out addressed to target and with its
// header written from the fields set so far.
bool Sync::exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                    ConnectionBuffer& answer, ZEFRA::Clock timeout)
{
    request.setTo(target);
    request.update();
    return sendAck(request, target, answerId, answer, timeout);
}

bool Sync::exchange(ConnectionBuffer& request, const ZEFRA::IPAddress& target, MessageID answerId,
                    ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome,
                    const std::function<bool()>& giveUp)
{
    request.setTo(target);
    request.update();
    return sendAck(request, target, answerId, answer, timeout, outcome, giveUp);
}

// Taking the lock keeps the change from racing connectWait between its predicate check and its
// wait; the compare-exchange fails when close or a new connect already made the session idle.
bool Sync::WorkerSide::enterStreaming()
{
    std::lock_guard<std::mutex> lock(s_.mutex);
    uint32_t expected = STATE_CONNECTING;
    return !startsAreStopped() && s_.state.compare_exchange_strong(expected, STATE_STREAMING);
}

void Sync::failToIdle(IdleReason why)
{
    noteIdleReason(why);
    failToIdle();
}

// Order matters: state, then the wake-up, then statusUpdate, so a derived class sees the idle
// state when it is told.
void Sync::failToIdle()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = STATE_IDLE;
    }
    condition.notify_all();
    statusUpdate();
}

void Sync::joinEndedWorker()
{
    if (state.load() == STATE_IDLE && worker.joinable()) worker.join();
}

// A worker that is already idle lets the wait return at once; otherwise the deadline forces idle
// under the lock and the notification wakes the worker, which sees the state within a cycle, so
// the join after it always comes.
void Sync::endWorkerBy(std::chrono::steady_clock::time_point until)
{
    if (!worker.joinable()) return;
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle = condition.wait_until(lock, until, [this] { return state.load() == STATE_IDLE; });
        if (!idle) state = STATE_IDLE;
    }
    if (!idle) {
        VZLOG(4, "the stream worker did not finish its goodbye in time: the session ends without it");
        condition.notify_all();
    }
    worker.join();
}

// The support words are assigned only at the end, so any failed request leaves the previous three
// words untouched.
bool Sync::inquirySupportFormat(const ZEFRA::IPAddress& target)
{
    joinEndedWorker();
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // Asks for one group of formats; false when nothing usable came back.
    auto ask = [&](uint64_t option, uint64_t& result) {
        // Option 0 asks for the areas; a non-zero option names the group whose support word the
        // answer returns in its option.
        request.set(FORMAT_REQ, STATUS_NONE, option);
        if (!exchange(request, target, FORMAT_ANS, answer, REQUEST_TIMEOUT) || answer.empty()) return false;
        result = answer.getOption();
        return true;
    };

    uint64_t areas = 0;
    if (!ask(0, areas) || areas == 0) return false;

    uint64_t pcm = 0;
    if ((areas & PCM_TYPE_BITS) != 0 && !ask(areas & PCM_TYPE_BITS, pcm)) return false;
    uint64_t lsb = 0;
    uint64_t msb = 0;
    if ((areas & DSD_TYPE_BITS) != 0) {
        if ((areas & DSD_LSB) != 0 && !ask(DSD_LSB, lsb)) return false;
        if ((areas & DSD_MSB) != 0 && !ask(DSD_MSB, msb)) return false;
    }
    // A group the target did not list stays 0, which getNoneBaseMin, getFrameMax and
    // checkSinkSupport treat as accepting nothing.
    sinkSupportPCM = FormatSupport(pcm);
    sinkSupportDSDlsb = FormatSupport(lsb);
    sinkSupportDSDmsb = FormatSupport(msb);
    return pcm != 0 || lsb != 0 || msb != 0;
}

// baseBytes multiplies the lowest speed multiplier by the largest bits and channels, e.g. 1 × 32
// bits × 2 channels / 8 = 8 bytes; the minimum over the non-zero words is kept, and a product of 0
// is ignored.
unsigned Sync::getNoneBaseMin() const
{
    unsigned result = 0xFFFFFFFFu;
    const struct {
        const char* name;
        FormatSupport word;
    } words[] = {{"sinkSupportPCM=", sinkSupportPCM},
                 {"sinkSupportDSDlsb=", sinkSupportDSDlsb},
                 {"sinkSupportDSDmsb=", sinkSupportDSDmsb}};
    for (const auto& w : words) {
        if (w.word.getWord() == 0) continue;
        const unsigned v = baseBytes(w.word);
        VZLOG(6, w.name << static_cast<unsigned long long>(w.word.getWord()) << " si=" << v);
        if (v != 0 && v < result) result = v;
    }
    return result;
}

// Bits times channels over 8 gives one frame, e.g. 24 bits × 8 channels / 8 = 24 bytes; the
// maximum over the non-zero words is kept.
unsigned Sync::getFrameMax() const
{
    unsigned result = 0;
    for (FormatSupport s : {sinkSupportPCM, sinkSupportDSDlsb, sinkSupportDSDmsb}) {
        if (s.getWord() == 0) continue;
        result = std::max(result, s.getBitsMax() * s.getChMax() / 8);
    }
    return result;
}

// Sends the current sinkConfig word, so the parameters answer to whatever format was chosen last,
// not to the one chosen later.
bool Sync::inquiryParameter(const ZEFRA::IPAddress& target, unsigned baseMin, unsigned frameMax)
{
    joinEndedWorker();
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(PARAMETER_REQ, STATUS_NONE, sinkConfig.getWord());
    if (!exchange(request, target, PARAMETER_ANS, answer, REQUEST_TIMEOUT)) return false;
    // An empty answer reads as three zeros: the target announced nothing.
    profiles.getMaker().setParameter(answer.getOption0(), answer.getOption1(), answer.getOption2(), baseMin,
                                     frameMax);
    return true;
}

// The payload is random bytes whose 16-bit wrapping sum the target must echo in option3; when the
// answer carries at least four data bytes, their little-endian value must also equal the length
// sent without IP and UDP headers, e.g. 9000 − 48 = 8952.
bool Sync::mtuCheck(const ZEFRA::IPAddress& target, unsigned& mtu)
{
    joinEndedWorker();
    // A size that cannot hold a header with payload, or whose message does
    // not fit the length word, cannot be probed: it does not pass.
    if (mtu < PROBE_SMALLEST || mtu > PROBE_LARGEST) {
        mtu = 0;
        return true;
    }
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    const uint16_t whole = static_cast<uint16_t>(mtu - PROBE_HEADERS);
    request.resize_real(whole);
    request.set(DATASIZE_REQ, STATUS_NONE);
    uint8_t* data = request.get_data();
    const unsigned count = mtu - PROBE_SMALLEST;
    uint16_t sum = 0;
    for (unsigned i = 0; i < count; ++i) {
        data[i] = static_cast<uint8_t>(std::rand());
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    if (!exchange(request, target, DATASIZE_ANS, answer, REQUEST_TIMEOUT)) {
        // A socket that fails proves nothing about the path.
        mtu = 0;
        return false;
    }
    // A failed probe still returns true: only a socket failure returns false, and both leave mtu
    // 0.
    bool passed = !answer.empty() && answer.getOption3() == sum;
    if (passed && answer.size_data() > 3) passed = load32(answer.get_data()) == whole;
    if (!passed) mtu = 0;
    return true;
}

// Tries the largest size first, then the target's requested size; e.g. max 9000 failing and req
// 4000 passing yields 4000, and both failing yields 1500. The return values of mtuCheck are not
// needed, since a socket failure also leaves 0.
unsigned Sync::mtuTest(const ZEFRA::IPAddress& target, unsigned short req, unsigned max)
{
    if (max <= DEFAULT_MTU) return DEFAULT_MTU;
    unsigned probe = max;
    mtuCheck(target, probe);
    if (probe == max) return max;
    // A size of 0 is no size: mtuCheck fails it without a probe, which
    // leaves the 0 that stands for a failed probe.
    probe = req;
    mtuCheck(target, probe);
    if (probe != 0 && probe == req) return req;
    return DEFAULT_MTU;
}

// The steps run in this order because each uses what the previous ones stored: the parameter
// request needs the support words, and setPackSize needs cycleBytes and msResult. The target and
// log addresses change only when every step succeeded.
bool Sync::setSink(const ZEFRA::IPAddress& target, ZEFRA::Clock latencyRequest, bool prelude, unsigned amtu)
{
    joinEndedWorker();
    hearOnlyTarget(target);
    if (prelude) {
        ConnectionBuffer request(getSocket());
        ConnectionBuffer answer(getSocket());
        request.set(PRELUDE_REQ, STATUS_NONE, uint64_t{0});
        // The prelude answer's content is not read and an empty answer passes; only a socket
        // failure ends the handshake here.
        if (!exchange(request, target, FORMAT_ANS, answer, REQUEST_TIMEOUT)) return false;
    }

    if (!inquirySupportFormat(target)) return false;
    if (!inquiryParameter(target, getNoneBaseMin(), getFrameMax())) return false;
    if (!inquiryLatency(target, latencyRequest)) return false;
    if (!inquiryFraming(target)) return false;
    const unsigned smtu = inquiryDataSize(target, amtu);
    setPackSize(static_cast<unsigned short>(smtu), cycleBytes, static_cast<MSMODE>(msResult));

    targetAddress = target;
    logAddress = target;
    logAddress.setPort(DISCOVERY_PORT);
    return true;
}

// The dynamic_cast leaves the filter out when the session socket is not a Socket, and a refusal is
// only logged; the handshake goes on in both cases.
void Sync::hearOnlyTarget(const ZEFRA::IPAddress& target)
{
    // The session talks to this target only. Datagrams of other senders
    // would take room in the socket's queue that the target's reports
    // need, and a flood of them would crowd the reports out.
    if (auto* socket = dynamic_cast<ZEFRA::Socket*>(&getSocket()); socket != nullptr && socket->is_open()) {
        if (!socket->hearOnly(target)) VZLOG(4, "the session socket hears every sender: no filter (" << socket->getLastError() << ")");
    }
}

bool Sync::inquiryLatency(const ZEFRA::IPAddress& target, ZEFRA::Clock latencyRequest)
{
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // What the target has, then what we ask for.
    request.set(LATENCY_REQ, STATUS_NONE);
    if (!exchange(request, target, LATENCY_ANS, answer, REQUEST_TIMEOUT) || answer.empty()) return false;
    hw = answer.getOption1();
    latencyMax = answer.getOption2();
    // The request is truncated to whole units, e.g. 2.35 ms becomes 23 units of 100 µs; below one
    // unit no second request goes out and the latency is option0 of the first answer.
    const uint16_t r = static_cast<uint16_t>(latencyRequest / LATENCY_UNIT);
    if (r != 0) {
        request.set(LATENCY_REQ, STATUS_NONE, r, 0, 0, 0);
        if (!exchange(request, target, LATENCY_ANS, answer, REQUEST_TIMEOUT) || answer.empty()) return false;
    }
    latency = answer.getOption0();
    if (r != 0) {
        // Units are multiplied by 100 to log microseconds.
        VZLOG(6, "LATENCY_REQ hw=" << hw * 100 << "us request=" << r * 100 << "us latency=" << latency * 100
                                   << "us");
    } else {
        VZLOG(6, "LATENCY_REQ hw=" << hw * 100 << "us latency=" << latency * 100 << "us");
    }
    return true;
}

bool Sync::inquiryFraming(const ZEFRA::IPAddress& target)
{
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(SYNCHRO_CHANNEL_REQ, STATUS_NONE);
    if (!exchange(request, target, SYNCHRO_CHANNEL_ANS, answer, REQUEST_TIMEOUT)) return false;
    // An empty answer, from silence or refusal, means the target offers no framing beyond the full
    // one.
    const bool chosen = answer.empty() ? chooseWithoutFraming(target) : chooseFraming(target, answer.getOption0());
    if (!chosen) return false;
    VZLOG(6, "SYNCHRO_CHANNEL_REQ msa=" << static_cast<uint32_t>(answer.empty() ? 0 : answer.getOption0()));
    return true;
}

// Only the full framing (MS_DISABLE) or exactly MS_DDS | MS_MODE1 can go on with such a target;
// any other wish, e.g. MS_MODE2 alone, makes the session idle with TargetRefused.
bool Sync::chooseWithoutFraming(const ZEFRA::IPAddress& target)
{
    const uint32_t wanted = msMode;
    msa = 0;
    if (wanted == MS_DISABLE) {
        msResult = MS_RESULT_DISABLE;
    } else if (wanted == (MS_DDS | MS_MODE1)) {
        // Raw framing may still be taken up later; the socket is made
        // ready for the target's interface all the same.
        if (streamSocket != nullptr) streamSocket->raw_connect(static_cast<unsigned short>(target.if_index));
        msResult = MS_RESULT_DISABLE;
    } else {
        VZLOG(3, "can not support target MS mode");
        failToIdle(IdleReason::TargetRefused);
        return false;
    }
    return true;
}

// Bit 1 of offered is the prefix framing and bit 2 the raw one, read only when msMode asks for
// those framings. raw_connect is tried only when raw was offered, and it is tried even under
// NODDS, which then just keeps DDS from being chosen. E.g. wanted MS_MODE2 | MS_DDS, offered 6 and
// raw_connect succeeding give MS_RESULT_DDS.
bool Sync::chooseFraming(const ZEFRA::IPAddress& target, uint16_t offered)
{
    const uint32_t wanted = msMode;
    msa = offered;
    bool compact = false;
    bool rawOffered = false;
    if ((wanted & (MS_MODE2 | MS_DDS)) != 0) {
        compact = (offered & 2) != 0;
        if ((wanted & MS_DDS) != 0) rawOffered = (offered & 4) != 0;
    }
    bool raw = false;
    if (streamSocket != nullptr) {
        raw = rawOffered && streamSocket->raw_connect(static_cast<unsigned short>(target.if_index)) &&
              (wanted & MS_DDS) != 0;
    }
    if ((wanted & MS_MODE2) != 0 && !compact) {
        VZLOG(3, "can not support target MS mode2");
        failToIdle(IdleReason::TargetRefused);
        return false;
    }
    if (wanted == MS_DISABLE) {
        msResult = MS_RESULT_DISABLE;
    } else if ((thredMode & NODDS) != 0) {
        msResult = compact ? MS_RESULT_MODE2 : MS_RESULT_MODE1;
    } else {
        msResult = raw ? MS_RESULT_DDS : compact ? MS_RESULT_MODE2 : MS_RESULT_MODE1;
    }
    return true;
}

// The defaults stand when the target gives no answer, and the returned MTU is 1500 unless a probe
// proves a larger one.
unsigned Sync::inquiryDataSize(const ZEFRA::IPAddress& target, unsigned amtu)
{
    cycleBytes = 15000;
    dataSizeMin = 1500;
    dataSizeReq = 1500;
    dataSizeMax = 0;
    dataSizeSpare = 0;
    unsigned smtu = DEFAULT_MTU;
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(DATASIZE_REQ, STATUS_NONE);
    if (exchange(request, target, DATASIZE_ANS, answer, REQUEST_TIMEOUT) && !answer.empty()) {
        // min is only kept and logged: what it means is the target's business.
        dataSizeMin = answer.getOption0();
        cycleBytes = answer.getOption1();
        dataSizeReq = answer.getOption2();
        if (answer.size_data() > 7) dataSizeMax = load32(answer.get_data() + 4);
        // A probe runs only when not disabled by NOMTUTEST and both the target and amtu go past
        // 1500; its ceiling is the smaller of amtu and the target's largest figure, e.g. amtu
        // 9000, req 1500, max 9000 probe 9000 first, then 1500.
        if ((thredMode & NOMTUTEST) == 0 && (dataSizeReq > DEFAULT_MTU || dataSizeMax > DEFAULT_MTU) &&
            amtu > DEFAULT_MTU) {
            const unsigned largest = std::max<unsigned>(dataSizeReq, dataSizeMax);
            smtu = mtuTest(target, dataSizeReq, std::min(amtu, largest));
        }
        VZLOG(6, "DATASIZE_REQ smtu=" << smtu << " amtu=" << amtu << " min=" << static_cast<uint32_t>(dataSizeMin)
                                      << " req=" << static_cast<uint32_t>(dataSizeReq) << " max=" << dataSizeMax);
    }
    return smtu;
}

// Every bit set in f must also be set in the matching support word. A DSD format naming neither
// bit order is checked against the union of both words, and a format that is neither PCM nor DSD
// is refused.
bool Sync::checkSinkSupport(FormatConfigure f) const
{
    const uint64_t word = f.getWord();
    auto within = [word](uint64_t support) { return (word & ~support) == 0; };
    if (f.isPCM()) return within(sinkSupportPCM.getWord());
    if (f.isDSD()) {
        if ((word & DSD_LSB) != 0) return within(sinkSupportDSDlsb.getWord());
        if ((word & DSD_MSB) != 0) return within(sinkSupportDSDmsb.getWord());
        return within(sinkSupportDSDlsb.getWord() | sinkSupportDSDmsb.getWord());
    }
    return false;
}

bool Sync::setSinkConfigure(FormatConfigure host)
{
    if (chooseSinkConfig(host)) return true;
    noteIdleReason(IdleReason::FormatRefused);
    return false;
}

// The host format passing as it is means no conversion; otherwise only 32-bit-container DSD1 is
// tried in another layout.
bool Sync::chooseSinkConfig(FormatConfigure host)
{
    if (checkSinkSupport(host)) {
        sinkConfig = host;
        conversion = &SyncConvert::memcpySyncOrg;
        hostConfig = host;
        return true;
    }

    // A DSD stream in 32-bit containers may still go out in another bit or
    // byte order.
    if (!host.isDSD1() || host.getWid() != 4) return false;
    if (!has(sinkSupportDSDlsb, DSD1) && !has(sinkSupportDSDmsb, DSD1)) return false;
    const uint64_t word = host.getWord();
    const bool hostLsb = (word & DSD_LSB) != 0;
    const bool hostMsb = (word & DSD_MSB) != 0;
    const bool hostLittle = (word & DSD_LITTLE) != 0;
    const bool hostBig = (word & DSD_BIG) != 0;
    // The host must name exactly one bit order and exactly one byte order, or no layout can be
    // derived from it.
    if (hostLsb == hostMsb || hostLittle == hostBig) return false;

    // Same bit order first (only the byte order changes), else the other.
    const FormatSupport same = hostLsb ? sinkSupportDSDlsb : sinkSupportDSDmsb;
    const FormatSupport other = hostLsb ? sinkSupportDSDmsb : sinkSupportDSDlsb;
    const uint64_t sameOrder = hostLsb ? DSD_LSB : DSD_MSB;
    const uint64_t otherOrder = hostLsb ? DSD_MSB : DSD_LSB;
    const uint64_t hostEndian = hostLittle ? DSD_LITTLE : DSD_BIG;
    const uint64_t swappedEndian = hostLittle ? DSD_BIG : DSD_LITTLE;

    uint64_t layout = 0;
    Routine routine = nullptr;
    const char* text = nullptr;
    // Keeping the bit order and swapping only the bytes is tried first; with the other bit order
    // the bytes are swapped too when that word lists the swapped byte order, otherwise only the
    // bits change. Whether the chosen layout is taken is decided by the final checkSinkSupport.
    if (has(same, DSD_WORD32)) {
        layout = sameOrder | swappedEndian;
        routine = &SyncConvert::memcpySyncByteSwap32;
    } else if (has(other, DSD_WORD32)) {
        if (has(other, swappedEndian)) {
            layout = otherOrder | swappedEndian;
            routine = &SyncConvert::memcpySyncBitByteSwap32;
        } else {
            layout = otherOrder | hostEndian;
            routine = &SyncConvert::memcpySyncBitSwap32;
        }
    } else {
        return false;
    }

    // The texts name the host layout, then the chosen one.
    const bool toLsb = (layout & DSD_LSB) != 0;
    const bool toLittle = (layout & DSD_LITTLE) != 0;
    if (hostLsb) {
        if (hostLittle)
            text = toLsb ? "DSD COVERT LSB little -> LSB Big"
                         : (toLittle ? "DSD COVERT LSB little -> MSB little" : "DSD COVERT LSB little -> MSB Big");
        else
            text = toLsb ? "DSD COVERT LSB Big -> LSB little"
                         : (toLittle ? "DSD COVERT LSB Big -> MSB little" : "DSD COVERT LSB Big -> MSB Big");
    } else {
        if (hostLittle)
            text = !toLsb ? "DSD COVERT MSB littele -> MSB Big"
                          : (toLittle ? "DSD COVERT MSB littele -> LSB littele" : "DSD COVERT MSB littele -> LSB Big");
        else
            text = !toLsb ? "DSD COVERT MSB Big -> MSB littele"
                          : (toLittle ? "DSD COVERT MSB Big -> LSB littele" : "DSD COVERT MSB Big -> LSB Big");
    }
    VZLOG(6, text);

    // Keeps the channel byte and speed word of the host format and replaces its type group with
    // DSD1, 32-bit words and the chosen layout.
    const FormatConfigure candidate((word & ~TYPE_GROUP) | DSD1 | DSD_WORD32 | layout);
    // A refusal here returns before any member is written, so sinkConfig and conversion keep their
    // earlier values.
    if (!checkSinkSupport(candidate)) return false;
    sinkConfig = candidate;
    conversion = routine;
    hostConfig = host;
    return true;
}

// With adjust, a latency under 8 cycles is raised to 8 cycles, capped at latencyMax; e.g. a 1000
// µs cycle and 5 units (500 µs) give 0 cycles, so 1000 × 2 / 25 = 80 units (8000 µs) are sent.
// Only the value sent changes; the latency member keeps its value.
bool Sync::connectPrepare(bool adjust)
{
    joinEndedWorker();
    uint16_t l = latency;
    const ZEFRA::Clock cycleUs = profiles.getCycleTime() / ZEFRA::CLOCK_MICROSECOND;
    // Without a cycle there is nothing to cover.
    if (adjust && cycleUs != 0 && static_cast<ZEFRA::Clock>(l) * 100 / cycleUs < 8) {
        const ZEFRA::Clock eight = cycleUs * 2 / 25;
        const uint16_t old = l;
        l = static_cast<uint16_t>(std::min<ZEFRA::Clock>(eight, latencyMax));
        VZLOG(6, "latency change " << old * 100 << "us to " << l * 100 << "us");
    }

    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(CONNECTPRE_REQ, STATUS_NONE, FormatPreConfigure(sinkConfig, l).getWord());
    if (!exchange(request, targetAddress, CONNECTPRE_ANS, answer, CONNECTPRE_TIMEOUT)) {
        VZLOG(3, "wth CR send err");
        failToIdle(IdleReason::Failed);
        return false;
    }
    // A silent or refusing target ends the preparation as success without the host name exchange.
    if (answer.empty()) return true;
    VZLOG(6, "CONNECTPRE_REQ latency=" << FormatPreConfigure(answer.getOption()).getLatency() * 100 << "us");

    ConnectionBuffer name(getSocket());
    name.set(HOSTNAME_REQ, STATUS_OK, hostId);
    name.set_str(hostName);
    // A failed host name exchange records Failed but, unlike the CONNECTPRE failure, leaves the
    // state as it is.
    if (exchange(name, targetAddress, HOSTNAME_ANS, answer, REQUEST_TIMEOUT)) return true;
    noteIdleReason(IdleReason::Failed);
    return false;
}

// Going idle before the join makes a previous worker leave its loop, so the join cannot hang on a
// running stream.
bool Sync::connect(int cpu)
{
    if (cpu >= 0) workerCpu = cpu;
    state = STATE_IDLE;
    if (worker.joinable()) worker.join();
    // Only this attempt's failure may be reported for it.
    clearIdleReason();
    if (!sinkConfig.isValid()) {
        VZLOG(3, "sinkConfig invalid");
        noteIdleReason(IdleReason::FormatRefused);
        return false;
    }
    playFlag = false;
    disconnectFlag = false;
    disconnectAt = 0;
    // The state must be connecting before the worker starts, because the worker's enterStreaming
    // only moves on from connecting.
    state = STATE_CONNECTING;
    if (!startSyncWorker()) {
        VZLOG(3, "Sync Worker Start Error");
        noteIdleReason(IdleReason::Failed);
        state = STATE_IDLE;
        playFlag = false;
        Connection::close();
        if (worker.joinable()) worker.join();
        return false;
    }
    return true;
}

// Returns true after a time-out as well; the 50 ms slices let a stopStarts() call from a signal
// handler, which cannot notify, be seen within one slice.
bool Sync::connectWait()
{
    const uint32_t current = state;
    if (current != STATE_CONNECTING && current != STATE_STREAMING) return false;
    bool left = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        // In slices: stopStarts() cannot notify from a signal handler.
        const auto leftConnecting = [this] { return state != STATE_CONNECTING; };
        while (!(left = leftConnecting()) && !startsAreStopped()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            condition.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)), leftConnecting);
        }
    }
    if (left) {
        VZLOG(6, "connectWait notimeout");
    } else {
        VZLOG(6, "connectWait timeout");
    }
    VZLOG(6, "connectWait " << state.load());
    return true;
}

void Sync::disconnect_flgset()
{
    // Only a streaming session moves on; the worker may end it meanwhile.
    uint32_t expected = STATE_STREAMING;
    // The time is stored as the steady clock's own tick count, and 0 means no request, which
    // disconnectDeadline reads as starting the grace now.
    if (!state.compare_exchange_strong(expected, STATE_DISCONNECTING)) return;
    disconnectAt = std::chrono::steady_clock::now().time_since_epoch().count();
    statusUpdate();
    disconnectFlag = true;
    VZLOG(6, "discone flgset");
}

// E.g. a request 3 s ago has a passed deadline of 2.5 s after it, so the result is now plus 100
// ms.
std::chrono::steady_clock::time_point Sync::disconnectDeadline() const
{
    using Steady = std::chrono::steady_clock;
    const Steady::rep at = disconnectAt.load();
    const Steady::time_point now = Steady::now();
    if (at == 0) return now + DISCONNECT_GRACE;
    const Steady::time_point until = Steady::time_point(Steady::duration(at)) + DISCONNECT_GRACE;
    // A request long ago still leaves the worker a moment to see it.
    return std::max(until, now + std::chrono::milliseconds(100));
}

// When the worker ended the stream between the state check and disconnect_flgset, the flag is
// still set so a later disconnectWait joins it.
void Sync::disconnect(bool wait)
{
    VZLOG(6, "discone");
    const uint32_t now = state;
    if (now != STATE_STREAMING && now != STATE_DISCONNECTING) return;
    if (now == STATE_STREAMING) disconnect_flgset();
    disconnectFlag = true;
    if (wait) {
        endWorkerBy(disconnectDeadline());
        VZLOG(6, "discone done");
    }
}

bool Sync::disconnectWait()
{
    if (!disconnectFlag) {
        VZLOG(6, "discone wait cancel");
        return false;
    }
    endWorkerBy(disconnectDeadline());
    VZLOG(6, "discone done");
    return true;
}

// The worker reads the flag once per cycle, so the change takes effect on its next cycle; the
// returned state is a snapshot.
uint32_t Sync::play()
{
    playFlag.exchange(true);
    const uint32_t now = state;
    VZLOG(6, "play " << now);
    return now;
}

uint32_t Sync::stop()
{
    playFlag.exchange(false);
    const uint32_t now = state;
    VZLOG(6, "stop " << now);
    return now;
}

// FORMAT_REQ with option 0 is the cheap areas request, used here only to see whether an answer
// comes. The outcome says why it failed: silence becomes NoAnswer, a socket failure Failed, and
// anything else TargetRefused.
bool Sync::is_active()
{
    joinEndedWorker();
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(FORMAT_REQ, STATUS_NONE, uint64_t{0});
    AckOutcome outcome = AckOutcome::Failed;
    if (exchange(request, targetAddress, FORMAT_ANS, answer, REQUEST_TIMEOUT, outcome) && !answer.empty()) {
        return true;
    }
    noteIdleReason(outcome == AckOutcome::Silent   ? IdleReason::NoAnswer
                   : outcome == AckOutcome::Failed ? IdleReason::Failed
                                                   : IdleReason::TargetRefused);
    return false;
}

// Both values are in 100 µs units; the sum is converted to clock units and the lowest bit is
// forced on, so the result is always odd.
ZEFRA::Clock Sync::getLatency() const
{
    return (static_cast<ZEFRA::Clock>(hw) + latency) * LATENCY_UNIT | 1;
}

// Every profile calculation below gets sinkConfig and the packet budget from setPackSize, so they
// are to be called after setSink and setSinkConfigure.
ProfileInputs Sync::profileInputs() const
{
    ProfileInputs in;
    in.sinkConfig = sinkConfig;
    in.maxPacketSize = maxPacketSize;
    in.maxPacketCount = maxPacketCount;
    return in;
}

bool Sync::configTransferFix(ZEFRA::Clock c, int count)
{
    return profiles.configTransferFix(profileInputs(), c, count);
}
bool Sync::configTransferVar(ZEFRA::Clock c, int count)
{
    return profiles.configTransferVar(profileInputs(), c, count);
}
bool Sync::configTransferFixAuto(ZEFRA::Clock c) { return profiles.configTransferFixAuto(profileInputs(), c); }
bool Sync::configTransferVarAuto(ZEFRA::Clock c) { return profiles.configTransferVarAuto(profileInputs(), c); }
bool Sync::configTransferRandom(ZEFRA::Clock minCycle, ZEFRA::Clock c, int count)
{
    return profiles.configTransferRandom(profileInputs(), minCycle, c, count);
}
bool Sync::configTransferVarMax(ZEFRA::Clock limit) { return profiles.configTransferVarMax(profileInputs(), limit); }
bool Sync::configTransferAuto(ZEFRA::Clock limit, ZEFRA::Clock c, ZEFRA::Clock fallbackLimit)
{
    return profiles.configTransferAuto(profileInputs(), limit, c, fallbackLimit);
}
bool Sync::setConfigTransfer(const Profile& p) { return profiles.setConfigTransfer(profileInputs(), p); }
ProfileMaker Sync::getProfileMaker(ZEFRA::Clock limit) { return profiles.getProfileMaker(profileInputs(), limit); }

// The base versions do nothing beyond success: getNewStreamCmp always continues, and statusUpdate
// ignores state changes unless a derived class overrides it.
bool Sync::getNewStreamCmp() { return true; }

void Sync::statusUpdate() {}

}  // namespace VELANTO
