/*
 * Checks FileBuffer's file I/O against Buffer's split between stored and valid bytes. load
 * replaces the whole storage with a file or a byte range of it and leaves logical_length at 0. A
 * failed load leaves both the storage and the length as they were. save and write act only on
 * valid bytes, and remove deletes regular files only. A fixture gives each test its own temporary
 * folder and removes it afterwards.
 */
#include "base/FileBuffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using ZEFRA::Buffer;
using ZEFRA::BufferCS_const;
using ZEFRA::FileBuffer;

namespace {

using namespace std::string_literals;

FileBuffer holding(const std::string& bytes)
{
    FileBuffer b;
    // Assigns through the Buffer base, so storage and valid size both equal the given bytes.
    static_cast<Buffer&>(b) = BufferCS_const(bytes.data(), bytes.size());
    return b;
}

// "abc" valid over an 8-byte vector "abcdefgh".
FileBuffer shortened()
{
    FileBuffer b = holding("abcdefgh");
    b.resize(3);
    return b;
}

std::string validBytes(const Buffer& b) { return std::string(b.begin(), b.end()); }
// Reads the full storage and ignores the logical length, so bytes beyond the valid count become
// visible.
std::string allBytes(const Buffer& b) { return std::string(b.data(), b.data() + b.storage_size()); }

// Everything about a buffer that a failed operation must not change.
void expectUnchanged(const FileBuffer& b, const FileBuffer& before)
{
    EXPECT_EQ(b.logical_length(), before.logical_length());
    EXPECT_EQ(allBytes(b), allBytes(before));
}

class FileBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, which is why the pattern is a mutable string; dir_
        // keeps a trailing slash so names can simply be appended.
        std::string pattern = (fs::temp_directory_path() / "vizirora-filebuffer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string put(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(dir_ + name, std::ios::binary) << bytes;
        return dir_ + name;
    }
    static std::string contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

}  // namespace

TEST_F(FileBufferTest, LoadWholeFile)
{
    const std::string bytes = "head\x00\xff\r\ntail"s;
    const std::string path = put("whole.bin", bytes);
    // A size of 0 loads the whole file, so even offset 1000 on a 14-byte file succeeds.
    for (uint64_t offset : {0u, 5u, 1000u}) {  // offset is ignored when size is 0
        FileBuffer b = shortened();
        ASSERT_TRUE(b.load(path, 0, offset)) << "offset " << offset;
        EXPECT_EQ(allBytes(b), bytes);
        EXPECT_EQ(b.logical_length(), 0u);
    }
    FileBuffer b;
    ASSERT_TRUE(b.load(path));
    EXPECT_EQ(validBytes(b), bytes);
}

TEST_F(FileBufferTest, LoadRange)
{
    const std::string file13 = put("13.bin", "0123456789abc");
    const std::string file14 = put("14.bin", "0123456789abcd");
    const struct {
        std::string path;
        uint64_t size, offset;
        bool ok;
        std::string expected;  // when ok
    } cases[] = {
        {file14, 4, 10, true, "abcd"},
        {file13, 4, 10, false, ""},
        {file13, 13, 0, true, "0123456789abc"},
        {file13, 14, 0, false, ""},
        {file13, 1, 12, true, "c"},
        {file13, 1, 13, false, ""},
        // offset + size wraps around: must not read as a small range.
        {file13, 2, UINT64_MAX, false, ""},
        {file13, UINT64_MAX, 2, false, ""},
    };
    // Each failure is compared against a copy, so a rejected range must not touch the stored bytes
    // or the logical length.
    for (const auto& c : cases) {
        const FileBuffer before = shortened();
        FileBuffer b = before;
        EXPECT_EQ(b.load(c.path, c.size, c.offset), c.ok)
            << fs::path(c.path).filename() << " size " << c.size << " offset " << c.offset;
        if (c.ok) {
            EXPECT_EQ(allBytes(b), c.expected);
            EXPECT_EQ(b.logical_length(), 0u);
        } else {
            expectUnchanged(b, before);
        }
    }
}

