#pragma once
// A packet transport for the fuzz targets of exchanges with one target: what
// arrives is read from the fuzzer's input, what goes out is handed to the
// target's checks, and the clock is the transport's own, so a run takes no
// real time and touches no network.
//
// The script, one receive at a time:
//
//   control byte c, then (for a packet) a 16-bit little-endian length and
//   that many bytes (cut short by the end of the input)
//     c & 3 == 0   nothing arrives: the clock moves to the wait's end and
//                  (c >> 2) x 250 us beyond it (a late wake-up); the
//                  target's quiet hook gets c >> 2
//     c & 3 == 1   the bytes arrive from the peer (where the latest packet
//                  went, or the fixed peer when one is set)
//     c & 3 == 2   the bytes arrive from a stranger on the same link
//     c & 3 == 3   from the peer, reshaped by the target's shaper with
//                  selector c >> 2 (by default into the awaited answer)
//
// The end of the input is a socket error, and so is every call after it,
// so every run ends. Every packet is delivered in storage of exactly its own
// size, so a read past what arrived is a heap overflow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "stream/Send.h"

namespace fuzznet {

using IP = ZEFRA::IPAddress;
using Bytes = std::vector<uint8_t>;

inline void check(bool ok)
{
    if (!ok) std::abort();
}

inline ZEFRA::Clock& clock()
{
    static ZEFRA::Clock now = ZEFRA::CLOCK_SECOND;
    return now;
}
inline ZEFRA::Clock fakeNow() { return clock(); }

// The transport's clock replaces the system's for the whole process.
inline void useScriptClock()
{
    clock() = ZEFRA::CLOCK_SECOND;
    ZEFRA::ZefraClockNow = fakeNow;
}

inline IP linkAddress(uint8_t last, uint32_t index, uint16_t port)
{
    IP a;
    a.address[0] = 0xfe;
    a.address[1] = 0x80;
    a.address[15] = last;
    a.if_index = index;
    a.setPort(port);
    return a;
}

inline bool sameEndpoint(const IP& a, const IP& b)
{
    return std::memcmp(a.address, b.address, 16) == 0 && std::memcmp(a.port, b.port, 2) == 0 &&
           a.if_index == b.if_index;
}

// The header of a full-framing message over the first 16 bytes (the rest
// the payload), with a length word that describes them.
inline void shapeMessage(Bytes& b, uint16_t id, uint16_t statusSet, uint16_t statusClear)
{
    using namespace VELANTO;
    if (b.size() < MESSAGE_HEADER_SIZE) b.resize(MESSAGE_HEADER_SIZE, 0);
    if (b.size() > MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE) b.resize(MESSAGE_MAX_PAYLOAD + MESSAGE_HEADER_SIZE);
    const uint16_t payload = static_cast<uint16_t>(b.size() - MESSAGE_HEADER_SIZE);
    b.resize(messageTotal(payload), 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], lengthWord(payload));
    store16(&b[HEADER_MESSAGE], id);
    const uint16_t status = static_cast<uint16_t>((load16(&b[HEADER_STATUS]) | statusSet) & ~statusClear);
    store16(&b[HEADER_STATUS], status);
}

class ScriptedNet : public ZEFRA::EthernetSocket {
public:
    // Every packet that goes out: where to (as addressed) and its bytes.
    using SendHook = std::function<void(const IP& to, const uint8_t* bytes, size_t size)>;
    // Turns the bytes into what the target wants to test.
    using Shaper = std::function<void(Bytes& bytes, uint8_t selector)>;
    using QuietHook = std::function<void(uint8_t selector)>;
    // Every non-empty packet that arrives, with its sender.
    using DeliverHook = std::function<void(const IP& from, const Bytes& bytes)>;
    // May change the sender the script chose for a packet (control byte c).
    using SourceHook = std::function<void(IP& source, uint8_t c)>;

