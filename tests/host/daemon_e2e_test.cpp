// The daemon as a real process inside a private lab: software targets on
// other lab nodes, the user-space bridge served by the daemon itself on a
// socket in the test's temporary directory, and the bridge's client library
// (or the player) on the application's side.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Signal.h"
#include "tests/support/WavFile.h"

#ifndef VIZIRORA_HOST_BINARY
#error "VIZIRORA_HOST_BINARY must name the vizirora-host program"
#endif
#ifndef VIZIRORA_PLAY_BINARY
#error "VIZIRORA_PLAY_BINARY must name the vizirora-play program"
#endif
#ifndef VIZIRORA_FAIL_PRELOAD
#error "VIZIRORA_FAIL_PRELOAD must name the library that makes socket set-up fail"
#endif
#ifndef VIZIRORA_HOST_NOLOG_BINARY
#error "VIZIRORA_HOST_NOLOG_BINARY must name the vizirora-host-nolog program"
#endif

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool TIMING_FAITHFUL = false;
#else
constexpr bool TIMING_FAITHFUL = true;
#endif

namespace {

const std::string HOST = VIZIRORA_HOST_BINARY;
const std::string HOST_NOLOG = VIZIRORA_HOST_NOLOG_BINARY;

// Two targets with three outputs between them.
const char* const TARGET_A =
    "[target]\nName=Study Streamer\nOutputs=2\nOutputText=Rack A\n"
    "[output1]\nPort=19701\nName=Analog Out\n"
    "[output2]\nPort=19702\nName=Digital Out\n";
const char* const TARGET_B =
    "[target]\nName=Den\nOutputText=Shelf B\n"
    "[output1]\nPort=19701\nName=Line Out\n";
const char* const TARGET_B_REFUSING =
    "[target]\nName=Den\nOutputText=Shelf B\nRefuse=CONNECT,CONNECTMS\n"
    "[output1]\nPort=19701\nName=Line Out\n";

// The daemon on node 0, target A on node 1, target B on node 2.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
    }

    void startTargets()
    {
        ASSERT_TRUE(targetA.start()) << targetA.errors();
        ASSERT_TRUE(targetB.start()) << targetB.errors();
    }

    // The lines find prints for the two targets, in address order.
    std::vector<std::string> expectedListing() const
    {
        const std::string link = "%" + std::to_string(net[0].ifindex) + ",";
        return {net[1].link_local + link + "1 Study_Streamer Rack A",
                net[1].link_local + link + "2 Study_Streamer Rack A",
                net[2].link_local + link + "1 Den Shelf B"};
    }

    // A settings file for a daemon on the user-space bridge, socket in the
    // daemon's directory; extra lines go into the global group.
    std::string daemonSettings(lab::DaemonProcess& daemon, const std::string& extra = "")
    {
        socketPath = daemon.dir() + "/bridge.sock";
        return "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath + "\nBridgeGroup=" +
               std::to_string(getegid()) + "\n" + extra;
    }

    // The daemon's nodes as the bridge lists them: target and output names.
    std::set<std::pair<std::string, std::string>> listedNodes()
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        std::set<std::pair<std::string, std::string>> names;
        if (!client.connect(socketPath, error) || !client.list(nodes, error)) {
            ADD_FAILURE() << error;
            return names;
        }
        for (const auto& node : nodes) names.emplace(node.targetName, node.outputName);
        return names;
    }

    // The number the bridge gives the node of target's output (as text), or
    // "none".
    std::string numberOf(const std::string& target, const std::string& output)
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        if (!client.connect(socketPath, error) || !client.list(nodes, error)) return "none";
        for (const auto& n : nodes) {
            if (n.targetName == target && n.outputName == output) return std::to_string(n.node);
        }
        return "none";
    }

    // The number of the one node the bridge lists (as text), or "none".
    std::string listedNumber()
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        if (!client.connect(socketPath, error) || !client.list(nodes, error) || nodes.size() != 1) return "none";
        return std::to_string(nodes.front().node);
    }

    // Waits until the daemon's console shows n lines starting with text.
    bool waitLines(lab::DaemonProcess& daemon, const std::string& text, size_t n, std::chrono::milliseconds timeout)
    {
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            at = daemon.waitOut(text, timeout, at);
            if (at == std::string::npos) return false;
        }
        return true;
    }

    lab::Lab net{lab::Options{3}};
    lab::TargetProcess targetA{net, 1, TARGET_A};
    lab::TargetProcess targetB{net, 2, TARGET_B};
    std::string socketPath;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', start)) {
        out.push_back(text.substr(start, eol - start));
        start = eol + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// ------------------------------------------------------------------ find

