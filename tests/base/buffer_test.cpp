/*
 * Checks that Buffer keeps its stored bytes apart from the bytes it counts as valid. Resizing
 * below the stored size only lowers a logical length, and a logical_length of 0 means all storage
 * is valid. The tests show when appending, erasing and inserting trim the storage, when resize and
 * clear release it, and how move and swap carry the length along. The fill, get_string, dump and
 * line-splitting helpers are also checked against valid bytes only.
 */
#include "base/Buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ZEFRA::Buffer;
using ZEFRA::BufferCS_const;

namespace {

Buffer bytes(const std::string& s) { return Buffer(BufferCS_const(s.data(), s.size())); }
// Reads through begin and end, so only the valid bytes appear and never the whole storage.
std::string text(const Buffer& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Buffer, ShrinkKeepsStorageAndGrowBackShowsOldBytes)
{
    Buffer b = bytes("01234567");
    const uint8_t* storage = b.data();
    // Going from 8 bytes to 3 keeps all 8 stored bytes at the same address; only the valid count
    // drops.
    b.resize(3);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.storage_size(), 8u);
    EXPECT_EQ(b.data(), storage);
    // Growing back within storage shows the old bytes 3 to 7 again and sets logical_length to 0,
    // so the whole storage counts as valid.
    b.resize(8);
    EXPECT_EQ(b.logical_length(), 0u);
    EXPECT_EQ(text(b), "01234567");
    EXPECT_EQ(b.data(), storage);
    // Bytes past the 8 stored ones start at zero, while index 7 keeps its old value.
    b.resize(10);
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(b[7], '7');
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(b[9], 0);
}

TEST(Buffer, ResizeZeroAndClearReleaseStorage)
{
    for (bool use_clear : {false, true}) {
        Buffer b = bytes("abcdefgh");
        b.resize(2);
        // Both paths must free the storage, so the next resize(4) gives four zeros and not the old
        // 'abcd'.
        if (use_clear) b.clear(); else b.resize(0);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.storage_size(), 0u);
        EXPECT_EQ(b.logical_length(), 0u);
        b.resize(4);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), std::vector<uint8_t>(4, 0));
    }
}

TEST(Buffer, AppendAfterLogicalLengthDropsTail)
{
    Buffer b = bytes("abcdefgh");
    b.resize(3);
    // The append first trims storage to the 3 valid bytes, so 'defgh' is lost and the size is 3 +
    // 2 = 5.
    b += BufferCS_const("XY", 2);
    EXPECT_EQ(text(b), "abcXY");
    EXPECT_EQ(b.storage_size(), 5u);
    EXPECT_EQ(b.logical_length(), 0u);
}

TEST(Buffer, AppendAndAssignFromOwnBytes)
{
    Buffer b = bytes("abcd");
    // The source points into the buffer itself, so the append must still read 'bc' correctly if
    // storage moves.
    b += BufferCS_const(b.data() + 1, 2);
    EXPECT_EQ(text(b), "abcdbc");
    b = BufferCS_const(b.data() + 2, 3);
    EXPECT_EQ(text(b), "cdb");
}

TEST(Buffer, MoveGivesOtherThePreviousVectorWhole)
{
    Buffer a = bytes("12345");
    a.resize(2);
    Buffer b = bytes("abcdef");
    b.resize(4);
    // a takes b's 6-byte vector with its valid length 4. b gets a's vector whole: all 5 bytes with
    // the length reset to 0, not the 2 that a had marked valid.
    a.move(b);
    EXPECT_EQ(text(a), "abcd");
    EXPECT_EQ(a.storage_size(), 6u);
    EXPECT_EQ(text(b), "12345");
    EXPECT_EQ(b.logical_length(), 0u);
}

TEST(Buffer, SwapExchangesLogicalLengths)
{
    Buffer a = bytes("12345");
    a.resize(2);
    Buffer b = bytes("xyz");
    // Unlike move, swap carries each logical length along, so b shows only '12' over 5 stored
    // bytes.
    a.swap(b);
    EXPECT_EQ(text(a), "xyz");
    EXPECT_EQ(text(b), "12");
    EXPECT_EQ(b.storage_size(), 5u);
}

