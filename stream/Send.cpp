/*
 * Keeps each message's wire view in step with its header. Send sends straight from its own 16
 * header bytes, while SendBuffer copies every header change into the front of an owned storage
 * through the virtual update(). After any operation that may move that storage, setWire re-points
 * wire_ at it. Payload setters size the storage through sizeFor, which writes the length word and
 * zero padding before the header is copied in, so callers fill the payload afterwards.
 */
#include "stream/Send.h"

#include <algorithm>
#include <cstring>
#include <utility>


namespace VELANTO {

// ------------------------------------------------------------------------- Send

Send::Send() { header_.clear(); }

Send::Send(MessageID id, StatusID status, uint64_t option)
{
    header_.clear();
    header_.set(id, status, option);
}

Send::Send(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    header_.clear();
    header_.set(id, status, o0, o1, o2, o3);
}

// The wire bytes of a copy are its own header, never the original's.
Send::Send(const Send& other) : header_(other.header_) {}

// Takes only the header and points the wire view back at this object's own header with the
// header-only size, whatever view it had before.
Send& Send::operator=(const Send& other)
{
    header_ = other.header_;
    wire_ = header_.bytes;
    wireSize_ = MESSAGE_HEADER_SIZE;
    return *this;
}

void Send::_clear()
{
    header_.clear();
    // Virtual, so a SendBuffer also copies the cleared header into its storage.
    update();
}

void Send::set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
{
    header_.set(id, status, o0, o1, o2, o3);
    update();
}

void Send::set(MessageID id, StatusID status, uint64_t option)
{
    header_.set(id, status, option);
    update();
}

void Send::set(MessageID id, StatusID status) { set(id, status, 0, 0, 0, 0); }

void Send::statusUpdate(StatusID clear, StatusID set)
{
    header_.updateStatus(clear, set);
    update();
}

std::string Send::dump() const { return ZEFRA::BufferCS_const(header_.bytes, MESSAGE_HEADER_SIZE).dump(); }

// ------------------------------------------------------------------- SendBuffer

SendBuffer::SendBuffer() : storage_(MESSAGE_HEADER_SIZE)
{
    // Send's constructor left wire_ on the header member; these calls move the view onto the
    // storage and copy the header into it.
    setWire(MESSAGE_HEADER_SIZE);
    update();
}

SendBuffer::SendBuffer(MessageID id, StatusID status, uint64_t option)
    : Send(id, status, option), storage_(MESSAGE_HEADER_SIZE)
{
    setWire(MESSAGE_HEADER_SIZE);
    update();
}

SendBuffer::SendBuffer(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3)
    : Send(id, status, o0, o1, o2, o3), storage_(MESSAGE_HEADER_SIZE)
{
    setWire(MESSAGE_HEADER_SIZE);
    update();
}

void SendBuffer::update() { std::memcpy(storage_.data(), header_.bytes, MESSAGE_HEADER_SIZE); }

void SendBuffer::setWire(uint32_t size)
{
    wire_ = storage_.data();
    wireSize_ = size;
}

void SendBuffer::sizeFor(uint16_t n)
{
    const uint32_t total = messageTotal(n);
    storage_.resize(total);
    // Padding goes out as zero, whatever the storage held before.
    std::memset(storage_.data() + MESSAGE_HEADER_SIZE + n, 0, total - MESSAGE_HEADER_SIZE - n);
    // The length word goes into header_ first; update() at the end then copies it into the
    // storage.
    header_.put(HEADER_LENGTH, lengthWord(n));
    size_data_ = n;
    setWire(total);
    update();
}

bool SendBuffer::resize(uint16_t n)
{
    const bool whole = n <= MESSAGE_MAX_PAYLOAD;
    // An oversized n still leaves a usable message at the maximum payload; only the return value
    // reports the cut.
    sizeFor(whole ? n : MESSAGE_MAX_PAYLOAD);
    return whole;
}

bool SendBuffer::resize(uint16_t n, uint16_t reserve)
{
    this->reserve(reserve);
    return resize(n);
}

void SendBuffer::reserve(uint16_t n)
{
    const uint32_t want = messageTotal(std::min(n, MESSAGE_MAX_PAYLOAD));
    // Compared with the allocation, not the length, so storage that is already large enough is
    // left alone.
    if (storage_.storage_size() >= want) return;
    // Grow the vector, then give the message back its own size: the bytes
    // stay, the allocation is kept for later.
    const uint64_t size = storage_.size();
    storage_.resize(want);
    storage_.resize(size);
    // The growth may have reallocated, so wire_ is re-pointed with the unchanged wire size.
    setWire(wireSize_);
}

void SendBuffer::resize_real(uint16_t n)
{
    // A total below a header would put the header outside the storage.
    const uint16_t total = std::max(n, MESSAGE_HEADER_SIZE);
    storage_.resize(total);
    // The length word is rounded down to a multiple of 8 while the storage keeps all n bytes: for
    // n = 1003 the storage is 1003 bytes, the word 1000 and size_data_ 984.
    const uint16_t word = static_cast<uint16_t>(total & 0xFFF8);
    header_.put(HEADER_LENGTH, word);
    size_data_ = static_cast<uint32_t>(word - MESSAGE_HEADER_SIZE);
    setWire(total);
    update();
}

bool SendBuffer::set_str(const std::string& text)
{
    const bool whole = text.size() <= MESSAGE_MAX_PAYLOAD;
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(text.size(), MESSAGE_MAX_PAYLOAD));
    sizeFor(n);
    if (n != 0) std::memcpy(get_data(), text.data(), n);
    return whole;
}