TEST_F(Daemon, FindListsEveryOutputOnceInAddressOrder)
{
    startTargets();
    // Every form of the find word, with and without a host name; both
    // programs print the same.
    const std::vector<std::vector<std::string>> forms = {
        {"find"}, {"--find"}, {"-f"}, {"find", "Kitchen Host"}, {"-f", "--find"}};
    for (const auto& program : {HOST, HOST_NOLOG}) {
        for (const auto& args : forms) {
            lab::DaemonProcess find(net, 0);
            const std::string copy = find.copyProgram(program);
            ASSERT_FALSE(copy.empty());
            EXPECT_EQ(find.run(copy, args), 0) << args[0] << " " << find.err();
            EXPECT_EQ(lines(find.out()), expectedListing()) << program << " " << args[0];
            EXPECT_EQ(find.err(), "");
        }
    }
}

TEST_F(Daemon, FindPresentsItselfUnderTheHostNameGiven)
{
    startTargets();
    // The name travels as the payload of the greeting each target gets;
    // its length tells the default from the one given.
    const auto greetingBytes = [this] {
        uint32_t bytes = 0;
        for (const auto& r : targetA.records()) {
            if (r.name == "NOTISNAME_REQ") bytes = r.payload;
        }
        return bytes;
    };
    lab::DaemonProcess find(net, 0);
    const std::string copy = find.copyProgram(HOST);
    ASSERT_EQ(find.run(copy, {"find"}), 0);
    const uint32_t plain = greetingBytes();
    ASSERT_GT(plain, 0u);
    ASSERT_EQ(find.run(copy, {"find", "Kitchen Host Two"}), 0);
    EXPECT_EQ(greetingBytes(), plain + std::string("Kitchen Host Two").size() - std::string("VIZI RORA").size());
}

TEST_F(Daemon, FindWithASettingsPathUsesItsInterfaces)
{
    startTargets();
    // (the Interface value, whether discovery opens)
    const std::vector<std::pair<std::string, bool>> cases = {
        {net[0].ifname, true}, {"nosuch0", false}, {net[0].ifname + ",nosuch0", false}};
    for (const auto& program : {HOST, HOST_NOLOG}) {
        for (const auto& [interface, opens] : cases) {
            lab::DaemonProcess find(net, 0);
            const std::string settings = find.writeFile("elsewhere.inf", "Interface=" + interface + "\n");
            const std::string copy = find.copyProgram(program);
            // A settings file beside the program that would open: the path
            // given must be the one read.
            find.writeFile("vizirora_setting.inf", "Interface=" + net[0].ifname + "\n");
            EXPECT_EQ(find.run(copy, {settings, "-f"}), opens ? 0 : 255) << interface;
            if (opens) {
                EXPECT_EQ(lines(find.out()), expectedListing());
            } else {
                EXPECT_EQ(find.out(), "") << interface;
            }
            EXPECT_EQ(find.err(), "");
        }
    }
}

TEST_F(Daemon, FindWithNoTargetPrintsNothingAndSucceeds)
{
    lab::DaemonProcess find(net, 0);
    EXPECT_EQ(find.run(find.copyProgram(HOST), {"find"}), 0);
    EXPECT_EQ(find.out(), "");
    EXPECT_EQ(find.err(), "");
}

// ------------------------------------------------------------------ start-up failures

