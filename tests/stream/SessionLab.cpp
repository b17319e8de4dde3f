/*
 * Provides the helpers for whole-session tests. They write the target's settings file, make a
 * signal that contains no silence byte, compute the bytes the target should capture, and check a
 * capture. SignalSource fills the ring's slots from that signal and counts underruns. SessionLab
 * starts the target process in node 1 and drives a session in node 0 through its set-up steps in a
 * fixed order; the first step that fails is recorded and ends the session. The target's capture
 * and its ".streams" side file live in a temporary directory that the destructor removes.
 */
#include "tests/stream/SessionLab.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace sessionlab {

namespace {

// The round-robin real-time priority of the session's worker ("high").
constexpr int TARGET_PRIORITY = 10;

// Formats values for settings keys and failure messages; for example, 255 gives "0xff".
std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Moves bit i to bit 7−i; for example, 0x01 gives 0x80 and 0x06 gives 0x60.
uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
    return r;
}

// The set is closed under complement (0x00↔0xFF, 0x69↔0x96) and under bit reversal (0x69 reversed
// is 0x96). So a signal free of these bytes stays free of them after inversion or any Layout.
bool isSilenceByte(uint8_t b) { return b == 0x00 || b == 0xFF || b == 0x69 || b == 0x96; }

// A file that is missing or unreadable yields an empty string.
std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// ------------------------------------------------------------ settings

std::string TargetSettings::text(const std::string& capturePath) const
{
    // Optional keys are written only when they differ from their unset value (-1, 0 or empty).
    // targetLines comes before [output1], so its keys land in the [target] section.
    std::ostringstream s;
    s << "[target]\n";
    s << "Name=Session Lab\n";
    s << "SynchroChannel=" << framings << ",0,0,0\n";
    s << targetLines;
    // The newline is added so that the section header always starts its own line.
    if (!targetLines.empty() && targetLines.back() != '\n') s << "\n";
    s << "[output1]\n";
    s << "Port=" << OUTPUT_PORT << "\n";
    s << "Capture=" << capturePath << "\n";
    // The support words are written in hex. A value of 0 is still written, which means no formats
    // of that kind.
    if (formatPCM >= 0) s << "FormatPCM=" << hex(static_cast<uint64_t>(formatPCM)) << "\n";
    if (formatDSDlsb >= 0) s << "FormatDSDlsb=" << hex(static_cast<uint64_t>(formatDSDlsb)) << "\n";
    if (formatDSDmsb >= 0) s << "FormatDSDmsb=" << hex(static_cast<uint64_t>(formatDSDmsb)) << "\n";
    if (invertPhase) s << "InvertPhase=yes\n";
    // Bit 0x2 adds the data port and bit 0x4 adds the Ethernet type and subtype, matching what the
    // SynchroChannel line enabled.
    if ((framings & 0x2) != 0) s << "DataPort=" << DATA_PORT << "\n";
    if ((framings & 0x4) != 0) s << "EtherType=" << hex(ETHER_TYPE) << "\nSubType=" << unsigned{SUB_TYPE} << "\n";
    if (dropRandom != 0) s << "DropRandom=" << dropRandom << "\n";
    if (!dropData.empty()) {
        s << "DropData=";
        // The DropData values are joined with commas, with no comma before the first.
        for (size_t i = 0; i < dropData.size(); ++i) s << (i ? "," : "") << dropData[i];
        s << "\n";
    }
    if (silentAfter != 0) s << "SilentAfter=" << silentAfter << "\n";
    if (bogusResend != 0) s << "BogusResend=" << bogusResend << "\n";
    if (clockPpm != 0) s << "ClockPpm=" << clockPpm << "\n";
    if (!report.empty()) s << "Report=" << report << "\n";
    if (reorderWindow != 0) s << "ReorderWindow=" << reorderWindow << "\n";
    s << outputLines;
    if (!outputLines.empty() && outputLines.back() != '\n') s << "\n";
    return s.str();
}

// ------------------------------------------------------------ signal

