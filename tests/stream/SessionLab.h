#pragma once
// Whole streaming sessions against the software target, for tests that check
// what actually arrives at the other end: the target (vizirora-target, a real
// process) serves in node 1 of a private two-node lab, the session runs in
// node 0, and the target writes every stream's payload bytes, in sequence
// order, to a capture file that the test reads back.
//
// Typical use (the test's main thread must call lab::privateNetwork() first,
// e.g. from a global test environment):
//
//   sessionlab::SessionLab lab;                       // lab + private files
//   ASSERT_TRUE(lab.ok()) << lab.error();
//   sessionlab::TargetSettings t;                     // the target's output 1
//   t.dropRandom = 10;                                // 1 % of the data lost
//   ASSERT_TRUE(lab.startTarget(t)) << lab.error();
//   sessionlab::SessionOptions o;
//   o.format = VELANTO::CH2 | VELANTO::PCM_S24 | VELANTO::BASE_48000 | VELANTO::MULT_1;
//   const sessionlab::SessionResult r = lab.runSession(o);
//   ASSERT_TRUE(r.streamed) << r.failedStep;
//   EXPECT_TRUE(sessionlab::holdsAfterSilence(lab.capture(),
//       sessionlab::expectedBytes(r.signal, sessionlab::Layout::Same, false),
//       sessionlab::silenceOf(r.sinkConfig, false)));
//
// runSession drives the session the way the host does: open → setSink →
// setSinkConfigure → configTransfer → setupBuffer → connectPrepare →
// connect(true) → connectWait → play, then (by default) the source hands out
// its signal once and asks for a drained disconnect after its last block
// (pre_disconnect(true)), so the worker plays everything queued and says
// goodbye; runSession waits until the worker has ended and closes the
// session. Options change each step; `during` runs inside the host node
// while the session streams, for tests that stop, play or disconnect by hand.
// Tests that need the steps one by one use SignalSource directly inside
// runInHost.
//
// The signal never contains a byte that is a silence byte of any format
// (0x00, 0xFF, 0x69, 0x96), in either polarity or bit order, so its start is
// the first byte of the capture that is not silence, whatever the pre-roll,
// the ring's initial silence and the time before play added in front of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/IPAddress.h"
#include "stream/Format.h"
#include "stream/SyncBuffer.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

namespace sessionlab {

using Bytes = std::vector<uint8_t>;

// Ports of the target's output 1 as TargetSettings configures them.
constexpr uint16_t OUTPUT_PORT = 19701;
constexpr uint16_t DATA_PORT = 19801;
constexpr uint16_t ETHER_TYPE = 0x88B5;
constexpr uint8_t SUB_TYPE = 0x05;

// The target's settings: the keys of its one output that the stream tests
// vary. An unset support word keeps the target's default. Anything else goes
// into targetLines / outputLines verbatim ("Key=value" lines).
struct TargetSettings {
    int64_t formatPCM = -1;     // FormatPCM; -1: default (16/24/32-bit, 44.1/48 kHz x 1-8)
    int64_t formatDSDlsb = -1;  // FormatDSDlsb; -1: default; 0: none
    int64_t formatDSDmsb = -1;  // FormatDSDmsb
    bool invertPhase = false;   // InvertPhase
    // SynchroChannel option0: 0x2 the compact framings, 0x4 the raw one.
    // Compact framings also get DataPort = DATA_PORT, the raw one EtherType
    // = ETHER_TYPE and SubType = SUB_TYPE.
    uint16_t framings = 0;
    unsigned dropRandom = 0;         // DropRandom, per mille
    std::vector<uint16_t> dropData;  // DropData
    unsigned silentAfter = 0;        // SilentAfter
    unsigned bogusResend = 0;        // BogusResend
    int clockPpm = 0;                // ClockPpm
    std::string report;              // Report: level, error, ratio; empty: default
    unsigned reorderWindow = 0;      // ReorderWindow; 0: default
    std::string targetLines;         // more [target] lines
    std::string outputLines;         // more [output1] lines

    // The settings file for a capture at capturePath.
    std::string text(const std::string& capturePath) const;
};

// ------------------------------------------------------------ the signal

// Byte n of the test signal: scrambled (a shifted or repeated stretch shows),
// never 0x00, 0xFF, 0x69 or 0x96.
uint8_t signalByte(uint64_t n);
Bytes makeSignal(uint64_t bytes);

// How the target's layout differs from the source's.
enum class Layout {
    Same,           // taken as it is
    ByteSwap32,     // per 32-bit word the four bytes reversed
    BitSwap32,      // per 32-bit word all 32 bits reversed
    BitByteSwap32,  // per byte the 8 bits reversed, byte order kept
};

// The bytes the target should receive for source: reordered by layout (whole
// 32-bit words for the swaps) and, when the target plays inverted, every bit
// complemented.
Bytes expectedBytes(const Bytes& source, Layout layout, bool inverted);

// The silence byte on the wire: the format's mute byte, complemented when
// the target plays inverted.
uint8_t silenceOf(VELANTO::FormatConfigure sink, bool inverted);

// Whether capture is silence, then exactly expected, then only silence.
::testing::AssertionResult holdsAfterSilence(const Bytes& capture, const Bytes& expected, uint8_t silence);

// ------------------------------------------------------------ the source

// A buffered session whose producer hands out a known signal block by block
// (the ring's own slots, filled in place), then either asks for a drained
// disconnect or goes on with silence. Owns its sockets: open() it inside the
// host node. The worker's underruns (the ring found empty while the signal
// was still flowing) are counted: each put 10 ms of silence into the stream.
class SignalSource : public VELANTO::SyncBuffer {
public:
    SignalSource() = default;
    ~SignalSource();

