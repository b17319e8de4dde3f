// Control messages on arbitrary bytes, both ways.
//
// Received: the bytes are a packet in each framing, in a buffer whose storage
// is exactly the bytes (a read past them is a heap overflow). Every reader
// must stay inside them and agree with an independent reading of the layout.
//
// Written: the bytes give a header and a payload; the message is written in
// each framing (twice into one buffer, so reuse is covered) and read back,
// and the header-only/payload storage message must produce the same wire
// bytes as the packet message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/UDPV6.h"
#include "stream/ConnectionBuffer.h"
#include "stream/PacketSizer.h"
#include "stream/Send.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;

namespace {

// Aborts the run on a broken check, so the fuzzer records the input as a crash.
void check(bool ok)
{
    if (!ok) std::abort();
}

// One UDPV6 object, built on first use and shared by every message this file creates.
ZEFRA::UDPV6& transport()
{
    static ZEFRA::UDPV6 socket;
    return socket;
}

// Creates a received message whose packet storage is allocated to exactly size bytes. A reader
// that goes past size leaves the heap block, which the fuzzer's sanitizer reports as an overflow.
std::unique_ptr<ConnectionBuffer> receivedPacket(const uint8_t* data, size_t size, int framing)
{
    auto m = std::make_unique<ConnectionBuffer>(transport(), framing);
    m->clear();
    ZEFRA::EthernetBuffer& p = m->packet();
    p.alloc(static_cast<int>(size), 0);
    // The copy is skipped for an empty input, so no source bytes are needed.
    if (size != 0) std::memcpy(p.data + p.offset, data, size);
    return m;
}

// Copies the written packet from its offset for len bytes. A zero or negative length gives no
// bytes.
Bytes wire(const ConnectionBuffer& m)
{
    const ZEFRA::EthernetBuffer& p = m.packet();
    if (p.len <= 0) return {};
    return Bytes(p.data + p.offset, p.data + p.offset + p.len);
}

// Reads the 16-bit word at offset at only when it fits, else 0. For example, size 3 and at 2 give
// 2 + 2 > 3, so 0. This is the value the readers are expected to return for header fields the
// bytes do not reach.
uint16_t at16(const uint8_t* p, size_t size, size_t at) { return at + 2 <= size ? load16(p + at) : 0; }

// Address bytes A0 to AF, port 0x1234 and interface 0xC0FFEE let a check tell whether a reader
// wrote the address or left it alone.
ZEFRA::IPAddress marked()
{
    ZEFRA::IPAddress a;
    for (int i = 0; i < 16; ++i) a.address[i] = static_cast<uint8_t>(0xA0 + i);
    a.setPort(0x1234);
    a.if_index = 0xC0FFEE;
    return a;
}

bool sameAddress(const ZEFRA::IPAddress& a, const ZEFRA::IPAddress& b)
{
    return std::memcmp(a.address, b.address, 16) == 0 && std::memcmp(a.port, b.port, 2) == 0 &&
           a.if_index == b.if_index;
}

// The payload readers against the payload the framing defines: `first` and
// `n` are what an independent reading of the layout says.
void checkPayloadReaders(const ConnectionBuffer& m, const uint8_t* first, uint32_t n)
{
    check(m.size_data() == n);
    std::string text = "stale";
    m.get_str(text);
    check(text.size() == n && (n == 0 || std::memcmp(text.data(), first, n) == 0));

    std::vector<std::string> texts;
    m.get_str(texts);
    std::string joined;
    // The texts are the payload split at every NUL, so rejoining them with NUL must give the whole
    // text. For example, "a\0\0b" gives "a", "" and "b", which is three texts for two zeros. An
    // empty payload gives one empty text.
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) joined.push_back('\0');
        joined += texts[i];
    }
    check(joined == text);
    size_t zeros = 0;
    for (char c : text) zeros += c == '\0';
    check(texts.size() == zeros + 1);

    ZEFRA::IPAddress address = marked();
    std::string rest = "stale";
    // The record is 16 address bytes, 2 port bytes, then text. It fills only from 18 bytes on;
    // exactly 18 leaves the text empty. The interface index is not in the record, so it keeps its
    // marked value. On failure the text is still reset from "stale".
    const bool filled = m.get_add_str(address, rest);
    check(filled == (n >= 18));
    check(rest == (n > 18 ? text.substr(18) : std::string()));
    if (filled) {
        check(std::memcmp(address.address, first, 16) == 0 && std::memcmp(address.port, first + 16, 2) == 0);
        check(address.if_index == marked().if_index);
    } else {
        check(sameAddress(address, marked()));
    }
}