TEST_F(Daemon, StartUpFailuresExitWithTheirReasonOnStandardError)
{
    // (settings file beside the program, what the reason must say, the
    // fixed last line). @DIR@ is the daemon's directory, @GID@ the test's
    // group. Every line also goes to standard error in the silent program.
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> reason;
        std::string last;
    };
    const std::string user = "Debug=stdout\nBridge=user\nBridgeSocket=@DIR@/bridge.sock\n";
    const std::vector<Case> cases = {
        {"kernel driver absent", "Bridge=kernel\n",
         {"/dev/velanto-alsa", "not loaded", "not part of vizirora-host", "Bridge=auto"}, "bridge.Initial Err"},
        {"unknown group", user + "BridgeGroup=no-such-group-here\n",
         {"no-such-group-here", "no such group", "BridgeGroup"}, "bridge.Initial Err"},
        {"socket folder missing", "Bridge=user\nBridgeSocket=@DIR@/absent/bridge.sock\nBridgeGroup=@GID@\n",
         {"@DIR@/absent", "does not exist", "BridgeSocket"}, "bridge.Initial Err"},
        {"socket in use", user + "BridgeGroup=@GID@\n",
         {"@DIR@/bridge.sock", "in use", "another vizirora-host", "BridgeSocket"}, "bridge.Initial Err"},
        {"interface absent", user + "BridgeGroup=@GID@\nInterface=nosuch0\n",
         {"no network interface named \"nosuch0\"", "Interface"}, "bridge.Start Err"},
        {"unknown Bridge word", "Bridge=usr\n", {"unknown Bridge setting \"usr\"", "auto"}, ""},
        {"singleMode no address", "singleMode=nowhere\n", {}, "singleMode error1 : nowhere"},
        {"singleMode output 0", "singleMode=fe80::1:2%1,0\n", {}, "singleMode error2 : fe80::1:2%1,0"},
    };
    const auto fill = [](std::string text, const std::string& dir) {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@DIR@", dir},
                                         std::pair<std::string, std::string>{"@GID@", std::to_string(getegid())}}) {
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
        }
        return text;
    };
    for (const auto& program : {HOST, HOST_NOLOG}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + program);
            lab::DaemonProcess daemon(net, 0);
            const std::string copy = daemon.copyProgram(program);
            daemon.writeFile("vizirora_setting.inf", fill(c.settings, daemon.dir()));
            // Another bridge already answers on the socket.
            lab::DaemonProcess holder(net, 0);
            if (std::string(c.name) == "socket in use") {
                const std::string held = daemon.dir() + "/bridge.sock";
                ASSERT_TRUE(holder.start(HOST, {holder.writeFile("holder.inf", "Bridge=user\nBridgeSocket=" + held +
                                                                                   "\nBridgeGroup=" +
                                                                                   std::to_string(getegid()) + "\n")}));
                for (int i = 0; i < 500 && access(held.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
                ASSERT_EQ(access(held.c_str(), F_OK), 0) << holder.err();
            }
            EXPECT_EQ(daemon.run(copy, {}, 20s), 255);
            const std::string err = daemon.err();
            for (const std::string& part : c.reason) {
                EXPECT_NE(err.find(fill(part, daemon.dir())), std::string::npos) << "missing \"" << part << "\" in\n" << err;
            }
            if (!c.reason.empty()) {
                EXPECT_EQ(err.rfind("vizirora-host: ", 0), 0u) << err;
            }
            if (!c.last.empty()) {
                EXPECT_GE(err.size(), c.last.size() + 1);
                EXPECT_EQ(err.substr(err.size() - c.last.size() - 1), c.last + "\n") << err;
            }
            if (program == HOST && c.settings.rfind("Debug=stdout", 0) == 0 && !c.reason.empty()) {
                // The console printer still prints the queued reason as the
                // process ends.
                EXPECT_NE(daemon.out().find(fill(c.reason.front(), daemon.dir())), std::string::npos) << daemon.out();
            }
            if (holder.running()) {
                holder.signal(SIGTERM);
                EXPECT_EQ(holder.wait(20s), 0);
            }
        }
    }
}

TEST_F(Daemon, CheckSaysWhatTheSettingsComeToAndTheDaemonWarnsOfWhatItIgnores)
{
    // (file text, or null for no file; --check status; what it must say)
    struct Case {
        const char* name;
        const char* text;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"clean", "Bridge=user\nperiodMax=16\n", 0, "periodMax=16"},
        {"typo", "Brigde=user\n", 1, "did you mean 'Bridge'"},
        {"wrong case", "bridge=user\n", 1, "keys are case-sensitive; write 'Bridge'"},
        {"tab", "Bridge=user\nperiodMax=\t16\n", 1, "TAB"},
        {"missing", nullptr, 1, "not found"},
    };
    for (const auto& program : {HOST, HOST_NOLOG}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + program);
            lab::DaemonProcess check(net, 0);
            const std::string path = check.dir() + "/settings.inf";
            if (c.text != nullptr) check.writeFile("settings.inf", c.text);
            EXPECT_EQ(check.run(program, {"--check", path}, 20s), c.status) << check.err();
            EXPECT_NE(check.out().find(c.says), std::string::npos) << check.out();
        }
    }

    // At start: a warning per ignored key in the log, an ignored file on
    // standard error as well (its own logging settings are ignored too).
    lab::DaemonProcess typo(net, 0);
    typo.writeFile("vizirora_setting.inf", "Debug=stdout\nBrigde=kernel\nBridge=user\nBridgeSocket=" + typo.dir() +
                                               "/absent/b.sock\n");
    EXPECT_EQ(typo.run(typo.copyProgram(HOST), {}, 20s), 255);
    EXPECT_NE(typo.out().find("did you mean 'Bridge'"), std::string::npos) << typo.out();
    // On defaults the daemon looks for the service's runtime folder: here
    // there is none, so it ends.
    lab::DaemonProcess tab(net, 0);
    tab.emptyRun(true);
    tab.writeFile("vizirora_setting.inf", "Debug=stdout\nBridge=kernel\t\n");
    EXPECT_EQ(tab.run(tab.copyProgram(HOST_NOLOG), {}, 20s), 255);
    EXPECT_NE(tab.err().find("TAB"), std::string::npos) << tab.err();
    // A path given that names no file: said, and the defaults are used.
    lab::DaemonProcess wrongPath(net, 0);
    wrongPath.emptyRun(true);
    const std::string absent = wrongPath.dir() + "/no-such-settings.inf";
    EXPECT_EQ(wrongPath.run(wrongPath.copyProgram(HOST), {absent}, 20s), 255);
    EXPECT_EQ(wrongPath.err().rfind("vizirora-host: settings file " + absent + " not found: running on the defaults\n", 0),
              0u)
        << wrongPath.err();
    EXPECT_NE(wrongPath.err().find("/run/vizirora does not exist"), std::string::npos) << wrongPath.err();
}

