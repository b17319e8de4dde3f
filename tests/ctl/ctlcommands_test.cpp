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
        uint64_t v = 77;
        EXPECT_EQ(parseNumber(c.text, c.max, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 77u);
    }
}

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
        EXPECT_EQ(parseAddress(c.text, a, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a.get_full_str(), c.full);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error, "");
        }
    }
}

TEST(CtlCommandLine, OptionsAnywhereAndTheirValues)
{
    CtlOptions o;
    std::string error;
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
    EXPECT_FALSE(parseCommandLine({"vizirora-ctl", "ping", "T", "--loopback=yes"}, o, error));
    EXPECT_EQ(error, "option --loopback takes no value");
}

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
    EXPECT_EQ(settingsTable({}), "no settings\n");
}

TEST(CtlListing, TheFindLinesInAddressOrder)
{
    VELANTO::Find::ConnectMap outputs;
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
    EXPECT_EQ(listingText(outputs), "fe80::1%2,1 Study at [fe80::1]\nfe80::9%2,2 Den__Player \n");
}

TEST(CtlProgressBar, FillsWithTheSequenceAndStaysInItsWidth)
{
    EXPECT_EQ(progressBar(0, 4, 8), "[........] sequence 1/4");
    EXPECT_EQ(progressBar(2, 4, 8), "[####....] sequence 3/4");
    EXPECT_EQ(progressBar(9, 4, 8), "[########] sequence 10/4");
    EXPECT_EQ(progressBar(0, 0, 4), "[....] sequence 1/0");
}

TEST(CtlIcon, PixelsBecomeRgbaOrGrey)
{
    VELANTO::Icon icon;
    std::vector<uint8_t> png;
    EXPECT_FALSE(iconPng(icon, png));  // no icon
    icon.width = 2;
    icon.pixels.resize(4);
    for (size_t k = 0; k < 4; ++k)
        for (int b = 0; b < 4; ++b) icon.pixels[k].byte[b] = static_cast<uint8_t>(16 * k + static_cast<size_t>(b));
    ASSERT_TRUE(iconPng(icon, png));
    testctl::Image image;
    ASSERT_TRUE(testctl::decodePng(png, image));
    EXPECT_EQ(image.colourType, 6);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51}));
    icon.monochrome = true;
    ASSERT_TRUE(iconPng(icon, png));
    image = testctl::Image();
    ASSERT_TRUE(testctl::decodePng(png, image));
    EXPECT_EQ(image.colourType, 2);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{3, 3, 3, 19, 19, 19, 35, 35, 35, 51, 51, 51}));
    icon.pixels.resize(3);  // not a whole number of rows
    EXPECT_FALSE(iconPng(icon, png));
}

}  // namespace
