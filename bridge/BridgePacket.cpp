/*
 * Receives one datagram without blocking into a fixed buffer and keeps at most one descriptor
 * passed with it. The packet counts as whole only when it holds a full message, arrived unclipped
 * and carries the magic.
 */
#include "bridge/BridgePacket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

ssize_t BridgePacket::receive(int fd)
{
    // Any descriptor left unclaimed from the previous packet is closed first, so each receive
    // starts holding none.
    dropDescriptor();
    size = 0;
    whole = false;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 4)];
    iovec part{bytes, sizeof(bytes)};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // One SCM_RIGHTS entry may carry several descriptors; only the first is kept and the rest
        // are closed.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (descriptor < 0) {
                descriptor = one;
            } else {
                ::close(one);
            }
        }
    }
    size = static_cast<size_t>(got);
    // MSG_TRUNC or MSG_CTRUNC means data or descriptors were clipped, so such a packet is never
    // whole.
    whole = size >= sizeof(message) && size <= BRIDGE_PACKET_MAX && (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (whole) std::memcpy(&message, bytes, sizeof(message));
    whole = whole && message.magic == BRIDGE_MAGIC;
    return got;
}

int BridgePacket::takeDescriptor()
{
    // Ownership passes to the caller, and dropDescriptor then closes nothing.
    const int taken = descriptor;
    descriptor = -1;
    return taken;
}

void BridgePacket::dropDescriptor()
{
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}
