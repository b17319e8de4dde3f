#include "target/TargetStream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/Format.h"
#include "stream/StreamPacket.h"
#include "target/TargetConfig.h"
#include "target/TargetRecord.h"
#include "target/TargetServer.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/target/TargetClient.h"

using TARGET::ReportForm;
using TARGET::StreamSettings;
using TARGET::TargetConfig;
using TARGET::TargetServer;
using TARGET::TargetStream;
using targettest::address;
using targettest::TargetClient;
using ZEFRA::Clock;
using ZEFRA::CLOCK_MILLISECOND;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// Stereo 16-bit PCM at 48 kHz: 192,000 bytes a second.
constexpr uint64_t PCM16_48K = CH2 | PCM_S16 | BASE_48000 | MULT_1;
constexpr uint64_t RATE16_48K = 192000;

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/targetstream.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        for (const auto& f : files_) ::unlink(f.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    std::string file(const std::string& name)
    {
        const std::string f = path_ + "/" + name;
        files_.push_back(f);
        files_.push_back(f + ".streams");
        return f;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Payload of packet k: n bytes that tell k and the position apart.
std::vector<uint8_t> payloadOf(uint16_t k, uint32_t n = 8)
{
    std::vector<uint8_t> p(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(k * 31 + i);
    return p;
}

std::string expectedCapture(const std::vector<uint16_t>& sequences, uint32_t n = 8)
{
    std::string s;
    for (uint16_t k : sequences) {
        const auto p = payloadOf(k, n);
        s.append(p.begin(), p.end());
    }
    return s;
}

IPAddress someHost() { return address("fe80::1:1", 2, 40000); }

// ------------------------------------------------------------ stream logic

TEST(TargetStreamRate, ByteRateFollowsTheFormatFamily)
{
    const struct {
        uint64_t format;
        uint64_t rate;
    } cases[] = {
        {PCM16_48K, RATE16_48K},
        {CH2 | PCM_S32 | BASE_44100 | MULT_2, 4ull * 2 * 88200},
        {CH8 | PCM_S24 | BASE_48000 | MULT_4, 3ull * 8 * 192000},
        // 1-bit DSD: a bit per sample and channel.
        {CH2 | DSD1 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | BASE_44100 | MULT_64, 2822400ull * 2 / 8},
        // Not a format: no byte rate, so no stream.
        {0, 0},
        {CH2 | BASE_48000 | MULT_1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TargetStream::byteRate(c.format), c.rate) << std::hex << c.format;
    }
    TargetStream stream;
    std::string error;
    EXPECT_FALSE(stream.start(someHost(), 0, 100, FRAMING_FULL, 0, error));
    EXPECT_FALSE(stream.active());
    EXPECT_FALSE(error.empty());
}

// The arrival order of packets 0, 1, ..., plus holes filled late.
std::vector<uint16_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint16_t> r;
    for (uint32_t k = first; k <= last; ++k) r.push_back(static_cast<uint16_t>(k));
    return r;
}

std::vector<uint16_t> joined(std::initializer_list<std::vector<uint16_t>> parts)
{
    std::vector<uint16_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Whatever the arrival order within the window, the capture holds the
// payloads in sequence order, and the first packet ahead of a hole asks for
// a resend from the first missing sequence. In the full framing a hole is
// still filled after thousands of newer packets, as long as the host can
// resend it.
TEST(TargetStreamOrder, CaptureIsInSequenceOrderAndGapsAskFromTheFirstMissing)
{
    const struct {
        const char* name;
        int framing;
        std::vector<uint16_t> arrival;
        std::vector<uint16_t> firstResends;  // per resend request, in order
    } cases[] = {
        {"in order", FRAMING_FULL, {0, 1, 2, 3, 4, 5}, {}},
        {"one swapped", FRAMING_FULL, {0, 2, 1, 3}, {1}},
        // 2 is part of what was asked for: not asked again.
        {"two missing then back", FRAMING_FULL, {0, 3, 1, 2, 4}, {1}},
        {"a second hole later", FRAMING_FULL, {0, 2, 1, 4, 3}, {1, 3}},
        {"reversed block", FRAMING_FULL, {0, 4, 3, 2, 1, 5}, {1}},
        {"first packet late", FRAMING_FULL, {1, 2, 0, 3}, {0}},
        {"duplicates ignored", FRAMING_FULL, {0, 1, 1, 2, 0, 3}, {}},
        // Sixteen packets a cycle, the resend two cycles later: more than
        // the 32 packets an older target gave a hole; asked again once at
        // the patience of 32.
        {"resend after 40 packets", FRAMING_FULL, joined({{0}, range(2, 40), {1}, range(41, 45)}), {1, 1}},
        // Asked again every patience (32 packets) while the resend does not
        // come; the host keeps a second of packets, thousands at this rate.
        {"resend after 5000 packets", FRAMING_FULL, joined({{0}, range(2, 5001), {1}}),
         std::vector<uint16_t>(1 + 4999 / 32, 1)},
        {"resend after 40 packets, compact", FRAMING_TRAILER, joined({{0}, range(2, 40), {1}, range(41, 45)}),
         {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StreamSettings settings;
        settings.capturePath = dir.file("capture");
        TargetStream stream(settings);
        std::string error;
        ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, c.framing, 0, error)) << error;
        std::vector<uint16_t> resends;
        for (uint16_t k : c.arrival) {
            const auto p = payloadOf(k);
            const auto got = stream.data(k, p.data(), static_cast<uint32_t>(p.size()), 0);
            if (got.resend) resends.push_back(got.first);
        }
        EXPECT_EQ(resends, c.firstResends);
        stream.end("disconnect", 0);
        std::vector<uint16_t> inOrder;
        uint16_t top = 0;
        for (uint16_t k : c.arrival) top = std::max<uint16_t>(top, k);
        for (uint16_t k = 0; k <= top; ++k) inOrder.push_back(k);
        EXPECT_EQ(readFile(settings.capturePath), expectedCapture(inOrder));
        EXPECT_EQ(stream.gapsGivenUp(), 0u);
        const std::string side = readFile(settings.capturePath + ".streams");
        EXPECT_NE(side.find("start offset=0 "), std::string::npos) << side;
        EXPECT_NE(side.find("end offset=" + std::to_string(inOrder.size() * 8) + " packets=" +
                            std::to_string(inOrder.size())),
                  std::string::npos)
            << side;
    }
}

// The window is the host's resend reach: half the 16-bit sequence space in
// the full framing, what a 7-bit tag places ahead in the compact ones.
TEST(TargetStreamOrder, TheWindowIsTheHostsResendReachInEachFraming)
{
    EXPECT_EQ(TargetStream::windowFor(FRAMING_FULL), 32768u);
    for (const int framing : {FRAMING_TRAILER, FRAMING_PREFIX, FRAMING_ETHER})
        EXPECT_EQ(TargetStream::windowFor(framing), 64u) << framing;
}

// A request or resend lost on the way: the hole is asked for again once it
// has waited twice as long as the longest repair so far (at least 32
// packets), not at every packet.
TEST(TargetStreamOrder, AHoleIsAskedForAgainAfterTwiceTheLongestRepair)
{
    TargetStream stream;
    std::string error;
    ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, FRAMING_FULL, 0, error)) << error;
    std::vector<std::pair<uint16_t, uint16_t>> asked;  // (at packet, first)
    const auto feed = [&](const std::vector<uint16_t>& arrival) {
        for (uint16_t k : arrival) {
            const auto p = payloadOf(k);
            const auto got = stream.data(k, p.data(), 8, 0);
            if (got.resend) asked.emplace_back(k, got.first);
        }
    };
    // Hole 1 asked for at packet 2 and repaired 19 packets later: the
    // patience becomes 38 packets.
    feed(joined({{0}, range(2, 21), {1}}));
    EXPECT_EQ(stream.next(), 22);
    // Hole 22, asked for at packet 23; its resend does not come, so it is
    // asked again 38 packets later, at packet 61, and not before.
    feed(range(23, 70));
    feed({22});
    EXPECT_EQ(stream.next(), 71);
    // Hole 71 while the target has seen a repair of 19: 38 again, not 32.
    feed(range(72, 72 + 38));
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {{2, 1}, {23, 22}, {61, 22}, {72, 71}, {110, 71}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(stream.repeatedRequests(), 2u);
    EXPECT_EQ(stream.gapsGivenUp(), 0u);
}

// A hole that a packet overtakes by a whole window is given up (the host
// could no longer resend it), so is what is still missing at the end; the
// rest goes on in order and the side file says where the holes are.
TEST(TargetStreamOrder, AGapOvertakenByAWholeWindowIsGivenUpAndRecorded)
{
    const struct {
        const char* name;
        int framing;
        std::vector<uint16_t> arrival;
        std::vector<uint16_t> captured;
        std::vector<std::string> gapLines;
    } cases[] = {
        {"compact: 64 ahead", FRAMING_PREFIX, {0, 1, 3, 66}, {0, 1, 3, 66},
         {"gap first=2 count=1 offset=16", "gap first=4 count=62 offset=24"}},
        {"compact: 63 ahead is held", FRAMING_PREFIX, {0, 1, 65, 2}, {0, 1, 2, 65},
         {"gap first=3 count=62 offset=24"}},
        // Half the sequence space ahead reads as behind: dropped.
        {"full: 32768 ahead", FRAMING_FULL, {0, 1, 32770}, {0, 1}, {}},
        {"full: 32767 ahead is held", FRAMING_FULL, {0, 1, 32769, 2}, {0, 1, 2, 32769},
         {"gap first=3 count=32766 offset=24"}},
        {"held at the end", FRAMING_FULL, {0, 3}, {0, 3}, {"gap first=1 count=2 offset=8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StreamSettings settings;
        settings.capturePath = dir.file("capture");
        TargetStream stream(settings);
        std::string error;
        ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, c.framing, 0, error)) << error;
        for (uint16_t k : c.arrival) {
            const auto p = payloadOf(k);
            stream.data(k, p.data(), static_cast<uint32_t>(p.size()), 0);
        }
        stream.end("disconnect", 0);
        EXPECT_EQ(readFile(settings.capturePath), expectedCapture(c.captured));
        EXPECT_EQ(stream.gapsGivenUp(), c.gapLines.size());
        const std::string side = readFile(settings.capturePath + ".streams");
        for (const auto& line : c.gapLines) EXPECT_NE(side.find(line), std::string::npos) << side;
    }
}

// Sequence numbers wrap; a compact tag's 7 bits are placed next to the
// expected sequence, up to 63 ahead and 64 behind.
TEST(TargetStreamOrder, SequencesWrapAndCompactTagsExpandAroundTheNextOne)
{
    TargetStream stream;
    std::string error;
    ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, FRAMING_TRAILER, 0, error)) << error;
    const uint8_t none = 0;
    for (uint32_t k = 0; k < 65534; ++k) stream.data(static_cast<uint16_t>(k), &none, 0, 0);
    ASSERT_EQ(stream.next(), 65534);
    const struct {
        uint8_t tag;
        uint16_t sequence;
    } cases[] = {
        {65534 & 0x7F, 65534}, {0x7F, 65535}, {0x00, 0}, {0x3C, 60}, {65533 & 0x7F, 65533}, {0x3F, 65471},
    };
    for (const auto& c : cases) EXPECT_EQ(stream.expandTag(c.tag), c.sequence) << int(c.tag);
    const auto p = payloadOf(1);
    stream.data(65534, p.data(), 8, 0);
    stream.data(65535, p.data(), 8, 0);
    const auto got = stream.data(0, p.data(), 8, 0);
    EXPECT_FALSE(got.resend);
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.bytesCaptured(), 24u);
}

