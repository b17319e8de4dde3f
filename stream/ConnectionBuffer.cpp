/*
 * Implements ConnectionBuffer, which keeps a message as a pending header and lays it into a
 * transport packet in one of four framings: Full, Trailer, Prefix or Ether. The packet first
 * points at the header's own bytes (isPendingStorage). The resize methods give it storage of its
 * own, the text setters copy a payload in, and update() writes the header or the compact tag and
 * lets the packet finish itself. The readers look only at the packet's bytes, and each read is
 * checked against length().
 */
#include "stream/ConnectionBuffer.h"

#include <algorithm>
#include <cstring>

#include "base/UDPV6.h"

namespace VELANTO {

namespace {

// Size of the record set_add_str writes and get_add_str reads: 16 address bytes, then 2 port
// bytes, with any text starting at byte 18.
constexpr uint32_t ADDRESS_RECORD = 18;  // IPv6 address and port

}  // namespace

ConnectionBuffer::ConnectionBuffer(ZEFRA::EthernetSocket& socket, int framing)
    : framing_(framingOf(framing))
{
    packet_ = socket.alloc(header_.bytes, MESSAGE_HEADER_SIZE, framing_ == Framing::Ether);
    if (packet_ == nullptr) {
        // A transport without packets of its own still gets a working message.
        packet_ = new ZEFRA::UDPV6EBuffer();
        packet_->data = header_.bytes;
        packet_->total = packet_->len = MESSAGE_HEADER_SIZE;
    }
    _clear();
}

// The buffer owns packet_ whether socket.alloc made it or the fallback did, and copying is deleted
// so only one owner frees it.
ConnectionBuffer::~ConnectionBuffer() { delete packet_; }

// ---------------------------------------------------------------------- writing

void ConnectionBuffer::set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    header_.set(id, status, o0, o1, o2, o3);
}

void ConnectionBuffer::set(MessageID id, StatusID status, uint64_t option) { header_.set(id, status, option); }

void ConnectionBuffer::statusUpdate(StatusID clear, StatusID set)
{
    header_.updateStatus(clear, set);
    // Unlike set, statusUpdate pushes the change into the packet at once, because it ends with
    // update().
    update();
}

void ConnectionBuffer::setEther(const ZEFRA::MACAddress& source, const ZEFRA::MACAddress& destination,
                                uint16_t etherType, uint8_t subType)
{
    source_ = source;
    destination_ = destination;
    etherType_ = etherType;
    subType_ = subType;
}

// The subtype byte takes the extension flag from short_, so short_ must be settled first, as
// resize does before calling this.
void ConnectionBuffer::writeLinkHeader()
{
    uint8_t* p = bytes();
    destination_.get(p + ETHER_DESTINATION);
    source_.get(p + ETHER_SOURCE);
    p[ETHER_TYPE] = static_cast<uint8_t>(etherType_ >> 8);
    p[ETHER_TYPE + 1] = static_cast<uint8_t>(etherType_);
    p[ETHER_SUBTYPE] = subTypeByte();
}

bool ConnectionBuffer::resize(uint16_t n)
{
    // Only the Full branch can clear this flag; the compact framings size for any n.
    bool whole = true;
    switch (framing_) {
    case Framing::Trailer: packet_->alloc(n + compactOverhead(framing_), 0); break;
    case Framing::Prefix: packet_->alloc(n + compactOverhead(framing_), PREFIX_HEADROOM); break;
    case Framing::Ether: {
        // A payload of at most ETHER_SHORT_PAYLOAD gets the extension: its first byte records n
        // and the rest is zeroed, so no bytes from a reused frame linger there.
        short_ = n <= ETHER_SHORT_PAYLOAD;
        packet_->alloc(payloadOffset(framing_, short_) + n, 0);
        // Written every time, not only into fresh storage: a reused frame
        // may come from a message with other link fields or the other
        // extension state, and a stale bit 7 in byte 14 would announce an
        // extension that is not there.
        writeLinkHeader();
        if (short_) {
            uint8_t* p = bytes();
            p[ETHER_HEADER_SIZE] = static_cast<uint8_t>(n);
            std::memset(p + ETHER_HEADER_SIZE + 1, 0, ETHER_EXTENSION_SIZE - 1);
        }
        break;
    }
    case Framing::Full: {
        // A Full payload above MESSAGE_MAX_PAYLOAD is clamped, the packet is sized for the clamped
        // length, and false tells the caller the rest was cut.
        whole = n <= MESSAGE_MAX_PAYLOAD;
        if (!whole) n = MESSAGE_MAX_PAYLOAD;
        const uint16_t word = lengthWord(n);
        packet_->alloc(lengthTotal(word), 0);
        header_.put(HEADER_LENGTH, word);
        break;
    }
    }
    return whole;
}