    ScriptedNet(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    SendHook onSend;
    Shaper shape;
    QuietHook onQuiet;
    DeliverHook onDeliver;
    SourceHook pickSource;
    // Interfaces getIfList reports (none unless the target adds them), and
    // those it adds when asked to keep the loopback.
    ZEFRA::InterfaceMap interfaces;
    ZEFRA::InterfaceMap loopbackInterfaces;
    // When set, packets "from the peer" come from here instead of from
    // wherever the latest packet went.
    bool fixedPeer = false;
    IP peer;

    // How many times the transport has reported a failure.
    int failures() const { return failures_; }
    // MessageID of the latest full-framing packet sent (0 when none).
    uint16_t lastRequest() const { return lastRequest_; }
    const IP& lastTo() const { return lastTo_; }
    // The latest non-empty packet that arrived (from anyone).
    const Bytes& lastDelivered() const { return lastDelivered_; }

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& receives, IP* from, ZEFRA::EthernetSocket* other) override
    {
        if (p_ == end_) return fail();
        for (ZEFRA::EthernetBuffer* b : sends) {
            check(b != nullptr && b->len >= 0 && b->offset >= 0 && b->offset + b->len <= b->total);
            const auto* u = dynamic_cast<ZEFRA::UDPV6EBuffer*>(b);
            if (u != nullptr && u->getTarget() != nullptr) {
                const sockaddr_in6& to = *u->getTarget();
                std::memcpy(lastTo_.address, &to.sin6_addr, 16);
                std::memcpy(lastTo_.port, &to.sin6_port, 2);
                lastTo_.if_index = to.sin6_scope_id;
            }
            const uint8_t* bytes = b->data + b->offset;
            if (b->len >= 6 && VELANTO::load16(bytes) == VELANTO::MESSAGE_MAGIC)
                lastRequest_ = VELANTO::load16(bytes + VELANTO::HEADER_MESSAGE);
            if (onSend) onSend(lastTo_, bytes, static_cast<size_t>(b->len));
        }

        uint64_t slot = firstEmpty(receives);
        if (slot == receives.count) {
            moveTo(deadline);
            return true;
        }
        if (other != nullptr && other != this) {
            // The receiving side is another transport: one packet per call,
            // as a real one does.
            ZEFRA::Array<ZEFRA::EthernetBuffer*> none;
            while (slot < receives.count) {
                if (!other->send_receive(none, deadline, receives, from, nullptr)) return false;
                const uint64_t next = firstEmpty(receives);
                if (next == slot) return true;
                slot = next;
            }
            // A full list waits out the deadline, as a real transport does.
            moveTo(deadline);
            return true;
        }
        // Without packets to send the call is one receive; with them the
        // transport receives until the deadline or until the list is full.
        do {
            if (p_ == end_) return fail();
            const uint8_t c = *p_++;
            if ((c & 3) == 0) {
                moveTo(deadline);
                clock() += static_cast<ZEFRA::Clock>(c >> 2) * 250 * ZEFRA::CLOCK_MICROSECOND;
                if (onQuiet) onQuiet(static_cast<uint8_t>(c >> 2));
                return true;
            }
            Bytes bytes = take();
            IP source = fixedPeer ? peer : lastTo_;
            if ((c & 3) == 2) source = linkAddress(0xEE, source.if_index, source.getPort());
            if (pickSource) pickSource(source, c);
            if ((c & 3) == 3) {
                if (shape) {
                    shape(bytes, static_cast<uint8_t>(c >> 2));
                } else {
                    answerShape(bytes, static_cast<uint8_t>(c >> 2));
                }
            }
            deliver(*receives[slot], bytes);
            receives[slot]->sender = source;
            if (!bytes.empty()) {
                lastDelivered_ = bytes;
                if (onDeliver) onDeliver(source, bytes);
            }
            if (from != nullptr && !bytes.empty()) *from = source;
            if (bytes.empty()) return true;  // an empty datagram reads as nothing
            slot = firstEmpty(receives);
        } while (!sends.empty() && slot < receives.count);
        if (slot == receives.count) moveTo(deadline);
        return true;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const IP&) override { return true; }
    bool raw_connect(unsigned short) override { return false; }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new ZEFRA::UDPV6EBuffer();
        b->data = data;
        b->total = b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap& map, bool keep_loopback) override
    {
        map = interfaces;
        if (keep_loopback) map.insert(loopbackInterfaces.begin(), loopbackInterfaces.end());
        return true;
    }

    // The awaited answer (the latest request + 1): selector & 3 gives
    // 0, 3 an answer with STATUS_OK, 1 a refusal, 2 the request echoed.
    void answerShape(Bytes& b, uint8_t selector) const
    {
        using namespace VELANTO;
        const uint16_t answer = lastRequest_ == PRELUDE_REQ ? FORMAT_ANS : static_cast<uint16_t>(lastRequest_ + 1);
        switch (selector & 3) {
        case 1: shapeMessage(b, answer, 0, STATUS_OK); break;
        case 2: shapeMessage(b, lastRequest_, 0, 0); break;
        default: shapeMessage(b, answer, STATUS_OK, 0); break;
        }
    }

    // The next bytes of the script (a 16-bit length, then that many), also
    // for a target that takes settings from the input as it goes.
    Bytes take()
    {
        size_t n = 0;
        for (int i = 0; i < 2 && p_ != end_; ++i) n |= static_cast<size_t>(*p_++) << (8 * i);
        n = std::min(n, static_cast<size_t>(end_ - p_));
        Bytes bytes(p_, p_ + n);
        p_ += n;
        return bytes;
    }

