/*
 * Builds the single-packet receive and send calls and the polling receiveAvailable on top of
 * send_receive; the kernel-pacing calls report unsupported.
 */
#include "base/Ethernet.h"

namespace ZEFRA {

namespace {

// A deadline timeout from now; the lowest bit keeps it from reading as 0
// ("now") even when the sum happens to be 0.
Clock deadlineAfter(Clock timeout)
{
    // A timeout of 0 gives deadline 0, which send_receive treats as now, so receive only polls.
    if (timeout == 0) return 0;
    return (ZefraClockNow() + timeout) | 1;
}

}  // namespace

bool EthernetSocket::receive(EthernetBuffer& buf, IPAddress& from, Clock timeout)
{
    buf.len = 0;
    EthernetBuffer* one = &buf;
    Array<EthernetBuffer*> sends;
    // A one-element list pointing at the caller's buffer; the send list stays empty.
    Array<EthernetBuffer*> receives(&one, 1);
    return send_receive(sends, deadlineAfter(timeout), receives, &from, nullptr);
}

bool EthernetSocket::receive(EthernetBuffer& buf, Clock timeout)
{
    buf.len = 0;
    EthernetBuffer* one = &buf;
    Array<EthernetBuffer*> sends;
    Array<EthernetBuffer*> receives(&one, 1);
    return send_receive(sends, deadlineAfter(timeout), receives, nullptr, nullptr);
}

bool EthernetSocket::send(EthernetBuffer* buf)
{
    if (buf == nullptr) return false;
    Array<EthernetBuffer*> sends(&buf, 1);
    Array<EthernetBuffer*> receives;
    // Deadline 0 sends now, with nothing to receive.
    return send_receive(sends, 0, receives, nullptr, nullptr);
}

bool EthernetSocket::receiveAvailable(Array<EthernetBuffer*>& receives)
{
    for (EthernetBuffer* buf : receives) {
        if (buf == nullptr || buf->len != 0) continue;
        if (!receive(*buf, 0)) return false;
        // An empty poll means nothing more arrived, so later buffers stay empty.
        if (buf->len == 0) break;
    }
    return true;
}

bool EthernetSocket::launchTimes(int) { return false; }

bool EthernetSocket::sendLaunched(Array<EthernetBuffer*>&, const Clock*, Clock) { return false; }

}  // namespace ZEFRA
