// The host's settings operations, transfers, firmware texts and reboot
// against the software target running as its own process in a private lab:
// what the host gets back, what the target's record shows it was sent, and
// the bytes the target stored.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "base/CRC16.h"
#include "stream/Find.h"
#include "stream/TargetSetting.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/stream/FindInNode.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using IP = ZEFRA::IPAddress;
using testsupport::LogCapture;

namespace {

// Priority filters for LogCapture::lines.
constexpr const char* ERROR = testsupport::ERROR_PRIORITY;
constexpr const char* INFO = testsupport::INFO_PRIORITY;

// Areas: 0 plain (1024 x 8 x 4 = 32768 bytes), 1 loses slot 1 once, 2 loses
// slot 1 at every arrival, 3 refuses every finish, 4 is large, 5 loses the
// last slot of a burst once (which only the CRC can tell), 6 loses slot 1
// twice.
std::string settingsText(const std::string& dir)
{
    // Twenty-one losses of slot 1 for area 2, so every resend of that slot is lost too.
    std::string loseAlways = "1";
    for (int i = 0; i < 20; ++i) loseAlways += ",1";
    // [transferN] describes area N-1, so the test indices 0 to 6 map to transfer1 to transfer7,
    // and index 7 has no area. Setting 7 names no choices and selects 7, which is read back as
    // "unknown".
    return "[target]\nFwVersion=4.2.0\nFwURL=http://updates.invalid/t.bin\n"
           "Settings=9\nSinkSettings=2\nTransferAreas=7\n"
           "[setting1]\nType=text\nName=Room\nValueText=Den\n"
           "[setting2]\nType=number\nName=Gain\nMinimum=0\nMaximum=100\nValue=40\n"
           "[setting3]\nType=signed\nName=Balance\nMinimum=-10\nMaximum=10\nValue=-3\n"
           "[setting4]\nType=switch\nName=Loudness\nValue=1\n"
           "[setting5]\nType=choice\nName=Filter\nMinimum=1\nMaximum=3\nValue=2\n"
           "Choice1=Sharp\nChoice2=Slow\nChoice3=Short\n"
           "[setting6]\nType=choicetext\nName=Input\nMinimum=0\nMaximum=2\nValue=1\n"
           "Choice0=USB\nChoice1=Net\nChoice2=Optical\n"
           "[setting7]\nType=choicetext\nName=Mode\nMaximum=2\nSelected=7\n"
           "[setting8]\nType=range\nName=Level\nMaximum=50\nValue=25\n"
           "[setting9]\nType=99\nName=Odd\nValue=12\n"
           "[sinksetting1]\nType=switch\nName=Mute\nChoice0=Off\nChoice1=On\n"
           "[sinksetting2]\nType=number\nName=Trim\nMaximum=20\nValue=3\n"
           "[transfer1]\nFile=" + dir + "/area0.bin\n"
           "[transfer2]\nLose=1\nFile=" + dir + "/area1.bin\n"
           "[transfer3]\nLose=" + loseAlways + "\n"
           "[transfer4]\nRefuse=yes\n"
           "[transfer5]\nSlotSize=1400\nSlots=64\nSequences=64\nFile=" + dir + "/area4.bin\n"
           "[transfer6]\nLose=2\nFile=" + dir + "/area5.bin\n"
           "[transfer7]\nLose=1,1\nFile=" + dir + "/area6.bin\n";
}

// The same size and seed always give the same bytes, and tests use different seeds, so a file left
// by an earlier test cannot pass for the new data.
std::vector<uint8_t> bytesOf(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One target process serves every test in the suite, so settings and stored files carry over from
// test to test.
class TransferTarget : public lab::TargetSuite<> {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's in place, which is why the name lives in a writable array.
        char dir[] = "/tmp/transfertarget.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_NO_FATAL_FAILURE(TargetSuite::SetUpTestSuite());
        // Node 1 runs the target with the settings, areas and file paths of settingsText.
        target_ = &keepTarget(1, settingsText(dir_));
        ASSERT_TRUE(target_->start()) << target_->errors();
    }
    static void TearDownTestSuite()
    {
        TargetSuite::TearDownTestSuite();
        target_ = nullptr;
        // The area files are removed first, so the directory is empty for rmdir.
        for (const char* f : {"area0.bin", "area1.bin", "area4.bin", "area5.bin", "area6.bin"})
            std::remove((dir_ + "/" + f).c_str());
        ::rmdir(dir_.c_str());
    }

    // The target's link-local address on node 1, scoped to node 0's interface, from which the host
    // speaks.
    IP target() const
    {
        IP a;
        EXPECT_TRUE(a.set_V6_str((*net_)[1].link_local));
        a.if_index = (*net_)[0].ifindex;
        a.setPort(19642);
        return a;
    }

    // Runs f with a Find named "Transfer Host" on node 0, and fails the test if that cannot be
    // done.
    void withFind(const std::function<void(Find&)>& f) const
    {
        ASSERT_TRUE(findlab::withFind(*net_, 0, "Transfer Host", f));
    }

    // Sends data to area index. The window limits a burst: 0 sent 3000 bytes in one burst and 2000
    // in two. Each progress report is recorded when a vector is given.
    bool transfer(int index, const std::vector<uint8_t>& data, uint64_t window,
                  std::vector<std::pair<uint16_t, uint16_t>>* progress = nullptr)
    {
        bool ok = false;
        withFind([&](Find& find) {
            ok = find.Transfer(target(), index, ZEFRA::BufferCS_const(data.data(), data.size()), window,
                               [&](uint16_t s, uint16_t q) {
                                   if (progress != nullptr) progress->emplace_back(s, q);
                               });
        });
        return ok;
    }

    // The requests with this MessageID the target received since the test
    // started, in order.
    std::vector<TARGET::TargetRecord> asked(uint16_t message) const { return newRecords(*target_, message); }

    // Path of a stored area file in the suite's directory.
    static std::string file(const char* name) { return dir_ + "/" + name; }

    // Set once per suite in SetUpTestSuite and cleared after teardown.
    static inline lab::TargetProcess* target_ = nullptr;
    static inline std::string dir_;
};

// ------------------------------------------------------------- settings

TEST_F(TransferTarget, SettingsOfEveryTypeAsTheHostReadsThem)
{
    struct Expect {
        int kind;
        const char* name;
        const char* valueText;
        std::vector<std::string> choices;
        int value, minimum, maximum, selected;
    };
    const Expect expected[] = {
        {KIND_TEXT, "Room", "Den", {}, 0, 0, 0, 0},
        {KIND_NUMBER, "Gain", "", {}, 40, 0, 100, 40},
        {KIND_NUMBER, "Balance", "", {}, -3, -10, 10, -3},
        {KIND_SWITCH, "Loudness", "", {"disable", "enable"}, 1, 0, 1, 1},
        {KIND_CHOICE, "Filter", "", {"Sharp", "Slow", "Short"}, 2, 1, 3, 1},
        {KIND_CHOICE_TEXT, "Input", "Net", {"USB", "Net", "Optical"}, 1, 0, 2, 1},
        {KIND_CHOICE_TEXT, "Mode", "unknown", {"", "", ""}, 0, 0, 2, 7},
        {KIND_RANGE, "Level", "", {}, 25, 0, 50, 25},
        {KIND_UNKNOWN, "Odd", "", {}, 12, 0, 0, 12},
    };
    // Both readings come from the same target; asked() below sees the requests of both, plain
    // first.
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "variant" : "plain");
        std::list<Find::TargetSettingInfo> settings;
        bool ok = false;
        withFind([&](Find& find) { ok = find.TargetSetting(target(), settings, variant); });
        ASSERT_TRUE(ok);
        ASSERT_EQ(settings.size(), std::size(expected));
        auto it = settings.begin();
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            const auto& s = *it++;
            EXPECT_EQ(s.kind, e.kind);
            EXPECT_EQ(s.name, e.name);
            EXPECT_EQ(s.valueText, e.valueText);
            EXPECT_EQ(s.choices, e.choices);
            EXPECT_EQ(s.value, e.value);
            EXPECT_EQ(s.minimum, e.minimum);
            EXPECT_EQ(s.maximum, e.maximum);
            EXPECT_EQ(s.selected, e.selected);
        }
    }
    // The variant asked with option1 = 2, except for the choice-text kind.
    std::vector<uint16_t> variants;
    for (const auto& r : asked(TARGETSETTING_SET_REQ)) {
        if (r.option[1] != 3) variants.push_back(r.option[1]);
    }
    // Nine plain value queries, then the variant: 2 for settings 1 to 5, 0 for the two choice-text
    // settings 6 and 7, and 2 for settings 8 and 9.
    EXPECT_EQ(variants, (std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 0, 0, 2, 2}));
}

