#pragma once
// One packet read from the bridge's socket (driver/BridgeProtocol.h), for
// every client of it: the blocking BridgeClient and the ALSA
// configuration's non-blocking node query. Nothing in it is trusted: a
// packet counts as a message only when it is whole (no truncation of data
// or descriptors, no larger than the protocol's largest packet) and carries
// the bridge's magic. Of the descriptors that come with it the first is
// kept and the others are closed at once, so none leaks whatever the peer
// sends.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "driver/BridgeProtocol.h"

struct BridgePacket {
    BridgePacket() = default;
    ~BridgePacket() { dropDescriptor(); }
    BridgePacket(const BridgePacket&) = delete;
    BridgePacket& operator=(const BridgePacket&) = delete;

    // One recvmsg without waiting, descriptors close-on-exec: the bytes
    // received (0: the peer hung up), or -1 with errno (EAGAIN: nothing
    // there yet).
    ssize_t receive(int fd);
    // The descriptor that came with the packet, now the caller's (-1: none).
    int takeDescriptor();
    void dropDescriptor();

    const uint8_t* extra() const { return bytes + sizeof(BridgeMessage); }
    size_t extraBytes() const { return size > sizeof(BridgeMessage) ? size - sizeof(BridgeMessage) : 0; }

    alignas(BridgeMessage) uint8_t bytes[BRIDGE_PACKET_MAX + 1] = {};
    size_t size = 0;
    bool whole = false;       // message is the bridge's
    BridgeMessage message{};  // valid when whole
    int descriptor = -1;
};
