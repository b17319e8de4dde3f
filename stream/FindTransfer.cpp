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
constexpr uint64_t UNLIMITED = std::numeric_limits<uint64_t>::max();
constexpr ZEFRA::Clock LOSS_SETTLE = 100 * ZEFRA::CLOCK_MILLISECOND;

enum class AckWait { Ok, SocketError, Timeout };

// What the target reported about a burst.
enum class BurstReport { Confirmed, Lost, Failed };

// One transfer's bursts: builds them from the data, sends them, reads the
// target's reports and sends lost slots again with a smaller window. All
// failures are logged here; a false result ends the transfer.
class BurstSender {
public:
    BurstSender(Find& find, const ZEFRA::IPAddress& target, ZEFRA::BufferCS_const data, const Find::TransferPlan& plan)
        : find_(find),
          target_(target),
          data_(data),
          plan_(plan),
          window_(plan.window),
          remaining_(data.size),
          pool_(&find.getSocket(), target, ZEFRA::MACAddress(), ZEFRA::MACAddress(), 0, 0, FRAMING_FULL),
          ack_(find.getSocket())
    {
        // Buffers for the slots the data fills, not for every slot the target
        // offers: an announced 65,536 slots per sequence must not cost that
        // many buffers for a few bytes.
        const uint64_t slotsFilled = (data.size + plan.slotSize - 1) / plan.slotSize;
        pool_.resize(static_cast<size_t>(std::min(plan.slotsPerSequence, std::max<uint64_t>(slotsFilled, 1))));
    }

    uint64_t window() const { return window_; }

    // Every sequence in turn; progress before each.
    bool run(const std::function<void(uint16_t, uint16_t)>& progress)
    {
        uint16_t sequence = 0;
        while (remaining_ > 0) {
            if (progress) progress(sequence, static_cast<uint16_t>(plan_.sequences));
            if (!sendSequence(sequence)) return false;
            if (remaining_ > 0) ++sequence;
        }
        return true;
    }

private:
    bool sendSequence(uint16_t sequence)
    {
        uint64_t k = std::min<uint64_t>((remaining_ + plan_.slotSize - 1) / plan_.slotSize, plan_.slotsPerSequence);
        uint16_t n = 0;
        size_t next = 0;  // the pool buffer the next slot goes into
        while (k > 0) {
            const size_t first = next;
            const uint64_t burstBytes = buildBurst(sequence, k, n, next);
            if (!sendRange(first, next, false, 0, 1)) return false;
            if (!settleBurst(first, next, burstBytes)) return false;
        }
        return true;
    }

    // Fills pool buffers from next on with slots until the burst is full
    // (window), the data or the sequence (k slots left) ends; the result is
    // the burst's byte count.
    uint64_t buildBurst(uint16_t sequence, uint64_t& k, uint16_t& n, size_t& next)
    {
        uint64_t burstBytes = 0;
        for (;;) {
            ConnectionBuffer& b = pool_[next++];
            const uint64_t c = std::min(remaining_, plan_.slotSize);
            --k;
            burstBytes += c;
            remaining_ -= c;
            const bool last = burstBytes >= window_ || remaining_ == 0 || k == 0;
            b.set(TRANSFERDATA_REQ, STATUS_NONE, static_cast<uint16_t>(plan_.area | (last ? LAST_OF_BURST : 0)),
                  slot_, n, sequence);
            b.resize(static_cast<uint16_t>(c));
            if (c != 0) std::memcpy(b.get_data(), data_.data + offset_, static_cast<size_t>(c));
            offset_ += c;
            b.update();
            ++slot_;
            ++n;
            if (last) return burstBytes;
        }
    }

