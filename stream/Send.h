#pragma once
// The control message shared by every exchange with a target (its bytes,
// tables and framings: stream/Wire.h, included here for every caller).
//
// This file holds the two message values that carry their own bytes: Send
// (header only) and SendBuffer (header and payload in a ZEFRA::Buffer). The
// message laid out in a transport packet is ConnectionBuffer
// (stream/ConnectionBuffer.h). None of them synchronise.

#include <cstdint>
#include <string>

#include "base/Buffer.h"
#include "base/IPAddress.h"
#include "stream/Wire.h"

namespace VELANTO {

// A header-only message value, sent straight from its own 16 bytes.
class Send {
public:
    // Magic and header-only length; identifier, status and options 0.
    Send();
    Send(MessageID id, StatusID status, uint64_t option = 0);
    Send(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    Send(const Send& other);
    Send& operator=(const Send& other);
    virtual ~Send() = default;

    // Lays the header into the wire bytes; nothing to do for a header-only
    // message, whose wire bytes are the header.
    virtual void update() {}

    void _clear();
    void set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    void set(MessageID id, StatusID status, uint64_t option);
    void set(MessageID id, StatusID status);
    // StatusID = (StatusID & ~clear) | set.
    void statusUpdate(StatusID clear, StatusID set);

    MessageID getMessage() const { return static_cast<MessageID>(header_.get(HEADER_MESSAGE)); }
    StatusID getStatus() const { return static_cast<StatusID>(header_.get(HEADER_STATUS)); }
    uint16_t getOption0() const { return header_.get(HEADER_OPTION0); }
    uint16_t getOption1() const { return header_.get(HEADER_OPTION0 + 2); }
    uint16_t getOption2() const { return header_.get(HEADER_OPTION0 + 4); }
    uint16_t getOption3() const { return header_.get(HEADER_OPTION0 + 6); }
    uint64_t getOption() const { return header_.getOption(); }
    uint16_t getLength() const { return header_.get(HEADER_LENGTH); }

    // The bytes that go on the wire.
    operator ZEFRA::BufferCS_const() const { return ZEFRA::BufferCS_const(wire_, wireSize_); }
    // The 16 header bytes as hexadecimal text ("64 00 10 00 ...").
    std::string dump() const;

protected:
    MessageHeader header_;
    const uint8_t* wire_ = header_.bytes;
    uint32_t wireSize_ = MESSAGE_HEADER_SIZE;
};

// Header and payload in one owned byte storage that is reused: shrinking
// keeps the allocation. The storage always holds the current header (every
// change of it is laid in at once) and zero padding after the payload.
class SendBuffer : public Send {
public:
    SendBuffer();
    SendBuffer(MessageID id, StatusID status, uint64_t option = 0);
    SendBuffer(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;
    ~SendBuffer() override = default;

    // Copies the header into the first 16 storage bytes.
    void update() override;

    // Sized for an n-byte payload. Payloads beyond MESSAGE_MAX_PAYLOAD do not
    // fit the length word: the size is cut to it and the result is false.
    bool resize(uint16_t n);
    // As resize(n), with storage kept for at least `reserve` payload bytes.
    bool resize(uint16_t n, uint16_t reserve);
    // Storage for an n-byte payload without changing the message.
    void reserve(uint16_t n);
    // Storage of exactly n bytes (at least a header) whose length word is
    // n & 0xFFF8, for probes of a fixed total size; the payload is what a
    // receiver reads from that word, (n & 0xFFF8) - 16 bytes.
    void resize_real(uint16_t n);

    // Single text: the text's bytes (false when cut, as resize).
    bool set_str(const std::string& text);
    // Text list: one 0x00 and the text appended to the payload.
    bool add_str(const std::string& text);
    // Address record (16 address bytes, 2 port bytes in network order) and
    // the text's bytes.
    bool set_add_str(const ZEFRA::IPAddress& address, const std::string& text);

    void fill(uint8_t value);
    uint8_t* get_data() { return storage_.data() + MESSAGE_HEADER_SIZE; }
    const uint8_t* get_data() const { return storage_.data() + MESSAGE_HEADER_SIZE; }
    uint32_t size_data() const { return size_data_; }

    // Takes over the other's header, sizes and storage; the other gets this
    // message's in exchange.
    void move(SendBuffer& other);

    // The whole storage.
    operator ZEFRA::BufferCS_const() const { return storage_.cspan(); }

    // Compact forms for stream packets. ms_resize: room for an n-byte payload
    // at byte 16 and one byte after it; the length word is left alone.
    void ms_resize(uint16_t n);
    // Writes the tag of compactTag(option0, STATUS_INFO_REQUEST) and returns
    // the bytes to send. prefix: bytes 14-15 (option3's place) receive the
    // 16-bit prefix (tag, plus 0x0100 with flag) and the span is prefix and
    // payload; otherwise the tag follows the payload and the span is payload
    // and tag.
    ZEFRA::BufferCS_const ms_send(bool prefix, bool flag);

private:
    void setWire(uint32_t size);
    // Storage for an n-byte payload (n <= MESSAGE_MAX_PAYLOAD) with zero
    // padding; the payload bytes already there are kept.
    void sizeFor(uint16_t n);

    ZEFRA::Buffer storage_;
    uint32_t size_data_ = 0;
};

}  // namespace VELANTO
