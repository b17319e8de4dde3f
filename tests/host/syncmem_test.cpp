// The bridge node on a mapping of its own: what it publishes to the driver,
// how it follows the stream the driver opened, plain reading and the replay
// of write records with its muting as the session sees them, and the status
// it reports when a stream cannot be served.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/BridgeHeader.h"
#include "host/syncMem.h"
#include "stream/Format.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::LogCapture;
using namespace VELANTO;

// A reader on a private mapping; the driver's part is played by the test
// through the header. Counts what would reach the driver.
class TestMem : public SyncMem {
public:
    explicit TestMem(uint32_t periods = 4, uint32_t periodSize = 1024)
    {
        nodeSettings.periodMax = periods;
        nodeSettings.periodSizeMax = periodSize;
        memory.assign((mappingBytes() + 7) / 8, 0);
    }
    ~TestMem() { endSession(); }

    // What the driver would find in the header when each call reaches it.
    void wakeup() override
    {
        ++wakeups;
        if (header != nullptr) reasonsAtWakeup.push_back({bridgeLoad(header->hostStatus), bridgeLoad(header->failReason)});
    }
    void notify() override
    {
        ++notifies;
        if (header != nullptr) reasonsAtNotify.push_back(bridgeLoad(header->failReason));
    }
    using SyncMem::failStatus;
    using Sync::noteIdleReason;

    uint8_t* mapping() { return reinterpret_cast<uint8_t*>(memory.data()); }
    BridgeHeader& h() { return *getHeader(); }
    void open() { ASSERT_TRUE(openMem(mapping(), "Target", "Output")); }
    void support(uint64_t pcm, uint64_t lsb, uint64_t msb)
    {
        sinkSupportPCM = FormatSupport(pcm);
        sinkSupportDSDlsb = FormatSupport(lsb);
        sinkSupportDSDmsb = FormatSupport(msb);
    }
    // A stream the driver opened with b ring bytes in p periods, at offset
    // start, as _work leaves the reader when it connects.
    void beginStream(uint64_t b, uint32_t p, unsigned char mute, uint64_t start = 0, uint32_t frame = 1)
    {
        reader.reset();
        reader.start({b, p, frame, mute}, nodeSettings.unInitMemDet, start);
        h().bufferBytes = static_cast<uint32_t>(b);
        h().periodCount = p;
        h().readPos = static_cast<uint32_t>(start);
        h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN | DRIVER_FLAG_STREAM_RUNS;
    }
    std::vector<uint8_t> next()
    {
        Stream block;
        block.resize(16, 0xEE);  // a slot holding an older block
        notifyStreamDone(block, false);
        if (block.data == nullptr) return {};
        return std::vector<uint8_t>(block.data, block.data + block.size);
    }
    bool nextIsEmpty()
    {
        Stream block;
        block.resize(16, 0xEE);
        notifyStreamDone(block, false);
        return block.data == nullptr && block.size == 0;
    }

    std::vector<uint64_t> memory;
    int wakeups = 0;
    int notifies = 0;
    // (hostStatus, failReason) at every wake-up; failReason at every notify.
    std::vector<std::pair<uint32_t, uint32_t>> reasonsAtWakeup;
    std::vector<uint32_t> reasonsAtNotify;
};

TEST(SyncMemTest, OpenMemFillsTheHeader)
{
    TestMem mem;
    // Leftovers in the name area must not survive.
    std::memset(mem.mapping() + mem.ringBytes(), 0xEE, BRIDGE_HEADER_BYTES);
    mem.support(BASE_44100 | MULT_1 | MULT_2 | PCM_S24 | CH2, BASE_44100 | MULT_64 | DSD1 | DSD_LSB | DSD_WORD32 | CH2,
                0);
    const std::string longName(80, 'x');
    ASSERT_TRUE(mem.openMem(mem.mapping(), longName, "Line Out"));

    BridgeHeader& h = mem.h();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&h), mem.mapping() + 4 * 1024);
    EXPECT_EQ(std::string(h.targetName), std::string(63, 'x'));
    EXPECT_STREQ(h.outputName, "Line Out");
    EXPECT_EQ(h.outputName[63], 0);
    EXPECT_EQ(h.rateMask, (1u << 1) | (1u << 3));
    EXPECT_EQ(h.formatMask, (1u << 3) | 0xF000000u);
    EXPECT_EQ(h.channelMask, 1u << 1);
    EXPECT_EQ(h.periodSizeMin, 6u);
    EXPECT_EQ(h.periodSizeMax, 1024u);
    EXPECT_EQ(h.periodMin, 4u);
    EXPECT_EQ(h.periodMax, 4u);
    // No volume item: no volume control.
    EXPECT_EQ(h.volume, 0u);
    EXPECT_EQ(h.hostStatus, HOST_STATUS_OPEN);
    EXPECT_EQ(mem.wakeups, 1);
}

