#pragma once
// The host's side of the target tests, kept plain: one UDP socket that sends
// ConnectionBuffer requests and collects what comes back, so the tests see
// the target's answers byte for byte and not through the host's own logic.

#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/IPAddress.h"
#include "base/UDPV6.h"
#include "stream/ConnectionBuffer.h"

namespace targettest {

inline ZEFRA::IPAddress address(const std::string& text, uint32_t ifIndex, uint16_t port)
{
    ZEFRA::IPAddress a;
    a.set_V6_str(text);
    a.if_index = ifIndex;
    a.setPort(port);
    return a;
}

class TargetClient {
public:
    // Opens the socket on '::' and the given port (0: any). Call it inside
    // the namespace the client talks from.
    bool open(uint16_t port = 0)
    {
        socket_ = std::make_unique<ZEFRA::UDPV6>();
        socket_->setReceiveSize(65536);
        ZEFRA::IPAddress any;
        any.setPort(port);
        if (!socket_->open(ZEFRA::Socket::UDP_V6) || !socket_->setBlocking(false) || !socket_->bindV6(any, 1))
            return false;
        local_ = any;
        request = std::make_unique<VELANTO::ConnectionBuffer>(*socket_);
        answer = std::make_unique<VELANTO::ConnectionBuffer>(*socket_);
        return true;
    }

    uint16_t port() const { return local_.getPort(); }
    // For messages in other framings than the request's.
    ZEFRA::UDPV6& socket() { return *socket_; }

    // A header-only request (payload: see the other forms).
    void build(VELANTO::MessageID id, VELANTO::StatusID status = VELANTO::STATUS_NONE, uint16_t o0 = 0,
               uint16_t o1 = 0, uint16_t o2 = 0, uint16_t o3 = 0)
    {
        request->_clear();
        request->resize(0);
        request->set(id, status, o0, o1, o2, o3);
    }

    bool send(const ZEFRA::IPAddress& to)
    {
        request->setTo(to);
        request->update();
        return socket_->send(&request->packet());
    }

    // Sends raw bytes as one datagram.
    bool sendRaw(const ZEFRA::IPAddress& to, const std::vector<uint8_t>& bytes)
    {
        return socket_->sendToV6(ZEFRA::BufferCS_const(bytes.data(), bytes.size()), to, false);
    }

    // The next datagram into answer, within ms; false when none came.
    bool receive(ZEFRA::IPAddress& from, int ms = 1000)
    {
        if (!socket_->receive(answer->packet(), from, static_cast<ZEFRA::Clock>(ms) * ZEFRA::CLOCK_MILLISECOND))
            return false;
        return !answer->empty();
    }

    // Sends the request and waits for the first datagram from `to`; others
    // are counted in strays. False when nothing came from `to`.
    bool exchange(const ZEFRA::IPAddress& to, int ms = 1000)
    {
        if (!send(to)) return false;
        ZEFRA::IPAddress from;
        while (receive(from, ms)) {
            if (from == to) return true;
            ++strays;
        }
        return false;
    }

    // Sends PRELUDE_REQ to `to` and checks that the first datagram to come
    // back is its answer. The target serves each port in order, so this
    // settles at once that nothing was answered to what went there before.
    bool preludeAnswersFirst(const ZEFRA::IPAddress& to)
    {
        build(VELANTO::PRELUDE_REQ);
        if (!send(to)) return false;
        ZEFRA::IPAddress from;
        if (!receive(from)) return false;
        return from == to && answer->valid() && answer->getMessage() == VELANTO::FORMAT_ANS;
    }

    // Sends the built request and checks that it gets no answer.
    bool unanswered(const ZEFRA::IPAddress& to) { return send(to) && preludeAnswersFirst(to); }

    std::string text() const
    {
        std::string s;
        answer->get_str(s);
        return s;
    }

    std::unique_ptr<VELANTO::ConnectionBuffer> request;
    std::unique_ptr<VELANTO::ConnectionBuffer> answer;
    int strays = 0;

private:
    std::unique_ptr<ZEFRA::UDPV6> socket_;
    ZEFRA::IPAddress local_;
};

}  // namespace targettest
