// Whole sessions against the software target: what the target captured must
// be the source, bit for bit, after the pre-roll and the initial silence,
// whatever the format, the layout conversion, the polarity, the framing or
// the stream data lost on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stream/Format.h"
#include "stream/Sync.h"
#include "stream/SyncConvert.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/stream/SessionLab.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace VELANTO;
using sessionlab::Bytes;
using sessionlab::Layout;
using sessionlab::SessionLab;
using sessionlab::SessionOptions;
using sessionlab::SessionResult;
using sessionlab::TargetSettings;
using testsupport::LogCapture;
constexpr const char* INFO = testsupport::INFO_PRIORITY;

constexpr uint64_t DSD64 = CH2 | DSD1 | DSD_WORD32 | BASE_44100 | MULT_64;
// The target's DSD support words: DSD1 in 32-bit words, two channels, 44.1
// and 48 kHz x 64, 128, 256, in the byte orders given.
constexpr uint64_t DSD_RATES = 0xE0600000002ull | DSD1 | DSD_WORD32;
constexpr uint64_t LSB_BOTH = DSD_RATES | DSD_LSB | DSD_LITTLE | DSD_BIG;
constexpr uint64_t LSB_LITTLE = DSD_RATES | DSD_LSB | DSD_LITTLE;
constexpr uint64_t LSB_BIG = DSD_RATES | DSD_LSB | DSD_BIG;
constexpr uint64_t MSB_LITTLE = DSD_RATES | DSD_MSB | DSD_LITTLE;
constexpr uint64_t MSB_BIG = DSD_RATES | DSD_MSB | DSD_BIG;
// Two channels, 16/24/32-bit and float PCM at 44.1 and 48 kHz x 1, 2, 4, 8.
constexpr uint64_t PCM_WITH_FLOAT = 0x7E00000E02ull | PCM_F32;

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lab_.ok()) << lab_.error(); }

    // The capture must be silence, the expected bytes, silence.
    void expectCaptured(const SessionResult& r, Layout layout, bool inverted)
    {
        ASSERT_TRUE(r.failedStep.empty()) << r.failedStep;
        ASSERT_TRUE(r.streamed);
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.disconnectRequested);
        EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
        EXPECT_EQ(r.given, r.signal.size());
        EXPECT_EQ(r.underruns, 0u) << "the ring ran empty: silence inside the signal";
        EXPECT_TRUE(sessionlab::holdsAfterSilence(lab_.capture(), sessionlab::expectedBytes(r.signal, layout, inverted),
                                                  sessionlab::silenceOf(r.sinkConfig, inverted)));
        const std::vector<std::string> events = lab_.streamEvents();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().rfind("start offset=0 ", 0), 0u) << events.front();
        EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
        for (const std::string& e : events) {
            EXPECT_NE(e.rfind("gap ", 0), 0u) << e;
        }
        // The target itself came through unharmed.
        EXPECT_EQ(lab_.stopTarget(), 0) << lab_.target()->errors();
    }

    SessionLab lab_;
};

// ------------------------------------------------------------ formats

