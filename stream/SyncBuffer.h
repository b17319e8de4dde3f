#pragma once
// A streaming session fed from a ring of audio blocks (BlockRing). The
// worker thread takes blocks through getNewStream; the buffer thread keeps
// the ring full by asking the derived class for one block at a time
// (notifyStreamDone).
//
// Neither side holds a lock while touching the ring; the two locks exist
// only for timed waits, each bounded, so a missed wake-up costs at most one
// slice.
//
// The buffer thread sleeps until there is work: a full ring wakes it when
// the worker takes a block (a slot came free), not at every cycle, and a
// source that had nothing is asked again after a quarter of the time a
// block lasts at the stream's rate (at least 1 ms, at most one slice), or
// at once when the worker ran dry.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/LogLimiter.h"
#include "stream/BlockRing.h"
#include "stream/Format.h"
#include "stream/Stream.h"
#include "stream/Sync.h"

namespace VELANTO {

class SyncBuffer : public Sync {
public:
    SyncBuffer() = default;
    SyncBuffer(ZEFRA::EthernetSocket& control, ZEFRA::EthernetSocket* stream) : Sync(control, stream) {}
    // As close(); the buffer thread is joined before anything goes.
    ~SyncBuffer();

    // ---- set-up (host thread, no worker running)

    // count blocks of frames frames each, all silence, queued (the ring
    // starts full). A format word of 0 means the session's host format.
    // A count of 0 would leave the read position outside the ring: it is
    // refused (false) and the ring is left as it was.
    bool setupBuffer(unsigned long frames, unsigned long count, bool blocking, FormatConfigure format);
    // Appends block (moved) as a new slot; the ring is then full.
    void addStream(Stream& block);

    // ---- session control (host thread)

    bool connect(bool startBuffer, int workerCpu);
    void play();
    // Pauses production, lets the worker play out what is queued, and
    // returns once the worker got silence (or the buffer thread ended, or
    // no session runs any more). 0 when not playing, else the session
    // state.
    uint32_t stop();
    // Ends production once the ring drains; with disconnectWhenDrained the
    // session then moves to disconnecting by itself. The old finish flag.
    bool pre_disconnect(bool disconnectWhenDrained);
    void disconnect(bool wait);
    bool disconnectWait();
    void close();

    // Moves the read position n slots: forward at most up to the write
    // position, backward at most to the slot after it.
    void seek(long n);
    // Full ring again: everything in it queued.
    void seek_front();

    bool buffer_empty() const { return blockRing.empty(); }
    unsigned long getLastBufferCount() const { return blockRing.queued(); }
    // Whether the producer may write the slot at the write position.
    bool checkStreamStart() const { return blockRing.writable(); }

    // ---- producer side

    // The slot at the write position once it may be written; waits while the
    // ring is full. gaveUp = true when the wait ended because the session
    // left connecting/streaming/disconnecting or was paused or finished:
    // the slot must then not be committed.
    Stream& writeStreamStart(bool& gaveUp);
    void writeStreamDone(bool commit);
    // Swaps block into the ring (the caller receives the slot's old storage).
    void setStream(Stream& block);

    // ---- consumer side (worker thread)

    bool getNewStream(_velanto_stream& out) override;
    bool getNewStreamCmp() override;
    void statusUpdate() override;

    // ---- derived class's slots

    // Fills the slot for one block; resumed is true for the first block
    // after a worker cycle began while the producer had caught up. Must
    // return promptly.
    virtual void notifyStreamDone(Stream& block, bool resumed);
    virtual bool startBufferWorker();

    // Why the worker found the ring empty while playing: the source had
    // nothing more to give (an application that did not write in time), or
    // it had and the producer did not move it into the ring in time (this
    // side's own thread was late), or the source is not running at all (a
    // stream stopped or paused at its source is no underrun: silence is
    // played and nothing counted). Asked on the worker thread whenever the
    // ring is found empty outside a run of silence already counted; must
    // not block. This class cannot see past its producer and blames the
    // source.
    enum class DryCause { SourceLate, ProducerLate, SourceStopped };
    virtual DryCause dryCause() const { return DryCause::SourceLate; }
    static const char* dryCauseText(DryCause c);

    // Underruns since the last setupBuffer: runs of silence the worker had
    // to play because the ring was empty (one per run however long), and
    // the bytes of silence they put into the stream. Any thread.
    uint64_t getUnderruns() const { return underruns.load(std::memory_order_relaxed); }
    uint64_t getSilenceBytes() const { return silenceBytes.load(std::memory_order_relaxed); }

    // Buffer thread body.
    void thread_buffer_func();

    uint64_t getBlockSize() const { return blockSize; }
    // How long the buffer thread lets a source that had nothing alone.
    std::chrono::microseconds getSourceRetry() const { return sourceRetry; }
    bool isBlocking() const { return blocking; }
    size_t getSlotCount() const { return blockRing.size(); }
    const Stream& getSlot(size_t i) const { return blockRing.slot(i); }

protected:
    // Called by notifyStreamDone on the buffer thread: the source has
    // nothing yet. The slot is then not queued (an empty block would take
    // a slot of the read-ahead, and audio written meanwhile would wait
    // behind it); the buffer thread asks again after getSourceRetry(), or
    // at once when the worker runs dry.
    void nothingToQueue() { sourceEmpty = true; }
    void BufferWorker();
    // Producer's waits; each ends early when the session changes (play,
    // pause, finish, state).
    // Until the worker frees a slot, or one slice.
    void waitForSlot();
    // Until the source may have a block again (getSourceRetry), or the
    // worker ran dry.
    void waitForSource();
    // Worker side: a block was taken; wakes the producer if it waits for
    // room.
    void slotFreed();
    // Pause, finish or the session's end: what ends every producer wait.
    bool producerMustLook() const;
    bool sessionRuns() const
    {
        const uint32_t s = state.load();
        return s == STATE_CONNECTING || s == STATE_STREAMING || s == STATE_DISCONNECTING;
    }
    bool ringFull() const { return blockRing.full(); }
    void advanceWrite();
    void wakeProducer() { producerCond.notify_all(); }
    void joinBufferThread();

    BlockRing blockRing;
    std::thread bufferThread;
    std::mutex consumerMutex;
    std::mutex producerMutex;
    std::condition_variable consumerCond;
    std::condition_variable producerCond;
    uint64_t blockSize = 0;
    bool blocking = false;
    std::atomic<bool> finishFlag{false};
    std::atomic<bool> pauseFlag{false};
    std::atomic<bool> pauseAck{false};
    std::atomic<bool> cycleSignal{false};
    std::atomic<bool> drainDisconnect{false};
    // Set (under the producer lock) while the buffer thread waits for a
    // free slot: only then does taking a block wake it.
    std::atomic<bool> slotWanted{false};
    // Set by the worker when it ran dry: a source that had nothing is
    // asked again at once.
    std::atomic<bool> retrySource{false};
    bool sourceEmpty = false;  // buffer thread only
    std::chrono::microseconds sourceRetry{10000};
    // Worker side: the ring ran dry and no block came since.
    bool dry = false;
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> silenceBytes{0};
    Stream silence;
    FormatConfigure bufferFormat;
    // A producer that falls behind does so for many cycles in a row.
    ZEFRA::LogLimiter shortLog;
};

}  // namespace VELANTO
