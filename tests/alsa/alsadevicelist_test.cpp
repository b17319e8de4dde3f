// Every node in ALSA's device list: the real daemon on its user-space
// bridge in a private lab, software targets on other lab nodes, and aplay
// reading ALSA's own configuration, whose generated-configuration folder is
// the lab's: there the daemon keeps its node list, beside the shipped
// definitions pointed at this build. The list is what aplay -L prints; a
// listed name plays; the list follows the nodes and the daemon, and is
// empty, not broken, when the daemon is gone however it went.
#include <alsa/asoundlib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::readText;

using testsupport::readBytes;

// Audio without a zero byte, so that where it starts in a capture is plain.
Bytes audio(size_t bytes, uint32_t seed)
{
    Bytes b(bytes);
    uint32_t x = seed;
    for (auto& v : b) {
        do {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 23);
        } while (v == 0x00);
    }
    return b;
}

// The capture holds silence, then exactly the audio.
::testing::AssertionResult audioAfterSilence(const Bytes& capture, const Bytes& sound)
{
    const auto first = std::find_if(capture.begin(), capture.end(), [](uint8_t b) { return b != 0x00; });
    const size_t start = static_cast<size_t>(first - capture.begin());
    if (capture.size() - start < sound.size()) {
        return ::testing::AssertionFailure() << capture.size() - start << " bytes after the silence, " << sound.size()
                                             << " expected";
    }
    const auto differ = std::mismatch(sound.begin(), sound.end(), first);
    if (differ.first != sound.end()) {
        return ::testing::AssertionFailure() << "differs at byte " << differ.first - sound.begin();
    }
    return ::testing::AssertionSuccess();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The shipped definitions, as the install puts them together, with the
// lab's socket and this build's modules; confModule is where the node
// list's function is looked for.
std::string shippedDefinitions(const std::string& socketPath, const std::string& confModule = VIZIRORA_CONF_MODULE)
{
    std::string text = readText(VIZIRORA_ALSA_CONF);
    text = replaceAll(text, "\"/run/vizirora/bridge.sock\"", "\"" + socketPath + "\"");
    text += std::string("\npcm_type.vizirora { lib \"") + VIZIRORA_PCM_MODULE + "\" }\n";
    text += std::string("ctl_type.vizirora { lib \"") + VIZIRORA_CTL_MODULE + "\" }\n";
    text += "func.vizirora_node_alive { lib \"" + confModule + "\" func \"vizirora_node_alive\" }\n";
    return text;
}

// The top-level file that runs the node list's hook (for a daemon that
// keeps no list where ALSA reads it), with the lab's socket.
std::string hookDefinitions(const std::string& socketPath)
{
    std::string text = replaceAll(readText(VIZIRORA_ALSA_NODES_CONF), "\"/run/vizirora/bridge.sock\"",
                                  "\"" + socketPath + "\"");
    return text + "hook_func.vizirora_nodes { lib \"" + VIZIRORA_CONF_MODULE + "\" }\n";
}

// A device that is not ours and must stay listed.
const std::string OTHER_DEVICE = "pcm.labnull { type null hint { show on description \"Lab null\" } }\n";

// One entry of aplay -L: the name and its description lines.
struct Listed {
    std::string name;
    std::string description;
};

std::vector<Listed> parseList(const std::string& output)
{
    std::vector<Listed> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            out.push_back({line, ""});
        } else if (!out.empty()) {
            const size_t text = line.find_first_not_of(' ');
            if (!out.back().description.empty()) out.back().description += "\n";
            out.back().description += text == std::string::npos ? "" : line.substr(text);
        }
    }
    return out;
}

std::vector<Listed> nodesIn(const std::vector<Listed>& list)
{
    std::vector<Listed> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                 [](const Listed& l) { return l.name.rfind("vizirora_", 0) == 0; });
    return out;
}

bool listed(const std::vector<Listed>& list, const std::string& name)
{
    return std::any_of(list.begin(), list.end(), [&name](const Listed& l) { return l.name == name; });
}

