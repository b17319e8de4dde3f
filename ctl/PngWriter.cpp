/*
 * Builds a PNG file in memory from raw 8-bit RGB or RGBA pixels and can write it to disk. encode()
 * checks the sizes, prefixes every row with filter byte 0, wraps those bytes in a zlib stream of
 * stored deflate blocks closed by an Adler-32 trailer, and emits the signature followed by IHDR,
 * IDAT and IEND chunks, each closed by a CRC-32. write() calls encode() and then replaces the file
 * at the path. The CRC table is computed at compile time and shared by every chunk.
 */
#include "ctl/PngWriter.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace CTL {

namespace {

// Entry n is the CRC of the single byte n, folded eight times with the reflected polynomial, so
// crc32() needs one lookup per byte.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = makeCrcTable();

// Big-endian, as PNG lengths, CRCs and IHDR fields require.
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Layout: 4-byte length of data only, then type, data and CRC; start marks the type so the CRC
// covers type and data but not the length.
void chunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data)
{
    put32(png, static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, PngWriter::crc32(png.data() + start, png.size() - start));
}

// Largest payload of one stored deflate block.
constexpr size_t STORED_MAX = 65535;

}  // namespace

uint32_t PngWriter::crc32(const uint8_t* data, size_t size, uint32_t crc)
{
    // Inverting on entry and exit lets a returned value be passed back as crc to continue over
    // more bytes.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = CRC_TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t PngWriter::adler32(const uint8_t* data, size_t size, uint32_t adler)
{
    // a is held in the low half and b in the high half, both modulo 65521; the default start of 1
    // gives a = 1, b = 0.
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

bool PngWriter::encode(uint32_t width, uint32_t height, Channels channels, const std::vector<uint8_t>& pixels,
                       std::vector<uint8_t>& png)
{
    png.clear();
    if (width == 0 || height == 0 || (channels != RGB && channels != RGBA)) return false;
    const uint64_t rowBytes = uint64_t{width} * static_cast<uint64_t>(channels);
    // PNG sides must fit in 31 bits; the row limit also keeps rowBytes * height from overflowing
    // below for any accepted width.
    if (rowBytes > (uint64_t{1} << 31) || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
    if (pixels.size() != rowBytes * height) return false;

    // The filtered image: each row after its filter-type byte 0.
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>((rowBytes + 1) * height));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * y);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
    }

    std::vector<uint8_t> z;
    // Each 65535-byte block adds 5 header bytes, and 16 more leaves room for the zlib header and
    // trailer.
    z.reserve(raw.size() + raw.size() / STORED_MAX * 5 + 16);
    z.push_back(0x78);  // deflate, 32 KiB window
    z.push_back(0x01);  // no dictionary; 0x7801 is a multiple of 31
    size_t at = 0;
    // raw is never empty here, so at least one block is written and the last one carries BFINAL.
    // Example: 16 x 16 RGBA gives 16 rows of 1 + 64 bytes = 1040; one block with LEN bytes 0x10
    // 0x04 and NLEN bytes 0xEF 0xFB.
    do {
        const size_t n = std::min(STORED_MAX, raw.size() - at);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        // LEN and its complement NLEN are little-endian, unlike the PNG fields.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // The Adler-32 covers the uncompressed data, not the block headers.
    put32(z, adler32(raw.data(), raw.size()));

    static constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.assign(SIGNATURE, SIGNATURE + 8);
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.push_back(8);                                // bits per channel
    header.push_back(channels == RGBA ? 6 : 2);         // colour type
    header.push_back(0);                                // compression: deflate
    header.push_back(0);                                // filter method
    header.push_back(0);                                // no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return true;
}

bool PngWriter::write(const std::string& path, uint32_t width, uint32_t height, Channels channels,
                      const std::vector<uint8_t>& pixels, std::string& error)
{
    std::vector<uint8_t> png;
    if (!encode(width, height, channels, pixels, png)) {
        error = "the image cannot be encoded as PNG";
        return false;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    f.close();
    // Checking after close() also catches write errors that only surface when the buffer is
    // flushed.
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace CTL