uint8_t signalByte(uint64_t n)
{
    // Multiply and xor-shift steps spread neighbouring indices over unrelated values. A shifted or
    // repeated stretch of the signal therefore no longer matches the expected bytes.
    uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // Only the low byte of the mixed value is kept.
    const uint8_t b = static_cast<uint8_t>(x);
    // The four silence bytes each become a neighbour that is none of them.
    return isSilenceByte(b) ? static_cast<uint8_t>(b ^ 0x01) : b;
}

// The signal is deterministic: the same length always gives the same bytes.
Bytes makeSignal(uint64_t bytes)
{
    Bytes b(bytes);
    for (uint64_t n = 0; n < bytes; ++n) b[n] = signalByte(n);
    return b;
}

// word is i rounded down to a multiple of 4, and inWord is i's position inside it. For ByteSwap32,
// i = 5 reads source[4 + 3 − 1] = source[6].
Bytes expectedBytes(const Bytes& source, Layout layout, bool inverted)
{
    Bytes out(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        const size_t word = i & ~size_t{3};
        const size_t inWord = i & 3;
        uint8_t b = source[i];
        switch (layout) {
        case Layout::Same: break;
        case Layout::ByteSwap32: b = source[word + 3 - inWord]; break;
        // Reversing 32 bits is the same as reversing the byte order and reversing the bits of each
        // byte.
        case Layout::BitSwap32: b = reverseBits(source[word + 3 - inWord]); break;
        case Layout::BitByteSwap32: b = reverseBits(source[i]); break;
        }
        // Inversion is applied after the reordering. Complement commutes with both swaps, so the
        // order does not matter.
        out[i] = inverted ? static_cast<uint8_t>(~b) : b;
    }
    return out;
}

uint8_t silenceOf(VELANTO::FormatConfigure sink, bool inverted)
{
    const uint8_t mute = sink.getMuteByte();
    return inverted ? static_cast<uint8_t>(~mute) : mute;
}

::testing::AssertionResult holdsAfterSilence(const Bytes& capture, const Bytes& expected, uint8_t silence)
{
    // An empty expectation fails instead of passing trivially.
    if (expected.empty()) return ::testing::AssertionFailure() << "nothing expected";
    // The signal holds none of the four silence bytes, so its first byte is the first capture byte
    // that differs from silence.
    const auto first = std::find_if(capture.begin(), capture.end(), [silence](uint8_t b) { return b != silence; });
    if (first == capture.end())
        return ::testing::AssertionFailure() << "the capture (" << capture.size() << " bytes) is all silence";
    const size_t start = static_cast<size_t>(first - capture.begin());
    // Fails before the comparison if fewer bytes than expected follow the silence.
    if (capture.size() - start < expected.size())
        return ::testing::AssertionFailure() << "the capture has " << capture.size() - start
                                             << " bytes after its silence, " << expected.size() << " expected";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (capture[start + i] != expected[i])
            return ::testing::AssertionFailure()
                   << "byte " << i << " of the signal (capture offset " << start + i << ") is "
                   << hex(capture[start + i]) << ", " << hex(expected[i]) << " expected (" << start
                   << " bytes of silence before it)";
    }
    // Anything other than silence after the signal fails, such as a repeated or resent stretch.
    for (size_t i = start + expected.size(); i < capture.size(); ++i) {
        if (capture[i] != silence)
            return ::testing::AssertionFailure() << "capture offset " << i << " after the signal is "
                                                 << hex(capture[i]) << ", not silence";
    }
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ source

SignalSource::~SignalSource() { close(); }

// Clears the counts so the source can be reused. It is called before connect because the worker
// reads given_ in notifyStreamDone.
void SignalSource::setSignal(Bytes signal, bool finishAtEnd)
{
    signal_ = std::move(signal);
    finishAtEnd_ = finishAtEnd;
    given_ = 0;
    underruns_ = 0;
}

