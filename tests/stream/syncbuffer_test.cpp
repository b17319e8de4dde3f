/*
 * Tests SyncBuffer's ring of audio blocks: how it is set up and filled with silence, the producer
 * calls (setStream, writeStreamStart/writeStreamDone, addStream), reads through getNewStream
 * including underrun silence and seeking, blocking reads, and whole sessions with a buffer thread
 * and a worker. TestBuffer overrides the producer callback so each block carries a rising sequence
 * number in its first four bytes. It also replaces the worker with a thread that records every
 * block it takes. Tests read the numbers back through seqOf to check order and loss, and poll the
 * atomic counters the overrides keep.
 */
#include "stream/SyncBuffer.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "stream/Format.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThreadStats.h"

namespace {

using namespace VELANTO;
using testsupport::LogCapture;
constexpr const char* INFO = testsupport::INFO_PRIORITY;
constexpr const char* WARNING = testsupport::WARNING_PRIORITY;

// Formats are built from flag bits; the setup table below fixes their block sizes, e.g. CD at 441
// frames gives 1764 bytes, four bytes per frame.
constexpr uint64_t CD = CH2 | PCM_S16 | BASE_44100 | MULT_1;
constexpr uint64_t HIRES = CH2 | PCM_S24 | BASE_48000 | MULT_1;
constexpr uint64_t DSD_LSB_WORD = CH2 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | BASE_44100 | MULT_64;

// Sequence number a producer wrote into a block; 0 for silence.
uint32_t seqOf(const unsigned char* data, uint64_t size)
{
    // Blocks shorter than four bytes read as 0, the same as silence, which is why producers number
    // from 1.
    if (data == nullptr || size < 4) return 0;
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
}

// One block the worker took: its number, size, and whether audio was
// allowed to pass when it was taken.
struct Taken {
    uint32_t seq;
    uint64_t size;
    bool playing;
};

// A SyncBuffer whose producer numbers its blocks 1, 2, 3..., and whose
// worker, when asked for, is a plain thread that consumes blocks at a set
// pace instead of streaming them to a target.
class TestBuffer : public SyncBuffer {
public:
    // Host and sink get the same format, so no conversion changes the block sizes the tests
    // expect.
    explicit TestBuffer(uint64_t format = CD)
    {
        hostConfig = FormatConfigure(format);
        sinkConfig = FormatConfigure(format);
    }
    ~TestBuffer() { close(); }

    // Runs on the buffer thread whenever a slot is free. While sourceDry is set it only counts a
    // poll and reports nothing to queue. Otherwise it sizes the block to getBlockSize, zero-fills
    // it and stamps it with produced + 1. Only this thread writes produced, so the separate load
    // and store lose nothing.
    void notifyStreamDone(Stream& block, bool resumed) override
    {
        // Records the calling thread's id so a test can read context switches of exactly the
        // buffer thread.
        bufferTid.store(gettid());
        if (sourceDry.load()) {
            polls.fetch_add(1);
            nothingToQueue();
            return;
        }
        const uint32_t n = produced.load() + 1;
        block.resize(static_cast<unsigned long>(getBlockSize()), 0);
        std::memcpy(block.data, &n, 4);
        if (resumed) resumedCount.fetch_add(1);
        produced.store(n);
    }

    // Starts fakeWorker in place of streaming to a target; returning true lets connect carry on.
    bool startSyncWorker() override
    {
        worker = std::thread([this] { fakeWorker(); });
        return true;
    }

    // Returns a copy under the lock, so tests can walk it while the worker keeps appending.
    std::vector<Taken> taken()
    {
        std::lock_guard<std::mutex> lock(takenMutex);
        return takenBlocks;
    }
    bool hasBufferThread() const { return bufferThread.joinable(); }
    bool hasWorker() const { return worker.joinable(); }
    bool finishing() const { return finishFlag.load(); }
    // Writes the state directly, so blocking-mode tests can act as if a session streams without
    // any threads.
    void setState(uint32_t s) { state = s; }

