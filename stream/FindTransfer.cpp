// Data transfer into a target's transfer areas, and the firmware queries.
//
// A transfer cuts the data into slots of the target's slot size, groups them
// into sequences of the target's slots per sequence, and sends each sequence
// in bursts no longer than the window. Only the last slot of a burst asks
// for an acknowledgement. The target answers with the slot it expects:
// the burst's last slot (or the one after it) confirms the burst, anything
// else names the first slot it lost, and the burst is sent again from there
// with a smaller window. A CRC-16 over the whole data closes the transfer.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/CRC16.h"
#include "base/Log.h"
#include "stream/ConnectionBuffer.h"
#include "stream/Find.h"

namespace VELANTO {

namespace {

ZEFRA::Clock leftUntil(ZEFRA::Clock deadline)
{
    const int64_t left = ZEFRA::clockDiff(deadline, ZEFRA::ZefraClockNow());
    return left > 0 ? static_cast<ZEFRA::Clock>(left) : 0;
}

constexpr uint16_t LAST_OF_BURST = 0x8000;
constexpr uint16_t TARGET_NO_LIMIT = 0xFFFF;
constexpr ZEFRA::Clock LOSS_SETTLE = 100 * ZEFRA::CLOCK_MILLISECOND;

enum class AckWait { Ok, SocketError, Timeout };

}  // namespace

bool Find::Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit)
{
    return Transfer(target, index, data, windowLimit, [](uint16_t sequence, uint16_t sequences) {
        VZLOG(7, "Transfer " << static_cast<uint32_t>(sequence) << "/" << static_cast<uint32_t>(sequences));
        static_cast<void>(sequence);
        static_cast<void>(sequences);
    });
}

