// vizirora-target as a program, through the lab fixture that runs it inside
// a lab node: its command line, its exit statuses, its ready line, and one
// round of discovery and control against the real process.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lab/LabSuite.h"
#include "tests/lab/TargetProcess.h"
#include "tests/target/TargetClient.h"

using targettest::address;
using targettest::TargetClient;
using ZEFRA::IPAddress;
using namespace VELANTO;

namespace {

// Runs the program in node 1 of the suite's lab while the test itself acts as a client from node
// 0; net() indexes the nodes and gives each one's link-local address, interface index and name.
class TargetProcessTest : public lab::LabSuite<> {
protected:
    // The target as node 0 reaches it: node 1's link-local address, scoped by node 0's interface
    // index, on the given port, which defaults to the one the program serves discovery on.
    IPAddress target(uint16_t port = 19642) const { return address(net()[1].link_local, net()[0].ifindex, port); }
};


TEST_F(TargetProcessTest, ServesDiscoveryAndControlRecordsThemAndStopsCleanlyOnSigterm)
{
    // Name and ProductId come back in the find answer; output 1 serves control on port 19800 with
    // a single volume item starting at 3.
    lab::TargetProcess program(net(), 1,
                               "[target]\nName=Den\nProductId=7\n[output1]\nPort=19800\nItems=volume\nValue1=3\n");
    ASSERT_TRUE(program.start()) << program.errors();
    // The ready line names the address the program bound, so it carries node 1's own interface
    // index, not node 0's as target() does.
    EXPECT_EQ(program.readyLine(), "ready " + address(net()[1].link_local, net()[1].ifindex, 19642).get_full_str());

    TargetClient client;
    bool opened = false;
    // The client is opened inside node 0 so that it sends from that node's side of the link.
    ASSERT_TRUE(net().run(0, [&] { opened = client.open(); }));
    ASSERT_TRUE(opened);

    client.build(FIND_REQ);
    // Sent to the all-nodes multicast group on node 0's link; the answer must still come from the
    // target's unicast link-local address and the discovery port, which is what a host keys it by.
    ASSERT_TRUE(client.send(address("ff02::1", net()[0].ifindex, 19642)));
    IPAddress from;
    ASSERT_TRUE(client.receive(from));
    EXPECT_EQ(from, target());
    EXPECT_EQ(client.answer->getMessage(), FIND_ANS);
    EXPECT_EQ(client.answer->getOption(), 7u);
    EXPECT_EQ(client.text(), "Den");

    client.build(CONTROL_VALUE_REQ);
    // Option0 0x8001 writes item 1 (bit 15 marks a write) and option1 carries the value 0xFFFF.
    client.request->set(CONTROL_VALUE_REQ, STATUS_NONE, 0x8001 | (uint64_t{0xFFFF} << 16));
    ASSERT_TRUE(client.exchange(target(19800)));
    EXPECT_EQ(client.answer->getMessage(), CONTROL_VALUE_ANS);
    // The answer has bit 15 cleared from option0, leaving item 1, and the stored value 0xFFFF back
    // in option1, which makes 0x0000FFFF0001.
    EXPECT_EQ(client.answer->getOption(), 0x0000FFFF0001u);

    // Waiting for both records before stopping makes sure both datagrams were logged before the
    // program is told to end; stop() must then return 0.
    ASSERT_TRUE(program.waitRecords(2));
    EXPECT_EQ(program.stop(), 0);
    const auto records = program.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, FIND_REQ);
    EXPECT_EQ(records[0].port, 19642);
    EXPECT_EQ(records[0].action, "answered");
    EXPECT_EQ(records[1].message, CONTROL_VALUE_REQ);
    EXPECT_EQ(records[1].port, 19800);
    EXPECT_EQ(records[1].option[1], 0xFFFF);
    // The record names the sender as the target saw it: node 0's link-local address scoped by node
    // 1's interface index, with the client's own port.
    EXPECT_EQ(records[1].source, address(net()[0].link_local, net()[1].ifindex, client.port()).get_full_str());
}

TEST_F(TargetProcessTest, SigintStopsItCleanlyToo)
{
    lab::TargetProcess program(net(), 1, "");
    ASSERT_TRUE(program.start()) << program.errors();
    // The signal goes straight to the process; stop() then only waits, up to ten seconds, and must
    // still find exit status 0.
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    EXPECT_EQ(program.stop(std::chrono::seconds(10)), 0);
}

