// The software target's maintenance answers: firmware version and location
// texts and reboot, first as read from the settings, then as answered on the
// wire to a plain client in the lab.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/CRC16.h"
#include "target/TargetConfig.h"
#include "target/TargetServer.h"
#include "tests/lab/NetLab.h"
#include "tests/target/ServedTarget.h"
#include "tests/target/TargetClient.h"

using TARGET::TargetConfig;
using TARGET::TargetServer;
using targettest::address;
using targettest::TargetClient;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// The default config carries version "1.0" and an empty location. A parsed FwVersion keeps its
// inner space, and FwURL keeps its bracketed IPv6 host and path as written.
TEST(TargetSettingsConfig, FirmwareTextsFromTheTargetGroupWithDefaults)
{
    const TargetConfig plain = TARGET::defaultTargetConfig();
    EXPECT_EQ(plain.fwVersion, "1.0");
    EXPECT_EQ(plain.fwURL, "");

    TargetConfig c;
    std::string error;
    ASSERT_TRUE(TargetConfig::fromString("[target]\nFwVersion=2.7.1 beta\nFwURL=http://[fe80::1]/fw.bin\n", c,
                                         error))
        << error;
    EXPECT_EQ(c.fwVersion, "2.7.1 beta");
    EXPECT_EQ(c.fwURL, "http://[fe80::1]/fw.bin");
}

// Settings=3 but only two [settingN] groups are given, so the third entry is built from nothing.
// The one sink setting comes from its own [sinksetting1] group.
TEST(TargetSettingsConfig, SettingsListsWithTypesRangesAndChoices)
{
    TargetConfig c;
    std::string error;
    ASSERT_TRUE(TargetConfig::fromString(
                    "[target]\nSettings=3\nSinkSettings=1\n"
                    "[setting1]\nType=signed\nName=Balance\nMinimum=-10\nMaximum=10\nValue=-3\n"
                    "[setting2]\nType=choice\nMinimum=1\nMaximum=3\nValue=3\nChoice1=A\nChoice3=C\n"
                    "[sinksetting1]\nType=switch\nValue=1\n",
                    c, error))
        << error;
    ASSERT_EQ(c.settings.size(), 3u);
    EXPECT_EQ(c.settings[0].type, 2);
    // Minimum and value are compared through int16_t, so the negative bounds -10 and -3 read back
    // as written.
    EXPECT_EQ(static_cast<int16_t>(c.settings[0].minimum), -10);
    EXPECT_EQ(static_cast<int16_t>(c.settings[0].value), -3);
    EXPECT_EQ(c.settings[0].selected, c.settings[0].value);
    // Value=3 is the second key of the choice map {1, 3}, so selected counts it as 2 rather than
    // copying the value.
    EXPECT_EQ(c.settings[1].selected, 2);  // a position among the choices
    EXPECT_EQ(c.settings[1].choices, (std::map<uint16_t, std::string>{{1, "A"}, {3, "C"}}));
    EXPECT_EQ(c.settings[2].type, 4);  // a missing group: an empty text entry
    ASSERT_EQ(c.sinkSettings.size(), 1u);
    // A switch entry gets a maximum of 1 without any Maximum key.
    EXPECT_EQ(c.sinkSettings[0].maximum, 1);
}

// TransferAreas=2 with only [transfer1] given: the second area takes its geometry without a group.
// Capacity is slot size times slots times sequences, for example 512 * 2 * 3 = 3072. Lose accepts
// a hex item, 0x10 read as 16.
TEST(TargetSettingsConfig, TransferAreasWithGeometryAndLosses)
{
    TargetConfig c;
    std::string error;
    ASSERT_TRUE(TargetConfig::fromString(
                    "[target]\nTransferAreas=2\nTransferLimit=4000\n"
                    "[transfer1]\nSlotSize=512\nSlots=2\nSequences=3\nLose=4,4,0x10\nRefuse=yes\n",
                    c, error))
        << error;
    EXPECT_EQ(c.transferLimit, 4000);
    ASSERT_EQ(c.transferAreas.size(), 2u);
    EXPECT_EQ(c.transferAreas[0].capacity(), 512u * 2 * 3);
    EXPECT_EQ(c.transferAreas[0].lose, (std::vector<uint16_t>{4, 4, 16}));
    EXPECT_TRUE(c.transferAreas[0].refuse);
    // The second area's capacity reads 1024 * 8 * 4.
    EXPECT_EQ(c.transferAreas[1].capacity(), 1024u * 8 * 4);
    EXPECT_EQ(TARGET::defaultTargetConfig().transferLimit, 0xFFFF);
}