    std::atomic<uint32_t> produced{0};
    std::atomic<uint32_t> resumedCount{0};
    // Milliseconds the worker sleeps after each cycle.
    std::atomic<int> paceMs{1};
    // Worker cycles per block taken: a block lasting several cycles.
    std::atomic<int> cyclesPerBlock{1};
    // Counts getNewStreamCmp calls, one per worker cycle.
    std::atomic<uint32_t> cycles{0};
    std::atomic<bool> workerSawEnd{false};
    // The source has nothing (the producer is told so) while set.
    std::atomic<bool> sourceDry{false};
    std::atomic<uint32_t> polls{0};
    std::atomic<pid_t> bufferTid{0};

private:
    // Sets STREAMING under the base mutex and notifies condition, so a thread waiting there for
    // the state change wakes. It then takes blocks until the state leaves the three session states
    // or getNewStream fails.
    void fakeWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = STATE_STREAMING;
        }
        condition.notify_all();
        for (;;) {
            const uint32_t s = state.load();
            if (s != STATE_CONNECTING && s != STATE_STREAMING && s != STATE_DISCONNECTING) break;
            _velanto_stream b;
            // A failed read means no block will come, e.g. after pre_disconnect drained the ring;
            // PreDisconnectDrainsThenDisconnects waits for this flag.
            if (!getNewStream(b)) {
                workerSawEnd = true;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(takenMutex);
                // The play flag is sampled when the block is taken, so the stop test can check
                // each numbered block passed while audio played.
                takenBlocks.push_back({seqOf(b.data, b.size), b.size, isPlay()});
            }
            for (int c = 0; c < cyclesPerBlock.load(); ++c) {
                getNewStreamCmp();
                cycles.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs.load()));
            }
        }
        // Reports idle through statusUpdate so code waiting for the worker to end can proceed.
        state = STATE_IDLE;
        statusUpdate();
    }

    std::mutex takenMutex;
    std::vector<Taken> takenBlocks;
};

// Waits up to 10 s for cond.
template <typename F>
bool eventually(F cond)
{
    // Gives up after 10 s and returns false, so a wrapping ASSERT_TRUE fails instead of the test
    // hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// setupBuffer, connect with a buffer thread, play.
::testing::AssertionResult startPlaying(TestBuffer& b, unsigned long frames, unsigned long count)
{
    if (!b.setupBuffer(frames, count, false, FormatConfigure())) return ::testing::AssertionFailure() << "setupBuffer";
    // A first argument of true asks for a buffer thread; WithoutBufferThreadTheHostFeedsTheRing
    // passes false and finds none.
    if (!b.connect(true, -1) || !b.connectWait()) return ::testing::AssertionFailure() << "connect";
    b.play();
    return ::testing::AssertionSuccess();
}

using testsupport::voluntarySwitches;

// Builds a zero-filled block of the given size carrying n in its first four bytes; bytes must be
// at least 4.
Stream numbered(uint32_t n, unsigned long bytes)
{
    Stream s;
    s.resize(bytes, 0);
    std::memcpy(s.data, &n, 4);
    return s;
}

// ------------------------------------------------------------ ring set-up

struct SetupCase {
    uint64_t host;
    uint64_t format;  // 0: the host format
    unsigned long frames;
    unsigned long count;
    uint64_t blockBytes;
    unsigned char mute;
};

TEST(SyncBufferRing, SetupStartsFullOfSilence)
{
    // Block bytes follow frames times bytes per frame: 480 HIRES frames give 480 * 3 * 2 = 2880. A
    // single frame with count 1 still makes a two-slot ring of 6-byte blocks. The DSD case fills
    // with its own mute byte rather than zero.
    const SetupCase cases[] = {
        {CD, 0, 441, 8, 1764, 0x00},
        {CD, HIRES, 480, 2, 480 * 3 * 2, 0x00},
        {HIRES, 0, 1, 1, 6, 0x00},
        {CD, DSD_LSB_WORD, 100, 3, 100 * 4 * 2, 0x69},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.frames);
        TestBuffer b(c.host);
        ASSERT_TRUE(b.setupBuffer(c.frames, c.count, false, FormatConfigure(c.format)));
        EXPECT_EQ(b.getBlockSize(), c.blockBytes);
        // The ring holds one slot more than the queued count. Setup queues every slot's silence,
        // so no slot is free to write and the ring is not empty.
        ASSERT_EQ(b.getSlotCount(), c.count + 1);
        for (size_t i = 0; i < b.getSlotCount(); ++i) {
            const Stream& s = b.getSlot(i);
            ASSERT_EQ(s.size, c.blockBytes);
            for (uint64_t k = 0; k < s.size; ++k) ASSERT_EQ(s.data[k], c.mute);
        }
        EXPECT_EQ(b.getLastBufferCount(), c.count);
        EXPECT_FALSE(b.checkStreamStart());
        EXPECT_FALSE(b.buffer_empty());
    }
}

