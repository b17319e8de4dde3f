#include "stream/Profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/Clock.h"
#include "base/SysLog.h"
#include "base/SysLogVelanto.h"

using namespace VELANTO;
using ZEFRA::Clock;

namespace VELANTO {

bool operator==(const Profile& a, const Profile& b)
{
    return std::tie(a.cycle, a.fixedSize, a.packDataSize, a.frames, a.packets, a.minCycle, a.mode) ==
           std::tie(b.cycle, b.fixedSize, b.packDataSize, b.frames, b.packets, b.minCycle, b.mode);
}

void PrintTo(const Profile& p, std::ostream* os)
{
    *os << "{cycle " << p.cycle << ", fixedSize " << p.fixedSize << ", packDataSize " << p.packDataSize
        << ", frames " << p.frames << ", packets " << p.packets << ", minCycle " << p.minCycle << ", mode "
        << p.mode << "}";
}

}  // namespace VELANTO

namespace {

constexpr Clock US = ZEFRA::CLOCK_MICROSECOND;
constexpr Clock MS = ZEFRA::CLOCK_MILLISECOND;

FormatConfigure pcm(FormatID type, unsigned long rate, unsigned channels)
{
    FormatConfigure f;
    f.setFormat(type);
    f.setSpeed(rate);
    f.setChannel(channels);
    return f;
}

FormatConfigure dsd(FormatID type, unsigned long rate, unsigned channels, FormatID order = DSD_LSB | DSD_LITTLE)
{
    return pcm(type | order | DSD_WORD32, rate, channels);
}

// 44,100 Hz, 16 bit, 2 channels: B = 176,400, F = 4.
const FormatConfigure CD = pcm(PCM_S16, 44100, 2);
// 1-bit DSD at 11,289,600 Hz, 2 channels in 32-bit containers: B = 2,822,400, F = 8.
const FormatConfigure DSD256 = dsd(DSD1, 11289600, 2);

ProfileMaker maker(FormatConfigure f, uint16_t size = 1432, uint16_t count = 10, Clock limit = 400 * US)
{
    ProfileMaker m;
    m.setConfig(f, limit, size, count);
    return m;
}

Profile profile(Clock cycle, uint32_t fixedSize, uint32_t packDataSize, int32_t frames, uint16_t packets,
                uint32_t mode, Clock minCycle = 0)
{
    Profile p;
    p.cycle = cycle;
    p.fixedSize = fixedSize;
    p.packDataSize = packDataSize;
    p.frames = frames;
    p.packets = packets;
    p.minCycle = minCycle;
    p.mode = mode;
    return p;
}

// Whole frames per packet in 14-bit fixed point.
constexpr int32_t q14(uint32_t wholeFrames) { return static_cast<int32_t>(wholeFrames << 14); }

// The Part's worked results, reused below.
const Profile CD_FIX_1MS = profile(1 * MS, 0, 184, 722534, 1, PROFILE_MODE_FIX);  // 44.1 frames
const Profile CD_VAR_1MS = profile(1021 * US, 180, 180, q14(45), 1, PROFILE_MODE_VAR);
const Profile CD_FIX_10MS = profile(10 * MS, 0, 912, 3612672, 2, PROFILE_MODE_FIX);  // 220.5 frames
const Profile CD_MAX_1MS = profile(8118 * US, 1432, 1432, q14(358), 1, PROFILE_MODE_VAR);

// --- log capture ---------------------------------------------------------------

std::mutex captured_lock;
std::vector<std::string> captured;

// Keeps the text after the header ("<134>Mmm DD hh:mm:ss localhost ").
void capture(const char* line, uint64_t length)
{
    const std::string whole(line, length);
    const std::string marker = "localhost ";
    const size_t at = whole.find(marker);
    std::lock_guard<std::mutex> lock(captured_lock);
    captured.push_back(at == std::string::npos ? whole : whole.substr(at + marker.size()));
}

// Log lines (their text after the header) of what a test runs, at level 6.
class LoggedProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ZEFRA::SysLog::initialize(16, capture));
        SysLogVelanto::velanto_log = 6;
        take();
    }
    void TearDown() override
    {
        SysLogVelanto::velanto_log = -1;
        ZEFRA::SysLog::finalize();
    }

    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(captured_lock);
        std::vector<std::string> out;
        out.swap(captured);
        return out;
    }

    static bool has(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

}  // namespace

// --- the calculators -------------------------------------------------------------

TEST(ProfileMaker, StartsWithOneSecondAndOnePacket)
{
    const ProfileMaker m;
    EXPECT_EQ(Profile(m), profile(ZEFRA::CLOCK_SECOND, 0, 0, 0, 1, 0));
    EXPECT_EQ(std::tuple(m.min, m.max, m.prof, m.baseMin, m.frameMax),
              std::tuple(uint16_t{0}, uint16_t{0}, uint16_t{0}, 0u, 0u));
    EXPECT_EQ(std::tuple(m.config, m.limitCycle, m.PackDataSize, m.PackDataCount, m.fallback, m.RezuzodivMode),
              std::tuple(FormatConfigure{}, Clock{0}, uint16_t{0}, uint16_t{0}, false, false));
}

