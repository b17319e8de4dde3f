/*
 * Tests the TargetConfig reader. It turns grouped key=value text, with a [target] group and
 * numbered [outputN] groups, into one target with its outputs, fault lists and offers. Inline text
 * goes through fromString and files through load. A parameter table checks that each bad input is
 * refused with an error naming its group and key. The message-name and whole-text number helpers
 * that the reader relies on are tested at the end.
 */
#include "target/TargetConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stream/Send.h"
#include "target/MessageNames.h"
#include "target/TextNumber.h"

using TARGET::ControlItemConfig;
using TARGET::Fault;
using TARGET::TargetConfig;

namespace {

// Uses EXPECT_TRUE rather than ASSERT_TRUE so that it can still return a value: a failed parse is
// reported with its error text, and the test goes on with whatever c holds.
TargetConfig parsed(const std::string& text)
{
    TargetConfig c;
    std::string error;
    EXPECT_TRUE(TargetConfig::fromString(text, c, error)) << error;
    return c;
}

// Writes the address as V6 text, so that peers can be compared as strings such as "::1".
std::string v6(const ZEFRA::IPAddress& a)
{
    std::string s;
    a.get_V6_str(s);
    return s;
}

// With no groups at all, the reader still builds a single output, numbered 1, with two default
// items.
TEST(TargetConfig, EmptySettingsGiveOneOutputWithTheDocumentedDefaults)
{
    const TargetConfig c = parsed("");
    EXPECT_EQ(c.name, "Software Target");
    EXPECT_EQ(c.productId, 0u);
    EXPECT_EQ(c.protocolVersion, 1);
    EXPECT_EQ(c.outputText, "");
    EXPECT_EQ(c.kinds, 0);
    EXPECT_TRUE(c.bitmap.empty());
    EXPECT_EQ(c.synchroChannel, (std::array<uint16_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(c.measMtu, 65535u);
    EXPECT_EQ(c.interfaceName, "");
    EXPECT_TRUE(c.faults.empty());
    ASSERT_EQ(c.outputs.size(), 1u);
    const auto& o = c.outputs[0];
    EXPECT_EQ(o.number, 1);
    EXPECT_EQ(o.port, 19701);
    EXPECT_EQ(o.name, "Output 1");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(v6(o.peer), "::1");
    EXPECT_EQ(o.peer.getPort(), 1);
    EXPECT_EQ(o.version, 1);
    ASSERT_EQ(o.items.size(), 2u);
    EXPECT_EQ(o.items[0].kind, TARGET::CONTROL_KIND_VOLUME);
    EXPECT_EQ(o.items[1].kind, TARGET::CONTROL_KIND_PLAY);
    EXPECT_FALSE(o.playing);
    // The helper gives the same.
    EXPECT_EQ(TARGET::defaultTargetConfig().outputs.size(), 1u);
}

// Reads a real file from disk through load. The path comes from VIZIRORA_TARGET_EXAMPLE.
TEST(TargetConfig, TheExampleFileReadsAsDocumented)
{
    TargetConfig c;
    std::string error;
    ASSERT_TRUE(TargetConfig::load(VIZIRORA_TARGET_EXAMPLE, c, error)) << error;
    EXPECT_EQ(c.name, "Study Streamer");
    EXPECT_EQ(c.productId, 0x0000000100020003u);
    EXPECT_EQ(c.outputText, "Study Streamer at [myaddress]");
    EXPECT_EQ(c.kinds, 3);
    ASSERT_EQ(c.bitmap.size(), TARGET::BITMAP_BYTES);
    EXPECT_EQ(c.bitmap[0], 0x06);  // outputs 1 and 2
    // The compact framings only: the raw one would need an EtherType.
    EXPECT_EQ(c.synchroChannel[0], 2);
    EXPECT_EQ(c.measMtu, 1500u);
    ASSERT_EQ(c.outputs.size(), 2u);
    const auto& a = c.outputs[0];
    EXPECT_EQ(a.port, 19701);
    EXPECT_EQ(a.name, "Analog Out");
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(a.items[0].value, 0xFFFFFFFFFFECu);  // -20 in 48 bits
    EXPECT_EQ(a.items[1].value, 0x01234567u);
    EXPECT_TRUE(a.playing);
    EXPECT_EQ(a.synchroChannel[0], 2);  // the target's
    EXPECT_EQ(a.etherType, 0);
    EXPECT_EQ(a.streamTimeoutMs, 3000u);
    const auto& b = c.outputs[1];
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(v6(b.peer), "fe80::1:3");
    EXPECT_EQ(b.peer.getPort(), 1);
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_FALSE(b.playing);
}

// Output 1 has no Version key, so it takes the target's ProtocolVersion of 3. Output 2 overrides
// both Version and SynchroChannel. ValueN is 1-based over Items, so Value2 sets items[1] and
// Value3 sets items[2]. Items may mix names with raw kind numbers, and Items=none leaves the list
// empty.
TEST(TargetConfig, OutputKeysOverrideTheTargetsAndItemsTakeKindsAndValues)
{
    const TargetConfig c = parsed(
        "[target]\nProtocolVersion=3\nSynchroChannel=1,2,3,4\nOutputs=3\n"
        "[output2]\nVersion=7\nSynchroChannel=0x10,0,0,0xFFFF\nItems=play,7,volume\nValue2=0xFFFFFFFFFFFF\n"
        "Value3=-32768\n"
        "[output3]\nItems=none\n");
    ASSERT_EQ(c.outputs.size(), 3u);
    EXPECT_EQ(c.outputs[0].version, 3);
    EXPECT_EQ(c.outputs[0].synchroChannel, (std::array<uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(c.outputs[1].version, 7);
    EXPECT_EQ(c.outputs[1].synchroChannel, (std::array<uint16_t, 4>{0x10, 0, 0, 0xFFFF}));
    ASSERT_EQ(c.outputs[1].items.size(), 3u);
    EXPECT_EQ(c.outputs[1].items[0].kind, TARGET::CONTROL_KIND_PLAY);
    EXPECT_EQ(c.outputs[1].items[1].kind, 7);
    EXPECT_EQ(c.outputs[1].items[1].value, 0xFFFFFFFFFFFFu);
    // A negative value is stored as two's complement in 48 bits: 2^48 - 32768 = 0xFFFFFFFF8000.
    EXPECT_EQ(c.outputs[1].items[2].value, 0xFFFFFFFF8000u);
    EXPECT_TRUE(c.outputs[2].items.empty());
    // Default ports follow the output number.
    EXPECT_EQ(c.outputs[2].port, 19703);
}

// The bitmap is 1024 bytes, split into two 512-byte halves for Bitmap and Bitmap2. Output n sets
// bit n%8 of byte n/8 in its half. So 0 sets byte 0 to 0x01, 9 sets byte 1 to 0x02, and 4095 sets
// byte 511 to 0x80. Bitmap2=2 sets byte 512+0 to 0x04.
TEST(TargetConfig, BitmapsSetTheBitsOfTheNamedOutputsInTheirHalf)
{
    const TargetConfig c = parsed("[target]\nBitmap=0,9,4095\nBitmap2=2\n");
    ASSERT_EQ(c.bitmap.size(), 1024u);
    EXPECT_EQ(c.bitmap[0], 0x01);
    EXPECT_EQ(c.bitmap[1], 0x02);
    EXPECT_EQ(c.bitmap[511], 0x80);
    EXPECT_EQ(c.bitmap[512], 0x04);
    // Counts the set bits across all 1024 bytes, so any stray bit beyond the four expected would
    // fail the test.
    int set = 0;
    for (uint8_t b : c.bitmap) set += __builtin_popcount(b);
    EXPECT_EQ(set, 4);
    // Only the second table given still sends both.
    EXPECT_EQ(parsed("[target]\nBitmap2=1\n").bitmap.size(), 1024u);
}

// Each fault list takes full names, short names without _REQ, or numbers, and spaces after commas
// are accepted. Here 0x50 is MEASMTU_REQ. MeasMtu=nosupport stores 0, while a literal MeasMtu=0 is
// refused. A message absent from every list reports Fault::None.
TEST(TargetConfig, FaultListsTakeNamesShortNamesAndNumbers)
{
    const TargetConfig c = parsed(
        "[target]\nSilent=CONTROL_OPEN, 0x50\nRefuse=PORT_REQ\nEcho=20\nWrong=CONTROL_VALUE,SYNCHRO_DATA\n"
        "MeasMtu=nosupport\n");
    EXPECT_EQ(c.faultFor(VELANTO::CONTROL_OPEN_REQ), Fault::Silent);
    EXPECT_EQ(c.faultFor(VELANTO::MEASMTU_REQ), Fault::Silent);
    EXPECT_EQ(c.faultFor(VELANTO::PORT_REQ), Fault::Refuse);
    EXPECT_EQ(c.faultFor(20), Fault::Echo);
    EXPECT_EQ(c.faultFor(VELANTO::CONTROL_VALUE_REQ), Fault::Wrong);
    EXPECT_EQ(c.faultFor(VELANTO::SYNCHRO_DATA), Fault::Wrong);
    EXPECT_EQ(c.faultFor(VELANTO::FIND_REQ), Fault::None);
    EXPECT_EQ(c.measMtu, 0u);
}

// One refused input, paired with a piece of text that the error must contain.
struct BadCase {
    const char* text;
    const char* reason;  // a part of the error text
};

class TargetConfigBad : public ::testing::TestWithParam<BadCase> {};

// Checks only that the reason appears somewhere in the error, so the message may carry more
// context around it.
TEST_P(TargetConfigBad, IsRefusedWithItsGroupAndKey)
{
    TargetConfig c;
    std::string error;
    EXPECT_FALSE(TargetConfig::fromString(GetParam().text, c, error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// Some points the table fixes: a key before any group is refused. Groups must be [target] or
// [outputN], where N has no leading zero and does not exceed Outputs (which defaults to 1, so
// [output2] is unknown). Values must fit 48 bits: 0x1000000000000 is 2^48, and -140737488355329 is
// -(2^47)-1. ValueN is only known for an existing item. A message may sit in just one fault list.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetConfigBad,
    ::testing::Values(
        BadCase{"Name=x\n[target]\n", "stands outside"},
        BadCase{"[target]\nNmae=x\n", "[target] unknown key 'Nmae'"},
        BadCase{"[target]\nProductId=12ab\n", "[target] ProductId"},
        BadCase{"[target]\nProductId=0x1FFFFFFFFFFFFFFFF\n", "[target] ProductId"},
        BadCase{"[target]\nProtocolVersion=-1\n", "[target] ProtocolVersion"},
        BadCase{"[target]\nOutputs=0\n", "[target] Outputs"},
        BadCase{"[target]\nOutputs=257\n", "at most 256"},
        BadCase{"[target]\nKinds=1,3\n", "[target] Kinds: '3'"},
        BadCase{"[target]\nBitmap=4096\n", "[target] Bitmap"},
        BadCase{"[target]\nSynchroChannel=1,2,3\n", "four numbers"},
        BadCase{"[target]\nSynchroChannel=1,2,3,65536\n", "'65536'"},
        BadCase{"[target]\nMeasMtu=0\n", "[target] MeasMtu"},
        BadCase{"[target]\nMeasMtu=none\n", "[target] MeasMtu"},
        BadCase{"[target]\nSilent=FIND,BOGUS_REQ\n", "'BOGUS_REQ' names no message"},
        BadCase{"[target]\nSilent=FIND\nEcho=FIND_REQ\n", "another fault list"},
        BadCase{"[output1]\nPort=19642\n", "discovery port"},
        BadCase{"[output1]\nPort=0\n", "[output1] Port"},
        BadCase{"[target]\nOutputs=2\n[output2]\nPort=19701\n", "[output2] Port: 19701 is already in use"},
        BadCase{"[output1]\nPeer=fe80::zz\n", "[output1] Peer"},
        BadCase{"[output1]\nItems=volume,loudness\n", "'loudness'"},
        BadCase{"[output1]\nItems=volume\nValue1=0x1000000000000\n", "48 bits"},
        BadCase{"[output1]\nItems=volume\nValue1=-140737488355329\n", "48 bits"},
        BadCase{"[output1]\nItems=volume\nValue2=1\n", "unknown key 'Value2'"},
        BadCase{"[output1]\nPlaying=maybe\n", "yes or no"},
        BadCase{"[output2]\nName=x\n", "unknown group [output2]"},
        BadCase{"[output01]\nName=x\n", "unknown group [output01]"},
        BadCase{"[outputs]\nName=x\n", "unknown group [outputs]"},
        // Offers that cannot be served: the raw framing needs an EtherType.
        BadCase{"[target]\nSynchroChannel=4,0,0,0\n", "[target] SynchroChannel: option0 offers the raw Ethernet"},
        BadCase{"[output1]\nSynchroChannel=0x6,0,0,0\n", "but [output1] has no EtherType; set EtherType"}));

// Both the open failure and a parse failure must carry the path, and the parse error must appear
// as "path: [group] key".
TEST(TargetConfig, LoadNamesTheFileInItsErrors)
{
    TargetConfig c;
    std::string error;
    EXPECT_FALSE(TargetConfig::load("/nonexistent/target.inf", c, error));
    EXPECT_NE(error.find("/nonexistent/target.inf"), std::string::npos);

    // mkstemp rewrites the XXXXXX in place and opens the file, so path then names the real file
    // used by load and remove.
    char path[] = "/tmp/targetconfig-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[target]\nOutputs=x\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_FALSE(TargetConfig::load(path, c, error));
    EXPECT_NE(error.find(std::string(path) + ": [target] Outputs"), std::string::npos) << error;
    std::remove(path);
}

// Lookup trims surrounding spaces and accepts a full name, a short name, or a decimal or hex
// number up to 0xFFFF. Lowercase text, empty text, a negative number, a doubled suffix and a bare
// 0x are refused.
TEST(MessageNames, NamesAndNumbersReadBothWays)
{
    struct Case {
        const char* text;
        bool ok;
        uint16_t id;
    };
    const Case cases[] = {
        {"FIND_REQ", true, 0x00},     {"FIND", true, 0x00},        {"FIND_ANS", true, 0x01},
        {" MEASMTU ", true, 0x50},    {"PRELUDE", true, 0x2A},     {"SYNCHRO_DATA", true, 0x0A},
        {"0x4a", true, 0x4A},         {"74", true, 74},            {"0xFFFF", true, 0xFFFF},
        {"0x10000", false, 0},        {"find", false, 0},          {"", false, 0},
        {"-1", false, 0},             {"FIND_REQ_REQ", false, 0},  {"0x", false, 0},
    };
    for (const auto& c : cases) {
        // Starts from a sentinel so that a success which left id alone would show. id is checked
        // only on success.
        uint16_t id = 0xABCD;
        EXPECT_EQ(TARGET::messageFromText(c.text, id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
    // An unassigned number yields an empty name rather than a failure.
    EXPECT_STREQ(TARGET::messageName(0x51), "MEASMTU_ANS");
    EXPECT_STREQ(TARGET::messageName(0x2B), "");
}

// parseUnsigned's limit is inclusive: 0x1f (31) passes with a limit of 31, and 0x20 fails. Unlike
// message names, a trailing space or a leading plus is refused. The values just past UINT64_MAX
// and INT64_MIN overflow and fail. parseSigned takes an inclusive min and max and accepts negative
// hex such as -0x10.
TEST(TextNumber, WholeTextMustBeTheNumber)
{
    uint64_t u = 7;
    EXPECT_TRUE(TARGET::parseUnsigned("0x1f", 31, u));
    EXPECT_EQ(u, 31u);
    EXPECT_FALSE(TARGET::parseUnsigned("0x20", 31, u));
    EXPECT_FALSE(TARGET::parseUnsigned("12 ", 100, u));
    EXPECT_FALSE(TARGET::parseUnsigned("+1", 100, u));
    EXPECT_TRUE(TARGET::parseUnsigned("18446744073709551615", UINT64_MAX, u));
    EXPECT_FALSE(TARGET::parseUnsigned("18446744073709551616", UINT64_MAX, u));
    int64_t s = 0;
    EXPECT_TRUE(TARGET::parseSigned("-9223372036854775808", INT64_MIN, INT64_MAX, s));
    EXPECT_EQ(s, INT64_MIN);
    EXPECT_FALSE(TARGET::parseSigned("-9223372036854775809", INT64_MIN, INT64_MAX, s));
    EXPECT_FALSE(TARGET::parseSigned("--1", INT64_MIN, INT64_MAX, s));
    EXPECT_TRUE(TARGET::parseSigned("-0x10", -16, 0, s));
    EXPECT_EQ(s, -16);
    EXPECT_FALSE(TARGET::parseSigned("-17", -16, 0, s));
}

}  // namespace