// ------------------------------------------------------------ following the driver

TEST(SyncMemTest, InvalidFormatFailsTheStatusAndEveryPassRetries)
{
    TestMem mem;
    mem.open();
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
    mem.h().formatSel = 0x4;
    mem.h().rateSel = 1 << 1;
    mem.h().channelSel = 1 << 1;
    mem.h().bufferBytes = 4096;
    mem.h().periodCount = 4;
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_TRUE(mem._work());
        EXPECT_EQ(mem.h().hostStatus, 0x80000007u);
        EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_FORMAT);
        // From the second pass on: back to "open" and to the failure again,
        // each published.
        EXPECT_EQ(mem.wakeups, 2 * pass);
    }
    EXPECT_EQ(mem.notifies, 0);

    // The driver fixes its choice: the next pass goes on (and meets no
    // target here).
    mem.h().formatSel = 0x2;
    EXPECT_FALSE(mem._work());
    EXPECT_EQ(mem.notifies, 1);
}

struct GeometryCase {
    const char* name;
    uint32_t bufferBytes;
    uint32_t periodCount;
};

TEST(SyncMemTest, RingGeometryTheRingCannotHoldIsRefused)
{
    const GeometryCase cases[] = {
        {"NoBytes", 0, 4}, {"BeyondTheRing", 4097, 4}, {"NoPeriods", 4096, 0}, {"PeriodBelowOneFrame", 4096, 4096}};
    for (const GeometryCase& c : cases) {
        TestMem mem;
        mem.open();
        mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
        mem.h().formatSel = 0x8;  // 24-bit stereo: 6-byte frames
        mem.h().rateSel = 1 << 2;
        mem.h().channelSel = 1 << 1;
        mem.h().bufferBytes = c.bufferBytes;
        mem.h().periodCount = c.periodCount;
        std::memset(mem.mapping(), 0x11, mem.ringBytes());
        EXPECT_TRUE(mem._work()) << c.name;
        EXPECT_EQ(mem.h().hostStatus, 0x80000007u) << c.name;
        EXPECT_EQ(mem.notifies, 0) << c.name;
        EXPECT_EQ(mem.mapping()[0], 0x11) << c.name;
    }
}

TEST(SyncMemTest, OpenedStreamMutesItsRingBeforeConnecting)
{
    LogCapture capture;
    TestMem mem;
    mem.open();
    std::memset(mem.mapping(), 0x11, mem.ringBytes());
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
    mem.h().formatSel = 0x1000000;
    mem.h().rateSel = 1 << 3;
    mem.h().channelSel = 1 << 1;
    mem.h().bufferBytes = 3072;
    mem.h().periodCount = 3;
    mem.h().readPos = 999;

    // No target answers: a failed connection asks for a scan.
    EXPECT_FALSE(mem._work());
    EXPECT_EQ(mem.h().hostStatus, 0x80000007u);
    EXPECT_TRUE(LogCapture::has(testsupport::INFO_PRIORITY, "valid format 105 3072"));
    EXPECT_EQ(mem.h().readPos, 0u);
    for (size_t i = 0; i < 3072; ++i) ASSERT_EQ(mem.mapping()[i], 0x69) << i;
    for (size_t i = 3072; i < mem.ringBytes(); ++i) ASSERT_EQ(mem.mapping()[i], 0x11) << i;
    EXPECT_EQ(mem.notifies, 1);
    EXPECT_TRUE(mem.isDisconnected());
}

