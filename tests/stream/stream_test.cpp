/*
 * Checks Stream, a byte block whose public data and size must match its storage: data is null when
 * nothing is allocated, otherwise it points at the storage's first byte, and size is the valid
 * length. The storage keeps an allocation size and a logical length, where 0 means the whole
 * allocation is valid. resize_noremap shrinks within the allocation and returns true only when it
 * had to allocate or release. resize, fs_resize and clear keep the allocation exactly as large as
 * the valid bytes. The fs_ variants and frames convert between frame counts and bytes through a
 * FormatConfigure.
 */
#include "stream/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

using namespace VELANTO;

namespace {

// The tests rely on these frame sizes: 16-bit stereo PCM takes 4 bytes a frame and the DSD formats
// take 8, so 250 PCM frames are 1000 bytes and 10 DSD frames are 80; the two DSD formats get
// different muting fills.
const FormatConfigure kPcm16Stereo(PCM_S16 | CH2 | BASE_44100 | MULT_1);
const FormatConfigure kDsdMsb(DSD1 | DSD_MSB | DSD_LITTLE | DSD_WORD32 | CH2 | BASE_44100 | MULT_64);
const FormatConfigure kDsdLsb(DSD1 | DSD_LSB | DSD_BIG | DSD_WORD32 | CH2 | BASE_44100 | MULT_64);

// Every valid byte of the block equals v.
bool allBytes(const Stream& s, unsigned char v)
{
    for (uint64_t i = 0; i < s.size; ++i) {
        if (s.data[i] != v) return false;
    }
    return true;
}

// The header points at the storage's valid bytes.
void expectAttached(const Stream& s)
{
    // An empty allocation must leave data null rather than pointing at a zero-length buffer.
    if (s.storage().storage_size() == 0) {
        EXPECT_EQ(s.data, nullptr);
    } else {
        EXPECT_EQ(s.data, s.storage().data());
    }
    EXPECT_EQ(s.size, s.storage().size());
}

}  // namespace

// Streams own their storage, so copying is forbidden; nothrow moves let std::vector relocate them
// by moving.
static_assert(!std::is_copy_constructible_v<Stream>);
static_assert(!std::is_copy_assignable_v<Stream>);
static_assert(std::is_nothrow_move_constructible_v<Stream>);
static_assert(std::is_nothrow_move_assignable_v<Stream>);
static_assert(std::is_base_of_v<_velanto_stream, Stream>);

TEST(Stream, StartsEmpty)
{
    const Stream s;
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.storage().storage_size(), 0u);
}

TEST(Stream, ResizeNoremapKeepsAllocationWhileShrinking)
{
    Stream s;
    s.resize(480, 0x11);
    unsigned char* const first = s.data;
    ASSERT_NE(first, nullptr);

    // Shrinking 480 to 100 stays in place and returns false: storage_size stays 480 while the
    // logical length becomes 100.
    EXPECT_FALSE(s.resize_noremap(100));
    EXPECT_EQ(s.data, first);
    EXPECT_EQ(s.size, 100u);
    EXPECT_EQ(s.storage().logical_length(), 100u);
    EXPECT_EQ(s.storage().storage_size(), 480u);

    // Growing back to exactly the allocation size resets the logical length to 0 (whole allocation
    // valid), and the old bytes reappear.
    EXPECT_FALSE(s.resize_noremap(480));
    EXPECT_EQ(s.data, first);
    EXPECT_EQ(s.size, 480u);
    EXPECT_EQ(s.storage().logical_length(), 0u);
    EXPECT_TRUE(allBytes(s, 0x11));  // shrinking released nothing

    // One byte past the allocation forces a new exact 481-byte allocation and returns true; old
    // bytes are carried over and the added byte is zero.
    EXPECT_TRUE(s.resize_noremap(481));
    EXPECT_EQ(s.size, 481u);
    EXPECT_EQ(s.storage().storage_size(), 481u);
    EXPECT_EQ(s.storage().logical_length(), 0u);
    expectAttached(s);
    EXPECT_EQ(s.data[479], 0x11);
    EXPECT_EQ(s.data[480], 0x00);
}

