#include "stream/FindMTU.h"

#include <cstdlib>

#include "base/Log.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Find.h"

namespace VELANTO {

namespace {

// What became of one candidate.
enum class Probe { Accepted, Rejected, NotSupported, Failed };

// The smallest candidate a probe is built for: below it there is no room for
// the header and its payload, and a path that cannot carry 128 bytes carries
// no control traffic either.
constexpr uint32_t SMALLEST_CANDIDATE = 64;

ZEFRA::Clock leftUntil(ZEFRA::Clock deadline)
{
    const int64_t left = ZEFRA::clockDiff(deadline, ZEFRA::ZefraClockNow());
    return left > 0 ? static_cast<ZEFRA::Clock>(left) : 0;
}

uint32_t load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Lays out the probe for candidate (65 ... 65535) and bit; returns the sum
// of its random bytes.
uint16_t buildProbe(ConnectionBuffer& probe, const ZEFRA::IPAddress& destination, uint32_t candidate,
                    uint16_t bit)
{
    probe.resize_real(static_cast<uint16_t>(candidate - MEASMTU_HEADERS));
    probe.set(MEASMTU_REQ, STATUS_NONE, 0, bit, 0, 0);
    uint8_t* data = probe.get_data();
    const uint32_t count = candidate - MEASMTU_HEADERS - MESSAGE_HEADER_SIZE;
    uint16_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        data[i] = static_cast<uint8_t>(std::rand());
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    probe.setTo(destination);
    probe.update();
    return sum;
}

// Sends the probe up to MEASMTU_SENDS times and reads what comes back. Each
// send has a fixed window: packets that settle nothing are dropped but do not
// move the window, so a stream of them cannot hold the measurement.
Probe runProbe(Connection& connection, const ConnectionBuffer& probe, ConnectionBuffer& answer,
               const ZEFRA::IPAddress& destination, uint32_t candidate, uint16_t bit, uint16_t sum)
{
    for (int sends = 0; sends < MEASMTU_SENDS; ++sends) {
        if (!connection.send(probe)) return Probe::Failed;
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + MEASMTU_WAIT;
        for (;;) {
            const ZEFRA::Clock wait = leftUntil(deadline);
            ZEFRA::IPAddress source;
            if (!connection.receive(answer, source, wait)) return Probe::Failed;
            if (answer.empty()) {
                // An empty datagram is not silence; only the clock ends a window.
                if (wait == 0 || leftUntil(deadline) == 0) break;
                continue;
            }
            if (!answer.valid()) {
                VZLOG(7, "sendAck RCV errpacket");
            } else if (source == destination) {
                const MessageID id = answer.getMessage();
                if (id == MEASMTU_REQ) return Probe::NotSupported;
                if (id == MEASMTU_ANS && answer.getOption1() == bit && answer.size_data() >= 4) {
                    const bool intact =
                        load32(answer.get_data()) == candidate - MEASMTU_HEADERS && answer.getOption3() == sum;
                    return intact ? Probe::Accepted : Probe::Rejected;
                }
            }
            if (wait == 0) break;
        }
    }
    return Probe::Rejected;
}

}  // namespace

bool measureSendMTU(Connection& connection, const ZEFRA::IPAddress& target, uint32_t& activeMtu,
                    uint32_t& interfaceMtu)
{
    activeMtu = 1500;
    interfaceMtu = 0;
    ZEFRA::IPAddress destination = target;
    destination.setPort(DISCOVERY_PORT);
    if (!connection.getIfMTU(destination.if_index, interfaceMtu)) return false;

    ConnectionBuffer probe(connection.getSocket());
    ConnectionBuffer answer(connection.getSocket());
    uint32_t current = 0;
    for (int bit = 15; bit >= 0; --bit) {
        const uint32_t candidate = current | (1u << bit);
        if (candidate > interfaceMtu) continue;
        if (candidate <= SMALLEST_CANDIDATE) {
            // Not even a 128-byte probe came through.
            VZLOG(6, "InterfaceMTU=" << "nosupport" << " ActiveMtu=" << "nosupport");
            return false;
        }
        const uint16_t sum = buildProbe(probe, destination, candidate, static_cast<uint16_t>(bit));
        switch (runProbe(connection, probe, answer, destination, candidate, static_cast<uint16_t>(bit), sum)) {
        case Probe::Failed: return false;
        case Probe::NotSupported:
            VZLOG(6, "InterfaceMTU=" << interfaceMtu << " ActiveMtu=" << "nosupport");
            return true;
        case Probe::Accepted: current = candidate; break;
        case Probe::Rejected: break;
        }
    }
    activeMtu = current;
    VZLOG(6, "InterfaceMTU=" << interfaceMtu << " ActiveMtu=" << activeMtu);
    return true;
}

bool Find::measSendMTU(const ZEFRA::IPAddress& target, uint32_t& activeMtu, uint32_t& interfaceMtu)
{
    return measureSendMTU(*this, target, activeMtu, interfaceMtu);
}

bool Find::measSendMTU(const ZEFRA::IPAddress& target, uint32_t& activeMtu)
{
    uint32_t interfaceMtu = 0;
    return measureSendMTU(*this, target, activeMtu, interfaceMtu);
}

}  // namespace VELANTO