// Each case pairs a settings text with the group and key its error must name. Groups beyond the
// declared counts are unknown, as are [setting1] without Settings and [transfer2] with
// TransferAreas=1. SlotSize=16384 itself passes; with Slots=65536 the error falls on Sequences.
TEST(TargetSettingsConfig, MistakesAreRefusedWithTheGroupAndKey)
{
    const struct {
        const char* settings;
        const char* error;
    } cases[] = {
        {"[target]\nSettings=257\n", "[target] Settings"},
        {"[setting1]\nName=x\n", "unknown group [setting1]"},
        {"[target]\nSettings=1\n[setting1]\nType=dial\n", "[setting1] Type"},
        {"[target]\nSettings=1\n[setting1]\nType=signed\nMinimum=-40000\n", "[setting1] Minimum"},
        {"[target]\nSettings=1\n[setting1]\nType=number\nMaximum=5\nValue=6\n", "[setting1] Value"},
        {"[target]\nSettings=1\n[setting1]\nType=choice\nMinimum=5\nMaximum=4\n", "[setting1] Maximum"},
        {"[target]\nSettings=1\n[setting1]\nType=choice\nMaximum=5000\n", "[setting1] Maximum"},
        {"[target]\nSinkSettings=1\n[sinksetting1]\nColour=red\n", "[sinksetting1] unknown key"},
        {"[target]\nTransferAreas=17\n", "[target] TransferAreas"},
        {"[target]\nTransferAreas=1\n[transfer1]\nSlotSize=0\n", "[transfer1] SlotSize"},
        {"[target]\nTransferAreas=1\n[transfer1]\nSlotSize=16385\n", "[transfer1] SlotSize"},
        {"[target]\nTransferAreas=1\n[transfer1]\nSlotSize=16384\nSlots=65536\n", "[transfer1] Sequences"},
        {"[target]\nTransferAreas=1\n[transfer1]\nLose=x\n", "[transfer1] Lose"},
        {"[target]\nTransferAreas=1\n[transfer2]\nSlots=2\n", "unknown group [transfer2]"},
    };
    for (const auto& c : cases) targettest::expectRefused(c.settings, c.error);
}

// The target in node 1 of a two-node lab, served from a thread of this
// process; a plain client asks from node 0.
class TargetSettingsTest : public targettest::ServedTargetTest {
protected:
    // A second client in node 0, from another port: another host.
    bool openOther(TargetClient& other)
    {
        // The open runs through net_->run on node 0 so the client lives in that node. Its result
        // comes out through the captured ok.
        bool ok = false;
        net_->run(0, [&] { ok = other.open(); });
        return ok;
    }
};


// The size is cast to uint16_t, so a payload must stay below 65536 bytes. If the resize fails, the
// ASSERT returns before the copy.
void withPayload(TargetClient& c, const std::vector<uint8_t>& bytes)
{
    // The resize comes first so that get_data has room for every byte copied next.
    ASSERT_TRUE(c.request->resize(static_cast<uint16_t>(bytes.size())));
    std::memcpy(c.request->get_data(), bytes.data(), bytes.size());
}

// Each case serves a fresh target. The empty text shows the defaults reach the wire unchanged; the
// second shows configured texts are answered as given.
TEST_F(TargetSettingsTest, FirmwareTextsAsConfigured)
{
    struct Case {
        const char* settings;
        const char* version;
        const char* location;
    };
    const Case cases[] = {
        {"", "1.0", ""},
        {"[target]\nFwVersion=3.14\nFwURL=http://updates.invalid/t.bin\n", "3.14", "http://updates.invalid/t.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(serve(c.settings));
        ASSERT_NO_FATAL_FAILURE(ask(FWVERSION_REQ, FWVERSION_ANS));
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.text(), c.version);
        ASSERT_NO_FATAL_FAILURE(ask(FWURL_REQ, FWURL_ANS));
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.text(), c.location);
    }
}