void checkReceived(const uint8_t* data, size_t size)
{
    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER}) {
        auto m = receivedPacket(data, size, framing);
        check(m->empty() == (size == 0));
        switch (framing) {
        case FRAMING_FULL: {
            // The full framing has a 16-byte header: magic at 0, length word at 2, message at 4,
            // status at 6 and options at 8 to 15. The length word counts only with its low three
            // bits cleared and must not exceed the bytes held. When the header does not fit, the
            // readers must see an empty payload.
            const uint16_t word = at16(data, size, 2);
            const int32_t described = payloadOfLengthWord(word);
            const bool fits = size >= 16 && (word & 0xFFF8u) <= size && described >= 0;
            const bool valid = fits && at16(data, size, 0) == MESSAGE_MAGIC;
            check(m->valid() == valid);
            if (valid) check(16 + static_cast<size_t>(described) <= size);
            checkPayloadReaders(*m, data + (size >= 16 ? 16 : size), fits ? static_cast<uint32_t>(described) : 0);
            check(m->getMessage() == at16(data, size, 4));
            check(m->getStatus() == at16(data, size, 6));
            check(m->getOption0() == at16(data, size, 8));
            check(m->getOption3() == at16(data, size, 14));
            if (size >= 16) {
                uint64_t option = 0;
                // Bytes 8 to 15 read as one 64-bit value hold all four options.
                std::memcpy(&option, data + 8, 8);  // the host is little-endian
                check(m->getOption() == option);
            }
            break;
        }
        case FRAMING_TRAILER:
        case FRAMING_PREFIX: {
            // Trailer framing keeps one tag byte at the end; prefix framing keeps two bytes in
            // front, with the tag first. For example, tag 0x85 gives option 0 = 5 and an
            // info-request status.
            const size_t tagBytes = framing == FRAMING_TRAILER ? 1 : 2;
            const uint32_t n = size >= tagBytes ? static_cast<uint32_t>(size - tagBytes) : 0;
            check(m->valid() == (size >= tagBytes));
            checkPayloadReaders(*m, data + (framing == FRAMING_PREFIX && size >= 2 ? 2 : 0), n);
            if (size >= tagBytes) {
                const uint8_t tag = framing == FRAMING_TRAILER ? data[size - 1] : data[0];
                check(m->getOption0() == (tag & 0x7F));
                check(m->getStatus() == ((tag & 0x80) != 0 ? STATUS_INFO_REQUEST : STATUS_NONE));
            }
            // The compact framings carry no message id or option 1, so both read as 0.
            check(m->getMessage() == 0 && m->getOption1() == 0);
            break;
        }
        default: {
            // An ether frame needs 16 bytes, or 24 when bit 7 of byte 14 is set. Its payload
            // readers see nothing.
            check(m->valid() == (size >= 16 && ((data[14] & 0x80) == 0 || size >= 24)));
            checkPayloadReaders(*m, nullptr, 0);
            break;
        }
        }
        // Writes over the whole packet; it must stay inside the storage whatever length the bytes
        // claim.
        m->fill(0x5A);  // stays inside the packet, whatever it claims
    }
}

