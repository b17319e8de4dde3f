#include "stream/Connection.h"

#include <cstring>
#include <fstream>
#include <utility>

#include "base/Log.h"
#include "base/Socket.h"

namespace VELANTO {

namespace {

constexpr uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool isLoopback(const ZEFRA::IPAddress& a) { return std::memcmp(a.address, LOOPBACK_V6, 16) == 0; }

// The packet of a message handed in read-only. Sending or addressing it
// changes nothing of the message itself, and the packet object is always a
// separately allocated, non-const one.
ZEFRA::EthernetBuffer& packetOf(const ConnectionBuffer& message)
{
    return const_cast<ZEFRA::EthernetBuffer&>(message.packet());
}

// Time left until deadline, 0 (a poll) once it has passed.
ZEFRA::Clock leftUntil(ZEFRA::Clock deadline)
{
    const int64_t left = ZEFRA::clockDiff(deadline, ZEFRA::ZefraClockNow());
    return left > 0 ? static_cast<ZEFRA::Clock>(left) : 0;
}

}  // namespace

// ------------------------------------------------------------------ Connection

Connection::Connection() : own_(std::make_unique<ZEFRA::UDPV6>()) { socket_ = own_.get(); }

Connection::Connection(ZEFRA::EthernetSocket& socket) : socket_(&socket) {}

Connection::~Connection() { close(); }

bool Connection::open(ZEFRA::IPAddress& local)
{
    if (!own_) return true;
    own_->setReceiveSize(RECEIVE_SIZE);
    if (!own_->open(ZEFRA::Socket::UDP_V6)) return false;
    if (!own_->setBlocking(false)) return false;
    // The backlog means nothing to a datagram socket.
    return own_->bindV6(local, 1000);
}

void Connection::close()
{
    if (own_) own_->close();
}

bool Connection::send(const ConnectionBuffer& message) { return socket_->send(&packetOf(message)); }

bool Connection::receive(ConnectionBuffer& message, ZEFRA::IPAddress& source, ZEFRA::Clock timeout)
{
    message.clear();
    return socket_->receive(message.packet(), source, timeout);
}

bool Connection::sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                         ConnectionBuffer& answer, ZEFRA::Clock timeout)
{
    AckOutcome outcome = AckOutcome::Silent;
    return sendAck(request, peer, answerId, answer, timeout, outcome);
}

bool Connection::sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                         ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome)
{
    return sendAck(request, peer, answerId, answer, timeout, outcome, {});
}

bool Connection::sendAck(const ConnectionBuffer& request, const ZEFRA::IPAddress& peer, MessageID answerId,
                         ConnectionBuffer& answer, ZEFRA::Clock timeout, AckOutcome& outcome,
                         const std::function<bool()>& giveUp)
{
    outcome = AckOutcome::Failed;
    answer.clear();
    const MessageID requestId = request.getMessage();

    for (int sends = 0; sends < SEND_ACK_SENDS; ++sends) {
        if (!send(request)) {
            answer.clear();
            return false;
        }
        // The window of one send is fixed when it goes out. A packet that
        // does not answer is dropped without costing a send, but the next
        // wait only gets what is left of the window; once it has passed,
        // one poll takes what already arrived and then the send counts as
        // unanswered. Flooding the socket therefore cannot keep the
        // exchange alive.
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + timeout;
        for (;;) {
            if (giveUp && giveUp()) {
                answer.clear();
                outcome = AckOutcome::GivenUp;
                return false;
            }
            const ZEFRA::Clock left = leftUntil(deadline);
            const ZEFRA::Clock wait = giveUp ? std::min(left, GIVE_UP_SLICE) : left;
            ZEFRA::IPAddress source;
            if (!receive(answer, source, wait)) {
                answer.clear();
                return false;
            }
            if (answer.empty()) {
                // An empty datagram reads as nothing; only the clock ends a window.
                if (wait == 0 || leftUntil(deadline) == 0) break;
                continue;
            }
            bool matches = false;
            if (!answer.valid()) {
                VZLOG(7, "sendAck RCV errpacket");
            } else if (source == peer) {
                VZLOG(7, "sendAck[" << peer.if_index << "," << source.if_index
                                    << "]RCV:" << static_cast<uint32_t>(requestId));
                const MessageID id = answer.getMessage();
                if (id == requestId) {
                    // The target does not know the request.
                    answer.clear();
                    outcome = AckOutcome::Unsupported;
                    return true;
                }
                matches = id == answerId;
            }
            if (matches) {
                outcome = AckOutcome::Answered;
                if ((answer.getStatus() & STATUS_OK) == 0) {
                    answer.clear();
                    outcome = AckOutcome::Refused;
                }
                return true;
            }
            answer.clear();
            if (left == 0) break;
        }
    }
    answer.clear();
    outcome = AckOutcome::Silent;
    return true;
}

bool Connection::sendMulti(const ConnectionBuffer& request, MessageID answerId,
                           std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>>& answers,
                           bool includeLoopback)
{
    return sendMulti(request, answerId, answers, getIfList(includeLoopback, true));
}

