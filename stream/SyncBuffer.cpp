#include "stream/SyncBuffer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/Log.h"
#include "base/ThreadPlacement.h"

namespace VELANTO {

namespace {

constexpr auto SLICE = std::chrono::milliseconds(10);
constexpr auto PAUSE_SLICE = std::chrono::milliseconds(100);
constexpr auto MIN_SOURCE_RETRY = std::chrono::microseconds(1000);

// A source gains at most one block per block time. Asked four times in that
// time it hands a block on at most a quarter of a block late, little against
// the read-ahead, without the buffer thread running at every worker cycle.
std::chrono::microseconds sourceRetryFor(uint64_t blockBytes, const FormatConfigure& f)
{
    const std::chrono::microseconds slice = SLICE;
    const uint64_t bytesPerSecond = static_cast<uint64_t>(f.getSpeed()) * f.getBits() * f.getChannel() / 8;
    if (bytesPerSecond == 0) return slice;
    const auto quarter = std::chrono::microseconds(blockBytes * 1000000 / bytesPerSecond / 4);
    return std::clamp<std::chrono::microseconds>(quarter, MIN_SOURCE_RETRY, slice);
}

// Sleeps the whole time even when a signal interrupts it.
void pauseFor(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

SyncBuffer::~SyncBuffer() { close(); }

bool SyncBuffer::setupBuffer(unsigned long frames, unsigned long count, bool block, FormatConfigure format)
{
    if (count < 1) return false;
    bufferFormat = format.getWord() == 0 ? hostConfig : format;
    blockSize = static_cast<uint64_t>(frames) * bufferFormat.getWid() * bufferFormat.getChannel();
    blockRing.setup(count, static_cast<unsigned long>(blockSize), bufferFormat.getMuteByte());
    blocking = block;
    sourceRetry = sourceRetryFor(blockSize, bufferFormat);
    cycleSignal = false;
    dry = false;
    underruns.store(0, std::memory_order_relaxed);
    silenceBytes.store(0, std::memory_order_relaxed);
    return true;
}

void SyncBuffer::addStream(Stream& block) { blockRing.add(block); }

void SyncBuffer::advanceWrite()
{
    blockRing.commit();
    if (blocking) consumerCond.notify_all();
}

void SyncBuffer::joinBufferThread()
{
    if (!bufferThread.joinable()) return;
    wakeProducer();
    bufferThread.join();
}

// ------------------------------------------------------------ host side

bool SyncBuffer::connect(bool startBuffer, int cpu)
{
    finishFlag.exchange(true);
    if (bufferThread.joinable()) {
        VZLOG(6, "SyncBuffer::startBufferWorker close thread");
        joinBufferThread();
    }
    // The flags are cleared before the worker starts, not after: a worker
    // that meets an empty ring while the finish flag is still up would end
    // the new stream at once.
    pauseFlag.exchange(false);
    pauseAck.exchange(false);
    drainDisconnect.exchange(false);
    finishFlag.exchange(false);
    if (!Sync::connect(cpu)) {
        finishFlag.exchange(true);
        return false;
    }
    if (startBuffer && !startBufferWorker()) {
        VZLOG(3, "Buffer Worker Start Error");
        close();
        return false;
    }
    return true;
}

void SyncBuffer::play()
{
    VZLOG(6, "SyncBuffer::play");
    pauseFlag.exchange(false);
    pauseAck.exchange(false);
    finishFlag.exchange(false);
    Sync::play();
    wakeProducer();
}

uint32_t SyncBuffer::stop()
{
    if (!playFlag.load()) {
        VZLOG(6, "SyncBuffer::stop cancel");
        return 0;
    }
    VZLOG(6, "SyncBuffer::stop");
    pauseFlag.exchange(true);
    // Without a running session nobody is left to acknowledge the pause
    // (a worker that failed, or no buffer thread was started).
    while (!pauseAck.load() && sessionRuns()) {
        std::unique_lock<std::mutex> lock(producerMutex);
        producerCond.wait_for(lock, SLICE);
    }
    return Sync::stop();
}

bool SyncBuffer::pre_disconnect(bool disconnectWhenDrained)
{
    VZLOG(6, "SyncBuffer::pre_disconnect");
    const bool old = finishFlag.exchange(true);
    drainDisconnect.exchange(disconnectWhenDrained);
    return old;
}

void SyncBuffer::disconnect(bool wait)
{
    VZLOG(6, "SyncBuffer::pre_disconnect");
    VZLOG(6, "SyncBuffer::disconnect");
    // The session is disconnecting before production ends: a worker that
    // found the ring finished while the session still streamed would end
    // it at once, without saying goodbye to the target.
    Sync::disconnect(false);
    finishFlag.exchange(true);
    drainDisconnect.exchange(false);
    if (wait) disconnectWait();
}

bool SyncBuffer::disconnectWait()
{
    const bool r = Sync::disconnectWait();
    const bool joined = bufferThread.joinable();
    joinBufferThread();
    if (r) {
        VZLOG(6, "SyncBuffer::disconnect done");
    } else if (joined) {
        VZLOG(6, "SyncBuffer::disconnect cancel close thread");
    }
    return r;
}

void SyncBuffer::close()
{
    VZLOG(6, "SyncBuffer::pre_disconnect");
    finishFlag.exchange(true);
    drainDisconnect.exchange(false);
    Sync::close();
    joinBufferThread();
}

void SyncBuffer::seek(long n)
{
    if (playFlag.load()) {
        Sync::stop();
        pauseFor(100);
    }
    blockRing.seek(n);
}

void SyncBuffer::seek_front()
{
    if (playFlag.load()) {
        Sync::stop();
        pauseFor(100);
    }
    blockRing.rewind();
}

// ------------------------------------------------------------ producer side

Stream& SyncBuffer::writeStreamStart(bool& gaveUp)
{
    gaveUp = false;
    while (ringFull()) {
        waitForSlot();
        if (!ringFull()) break;
        if (!sessionRuns() || finishFlag.load() || pauseFlag.load()) {
            gaveUp = true;
            break;
        }
    }
    if (blockRing.size() == 0) {
        // Nothing to hand out: a ring never set up can only give up.
        gaveUp = true;
        return silence;
    }
    return blockRing.writeSlot();
}

bool SyncBuffer::producerMustLook() const { return pauseFlag.load() || finishFlag.load() || !sessionRuns(); }

void SyncBuffer::waitForSlot()
{
    std::unique_lock<std::mutex> lock(producerMutex);
    // Announced before the ring is looked at, and the worker looks for the
    // announcement after moving its read position (both in the single total
    // order): a slot freed in between is either seen here or wakes us.
    slotWanted.store(true);
    producerCond.wait_for(lock, SLICE, [this] { return !ringFull() || producerMustLook(); });
    slotWanted.store(false);
}

void SyncBuffer::waitForSource()
{
    std::unique_lock<std::mutex> lock(producerMutex);
    producerCond.wait_for(lock, sourceRetry, [this] { return retrySource.load() || producerMustLook(); });
}

void SyncBuffer::slotFreed()
{
    if (!slotWanted.load()) return;
    // Taking the lock once waits for a producer that announced itself but
    // has not yet gone to sleep, so the notification cannot fall between.
    { std::lock_guard<std::mutex> lock(producerMutex); }
    producerCond.notify_all();
}

void SyncBuffer::writeStreamDone(bool commit)
{
    if (commit) advanceWrite();
}

void SyncBuffer::setStream(Stream& block)
{
    bool gaveUp = false;
    Stream& slot = writeStreamStart(gaveUp);
    if (gaveUp) return;
    slot.swap(block);
    advanceWrite();
}

bool SyncBuffer::startBufferWorker()
{
    try {
        bufferThread = std::thread(&SyncBuffer::thread_buffer_func, this);
    } catch (...) {
        return false;
    }
    return true;
}

void SyncBuffer::notifyStreamDone(Stream&, bool) {}

void SyncBuffer::thread_buffer_func()
{
    // Named, so that tools listing threads (and the tests) can tell it.
    const bool pinned = (thredMode & OCCUPIED) != 0;
    ZEFRA::placeThisThread({"vz-buffer", "Buffer", pinned ? bufferCpuFirst : -1, pinned ? bufferCpuCount : 0,
                            ZEFRA::ThreadPriority::HIGH});
    BufferWorker();
}

void SyncBuffer::BufferWorker()
{
    bool resumed = false;
    while (sessionRuns() && !finishFlag.load()) {
        if (pauseFlag.load()) {
            std::unique_lock<std::mutex> lock(producerMutex);
            producerCond.wait_for(lock, PAUSE_SLICE,
                                  [this] { return !pauseFlag.load() || !sessionRuns() || finishFlag.load(); });
            continue;
        }
        bool gaveUp = false;
        Stream& slot = writeStreamStart(gaveUp);
        if (gaveUp) continue;
        const bool cycle = cycleSignal.exchange(false);
        sourceEmpty = false;
        retrySource.store(false);
        notifyStreamDone(slot, cycle && !resumed);
        if (cycle) resumed = true;
        if (sourceEmpty) {
            // The source cannot wake us: it is polled.
            waitForSource();
            continue;
        }
        advanceWrite();
        resumed = resumed && !ringFull();
    }
    pauseFlag.exchange(true);
    pauseAck.exchange(true);
    wakeProducer();
    VZLOG(6, "finish BufferWorker");
    while (sessionRuns()) {
        std::unique_lock<std::mutex> lock(producerMutex);
        producerCond.wait_for(lock, SLICE);
    }
    VZLOG(6, "done BufferWorker");
}

// ------------------------------------------------------------ consumer side

// Blocking mode: the worker waits for the producer in slices of 10 ms on the
// consumer lock. After each slice the flags are examined again, so a finish
// ends the wait with false (once the ring has drained) and a pause hands out
// silence. A slice that ends without a block logs "SyncBuffer not enough "
// with the milliseconds waited so far and waits again; when the session has
// left connecting/streaming/disconnecting no block will ever come, and the
// wait ends with "SyncBuffer not enough Timeout" and false.
bool SyncBuffer::getNewStream(_velanto_stream& out)
{
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        if (blockRing.take(out)) {
            slotFreed();
            // An empty block (the source had nothing yet) does not end a
            // run of silence.
            if (out.size != 0) dry = false;
            return true;
        }
        if (finishFlag.load()) {
            out.data = nullptr;
            out.size = 0;
            if (drainDisconnect.exchange(false)) disconnect_flgset();
            return false;
        }
        if (pauseFlag.load()) {
            if (!pauseAck.exchange(true)) wakeProducer();
            silence.resize_noremap(static_cast<unsigned long>(blockSize), bufferFormat.getMuteByte());
            out.data = silence.data;
            out.size = silence.size;
            return true;
        }
        if (!blocking) {
            retrySource.store(true);
            wakeProducer();
            const FormatConfigure f = hostConfig;
            const unsigned long bytes = (f.getSpeed() * f.getBits() * f.getChannel() / 8) / 100;
            silence.resize_noremap(bytes, f.getMuteByte());
            // One line per run of silence, with whose lateness caused it.
            if (!dry) {
                const DryCause cause = dryCause();
                if (cause != DryCause::SourceStopped) {
                    dry = true;
                    underruns.fetch_add(1, std::memory_order_relaxed);
                    VZLOG(4, "stream ran dry, silence played: " << dryCauseText(cause));
                }
            }
            if (dry) silenceBytes.fetch_add(bytes, std::memory_order_relaxed);
            VZLOG_LIMITED(shortLog, 4, "SyncBuffer not enough mute data return " << bytes);
            out.data = silence.data;
            out.size = silence.size;
            return true;
        }
        if (!sessionRuns()) {
            VZLOG(4, "SyncBuffer not enough Timeout");
            out.data = nullptr;
            out.size = 0;
            return false;
        }
        bool arrived = false;
        {
            std::unique_lock<std::mutex> lock(consumerMutex);
            arrived = consumerCond.wait_for(lock, SLICE, [this] { return !buffer_empty(); });
        }
        if (!arrived) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            VZLOG(4, "SyncBuffer not enough " << static_cast<long long>(waited.count()));
        }
    }
}

const char* SyncBuffer::dryCauseText(DryCause c)
{
    switch (c) {
    case DryCause::ProducerLate: return "the host's buffer thread was late (audio was waiting)";
    case DryCause::SourceStopped: return "the source is not running";
    case DryCause::SourceLate: break;
    }
    return "the application did not write in time";
}

// Only noted: a cycle gives the producer nothing to do unless it freed a
// slot, and taking the block already woke it.
bool SyncBuffer::getNewStreamCmp()
{
    cycleSignal.exchange(true);
    return true;
}

void SyncBuffer::statusUpdate() { wakeProducer(); }

}  // namespace VELANTO
