// The send-MTU measurement against a target that answers its probes with
// arbitrary datagrams.
//
// Input: two bytes of the local interface's MTU (little-endian) and one
// byte choosing whether the target lies behind that interface, then the
// script of fuzz/ScriptedNet.h. A shaped packet answers the latest probe:
// selector & 3 gives 0 an intact answer (its size and checksum), 1 one with
// a wrong checksum, 2 the probe echoed (not supported), 3 an answer for
// another bit.
//
// The measurement is replayed here from what went out and came back: every
// probe must be the next candidate of the bit-by-bit search (at most three
// sends each, of the size it stands for, with the checksum of its own
// bytes), a candidate counts as passed exactly when an intact answer for its
// bit came from the target, and the result follows from that.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/ScriptedNet.h"
#include "stream/Connection.h"
#include "stream/FindMTU.h"

using namespace VELANTO;
using fuzznet::Bytes;
using fuzznet::check;
using fuzznet::IP;

namespace {

constexpr uint32_t HEADERS = 48;

uint32_t load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

#define NOT_COVERED __attribute__((no_sanitize("coverage"), noinline))

// The search as the target sees it. Left out of the coverage count: the
// fuzzer is to explore the measurement, not its replay.
class Replay {
public:
    Replay(uint32_t interfaceMtu, const IP& destination) : mtu_(interfaceMtu), destination_(destination) {}

    NOT_COVERED void sent(const IP& to, const uint8_t* p, size_t n)
    {
        check(fuzznet::sameEndpoint(to, destination_));
        if (probing_ && !settled_ && n == probe_.size() && std::memcmp(p, probe_.data(), n) == 0) {
            check(++sends_ <= 3);
            return;
        }
        check(!unsupported_);
        settle();
        fuzznet::Message m;
        check(fuzznet::readMessage(p, n, m));
        check(m.id == MEASMTU_REQ && m.o[0] == 0 && m.o[2] == 0 && m.o[3] == 0);
        // The next candidate of the search, of exactly its size.
        const int expected = nextBit();
        check(expected >= 0 && m.o[1] == static_cast<uint16_t>(expected));
        bit_ = expected;
        candidate_ = current_ | (1u << bit_);
        check(candidate_ > 64 && n == candidate_ - HEADERS);
        sum_ = 0;
        for (size_t i = MESSAGE_HEADER_SIZE; i < n; ++i) sum_ = static_cast<uint16_t>(sum_ + p[i]);
        probe_.assign(p, p + n);
        probing_ = true;
        settled_ = false;
        accepted_ = false;
        sends_ = 1;
    }

    NOT_COVERED void delivered(const IP& from, const Bytes& b)
    {
        if (!probing_ || settled_ || !fuzznet::sameEndpoint(from, destination_)) return;
        fuzznet::Message m;
        if (!fuzznet::readMessage(b.data(), b.size(), m)) return;
        if (m.id == MEASMTU_REQ) {
            unsupported_ = true;
            settled_ = true;
        } else if (m.id == MEASMTU_ANS && m.o[1] == bit_ && m.payload.size() >= 4) {
            settled_ = true;
            accepted_ = load32(m.payload.data()) == candidate_ - HEADERS && m.o[3] == sum_;
        }
    }

    // What the measurement must have reported when it ran to its end.
    NOT_COVERED bool expectedResult(uint32_t& active)
    {
        if (unsupported_) {
            active = 1500;
            return true;
        }
        settle();
        // No candidate left to probe: every lower bit either exceeds the
        // interface or would leave a probe of 64 bytes or less.
        const int left = nextBit();
        if (left >= 0) return false;
        active = current_;
        return smallest_ == false;
    }

    uint16_t sum() const { return sum_; }
    uint32_t candidate() const { return candidate_; }
    int bit() const { return bit_; }

private:
    NOT_COVERED void settle()
    {
        if (!probing_) return;
        if (settled_ && accepted_ && !unsupported_) current_ = candidate_;
        probing_ = false;
    }