// Refills one ring slot in place. at counts the bytes already given out. Once at reaches the end,
// every further slot is a full block of the mute byte.
void SignalSource::notifyStreamDone(VELANTO::Stream& block, bool)
{
    const uint64_t at = given_.load();
    const uint64_t size = getBlockSize();
    if (at >= signal_.size()) {
        // After the signal the application plays nothing: silence.
        block.resize_noremap(static_cast<unsigned long>(size), hostConfig.getMuteByte());
        return;
    }
    // runSession's signal is a whole number of blocks, so there n always equals size.
    const uint64_t n = std::min<uint64_t>(size, signal_.size() - at);
    block.resize_noremap(static_cast<unsigned long>(n));
    std::memcpy(block.data, signal_.data() + at, n);
    given_ = at + n;
    // With finishAtEnd, the drained disconnect is asked for as soon as the last block is handed
    // out. The worker still plays everything that is queued.
    if (at + n >= signal_.size() && finishAtEnd_) pre_disconnect(true);
}

bool SignalSource::getNewStream(VELANTO::_velanto_stream& out)
{
    const bool got = SyncBuffer::getNewStream(out);
    // The ring's stand-in for a missing block, while the producer neither
    // paused nor finished: an underrun.
    if (got && out.data != nullptr && out.data == silence.data && !pauseFlag.load() && !finishFlag.load())
        underruns_.fetch_add(1);
    return got;
}

// ------------------------------------------------------------ lab

SessionLab::SessionLab()
{
    // Without a private network namespace nothing is set up, and ok() stays false.
    if (!lab::privateNetwork()) {
        error_ = "no private network namespace";
        return;
    }
    net_ = std::make_unique<lab::Lab>();
    if (!net_->ok()) {
        error_ = net_->error();
        return;
    }
    // mkdtemp replaces the Xs in pattern with the path of the directory it created.
    char pattern[] = "/tmp/sessionlab-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "cannot create a temporary directory";
        return;
    }
    dir_ = pattern;
    capturePath_ = dir_ + "/capture.raw";
    // ok_ becomes true only after all three steps succeed; startTarget refuses to run otherwise.
    ok_ = true;
}

// The target is released first, before its capture files and directory are removed. rmdir removes
// only an empty directory.
SessionLab::~SessionLab()
{
    target_.reset();
    if (dir_.empty()) return;
    ::unlink(capturePath_.c_str());
    ::unlink((capturePath_ + ".streams").c_str());
    ::rmdir(dir_.c_str());
}

bool SessionLab::startTarget(const TargetSettings& settings)
{
    if (!ok_) return false;
    // The old target is released before the new one is made, so the two never exist at the same
    // time in node 1.
    target_.reset();
    target_ = std::make_unique<lab::TargetProcess>(*net_, 1, settings.text(capturePath_));
    if (!target_->start()) {
        error_ = "the target did not start: " + target_->errors();
        return false;
    }
    // A device plays in real time whatever else happens on it; the software
    // target gets the session worker's class, so that compilers and other
    // tests on a busy machine cannot starve it into losing whole bursts of
    // stream data. Where that is not permitted it runs as it is.
    sched_param realTime{};
    // The return value of sched_setscheduler is ignored. If the call is refused, the target keeps
    // its normal scheduling.
    realTime.sched_priority = TARGET_PRIORITY;
    ::sched_setscheduler(target_->pid(), SCHED_RR, &realTime);
    return true;
}

// Returns -1 when no target has been started.
int SessionLab::stopTarget() { return target_ ? target_->stop() : -1; }

ZEFRA::IPAddress SessionLab::targetAddress(uint16_t port) const
{
    ZEFRA::IPAddress a;
    // The 16 bytes are node 1's IPv6 link-local address. It is scoped by node 0's interface index,
    // because a link-local address needs an interface.
    std::memcpy(a.address, (*net_)[1].link_local_bytes.data(), 16);
    a.if_index = (*net_)[0].ifindex;
    a.setPort(port);
    return a;
}

uint32_t SessionLab::hostIfIndex() const { return (*net_)[0].ifindex; }

// The capture file, copied byte for byte.
Bytes SessionLab::capture() const
{
    const std::string s = readText(capturePath_);
    return Bytes(s.begin(), s.end());
}