// The reboot value, 0 and 0xFFFF included, comes back in option0 and is kept as rebootValue. Three
// asks raise the count from 0 to 3.
TEST_F(TargetSettingsTest, RebootEchoesItsValueIsCountedAndTheTargetServesOn)
{
    ASSERT_NO_FATAL_FAILURE(serve(""));
    EXPECT_EQ(server_->reboots(), 0u);
    for (uint16_t value : {uint16_t{0}, uint16_t{5}, uint16_t{0xFFFF}}) {
        ASSERT_NO_FATAL_FAILURE(ask(REBOOT_REQ, REBOOT_ANS, value));
        EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
        EXPECT_EQ(client.answer->getOption0(), value);
        EXPECT_EQ(server_->rebootValue(), value);
    }
    EXPECT_EQ(server_->reboots(), 3u);
    // Still serving after a reboot.
    ASSERT_NO_FATAL_FAILURE(ask(FWVERSION_REQ, FWVERSION_ANS));
}

TEST_F(TargetSettingsTest, FaultSwitchesApplyToFirmwareAndReboot)
{
    // Echo answers FWURL_REQ with its own request id. Refuse answers REBOOT_REQ without STATUS_OK.
    // Silent sends nothing for FWVERSION_REQ, which unanswered checks.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nEcho=FWURL_REQ\nRefuse=REBOOT_REQ\nSilent=FWVERSION_REQ\n"));
    ASSERT_NO_FATAL_FAILURE(ask(FWURL_REQ, FWURL_REQ));
    ASSERT_NO_FATAL_FAILURE(ask(REBOOT_REQ, REBOOT_ANS, 4));
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
    client.build(FWVERSION_REQ);
    EXPECT_TRUE(client.unanswered(target()));
}

TEST_F(TargetSettingsTest, SettingRequestsOutsideTheListOrRangeAreRefusedAndChangeNothing)
{
    // Setting 1 is a choice over 1..2 with only value 2 named; setting 2 is a number up to 10
    // holding 4. The cases probe both against these bounds.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nSettings=2\n"
                                  "[setting1]\nType=choice\nMinimum=1\nMaximum=2\nValue=1\nChoice2=Two\n"
                                  "[setting2]\nType=number\nMaximum=10\nValue=4\n"));
    struct Case {
        uint16_t index, mode, number;
        bool ok;
    };
    const Case cases[] = {
        {1, 3, 2, true},    // a value name
        {1, 3, 0, false},   // below the range
        {1, 3, 3, false},   // above it
        {2, 3, 4, false},   // no names for a number
        {3, 0, 0, false},   // no such entry
        {2, 1, 11, false},  // a change out of range
        {2, 7, 0, false},   // no such request
        {0, 0, 0, false},   // a finale needs 1 or 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.mode) + "/" + std::to_string(c.number));
        ASSERT_NO_FATAL_FAILURE(ask(TARGETSETTING_SET_REQ, TARGETSETTING_SET_ANS, c.index, c.mode, c.number));
        EXPECT_EQ((client.answer->getStatus() & STATUS_OK) != 0, c.ok);
    }
    // The loop's last case, a finale of 0, leaves a refused answer behind.
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);
    // Asked again for value 2's name, the target answers with the text "Two".
    ASSERT_NO_FATAL_FAILURE(ask(TARGETSETTING_SET_REQ, TARGETSETTING_SET_ANS, 1, 3, 2));
    EXPECT_EQ(client.text(), "Two");
    TARGET::SettingConfig entry;
    // The refused change to 11 left setting 2 at 4, and no finale was counted.
    ASSERT_TRUE(server_->setting(false, 2, entry));
    EXPECT_EQ(entry.value, 4);
    EXPECT_EQ(server_->finales(false), 0u);
    // No sink settings were configured, so sink entry 1 does not exist.
    EXPECT_FALSE(server_->setting(true, 1, entry));

    // A finale of 2 is echoed in option1 and counted only on the non-sink side.
    ASSERT_NO_FATAL_FAILURE(ask(TARGETSETTING_SET_REQ, TARGETSETTING_SET_ANS, 0, 2));
    EXPECT_EQ(client.answer->getOption1(), 2);
    EXPECT_EQ(server_->finales(false), 1u);
    EXPECT_EQ(server_->lastFinale(false), 2);
    EXPECT_EQ(server_->finales(true), 0u);
}