// The buffer fills with what arrives, starts playing at its target level
// and then drains at the byte rate, clock error included.
TEST(TargetStreamClock, TheLevelDrainsAtTheByteRateOnceTheTargetIsReached)
{
    const struct {
        int32_t ppm;
        double drainedIn10ms;
    } cases[] = {{0, 1920.0}, {1000, 1921.92}, {-5000, 1910.4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm);
        StreamSettings settings;
        settings.clockPpm = c.ppm;
        TargetStream stream(settings);
        std::string error;
        // 10 ms latency: 1920 bytes to fill before it plays.
        ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, FRAMING_FULL, 0, error)) << error;
        EXPECT_EQ(stream.targetBytes(), 1920u);
        const std::vector<uint8_t> p(960, 0);
        stream.data(0, p.data(), 960, 0);
        // Below its target nothing plays, however long it waits.
        EXPECT_DOUBLE_EQ(stream.level(100 * CLOCK_MILLISECOND), 960.0);
        EXPECT_FALSE(stream.playing());
        stream.data(1, p.data(), 960, 100 * CLOCK_MILLISECOND);
        for (uint16_t k = 2; k < 10; ++k) stream.data(k, p.data(), 960, 100 * CLOCK_MILLISECOND);
        EXPECT_TRUE(stream.playing());
        EXPECT_NEAR(stream.level(110 * CLOCK_MILLISECOND), 9600.0 - c.drainedIn10ms, 1e-6);
        // Drained empty: an underrun, and the level stays at 0.
        EXPECT_DOUBLE_EQ(stream.level(1000 * CLOCK_MILLISECOND), 0.0);
        EXPECT_EQ(stream.underruns(), 1u);
    }
}

