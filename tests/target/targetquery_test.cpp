// What the software target tells about itself: information items (single
// and multi-part), alternates and icons of the three sets, first as read from
// the settings, then as answered on the wire to a plain client in the lab.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "target/TargetConfig.h"
#include "target/TargetServer.h"
#include "tests/lab/NetLab.h"
#include "tests/target/ServedTarget.h"
#include "tests/target/TargetClient.h"

using TARGET::IconConfig;
using TARGET::TargetConfig;
using TARGET::TargetServer;
using targettest::address;
using targettest::TargetClient;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// The pattern as the settings describe it, computed here on its own.
uint8_t patternByte(uint32_t seed, uint32_t k)
{
    // Multiplies in 64 bits, keeps the low 32 bits and returns their top byte; for seed 0 and k 1
    // the product 2654435761 is already below 2^32, so the byte is 2654435761 >> 24 = 158.
    const uint64_t product = (uint64_t{k} + seed) * 2654435761u;
    return static_cast<uint8_t>((product % (uint64_t{1} << 32)) >> 24);
}

// Uses EXPECT rather than ASSERT because the helper returns a value; on a parse error the failure
// is reported and the default-constructed config comes back, so the caller's checks fail as well.
TargetConfig parsed(const std::string& text)
{
    TargetConfig config;
    std::string error;
    EXPECT_TRUE(TargetConfig::fromString(text, config, error)) << error;
    return config;
}

// ------------------------------------------------------------------ settings

TEST(TargetQueryConfig, NothingIsToldUnlessConfigured)
{
    // The defaults configure no information items, alternates or icons.
    const TargetConfig c = TARGET::defaultTargetConfig();
    EXPECT_TRUE(c.information.empty());
    EXPECT_TRUE(c.alternates.empty());
    EXPECT_TRUE(c.icons.empty());
}

TEST(TargetQueryConfig, InformationPartsAndTheAbsentOnes)
{
    // Text fills part 0 and PartN fills part N; the count is one past the highest part given
    // unless Parts sets it, so [info7] has 3 parts with part 1 empty, and [info9] has 3 parts with
    // only part 0.
    const TargetConfig c = parsed(
        "[info7]\nText=Model\nPart2=Serial\n"
        "[info8]\nText=Only\n"
        "[info9]\nText=A\nParts=3\n");
    ASSERT_EQ(c.information.size(), 3u);
    const auto& seven = c.information.at(7);
    EXPECT_EQ(seven.parts, 3);
    ASSERT_EQ(seven.texts.size(), 3u);
    EXPECT_EQ(*seven.texts[0], "Model");
    EXPECT_FALSE(seven.texts[1].has_value());  // announced, never answered
    EXPECT_EQ(*seven.texts[2], "Serial");
    EXPECT_EQ(c.information.at(8).parts, 1);
    const auto& nine = c.information.at(9);
    EXPECT_EQ(nine.parts, 3);
    EXPECT_FALSE(nine.texts[1].has_value());
    EXPECT_FALSE(nine.texts[2].has_value());
}

TEST(TargetQueryConfig, AlternatesAreNumberedInOrderWithTheirOwnNumberByDefault)
{
    // Alternates in [target] says how many [alternateN] groups are read; Number defaults to the
    // group's own position, and a missing Second reads as empty.
    const TargetConfig c = parsed(
        "[target]\nAlternates=2\n[alternate1]\nFirst=Lounge\nSecond=fe80::9\nValue=12\n"
        "[alternate2]\nFirst=Desk\nNumber=3\n");
    ASSERT_EQ(c.alternates.size(), 2u);
    EXPECT_EQ(c.alternates[0].first, "Lounge");
    EXPECT_EQ(c.alternates[0].second, "fe80::9");
    EXPECT_EQ(c.alternates[0].value, 12);
    EXPECT_EQ(c.alternates[0].number, 1);
    EXPECT_EQ(c.alternates[1].second, "");
    EXPECT_EQ(c.alternates[1].number, 3);
}