TEST_F(FileBufferTest, EmptyFileLoadsAsEmptyBufferWhateverTheRange)
{
    const std::string path = put("empty.bin", "");
    const struct {
        uint64_t size, offset;
    } ranges[] = {{0, 0}, {4, 10}, {1, 0}};
    // An empty file succeeds even for size 1 at offset 0, where a non-empty file would fail the
    // fit rule, and its storage is released.
    for (const auto& r : ranges) {
        FileBuffer b = shortened();
        EXPECT_TRUE(b.load(path, r.size, r.offset));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.storage_size(), 0u);
    }
}

TEST_F(FileBufferTest, UnreadablePathFailsAndLeavesBufferUnchanged)
{
    fs::create_directory(dir_ + "subdir");
    // A missing file, a directory with or without a trailing slash, and an empty path must all
    // fail without changing the buffer.
    for (const std::string& path : {dir_ + "missing.bin", dir_ + "subdir", dir_ + "subdir/", std::string()}) {
        const FileBuffer before = shortened();
        FileBuffer b = before;
        EXPECT_FALSE(b.load(path)) << "'" << path << "'";
        expectUnchanged(b, before);
    }
}

TEST_F(FileBufferTest, SaveWritesOnlyValidBytes)
{
    const std::string path = put("out.bin", "an older and longer content");
    // Only the 3 valid bytes are written, and the longer old content is cut rather than partly
    // kept.
    EXPECT_TRUE(shortened().save(path));
    EXPECT_EQ(contents(path), "abc");

    const std::string bytes = "\x00\x01\xfe\xff"s;
    EXPECT_TRUE(holding(bytes).save(path));
    EXPECT_EQ(contents(path), bytes);
}

TEST_F(FileBufferTest, SaveOfEmptyBufferCreatesOrTruncates)
{
    const std::string existing = put("existing.bin", "data");
    const std::string fresh = dir_ + "fresh.bin";
    for (const std::string& path : {existing, fresh}) {
        EXPECT_TRUE(FileBuffer().save(path)) << path;
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::file_size(path), 0u);
    }
}

TEST_F(FileBufferTest, SaveFailsWhenFileCannotBeOpened)
{
    fs::create_directory(dir_ + "subdir");
    // Saving fails both when a parent folder is missing and when the target is a directory.
    EXPECT_FALSE(holding("x").save(dir_ + "no/such/dir/file.bin"));
    EXPECT_FALSE(holding("x").save(dir_ + "subdir"));
}

TEST_F(FileBufferTest, SaveThenLoadRoundTrips)
{
    std::string bytes;
    // The 70000 bytes, more than 65535, cycle through all byte values because 7 is odd.
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
    const std::string path = dir_ + "round.bin";
    ASSERT_TRUE(holding(bytes).save(path));
    FileBuffer b;
    ASSERT_TRUE(b.load(path));
    EXPECT_EQ(validBytes(b), bytes);
}

TEST(FileBuffer, WriteAppendsAfterValidBytes)
{
    const struct {
        FileBuffer start;
        std::string data, expected;
    } cases[] = {
        {shortened(), "XY", "abcXY"},  // bytes 3 to 7 are dropped first
        {FileBuffer(), "XY", "XY"},
        {holding("ab"), "\x00"s, "ab\x00"s},
    };
    for (const auto& c : cases) {
        FileBuffer b = c.start;
        // Write first drops the stored bytes past the valid count, then appends, and leaves
        // logical_length at 0.
        b.write(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
        EXPECT_EQ(allBytes(b), c.expected);
        EXPECT_EQ(b.logical_length(), 0u);
    }
}

TEST(FileBuffer, WriteOfNothingChangesNothing)
{
    const FileBuffer before = shortened();
    FileBuffer b = before;
    // An empty write does not trim storage either: the 3 valid bytes over 8 stored remain as they
    // were.
    b.write(nullptr, 0);
    expectUnchanged(b, before);
}

TEST_F(FileBufferTest, RemoveDeletesFilesOnly)
{
    const std::string file = put("gone.bin", "x");
    EXPECT_TRUE(FileBuffer::remove(file));
    EXPECT_FALSE(fs::exists(file));
    // Removing a path that is already gone reports false, and a directory is refused and kept.
    EXPECT_FALSE(FileBuffer::remove(file));

    fs::create_directory(dir_ + "keep");
    EXPECT_FALSE(FileBuffer::remove(dir_ + "keep"));
    EXPECT_TRUE(fs::is_directory(dir_ + "keep"));
}
