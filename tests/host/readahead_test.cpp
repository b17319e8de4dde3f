// How many blocks a node's session reads ahead of the worker.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/syncMem.h"

namespace {

struct ReadAheadCase {
    const char* name;
    uint64_t setting;
    uint64_t periodBytes;
    uint64_t bytesPerSecond;
    uint64_t blocks;
};

constexpr uint64_t CD_RATE = 44100 * 4;     // 16-bit stereo
constexpr uint64_t HIRES_RATE = 96000 * 6;  // 24-bit stereo
constexpr uint64_t LOW_RATE = 48000 * 4;    // 16-bit stereo

const ReadAheadCase CASES[] = {
    // Periods of about 20 ms: eight hold far more than the minimum.
    {"TwentyMsPeriodsKeepTheSetting", 8, 882 * 4, CD_RATE, 8},
    {"LargerSettingIsKept", 16, 1920 * 6, HIRES_RATE, 16},
    // Periods of 1 ms: fifty of them make the 50 ms.
    {"OneMsPeriodsAreRaised", 8, 48 * 4, LOW_RATE, 50},
    {"FiveMsPeriods", 8, 240 * 4, LOW_RATE, 10},
    // Exactly 50 ms with the setting: nothing to add.
    {"ExactlyTheMinimum", 8, 300 * 4, LOW_RATE, 8},
    // 7 ms periods: 7.14 of them, rounded up.
    {"RoundedUp", 2, 336 * 4, LOW_RATE, 8},
    {"TinyPeriodsAreBounded", 8, 4, LOW_RATE, SyncMem::MAX_READ_AHEAD_BLOCKS},
    {"SettingAboveTheBoundIsKept", 300, 4, LOW_RATE, 300},
    {"NoPeriodKeepsTheSetting", 8, 0, LOW_RATE, 8},
    {"NoRateKeepsTheSetting", 8, 192, 0, 8},
};

class ReadAhead : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAhead, CoversTheMinimumWithinTheBound)
{
    const ReadAheadCase& c = GetParam();
    EXPECT_EQ(SyncMem::readAheadBlocks(c.setting, c.periodBytes, c.bytesPerSecond), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(Periods, ReadAhead, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ReadAheadCase>& item) {
                             return std::string(item.param.name);
                         });

}  // namespace
