// What a user gets from a fresh install: the build installed into a staging
// root (DESTDIR), the example settings copied into place as the installed
// service reads them, the daemon started as the unit starts it (no kernel
// driver on this machine: "auto" must take the user-space bridge on its
// default socket), and aplay through the installed plugin and its shipped
// definitions, which must find that socket by themselves. The target in a
// private lab node records what arrives.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "driver/BridgeDriver.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::readBytes;
using testsupport::readText;

// The value of the unit's "Key=" line, empty when absent.
std::string unitValue(const std::string& unit, const std::string& key)
{
    const std::string mark = "\n" + key + "=";
    const size_t at = ("\n" + unit).find(mark);
    if (at == std::string::npos) return "";
    const size_t start = at + mark.size() - 1;
    return unit.substr(start, unit.find('\n', start) - start);
}

// Every regular file under root whose name is name.
std::vector<std::string> findFiles(const std::string& root, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(entry.path().string());
    }
    return found;
}

// The service's runtime folder, made for the test when the machine has none
// (a machine with the service installed has it while the service runs; a
// live socket there means a real daemon, which the test must not disturb).
class RuntimeFolder {
public:
    RuntimeFolder()
    {
        const fs::path folder = fs::path(BRIDGE_SOCKET_DEFAULT).parent_path();
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            made_ = folder;
        }
    }
    ~RuntimeFolder()
    {
        std::error_code ignored;
        if (!made_.empty()) fs::remove_all(made_, ignored);
    }
    bool socketLive() const
    {
        BridgeClient client;
        std::string error;
        return client.connect(BRIDGE_SOCKET_DEFAULT, error);
    }

private:
    fs::path made_;
};

