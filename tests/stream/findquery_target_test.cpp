// The single-target queries of Find against the software target running as
// its own process in a private lab: what the host gets back, and what the
// target's record file shows the host asked for.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "stream/Find.h"
#include "target/TargetConfig.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/stream/FindInNode.h"

using namespace VELANTO;
using IP = ZEFRA::IPAddress;

namespace {

IP ip(const std::string& text, uint32_t index, uint16_t port)
{
    IP a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.if_index = index;
    a.setPort(port);
    return a;
}

constexpr uint16_t DISCOVERY = 19642;

// Node 1: a target that tells everything. Information item 7 announces four
// parts of which part 2 is absent; alternate 2 answers with number 3. Icon set
// 2 number 5 is 16 x 16 of kind 2, set 0 number 10 32 pixels wide of kind 0,
// set 0 number 11 answers at most 7 pixels at a time. Set 1 holds numbers 1,
// 3, 4 and 12 of different widths, for the preference table.
const char* const TELLS = R"([target]
Name=Query Den
ProductId=0x100
OutputText=Den at [myaddress] ready
Alternates=2
[output1]
Port=19701
Name=Den Main
[info7]
Text=Model X
Part1=Serial 9
Part3=Never asked
[info8]
Text=A
Part1=B
Part2=C
[alternate1]
First=Lounge
Second=fe80::9
Value=12
[alternate2]
First=Desk
Second=fe80::a
Value=7
Number=3
[icon0x20005]
Width=16
Height=16
Kind=2
Pattern=3
[icon10]
Width=32
Height=25
Kind=0
Pattern=1000
[icon11]
Width=40
Height=7
Kind=1
Pattern=5
Slice=7
[icon0x10001]
Width=48
Height=48
Pattern=1
[icon0x10003]
Width=24
Height=24
Pattern=3
[icon0x10004]
Width=16
Height=16
Pattern=4
[icon0x1000C]
Width=8
Height=8
Pattern=12
)";

// Node 2: the same kinds of question, answered wrongly or not at all.
const char* const FAULTY = R"([target]
Alternates=2
Wrong=ALTERNATE_REQ
Silent=FIND_REQ,INFORMATION_REQ,0x42
[info1]
Text=x
[icon0x10001]
Width=4
Height=4
)";

class FindQueryTarget : public lab::TargetSuite<3> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(TargetSuite::SetUpTestSuite());
        tells_ = &keepTarget(1, TELLS);
        ASSERT_TRUE(tells_->start()) << tells_->errors();
        faulty_ = &keepTarget(2, FAULTY);
        ASSERT_TRUE(faulty_->start()) << faulty_->errors();
    }

    IP tells(uint16_t port = DISCOVERY) const { return ip((*net_)[1].link_local, (*net_)[0].ifindex, port); }
    IP faulty() const { return ip((*net_)[2].link_local, (*net_)[0].ifindex, DISCOVERY); }

    // Runs f with an open Find in node 0.
    void withFind(const std::function<void(Find&)>& f) const
    {
        ASSERT_TRUE(findlab::withFind(*net_, 0, "Query Host", f));
    }

    // The requests with this MessageID that the telling target received
    // since the test started, in order.
    std::vector<TARGET::TargetRecord> asked(uint16_t message) const { return newRecords(*tells_, message); }

    static inline lab::TargetProcess* tells_ = nullptr;
    static inline lab::TargetProcess* faulty_ = nullptr;
};

// The icon the target holds, as the host stores it.
std::vector<Icon::Pixel> expectedPixels(uint32_t seed, uint32_t width, uint32_t height, bool monochrome)
{
    const uint32_t b = monochrome ? 1 : 4;
    const std::vector<uint8_t> bytes = TARGET::iconPattern(seed, width * height * b);
    std::vector<Icon::Pixel> pixels(width * height);
    for (uint32_t i = 0; i < pixels.size(); ++i) {
        for (uint32_t k = 0; k < 4; ++k) pixels[i].byte[k] = monochrome ? (k == 3 ? bytes[i] : 0) : bytes[4 * i + k];
    }
    return pixels;
}

