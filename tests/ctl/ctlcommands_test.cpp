// The pieces of vizirora-ctl that need no network: numbers, addresses, the
// command line, the settings table, the listing, the progress bar and the
// icon's pixels. The program itself is tested end to end in ctl_test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/CtlCommands.h"
#include "tests/ctl/PngRead.h"

using namespace CTL;
using Info = VELANTO::Find::TargetSettingInfo;

namespace {

// parseNumber takes decimal, or hex after 0x or 0X, and refuses anything above max. For example,
// "65536" fails against 0xFFFF, and "18446744073709551616" must fail as an overflow rather than
// wrap to 0. Signs, fractions, trailing letters, a bare "0x" and the empty string are all refused.
TEST(CtlNumbers, DecimalAndHexWithinTheirLimit)
{
    struct Case {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},          {"65535", 0xFFFF, true, 65535}, {"65536", 0xFFFF, false, 0},
        {"0x2FFFF", 0x2FFFF, true, 0x2FFFF}, {"0x30000", 0x2FFFF, false, 0}, {"0XaB", 255, true, 0xAB},
        {"", 10, false, 0},          {"0x", 10, false, 0},            {"-1", 10, false, 0},
        {"1.5", 10, false, 0},       {"12a", 1000, false, 0},         {"18446744073709551615", ~uint64_t{0}, true, ~uint64_t{0}},
        {"18446744073709551616", ~uint64_t{0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 77 shows that a failed parse leaves the output untouched, while a
        // successful one overwrites it.
        uint64_t v = 77;
        EXPECT_EQ(parseNumber(c.text, c.max, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 77u);
    }
}

// An address may carry an interface after % and a port after a comma, and the brackets are
// optional. Per the cases, a missing port becomes 19642 and a missing interface becomes index 0.
// An empty, zero, signed or over-65535 port is refused, as is an unknown interface name, trailing
// text or a malformed IPv6 address.
TEST(CtlAddresses, WhatAUserMayWrite)
{
    struct Case {
        const char* text;
        bool ok;
        const char* full;  // get_full_str of the result
    } cases[] = {
        {"fe80::1:2%3,19700", true, "fe80::1:2%3,19700"},
        {"fe80::1:2%3", true, "fe80::1:2%3,19642"},
        {"fe80::1:2", true, "fe80::1:2%0,19642"},
        {"[fe80::1:2]%lo,5", true, "fe80::1:2%1,5"},
        {"::1", true, "::1%0,19642"},
        {"fe80::1:2%3,", false, ""},
        {"fe80::1:2%,1", false, ""},
        {"fe80::1:2%3,0", false, ""},
        {"fe80::1:2%3,65536", false, ""},
        {"fe80::1:2%3,+5", false, ""},
        {"fe80::1:2%nosuch7", false, ""},
        {"fe80::1:2 x", false, ""},
        {"fe80:::1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZEFRA::IPAddress a;
        std::string error;
        // The error text is streamed on mismatch. On success it must stay empty, and on failure it
        // must be set.
        EXPECT_EQ(parseAddress(c.text, a, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a.get_full_str(), c.full);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error, "");
        }
    }
}

// Options are accepted before, between and after the command and its arguments. They may be given
// as "--window=4000" or as "--interface lab2".
TEST(CtlCommandLine, OptionsAnywhereAndTheirValues)
{
    CtlOptions o;
    std::string error;
    // Traced: "-i lab0,lab1" is split on the comma into two interfaces, and the later "--interface
    // lab2" appends a third rather than replacing them. The single -v makes verbose 1.
    ASSERT_TRUE(parseCommandLine({"vizirora-ctl", "-i", "lab0,lab1", "transfer", "--window=4000", "T", "0", "f",
                                  "--progress", "--interface", "lab2", "--host-name", "My Host", "-v"},
                                 o, error))
        << error;
    EXPECT_EQ(o.command, "transfer");
    EXPECT_EQ(o.args, (std::vector<std::string>{"T", "0", "f"}));
    EXPECT_EQ(o.interfaces, (std::list<std::string>{"lab0", "lab1", "lab2"}));
    EXPECT_EQ(o.window, 4000u);
    EXPECT_TRUE(o.progress);
    EXPECT_EQ(o.hostName, "My Host");
    EXPECT_EQ(o.verbose, 1);
    // A negative number is an argument, not an option.
    ASSERT_TRUE(parseCommandLine({"vizirora-ctl", "set", "T", "1", "-5"}, o, error)) << error;
    EXPECT_EQ(o.args.back(), "-5");
    // Help needs no command.
    ASSERT_TRUE(parseCommandLine({"vizirora-ctl", "-h"}, o, error));
    EXPECT_TRUE(o.help);
    // A flag written with "=value" is refused with this exact message.
    EXPECT_FALSE(parseCommandLine({"vizirora-ctl", "ping", "T", "--loopback=yes"}, o, error));
    EXPECT_EQ(error, "option --loopback takes no value");
}

// Builds a TargetSettingInfo with just the fields the table, value text and set code read. Choices
// and valueText default to empty.
Info setting(int kind, const std::string& name, int value, int minimum, int maximum,
             std::vector<std::string> choices = {}, std::string valueText = "")
{
    Info i;
    i.kind = kind;
    i.name = name;
    i.value = value;
    i.minimum = minimum;
    i.maximum = maximum;
    i.choices = std::move(choices);
    i.valueText = std::move(valueText);
    return i;
}

// Each column is as wide as its longest entry plus two spaces. For example, "Balance" (7) makes
// the name column 9 wide, and "1 (USB)" (7) does the same for value. Numbers and ranges show
// minimum..maximum. Choices are numbered from minimum, so Filter lists "1 sharp, 2 slow". A
// choice-text value shows its valueText in parentheses. The unknown kind has no last column and no
// trailing padding.
TEST(CtlSettingsTable, EveryKindInAlignedColumns)
{
    const std::list<Info> list = {
        setting(VELANTO::KIND_NUMBER, "Balance", -3, -10, 10),
        setting(VELANTO::KIND_CHOICE_TEXT, "Input", 1, 0, 2, {"x", "y", "z"}, "USB"),
        setting(VELANTO::KIND_RANGE, "Level", 42, 0, 100),
        // A value outside its named range shows as '?'.
        setting(VELANTO::KIND_CHOICE, "Filter", 9, 1, 2, {"sharp", "slow"}),
        setting(VELANTO::KIND_UNKNOWN, "Other", 3, 0, 0),
    };
    EXPECT_EQ(settingsTable(list),
              "#  name     type     value    range / choices\n"
              "1  Balance  number   -3       -10..10\n"
              "2  Input    choice   1 (USB)  0 x, 1 y, 2 z\n"
              "3  Level    range    42       0..100\n"
              "4  Filter   choice   9 (?)    1 sharp, 2 slow\n"
              "5  Other    unknown  3\n");
    // An empty list gives a single line instead of a header.
    EXPECT_EQ(settingsTable({}), "no settings\n");
}

// Each line holds the address with its port replaced by the output index, then the target name
// with spaces turned to underscores, a space, and the output text. The trailing space stays even
// when the text is empty. Lines follow the ConnectMap's key order, not insertion order.
TEST(CtlListing, TheFindLinesInAddressOrder)
{
    VELANTO::Find::ConnectMap outputs;
    // Fills the map entry keyed by the parsed address. A repeated address would overwrite its
    // entry.
    auto add = [&](const char* address, uint16_t index, const char* name, const char* text) {
        ZEFRA::IPAddress a;
        std::string error;
        ASSERT_TRUE(parseAddress(address, a, error));
        auto& info = outputs[a];
        info.index = index;
        info.targetName = name;
        info.outputText = text;
    };
    add("fe80::9%2,19702", 2, "Den  Player", "");
    add("fe80::1%2,19701", 1, "Study", "at [fe80::1]");
    // fe80::1 comes first although it was added second.
    EXPECT_EQ(listingText(outputs), "fe80::1%2,1 Study at [fe80::1]\nfe80::9%2,2 Den__Player \n");

    // What a target names itself never reaches the terminal raw: no cursor
    // moves, no colours, no line of its own.
    add("fe80::7%2,19703", 1, "Evil\x1B[2J", "line\nforged");
    // Control bytes are written as \x and two upper-case hex digits, so ESC becomes \x1B and
    // newline becomes \x0A. The new entry sorts between the other two.
    EXPECT_EQ(listingText(outputs), "fe80::1%2,1 Study at [fe80::1]\nfe80::7%2,1 Evil\\x1B[2J line\\x0Aforged\n"
                                    "fe80::9%2,2 Den__Player \n");
}

// Escaping covers setting names, choice names and text values. Column widths count the escaped
// form: "Mode\x1B[31m" becomes 12 characters, so the name column is 14 wide.
TEST(CtlSettingsTable, TargetTextsAreShownEscaped)
{
    const std::list<Info> list = {
        setting(VELANTO::KIND_CHOICE, "Mode\x1B[31m", 0, 0, 1, {"a\x07", "b"}),
        setting(VELANTO::KIND_TEXT, "Label", 0, 0, 0, {}, "x\ry"),
    };
    EXPECT_EQ(settingsTable(list),
              "#  name          type    value      range / choices\n"
              "1  Mode\\x1B[31m  choice  0 (a\\x07)  0 a\\x07, 1 b\n"
              "2  Label         text    \"x\\x0Dy\"\n");
    // For a choice, the value text is the escaped choice name followed by the number in
    // parentheses.
    EXPECT_EQ(settingValueText(list.front()), "a\\x07 (0)");
}

// Filled cells are completed*width/total and the percent is completed*100/total, both rounded
// down. Traced: 3 of 8 gives 3 hashes and 37 %. The sequence shown is completed+1, capped at
// total. The percent is right-aligned in three places.
TEST(CtlProgressBar, CountsTheSequencesOfTheFileAndEndsAtOneHundred)
{
    struct Case {
        uint32_t completed, total;
        const char* bar;
    } cases[] = {
        {0, 4, "[........]   0 % sequence 1/4"},
        {2, 4, "[####....]  50 % sequence 3/4"},
        {3, 8, "[###.....]  37 % sequence 4/8"},
        {4, 4, "[########] 100 % sequence 4/4"},
        // Never beyond its width, nor past the last sequence.
        {9, 4, "[########] 100 % sequence 4/4"},
        // Nothing to send: done at once.
        {0, 0, "[########] 100 %"},
    };
    // Every case draws a bar 8 cells wide.
    for (const Case& c : cases) EXPECT_EQ(progressBar(c.completed, c.total, 8), c.bar);
}

// The result is the first argument divided by the product of the other two, rounded up. Traced:
// 8*4*256 bytes over 256*4 gives exactly 8, one byte more gives 9, 3000 over 1024 gives 3, 1 byte
// still needs 1, and 0 needs none.
TEST(CtlProgressBar, TheFileDecidesHowManySequencesThereAre)
{
    // The fault that was: 8 sequences' worth of data in an area of 64 ended
    // the bar at 8/64.
    EXPECT_EQ(transferSequences(8 * 4 * 256, 256, 4), 8u);
    EXPECT_EQ(transferSequences(8 * 4 * 256 + 1, 256, 4), 9u);
    EXPECT_EQ(transferSequences(3000, 256, 4), 3u);
    EXPECT_EQ(transferSequences(1, 1024, 8), 1u);
    EXPECT_EQ(transferSequences(0, 1024, 8), 0u);
}

// parseSigned allows one optional sign before a decimal or 0x hex magnitude of at most 65535
// either way. A doubled or trailing sign, a bare sign and the empty string are refused, and on
// failure the output keeps 99.
TEST(CtlSetValue, SignedNumbers)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"-3", true, -3}, {"+7", true, 7}, {"0x10", true, 16}, {"-0x10", true, -16}, {"65535", true, 65535},
        {"-65535", true, -65535}, {"65536", false, 0}, {"-", false, 0}, {"--3", false, 0}, {"3-", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int v = 99;
        EXPECT_EQ(parseSigned(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 99);
    }
}

// What set sends for a value, or why it refuses, for every kind of setting.
TEST(CtlSetValue, CheckedAgainstTheSettingBeforeSending)
{
    const Info input = setting(VELANTO::KIND_CHOICE, "Input", 0, 0, 2, {"Analog", "Coaxial", "Optical"});
    const Info filter = setting(VELANTO::KIND_CHOICE_TEXT, "Filter", 1, 1, 3, {"sharp", "slow", "short"}, "sharp");
    const Info balance = setting(VELANTO::KIND_NUMBER, "Balance", 0, -10, 10);
    const Info delay = setting(VELANTO::KIND_NUMBER, "Delay", 120, 10, 500);
    const Info level = setting(VELANTO::KIND_RANGE, "Level", 0, 0, 100);
    const Info mute = setting(VELANTO::KIND_SWITCH, "Mute", 0, 0, 1, {"disable", "enable"});
    const Info room = setting(VELANTO::KIND_TEXT, "Room", 0, 0, 0, {}, "Den");
    const Info other = setting(VELANTO::KIND_UNKNOWN, "Other", 0, 0, 0);
    // Choice names that are numbers, one of them another choice's number.
    const Info rate = setting(VELANTO::KIND_CHOICE, "Rate", 0, 0, 2, {"44100", "2", "96000"});
    // Choice names that differ only in case: an exact match wins, and a case-insensitive match
    // that hits several choices is refused. So "SAME" fails on twice, "aux" fails on folded, and
    // "AUX" picks choice 1.
    const Info twice = setting(VELANTO::KIND_CHOICE, "Twice", 0, 0, 1, {"Same", "same"});
    const Info folded = setting(VELANTO::KIND_CHOICE, "Folded", 0, 0, 1, {"Aux", "AUX"});
    // Traced rules: a choice matches its name case-insensitively or its number, in decimal or hex,
    // within minimum..maximum, and with --text it matches by name only. Rate's "2" is refused as
    // ambiguous, since it is choice 2's number and choice 1's name. A negative number is sent as
    // 16-bit two's complement, -3 as 0xFFFD. The unknown kind takes 0..65535, or text with --text.
    struct Case {
        const Info& s;
        std::string value;
        bool asText;
        bool ok;
        uint16_t number;  // option2 sent
        std::string text;  // payload sent
        int after;         // the value the setting should read
        std::string error;
    } cases[] = {
        {input, "Optical", false, true, 2, "", 2, ""},
        {input, "optical", false, true, 2, "", 2, ""},
        {input, "1", false, true, 1, "", 1, ""},
        {input, "0x2", false, true, 2, "", 2, ""},
        {input, "Optical", true, true, 2, "", 2, ""},
        {input, "Toslink", false, false, 0, "", 0,
         "takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not \"Toslink\""},
        {input, "3", false, false, 0, "", 0,
         "takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not \"3\""},
        {input, "-1", false, false, 0, "", 0,
         "takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not \"-1\""},
        {input, "1", true, false, 0, "", 0,
         "takes one of 0 Analog, 1 Coaxial, 2 Optical (its name or number), not \"1\""},
        // A choice shown by its text gets its name along.
        {filter, "short", false, true, 3, "short", 3, ""},
        {filter, "2", false, true, 2, "slow", 2, ""},
        {filter, "0", false, false, 0, "", 0,
         "takes one of 1 sharp, 2 slow, 3 short (its name or number), not \"0\""},
        {balance, "-3", false, true, 0xFFFD, "", -3, ""},
        {balance, "-10", false, true, 0xFFF6, "", -10, ""},
        {balance, "+10", false, true, 10, "", 10, ""},
        {balance, "-11", false, false, 0, "", 0, "takes a whole number from -10 to 10, not \"-11\""},
        {balance, "left", false, false, 0, "", 0, "takes a whole number from -10 to 10, not \"left\""},
        {balance, "3", true, false, 0, "", 0,
         "takes a whole number from -10 to 10, not \"3\" (--text: a number setting takes no text)"},
        {delay, "500", false, true, 500, "", 500, ""},
        {delay, "600", false, false, 0, "", 0, "takes a whole number from 10 to 500, not \"600\""},
        {delay, "9", false, false, 0, "", 0, "takes a whole number from 10 to 500, not \"9\""},
        {level, "0x64", false, true, 100, "", 100, ""},
        {level, "1.5", false, false, 0, "", 0, "takes a whole number from 0 to 100, not \"1.5\""},
        {mute, "enable", false, true, 1, "", 1, ""},
        {mute, "0", false, true, 0, "", 0, ""},
        {mute, "on", false, false, 0, "", 0,
         "takes one of 0 disable, 1 enable (its name or number), not \"on\""},
        // A text setting takes any text, numbers too.
        {room, "Living room", false, true, 0, "Living room", 0, ""},
        {room, "42", false, true, 0, "42", 0, ""},
        {other, "7", false, true, 7, "", 7, ""},
        {other, "-7", false, false, 0, "", 0,
         "takes a number from 0 to 65535, or a text with --text (its type is unknown to this tool), not \"-7\""},
        {other, "hello", true, true, 0, "hello", 0, ""},
        {rate, "44100", false, true, 0, "", 0, ""},
        {rate, "96000", false, true, 2, "", 2, ""},
        {rate, "0", false, true, 0, "", 0, ""},
        {rate, "2", false, false, 0, "", 0,
         "has \"2\" as the number of choice 96000 and as the name of choice 1; give that choice's number "
         "instead, or --text for the name"},
        {rate, "2", true, true, 1, "", 1, ""},
        {twice, "Same", false, true, 0, "", 0, ""},
        {twice, "SAME", false, false, 0, "", 0,
         "takes one of 0 Same, 1 same (its name or number), not \"SAME\" (several choices have that name)"},
        {folded, "aux", false, false, 0, "", 0,
         "takes one of 0 Aux, 1 AUX (its name or number), not \"aux\" (several choices have that name)"},
        {folded, "AUX", false, true, 1, "", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s.name + " " + c.value + (c.asText ? " --text" : ""));
        SettingChange change;
        std::string error;
        // ASSERT stops at the first case whose success differs, so later fields are never read
        // from a change that was never filled.
        ASSERT_EQ(settingChange(c.s, c.value, c.asText, change, error), c.ok) << error;
        EXPECT_EQ(error, c.error);
        // Refused cases check only the error text.
        if (!c.ok) continue;
        EXPECT_EQ(change.number, c.number);
        EXPECT_EQ(change.text, c.text);
        // Only a text setting, or an unknown one given --text, is sent as text. Every other case
        // must also report the value the setting will read afterwards.
        EXPECT_EQ(change.isText, c.s.kind == VELANTO::KIND_TEXT || (c.s.kind == VELANTO::KIND_UNKNOWN && c.asText));
        if (!change.isText) {
            EXPECT_EQ(change.value, c.after);
        }
    }
    // A text one message cannot carry is refused, not cut short.
    SettingChange change;
    std::string error;
    // One byte over MESSAGE_MAX_PAYLOAD is refused outright. The error must name the limit, which
    // the test expects as 65512.
    EXPECT_FALSE(settingChange(room, std::string(VELANTO::MESSAGE_MAX_PAYLOAD + 1u, 'x'), false, change, error));
    EXPECT_NE(error.find("at most 65512"), std::string::npos) << error;
}

// Choice and switch kinds show "name (number)", with ? when the number has no choice. A
// choice-text setting takes its name from valueText, not the choices list, so Filter shows
// "short". Numbers and ranges show the plain value, and text appears in quotes.
TEST(CtlSetValue, TheValueAsSetReportsIt)
{
    struct Case {
        Info s;
        std::string shown;
    } cases[] = {
        {setting(VELANTO::KIND_CHOICE, "Input", 2, 0, 2, {"Analog", "Coaxial", "Optical"}), "Optical (2)"},
        {setting(VELANTO::KIND_CHOICE, "Input", 5, 0, 2, {"Analog", "Coaxial", "Optical"}), "? (5)"},
        {setting(VELANTO::KIND_CHOICE_TEXT, "Filter", 3, 1, 3, {"a", "b", "c"}, "short"), "short (3)"},
        {setting(VELANTO::KIND_SWITCH, "Mute", 1, 0, 1, {"off", "on"}), "on (1)"},
        {setting(VELANTO::KIND_NUMBER, "Balance", -3, -10, 10), "-3"},
        {setting(VELANTO::KIND_RANGE, "Level", 42, 0, 100), "42"},
        {setting(VELANTO::KIND_TEXT, "Room", 0, 0, 0, {}, "Den"), "\"Den\""},
    };
    for (const Case& c : cases) EXPECT_EQ(settingValueText(c.s), c.shown) << c.s.name;
}

TEST(CtlIcon, PixelsBecomeRgbaOrGrey)
{
    VELANTO::Icon icon;
    std::vector<uint8_t> png;
    // A default Icon has no pixels, so no PNG is made.
    EXPECT_FALSE(iconPng(icon, png));  // no icon
    icon.width = 2;
    // Four pixels at width 2 give two rows. Byte b of pixel k is 16k+b, so every byte is distinct.
    icon.pixels.resize(4);
    for (size_t k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) icon.pixels[k].byte[b] = static_cast<uint8_t>(16 * k + static_cast<size_t>(b));
    ASSERT_TRUE(iconPng(icon, png));
    testctl::Image image;
    ASSERT_TRUE(testctl::decodePng(png, image));
    // Colour type 6 is RGBA, with the four bytes of each pixel kept in order.
    EXPECT_EQ(image.colourType, 6);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51}));
    icon.monochrome = true;
    ASSERT_TRUE(iconPng(icon, png));
    image = testctl::Image();
    ASSERT_TRUE(testctl::decodePng(png, image));
    // A monochrome icon becomes colour type 2 (RGB), with each pixel's byte 3 repeated three
    // times: 3, 19, 35, 51.
    EXPECT_EQ(image.colourType, 2);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{3, 3, 3, 19, 19, 19, 35, 35, 35, 51, 51, 51}));
    // Three pixels cannot fill rows of width 2, so encoding is refused.
    icon.pixels.resize(3);  // not a whole number of rows
    EXPECT_FALSE(iconPng(icon, png));
}

}  // namespace
