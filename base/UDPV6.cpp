#include "base/UDPV6.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "base/ThreadPriority.h"

namespace ZEFRA {

namespace {

// Modes 1-3 sleep (or receive) only until this much before the deadline and
// spin through the rest, so the wake-up latency of the sleep does not make
// the send late.
constexpr Clock SPIN_MARGIN = 100 * CLOCK_MICROSECOND;

// The buffer as one of ours, or null. The class is final, so comparing the
// dynamic type is the whole test; it runs for every packet sent and every
// receive buffer, where a dynamic_cast walking the class tree showed in the
// worker's profile.
UDPV6EBuffer* ownBuffer(EthernetBuffer* buf)
{
    if (buf == nullptr || typeid(*buf) != typeid(UDPV6EBuffer)) return nullptr;
    return static_cast<UDPV6EBuffer*>(buf);
}

// The first empty receive buffer at or after start; receives.count when none.
uint64_t firstEmpty(const Array<EthernetBuffer*>& receives, uint64_t start)
{
    for (uint64_t i = start; i < receives.count; ++i) {
        if (receives[i] != nullptr && receives[i]->len == 0) return i;
    }
    return receives.count;
}

// Sleeps until the clock reads due. The sleep is on the absolute time, so a
// late wake-up or a signal never adds a second sleep on top of the first.
// The system clock is the monotonic one; a clock put in its place (tests)
// has its due time converted once to the monotonic clock.
void sleepUntil(Clock due)
{
    if (ZefraClockNow != ZefraClockNow_Linux) {
        const int64_t left = clockDiff(due, ZefraClockNow());
        if (left <= 0) return;
        due = ZefraClockNow_Linux() + static_cast<Clock>(left);
    }
    timespec at{};
    at.tv_sec = static_cast<time_t>(due / CLOCK_SECOND);
    at.tv_nsec = static_cast<long>((due % CLOCK_SECOND) / CLOCK_NANOSECOND);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace

// ---------------------------------------------------------------- UDPV6EBuffer

bool UDPV6EBuffer::alloc(int payload, int header)
{
    if (payload < 0 || header < 0) return false;
    const int64_t n = static_cast<int64_t>(payload) + header;
    if (n > INT32_MAX) return false;
    const uint64_t want = static_cast<uint64_t>(n);

    bool changed = false;
    if (!storage_) {
        storage_ = std::make_unique<Buffer>();
        storage_->resize(want);
        changed = true;
    } else if (want > 0) {
        changed = storage_->storage_size() < want;
        // Shorter or equal: only the logical length changes, nothing moves.
        storage_->resize(want);
    } else if (storage_->storage_size() != 0) {
        storage_->clear();
        changed = true;
    }
    data = storage_->data();
    total = static_cast<int32_t>(n);
    offset = header;
    len = payload;
    return changed;
}

void UDPV6EBuffer::setTo(const IPAddress& addr)
{
    if (!target_) target_ = std::make_unique<sockaddr_in6>();
    std::memset(target_.get(), 0, sizeof(sockaddr_in6));
    target_->sin6_family = AF_INET6;
    std::memcpy(&target_->sin6_port, addr.port, sizeof(addr.port));
    target_->sin6_flowinfo = 0;
    std::memcpy(&target_->sin6_addr, addr.address, sizeof(addr.address));
    target_->sin6_scope_id = addr.if_index;
}

void UDPV6EBuffer::raw_setTo(unsigned short index)
{
    if (!target_) {
        target_ = std::make_unique<sockaddr_in6>();
        std::memset(target_.get(), 0, sizeof(sockaddr_in6));
    }
    target_->sin6_scope_id = index;
}

// ----------------------------------------------------------------------- UDPV6

UDPV6::~UDPV6() { close(); }

EthernetBuffer* UDPV6::alloc(unsigned char* data, int size, bool)
{
    auto* buf = new UDPV6EBuffer();
    buf->data = data;
    buf->total = size < 0 ? 0 : size;
    buf->len = buf->total;
    buf->offset = 0;
    return buf;
}

bool UDPV6::receiveOne(EthernetBuffer& buf, IPAddress* from, Clock timeout)
{
    const int ready = wait(timeout);
    if (ready == 0) return false;
    if (ready == 1) {
        buf.len = 0;
        return true;
    }
    // Only our own buffers have storage to read into.
    auto* own = ownBuffer(&buf);
    if (own == nullptr) {
        buf.len = 0;
        return false;
    }
    const uint64_t size = receive_size_ > INT32_MAX ? INT32_MAX : receive_size_;
    own->alloc(static_cast<int>(size), 0);
    Buffer& storage = *own->getStorage();

    bool ok = false;
    // A read that finds nothing leaves the caller's from as it was.
    IPAddress sender = from != nullptr ? *from : IPAddress();
    if (from == nullptr && type_ == RAW_PACKET) {
        ok = Socket::receive(storage);
    } else {
        // A datagram socket reads through the sender variant even when the
        // caller does not want the sender: an empty datagram is then just
        // nothing received, not a closed peer that would fail the caller.
        ok = receiveFromV6(storage, sender);
    }
    buf.sender = sender;
    if (from != nullptr) *from = sender;
    // A read that found nothing (or failed) may have released the storage.
    buf.data = storage.data();
    if (storage.storage_size() < static_cast<uint64_t>(buf.total)) buf.total = 0;
    if (!ok) {
        buf.len = 0;
        return false;
    }
    buf.len = static_cast<int32_t>(storage.size());
    return true;
}

bool UDPV6::receiveAvailable(Array<EthernetBuffer*>& receives)
{
    if (type_ == RAW_PACKET) return EthernetSocket::receiveAvailable(receives);
    BufferCS into[RECEIVE_BATCH];
    uint64_t counts[RECEIVE_BATCH];
    IPAddress senders[RECEIVE_BATCH];
    UDPV6EBuffer* filling[RECEIVE_BATCH];
    const int size = static_cast<int>(receive_size_ > INT32_MAX ? INT32_MAX : receive_size_);
    uint64_t i = 0;
    for (;;) {
        uint32_t n = 0;
        bool foreign = false;
        for (; i < receives.count && n < RECEIVE_BATCH; ++i) {
            if (receives[i] == nullptr || receives[i]->len != 0) continue;
            auto* own = ownBuffer(receives[i]);
            if (own == nullptr) {
                foreign = true;
                break;
            }
            own->alloc(size, 0);
            into[n] = BufferCS(own->data, static_cast<uint64_t>(own->total));
            filling[n++] = own;
        }
        const int got = n == 0 ? 0 : receiveWaitingV6(into, counts, senders, n);
        for (uint32_t k = 0; k < n; ++k) {
            UDPV6EBuffer& own = *filling[k];
            const uint64_t bytes = static_cast<int>(k) < got ? counts[k] : 0;
            // Shrinking only sets the logical length: the storage stays.
            if (bytes != 0) own.getStorage()->resize(bytes);
            own.len = static_cast<int32_t>(bytes);
            if (bytes != 0) own.sender = senders[k];
        }
        if (got < 0) return false;
        if (static_cast<uint32_t>(got) < n) return true;  // nothing more waits
        if (foreign) {
            // A buffer without storage of ours: the rest is read the one
            // packet at a time way, which decides what such a buffer gets.
            Array<EthernetBuffer*> rest(receives.items + i, receives.count - i);
            return EthernetSocket::receiveAvailable(rest);
        }
        if (n == 0) return true;
    }
}

bool UDPV6::receiveStep(Array<EthernetBuffer*>& receives, uint64_t& current, Clock until, IPAddress* from,
                        EthernetSocket* other)
{
    bool ok = false;
    if (other != nullptr) {
        Array<EthernetBuffer*> none;
        ok = other->send_receive(none, until, receives, from, nullptr);
    } else {
        Clock timeout = 0;
        if (until != 0) {
            const int64_t left = clockDiff(until, ZefraClockNow());
            if (left > 0) timeout = static_cast<Clock>(left) | 1;
        }
        ok = receiveOne(*receives[current], from, timeout);
    }
    if (!ok) return false;
    if (receives[current]->len != 0) current = firstEmpty(receives, current + 1);
    return true;
}

bool UDPV6::sendList(Array<EthernetBuffer*>& sends)
{
    if (sends.empty()) return true;
    if (type_ == RAW_PACKET) return sendRAW(sends);
    // Every packet of the list goes where the first one is addressed.
    const UDPV6EBuffer* first = ownBuffer(sends[0]);
    if (first == nullptr || first->getTarget() == nullptr) return false;
    return sendToV6(sends, *first->getTarget());
}

bool UDPV6::launchTimes(int clockid)
{
    if (type_ != UDP_V6 && type_ != UDP_V6_DUAL) return false;
    return setLaunchClock(clockid);
}

bool UDPV6::sendLaunched(Array<EthernetBuffer*>& sends, const Clock* launches, Clock wake)
{
    if (!hasLaunchClock()) return false;
    // The kernel keeps the time from here on: a plain sleep, whatever the
    // wait mode, is all the waking needs.
    if (wake != 0) sleepUntil(wake);
    if (sends.empty()) return true;
    // Every packet of the list goes where the first one is addressed.
    const UDPV6EBuffer* first = ownBuffer(sends[0]);
    if (first == nullptr || first->getTarget() == nullptr) return false;
    // The launch times are said on the discipline's clock: what is left
    // until launch on ours, added to that clock's now, converts them
    // whatever the two clocks' offset (TAI and the monotonic clock drift
    // apart with every step of the wall clock).
    timespec now{};
    if (clock_gettime(getLaunchClock(), &now) != 0) return false;
    const Clock ours = ZefraClockNow();
    const uint64_t theirs = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
    uint64_t at[SEND_BATCH];
    for (uint64_t done = 0; done < sends.count;) {
        const uint64_t n = std::min<uint64_t>(SEND_BATCH, sends.count - done);
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t left = std::max<int64_t>(0, clockDiff(launches[done + i], ours));
            at[i] = theirs + static_cast<uint64_t>(left) / CLOCK_NANOSECOND;
        }
        if (!sendToV6(Array<EthernetBuffer*>(sends.items + done, n), *first->getTarget(), at)) return false;
        done += n;
    }
    return true;
}

bool UDPV6::send_receive(Array<EthernetBuffer*>& sends, Clock deadline, Array<EthernetBuffer*>& receives,
                         IPAddress* from, EthernetSocket* other)
{
    uint64_t current = firstEmpty(receives, 0);

    if (sends.empty()) {
        if (current == receives.count) return true;
        return receiveStep(receives, current, deadline, from, other);
    }
    if (deadline == 0 || clockDiff(deadline, ZefraClockNow()) <= 0) return sendList(sends);

    int32_t mode = getWaitMode();
    if (mode == 3 || mode == 6) ThreadPriority::idle();
    for (;;) {
        const int64_t left = clockDiff(deadline, ZefraClockNow());
        if (left <= 0) break;
        mode = getWaitMode();
        switch (mode) {
        case 1:
        case 2:
        case 3:
            if (left > static_cast<int64_t>(SPIN_MARGIN)) {
                if (current < receives.count) {
                    if (!receiveStep(receives, current, (deadline - SPIN_MARGIN) | 1, from, other)) return false;
                } else {
                    sleepUntil(deadline - SPIN_MARGIN);
                }
            }
            if (mode == 2) ThreadPriority::idle();
            break;
        case 4:
        case 6:
            break;
        case 5:
            ThreadPriority::idle();
            break;
        default:
            if (current < receives.count) {
                if (!receiveStep(receives, current, deadline, from, other)) return false;
            } else if (left >= static_cast<int64_t>(CLOCK_MICROSECOND)) {
                sleepUntil(deadline);
            }
            break;
        }
    }

    if (mode < 1 || mode > 6) return sendList(sends);
    if (!sendList(sends)) return false;
    // Nothing arrived while waiting: one last look, now that the packets are out.
    if (receives.count != 0 && current == 0) return receiveStep(receives, current, 0, from, other);
    return true;
}

}  // namespace ZEFRA
