// The ring reader on a ring and header of its own, without a session: what
// each read hands out, where the read position goes, when it has caught up
// with the writer, and how the replay of write records mutes repeats and
// filler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/BridgeHeader.h"
#include "host/RingReader.h"
#include "stream/Stream.h"

namespace {

using Outcome = RingReader::Outcome;

// A ring of its own with the header that follows it in a node's mapping;
// the test plays the driver's part.
class RingReaderTest : public ::testing::Test {
protected:
    static constexpr unsigned char MUTE = 0x69;

    void begin(uint64_t bytes, uint32_t periods, uint32_t frame, bool replay, uint64_t start = 0)
    {
        ring.assign(bytes, 0);
        for (size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<uint8_t>(0x10 + i * 7 % 200);
        header = BridgeHeader{};
        header.driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN | DRIVER_FLAG_STREAM_RUNS;
        header.readPos = static_cast<uint32_t>(start);
        writePosition = start;
        reader.attach(ring.data(), &header);
        reader.reset();
        reader.start({bytes, periods, frame, MUTE}, replay, start);
    }

    // One read into a slot that held an older block.
    Outcome read(std::vector<uint8_t>& out)
    {
        VELANTO::Stream block;
        block.resize(16, 0xEE);
        const Outcome outcome = reader.read(block);
        out.assign(block.data, block.data + (block.data != nullptr ? block.size : 0));
        return outcome;
    }

    // The driver's side of one write: the bytes at the writer's position
    // (wrapping), with its write record.
    void write(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) {
            ring[writePosition] = b;
            writePosition = (writePosition + 1) % ring.size();
        }
        header.writeSizes[header.writeCount % BRIDGE_WRITE_SIZES] = static_cast<uint32_t>(bytes.size());
        header.writeCount += 1;
        header.writeBytes += static_cast<uint32_t>(bytes.size());
        header.writePos = static_cast<uint32_t>(writePosition);
    }

    std::vector<uint8_t> ringBytes(uint64_t from, uint64_t n) const
    {
        return std::vector<uint8_t>(ring.begin() + static_cast<std::ptrdiff_t>(from),
                                    ring.begin() + static_cast<std::ptrdiff_t>(from + n));
    }