TEST(Stream, ResizeNoremapToZero)
{
    Stream empty;
    // With no storage, size 0 needs no change and returns false; with storage it releases it and
    // returns true, even after a logical length had shortened the block.
    EXPECT_FALSE(empty.resize_noremap(0));
    EXPECT_EQ(empty.data, nullptr);

    Stream full;
    full.resize(64);
    EXPECT_TRUE(full.resize_noremap(0));
    EXPECT_EQ(full.data, nullptr);
    EXPECT_EQ(full.size, 0u);
    EXPECT_EQ(full.storage().storage_size(), 0u);

    // A block shortened to a logical length still owns storage.
    Stream shortened;
    shortened.resize(64);
    shortened.resize_noremap(10);
    EXPECT_TRUE(shortened.resize_noremap(0));
    EXPECT_EQ(shortened.storage().storage_size(), 0u);
}

TEST(Stream, ResizeNoremapWithFillSetsOnlyTheValidBytes)
{
    Stream s;
    s.resize(8, 0xAA);
    unsigned char* const first = s.data;
    // The fill covers only the 3 valid bytes; bytes 3 to 7 of the same allocation keep 0xAA.
    EXPECT_FALSE(s.resize_noremap(3, 0x55));
    EXPECT_EQ(s.data, first);
    EXPECT_TRUE(allBytes(s, 0x55));
    EXPECT_EQ(first[3], 0xAA);
    EXPECT_EQ(first[7], 0xAA);

    EXPECT_TRUE(s.resize_noremap(12, 0x77));
    EXPECT_EQ(s.size, 12u);
    EXPECT_TRUE(allBytes(s, 0x77));
}

TEST(Stream, ResizeNoremapAfterResetPointsAtStorageAgain)
{
    Stream s;
    s.resize(200);
    // reset detaches the header but keeps the 200-byte storage, so a later resize_noremap reuses
    // it and reattaches data.
    s.reset();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.storage().storage_size(), 200u);
    EXPECT_FALSE(s.resize_noremap(50));
    EXPECT_EQ(s.size, 50u);
    EXPECT_EQ(s.data, s.storage().data());
}

TEST(Stream, ResizeIsExact)
{
    Stream s;
    // resize reallocates to exactly the requested size either way: 10 down to 4 leaves
    // storage_size 4.
    s.resize(10, 0x42);
    s.resize(4);
    EXPECT_EQ(s.size, 4u);
    EXPECT_EQ(s.storage().storage_size(), 4u);
    EXPECT_EQ(s.storage().logical_length(), 0u);
    EXPECT_TRUE(allBytes(s, 0x42));  // old bytes kept

    s.resize(6);
    ASSERT_EQ(s.size, 6u);
    expectAttached(s);
    EXPECT_EQ(s.data[3], 0x42);
    EXPECT_EQ(s.data[4], 0x00);  // new bytes zero
    EXPECT_EQ(s.data[5], 0x00);

    s.resize(5, 0xEE);
    EXPECT_EQ(s.size, 5u);
    EXPECT_TRUE(allBytes(s, 0xEE));

    s.resize(0);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.storage().storage_size(), 0u);
}

TEST(Stream, ResizeFromLogicalLengthCutsToIt)
{
    Stream s;
    s.resize(480);
    s.resize_noremap(100);
    // With no argument resize trims the allocation to the logical length, 480 to 100 here, and
    // returns true; with no logical length it returns false.
    EXPECT_TRUE(s.resize());
    EXPECT_EQ(s.size, 100u);
    EXPECT_EQ(s.storage().storage_size(), 100u);
    EXPECT_EQ(s.storage().logical_length(), 0u);
    EXPECT_EQ(s.data, s.storage().data());

    // No logical length: nothing to do.
    EXPECT_FALSE(s.resize());
    EXPECT_EQ(s.storage().storage_size(), 100u);
    Stream empty;
    EXPECT_FALSE(empty.resize());
}

TEST(Stream, ResetKeepsStorageClearReleasesIt)
{
    Stream s;
    s.resize(32, 0x01);
    s.reset();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.storage().storage_size(), 32u);

    s.clear();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.storage().storage_size(), 0u);
}

