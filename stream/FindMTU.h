#pragma once
// Send-MTU measurement: the largest control message that reaches one target
// intact, found bit by bit with MEASMTU_REQ probes of a fixed total size.
//
// A probe of candidate size c (counted with the 48 bytes of IPv6 and UDP
// headers) is a c - 48 byte FRAMING_FULL message: the header (MEASMTU_REQ,
// option1 = the bit under test) and c - 64 random bytes. The target answers
// MEASMTU_ANS with option1 = that bit, option3 = the 16-bit sum of the random
// bytes and a payload starting with c - 48 as a little-endian u32. A
// candidate is accepted when such an answer matches; it is rejected when an
// answer does not match or when three sends, 10 ms apart, go unanswered.
//
// Find::measSendMTU (both forms) runs this on the find object's own
// connection; the measurement itself takes any Connection.

#include <cstdint>

#include "base/Clock.h"
#include "base/IPAddress.h"
#include "stream/Connection.h"

namespace VELANTO {

// How long one probe send waits for its answer.
constexpr ZEFRA::Clock MEASMTU_WAIT = 10 * ZEFRA::CLOCK_MILLISECOND;
// Sends of one probe before its candidate is rejected.
constexpr int MEASMTU_SENDS = 3;
// IPv6 and UDP headers, counted in every candidate size.
constexpr uint32_t MEASMTU_HEADERS = 48;

// Measures towards target (its address and interface index; the probes go to
// DISCOVERY_PORT). activeMtu gets the measured size, interfaceMtu the MTU of
// the local interface that carries target's interface index.
//
// False when that interface is unknown, when the socket fails, or when no
// probe of at least 128 bytes was accepted. A target that echoes the probe
// (does not support it) gives true with activeMtu 1500. Packets from anyone
// but the target, answers for another bit and invalid packets are passed
// over; they never prolong a send's 10 ms window.
bool measureSendMTU(Connection& connection, const ZEFRA::IPAddress& target, uint32_t& activeMtu,
                    uint32_t& interfaceMtu);

}  // namespace VELANTO
