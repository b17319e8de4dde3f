// A session's life against the software target, end to end: the rate
// controller against a target clock that runs fast or slow, the fall-back
// profile when the source stalls the worker, stop and drained disconnect,
// a target that goes silent, reuse of the session object, the negotiation
// steps that fail, and strangers on the host's stream port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/ConnectionBuffer.h"
#include "stream/Format.h"
#include "stream/Sync.h"
#include "target/TargetRecord.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/stream/SessionLab.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace VELANTO;
using sessionlab::Bytes;
using sessionlab::TargetSettings;
using testsupport::LogCapture;
using std::chrono::milliseconds;
constexpr const char* INFO = testsupport::INFO_PRIORITY;
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;
constexpr ZEFRA::Clock MS = ZEFRA::CLOCK_MILLISECOND;

// Stereo 16-bit PCM at 48 kHz: 192000 bytes a second, silence 0x00.
constexpr uint64_t FORMAT = CH2 | PCM_S16 | BASE_48000 | MULT_1;
constexpr uint64_t BYTES_PER_SECOND = 192000;

bool waitFor(const std::function<bool()>& done, milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The number after "key=" in text; -1 when absent.
long long field(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// The session under test: the lab's signal source, with the state changes
// counted and a source that can stall the worker (a block that takes a
// while to come, as a slow application would).
class LifeSession : public sessionlab::SignalSource {
public:
    void statusUpdate() override
    {
        updates.fetch_add(1);
        SignalSource::statusUpdate();
    }
    bool getNewStream(_velanto_stream& out) override
    {
        if (isPlay() && stalls.load() > 0) {
            stalls.fetch_sub(1);
            std::this_thread::sleep_for(milliseconds(stallMs.load()));
        }
        return SignalSource::getNewStream(out);
    }

    std::atomic<int> updates{0};
    // Blocks still to come late, each by stallMs.
    std::atomic<int> stalls{0};
    std::atomic<int> stallMs{15};
};

// How a session is set up.
struct Plan {
    Sync::MSMODE msmode = Sync::MS_DISABLE;
    Sync::THRED_MODE mode = Sync::NOSTATUSREQ;
    ZEFRA::Clock info = 20 * MS;
    ZEFRA::Clock cycle = 1 * MS;
    bool twoProfiles = false;  // the target-driven search with a fall-back
    double seconds = 1.0;      // signal length
    bool finishAtEnd = true;   // drained disconnect after the signal
    // Ring blocks of 5 ms: 320 ms queued, so that a busy machine that keeps
    // the buffer thread waiting does not put silence into the signal.
    unsigned blocks = 64;
};

// A lab of `nodes` nodes: the host in node 0, software targets (real
// processes) or strangers in the others, each target with a capture file of
// its own.
class Bench {
public:
    explicit Bench(int nodes) : net_(lab::Options{nodes, 1500, false})
    {
        char pattern[] = "/tmp/lifecycle-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    }
    ~Bench()
    {
        targets_.clear();
        if (dir_.empty()) return;
        for (size_t i = 0; i < net_.size(); ++i) {
            ::unlink(capturePath(i).c_str());
            ::unlink((capturePath(i) + ".streams").c_str());
        }
        ::rmdir(dir_.c_str());
    }

    bool ok() const { return net_.ok() && !dir_.empty(); }
    std::string error() const { return dir_.empty() ? "no temporary directory" : net_.error(); }
    const lab::Lab& net() const { return net_; }

    // Starts a target in node. It plays in real time as the worker sends in
    // real time: it gets the worker's scheduling class, so that a busy
    // machine does not starve the one while it serves the other (a player's
    // clock does not wait for a scheduler either). Where that is not
    // permitted it runs as it is.
    bool start(size_t node, const TargetSettings& settings)
    {
        targets_[node] = std::make_unique<lab::TargetProcess>(net_, node, settings.text(capturePath(node)));
        if (!targets_[node]->start()) return false;
        sched_param param{};
        param.sched_priority = 10;
        ::sched_setscheduler(targets_[node]->pid(), SCHED_RR, &param);
        return true;
    }
    lab::TargetProcess& target(size_t node) { return *targets_.at(node); }

    std::string capturePath(size_t node) const { return dir_ + "/capture" + std::to_string(node); }
    Bytes capture(size_t node) const
    {
        const std::string s = readFile(capturePath(node));
        return Bytes(s.begin(), s.end());
    }
    std::vector<std::string> events(size_t node) const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(capturePath(node) + ".streams"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    // Output 1 of the target in node as the host reaches it.
    ZEFRA::IPAddress address(size_t node, uint16_t port = sessionlab::OUTPUT_PORT) const
    {
        ZEFRA::IPAddress a;
        std::memcpy(a.address, net_[node].link_local_bytes.data(), 16);
        a.if_index = net_[0].ifindex;
        a.setPort(port);
        return a;
    }

    bool host(const std::function<void()>& f) const { return net_.run(0, f); }

    // Opens s inside the host node (call it there).
    bool open(LifeSession& s, const Plan& p) const
    {
        return s.open(p.mode, p.info, static_cast<unsigned short>(net_[0].ifindex), "lifecycle", 9, -1, -1, 0,
                      p.msmode);
    }

    // Opens s (inside the host node) and runs the handshake with the target
    // in node, up to the stream's preparation; the step that failed, or
    // empty.
    std::string prepare(LifeSession& s, size_t node, const Plan& p)
    {
        if (!open(s, p)) return "open";
        return handshake(s, node, p);
    }

    // setSink with the target in node, then the per-stream steps.
    std::string handshake(LifeSession& s, size_t node, const Plan& p)
    {
        if (!s.setSink(address(node), 0, false, 1500)) return "setSink";
        return configure(s, p);
    }

    // The per-stream steps: format, profile, ring and signal, CONNECTPRE.
    static std::string configure(LifeSession& s, const Plan& p)
    {
        if (!s.setSinkConfigure(FormatConfigure(FORMAT))) return "setSinkConfigure";
        const bool transfer =
            p.twoProfiles ? s.configTransferAuto(p.cycle, p.cycle, 4 * p.cycle) : s.configTransferFixAuto(p.cycle);
        if (!transfer) return "configTransfer";
        const unsigned long frames = 240;  // 5 ms
        if (!s.setupBuffer(frames, p.blocks, false, FormatConfigure())) return "setupBuffer";
        const uint64_t block = s.getBlockSize();
        const auto wanted = static_cast<uint64_t>(p.seconds * BYTES_PER_SECOND);
        s.setSignal(sessionlab::makeSignal((wanted + block - 1) / block * block), p.finishAtEnd);
        if (!s.connectPrepare(true)) return "connectPrepare";
        return "";
    }

private:
    lab::Lab net_;
    std::string dir_;
    std::map<size_t, std::unique_ptr<lab::TargetProcess>> targets_;
};

// Starts the prepared stream and plays; false unless it streams.
bool startStream(LifeSession& s)
{
    if (!s.connect(true, -1)) return false;
    s.connectWait();
    if (s.getState() != Sync::STATE_STREAMING) return false;
    s.play();
    return true;
}

bool waitIdle(LifeSession& s, milliseconds limit)
{
    return waitFor([&] { return s.getState() == Sync::STATE_IDLE; }, limit);
}

// The first `n` bytes of the signal.
Bytes head(const Bytes& signal, uint64_t n) { return Bytes(signal.begin(), signal.begin() + static_cast<long>(n)); }

std::vector<TARGET::TargetRecord> named(const std::vector<TARGET::TargetRecord>& all, uint16_t message)
{
    std::vector<TARGET::TargetRecord> out;
    for (const auto& r : all)
        if (r.message == message) out.push_back(r);
    return out;
}

// Stream data the target took into the stream, in arrival order.
std::vector<TARGET::TargetRecord> taken(const std::vector<TARGET::TargetRecord>& all)
{
    std::vector<TARGET::TargetRecord> out;
    for (const auto& r : named(all, SYNCHRO_DATA))
        if (r.action == TARGET::ACTION_CAPTURED || r.action == TARGET::ACTION_REPORTED) out.push_back(r);
    return out;
}

// ====================================================== the rate controller

// The target's buffer as its clock model sees it, replayed from the arrival
// times in its record: filled by every packet taken, drained at the stream's
// rate with the clock error once the target level was reached. A buffer that
// runs dry right after a long pause in the arrivals was emptied by a sender
// that did not run (a busy machine); one that runs dry while the packets keep
// coming was fed too slowly.
struct LevelReplay {
    bool playing = false;
    double lowest = 0;        // while playing
    unsigned underruns = 0;   // all of them
    unsigned whileFed = 0;    // with the previous packet less than pauseUs before
};

LevelReplay replayLevel(const std::vector<TARGET::TargetRecord>& data, double rate, double target, uint64_t pauseUs)
{
    LevelReplay r;
    double level = 0;
    uint64_t last = 0;
    for (const auto& p : data) {
        if (r.playing) {
            const bool had = level > 0;
            level -= rate * static_cast<double>(p.timeUs - last) / 1e6;
            if (level <= 0) {
                level = 0;
                if (had) {
                    ++r.underruns;
                    if (p.timeUs - last < pauseUs) ++r.whileFed;
                }
            }
            r.lowest = std::min(r.lowest, level);
        }
        last = p.timeUs;
        level += p.payload;
        if (!r.playing && level >= target) {
            r.playing = true;
            r.lowest = level;
        }
    }
    return r;
}

// The buffer error of every status report (14 fraction bits), as the
// worker logged it.
std::vector<int> reportedErrors()
{
    std::vector<int> out;
    for (const std::string& line : LogCapture::lines(INFO, "info rcv "))
        out.push_back(static_cast<int>(field(line, "e")));
    return out;
}

// Whether the target took the stream data in sequence order without a
// hole or a repeat: nothing was lost and nothing was sent again.
::testing::AssertionResult consecutive(const std::vector<TARGET::TargetRecord>& data)
{
    if (data.empty()) return ::testing::AssertionFailure() << "no stream data taken";
    for (size_t i = 1; i < data.size(); ++i) {
        if (data[i].option[0] != static_cast<uint16_t>(data[i - 1].option[0] + 1))
            return ::testing::AssertionFailure() << "packet " << data[i].option[0] << " follows "
                                                 << data[i - 1].option[0];
    }
    return ::testing::AssertionSuccess();
}

TEST(SessionLifecycle, FeedbackKeepsTheLevelOfAFastOrSlowTargetClock)
{
    Bench bench(2);
    ASSERT_TRUE(bench.ok()) << bench.error();
    // 40 ms of buffer: a short stall of the machine does not empty it, while
    // 200 ppm left alone would move the level by 5 % in 10 s.
    constexpr int TARGET_LEVEL_UNITS = 400;
    for (const int ppm : {200, -200}) {
        SCOPED_TRACE("ClockPpm=" + std::to_string(ppm));
        TargetSettings t;
        t.clockPpm = ppm;
        t.outputLines = "TargetLevel=" + std::to_string(TARGET_LEVEL_UNITS) + "\n";
        ASSERT_TRUE(bench.start(1, t)) << bench.target(1).errors();
        LogCapture log;
        Plan p;
        p.seconds = 10.5;
        p.cycle = 2 * MS;
        bool streamed = false;
        bool ended = false;
        ASSERT_TRUE(bench.host([&] {
            LifeSession s;
            ASSERT_EQ(bench.prepare(s, 1, p), "");
            streamed = startStream(s);
            ended = waitIdle(s, milliseconds(20000));
            s.disconnectWait();
            s.close();
        }));
        ASSERT_TRUE(streamed);
        EXPECT_TRUE(ended);

        const std::vector<std::string> events = bench.events(1);
        ASSERT_GE(events.size(), 2u);
        ASSERT_EQ(events.front().rfind("start ", 0), 0u) << events.front();
        EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
        for (const std::string& e : events) {
            EXPECT_NE(e.rfind("gap ", 0), 0u) << e;
        }
        const double rate = static_cast<double>(field(events.front(), "rate")) * (1.0 + ppm * 1e-6);
        const double target = static_cast<double>(field(events.front(), "target"));
        EXPECT_EQ(target, BYTES_PER_SECOND * TARGET_LEVEL_UNITS / 10000);

        // No resend: every packet came once, in order.
        const auto data = taken(bench.target(1).records());
        EXPECT_TRUE(consecutive(data));
        EXPECT_FALSE(LogCapture::has(INFO, "   count resend "));
        // No underrun: the buffer never ran dry while the data came. (A
        // machine that does not run the worker for longer than the buffer
        // lasts empties it whatever the controller does.)
        const LevelReplay level = replayLevel(data, rate, target, 20000);
        EXPECT_TRUE(level.playing);
        EXPECT_EQ(level.whileFed, 0u) << "lowest " << level.lowest << " of " << target << ", "
                                      << level.underruns << " underruns in all";

        // Over the second half of the run the level the target reported is
        // centred on its target level (the median, which a stall of the
        // machine and its recovery do not move). Left alone, the clock error
        // would have moved it by 3.75 % on average there.
        const std::vector<int> errors = reportedErrors();
        ASSERT_GT(errors.size(), 200u);
        std::vector<int> late(errors.begin() + static_cast<long>(errors.size() / 2), errors.end());
        std::sort(late.begin(), late.end());
        const int median = late[late.size() / 2];
        EXPECT_LT(std::abs(median), 16384 * 2 / 100) << "median error " << median;
    }
}

// A source that stalls the worker for much longer than the target's buffer
// lasts empties it; the packets it then owes go out at once and fill it far
// beyond its aim. Whatever form the target reports that in, the controller
// has to read it as too full and bring the level back.
TEST(SessionLifecycle, AnOverfilledTargetIsBroughtBackInEveryReportForm)
{
    Bench bench(2);
    ASSERT_TRUE(bench.ok()) << bench.error();
    for (const char* form : {"level", "error", "ratio"}) {
        SCOPED_TRACE(form);
        TargetSettings t;
        t.report = form;
        t.outputLines = "TargetLevel=200\n";  // 20 ms
        ASSERT_TRUE(bench.start(1, t)) << bench.target(1).errors();
        LogCapture log;
        Plan p;
        p.seconds = 30;
        p.finishAtEnd = false;
        std::vector<int> after;
        int fullest = 0;
        ASSERT_TRUE(bench.host([&] {
            LifeSession s;
            ASSERT_EQ(bench.prepare(s, 1, p), "");
            ASSERT_TRUE(startStream(s));
            std::this_thread::sleep_for(milliseconds(500));
            // Five times the target's buffer: what follows is more than the
            // ratio form can express (four times its aim).
            s.stallMs = 100;
            s.stalls = 1;
            EXPECT_TRUE(waitFor([&] { return s.stalls.load() == 0; }, milliseconds(2000)));
            std::this_thread::sleep_for(milliseconds(3000));
            const size_t from = reportedErrors().size();
            std::this_thread::sleep_for(milliseconds(500));
            const std::vector<int> all = reportedErrors();
            after.assign(all.begin() + static_cast<long>(from), all.end());
            for (const int e : all) fullest = std::max(fullest, e);
            s.disconnect(true);
            s.close();
        }));
        // It was overfilled: reported at the top of the form's range.
        EXPECT_GE(fullest, 16383);
        ASSERT_GT(after.size(), 10u);
        std::sort(after.begin(), after.end());
        const int median = after[after.size() / 2];
        EXPECT_LT(std::abs(median), 4096) << "median error " << median;
    }
}

// ================================================ the fall-back profile

TEST(SessionLifecycle, AStallingSourceMovesToTheFallbackProfileAndBack)
{
    Bench bench(2);
    ASSERT_TRUE(bench.ok()) << bench.error();
    ASSERT_TRUE(bench.start(1, TargetSettings{})) << bench.target(1).errors();
    LogCapture log;
    Plan p;
    p.twoProfiles = true;
    p.seconds = 30;
    p.finishAtEnd = false;
    Bytes signal;
    uint64_t given = 0;
    unsigned underruns = 0;
    uint32_t bytes[2] = {0, 0};  // of a packet of profile 0 and of profile 1
    bool recovered = false;
    ASSERT_TRUE(bench.host([&] {
        LifeSession s;
        ASSERT_EQ(bench.prepare(s, 1, p), "");
        ASSERT_EQ(s.getProfileCount(), 2u);
        for (unsigned i = 0; i < 2; ++i) bytes[i] = static_cast<uint32_t>(s.getProfile(i).frames >> 14) * 4;
        ASSERT_TRUE(startStream(s));
        std::this_thread::sleep_for(milliseconds(300));
        // Blocks that each take 15 ms to come: far longer than either cycle.
        s.stalls = 8;
        recovered = waitFor([] { return LogCapture::has(INFO, "over time recover profile 1 to 0"); },
                            milliseconds(10000));
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(s.pre_disconnect(true));
        EXPECT_TRUE(waitIdle(s, milliseconds(5000)));
        s.disconnectWait();
        s.close();
        signal = s.signal();
        given = s.given();
        underruns = s.underruns();
    }));
    EXPECT_FALSE(LogCapture::lines(testsupport::WARNING_PRIORITY, "over time ").empty());
    const auto change = LogCapture::lines(INFO, "over time change profile 0 to 1");
    ASSERT_FALSE(change.empty());
    EXPECT_TRUE(recovered);
    ASSERT_GT(bytes[1], bytes[0] * 2);
    // Nothing of the audio was lost or repeated on the way.
    EXPECT_EQ(underruns, 0u);
    EXPECT_TRUE(sessionlab::holdsAfterSilence(bench.capture(1), head(signal, given), 0x00));
    const auto data = taken(bench.target(1).records());
    // On the wire: packets of profile 0, then of profile 1, then of profile
    // 0 again (each within the controller's -10 % .. +3 %).
    auto of = [&](uint32_t size, unsigned profile) {
        return size * 100 >= bytes[profile] * 89 && size * 100 <= bytes[profile] * 104;
    };
    size_t at = 0;
    for (const unsigned profile : {0u, 1u, 0u}) {
        while (at < data.size() && !of(data[at].payload, profile)) ++at;
        EXPECT_LT(at, data.size()) << "no packet of profile " << profile << " in order";
    }
}

// ================================================ stop and the goodbye

TEST(SessionLifecycle, StopPlaysOutTheQueuedBlocksThenSilence)
{
    Bench bench(2);
    ASSERT_TRUE(bench.ok()) << bench.error();
    ASSERT_TRUE(bench.start(1, TargetSettings{})) << bench.target(1).errors();
    Plan p;
    p.seconds = 30;
    p.finishAtEnd = false;
    Bytes signal;
    uint64_t given = 0;
    uint64_t givenLater = 0;
    unsigned underruns = 0;
    ASSERT_TRUE(bench.host([&] {
        LifeSession s;
        ASSERT_EQ(bench.prepare(s, 1, p), "");
        ASSERT_TRUE(startStream(s));
        std::this_thread::sleep_for(milliseconds(400));
        EXPECT_EQ(s.stop(), Sync::STATE_STREAMING);
        given = s.given();
        EXPECT_FALSE(s.isPlay());
        EXPECT_TRUE(s.buffer_empty());
        // Silence for a while: nothing more is produced.
        std::this_thread::sleep_for(milliseconds(300));
        givenLater = s.given();
        EXPECT_EQ(s.getState(), Sync::STATE_STREAMING);
        s.disconnect(true);
        EXPECT_EQ(s.getState(), Sync::STATE_IDLE);
        s.close();
        signal = s.signal();
        underruns = s.underruns();
    }));
    EXPECT_EQ(givenLater, given);
    EXPECT_EQ(underruns, 0u);
    ASSERT_GT(given, 0u);
    // Everything produced before stop arrived, followed only by silence
    // (the 300 ms of it at least).
    const Bytes capture = bench.capture(1);
    EXPECT_TRUE(sessionlab::holdsAfterSilence(capture, head(signal, given), 0x00));
    const auto first = std::find_if(capture.begin(), capture.end(), [](uint8_t b) { return b != 0; });
    const auto after = capture.end() - first - static_cast<long>(given);
    EXPECT_GT(after, static_cast<long>(BYTES_PER_SECOND * 250 / 1000));
    const std::vector<std::string> events = bench.events(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
}

TEST(SessionLifecycle, DrainedDisconnectSaysGoodbyeAndTheSessionStreamsAgain)
{
    Bench bench(2);
    ASSERT_TRUE(bench.ok()) << bench.error();
    ASSERT_TRUE(bench.start(1, TargetSettings{})) << bench.target(1).errors();
    LogCapture log;
    Plan first;
    first.seconds = 30;
    first.finishAtEnd = false;
    Plan second;
    second.seconds = 0.5;
    Bytes signal[2];
    uint64_t given[2] = {0, 0};
    int updates[2] = {0, 0};
    ASSERT_TRUE(bench.host([&] {
        LifeSession s;
        ASSERT_EQ(bench.prepare(s, 1, first), "");
        ASSERT_TRUE(startStream(s));
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(s.pre_disconnect(true));
        EXPECT_TRUE(waitIdle(s, milliseconds(5000)));
        EXPECT_TRUE(s.isDisconnectRequested());
        EXPECT_TRUE(s.disconnectWait());
        signal[0] = s.signal();
        given[0] = s.given();
        updates[0] = s.updates.exchange(0);

        // The same object, the next stream: set up again and play to the
        // end of a signal of its own.
        ASSERT_EQ(Bench::configure(s, second), "");
        ASSERT_TRUE(startStream(s));
        EXPECT_TRUE(waitIdle(s, milliseconds(5000)));
        EXPECT_TRUE(s.disconnectWait());
        s.close();
        signal[1] = s.signal();
        given[1] = s.given();
        updates[1] = s.updates.load();
    }));
    // Both streams ended with the goodbye: DISCONNECT_REQ answered, the
    // capture closed for it.
    EXPECT_EQ(LogCapture::lines(INFO, "DISCONNECT_REQ done").size(), 2u);
    const auto records = bench.target(1).records();
    size_t answered = 0;
    for (const auto& r : named(records, DISCONNECT_REQ)) answered += r.action == TARGET::ACTION_ANSWERED;
    EXPECT_GE(answered, 2u);
    const std::vector<std::string> events = bench.events(1);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_NE(events[1].find("reason=disconnect"), std::string::npos) << events[1];
    EXPECT_NE(events[3].find("reason=disconnect"), std::string::npos) << events[3];
    // streaming, disconnecting, idle: each told to the derived class.
    EXPECT_GE(updates[0], 3);
    EXPECT_GE(updates[1], 3);

    // Each stream holds what its source gave, after its own silence.
    const Bytes capture = bench.capture(1);
    const long long split = field(events[2], "offset");
    ASSERT_GT(split, 0);
    ASSERT_LE(static_cast<size_t>(split), capture.size());
    EXPECT_GT(given[0], 0u);
    EXPECT_LT(given[0], signal[0].size());
    EXPECT_TRUE(sessionlab::holdsAfterSilence(Bytes(capture.begin(), capture.begin() + split),
                                              head(signal[0], given[0]), 0x00));
    EXPECT_EQ(given[1], signal[1].size());
    EXPECT_TRUE(sessionlab::holdsAfterSilence(Bytes(capture.begin() + split, capture.end()), signal[1], 0x00));
}

// ================================================ a target that goes silent

TEST(SessionLifecycle, SilentTargetEndsTheSessionWhichThenStreamsElsewhere)
{
    Bench bench(3);
    ASSERT_TRUE(bench.ok()) << bench.error();
    TargetSettings silent;
    silent.silentAfter = 200;
    ASSERT_TRUE(bench.start(1, silent)) << bench.target(1).errors();
    ASSERT_TRUE(bench.start(2, TargetSettings{})) << bench.target(2).errors();
    LogCapture log;
    Plan p;
    p.seconds = 30;
    p.finishAtEnd = false;
    Plan again;
    again.seconds = 0.5;
    std::chrono::steady_clock::duration took{};
    bool timedOut = false;
    uint32_t stateAfter = 99;
    int updates = 0;
    Bytes signal;
    uint64_t given = 0;
    ASSERT_TRUE(bench.host([&] {
        LifeSession s;
        ASSERT_EQ(bench.prepare(s, 1, p), "");
        ASSERT_TRUE(startStream(s));
        const auto began = std::chrono::steady_clock::now();
        timedOut = waitIdle(s, milliseconds(10000));
        took = std::chrono::steady_clock::now() - began;
        stateAfter = s.getState();
        updates = s.updates.load();

        // The same session object streams to another target.
        ASSERT_EQ(bench.handshake(s, 2, again), "");
        ASSERT_TRUE(startStream(s));
        EXPECT_TRUE(waitIdle(s, milliseconds(5000)));
        s.disconnectWait();
        s.close();
        signal = s.signal();
        given = s.given();
    }));
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(stateAfter, Sync::STATE_IDLE);
    EXPECT_GE(updates, 2);  // streaming, then idle
    EXPECT_TRUE(LogCapture::has(INFO, "   timeout "));
    // Nothing heard for the answer time-out (1 s at least) ended it; no
    // goodbye was tried with a target that does not answer.
    EXPECT_GE(took, milliseconds(1000));
    const auto records1 = bench.target(1).records();
    EXPECT_TRUE(named(records1, DISCONNECT_REQ).empty());
    EXPECT_EQ(taken(records1).size(), 200u);

    EXPECT_EQ(given, signal.size());
    EXPECT_TRUE(sessionlab::holdsAfterSilence(bench.capture(2), signal, 0x00));
    const std::vector<std::string> events = bench.events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
}

// ================================================ failed negotiations

// Several sessions at once, each with a target of its own: the slow cases
// (a request never answered takes three sends of 10 s) wait side by side.
TEST(SessionLifecycle, NegotiationFailuresLeaveTheSessionIdle)
{
    enum class Ends { SetSink, Start, Streams };
    struct Case {
        const char* name;
        uint16_t framings;  // SynchroChannel option0
        const char* targetLines;
        Sync::MSMODE msmode;
        Ends ends;
        const char* log;  // the line it leaves (exactly), or empty
    };
    const Case cases[] = {
        {"prefix framing required, not offered", 0, "", Sync::MS_MODE2, Ends::SetSink,
         "can not support target MS mode2"},
        {"a framing asked of a target without the framing answer", 0, "Echo=SYNCHRO_CHANNEL\n", Sync::MS_MODE1,
         Ends::SetSink, "can not support target MS mode"},
        {"start refused", 0, "Refuse=CONNECT\n", Sync::MS_DISABLE, Ends::Start, "wth CR ack none"},
        {"start never answered", 0, "Silent=CONNECT\n", Sync::MS_DISABLE, Ends::Start, "wth CR ack none"},
        {"compact start never answered", 2, "Silent=CONNECTMS\n", Sync::MS_MODE2, Ends::Start, "wth CR ack none"},
        // An unanswered preparation reads like a target without it (the
        // answer is empty, not a failed send): the stream still starts.
        {"preparation never answered", 0, "Silent=CONNECTPRE\n", Sync::MS_DISABLE, Ends::Streams, ""},
    };
    constexpr size_t N = sizeof(cases) / sizeof(cases[0]);
    Bench bench(static_cast<int>(N + 1));
    ASSERT_TRUE(bench.ok()) << bench.error();
    for (size_t i = 0; i < N; ++i) {
        TargetSettings t;
        t.framings = cases[i].framings;
        t.targetLines = cases[i].targetLines;
        ASSERT_TRUE(bench.start(i + 1, t)) << cases[i].name << ": " << bench.target(i + 1).errors();
    }
    LogCapture log;

    struct Outcome {
        std::string failed;  // the set-up step that returned false
        bool connected = false;
        bool streamed = false;
        uint32_t state = 99;
        int updates = 0;
        std::chrono::steady_clock::duration took{};
    };
    Outcome outcomes[N];
    std::mutex handshakes;
    {
        std::vector<std::unique_ptr<lab::Thread>> threads;
        for (size_t i = 0; i < N; ++i) {
            threads.push_back(std::make_unique<lab::Thread>(bench.net()[0].ns, [&, i] {
                Outcome& o = outcomes[i];
                Plan p;
                p.msmode = cases[i].msmode;
                p.seconds = 0.2;
                LifeSession s;
                const auto began = std::chrono::steady_clock::now();
                {
                    // The capability answers have 30 ms each: one handshake
                    // at a time, so that a loaded machine does not turn the
                    // crowd into failures of its own.
                    std::lock_guard<std::mutex> lock(handshakes);
                    if (!bench.open(s, p))
                        o.failed = "open";
                    else if (!s.setSink(bench.address(i + 1), 0, false, 1500))
                        o.failed = "setSink";
                }
                if (o.failed.empty()) o.failed = Bench::configure(s, p);
                if (o.failed.empty()) {
                    o.connected = s.connect(true, -1);
                    s.connectWait();
                    o.streamed = s.getState() == Sync::STATE_STREAMING;
                    if (o.streamed) {
                        s.play();
                        waitIdle(s, milliseconds(5000));
                    }
                    s.disconnectWait();
                }
                o.took = std::chrono::steady_clock::now() - began;
                o.state = s.getState();
                o.updates = s.updates.load();
                s.close();
            }));
        }
    }

    std::map<std::string, size_t> lines;
    for (size_t i = 0; i < N; ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.name);
        if (c.log[0] != '\0') ++lines[c.log];
        EXPECT_EQ(o.state, Sync::STATE_IDLE);
        const auto records = bench.target(i + 1).records();
        switch (c.ends) {
        case Ends::SetSink:
            EXPECT_EQ(o.failed, "setSink");
            EXPECT_EQ(o.updates, 1);
            EXPECT_TRUE(named(records, CONNECTPRE_REQ).empty());
            break;
        case Ends::Start: {
            EXPECT_EQ(o.failed, "");
            EXPECT_TRUE(o.connected);
            EXPECT_FALSE(o.streamed);
            EXPECT_GE(o.updates, 1);
            const uint16_t start = c.msmode == Sync::MS_DISABLE ? CONNECT_REQ : CONNECTMS_REQ;
            EXPECT_FALSE(named(records, start).empty());
            EXPECT_TRUE(taken(records).empty());
            break;
        }
        case Ends::Streams: {
            EXPECT_EQ(o.failed, "");
            EXPECT_TRUE(o.streamed);
            // Asked three times, 10 s each, and no host name after it.
            const auto asked = named(records, CONNECTPRE_REQ);
            EXPECT_EQ(asked.size(), 3u);
            for (const auto& r : asked) EXPECT_EQ(r.action, TARGET::ACTION_SILENT);
            EXPECT_TRUE(named(records, HOSTNAME_REQ).empty());
            EXPECT_GE(o.took, milliseconds(29000));
            EXPECT_FALSE(taken(records).empty());
            break;
        }
        }
    }
    // Each failure told once per case that meets it.
    for (const std::string& text : {std::string("can not support target MS mode2"),
                                    std::string("can not support target MS mode")}) {
        size_t seen = 0;
        for (const std::string& line : LogCapture::lines(ERROR, text)) seen += line == text;
        EXPECT_EQ(seen, lines[text]) << text;
    }
    EXPECT_EQ(LogCapture::lines(INFO, "wth CR ack none").size(), lines["wth CR ack none"]);
}

// A close while the worker still waits for the target's answer to its
// start request ends the worker at once: a daemon told to stop, or a node
// closed, never waits out the request's three long windows. A thread
// waiting for the stream to start is let go as well.
TEST(SessionLifecycle, CloseDuringAnUnansweredStartIsTimeLimited)
{
    struct Case {
        const char* name;
        uint16_t framings;
        const char* targetLines;
        Sync::MSMODE msmode;
        uint16_t start;
    };
    const Case cases[] = {
        {"start never answered", 0, "Silent=CONNECT\n", Sync::MS_DISABLE, CONNECT_REQ},
        {"compact start never answered", 2, "Silent=CONNECTMS\n", Sync::MS_MODE2, CONNECTMS_REQ},
    };
    constexpr size_t N = sizeof(cases) / sizeof(cases[0]);
    Bench bench(static_cast<int>(N + 1));
    ASSERT_TRUE(bench.ok()) << bench.error();
    for (size_t i = 0; i < N; ++i) {
        TargetSettings t;
        t.framings = cases[i].framings;
        t.targetLines = cases[i].targetLines;
        ASSERT_TRUE(bench.start(i + 1, t)) << cases[i].name << ": " << bench.target(i + 1).errors();
    }
    // Generous for a loaded machine, far below one 10 s window.
    constexpr milliseconds BOUND(5000);
    for (size_t i = 0; i < N; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        bool asked = false;
        uint32_t stateBeforeClose = 99;
        uint32_t stateAfter = 99;
        std::chrono::steady_clock::duration closing{};
        std::chrono::steady_clock::duration waiting{};
        ASSERT_TRUE(bench.host([&] {
            LifeSession s;
            Plan p;
            p.msmode = c.msmode;
            p.seconds = 0.2;
            ASSERT_EQ(bench.prepare(s, i + 1, p), "");
            ASSERT_TRUE(s.connect(true, -1));
            asked = waitFor([&] { return !named(bench.target(i + 1).records(), c.start).empty(); },
                            milliseconds(5000));
            std::chrono::steady_clock::time_point waited{};
            std::thread waiter([&] {
                s.connectWait();
                waited = std::chrono::steady_clock::now();
            });
            // Let the waiter settle into its wait.
            std::this_thread::sleep_for(milliseconds(100));
            stateBeforeClose = s.getState();
            const auto began = std::chrono::steady_clock::now();
            s.close();
            closing = std::chrono::steady_clock::now() - began;
            waiter.join();
            waiting = waited - began;
            stateAfter = s.getState();
        }));
        ASSERT_TRUE(asked);
        EXPECT_EQ(stateBeforeClose, Sync::STATE_CONNECTING);
        EXPECT_LT(closing, BOUND);
        EXPECT_LT(waiting, BOUND);
        EXPECT_EQ(stateAfter, Sync::STATE_IDLE);
        // Given up within the first window: the request went once, and no
        // stream data followed it.
        const auto records = bench.target(i + 1).records();
        EXPECT_EQ(named(records, c.start).size(), 1u);
        EXPECT_TRUE(taken(records).empty());
    }
}

// ================================================ strangers

// A message as it travels.
Bytes message(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1, uint16_t o2)
{
    Bytes b(messageTotal(0), 0);
    store16(&b[HEADER_MAGIC], MESSAGE_MAGIC);
    store16(&b[HEADER_LENGTH], lengthWord(0));
    store16(&b[HEADER_MESSAGE], id);
    store16(&b[HEADER_STATUS], status);
    store16(&b[HEADER_OPTION0], o0);
    store16(&b[HEADER_OPTION0 + 2], o1);
    store16(&b[HEADER_OPTION0 + 4], o2);
    return b;
}

TEST(SessionLifecycle, StrangersOnTheStreamPortChangeNothing)
{
    Bench bench(3);
    ASSERT_TRUE(bench.ok()) << bench.error();
    // The ratio form: every error the target itself reports is even (or the
    // largest, 32767), so the stranger's odd one would stand out.
    TargetSettings t;
    t.report = "ratio";
    ASSERT_TRUE(bench.start(1, t)) << bench.target(1).errors();
    constexpr int16_t STRANGE_ERROR = -12345;
    constexpr uint16_t STRANGE_NOTE = 7777;
    LogCapture log;
    Plan p;
    p.seconds = 2.0;
    Bytes signal;
    uint64_t given = 0;
    unsigned underruns = 0;
    bool streamingAfter = false;
    bool ended = false;
    size_t sent = 0;
    ASSERT_TRUE(bench.host([&] {
        LifeSession s;
        ASSERT_EQ(bench.prepare(s, 1, p), "");
        ASSERT_TRUE(startStream(s));
        // The host's stream port, as the target saw it.
        const auto starts = named(bench.target(1).records(), CONNECT_REQ);
        ASSERT_FALSE(starts.empty());
        const std::string& from = starts.back().source;
        const auto port = static_cast<uint16_t>(std::strtoul(from.substr(from.rfind(',') + 1).c_str(), nullptr, 10));
        ASSERT_NE(port, 0);

        // Node 2 asks for resends from the stream's start and from half the
        // number space back, reports a buffer far too low and says goodbye,
        // every 10 ms for half a second.
        lab::Thread stranger(bench.net()[2].ns, [&] {
            const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
            if (fd < 0) return;
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            std::memcpy(&to.sin6_addr, bench.net()[0].link_local_bytes.data(), 16);
            to.sin6_scope_id = bench.net()[2].ifindex;
            to.sin6_port = htons(port);
            const auto strange = static_cast<uint16_t>(0x8000 | (static_cast<uint16_t>(STRANGE_ERROR) & 0x7FFF));
            const Bytes messages[] = {
                message(SYNCHRO_INFO, STATUS_OK | STATUS_RESEND, 0, 0, STRANGE_NOTE),
                message(SYNCHRO_INFO, STATUS_OK | STATUS_RESEND, 0, 0x8000, STRANGE_NOTE),
                message(SYNCHRO_INFO, STATUS_OK, strange, 0, 0),
                message(DISCONNECT_ANS, STATUS_OK, 0, 0, 0),
            };
            const auto until = std::chrono::steady_clock::now() + milliseconds(500);
            while (std::chrono::steady_clock::now() < until) {
                for (const Bytes& m : messages) {
                    if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) ++sent;
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
            ::close(fd);
        });
        stranger.join();
        streamingAfter = s.getState() == Sync::STATE_STREAMING;
        ended = waitIdle(s, milliseconds(8000));
        s.disconnectWait();
        s.close();
        signal = s.signal();
        given = s.given();
        underruns = s.underruns();
    }));
    EXPECT_GT(sent, 100u);
    EXPECT_TRUE(streamingAfter);
    EXPECT_TRUE(ended);
    // None of it was taken for the target's word: no resend asked by it, no
    // report of it, no goodbye in the middle of the stream.
    for (const std::string& line : LogCapture::lines(INFO, "   count ")) {
        EXPECT_EQ(line.find("note=" + std::to_string(STRANGE_NOTE)), std::string::npos) << line;
        EXPECT_NE(line.rfind("   count error ", 0), 0u) << line;
    }
    EXPECT_FALSE(LogCapture::has(INFO, "info rcv e=" + std::to_string(STRANGE_ERROR)));
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_ANS "));
    size_t asked = 0;
    for (const auto& r : taken(bench.target(1).records())) asked += (r.status & STATUS_INFO_REQUEST) != 0;
    EXPECT_LE(LogCapture::lines(INFO, "info rcv ").size(), asked);
    // And the stream arrived whole.
    EXPECT_EQ(given, signal.size());
    EXPECT_EQ(underruns, 0u);
    EXPECT_TRUE(sessionlab::holdsAfterSilence(bench.capture(1), signal, 0x00));
}

}  // namespace
