#pragma once
// A packet transport without a network for the unit tests of exchanges with
// targets: every datagram sent is handed to onSend (which records it in the
// test's own terms and may answer by queueing into `incoming`), every receive
// takes the next entry of `incoming`, and the interface listing is whatever
// the test puts into `interfaces`. A receive with nothing to hand out waits
// out its deadline (waitOut), on the real clock unless a test overrides it.
// Not thread-safe: the code under test and the test share one thread.

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// One datagram as it left: its bytes and where it was sent (all zero when the
// packet named no destination).
struct Datagram {
    Bytes bytes;
    sockaddr_in6 to{};

    // The destination as an address, port and scope included (an empty
    // address when none was named).
    ZEFRA::IPAddress toAddress() const
    {
        ZEFRA::IPAddress a;
        if (to.sin6_family != AF_INET6) return a;
        std::memcpy(a.address, &to.sin6_addr, 16);
        std::memcpy(a.port, &to.sin6_port, 2);
        a.if_index = to.sin6_scope_id;
        return a;
    }
};

// What one receive gets: a packet, nothing (the wait runs out), or an error.
struct Incoming {
    enum Kind { PACKET, NOTHING, ERROR } kind = PACKET;
    Bytes bytes;
    ZEFRA::IPAddress from;
};

class RecordingTransport : public ZEFRA::EthernetSocket {
public:
    std::deque<Incoming> incoming;
    // Listed interfaces; ::1 only when the caller asks for the loopback.
    ZEFRA::InterfaceMap interfaces;
    bool listFails = false;
    std::vector<bool> listAsked;  // keep_loopback of every listing, in order
    int failSend = -1;            // the send (counted from 0) that fails
    int receives = 0;             // receives so far

    // Sends so far (failSend counts them from 0).
    int sendCount() const { return sends_; }

    void packet(const Bytes& bytes, const ZEFRA::IPAddress& from)
    {
        Incoming in;
        in.bytes = bytes;
        in.from = from;
        incoming.push_back(std::move(in));
    }
    void event(Incoming::Kind kind)
    {
        Incoming in;
        in.kind = kind;
        incoming.push_back(std::move(in));
    }

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& list, ZEFRA::IPAddress* from,
                      ZEFRA::EthernetSocket*) override
    {
        for (ZEFRA::EthernetBuffer* b : sends) {
            const bool failing = sends_++ == failSend;
            if (!onSend(datagramOf(*b), failing) || failing) return false;
        }
        if (!sends.empty() || list.empty()) return true;

        ZEFRA::EthernetBuffer& buf = *list[0];
        buf.len = 0;
        ++receives;
        const Incoming next = nextIncoming();
        if (next.kind == Incoming::ERROR) return false;
        if (next.kind == Incoming::NOTHING) {
            waitOut(deadline);
            return true;
        }
        auto& own = dynamic_cast<ZEFRA::UDPV6EBuffer&>(buf);
        own.alloc(static_cast<int>(next.bytes.size()), 0);
        if (!next.bytes.empty()) std::memcpy(own.data, next.bytes.data(), next.bytes.size());
        own.sender = next.from;
        if (from != nullptr) *from = next.from;
        return true;
    }
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const ZEFRA::IPAddress&) override { return true; }
    bool raw_connect(unsigned short) override { return true; }
    ZEFRA::EthernetBuffer* alloc(unsigned char* data, int size, bool) override
    {
        auto* b = new ZEFRA::UDPV6EBuffer();
        b->data = data;
        b->total = b->len = size;
        return b;
    }
    bool getIfList(ZEFRA::InterfaceMap& map, bool keep_loopback) override
    {
        listAsked.push_back(keep_loopback);
        map.clear();
        if (listFails) return false;
        for (const auto& [address, info] : interfaces)
            if (keep_loopback || !isLoopback(address)) map[address] = info;
        return true;
    }

protected:
    // A datagram going out, failing when it is the send failSend names (an
    // answer to it would never be asked for); false makes it fail as well.
    virtual bool onSend(const Datagram&, bool /*failing*/) { return true; }
    // What the next receive gets: by default the head of `incoming`, or
    // nothing once it is used up.
    virtual Incoming nextIncoming()
    {
        if (incoming.empty()) {
            Incoming none;
            none.kind = Incoming::NOTHING;
            return none;
        }
        Incoming next = std::move(incoming.front());
        incoming.pop_front();
        return next;
    }
    // A receive with nothing to hand out: sleeps until the deadline (0: none).
    virtual void waitOut(ZEFRA::Clock deadline)
    {
        const int64_t left = deadline == 0 ? 0 : ZEFRA::clockDiff(deadline, ZEFRA::ZefraClockNow());
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left / 1000));
    }

private:
    int sends_ = 0;

    static Datagram datagramOf(const ZEFRA::EthernetBuffer& b)
    {
        Datagram d;
        d.bytes.assign(b.data + b.offset, b.data + b.offset + b.len);
        const auto* u = dynamic_cast<const ZEFRA::UDPV6EBuffer*>(&b);
        if (u != nullptr && u->getTarget() != nullptr) d.to = *u->getTarget();
        return d;
    }
    static bool isLoopback(const ZEFRA::IPAddress& a)
    {
        return a.address[15] == 1 && std::all_of(a.address, a.address + 15, [](uint8_t x) { return x == 0; });
    }
};

}  // namespace testsupport
