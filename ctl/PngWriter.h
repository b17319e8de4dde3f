#pragma once
// A PNG encoder with no outside library: 8-bit RGB or RGBA, every row with
// filter 0, the image data as a zlib stream of stored (uncompressed) deflate
// blocks. Icons are small, so the missing compression costs nothing worth a
// dependency, and any standard decoder reads the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CTL {

class PngWriter {
public:
    enum Channels : int { RGB = 3, RGBA = 4 };

    // The whole file for width x height pixels of channels bytes each, rows
    // top first. False (png empty) when a side is 0, the pixel bytes are not
    // exactly width x height x channels, or the image is too large for one
    // PNG (a row longer than 2^31 bytes).
    static bool encode(uint32_t width, uint32_t height, Channels channels, const std::vector<uint8_t>& pixels,
                       std::vector<uint8_t>& png);
    // encode() and the bytes written to path (replaced). False with a reason
    // in error.
    static bool write(const std::string& path, uint32_t width, uint32_t height, Channels channels,
                      const std::vector<uint8_t>& pixels, std::string& error);

    // The checksums the format uses: CRC-32 (reflected 0xEDB88320, as in
    // every chunk) and Adler-32 (the zlib trailer). crc continues a previous
    // value; start with 0.
    static uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
    static uint32_t adler32(const uint8_t* data, size_t size, uint32_t adler = 1);
};

}  // namespace CTL