TEST(Buffer, EraseAndInsertNormaliseFirst)
{
    Buffer b = bytes("abcdefgh");
    b.resize(5);
    // Erase first trims to the valid 'abcde' and then removes 'bc', which leaves 3 stored bytes;
    // the returned iterator points just past the gap.
    auto it = b.erase(b.begin() + 1, b.begin() + 3);
    EXPECT_EQ(text(b), "ade");
    EXPECT_EQ(b.storage_size(), 3u);
    EXPECT_EQ(*it, 'd');

    b.resize(2);
    const std::string ins = "XY";
    auto at = b.insert(b.begin() + 1, reinterpret_cast<const uint8_t*>(ins.data()),
                       reinterpret_cast<const uint8_t*>(ins.data()) + ins.size());
    EXPECT_EQ(text(b), "aXYd");
    EXPECT_EQ(*at, 'X');

    // The range 'Yd' comes from the buffer itself and must survive the shift the insert causes;
    // the returned iterator is begin.
    at = b.insert(b.begin(), b.begin() + 2, b.end());
    EXPECT_EQ(text(b), "YdaXYd");
    EXPECT_EQ(at, b.begin());
}

TEST(Buffer, FillValidBytesOrRange)
{
    Buffer b = bytes("abcdef");
    b.resize(4);
    b.fill('z');
    b.resize(6);
    EXPECT_EQ(text(b), "zzzzef");
    // The '-' bytes land at indices 3 and 4, so the second argument acts as a count and the third
    // as the start; a count of 0 changes nothing.
    b.fill('-', 2, 3);
    EXPECT_EQ(text(b), "zzz--f");
    b.fill('!', 0, 0);
    EXPECT_EQ(text(b), "zzz--f");
    Buffer empty;
    empty.fill('x');
    EXPECT_TRUE(empty.empty());
}

TEST(BufferCS_const, GetString)
{
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {std::string("ab\0cd\0", 6), "ab"},
        {std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
        {std::string("\0", 1), ""},
        {"xyz", "xyz"},
    };
    // A range is cut at its first NUL only when it ends with a NUL: 'ab\0cd\0' gives 'ab', but
    // 'ab\0cd' comes back whole.
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(BufferCS_const::get_string(p, p + c.bytes.size()), c.expected);
    }
    const uint8_t one = 'a';
    EXPECT_EQ(BufferCS_const::get_string(&one, &one), "");
}

TEST(BufferCS_const, Dump)
{
    const uint8_t raw[] = {0x01, 0xAB, 0xFF};
    const BufferCS_const s(raw, 3);
    EXPECT_EQ(s.dump(2), "01 ab");
    EXPECT_EQ(s.dump(), "01 ab ff");
    EXPECT_EQ(s.dump(100), "01 ab ff");
    EXPECT_EQ(s.dump(0), "");
    EXPECT_EQ(BufferCS_const().dump(), "");
}

TEST(Buffer, GetStringList)
{
    const struct {
        std::string input;
        bool allow_tab;
        std::vector<std::string> lines;
        bool ok;
    } cases[] = {
        {"\xEF\xBB\xBF" "a\r\n\r\nb", false, {"a", "b"}, true},
        {"a\tb", false, {"ab"}, false},
        {"a\tb", true, {"a\tb"}, true},
        {"x\ry\nz\r\n", false, {"x", "y", "z"}, true},
        {"\xEF\xBB", false, {"\xEF\xBB"}, true},          // too short to be a mark
        {"\xEF\xBB\xBF", false, {}, true},
        {std::string("a\0b\x7f\x80", 5), false, {"ab\x7f\x80"}, false},
        {"", false, {}, true},
    };
    // The cases show these rules: a leading UTF-8 byte order mark is dropped, and \r, \n and \r\n
    // each end a line. Empty lines vanish. A tab or a NUL is stripped and turns the result false
    // unless tabs are allowed, while 0x7f and 0x80 pass through.
    for (const auto& c : cases) {
        Buffer b = bytes(c.input);
        // The list starts as 'stale' to show that the call replaces it rather than appending to
        // it.
        std::vector<std::string> lines = {"stale"};
        EXPECT_EQ(b.get_string_list(lines, c.allow_tab), c.ok) << c.input;
        EXPECT_EQ(lines, c.lines) << c.input;
    }
}

TEST(Buffer, GetStringListReadsOnlyValidBytes)
{
    Buffer b = bytes("ab\ncd\x01");
    // Only 'ab\nc' is valid, so the trailing 'd' and byte 0x01 stay unseen and cannot fail the
    // call.
    b.resize(4);
    std::vector<std::string> lines;
    EXPECT_TRUE(b.get_string_list(lines, false));
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "c"}));
}