TEST(SyncBufferRing, SetupShrinksAndRefusesZeroCount)
{
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(10, 6, false, FormatConfigure()));
    // Setting up again replaces the ring: seven slots shrink to three of 20 * 4 = 80 bytes, and
    // the blocking flag is taken from this call.
    ASSERT_TRUE(b.setupBuffer(20, 2, true, FormatConfigure()));
    EXPECT_EQ(b.getSlotCount(), 3u);
    EXPECT_EQ(b.getSlot(2).size, 80u);
    EXPECT_TRUE(b.isBlocking());

    // A zero count is refused and leaves the earlier ring, queue and blocking flag as they were.
    EXPECT_FALSE(b.setupBuffer(20, 0, false, FormatConfigure()));
    EXPECT_EQ(b.getSlotCount(), 3u);
    EXPECT_EQ(b.getLastBufferCount(), 2u);
    EXPECT_TRUE(b.isBlocking());
}

TEST(SyncBufferRing, AddStreamMakesAFullRing)
{
    TestBuffer b;
    // Without setupBuffer each addStream appends a slot. Three of them give three slots but two
    // queued blocks, so block 1 counts as already played and reads return 2, then 3.
    for (uint32_t n = 1; n <= 3; ++n) {
        Stream s = numbered(n, 8);
        b.addStream(s);
    }
    EXPECT_EQ(b.getSlotCount(), 3u);
    EXPECT_EQ(b.getLastBufferCount(), 2u);
    _velanto_stream out;
    ASSERT_TRUE(b.getNewStream(out));
    EXPECT_EQ(seqOf(out.data, out.size), 2u);
    ASSERT_TRUE(b.getNewStream(out));
    EXPECT_EQ(seqOf(out.data, out.size), 3u);
    EXPECT_TRUE(b.buffer_empty());
}

struct RetryCase {
    uint64_t host;
    unsigned long frames;
    long long retryUs;
};

TEST(SyncBufferRing, SourceWithNothingIsAskedAgainAfterAQuarterBlock)
{
    // The retry is a quarter of a block's duration, kept between 1 ms and 10 ms. For example 441
    // CD frames last 10 ms, giving 2500 us, while 4410 frames (100 ms) would give 25000 and are
    // capped at 10000. 8000 DSD bytes last about 11.34 ms, giving 2834.
    const RetryCase cases[] = {
        {CD, 441, 2500},                                   // 10 ms blocks
        {CH2 | PCM_S24 | BASE_48000 | MULT_4, 1920, 2500},  // 10 ms at 192 kHz
        {HIRES, 48, 1000},                                 // 1 ms blocks: not more often than 1 ms
        {CD, 4410, 10000},                                 // 100 ms blocks: at least once per wait slice
        {DSD_LSB_WORD, 1000, 2834},                        // 8000 bytes at 705600 bytes per second
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.frames);
        TestBuffer b(c.host);
        ASSERT_TRUE(b.setupBuffer(c.frames, 2, false, FormatConfigure()));
        EXPECT_EQ(b.getSourceRetry().count(), c.retryUs);
    }
}

