#pragma once
// A packet transport that passes everything on to another one unchanged and
// remembers, per MessageID, the last full-framing message that went out and
// the last one that came back from the peer being watched. The library's
// operations only say true or false; the tool puts its find object on this
// transport to tell afterwards what the target actually answered (refused,
// did not support, stayed silent, acknowledged slot 17) and to follow a
// transfer's slot geometry for its progress bar.
//
// Nothing is added, dropped or changed on the way: the bytes on the wire are
// those of the inner transport alone. Used by one thread at a time, like the
// transport it wraps.

#include <cstdint>
#include <map>

#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "stream/Send.h"

namespace CTL {

class TrafficWatch : public ZEFRA::EthernetSocket {
public:
    // inner stays the caller's and must outlive this object.
    explicit TrafficWatch(ZEFRA::EthernetSocket& inner) : inner_(inner) {}
    ~TrafficWatch() override = default;

    // One message as seen on the wire. serial orders every message seen,
    // sent or received, from 1 on; 0: never seen.
    struct Seen {
        uint64_t serial = 0;
        uint16_t id = 0;
        uint16_t status = 0;
        uint16_t option[4] = {0, 0, 0, 0};
        uint32_t payload = 0;  // payload length by the length word

        bool present() const { return serial != 0; }
        bool ok() const { return (status & VELANTO::STATUS_OK) != 0; }
    };

    // How the peer met the last request of a kind.
    enum class Reply {
        NotSent,      // no such request went out
        Answered,     // its answer, with STATUS_OK
        Refused,      // its answer without STATUS_OK
        Unsupported,  // the request's own MessageID came back
        Silent,       // nothing came back for it
    };

    // From now on only messages from peer (address, port and interface) count
    // as received; what was recorded before is forgotten.
    void watch(const ZEFRA::IPAddress& peer);

    Seen lastSent(uint16_t id) const;
    Seen lastReceived(uint16_t id) const;
    // The reply to the last request with MessageID request whose answer is
    // answer; got receives the message that decided it (the answer or the
    // echo), when there was one.
    Reply replyTo(uint16_t request, uint16_t answer, Seen* got = nullptr) const;
    // Whether the inner transport failed a call since watch().
    bool failed() const { return failed_; }

    bool send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                      ZEFRA::Array<ZEFRA::EthernetBuffer*>& receives, ZEFRA::IPAddress* from,
                      ZEFRA::EthernetSocket* other) override;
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
    // The message in buffer, when it is one in the full framing.
    bool read(const ZEFRA::EthernetBuffer& buffer, Seen& seen);

    ZEFRA::EthernetSocket& inner_;
    ZEFRA::IPAddress peer_;
    bool watching_ = false;
    bool failed_ = false;
    uint64_t serial_ = 0;
    std::map<uint16_t, Seen> sent_;
    std::map<uint16_t, Seen> received_;
};

}  // namespace CTL
