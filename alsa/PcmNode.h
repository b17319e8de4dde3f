#pragma once
// The driver's half of one node for the ALSA plugin: what the kernel driver
// would do for a PCM opened on the node's card, done in the application's
// own process over the user-space bridge.
//
// It differs from BridgeNode (bridge/BridgeClient.h) in how it counts: ALSA
// owns the buffer positions, so the application may fill its whole buffer,
// the daemon's progress is a count of frames since the last prepare, and a
// daemon that reads past what was written is an underrun that the
// application must recover from with a prepare.
//
// The node's stream has one period more than the application's buffer. A
// ring full to the byte would leave readPos where it was after the daemon
// read all of it, which cannot be told from no progress: a fast reader
// would leave the writer waiting for room forever. With the spare period the
// ring is never full, and a readPos that did not move means nothing was
// read. The daemon's position is still known only modulo the ring, so a
// daemon that reads past everything written and on round the ring before
// the application looks again shows its underrun late.
//
// A stream starts without blocking the application when it wants so: the
// daemon may take a second to end the previous stream (it plays out what it
// had read ahead) and to connect the target, and a player must not stand
// still meanwhile. Until the daemon has connected, writes go into a buffer
// of the node's own, as large as the application's buffer; nothing counts
// as read, so the application fills its buffer and then sleeps in poll
// until the daemon's wake-up (on the bridge socket) lets the stream go on.
// The held frames then enter the ring as one write, where the daemon
// reads first: the same bytes in the same order as without the wait.
//
// Nothing read from the mapping is trusted: a readPos outside the stream's
// ring is no progress, one inside a frame counts only whole frames, and the
// period limits are checked against the ring before a stream opens.
//
// Threads: none. One PcmNode belongs to the thread that drives its PCM.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/BridgeClient.h"
#include "bridge/PlayFormat.h"
#include "bridge/RingWriter.h"

// "3" is node 3; "Target Name:Output Name" is the node whose header carries
// both names (the first ':' separates them). BridgeError::NONE, else the
// failure with a message: NO_NODE when the text is neither or no such node
// is attached, the client's failure when the bridge could not list them.
BridgeError resolveNode(BridgeClient& client, const std::string& text, int& node, std::string& error);

// The error number an ALSA open returns for a failure to open a node.
int alsaOpenError(BridgeError code);

class PcmNode {
public:
    // How long a prepare waits for the daemon to end an earlier stream and
    // to connect the target.
    static constexpr int CONNECT_TIMEOUT_MS = 10000;
    // How long a drain waits without any progress of the daemon.
    static constexpr int STALL_TIMEOUT_MS = 5000;

    PcmNode() = default;
    ~PcmNode() { close(); }
    PcmNode(const PcmNode&) = delete;
    PcmNode& operator=(const PcmNode&) = delete;

    // Connects to the bridge, finds the node and opens it to play (the node
    // is then this PCM's until close; a second player is refused with
    // "another program is playing into it"). Sets driverFlags bit 1.
    bool open(const std::string& socketPath, const std::string& nodeName, std::string& error);
    // Why the latest open failed (BridgeError::NONE after one that did not).
    BridgeError openError() const { return openFailure; }
    // Ends the stream, clears bit 1, unmaps and hangs up.
    void close();
    bool isOpen() const { return head != nullptr; }
    int number() const { return node; }
    // Why the daemon could not start the stream (BRIDGE_FAIL_*); the mapping
    // stays readable after the daemon dropped the node, until close.
    uint32_t failReason() const;
    // The message for a node that went away with these events
    // (BRIDGE_EVENT_DETACHED or _LOST): the daemon's reason when it left one.
    std::string goneText(unsigned events) const;
    // The header as it was at open: the capabilities, which cannot change
    // while the node is attached (its status is better read afresh).
    BridgeNodeInfo info() const { return published; }
    const BridgeHeader* header() const { return head; }
    int socketDescriptor() const { return client.descriptor(); }

    // Opens a stream for an application buffer of bufferFrames in periods
    // of periodFrames (bit 2): the node's ring holds whole periods, enough
    // for the buffer (ALSA's need not be a whole number of periods) and a
    // spare one. The selections, bufferBytes and periodCount are written
    // and the write records reset, after the daemon has let go of an
    // earlier stream. Then
    // waits until the daemon shows the target connected and positions the
    // writer where the daemon reads.
    bool openStream(const StreamFormat& format, uint32_t periodFrames, uint32_t bufferFrames, std::string& error);
    // The same without waiting: what can be checked at once is (false with
    // a message), and the stream then starts as the daemon gets there
    // (pumpStart, finishStart), writes held meanwhile. looseSamples must
    // be set before.
    bool beginStream(const StreamFormat& format, uint32_t periodFrames, uint32_t bufferFrames, std::string& error);
    // Moves a starting stream on as far as the daemon's status allows,
    // without waiting: 1 started (or not starting), 0 still starting, -1
    // failed with a message (the daemon took neither stream end nor
    // connection within CONNECT_TIMEOUT_MS of a step; the stream is ended).
    int pumpStart(std::string& error);
    // Waits until a starting stream has started; false as pumpStart's -1,
    // or when the node goes away.
    bool finishStart(std::string& error);
    bool starting() const { return step != Step::STARTED && writer.active(); }
    // Clears bits 3 and 2. Nothing when no stream is open.
    void endStream();
    bool streamOpen() const { return writer.active(); }