// Sets an environment variable for the programs started while it lives
// (they inherit the test's environment) and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// "DEVICE:INODE" of a file, as systemd names the journal stream.
std::string streamId(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(Daemon, UnderSystemdLinesReachTheJournalWithTheirSeverity)
{
    // A daemon that fails to start (the socket's folder is missing) after
    // it has logged its settings: each severity occurs.
    for (const bool onStdout : {true, false}) {
        SCOPED_TRACE(onStdout ? "journal on standard output" : "journal on standard error");
        lab::DaemonProcess daemon(net, 0);
        const std::string copy = daemon.copyProgram(HOST);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + daemon.dir() +
                                                     "/absent/bridge.sock\nBridgeGroup=" + std::to_string(getegid()) +
                                                     "\n");
        // The files the daemon's streams go to keep their inode when
        // the process opens them.
        const std::string journal = daemon.writeFile(onStdout ? "stdout.txt" : "stderr.txt", "");
        const ScopedEnv stream("JOURNAL_STREAM", streamId(journal));
        EXPECT_EQ(daemon.run(copy, {}, 20s), 255);
        const std::vector<std::string> logged = lines(daemon.out());
        const auto has = [&logged](const std::string& line) {
            return std::find(logged.begin(), logged.end(), line) != logged.end();
        };
        const std::vector<std::string> errs = lines(daemon.err());
        if (onStdout) {
            ASSERT_EQ(errs.size(), 2u) << daemon.err();
            // Console lines with their severity; standard error as it is.
            EXPECT_TRUE(has("<7>debug : debug")) << daemon.out();
            EXPECT_TRUE(has("<6>Load Setting : " + daemon.dir() + "/vizirora_setting.inf")) << daemon.out();
            EXPECT_TRUE(has("<5>Setting: periodMax      : 32")) << daemon.out();
            EXPECT_TRUE(has("<3>bridge.Initial Err")) << daemon.out();
            EXPECT_EQ(errs[0].rfind("vizirora-host: cannot create the bridge socket", 0), 0u) << errs[0];
            EXPECT_EQ(errs[1], "bridge.Initial Err");
        } else {
            // The log lines go to the journal on standard error and plain to
            // the console; the start-up failure the daemon writes itself is
            // an error there too.
            EXPECT_TRUE(has("debug : debug")) << daemon.out();
            const auto errHas = [&errs](const std::string& prefix) {
                return std::any_of(errs.begin(), errs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
            };
            EXPECT_TRUE(errHas("<3>vizirora-host: cannot create the bridge socket")) << daemon.err();
            EXPECT_TRUE(errHas("<5>Setting: periodMax      : 32")) << daemon.err();
            ASSERT_FALSE(errs.empty());
            EXPECT_EQ(errs.back(), "<3>bridge.Initial Err");
            for (const std::string& l : errs) {
                EXPECT_TRUE(l.size() > 3 && l[0] == '<' && l[2] == '>') << l;
            }
        }
    }
}

TEST_F(Daemon, ATransportThatCannotBeSetUpEndsTheRunWithItsText)
{
    // (the call made to fail, standard error)
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"socket", "err udp open\n"},
        {"bind", "err udp bind\n"},
    };
    // The preloaded library is not the first in the list, which the address
    // sanitizer's runtime would otherwise refuse.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const ScopedEnv asanOptions("ASAN_OPTIONS",
                                std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    for (const auto& program : {HOST, HOST_NOLOG}) {
        for (const auto& [call, err] : cases) {
            lab::DaemonProcess daemon(net, 0);
            const std::string copy = daemon.copyProgram(program);
            daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
            const ScopedEnv preload("LD_PRELOAD", VIZIRORA_FAIL_PRELOAD);
            const ScopedEnv failing("VIZIRORA_FAIL_CALL", call);
            EXPECT_EQ(daemon.run(copy, {}, 20s), 255) << call << " " << program;
            EXPECT_EQ(daemon.err(), err) << call << " " << program;
            EXPECT_EQ(daemon.out(), "") << call << " " << program;
        }
    }
}