TEST(TargetQueryConfig, IconsByFullSelectorWithGeneratedPixels)
{
    // The first group names its icon by full selector, set 2 and number 5, and the second by
    // number alone, which is set 0; kind 2 takes one byte per pixel (16 x 16 = 256 bytes) and kind
    // 0 takes four (3 x 2 x 4 = 24).
    const TargetConfig c = parsed(
        "[icon0x20005]\nWidth=16\nHeight=16\nKind=2\nPattern=9\n"
        "[icon1]\nWidth=3\nHeight=2\n");
    ASSERT_EQ(c.icons.size(), 2u);
    const IconConfig& mono = c.icons.at(0x20005);
    EXPECT_EQ(mono.kind, 2);
    ASSERT_EQ(mono.bytes.size(), 256u);
    // Bytes are generated per byte index, not per pixel, with Pattern as the seed.
    for (uint32_t k = 0; k < 256; ++k) ASSERT_EQ(mono.bytes[k], patternByte(9, k)) << k;
    const IconConfig& colour = c.icons.at(1);
    EXPECT_EQ(colour.kind, 0);
    ASSERT_EQ(colour.bytes.size(), 3u * 2u * 4u);
    // Without Pattern the seed is 0; byte 23 is the last of the 24.
    EXPECT_EQ(colour.bytes[23], patternByte(0, 23));
    // Neighbouring bytes differ, so a pixel stored one place off shows.
    EXPECT_NE(colour.bytes[0], colour.bytes[4]);
}

