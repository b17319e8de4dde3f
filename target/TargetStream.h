#pragma once
// One output's running stream as the software target plays it: the stream
// data put back into sequence order and written to a capture file, a reorder
// window that holds packets arriving ahead of a gap and asks for the missing
// ones, and a playback clock that drains the buffered bytes at the stream's
// byte rate (with a chosen clock error) and reports the buffer level in one
// of the three report forms. No sockets here: the server feeds it what
// arrived and sends what it asks for, so the logic runs the same in a test.
//
// The reorder window is the host's resend reach, not a setting: a host keeps
// about a second of packets (at least 32) for resending and numbers them in
// 16 bits, so in the full framing a hole is held open while it lies less
// than half the sequence space (32768 packets) behind the newest packet;
// in the compact framings a packet carries only 7 bits of its number and
// can be placed at most 63 ahead of the next expected one, so the window is
// 64. A hole whose resend does not come within a patience of further
// packets (twice the longest repair seen so far, at least 32, at most half
// the window) is asked for again; only a hole that the newest packet
// overtakes by a whole window is given up: the host could no longer resend
// it.
//
// Capture: the payload bytes of every stream, in sequence order, appended to
// the capture file; beside it, "<capture>.streams" gets one line per event:
//   start offset=O host=H format=0x.. framing=F rate=R target=T
//   gap first=S count=N offset=O     (given up: N packets never came)
//   end offset=O packets=P bytes=B reason=TEXT
// where offset is the capture file's size when the event happened. The file
// is opened when a stream starts and closed when it ends.
//
// Time is passed in (ZEFRA::Clock, picoseconds) so that the clock model is
// exact and needs no timer of its own: the level is advanced to `now` at
// every event.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/IPAddress.h"

namespace TARGET {

enum class ReportForm : uint8_t {
    Level,  // option0 0: option1 level, option2 target level (same unit)
    Error,  // option0 bit 15: signed 15-bit error, 14 fraction bits
    Ratio,  // option0: level with 14 fraction bits, 8192 on target
};

// Packets held ahead of a hole: in the full framing half the 16-bit
// sequence space (anything further ahead reads as behind), in the compact
// framings what a 7-bit tag can place ahead.
constexpr uint32_t FULL_REORDER_WINDOW = 0x8000;
constexpr uint32_t COMPACT_REORDER_WINDOW = 64;
// Further packets a requested resend is waited for at least before the
// hole is asked for again.
constexpr uint32_t MIN_RESEND_PATIENCE = 32;

struct StreamSettings {
    std::string capturePath;  // empty: nothing written
    ReportForm form = ReportForm::Level;
    int32_t clockPpm = 0;       // the target's clock error: + drains faster
    uint16_t targetLevel = 0;   // 100 us units; 0: the latency granted
};

class TargetStream {
public:
    explicit TargetStream(StreamSettings settings = {});
    ~TargetStream();
    TargetStream(const TargetStream&) = delete;
    TargetStream& operator=(const TargetStream&) = delete;

    // Byte rate of a format word: PCM width x channels x rate, 1-bit DSD
    // channels x rate / 8. 0 for a word that is not a valid format.
    static uint64_t byteRate(uint64_t format);

    // Starts a stream (ending one that runs, reason "restart"). False with
    // error when the format has no byte rate (refused before anything
    // changes: a running stream goes on) or the capture cannot be written
    // (the running stream has ended: nothing runs then).
    bool start(const ZEFRA::IPAddress& host, uint64_t format, uint16_t latency, int framing, ZEFRA::Clock now,
               std::string& error);
    // Ends the stream: what is held past a gap is written, the capture
    // closed. Nothing happens when none runs.
    void end(const char* reason, ZEFRA::Clock now);

    bool active() const { return active_; }
    const ZEFRA::IPAddress& host() const { return host_; }
    int framing() const { return framing_; }
    // The next sequence number in order.
    uint16_t next() const { return next_; }
    // Packets held ahead of a hole at most, for a framing (VELANTO::FRAMING_*).
    static uint32_t windowFor(int framing);
    // The running stream's window.
    uint32_t window() const { return window_; }

    // The full sequence number of a compact tag's low 7 bits: the nearest
    // to next() that is not more than 63 behind it.
    uint16_t expandTag(uint8_t low7) const;