bool samePixels(const std::vector<Icon::Pixel>& a, const std::vector<Icon::Pixel>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            if (a[i].byte[k] != b[i].byte[k]) return false;
        }
    }
    return true;
}

// ------------------------------------------------------------- identity

TEST_F(FindQueryTarget, PingAndIdentityOfAnsweringAndSilentTargets)
{
    bool pingTells = false, pingFaulty = true, gotTells = false, gotFaulty = false;
    uint64_t idTells = 0, idFaulty = 0;
    std::string nameTells, nameFaulty = "untouched";
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) {
        pingTells = find.pingTarget(tells());
        pingFaulty = find.pingTarget(faulty());
        gotTells = find.getTarget(tells(), idTells, nameTells);
        gotFaulty = find.getTarget(faulty(), idFaulty, nameFaulty);
    }));
    EXPECT_TRUE(pingTells);
    EXPECT_FALSE(pingFaulty);
    EXPECT_TRUE(gotTells);
    EXPECT_EQ(idTells, 0x100u);
    EXPECT_EQ(nameTells, "Query Den");
    // A silent target still counts as asked: all ones, the name untouched.
    EXPECT_TRUE(gotFaulty);
    EXPECT_EQ(idFaulty, ~uint64_t{0});
    EXPECT_EQ(nameFaulty, "untouched");
}

TEST_F(FindQueryTarget, OutputByAddressAloneWithTheAddressFilledIntoItsText)
{
    IP output;
    Find::TargetConnectInfo info;
    bool ok = false;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.getOutput(tells(), 1, output, info); }));
    ASSERT_TRUE(ok);
    EXPECT_EQ(output, tells(19701)) << output.get_full_str();
    EXPECT_EQ(info.index, 1);
    EXPECT_EQ(info.address, tells());
    EXPECT_EQ(info.targetName, "Query Den");
    EXPECT_EQ(info.outputText, "Den at [" + (*net_)[1].link_local + "] ready");
}

// ------------------------------------------------------------- information

TEST_F(FindQueryTarget, InformationPartsStopAtTheAbsentMiddlePart)
{
    struct Case {
        uint16_t item;
        bool ok;
        std::vector<std::string> parts;
        std::vector<uint16_t> partsAsked;
    };
    const Case cases[] = {
        // Four parts announced, part 2 absent: part 3 is never asked.
        {7, true, {"Model X", "Serial 9"}, {0, 1, 2}},
        {8, true, {"A", "B", "C"}, {0, 1, 2}},
        {99, false, {}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        markRecords();
        std::vector<std::string> parts{"stale"};
        bool ok = !c.ok;
        ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.Infomation(tells(), c.item, parts); }));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(parts, c.parts);
        std::vector<uint16_t> partsAsked;
        for (const auto& r : asked(INFORMATION_REQ)) {
            EXPECT_EQ(r.option[0], c.item);
            partsAsked.push_back(r.option[1]);
        }
        EXPECT_EQ(partsAsked, c.partsAsked);
    }
}

TEST_F(FindQueryTarget, InformationAsTextAndAsBytes)
{
    std::string text = "stale";
    ZEFRA::Buffer bytes;
    std::string silentText = "stale";
    bool okText = false, okBytes = false, okMissing = true, okSilent = true;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) {
        okText = find.Infomation(tells(), 7, text);
        okBytes = find.Infomation(tells(), 8, bytes);
        std::string missing;
        okMissing = find.Infomation(tells(), 99, missing);
        okSilent = find.Infomation(faulty(), 1, silentText);
    }));
    EXPECT_TRUE(okText);
    EXPECT_EQ(text, "Model X");
    EXPECT_TRUE(okBytes);
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes.data()[0], 'A');
    EXPECT_FALSE(okMissing);
    EXPECT_FALSE(okSilent);
    EXPECT_EQ(silentText, "");
}

