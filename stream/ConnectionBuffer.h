#pragma once
// One message laid out in a transport packet buffer, reused for message after
// message. The writer fills a pending header (set, statusUpdate, resize) and
// update() lays it, or the compact tag, into the packet in the buffer's
// framing; the readers look only at the packet, so a received message is read
// through the same accessors after the transport filled the packet.
//
// Everything read from the packet is bounded by the packet's length: a length
// word, text or address record that points past the received bytes reads as
// nothing (0, empty text, untouched address) instead.
//
// A buffer belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "base/Ethernet.h"
#include "base/IPAddress.h"
#include "stream/Send.h"

namespace VELANTO {

class ConnectionBuffer {
public:
    // The packet buffer comes from socket.alloc over the pending header, so a
    // header-only message in FRAMING_FULL needs no storage of its own. A
    // framing other than the four known ones is taken as FRAMING_FULL.
    explicit ConnectionBuffer(ZEFRA::EthernetSocket& socket, int framing = FRAMING_FULL);
    explicit ConnectionBuffer(ZEFRA::EthernetSocket* socket, int framing = FRAMING_FULL)
        : ConnectionBuffer(*socket, framing)
    {
    }
    ConnectionBuffer(const ConnectionBuffer&) = delete;
    ConnectionBuffer& operator=(const ConnectionBuffer&) = delete;
    virtual ~ConnectionBuffer();

    // ---- writing (pending header; nothing reaches the packet before update)

    // Magic 0x0064 and length word 16; identifier, status and options stay.
    void _clear() { header_.clear(); }
    void set(MessageID id, StatusID status, uint16_t o0, uint16_t o1, uint16_t o2, uint16_t o3);
    void set(MessageID id, StatusID status, uint64_t option);
    void set(MessageID id, StatusID status) { set(id, status, 0, 0, 0, 0); }
    // StatusID = (StatusID & ~clear) | set, then update().
    void statusUpdate(StatusID clear, StatusID set);

    // Sizes the packet for an n-byte payload in the framing. In FRAMING_FULL
    // a payload beyond MESSAGE_MAX_PAYLOAD does not fit the length word: it is
    // cut to that size and the result is false. Payload bytes already in the
    // packet are not moved.
    bool resize(uint16_t n);
    // FRAMING_FULL: a packet of exactly n bytes (at least a header) with the
    // length word n & 0xFFF8, for probes of a fixed total size. The compact
    // framings size the packet to n bytes through resize.
    void resize_real(uint16_t n);
    // Single text: the payload is the text's bytes. False when cut (resize).
    bool set_str(const std::string& text);
    // Text list: one 0x00 and the text appended to the current payload.
    bool add_str(const std::string& text);
    // Address record (16 address bytes, 2 port bytes in network order, as
    // held by the address) followed by the text's bytes.
    bool set_add_str(const ZEFRA::IPAddress& address, const std::string& text);

    // Lays the pending header (FRAMING_FULL) or the tag into the packet and
    // lets the packet buffer finish it; call after the last change and
    // before sending. A FRAMING_FULL packet too short for a header becomes a
    // header-only message.
    virtual void update();

    // Link-layer fields of FRAMING_ETHER frames, written by the next resize.
    void setEther(const ZEFRA::MACAddress& source, const ZEFRA::MACAddress& destination, uint16_t etherType,
                  uint8_t subType);

    // ---- reading (the packet, never the pending header)

    // FRAMING_FULL reads the header fields. The compact framings carry only
    // the tag: option0 reads its low 7 bits, StatusID STATUS_INFO_REQUEST from
    // its bit 7, everything else 0.
    MessageID getMessage() const { return static_cast<MessageID>(field(HEADER_MESSAGE)); }
    StatusID getStatus() const;
    uint16_t getOption0() const;
    uint16_t getOption1() const { return field(HEADER_OPTION0 + 2); }
    uint16_t getOption2() const { return field(HEADER_OPTION0 + 4); }
    uint16_t getOption3() const { return field(HEADER_OPTION0 + 6); }
    uint64_t getOption() const;
    uint16_t getLength() const { return field(HEADER_LENGTH); }

    // Where the payload starts in the framing (byte 16, 0, 2, or 16/24 in
    // FRAMING_ETHER), never beyond the packet's end.
    uint8_t* get_data();
    const uint8_t* get_data() const;
    // Payload length of a received packet: from the length word in
    // FRAMING_FULL (0 when that word describes no payload within the packet),
    // the packet length less the tag in the compact framings, 0 in
    // FRAMING_ETHER.
    uint32_t size_data() const;

    // The payload as one text, zero bytes included.
    void get_str(std::string& text) const;
    // The payload as a text list: a new text at every 0x00 byte; an empty
    // payload is one empty text.
    void get_str(std::vector<std::string>& texts) const;
    // Address record plus text. The text gets the bytes after the first 18
    // (empty when there are none). With 18 bytes or more the first 18 replace
    // the address and port (the interface index stays) and the result is true;
    // with fewer the address is untouched and the result false.
    bool get_add_str(ZEFRA::IPAddress& address, std::string& text) const;

    // A received FRAMING_FULL message: at least 16 bytes, magic 0x0064, and a
    // length word whose total lies within the packet and leaves room for its
    // padding count after the header. Compact framings: the packet holds its
    // tag (and in FRAMING_ETHER the link header and any extension).
    bool valid() const;
    bool empty() const { return packet_->len <= 0; }
    // Every byte from the payload start to the packet's end (padding
    // included) but the tag.
    void fill(uint8_t value);
    // Packet length 0: empty, ready to receive into.
    void clear() { packet_->len = 0; }

    // ---- the packet

    int getFraming() const { return static_cast<int>(framing_); }
    ZEFRA::EthernetBuffer& packet() { return *packet_; }
    const ZEFRA::EthernetBuffer& packet() const { return *packet_; }
    void setTo(const ZEFRA::IPAddress& address) { packet_->setTo(address); }
    void raw_setTo(unsigned short index) { packet_->raw_setTo(index); }

private:
    const uint8_t* bytes() const { return packet_->data + packet_->offset; }
    uint8_t* bytes() { return packet_->data + packet_->offset; }
    uint32_t length() const { return packet_->len > 0 ? static_cast<uint32_t>(packet_->len) : 0; }
    // Header field of a FRAMING_FULL packet; 0 in the compact framings and
    // when the packet ends before it.
    uint16_t field(int at) const;
    // The tag byte of a compact packet; false when there is none.
    bool tag(uint8_t& value) const;
    uint32_t payloadStart() const;
    // End of the payload in the packet: before the tag in Trailer.
    uint32_t payloadEnd() const;
    uint8_t subTypeByte() const { return static_cast<uint8_t>(subType_ | (short_ ? ETHER_EXTENSION_FLAG : 0)); }
    // The payload a writer has sized so far.
    uint32_t writtenSize() const;
    bool isPendingStorage() const { return packet_->data == header_.bytes; }
    void writeLinkHeader();

    ZEFRA::EthernetBuffer* packet_ = nullptr;
    Framing framing_ = Framing::Full;
    ZEFRA::MACAddress source_;
    ZEFRA::MACAddress destination_;
    uint16_t etherType_ = 0;
    uint8_t subType_ = 0;
    MessageHeader header_;
    bool short_ = false;
};

}  // namespace VELANTO