void ConnectionBuffer::resize_real(uint16_t n)
{
    if (framing_ != Framing::Full) {
        const uint32_t overhead = compactOverhead(framing_);
        // For the compact framings n is a total size, so the overhead comes off; an n at or below
        // the overhead gives an empty payload instead of wrapping round.
        resize(static_cast<uint16_t>(n > overhead ? n - overhead : 0));
        return;
    }
    // The header must fit whatever the probe size asked for.
    const uint16_t total = std::max(n, MESSAGE_HEADER_SIZE);
    packet_->alloc(total, 0);
    // Here the length word comes from the total size, not from a payload size as in resize.
    header_.put(HEADER_LENGTH, static_cast<uint16_t>(lengthTotal(total)));
}

bool ConnectionBuffer::set_str(const std::string& text)
{
    // A text over 0xFFFF bytes cannot be asked for, so it is sized at 0xFFFF and reported as cut,
    // and Full framing may cut it further.
    const bool whole = resize(static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF))) &&
                       text.size() <= 0xFFFF;
    // Only the bytes writtenSize reports are copied. While the packet still points at the pending
    // header, that is 0 and nothing is written.
    const uint32_t n = std::min<uint32_t>(writtenSize(), static_cast<uint32_t>(text.size()));
    if (n != 0) std::memcpy(get_data(), text.data(), n);
    return whole;
}

bool ConnectionBuffer::add_str(const std::string& text)
{
    // The payload may move (storage growing, the ether extension going
    // away), so it is carried over through a copy; this is control traffic.
    std::string all(reinterpret_cast<const char*>(get_data()), writtenSize());
    // The separator goes in even when the payload is empty. A first add_str("x") therefore gives
    // the payload "\0x", which get_str reads back as the list ["", "x"].
    all.push_back('\0');
    all += text;
    return set_str(all);
}

bool ConnectionBuffer::set_add_str(const ZEFRA::IPAddress& address, const std::string& text)
{
    // The string is zero-filled and holds the record first. With text "ab" the payload is 20
    // bytes: address, port, 'a', 'b'.
    std::string all(ADDRESS_RECORD + text.size(), '\0');
    std::memcpy(all.data(), address.address, 16);
    std::memcpy(all.data() + 16, address.port, 2);
    if (!text.empty()) std::memcpy(all.data() + ADDRESS_RECORD, text.data(), text.size());
    return set_str(all);
}

// The size a writer has set up so far. In Full framing the pending length word gives it, capped to
// the packet bytes after the header. In the compact framings it is the span from payloadStart to
// payloadEnd. It is 0 in every framing while storage is pending.
uint32_t ConnectionBuffer::writtenSize() const
{
    const uint32_t len = length();
    if (framing_ == Framing::Full) {
        const int32_t n = payloadOfLengthWord(header_.get(HEADER_LENGTH));
        if (n <= 0 || isPendingStorage()) return 0;
        return std::min<uint32_t>(static_cast<uint32_t>(n), len > MESSAGE_HEADER_SIZE ? len - MESSAGE_HEADER_SIZE : 0);
    }
    if (isPendingStorage()) return 0;
    const uint32_t start = payloadStart();
    const uint32_t end = payloadEnd();
    return end > start ? end - start : 0;
}