// ------------------------------------------------------------------ run

TEST_F(Daemon, RunsOneNodePerTargetOutputAndStopsInOrderOnSignals)
{
    startTargets();
    for (const int sig : {SIGINT, SIGHUP}) {
        lab::DaemonProcess daemon(net, 0);
        const std::string copy = daemon.copyProgram(HOST);
        daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
        ASSERT_TRUE(daemon.start(copy, {}));
        ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();

        const std::set<std::pair<std::string, std::string>> expected = {
            {"Study Streamer", "Analog Out"}, {"Study Streamer", "Digital Out"}, {"Den", "Line Out"}};
        EXPECT_EQ(listedNodes(), expected);

        // A watcher learns of every node's detach before the bridge goes.
        BridgeClient watcher;
        std::string error;
        std::vector<BridgeListEntry> entries;
        ASSERT_TRUE(watcher.connect(socketPath, error)) << error;
        ASSERT_TRUE(watcher.listNodes(entries, error)) << error;
        ASSERT_EQ(entries.size(), 3u);
        std::vector<BridgeNode> watched(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_TRUE(watched[i].open(watcher, entries[i].node, false, error)) << error;
        }

        ASSERT_TRUE(daemon.signal(sig));
        EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
        for (const auto& entry : entries) {
            // Wake-ups of the closing node come first, each on its own.
            unsigned events = 0;
            for (int i = 0; i < 100 && (events & (BRIDGE_EVENT_DETACHED | BRIDGE_EVENT_LOST)) == 0; ++i) {
                events |= watcher.waitEvent(entry.node, 1000);
            }
            EXPECT_NE(events & BRIDGE_EVENT_DETACHED, 0u) << "node " << entry.node;
        }
        EXPECT_NE(access(socketPath.c_str(), F_OK), 0) << "the bridge socket outlived the daemon";
        EXPECT_EQ(daemon.err(), "");
    }
}

TEST_F(Daemon, RunsWithTheSettingsPathAndHostNameGiven)
{
    startTargets();
    const auto greetingBytes = [this] {
        uint32_t bytes = 0;
        for (const auto& r : targetA.records()) {
            if (r.name == "NOTISNAME_REQ") bytes = r.payload;
        }
        return bytes;
    };
    lab::DaemonProcess daemon(net, 0);
    const std::string copy = daemon.copyProgram(HOST);
    // What the default name costs in the greeting.
    ASSERT_EQ(daemon.run(copy, {"find"}), 0);
    const uint32_t plain = greetingBytes();

    // Nothing beside the program: only the path given can start it.
    const std::string settings = daemon.writeFile("elsewhere.inf", daemonSettings(daemon, "CpuOther=0\n"));
    ASSERT_TRUE(daemon.start(copy, {settings, "Other Host"}));
    ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();
    EXPECT_NE(daemon.out().find("Load Setting : " + settings + "\n"), std::string::npos);
    EXPECT_NE(daemon.out().find("Loop Thread CPU set 0,1\n"), std::string::npos) << daemon.out();
    EXPECT_EQ(greetingBytes(), plain + std::string("Other Host").size() - std::string("VIZI RORA").size());
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    EXPECT_EQ(daemon.err(), "");
}

TEST_F(Daemon, KillStopsARunningDaemonThroughTheBridge)
{
    startTargets();
    lab::DaemonProcess daemon(net, 0);
    const std::string copy = daemon.copyProgram(HOST);
    daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
    ASSERT_TRUE(daemon.start(copy, {}));
    ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();

    // The kill word of another process, with the same settings beside it.
    lab::DaemonProcess killer(net, 0);
    const std::string killerCopy = killer.copyProgram(HOST);
    killer.writeFile("vizirora_setting.inf", daemonSettings(daemon));
    EXPECT_EQ(killer.run(killerCopy, {"kill"}), 0) << killer.err();
    EXPECT_EQ(killer.out(), "");
    EXPECT_EQ(killer.err(), "");

    // No application has a node open, so no node request tells the daemon
    // of the kill: it must see it by itself, within about a second (here
    // bounded generously for a loaded machine; the figure is printed).
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.wait(10s), 0) << daemon.out() << daemon.err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("daemon ended %lld ms after the kill returned\n", static_cast<long long>(took.count()));
    EXPECT_NE(daemon.out().find("stop asked through the bridge"), std::string::npos) << daemon.out();
    EXPECT_EQ(daemon.err(), "");
    EXPECT_NE(access(socketPath.c_str(), F_OK), 0) << "the bridge socket outlived the daemon";
}