TEST(Stream, FillCoversTheLogicalLengthOnly)
{
    Stream s;
    s.resize(16);
    s.resize_noremap(5);
    // Byte 5 of the storage keeps the zero that resize(16) wrote, showing fill stops at the valid
    // length.
    s.fill(0x96);
    EXPECT_TRUE(allBytes(s, 0x96));
    EXPECT_EQ(s.storage().data()[5], 0x00);

    s.resize_noremap(16);
    s.fill(0x69);
    EXPECT_TRUE(allBytes(s, 0x69));

    Stream empty;
    empty.fill(0x69);  // nothing to fill, nothing touched
    EXPECT_EQ(empty.data, nullptr);
}

TEST(Stream, MoveFromBuffer)
{
    // move exchanges storage with the buffer instead of copying: the stream takes the 300-byte
    // allocation with its logical length 120, the buffer gets the stream's 40 bytes.
    ZEFRA::Buffer b(300);
    const uint8_t* const bytes = b.data();
    b.resize(120);  // logical length 120

    Stream s;
    s.resize(40);
    unsigned char* const old = s.data;
    s.move(b);
    EXPECT_EQ(s.data, bytes);
    EXPECT_EQ(s.size, 120u);
    EXPECT_EQ(b.data(), old);
    EXPECT_EQ(b.size(), 40u);

    // Whole vector when the logical length is 0; an empty buffer empties the block.
    ZEFRA::Buffer whole(64);
    s.move(whole);
    EXPECT_EQ(s.size, 64u);
    ZEFRA::Buffer none;
    s.move(none);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(none.size(), 64u);
}

TEST(Stream, MovesAndSwapsExchangeWithoutCopying)
{
    Stream a, b;
    a.resize(480, 0x01);
    a.resize_noremap(100);
    b.resize(64, 0x02);
    unsigned char* const pa = a.data;
    unsigned char* const pb = b.data;

    // swap exchanges allocations together with logical lengths, so b then reports 100 valid bytes
    // of a 480-byte allocation.
    a.swap(b);
    EXPECT_EQ(a.data, pb);
    EXPECT_EQ(a.size, 64u);
    EXPECT_EQ(b.data, pa);
    EXPECT_EQ(b.size, 100u);
    EXPECT_EQ(b.storage().storage_size(), 480u);
    EXPECT_EQ(b.storage().logical_length(), 100u);
    expectAttached(a);
    expectAttached(b);

    b.move(a);
    EXPECT_EQ(a.data, pa);
    EXPECT_EQ(b.data, pb);

    a = std::move(b);  // move assignment swaps
    EXPECT_EQ(a.data, pb);
    EXPECT_EQ(b.data, pa);
    EXPECT_EQ(b.size, 100u);

    // Move construction takes a's storage outright, leaving a with none.
    Stream c(std::move(a));  // the source is left empty
    EXPECT_EQ(c.data, pb);
    EXPECT_EQ(c.size, 64u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.storage().storage_size(), 0u);
    EXPECT_TRUE(allBytes(c, 0x02));
}

TEST(Stream, AssignsToPlainRecord)
{
    Stream s;
    s.resize(24);
    _velanto_stream plain;
    // Assigning to the base record copies only the data pointer and size, leaving plain pointing
    // into s's storage.
    plain = s;
    EXPECT_EQ(plain.data, s.data);
    EXPECT_EQ(plain.size, 24u);
}