// ------------------------------------------------------------ producer/consumer

TEST(SyncBufferRing, OrderAcrossManyWrapArounds)
{
    TestBuffer b;
    // Blocks of 4 frames are 16 bytes. Reading the three silent blocks first leaves every slot
    // free, so the numbered blocks start from an empty ring.
    ASSERT_TRUE(b.setupBuffer(4, 3, false, FormatConfigure()));
    _velanto_stream out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.getNewStream(out));
    ASSERT_TRUE(b.buffer_empty());

    uint32_t next = 1, expect = 1;
    // Each round refills every free slot, then takes 1, 2 or 3 blocks. For example round 0 writes
    // 1 to 3 and takes 1, and round 1 writes 4 and takes 2 and 3. The read position thus lands on
    // every offset, and numbers must still come out consecutive.
    for (int round = 0; round < 20; ++round) {
        // Fill up by both producer interfaces, alternately.
        while (b.checkStreamStart()) {
            if (next % 2) {
                Stream s = numbered(next, 16);
                b.setStream(s);
                // The caller receives the slot's old storage back.
                EXPECT_NE(s.data, nullptr);
            } else {
                bool gaveUp = true;
                Stream& slot = b.writeStreamStart(gaveUp);
                ASSERT_FALSE(gaveUp);
                slot.resize(16, 0);
                std::memcpy(slot.data, &next, 4);
                // Committing with true queues the slot in place; the next test shows that false
                // leaves it unqueued.
                b.writeStreamDone(true);
            }
            ++next;
        }
        EXPECT_EQ(b.getLastBufferCount(), 3u);
        // Consume a varying number so the positions wrap at every offset.
        const int take = 1 + round % 3;
        for (int i = 0; i < take; ++i) {
            ASSERT_TRUE(b.getNewStream(out));
            EXPECT_EQ(seqOf(out.data, out.size), expect++);
        }
    }
}

TEST(SyncBufferRing, UncommittedSlotIsNotQueued)
{
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    _velanto_stream out;
    ASSERT_TRUE(b.getNewStream(out));
    bool gaveUp = true;
    // One slot is free after the read. It is filled but not committed, so the queue stays at one
    // block.
    b.writeStreamStart(gaveUp);
    ASSERT_FALSE(gaveUp);
    b.writeStreamDone(false);
    EXPECT_EQ(b.getLastBufferCount(), 1u);
}

TEST(SyncBufferRing, FullRingGivesUpWhenNoSessionRuns)
{
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    // With the ring full and no session running, writeStreamStart reports giving up instead of
    // waiting. setStream likewise leaves the caller's block untouched and the count at 2.
    bool gaveUp = false;
    b.writeStreamStart(gaveUp);
    EXPECT_TRUE(gaveUp);
    Stream s = numbered(7, 16);
    b.setStream(s);
    EXPECT_EQ(seqOf(s.data, s.size), 7u);  // not taken
    EXPECT_EQ(b.getLastBufferCount(), 2u);
}

struct UnderrunCase {
    uint64_t host;
    uint64_t bytes;
};

TEST(SyncBufferRing, UnderrunGivesTenMillisecondsOfSilenceAtOnce)
{
    // An underrun returns 10 ms of zeros whatever the block size, e.g. 48 kHz stereo 24-bit is 480
    // * 6 = 2880 bytes. The mono 32-bit case at twice 48 kHz is 960 * 4 = 3840. The warning names
    // the byte count.
    const UnderrunCase cases[] = {
        {HIRES, 2880},
        {CD, 1764},
        {CH1 | PCM_S32 | BASE_48000 | MULT_2, 3840},
    };
    for (const UnderrunCase& c : cases) {
        LogCapture log;
        TestBuffer b(c.host);
        ASSERT_TRUE(b.setupBuffer(4, 1, false, FormatConfigure()));
        _velanto_stream out;
        // The first read takes the single queued silent block, so the second finds the ring empty;
        // a non-blocking ring answers at once.
        ASSERT_TRUE(b.getNewStream(out));
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(b.getNewStream(out));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
        ASSERT_EQ(out.size, c.bytes);
        for (uint64_t k = 0; k < out.size; ++k) ASSERT_EQ(out.data[k], 0);
        EXPECT_TRUE(LogCapture::has(WARNING, "SyncBuffer not enough mute data return " + std::to_string(c.bytes)));
    }
}