// The three report forms for a buffer at twice, exactly, half and none of
// its target level.
TEST(TargetStreamClock, ReportsCarryTheLevelInTheConfiguredForm)
{
    const struct {
        ReportForm form;
        uint32_t level;  // bytes in the buffer; target 1920
        uint16_t o0, o1, o2;
    } cases[] = {
        {ReportForm::Level, 3840, 0, 3840, 1920},
        {ReportForm::Level, 960, 0, 960, 1920},
        {ReportForm::Error, 3840, 0xBFFF, 0, 0},  // +1 clamps to 16383
        {ReportForm::Error, 1920, 0x8000, 0, 0},
        {ReportForm::Error, 960, 0xE000, 0, 0},  // -8192
        {ReportForm::Ratio, 3840, 0x4000, 0, 0},
        {ReportForm::Ratio, 1920, 0x2000, 0, 0},
        {ReportForm::Ratio, 960, 0x1000, 0, 0},
        {ReportForm::Ratio, 0, 1, 0, 0},  // never 0, which is the level form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        SCOPED_TRACE(c.level);
        StreamSettings settings;
        settings.form = c.form;
        TargetStream stream(settings);
        std::string error;
        ASSERT_TRUE(stream.start(someHost(), PCM16_48K, 100, FRAMING_FULL, 0, error)) << error;
        const std::vector<uint8_t> p(c.level, 0);
        stream.data(0, p.data(), c.level, 0);
        uint16_t o0 = 0xFFFF, o1 = 0xFFFF, o2 = 0xFFFF;
        stream.report(0, o0, o1, o2);
        EXPECT_EQ(o0, c.o0);
        EXPECT_EQ(o1, c.o1);
        EXPECT_EQ(o2, c.o2);
    }
}

// A target level too large for 16 bits is reported in a coarser unit with
// the target below 16384, so that the level can still read twice as much.
TEST(TargetStreamClock, LargeLevelsAreScaledIntoTheOptions)
{
    StreamSettings settings;
    settings.targetLevel = 2000;  // 200 ms of 8-channel 24-bit 192 kHz: 921,600 bytes
    TargetStream stream(settings);
    std::string error;
    ASSERT_TRUE(stream.start(someHost(), CH8 | PCM_S24 | BASE_48000 | MULT_4, 0, FRAMING_FULL, 0, error));
    const std::vector<uint8_t> p(60000, 0);
    for (uint16_t k = 0; k < 16; ++k) stream.data(k, p.data(), 60000, 0);
    uint16_t o0 = 1, o1 = 0, o2 = 0;
    stream.report(0, o0, o1, o2);
    EXPECT_EQ(o0, 0);
    EXPECT_LE(o2, 16383);
    EXPECT_GT(o2, 8191);
    EXPECT_NEAR(static_cast<double>(o1) / o2, 960000.0 / 921600.0, 0.001);
}

// ------------------------------------------------------------ over the wire

// The target in node 1, the host in node 0; node 2 is another host.
class TargetStreamTest : public lab::LabSuite<3> {
protected:
    void TearDown() override { halt(); }

    // The target serves output 1 on port 19701 (compact data on 19801) and
    // captures into a fresh file; extra settings go into [output1].
    void serve(const std::string& output, const std::string& target = "")
    {
        halt();
        capture = dir_.file("capture" + std::to_string(++serial_));
        record = dir_.file("record" + std::to_string(serial_));
        const std::string settings =
            "[target]\n" + target + "[output1]\nPort=19701\nCapture=" + capture + "\n" + output;
        TargetConfig config;
        std::string error;
        ASSERT_TRUE(TargetConfig::fromString(settings, config, error)) << error;
        server_ = std::make_unique<TargetServer>(config);
        bool opened = false;
        ASSERT_TRUE(net_->run(1, [&] { opened = server_->open("lab1", record); }));
        ASSERT_TRUE(opened) << server_->error();
        runOk_ = false;
        thread_ = std::thread([this] { runOk_ = server_->run(); });
        client = TargetClient();
        ASSERT_TRUE(openClient(client));
    }