TEST(ProfileMaker, WorkedExamples)
{
    enum Op { BY_FIX, BY_VAR, BY_FIX_AUTO, BY_VAR_AUTO, BY_SIZE_MAX };
    struct Case {
        const char* name;
        FormatConfigure format;
        Op op;
        Clock arg;  // the cycle, or limitCycle for BY_SIZE_MAX
        Profile expected;
    };
    const Case cases[] = {
        {"CD Fix 1 ms", CD, BY_FIX, 1 * MS, CD_FIX_1MS},
        {"CD Var 1 ms: 45 frames, the cycle they last", CD, BY_VAR, 1 * MS, CD_VAR_1MS},
        {"CD Fix 10 ms: two packets", CD, BY_FIX, 10 * MS, CD_FIX_10MS},
        {"CD SizeMax to 1 ms", CD, BY_SIZE_MAX, 1 * MS, CD_MAX_1MS},
        // 117.4824 frames: whole microseconds per packet, 1000 / 3 = 333.
        {"DSD Fix 1 ms", DSD256, BY_FIX, 1 * MS, profile(1 * MS, 0, 976, 1924831, 3, PROFILE_MODE_FIX)},
        {"DSD Var 1 ms", DSD256, BY_VAR, 1 * MS, profile(998 * US, 1408, 1408, q14(176), 2, PROFILE_MODE_VAR)},
        // n = 1 and n = 2 both give 1021 µs: the one-packet profile stands.
        {"CD VarAuto 1 ms", CD, BY_VAR_AUTO, 1 * MS, CD_VAR_1MS},
        // n = 1 shortens the cycle to 7850 µs; n = 2 keeps 10 ms.
        {"CD FixAuto 10 ms", CD, BY_FIX_AUTO, 10 * MS, CD_FIX_10MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(c.format, 1432, 10, c.op == BY_SIZE_MAX ? c.arg : 400 * US);
        bool ok = false;
        switch (c.op) {
        case BY_FIX: ok = m.configTransferFix(c.arg, 0); break;
        case BY_VAR: ok = m.configTransferVar(c.arg, 0); break;
        case BY_FIX_AUTO: ok = m.configTransferFixAuto(c.arg); break;
        case BY_VAR_AUTO: ok = m.configTransferVarAuto(c.arg); break;
        case BY_SIZE_MAX: ok = m.configTransferSizeMax(); break;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(Profile(m), c.expected);
    }
}

TEST(ProfileMaker, FixShortensTheCycleInStepsUntilItFits)
{
    struct Case {
        const char* name;
        uint16_t size;
        int count;
        Clock cycle;
        Profile expected;
    };
    const Case cases[] = {
        // 10 ms needs 1820 bytes; one 1432-byte packet holds 7850 µs (1428 bytes).
        {"one packet", 1432, 1, 10 * MS, profile(7850 * US + 1, 0, 1428, 5671895, 1, PROFILE_MODE_FIX)},
        // The count is also capped by the session's count (10 here).
        {"count above the budget", 1432, 500, 10 * MS, CD_FIX_10MS},
        // 44.1 frames with the worker's 3 % feedback headroom need 46 frames
        // (184 bytes) per packet: two packets of 92 bytes fit 100, one does not.
        {"packets of 100 bytes", 100, 2, 1 * MS, profile(1 * MS, 0, 92, 361267, 2, PROFILE_MODE_FIX)},
        {"one packet of 100 bytes", 100, 1, 1 * MS, profile(500 * US + 1, 0, 92, 361267, 1, PROFILE_MODE_FIX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(CD, c.size, 10);
        EXPECT_TRUE(m.configTransferFix(c.cycle, c.count));
        EXPECT_EQ(Profile(m), c.expected);
    }
}

TEST(ProfileMaker, FixEndsQuicklyForAnyCycle)
{
    // 10^18 ps lies on the 50 µs grid plus 1 ps after the first step down;
    // 78,750 µs is the longest such cycle that 10 packets of 1432 bytes hold.
    ProfileMaker m = maker(CD);
    ASSERT_TRUE(m.configTransferFix(1000000000000000000ull, 0));
    EXPECT_EQ(Profile(m), profile(78750 * US + 1, 0, 1432, 5689958, 10, PROFILE_MODE_FIX));
    // 2^63 ps steps down 184 billion times; the cycle found lies within one
    // step of where 10 packets stop holding it (78,798 µs).
    ASSERT_TRUE(m.configTransferFix(Clock{1} << 63, 0));
    EXPECT_GT(m.cycle, 78748 * US);
    EXPECT_LT(m.cycle, 78799 * US);
    // Negative as a signed value after one step down: nothing to try.
    EXPECT_FALSE(m.configTransferFix(UINT64_MAX, 0));
    EXPECT_FALSE(m.configTransferFix((Clock{1} << 63) + 50 * US, 0));
}

TEST(ProfileMaker, FixKeepsTheLargestPacketWithinThePacketSize)
{
    // 8-bit, 6 channels (F = 6), 64-byte packets, 10 ms: 2730 bytes with the
    // headroom would go into 43 packets, but 232 µs per packet are 10.23
    // frames, so packets of 11 frames (66 bytes) would be cut. 46 packets of
    // 217 µs carry 9.57 frames, at most 10 (60 bytes) even with the
    // worker's largest correction.
    ProfileMaker m = maker(pcm(PCM_S8, 44100, 6), 64, 64);
    ASSERT_TRUE(m.configTransferFix(10 * MS, 0));
    EXPECT_EQ(Profile(m), profile(10 * MS, 0, 60, 156789, 46, PROFILE_MODE_FIX));
}

TEST(ProfileMaker, RandomNeedsAMinimumOfOneMicrosecondBelowTheCycle)
{
    struct Case {
        Clock minCycle;
        bool ok;
    };
    const Case cases[] = {
        {US / 2, false},   // below 1 µs
        {US - 1, false},
        {2 * MS, false},   // not below the cycle
        {1 * MS, false},
        {US, true},
        {500 * US, true},
        {1 * MS - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minCycle);
        ProfileMaker m = maker(CD);
        EXPECT_EQ(m.configTransferRandom(c.minCycle, 1 * MS, 0), c.ok);
        if (c.ok) {
            Profile expected = CD_FIX_1MS;
            expected.minCycle = c.minCycle;
            expected.mode = PROFILE_MODE_RANDOM;
            EXPECT_EQ(Profile(m), expected);
        }
    }
}

TEST(ProfileMaker, SizeFixSplitsIntoWholeFramePackets)
{
    struct Case {
        unsigned long size;
        bool ok;
        Profile expected;
    };
    const Case cases[] = {
        // 1000 bytes in one packet: 250 frames last 5668.9 µs.
        {1000, true, profile(5669 * US, 1000, 1000, q14(250), 1, PROFILE_MODE_VAR)},
        // 3000 bytes: three packets of 1000.
        {3000, true, profile(17007 * US, 1000, 1000, q14(250), 3, PROFILE_MODE_VAR)},
        // 1003 bytes: whole frames only.
        {1003, true, profile(5669 * US, 1000, 1000, q14(250), 1, PROFILE_MODE_VAR)},
        {3, false, {}},                   // less than a frame
        {11 * 1432, false, {}},           // more packets than the session's 10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ProfileMaker m = maker(CD);
        EXPECT_EQ(m.configTransferSizeFix(c.size), c.ok);
        if (c.ok) {
            EXPECT_EQ(Profile(m), c.expected);
        }
    }
}

TEST(ProfileMaker, SizeMaxStopsAtTheLimitOrAtTheWholeBudget)
{
    struct Case {
        const char* name;
        uint16_t count;
        Clock limit;
        Profile expected;
    };
    const Case cases[] = {
        {"zero limit: one packet", 10, 0, CD_MAX_1MS},
        // 12 packets last 97,415 µs, 13 last 105,533 µs.
        {"100 ms", 20, 100 * MS, profile(105533 * US, 1432, 1432, q14(358), 13, PROFILE_MODE_VAR)},
        // The session allows 10: 10 x 1432 bytes last 81,180 µs.
        {"100 ms, 10 packets", 10, 100 * MS, profile(81180 * US, 1432, 1432, q14(358), 10, PROFILE_MODE_VAR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(CD, 1432, c.count, c.limit);
        m.mode = PROFILE_MODE_RANDOM;  // an earlier result's mode does not carry over
        m.minCycle = 3 * US;
        EXPECT_TRUE(m.configTransferSizeMax());
        EXPECT_EQ(Profile(m), c.expected);
    }
}

TEST(ProfileMaker, NoBudgetNoProfile)
{
    struct Case {
        const char* name;
        uint16_t size;
        uint16_t count;
        int countArgument;
    };
    const Case cases[] = {
        {"packet size 0", 0, 10, 0},
        {"packet count 0", 1432, 0, 0},
        {"count argument negative", 1432, 10, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(CD, c.size, c.count);
        m.cycle = 7;
        m.packets = 3;
        m.frames = 5;
        m.mode = 2;
        const Profile before = m;
        EXPECT_FALSE(m.configTransferFix(1 * MS, c.countArgument));
        EXPECT_FALSE(m.configTransferVar(1 * MS, c.countArgument));
        EXPECT_FALSE(m.configTransferRandom(100 * US, 1 * MS, c.countArgument));
        if (c.countArgument == 0) {
            EXPECT_FALSE(m.configTransferFixAuto(1 * MS));
            EXPECT_FALSE(m.configTransferVarAuto(1 * MS));
            EXPECT_FALSE(m.configTransferSizeFix(100));
        }
        EXPECT_EQ(Profile(m), before);  // nothing touched
        if (c.countArgument == 0) {
            EXPECT_FALSE(m.configTransferSizeMax());
            EXPECT_FALSE(Profile(m).isUsable(c.size));
        }
    }
}

// --- target parameters --------------------------------------------------------

TEST(ProfileMaker, SetParameterStoresAndClearsTheCycle)
{
    ProfileMaker m;
    EXPECT_TRUE(m.setParameter(100, 200, 0x0C, 4, 8));
    EXPECT_EQ(m.cycle, 0u);
    EXPECT_EQ(std::tuple(m.min, m.max, m.prof, m.baseMin, m.frameMax),
              std::tuple(uint16_t{100}, uint16_t{200}, uint16_t{0x0C}, 4u, 8u));
}

TEST(ProfileMaker, SetParameterAllZeroIsNothingAnnounced)
{
    for (bool before : {false, true}) {
        SCOPED_TRACE(before);
        ProfileMaker m;
        m.RezuzodivMode = before;
        EXPECT_FALSE(m.setParameter(0, 0, 0, 4, 8));
        EXPECT_EQ(m.RezuzodivMode, before);
        EXPECT_EQ(m.cycle, 0u);
        // and the search then has nothing to go by
        m.setConfig(CD, 1 * MS, 1432, 10);
        EXPECT_FALSE(m.configTransferAuto());
    }
}

TEST(ProfileMaker, SetParameterRecognisesTheTargetPeriods)
{
    const uint16_t periods[] = {5,    10,   16,   20,   33,   41,   52,    83,
                                104,  166,  208,  333,  416,  520,  833,   1041,
                                1666, 2083, 3333, 4166, 8333, 16666, 33333};
    for (uint16_t min : periods) {
        SCOPED_TRACE(min);
        ProfileMaker m;
        EXPECT_TRUE(m.setParameter(min, 0, 0x04, 0, 0));
        EXPECT_TRUE(m.RezuzodivMode);
    }
    struct Case {
        uint16_t min;
        uint16_t prof;
        bool rezuzodiv;
    };
    const Case cases[] = {
        {3, 0x20, true},   // 3 counts only when the target sets the cycle
        {3, 0x24, true},
        {3, 0x04, false},
        {0, 0x20, false},  // min 0 clears it
        {4, 0x20, false},
        {100, 0x20, false},
        {334, 0x00, false},
        {65535, 0x20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min);
        ProfileMaker m;
        m.RezuzodivMode = !c.rezuzodiv;
        EXPECT_TRUE(m.setParameter(c.min, 1, c.prof, 0, 0));
        EXPECT_EQ(m.RezuzodivMode, c.rezuzodiv);
    }
}

// --- the target-driven search -----------------------------------------------------

TEST_F(LoggedProfile, TargetDrivenSearchBranches)
{
    const FormatConfigure dat = pcm(PCM_S16, 48000, 2);        // B = 192,000, F = 4
    const FormatConfigure wide = pcm(PCM_S24, 48000, 8);       // B = 1,152,000, F = 24
    const FormatConfigure eightK = [] {
        FormatConfigure f = pcm(PCM_S16, 44100, 2);
        f.setSpeed(8000);
        return f;
    }();
    struct Case {
        const char* name;
        FormatConfigure format;
        uint16_t size;
        Clock limit;
        uint16_t min, max, prof;
        unsigned baseMin, frameMax;
        bool fallback;
        bool ok;
        Profile expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // r = 8 x 48,000 = 384,000; r / 300 = 1280 bytes = 160 frames of 8 in
        // one packet; 640 bytes of 16-bit stereo last 10/3 ms >= MIN 3.33 ms.
        {"Rezuzodiv", dat, 1432, 400 * US, 333, 0, 0x20, 8, 8, false, true,
         profile(3333333333, 640, 640, q14(160), 1, PROFILE_MODE_SINK),
         {"SINCCYCLE=640x1 cycle=3333333333ps", "PROFILE done Rezuzodiv"}},
        {"Rezuzodiv up to the limit", dat, 1432, 10 * MS, 333, 0, 0x20, 8, 8, false, true,
         profile(10 * MS, 640, 640, q14(160), 3, PROFILE_MODE_SINK), {"PROFILE done Rezuzodiv"}},
        // 2560 bytes do not fit; halved, 1280 is still whole frames of 8.
        {"Rezuzodiv halved", dat, 1432, 400 * US, 333, 0, 0x20, 16, 8, false, true,
         profile(6666666666, 640, 640, q14(160), 2, PROFILE_MODE_SINK), {"PROFILE done Rezuzodiv"}},
        // Halved, 1280 is no multiple of 24: the target's minimum cycle
        // instead, 2557 -> 2568 bytes, two packets of 1272 (53 frames);
        // 4 packets of 1272 bytes reach MIN.
        {"Rezuzodiv fragment talt", wide, 1432, 400 * US, 333, 0, 0x20, 16, 24, false, true,
         profile(4416666666, 1272, 1272, q14(53), 4, PROFILE_MODE_SINK),
         {"RezuzodivMode fragment talt", "PROFILE done SinkCycle"}},
        // 176,400 x 1 ms = 176.4 -> 176 bytes, 44 frames; one packet lasts
        // 997.7 µs < MIN, two reach it.
        {"SinkCycle", CD, 1432, 400 * US, 100, 0, 0x20, 4, 4, false, true,
         profile(1995464852, 176, 176, q14(44), 2, PROFILE_MODE_SINK), {"PROFILE done SinkCycle"}},
        // The 8 kHz code has no byte rate: no profile after the detour.
        {"base rate talt", eightK, 1432, 400 * US, 333, 0, 0x20, 8, 8, false, false, {},
         {"RezuzodivMode base rate talt"}},
        // A target that takes only DSD reports frames of 0 bytes.
        {"no frame size", CD, 1432, 400 * US, 100, 0, 0x20, 4, 0, false, false, {}, {}},
        {"no base rate", CD, 1432, 400 * US, 100, 0, 0x20, 0, 4, false, false, {}, {}},
        // Fix from MIN = 1 ms with one packet of at most 100 bytes: shortened
        // to 500 µs, below MIN, and the same again one step up.
        {"Fix upward, one packet", CD, 100, 400 * US, 100, 1000, 0x04, 0, 0, false, false, {}, {}},
        // With the count search 1 ms goes out in two packets of 92 bytes.
        {"Fix upward, count search", CD, 100, 400 * US, 100, 1000, 0x0C, 0, 0, false, true,
         profile(1 * MS, 0, 92, 361267, 2, PROFILE_MODE_FIX), {"PROFILE done Fix"}},
        {"Fix upward, forced count search", CD, 100, 400 * US, 100, 1000, 0x04, 0, 0, true, true,
         profile(1 * MS, 0, 92, 361267, 2, PROFILE_MODE_FIX), {"PROFILE done Fix"}},
        // Var from MIN = 500 µs, packets of 64: 2 x 44 bytes last 499 µs (< MIN);
        // one step up 2 x 48 bytes last 545 µs.
        {"Var upward, count search", CD, 64, 400 * US, 50, 60, 0x0E, 0, 0, false, true,
         profile(545 * US, 48, 48, q14(12), 2, PROFILE_MODE_VAR), {"PROFILE done Var"}},
        {"Var upward, one packet", CD, 64, 400 * US, 50, 60, 0x06, 0, 0, false, false, {}, {}},
        {"Var upward, window shut", CD, 1432, 400 * US, 100, 50, 0x06, 0, 0, false, false, {}, {}},
        // Without 0x04 the target's maximum, 2 ms.
        {"Fix at the maximum", CD, 1432, 400 * US, 0, 200, 0x00, 0, 0, false, true,
         profile(2 * MS, 0, 364, 1445068, 1, PROFILE_MODE_FIX), {"PROFILE done Fix"}},
        {"Fix at the maximum, below the limit", CD, 1432, 5 * MS, 0, 200, 0x00, 0, 0, false, false, {}, {}},
        // 353 -> 356 bytes last 2019 µs, past MAX unless the window is open.
        {"Var at the maximum", CD, 1432, 400 * US, 0, 200, 0x02, 0, 0, false, false, {}, {}},
        {"Var at the maximum, window open", CD, 1432, 400 * US, 0, 200, 0x03, 0, 0, false, true,
         profile(2019 * US, 356, 356, q14(89), 1, PROFILE_MODE_VAR), {"PROFILE done Var"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(c.format, c.size, 10, c.limit);
        m.setParameter(c.min, c.max, c.prof, c.baseMin, c.frameMax);
        m.fallback = c.fallback;
        take();
        EXPECT_EQ(m.configTransferAuto(), c.ok);
        if (c.ok) {
            EXPECT_EQ(Profile(m), c.expected);
            EXPECT_TRUE(Profile(m).isUsable(c.size));
        }
        const std::vector<std::string> lines = take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "PROFILE min=" + std::to_string(c.min) + " max=" + std::to_string(c.max) +
                                     " prof" + std::to_string(c.prof) + " config" +
                                     std::to_string(c.format.getWord()) + " PackDataSize" +
                                     std::to_string(c.size) + " PackDataCount10 limitCycle" +
                                     std::to_string(c.limit / US) + " baseMin" + std::to_string(c.baseMin));
        for (const std::string& line : c.lines) EXPECT_TRUE(has(lines, line)) << line;
        if (!c.ok) {
            EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("PROFILE done", 0) == 0; }));
        }
    }
}

TEST_F(LoggedProfile, SearchWithFallBacks)
{
    struct Case {
        const char* name;
        uint16_t min, max, prof;
        unsigned frameMax;
        uint16_t size;
        Clock limit;
        Profile expected;
        bool lastResort;  // step 4 was needed
    };
    const Case cases[] = {
        // Nothing announced: the packet-count search upward from 1 ms until
        // the cycle reaches 1030 µs.
        {"nothing announced", 0, 0, 0, 0, 1432, 1 * MS,
         profile(1050 * US + 1, 0, 192, 758661, 1, PROFILE_MODE_FIX), true},
        // Var: 1021 µs falls short of 1030; one step up 188 bytes last 1066 µs.
        {"Var", 1, 1, 0x02, 0, 1432, 1 * MS, profile(1066 * US, 188, 188, q14(47), 1, PROFILE_MODE_VAR), true},
        // The forced count search of the second attempt finds it.
        {"count search forced", 100, 1000, 0x04, 0, 100, 400 * US,
         profile(1 * MS, 0, 92, 361267, 2, PROFILE_MODE_FIX), false},
        // The target sets the cycle but reports no frame size: the largest
        // packets, counted beyond the session's 10, reaching 100 ms.
        {"target cycle impossible", 100, 0, 0x20, 0, 1432, 100 * MS,
         profile(105533 * US, 1432, 1432, q14(358), 13, PROFILE_MODE_VAR), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(CD, c.size, 10, c.limit);
        m.setParameter(c.min, c.max, c.prof, 4, c.frameMax);
        take();
        EXPECT_TRUE(m.configTransferAuto(Clock{0}));
        EXPECT_EQ(Profile(m), c.expected);
        EXPECT_EQ(m.PackDataCount, 10);
        EXPECT_FALSE(m.fallback);
        const std::vector<std::string> lines = take();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "configTransferAuto 0");
        EXPECT_EQ(lines.back(), "configTransferAuto done");
        EXPECT_EQ(has(lines, "configTransferAuto falt"), c.lastResort);
    }
}

TEST(ProfileMaker, LastResortStartsFromTheGivenCycle)
{
    ProfileMaker m = maker(CD, 1432, 10, 1 * MS);
    m.setParameter(0, 0, 0, 0, 0);
    // 2 ms already exceeds 1030 µs.
    ASSERT_TRUE(m.configTransferAuto(2 * MS));
    EXPECT_EQ(m.cycle, 2 * MS);
}

// --- the session's table ------------------------------------------------------------

TEST(ProfileTable, StartsEmpty)
{
    ProfileTable t;
    EXPECT_EQ(t.getCount(), 0u);
    EXPECT_FALSE(t.getProfile(0).isUsable(1432));
}

TEST(ProfileTable, SingleProfileOperations)
{
    const ProfileInputs in{CD, 1432, 10};
    Profile random = CD_FIX_1MS;
    random.mode = PROFILE_MODE_RANDOM;
    random.minCycle = 500 * US;
    struct Case {
        const char* name;
        bool (*run)(ProfileTable&, const ProfileInputs&);
        Profile expected;
        Clock limit;  // what the maker was set up with
    };
    const Case cases[] = {
        {"Fix", [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferFix(i, 1 * MS, 0); },
         CD_FIX_1MS, 400 * US},
        {"Var", [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferVar(i, 1 * MS, 0); },
         CD_VAR_1MS, 400 * US},
        {"FixAuto", [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferFixAuto(i, 10 * MS); },
         CD_FIX_10MS, 400 * US},
        {"VarAuto", [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferVarAuto(i, 1 * MS); },
         CD_VAR_1MS, 400 * US},
        {"Random",
         [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferRandom(i, 500 * US, 1 * MS, 0); },
         random, 400 * US},
        {"VarMax", [](ProfileTable& t, const ProfileInputs& i) { return t.configTransferVarMax(i, 1 * MS); },
         CD_MAX_1MS, 1 * MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileTable t;
        EXPECT_TRUE(c.run(t, in));
        EXPECT_EQ(t.getCount(), 1u);
        EXPECT_EQ(t.getProfile(0), c.expected);
        EXPECT_EQ(t.getMaker().config, CD);
        EXPECT_EQ(t.getMaker().PackDataSize, 1432);
        EXPECT_EQ(t.getMaker().PackDataCount, 10);
        EXPECT_EQ(t.getMaker().limitCycle, c.limit);
    }
}

TEST(ProfileTable, ProfileZeroGetters)
{
    ProfileTable t;
    const ProfileInputs in{CD, 1432, 10};
    ASSERT_TRUE(t.configTransferRandom(in, 500 * US, 1 * MS, 0));
    EXPECT_EQ(t.getCycleTime(), 1 * MS);
    EXPECT_EQ(t.getMinCycleTime(), 500 * US);
    EXPECT_EQ(t.getCycleSize(CD), 44u * 4);  // whole frames of 44.1
    EXPECT_EQ(t.getCyclePackets(), 1);
    EXPECT_EQ(t.getMode(), PROFILE_MODE_RANDOM);

    ASSERT_TRUE(t.configTransferVarMax(in, 1 * MS));
    EXPECT_EQ(t.getCycleTime(), 8118 * US);
    EXPECT_EQ(t.getMinCycleTime(), 0u);
    EXPECT_EQ(t.getCycleSize(CD), 1432u);
    EXPECT_EQ(t.getMode(), PROFILE_MODE_VAR);
}

TEST(ProfileTable, FailureLeavesTheTableAsItWas)
{
    ProfileTable t;
    ASSERT_TRUE(t.configTransferFix({CD, 1432, 10}, 1 * MS, 0));
    EXPECT_FALSE(t.configTransferVar({CD, 1432, 0}, 1 * MS, 0));
    EXPECT_FALSE(t.configTransferRandom({CD, 1432, 10}, 2 * MS, 1 * MS, 0));
    EXPECT_FALSE(t.configTransferVarMax({CD, 3, 10}, 1 * MS));  // no frame fits a packet
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.getProfile(0), CD_FIX_1MS);
}

TEST_F(LoggedProfile, TwoProfileSetUp)
{
    ProfileTable t;
    t.getMaker().setParameter(0, 0, 0, 4, 4);
    const ProfileInputs in{CD, 1432, 10};
    take();
    ASSERT_TRUE(t.configTransferAuto(in, 1 * MS, 0, 10 * MS));
    EXPECT_EQ(t.getCount(), 2u);
    // Profile 0 from 1 ms up to 1030 µs, profile 1 from 10 ms up to 10.3 ms,
    // where two packets are needed.
    EXPECT_EQ(t.getProfile(0), profile(1050 * US + 1, 0, 192, 758661, 1, PROFILE_MODE_FIX));
    EXPECT_EQ(t.getProfile(1), profile(10300 * US + 1, 0, 936, 3721052, 2, PROFILE_MODE_FIX));
    EXPECT_EQ(t.getCycleTime(), 1050 * US + 1);
    EXPECT_FALSE(t.getMaker().fallback);
    EXPECT_EQ(t.getMaker().PackDataCount, 10);
    const std::vector<std::string> lines = take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "configTransferAuto  limit1000 maxPacketSize1432 maxPacketCount10");
    EXPECT_EQ(lines.back(), "configTransferAuto done");
}

TEST(ProfileTable, TwoProfileSetUpKeepsOnlyUsableProfiles)
{
    ProfileTable t;
    t.getMaker().setParameter(0, 0, 0, 4, 4);
    // 64 packets of 1432 bytes last 519.5 ms: no cycle reaches 600 ms + 3 %.
    ASSERT_TRUE(t.configTransferAuto({CD, 1432, 10}, 600 * MS, 0, 1 * MS));
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.getProfile(0), profile(1050 * US + 1, 0, 192, 758661, 1, PROFILE_MODE_FIX));

    // Neither: the table stays.
    EXPECT_FALSE(t.configTransferAuto({CD, 1432, 10}, 600 * MS, 0, 600 * MS));
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.getCycleTime(), 1050 * US + 1);
}

TEST(ProfileTable, SetConfigTransferTakesOnlyUsableProfiles)
{
    ProfileTable t;
    const ProfileInputs in{CD, 1432, 10};
    ASSERT_TRUE(t.setConfigTransfer(in, CD_VAR_1MS));
    EXPECT_EQ(t.getCount(), 1u);
    EXPECT_EQ(t.getProfile(0), CD_VAR_1MS);

    Profile tooMany = CD_VAR_1MS;
    tooMany.packets = PROFILE_PACKETS_MAX + 1;
    Profile tooBig = CD_VAR_1MS;
    tooBig.fixedSize = tooBig.packDataSize = 1433;
    Profile noCycle = CD_VAR_1MS;
    noCycle.cycle = 0;
    for (const Profile& p : {tooMany, tooBig, noCycle}) EXPECT_FALSE(t.setConfigTransfer(in, p));
    EXPECT_EQ(t.getProfile(0), CD_VAR_1MS);
}

TEST(ProfileTable, GetProfileMakerIsACopySetUpForTheLimit)
{
    ProfileTable t;
    t.getMaker().setParameter(333, 0, 0x20, 8, 8);
    ProfileMaker copy = t.getProfileMaker({CD, 1000, 7}, 3 * MS);
    EXPECT_EQ(copy.limitCycle, 3 * MS);
    EXPECT_EQ(copy.PackDataSize, 1000);
    EXPECT_EQ(copy.PackDataCount, 7);
    EXPECT_EQ(copy.config, CD);
    EXPECT_EQ(copy.min, 333);
    EXPECT_TRUE(copy.RezuzodivMode);
    copy.setParameter(1, 2, 3, 4, 5);
    EXPECT_EQ(t.getMaker().min, 333);
}

TEST(Profile, UsableChecksWhatTheWorkerReliesOn)
{
    struct Case {
        const char* name;
        Profile p;
        bool usable;
    };
    Profile random = CD_FIX_1MS;
    random.mode = PROFILE_MODE_RANDOM;
    random.minCycle = US;
    Profile randomEqual = random;
    randomEqual.minCycle = random.cycle;
    Profile randomTiny = random;
    randomTiny.minCycle = US - 1;
    Profile largest = CD_FIX_1MS;
    largest.packDataSize = 1433;
    Profile noFrames = CD_FIX_1MS;
    noFrames.frames = 0;
    Profile sixtyFour = CD_VAR_1MS;
    sixtyFour.packets = 64;
    Profile badMode = CD_VAR_1MS;
    badMode.mode = 4;
    const Case cases[] = {
        {"Fix", CD_FIX_1MS, true},
        {"Var", CD_VAR_1MS, true},
        {"64 packets", sixtyFour, true},
        {"random", random, true},
        {"random minimum at the cycle", randomEqual, false},
        {"random minimum below 1 µs", randomTiny, false},
        {"largest packet above the size", largest, false},
        {"no frames", noFrames, false},
        {"unknown mode", badMode, false},
        {"default", Profile{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.p.isUsable(1432), c.usable);
    }
}

// --- formats without a usable byte rate ---------------------------------------------

TEST(ProfileMaker, NoByteRateNoProfile)
{
    FormatConfigure eightK = pcm(PCM_S16, 44100, 2);
    ASSERT_TRUE(eightK.setSpeed(8000));
    ASSERT_EQ(eightK.getSpeed(), 0u);
    struct Case {
        const char* name;
        FormatConfigure format;
    };
    // The last ones: the byte rate exceeds 32 bits (5.78e9, 6.29e9, 25.2e9 bytes/s).
    const Case cases[] = {
        {"8 kHz code", eightK},
        {"no speed word", FormatConfigure(CH2 | PCM_S16)},
        {"S64 x 16 at 45.2 MHz", pcm(PCM_S64, 44100 * 1024, 16)},
        {"F64 x 16 at 49.2 MHz", pcm(PCM_F64, 48000 * 1024, 16)},
        {"S64 x 16 at 196.6 MHz", pcm(PCM_S64, 48000 * 4096, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(c.format, 9000, 65535, 1 * MS);
        EXPECT_FALSE(m.configTransferFix(1 * MS, 0));
        EXPECT_FALSE(m.configTransferVar(1 * MS, 0));
        EXPECT_FALSE(m.configTransferFixAuto(1 * MS));
        EXPECT_FALSE(m.configTransferVarAuto(1 * MS));
        EXPECT_FALSE(m.configTransferSizeFix(1000));
        EXPECT_FALSE(m.configTransferRandom(100 * US, 1 * MS, 0));
        EXPECT_FALSE(m.configTransferSizeMax());
        EXPECT_FALSE(Profile(m).isUsable(9000));
        m.setParameter(333, 100, 0x2C, 8, 8);
        EXPECT_FALSE(m.configTransferAuto());
        EXPECT_FALSE(m.configTransferAuto(Clock{0}));
        m.setParameter(0, 0, 0, 0, 0);
        EXPECT_FALSE(m.configTransferAuto(Clock{0}));
        EXPECT_FALSE(Profile(m).isUsable(9000));

        ProfileTable t;
        EXPECT_FALSE(t.configTransferFix({c.format, 1432, 10}, 1 * MS, 0));
        EXPECT_FALSE(t.configTransferVarMax({c.format, 1432, 10}, 1 * MS));
        EXPECT_FALSE(t.configTransferAuto({c.format, 1432, 10}, 1 * MS, 0, 1 * MS));
        EXPECT_EQ(t.getCount(), 0u);
    }
}

TEST(ProfileMaker, ByteRateIsNotCutTo32BitsOnTheWay)
{
    // 11,289,600 Hz x 32 bit x 16 channels is 5.78e9 bits per second, beyond
    // 32 bits, but 722,534,400 bytes per second are not: 64 packets of 140
    // frames (8960 bytes) last 793.6 µs.
    ProfileMaker m = maker(pcm(PCM_S32, 11289600, 16), 9000, 65535);
    ASSERT_TRUE(m.configTransferVar(1 * MS, 0));
    EXPECT_EQ(Profile(m), profile(794 * US, 8960, 8960, q14(140), 64, PROFILE_MODE_VAR));
}

// --- very fast formats ---------------------------------------------------------------

TEST(ProfileMaker, FastFormatsEndTheSearchWithARefusal)
{
    // Above about 28 MB/s one 1432-byte packet holds less than 50 µs. 768 kHz
    // x 32 bit x 16 channels = 49,152,000 bytes/s, frames of 64 bytes.
    const FormatConfigure fast = pcm(PCM_S32, 768000, 16);

    // One packet: the cycle would have to shrink below 1 µs, where it
    // carries no frame at all.
    ProfileMaker one = maker(fast, 1432, 65535);
    EXPECT_FALSE(one.configTransferFix(1 * MS, 1));

    // The count search stops at two packets of 50 µs: three packets cannot
    // carry 100 µs either, so adding one changes nothing.
    ProfileMaker count = maker(fast, 1432, 65535);
    ASSERT_TRUE(count.configTransferFixAuto(1 * MS));
    EXPECT_EQ(Profile(count), profile(50 * US + 1, 0, 1280, 314572, 2, PROFILE_MODE_FIX));

    // So the last resort, looking for 1030 µs, gets the same short cycle at
    // every step up: it ends at its ceiling, refused. Faster formats are
    // refused at once: 64 packets of 1432 bytes play less than 1030 µs.
    struct Case {
        const char* name;
        FormatConfigure format;
    };
    const Case cases[] = {
        {"49 MB/s, 64 packets play 1865 µs", fast},
        {"F64 stereo at 12.3 MHz, 196.6 MB/s", pcm(PCM_F64, 48000 * 256, 2)},
        {"DSD1 x 16 at 180.6 MHz, 361 MB/s", dsd(DSD1, 44100 * 4096, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = maker(c.format, 1432, 10, 1 * MS);
        m.setParameter(0, 0, 0, 0, 0);
        EXPECT_FALSE(m.configTransferAuto(Clock{0}));
        EXPECT_FALSE(Profile(m).isUsable(1432));
        EXPECT_EQ(m.PackDataCount, 10);

        ProfileTable t;
        t.getMaker().setParameter(0, 0, 0, 0, 0);
        EXPECT_FALSE(t.configTransferAuto({c.format, 1432, 10}, 1 * MS, 0, 1 * MS));
        EXPECT_EQ(t.getCount(), 0u);
    }
}

// --- every format, a grid of cycles and budgets ---------------------------------

namespace {

std::vector<FormatConfigure> everyValidFormat()
{
    std::vector<FormatConfigure> out;
    const unsigned channels[] = {1, 2, 4, 6, 8, 16};
    const FormatID pcmTypes[] = {PCM_S8, PCM_S16, PCM_S24, PCM_S32, PCM_S64, PCM_F32, PCM_F64};
    const FormatID orders[] = {DSD_LSB | DSD_LITTLE, DSD_LSB | DSD_BIG, DSD_MSB | DSD_LITTLE, DSD_MSB | DSD_BIG};
    for (unsigned ch : channels) {
        for (unsigned long base : {44100ul, 48000ul}) {
            for (unsigned k = 0; k <= 12; ++k) {
                for (FormatID t : pcmTypes) out.push_back(pcm(t, base << k, ch));
                if ((base << k) < 2822400) continue;
                for (FormatID t : {DSD1, DSD4})
                    for (FormatID o : orders) out.push_back(dsd(t, base << k, ch, o));
            }
        }
    }
    return out;
}

struct Budget {
    uint16_t size;
    uint16_t count;
};

// What every accepted profile must satisfy, beyond isUsable.
void checkProfile(const char* what, const ProfileMaker& m, uint64_t rate, uint32_t frame, Budget b)
{
    SCOPED_TRACE(what);
    const Profile p = m;
    ASSERT_TRUE(p.isUsable(b.size)) << ::testing::PrintToString(p);
    const unsigned allowed = std::min<unsigned>(b.count, PROFILE_PACKETS_MAX);
    EXPECT_LE(p.packets, allowed);
    if (p.fixedSize != 0) {
        EXPECT_EQ(p.fixedSize % frame, 0u);
        EXPECT_EQ(p.frames, static_cast<int32_t>((p.fixedSize / frame) << 14));
        // The cycle is the time the bytes last: to the picosecond for a
        // cycle the target sets, otherwise rounded up to a whole µs (single
        // precision may add a little for the maximum-size profile).
        const long double exact =
            static_cast<long double>(p.fixedSize) * p.packets * 1e12L / static_cast<long double>(rate);
        const long double cycle = static_cast<long double>(p.cycle);
        if (p.mode == PROFILE_MODE_SINK) {
            EXPECT_LE(cycle, exact);
            EXPECT_GT(cycle, exact - 1);
        } else {
            EXPECT_GE(cycle, exact * (1 - 1e-6L));
            EXPECT_LE(cycle, exact * (1 + 1e-6L) + 1e6L);
        }
    } else {
        // frames per packet x packets last the cycle, less up to one µs per
        // packet lost to whole microseconds per packet.
        const long double carried = static_cast<long double>(p.frames) * p.packets * 1e12L /
                                    (16384.0L * static_cast<long double>(rate / frame));
        const long double cycle = static_cast<long double>(p.cycle / US * US);
        EXPECT_LE(carried, cycle);
        EXPECT_GE(carried, cycle - (p.packets + 1) * 1e6L);
        EXPECT_LE(((static_cast<uint32_t>(p.frames) + 16383) >> 14) * frame, p.packDataSize);
    }
}

}  // namespace

TEST(ProfileMaker, EveryFormatAndBudgetGivesProfilesWithinTheBudget)
{
    const std::vector<FormatConfigure> formats = everyValidFormat();
    ASSERT_EQ(formats.size(), 7u * 6 * 26 + 2 * 4 * 6 * 14);
    ASSERT_TRUE(std::all_of(formats.begin(), formats.end(), [](FormatConfigure f) { return f.isValid(); }));
    const Clock cycles[] = {100 * US, 400 * US, 1 * MS, 2500 * US, 10 * MS, 50 * MS};
    const Budget budgets[] = {{64, 65535}, {500, 1}, {1432, 10}, {1432, 65535}, {9000, 7}, {1451, 0}};
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t stride = 3;  // a fixed third of the grid under the sanitizers
#else
    constexpr size_t stride = 1;
#endif
    size_t index = 0;
    size_t accepted = 0;
    for (const FormatConfigure& f : formats) {
        const uint64_t rate = static_cast<uint64_t>(f.getSpeed()) * f.getBits() * f.getChannel() / 8;
        const uint32_t frame = f.getWid() * f.getChannel();
        for (const Budget& b : budgets) {
            for (Clock c : cycles) {
                if (index++ % stride != 0) continue;
                SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << f.getWord() << std::dec
                                                  << " size " << b.size << " count " << b.count << " cycle "
                                                  << c);
                const bool byteRate = rate <= UINT32_MAX;
                const auto run = [&](const char* what, bool ok, const ProfileMaker& m) {
                    if (b.count == 0 || !byteRate) {
                        EXPECT_FALSE(ok) << what;
                    }
                    if (!ok) return;
                    ++accepted;
                    checkProfile(what, m, rate, frame, b);
                };
                ProfileMaker m = maker(f, b.size, b.count, c);
                const bool fix = m.configTransferFix(c, 0);
                run("Fix", fix, m);
                if (fix) {
                    EXPECT_LE(m.cycle, c);
                }
                run("Var", m.configTransferVar(c, 0), m);
                run("FixAuto", m.configTransferFixAuto(c), m);
                run("VarAuto", m.configTransferVarAuto(c), m);
                run("Random", m.configTransferRandom(c / 2, c, 0), m);
                run("SizeFix", m.configTransferSizeFix(c / US), m);
                const bool max = m.configTransferSizeMax();
                EXPECT_EQ(max, Profile(m).isUsable(b.size));
                run("SizeMax", max, m);

                // The target-driven search and its fall-backs, for a few
                // kinds of target.
                struct Target {
                    uint16_t min, max, prof;
                };
                const Target targets[] = {{0, 0, 0}, {10, 500, 0x0C}, {10, 500, 0x0E}, {333, 0, 0x20}};
                for (const Target& t : targets) {
                    SCOPED_TRACE(t.prof);
                    ProfileMaker a = maker(f, b.size, b.count, c);
                    a.setParameter(t.min, t.max, t.prof, frame, frame);
                    const bool ok = a.configTransferAuto(Clock{0});
                    EXPECT_EQ(ok, Profile(a).isUsable(b.size));
                    if (!ok) continue;
                    SCOPED_TRACE("Auto");
                    // The last resort may use the whole worker list.
                    checkProfile("Auto", a, rate, frame, {b.size, PROFILE_PACKETS_MAX});
                }
            }
        }
    }
    EXPECT_GT(accepted, index / stride);  // most of the grid has profiles
}