TEST(SyncMemTest, IdleWithoutAStreamRepublishesNothing)
{
    TestMem mem;
    mem.open();
    mem.h().hostStatus = 0x80000007u;  // as a failed pass leaves it
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN;
    EXPECT_TRUE(mem._work());
    EXPECT_EQ(mem.h().hostStatus, 0x80000007u);  // unchanged status is not re-published
    EXPECT_EQ(mem.wakeups, 1);
    EXPECT_EQ(mem.notifies, 0);
}

// Whatever the session says, the driver finds the reason in the header by
// the time it is told of the failure.
TEST(SyncMemTest, FailureStatusIsPublishedAfterTheSessionsReason)
{
    using Why = Sync::IdleReason;
    const std::pair<Why, uint32_t> cases[] = {
        {Why::PriorityRefused, BRIDGE_FAIL_PRIORITY}, {Why::CpuRefused, BRIDGE_FAIL_CPU},
        // No play item says the output plays: a refusal, not a busy output.
        {Why::TargetRefused, BRIDGE_FAIL_REFUSED},    {Why::NoAnswer, BRIDGE_FAIL_NO_ANSWER},
        {Why::FormatRefused, BRIDGE_FAIL_FORMAT},     {Why::Failed, BRIDGE_FAIL_OTHER},
        // A failure the session gave no reason for is still a failure.
        {Why::None, BRIDGE_FAIL_OTHER},
    };
    for (const auto& [why, code] : cases) {
        TestMem mem;
        mem.open();
        mem.reasonsAtWakeup.clear();
        mem.noteIdleReason(why);
        mem.failStatus();
        ASSERT_EQ(mem.reasonsAtWakeup.size(), 1u) << static_cast<int>(why);
        EXPECT_EQ(mem.reasonsAtWakeup[0].first, 0x80000007u);
        EXPECT_EQ(mem.reasonsAtWakeup[0].second, code) << static_cast<int>(why);
    }
}

TEST(SyncMemTest, FailReasonLastsThroughRetriesAndTheNodesCloseUntilANewStreamOpens)
{
    TestMem mem;
    mem.open();
    EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_NONE);
    const auto openStream = [&mem] {
        mem.h().formatSel = 0x2;
        mem.h().rateSel = 1 << 2;
        mem.h().channelSel = 1 << 1;
        mem.h().bufferBytes = 4096;
        mem.h().periodCount = 4;
        mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
    };
    // A leftover from another stream must not pass for this one's.
    mem.h().failReason = BRIDGE_FAIL_BUSY;
    openStream();
    // Each attempt mutes the ring and notifies before it asks the target
    // anything (and this session has no socket to ask with).
    EXPECT_FALSE(mem._work());
    EXPECT_FALSE(mem._work());
    EXPECT_EQ(mem.reasonsAtNotify, (std::vector<uint32_t>{BRIDGE_FAIL_NONE, BRIDGE_FAIL_OTHER}));
    EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_OTHER);
    EXPECT_EQ(mem.h().hostStatus, 0x80000007u);

    // The application closes the stream: the reason stays for it to read.
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN;
    EXPECT_TRUE(mem._work());
    EXPECT_EQ(mem.h().hostStatus, HOST_STATUS_OPEN);
    EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_OTHER);

    // A new stream starts from nothing.
    openStream();
    EXPECT_FALSE(mem._work());
    EXPECT_EQ(mem.reasonsAtNotify.back(), BRIDGE_FAIL_NONE);
    EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_OTHER);

    // The main loop drops the node: status 0, the reason still there.
    mem.close();
    EXPECT_EQ(mem.h().hostStatus, 0u);
    EXPECT_EQ(mem.h().failReason, BRIDGE_FAIL_OTHER);
}

