#pragma once
// The control message's bytes as they travel, in one place: the header
// layout, the length word, the message and status tables, the framings a
// ConnectionBuffer lays a message out in and the compact tag. Only values and
// constant-time helpers live here; the message objects are Send, SendBuffer
// (stream/Send.h) and ConnectionBuffer (stream/ConnectionBuffer.h).
//
// The message: a 16-byte little-endian header followed by an optional
// payload padded to a multiple of 8 bytes.
//
//   bytes 0-1   magic 0x0064
//   bytes 2-3   length word: total size rounded up to a multiple of 8, OR-ed
//               with the number of padding bytes (0-7) in bits 0-2
//   bytes 4-5   MessageID
//   bytes 6-7   StatusID
//   bytes 8-15  option0..option3, or one 64-bit option (option0 = bits 0-15)

#include <cstdint>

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
//   Full     16-byte header, payload, padding (payload at byte 16)
//   Trailer  payload, then the tag byte (payload at byte 0)
//   Prefix   16-bit prefix (tag, 0), payload (payload at byte 2; the packet
//            starts 6 bytes into its storage, so the payload is at 8)
//   Ether    raw frame: link header (16), short-frame extension (8) when the
//            payload is at most 43 bytes, payload
// The compact framings (all but Full) carry only the tag of compactTag():
// no MessageID, no length word, no options but the low 7 bits of option0.
// The values are the ones CONNECTMS_REQ carries in its StatusID.
enum class Framing : int {
    Full = 0,
    Trailer = 1,
    Prefix = 2,
    Ether = 3,
};

// The plain numbers the connection set-up, the worker and the target compare
// with a received StatusID.
constexpr int FRAMING_FULL = static_cast<int>(Framing::Full);
constexpr int FRAMING_TRAILER = static_cast<int>(Framing::Trailer);
constexpr int FRAMING_PREFIX = static_cast<int>(Framing::Prefix);
constexpr int FRAMING_ETHER = static_cast<int>(Framing::Ether);

// A framing number as a Framing; an unknown number is Full.
constexpr Framing framingOf(int framing)
{
    return framing >= FRAMING_FULL && framing <= FRAMING_ETHER ? static_cast<Framing>(framing) : Framing::Full;
}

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

// Total size a length word gives (its padding count masked off).
constexpr uint32_t lengthTotal(uint16_t word) { return word & 0xFFF8u; }
// Padding count of a length word.
constexpr uint32_t lengthPadding(uint16_t word) { return word & 7u; }

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The four options as one 64-bit value (option0 = bits 0-15).
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void store64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 16 header bytes as they travel.
struct MessageHeader {
    uint8_t bytes[MESSAGE_HEADER_SIZE] = {};

    uint16_t get(int at) const { return load16(bytes + at); }
    void put(int at, uint16_t v) { store16(bytes + at, v); }
    uint64_t getOption() const { return load64(bytes + HEADER_OPTION0); }
    void setOption(uint64_t option) { store64(bytes + HEADER_OPTION0, option); }
    void set(MessageID id, StatusID status, uint64_t option);
    void set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    // Magic 0x0064 and length word 16 (header only); the rest is kept.
    void clear();
    // StatusID = (StatusID & ~clearBits) | setBits.
    void updateStatus(StatusID clearBits, StatusID setBits);
};

// ---- the compact framings

// The one header byte of the compact framings: the low 7 bits of the
// sequence number, with bit 7 set only when the packet asks for a status
// report. The last-of-cycle mark is not transmitted there.
constexpr uint8_t TAG_SEQUENCE_MASK = 0x7F;
constexpr uint8_t TAG_INFO_REQUEST = 0x80;

constexpr uint8_t compactTag(uint16_t sequence, bool infoRequest)
{
    return static_cast<uint8_t>((sequence & TAG_SEQUENCE_MASK) | (infoRequest ? TAG_INFO_REQUEST : 0u));
}
constexpr uint16_t tagSequence(uint8_t tag) { return static_cast<uint16_t>(tag & TAG_SEQUENCE_MASK); }
constexpr bool tagInfoRequest(uint8_t tag) { return (tag & TAG_INFO_REQUEST) != 0; }

// The 16-bit prefix word: the tag, and bit 8 when the sender flags it.
constexpr uint16_t PREFIX_FLAG = 0x0100;
constexpr uint16_t prefixWord(uint8_t tag, bool flag) { return static_cast<uint16_t>(tag | (flag ? PREFIX_FLAG : 0)); }

// The bytes a compact framing adds to the payload (the Ether extension
// not counted); 0 for Full.
constexpr uint32_t compactOverhead(Framing framing)
{
    switch (framing) {
    case Framing::Trailer: return 1;
    case Framing::Prefix: return 2;
    case Framing::Ether: return ETHER_HEADER_SIZE;
    case Framing::Full: break;
    }
    return 0;
}

// Link header of an Ether frame: destination (0-5), source (6-11), ether
// type (12-13, network order), sub-type with the extension bit (14), tag
// (15). The extension's first byte holds the real payload length.
enum EtherHeaderByte : int {
    ETHER_DESTINATION = 0,
    ETHER_SOURCE = 6,
    ETHER_TYPE = 12,
    ETHER_SUBTYPE = 14,
    ETHER_TAG = 15,
};
constexpr uint8_t ETHER_EXTENSION_FLAG = 0x80;

// Where the payload starts in a framing.
constexpr uint32_t payloadOffset(Framing framing, bool etherExtension)
{
    switch (framing) {
    case Framing::Trailer: return 0;
    case Framing::Prefix: return 2;
    case Framing::Ether: return ETHER_HEADER_SIZE + (etherExtension ? ETHER_EXTENSION_SIZE : 0);
    case Framing::Full: break;
    }
    return MESSAGE_HEADER_SIZE;
}

}  // namespace VELANTO