    // The signal (whole blocks of the host format) and what follows it.
    // Set before connect.
    void setSignal(Bytes signal, bool finishAtEnd);

    void notifyStreamDone(VELANTO::Stream& block, bool resumed) override;
    bool getNewStream(VELANTO::_velanto_stream& out) override;

    // Signal bytes handed to the ring so far.
    uint64_t given() const { return given_.load(); }
    bool signalDone() const { return given_.load() >= signal_.size(); }
    unsigned underruns() const { return underruns_.load(); }
    const Bytes& signal() const { return signal_; }

private:
    Bytes signal_;
    bool finishAtEnd_ = true;
    std::atomic<uint64_t> given_{0};
    std::atomic<unsigned> underruns_{0};
};

// ------------------------------------------------------------ a session

struct SessionOptions {
    uint64_t format = VELANTO::CH2 | VELANTO::PCM_S16 | VELANTO::BASE_48000 | VELANTO::MULT_1;  // host format
    double seconds = 0.5;  // signal length, rounded up to whole blocks
    VELANTO::Sync::MSMODE msmode = VELANTO::Sync::MS_DISABLE;
    VELANTO::Sync::THRED_MODE mode = VELANTO::Sync::NOSTATUSREQ;
    ZEFRA::Clock info = 20 * ZEFRA::CLOCK_MILLISECOND;  // infoRequestTime
    ZEFRA::Clock latency = 0;                            // setSink's request; 0: the target's
    ZEFRA::Clock cycle = 2 * ZEFRA::CLOCK_MILLISECOND;   // configTransferFixAuto(cycle)
    // Replaces the configTransferFixAuto call when set.
    std::function<bool(SignalSource&)> transfer;
    ZEFRA::Clock blockTime = 5 * ZEFRA::CLOCK_MILLISECOND;  // one ring block
    unsigned blocks = 16;                                   // ring blocks
    bool hostInvert = false;                                // setHostInvertPhase
    bool finishAtEnd = true;  // the source asks for a drained disconnect after its signal
    // Runs in the host node after play, while the worker streams.
    std::function<void(SignalSource&)> during;
    // How long runSession waits for the worker to end after play (and after
    // `during`); then it closes the session all the same.
    std::chrono::milliseconds limit{15000};
};

struct SessionResult {
    std::string failedStep;  // the set-up step that returned false; empty: none
    bool streamed = false;   // streaming after connectWait
    bool ended = false;      // the worker ended (idle) within the limit, before close
    uint32_t finalState = 99;
    uint32_t msResult = 0;
    VELANTO::FormatConfigure sinkConfig;
    VELANTO::Sync::Routine conversion = nullptr;  // as setSinkConfigure chose it
    bool disconnectRequested = false;             // the session went through disconnecting
    Bytes signal;                                 // the source's signal, host format
    uint64_t given = 0;                           // bytes of it handed to the ring
    unsigned underruns = 0;
};

class SessionLab {
public:
    SessionLab();
    ~SessionLab();
    SessionLab(const SessionLab&) = delete;
    SessionLab& operator=(const SessionLab&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const lab::Lab& net() const { return *net_; }

    // (Re)starts the target in node 1 with these settings; the capture file
    // starts empty. False with error() when it does not come up.
    bool startTarget(const TargetSettings& settings);
    // Stops the target (a running stream ends "close"); its exit status.
    int stopTarget();
    lab::TargetProcess* target() { return target_.get(); }

    // The target's output port as the host in node 0 reaches it.
    ZEFRA::IPAddress targetAddress(uint16_t port = OUTPUT_PORT) const;
    uint32_t hostIfIndex() const;

    // The capture file as it is now, and the lines of its side file.
    Bytes capture() const;
    std::vector<std::string> streamEvents() const;
    const std::string& capturePath() const { return capturePath_; }

    // Runs f on a thread inside the host node and waits for it.
    bool runInHost(const std::function<void()>& f) const;

    // One whole session (see the top of this file).
    SessionResult runSession(const SessionOptions& options);

private:
    std::unique_ptr<lab::Lab> net_;
    std::unique_ptr<lab::TargetProcess> target_;
    std::string dir_;
    std::string capturePath_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace sessionlab