    // The record file's lines: (message name, action), in order.
    std::vector<std::pair<std::string, std::string>> recorded() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(readFile(record));
        std::string line;
        while (std::getline(in, line)) {
            TARGET::TargetRecord r;
            if (TARGET::TargetRecord::fromLine(line, r)) out.emplace_back(r.name, r.action);
        }
        return out;
    }

    void halt()
    {
        if (!server_) return;
        server_->stop();
        if (thread_.joinable()) thread_.join();
        EXPECT_TRUE(runOk_) << server_->error();
        server_.reset();
    }

    bool openClient(TargetClient& c, size_t node = 0)
    {
        bool ok = false;
        net_->run(node, [&] { ok = c.open(); });
        return ok;
    }

    // The target's port as a client in node reaches it.
    IPAddress target(uint16_t port = 19701, size_t node = 0) const
    {
        return address((*net_)[1].link_local, (*net_)[node].ifindex, port);
    }

    TargetServer::Session session()
    {
        TargetServer::Session s;
        EXPECT_TRUE(server_->session(1, s));
        return s;
    }

    // Waits (generously) until the target's session satisfies done.
    bool waitFor(const std::function<bool(const TargetServer::Session&)>& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (done(session())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    ::testing::AssertionResult connect(TargetClient& c, uint64_t format = PCM16_48K, size_t node = 0)
    {
        c.build(CONNECT_REQ);
        c.request->set(CONNECT_REQ, STATUS_NONE, format);
        if (!c.exchange(target(19701, node))) return ::testing::AssertionFailure() << "no CONNECT answer";
        if (c.answer->getMessage() != CONNECT_ANS || (c.answer->getStatus() & STATUS_OK) == 0)
            return ::testing::AssertionFailure() << "CONNECT refused";
        return ::testing::AssertionSuccess();
    }

    void sendData(TargetClient& c, uint16_t sequence, bool info = false, uint32_t n = 8, size_t node = 0)
    {
        setSynchroData(*c.request, sequence, false, info);
        c.request->resize(static_cast<uint16_t>(n));
        const auto p = payloadOf(sequence, n);
        std::memcpy(c.request->get_data(), p.data(), n);
        ASSERT_TRUE(c.send(target(19701, node)));
    }

    // DISCONNECT_REQ, and whatever else comes first, up to its answer.
    ::testing::AssertionResult disconnect(TargetClient& c)
    {
        c.build(DISCONNECT_REQ);
        if (!c.send(target())) return ::testing::AssertionFailure() << "cannot send";
        IPAddress from;
        while (c.receive(from)) {
            if (c.answer->valid() && c.answer->getMessage() == DISCONNECT_ANS) {
                if ((c.answer->getStatus() & STATUS_OK) == 0) return ::testing::AssertionFailure() << "refused";
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no DISCONNECT_ANS";
    }

    // The next SYNCHRO_INFO that reaches c, read as the host reads it.
    bool nextInfo(TargetClient& c, SynchroInfo& info, int ms = 1000)
    {
        IPAddress from;
        while (c.receive(from, ms)) {
            if (readSynchroInfo(*c.answer, info)) return true;
        }
        return false;
    }

    const lab::Lab& labNet() const { return *net_; }

    TargetClient client;
    std::string capture;
    std::string record;

private:
    std::unique_ptr<TargetServer> server_;
    std::thread thread_;
    bool runOk_ = false;
    TempDir dir_;
    int serial_ = 0;
};


TEST_F(TargetStreamTest, ConnectIsAnsweredWithTheStreamPortAndThePolarity)
{
    const struct {
        const char* setting;
        uint16_t phase;
    } cases[] = {{"", 0}, {"InvertPhase=yes\n", STATUS_PHASE_INVERTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_NO_FATAL_FAILURE(serve(c.setting));
        ASSERT_TRUE(connect(client));
        EXPECT_EQ(client.answer->getOption0(), 19701);
        EXPECT_EQ(client.answer->getStatus() & STATUS_PHASE_MASK, c.phase);
        const auto s = session();
        EXPECT_TRUE(s.streaming);
        EXPECT_EQ(s.streamFormat, PCM16_48K);
        EXPECT_EQ(s.streams, 1u);
        // Status reports tell the same polarity.
        sendData(client, 0, true);
        SynchroInfo info;
        ASSERT_TRUE(nextInfo(client, info));
        EXPECT_EQ(info.invertedPhase, c.phase != 0);
        // The same host connecting again starts a new stream from sequence 0.
        ASSERT_TRUE(connect(client));
        EXPECT_EQ(session().streams, 2u);
        EXPECT_EQ(session().nextSequence, 0);
        const std::string side = readFile(capture + ".streams");
        EXPECT_NE(side.find("end offset=8 packets=1 bytes=8 reason=restart\nstart offset=8 "), std::string::npos)
            << side;
    }
}

TEST_F(TargetStreamTest, AFormatWithoutByteRateIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    client.build(CONNECT_REQ);
    client.request->set(CONNECT_REQ, STATUS_NONE, uint64_t{CH2 | BASE_48000});
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), CONNECT_ANS);
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
    EXPECT_FALSE(session().streaming);
}

// Out-of-order data is captured in order; the hole makes the target ask
// for a resend from the first missing packet; DISCONNECT ends the capture.
TEST_F(TargetStreamTest, DataIsCapturedInOrderGapsAskForResendAndDisconnectClosesIt)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    ASSERT_TRUE(connect(client));
    for (uint16_t k : {0, 1, 4, 5}) sendData(client, k);
    SynchroInfo info;
    ASSERT_TRUE(nextInfo(client, info));
    EXPECT_EQ(info.kind, SynchroInfo::Kind::Resend);
    EXPECT_EQ(info.firstResend, 2);
    // The resent packets, then the stream goes on.
    for (uint16_t k : {2, 3, 6}) sendData(client, k);
    ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 7; }));
    EXPECT_EQ(session().resendRequests, 1u);

    ASSERT_TRUE(disconnect(client));
    EXPECT_FALSE(session().streaming);
    EXPECT_EQ(readFile(capture), expectedCapture({0, 1, 2, 3, 4, 5, 6}));
    const std::string side = readFile(capture + ".streams");
    EXPECT_NE(side.find("end offset=56 packets=7 bytes=56 reason=disconnect"), std::string::npos) << side;
    // A repeated request after the end gets the same answer.
    EXPECT_TRUE(disconnect(client));
}