TEST(SyncMemTest, KeptNodeAlwaysWorks)
{
    TestMem mem;
    mem.open();
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
    mem.h().formatSel = 0x2;
    mem.h().rateSel = 1 << 1;
    mem.h().channelSel = 1 << 1;
    mem.h().bufferBytes = 4096;
    mem.h().periodCount = 4;
    EXPECT_FALSE(mem.work());
    mem.setKeep(true);
    EXPECT_TRUE(mem.work());
    EXPECT_EQ(mem.h().hostStatus, 0x80000007u);
}

TEST(SyncMemTest, CloseClearsTheStatus)
{
    TestMem mem;
    mem.open();
    mem.keep = true;
    mem.close();
    EXPECT_EQ(mem.h().hostStatus, 0u);
    EXPECT_EQ(mem.getStatus(), 0u);
    EXPECT_FALSE(mem.keep);
    EXPECT_EQ(mem.wakeups, 2);
}

// ------------------------------------------------------------ plain reading

TEST(SyncMemTest, StoppedStreamGivesEmptyBlocksAndNoNotification)
{
    LogCapture capture;
    TestMem mem;
    mem.open();
    mem.beginStream(1000, 4, 0);
    mem.h().driverFlags = DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN;
    EXPECT_TRUE(mem.nextIsEmpty());
    EXPECT_EQ(mem.notifies, 0);
    EXPECT_EQ(mem.h().readPos, 0u);
    EXPECT_TRUE(LogCapture::has(testsupport::DEBUG_PRIORITY, "Buffer Skip"));
}

TEST(SyncMemTest, PlainReadingShortensTheLastBlockBeforeTheRingEnd)
{
    TestMem mem;
    mem.open();
    for (size_t i = 0; i < 1000; ++i) mem.mapping()[i] = static_cast<uint8_t>(i * 7 + 3);
    mem.beginStream(1000, 3, 0);
    mem.h().writeBytes = 1333;  // a lap and a period written
    mem.h().writePos = 333;

    const size_t sizes[] = {333, 333, 333, 1, 333};
    const size_t starts[] = {0, 333, 666, 999, 0};
    for (size_t k = 0; k < 5; ++k) {
        const std::vector<uint8_t> block = mem.next();
        ASSERT_EQ(block.size(), sizes[k]) << k;
        EXPECT_EQ(0, std::memcmp(block.data(), mem.mapping() + starts[k], sizes[k])) << k;
        EXPECT_EQ(mem.h().readPos, (starts[k] + sizes[k]) % 1000) << k;
        EXPECT_EQ(mem.notifies, static_cast<int>(k + 1));
    }
}

TEST(SyncMemTest, PlainReadingNeverPlaysWhatWasNotWritten)
{
    LogCapture capture;
    TestMem mem;
    mem.open();
    for (size_t i = 0; i < 1024; ++i) mem.mapping()[i] = static_cast<uint8_t>(i * 7 + 3);
    mem.beginStream(1024, 4, 0, 0, 4);
    mem.h().writeBytes = 256;
    mem.h().writePos = 256;
    EXPECT_EQ(mem.next().size(), 256u);  // reaches the writer
    EXPECT_EQ(mem.notifies, 1);

    // Nothing new: an empty block (what follows in the ring is an old lap,
    // and silence queued behind what was read ahead would end up inside
    // the sound), and the read position stays.
    for (int i = 0; i < 2; ++i) {
        // Still on its storage, so the session passes over it quietly.
        VELANTO::Stream block;
        block.resize(16, 0xEE);
        mem.notifyStreamDone(block, false);
        EXPECT_EQ(block.size, 0u);
        EXPECT_NE(block.data, nullptr);
        EXPECT_EQ(mem.h().readPos, 256u);
    }
    EXPECT_EQ(LogCapture::lines(testsupport::WARNING_PRIORITY, "Buffer underrun "),
              std::vector<std::string>{"Buffer underrun 0 256 256 256"});
    EXPECT_EQ(mem.notifies, 1);

    // Part of a period written: what is there, in whole frames.
    mem.h().writeBytes = 256 + 102;
    std::vector<uint8_t> block = mem.next();
    ASSERT_EQ(block.size(), 100u);
    EXPECT_EQ(0, std::memcmp(block.data(), mem.mapping() + 256, 100));
    mem.h().writeBytes = 512;
    block = mem.next();
    ASSERT_EQ(block.size(), 156u);
    EXPECT_EQ(0, std::memcmp(block.data(), mem.mapping() + 356, 156));
    EXPECT_EQ(mem.h().readPos, 512u);
    EXPECT_EQ(mem.notifies, 3);
}