TEST(TargetQueryConfig, IconPixelsFromARawFileOfExactlyTheIconsSize)
{
    // A private directory from mkdtemp holds the raw file and is removed at the end.
    char dir[] = "/tmp/targetquery.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/icon.raw";
    // Kind 2 at 2 x 3 pixels takes exactly 6 bytes, here 0xA0 to 0xA5.
    std::vector<uint8_t> bytes(2 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    auto write = [&](size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    };

    write(bytes.size());
    const std::string settings = "[icon4]\nWidth=2\nHeight=3\nKind=2\nFile=" + path + "\n";
    const TargetConfig c = parsed(settings);
    ASSERT_EQ(c.icons.count(4), 1u);
    EXPECT_EQ(c.icons.at(4).bytes, bytes);

    TargetConfig ignored;
    std::string error;
    // The sizes, 5 and 7, are fixed before the loop; growing the buffer by one on each pass leaves
    // enough bytes to write 7 on the second pass. A short file and a long file are both refused
    // under [icon4] File.
    for (size_t n : {bytes.size() - 1, bytes.size() + 1}) {
        bytes.push_back(0);
        write(n);
        EXPECT_FALSE(TargetConfig::fromString(settings, ignored, error)) << n;
        EXPECT_NE(error.find("[icon4] File"), std::string::npos) << error;
    }
    // With the file gone, the same settings fail with a read error instead of a size error.
    std::remove(path.c_str());
    EXPECT_FALSE(TargetConfig::fromString(settings, ignored, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    ::rmdir(dir);
}

TEST(TargetQueryConfig, TheExampleFileTellsAnItemAnAlternateAndAnIcon)
{
    TargetConfig c;
    std::string error;
    ASSERT_TRUE(TargetConfig::load(VIZIRORA_TARGET_EXAMPLE, c, error)) << error;
    ASSERT_EQ(c.information.count(1), 1u);
    EXPECT_EQ(c.information.at(1).parts, 2);
    EXPECT_EQ(*c.information.at(1).texts[1], "Serial 0042");
    ASSERT_EQ(c.alternates.size(), 1u);
    EXPECT_EQ(c.alternates[0].second, "fe80::1:4");
    ASSERT_EQ(c.icons.count(1), 1u);
    // Icon 1 of the example is 24 x 24 pixels at four bytes each, generated with seed 7.
    EXPECT_EQ(c.icons.at(1).bytes, TARGET::iconPattern(7, 24 * 24 * 4));
}

TEST(TargetQueryConfig, MistakesAreRefusedWithTheGroupAndKey)
{
    struct Case {
        const char* settings;
        const char* error;
    };
    // Each mistake is named by its group and key. Part2 needs three parts, so Parts=2 conflicts
    // with it. An [alternateN] beyond the Alternates count, or any such group without a count, is
    // an unknown group. [icon1] and [icon0x1] name the same icon. Width 4096 alone is accepted
    // further down, so the refusal of 4096 x 4096 comes from the pair and is named under Height.
    const Case cases[] = {
        {"[info1]\nText=a\nPart2=c\nParts=2\n", "[info1] Parts"},
        {"[info1]\nParts=0\n", "[info1] Parts"},
        {"[info1]\nPart65=x\n", "[info1] unknown key 'Part65'"},
        {"[info1]\nColour=red\n", "[info1] unknown key 'Colour'"},
        {"[info70000]\nText=x\n", "unknown group [info70000]"},
        {"[alternate1]\nFirst=a\n", "unknown group [alternate1]"},
        {"[target]\nAlternates=1\n[alternate2]\nFirst=a\n", "unknown group [alternate2]"},
        {"[target]\nAlternates=257\n", "[target] Alternates"},
        {"[target]\nAlternates=1\n[alternate1]\nValue=70000\n", "[alternate1] Value"},
        {"[icon0x30000]\nWidth=1\n", "unknown group [icon0x30000]"},
        {"[icon1]\nKind=3\n", "[icon1] Kind"},
        {"[icon1]\nWidth=0\n", "[icon1] Width"},
        {"[icon1]\nHeight=4097\n", "[icon1] Height"},
        {"[icon1]\nWidth=4096\nHeight=4096\n", "[icon1] Height"},
        {"[icon1]\nWidth=2\n[icon0x1]\nWidth=3\n", "given twice"},
    };
    for (const auto& c : cases) targettest::expectRefused(c.settings, c.error);
}

// ------------------------------------------------------------------ answers

// The target in node 1 of a two-node lab, served from a thread of this
// process; a plain client asks from node 0.
class TargetQueryTest : public targettest::ServedTargetTest {
protected:
    // Copies the answer's payload bytes so that they can be compared as a whole.
    std::vector<uint8_t> payload() const
    {
        const uint8_t* p = client.answer->get_data();
        return std::vector<uint8_t>(p, p + client.answer->size_data());
    }
};


TEST_F(TargetQueryTest, InformationPartsCarryTheCountAndAnAbsentPartIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(serve("[info7]\nText=Model X\nPart2=Serial 9\n[info8]\nText=Solo\n"));
    struct Case {
        uint16_t item, part;
        bool ok;
        const char* text;
        uint16_t parts;
    };
    // Part 1 of item 7 is counted but has no text, part 3 lies past the count, and item 9 is not
    // configured; each of these is refused.
    const Case cases[] = {
        {7, 0, true, "Model X", 3}, {7, 1, false, "", 0},  {7, 2, true, "Serial 9", 3},
        {7, 3, false, "", 0},       {8, 0, true, "Solo", 1}, {9, 0, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.item) + "." + std::to_string(c.part));
        ASSERT_NO_FATAL_FAILURE(ask(INFORMATION_REQ, INFORMATION_ANS, c.item, c.part));
        if (!c.ok) {
            // A refusal is any status without the STATUS_OK bit, and it carries no text.
            EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
            EXPECT_EQ(client.answer->size_data(), 0u);
            continue;
        }
        // An answered part echoes the item and part in options 0 and 1 and gives the item's part
        // count in option 2.
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption0(), c.item);
        EXPECT_EQ(client.answer->getOption1(), c.part);
        EXPECT_EQ(client.answer->getOption2(), c.parts);
        EXPECT_EQ(client.text(), c.text);
    }
}

TEST_F(TargetQueryTest, AlternatesCountThenEachWithTwoTextsAndItsValue)
{
    ASSERT_NO_FATAL_FAILURE(serve(
        "[target]\nAlternates=2\n[alternate1]\nFirst=Lounge\nSecond=fe80::9\nValue=12\n"
        "[alternate2]\nFirst=Desk\nSecond=x\nNumber=3\n"));
    // Alternate 0 asks for the count, which is answered in option0.
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 0));
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 2);

    // Alternate 1 gives its number in option0, its Value in option1, and First and Second as two
    // strings.
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 1));
    EXPECT_EQ(client.answer->getOption0(), 1);
    EXPECT_EQ(client.answer->getOption1(), 12);
    std::vector<std::string> texts;
    client.answer->get_str(texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"Lounge", "fe80::9"}));

    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 2));
    EXPECT_EQ(client.answer->getOption0(), 3);  // configured to name another

    // A number past the count is refused.
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 3));
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
}