class AlsaDeviceList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(den.start()) << den.errors();
        ASSERT_TRUE(attic.start()) << attic.errors();
        // ALSA's own configuration as the system has it, but for the folder
        // of generated configuration it reads first: the lab's, where the
        // shipped definitions and another device are too.
        ASSERT_EQ(mkdir(confd.c_str(), 0755), 0);
        const std::string system = readText(std::string(snd_config_topdir()) + "/alsa.conf");
        ASSERT_NE(system.find("\"/var/lib/alsa/conf.d\""), std::string::npos) << "ALSA reads no generated configuration";
        configPath = daemon.writeFile("alsa.conf", replaceAll(system, "\"/var/lib/alsa/conf.d\"", "\"" + confd + "\""));
        std::ofstream(confd + "/50-vizirora.conf") << shippedDefinitions(socketPath);
        std::ofstream(confd + "/40-labnull.conf") << OTHER_DEVICE;
        startDaemon();
    }

    void startDaemon()
    {
        const std::string copy = daemon.copyProgram(VIZIRORA_HOST_BINARY);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) +
                                                     "\nBridgeAlsaList=" + nodeList + "\n");
        ASSERT_TRUE(daemon.start(copy, {}));
        ASSERT_TRUE(waitNodes(2, 30s)) << daemon.out() << daemon.err();
    }

    // aplay with the lab's configuration, to its end.
    int aplay(const std::vector<std::string>& args, std::string& output, const std::string& config = "")
    {
        return runAlsa(VIZIRORA_APLAY, args, output, config);
    }

    // program (which runs aplay, or is aplay) with the lab's configuration,
    // to its end.
    int runAlsa(const std::string& program, const std::vector<std::string>& args, std::string& output,
                const std::string& config = "")
    {
        setenv("ALSA_CONFIG_PATH", (config.empty() ? configPath : config).c_str(), 1);
        const bool sanitized = std::string(VIZIRORA_SANITIZER_PRELOAD).size() != 0;
        if (sanitized) {
            setenv("LD_PRELOAD", VIZIRORA_SANITIZER_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
        }
        lab::DaemonProcess process(net, 0);
        const bool started = process.start(program, args);
        unsetenv("LD_PRELOAD");
        unsetenv("ALSA_CONFIG_PATH");
        if (sanitized) unsetenv("ASAN_OPTIONS");
        if (!started) return -2;
        const int status = process.wait(60s);
        output = process.out() + process.err();
        return status;
    }

    std::vector<Listed> list(int& status, std::string& output, const std::string& config = "")
    {
        status = aplay({"-L"}, output, config);
        return parseList(output);
    }

    // Waits until aplay -L shows exactly count nodes.
    bool waitNodes(size_t count, std::chrono::seconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            std::string output;
            if (nodesIn(list(status, output)).size() == count && status == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Plays half a second of 16-bit 44.1 kHz stereo into device and checks
    // that it reached capture bit for bit.
    void playsBitExact(const std::string& device, const std::string& capture, uint32_t seed,
                       const std::string& config = "")
    {
        const size_t before = readBytes(capture).size();
        const Bytes sound = audio(44100 * 4 / 2, seed);
        const std::string path = daemon.dir() + "/audio.raw";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sound.data()),
                                                   static_cast<std::streamsize>(sound.size()));
        std::string output;
        ASSERT_EQ(aplay({"-t", "raw", "-f", "S16_LE", "-r", "44100", "-c", "2", "-D", device, path}, output, config), 0)
            << output << daemon.out();
        Bytes got;
        for (int i = 0; i < 100; ++i) {
            const Bytes all = readBytes(capture);
            got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
            if (audioAfterSilence(got, sound)) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(audioAfterSilence(got, sound)) << output;
    }

    static std::string targetSettings(const std::string& name, const std::string& output, const std::string& capture)
    {
        return "[target]\nName=" + name + "\nOutputText=Shelf\n[output1]\nPort=19701\nName=" + output +
               "\nTargetLevel=400\nCapture=" + capture + "\n";
    }

    lab::Lab net{lab::Options{3}};
    lab::DaemonProcess daemon{net, 0};
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    const std::string confd = daemon.dir() + "/conf.d";
    const std::string nodeList = confd + "/60-vizirora-nodes.conf";
    const std::string denCapture = daemon.dir() + "/den.capture";
    const std::string atticCapture = daemon.dir() + "/attic.capture";
    // The second target's names hold what must not reach the configuration
    // as text (a settings file cannot hold a newline).
    const std::string atticName = "Attic \"}{ pcm.evil { type hw } $X @func \\";
    const std::string atticOutput = "K\xC3\xBC" "che|IOIDInput";
    lab::TargetProcess den{net, 1, targetSettings("Den", "Line Out", denCapture)};
    lab::TargetProcess attic{net, 2, targetSettings(atticName, atticOutput, atticCapture)};
    std::string configPath;
};

TEST_F(AlsaDeviceList, ListsEveryNodeByNameAndPlaysItBitExact)
{
    int status = -1;
    std::string output;
    const std::vector<Listed> all = list(status, output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_TRUE(listed(all, "labnull")) << output;
    const std::vector<Listed> nodes = nodesIn(all);
    ASSERT_EQ(nodes.size(), 2u) << output;
    const auto byName = [&nodes](const std::string& name) {
        const auto it = std::find_if(nodes.begin(), nodes.end(), [&name](const Listed& l) { return l.name == name; });
        return it == nodes.end() ? std::string("<not listed>") : it->description;
    };
    EXPECT_EQ(byName("vizirora_den_line_out"), "Den: Line Out") << output;
    // Quotes, braces, '$', '@' and the backslash stay text; '|' (the name
    // hints' separator) does not reach the list.
    EXPECT_EQ(byName("vizirora_attic_pcm_evil_type_hw_x_k_che_ioidinput"),
              atticName + ": K\xC3\xBC" "che/IOIDInput")
        << output;

    playsBitExact("vizirora_den_line_out", denCapture, 1);
    playsBitExact("vizirora_attic_pcm_evil_type_hw_x_k_che_ioidinput", atticCapture, 2);
    // The ways in that were there before still work.
    playsBitExact("vizirora:\"Den:Line Out\"", denCapture, 3);
}

TEST_F(AlsaDeviceList, TheListFollowsATargetGoingAndComingBack)
{
    const size_t before = daemon.out().size();
    den.stop();
    // An idle node that stops answering is given three scans' grace (of
    // 20 s each) before the daemon drops it.
    const size_t lost = daemon.waitOut("lost node:", 120s, before);
    ASSERT_NE(lost, std::string::npos) << daemon.out().substr(before);
    ASSERT_TRUE(waitNodes(1, 30s)) << daemon.out().substr(before);
    int status = -1;
    std::string output;
    std::vector<Listed> all = list(status, output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_FALSE(listed(all, "vizirora_den_line_out")) << output;
    EXPECT_TRUE(listed(all, "vizirora_attic_pcm_evil_type_hw_x_k_che_ioidinput")) << output;

    ASSERT_TRUE(den.start()) << den.errors();
    // The next scan (within 20 s) finds it again.
    ASSERT_NE(daemon.waitOut("add node:", 60s, lost), std::string::npos) << daemon.out().substr(lost);
    ASSERT_TRUE(waitNodes(2, 30s)) << daemon.out().substr(lost);
    all = list(status, output);
    EXPECT_TRUE(listed(all, "vizirora_den_line_out")) << output;
    playsBitExact("vizirora_den_line_out", denCapture, 4);
}

// However the daemon ended, ALSA works and lists no node: a stopped daemon
// takes its list away, a killed one leaves it behind, every entry hidden,
// and a stale name fails at the plugin alone.
TEST_F(AlsaDeviceList, WithoutTheDaemonTheListWorksAndHasNoNode)
{
    for (const int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig == SIGINT ? "stopped" : "killed");
        if (!daemon.running()) startDaemon();
        ASSERT_TRUE(waitNodes(2, 60s)) << daemon.out();
        struct stat file {};
        ASSERT_EQ(stat(nodeList.c_str(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0644u);
        ASSERT_TRUE(daemon.signal(sig));
        daemon.wait(20s);
        ASSERT_FALSE(daemon.running());
        if (sig == SIGKILL) {
            // The socket and the list stay behind, the list naming both nodes.
            EXPECT_EQ(stat(socketPath.c_str(), &file), 0);
            EXPECT_NE(readText(nodeList).find("pcm.vizirora_den_line_out {"), std::string::npos);
        } else {
            EXPECT_NE(stat(nodeList.c_str(), &file), 0) << readText(nodeList);
        }

        int exit = -1;
        std::string output;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<Listed> all = list(exit, output);
        EXPECT_EQ(exit, 0) << output;
        EXPECT_TRUE(listed(all, "labnull")) << output;
        EXPECT_TRUE(nodesIn(all).empty()) << output;
        EXPECT_EQ(output.find("vizirora_"), std::string::npos) << output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // Another device still plays.
        std::string played;
        EXPECT_EQ(aplay({"-D", "labnull", "-f", "cd", "-d", "1", "/dev/zero"}, played), 0) << played;
        if (sig == SIGKILL) {
            // A stale name is refused, quickly, by the plugin.
            const auto open = std::chrono::steady_clock::now();
            EXPECT_NE(aplay({"-D", "vizirora_den_line_out", "-f", "cd", "-d", "1", "/dev/zero"}, played), 0) << played;
            EXPECT_LT(std::chrono::steady_clock::now() - open, 20s);
        }
        unlink(socketPath.c_str());
    }
    // A new daemon replaces the stale list with its own.
    startDaemon();
    ASSERT_TRUE(waitNodes(2, 60s)) << daemon.out();
    playsBitExact("vizirora_den_line_out", denCapture, 6);
}

// A program found in PATH, as a shell finds it; empty when there is none.
std::string inPath(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// An application in a PID namespace of its own (a container, a sandbox),
// whose /proc does not show the daemon, lists the daemon's nodes while it
// runs and none once it was killed.
TEST_F(AlsaDeviceList, AnotherPidNamespaceListsTheNodesWhileTheDaemonRuns)
{
    const std::string unshare = inPath("unshare");
    ASSERT_FALSE(unshare.empty()) << "no unshare in PATH";
    const std::vector<std::string> isolated = {"--pid", "--fork", "--mount-proc"};
    const auto inside = [&](std::vector<std::string> args, std::string& output) {
        args.insert(args.begin(), isolated.begin(), isolated.end());
        return runAlsa(unshare, args, output);
    };

    std::string processes;
    ASSERT_EQ(inside({inPath("ls"), "-1", "/proc"}, processes), 0) << processes;
    std::istringstream entries(processes);
    for (std::string entry; std::getline(entries, entry);) {
        EXPECT_NE(entry, std::to_string(daemon.pid())) << "the daemon is seen from the new namespace";
    }

    std::string output;
    int status = inside({VIZIRORA_APLAY, "-L"}, output);
    ASSERT_EQ(status, 0) << output;
    std::vector<Listed> all = parseList(output);
    EXPECT_TRUE(listed(all, "labnull")) << output;
    EXPECT_TRUE(listed(all, "vizirora_den_line_out")) << output;
    EXPECT_TRUE(listed(all, "vizirora_attic_pcm_evil_type_hw_x_k_che_ioidinput")) << output;
    EXPECT_EQ(nodesIn(all).size(), 2u) << output;

    ASSERT_TRUE(daemon.signal(SIGKILL));
    daemon.wait(20s);
    ASSERT_FALSE(daemon.running());
    ASSERT_NE(readText(nodeList).find("pcm.vizirora_den_line_out {"), std::string::npos);
    status = inside({VIZIRORA_APLAY, "-L"}, output);
    EXPECT_EQ(status, 0) << output;
    all = parseList(output);
    EXPECT_TRUE(listed(all, "labnull")) << output;
    EXPECT_TRUE(nodesIn(all).empty()) << output;
    unlink(socketPath.c_str());
}

// A process that cannot load the module that tells the list's writer alive
// (one of another architecture) lists no node, and everything else it
// lists and plays as before.
TEST_F(AlsaDeviceList, WithoutTheModuleNoNodeIsListedAndTheRestWorks)
{
    std::ofstream(confd + "/50-vizirora.conf", std::ios::trunc)
        << shippedDefinitions(socketPath, daemon.dir() + "/missing/libasound_module_conf_vizirora.so");
    int status = -1;
    std::string output;
    const std::vector<Listed> all = list(status, output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(listed(all, "labnull")) << output;
    EXPECT_TRUE(nodesIn(all).empty()) << output;
    std::string played;
    EXPECT_EQ(aplay({"-D", "labnull", "-f", "cd", "-d", "1", "/dev/zero"}, played), 0) << played;
    // The plugin's own names still play.
    playsBitExact("vizirora:\"Den:Line Out\"", denCapture, 7);
}

// The node list's hook, from a top-level file after ALSA's own (for a
// daemon that cannot keep its list where ALSA reads it), lists and plays
// the same names; here ALSA's generated configuration is the system's, so
// the daemon's own list plays no part.
TEST_F(AlsaDeviceList, TheHookFromATopLevelFileListsTheSameNodes)
{
    const std::string system = std::string(snd_config_topdir()) + "/alsa.conf";
    const std::string ours = daemon.writeFile(
        "hook.conf", shippedDefinitions(socketPath) + OTHER_DEVICE + hookDefinitions(socketPath));
    const std::string top = system + ":" + ours;
    int status = -1;
    std::string output;
    const std::vector<Listed> all = list(status, output, top);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(listed(all, "labnull")) << output;
    EXPECT_TRUE(listed(all, "vizirora_den_line_out")) << output;
    EXPECT_TRUE(listed(all, "vizirora_attic_pcm_evil_type_hw_x_k_che_ioidinput")) << output;
    playsBitExact("vizirora_den_line_out", denCapture, 5, top);
}

}  // namespace