    std::vector<uint8_t> ring;
    BridgeHeader header{};
    uint64_t writePosition = 0;
    RingReader reader;
};

// ------------------------------------------------------------ plain reading

struct PlainStep {
    uint32_t writeBytes;  // the header's count before the read
    Outcome outcome;
    uint64_t from;  // where the block's bytes lie in the ring
    uint64_t size;
    uint32_t readPos;  // published after the read
};

struct PlainCase {
    const char* name;
    uint64_t ringBytes;
    uint32_t periods;
    uint32_t frame;
    uint64_t start;
    std::vector<PlainStep> steps;
};
void PrintTo(const PlainCase& c, std::ostream* out) { *out << c.name; }

class PlainReadTest : public RingReaderTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainReadTest, HandsOutWhatWasWrittenAndMovesTheReadPosition)
{
    const PlainCase& c = GetParam();
    begin(c.ringBytes, c.periods, c.frame, false, c.start);
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const PlainStep& s = c.steps[k];
        header.writeBytes = s.writeBytes;
        std::vector<uint8_t> block;
        EXPECT_EQ(read(block), s.outcome) << k;
        EXPECT_EQ(block, ringBytes(s.from, s.size)) << k;
        EXPECT_EQ(header.readPos, s.readPos) << k;
        EXPECT_EQ(reader.readOffset(), s.readPos) << k;
        EXPECT_EQ(reader.caughtUp(), s.outcome == Outcome::CaughtUp) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainReadTest,
    ::testing::Values(
        PlainCase{"OnePeriodPerRead",
                  1024, 4, 4, 0,
                  {{1024, Outcome::Moved, 0, 256, 256}, {1024, Outcome::Moved, 256, 256, 512}}},
        // The period that does not fit before the ring's end is cut there,
        // and reading goes on at the start.
        PlainCase{"WrapsAtTheRingEnd",
                  1000, 3, 1, 0,
                  {{1333, Outcome::Moved, 0, 333, 333},
                   {1333, Outcome::Moved, 333, 333, 666},
                   {1333, Outcome::Moved, 666, 333, 999},
                   {1333, Outcome::Moved, 999, 1, 0},
                   {1333, Outcome::Moved, 0, 333, 333}}},
        // Never more than was written, in whole frames; nothing at all once
        // caught up, and the read position stays.
        PlainCase{"CatchesUpWithTheWriter",
                  1024, 4, 4, 0,
                  {{256, Outcome::Moved, 0, 256, 256},
                   {256, Outcome::CaughtUp, 0, 0, 256},
                   {358, Outcome::Moved, 256, 100, 356},
                   {512, Outcome::Moved, 356, 156, 512}}},
        // A count beyond a ring (a lapped or lying writer) reads one period
        // from this side's own position.
        PlainCase{"CountBeyondARingReadsOnePeriod",
                  1000, 4, 1, 750,
                  {{0x7FFFFFF0u, Outcome::Moved, 750, 250, 0}, {0x7FFFFFF0u, Outcome::Moved, 0, 250, 250}}},
        // A count behind what was read (unread bytes taken back) holds
        // nothing.
        PlainCase{"CountBehindTheReadHoldsNothing",
                  1000, 4, 1, 0,
                  {{500, Outcome::Moved, 0, 250, 250}, {100, Outcome::CaughtUp, 0, 0, 250}}}),
    [](const ::testing::TestParamInfo<PlainCase>& item) { return std::string(item.param.name); });

TEST_F(RingReaderTest, CaughtUpBlockStaysOnItsStorage)
{
    begin(1024, 4, 4, false);
    VELANTO::Stream block;
    block.resize(16, 0xEE);
    EXPECT_EQ(reader.read(block), Outcome::CaughtUp);
    EXPECT_EQ(block.size, 0u);
    EXPECT_NE(block.data, nullptr);
    reader.clearCaughtUp();
    EXPECT_FALSE(reader.caughtUp());
}

// A stream that does not run, or a ring that is not there, gives released
// blocks and leaves everything as it was.
TEST_F(RingReaderTest, NothingIsReadWithoutARunningStream)
{
    const struct {
        const char* name;
        uint32_t flags;
        bool detached;
    } cases[] = {
        {"Stopped", DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN, false},
        {"Closed", DRIVER_FLAG_MEMORY_OPEN, false},
        {"Detached", DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN | DRIVER_FLAG_STREAM_RUNS, true},
    };
    for (const auto& c : cases) {
        begin(1024, 4, 4, false, 256);
        header.writeBytes = 1024;
        header.driverFlags = c.flags;
        if (c.detached) reader.detach();
        VELANTO::Stream block;
        block.resize(16, 0xEE);
        EXPECT_EQ(reader.read(block), Outcome::Skipped) << c.name;
        EXPECT_EQ(block.data, nullptr) << c.name;
        EXPECT_EQ(block.size, 0u) << c.name;
        EXPECT_EQ(header.readPos, 256u) << c.name;
        EXPECT_EQ(reader.readOffset(), 256u) << c.name;
    }
}

// ------------------------------------------------------------ replay

std::vector<uint8_t> pattern(char kind, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x10 + (i + static_cast<size_t>(kind) * 13) % 64);
    return bytes;
}