TEST_F(Daemon, KillWithoutADriverDoesNothing)
{
    for (const auto& program : {HOST, HOST_NOLOG}) {
        lab::DaemonProcess killer(net, 0);
        killer.emptyRun(true);
        EXPECT_EQ(killer.run(killer.copyProgram(program), {"kill"}), 0);
        EXPECT_EQ(killer.out(), "");
        EXPECT_EQ(killer.err(), "");
    }
}

TEST_F(Daemon, NodeWhoseWorkFailsForcesAScanInTheSamePass)
{
    // Target B refuses to start a stream: a node that tries to connect
    // to it fails its work.
    lab::TargetProcess refusing(net, 2, TARGET_B_REFUSING);
    ASSERT_TRUE(targetA.start()) << targetA.errors();
    ASSERT_TRUE(refusing.start()) << refusing.errors();
    lab::DaemonProcess daemon(net, 0);
    const std::string copy = daemon.copyProgram(HOST);
    daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
    ASSERT_TRUE(daemon.start(copy, {}));
    ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();
    const size_t settled = daemon.out().size();

    BridgeClient client;
    std::string error;
    std::vector<BridgeNodeInfo> nodes;
    ASSERT_TRUE(client.connect(socketPath, error)) << error;
    ASSERT_TRUE(client.list(nodes, error)) << error;
    const auto den = std::find_if(nodes.begin(), nodes.end(), [](const BridgeNodeInfo& n) { return n.targetName == "Den"; });
    ASSERT_NE(den, nodes.end());
    BridgeNode node;
    ASSERT_TRUE(node.open(client, den->node, true, error)) << error;
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.configure(StreamFormat{SampleFormat::S16, 48000, 2}, 0, 0, 1000, error)) << error;

    // The scan follows at once, not at the next 20 s mark, and drops the
    // node whose work failed.
    const size_t scanned = daemon.waitOut("SCAN Target interval", 15s, settled);
    ASSERT_NE(scanned, std::string::npos) << daemon.out().substr(settled);
    ASSERT_NE(daemon.waitOut("lost node:" + std::to_string(den->node) + " ", 15s, scanned), std::string::npos)
        << daemon.out().substr(settled);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 15s);
    EXPECT_TRUE(daemon.running()) << "a failed connection does not stop the daemon";
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    EXPECT_EQ(daemon.err(), "");
}


// ------------------------------------------------------------------ audio

using Bytes = std::vector<uint8_t>;

// A signal with neither PCM silence (0x00) nor DSD silence (0x69) in it,
// so that where it starts in a capture is plain.
Bytes signal(size_t bytes) { return testsupport::signalWithout(bytes, 12345, {0x00, 0x69}); }

using testsupport::readBytes;
using testsupport::readText;
using testsupport::writeBytes;

using testsupport::audioBetweenSilence;