TEST(SyncMemTest, WrittenCountIsBoundedAndReadPositionIsOwnCopy)
{
    TestMem mem;
    mem.open();
    mem.beginStream(1000, 4, 0, 750);
    // Counts beyond a ring (a lapped or lying writer) read one period, from
    // where this side left off, whatever the header's read position says.
    mem.h().writeBytes = 0x7FFFFFF0u;
    mem.h().readPos = 5000;
    EXPECT_EQ(mem.next().size(), 250u);
    EXPECT_EQ(mem.h().readPos, 0u);
    EXPECT_EQ(mem.next().size(), 250u);
    EXPECT_EQ(mem.h().readPos, 250u);
    EXPECT_EQ(mem.notifies, 2);

    // A count behind what was read (a writer that took unread bytes back
    // while a read was under way) holds nothing: no block, no notification.
    mem.h().writeBytes = 400;
    VELANTO::Stream block;
    block.resize(16, 0xEE);
    mem.notifyStreamDone(block, false);
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(mem.h().readPos, 250u);
    EXPECT_EQ(mem.notifies, 2);
}

// ------------------------------------------------------------ replaying writes

// What the test application writes: a recognisable pattern per letter
// (never 30 filler bytes in a row), 'Z' all zero, 'Y' 29 zero bytes in the
// middle of a pattern.
std::vector<uint8_t> chunk(char kind, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x10 + (i + static_cast<size_t>(kind) * 13) % 64);
    if (kind == 'Z') std::fill(bytes.begin(), bytes.end(), 0);
    if (kind == 'Y') std::fill(bytes.begin() + 10, bytes.begin() + 39, 0);
    return bytes;
}

// The driver's side of a batch of writes: the bytes at the writer's
// position (wrapping), one write record each.
struct Writer {
    TestMem& mem;
    uint64_t ringBytes;
    uint64_t position;

    void write(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) {
            mem.mapping()[position] = b;
            position = (position + 1) % ringBytes;
        }
        BridgeHeader& h = mem.h();
        h.writeSizes[h.writeCount % BRIDGE_WRITE_SIZES] = static_cast<uint32_t>(bytes.size());
        h.writeCount += 1;
        h.writeBytes += static_cast<uint32_t>(bytes.size());
        h.writePos = static_cast<uint32_t>(position);
    }
};

// Everything queued, handed out block by block until an empty block.
std::vector<uint8_t> drain(TestMem& mem)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < 100; ++i) {
        const std::vector<uint8_t> block = mem.next();
        if (block.empty()) return out;
        out.insert(out.end(), block.begin(), block.end());
    }
    ADD_FAILURE() << "the queue never ran dry";
    return out;
}

constexpr unsigned char DSD_MUTE = 0x69;

struct Piece {
    char kind;  // 'M': the mute byte
    size_t size;
};

