#pragma once
// The message transport every exchange with a target goes through: control
// messages (ConnectionBuffer) over a packet transport (ZEFRA::EthernetSocket).
//
//   send / receive   one message out, or one in within a time-out
//   sendAck          request to one peer, up to three sends, one answer back
//   sendMulti        request multicast on every local interface, every
//                    answer gathered per source address
//   getIfList        the host's interfaces with MTU and MAC
//
// Exchange results: false always means the socket failed. No answer, a
// refusal (no STATUS_OK) and an unsupported request (the target echoes the
// request's own MessageID) all give true with an empty answer, so a caller
// checks both the result and answer.empty().
//
// ConnectionSends and ConnectionReceives are pools of ready-made message
// buffers, so bulk traffic (stream packets, transfer slots) never allocates
// per packet.
//
// A Connection and its pools are used by one thread at a time; nothing here
// locks. A connection on a socket it does not own leaves the sharing of that
// socket to the socket's creator.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "base/Clock.h"
#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Send.h"

namespace VELANTO {

// Targets take discovery and control requests on this port.
constexpr uint16_t DISCOVERY_PORT = 19642;
// ff02::1, all nodes on the link: the group discovery requests go to.
constexpr uint8_t MULTICAST_ALL_NODES[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

class Connection {
public:
    // One local interface.
    struct IfEntry {
        ZEFRA::IPAddress address;  // as listed; ::1 carries interface index 0
        uint32_t mtu = 0;
        uint32_t if_index = 0;     // the interface's own index (also for ::1)
        ZEFRA::MACAddress mac;
    };

    // Receive size of a socket the connection owns: a control message never
    // comes near it.
    static constexpr uint64_t RECEIVE_SIZE = 4096;
    // A request is sent this many times before sendAck gives up.
    static constexpr int SEND_ACK_SENDS = 3;
    // How long sendMulti listens on each interface after its request.
    static constexpr ZEFRA::Clock MULTI_LISTEN = 30 * ZEFRA::CLOCK_MILLISECOND;

    // Own IPv6 UDP socket, opened by open().
    Connection();
    // A socket created and opened elsewhere; never opened, closed or deleted
    // here.
    explicit Connection(ZEFRA::EthernetSocket& socket);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Own socket: receive size RECEIVE_SIZE, IPv6 UDP, non-blocking, bound
    // to local; a port 0 in local is replaced by the one the system chose.
    // False when any of it fails. A socket not owned: true, nothing done.
    bool open(ZEFRA::IPAddress& local);
    // Closes an owned socket (again and again if need be); nothing otherwise.
    void close();

    // The message's packet to the destination set in it (setTo). False on a
    // socket error.
    bool send(const ConnectionBuffer& message);
    // Empties message and waits up to timeout (0 polls once) for a packet:
    // true with the packet and its source, true with an empty message when
    // nothing came, false on a socket error.
    bool receive(ConnectionBuffer& message, ZEFRA::IPAddress& source, ZEFRA::Clock timeout);

    // Request/answer with peer. The caller has addressed request to peer
    // and called update(). The request goes out up to SEND_ACK_SENDS times;
    // after each send, packets are read until timeout has passed since that
    // send. Only a valid packet from peer (address, port and interface index
    // all equal) can end the exchange: answerId with STATUS_OK gives true
    // with the answer; answerId without STATUS_OK (refused) or the request's
    // own MessageID (not supported) give true with an empty answer. Other
    // packets are dropped and do not use up a send, but they do not extend
    // the send's time either: a stream of foreign packets cannot hold the
    // exchange open. Silence for all sends: true, empty answer.
    bool sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                 ConnectionBuffer& answer, ZEFRA::Clock timeout);
    // How a sendAck ended, for a caller that must tell an empty answer's
    // causes apart (a refusal is the target's decision, silence is not).
    // GivenUp: the caller's giveUp said so (false, empty answer).
    enum class AckOutcome { Answered, Refused, Unsupported, Silent, Failed, GivenUp };
    // The same exchange, also saying how it ended.
    bool sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                 ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome);
    // The same exchange for a caller that may stop wanting the answer while
    // it waits (a session closed during its start): giveUp is asked before
    // each wait, and the waits last at most GIVE_UP_SLICE, so the exchange
    // ends within that time of giveUp turning true.
    static constexpr ZEFRA::Clock GIVE_UP_SLICE = 50 * ZEFRA::CLOCK_MILLISECOND;
    bool sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                 ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome,
                 const std::function<bool()>& giveUp);

    // Multicast request on every interface of a fresh getIfList, in list
    // order: to ff02::1 scoped to the interface, or to ::1 unicast for the
    // loopback, port DISCOVERY_PORT. The request's packet is re-addressed
    // for each interface and finished with calculate() only, so the caller
    // calls update() first. After each send, packets are read until
    // MULTI_LISTEN has passed; every valid answerId with STATUS_OK lands in
    // answers under its source address, a later one from the same address
    // replacing the earlier. Answers are not filtered by source. True when
    // done (also with no interface); false on a socket error while
    // receiving, answers gathered so far kept. A failed send is passed over:
    // that interface's window is still listened to.
    bool sendMulti(const ConnectionBuffer& request, MessageID answerId,
                   std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>>& answers, bool includeLoopback);
    // The same on exactly the given interfaces, in their order, whatever
    // getIfList would list now: for a user that keeps its own selection of
    // interfaces (discovery restricted to the interfaces it was opened on).
    // An empty list sends nothing and gives true.
    bool sendMulti(const ConnectionBuffer& request, MessageID answerId,
                   std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>>& answers,
                   const std::list<IfEntry>& interfaces);

    // The host's link-local interfaces (and ::1 with includeLoopback), in
    // address order. Without refresh, a preset interface list made for the
    // same loopback choice is returned as it is. Otherwise the preset is
    // dropped and the socket asked afresh; the fresh list is returned, not
    // kept. Empty when the socket cannot list interfaces.
    std::list<IfEntry> getIfList(bool includeLoopback, bool refresh);
    // MTU of the first interface of getIfList(true, false) whose address
    // carries ifIndex; none: mtu 0 and false.
    bool getIfMTU(uint32_t ifIndex, uint32_t& mtu);

    // Debugging aid: appends data to the file path ("/tmp/dump" when empty).
    // Failures are ignored.
    static void dumpfile(ZEFRA::BufferCS_const data, const std::string& path);

    ZEFRA::EthernetSocket& getSocket() { return *socket_; }
    bool ownsSocket() const { return own_ != nullptr; }

