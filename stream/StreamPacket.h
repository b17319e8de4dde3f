#pragma once
// What the stream worker puts on the wire in every cycle and what it reads
// back from the target's status messages. The worker owns the buffers; these
// helpers only fill in and read the fields, so nothing here allocates.

#include <cstdint>

#include "stream/ConnectionBuffer.h"

namespace VELANTO {

// Header of one stream data packet: SYNCHRO_DATA, option0 = sequence, the
// other options 0, StatusID = last-of-cycle (0x40) and info request (0x20)
// bits. The caller then sizes the payload (resize), fills get_data() and
// calls update(), which in the compact framings writes only the tag.
void setSynchroData(ConnectionBuffer& packet, uint16_t sequence, bool lastOfCycle, bool infoRequest);

// A target's SYNCHRO_INFO as the worker reads it.
struct SynchroInfo {
    enum class Kind {
        Resend,        // resend from firstResend up to the newest packet
        Level,         // option0 0: level and targetLevel in the target's own unit
        Error,         // option0 bit 15: signed error, 14 fraction bits
        Ratio,         // other option0: level, 14 fraction bits, 8192 = on target
    };
    Kind kind = Kind::Level;
    bool invertedPhase = false;  // the target plays with inverted polarity
    uint16_t firstResend = 0;    // Resend: first sequence number to send again
    uint16_t resendNote = 0;     // Resend: option2, for the log only
    uint32_t level = 0;          // Level: option1; Ratio: option0
    uint32_t targetLevel = 0;    // Level: option2
    int32_t error = 0;           // Error: bits 0-14 of option0, sign-extended
};

// Reads a received message. False when it is not a valid SYNCHRO_INFO, in
// which case info is left as it was.
bool readSynchroInfo(const ConnectionBuffer& message, SynchroInfo& info);

}  // namespace VELANTO