TEST_F(SessionE2E, EveryFormatArrivesBitExactAfterTheSilence)
{
    const struct {
        const char* name;
        uint64_t format;
        uint64_t pcmSupport;  // 0: the target's default
    } cases[] = {
        {"16-bit", CH2 | PCM_S16 | BASE_48000 | MULT_1, 0},
        {"24-bit", CH2 | PCM_S24 | BASE_44100 | MULT_2, 0},
        {"32-bit", CH2 | PCM_S32 | BASE_48000 | MULT_1, 0},
        {"float", CH2 | PCM_F32 | BASE_48000 | MULT_1, PCM_WITH_FLOAT},
        // 24-byte frames, two packets a cycle.
        {"24-bit, 8 channels", CH8 | PCM_S24 | BASE_48000 | MULT_1, PCM_WITH_FLOAT | CH8},
        {"DSD", DSD64 | DSD_LSB | DSD_LITTLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings t;
        if (c.pcmSupport != 0) t.formatPCM = static_cast<int64_t>(c.pcmSupport);
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
        SessionOptions o;
        o.format = c.format;
        const SessionResult r = lab_.runSession(o);
        EXPECT_EQ(r.sinkConfig.getWord(), c.format);
        EXPECT_EQ(r.conversion, &SyncConvert::memcpySyncOrg);
        expectCaptured(r, Layout::Same, false);
    }
}

// setSinkConfigure picks the layout the target takes; the capture is the
// source after the matching swap, whichever of the four source layouts.
TEST_F(SessionE2E, DsdLayoutConversionsArriveAsTheMatchingSwap)
{
    const struct {
        const char* line;  // the choice as logged; empty: taken as it is
        uint64_t host;     // the source's bit and byte order
        uint64_t lsb, msb; // what the target accepts
        uint64_t sink;     // the order the target gets
        Layout layout;
    } cases[] = {
        {"", DSD_MSB | DSD_BIG, LSB_BOTH, MSB_BIG, DSD_MSB | DSD_BIG, Layout::Same},
        {"DSD COVERT LSB little -> LSB Big", DSD_LSB | DSD_LITTLE, LSB_BIG, 0, DSD_LSB | DSD_BIG, Layout::ByteSwap32},
        {"DSD COVERT MSB Big -> MSB littele", DSD_MSB | DSD_BIG, LSB_BOTH, MSB_LITTLE, DSD_MSB | DSD_LITTLE,
         Layout::ByteSwap32},
        {"DSD COVERT LSB little -> MSB Big", DSD_LSB | DSD_LITTLE, 0, MSB_BIG, DSD_MSB | DSD_BIG,
         Layout::BitByteSwap32},
        {"DSD COVERT LSB Big -> MSB little", DSD_LSB | DSD_BIG, 0, MSB_LITTLE, DSD_MSB | DSD_LITTLE,
         Layout::BitByteSwap32},
        {"DSD COVERT MSB littele -> LSB littele", DSD_MSB | DSD_LITTLE, LSB_LITTLE, 0, DSD_LSB | DSD_LITTLE,
         Layout::BitSwap32},
        {"DSD COVERT MSB Big -> LSB Big", DSD_MSB | DSD_BIG, LSB_BIG, 0, DSD_LSB | DSD_BIG, Layout::BitSwap32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.line ? c.line : "direct");
        LogCapture log;
        TargetSettings t;
        t.formatDSDlsb = static_cast<int64_t>(c.lsb);
        t.formatDSDmsb = static_cast<int64_t>(c.msb);
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
        SessionOptions o;
        o.format = DSD64 | c.host;
        const SessionResult r = lab_.runSession(o);
        EXPECT_EQ(r.sinkConfig.getWord(), DSD64 | c.sink);
        if (*c.line) {
            EXPECT_TRUE(LogCapture::has(INFO, c.line));
        }
        expectCaptured(r, c.layout, false);
    }
}

// The audio is complemented exactly when the host's polarity and the
// target's differ; silence follows the same rule.
TEST_F(SessionE2E, AntiPhaseWhenTheHostAndTheTargetPolarityDiffer)
{
    const struct {
        const char* name;
        uint64_t format;
        uint64_t msb;  // the target's MSB support word (the LSB one is none)
        bool targetInverts, hostInverts;
        Layout layout;
    } cases[] = {
        {"target inverts", CH2 | PCM_S16 | BASE_48000 | MULT_1, MSB_BIG, true, false, Layout::Same},
        {"host inverts", CH2 | PCM_S24 | BASE_48000 | MULT_1, MSB_BIG, false, true, Layout::Same},
        {"both invert", CH2 | PCM_S16 | BASE_48000 | MULT_1, MSB_BIG, true, true, Layout::Same},
        {"target inverts a converted DSD stream", DSD64 | DSD_LSB | DSD_LITTLE, MSB_LITTLE, true, false,
         Layout::BitSwap32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TargetSettings t;
        t.invertPhase = c.targetInverts;
        t.formatDSDlsb = 0;
        t.formatDSDmsb = static_cast<int64_t>(c.msb);
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
        SessionOptions o;
        o.format = c.format;
        o.hostInvert = c.hostInverts;
        const SessionResult r = lab_.runSession(o);
        EXPECT_TRUE(LogCapture::has(INFO, c.targetInverts ? "Play Phase Invert" : "Play Phase Normal"));
        EXPECT_TRUE(LogCapture::has(INFO, c.hostInverts ? "Host Phase Invert" : "Host Phase Normal"));
        expectCaptured(r, c.layout, c.targetInverts != c.hostInverts);
    }
}

// ------------------------------------------------------------ losses

// Every other sequence number from first to last: single holes, each asked
// for on its own.
std::vector<uint16_t> everyOther(uint16_t first, uint16_t last)
{
    std::vector<uint16_t> s;
    for (uint32_t n = first; n <= last; n += 2) s.push_back(static_cast<uint16_t>(n));
    return s;
}

// Stream data dropped by the target is asked for again and resent: the
// capture is whole, no gap was given up.
TEST_F(SessionE2E, ResendsRepairDroppedStreamData)
{
    const struct {
        const char* name;
        unsigned perMille;
        std::vector<uint16_t> chosen;  // dropped once each
        double seconds;
        uint16_t framings;
        Sync::MSMODE msmode;
    } cases[] = {
        {"1 %", 10, {}, 1.0, 0, Sync::MS_DISABLE},
        {"5 %", 50, {}, 1.0, 0, Sync::MS_DISABLE},
        {"5 % in the prefix framing", 50, {}, 1.0, 0x2, Sync::MS_MODE2},
        // Half a second of 2 ms cycles after about 40 of pre-roll and
        // initial silence: the signal ends near packet 292, later when play
        // comes late. Losses there are asked for while the worker already
        // waits for its last report, and must still be resent before the
        // goodbye.
        {"around the end of the signal", 0, everyOther(262, 420), 0.5, 0, Sync::MS_DISABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TargetSettings t;
        t.dropRandom = c.perMille;
        t.dropData = c.chosen;
        t.framings = c.framings;
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
        SessionOptions o;
        o.msmode = c.msmode;
        o.seconds = c.seconds;
        const SessionResult r = lab_.runSession(o);
        expectCaptured(r, Layout::Same, false);

        size_t data = 0, dropped = 0;
        for (const TARGET::TargetRecord& rec : lab_.target()->records()) {
            if (rec.name != "SYNCHRO_DATA") continue;
            ++data;
            dropped += rec.action == "dropped";
        }
        ASSERT_GT(data, c.seconds * 500);
        // At least half the expected losses happened, so resends did work.
        EXPECT_GE(dropped * 2000, data * c.perMille) << dropped << " of " << data;
        // The chosen ones up to the end of the stream: the last 30 packets
        // of the signal at least.
        if (!c.chosen.empty()) {
            EXPECT_GE(dropped, 15u);
        }
        EXPECT_FALSE(LogCapture::lines(INFO, "   count resend ").empty());
    }
}

// A resend request reaching further back than the packet ring ends the
// session at once, without a goodbye; the target keeps serving.
TEST_F(SessionE2E, ResendBeyondTheRingEndsTheSessionCleanly)
{
    LogCapture log;
    TargetSettings t;
    t.bogusResend = 50;
    ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
    SessionOptions o;
    o.seconds = 1.0;
    const SessionResult r = lab_.runSession(o);
    ASSERT_TRUE(r.failedStep.empty()) << r.failedStep;
    ASSERT_TRUE(r.streamed);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_FALSE(r.disconnectRequested);
    EXPECT_LT(r.given, r.signal.size());
    EXPECT_EQ(LogCapture::lines(INFO, "   count error ").size(), 1u);
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_REQ sent"));
    for (const TARGET::TargetRecord& rec : lab_.target()->records()) {
        EXPECT_NE(rec.name, "DISCONNECT_REQ");
    }
    EXPECT_TRUE(lab_.target()->running());
    EXPECT_EQ(lab_.stopTarget(), 0);
}

// A target that never answers the goodbye keeps the worker asking for 2 s;
// closing the session meanwhile ends it at once, the socket going only
// after the worker.
TEST_F(SessionE2E, CloseWhileSayingGoodbyeDoesNotWaitForTheTarget)
{
    LogCapture log;
    TargetSettings t;
    t.targetLines = "Silent=DISCONNECT_REQ\n";
    ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
    SessionOptions o;
    bool asked = false;
    std::chrono::steady_clock::duration took{};
    o.during = [&](sessionlab::SignalSource& source) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(asked = LogCapture::has(INFO, "DISCONNECT_REQ sent")) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto began = std::chrono::steady_clock::now();
        source.close();
        took = std::chrono::steady_clock::now() - began;
    };
    const SessionResult r = lab_.runSession(o);
    ASSERT_TRUE(r.streamed) << r.failedStep;
    ASSERT_TRUE(asked);
    EXPECT_EQ(r.finalState, Sync::STATE_IDLE);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(LogCapture::has(INFO, "DISCONNECT_REQ ERROR "));
    EXPECT_FALSE(LogCapture::has(INFO, "DISCONNECT_REQ done"));
    EXPECT_TRUE(LogCapture::has(INFO, "wth end"));
}

// ------------------------------------------------------------ framings

TEST_F(SessionE2E, EveryFramingCarriesTheSameAudio)
{
    const struct {
        const char* name;     // as the target records it
        uint16_t framings;    // offered by the target
        Sync::MSMODE msmode;  // asked by the host
        uint32_t msResult;
    } cases[] = {
        {"full", 0x6, Sync::MS_DISABLE, Sync::MS_RESULT_DISABLE},
        {"trailer", 0x2, Sync::MS_MODE1, Sync::MS_RESULT_MODE1},
        {"prefix", 0x2, Sync::MS_MODE2, Sync::MS_RESULT_MODE2},
        {"ether", 0x6, Sync::MS_DDS, Sync::MS_RESULT_DDS},
        // Compact asked of a target without a data port: the start answer
        // sends the stream to the stream port in the full framing.
        {"full", 0x0, Sync::MS_MODE1, Sync::MS_RESULT_MODE1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " for mode " + std::to_string(c.msmode));
        TargetSettings t;
        t.framings = c.framings;
        ASSERT_TRUE(lab_.startTarget(t)) << lab_.error();
        SessionOptions o;
        o.msmode = c.msmode;
        const SessionResult r = lab_.runSession(o);
        EXPECT_EQ(r.msResult, c.msResult);
        expectCaptured(r, Layout::Same, false);
        const std::vector<std::string> events = lab_.streamEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.front().find(std::string(" framing=") + c.name + " "), std::string::npos) << events.front();
    }
}

}  // namespace
