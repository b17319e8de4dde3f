#pragma once
// The driver's half of a node's ring: the application writes whole frames
// into the ring with wrap-around, each call one write record in the header
// (writeSizes, writeBytes, writePos, writeCount), may take back bytes the
// daemon has not read yet, and follows the daemon's readPos to learn what
// it has read. Used by every writer (the player's BridgeNode, the ALSA
// plugin's PcmNode); it knows nothing of sockets or ALSA.
//
// The writer keeps its own positions and counters and publishes them; it
// never reads them back. The header is memory the daemon shares and is not
// trusted: a readPos outside the stream's ring is no progress, one inside a
// frame counts only the whole frames before it, and a daemon that claims to
// have read more than was written is an overrun of the writer (the writer
// then carries on where the daemon reads).
//
// The writer never fills the ring to the byte: with a full ring, a daemon
// that read all of it would leave readPos where it was, which cannot be
// told from no progress. begin() takes how much may stay unread and holds
// it to at most the ring less one frame.
//
// Threads: none; one writer belongs to the thread that writes the stream.

#include <cstddef>
#include <cstdint>

#include "driver/BridgeHeader.h"

class RingWriter {
public:
    // What one look at the daemon's readPos showed.
    struct Progress {
        uint32_t readBytes = 0;  // whole frames read since the last look
        bool overrun = false;    // the daemon read past everything written
    };

    RingWriter() = default;
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    // The mapping: ring bytes from base, the header behind them. Ends any
    // stream.
    void attach(uint8_t* base, BridgeHeader* header);
    // A new stream over the first ringBytes of the ring in frames of
    // frameBytes, at most capacityBytes of them unread (held to the ring
    // less a frame, in whole frames). Positions and counters start from
    // zero, as publishStreamSelection leaves the header's records.
    void begin(uint32_t ringBytes, uint32_t frameBytes, uint32_t capacityBytes);
    // No stream: nothing is written, nothing read, no room.
    void end() { begin(0, 0, 0); }
    bool active() const { return ring != 0; }

    // Takes what the daemon read since the last look off the pending bytes.
    Progress advance();
    // Nothing pending and the write position where the daemon reads (whole
    // frames; a readPos outside the ring: the ring's start). Published
    // with the next write.
    void followReader();
    // Forgets what is pending, follows the reader and publishes writeBytes
    // back by the bytes forgotten and the new writePos: the daemon reads
    // only what writeBytes says is there, and would otherwise take bytes of
    // the old lap as audio.
    void dropPending();

    // One write record each: up to bytes (whole frames, within the room)
    // of data, of the byte value, or of 24-bit samples given in the low
    // three bytes of 32-bit little-endian words (bytes counts ring bytes,
    // the words are 4/3 as many). Return the ring bytes taken.
    uint32_t write(const uint8_t* data, size_t bytes);
    uint32_t fill(uint8_t value, size_t bytes);
    uint32_t writeUnpacked24(const uint8_t* words, size_t bytes);
    // Takes back up to bytes (whole frames) of the latest written and not
    // yet read: the write position moves back and the latest record
    // shrinks (a daemon that replays records saw the earlier ones whole).
    // Returns the bytes taken back.
    uint32_t takeBack(uint32_t bytes);

    uint32_t pendingBytes() const { return pending; }
    uint32_t roomBytes() const { return ring == 0 ? 0 : capacity - pending; }
    uint32_t ringBytes() const { return ring; }
    uint32_t frameBytes() const { return frame; }
    uint32_t capacityBytes() const { return capacity; }
    uint32_t writePosition() const { return writeAt; }

private:
    // Whole frames of the room, at most bytes.
    uint32_t fit(size_t bytes) const;
    // The reader's position rounded down to a frame, or the ring's start.
    uint32_t readerFrame() const;
    // Records a write of size bytes that now lies behind writeAt.
    void publish(uint32_t size);

    uint8_t* base = nullptr;
    BridgeHeader* head = nullptr;
    uint32_t ring = 0;
    uint32_t frame = 0;
    uint32_t capacity = 0;
    uint32_t writeAt = 0;
    uint32_t lastRead = 0;
    uint32_t pending = 0;
    uint32_t writes = 0;   // writeCount
    uint32_t written = 0;  // writeBytes
};