// One message written from the bytes and read back in every framing.
void checkWritten(const uint8_t* data, size_t size)
{
    // The first 12 bytes, zero-padded when shorter, give the id, status and four options. The rest
    // is the payload.
    uint8_t head[12] = {};
    std::memcpy(head, data, size < 12 ? size : 12);
    const auto id = static_cast<MessageID>(load16(head));
    const auto status = static_cast<StatusID>(load16(head + 2));
    const uint16_t o0 = load16(head + 4), o1 = load16(head + 6), o2 = load16(head + 8), o3 = load16(head + 10);
    const std::string payload = size > 12 ? std::string(reinterpret_cast<const char*>(data) + 12, size - 12) : "";
    // The second payload is the first third of the payload. For example, 10 bytes give 3, so each
    // buffer is written long, then short.
    const std::string payloads[] = {payload, payload.substr(0, payload.size() / 3)};
    // The compact tag expected from option 0 and the info-request bit.
    const uint8_t tag = compactTag(o0, (status & STATUS_INFO_REQUEST) != 0);

    uint8_t src[6], dst[6];
    for (int i = 0; i < 6; ++i) {
        src[i] = static_cast<uint8_t>(i + 1);
        dst[i] = static_cast<uint8_t>(0xF0 | i);
    }
    ZEFRA::MACAddress source, destination;
    source.set(src);
    destination.set(dst);

    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER}) {
        ConnectionBuffer m(transport(), framing);
        // Ether type 0x88B5 and 0x12 must come out at bytes 12 to 14 of an ether frame.
        m.setEther(source, destination, 0x88B5, 0x12);
        for (const std::string& text : payloads) {
            // Clearing before each write leaves the first write's bytes in the storage, so the
            // second write is checked over them.
            m._clear();
            m.set(id, status, o0, o1, o2, o3);
            check(m.set_str(text));
            m.update();
            const Bytes w = wire(m);
            auto r = receivedPacket(w.data(), w.size(), framing);
            check(r->valid());
            if (framing == FRAMING_ETHER) {
                // A payload of up to 43 bytes makes a short frame: bit 7 set in byte 14, the
                // length in byte 16, and the payload from byte 24. For example, 43 bytes give 67
                // bytes in all, while 44 bytes start at 16 and give 60.
                const bool shortFrame = text.size() <= 43;
                const size_t start = shortFrame ? 24 : 16;
                check(w.size() == start + text.size());
                check(std::memcmp(w.data(), dst, 6) == 0 && std::memcmp(w.data() + 6, src, 6) == 0);
                check(w[12] == 0x88 && w[13] == 0xB5 && w[14] == (0x12 | (shortFrame ? 0x80 : 0)) && w[15] == tag);
                if (shortFrame) check(w[16] == text.size());
                check(std::string(w.begin() + static_cast<long>(start), w.end()) == text);
                continue;
            }
            std::string back;
            r->get_str(back);
            check(back == text);
            if (framing == FRAMING_FULL) {
                check(r->getMessage() == id && r->getStatus() == status);
                check(r->getOption0() == o0 && r->getOption1() == o1 && r->getOption2() == o2 &&
                      r->getOption3() == o3);
                // The full framing must be exactly messageTotal bytes for this payload.
                check(w.size() == messageTotal(static_cast<uint32_t>(text.size())));

                // The storage-backed message writes the same header and payload.
                SendBuffer s(id, status, o0, o1, o2, o3);
                check(s.set_str(text));
                const ZEFRA::BufferCS_const sw = s;
                check(sw.size == w.size() && std::memcmp(sw.data, w.data(), 16 + text.size()) == 0);
                // Bytes after the header and payload, up to messageTotal, must be zero.
                for (size_t i = 16 + text.size(); i < sw.size; ++i) check(sw.data[i] == 0);
            } else {
                check(r->getOption0() == (tag & 0x7F));
                SendBuffer s(id, status, o0, o1, o2, o3);
                // Sizing and then copying the payload by hand, followed by ms_send, must give the
                // same wire bytes as the packet message.
                s.ms_resize(static_cast<uint16_t>(text.size()));
                if (!text.empty()) std::memcpy(s.get_data(), text.data(), text.size());
                const ZEFRA::BufferCS_const sent = s.ms_send(framing == FRAMING_PREFIX, false);
                check(sent.size == w.size() && std::memcmp(sent.data, w.data(), w.size()) == 0);
            }
        }
    }

    // Text list and address record writers against their readers.
    std::vector<std::string> pieces(1);
    for (char c : payload) {
        if (c == '\0')
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    for (int framing : {FRAMING_FULL, FRAMING_TRAILER, FRAMING_PREFIX}) {
        ConnectionBuffer m(transport(), framing);
        m.set(id, status, o0, o1, o2, o3);
        m.set_str(pieces[0]);
        for (size_t i = 1; i < pieces.size(); ++i) m.add_str(pieces[i]);
        m.update();
        std::vector<std::string> back;
        m.get_str(back);
        check(back == pieces);

        // An address record is written only when the payload holds 18 bytes for it. Only the
        // address and port are compared, since the interface index is not carried.
        if (payload.size() >= 18) {
            ZEFRA::IPAddress a;
            std::memcpy(a.address, payload.data(), 16);
            std::memcpy(a.port, payload.data() + 16, 2);
            m.set_add_str(a, payload.substr(18));
            m.update();
            ZEFRA::IPAddress got = marked();
            std::string text;
            check(m.get_add_str(got, text));
            check(std::memcmp(got.address, a.address, 16) == 0 && got.getPort() == a.getPort());
            check(text == payload.substr(18));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same bytes are used both as a received packet and as the source of a written message.
    checkReceived(data, size);
    checkWritten(data, size);
    return 0;
}
