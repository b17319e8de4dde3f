/*
 * Decodes a PNG in memory for tests, accepting only 8-bit RGB or RGBA images that are neither
 * interlaced nor compressed. It walks the chunks, checks each one's CRC and gathers the IDAT data
 * into one zlib stream. That stream must hold stored deflate blocks only, followed by a matching
 * Adler-32. The unpacked rows must each start with filter type 0, and their pixels are appended to
 * image.pixels.
 */
#include "tests/ctl/PngRead.h"

#include <algorithm>
#include <string>

namespace testctl {

using Bytes = std::vector<uint8_t>;

namespace {

uint32_t be32(const Bytes& b, size_t at)
{
    // Big-endian, as every PNG and zlib integer: bytes 00 00 01 00 read as 256.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Bit by bit, unlike the writer's table.
uint32_t slowCrc(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // (0u - (c & 1)) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}


}  // namespace

bool decodePng(const Bytes& png, Image& image)
{
    static const Bytes SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), png.begin())) return false;
    Bytes z;
    bool ended = false;
    size_t at = 8;
    int bitDepth = 0;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: 12 + length bytes.
    while (at + 12 <= png.size() && !ended) {
        const uint32_t length = be32(png, at);
        if (at + 12 + length > png.size()) return false;
        const std::string type(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8));
        // The CRC covers type and data but not the length field.
        if (slowCrc(png.data() + at + 4, length + 4) != be32(png, at + 8 + length)) return false;
        const size_t data = at + 8;
        if (type == "IHDR") {
            if (length != 13) return false;
            image.width = be32(png, data);
            image.height = be32(png, data + 4);
            bitDepth = png[data + 8];
            image.colourType = png[data + 9];
            // Compression, filter method and interlace must all be 0.
            if (png[data + 10] != 0 || png[data + 11] != 0 || png[data + 12] != 0) return false;
        } else if (type == "IDAT") {
            // IDAT payloads are concatenated, since one zlib stream may be split across several
            // chunks. Other chunk types are CRC-checked and skipped.
            z.insert(z.end(), png.begin() + static_cast<long>(data), png.begin() + static_cast<long>(data + length));
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    // IEND must end the file exactly.
    if (!ended || at != png.size() || bitDepth != 8) return false;
    const int channels = image.colourType == 6 ? 4 : image.colourType == 2 ? 3 : 0;
    if (channels == 0) return false;
    // zlib: header, stored blocks, Adler-32.
    if (z.size() < 6 || (z[0] & 0x0F) != 8 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20)) return false;
    Bytes raw;
    size_t p = 2;
    bool last = false;
    while (!last) {
        if (p + 5 > z.size()) return false;
        last = z[p] & 1;
        // With only stored blocks the stream stays byte aligned, so the padding bits after BFINAL
        // must be 0 as well.
        if ((z[p] >> 1) != 0) return false;  // only stored blocks, byte aligned
        const uint16_t len = static_cast<uint16_t>(z[p + 1] | (z[p + 2] << 8));
        const uint16_t nlen = static_cast<uint16_t>(z[p + 3] | (z[p + 4] << 8));
        // NLEN must be the one's complement of LEN, both little-endian.
        if (static_cast<uint16_t>(~len) != nlen || p + 5 + len > z.size()) return false;
        raw.insert(raw.end(), z.begin() + static_cast<long>(p + 5), z.begin() + static_cast<long>(p + 5 + len));
        p += 5 + len;
    }
    if (p + 4 != z.size()) return false;
    // Adler-32 over the unpacked bytes, with a starting at 1 and b at 0, both modulo 65521, stored
    // as b in the high 16 bits.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    if (((b << 16) | a) != be32(z, p)) return false;
    const size_t row = size_t{image.width} * static_cast<size_t>(channels);
    // Each row is a filter byte followed by width × channels bytes: a 2×1 RGB image holds 1 + 6 =
    // 7 bytes.
    if (raw.size() != (row + 1) * image.height) return false;
    for (uint32_t y = 0; y < image.height; ++y) {
        const size_t start = y * (row + 1);
        if (raw[start] != 0) return false;
        // Appended, so the caller passes an Image whose pixels are empty.
        image.pixels.insert(image.pixels.end(), raw.begin() + static_cast<long>(start + 1),
                            raw.begin() + static_cast<long>(start + 1 + row));
    }
    return true;
}

}  // namespace testctl
