#pragma once
// A PNG reader for the tests, written from the file format alone: it checks
// every chunk's CRC-32, the zlib header and Adler-32, and reads stored
// deflate blocks and filter-0 rows: exactly what a writer without
// compression produces. Anything else is refused.

#include <cstdint>
#include <vector>

namespace testctl {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = -1;  // 2 RGB, 6 RGBA
    std::vector<uint8_t> pixels;
};

bool decodePng(const std::vector<uint8_t>& png, Image& image);

}  // namespace testctl