    // The next bit the search probes from the state reached, -1 when there
    // is none; marks the search as given up when it reaches 64 bytes.
    NOT_COVERED int nextBit()
    {
        for (int b = (bit_ < 0 ? 16 : bit_) - 1; b >= 0; --b) {
            const uint32_t c = current_ | (1u << b);
            if (c > mtu_) continue;
            if (c <= 64) {
                smallest_ = true;
                return -1;
            }
            return b;
        }
        return -1;
    }

    const uint32_t mtu_;
    const IP destination_;
    Bytes probe_;
    bool probing_ = false;
    bool settled_ = false;
    bool accepted_ = false;
    bool unsupported_ = false;
    bool smallest_ = false;
    int sends_ = 0;
    int bit_ = -1;
    uint32_t current_ = 0;
    uint32_t candidate_ = 0;
    uint16_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    fuzznet::useScriptClock();
    // Every probe byte costs a run its time: mostly Ethernet sizes, in one
    // run of four up to jumbo frames, in one of four up to loopback's 64 KiB.
    uint32_t interfaceMtu = static_cast<uint32_t>(data[0] | (data[1] << 8));
    if ((data[2] & 6) < 4) interfaceMtu %= 2049;
    if ((data[2] & 6) == 4) interfaceMtu %= 9217;
    const bool known = (data[2] & 1) == 0;

    fuzznet::ScriptedNet net(data + 3, size - 3);
    net.interfaces[fuzznet::linkAddress(1, 2, 0)].mtu = static_cast<int32_t>(interfaceMtu);
    const IP target = fuzznet::linkAddress(0x10, known ? 2 : 3, 0x4000);
    IP destination = target;
    destination.setPort(DISCOVERY_PORT);

    Replay replay(interfaceMtu, destination);
    net.onSend = [&](const IP& to, const uint8_t* p, size_t n) { replay.sent(to, p, n); };
    net.onDeliver = [&](const IP& from, const Bytes& b) { replay.delivered(from, b); };
    net.shape = [&](Bytes& b, uint8_t selector) {
        switch (selector & 3) {
        case 2: fuzznet::shapeMessage(b, MEASMTU_REQ, 0, 0); return;
        case 3: fuzznet::shapeMessage(b, MEASMTU_ANS, STATUS_OK, 0); break;
        default: {
            if (b.size() < MESSAGE_HEADER_SIZE + 4) b.resize(MESSAGE_HEADER_SIZE + 4, 0);
            fuzznet::shapeMessage(b, MEASMTU_ANS, STATUS_OK, 0);
            store16(&b[HEADER_OPTION0 + 2], static_cast<uint16_t>(replay.bit()));
            const uint32_t whole = replay.candidate() - HEADERS;
            for (int i = 0; i < 4; ++i) b[MESSAGE_HEADER_SIZE + i] = static_cast<uint8_t>(whole >> (8 * i));
            const uint16_t sum = static_cast<uint16_t>(replay.sum() + ((selector & 3) == 1 ? 1 : 0));
            store16(&b[HEADER_OPTION0 + 6], sum);
            return;
        }
        }
        // Another bit than the one probed.
        store16(&b[HEADER_OPTION0 + 2], static_cast<uint16_t>(replay.bit() + 1 + (selector >> 2)));
    };

    Connection connection(net);
    uint32_t active = 0xDEADBEEF;
    uint32_t reported = 0xDEADBEEF;
    const bool result = measureSendMTU(connection, target, active, reported);

    if (!known) {
        // No interface leads to the target: nothing is sent.
        check(!result && reported == 0 && active == 1500 && net.failures() == 0);
        return 0;
    }
    check(reported == interfaceMtu);
    if (net.failures() != 0) {
        check(!result);
        return 0;
    }
    uint32_t expected = 0;
    const bool ok = replay.expectedResult(expected);
    check(result == ok);
    if (result) check(active == expected);
    return 0;
}
