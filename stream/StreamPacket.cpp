#include "stream/StreamPacket.h"

namespace VELANTO {

namespace {

// SYNCHRO_INFO option0: bit 15 marks a signed error in bits 0-14.
constexpr uint16_t INFO_ERROR_FLAG = 0x8000;

}  // namespace

void setSynchroData(ConnectionBuffer& packet, uint16_t sequence, bool lastOfCycle, bool infoRequest)
{
    uint16_t status = 0;
    if (lastOfCycle) status |= STATUS_CYCLE_END;
    if (infoRequest) status |= STATUS_INFO_REQUEST;
    packet.set(SYNCHRO_DATA, static_cast<StatusID>(status), sequence, 0, 0, 0);
}

bool readSynchroInfo(const ConnectionBuffer& message, SynchroInfo& info)
{
    if (!message.valid() || message.getMessage() != SYNCHRO_INFO) return false;
    const uint16_t status = message.getStatus();
    const uint16_t o0 = message.getOption0();
    SynchroInfo out;
    // Only "bit 8 set, bit 7 clear" means inverted; every other combination
    // plays in phase.
    out.invertedPhase = (status & STATUS_PHASE_MASK) == STATUS_PHASE_INVERTED;
    if (status & STATUS_RESEND) {
        out.kind = SynchroInfo::Kind::Resend;
        out.firstResend = message.getOption1();
        out.resendNote = message.getOption2();
    } else if (o0 == 0) {
        out.kind = SynchroInfo::Kind::Level;
        out.level = message.getOption1();
        out.targetLevel = message.getOption2();
    } else if (o0 & INFO_ERROR_FLAG) {
        out.kind = SynchroInfo::Kind::Error;
        // Bits 0-14 are a signed 15-bit value: move bit 14 to the sign.
        out.error = static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(o0 << 1))) >> 1;
    } else {
        out.kind = SynchroInfo::Kind::Ratio;
        out.level = o0;
    }
    info = out;
    return true;
}

}  // namespace VELANTO