uint32_t ConnectionBuffer::payloadEnd() const
{
    const uint32_t len = length();
    // In Trailer the last byte is the tag, so it is not payload; an empty packet stays at 0
    // instead of wrapping.
    return framing_ == Framing::Trailer && len > 0 ? len - 1 : len;
}

void ConnectionBuffer::update()
{
    // The compact framings carry only this byte, built from option0 and the INFO_REQUEST bit of
    // the pending header.
    const uint8_t tagByte = compactTag(header_.get(HEADER_OPTION0),
                                       (header_.get(HEADER_STATUS) & STATUS_INFO_REQUEST) != 0);
    // A compact packet never sized is still the pending header: give it its
    // empty layout instead of writing a tag into the header.
    if (framing_ != Framing::Full && isPendingStorage()) resize(0);

    switch (framing_) {
    case Framing::Trailer:
        if (length() > 0) bytes()[length() - 1] = tagByte;
        break;
    case Framing::Prefix:
        if (length() >= 2) store16(bytes(), prefixWord(tagByte, false));
        break;
    case Framing::Ether:
        // The subtype is written again so its extension flag agrees with the current short_.
        if (length() >= ETHER_HEADER_SIZE) {
            uint8_t* p = bytes();
            p[ETHER_TAG] = tagByte;
            p[ETHER_SUBTYPE] = subTypeByte();
        }
        break;
    case Framing::Full:
        // Emptied (or received short) and then written: what can be sent is
        // a header-only message.
        if (length() < MESSAGE_HEADER_SIZE) {
            packet_->alloc(MESSAGE_HEADER_SIZE, 0);
            header_.put(HEADER_LENGTH, MESSAGE_HEADER_SIZE);
        }
        // While the packet still points at the header bytes it already holds the header, so there
        // is nothing to copy.
        if (!isPendingStorage()) std::memcpy(bytes(), header_.bytes, MESSAGE_HEADER_SIZE);
        break;
    }
    // calculate runs last so that it sees the finished bytes.
    packet_->calculate();
}

// ---------------------------------------------------------------------- reading

uint16_t ConnectionBuffer::field(int at) const
{
    // The field is read only when its two bytes lie inside the packet; any shorter packet reads 0.
    if (framing_ != Framing::Full || length() < static_cast<uint32_t>(at) + 2) return 0;
    return load16(bytes() + at);
}

bool ConnectionBuffer::tag(uint8_t& value) const
{
    const uint32_t len = length();
    switch (framing_) {
    case Framing::Trailer:
        if (len < 1) return false;
        value = bytes()[len - 1];
        return true;
    case Framing::Prefix:
        if (len < 2) return false;
        value = bytes()[0];
        return true;
    case Framing::Ether:
        if (len < ETHER_HEADER_SIZE) return false;
        value = bytes()[ETHER_TAG];
        return true;
    case Framing::Full: break;
    }
    return false;
}

StatusID ConnectionBuffer::getStatus() const
{
    if (framing_ == Framing::Full) return static_cast<StatusID>(field(HEADER_STATUS));
    uint8_t t = 0;
    // The tag holds one status bit, so a compact packet can report only STATUS_INFO_REQUEST or
    // STATUS_NONE.
    return tag(t) && tagInfoRequest(t) ? STATUS_INFO_REQUEST : STATUS_NONE;
}

uint16_t ConnectionBuffer::getOption0() const
{
    if (framing_ == Framing::Full) return field(HEADER_OPTION0);
    uint8_t t = 0;
    return tag(t) ? tagSequence(t) : 0;
}

uint64_t ConnectionBuffer::getOption() const
{
    // A compact packet has no 64-bit option, only the tag's sequence bits.
    if (framing_ != Framing::Full) return getOption0();
    if (length() < MESSAGE_HEADER_SIZE) return 0;
    return load64(bytes() + HEADER_OPTION0);
}

uint32_t ConnectionBuffer::payloadStart() const { return payloadOffset(framing_, short_); }

