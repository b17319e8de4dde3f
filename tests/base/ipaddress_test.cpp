/*
 * Tests IPAddress text parsing and printing, its three-way ordering and its prefix matching, and
 * also the basics of MACAddress. The helpers build values from eight 16-bit groups, written high
 * byte first into the 16-byte address, plus a port and an if_index. IPv4 values are always built
 * in the ::ffff:a.b.c.d mapped form. Most parser tests start from marked(), so they can check
 * which fields a parser writes when it succeeds and which it leaves alone when it fails. A seeded
 * random round trip checks each printer against the matching parser.
 */
#include "base/IPAddress.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

using ZEFRA::InterfaceMap;
using ZEFRA::IPAddress;
using ZEFRA::MACAddress;

namespace {

using Groups = std::array<uint16_t, 8>;
using Bytes4 = std::array<uint8_t, 4>;

// Group i is stored at bytes 2i and 2i+1, high byte first. For example, 0xfe80 gives
// address[0]=0xfe and address[1]=0x80. Port and if_index are set after the bytes are written.
IPAddress from_groups(const Groups& g, uint16_t port = 0, uint32_t if_index = 0)
{
    IPAddress a;
    for (int i = 0; i < 8; ++i) {
        a.address[2 * i] = static_cast<uint8_t>(g[i] >> 8);
        a.address[2 * i + 1] = static_cast<uint8_t>(g[i]);
    }
    a.setPort(port);
    a.if_index = if_index;
    return a;
}

// This is the inverse of from_groups: each pair of bytes is joined back into one group, high byte
// first.
Groups groups_of(const IPAddress& a)
{
    Groups g;
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a.address[2 * i] << 8) | a.address[2 * i + 1]);
    return g;
}

IPAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0, uint32_t if_index = 0)
{
    return from_groups({0, 0, 0, 0, 0, 0xFFFF, static_cast<uint16_t>(a << 8 | b), static_cast<uint16_t>(c << 8 | d)},
                       port, if_index);
}

// Parses IPv6 text that a test needs as an operand; the parser itself is
// covered by its own table.
IPAddress v6(const std::string& text, uint16_t port = 0, uint32_t if_index = 0)
{
    IPAddress a;
    // This uses EXPECT instead of ASSERT because the helper returns a value. A parse failure is
    // reported, and the caller goes on with whatever the parser left in place.
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.setPort(port);
    a.if_index = if_index;
    return a;
}

// Bytes 12 to 15 are where v4() puts the four IPv4 bytes.
Bytes4 last4(const IPAddress& a) { return {a.address[12], a.address[13], a.address[14], a.address[15]}; }

std::string v6_text(const IPAddress& a)
{
    // The preset text makes the test fail if a getter appends to its argument or leaves it
    // unchanged, because no expected output contains it.
    std::string s = "stale";
    a.get_V6_str(s);
    return s;
}

// A value with every field set, to see what a parser leaves alone.
IPAddress marked() { return from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x77}, 80, 7); }

// Compares the address, the port and the if_index, so one call checks every field a parser might
// touch.
void expect_same(const IPAddress& got, const IPAddress& want, const std::string& context)
{
    EXPECT_EQ(groups_of(got), groups_of(want)) << context;
    EXPECT_EQ(got.getPort(), want.getPort()) << context;
    EXPECT_EQ(got.if_index, want.if_index) << context;
}

}  // namespace

TEST(IPAddress, ValueInitialisedIsAllZero)
{
    const IPAddress a;
    EXPECT_EQ(groups_of(a), Groups{});
    EXPECT_EQ(a.getPort(), 0);
    EXPECT_EQ(a.if_index, 0u);
    // Zero bytes in every position are not IPv4, because the sixth group is not 0xFFFF.
    EXPECT_FALSE(a.is_V4());
    EXPECT_TRUE(a.is_unspecified());
}