    // Sends pool buffers [first, end); a resend only those from slot `from`
    // on and the burst's last. errorCode tells the failures apart in the log.
    bool sendRange(size_t first, size_t end, bool resend, uint16_t from, int errorCode)
    {
        for (size_t i = first; i < end; ++i) {
            ConnectionBuffer& b = pool_[i];
            if (resend) {
                if (b.getOption1() < from && i != end - 1) continue;
                VZLOG(6, "resend " << static_cast<uint32_t>(b.getOption3()) << " "
                                   << static_cast<uint32_t>(b.getOption2()) << " "
                                   << static_cast<uint32_t>(b.getOption1()) << " data=" << b.size_data());
            }
            if (!find_.send(b)) {
                VZLOG(3, "UDP stream send error " << errorCode);
                return false;
            }
        }
        return true;
    }

    // Reads reports until the burst [first, end) is confirmed, sending it
    // again after each loss report, up to the retry limit.
    bool settleBurst(size_t first, size_t end, uint64_t burstBytes)
    {
        const uint16_t lastSlot = pool_[end - 1].getOption1();
        int retries = 0;
        for (;;) {
            uint16_t reported = 0;
            const BurstReport r = readReport(lastSlot, reported);
            if (r == BurstReport::Failed) return false;
            if (r == BurstReport::Confirmed) return true;
            VZLOG(6, "Retry Detect err " << static_cast<uint32_t>(lastSlot) << " "
                                         << static_cast<uint32_t>(reported));
            // Let the rest of the target's reports for this burst pass.
            ZEFRA::IPAddress source;
            if (!find_.receive(ack_, source, LOSS_SETTLE)) {
                VZLOG(3, "UDP stream send error " << 3);
                return false;
            }
            shrinkWindow(burstBytes);
            VZLOG(6, "resend " << static_cast<uint64_t>(end - first));
            if (++retries == Find::TRANSFER_RETRIES) {
                VZLOG(3, "Transfer error " << Find::TRANSFER_RETRIES);
                return false;
            }
            if (!sendRange(first, end, true, reported, 4)) return false;
        }
    }

    BurstReport readReport(uint16_t lastSlot, uint16_t& reported)
    {
        const AckWait got = waitAck();
        if (got == AckWait::SocketError) {
            VZLOG(3, "UDP stream send error " << 2);
            return BurstReport::Failed;
        }
        if (got == AckWait::Timeout) {
            VZLOG(3, "Transfer Timeout error ");
            return BurstReport::Failed;
        }
        if ((ack_.getStatus() & STATUS_OK) == 0) {
            VZLOG(3, "Transfer NAK error ");
            return BurstReport::Failed;
        }
        if (ack_.getOption0() != plan_.area) {
            VZLOG(3, "Transfer NO error ");
            return BurstReport::Failed;
        }
        reported = ack_.getOption1();
        if (reported == lastSlot) return BurstReport::Confirmed;
        if (reported == static_cast<uint16_t>(lastSlot + 1)) {
            VZLOG(6, "Retry Redy Pass " << static_cast<uint32_t>(lastSlot) << " " << static_cast<uint32_t>(reported));
            return BurstReport::Confirmed;
        }
        return BurstReport::Lost;
    }

    // Waits for the acknowledgement of a burst from the target itself;
    // packets of other senders and other messages are passed over.
    AckWait waitAck()
    {
        const ZEFRA::Clock deadline = ZEFRA::ZefraClockNow() + Find::TRANSFER_ACK_TIMEOUT;
        for (;;) {
            // Once the second is over, one poll takes what already arrived:
            // a stream of foreign packets cannot hold the wait open.
            const ZEFRA::Clock wait = leftUntil(deadline);
            ZEFRA::IPAddress source;
            if (!find_.receive(ack_, source, wait)) return AckWait::SocketError;
            if (!ack_.empty() && ack_.valid() && source == target_ && ack_.getMessage() == TRANSFERDATA_ANS)
                return AckWait::Ok;
            if (wait == 0) return AckWait::Timeout;
        }
    }