protected:
    // Interfaces remembered for the next non-refreshing getIfList; empty
    // unless a derived class presets it.
    std::list<IfEntry> ifList_;
    // The loopback choice ifList_ stands for. A new connection has no list,
    // so the value only has to match what a derived class presets: false,
    // the choice for a list of link-local interfaces.
    bool ifListLoopback_ = false;

private:
    ZEFRA::EthernetSocket* socket_;        // never null
    std::unique_ptr<ZEFRA::UDPV6> own_;    // set when the connection created the socket
};

// Buffers owned together and handed out by index, made afresh by resize and
// prepared there for their use by the derived class. Used by one thread at a
// time.
class ConnectionBufferList {
public:
    virtual ~ConnectionBufferList() = default;
    ConnectionBufferList(const ConnectionBufferList&) = delete;
    ConnectionBufferList& operator=(const ConnectionBufferList&) = delete;

    // Drops every buffer and makes count fresh ones.
    void resize(size_t count);

    size_t size() const { return buffers_.size(); }
    ConnectionBuffer& operator[](size_t i) { return *buffers_[i]; }
    const ConnectionBuffer& operator[](size_t i) const { return *buffers_[i]; }

protected:
    ConnectionBufferList(ZEFRA::EthernetSocket* socket, int framing) : socket_(socket), framing_(framing) {}
    // Readies one fresh buffer.
    virtual void prepare(ConnectionBuffer& buffer) = 0;

private:
    std::vector<std::unique_ptr<ConnectionBuffer>> buffers_;
    ZEFRA::EthernetSocket* socket_;
    int framing_;
};

// Ready-made send buffers, all in one framing and addressed alike.
class ConnectionSends : public ConnectionBufferList {
public:
    // Records the arguments; no buffers until resize. The MACs, EtherType and
    // sub-type are used by FRAMING_ETHER only. A FRAMING_ETHER buffer carries
    // the link fields and goes out on the destination's interface
    // (raw_setTo); the others are addressed to the destination (setTo).
    ConnectionSends(ZEFRA::EthernetSocket* socket, const ZEFRA::IPAddress& destination,
                    const ZEFRA::MACAddress& sourceMac, const ZEFRA::MACAddress& destinationMac, uint16_t etherType,
                    uint8_t subType, int framing);

protected:
    void prepare(ConnectionBuffer& buffer) override;

private:
    ZEFRA::IPAddress destination_;
    ZEFRA::MACAddress sourceMac_;
    ZEFRA::MACAddress destinationMac_;
    uint16_t etherType_;
    uint8_t subType_;
};

// Ready-made FRAMING_FULL buffers to receive into, fresh and empty (ready
// for the transport to receive into).
class ConnectionReceives : public ConnectionBufferList {
public:
    explicit ConnectionReceives(ZEFRA::EthernetSocket* socket) : ConnectionBufferList(socket, FRAMING_FULL) {}

protected:
    void prepare(ConnectionBuffer& buffer) override;
};

}  // namespace VELANTO