private:
    static uint64_t firstEmpty(const ZEFRA::Array<ZEFRA::EthernetBuffer*>& list)
    {
        uint64_t i = 0;
        while (i < list.count && (list[i] == nullptr || list[i]->len != 0)) ++i;
        return i;
    }
    static void moveTo(ZEFRA::Clock deadline)
    {
        if (deadline != 0 && ZEFRA::clockDiff(deadline, clock()) > 0) clock() = deadline;
    }
    bool fail()
    {
        ++failures_;
        return false;
    }
    // Fresh storage of exactly the packet's size each time.
    static void deliver(ZEFRA::EthernetBuffer& buf, const Bytes& bytes)
    {
        auto& own = dynamic_cast<ZEFRA::UDPV6EBuffer&>(buf);
        own.alloc(0, 0);
        own.alloc(static_cast<int>(bytes.size()), 0);
        if (!bytes.empty()) std::memcpy(own.data, bytes.data(), bytes.size());
        own.len = static_cast<int32_t>(bytes.size());
    }

    const uint8_t* p_;
    const uint8_t* const end_;
    IP lastTo_;
    uint16_t lastRequest_ = 0;
    int failures_ = 0;
    Bytes lastDelivered_;
};

// A full-framing message read on its own terms: at least a header, the
// magic, and a length word whose total lies within the bytes and leaves
// room for its padding count.
struct Message {
    uint16_t id = 0;
    uint16_t status = 0;
    uint16_t o[4] = {};
    uint64_t option = 0;
    Bytes payload;
};

inline bool readMessage(const uint8_t* p, size_t n, Message& m)
{
    if (n < 16 || (p[0] | (p[1] << 8)) != 0x0064) return false;
    const uint16_t word = static_cast<uint16_t>(p[2] | (p[3] << 8));
    const int32_t payload = static_cast<int32_t>(word ^ 7u) - 23;
    if (payload < 0 || (word & 0xFFF8u) > n) return false;
    m.id = static_cast<uint16_t>(p[4] | (p[5] << 8));
    m.status = static_cast<uint16_t>(p[6] | (p[7] << 8));
    m.option = 0;
    for (int i = 0; i < 4; ++i) {
        m.o[i] = static_cast<uint16_t>(p[8 + 2 * i] | (p[9 + 2 * i] << 8));
        m.option |= static_cast<uint64_t>(m.o[i]) << (16 * i);
    }
    m.payload.assign(p + 16, p + 16 + payload);
    return true;
}

// The request/answer exchanges of a run as the target sees them: a request
// goes out (again, with the same bytes, while unanswered), and the first
// valid packet from the asked peer that carries the answer's MessageID or
// the request's own ends it: answered with STATUS_OK, refused without,
// unsupported for the echo. Fed from the transport's hooks.
class ExchangeLog {
public:
    struct Exchange {
        Bytes request;
        Message asked;
        IP peer;
        int sends = 0;
        bool ended = false;
        bool answered = false;
        Message answer;  // when answered
    };

    void sent(const IP& to, const uint8_t* p, size_t n)
    {
        Message m;
        if (!readMessage(p, n, m)) return;
        if (!list.empty() && !list.back().ended && list.back().sends < 3 && list.back().request.size() == n &&
            std::memcmp(list.back().request.data(), p, n) == 0 && sameEndpoint(list.back().peer, to)) {
            ++list.back().sends;
            return;
        }
        Exchange e;
        e.request.assign(p, p + n);
        e.asked = m;
        e.peer = to;
        e.sends = 1;
        list.push_back(std::move(e));
    }

    void delivered(const IP& from, const Bytes& b)
    {
        if (list.empty() || list.back().ended) return;
        Exchange& e = list.back();
        Message m;
        if (!sameEndpoint(from, e.peer) || !readMessage(b.data(), b.size(), m)) return;
        const uint16_t answerId = e.asked.id == VELANTO::PRELUDE_REQ ? uint16_t{VELANTO::FORMAT_ANS}
                                                                     : static_cast<uint16_t>(e.asked.id + 1);
        if (m.id != answerId && m.id != e.asked.id) return;
        e.ended = true;
        if (m.id == answerId && (m.status & VELANTO::STATUS_OK) != 0) {
            e.answered = true;
            e.answer = m;
        }
    }

    // The answered exchanges of request id, in order.
    std::vector<const Exchange*> of(uint16_t id) const
    {
        std::vector<const Exchange*> out;
        for (const Exchange& e : list)
            if (e.asked.id == id) out.push_back(&e);
        return out;
    }

    std::vector<Exchange> list;
};

}  // namespace fuzznet
