// The controller's hold after a catch-up, and how the block ring reports a
// run of silence: once per run, with whose lateness caused it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/Format.h"
#include "stream/SyncBuffer.h"
#include "stream/SyncFeedback.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace VELANTO;
using testsupport::LogCapture;
constexpr const char* WARNING = testsupport::WARNING_PRIORITY;

// ------------------------------------------------------------ CatchUpHold

// One step: a late turn ending before packet `seq`, or a report answering
// the request carried by packet `seq`, with whether it may count.
struct Step {
    enum Kind { CatchUp, Report } kind;
    uint16_t seq;
    bool counts = true;
};

struct HoldCase {
    const char* name;
    std::vector<Step> steps;
};

const HoldCase HOLD_CASES[] = {
    {"NoCatchUpEveryReportCounts", {{Step::Report, 10}, {Step::Report, 30}}},
    // The request went out before the burst ended: its answer is held; the
    // first request after it counts and ends the hold.
    {"ReportOfAnEarlierRequestIsHeld",
     {{Step::CatchUp, 100}, {Step::Report, 90, false}, {Step::Report, 99, false}, {Step::Report, 100},
      {Step::Report, 101}}},
    {"ReportAfterTheBurstCountsAtOnce", {{Step::CatchUp, 100}, {Step::Report, 120}, {Step::Report, 80}}},
    // A second stall before the first was reported moves the end on; an
    // older catch-up does not move it back.
    {"LaterCatchUpExtendsTheHold",
     {{Step::CatchUp, 100}, {Step::CatchUp, 150}, {Step::CatchUp, 140}, {Step::Report, 120, false},
      {Step::Report, 150}}},
    // A worker that stays behind does not freeze the controller: after
    // MAX_HELD held reports the next counts whatever it answers.
    {"HoldIsBoundedWhenLateTurnsGoOn",
     {{Step::CatchUp, 10}, {Step::Report, 1, false}, {Step::CatchUp, 20}, {Step::Report, 2, false},
      {Step::CatchUp, 30}, {Step::Report, 3, false}, {Step::CatchUp, 40}, {Step::Report, 4, false},
      {Step::CatchUp, 50}, {Step::Report, 5}, {Step::CatchUp, 60}, {Step::Report, 6, false}}},
    // Packet numbers wrap at 16 bits.
    {"SequenceWrap",
     {{Step::CatchUp, 5}, {Step::Report, 65530, false}, {Step::Report, 4, false}, {Step::Report, 5}}},
    {"SequenceWrapAtTheEnd", {{Step::CatchUp, 65535}, {Step::Report, 65534, false}, {Step::Report, 0}}},
};

class CatchUpHoldCases : public ::testing::TestWithParam<HoldCase> {};

TEST_P(CatchUpHoldCases, ReportsCountOnlyOnceTheCatchUpWasAnswered)
{
    CatchUpHold hold;
    size_t i = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.kind == Step::CatchUp) {
            hold.noteCatchUp(s.seq);
            EXPECT_TRUE(hold.holding());
        } else {
            EXPECT_EQ(hold.admit(s.seq), s.counts) << "request " << s.seq;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hold, CatchUpHoldCases, ::testing::ValuesIn(HOLD_CASES),
                         [](const ::testing::TestParamInfo<HoldCase>& item) { return std::string(item.param.name); });

TEST(CatchUpHold, ResetForgetsAHold)
{
    CatchUpHold hold;
    hold.noteCatchUp(500);
    hold.reset();
    EXPECT_FALSE(hold.holding());
    EXPECT_TRUE(hold.admit(1));
}

// The fault the hold removes, with the controller's own arithmetic: a
// target slightly short (the drift) is corrected upwards; then a stall and
// its burst make it report far above its aim. Counted, that report cuts the
// rate by the clamp, 10 % for a whole report cycle; held, the correction
// for the drift stays, and the next report after the burst moves on from it.
TEST(CatchUpHold, BurstReportDoesNotCutTheRate)
{
    const int16_t drift = SyncFeedback::error(0, 990, 1000);  // 1 % short
    const int16_t burst = SyncFeedback::error(0, 4000, 1000);  // far above the aim

    SyncFeedback counted(1), held(1);
    for (int i = 0; i < 3; ++i) {
        counted.update(drift);
        held.update(drift);
    }
    const int16_t before = held.control();
    ASSERT_GT(before, 0);

    counted.update(burst);
    EXPECT_EQ(counted.control(), SyncFeedback::CONTROL_MIN);

    CatchUpHold hold;
    hold.noteCatchUp(200);
    if (hold.admit(180)) held.update(burst);
    EXPECT_EQ(held.control(), before);
    ASSERT_TRUE(hold.admit(230));
    held.update(drift);
    EXPECT_GT(held.control(), before);
}