    void shrinkWindow(uint64_t burstBytes)
    {
        // An unlimited window lowered by 1000 would still be unlimited and
        // the bursts would never get shorter: it starts shrinking from the
        // burst that lost slots.
        if (window_ == UNLIMITED) window_ = burstBytes;
        if (window_ > 1000)
            window_ -= 1000;
        else if (window_ >= 2)
            window_ -= 1;
    }

    Find& find_;
    const ZEFRA::IPAddress target_;
    const ZEFRA::BufferCS_const data_;
    const Find::TransferPlan plan_;
    uint64_t window_;
    uint64_t remaining_;
    uint64_t offset_ = 0;
    uint16_t slot_ = 0;
    ConnectionSends pool_;
    ConnectionBuffer ack_;
};

}  // namespace

bool Find::Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit)
{
    return Transfer(target, index, data, windowLimit, [](uint16_t sequence, uint16_t sequences) {
        VZLOG(7, "Transfer " << static_cast<uint32_t>(sequence) << "/" << static_cast<uint32_t>(sequences));
        static_cast<void>(sequence);
        static_cast<void>(sequences);
    });
}

bool Find::transferArea(const ZEFRA::IPAddress& target, int index, uint64_t windowLimit, TransferPlan& plan)
{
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
    plan.window = targetLimit == TARGET_NO_LIMIT ? UNLIMITED : targetLimit;
    if (windowLimit != 0 && windowLimit < plan.window) plan.window = windowLimit;
    return true;
}

bool Find::transferSlots(const ZEFRA::IPAddress& target, uint64_t dataSize, TransferPlan& plan)
{
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    request.set(TRANSFER_REQ, STATUS_NONE, plan.area, 0, 0, 0);
    if (!exchange(request, target, TRANSFER_ANS, answer)) {
        VZLOG(3, "no support slot or scoket err ");
        return false;
    }
    if (answer.empty()) {
        VZLOG(3, "no support slot ");
        return false;
    }
    if (answer.getOption0() != plan.area) {
        VZLOG(3, "no support slot " << static_cast<uint32_t>(answer.getOption0()));
        return false;
    }
    plan.slotSize = uint64_t{answer.getOption1()} + 1;
    plan.slotsPerSequence = uint64_t{answer.getOption2()} + 1;
    plan.sequences = uint64_t{answer.getOption3()} + 1;
    const uint64_t capacity = plan.slotSize * plan.slotsPerSequence * plan.sequences;
    if (capacity < dataSize) {
        VZLOG(3, "slot siz miss " << capacity << "<" << dataSize << " " << static_cast<uint32_t>(answer.getOption1())
                                  << " " << static_cast<uint32_t>(answer.getOption2()) << " "
                                  << static_cast<uint32_t>(answer.getOption3()));
        return false;
    }
    // One slot travels as one message; a slot larger than a message can
    // carry would reach the target cut short, so such a geometry is refused.
    if (plan.slotSize > MESSAGE_MAX_PAYLOAD) {
        VZLOG(3, "slot siz miss " << plan.slotSize << ">" << static_cast<uint32_t>(MESSAGE_MAX_PAYLOAD));
        return false;
    }
    return true;
}

bool Find::Transfer(ZEFRA::IPAddress target, int index, ZEFRA::BufferCS_const data, uint64_t windowLimit,
                    std::function<void(uint16_t, uint16_t)> progress)
{
    VZLOG(6, "check Transfer " << target.get_full_str() << " index=" << index);
    TransferPlan plan;
    plan.area = static_cast<uint16_t>(index + 1);
    if (!transferArea(target, index, windowLimit, plan) || !transferSlots(target, data.size, plan)) return false;

    BurstSender bursts(*this, target, data, plan);
    VZLOG(6, "start Transfer " << data.size << " "
                               << (bursts.window() == UNLIMITED ? uint64_t{TARGET_NO_LIMIT} : bursts.window()));
    if (!bursts.run(progress)) return false;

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