// Blank lines of the side file are skipped.
std::vector<std::string> SessionLab::streamEvents() const
{
    std::vector<std::string> lines;
    std::istringstream in(readText(capturePath_ + ".streams"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Node 0 is the host.
bool SessionLab::runInHost(const std::function<void()>& f) const { return net_->run(0, f); }

// The whole session lives in one lambda inside node 0, so its sockets are opened and closed there.
// Every early return goes through failed, which records the step, closes the source and saves its
// state.
SessionResult SessionLab::runSession(const SessionOptions& o)
{
    using VELANTO::Sync;
    SessionResult r;
    const bool entered = runInHost([&] {
        SignalSource source;
        auto failed = [&](const char* step) {
            r.failedStep = step;
            source.close();
            r.finalState = source.getState();
        };
        // The interface index of node 0 is narrowed to unsigned short for open().
        if (!source.open(o.mode, o.info, static_cast<unsigned short>(hostIfIndex()), "sessionlab", 1, -1, -1, 0,
                         o.msmode))
            return failed("open");
        source.setHostInvertPhase(o.hostInvert);
        if (!source.setSink(targetAddress(), o.latency, false, 1500)) return failed("setSink");
        r.msResult = source.getMsResult();
        const VELANTO::FormatConfigure host(o.format);
        if (!source.setSinkConfigure(host)) return failed("setSinkConfigure");
        r.sinkConfig = source.getSinkConfig();
        r.conversion = source.getConversion();
        // A test's transfer callback replaces configTransferFixAuto completely.
        const bool transfer = o.transfer ? o.transfer(source) : source.configTransferFixAuto(o.cycle);
        if (!transfer) return failed("configTransfer");

        // Whole blocks of the host format; a DSD frame is one 32-bit word
        // per channel, so frames follow from the byte rate.
        const uint64_t bytesPerSecond = host.getSpeed() * host.getBits() * host.getChannel() / 8;
        // Worked example for 48 kHz, 16-bit stereo with a 5 ms blockTime: 192000 × 5000 / 1000000
        // = 960 bytes, which is then divided by frameBytes. The max keeps the frame count at 1 or
        // more.
        const uint64_t frameBytes = host.getWid() * host.getChannel();
        const uint64_t frames = std::max<uint64_t>(
            1, bytesPerSecond * (o.blockTime / ZEFRA::CLOCK_MICROSECOND) / 1000000 / frameBytes);
        if (!source.setupBuffer(static_cast<unsigned long>(frames), o.blocks, false, VELANTO::FormatConfigure()))
            return failed("setupBuffer");
        const uint64_t block = source.getBlockSize();
        const uint64_t wanted = static_cast<uint64_t>(o.seconds * static_cast<double>(bytesPerSecond));
        // Rounds up: 0.5 s at 192000 B/s is 96000 bytes, which is 100 blocks of 960 bytes or 96
        // blocks of 1000 bytes.
        const uint64_t blocks = std::max<uint64_t>(1, (wanted + block - 1) / block);
        // The signal fills whole blocks, so its last copy fills a slot completely.
        source.setSignal(makeSignal(blocks * block), o.finishAtEnd);
        r.signal = source.signal();

        if (!source.connectPrepare(true)) return failed("connectPrepare");
        if (!source.connect(true, -1)) return failed("connect");
        source.connectWait();
        // streamed is true only when connectWait leaves the session in STREAMING; otherwise it is
        // not played.
        r.streamed = source.getState() == Sync::STATE_STREAMING;
        if (r.streamed) {
            source.play();
            if (o.during) o.during(source);
            const auto until = std::chrono::steady_clock::now() + o.limit;
            // Polls every 5 ms. ended stays false if the limit passes before the worker is idle.
            while (source.getState() != Sync::STATE_IDLE && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.ended = source.getState() == Sync::STATE_IDLE;
        }
        r.disconnectRequested = source.isDisconnectRequested();
        // disconnectWait runs only when a disconnect was requested.
        if (r.disconnectRequested) source.disconnectWait();
        source.close();
        r.finalState = source.getState();
        // given and underruns are read after close, so the worker is no longer changing them.
        r.given = source.given();
        r.underruns = source.underruns();
    });
    // failedStep is otherwise empty unless a set-up step failed.
    if (!entered) r.failedStep = "entering the host node";
    return r;
}

}  // namespace sessionlab