// A stream whose host falls silent (gone without its goodbye) ends once the
// host has sent nothing for StreamTimeout: held packets are written, the
// side file and the record say "timeout", and another host may connect.
// Data keeps it alive; until the end another host is refused.
TEST_F(TargetStreamTest, AStreamWhoseHostFallsSilentEndsAfterStreamTimeout)
{
    ASSERT_NO_FATAL_FAILURE(serve("StreamTimeout=1000\n"));
    ASSERT_TRUE(connect(client));
    TargetClient other;  // on another host
    ASSERT_TRUE(openClient(other, 2));
    const auto began = std::chrono::steady_clock::now();
    // Data every 100 ms for 1.2 s, longer than the time out: the stream runs.
    for (uint16_t k = 0; k < 12; ++k) {
        sendData(client, k == 11 ? 12 : k);  // 11 never comes: 12 waits behind a hole
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 11; }));
    EXPECT_TRUE(session().streaming);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1200));
    ASSERT_FALSE(connect(other, PCM16_48K, 2));

    // Then nothing: the stream ends (the bound is generous, the order is
    // the point).
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.streaming; }));
    const auto s = session();
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(readFile(capture), expectedCapture({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
    const std::string side = readFile(capture + ".streams");
    EXPECT_NE(side.find("gap first=11 count=1 offset=88\nend offset=96 packets=12 bytes=96 reason=timeout"),
              std::string::npos)
        << side;
    using Line = std::pair<std::string, std::string>;
    const auto lines = recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Line{"", "timeout"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Line{"CONNECT_REQ", "refused"}), 1);

    // The output is free: the other host streams.
    ASSERT_TRUE(connect(other, PCM16_48K, 2));
    sendData(other, 0, false, 8, 2);
    ASSERT_TRUE(waitFor([](const auto& st) { return st.nextSequence == 1 && st.streams == 2; }));
}

// A new stream request from the stream's own host address (another port: a
// daemon killed and started again, a node made anew) takes the output once
// the running stream has heard nothing for 500 ms: at once when it already
// has, else the request is held until it has (a restarted daemon may ask
// sooner than that). The old stream ends with reason "takeover", on record,
// and the new one captures from its first packet. A stream that is still
// fed is never taken over (its next packet refuses the held request), and
// another host never takes a running stream, silent or not: it waits for
// StreamTimeout (3 s by default, far off here).
TEST_F(TargetStreamTest, ASilentStreamIsTakenOverOnlyByItsOwnHostAddress)
{
    struct Case {
        const char* name;
        size_t node;     // of the newcomer
        int silenceMs;   // after the old stream's last packet, before the request
        bool fed;        // the old stream is fed every 20 ms meanwhile
        bool takes;
        int held;        // record lines of a held request
    };
    const Case cases[] = {
        {"the same host after a long silence", 0, 800, false, true, 0},
        {"the same host soon after the last packet", 0, 100, false, true, 1},
        {"the same host while the stream is fed", 0, 0, true, false, 1},
        {"another host after a long silence", 2, 800, false, false, 0},
        {"another host while the stream is fed", 2, 0, true, false, 0},
    };
    using Line = std::pair<std::string, std::string>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serve(""));
        ASSERT_TRUE(connect(client));
        for (uint16_t k = 0; k < 5; ++k) sendData(client, k);
        ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 5; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.silenceMs));
        std::atomic<bool> feeding{c.fed};
        std::thread feeder([&] {
            for (uint16_t k = 5; feeding.load(); ++k) {
                sendData(client, k);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        TargetClient newcomer;
        bool answered = false;
        if (openClient(newcomer, c.node)) {
            newcomer.build(CONNECT_REQ);
            newcomer.request->set(CONNECT_REQ, STATUS_NONE, uint64_t{PCM16_48K});
            const auto asked = std::chrono::steady_clock::now();
            answered = newcomer.exchange(target(19701, c.node), 3000);
            // A held request is decided well within StreamTimeout.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
        }
        feeding = false;
        feeder.join();
        ASSERT_TRUE(answered);
        ASSERT_EQ(newcomer.answer->getMessage(), CONNECT_ANS);
        EXPECT_EQ((newcomer.answer->getStatus() & STATUS_OK) != 0, c.takes);
        const auto lines = recorded();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), Line{"", "takeover"}), c.takes ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), Line{"CONNECT_REQ", "held"}), c.held);
        // Every request decided once: the first start, and the newcomer's.
        const auto decided = std::count(lines.begin(), lines.end(), Line{"CONNECT_REQ", "answered"}) +
                             std::count(lines.begin(), lines.end(), Line{"CONNECT_REQ", "refused"});
        EXPECT_EQ(decided, 2);
        const std::string side = readFile(capture + ".streams");
        if (c.takes) {
            EXPECT_NE(side.find("end offset=40 packets=5 bytes=40 reason=takeover"), std::string::npos) << side;
            // The new stream is the one heard now.
            sendData(newcomer, 0, false, 8, c.node);
            ASSERT_TRUE(waitFor([](const auto& s) { return s.streams == 2 && s.nextSequence == 1; }));
            EXPECT_EQ(session().takeovers, 1u);
        } else {
            EXPECT_EQ(side.find("reason="), std::string::npos) << side;
            const auto s = session();
            EXPECT_TRUE(s.streaming);
            EXPECT_EQ(s.streams, 1u);
            EXPECT_EQ(s.takeovers, 0u);
            EXPECT_EQ(s.timeouts, 0u);
        }
    }
}