struct ReplayCase {
    const char* name;
    uint64_t start;  // where the writer and the reader begin
    std::vector<Piece> writes;
    std::vector<Piece> handedOut;  // the last write stays held
};
void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class ReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, HandsOutWritesWithRepeatsAndFillerMuted)
{
    const ReplayCase& c = GetParam();
    TestMem mem;
    mem.nodeSettings.unInitMemDet = true;
    mem.open();
    mem.beginStream(2048, 4, DSD_MUTE, c.start);
    Writer writer{mem, 2048, c.start};
    for (const Piece& p : c.writes) writer.write(chunk(p.kind, p.size));

    std::vector<uint8_t> expected;
    for (const Piece& p : c.handedOut) {
        const std::vector<uint8_t> bytes = p.kind == 'M' ? std::vector<uint8_t>(p.size, DSD_MUTE) : chunk(p.kind, p.size);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(drain(mem), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTest,
    ::testing::Values(
        ReplayCase{"PlainWrites", 0, {{'A', 100}, {'B', 120}, {'C', 90}}, {{'A', 100}, {'B', 120}}},
        // A repeat mutes the held copy and the two that follow it.
        ReplayCase{"RepeatMutesHeldAndNextTwo",
                   0,
                   {{'A', 100}, {'B', 100}, {'B', 100}, {'C', 100}, {'D', 100}, {'E', 100}},
                   {{'A', 100}, {'M', 100}, {'M', 100}, {'M', 100}, {'D', 100}}},
        // Filler mutes the next two, but the chunk before it only when a
        // hold was already running.
        ReplayCase{"FillerRunMutesTheNextTwo",
                   0,
                   {{'A', 100}, {'Z', 100}, {'B', 100}, {'C', 100}, {'D', 100}},
                   {{'A', 100}, {'M', 100}, {'M', 100}, {'C', 100}}},
        ReplayCase{"FillerRepeatedRestartsTheHold",
                   0,
                   {{'A', 100}, {'Z', 100}, {'Z', 100}, {'B', 100}, {'C', 100}, {'D', 100}},
                   {{'A', 100}, {'M', 100}, {'M', 100}, {'M', 100}, {'C', 100}}},
        ReplayCase{"TwentyNineFillerBytesAreAudio", 0, {{'A', 100}, {'Y', 100}, {'B', 100}}, {{'A', 100}, {'Y', 100}}},
        ReplayCase{"EqualBytesOfAnotherLengthAreNoRepeat",
                   0,
                   {{'A', 100}, {'B', 100}, {'B', 60}, {'C', 100}},
                   {{'A', 100}, {'B', 100}, {'B', 60}}},
        // Records that run past the ring's end continue at its start.
        ReplayCase{"RecordsAcrossTheRingEnd",
                   1948,
                   {{'A', 150}, {'B', 150}, {'C', 10}},
                   {{'A', 150}, {'B', 150}}}),
    [](const ::testing::TestParamInfo<ReplayCase>& item) { return std::string(item.param.name); });

TEST(SyncMemTest, StartMuteHandsOutSilenceUntilTheFirstChunkIsQueued)
{
    TestMem mem;
    mem.nodeSettings.unInitMemDet = true;
    mem.open();
    mem.beginStream(2048, 4, DSD_MUTE);
    Writer writer{mem, 2048, 0};

    EXPECT_EQ(mem.next(), std::vector<uint8_t>(512, DSD_MUTE));
    EXPECT_EQ(mem.h().readPos, 512u);
    // One write is only held: still silence.
    writer.position = 512;
    writer.write(chunk('A', 300));
    EXPECT_EQ(mem.next(), std::vector<uint8_t>(512, DSD_MUTE));
    // The second write queues the first: audio, then nothing.
    writer.position = 1024;
    writer.write(chunk('B', 300));
    EXPECT_EQ(mem.next(), chunk('A', 300));
    EXPECT_TRUE(mem.nextIsEmpty());
    // Every block, audio or not, moves the read position by one period and
    // is notified.
    EXPECT_EQ(mem.h().readPos, 0u);
    EXPECT_EQ(mem.notifies, 4);
}

TEST(SyncMemTest, ThirtyTwoWritesOrMoreBecomeOneChunk)
{
    LogCapture capture;
    TestMem mem;
    mem.nodeSettings.unInitMemDet = true;
    mem.open();
    mem.beginStream(4096, 2, DSD_MUTE);
    std::vector<uint8_t> written;
    Writer writer{mem, 4096, 0};
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> bytes = chunk(static_cast<char>('A' + i % 20), 50);
        writer.write(bytes);
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(mem.next(), std::vector<uint8_t>(2048, DSD_MUTE));  // held, not yet queued
    writer.position = 2048;
    writer.write(chunk('z', 10));
    EXPECT_EQ(drain(mem), written);
    const std::vector<std::string> sizes = LogCapture::lines(testsupport::DEBUG_PRIORITY, "Alsa Write Size ");
    EXPECT_EQ(sizes, (std::vector<std::string>{"Alsa Write Size 2000 39", "Alsa Write Size 10 40"}));
}

}  // namespace