TEST(Install, TheStagedServiceStartsOnAutoAndAplayPlaysBitExactThroughTheInstalledPlugin)
{
    lab::Lab net{lab::Options{2}};
    ASSERT_TRUE(net.ok()) << net.error();
    lab::DaemonProcess daemon(net, 0);
    const std::string root = daemon.dir() + "/root";

    // cmake --install with DESTDIR, for the default prefix.
    {
        lab::DaemonProcess installer(net, 0);
        setenv("DESTDIR", root.c_str(), 1);
        const int status = installer.run(VIZIRORA_CMAKE, {"--install", VIZIRORA_BUILD_DIR, "--prefix", "/usr/local"}, 120s);
        unsetenv("DESTDIR");
        ASSERT_EQ(status, 0) << installer.out() << installer.err();
    }

    // The unit says which program and which settings; both are in the
    // staging root where the unit says.
    const std::vector<std::string> units = findFiles(root, "vizirora-host.service");
    ASSERT_EQ(units.size(), 1u);
    const std::string exec = unitValue(readText(units.front()), "ExecStart");
    const size_t space = exec.find(' ');
    ASSERT_NE(space, std::string::npos) << exec;
    const std::string program = root + exec.substr(0, space);
    const std::string settings = root + exec.substr(space + 1);
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    const std::string example = settings + ".example";
    ASSERT_TRUE(fs::exists(example)) << "the unit reads " << settings << " but no example is installed beside it";
    fs::copy_file(example, settings);
    // The daemon on the default socket keeps its node list in ALSA's own
    // folder: here the lab's instead.
    const std::string nodeList = daemon.dir() + "/conf.d/60-vizirora-nodes.conf";
    std::ofstream(settings, std::ios::app) << "\nBridgeAlsaList=" << nodeList << "\n";

    RuntimeFolder runtime;
    ASSERT_FALSE(runtime.socketLive()) << "a daemon already serves " << BRIDGE_SOCKET_DEFAULT;

    const std::string capture = daemon.dir() + "/capture";
    lab::TargetProcess target(net, 1,
                              "[target]\nName=Den\nOutputText=Shelf\n[output1]\nPort=19701\nName=Line Out\n"
                              "TargetLevel=400\nCapture=" + capture + "\n");
    ASSERT_TRUE(target.start()) << target.errors();

    ASSERT_TRUE(daemon.start(program, {settings}));
    // The example logs nothing to the console: the bridge shows the node.
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < until && daemon.running()) {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        listed = client.connect(BRIDGE_SOCKET_DEFAULT, error) && client.list(nodes, error) && nodes.size() == 1;
        if (!listed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listed) << daemon.out() << daemon.err();
    // Written right after the node attached.
    const auto written = [&nodeList] { return readText(nodeList).find("pcm.vizirora_den_line_out {") != std::string::npos; };
    for (int i = 0; i < 200 && !written(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(written()) << readText(nodeList);

    // The shipped ALSA definitions as installed, the installed plugins.
    const std::vector<std::string> confs = findFiles(root, "50-vizirora.conf");
    const std::vector<std::string> pcm = findFiles(root, "libasound_module_pcm_vizirora.so");
    const std::vector<std::string> ctl = findFiles(root, "libasound_module_ctl_vizirora.so");
    ASSERT_EQ(confs.size(), 1u);
    ASSERT_EQ(pcm.size(), 1u);
    ASSERT_EQ(ctl.size(), 1u);
    const std::string alsaConf = daemon.writeFile(
        "asound.conf", readText(confs.front()) + "\npcm_type.vizirora { lib \"" + pcm.front() + "\" }\nctl_type.vizirora { lib \"" +
                           ctl.front() + "\" }\n");

    // Half a second of 24-bit stereo at 96 kHz, none of it silent.
    Bytes sound(96000 * 6 / 2);
    uint32_t x = 7;
    for (auto& b : sound) {
        do {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 23);
        } while (b == 0x00);
    }
    const std::string raw = daemon.dir() + "/audio.raw";
    ASSERT_TRUE(testsupport::writeBytes(raw, sound));

    {
        const char* asanOptions = getenv("ASAN_OPTIONS");
        const std::string saved = asanOptions == nullptr ? "" : asanOptions;
        setenv("ALSA_CONFIG_PATH", alsaConf.c_str(), 1);
        if (std::string(VIZIRORA_SANITIZER_PRELOAD).size() != 0) {
            setenv("LD_PRELOAD", VIZIRORA_SANITIZER_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
        }
        lab::DaemonProcess aplay(net, 0);
        const bool started = aplay.start(VIZIRORA_APLAY, {"-t", "raw", "-D", "vizirora:\"Den:Line Out\"", "-f", "S24_3LE",
                                                          "-r", "96000", "-c", "2", raw});
        unsetenv("LD_PRELOAD");
        unsetenv("ALSA_CONFIG_PATH");
        if (asanOptions != nullptr) {
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        ASSERT_TRUE(started);
        ASSERT_EQ(aplay.wait(60s), 0) << aplay.out() << aplay.err() << daemon.err();
    }

    // Silence, then exactly the audio.
    bool exact = false;
    std::string why;
    for (int i = 0; i < 100 && !exact; ++i) {
        const Bytes got = readBytes(capture);
        const auto first = std::find_if(got.begin(), got.end(), [](uint8_t b) { return b != 0x00; });
        const size_t start = static_cast<size_t>(first - got.begin());
        exact = got.size() - start >= sound.size() && std::equal(sound.begin(), sound.end(), first);
        why = std::to_string(got.size() - start) + " bytes after the silence";
        if (!exact) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(exact) << why;

    // The installed kill word, without a path, finds the service's daemon
    // on its default socket.
    lab::DaemonProcess killer(net, 0);
    EXPECT_EQ(killer.run(program, {"kill"}, 20s), 0) << killer.err();
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
    EXPECT_EQ(daemon.err(), "");
    EXPECT_FALSE(fs::exists(BRIDGE_SOCKET_DEFAULT)) << "the bridge socket outlived the daemon";
    EXPECT_FALSE(fs::exists(nodeList)) << "the node list outlived the daemon";
}

}  // namespace