// ------------------------------------------------------------ runs of silence

constexpr uint64_t HIRES = CH2 | PCM_S24 | BASE_48000 | MULT_1;
constexpr uint64_t TEN_MS = 2880;  // 48 kHz, 3 bytes, 2 channels

// A ring fed by hand whose source says why it had nothing.
class DryBuffer : public SyncBuffer {
public:
    DryBuffer()
    {
        hostConfig = FormatConfigure(HIRES);
        sinkConfig = FormatConfigure(HIRES);
    }
    DryCause dryCause() const override
    {
        ++asked;
        return cause;
    }
    DryCause cause = DryCause::SourceLate;
    mutable int asked = 0;
};

struct DryCase {
    const char* name;
    SyncBuffer::DryCause cause;
    bool counted;
    const char* text;  // the line's cause, when counted
};

const DryCase DRY_CASES[] = {
    {"ApplicationLate", SyncBuffer::DryCause::SourceLate, true, "the application did not write in time"},
    {"HostThreadLate", SyncBuffer::DryCause::ProducerLate, true, "the host's buffer thread was late"},
    {"SourceStopped", SyncBuffer::DryCause::SourceStopped, false, nullptr},
};

class DryRuns : public ::testing::TestWithParam<DryCase> {};

TEST_P(DryRuns, OneLinePerRunWithItsCause)
{
    const DryCase& c = GetParam();
    LogCapture log;
    DryBuffer b;
    b.cause = c.cause;
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    Stream block;
    _velanto_stream out;
    // The queued silence of the set-up, then three empty asks: one run.
    ASSERT_TRUE(b.getNewStream(out));
    ASSERT_TRUE(b.getNewStream(out));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(b.getNewStream(out));
        EXPECT_EQ(out.size, TEN_MS);
    }
    // Audio again ends the run; the next empty ask starts another.
    block.resize(24, 0x11);
    b.setStream(block);
    ASSERT_TRUE(b.getNewStream(out));
    EXPECT_EQ(out.size, 24u);
    ASSERT_TRUE(b.getNewStream(out));

    const std::vector<std::string> lines = LogCapture::lines(WARNING, "stream ran dry");
    if (c.counted) {
        EXPECT_EQ(b.getUnderruns(), 2u);
        EXPECT_EQ(b.getSilenceBytes(), 4 * TEN_MS);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
        EXPECT_EQ(b.asked, 2);
    } else {
        EXPECT_EQ(b.getUnderruns(), 0u);
        EXPECT_EQ(b.getSilenceBytes(), 0u);
        EXPECT_TRUE(lines.empty());
    }
    // The silence goes out either way, with its old line.
    EXPECT_TRUE(LogCapture::has(WARNING, "SyncBuffer not enough mute data return " + std::to_string(TEN_MS)));

    // A new set-up starts the figures again.
    ASSERT_TRUE(b.setupBuffer(4, 2, false, FormatConfigure()));
    EXPECT_EQ(b.getUnderruns(), 0u);
    EXPECT_EQ(b.getSilenceBytes(), 0u);
}

// An empty block (the source had nothing yet) neither starts nor ends a run.
TEST(DryRuns, EmptyBlockIsNoAudio)
{
    LogCapture log;
    DryBuffer b;
    ASSERT_TRUE(b.setupBuffer(4, 1, false, FormatConfigure()));
    _velanto_stream out;
    ASSERT_TRUE(b.getNewStream(out));  // the set-up's silence
    ASSERT_TRUE(b.getNewStream(out));  // dry: a run begins
    Stream empty;
    empty.resize(24, 0);
    empty.size = 0;
    b.setStream(empty);
    ASSERT_TRUE(b.getNewStream(out));
    EXPECT_EQ(out.size, 0u);
    ASSERT_TRUE(b.getNewStream(out));  // still the same run
    EXPECT_EQ(b.getUnderruns(), 1u);
    EXPECT_EQ(b.getSilenceBytes(), 2 * TEN_MS);
}

INSTANTIATE_TEST_SUITE_P(Causes, DryRuns, ::testing::ValuesIn(DRY_CASES),
                         [](const ::testing::TestParamInfo<DryCase>& item) { return std::string(item.param.name); });

}  // namespace