TEST_F(Daemon, TwoNodesStreamPcmAndDsdBitExactAtOnce)
{
    lab::DaemonProcess daemon(net, 0);
    const std::string pcmCapture = daemon.dir() + "/pcm.capture";
    const std::string dsdCapture = daemon.dir() + "/dsd.capture";
    lab::TargetProcess a(net, 1, std::string(TARGET_A) + "[output1]\nCapture=" + pcmCapture + "\n");
    lab::TargetProcess b(net, 2, std::string(TARGET_B) + "[output1]\nCapture=" + dsdCapture + "\n");
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(b.start()) << b.errors();
    const std::string copy = daemon.copyProgram(HOST);
    daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
    ASSERT_TRUE(daemon.start(copy, {}));
    ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();

    BridgeClient client;
    std::string error;
    ASSERT_TRUE(client.connect(socketPath, error)) << error;

    // 24-bit stereo at 96 kHz, 1 s; DSD64 stereo in 32-bit words, 1 s.
    const Bytes pcm = signal(96000 * 6);
    const Bytes dsd = signal(2822400 / 8 * 2);
    const std::string pcmFile = daemon.writeFile("audio.wav", "");
    const std::string dsdFile = daemon.writeFile("audio.dsd", "");
    writeBytes(pcmFile, testsupport::wavFile(pcm, 96000, 2, 24));
    writeBytes(dsdFile, dsd);

    // Rings of 16 periods of 50 ms: the players are ordinary processes on a
    // shared machine and must not run dry before the daemon reads.
    lab::DaemonProcess pcmPlayer(net, 0), dsdPlayer(net, 0);
    ASSERT_TRUE(pcmPlayer.start(VIZIRORA_PLAY_BINARY,
                                {"--socket", socketPath, "play", numberOf("Study Streamer", "Analog Out"), pcmFile,
                                 "--period-frames", "4800", "--periods", "16"}));
    ASSERT_TRUE(dsdPlayer.start(VIZIRORA_PLAY_BINARY,
                                {"--socket", socketPath, "play", numberOf("Den", "Line Out"), dsdFile, "--format",
                                 "dsd-lsb-le", "--rate", "2822400", "--channels", "2", "--period-frames", "4410",
                                 "--periods", "16"}));
    EXPECT_EQ(pcmPlayer.wait(60s), 0) << pcmPlayer.err();
    EXPECT_EQ(dsdPlayer.wait(60s), 0) << dsdPlayer.err();

    // The applications closed their streams: the sessions end with the
    // disconnect, and every node shows open-and-idle (3) again.
    const auto idle = [&] {
        std::vector<BridgeNodeInfo> now;
        if (!client.list(now, error)) return false;
        return std::all_of(now.begin(), now.end(), [](const BridgeNodeInfo& n) { return n.hostStatus == 3; });
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!idle() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(idle());
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    EXPECT_EQ(daemon.err(), "");
    a.stop();
    b.stop();
    // Each target saw its stream start and end with the disconnect.
    for (const auto& capture : {pcmCapture, dsdCapture}) {
        const std::vector<std::string> events = lines(std::string(readText(capture + ".streams")));
        ASSERT_FALSE(events.empty()) << capture;
        EXPECT_EQ(events.front().rfind("start ", 0), 0u) << events.front();
        EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
    }
    if (!TIMING_FAITHFUL) {
        // Under the thread checker every process of the lab runs many times
        // slower on a shared machine, and a target starved long enough
        // gives up packets it can no longer wait for: what arrives is then
        // a matter of timing, not of the daemon.
        return;
    }
    EXPECT_TRUE(audioBetweenSilence(readBytes(pcmCapture), pcm, 0x00));
    EXPECT_TRUE(audioBetweenSilence(readBytes(dsdCapture), dsd, 0x69));
}

// Kernel pacing from the settings file, per target: the global group asks
// for it, a lab link's discipline (noqueue) cannot honour launch times, so
// the first target's stream says why and is paced by its worker, while the
// second target's group trusts the link and is handed over in batches.
// Both play bit-exact.
TEST_F(Daemon, KernelPacingIsAskedPerTargetAndUsedOnlyWhereTheLinkIsTrustedOrFit)
{
    lab::DaemonProcess daemon(net, 0);
    const std::string captureA = daemon.dir() + "/a.capture";
    const std::string captureB = daemon.dir() + "/b.capture";
    lab::TargetProcess a(net, 1, std::string(TARGET_A) + "[output1]\nCapture=" + captureA + "\n");
    lab::TargetProcess b(net, 2, std::string(TARGET_B) + "[output1]\nCapture=" + captureB + "\n");
    ASSERT_TRUE(a.start()) << a.errors();
    ASSERT_TRUE(b.start()) << b.errors();
    daemon.writeFile("vizirora_setting.inf",
                     daemonSettings(daemon, "KernelPacing=4\n[Den:Line Out]\nKernelPacingTrust=enable\n"));
    ASSERT_TRUE(daemon.start(daemon.copyProgram(HOST), {}));
    ASSERT_TRUE(waitLines(daemon, "add node:", 3, 20s)) << daemon.out() << daemon.err();

    const Bytes pcmA = signal(96000 * 6);
    const Bytes pcmB = signal(48000 * 4);
    const std::string fileA = daemon.writeFile("a.wav", "");
    const std::string fileB = daemon.writeFile("b.wav", "");
    writeBytes(fileA, testsupport::wavFile(pcmA, 96000, 2, 24));
    writeBytes(fileB, testsupport::wavFile(pcmB, 48000, 2, 16));
    lab::DaemonProcess playerA(net, 0), playerB(net, 0);
    ASSERT_TRUE(playerA.start(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play",
                                                     numberOf("Study Streamer", "Analog Out"), fileA,
                                                     "--period-frames", "4800", "--periods", "16"}));
    ASSERT_TRUE(playerB.start(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play", numberOf("Den", "Line Out"),
                                                     fileB, "--period-frames", "2400", "--periods", "16"}));
    EXPECT_EQ(playerA.wait(60s), 0) << playerA.err();
    EXPECT_EQ(playerB.wait(60s), 0) << playerB.err();

    const std::string name = net[0].ifname;
    EXPECT_NE(daemon.waitOut("kernel pacing on " + name + " (noqueue, trusted): one wake-up per 4 cycles", 20s),
              std::string::npos)
        << daemon.out();
    EXPECT_NE(daemon.waitOut("kernel pacing off on " + name + ": its queueing discipline (noqueue) sends packets "
                             "as they come",
                             20s),
              std::string::npos)
        << daemon.out();
    EXPECT_NE(daemon.out().find("Setting: KernelPacing 4 trust"), std::string::npos);
    EXPECT_NE(daemon.out().find("Setting: KernelPacing 4\n"), std::string::npos);
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
    a.stop();
    b.stop();
    for (const auto& capture : {captureA, captureB}) {
        const std::vector<std::string> events = lines(std::string(readText(capture + ".streams")));
        ASSERT_FALSE(events.empty()) << capture;
        EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
    }
    if (!TIMING_FAITHFUL) return;  // as in the test above
    EXPECT_TRUE(audioBetweenSilence(readBytes(captureA), pcmA, 0x00));
    EXPECT_TRUE(audioBetweenSilence(readBytes(captureB), pcmB, 0x00));
}