// Info requests get a status report in the configured form; with the
// buffer full and nothing more sent, the level falls as the clock drains it.
TEST_F(TargetStreamTest, InfoRequestsReportALevelThatFallsWithThePlaybackClock)
{
    const struct {
        const char* form;
        SynchroInfo::Kind kind;
    } cases[] = {
        {"level", SynchroInfo::Kind::Level},
        {"error", SynchroInfo::Kind::Error},
        {"ratio", SynchroInfo::Kind::Ratio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Target level 100 ms (19,200 bytes); 40 packets of 960 bytes fill
        // twice that, which the clock drains in 200 ms.
        ASSERT_NO_FATAL_FAILURE(serve(std::string("Report=") + c.form + "\nTargetLevel=1000\n"));
        ASSERT_TRUE(connect(client));
        for (uint16_t k = 0; k < 39; ++k) sendData(client, k, false, 960);
        sendData(client, 39, true, 960);
        SynchroInfo first;
        ASSERT_TRUE(nextInfo(client, first));
        EXPECT_EQ(first.kind, c.kind);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        client.build(SYNCHRO_STATUS_REQ);
        ASSERT_TRUE(client.exchange(target()));
        ASSERT_EQ(client.answer->getMessage(), SYNCHRO_STATUS_ANS);
        // The status answer carries the same report; read it as one.
        SynchroInfo later;
        const uint16_t o0 = client.answer->getOption0();
        const uint16_t o1 = client.answer->getOption1();
        const uint16_t o2 = client.answer->getOption2();
        const auto value = [&](const SynchroInfo& i) -> double {
            switch (i.kind) {
            case SynchroInfo::Kind::Level: return static_cast<double>(i.level) / i.targetLevel;
            case SynchroInfo::Kind::Error: return 1.0 + i.error / 16384.0;
            case SynchroInfo::Kind::Ratio: return i.level / 8192.0;
            default: return -1;
            }
        };
        later.kind = c.kind;
        if (c.kind == SynchroInfo::Kind::Level) {
            later.level = o1;
            later.targetLevel = o2;
        } else if (c.kind == SynchroInfo::Kind::Error) {
            later.error = static_cast<int16_t>(static_cast<uint16_t>(o0 << 1)) >> 1;
        } else {
            later.level = o0;
        }
        // At first up to twice the target (some may have drained already
        // on a slow run), after 120 ms or more clearly less, and never
        // negative.
        EXPECT_GT(value(first), 1.0);
        EXPECT_LE(value(first), 2.0);
        EXPECT_LT(value(later), value(first) - 0.5);
        EXPECT_GE(value(later), 0.0);
        EXPECT_EQ(session().reports, 1u);
    }
}

// The compact framings carry the same bytes to the data port; without a
// data port the answer tells the host to use the full framing.
TEST_F(TargetStreamTest, CompactFramingsCarryTheSameBytesToTheDataPort)
{
    const struct {
        const char* setting;
        StatusID selector;
        uint16_t dataPort;
        int framing;
    } cases[] = {
        {"DataPort=19801\n", static_cast<StatusID>(FRAMING_TRAILER), 19801, FRAMING_TRAILER},
        {"DataPort=19801\n", static_cast<StatusID>(FRAMING_PREFIX), 19801, FRAMING_PREFIX},
        {"", static_cast<StatusID>(FRAMING_TRAILER), 0, FRAMING_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        ASSERT_NO_FATAL_FAILURE(serve(c.setting));
        client.build(CONNECTMS_REQ);
        client.request->set(CONNECTMS_REQ, c.selector, PCM16_48K);
        client.request->resize(14);
        std::memset(client.request->get_data(), 0, 14);
        ASSERT_TRUE(client.exchange(target()));
        ASSERT_EQ(client.answer->getMessage(), CONNECTMS_ANS);
        ASSERT_NE(client.answer->getStatus() & STATUS_OK, 0);
        EXPECT_EQ(client.answer->getOption0(), 19701);
        EXPECT_EQ(client.answer->getOption1(), c.dataPort);
        EXPECT_EQ(session().framing, c.framing);

        ConnectionBuffer packet(client.socket(), c.framing);
        const uint16_t port = c.dataPort != 0 ? c.dataPort : 19701;
        // 150 packets: the 7-bit tags wrap; 131 comes before 130.
        std::vector<uint16_t> order;
        for (uint16_t k = 0; k < 150; ++k) order.push_back(k);
        std::swap(order[130], order[131]);
        for (uint16_t k : order) {
            packet._clear();
            setSynchroData(packet, k, true, k == 149);
            packet.resize(8);
            const auto p = payloadOf(k);
            std::memcpy(packet.get_data(), p.data(), 8);
            packet.setTo(target(port));
            packet.update();
            ASSERT_TRUE(client.socket().send(&packet.packet()));
            // Paced, so that no socket buffer overflows on a slow machine.
            if (k % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        SynchroInfo info;
        ASSERT_TRUE(nextInfo(client, info));
        // The swap asked for a resend of 130 first.
        EXPECT_EQ(info.kind, SynchroInfo::Kind::Resend);
        EXPECT_EQ(info.firstResend, 130);
        ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 150; })) << session().nextSequence;
        ASSERT_TRUE(disconnect(client));
        std::vector<uint16_t> all;
        for (uint16_t k = 0; k < 150; ++k) all.push_back(k);
        EXPECT_EQ(readFile(capture), expectedCapture(all));
        // Every data packet is recorded as such, wherever it came.
        size_t data = 0;
        for (const auto& line : recorded()) data += line.first == "SYNCHRO_DATA" ? 1 : 0;
        EXPECT_EQ(data, 150u);
    }
}

// A raw packet socket on node 0's lab interface, and that interface's MAC.
class RawSender {
public:
    RawSender(const lab::Lab& net, uint16_t etherType)
    {
        net.run(0, [&] {
            fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
            if (fd_ < 0) return;
            ifreq request{};
            std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", net[0].ifname.c_str());
            if (::ioctl(fd_, SIOCGIFHWADDR, &request) == 0)
                mac.set(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data));
        });
        index_ = static_cast<int>(net[0].ifindex);
        type_ = etherType;
    }
    ~RawSender()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && !mac.is_empty(); }

    bool send(const ConnectionBuffer& frame, const ZEFRA::MACAddress& to)
    {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(type_);
        at.sll_ifindex = index_;
        at.sll_halen = 6;
        to.get(at.sll_addr);
        const auto& p = frame.packet();
        return ::sendto(fd_, p.data + p.offset, static_cast<size_t>(p.len), 0, reinterpret_cast<const sockaddr*>(&at),
                        sizeof(at)) == p.len;
    }

    ZEFRA::MACAddress mac;

private:
    int fd_ = -1;
    int index_ = 0;
    uint16_t type_ = 0;
};