// The start is clamped to the packet's length, so a short packet gives a pointer to its end, never
// beyond; callers pair it with size_data.
uint8_t* ConnectionBuffer::get_data() { return bytes() + std::min(payloadStart(), length()); }

const uint8_t* ConnectionBuffer::get_data() const { return bytes() + std::min(payloadStart(), length()); }

uint32_t ConnectionBuffer::size_data() const
{
    const uint32_t len = length();
    switch (framing_) {
    case Framing::Trailer:
    case Framing::Prefix: {
        const uint32_t overhead = compactOverhead(framing_);
        return len >= overhead ? len - overhead : 0;
    }
    case Framing::Ether: return 0;
    case Framing::Full: break;
    }
    if (len < MESSAGE_HEADER_SIZE) return 0;
    const uint16_t word = load16(bytes() + HEADER_LENGTH);
    const uint32_t total = lengthTotal(word);
    const uint32_t padding = lengthPadding(word);
    // A total beyond the packet, or a padding count that eats into the
    // header, describes no payload we hold.
    if (total > len || total < MESSAGE_HEADER_SIZE + padding) return 0;
    return total - MESSAGE_HEADER_SIZE - padding;
}

bool ConnectionBuffer::valid() const
{
    const uint32_t len = length();
    switch (framing_) {
    case Framing::Trailer:
    case Framing::Prefix: return len >= compactOverhead(framing_);
    case Framing::Ether:
        if (len < ETHER_HEADER_SIZE) return false;
        // When the subtype's extension flag is set, the packet must also be long enough to hold
        // the extension.
        return (bytes()[ETHER_SUBTYPE] & ETHER_EXTENSION_FLAG) == 0 || len >= payloadOffset(framing_, true);
    case Framing::Full: break;
    }
    if (len < MESSAGE_HEADER_SIZE) return false;
    const uint8_t* p = bytes();
    if (load16(p + HEADER_MAGIC) != MESSAGE_MAGIC) return false;
    const uint16_t word = load16(p + HEADER_LENGTH);
    const uint32_t total = lengthTotal(word);
    return total <= len && total >= MESSAGE_HEADER_SIZE + lengthPadding(word);
}

void ConnectionBuffer::get_str(std::string& text) const
{
    const uint32_t n = size_data();
    if (n == 0) {
        text.clear();
        return;
    }
    const char* p = reinterpret_cast<const char*>(get_data());
    text.assign(p, n);
}

void ConnectionBuffer::get_str(std::vector<std::string>& texts) const
{
    // The list always starts with one text. The payload "a\0b" gives ["a","b"], and "a\0" gives
    // ["a",""] because the loop stops when the separator ends the payload.
    texts.assign(1, std::string());
    const uint32_t n = size_data();
    if (n == 0) return;
    const char* p = reinterpret_cast<const char*>(get_data());
    const char* const end = p + n;
    while (true) {
        const char* zero = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (zero == nullptr) {
            texts.back().assign(p, end);
            return;
        }
        texts.back().assign(p, zero);
        texts.emplace_back();
        p = zero + 1;
        if (p == end) return;
    }
}

bool ConnectionBuffer::get_add_str(ZEFRA::IPAddress& address, std::string& text) const
{
    const uint32_t n = size_data();
    const uint8_t* p = get_data();
    // Exactly 18 bytes gives an empty text and true; fewer clears the text, leaves the address as
    // it was and returns false.
    if (n > ADDRESS_RECORD) {
        text.assign(reinterpret_cast<const char*>(p) + ADDRESS_RECORD, n - ADDRESS_RECORD);
    } else {
        text.clear();
    }
    if (n < ADDRESS_RECORD) return false;
    std::memcpy(address.address, p, 16);
    std::memcpy(address.port, p + 16, 2);
    return true;
}

void ConnectionBuffer::fill(uint8_t value)
{
    const uint32_t start = payloadStart();
    const uint32_t end = payloadEnd();
    // Nothing is written while the packet still points at the pending header, so the header bytes
    // are never overwritten.
    if (end > start && !isPendingStorage()) std::memset(bytes() + start, value, end - start);
}

}  // namespace VELANTO