// ------------------------------------------------------------- alternates

TEST_F(FindQueryTarget, AlternateWithTheWrongNumberEndsTheListAfterTheFirst)
{
    std::vector<Find::AlternateInfo> list;
    bool ok = true;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.Alternate(tells(), list); }));
    EXPECT_FALSE(ok);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].firstText, "Lounge");
    EXPECT_EQ(list[0].secondText, "fe80::9");
    EXPECT_EQ(list[0].value, 12);
    std::vector<uint16_t> numbers;
    for (const auto& r : asked(ALTERNATE_REQ)) numbers.push_back(r.option[0]);
    EXPECT_EQ(numbers, (std::vector<uint16_t>{0, 1, 2}));
}

TEST_F(FindQueryTarget, AlternateUnderTheWrongFaultFailsWithNothingKept)
{
    // Every answer names the next alternate: the count says 3, the first
    // answer says 2.
    std::vector<Find::AlternateInfo> list(4);
    bool ok = true;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.Alternate(faulty(), list); }));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(list.empty());
}

// ------------------------------------------------------------------ icons

TEST_F(FindQueryTarget, IconGeometryAsAskedAndThePixelsAsConfigured)
{
    struct Case {
        const char* what;
        Find::ICON icon;
        uint16_t request;
        uint32_t width, height, seed;
        bool monochrome;
        // option1, option2, option3 of each data request, in order: all of
        // them, or the first ones only.
        bool all;
        std::vector<std::array<uint16_t, 3>> slices;
    };
    const Case cases[] = {
        {"16 x 16 of kind 2: one request", 0x20005, ICON_REQ + 4, 16, 16, 3, true, true, {{1, 1, 257}}},
        {"32 wide of kind 0: ten rows per answer",
         10,
         ICON_REQ,
         32,
         25,
         1000,
         false,
         true,
         {{1, 1, 321}, {1, 11, 321}, {1, 21, 161}}},
        // 160-byte rows make 8 rows a slice, but the target answers 7 pixels
        // at a time: each rest is asked for from the next column of its row.
        {"short answers",
         11,
         ICON_REQ,
         40,
         7,
         5,
         false,
         false,
         {{1, 1, 281}, {8, 1, 0}, {15, 1, 0}, {22, 1, 0}, {29, 1, 0}, {36, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        markRecords();
        Icon out;
        bool ok = false;
        ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.downloadIcon(tells(), c.icon, out); }));
        ASSERT_TRUE(ok);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.monochrome, c.monochrome);
        EXPECT_TRUE(samePixels(out.pixels, expectedPixels(c.seed, c.width, c.height, c.monochrome)));

        const auto requests = asked(c.request);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].option[0], c.icon & 0xFFFF);
        EXPECT_EQ(requests[0].option[1], 0);  // the header
        EXPECT_EQ(requests[0].option[2], 0);
        std::vector<std::array<uint16_t, 3>> slices;
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].option[0], c.icon & 0xFFFF);
            slices.push_back({requests[i].option[1], requests[i].option[2], requests[i].option[3]});
        }
        if (!c.all && slices.size() > c.slices.size()) slices.resize(c.slices.size());
        EXPECT_EQ(slices, c.slices);
    }
}