bool Find::Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit,
                    std::function<void(uint16_t, uint16_t)> progress)
{
    VZLOG(6, "check Transfer " << target.get_full_str() << " index=" << index);
    const uint16_t area = static_cast<uint16_t>(index + 1);

    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(TRANSFER_REQ, STATUS_NONE);
    if (!exchange(request, target, TRANSFER_ANS, answer)) {
        VZLOG(3, "no support or scoket err ");
        return false;
    }
    if (answer.empty()) {
        VZLOG(3, "no support Transfer ");
        return false;
    }
    const uint16_t areas = answer.getOption0();
    if (areas == 0) {
        VZLOG(3, "no support Transfer ");
        return false;
    }
    // A negative index names no area either.
    if (index < 0 || areas <= index) {
        VZLOG(3, "no support Transfer " << static_cast<uint32_t>(areas));
        return false;
    }

    const uint16_t targetLimit = answer.getOption1();
    constexpr uint64_t UNLIMITED = std::numeric_limits<uint64_t>::max();
    uint64_t window = targetLimit == TARGET_NO_LIMIT ? UNLIMITED : targetLimit;
    if (windowLimit != 0 && windowLimit < window) window = windowLimit;

    request.set(TRANSFER_REQ, STATUS_NONE, area, 0, 0, 0);
    if (!exchange(request, target, TRANSFER_ANS, answer)) {
        VZLOG(3, "no support slot or scoket err ");
        return false;
    }
    if (answer.empty()) {
        VZLOG(3, "no support slot ");
        return false;
    }
    if (answer.getOption0() != area) {
        VZLOG(3, "no support slot " << static_cast<uint32_t>(answer.getOption0()));
        return false;
    }
    const uint64_t slotSize = uint64_t{answer.getOption1()} + 1;
    const uint64_t slotsPerSequence = uint64_t{answer.getOption2()} + 1;
    const uint64_t sequences = uint64_t{answer.getOption3()} + 1;
    const uint64_t capacity = slotSize * slotsPerSequence * sequences;
    if (capacity < data.size) {
        VZLOG(3, "slot siz miss " << capacity << "<" << data.size << " " << static_cast<uint32_t>(answer.getOption1())
                                  << " " << static_cast<uint32_t>(answer.getOption2()) << " "
                                  << static_cast<uint32_t>(answer.getOption3()));
        return false;
    }
    // One slot travels as one message; a slot larger than a message can
    // carry would reach the target cut short, so such a geometry is refused.
    if (slotSize > MESSAGE_MAX_PAYLOAD) {
        VZLOG(3, "slot siz miss " << slotSize << ">" << static_cast<uint32_t>(MESSAGE_MAX_PAYLOAD));
        return false;
    }

    ConnectionSends pool(&getSocket(), target, ZEFRA::MACAddress(), ZEFRA::MACAddress(), 0, 0, FRAMING_FULL);
    // Buffers for the slots the data fills, not for every slot the target
    // offers: an announced 65,536 slots per sequence must not cost that
    // many buffers for a few bytes.
    const uint64_t slotsFilled = (data.size + slotSize - 1) / slotSize;
    pool.resize(static_cast<size_t>(std::min(slotsPerSequence, std::max<uint64_t>(slotsFilled, 1))));
    VZLOG(6, "start Transfer " << data.size << " " << (window == UNLIMITED ? uint64_t{TARGET_NO_LIMIT} : window));

    // Waits for the acknowledgement of a burst from target itself; packets
    // of other senders and other messages are passed over.
    ConnectionBuffer ack(getSocket());
    auto waitAck = [&]() {
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + TRANSFER_ACK_TIMEOUT;
        for (;;) {
            // Once the second is over, one poll takes what already arrived:
            // a stream of foreign packets cannot hold the wait open.
            const ZEFRA::Clock wait = leftUntil(deadline);
            ZEFRA::IPAddress source;
            if (!receive(ack, source, wait)) return AckWait::SocketError;
            if (!ack.empty() && ack.valid() && source == target && ack.getMessage() == TRANSFERDATA_ANS)
                return AckWait::Ok;
            if (wait == 0) return AckWait::Timeout;
        }
    };

    uint64_t remaining = data.size;
    uint64_t offset = 0;
    uint16_t slot = 0;
    uint16_t sequence = 0;
    while (remaining > 0) {
        if (progress) progress(sequence, static_cast<uint16_t>(sequences));
        uint64_t k = std::min<uint64_t>((remaining + slotSize - 1) / slotSize, slotsPerSequence);
        uint16_t n = 0;
        size_t next = 0;  // the pool buffer the next slot goes into
        uint64_t burstBytes = 0;
        while (k > 0) {
            // Build the burst.
            const size_t first = next;
            burstBytes = 0;
            for (;;) {
                ConnectionBuffer& b = pool[next++];
                const uint64_t c = std::min(remaining, slotSize);
                --k;
                burstBytes += c;
                remaining -= c;
                const bool last = burstBytes >= window || remaining == 0 || k == 0;
                b.set(TRANSFERDATA_REQ, STATUS_NONE, static_cast<uint16_t>(area | (last ? LAST_OF_BURST : 0)), slot,
                      n, sequence);
                b.resize(static_cast<uint16_t>(c));
                if (c != 0) std::memcpy(b.get_data(), data.data + offset, static_cast<size_t>(c));
                offset += c;
                b.update();
                ++slot;
                ++n;
                if (last) break;
            }
            const size_t end = next;
            const uint16_t lastSlot = pool[end - 1].getOption1();

            for (size_t i = first; i < end; ++i) {
                if (!send(pool[i])) {
                    VZLOG(3, "UDP stream send error " << 1);
                    return false;
                }
            }

            int retries = 0;
            for (;;) {
                const AckWait got = waitAck();
                if (got == AckWait::SocketError) {
                    VZLOG(3, "UDP stream send error " << 2);
                    return false;
                }
                if (got == AckWait::Timeout) {
                    VZLOG(3, "Transfer Timeout error ");
                    return false;
                }
                if ((ack.getStatus() & STATUS_OK) == 0) {
                    VZLOG(3, "Transfer NAK error ");
                    return false;
                }
                if (ack.getOption0() != area) {
                    VZLOG(3, "Transfer NO error ");
                    return false;
                }
                const uint16_t reported = ack.getOption1();
                if (reported == lastSlot) break;
                if (reported == static_cast<uint16_t>(lastSlot + 1)) {
                    VZLOG(6, "Retry Redy Pass " << static_cast<uint32_t>(lastSlot) << " "
                                                << static_cast<uint32_t>(reported));
                    break;
                }
                VZLOG(6, "Retry Detect err " << static_cast<uint32_t>(lastSlot) << " "
                                             << static_cast<uint32_t>(reported));
                // Let the rest of the target's reports for this burst pass.
                ZEFRA::IPAddress source;
                if (!receive(ack, source, LOSS_SETTLE)) {
                    VZLOG(3, "UDP stream send error " << 3);
                    return false;
                }
                // An unlimited window lowered by 1000 would still be
                // unlimited and the bursts would never get shorter: it
                // starts shrinking from the burst that lost slots.
                if (window == UNLIMITED) window = burstBytes;
                if (window > 1000)
                    window -= 1000;
                else if (window >= 2)
                    window -= 1;
                VZLOG(6, "resend " << static_cast<uint64_t>(end - first));
                if (++retries == TRANSFER_RETRIES) {
                    VZLOG(3, "Transfer error " << TRANSFER_RETRIES);
                    return false;
                }
                for (size_t i = first; i < end; ++i) {
                    ConnectionBuffer& b = pool[i];
                    if (b.getOption1() < reported && i != end - 1) continue;
                    VZLOG(6, "resend " << static_cast<uint32_t>(b.getOption3()) << " "
                                       << static_cast<uint32_t>(b.getOption2()) << " "
                                       << static_cast<uint32_t>(b.getOption1()) << " data=" << b.size_data());
                    if (!send(b)) {
                        VZLOG(3, "UDP stream send error " << 4);
                        return false;
                    }
                }
            }
        }
        if (remaining > 0) ++sequence;
    }

    ZEFRA::CRC16 crc;
    crc.update(data);
    uint16_t sum = crc.get();
    uint16_t result = 0xFFFF;
    if (!TransferFinish(target, index, sum, result)) {
        VZLOG(3, "TransferFinish error ");
        return false;
    }
    if (result != 0xFFFF) {
        VZLOG(3, "TransferStrp error ");
        return false;
    }
    VZLOG(6, "compleat Transfer ");
    return true;
}