TEST_F(TargetQueryTest, WithoutAlternatesTheCountIsZero)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 0));
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 0);
}

TEST_F(TargetQueryTest, IconHeaderPerSetAndUnknownIconsRefused)
{
    ASSERT_NO_FATAL_FAILURE(serve("[icon5]\nWidth=32\nHeight=20\nKind=1\n[icon0x20005]\nWidth=16\nKind=2\n"));
    struct Case {
        uint16_t set, number;
        bool ok;
        uint16_t width, height, kind;
    };
    // Set 1 has no icon 5 and no set has an icon 6, so both are refused; with only Width given,
    // icon 0x20005 answers a height of 16.
    const Case cases[] = {
        {0, 5, true, 32, 20, 1}, {2, 5, true, 16, 16, 2}, {1, 5, false, 0, 0, 0}, {0, 6, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + "/" + std::to_string(c.number));
        // Each set has its own request, two message ids apart, and its answer id is the one after
        // it: set 2 asks with ICON_REQ + 4.
        const auto request = static_cast<MessageID>(ICON_REQ + 2 * c.set);
        ASSERT_NO_FATAL_FAILURE(ask(request, static_cast<MessageID>(request + 1), c.number));
        if (!c.ok) {
            EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
            continue;
        }
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        // The header carries number, width, height and kind in the four options and no pixel data.
        EXPECT_EQ(client.answer->getOption0(), c.number);
        EXPECT_EQ(client.answer->getOption1(), c.width);
        EXPECT_EQ(client.answer->getOption2(), c.height);
        EXPECT_EQ(client.answer->getOption3(), c.kind);
        EXPECT_EQ(client.answer->size_data(), 0u);
    }
}