TEST_F(FindQueryTarget, ShortAnswersCarryEveryPixelToItsOwnRowAndColumn)
{
    // 7 rows of 40 pixels in answers of 7: rows end inside an answer's
    // reach, so every row is finished from its own column before the next.
    markRecords();
    Icon out;
    bool ok = false;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) { ok = find.downloadIcon(tells(), 11, out); }));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(samePixels(out.pixels, expectedPixels(5, 40, 7, false)));
    // Each request starts right after the last pixel that came back, and
    // the answers, at most 7 pixels each, add up to the whole icon.
    constexpr uint32_t WIDTH = 40, TOTAL = 40 * 7, SLICE = 7;
    uint32_t pixels = 0;
    const auto requests = asked(ICON_REQ);
    ASSERT_GT(requests.size(), TOTAL / SLICE);
    for (size_t i = 1; i < requests.size(); ++i) {
        const auto& r = requests[i];
        const uint32_t from = (r.option[2] - 1u) * WIDTH + (r.option[1] - 1u);
        ASSERT_EQ(from, pixels) << "request " << i;
        const uint32_t wanted = r.option[3] == 0 ? WIDTH - (r.option[1] - 1u) : r.option[3] - 1u;
        pixels += std::min({wanted, TOTAL - from, SLICE});
    }
    EXPECT_EQ(pixels, 40u * 7u);
}

TEST_F(FindQueryTarget, PreferenceTableAndRefinement)
{
    struct Case {
        const char* what;
        Find::ICON icon;
        uint16_t wanted;
        bool found;
        uint16_t width;
        std::vector<uint16_t> headersAsked;
    };
    // Set 1 holds 1 (48 wide), 3 (24), 4 (16) and 12 (8); nothing from 5 to 8.
    const Case cases[] = {
        {"2 missing, 1 next: odd, kept", 0x10002, 48, true, 48, {2, 1}},
        {"4 found but narrower: row 3 offers 3", 0x10004, 20, true, 24, {4, 3}},
        {"4 found at the wanted width", 0x10004, 16, true, 16, {4}},
        {"4 found, wanted far smaller", 0x10004, 10, true, 16, {4}},
        {"none of 5 .. 8", 0x10006, 16, false, 0, {6, 5, 8, 7}},
        {"0 tries 0 four times", 0x10000, 16, false, 0, {0, 0, 0, 0}},
        {"3 first", 0x10003, 16, true, 24, {3}},
        {"above 8: that number alone", 0x10009, 16, false, 0, {9}},
        {"above 8, present", 0x1000C, 16, true, 8, {12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        markRecords();
        Icon out;
        bool ok = false;
        ASSERT_NO_FATAL_FAILURE(
            withFind([&](Find& find) { ok = find.downloadIcon(tells(), c.icon, out, c.wanted); }));
        ASSERT_TRUE(ok);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(!out.pixels.empty(), c.found);
        if (c.found) {
            const uint32_t seed = out.width == 48 ? 1 : out.width == 24 ? 3 : out.width == 16 ? 4 : 12;
            EXPECT_TRUE(samePixels(out.pixels, expectedPixels(seed, out.width, out.width, false)));
        }
        std::vector<uint16_t> headers;
        for (const auto& r : asked(ICON_REQ + 2)) {
            if (r.option[1] == 0 && r.option[2] == 0) headers.push_back(r.option[0]);
        }
        EXPECT_EQ(headers, c.headersAsked);
    }
}

TEST_F(FindQueryTarget, SilentIconHeaderIsNoIconAndTooLargeSelectorsAreRefused)
{
    Icon silent;
    silent.width = 9;
    Icon refused;
    refused.width = 9;
    refused.pixels.resize(81);
    bool okSilent = false, okRefused = true;
    ASSERT_NO_FATAL_FAILURE(withFind([&](Find& find) {
        okSilent = find.downloadIcon(faulty(), 0x10001, silent);
        okRefused = find.downloadIcon(tells(), 0x30000, refused);
    }));
    EXPECT_TRUE(okSilent);
    EXPECT_EQ(silent.width, 0);
    EXPECT_TRUE(silent.pixels.empty());
    EXPECT_FALSE(okRefused);
    EXPECT_EQ(refused.width, 9);  // untouched
    EXPECT_EQ(refused.pixels.size(), 81u);
    EXPECT_TRUE(asked(ICON_REQ + 6).empty());
}

}  // namespace