bool Find::TransferFinish(ZEFRA::IPAddress target, int index, uint16_t& crc, uint16_t& result)
{
    const uint16_t area = static_cast<uint16_t>(index + 1);
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(TRANSFERFINISH_REQ, STATUS_NONE, area, crc, result, 0);
    if (!exchange(request, target, TRANSFERFINISH_ANS, answer) || answer.empty()) return false;
    if (answer.getOption0() != area || answer.getOption1() != crc) return false;
    result = answer.getOption2();
    return true;
}

bool Find::FwVersion(ZEFRA::IPAddress target, std::string& version)
{
    version.clear();
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(FWVERSION_REQ, STATUS_NONE);
    if (!exchange(request, target, FWVERSION_ANS, answer) || answer.empty()) return false;
    answer.get_str(version);
    return true;
}

bool Find::FwURL(ZEFRA::IPAddress target, std::string& location)
{
    location.clear();
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(FWURL_REQ, STATUS_NONE);
    if (!exchange(request, target, FWURL_ANS, answer) || answer.empty()) return false;
    answer.get_str(location);
    return true;
}

bool Find::Reboot(ZEFRA::IPAddress target, bool withValue, uint16_t value)
{
    const uint16_t option0 = withValue ? value : 0;
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(REBOOT_REQ, STATUS_NONE, option0, 0, 0, 0);
    if (!exchange(request, target, REBOOT_ANS, answer) || answer.empty()) return false;
    return answer.getOption0() == option0;
}

}  // namespace VELANTO