// ------------------------------------------------------------------ orderly stop

TEST_F(Daemon, StopSignalsEndTheStreamWithTheTargetsDisconnectSoTheNextDaemonStreamsAtOnce)
{
    lab::DaemonProcess files(net, 0);
    const std::string capture = files.dir() + "/line.capture";
    lab::TargetProcess target(net, 2, std::string(TARGET_B) + "[output1]\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();
    // 30 s of 16-bit stereo at 48 kHz: still playing when the signal comes.
    const std::string wav = files.writeFile("long.wav", "");
    ASSERT_TRUE(writeBytes(wav, testsupport::wavFile(signal(48000 * 4 * 30), 48000, 2, 16)));
    const std::string shortWav = files.writeFile("short.wav", "");
    ASSERT_TRUE(writeBytes(shortWav, testsupport::wavFile(signal(48000 * 4), 48000, 2, 16)));
    const auto streamEvents = [&] { return lines(readText(capture + ".streams")); };

    int round = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        lab::DaemonProcess daemon(net, 0);
        daemon.writeFile("vizirora_setting.inf", daemonSettings(daemon));
        ASSERT_TRUE(daemon.start(daemon.copyProgram(HOST), {}));
        ASSERT_TRUE(waitLines(daemon, "add node:", 1, 20s)) << daemon.out() << daemon.err();
        lab::DaemonProcess player(net, 0);
        ASSERT_TRUE(player.start(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play", listedNumber(), wav,
                                                        "--period-frames", "4800", "--periods", "16"}));
        // Streaming: the target has started this round's stream.
        const auto started = [&] {
            size_t starts = 0;
            for (const auto& e : streamEvents()) starts += e.rfind("start ", 0) == 0 ? 1 : 0;
            return starts;
        };
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (started() < static_cast<size_t>(2 * round + 1) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(started(), static_cast<size_t>(2 * round + 1)) << daemon.out() << player.err();
        std::this_thread::sleep_for(300ms);

        ASSERT_TRUE(daemon.signal(sig));
        EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
        player.kill();
        // The target saw the goodbye: its stream ended by DISCONNECT.
        const std::vector<std::string> events = streamEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.back().find("reason=disconnect"), std::string::npos) << events.back();
        EXPECT_NE(daemon.out().find("DISCONNECT_REQ done"), std::string::npos) << daemon.out();

        // A new daemon (another process, other ports) streams to the same
        // output at once: nothing is left reserved.
        lab::DaemonProcess next(net, 0);
        next.writeFile("vizirora_setting.inf", daemonSettings(next));
        ASSERT_TRUE(next.start(next.copyProgram(HOST), {}));
        ASSERT_TRUE(waitLines(next, "add node:", 1, 20s)) << next.out() << next.err();
        lab::DaemonProcess second(net, 0);
        EXPECT_EQ(second.run(VIZIRORA_PLAY_BINARY, {"--socket", socketPath, "play", listedNumber(), shortWav,
                                                    "--period-frames", "4800", "--periods", "16"},
                             30s),
                  0)
            << second.err() << next.out();
        EXPECT_EQ(started(), static_cast<size_t>(2 * round + 2)) << next.out();
        ASSERT_TRUE(next.signal(SIGTERM));
        EXPECT_EQ(next.wait(20s), 0) << next.err();
        ++round;
    }
}

}  // namespace
