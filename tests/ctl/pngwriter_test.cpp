// The PNG writer, read back by a reader written here from the file format
// alone (chunks, zlib stream, stored deflate blocks, filter 0) and by
// Python's zlib when it is there.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/PngWriter.h"
#include "tests/ctl/PngRead.h"

using CTL::PngWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// Produces repeatable bytes by multiplying each position plus seed and keeping bits 24 to 31 of
// the product. Seeding with the width gives each case its own data.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(((i + seed) * 2654435761u) >> 24);
    return b;
}

struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    PngWriter::Channels channels;
};

// Traced sizes: 300x100 RGBA is 120000 pixel bytes plus 100 filter bytes, which needs two
// 65535-byte blocks. Rows of 21845 RGB pixels are 65535 bytes, so with their filter byte the first
// block ends one byte before the end of row one.
const Case CASES[] = {
    {"one RGB pixel", 1, 1, PngWriter::RGB},
    {"a small RGBA icon", 3, 2, PngWriter::RGBA},
    {"a 64 x 64 icon", 64, 64, PngWriter::RGBA},
    // More than one stored block (65535 bytes each).
    {"several deflate blocks", 300, 100, PngWriter::RGBA},
    {"a block boundary inside a row", 21845, 2, PngWriter::RGB},
};

TEST(PngWriter, WrittenPixelsReadBackTheSame)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const Bytes pixels = pattern(size_t{c.width} * c.height * static_cast<size_t>(c.channels), c.width);
        Bytes png;
        ASSERT_TRUE(PngWriter::encode(c.width, c.height, c.channels, pixels, png));
        testctl::Image image;
        ASSERT_TRUE(testctl::decodePng(png, image));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // PNG colour type 6 is RGBA and 2 is RGB.
        EXPECT_EQ(image.colourType, c.channels == PngWriter::RGBA ? 6 : 2);
        EXPECT_EQ(image.pixels, pixels);
    }
}

// These are the values CRC-32 and Adler-32 give for the nine ASCII digits. The third argument
// carries a running checksum, so computing over pieces must equal computing over the whole.
TEST(PngWriter, ChecksumsOfKnownTexts)
{
    const std::string text = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(PngWriter::crc32(p, text.size()), 0xCBF43926u);
    EXPECT_EQ(PngWriter::adler32(p, text.size()), 0x091E01DEu);
    // Continued over two pieces, the same.
    EXPECT_EQ(PngWriter::crc32(p + 4, 5, PngWriter::crc32(p, 4)), 0xCBF43926u);
    EXPECT_EQ(PngWriter::adler32(p + 4, 5, PngWriter::adler32(p, 4)), 0x091E01DEu);
}

// A zero dimension, or a byte count other than 2*2*4 = 16, is refused. The output, which starts
// holding {1,2,3}, must come back empty.
TEST(PngWriter, ImagesThatCannotBeEncoded)
{
    struct Bad {
        const char* what;
        uint32_t width;
        uint32_t height;
        size_t bytes;
    } cases[] = {
        {"no width", 0, 4, 0},
        {"no height", 4, 0, 0},
        {"a pixel short", 2, 2, 15},
        {"a pixel too many", 2, 2, 17},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes png = {1, 2, 3};
        EXPECT_FALSE(PngWriter::encode(c.width, c.height, PngWriter::RGBA, Bytes(c.bytes, 7), png));
        EXPECT_TRUE(png.empty());
    }
}

TEST(PngWriter, WriteReportsAFileThatCannotBeMade)
{
    std::string error;
    // The error must name the path that could not be written.
    EXPECT_FALSE(PngWriter::write("/nonexistent-dir/icon.png", 1, 1, PngWriter::RGB, Bytes(3, 0), error));
    EXPECT_NE(error.find("/nonexistent-dir/icon.png"), std::string::npos) << error;
}

// Python's zlib (a standard inflate and CRC-32) reads the file back.
TEST(PngWriter, PythonsZlibReadsTheFile)
{
    // Skipped rather than failed where python3 or its zlib module is absent.
    if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 with zlib";
    // mkdtemp replaces the Xs in this buffer in place, so it must be a writable array.
    char dir[] = "/tmp/vzpng-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/icon.png";
    const Bytes pixels = pattern(300 * 100 * 4, 5);
    std::string error;
    ASSERT_TRUE(PngWriter::write(path, 300, 100, PngWriter::RGBA, pixels, error)) << error;
    // The script skips the 8-byte signature and checks each chunk's CRC over its type and data. It
    // joins the IDAT data, takes the size from IHDR, and inflates. It then drops the filter byte
    // that begins every row of w*4+1 bytes and prints the pixels as hex.
    const std::string script =
        "import sys,zlib,struct\n"
        "d=open(sys.argv[1],'rb').read(); p=8; z=b''\n"
        "while p<len(d):\n"
        " n,t=struct.unpack('>I4s',d[p:p+8]); c=d[p+8:p+8+n]\n"
        " assert zlib.crc32(t+c)==struct.unpack('>I',d[p+8+n:p+12+n])[0]\n"
        " z+=c if t==b'IDAT' else b''\n"
        " if t==b'IHDR': w,h=struct.unpack('>II',c[:8])\n"
        " p+=12+n\n"
        "r=zlib.decompress(z); s=w*4+1\n"
        "sys.stdout.write(b''.join(r[i*s+1:(i+1)*s] for i in range(h)).hex())\n";
    const std::string scriptPath = std::string(dir) + "/read.py";
    std::ofstream(scriptPath) << script;
    FILE* p = ::popen(("python3 " + scriptPath + " " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string hex;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) hex.append(buf, n);
    // A zero exit means every CRC assertion in the script held.
    EXPECT_EQ(::pclose(p), 0);
    std::string want;
    static const char* digits = "0123456789abcdef";
    // Lower-case hex digits match the output of Python's bytes.hex().
    for (uint8_t b : pixels) {
        want.push_back(digits[b >> 4]);
        want.push_back(digits[b & 15]);
    }
    EXPECT_EQ(hex, want);
    // Removes both files and then the now-empty directory.
    std::remove(path.c_str());
    std::remove(scriptPath.c_str());
    ::rmdir(dir);
}

}  // namespace