bool SendBuffer::add_str(const std::string& text)
{
    const uint32_t old = size_data_;
    const uint64_t want = static_cast<uint64_t>(old) + 1 + text.size();
    const bool whole = want <= MESSAGE_MAX_PAYLOAD;
    const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(want, MESSAGE_MAX_PAYLOAD));
    // A payload already at the maximum leaves no room for the separator: n equals old and nothing
    // changes.
    if (n <= old) return false;
    sizeFor(n);
    uint8_t* p = get_data() + old;
    *p++ = 0;
    // Only as much text as fits after the separator is copied; when want exceeds the maximum the
    // return is false.
    if (n > old + 1) std::memcpy(p, text.data(), n - old - 1);
    return whole;
}

bool SendBuffer::set_add_str(const ZEFRA::IPAddress& address, const std::string& text)
{
    // 18 bytes of address record (16 address, 2 port) ahead of the text.
    const uint64_t want = 18 + static_cast<uint64_t>(text.size());
    const bool whole = want <= MESSAGE_MAX_PAYLOAD;
    const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(want, MESSAGE_MAX_PAYLOAD));
    sizeFor(n);
    uint8_t* p = get_data();
    std::memcpy(p, address.address, 16);
    std::memcpy(p + 16, address.port, 2);
    if (n > 18) std::memcpy(p + 18, text.data(), n - 18);
    return whole;
}

void SendBuffer::fill(uint8_t value)
{
    if (size_data_ != 0) std::memset(get_data(), value, size_data_);
}

void SendBuffer::move(SendBuffer& other)
{
    std::swap(header_, other.header_);
    std::swap(size_data_, other.size_data_);
    std::swap(wireSize_, other.wireSize_);
    storage_.swap(other.storage_);
    // Swapping storages hands each allocation to the other object, so both wire views are
    // re-pointed at the storage each now owns.
    setWire(wireSize_);
    other.setWire(other.wireSize_);
}

void SendBuffer::ms_resize(uint16_t n)
{
    // One byte past the payload holds the tag ms_send writes; the wire size leaves that byte out.
    storage_.resize(static_cast<uint64_t>(MESSAGE_HEADER_SIZE) + n + 1);
    size_data_ = n;
    setWire(MESSAGE_HEADER_SIZE + n);
}

ZEFRA::BufferCS_const SendBuffer::ms_send(bool prefix, bool flag)
{
    // After a full-framing resize without padding the tag's byte is missing.
    const uint64_t need = static_cast<uint64_t>(MESSAGE_HEADER_SIZE) + size_data_ + 1;
    // Only grows, and re-points wire_ in case the storage moved.
    if (storage_.size() < need) {
        storage_.resize(need);
        setWire(wireSize_);
    }
    const uint8_t tag = compactTag(getOption0(), (getStatus() & STATUS_INFO_REQUEST) != 0);
    uint8_t* s = storage_.data();
    if (prefix) {
        // The prefix overwrites storage bytes 14-15 but not header_, so option3 in the storage
        // differs from header_ until the next update().
        store16(s + 14, prefixWord(tag, flag));
        return ZEFRA::BufferCS_const(s + 14, 2 + static_cast<uint64_t>(size_data_));
    }
    // Without prefix the tag takes the spare byte right after the payload.
    s[MESSAGE_HEADER_SIZE + size_data_] = tag;
    return ZEFRA::BufferCS_const(s + MESSAGE_HEADER_SIZE, static_cast<uint64_t>(size_data_) + 1);
}

}  // namespace VELANTO
