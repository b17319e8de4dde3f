#pragma once
// The reading side of a bridge node's shared ring: turns what an ALSA
// application wrote into the ring into stream blocks, one block per call.
//
// Two ways of reading:
//   plain   one period at a time, but never more than the application has
//           written since this side last read (the header's writeBytes):
//           once it has caught up, nothing is read and the read position
//           stays until there is audio again.
//   replay  the application's write records (writeSizes, writeCount) are
//           replayed in the order they were written, each held back one
//           record. A record equal to the one before it mutes that one and
//           the next two; a record holding a run of 30 filler bytes (what an
//           application leaves in uninitialised or muted memory) mutes
//           itself and the next one. Every call moves the read position by
//           one period.
//
// Threads: read() runs on the session's buffer thread. attach, detach,
// reset and start run on the node's main thread only while no buffer
// thread runs. clearCaughtUp and caughtUp may be called from any thread.
// The header is shared with the driver, which is not trusted: sizes and
// counts read from it are bounded by the stream's ring before use.

#include <atomic>
#include <cstdint>

#include "base/Buffer.h"
#include "base/LogLimiter.h"
#include "driver/BridgeHeader.h"
#include "stream/Stream.h"

class RingReader {
public:
    // The stream's ring as the driver gave it when the stream opened:
    // bufferBytes of the ring in periods, whole frames of frameBytes, and
    // the byte that is silence in the stream's format.
    struct Geometry {
        uint64_t bufferBytes = 0;
        uint32_t periods = 1;
        uint32_t frameBytes = 1;
        unsigned char muteByte = 0;
    };

    // What read() did with the block.
    enum class Outcome {
        // No stream runs: the block was emptied and released.
        Skipped,
        // Plain reading caught up with the writer: the block is empty on
        // its storage and must not be queued; the read position stayed.
        CaughtUp,
        // The read position moved (the block may still be empty in
        // replay): the driver is to be told.
        Moved,
    };

    RingReader() = default;
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // The ring and the header that follows it in the node's mapping.
    void attach(const uint8_t* ring, BridgeHeader* header);
    // The mapping is gone: every read is skipped.
    void detach();

    // State back to a fresh stream's: nothing held or queued, replay starts
    // with silence until its first record is queued.
    void reset();
    // A new stream's geometry (bounded by the caller), read from offset.
    void start(const Geometry& geometry, bool replay, uint64_t offset = 0);

    // Fills block with the next audio; see Outcome.
    Outcome read(VELANTO::Stream& block);

    // Whether plain reading last found the writer caught up (the
    // application's ring was empty); cleared when audio was read again.
    bool caughtUp() const { return caughtUp_.load(); }
    void clearCaughtUp() { caughtUp_ = false; }
    const Geometry& geometry() const { return geometry_; }
    // Where in the stream's ring the next read starts.
    uint64_t readOffset() const { return offset_; }

private:
    bool streamRuns() const;
    Outcome readPlain(VELANTO::Stream& block, uint64_t period);
    Outcome readReplay(VELANTO::Stream& block, uint64_t period);
    // Moves the read position by n bytes (wrapping) and publishes it.
    void advance(uint64_t n);
    // Queues the write records the driver added since the last call.
    void replayWrites();
    void replayRecord(uint32_t size, uint32_t index, uint64_t& position);
    // Copies s bytes of the ring from position (wrapping) into chunk.
    void copyOut(uint64_t position, uint64_t s, ZEFRA::Buffer& chunk) const;
    // Mute detection: updates the held record from the new one.
    void muteHeld(bool filler, bool repeat);
    void queueHeld();

    const uint8_t* ring_ = nullptr;
    BridgeHeader* header_ = nullptr;
    Geometry geometry_;
    bool replay_ = false;
    uint64_t offset_ = 0;
    // Also cleared by the main thread when the stream starts running.
    std::atomic<bool> caughtUp_{false};
    // An application that writes just in time runs empty again and again.
    ZEFRA::LogLimiter caughtUpLog;
    // Bytes read by plain reading since the stream opened (wraps, as the
    // driver's writeBytes does).
    uint32_t readBytes_ = 0;
    // Replay: the write records already taken, the records queued for
    // playing and the newest one, held back one record for mute detection.
    uint32_t lastWriteCount_ = 0;
    uint32_t lastWriteBytes_ = 0;
    ZEFRA::Buffer queue_;
    uint64_t queuePosition_ = 0;
    ZEFRA::Buffer held_;
    int muteHold_ = 0;
    bool startMute_ = false;
};