TEST_F(TargetQueryTest, IconDataFollowsTheRequestedPositionAndCount)
{
    // 10 x 4 pixels of kind 0 (40 bytes per row); icon 2 the same with at
    // most 3 pixels per answer.
    ASSERT_NO_FATAL_FAILURE(serve("[icon1]\nWidth=10\nHeight=4\nPattern=77\n"
                                  "[icon2]\nWidth=10\nHeight=4\nPattern=77\nSlice=3\n"));
    struct Case {
        const char* what;
        uint16_t number, column, row, count;
        uint32_t from, pixels;  // 0 pixels: refused
    };
    // The options ask for an icon, a 1-based column and row, and a count. Count 0 takes the rest
    // of the row; any other count n gives n - 1 pixels, as the cases show: 21 from row 1 gives 20,
    // 5 from column 9 gives 4 (pixels 8 to 11), and 1 is refused. Row 2, column 4 starts at pixel
    // 10 + 3 = 13, with 7 left in the row. A count of 41 from row 3 stops at pixel 40, the end.
    // Slice=3 cuts each answer to 3 pixels.
    const Case cases[] = {
        {"rest of the first row", 1, 1, 1, 0, 0, 10},
        {"rest of row 2 from column 4", 1, 4, 2, 0, 13, 7},
        {"two rows", 1, 1, 1, 21, 0, 20},
        {"more than is left stops at the end", 1, 1, 3, 41, 20, 20},
        {"a count from inside a row", 1, 9, 1, 5, 8, 4},
        {"short answers when configured", 2, 1, 1, 41, 0, 3},
        {"short answers in row mode too", 2, 5, 2, 0, 14, 3},
        {"column beyond the row", 1, 11, 1, 0, 0, 0},
        {"row beyond the icon", 1, 1, 5, 0, 0, 0},
        {"column 0 with a row", 1, 0, 2, 0, 0, 0},
        {"count of none", 1, 1, 1, 1, 0, 0},
    };
    // Both icons use seed 77, so their bytes are the same; kind 0 takes four bytes per pixel.
    const std::vector<uint8_t> bytes = TARGET::iconPattern(77, 10 * 4 * 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(ask(ICON_REQ, ICON_ANS, c.number, c.column, c.row, c.count));
        if (c.pixels == 0) {
            EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
            EXPECT_EQ(client.answer->size_data(), 0u);
            continue;
        }
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        // The expected slice starts 4 * from bytes in, so pixel 13 begins at byte 52.
        const std::vector<uint8_t> expected(bytes.begin() + 4 * c.from, bytes.begin() + 4 * (c.from + c.pixels));
        EXPECT_EQ(payload(), expected);
    }
}

TEST_F(TargetQueryTest, NoAnswerCarriesMoreThanItsLimit)
{
    // 4096 pixels of kind 1 make a 16384-byte row, an answer's most; two
    // rows asked for still get one.
    ASSERT_NO_FATAL_FAILURE(serve("[icon3]\nWidth=4096\nHeight=2\nKind=1\n"));
    // Count 0 asks for all of row 1, which is exactly the limit; the next ask spans both rows and
    // is cut there.
    ASSERT_NO_FATAL_FAILURE(ask(ICON_REQ, ICON_ANS, 3, 1, 1, 0));
    EXPECT_EQ(client.answer->size_data(), TARGET::ICON_ANSWER_MAX);
    ASSERT_NO_FATAL_FAILURE(ask(ICON_REQ, ICON_ANS, 3, 1, 1, 0xFFFF));
    EXPECT_EQ(client.answer->size_data(), TARGET::ICON_ANSWER_MAX);
}

TEST_F(TargetQueryTest, FaultSwitchesApplyToTheQueries)
{
    // Echo=0x42 names a request by number, and the icon request for set 1 is expected back under
    // its own id; the icon is set 1, number 1.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nAlternates=1\nWrong=ALTERNATE_REQ\nEcho=0x42\nSilent=INFORMATION_REQ\n"
                                  "[info1]\nText=x\n[icon0x10001]\nWidth=2\nHeight=2\n"));
    // Wrong: the count and each alternate's number name another one.
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 0));
    // With one alternate configured, the count answered is 2.
    EXPECT_EQ(client.answer->getOption0(), 2);
    ASSERT_NO_FATAL_FAILURE(ask(ALTERNATE_REQ, ALTERNATE_ANS, 1));
    // Alternate 1 answers number 2 instead of its own 1.
    EXPECT_EQ(client.answer->getOption0(), 2);
    // Echo: icon set 1 is "not supported".
    ASSERT_NO_FATAL_FAILURE(ask(static_cast<MessageID>(ICON_REQ + 2), static_cast<MessageID>(ICON_REQ + 2), 1));
    // Silent: nothing comes back.
    client.build(INFORMATION_REQ, STATUS_NONE, 1);
    // The request is built by hand and passed to unanswered(), which must see no answer.
    EXPECT_TRUE(client.unanswered(target()));
}

}  // namespace