// Records are taken from the read position on, across the ring's end;
// every call moves the read position by one period (the first only up to
// the ring's end), whatever it hands out.
TEST_F(RingReaderTest, ReplayFollowsRecordsAcrossTheRingEnd)
{
    begin(2048, 4, 1, true, 1948);
    write(pattern('A', 150));
    write(pattern('B', 150));
    write(pattern('C', 10));
    std::vector<uint8_t> out;
    const size_t sizes[] = {100, 200, 0, 0};
    const uint32_t positions[] = {0, 512, 1024, 1536};
    for (size_t k = 0; k < 4; ++k) {
        std::vector<uint8_t> block;
        EXPECT_EQ(read(block), Outcome::Moved) << k;
        EXPECT_EQ(block.size(), sizes[k]) << k;
        EXPECT_EQ(header.readPos, positions[k]) << k;
        out.insert(out.end(), block.begin(), block.end());
    }
    std::vector<uint8_t> expected = pattern('A', 150);
    const std::vector<uint8_t> b = pattern('B', 150);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(out, expected) << "the last record stays held";
}

struct FillerCase {
    const char* name;
    uint8_t value;
    size_t run;
    bool muted;
};
void PrintTo(const FillerCase& c, std::ostream* out) { *out << c.name; }

class FillerTest : public RingReaderTest, public ::testing::WithParamInterface<FillerCase> {};

// A record with a run of 30 filler bytes mutes itself and the next two; 29
// in a row, or a run of another byte, is audio.
TEST_P(FillerTest, RunOfFillerMutesTheNextRecords)
{
    const FillerCase& c = GetParam();
    begin(4096, 2, 1, true);
    std::vector<uint8_t> suspect = pattern('F', 100);
    std::fill(suspect.begin() + 20, suspect.begin() + 20 + static_cast<std::ptrdiff_t>(c.run), c.value);
    write(pattern('A', 100));
    write(suspect);
    write(pattern('B', 100));
    write(pattern('C', 100));
    write(pattern('D', 100));

    std::vector<uint8_t> block;
    read(block);
    // The last record stays held; a muted run takes the suspect record and
    // the one after it.
    std::vector<uint8_t> expected;
    for (const std::vector<uint8_t>& played :
         {pattern('A', 100), c.muted ? std::vector<uint8_t>(100, MUTE) : suspect,
          c.muted ? std::vector<uint8_t>(100, MUTE) : pattern('B', 100), pattern('C', 100)}) {
        expected.insert(expected.end(), played.begin(), played.end());
    }
    EXPECT_EQ(block, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillerTest,
    ::testing::Values(FillerCase{"Zero", 0x00, 30, true}, FillerCase{"Hex5A", 0x5A, 30, true},
                      FillerCase{"DsdSilence", 0x69, 40, true}, FillerCase{"Hex96", 0x96, 30, true},
                      FillerCase{"HexA5", 0xA5, 30, true}, FillerCase{"AllOnes", 0xFF, 30, true},
                      FillerCase{"TwentyNineZeros", 0x00, 29, false}, FillerCase{"OtherByte", 0x01, 60, false}),
    [](const ::testing::TestParamInfo<FillerCase>& item) { return std::string(item.param.name); });

TEST_F(RingReaderTest, RepeatedRecordMutesTheHeldCopyAndTheNextTwo)
{
    begin(4096, 2, 1, true);
    for (char kind : {'A', 'B', 'B', 'C', 'D', 'E'}) write(pattern(kind, 100));
    std::vector<uint8_t> block;
    read(block);
    std::vector<uint8_t> expected = pattern('A', 100);
    expected.resize(400, MUTE);
    const std::vector<uint8_t> d = pattern('D', 100);
    expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(block, expected);
}

TEST_F(RingReaderTest, ResetStartsTheNextStreamWithSilence)
{
    begin(2048, 4, 1, true);
    write(pattern('A', 100));
    write(pattern('B', 100));
    std::vector<uint8_t> block;
    read(block);
    EXPECT_EQ(block, pattern('A', 100));

    reader.reset();
    reader.start({2048, 4, 1, MUTE}, true);
    header.writeCount = 0;
    header.writeBytes = 0;
    read(block);
    EXPECT_EQ(block, std::vector<uint8_t>(512, MUTE)) << "nothing of the last stream is held over";
}

}  // namespace
