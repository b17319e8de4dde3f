#pragma once
// The start request of a stream in a compact or raw framing, and what the
// target's answer to it says about the raw link.
//
// The request is CONNECTMS_REQ: the framing's number (Framing) in the status
// word, the format word in the options, and 14 bytes of payload: 8 reserved
// zero bytes, then the host's MAC address (all zero unless the framing is
// raw).

#include <cstdint>

#include "base/IPAddress.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Wire.h"

namespace VELANTO {

// Payload bytes of CONNECTMS_REQ.
constexpr uint16_t CONNECTMS_PAYLOAD = 14;

// Fills request (its previous header and payload replaced). framing is one
// of the compact framings (Trailer, Prefix, Ether); its number is the status
// word.
void setConnectMsRequest(ConnectionBuffer& request, Framing framing, uint64_t format,
                         const ZEFRA::MACAddress& hostMac);

// The raw link a target names in its answer to a raw-framing start request.
struct RawLink {
    ZEFRA::MACAddress targetMac;
    uint16_t etherType = 0;
    uint8_t subType = 0;
};

// Reads the raw link from answer: the type and subtype from its options, the
// target's MAC address from the payload's first 6 bytes when the payload is
// at least that long (link.targetMac is left as it was otherwise).
void readConnectMsAnswer(const ConnectionBuffer& answer, RawLink& link);

}  // namespace VELANTO
