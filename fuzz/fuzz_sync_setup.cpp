// The session's negotiation with a target that answers with arbitrary
// datagrams: formats, parameters, latency, framing, packet budget and probe
// (setSink), then the stream's preparation (connectPrepare) and the
// liveness question (is_active).
//
// Input: three bytes of settings (framing asked for and worker flags, the
// latency asked for, the path's MTU), then the script of fuzz/ScriptedNet.h;
// a shaped packet is the awaited answer (selector & 3: 0 and 3 granted, 1
// refused, 2 the request echoed).
//
// What the session keeps must be what the target said, read here from the
// exchanges as the target saw them: the support words from the format
// answers, hardware and maximum latency from the first latency answer and
// the latency from the last, the framing offer, the packet budget and the
// packet size of the MTU settled on; a transport failure during an operation
// makes it fail (bar the optional budget question and path probes, which
// fall back to the defaults); the session is alive exactly when the format
// question is answered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/ScriptedNet.h"
#include "stream/Sync.h"

using namespace VELANTO;
using fuzznet::check;
using fuzznet::ExchangeLog;
using fuzznet::IP;

namespace {

constexpr uint64_t FORMAT = CH2 | PCM_S16 | BASE_48000 | MULT_1;

class SetupSync : public Sync {
public:
    explicit SetupSync(ZEFRA::EthernetSocket& control) : Sync(control, nullptr) {}
    bool getNewStream(_velanto_stream&) override { return false; }
    bool startSyncWorker() override { return false; }
};

uint32_t load32(const fuzznet::Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// What setSink kept against the exchanges it made.
void checkKept(const SetupSync& sync, const ExchangeLog& log, const IP& target, bool failed)
{
    check(sync.getTargetAddress() == target);

    // Support words: the group answers, each by what it asked for.
    uint64_t pcm = 0, lsb = 0, msb = 0;
    for (const ExchangeLog::Exchange* e : log.of(FORMAT_REQ)) {
        if (e->asked.option == 0 || !e->answered) continue;
        uint64_t& word = e->asked.option == DSD_LSB ? lsb : e->asked.option == DSD_MSB ? msb : pcm;
        word = e->answer.option;
    }
    check(sync.getSinkSupportPCM().getWord() == pcm);
    check(sync.getSinkSupportDSDlsb().getWord() == lsb);
    check(sync.getSinkSupportDSDmsb().getWord() == msb);
    check(pcm != 0 || lsb != 0 || msb != 0);

    // Latency: a successful negotiation had every latency question answered.
    const auto latency = log.of(LATENCY_REQ);
    check(!latency.empty() && latency.size() <= 2);
    for (const ExchangeLog::Exchange* e : latency) check(e->answered);
    check(sync.getHw() == latency.front()->answer.o[1]);
    check(sync.getLatencyMax() == latency.front()->answer.o[2]);
    check(sync.getLatencyUnits() == latency.back()->answer.o[0]);

    const auto channel = log.of(SYNCHRO_CHANNEL_REQ);
    check(channel.size() == 1);
    check(channel[0]->ended || channel[0]->sends == 3);
    check(sync.getMsa() == (channel[0]->answered ? channel[0]->answer.o[0] : 0));
    if (sync.getMsMode() == Sync::MS_DISABLE) check(sync.getMsResult() == Sync::MS_RESULT_DISABLE);
    // The raw framing needs a raw socket, which this session does not have.
    check(sync.getMsResult() != Sync::MS_RESULT_DDS);

    // Packet budget: the first DATASIZE_REQ, without payload; the probes
    // come after it (the smallest probe has no payload either).
    const auto sizes = log.of(DATASIZE_REQ);
    const ExchangeLog::Exchange* budget = sizes.empty() ? nullptr : sizes.front();
    check(budget != nullptr || failed);
    if (budget != nullptr) check(budget->request.size() == MESSAGE_HEADER_SIZE);
    if (budget != nullptr && budget->answered) {
        const fuzznet::Message& a = budget->answer;
        check(sync.getDataSizeMin() == a.o[0] && sync.getCycleBytes() == a.o[1] && sync.getDataSizeReq() == a.o[2]);
        check(sync.getDataSizeMax() == (a.payload.size() > 7 ? load32(a.payload, 4) : 0));
    } else {
        check(sync.getDataSizeMin() == 1500 && sync.getCycleBytes() == 15000 && sync.getDataSizeReq() == 1500 &&
              sync.getDataSizeMax() == 0);
    }
    // The packet size follows from the path's MTU: the default or one of
    // the sizes probed, less what the framing adds.
    bool fits = false;
    std::vector<unsigned> mtus = {1500};
    for (const ExchangeLog::Exchange* e : log.of(DATASIZE_REQ))
        if (e != budget) mtus.push_back(static_cast<unsigned>(e->request.size()) + 48);
    for (unsigned mtu : mtus) {
        unsigned expected = 0;
        switch (sync.getMsResult()) {
        case Sync::MS_RESULT_MODE1: expected = mtu - 49; break;
        case Sync::MS_RESULT_MODE2: expected = mtu - 50; break;
        default: expected = (mtu - 64) & ~7u; break;
        }
        fits = fits || sync.getMaxPacketSize() == expected;
    }
    check(fits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    fuzznet::useScriptClock();
    static constexpr Sync::MSMODE MODES[] = {Sync::MS_DISABLE, Sync::MS_MODE1, Sync::MS_MODE2,
                                              static_cast<Sync::MSMODE>(Sync::MS_DDS | Sync::MS_MODE1),
                                              static_cast<Sync::MSMODE>(Sync::MS_DDS | Sync::MS_MODE2),
                                              Sync::MS_DDS};
    const Sync::MSMODE msmode = MODES[(data[0] & 7) % 6];
    const bool prelude = (data[0] & 0x08) != 0;
    uint32_t mode = 0;
    if (data[0] & 0x10) mode |= Sync::NODDS;
    if (data[0] & 0x20) mode |= Sync::NOMTUTEST;
    const bool adjust = (data[0] & 0x40) != 0;
    const ZEFRA::Clock latencyRequest = data[1] * Sync::LATENCY_UNIT;
    const unsigned amtu = 1500 + data[2] * 32u;

    fuzznet::ScriptedNet net(data + 3, size - 3);
    ExchangeLog log;
    net.onSend = [&](const IP& to, const uint8_t* p, size_t n) { log.sent(to, p, n); };
    net.onDeliver = [&](const IP& from, const fuzznet::Bytes& b) { log.delivered(from, b); };
    net.interfaces[fuzznet::linkAddress(1, 2, 0)].mtu = 9000;

    const IP target = fuzznet::linkAddress(0x10, 2, 0x4000);
    SetupSync sync(net);
    check(sync.open(static_cast<Sync::THRED_MODE>(mode), 100 * ZEFRA::CLOCK_MILLISECOND, 2, "fuzz", 7, -1, -1, 0,
                    msmode));

    // Every operation that meets a transport failure fails, except that
    // the packet budget and the path probes are optional: a failure there
    // leaves the defaults.
    int failures = net.failures();
    const bool sink = sync.setSink(target, latencyRequest, prelude, amtu);
    const bool failed = net.failures() != failures;
    if (failed && sink) {
        // The framing question was settled: answered, or silent to the end.
        const auto channel = log.of(SYNCHRO_CHANNEL_REQ);
        check(channel.size() == 1 && (channel[0]->ended || channel[0]->sends == 3));
    }
    for (const ExchangeLog::Exchange& e : log.list) check(e.sends <= 3 && fuzznet::sameEndpoint(e.peer, target));
    if (!sink) return 0;
    checkKept(sync, log, target, failed);

    if (!sync.setSinkConfigure(FormatConfigure(FORMAT))) return 0;
    check((FORMAT & ~sync.getSinkSupportPCM().getWord()) == 0);
    sync.configTransferFix(10 * ZEFRA::CLOCK_MILLISECOND, 1);

    failures = net.failures();
    const size_t before = log.list.size();
    const bool prepared = sync.connectPrepare(adjust);
    if (net.failures() != failures) check(!prepared);
    if (log.list.size() > before) check(log.list[before].asked.id == CONNECTPRE_REQ);

    failures = net.failures();
    const size_t asked = log.list.size();
    const bool active = sync.is_active();
    if (net.failures() != failures) {
        check(!active);
    } else {
        // Alive exactly when the format question was answered.
        check(log.list.size() == asked + 1 && log.list[asked].asked.id == FORMAT_REQ);
        check(active == log.list[asked].answered);
    }
    return 0;
}