TEST_F(TransferTarget, SinkSettingsAreTheirOwnList)
{
    std::list<Find::TargetSettingInfo> settings;
    bool ok = false;
    withFind([&](Find& find) { ok = find.SinkSetting(target(), settings, false); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.front().name, "Mute");
    EXPECT_EQ(settings.front().choices, (std::vector<std::string>{"Off", "On"}));
    EXPECT_EQ(settings.back().name, "Trim");
    EXPECT_EQ(settings.back().value, 3);
    // Reading the sink list sends no descriptor request of the target list.
    EXPECT_TRUE(asked(TARGETSETTING_REQ).empty());
}

TEST_F(TransferTarget, ChangesAreTakenWithinTheRangeAndFinalesCarryTheFlag)
{
    bool number = false, text = false, choice = false, sink = false, finale = false, sinkFinale = false;
    bool outside = true;
    std::list<Find::TargetSettingInfo> settings, sinkSettings;
    withFind([&](Find& find) {
        // -7 travels as the 16-bit word 0xFFF9 and reads back as -7 from the signed setting.
        number = find.setTargetSetting(target(), 3, static_cast<uint16_t>(-7));
        text = find.setTargetSetting(target(), 1, std::string("Lounge"));
        // Choice text with an empty text and value 2, so the text read back comes from choice 2.
        choice = find.setTargetSetting(target(), 6, std::string(), 2);
        // 20 is Trim's maximum, so the upper bound itself is accepted.
        sink = find.setSinkSetting(target(), 2, 20);
        // Outside the range: refused, and the target keeps the value.
        outside = find.setTargetSetting(target(), 2, 101);
        finale = find.TargetSettingFinale(target(), true);
        sinkFinale = find.SinkSettingFinale(target(), false);
        find.TargetSetting(target(), settings, false);
        find.SinkSetting(target(), sinkSettings, false);
    });
    EXPECT_TRUE(number);
    EXPECT_TRUE(text);
    EXPECT_TRUE(choice);
    EXPECT_TRUE(sink);
    EXPECT_TRUE(finale);
    EXPECT_TRUE(sinkFinale);
    EXPECT_FALSE(outside);
    ASSERT_EQ(settings.size(), 9u);
    // Counts settings from 1, as the target does.
    auto at = [&](size_t i) { return *std::next(settings.begin(), static_cast<std::ptrdiff_t>(i - 1)); };
    EXPECT_EQ(at(3).value, -7);
    EXPECT_EQ(at(1).valueText, "Lounge");
    EXPECT_EQ(at(6).value, 2);
    EXPECT_EQ(at(6).valueText, "Optical");  // no text of its own: the choice's
    EXPECT_EQ(at(2).value, 40);
    ASSERT_EQ(sinkSettings.size(), 2u);
    EXPECT_EQ(sinkSettings.back().value, 20);

    const auto finales = asked(TARGETSETTING_SET_REQ);
    bool sawFinale = false;
    // The target finale was sent with flag true, so option 1 = 1 on setting 0.
    for (const auto& r : finales) sawFinale = sawFinale || (r.option[0] == 0 && r.option[1] == 1);
    EXPECT_TRUE(sawFinale);
    bool sawSinkFinale = false;
    // The sink finale was sent with flag false, so option 1 = 2.
    for (const auto& r : asked(SINKSETTING_SET_REQ)) sawSinkFinale = sawSinkFinale || (r.option[0] == 0 && r.option[1] == 2);
    EXPECT_TRUE(sawSinkFinale);

    // Put the changed values back for the other tests.
    withFind([&](Find& find) {
        find.setTargetSetting(target(), 3, static_cast<uint16_t>(-3));
        find.setTargetSetting(target(), 1, std::string("Den"));
        find.setTargetSetting(target(), 6, std::string(), 1);
        find.setSinkSetting(target(), 2, 3);
    });
}

// ------------------------------------------------------------- firmware

TEST_F(TransferTarget, FirmwareTextsAndReboot)
{
    std::string version, location;
    bool v = false, l = false, plain = false, valued = false;
    withFind([&](Find& find) {
        v = find.FwVersion(target(), version);
        l = find.FwURL(target(), location);
        // With the flag false, the 5 is not sent; the record below shows option 0 = 0.
        plain = find.Reboot(target(), false, 5);
        valued = find.Reboot(target(), true, 9);
    });
    EXPECT_TRUE(v);
    EXPECT_EQ(version, "4.2.0");
    EXPECT_TRUE(l);
    EXPECT_EQ(location, "http://updates.invalid/t.bin");
    EXPECT_TRUE(plain);
    EXPECT_TRUE(valued);
    const auto reboots = asked(REBOOT_REQ);
    ASSERT_EQ(reboots.size(), 2u);
    EXPECT_EQ(reboots[0].option[0], 0);
    EXPECT_EQ(reboots[1].option[0], 9);
}

// ------------------------------------------------------------- transfer

TEST_F(TransferTarget, ThreeThousandBytesInOneBurstOfThreeSlots)
{
    const auto data = bytesOf(3000, 1);
    std::vector<std::pair<uint16_t, uint16_t>> progress;
    // One progress report, (0, 4), for the whole transfer.
    ASSERT_TRUE(transfer(0, data, 0, &progress));
    EXPECT_EQ(progress, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 4}}));
    const auto slots = asked(TRANSFERDATA_REQ);
    ASSERT_EQ(slots.size(), 3u);
    // 3000 bytes in 1024-byte slots: 1024 + 1024 + 952.
    const uint32_t sizes[] = {1024, 1024, 952};
    for (uint16_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The top bit marks the last slot of a burst: here only slot 2, since with window 0 all
        // three form one burst.
        EXPECT_EQ(slots[i].option[0], i == 2 ? 0x8001 : 0x0001);
        EXPECT_EQ(slots[i].option[1], i);
        EXPECT_EQ(slots[i].option[2], i);
        EXPECT_EQ(slots[i].option[3], 0);
        // The record's payload field holds the slot's byte count.
        EXPECT_EQ(slots[i].payload, sizes[i]);
    }
    EXPECT_EQ(readFile(file("area0.bin")), data);
}

