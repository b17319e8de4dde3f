// vizirora-ctl's set and transfer against the software target, end to end:
// the program runs inside lab node 0, the target process in node 1, and
// every case is checked both by what the tool printed and by what the target
// recorded receiving (its record file). Errors must be the tool's own
// sentences, one line, with nothing of the library's log in them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CRC16.h"
#include "stream/Connection.h"
#include "target/TargetRecord.h"
#include "tests/ctl/CtlProcess.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

#ifndef VIZIRORA_CTL_BINARY
#error "VIZIRORA_CTL_BINARY must name the vizirora-ctl program"
#endif

using testctl::CtlRun;
using testctl::describe;
using testctl::TempDir;

namespace {

const char* const SETTINGS = R"([target]
Name=Set Lab
Settings=7
SinkSettings=1
[setting1]
Type=text
Name=Room
ValueText=Study
[setting2]
Type=number
Name=Delay
Minimum=10
Maximum=500
Value=120
[setting3]
Type=choice
Name=Input
Minimum=0
Maximum=2
Choice0=Analog
Choice1=Coaxial
Choice2=Optical
[setting4]
Type=signed
Name=Balance
Minimum=-10
Maximum=10
Value=0
[setting5]
Type=choicetext
Name=Filter
Minimum=1
Maximum=3
Value=1
Choice1=sharp
Choice2=slow
Choice3=short
[setting6]
Type=range
Name=Level
Minimum=0
Maximum=100
Value=50
[setting7]
Type=9
Name=Mode
[sinksetting1]
Type=switch
Name=Mute
Value=0
)";

class CtlMaintenance : public lab::LabSuite<> {
protected:
    void SetUp() override { ASSERT_NE(net_, nullptr); }

    // A target with these settings in node 1, for this test only.
    std::unique_ptr<lab::TargetProcess> start(const std::string& settings)
    {
        auto target = std::make_unique<lab::TargetProcess>(*net_, 1, settings);
        EXPECT_TRUE(target->start()) << target->errors();
        return target;
    }
    static CtlRun ctl(const std::vector<std::string>& args)
    {
        return testctl::runCtl(VIZIRORA_CTL_BINARY, *net_, 0, args);
    }
    // The target's control address as node 0 reaches it.
    static std::string target()
    {
        return (*net_)[1].link_local + "%" + std::to_string((*net_)[0].ifindex) + "," +
               std::to_string(VELANTO::DISCOVERY_PORT);
    }
};