struct SeekCase {
    long n;
    unsigned long queuedAfter;
};

TEST(SyncBufferRing, SeekStopsAtTheEnds)
{
    // Five slots, two blocks queued (numbers 1 and 2) at a wrapped offset.
    const SeekCase cases[] = {{3, 0}, {2, 0}, {1, 1}, {0, 2}, {-1, 3}, {-2, 4}, {-100, 4}};
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(c.n);
        TestBuffer b;
        ASSERT_TRUE(b.setupBuffer(4, 4, false, FormatConfigure()));
        _velanto_stream out;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.getNewStream(out));
        for (uint32_t n = 1; n <= 2; ++n) {
            Stream s = numbered(n, 16);
            b.setStream(s);
        }
        ASSERT_EQ(b.getLastBufferCount(), 2u);
        // With n = 1 block 1 is skipped and 2 is read next; with n = -1 the last silent block read
        // before comes back.
        b.seek(c.n);
        EXPECT_EQ(b.getLastBufferCount(), c.queuedAfter);
        if (c.n == 1) {
            ASSERT_TRUE(b.getNewStream(out));
            EXPECT_EQ(seqOf(out.data, out.size), 2u);
        }
        if (c.n == -1) {
            // The block played just before is offered again.
            ASSERT_TRUE(b.getNewStream(out));
            EXPECT_EQ(out.size, 16u);
            EXPECT_EQ(seqOf(out.data, out.size), 0u);
        }
    }
}

TEST(SyncBufferRing, SeekFrontQueuesTheWholeRing)
{
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 3, false, FormatConfigure()));
    _velanto_stream out;
    ASSERT_TRUE(b.getNewStream(out));
    ASSERT_TRUE(b.getNewStream(out));
    // seek_front re-queues the whole ring after two reads: three blocks queued and no free slot.
    b.seek_front();
    EXPECT_EQ(b.getLastBufferCount(), 3u);
    EXPECT_FALSE(b.checkStreamStart());
}

// ------------------------------------------------------------ blocking mode

TEST(SyncBufferBlocking, WaitsForTheProducer)
{
    LogCapture log;
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 1, true, FormatConfigure()));
    // Blocking mode waits only while a session streams, so the state is set by hand here.
    b.setState(Sync::STATE_STREAMING);
    _velanto_stream out;
    ASSERT_TRUE(b.getNewStream(out));
    std::thread producer([&b] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Stream s = numbered(42, 16);
        b.setStream(s);
    });
    // This read waits about 50 ms for block 42. It logs a "not enough" warning but not the
    // mute-data one, because no silence is substituted.
    ASSERT_TRUE(b.getNewStream(out));
    producer.join();
    EXPECT_EQ(seqOf(out.data, out.size), 42u);
    EXPECT_FALSE(LogCapture::lines(WARNING, "SyncBuffer not enough ").empty());
    EXPECT_FALSE(LogCapture::has(WARNING, "SyncBuffer not enough mute data return"));
    b.setState(Sync::STATE_IDLE);
}

