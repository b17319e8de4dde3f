#pragma once
// The control message shared by every exchange with a target: a 16-byte
// little-endian header (magic, length word, MessageID, StatusID, four 16-bit
// options) followed by an optional payload padded to a multiple of 8 bytes.
//
//   bytes 0-1   magic 0x0064
//   bytes 2-3   length word: total size rounded up to a multiple of 8, OR-ed
//               with the number of padding bytes (0-7) in bits 0-2
//   bytes 4-5   MessageID
//   bytes 6-7   StatusID
//   bytes 8-15  option0..option3, or one 64-bit option (option0 = bits 0-15)
//
// Besides the identifier tables this file holds the two message values that
// carry their own bytes: Send (header only) and SendBuffer (header and
// payload in a ZEFRA::Buffer). The message laid out in a transport packet is
// ConnectionBuffer (stream/ConnectionBuffer.h). None of them synchronise.

#include <cstdint>
#include <string>

#include "base/Buffer.h"
#include "base/IPAddress.h"

namespace VELANTO {

// Requests are even, their answers the next odd value; PRELUDE_REQ is
// answered with FORMAT_ANS. A target answers a request it does not know with
// the request's own identifier.
enum MessageID : uint16_t {
    FIND_REQ = 0x00,
    FIND_ANS = 0x01,
    PORT_REQ = 0x02,
    PORT_ANS = 0x03,
    FORMAT_REQ = 0x04,
    FORMAT_ANS = 0x05,
    LATENCY_REQ = 0x06,
    LATENCY_ANS = 0x07,
    CONNECT_REQ = 0x08,
    CONNECT_ANS = 0x09,
    SYNCHRO_DATA = 0x0A,
    SYNCHRO_INFO = 0x0B,
    DISCONNECT_REQ = 0x0C,
    DISCONNECT_ANS = 0x0D,
    DATASIZE_REQ = 0x0E,
    DATASIZE_ANS = 0x0F,
    OUTPUT_REQ = 0x10,
    OUTPUT_ANS = 0x11,
    CONNECTPRE_REQ = 0x12,
    CONNECTPRE_ANS = 0x13,
    PARAMETER_REQ = 0x14,
    PARAMETER_ANS = 0x15,
    NOTISNAME_REQ = 0x16,
    NOTISNAME_ANS = 0x17,
    HOSTNAME_REQ = 0x18,
    HOSTNAME_ANS = 0x19,
    TRANSFER_REQ = 0x1A,
    TRANSFER_ANS = 0x1B,
    TRANSFERDATA_REQ = 0x1C,
    TRANSFERDATA_ANS = 0x1D,
    TRANSFERFINISH_REQ = 0x1E,
    TRANSFERFINISH_ANS = 0x1F,
    FWVERSION_REQ = 0x20,
    FWVERSION_ANS = 0x21,
    FWURL_REQ = 0x22,
    FWURL_ANS = 0x23,
    REBOOT_REQ = 0x24,
    REBOOT_ANS = 0x25,
    TARGETLOG_REQ = 0x28,
    TARGETLOG_ANS = 0x29,
    PRELUDE_REQ = 0x2A,
    INFORMATION_REQ = 0x2C,
    INFORMATION_ANS = 0x2D,
    TARGETSETTING_REQ = 0x30,
    TARGETSETTING_ANS = 0x31,
    TARGETSETTING_SET_REQ = 0x32,
    TARGETSETTING_SET_ANS = 0x33,
    SINKSETTING_REQ = 0x34,
    SINKSETTING_ANS = 0x35,
    SINKSETTING_SET_REQ = 0x36,
    SINKSETTING_SET_ANS = 0x37,
    STATUS_REQ = 0x38,
    STATUS_ANS = 0x39,
    CONTROL_OPEN_REQ = 0x3A,
    CONTROL_OPEN_ANS = 0x3B,
    CONTROL_ITEM_REQ = 0x3C,
    CONTROL_ITEM_ANS = 0x3D,
    CONTROL_VALUE_REQ = 0x3E,
    CONTROL_VALUE_ANS = 0x3F,
    // Icon set k is requested with ICON_REQ + 2k (k = 0, 1, 2), answered + 1.
    ICON_REQ = 0x40,
    ICON_ANS = 0x41,
    CONNECTMS_REQ = 0x48,
    CONNECTMS_ANS = 0x49,
    SYNCHRO_CHANNEL_REQ = 0x4A,
    SYNCHRO_CHANNEL_ANS = 0x4B,
    SYNCHRO_STATUS_REQ = 0x4C,
    SYNCHRO_STATUS_ANS = 0x4D,
    ALTERNATE_REQ = 0x4E,
    ALTERNATE_ANS = 0x4F,
    MEASMTU_REQ = 0x50,
    MEASMTU_ANS = 0x51,
};

constexpr uint16_t ICON_SETS = 3;

// The icon request of icon set k (0 .. ICON_SETS - 1).
constexpr MessageID iconRequest(uint16_t set) { return static_cast<MessageID>(ICON_REQ + 2 * set); }

// Status bits. Requests carry 0 unless a bit is named for them here.
enum StatusID : uint16_t {
    STATUS_NONE = 0x0000,
    // In an answer: accepted, data follows; an answer without it is a
    // refusal. Set in NOTISNAME_REQ, HOSTNAME_REQ and CONTROL_OPEN_REQ.
    STATUS_OK = 0x0001,
    // CONTROL_VALUE_ANS of a play item: the output is playing.
    STATUS_PLAYING = 0x0002,
    // CONNECTMS_REQ: the whole StatusID is the compact framing the host uses
    // (FRAMING_TRAILER, FRAMING_PREFIX or FRAMING_ETHER).
    STATUS_FRAMING_MASK = 0x0003,
    // SYNCHRO_INFO: set = resend request, clear = status report.
    STATUS_RESEND = 0x0008,
    // SYNCHRO_DATA: the target is asked for a SYNCHRO_INFO. The only bit that
    // survives in the compact framings (tag bit 7).
    STATUS_INFO_REQUEST = 0x0020,
    // SYNCHRO_DATA: last packet of its cycle (full framing only).
    STATUS_CYCLE_END = 0x0040,
    // SYNCHRO_INFO: bits 8 and 7; exactly STATUS_PHASE_INVERTED means the
    // target plays with inverted polarity, any other combination normal.
    STATUS_PHASE_MASK = 0x0180,
    STATUS_PHASE_INVERTED = 0x0100,
};

constexpr StatusID operator|(StatusID a, StatusID b)
{
    return static_cast<StatusID>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

// How a ConnectionBuffer lays out its message in the packet.
//   FULL     16-byte header, payload, padding (payload at byte 16)
//   TRAILER  payload, then the tag byte (payload at byte 0)
//   PREFIX   16-bit prefix (tag, 0), payload (payload at byte 2; the packet
//            starts 6 bytes into its storage, so the payload is at 8)
//   ETHER    raw frame: link header (16), short-frame extension (8) when the
//            payload is at most 43 bytes, payload
// The compact framings (all but FULL) carry only the tag of compactTag():
// no MessageID, no length word, no options but the low 7 bits of option0.
constexpr int FRAMING_FULL = 0;
constexpr int FRAMING_TRAILER = 1;
constexpr int FRAMING_PREFIX = 2;
constexpr int FRAMING_ETHER = 3;

constexpr uint16_t MESSAGE_MAGIC = 0x0064;
constexpr uint16_t MESSAGE_HEADER_SIZE = 16;
// The largest payload whose total size still fits the 16-bit length word.
constexpr uint16_t MESSAGE_MAX_PAYLOAD = 0xFFF8 - MESSAGE_HEADER_SIZE;

constexpr int ETHER_HEADER_SIZE = 16;
constexpr int ETHER_EXTENSION_SIZE = 8;
// Payloads up to this size carry the short-frame extension with their real
// length, because the link pads shorter frames to its minimum size.
constexpr int ETHER_SHORT_PAYLOAD = 43;
constexpr int PREFIX_HEADROOM = 6;

// Byte positions in the header.
constexpr int HEADER_MAGIC = 0;
constexpr int HEADER_LENGTH = 2;
constexpr int HEADER_MESSAGE = 4;
constexpr int HEADER_STATUS = 6;
constexpr int HEADER_OPTION0 = 8;

// Total size of a message with an n-byte payload (n <= MESSAGE_MAX_PAYLOAD).
constexpr uint32_t messageTotal(uint32_t n) { return (n + 23) & ~7u; }

// Length word of a message with an n-byte payload (n <= MESSAGE_MAX_PAYLOAD):
// the total size with the padding count in its low three bits.
constexpr uint16_t lengthWord(uint16_t n)
{
    return static_cast<uint16_t>(messageTotal(n) | ((0u - n) & 7u));
}

// The payload size a length word describes; negative when its padding count
// exceeds the room after the header, and below -7 when the total is smaller
// than a header. Such words describe no message.
constexpr int32_t payloadOfLengthWord(uint16_t word) { return static_cast<int32_t>(word ^ 7u) - 23; }

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The 16 header bytes as they travel.
struct MessageHeader {
    uint8_t bytes[MESSAGE_HEADER_SIZE] = {};

    uint16_t get(int at) const { return load16(bytes + at); }
    void put(int at, uint16_t v) { store16(bytes + at, v); }
    uint64_t getOption() const;
    void setOption(uint64_t option);
    void set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    // Magic 0x0064 and length word 16 (header only); the rest is kept.
    void clear();
};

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