bool Connection::sendMulti(const ConnectionBuffer& request, MessageID answerId,
                           std::map<ZEFRA::IPAddress, std::unique_ptr<ConnectionBuffer>>& answers,
                           const std::list<IfEntry>& interfaces)
{
    ZEFRA::EthernetBuffer& packet = packetOf(request);
    // A buffer that received nothing worth keeping takes the next packet;
    // a new one is made only after one went into the map.
    std::unique_ptr<ConnectionBuffer> incoming;

    for (const IfEntry& entry : interfaces) {
        VZLOG(7, "Find Multi Send : " << entry.if_index);
        ZEFRA::IPAddress destination;
        if (isLoopback(entry.address)) {
            std::memcpy(destination.address, LOOPBACK_V6, 16);
            destination.if_index = 0;
        } else {
            std::memcpy(destination.address, MULTICAST_ALL_NODES, 16);
            destination.if_index = entry.if_index;
        }
        destination.setPort(DISCOVERY_PORT);
        packet.setTo(destination);
        packet.calculate();
        // An interface that cannot send only misses its answers.
        socket_->send(&packet);

        // Fixed window; after it has passed, one poll and then the next
        // interface, so packets arriving without pause cannot hold the
        // listening open.
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + MULTI_LISTEN;
        for (;;) {
            if (!incoming) incoming = std::make_unique<ConnectionBuffer>(*socket_);
            const ZEFRA::Clock wait = leftUntil(deadline);
            ZEFRA::IPAddress source;
            if (!receive(*incoming, source, wait)) return false;
            if (incoming->empty()) {
                // An empty datagram reads as nothing; only the clock ends a window.
                if (wait == 0 || leftUntil(deadline) == 0) break;
                continue;
            }
            VZLOG(7, "Find Multi Ack Rcv");
            if (incoming->valid() && incoming->getMessage() == answerId &&
                (incoming->getStatus() & STATUS_OK) != 0) {
                VZLOG(7, "FindMultiAck[" << source.if_index << "]Valid : " << source);
                // One entry per source: the latest answer replaces the earlier.
                answers[source] = std::move(incoming);
            }
            if (wait == 0) break;
        }
    }
    return true;
}

std::list<Connection::IfEntry> Connection::getIfList(bool includeLoopback, bool refresh)
{
    if (!refresh && !ifList_.empty() && ifListLoopback_ == includeLoopback) return ifList_;

    ifList_.clear();
    ifListLoopback_ = includeLoopback;
    ZEFRA::InterfaceMap map;
    if (!socket_->getIfList(map, includeLoopback)) {
        VZLOG(3, "error getMyLocalAddresV6 Find::open");
        return {};
    }
    std::list<IfEntry> list;
    for (const auto& [address, info] : map) {
        IfEntry entry;
        entry.address = address;
        entry.mtu = info.mtu > 0 ? static_cast<uint32_t>(info.mtu) : 0;
        entry.if_index = address.if_index;
        entry.mac = info.mac;
        // ::1 is reached without a scope, and answers from it carry none:
        // index 0 keeps it equal to the addresses seen on the wire.
        if (isLoopback(address)) entry.address.if_index = 0;
        list.push_back(entry);
    }
    return list;
}

bool Connection::getIfMTU(uint32_t ifIndex, uint32_t& mtu)
{
    for (const IfEntry& entry : getIfList(true, false)) {
        if (entry.address.if_index == ifIndex) {
            mtu = entry.mtu;
            return true;
        }
    }
    mtu = 0;
    return false;
}

void Connection::dumpfile(ZEFRA::BufferCS_const data, const std::string& path)
{
    std::ofstream out(path.empty() ? std::string("/tmp/dump") : path, std::ios::binary | std::ios::app);
    if (!out || data.data == nullptr || data.size == 0) return;
    out.write(reinterpret_cast<const char*>(data.data), static_cast<std::streamsize>(data.size));
}

// ------------------------------------------------- ConnectionSends, ConnectionReceives

void ConnectionBufferList::resize(size_t count)
{
    buffers_.clear();
    buffers_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto buffer = std::make_unique<ConnectionBuffer>(*socket_, framing_);
        prepare(*buffer);
        buffers_.push_back(std::move(buffer));
    }
}

ConnectionSends::ConnectionSends(ZEFRA::EthernetSocket* socket, const ZEFRA::IPAddress& destination,
                                 const ZEFRA::MACAddress& sourceMac, const ZEFRA::MACAddress& destinationMac,
                                 uint16_t etherType, uint8_t subType, int framing)
    : ConnectionBufferList(socket, framing),
      destination_(destination),
      sourceMac_(sourceMac),
      destinationMac_(destinationMac),
      etherType_(etherType),
      subType_(subType)
{
}

void ConnectionSends::prepare(ConnectionBuffer& buffer)
{
    if (buffer.getFraming() == FRAMING_ETHER) {
        buffer.setEther(sourceMac_, destinationMac_, etherType_, subType_);
        buffer.raw_setTo(static_cast<unsigned short>(destination_.if_index));
    } else {
        buffer.setTo(destination_);
    }
}

// The transport fills only empty buffers: these start out ready.
void ConnectionReceives::prepare(ConnectionBuffer& buffer) { buffer.clear(); }

}  // namespace VELANTO