TEST(SyncBufferBlocking, EndsWhenNoBlockWillCome)
{
    {
        // Finished: false at once with the ring drained.
        TestBuffer b;
        ASSERT_TRUE(b.setupBuffer(4, 1, true, FormatConfigure()));
        b.setState(Sync::STATE_STREAMING);
        _velanto_stream out;
        ASSERT_TRUE(b.getNewStream(out));
        std::thread finisher([&b] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // pre_disconnect from another thread wakes the waiting read, which returns false and
            // leaves out without data.
            b.pre_disconnect(false);
        });
        EXPECT_FALSE(b.getNewStream(out));
        finisher.join();
        EXPECT_EQ(out.data, nullptr);
        b.setState(Sync::STATE_IDLE);
    }
    {
        // The session is gone: nothing will ever be produced.
        LogCapture log;
        TestBuffer b;
        ASSERT_TRUE(b.setupBuffer(4, 1, true, FormatConfigure()));
        _velanto_stream out;
        ASSERT_TRUE(b.getNewStream(out));
        // The state was never set to streaming, so the blocking read fails and logs a timeout
        // instead of waiting for a producer.
        EXPECT_FALSE(b.getNewStream(out));
        EXPECT_TRUE(LogCapture::has(WARNING, "SyncBuffer not enough Timeout"));
    }
}

// ------------------------------------------------------------ with threads

TEST(SyncBufferSession, BufferThreadFeedsTheWorkerInOrder)
{
    TestBuffer b;
    // 32 CD frames make 128-byte blocks. The worker first receives the four queued silent blocks,
    // then the producer's numbers.
    ASSERT_TRUE(b.setupBuffer(32, 4, false, FormatConfigure()));
    ASSERT_TRUE(b.connect(true, -1));
    ASSERT_TRUE(b.connectWait());
    b.play();
    ASSERT_TRUE(eventually([&] { return b.taken().size() >= 60; }));
    b.close();
    EXPECT_FALSE(b.hasBufferThread());
    EXPECT_FALSE(b.hasWorker());

    const std::vector<Taken> t = b.taken();
    // The ring's initial silence first, then the numbers without gap.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t[i].seq, 0u);
    uint32_t expect = 1;
    for (size_t i = 4; i < t.size(); ++i) {
        // Silence after the start can come from an underrun on a loaded machine; numbered blocks
        // must still run without gaps.
        if (t[i].seq == 0) continue;  // an underrun on a busy machine
        EXPECT_EQ(t[i].seq, expect++);
        EXPECT_EQ(t[i].size, 128u);
    }
    EXPECT_GT(expect, 40u);
    // The producer was told at least once that it was resuming.
    EXPECT_GT(b.resumedCount.load(), 0u);
}

TEST(SyncBufferSession, StopReturnsAfterTheQueueDrained)
{
    LogCapture log;
    TestBuffer b;
    // A slower worker keeps blocks queued when stop is called, so stop has to wait for them to
    // drain.
    b.paceMs = 3;
    ASSERT_TRUE(b.setupBuffer(32, 6, false, FormatConfigure()));
    ASSERT_TRUE(b.connect(true, -1));
    ASSERT_TRUE(b.connectWait());
    b.play();
    ASSERT_TRUE(eventually([&] { return b.produced.load() >= 20; }));

    // stop returns a non-zero state once the queue is drained. Every number produced has then been
    // taken while playing, and the ring is empty.
    EXPECT_NE(b.stop(), 0u);
    EXPECT_FALSE(b.isPlay());
    const uint32_t produced = b.produced.load();
    const std::vector<Taken> t = b.taken();
    // Every numbered block was taken while audio still passed, and the
    // worker asked once more (silence) before stop returned.
    uint32_t lastSeq = 0;
    size_t lastIndex = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].seq != 0) {
            lastSeq = t[i].seq;
            lastIndex = i;
            EXPECT_TRUE(t[i].playing);
        }
    }
    EXPECT_EQ(lastSeq, produced);
    EXPECT_TRUE(b.buffer_empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(b.produced.load(), produced);  // production paused
    const std::vector<Taken> later = b.taken();
    ASSERT_GT(later.size(), lastIndex + 1);
    EXPECT_EQ(later[lastIndex + 1].seq, 0u);
    // The next take after the drain is one silent block of 128 bytes, not 10 ms of underrun
    // silence (1764 bytes).
    EXPECT_EQ(later[lastIndex + 1].size, 128u);  // a block of silence, not 10 ms
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::stop"));

    // play resumes production where it left off.
    b.play();
    ASSERT_TRUE(eventually([&] { return b.produced.load() > produced + 5; }));
    ASSERT_TRUE(eventually([&] {
        for (const Taken& x : b.taken())
            if (x.seq == produced + 1) return true;
        return false;
    }));
    b.close();

    LogCapture quiet;
    // Once the session is closed, stop returns 0 and logs a cancel.
    EXPECT_EQ(b.stop(), 0u);
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::stop cancel"));
}