TEST(IPAddress, V6TextCompressesOnlyTheFirstRunOfTwoOrMoreZeroGroups)
{
    const struct {
        Groups groups;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {{0, 1, 0, 0, 0, 0, 0, 0}, "0:1::"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
        {{1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
        {{0, 0, 1, 2, 3, 4, 5, 6}, "::1:2:3:4:5:6"},
        // Not the longest run: the first one.
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1::2:0:0:0:3"},
        {{1, 0, 2, 0, 0, 3, 0, 0}, "1:0:2::3:0:0"},
        {{0, 0, 1, 0, 0, 0, 0, 0}, "::1:0:0:0:0:0"},
        {{0x2001, 0x0db8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},
        {{0xABCD, 0x00EF, 0x000A, 0x0100, 0xF000, 0xFFFF, 0x1234, 0x5678}, "abcd:ef:a:100:f000:ffff:1234:5678"},
        {{0, 0, 0, 0, 0, 0xFFFF, 0xc0a8, 0x0101}, "::ffff:c0a8:101"},
    };
    // Only the first run of two or more zero groups becomes "::". For example, {1,0,0,2,0,0,0,3}
    // compresses groups 1 and 2 and prints the later, longer run of three zeros in full. A lone
    // zero group is never compressed.
    for (const auto& c : cases) EXPECT_EQ(v6_text(from_groups(c.groups)), c.text);
}

TEST(IPAddress, V6ParseAcceptsGroupsAndOneDoubleColon)
{
    const struct {
        const char* text;
        Groups groups;
    } cases[] = {
        {"::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"2001:db8:0:1::1", {0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}},
        {"FE80::A", {0xfe80, 0, 0, 0, 0, 0, 0, 0xa}},
        {"abcd:EF01:2345:6789:aBcD:ef01:2345:6789", {0xabcd, 0xef01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789}},
        {"0000:0:00:000:0:0:0:1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3::4:5:6:7", {1, 2, 3, 0, 4, 5, 6, 7}},
        {"::1:2:3:4:5:6", {0, 0, 1, 2, 3, 4, 5, 6}},
        {"1:2:3:4:5:6::", {1, 2, 3, 4, 5, 6, 0, 0}},
        // A single ':' at either end is an empty group of value 0.
        {":1:2:3:4:5:6:7", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7:", {1, 2, 3, 4, 5, 6, 7, 0}},
        {":1::2", {0, 1, 0, 0, 0, 0, 0, 2}},
        {"1::2:", {1, 0, 0, 0, 0, 0, 2, 0}},
        {"::ffff:c0a8:101", {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x101}},
    };
    // Each case starts from port 80 and if_index 7. On success the parser must replace only the
    // address.
    for (const auto& c : cases) {
        IPAddress a = marked();
        ASSERT_TRUE(a.set_V6_str(c.text)) << c.text;
        EXPECT_EQ(groups_of(a), c.groups) << c.text;
        EXPECT_EQ(a.getPort(), 80) << c.text;
        EXPECT_EQ(a.if_index, 7u) << c.text;
    }
}

TEST(IPAddress, V6ParseRefusesMalformedText)
{
    // The strings with an embedded NUL are built with an explicit length, so the NUL is part of
    // the text the parser sees rather than ending it.
    const std::string cases[] = {
        "",
        ":",
        ":::",
        "::::",
        "1:::2",
        "::1:::",
        "fe80::1::2",
        "::1::",
        "12345::1",
        "00000::1",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        ":1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:",
        // '::' must leave at least one place of its own.
        "::1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7::",
        "1:2:3:4::5:6:7:8",
        ":1:2::3:4:5:6:7",
        "1:",
        ":1",
        "fe80::g",
        "192.168.1.1",
        "::ffff:1.2.3.4",
        "fe80::1%2",
        "[::1]",
        " ::1",
        "::1 ",
        "+1::",
        std::string("::1\0", 4),
        std::string("\0::1", 4),
        "::\xc3\xa9",
        "::\xff",
    };
    for (const auto& text : cases) {
        IPAddress a = marked();
        // Only the port and if_index are checked after a refusal. The address bytes are not
        // checked here.
        EXPECT_FALSE(a.set_V6_str(text)) << text;
        EXPECT_EQ(a.getPort(), 80) << text;
        EXPECT_EQ(a.if_index, 7u) << text;
    }
}

TEST(IPAddress, TextOutForms)
{
    const struct {
        IPAddress value;
        // Each field holds the expected output of one getter. The 0x12345 index prints as 9029
        // because 0x12345 & 0xFFFF = 0x2345 = 9029. Likewise, index 0x10000 prints as "0".
        const char *v6, *v4, *add, *port, *ifn, *v6ifn, *str, *full;
    } cases[] = {
        {IPAddress(), "::", "0.0.0.0", "::", "0", "0", "::%0", "::,0", "::%0,0"},
        {from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5000, 2), "fe80::1", "0.0.0.1", "fe80::1", "5000", "2", "fe80::1%2",
         "fe80::1,5000", "fe80::1%2,5000"},
        {v4(192, 168, 1, 2, 80), "::ffff:c0a8:102", "192.168.1.2", "192.168.1.2", "80", "0", "::ffff:c0a8:102%0",
         "192.168.1.2,80", "192.168.1.2%0,80"},
        // Only the low 16 bits of the interface index are printed.
        {from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xff}, 65535, 0x12345), "2001:db8::ff", "0.0.0.255", "2001:db8::ff",
         "65535", "9029", "2001:db8::ff%9029", "2001:db8::ff,65535", "2001:db8::ff%9029,65535"},
        {v4(0, 0, 0, 0, 1, 0x10000), "::ffff:0:0", "0.0.0.0", "0.0.0.0", "1", "0", "::ffff:0:0%0", "0.0.0.0,1",
         "0.0.0.0%0,1"},
    };
    using Getter = void (IPAddress::*)(std::string&) const;
    // The getters are called through member pointers, so every form is checked with the same
    // overwrite test.
    for (const auto& c : cases) {
        const std::pair<Getter, const char*> forms[] = {
            {&IPAddress::get_V6_str, c.v6},     {&IPAddress::get_V4_str, c.v4},
            {&IPAddress::get_add_str, c.add},   {&IPAddress::get_port_str, c.port},
            {&IPAddress::get_if_str, c.ifn},    {&IPAddress::get_V6IFN_str, c.v6ifn},
            {&IPAddress::get_str, c.str},       {&IPAddress::get_full_str, c.full},
        };
        for (const auto& [get, want] : forms) {
            // Starting from non-empty text shows that each getter replaces its output instead of
            // appending to it.
            std::string out = "previous text";
            (c.value.*get)(out);
            EXPECT_EQ(out, want);
        }
        // The overload that returns a value must give the same text as the one that takes an
        // output argument.
        EXPECT_EQ(c.value.get_full_str(), c.full);
    }
}

// Parts are read like strtol: leading blanks and signs are allowed, and text after the number is
// ignored. Each part is then truncated. For example, 300 becomes 44 (300 mod 256), port 70000
// becomes 4464 (70000 - 65536), and 2147483647 keeps its low byte, 255. Negative parts and fewer
// than four dots are refused.
TEST(IPAddress, V4ParseReadsPartsLikeStrtol)
{
    const struct {
        std::string text;
        std::optional<Bytes4> bytes;  // nullopt: refused
        uint16_t port;
    } cases[] = {
        {"192.168.1.2", Bytes4{192, 168, 1, 2}, 0},
        {"192.168.1.2,80", Bytes4{192, 168, 1, 2}, 80},
        {"300.1.2.3", Bytes4{44, 1, 2, 3}, 0},
        {"1.2.3.4,70000", Bytes4{1, 2, 3, 4}, 4464},
        {"1.2.3.4.5", Bytes4{1, 2, 3, 4}, 0},
        {"1.2.3.4x,80", Bytes4{1, 2, 3, 4}, 80},
        {"1.2.3.4,80x", Bytes4{1, 2, 3, 4}, 80},
        {"1.2.3.4,", Bytes4{1, 2, 3, 4}, 0},
        {"...", Bytes4{0, 0, 0, 0}, 0},
        {"a.b.c.d", Bytes4{0, 0, 0, 0}, 0},
        {" 1.\t2.\n3. 4, 5", Bytes4{1, 2, 3, 4}, 5},
        {"+7.-0.3.4", Bytes4{7, 0, 3, 4}, 0},
        // A ',' before the third '.' is just a byte that ends a part.
        {"1,2.3.4.5", Bytes4{1, 3, 4, 5}, 0},
        {std::string("1.2.3\0.4", 8), Bytes4{1, 2, 3, 4}, 0},
        {"2147483647.0.0.0", Bytes4{255, 0, 0, 0}, 0},
        {"1.2.3", std::nullopt, 0},
        {"1234", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"-1.2.3.4", std::nullopt, 0},
        {"1.2.3.-4", std::nullopt, 0},
        {"1.2.3.4,-5", std::nullopt, 0},
        // Numbers beyond signed 32 bits are refused rather than wrapped.
        {"2147483648.0.0.0", std::nullopt, 0},
        {"4294967296.1.1.1", std::nullopt, 0},
        {"1.1.1.1,4294967376", std::nullopt, 0},
        {"-4294967296.1.1.1", std::nullopt, 0},
        {"99999999999999999999999.1.1.1", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        IPAddress a = marked();
        const bool ok = a.set_V4_str(c.text);
        // ASSERT stops the loop if success does not match the table, so the optional is only
        // dereferenced when it holds a value.
        ASSERT_EQ(ok, c.bytes.has_value()) << c.text;
        if (ok) {
            EXPECT_TRUE(a.is_V4()) << c.text;
            EXPECT_EQ(last4(a), *c.bytes) << c.text;
            EXPECT_EQ(a.getPort(), c.port) << c.text;
            // A successful IPv4 parse resets the if_index from 7 to 0.
            EXPECT_EQ(a.if_index, 0u) << c.text;
        } else {
            // A refused IPv4 text must leave the address, port and index exactly as marked() set
            // them.
            expect_same(a, marked(), c.text);
        }
    }
}

// The prefix argument is written even when the parse fails. It holds the parsed value (33 or -1),
// or 31 when there is no '/'. Overflowing numbers are clamped to INT32_MAX or INT32_MIN, so they
// fail instead of wrapping into the range 0 to 32.
TEST(IPAddress, V4ParseWithPrefix)
{
    const struct {
        std::string text;
        bool ok;
        int32_t prefix;
        Bytes4 bytes;
        uint16_t port;
    } cases[] = {
        {"10.0.0.0/8", true, 8, {10, 0, 0, 0}, 0},
        {"192.168.1.0/24", true, 24, {192, 168, 1, 0}, 0},
        {"1.2.3.4/0", true, 0, {1, 2, 3, 4}, 0},
        {"1.2.3.4/32", true, 32, {1, 2, 3, 4}, 0},
        {"1.2.3.4/", true, 0, {1, 2, 3, 4}, 0},
        {"1.2.3.4/ 16x", true, 16, {1, 2, 3, 4}, 0},
        // Without '/' the prefix is 31.
        {"1.2.3.4", true, 31, {1, 2, 3, 4}, 0},
        {"1.2.3.4,80", true, 31, {1, 2, 3, 4}, 80},
        {"1.2.3.4,80/16", true, 16, {1, 2, 3, 4}, 80},
        {"1.2.3.4/33", false, 33, {}, 0},
        {"1.2.3.4/-1", false, -1, {}, 0},
        {"1.2.3/24", false, 24, {}, 0},
        {"1.2.3", false, 31, {}, 0},
        // Never a truncation that lands inside 0..32.
        {"1.2.3.4/4294967304", false, INT32_MAX, {}, 0},
        {"1.2.3.4/-4294967296", false, INT32_MIN, {}, 0},
    };
    for (const auto& c : cases) {
        IPAddress a = marked();
        // The sentinel shows that every case writes the prefix, because no expected value equals
        // -12345.
        int32_t prefix = -12345;
        ASSERT_EQ(a.set_V4_str(c.text, prefix), c.ok) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
        if (c.ok) {
            EXPECT_EQ(last4(a), c.bytes) << c.text;
            EXPECT_EQ(a.getPort(), c.port) << c.text;
            EXPECT_EQ(a.if_index, 0u) << c.text;
        } else {
            expect_same(a, marked(), c.text);
        }
    }
}

// Only decimal digits are accepted, and the value wraps modulo 65536. For example, 65536 gives 0,
// 70000 gives 4464, and empty text gives port 0. Any blank, sign or NUL is refused.
TEST(IPAddress, PortTextIsDigitsOnlyModulo65536)
{
    const struct {
        std::string text;
        std::optional<uint16_t> port;
    } cases[] = {
        {"80", 80},
        {"0080", 80},
        {"", 0},
        {"65535", 65535},
        {"65536", 0},
        {"70000", 4464},
        {"123456789012345678901234567890", 2770},
        {"8a", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"+80", std::nullopt},
        {"-1", std::nullopt},
        {std::string("8\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        IPAddress a = marked();
        ASSERT_EQ(a.set_port_str(c.text), c.port.has_value()) << c.text;
        // On refusal the port stays at marked()'s 80, and the address and if_index are never
        // touched.
        EXPECT_EQ(a.getPort(), c.port.value_or(80)) << c.text;
        EXPECT_EQ(groups_of(a), groups_of(marked())) << c.text;
        EXPECT_EQ(a.if_index, 7u) << c.text;
    }
}

// set_str needs an IPv6 text, then a comma, then a port. It never changes the if_index. Text
// without a comma, with brackets or with a '%' index is refused.
TEST(IPAddress, SetStrReadsV6TextCommaPort)
{
    const IPAddress old = marked();
    const struct {
        std::string text;
        bool ok;
        IPAddress want;  // address and port after the call; if_index always kept
    } cases[] = {
        {"fe80::1,5000", true, from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5000)},
        {"::1,", true, from_groups({0, 0, 0, 0, 0, 0, 0, 1}, 0)},
        {"::1,70000", true, from_groups({0, 0, 0, 0, 0, 0, 0, 1}, 4464)},
        {"::1", false, old},
        {"", false, old},
        {",80", false, old},
        {"[::1],80", false, old},
        {"fe80::1%2,80", false, old},
        {"192.168.1.2,80", false, old},
        // The port fails after the address was already taken.
        {"fe80::1,81x", false, from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80)},
        {"fe80::1,81,90", false, from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80)},
    };
    for (const auto& c : cases) {
        IPAddress a = old;
        // In the last two cases set_str returns false but has already stored the new address,
        // while the port stays at the old 80.
        ASSERT_EQ(a.set_str(c.text), c.ok) << c.text;
        EXPECT_EQ(groups_of(a), groups_of(c.want)) << c.text;
        EXPECT_EQ(a.getPort(), c.want.getPort()) << c.text;
        EXPECT_EQ(a.if_index, 7u) << c.text;
    }

    // The IPv4 form of get_str is not read back by set_str.
    std::string s;
    v4(192, 168, 1, 2, 80).get_str(s);
    IPAddress b;
    EXPECT_FALSE(b.set_str(s));
}

// On success set_full_str changes only the parts present in the text. A missing port or index
// keeps 80 or 7, and "%eth0" gives index 0. Leading spaces are skipped, and anything after a later
// blank is ignored. This is why "fe80::1 ,443" keeps port 80. Any refusal leaves all three fields
// zero.
TEST(IPAddress, FullTextParse)
{
    // Every case starts from marked(): port 80, if_index 7.
    const IPAddress zero;
    const IPAddress fe80_1 = from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    // The address is taken by value, so each call returns a modified copy and fe80_1 itself stays
    // unchanged.
    const auto with = [](IPAddress a, uint16_t port, uint32_t if_index) {
        a.setPort(port);
        a.if_index = if_index;
        return a;
    };
    const struct {
        std::string text;
        bool ok;
        IPAddress want;
    } cases[] = {
        {"fe80::1%2,5000", true, with(fe80_1, 5000, 2)},
        {"[fe80::1%2],5000", true, with(fe80_1, 5000, 2)},
        {"[fe80::1]%2,5000", true, with(fe80_1, 5000, 2)},
        {"[[fe80::1]]", true, with(fe80_1, 80, 7)},
        {"  fe80::1,80 comment", true, with(fe80_1, 80, 7)},
        {"fe80::1 ,443", true, with(fe80_1, 80, 7)},
        {"fe80::1", true, with(fe80_1, 80, 7)},
        {"fe80::1%3", true, with(fe80_1, 80, 3)},
        {"fe80::1,443", true, with(fe80_1, 443, 7)},
        {"fe80::1%eth0,443", true, with(fe80_1, 443, 0)},
        {"fe80::1,70000", true, with(fe80_1, 4464, 7)},
        {"fe80::1%65537,1", true, with(fe80_1, 1, 65537)},
        // The port part runs to the end, so a '%' after it is never an index.
        {"fe80::1,80%2", true, with(fe80_1, 80, 7)},
        {"::ffff:c0a8:101,80", true, with(v4(192, 168, 1, 1), 80, 7)},
        {"fe80::1,", false, zero},
        {"fe80::1%2,", false, zero},
        {"fe80::1%,80", false, zero},
        {"fe80::1%", false, zero},
        {"fe80::1,-80", false, zero},
        {"fe80::1%-2,80", false, zero},
        {"fe80::1,4294967296", false, zero},
        {"fe80::1%2147483648", false, zero},
        {"192.168.1.2,80", false, zero},
        {"", false, zero},
        {"    ", false, zero},
        {"\tfe80::1", false, zero},
        {"fe80::1::2%1,1", false, zero},
        {std::string("fe80::1\0,80", 11), false, zero},
    };
    for (const auto& c : cases) {
        IPAddress a = marked();
        ASSERT_EQ(a.set_full_str(c.text), c.ok) << c.text;
        expect_same(a, c.want, c.text);
    }
}

TEST(IPAddress, TextFormsRoundTrip)
{
    // Addresses made mostly of zero groups and small values, where the
    // compression rules bite; every field random otherwise.
    std::mt19937 rng(12345);
    const uint16_t picks[] = {0, 0, 0, 1, 0xffff, 0xfe80};
    for (int n = 0; n < 20000; ++n) {
        Groups g;
        // About half the groups come from picks, and zero is three of its six entries. This makes
        // zero runs of many lengths and positions common.
        for (auto& x : g) x = (rng() & 1) ? picks[rng() % std::size(picks)] : static_cast<uint16_t>(rng());
        // Every fifth value is IPv4-mapped, so that the dotted printing branch below is exercised.
        if (n % 5 == 0) g = {0, 0, 0, 0, 0, 0xffff, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
        const IPAddress a = from_groups(g, static_cast<uint16_t>(rng()), rng());
        const std::string context = v6_text(a);

        IPAddress b = marked();
        // Reading back the printed IPv6 text must give the exact groups, whatever compression the
        // printer chose.
        ASSERT_TRUE(b.set_V6_str(v6_text(a))) << context;
        EXPECT_EQ(groups_of(b), g) << context;

        std::string text;
        a.get_V6IFN_str(text);
        std::string port;
        a.get_port_str(port);
        IPAddress c;
        ASSERT_TRUE(c.set_full_str(text + "," + port)) << context;
        // The index is masked to 16 bits because the '%' form prints only its low 16 bits.
        expect_same(c, from_groups(g, a.getPort(), a.if_index & 0xFFFF), context);

        a.get_full_str(text);
        IPAddress d;
        // For mapped values, get_full_str prints dotted text, which set_full_str refuses.
        if (a.is_V4()) {
            // The dotted form is not IPv6 text; it reads back through set_V4_str.
            EXPECT_FALSE(d.set_full_str(text)) << context;
            a.get_str(text);
            ASSERT_TRUE(d.set_V4_str(text)) << context;
            // set_V4_str sets if_index to 0, so the expected value uses 0 instead of the random
            // index.
            expect_same(d, from_groups(g, a.getPort(), 0), context);
        } else {
            ASSERT_TRUE(d.set_full_str(text)) << context;
            expect_same(d, from_groups(g, a.getPort(), a.if_index & 0xFFFF), context);
            a.get_str(text);
            IPAddress e;
            ASSERT_TRUE(e.set_str(text)) << context;
            // set_str does not read an index, so the fresh value e keeps its index of 0.
            expect_same(e, from_groups(g, a.getPort(), 0), context);
        }
    }
}

// The order is address bytes first, then port, then if_index. The index 0x80000000 sorting above 1
// shows the index is compared unsigned. The port 1 with index 0 sorting above index 0x80000000
// with port 0 shows the port is compared before the index.
TEST(IPAddress, CompOrdersAddressThenPortBytesThenIfIndex)
{
    // Strictly ascending.
    const std::vector<IPAddress> ordered = {
        IPAddress(),
        v6("::", 0, 1),
        v6("::1"),
        v6("::1", 1),
        v6("::1", 255),
        v6("::1", 256),
        v4(0, 0, 0, 0),
        v4(10, 0, 0, 1, 9000),
        v4(192, 168, 1, 1),
        v4(192, 168, 1, 1, 0, 1),
        v4(192, 168, 1, 1, 0, 0x80000000u),
        v4(192, 168, 1, 1, 1, 0),
        v6("fe80::"),
        v6("fe80::1", 5000, 2),
        v6("fe80::1", 5000, 3),
        v6("fe80::1", 5001, 0),
        v6("ff02::1"),
        v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 0xFFFFFFFFu),
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            // comp must return exactly -1, 0 or 1, not just any negative or positive number.
            const int want = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(ordered[i].comp(ordered[j]), want) << i << " vs " << j;
        }
    }

    // Keys that differ only in if_index are distinct map entries. Reusing the same key reaches the
    // same entry, so "a" and mtu 1500 end up together, in the entry with index 2, which sorts
    // first.
    InterfaceMap map;
    map[v6("fe80::1", 0, 2)].name = "a";
    map[v6("fe80::1", 0, 3)].name = "b";
    map[v6("fe80::1", 0, 2)].mtu = 1500;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->second.name, "a");
    EXPECT_EQ(map.begin()->second.mtu, 1500);
}

TEST(IPAddress, MuchAddressComparesLeadingBitsWithinOneFamily)
{
    const IPAddress a10 = v4(192, 168, 1, 10), a99 = v4(192, 168, 1, 99), ten = v4(10, 0, 0, 1);
    const IPAddress any4 = v4(0, 0, 0, 0);
    const IPAddress f1 = v6("fe80::1"), f2 = v6("fe80::2"), doc = v6("2001:db8::1");
    // much_address compares leading bits only when both values are in the same family. For
    // example, a10 and a99 share 24 bits plus the first bit of their last byte, 0000 1010 against
    // 0110 0011, so 25 matches and 26 does not. Zero bits always match within one family, while an
    // unspecified operand or mixed families never match.
    const IPAddress unspec, loop = v6("::1");
    const struct {
        IPAddress a, b;
        int bits;
        bool want;
    } cases[] = {
        {a10, a99, 24, true},
        {a10, a99, 25, true},  // 10 = 0000 1010, 99 = 0110 0011
        {a10, a99, 26, false},
        {a10, a99, 32, false},
        {a10, a10, 32, true},
        {a10, ten, 0, true},
        {a10, ten, 1, false},
        {any4, any4, 32, true},  // 0.0.0.0 is IPv4, not '::'
        {f1, f2, 64, true},
        {f1, f2, 126, true},
        {f1, f2, 127, false},
        {f1, f1, 128, true},
        {f1, doc, 0, true},
        {f1, doc, 1, false},  // fe80 = 1111 1110 1000..., 2001 = 0010...
        {f1, v6("febf::"), 10, true},  // febf = 1111 1110 1011...
        {f1, v6("febf::"), 11, false},
        {a10, f1, 0, false},
        {f1, a10, 0, false},
        {loop, v6("::ffff:0102:0304"), 0, false},
        {unspec, unspec, 0, false},
        {unspec, loop, 0, false},
        {loop, unspec, 0, false},
        // Prefix lengths the family does not have match nothing.
        {a10, a10, 33, false},
        {a10, a10, -1, false},
        {f1, f1, 129, false},
        {f1, f1, INT_MIN, false},
    };
    for (const auto& c : cases) {
        std::string a, b;
        c.a.get_full_str(a);
        c.b.get_full_str(b);
        // The full-text forms of both operands are printed so that a failure names the pair and
        // the bit count.
        EXPECT_EQ(c.a.much_address(c.b, c.bits), c.want) << a << " / " << b << " bits " << c.bits;
    }
}

// An empty MACAddress must report is_empty and read out as six zeros.
TEST(MACAddress, SetGetAndEmpty)
{
    MACAddress m;
    EXPECT_TRUE(m.is_empty());
    uint8_t out[6] = {9, 9, 9, 9, 9, 9};
    // The output is prefilled with 9s, so the test shows that get writes all six bytes.
    m.get(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(6, 0));

    const uint8_t in[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
    m.set(in);
    EXPECT_FALSE(m.is_empty());
    m.get(out);
    EXPECT_EQ(std::memcmp(out, in, 6), 0);

    // Only the last byte set still counts as a hardware address.
    const uint8_t last_only[6] = {0, 0, 0, 0, 0, 1};
    MACAddress n;
    n.set(last_only);
    // A single non-zero byte, even the last one, is enough to make the address non-empty.
    EXPECT_FALSE(n.is_empty());
    EXPECT_FALSE(n == m);
    n.set(in);
    // Equality follows the bytes: after n is given the same six bytes as m, the two compare equal.
    EXPECT_TRUE(n == m);
}
