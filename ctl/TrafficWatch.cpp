/*
 * Wraps a transport, passing every send_receive call through to inner_, and while watching one
 * peer records the last message header sent and received for each message id. read() stamps each
 * recorded header with a serial from one shared counter, so replyTo() can tell whether a reply
 * arrived after the latest request of that id. watch() must be called first; it clears earlier
 * records and the failure flag.
 */
#include "ctl/TrafficWatch.h"

#include <vector>

namespace CTL {

void TrafficWatch::watch(const ZEFRA::IPAddress& peer)
{
    peer_ = peer;
    watching_ = true;
    failed_ = false;
    sent_.clear();
    received_.clear();
}

TrafficWatch::Seen TrafficWatch::lastSent(uint16_t id) const
{
    const auto it = sent_.find(id);
    return it == sent_.end() ? Seen() : it->second;
}

TrafficWatch::Seen TrafficWatch::lastReceived(uint16_t id) const
{
    const auto it = received_.find(id);
    return it == received_.end() ? Seen() : it->second;
}

// Answered or Refused when the answer id came after the request, by the status's ok(); Unsupported
// when only the request id itself came back later; Silent otherwise. Example: request sent with
// serial 5 and answer read with serial 6 gives Answered.
TrafficWatch::Reply TrafficWatch::replyTo(uint16_t request, uint16_t answer, Seen* got) const
{
    const Seen asked = lastSent(request);
    if (!asked.present()) return Reply::NotSent;
    const Seen answered = lastReceived(answer);
    const Seen echoed = lastReceived(request);
    if (answered.serial > asked.serial) {
        if (got != nullptr) *got = answered;
        return answered.ok() ? Reply::Answered : Reply::Refused;
    }
    if (echoed.serial > asked.serial) {
        if (got != nullptr) *got = echoed;
        return Reply::Unsupported;
    }
    return Reply::Silent;
}

bool TrafficWatch::read(const ZEFRA::EthernetBuffer& buffer, Seen& seen)
{
    if (buffer.data == nullptr || buffer.len < VELANTO::MESSAGE_HEADER_SIZE) return false;
    const uint8_t* p = buffer.data + buffer.offset;
    if (VELANTO::load16(p + VELANTO::HEADER_MAGIC) != VELANTO::MESSAGE_MAGIC) return false;
    seen.id = VELANTO::load16(p + VELANTO::HEADER_MESSAGE);
    seen.status = VELANTO::load16(p + VELANTO::HEADER_STATUS);
    for (int i = 0; i < 4; ++i) seen.option[i] = VELANTO::load16(p + VELANTO::HEADER_OPTION0 + 2 * i);
    // A negative payload from the length word is recorded as 0.
    const int32_t payload = VELANTO::payloadOfLengthWord(VELANTO::load16(p + VELANTO::HEADER_LENGTH));
    seen.payload = payload > 0 ? static_cast<uint32_t>(payload) : 0;
    // Only headers that pass the checks use up a serial.
    seen.serial = ++serial_;
    return true;
}

bool TrafficWatch::send_receive(ZEFRA::Array<ZEFRA::EthernetBuffer*>& sends, ZEFRA::Clock deadline,
                                ZEFRA::Array<ZEFRA::EthernetBuffer*>& receives, ZEFRA::IPAddress* from,
                                ZEFRA::EthernetSocket* other)
{
    if (watching_) {
        // Sends are recorded before the exchange, so their serials precede any reply it brings.
        for (ZEFRA::EthernetBuffer* b : sends) {
            Seen seen;
            if (b != nullptr && read(*b, seen)) sent_[seen.id] = seen;
        }
    }
    // Only buffers that are empty now are received into.
    std::vector<ZEFRA::EthernetBuffer*> empty;
    for (ZEFRA::EthernetBuffer* b : receives)
        if (b != nullptr && b->len == 0) empty.push_back(b);
    // A local source stands in when the caller passes none, so the peer check below still works.
    ZEFRA::IPAddress source;
    ZEFRA::IPAddress* sourceOut = from != nullptr ? from : &source;
    const bool ok = inner_.send_receive(sends, deadline, receives, sourceOut, other);
    if (!watching_) return ok;
    if (!ok) failed_ = true;
    // The sender of the last packet is all the transport tells; a list of
    // one, as every exchange of a find object uses, is told exactly.
    if (!(*sourceOut == peer_)) return ok;
    // A buffer that was empty before and holds bytes now was filled by this exchange; buffers that
    // already held data are skipped.
    for (ZEFRA::EthernetBuffer* b : empty) {
        Seen seen;
        if (b->len > 0 && read(*b, seen)) received_[seen.id] = seen;
    }
    return ok;
}

}  // namespace CTL