TEST(SyncBufferSession, StopWithoutSessionDoesNotWaitForever)
{
    // Play flag set but no worker or buffer thread left to acknowledge.
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    b.play();
    ASSERT_TRUE(b.isPlay());
    // With no thread left to acknowledge, stop returns the idle state at once instead of waiting.
    EXPECT_EQ(b.stop(), Sync::STATE_IDLE);
    EXPECT_FALSE(b.isPlay());
}

TEST(SyncBufferSession, PreDisconnectDrainsThenDisconnects)
{
    LogCapture log;
    TestBuffer b;
    b.paceMs = 2;
    ASSERT_TRUE(b.setupBuffer(32, 5, false, FormatConfigure()));
    ASSERT_TRUE(b.connect(true, -1));
    ASSERT_TRUE(b.connectWait());
    b.play();
    ASSERT_TRUE(eventually([&] { return b.produced.load() >= 10; }));
    // The first call starts finishing and returns false; the second returns true because finishing
    // is already under way.
    EXPECT_FALSE(b.pre_disconnect(true));
    EXPECT_TRUE(b.pre_disconnect(true));  // already finishing
    ASSERT_TRUE(eventually([&] { return b.workerSawEnd.load(); }));
    EXPECT_TRUE(b.isDisconnectRequested());
    const uint32_t produced = b.produced.load();
    uint32_t lastSeq = 0;
    for (const Taken& x : b.taken())
        if (x.seq) lastSeq = x.seq;
    // The worker saw the end only after taking the last number produced.
    EXPECT_EQ(lastSeq, produced);  // nothing queued was lost

    // disconnectWait joins both threads, as the checks after it show.
    EXPECT_TRUE(b.disconnectWait());
    EXPECT_FALSE(b.hasBufferThread());
    EXPECT_FALSE(b.hasWorker());
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::disconnect done"));
    EXPECT_TRUE(LogCapture::has(INFO, "finish BufferWorker"));
    EXPECT_TRUE(LogCapture::has(INFO, "done BufferWorker"));
}

TEST(SyncBufferSession, DisconnectWaitJoinsBothThreads)
{
    LogCapture log;
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(32, 3, false, FormatConfigure()));
    ASSERT_TRUE(b.connect(true, -1));
    ASSERT_TRUE(b.connectWait());
    b.play();
    ASSERT_TRUE(eventually([&] { return b.produced.load() >= 5; }));
    // disconnect(true) returns with both threads joined and the state idle.
    b.disconnect(true);
    EXPECT_FALSE(b.hasBufferThread());
    EXPECT_FALSE(b.hasWorker());
    EXPECT_EQ(b.getState(), Sync::STATE_IDLE);
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::disconnect"));
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::disconnect done"));
}

TEST(SyncBufferSession, ReconnectJoinsTheEarlierBufferThread)
{
    LogCapture log;
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(32, 3, false, FormatConfigure()));
    ASSERT_TRUE(b.connect(true, -1));
    ASSERT_TRUE(b.connectWait());
    // A second connect while a buffer thread runs joins that thread, logs it and starts a new one
    // with the finish flag cleared.
    ASSERT_TRUE(b.connect(true, -1));
    EXPECT_TRUE(LogCapture::has(INFO, "SyncBuffer::startBufferWorker close thread"));
    EXPECT_FALSE(b.finishing());
    EXPECT_TRUE(b.hasBufferThread());
    b.close();
    EXPECT_FALSE(b.hasBufferThread());
}