TEST(Stream, FsResize)
{
    struct Case {
        const char* what;
        FormatConfigure f;
        int frames;
        bool mute;
        uint64_t bytes;
        unsigned char fill;  // when muted
    };
    const Case cases[] = {
        {"PCM muted", kPcm16Stereo, 250, true, 1000, 0x00},
        {"PCM unmuted", kPcm16Stereo, 250, false, 1000, 0x00},
        {"DSD MSB first muted", kDsdMsb, 10, true, 80, 0x96},
        {"DSD LSB first muted", kDsdLsb, 10, true, 80, 0x69},
        {"DSD unmuted", kDsdMsb, 10, false, 80, 0x00},
        {"24-bit 6 channels", FormatConfigure(PCM_S24 | CH6), 7, true, 126, 0x00},
        {"no frames", kPcm16Stereo, 0, true, 0, 0x00},
        {"negative frames", kPcm16Stereo, -1, true, 0, 0x00},
        // 4 x 2 x 2^30 wraps to 0 in 32 bits.
        {"32-bit product", kDsdMsb, 1 << 29, true, 0, 0x00},
    };
    // Each case starts from 16 bytes of 0x33 so muted and unmuted results differ. 7 frames of
    // 24-bit 6-channel audio give 7 × 3 × 6 = 126 bytes; 2^29 DSD frames at 8 bytes make 2^32,
    // expected as 0 bytes, so the product wraps in 32 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s;
        s.resize(16, 0x33);
        s.fs_resize(c.f, c.frames, c.mute);
        EXPECT_EQ(s.size, c.bytes);
        EXPECT_EQ(s.storage().storage_size(), c.bytes);
        expectAttached(s);
        // Unmuted, the old bytes stay and only the new ones are zero.
        for (uint64_t i = 0; i < s.size; ++i) {
            const unsigned char want = c.mute ? c.fill : (i < 16 ? 0x33 : 0x00);
            if (s.data[i] != want) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        }
    }
}

TEST(Stream, FsResizeNoremap)
{
    Stream s;
    // 60 DSD frames of 8 bytes need a new 480-byte allocation on an empty block, so it returns
    // true.
    EXPECT_TRUE(s.fs_resize_noremap(kDsdMsb, 60, true));  // 480 bytes
    unsigned char* const first = s.data;
    EXPECT_EQ(s.size, 480u);
    EXPECT_TRUE(allBytes(s, 0x96));

    // 12 frames are 96 bytes and fit, returning false; the new fill covers those 96 only and byte
    // 96 keeps the earlier fill.
    EXPECT_FALSE(s.fs_resize_noremap(kDsdLsb, 12, true));
    EXPECT_EQ(s.data, first);
    EXPECT_EQ(s.size, 96u);
    EXPECT_TRUE(allBytes(s, 0x69));
    EXPECT_EQ(first[96], 0x96);

    EXPECT_FALSE(s.fs_resize_noremap(kPcm16Stereo, 120, false));  // 480 again
    EXPECT_EQ(s.data, first);
    EXPECT_EQ(s.size, 480u);

    // 0 frames release storage and return true; a negative count on the empty block changes
    // nothing and returns false.
    EXPECT_TRUE(s.fs_resize_noremap(kPcm16Stereo, 0, true));
    EXPECT_EQ(s.data, nullptr);
    EXPECT_FALSE(s.fs_resize_noremap(kPcm16Stereo, -5, true));
    EXPECT_EQ(s.size, 0u);
}

TEST(Stream, Frames)
{
    struct Case {
        const char* what;
        FormatConfigure f;
        unsigned long bytes;
        unsigned long frames;
    };
    // frames divides the valid size by the frame size and drops any remainder (1003 / 4 gives 250,
    // 180 / 18 gives 10); the formats built to be invalid, including DSD moved from MULT_64 to
    // MULT_32, give 0.
    const Case cases[] = {
        {"16-bit stereo", kPcm16Stereo, 1000, 250},
        {"partial frame dropped", kPcm16Stereo, 1003, 250},
        {"24-bit 6 channels", FormatConfigure(PCM_S24 | CH6), 180, 10},
        {"DSD in 32-bit containers", kDsdMsb, 800, 100},
        {"empty block", kPcm16Stereo, 0, 0},
        {"all-zero format", FormatConfigure(), 1000, 0},
        {"bad channel byte", FormatConfigure(PCM_S16 | 0x03), 1000, 0},
        {"DSD below its lowest rate", FormatConfigure((kDsdMsb.getWord() & ~uint64_t(MULT_64)) | MULT_32), 800, 0},
    };
    for (const Case& c : cases) {
        Stream s;
        s.resize(c.bytes);
        EXPECT_EQ(s.frames(c.f), c.frames) << c.what;
    }

    // The valid size counts, not the allocation.
    Stream s;
    // 400 valid bytes of a 1000-byte allocation give 100 frames, so the logical length is what is
    // divided.
    s.resize(1000);
    s.resize_noremap(400);
    EXPECT_EQ(s.frames(kPcm16Stereo), 100u);
}