    // What a data packet asks of the server.
    struct Outcome {
        bool resend = false;   // send a resend request (a first or a repeated one)
        uint16_t first = 0;    // from this sequence number
        uint16_t missing = 0;  // packets between it and the newest
        bool gaveUp = false;   // a gap was given up (recorded)
        bool duplicate = false;
    };
    // Takes one data packet (n bytes at payload; only read, never kept).
    Outcome data(uint16_t sequence, const uint8_t* payload, uint32_t n, ZEFRA::Clock now);

    // The report's three options in the configured form, at now.
    void report(ZEFRA::Clock now, uint16_t& o0, uint16_t& o1, uint16_t& o2);
    // Buffered bytes at now (the clock advanced to it).
    double level(ZEFRA::Clock now);
    uint64_t targetBytes() const { return targetBytes_; }
    bool playing() const { return playing_; }
    uint64_t underruns() const { return underruns_; }
    uint64_t bytesCaptured() const { return bytesIn_; }
    uint64_t packetsCaptured() const { return packetsIn_; }
    uint64_t gapsGivenUp() const { return gaps_; }
    // Resend requests for a hole already asked for.
    uint64_t repeatedRequests() const { return repeats_; }

    // Text of the last event line, for the target's log forwarding.
    const std::string& lastEvent() const { return lastEvent_; }

private:
    void advance(ZEFRA::Clock now);
    void commit(const uint8_t* payload, uint32_t n, ZEFRA::Clock now);
    // Writes what is held from next_ on, in order, up to the first hole.
    void flushHeld(ZEFRA::Clock now);
    // Moves next_ to `to`, writing what is held and recording the rest as
    // given up.
    void skipTo(uint16_t to, ZEFRA::Clock now);
    void event(const std::string& line);
    uint64_t captureOffset() const;

    StreamSettings settings_;
    bool active_ = false;
    ZEFRA::IPAddress host_;
    int framing_ = 0;
    uint16_t next_ = 0;

    // A held packet's bytes live in a pooled buffer, so that a window of
    // tens of thousands of slots costs storage only for what is held at
    // once, and the buffers keep their storage from packet to packet.
    struct Slot {
        bool held = false;
        uint16_t sequence = 0;
        uint32_t buffer = 0;  // index into pool_
    };
    Slot& slotOf(uint16_t sequence) { return slots_[sequence & (window_ - 1)]; }
    bool isHeld(uint16_t sequence) const
    {
        const Slot& s = slots_[sequence & (window_ - 1)];
        return s.held && s.sequence == sequence;
    }
    void hold(uint16_t sequence, const uint8_t* payload, uint32_t n);
    // Writes a held packet and frees its slot.
    void release(Slot& slot, ZEFRA::Clock now);
    // Asks for everything from next_ to the newest held packet.
    void ask(Outcome& out);

    uint32_t window_ = FULL_REORDER_WINDOW;  // a power of two
    std::vector<Slot> slots_;
    std::vector<std::vector<uint8_t>> pool_;
    std::vector<uint32_t> free_;  // indexes of unused pool_ buffers
    uint32_t heldCount_ = 0;
    uint16_t newest_ = 0;         // the newest held packet while heldCount_ > 0
    bool gapOpen_ = false;
    uint16_t gapFirst_ = 0;       // next_ when the resend was asked
    uint16_t askedEnd_ = 0;       // the newest held then: the host resends up to it
    uint32_t sinceRequest_ = 0;   // packets taken since then
    uint32_t longestRepair_ = 0;  // most packets a hole waited for its resend
    uint64_t repeats_ = 0;

    // Clock model.
    double rate_ = 0;  // bytes per second drained, clock error included
    uint64_t targetBytes_ = 0;
    double level_ = 0;
    bool playing_ = false;
    ZEFRA::Clock last_ = 0;
    uint64_t underruns_ = 0;

    uint64_t bytesIn_ = 0;
    uint64_t packetsIn_ = 0;
    uint64_t gaps_ = 0;
    uint64_t captureBase_ = 0;  // capture size when the stream started

    FILE* capture_ = nullptr;
    std::string lastEvent_;
};

}  // namespace TARGET