TEST_F(TargetProcessTest, FailuresEndWithTheirExitStatusAndAReason)
{
    struct Case {
        const char* settings;
        std::vector<std::string> args;  // "@" stands for the settings path
        int status;
        const char* reason;
    };
    // Exit status 1 marks command-line mistakes, 2 settings that cannot be read or used, and 3 an
    // interface or record file that cannot be had; each reason must appear in the program's error
    // text.
    const Case cases[] = {
        {"", {}, 1, "no settings file given"},
        {"", {"@", "--interface"}, 1, "--interface needs a value"},
        {"", {"@", "--verbose"}, 1, "unknown option --verbose"},
        {"", {"@", "@"}, 1, "more than one settings file"},
        {"[target]\nOutputs=none\n", {"@"}, 2, "[target] Outputs"},
        {"", {"/nonexistent/target.inf"}, 2, "cannot read /nonexistent/target.inf"},
        {"", {"@", "--interface", "nowhere0"}, 3, "interface nowhere0 has no link-local IPv6 address"},
        {"", {"@", "--record", "/nonexistent/record.tsv"}, 3, "cannot write /nonexistent/record.tsv"},
        {"[target]\nInterface=nowhere1\n", {"@"}, 3, "nowhere1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        lab::TargetProcess program(net(), 1, c.settings);
        std::vector<std::string> args;
        // "@" is swapped for the path of the settings file the fixture wrote.
        for (const auto& a : c.args) args.push_back(a == "@" ? program.settingsPath() : a);
        // start() must report failure, and exitStatus() then gives the code the program ended
        // with.
        EXPECT_FALSE(program.start(args));
        EXPECT_EQ(program.exitStatus(), c.status);
        EXPECT_NE(program.errors().find(c.reason), std::string::npos) << program.errors();
    }
}

// Settings that offer what the target cannot serve stop it at the start
// (unusable settings, exit status 2) with the group, the key and what to
// change; a host would otherwise choose what is offered and play nothing.
// The same offers with what they need start.
TEST_F(TargetProcessTest, SettingsThatOfferWhatCannotBeServedAreRefusedWithWhatToChange)
{
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> args;  // "@" the settings path, "lab" the node's lab interface
        int status;                     // 0: starts
        std::vector<std::string> reasons;
    };
    // A SynchroChannel set in [target] applies to every output, so the third case names [output2],
    // the one output left without an EtherType; on loopback the raw framing is refused even with
    // its EtherType given, whether lo comes from the command line or from no interface at all.
    const Case cases[] = {
        {"the raw framing without an EtherType",
         "[target]\nSynchroChannel=6,0,0,0\n",
         {"@", "--interface", "lab"},
         2,
         {"[target] SynchroChannel", "raw Ethernet framing (0x4)", "[output1] has no EtherType",
          "set EtherType (0x0600-0xFFFF) in [output1]", "take 0x4 out of SynchroChannel"}},
        {"one output's own raw framing without an EtherType",
         "[target]\nOutputs=2\n[output1]\nSynchroChannel=2,0,0,0\n[output2]\nSynchroChannel=4,0,0,0\n",
         {"@", "--interface", "lab"},
         2,
         {"[output2] SynchroChannel", "[output2] has no EtherType"}},
        {"the target's raw framing, an EtherType for one output of two",
         "[target]\nOutputs=2\nSynchroChannel=4,0,0,0\n[output1]\nEtherType=0x88b5\n",
         {"@", "--interface", "lab"},
         2,
         {"[target] SynchroChannel", "[output2] has no EtherType"}},
        {"the raw framing on loopback (command line)",
         "[output1]\nSynchroChannel=4,0,0,0\nEtherType=0x88b5\n",
         {"@", "--interface", "lo"},
         2,
         {"[output1] EtherType", "serves on loopback", "serve on an interface", "take 0x4 out of SynchroChannel"}},
        {"the raw framing on loopback (no interface at all)",
         "[output1]\nSynchroChannel=4,0,0,0\nEtherType=0x88b5\n",
         {"@"},
         2,
         {"[output1] EtherType", "serves on loopback"}},
        {"the raw framing with its EtherType on an interface",
         "[target]\nOutputs=2\nSynchroChannel=6,0,0,0\n[output1]\nEtherType=0x88b5\n[output2]\nEtherType=0x88b6\n",
         {"@", "--interface", "lab"},
         0,
         {}},
        {"the compact framings without a data port (the host then streams in full)",
         "[target]\nSynchroChannel=2,0,0,0\n",
         {"@", "--interface", "lo"},
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lab::TargetProcess program(net(), 1, c.settings);
        std::vector<std::string> args;
        // "lab" becomes node 1's interface name, where raw framing can be served.
        for (const auto& a : c.args)
            args.push_back(a == "@" ? program.settingsPath() : a == "lab" ? net()[1].ifname : a);
        if (c.status == 0) {
            EXPECT_TRUE(program.start(args)) << program.errors();
            // A start that is accepted must also stop with status 0.
            EXPECT_EQ(program.stop(), 0);
            continue;
        }
        EXPECT_FALSE(program.start(args));
        EXPECT_EQ(program.exitStatus(), c.status);
        for (const auto& reason : c.reasons)
            EXPECT_NE(program.errors().find(reason), std::string::npos) << program.errors();
        // The file it names is the one given.
        EXPECT_NE(program.errors().find(program.settingsPath()), std::string::npos) << program.errors();
    }
}

TEST_F(TargetProcessTest, TheCommandLineWinsOverTheSettingsFile)
{
    // The settings name an interface that does not exist and a record path that cannot be written;
    // either would end the program with status 3 if it were used.
    lab::TargetProcess program(net(), 1, "[target]\nInterface=nowhere1\nRecord=/nonexistent/record.tsv\n");
    ASSERT_TRUE(program.start({program.settingsPath(), "--interface", "lo", "--record", program.recordPath()}))
        << program.errors();
    // rfind at position 0 only checks that the ready line begins with the loopback address, so the
    // program served on lo.
    EXPECT_EQ(program.readyLine().rfind("ready ::1", 0), 0u) << program.readyLine();
    EXPECT_EQ(program.stop(), 0);
    // No datagram reached it, so the record at the path given on the command line holds no
    // records.
    EXPECT_TRUE(program.records().empty());
}

TEST_F(TargetProcessTest, ASecondTargetOnTheSameAddressDoesNotStart)
{
    lab::TargetProcess first(net(), 1, "");
    ASSERT_TRUE(first.start()) << first.errors();
    // Only the output port differs, so the second collides on the discovery port alone; it must
    // end with status 3 and leave the first running.
    lab::TargetProcess second(net(), 1, "[output1]\nPort=19900\n");
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.exitStatus(), 3);
    EXPECT_NE(second.errors().find("cannot bind"), std::string::npos) << second.errors();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace
