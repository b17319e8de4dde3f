#pragma once
// The application side of the user-space bridge: what an ALSA application
// and the kernel driver do together, for a program that plays into a node
// directly. BridgeClient is one connection to the bridge's socket
// (driver/BridgeProtocol.h); BridgeNode is one node opened through it, its
// shared mapping, and, when opened to play, the driver's half of the
// header: the selected format, the ring size and the write records, the
// flags that open, start, pause and close the stream, and flow control that
// never overwrites bytes the daemon has not read.
//
// Nothing read from the server or the mapping is trusted: packet sizes,
// the ring size, names and positions are bounded before use, and the
// mapping must really be as large as the server says.
//
// Threads: none of its own. A BridgeClient and the BridgeNodes opened
// through it belong to one thread. Waiting is a poll() on the socket, on
// which the server pushes the daemon's wake-ups and notifications; a
// signal interrupts it (the wait then returns with no event).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/PlayFormat.h"
#include "bridge/RingWriter.h"
#include "driver/BridgeHeader.h"
#include "driver/BridgeProtocol.h"

struct BridgeNodeInfo {
    int node = -1;
    uint32_t ringBytes = 0;
    std::string targetName;
    std::string outputName;
    uint64_t rateMask = 0;
    uint64_t formatMask = 0;
    uint64_t channelMask = 0;
    uint32_t periodSizeMin = 0;
    uint32_t periodSizeMax = 0;
    uint32_t periodMin = 0;
    uint32_t periodMax = 0;
    uint32_t hostStatus = 0;
    uint32_t driverFlags = 0;
    uint32_t volume = 0;
    uint32_t failReason = 0;
};

// Why a request failed, beside its message: what a caller acts on (the ALSA
// plugin picks its error number from it) without reading the text.
enum class BridgeError : uint8_t {
    NONE = 0,
    NO_BRIDGE,   // nothing listens at the socket, or it cannot be reached
    REFUSED,     // the bridge refused this user or this connection
    NO_NODE,     // no such node is attached
    BUSY,        // another program is playing into the node
    BAD_ANSWER,  // a malformed message, another protocol version, unusable node memory
    LOST,        // the connection ended, or the bridge did not answer
    FAILED,      // the bridge turned the request down for another reason
};

// A node's memory as mapped: the ring from base, its header behind it.
struct NodeMapping {
    uint8_t* base = nullptr;
    size_t bytes = 0;
    uint32_t ringBytes = 0;
    BridgeHeader* header = nullptr;
};

// Event bits of BridgeClient::waitEvent.
constexpr unsigned BRIDGE_EVENT_WAKEUP = 1;
constexpr unsigned BRIDGE_EVENT_NOTIFY = 2;
constexpr unsigned BRIDGE_EVENT_DETACHED = 4;
constexpr unsigned BRIDGE_EVENT_LOST = 8;  // the connection to the bridge ended

class BridgeClient {
public:
    // How long a request waits for its reply.
    static constexpr int REPLY_TIMEOUT_MS = 5000;

    BridgeClient() = default;
    ~BridgeClient() { disconnect(); }
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Connects and greets the server; a peer the server refuses learns why.
    bool connect(const std::string& socketPath, std::string& error);
    void disconnect();
    bool isConnected() const { return fd >= 0; }

    // The attached nodes, each read through a short read-only open.
    bool list(std::vector<BridgeNodeInfo>& nodes, std::string& error);
    bool listNodes(std::vector<BridgeListEntry>& nodes, std::string& error);
    // volume 1 .. 10,001; refused for a node without volume control.
    bool setVolume(int node, uint32_t volume, std::string& error);
    // The node's muteState word (driver/BridgeHeader.h): 0 or
    // MUTE_STATE_MARK | the volume kept for the unmute.
    bool setMuteState(int node, uint64_t word, std::string& error);
    // Clears muteState unless the node's volume is still the minimum.
    bool dropMuteState(int node, std::string& error);
    // What the daemon holds of an open node's audio: bytes of the stream's
    // format read from the ring and not yet sent (0 while no stream runs).
    // A bridge that does not count them refuses the request (FAILED).
    bool queryHeld(int node, uint64_t& bytes, std::string& error);
    bool kill(std::string& error);

    // The node's memory descriptor (read/write to play, read-only to
    // watch) and its ring size. Used by BridgeNode.
    bool openNode(int node, bool play, int& memoryFd, uint32_t& ringBytes, std::string& error);
    // openNode and the mapping (read/write to play, else read-only), after
    // checking the memory is as large as the server says and sealed
    // against shrinking. On failure the node is closed again.
    bool mapNode(int node, bool play, NodeMapping& mapping, std::string& error);
    bool closeNode(int node, std::string& error);

    // What the latest failure of a request was; its message went to the
    // caller's error.
    BridgeError failure() const { return failed; }

    // The events that arrived for node since the last call, or the first
    // ones to arrive within timeoutMs (0: do not wait, -1: no limit).
    // 0 when none came or a signal interrupted the wait.
    unsigned waitEvent(int node, int timeoutMs);
    // Whether events for node were read off the socket (by a request's
    // wait for its reply) and wait for waitEvent, or the connection is
    // gone: a poll on the socket would not show them.
    bool eventsKept(int node) const;