// The changes (option1 = 1, index not 0) the target recorded from record
// first on.
std::vector<TARGET::TargetRecord> changes(const lab::TargetProcess& t, size_t first)
{
    std::vector<TARGET::TargetRecord> out;
    const auto all = t.records();
    for (size_t k = first; k < all.size(); ++k) {
        const auto& r = all[k];
        if ((r.name == "TARGETSETTING_SET_REQ" || r.name == "SINKSETTING_SET_REQ") && r.option[1] == 1 &&
            r.option[0] != 0)
            out.push_back(r);
    }
    return out;
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A choice by its name or number, a range value with its sign, each checked
// against the target's list first; what the target took is what is printed.
// Values the setting does not take are refused before anything is sent.
TEST_F(CtlMaintenance, SetSendsWhatTheSettingTakesAndReportsWhatTheTargetTook)
{
    const auto t = start(SETTINGS);
    ASSERT_TRUE(t->running());
    const std::string at = target();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // the whole of standard error
        // The change the target recorded; sent = false: none.
        bool sent;
        std::string message;
        uint16_t index;
        uint16_t number;
        uint32_t payload;
    } cases[] = {
        {{"set", at, "3", "Optical"}, 0, "Input: set to Optical (2)\n", "", true, "TARGETSETTING_SET_REQ", 3, 2, 0},
        {{"set", at, "3", "1"}, 0, "Input: set to Coaxial (1)\n", "", true, "TARGETSETTING_SET_REQ", 3, 1, 0},
        {{"set", at, "3", "analog"}, 0, "Input: set to Analog (0)\n", "", true, "TARGETSETTING_SET_REQ", 3, 0, 0},
        {{"set", at, "4", "-3"}, 0, "Balance: set to -3\n", "", true, "TARGETSETTING_SET_REQ", 4, 0xFFFD, 0},
        {{"set", at, "4", "-10"}, 0, "Balance: set to -10\n", "", true, "TARGETSETTING_SET_REQ", 4, 0xFFF6, 0},
        {{"set", at, "4", "+10"}, 0, "Balance: set to 10\n", "", true, "TARGETSETTING_SET_REQ", 4, 10, 0},
        // A choice shown by its text carries its name along.
        {{"set", at, "5", "short"}, 0, "Filter: set to short (3)\n", "", true, "TARGETSETTING_SET_REQ", 5, 3, 5},
        {{"set", at, "6", "0x64"}, 0, "Level: set to 100\n", "", true, "TARGETSETTING_SET_REQ", 6, 100, 0},
        {{"set", at, "2", "500"}, 0, "Delay: set to 500\n", "", true, "TARGETSETTING_SET_REQ", 2, 500, 0},
        {{"set", at, "1", "Living room"}, 0, "Room: set to \"Living room\"\n", "", true, "TARGETSETTING_SET_REQ", 1,
         0, 11},
        {{"set", at, "1", "enable", "--sink"}, 0, "sink Mute: set to enable (1)\n", "", true, "SINKSETTING_SET_REQ",
         1, 1, 0},
        // A type the tool does not know: a number goes as it is, a text only
        // with --text, and the target shows no text to check it by.
        {{"set", at, "7", "hello", "--text"}, 0, "Mode: sent \"hello\" (a setting of this type shows no text)\n", "",
         true, "TARGETSETTING_SET_REQ", 7, 0, 5},
        {{"set", at, "7", "3"}, 0, "Mode: set to 3\n", "", true, "TARGETSETTING_SET_REQ", 7, 3, 0},
        {{"set", at, "7", "-1"}, 1, "",
         "vizirora-ctl: setting 7 (Mode) takes a number from 0 to 65535, or a text with --text (its type is unknown "
         "to this tool), not \"-1\"\n",
         false, "", 0, 0, 0},
        // Refused before sending: what was given and what the setting takes.
        {{"set", at, "4", "11"}, 1, "",
         "vizirora-ctl: setting 4 (Balance) takes a whole number from -10 to 10, not \"11\"\n", false, "", 0, 0, 0},
        {{"set", at, "4", "-11"}, 1, "",
         "vizirora-ctl: setting 4 (Balance) takes a whole number from -10 to 10, not \"-11\"\n", false, "", 0, 0, 0},
        {{"set", at, "2", "600"}, 1, "",
         "vizirora-ctl: setting 2 (Delay) takes a whole number from 10 to 500, not \"600\"\n", false, "", 0, 0, 0},
        {{"set", at, "3", "Toslink"}, 1, "",
         "vizirora-ctl: setting 3 (Input) takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not "
         "\"Toslink\"\n",
         false, "", 0, 0, 0},
        {{"set", at, "3", "3"}, 1, "",
         "vizirora-ctl: setting 3 (Input) takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not "
         "\"3\"\n",
         false, "", 0, 0, 0},
        {{"set", at, "6", "half"}, 1, "",
         "vizirora-ctl: setting 6 (Level) takes a whole number from 0 to 100, not \"half\"\n", false, "", 0, 0, 0},
        {{"set", at, "1", "on", "--sink"}, 1, "",
         "vizirora-ctl: sink setting 1 (Mute) takes one of 0 disable, 1 enable (its name or number), not \"on\"\n",
         false, "", 0, 0, 0},
        {{"set", at, "8", "1"}, 4, "", "vizirora-ctl: " + at + " has no setting 8 (its settings: 1 to 7)\n", false,
         "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        const size_t before = t->records().size();
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Every answer is on record before the tool has it: the records are
        // complete once the tool has ended.
        const auto sent = changes(*t, before);
        if (!c.sent) {
            EXPECT_TRUE(sent.empty()) << sent.size() << " changes sent";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, c.message);
        EXPECT_EQ(sent[0].option[0], c.index);
        EXPECT_EQ(sent[0].option[2], c.number);
        EXPECT_EQ(sent[0].payload, c.payload);
        EXPECT_EQ(sent[0].action, TARGET::ACTION_ANSWERED);
    }
    // The target holds what the tool reported.
    const CtlRun table = ctl({"settings", at});
    EXPECT_EQ(table.status, 0) << describe(table);
    EXPECT_EQ(table.out,
              "#  name     type     value          range / choices\n"
              "1  Room     text     \"Living room\"\n"
              "2  Delay    number   500            10..500\n"
              "3  Input    choice   0 (Analog)     0 Analog, 1 Coaxial, 2 Optical\n"
              "4  Balance  number   10             -10..10\n"
              "5  Filter   choice   3 (short)      1 sharp, 2 slow, 3 short\n"
              "6  Level    range    100            0..100\n"
              "7  Mode     unknown  3\n");
}

// The fault that was: a file of 8 sequences into an area of 64 ended the bar
// at "sequence 8/64". The bar counts the file's sequences and ends at 100 %.
TEST_F(CtlMaintenance, TransferProgressEndsAtOneHundredPercent)
{
    TempDir dir;
    const std::string written = dir.file("written.bin");
    const auto t = start(std::string("[target]\nName=Transfer Lab\nTransferAreas=1\n[transfer1]\nSlotSize=256\n"
                                     "Slots=4\nSequences=64\nFile=") +
                         written + "\n");
    ASSERT_TRUE(t->running());
    const std::string file = dir.file("image.bin");
    std::string data(8 * 4 * 256, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7 + k / 256);
    std::ofstream(file, std::ios::binary) << data;

    const CtlRun r = ctl({"transfer", target(), "0", file, "--progress"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "8192 bytes of " + file + " written to area 0 of " + target() + "\n");
    // One frame per sequence and the end, on one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\r'), 9) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("\r[..............................]   0 % sequence 1/8", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\r[###############...............]  50 % sequence 5/8"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind('\r')), "\r[##############################] 100 % sequence 8/8\n");
    EXPECT_EQ(testctl::readFile(written), data);
    size_t finishes = 0;
    for (const auto& rec : t->records())
        if (rec.name == "TRANSFERFINISH_REQ" && rec.action == TARGET::ACTION_ANSWERED) ++finishes;
    EXPECT_EQ(finishes, 1u);
}

// A transfer the target refuses or abandons: the bar stops where it was and
// the error says which sequence and what the target did.
TEST_F(CtlMaintenance, TransferFailuresAreReported)
{
    TempDir dir;
    const std::string file = dir.file("image.bin");
    const std::string data(3 * 4 * 256, 'v');  // three sequences
    std::ofstream(file, std::ios::binary) << data;
    ZEFRA::CRC16 crc;
    crc.update(ZEFRA::BufferCS_const(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    char crcText[8];
    std::snprintf(crcText, sizeof crcText, "0x%04x", crc.get());
    const std::string what = "vizirora-ctl: the transfer of " + file + " into area 0 of " + target() + " failed";
    const std::string area = "[transfer1]\nSlotSize=256\nSlots=4\nSequences=8\n";
    struct Case {
        std::string settings;
        std::string bar;  // its last state
        std::string err;
    } cases[] = {
        // The data arrived, but the target does not take it.
        {"[target]\nTransferAreas=1\n" + area + "Refuse=yes\n", "[####################..........]  66 % sequence 3/3",
         what + ": the target did not accept the data (it answered the CRC-16 " + crcText +
             " check with 0x0000, not 0xffff)\n"},
        // Slot 5 lost on every arrival: the burst is sent again until the
        // tool gives up.
        {"[target]\nTransferAreas=1\n" + area + "Lose=5,5,5,5,5,5,5,5,5,5,5,5\n",
         "[##########....................]  33 % sequence 2/3",
         what + " at sequence 2/3: the target kept losing slots (it reported slot 5 missing 11 times)\n"},
        // It takes the slots but never acknowledges them.
        {"[target]\nTransferAreas=1\nSilent=TRANSFERDATA_REQ\n" + area,
         "[..............................]   0 % sequence 1/3",
         what + " at sequence 1/3: the target stopped answering (no acknowledgement of the burst up to slot 3 "
                "within 1000 ms)\n"},
        // No transfer area at all.
        {"[target]\nTransferAreas=0\n", "", what + ": the target has no transfer areas\n"},
        {"[target]\nEcho=TRANSFER_REQ\n", "", what + ": the target does not support transfers\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const auto t = start(c.settings);
        ASSERT_TRUE(t->running());
        const CtlRun r = ctl({"transfer", target(), "0", file, "--progress"});
        EXPECT_EQ(r.status, 4) << describe(r);
        EXPECT_EQ(r.out, "");
        if (c.bar.empty()) {
            EXPECT_EQ(r.err, c.err);
            continue;
        }
        const size_t end = r.err.find('\n');
        ASSERT_NE(end, std::string::npos) << describe(r);
        EXPECT_EQ(r.err.substr(r.err.rfind('\r', end) + 1, end - r.err.rfind('\r', end) - 1), c.bar) << r.err;
        EXPECT_EQ(r.err.substr(end + 1), c.err);
        t->stop();
    }
}

// On every error path the tool says what failed in one sentence of its own;
// the library's log stays out of it unless -v asks for it (and then every
// line of it is marked as the library's).
TEST_F(CtlMaintenance, ErrorsAreTheToolsOwnSentences)
{
    TempDir dir;
    const std::string big = dir.file("big.bin");
    std::ofstream(big, std::ios::binary) << std::string(4 * 4 * 256 + 1, 'x');
    const auto t = start("[target]\nName=Quiet Lab\nTransferAreas=1\nSettings=1\nRefuse=TARGETSETTING\n"
                         "[setting1]\nType=number\nName=Delay\nMaximum=9\n[transfer1]\nSlotSize=256\nSlots=4\n"
                         "Sequences=4\n");
    ASSERT_TRUE(t->running());
    const std::string at = target();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-i", "nosuch0", "list"}, 2,
         "vizirora-ctl: cannot open the network on nosuch0 (no such interface, or no link-local address on it)\n"},
        {{"transfer", at, "0", big}, 4,
         "vizirora-ctl: the transfer of " + big + " into area 0 of " + at +
             " failed: 4097 bytes do not fit area 0 (4 sequences of 4 slots of 256 bytes: 4096 bytes)\n"},
        {{"transfer", at, "3", big}, 4,
         "vizirora-ctl: the transfer of " + big + " into area 3 of " + at +
             " failed: the target has no area 3 (its areas: 0 to 0)\n"},
        {{"set", at, "1", "5"}, 4, "vizirora-ctl: cannot read the settings of " + at + ": it refused\n"},
        {{"set", "fe80::1:9", "1", "5"}, 4,
         "vizirora-ctl: cannot read the settings of fe80::1:9%" + std::to_string((*net_)[0].ifindex) +
             ",19642: it did not answer\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Asked for, the library's lines come too, each marked.
        std::vector<std::string> verbose = c.args;
        verbose.push_back("-v");
        const CtlRun v = ctl(verbose);
        EXPECT_EQ(v.status, c.status) << describe(v);
        EXPECT_GT(lines(v.err), 1u) << describe(v);
        EXPECT_NE(v.err.find(c.err), std::string::npos) << describe(v);
        size_t start = 0;
        for (size_t end = v.err.find('\n'); end != std::string::npos; start = end + 1, end = v.err.find('\n', start)) {
            const std::string l = v.err.substr(start, end - start);
            if (l + "\n" == c.err) continue;
            EXPECT_EQ(l.rfind("vizirora-ctl (library): ", 0), 0u) << l;
        }
    }
}

}  // namespace