TEST_F(TransferTarget, AWindowOfTwoThousandMakesTwoBursts)
{
    const auto data = bytesOf(3000, 2);
    ASSERT_TRUE(transfer(0, data, 2000));
    const auto slots = asked(TRANSFERDATA_REQ);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].option[0], 0x0001);
    // With window 2000, slot 1 (2048 bytes sent) ends the first burst, and slot 2 ends the second.
    EXPECT_EQ(slots[1].option[0], 0x8001);
    EXPECT_EQ(slots[2].option[0], 0x8001);
    // Only requests are recorded, so this stays 0 even though answers were sent.
    EXPECT_EQ(asked(TRANSFERDATA_ANS).size(), 0u);  // answers are not requests
    EXPECT_EQ(readFile(file("area0.bin")), data);
}

TEST_F(TransferTarget, StoredDataEqualsTheFileForSeveralSizes)
{
    // Exactly one slot, one sequence, a sequence and a byte, a full area, and
    // one large file in the large area.
    const struct {
        int index;
        uint32_t size;
        const char* file;
    } cases[] = {
        {0, 1, "area0.bin"},        {0, 1024, "area0.bin"},   {0, 8193, "area0.bin"},
        {0, 32768, "area0.bin"},    {4, 1400u * 64 * 40 + 77, "area4.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The seed is the size, so each case writes bytes that differ from the last and a stale
        // file cannot match.
        const auto data = bytesOf(c.size, c.size);
        ASSERT_TRUE(transfer(c.index, data, 0));
        EXPECT_EQ(readFile(file(c.file)), data);
    }
}

TEST_F(TransferTarget, CapacityTooSmallIsRefusedBeforeAnySlot)
{
    LogCapture log;
    // 40000 bytes exceed area 0's 32768.
    EXPECT_FALSE(transfer(0, bytesOf(40000, 3), 0));
    EXPECT_EQ(LogCapture::lines(ERROR, "slot siz miss ").size(), 1u);
    // The refusal comes before any data request reaches the target.
    EXPECT_TRUE(asked(TRANSFERDATA_REQ).empty());
}

TEST_F(TransferTarget, ALossReportResendsFromTheReportedSlot)
{
    LogCapture log;
    const auto data = bytesOf(3000, 4);
    ASSERT_TRUE(transfer(1, data, 0));
    std::vector<uint16_t> sent;
    for (const auto& r : asked(TRANSFERDATA_REQ)) sent.push_back(r.option[1]);
    // Area 1 loses slot 1 once; the host resends from slot 1, so slot 2 goes out twice as well.
    EXPECT_EQ(sent, (std::vector<uint16_t>{0, 1, 2, 1, 2}));
    EXPECT_EQ(LogCapture::lines(INFO, "Retry Detect err ").size(), 1u);
    EXPECT_EQ(readFile(file("area1.bin")), data);
}

TEST_F(TransferTarget, ASlotReportedOnceMoreIsResentOnceMore)
{
    LogCapture log;
    const auto data = bytesOf(3000, 9);
    ASSERT_TRUE(transfer(6, data, 0));
    std::vector<uint16_t> sent;
    for (const auto& r : asked(TRANSFERDATA_REQ)) sent.push_back(r.option[1]);
    // Area 6 loses slot 1 twice; each report resends slots 1 and 2, with one retry logged per
    // loss.
    EXPECT_EQ(sent, (std::vector<uint16_t>{0, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(LogCapture::lines(INFO, "Retry Detect err ").size(), 2u);
    EXPECT_EQ(readFile(file("area6.bin")), data);
}

TEST_F(TransferTarget, TheEleventhLossEndsTheTransfer)
{
    LogCapture log;
    EXPECT_FALSE(transfer(2, bytesOf(3000, 5), 0));
    // Area 2 loses slot 1 at every arrival; at the eleventh loss the host logs its count and gives
    // up.
    EXPECT_EQ(LogCapture::lines(ERROR, "Transfer error "), (std::vector<std::string>{"Transfer error 11"}));
    // A transfer that gives up sends no finish.
    EXPECT_TRUE(asked(TRANSFERFINISH_REQ).empty());
}

TEST_F(TransferTarget, AnEmptyTransferFinishesWithCrcZero)
{
    ASSERT_TRUE(transfer(0, {}, 0));
    EXPECT_TRUE(asked(TRANSFERDATA_REQ).empty());
    const auto finish = asked(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 1u);
    // Option 1 of the finish carries the CRC, which is 0 for no data.
    EXPECT_EQ(finish[0].option[1], 0x0000);
    // The empty transfer leaves area 0's file empty.
    EXPECT_TRUE(readFile(file("area0.bin")).empty());
}

TEST_F(TransferTarget, ARefusedFinishEndsTheTransfer)
{
    LogCapture log;
    // Area 3 refuses every finish, so even 100 bytes fail at the finish.
    EXPECT_FALSE(transfer(3, bytesOf(100, 6), 0));
    EXPECT_EQ(LogCapture::lines(ERROR, "TransferStrp error ").size(), 1u);
}

TEST_F(TransferTarget, DataThatNeverArrivedFailsTheCrc)
{
    // The burst's last slot is lost; the acknowledgement can only name it,
    // which the host takes as confirmed, so the finish must catch it.
    LogCapture log;
    const auto data = bytesOf(3000, 7);
    EXPECT_FALSE(transfer(5, data, 0));
    EXPECT_EQ(LogCapture::lines(ERROR, "TransferStrp error ").size(), 1u);
    const auto finish = asked(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 1u);
    // The host sends the CRC of all the data it meant to send, not of what arrived, so the
    // target's check fails.
    ZEFRA::CRC16 crc;
    crc.update(ZEFRA::BufferCS_const(data.data(), data.size()));
    EXPECT_EQ(finish[0].option[1], crc.get());
    // A second try goes through and is stored.
    ASSERT_TRUE(transfer(5, data, 0));
    EXPECT_EQ(readFile(file("area5.bin")), data);
}

TEST_F(TransferTarget, MissingAreaIsNoSupport)
{
    LogCapture log;
    // Index 7 has no [transfer8] section.
    EXPECT_FALSE(transfer(7, bytesOf(10, 8), 0));
    EXPECT_EQ(LogCapture::lines(ERROR, "no support Transfer ").size(), 1u);
}

}  // namespace