    int descriptor() const { return fd; }

private:
    // Sends the request and returns its reply; events read meanwhile are
    // kept for waitEvent. extra receives what follows the message, fdOut a
    // passed descriptor (else -1).
    bool exchange(uint16_t op, int node, uint64_t value, BridgeMessage& reply, std::vector<uint8_t>* extra,
                  int* fdOut, std::string& error);
    // One packet: 1 = a message, 0 = timeout or signal, -1 = connection lost
    // (error set).
    int receive(int timeoutMs, BridgeMessage& message, std::vector<uint8_t>* extra, int* fdOut,
                std::string& error);
    void noteEvent(const BridgeMessage& message);
    // Sets error and the failure code; false, for returning.
    bool fail(BridgeError code, const std::string& text, std::string& error);
    // The reply to a request that carries nothing back.
    bool request(uint16_t op, int node, uint64_t value, const char* what, std::string& error);
    // error and the failure code for a request the bridge turned down.
    bool refused(const char* what, int node, int status, std::string& error);

    int fd = -1;
    BridgeError failed = BridgeError::NONE;
    std::map<int, unsigned> events;
};

class BridgeNode {
public:
    static constexpr int DEFAULT_PERIODS = 4;
    static constexpr uint32_t DEFAULT_PERIOD_MS = 20;
    static constexpr uint64_t RING_LIMIT = uint64_t(1) << 30;

    BridgeNode() = default;
    ~BridgeNode() { close(); }
    BridgeNode(const BridgeNode&) = delete;
    BridgeNode& operator=(const BridgeNode&) = delete;

    // Receives and maps the node's memory. play: read/write, and the node
    // is this client's until close (the bridge refuses a second player);
    // sets driverFlags bit 1.
    bool open(BridgeClient& client, int node, bool play, std::string& error);
    // Play: clears bits 3 and 2 (the stream ends), then bit 1. Unmaps and
    // tells the bridge. Nothing when not open.
    void close();
    bool isOpen() const { return mapping != nullptr; }
    int number() const { return node; }
    BridgeNodeInfo info() const;

    // Play side. Selects format, rate and channels (each refused with a
    // message unless the node publishes it), a period of whole frames
    // within the node's period limits (periodFrames 0: about 20 ms) and
    // the number of periods (0: 4, within the limits and the ring), resets
    // the write records and opens the stream (bit 2). When the daemon still
    // shows an earlier stream connected, waits up to timeoutMs for it to end
    // first.
    bool configure(const StreamFormat& format, uint32_t periodFrames, uint32_t periods, int timeoutMs,
                   std::string& error);
    // Waits until the daemon shows the target connected (hostStatus bit 2).
    bool waitConnected(int timeoutMs, std::string& error);
    // Bit 3: the stream runs. pause() clears it, resume() sets it again.
    void start();
    void pause();
    void resume() { start(); }

    // Copies as many whole frames of data as fit without touching unread
    // bytes and records them as one application write; returns the bytes
    // taken (0 when the ring is full). At most bufferBytes minus one frame
    // are ever unread.
    size_t writeSome(const uint8_t* data, size_t bytes);
    // All of data (whole frames), waiting for the daemon to read whenever
    // the ring is full. False when the daemon reads nothing for stallMs, the
    // node goes away, or *stop becomes true (error then stays empty).
    bool write(const uint8_t* data, size_t bytes, int stallMs, const std::atomic<bool>* stop, std::string& error);
    // Waits until the daemon has read everything written.
    bool drain(int stallMs, const std::atomic<bool>* stop, std::string& error);

    uint32_t bufferBytes() const { return writer.ringBytes(); }
    uint32_t periodBytes() const { return period; }
    uint32_t frameBytes() const { return writer.frameBytes(); }
    uint32_t pendingBytes() const { return writer.pendingBytes(); }
    // What the daemon has not read yet, as the header shows it now.
    uint32_t unreadBytes();
    uint64_t underruns() const { return underrunCount; }
    const BridgeHeader* header() const { return head; }
    // Why the daemon could not start the stream (BRIDGE_FAIL_*). Still
    // readable after the daemon dropped the node: the mapping stays until
    // close.
    uint32_t failReason() const;

private:
    // Takes what the daemon read since the last look off pending.
    void observe();
    // After no progress since progress: waits for the daemon, false with a
    // message once stallMs have passed or when the node is gone.
    bool waitWhileStalled(std::chrono::steady_clock::time_point progress, int stallMs, std::string& error);
    // Waits for an event of this node; false when the node is gone.
    bool waitForDaemon(int timeoutMs, unsigned& got, std::string& error);
    void setFlags(uint32_t set, uint32_t clear);

    BridgeClient* client = nullptr;
    int node = -1;
    bool playing = false;  // opened to play
    uint8_t* mapping = nullptr;
    size_t mappingBytes = 0;
    uint32_t ringSize = 0;  // R
    BridgeHeader* head = nullptr;

    // The open stream, as this side wrote it.
    RingWriter writer;
    uint32_t period = 0;  // bytes
    uint64_t underrunCount = 0;
};

// Volume in driver units (1 .. 10,001) and hundredths of a dB (-6,000 .. 0).
// Opens a stream on the driver's side of a header: the selections of
// format, the ring bytes and periods the stream uses, and the write records
// cleared. Every writer (the player, the ALSA plugin) goes through here.
void publishStreamSelection(BridgeHeader* head, const StreamFormat& format, uint32_t bufferBytes, uint32_t periods);

// Everything a node's header publishes, each field read once. The names
// are cut at their first NUL and made printable.
BridgeNodeInfo readNodeInfo(int node, uint32_t ringBytes, const BridgeHeader& head);

uint32_t volumeFromDb100(int32_t db100);
int32_t volumeToDb100(uint32_t volume);
// "3 node open | connected | playing" and the like.
std::string describeHostStatus(uint32_t status);
// What a header's failReason tells the user, to follow "node N: "; empty
// for BRIDGE_FAIL_NONE (the daemon named no reason), and an unknown code
// reads as a failure of the daemon's own.
std::string describeFailReason(uint32_t reason);
// "node N: " and the reason when one is known, otherwise fallback.
std::string nodeFailureText(int node, uint32_t reason, const std::string& fallback);