TEST_F(TargetSettingsTest, OnlyTheHostThatSelectedAnAreaIsHeardAndAcknowledged)
{
    // The area holds 4 * 2 * 2 = 16 bytes with a transfer limit of 3000.
    ASSERT_NO_FATAL_FAILURE(serve("[target]\nTransferAreas=1\nTransferLimit=3000\n"
                                  "[transfer1]\nSlotSize=4\nSlots=2\nSequences=2\n"));
    // With no area given, the answer reports one area in option0 and the limit in option1.
    ASSERT_NO_FATAL_FAILURE(ask(TRANSFER_REQ, TRANSFER_ANS));
    EXPECT_EQ(client.answer->getOption0(), 1);
    EXPECT_EQ(client.answer->getOption1(), 3000);
    // Asking with area 1 selects it for this client's host. Later data and finishes are judged
    // against that host.
    ASSERT_NO_FATAL_FAILURE(ask(TRANSFER_REQ, TRANSFER_ANS, 1));
    EXPECT_EQ(client.answer->getOption1(), 3);
    EXPECT_EQ(client.answer->getOption2(), 1);
    EXPECT_EQ(client.answer->getOption3(), 1);

    // Another host writes into the area: not stored, not acknowledged.
    TargetClient other;
    ASSERT_TRUE(openOther(other));
    const std::vector<uint8_t> foreign = {9, 9, 9, 9};
    other.build(TRANSFERDATA_REQ, STATUS_NONE, 0x8001, 0, 0, 0);
    withPayload(other, foreign);
    ASSERT_TRUE(other.unanswered(target()));

    // The writer's slots: one in place, then one that claims more than a
    // slot holds and one outside the sequences, which are not stored.
    const std::vector<uint8_t> good = {1, 2, 3, 4};
    const std::vector<uint8_t> big = {1, 2, 3, 4, 5};
    client.build(TRANSFERDATA_REQ, STATUS_NONE, 0x0001, 0, 0, 0);
    withPayload(client, good);
    ASSERT_TRUE(client.unanswered(target()));
    client.build(TRANSFERDATA_REQ, STATUS_NONE, 0x0001, 1, 1, 0);
    withPayload(client, big);
    ASSERT_TRUE(client.unanswered(target()));
    // The slot index 2 lies outside the area's two sequences. This request gets an answer, but
    // without STATUS_OK.
    client.build(TRANSFERDATA_REQ, STATUS_NONE, 0x8001, 2, 0, 2);
    withPayload(client, good);
    ASSERT_TRUE(client.send(target()));
    IPAddress from;
    ASSERT_TRUE(client.receive(from));
    EXPECT_EQ(client.answer->getMessage(), TRANSFERDATA_ANS);
    EXPECT_EQ(client.answer->getStatus() & STATUS_OK, 0);  // a slot it cannot hold

    client.build(TRANSFERDATA_REQ, STATUS_NONE, 0x8001, 1, 1, 0);
    withPayload(client, good);
    ASSERT_TRUE(client.exchange(target()));
    EXPECT_EQ(client.answer->getStatus(), STATUS_OK);
    EXPECT_EQ(client.answer->getOption0(), 1);
    EXPECT_EQ(client.answer->getOption1(), 1);

    // The stored bytes are the two accepted 4-byte slots in order. The CRC over them is what a
    // finish must carry.
    const std::vector<uint8_t> stored = {1, 2, 3, 4, 1, 2, 3, 4};
    ZEFRA::CRC16 crc;
    crc.update(ZEFRA::BufferCS_const(stored.data(), stored.size()));
    // Another host cannot finish it either.
    other.build(TRANSFERFINISH_REQ, STATUS_NONE, 1, crc.get(), 0xFFFF);
    ASSERT_TRUE(other.exchange(target()));
    EXPECT_EQ(other.answer->getStatus() & STATUS_OK, 0);
    // The finish echoes the CRC in option1 and 0xFFFF in option2. Area index 0 in transfer() is
    // area 1 on the wire.
    ASSERT_NO_FATAL_FAILURE(ask(TRANSFERFINISH_REQ, TRANSFERFINISH_ANS, 1, crc.get(), 0xFFFF));
    EXPECT_EQ(client.answer->getOption1(), crc.get());
    EXPECT_EQ(client.answer->getOption2(), 0xFFFF);
    TargetServer::TransferState state;
    ASSERT_TRUE(server_->transfer(0, state));
    EXPECT_EQ(state.accepted, 1u);
    EXPECT_EQ(state.data, stored);

    // Finishing again without a new selection: nothing is open, refused.
    ASSERT_NO_FATAL_FAILURE(ask(TRANSFERFINISH_REQ, TRANSFERFINISH_ANS, 1, crc.get(), 0xFFFF));
    // After a successful finish the area is closed. A repeated finish answers 0 in option2 instead
    // of the echoed value.
    EXPECT_EQ(client.answer->getOption2(), 0);
}

}  // namespace