// Frames of both lengths (with and without the short-frame extension) reach
// the capture in order; frames from another MAC are not taken.
TEST_F(TargetStreamTest, TheRawEthernetFramingCarriesTheSameBytes)
{
    constexpr uint16_t TYPE = 0x88B5;
    ASSERT_NO_FATAL_FAILURE(serve("EtherType=0x88b5\nSubType=5\n"));
    RawSender raw(labNet(), TYPE);
    ASSERT_TRUE(raw.ok());
    client.build(CONNECTMS_REQ);
    client.request->set(CONNECTMS_REQ, static_cast<StatusID>(FRAMING_ETHER), PCM16_48K);
    client.request->resize(14);
    std::memset(client.request->get_data(), 0, 8);
    raw.mac.get(client.request->get_data() + 8);
    ASSERT_TRUE(client.exchange(target()));
    ASSERT_EQ(client.answer->getMessage(), CONNECTMS_ANS);
    ASSERT_NE(client.answer->getStatus() & STATUS_OK, 0);
    EXPECT_EQ(client.answer->getOption0(), 19701);
    EXPECT_EQ(client.answer->getOption1(), TYPE);
    EXPECT_EQ(client.answer->getOption2(), 5);
    ASSERT_EQ(client.answer->size_data(), 6u);
    ZEFRA::MACAddress targetMac;
    targetMac.set(client.answer->get_data());
    EXPECT_FALSE(targetMac.is_empty());

    ConnectionBuffer frame(client.socket(), FRAMING_ETHER);
    std::string expected;
    const auto sendFrame = [&](uint16_t k, const ZEFRA::MACAddress& from, bool keep) {
        const uint32_t n = k % 2 == 0 ? 8 : 60;  // short frames and long ones
        frame.setEther(from, targetMac, TYPE, 5);
        frame._clear();
        setSynchroData(frame, k, true, false);
        frame.resize(static_cast<uint16_t>(n));
        const auto p = payloadOf(k, n);
        std::memcpy(frame.get_data(), p.data(), n);
        frame.update();
        ASSERT_TRUE(raw.send(frame, targetMac));
        if (keep) expected.append(p.begin(), p.end());
    };
    ZEFRA::MACAddress stranger;
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x99};
    stranger.set(other);
    for (uint16_t k = 0; k < 6; ++k) sendFrame(k, raw.mac, true);
    sendFrame(6, stranger, false);
    ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 6 && s.foreign == 1; }));
    ASSERT_TRUE(disconnect(client));
    EXPECT_EQ(readFile(capture), expected);
}

TEST_F(TargetStreamTest, TheRawEthernetFramingIsRefusedWhereNotOffered)
{
    ASSERT_NO_FATAL_FAILURE(serve("DataPort=19801\n"));
    client.build(CONNECTMS_REQ);
    client.request->set(CONNECTMS_REQ, static_cast<StatusID>(FRAMING_ETHER), PCM16_48K);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getMessage(), CONNECTMS_ANS);
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
    EXPECT_FALSE(session().streaming);
}

// Only the host that started the stream feeds, queries or stops it; another
// sender is recorded and ignored, and may not take the stream over.
TEST_F(TargetStreamTest, AForeignSenderIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    ASSERT_TRUE(connect(client));
    TargetClient other;  // on another host
    ASSERT_TRUE(openClient(other, 2));
    sendData(client, 0);
    sendData(other, 1, true, 8, 2);
    other.build(SYNCHRO_STATUS_REQ);
    ASSERT_TRUE(other.send(target(19701, 2)));
    other.build(DISCONNECT_REQ);
    ASSERT_TRUE(other.send(target(19701, 2)));
    ASSERT_TRUE(waitFor([](const auto& s) { return s.foreign == 3; }));
    // Refused a takeover, while the first host's stream runs on.
    other.build(CONNECT_REQ);
    other.request->set(CONNECT_REQ, STATUS_NONE, uint64_t{PCM16_48K});
    ASSERT_TRUE(other.exchange(target(19701, 2)));
    EXPECT_EQ(other.answer->getStatus() & STATUS_OK, 0);
    SynchroInfo info;
    EXPECT_FALSE(nextInfo(other, info, 100));
    const auto s = session();
    EXPECT_TRUE(s.streaming);
    EXPECT_EQ(s.nextSequence, 1);
    EXPECT_EQ(s.capturedBytes, 8u);
    EXPECT_EQ(s.streams, 1u);
    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(recorded(), (std::vector<Line>{{"CONNECT_REQ", "answered"},
                                              {"SYNCHRO_DATA", "captured"},
                                              {"SYNCHRO_DATA", "ignored"},
                                              {"SYNCHRO_STATUS_REQ", "ignored"},
                                              {"DISCONNECT_REQ", "ignored"},
                                              {"CONNECT_REQ", "refused"}}));
}

TEST_F(TargetStreamTest, ChosenDropsAreDroppedOnceAndAskedForAgain)
{
    ASSERT_NO_FATAL_FAILURE(serve("DropData=2,4\n"));
    ASSERT_TRUE(connect(client));
    for (uint16_t k = 0; k < 6; ++k) sendData(client, k);
    SynchroInfo info;
    ASSERT_TRUE(nextInfo(client, info));
    ASSERT_EQ(info.kind, SynchroInfo::Kind::Resend);
    EXPECT_EQ(info.firstResend, 2);
    for (uint16_t k = 2; k < 6; ++k) sendData(client, k);
    ASSERT_TRUE(waitFor([](const auto& s) { return s.nextSequence == 6; }));
    ASSERT_TRUE(disconnect(client));
    EXPECT_EQ(readFile(capture), expectedCapture({0, 1, 2, 3, 4, 5}));
}

