/*
 * Builds the start request for a compact or raw framing and reads the raw link from the target's
 * answer.
 */
#include "stream/ConnectMsPacket.h"

#include <cstring>

namespace VELANTO {

namespace {
constexpr uint16_t RESERVED_BYTES = 8;
}  // namespace

void setConnectMsRequest(ConnectionBuffer& request, Framing framing, uint64_t format,
                         const ZEFRA::MACAddress& hostMac)
{
    request.set(CONNECTMS_REQ, static_cast<StatusID>(framing), format);
    request.resize(CONNECTMS_PAYLOAD);
    uint8_t* p = request.get_data();
    // The 8 zero bytes, followed by the 6-byte MAC at offset 8, fill the 14-byte payload.
    std::memset(p, 0, RESERVED_BYTES);
    hostMac.get(p + RESERVED_BYTES);
}

void readConnectMsAnswer(const ConnectionBuffer& answer, RawLink& link)
{
    // More than 5 bytes means the whole 6-byte address is present.
    if (answer.size_data() > 5) link.targetMac.set(answer.get_data());
    link.etherType = answer.getOption1();
    link.subType = static_cast<uint8_t>(answer.getOption2());
}

}  // namespace VELANTO
