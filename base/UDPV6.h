#pragma once
// The packet transport over an IPv6 UDP socket (or, opened raw, a packet
// socket) and its packet buffer. One thread at a time uses a transport; a
// second transport may do its receiving (send_receive's other).

#include <netinet/in.h>

#include <memory>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "base/Socket.h"

namespace ZEFRA {

// A packet whose area is either caller-owned bytes (UDPV6::alloc) or its own
// storage, grown once and then only resized through the logical length, so
// that a reused packet never reallocates.
class UDPV6EBuffer final : public EthernetBuffer {
public:
    UDPV6EBuffer() = default;
    ~UDPV6EBuffer() override = default;

    // Storage for header + payload bytes. Without storage: created (true).
    // With storage and n > 0: grown when shorter than n (true), else only its
    // logical length is set, nothing moves (false). n == 0 releases non-empty
    // storage (true) and leaves empty storage alone (false). A negative size
    // or one above INT32_MAX changes nothing and gives false.
    bool alloc(int payload, int header) override;
    void setTo(const IPAddress& addr) override;
    // Sets only the scope-id field of the target (created when missing).
    void raw_setTo(unsigned short index) override;
    void calculate() override {}

    // Null until alloc / setTo / raw_setTo create them.
    Buffer* getStorage() { return storage_.get(); }
    const sockaddr_in6* getTarget() const { return target_.get(); }

private:
    std::unique_ptr<Buffer> storage_;
    std::unique_ptr<sockaddr_in6> target_;
};

class UDPV6 : public Socket, public EthernetSocket {
public:
    UDPV6() = default;
    ~UDPV6() override;

    using EthernetSocket::receive;
    using EthernetSocket::send;
    using Socket::receive;
    using Socket::send;

    bool send_receive(Array<EthernetBuffer*>& sends, Clock deadline, Array<EthernetBuffer*>& receives,
                      IPAddress* from, EthernetSocket* other) override;
    int get_sendbuffer_listcount() override { return 1; }
    bool member(const IPAddress& group) override { return memberV6(group); }
    bool raw_connect(unsigned short index) override { return is_open_raw(index); }
    // A UDPV6EBuffer over data: total = len = size, offset 0, no storage, no
    // target. The flag is not used.
    EthernetBuffer* alloc(unsigned char* data, int size, bool flag) override;
    bool getIfList(InterfaceMap& list, bool keep_loopback) override
    {
        return getMyLocalAddresV6(list, keep_loopback);
    }
    // What has arrived, in batches of up to RECEIVE_BATCH datagrams per
    // system call (a packet socket reads one at a time).
    bool receiveAvailable(Array<EthernetBuffer*>& receives) override;
    // Launch times go with datagrams over IPv6 UDP; a packet socket keeps
    // sending at once.
    bool launchTimes(int clockid) override;
    bool sendLaunched(Array<EthernetBuffer*>& sends, const Clock* launches, Clock wake) override;

private:
    // One packet into buf within timeout (0 polls): true with len 0 when
    // nothing came.
    bool receiveOne(EthernetBuffer& buf, IPAddress* from, Clock timeout);
    // Receives into receives[current] directly or through other, waiting at
    // most until the time until (0 = poll); moves current to the next empty
    // buffer when this one was filled.
    bool receiveStep(Array<EthernetBuffer*>& receives, uint64_t& current, Clock until, IPAddress* from,
                     EthernetSocket* other);
    bool sendList(Array<EthernetBuffer*>& sends);
};

}  // namespace ZEFRA