    // Forgets what was written and not read, stops the stream (bit 3
    // clear) and counts progress from zero again; the next write lands
    // where the daemon reads next.
    void restart();
    void run(bool on);  // bit 3

    // Takes the daemon's progress off the pending bytes. False when the
    // daemon read past everything written (underrun).
    bool update();
    // Whole frames the daemon has read since restart (monotonic).
    uint64_t framesRead() const { return readFrames; }
    uint32_t pendingFrames() const { return frame() == 0 ? 0 : pendingBytes() / frame(); }
    uint32_t roomFrames() const { return frame() == 0 ? 0 : (writer.capacityBytes() - pendingBytes()) / frame(); }
    uint32_t frameBytes() const { return frame(); }
    // The application's buffer; the node's ring is larger.
    uint32_t bufferBytes() const { return writer.capacityBytes(); }

    // Copies up to frames whole frames (contiguous, interleaved) into the
    // ring as one application write, never over unread bytes. Returns the
    // frames taken.
    uint32_t write(const uint8_t* data, uint32_t frames);
    // With loose on, write() takes 24-bit samples in the low three bytes of
    // 32-bit little-endian words (ALSA's S24_LE) and packs them into the
    // node's three-byte samples; the top byte is dropped, as a card with
    // 24-bit converters ignores it. Only for a stream of 24-bit samples.
    void looseSamples(bool loose) { loose24 = loose; }
    // The same with frames of the format's silence.
    uint32_t writeSilence(uint32_t frames);
    // Takes back up to frames of the latest frames not yet read (ALSA's
    // rewind): the write position moves back and the latest write record
    // shrinks. Returns the frames taken back; what the daemon has read
    // stays played.
    uint32_t unwrite(uint32_t frames);

    // The daemon's events since the last call, without waiting; waitEvents
    // waits up to timeoutMs. BRIDGE_EVENT_* bits.
    unsigned takeEvents() { return client.waitEvent(node, 0); }
    unsigned waitEvents(int timeoutMs) { return client.waitEvent(node, timeoutMs); }

    // Waits until the daemon has read everything written, as a card's
    // drain waits for the device to take the last frame: what the daemon
    // read ahead is not waited for. False with a message when it stops
    // reading for STALL_TIMEOUT_MS or the node goes.
    bool drain(std::string& error);

    // Frames the daemon holds of this stream: read from the ring and not
    // yet sent to the target (its read-ahead). The bridge is asked when
    // its last answer is older than maxAge, else that answer stands; 0
    // while the stream starts, and for good once the bridge turns the
    // question down (it does not count them: the delay is then the ring's
    // alone).
    uint32_t daemonHeldFrames(std::chrono::steady_clock::duration maxAge);
    // One period of the open stream: how long a held answer stays good
    // for delay.
    std::chrono::steady_clock::duration periodTime() const { return period; }
    // Whether the bridge's events for this node were read while asking and
    // wait for takeEvents (a poll on the socket would not show them).
    bool eventsKept() const { return client.eventsKept(node); }

private:
    enum class Step { ENDING_EARLIER, CONNECTING, STARTED };

    // The held frames into the ring, and bit 3 if the stream was started.
    void enterRing();
    uint32_t frame() const { return writer.frameBytes(); }
    uint32_t appFrameBytes() const { return loose24 ? frame() / 3 * 4 : frame(); }
    // Written and not read: the held bytes while the stream starts.
    uint32_t pendingBytes() const { return starting() ? heldBytes : writer.pendingBytes(); }
    uint32_t put(const uint8_t* data, uint32_t frames);
    // The bridge's answer now; 0 (and no more asking) once refused.
    uint64_t askHeld();
    void setFlags(uint32_t set, uint32_t clear);

    BridgeClient client;
    int node = -1;
    uint8_t* mapping = nullptr;
    size_t mappingBytes = 0;
    uint32_t ringSize = 0;  // R
    BridgeHeader* head = nullptr;
    BridgeNodeInfo published;
    BridgeError openFailure = BridgeError::NONE;

    // The open stream: the ring holds the application's buffer (the
    // writer's capacity) and at least a period more.
    RingWriter writer;
    uint8_t muteByte = 0;
    bool loose24 = false;
    uint64_t readFrames = 0;

    // The start (beginStream) and what the application wrote meanwhile, as
    // it wrote it.
    Step step = Step::STARTED;
    std::chrono::steady_clock::time_point stepDeadline;
    StreamFormat selection;
    uint32_t periodsSelected = 0;
    bool runWanted = false;
    std::vector<uint8_t> held;
    uint32_t heldBytes = 0;  // as many bytes as they take in the ring

    // What the daemon holds (daemonHeldFrames): the last answer and when
    // it came; whether the bridge counts at all.
    std::chrono::steady_clock::duration period{};
    uint64_t daemonHeld = 0;
    std::chrono::steady_clock::time_point daemonAsked;
    bool daemonAnswered = false;
    bool daemonCounts = true;
};