// Random drops lose each sequence number at most once, so a host that
// resends everything it is asked for still delivers the whole stream.
TEST_F(TargetStreamTest, RandomDropsAreRecoveredByResends)
{
    ASSERT_NO_FATAL_FAILURE(serve("DropRandom=200\n"));
    ASSERT_TRUE(connect(client));
    const uint16_t count = 100;
    uint16_t sent = 0;
    // A host that resends from the requested number up to its newest.
    const auto drainRequests = [&] {
        SynchroInfo info;
        while (nextInfo(client, info, 30)) {
            if (info.kind != SynchroInfo::Kind::Resend) continue;
            for (uint16_t k = info.firstResend; k != sent; ++k) sendData(client, k);
        }
    };
    for (; sent < count; ++sent) {
        sendData(client, sent);
        if (sent % 10 == 9) drainRequests();
    }
    for (int round = 0; round < 10 && session().nextSequence != count; ++round) {
        // The tail has no later packet to show a hole: resend it.
        for (uint16_t k = session().nextSequence; k != count; ++k) sendData(client, k);
        drainRequests();
    }
    ASSERT_TRUE(waitFor([&](const auto& s) { return s.nextSequence == count; }));
    EXPECT_GT(session().resendRequests, 0u);
    ASSERT_TRUE(disconnect(client));
    std::vector<uint16_t> all;
    for (uint16_t k = 0; k < count; ++k) all.push_back(k);
    EXPECT_EQ(readFile(capture), expectedCapture(all));
}

TEST_F(TargetStreamTest, ASilentTargetStopsAnsweringMidStream)
{
    ASSERT_NO_FATAL_FAILURE(serve("SilentAfter=3\n"));
    ASSERT_TRUE(connect(client));
    sendData(client, 0);
    sendData(client, 1);
    sendData(client, 2, true);
    SynchroInfo info;
    ASSERT_TRUE(nextInfo(client, info));
    sendData(client, 3, true);
    EXPECT_FALSE(nextInfo(client, info, 200));
    client.build(DISCONNECT_REQ);
    ASSERT_TRUE(client.send(target()));
    IPAddress from;
    EXPECT_FALSE(client.receive(from, 200));
    EXPECT_EQ(session().nextSequence, 3);
}

TEST_F(TargetStreamTest, ABogusResendReachesHalfTheSequenceSpaceBack)
{
    ASSERT_NO_FATAL_FAILURE(serve("BogusResend=2\n"));
    ASSERT_TRUE(connect(client));
    sendData(client, 0);
    sendData(client, 1);
    SynchroInfo info;
    ASSERT_TRUE(nextInfo(client, info));
    EXPECT_EQ(info.kind, SynchroInfo::Kind::Resend);
    EXPECT_EQ(info.firstResend, static_cast<uint16_t>(2 - 0x8000));
}

// TARGETLOG_REQ on the discovery port turns forwarding of the target's log
// lines on and off.
TEST_F(TargetStreamTest, LogLinesAreForwardedWhileAsked)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    const auto ask = [&](uint16_t on) {
        client.build(TARGETLOG_REQ, STATUS_NONE, on);
        ASSERT_TRUE(client.exchange(target(19642)));
        EXPECT_EQ(client.answer->getMessage(), TARGETLOG_ANS);
        EXPECT_EQ(client.answer->getOption0(), on);
    };
    ASSERT_NO_FATAL_FAILURE(ask(1));
    client.build(CONNECT_REQ);
    client.request->set(CONNECT_REQ, STATUS_NONE, uint64_t{PCM16_48K});
    ASSERT_TRUE(client.send(target()));
    bool answered = false;
    std::string line;
    IPAddress from;
    while ((!answered || line.empty()) && client.receive(from, 1000)) {
        if (client.answer->getMessage() == CONNECT_ANS) answered = true;
        if (client.answer->getMessage() == TARGETLOG_ANS && client.answer->getOption0() == 2) {
            EXPECT_EQ(from, target(19642));
            line = client.text();
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_NE(line.find("output 1 start "), std::string::npos) << line;

    ASSERT_NO_FATAL_FAILURE(ask(0));
    ASSERT_TRUE(disconnect(client));
    EXPECT_FALSE(client.receive(from, 100));
}

TEST(TargetStreamConfig, StreamKeysAreReadAndCheckedPerOutput)
{
    TargetConfig config;
    std::string error;
    ASSERT_TRUE(TargetConfig::fromString("[output1]\nCapture=/tmp/x\nReport=ratio\nClockPpm=-250\nTargetLevel=300\n"
                                         "ReorderWindow=8\nInvertPhase=yes\nDataPort=19800\nDropData=1,7\n"
                                         "DropRandom=5\nSilentAfter=9\nBogusResend=4\nStreamTimeout=1500\n",
                                         config, error))
        << error;
    const auto& o = config.outputs.at(0);
    EXPECT_EQ(o.capturePath, "/tmp/x");
    EXPECT_EQ(o.reportForm, static_cast<uint8_t>(ReportForm::Ratio));
    EXPECT_EQ(o.clockPpm, -250);
    EXPECT_EQ(o.targetLevel, 300);
    EXPECT_EQ(o.reorderWindow, 8);
    EXPECT_TRUE(o.invertPhase);
    EXPECT_EQ(o.dataPort, 19800);
    EXPECT_EQ(o.dropData, (std::vector<uint16_t>{1, 7}));
    EXPECT_EQ(o.dropRandom, 5);
    EXPECT_EQ(o.silentAfter, 9u);
    EXPECT_EQ(o.bogusResend, 4u);
    EXPECT_EQ(o.streamTimeoutMs, 1500u);

    const struct {
        const char* text;
        const char* key;
    } bad[] = {
        {"[output1]\nReport=loud\n", "Report"},
        {"[output1]\nReorderWindow=12\n", "ReorderWindow"},
        {"[output1]\nReorderWindow=128\n", "ReorderWindow"},
        {"[output1]\nDataPort=19701\n", "DataPort"},
        {"[output1]\nDataPort=19642\n", "DataPort"},
        {"[target]\nOutputs=2\n[output1]\nDataPort=19702\n", "Port"},
        {"[output1]\nDropRandom=1001\n", "DropRandom"},
        {"[output1]\nClockPpm=lots\n", "ClockPpm"},
        {"[output1]\nEtherType=0x100\n", "EtherType"},
        {"[output1]\nSubType=128\n", "SubType"},
        {"[output1]\nStreamTimeout=3600001\n", "StreamTimeout"},
        {"[output1]\nStreamTimeout=soon\n", "StreamTimeout"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(TargetConfig::fromString(b.text, config, error)) << b.text;
        EXPECT_NE(error.find(b.key), std::string::npos) << error;
    }
}

}  // namespace
