/*
 * Builds the daemon's transport: either an unchecked raw packet socket, or a non-blocking IPv6 UDP
 * socket bound to an ephemeral port.
 */
#include "host/CreateSocket.h"

#include <memory>

ZEFRA::UDPV6* _createSocket(bool raw)
{
    // The unique_ptr deletes the transport if a later step throws, and release hands ownership to
    // the caller.
    auto transport = std::make_unique<ZEFRA::UDPV6>();
    transport->setReceiveSize(1500);
    transport->wait_mode = 0;
    if (raw) {
        transport->open(ZEFRA::Socket::RAW_PACKET);
        return transport.release();
    }
    if (!transport->open(ZEFRA::Socket::UDP_V6)) throw "err udp open";
    transport->setBlocking(false);
    ZEFRA::IPAddress any;  // '::' port 0
    if (!transport->bindV6(any, 1000)) throw "err udp bind";
    return transport.release();
}