TEST(SyncBufferSession, BufferThreadWakesForFreedSlotsNotForEveryCycle)
{
    TestBuffer b;
    // Each block lasts ten 1 ms cycles, so the buffer thread should run about once every ten
    // cycles rather than every cycle.
    b.cyclesPerBlock = 10;
    ASSERT_TRUE(startPlaying(b, 32, 4));
    ASSERT_TRUE(eventually([&] { return b.produced.load() >= 2; }));
    const pid_t tid = b.bufferTid.load();
    const uint64_t wakes0 = voluntarySwitches(tid);
    const uint32_t cycles0 = b.cycles.load();
    const uint32_t produced0 = b.produced.load();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return b.cycles.load() >= cycles0 + 300; }));
    const uint64_t wakes = voluntarySwitches(tid) - wakes0;
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    const uint32_t cycles = b.cycles.load() - cycles0;
    const uint32_t blocks = b.produced.load() - produced0;
    b.close();

    // The ring was kept fed: one block per ten cycles ...
    EXPECT_GE(blocks + 5, cycles / 10);
    // ... by a thread woken for each freed slot and at the end of each wait
    // slice (10 ms) at most, not at each of the cycles.
    EXPECT_LE(wakes, blocks + static_cast<uint64_t>(elapsedMs) / 10 + 10);
    EXPECT_LT(wakes, cycles / 2);
}

TEST(SyncBufferSession, SourceWithNothingIsPolledWithoutRunningTheRingDry)
{
    TestBuffer b;
    b.cyclesPerBlock = 40;
    // Blocks of 40 ms: the source is asked again every 10 ms; eight of them
    // queued last 320 cycles.
    b.sourceDry = true;
    // 1764 CD frames make 7056-byte, 40 ms blocks. A quarter block gives a 10 ms retry, so about
    // ten polls fall in 100 one-millisecond cycles, fewer than 50.
    ASSERT_TRUE(startPlaying(b, 1764, 8));
    ASSERT_TRUE(eventually([&] { return b.polls.load() >= 1; }));
    const uint32_t cycles0 = b.cycles.load();
    const uint32_t polls0 = b.polls.load();
    ASSERT_TRUE(eventually([&] { return b.cycles.load() >= cycles0 + 100; }));
    const uint32_t polls = b.polls.load() - polls0;
    const uint32_t cycles = b.cycles.load() - cycles0;

    // The audio that comes now is picked up long before the read-ahead is
    // gone.
    b.sourceDry = false;
    // Blocks 1 and 2 are taken before 3, so seeing 3 shows production resumed well before the
    // queued silence ran out.
    ASSERT_TRUE(eventually([&] {
        for (const Taken& x : b.taken())
            if (x.seq == 3) return true;
        return false;
    }));
    b.close();

    EXPECT_GE(polls, 1u);
    EXPECT_LT(polls, cycles / 2);
    // No underrun occurred, and numbered blocks came in order from 1.
    EXPECT_EQ(b.getUnderruns(), 0u);
    uint32_t expect = 1;
    for (const Taken& x : b.taken())
        if (x.seq) {
            EXPECT_EQ(x.seq, expect++);
        }
}

TEST(SyncBufferSession, WithoutBufferThreadTheHostFeedsTheRing)
{
    TestBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    // Without a buffer thread this test thread is the only producer. setStream waits for a free
    // slot while the session runs, unlike the give-up case with no session.
    ASSERT_TRUE(b.connect(false, -1));
    EXPECT_FALSE(b.hasBufferThread());
    ASSERT_TRUE(b.connectWait());
    b.play();
    for (uint32_t n = 1; n <= 50; ++n) {
        Stream s = numbered(n, 16);
        b.setStream(s);  // waits while the ring is full
    }
    ASSERT_TRUE(eventually([&] {
        for (const Taken& x : b.taken())
            if (x.seq == 50) return true;
        return false;
    }));
    b.close();
    uint32_t expect = 1;
    for (const Taken& x : b.taken())
        if (x.seq) {
            EXPECT_EQ(x.seq, expect++);
        }
    // All 50 numbers reached the worker, in order and once each.
    EXPECT_EQ(expect, 51u);
}

}  // namespace
