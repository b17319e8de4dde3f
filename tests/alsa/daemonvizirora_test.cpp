// aplay through the plugin into the real daemon: the daemon runs as a
// process in a private lab with its own user-space bridge, a software
// target on another lab node captures what it receives.
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

using namespace std::chrono_literals;

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!lab::privateNetwork()) std::abort();
    }
};
[[maybe_unused]] ::testing::Environment* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

using Bytes = std::vector<uint8_t>;

// Audio without the format's silent byte (nor PCM's, which the stream
// before may still be ending with) in it, so that where it starts in a
// capture is plain.
Bytes audio(size_t bytes, uint8_t silence, uint32_t seed)
{
    Bytes b(bytes);
    uint32_t x = seed;
    for (auto& v : b) {
        do {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 23);
        } while (v == silence || v == 0x00);
    }
    return b;
}

Bytes readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The capture holds silence, then exactly the audio.
::testing::AssertionResult audioAfterSilence(const Bytes& capture, const Bytes& sound, uint8_t silence)
{
    const auto first =
        std::find_if(capture.begin(), capture.end(), [silence](uint8_t b) { return b != silence && b != 0x00; });
    const size_t start = static_cast<size_t>(first - capture.begin());
    if (capture.size() - start < sound.size()) {
        return ::testing::AssertionFailure() << capture.size() - start << " bytes after the silence, " << sound.size()
                                             << " expected";
    }
    const auto differ = std::mismatch(sound.begin(), sound.end(), first);
    if (differ.first != sound.end()) {
        return ::testing::AssertionFailure() << "differs at byte " << differ.first - sound.begin() << " of "
                                             << sound.size();
    }
    return ::testing::AssertionSuccess();
}

// The shipped definitions with the lab's socket as their default.
std::string alsaConfig(const std::string& socketPath)
{
    std::ifstream shipped(VIZIRORA_ALSA_CONF);
    std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string systemSocket = "\"/run/vizirora-bridge.sock\"";
    const std::string labSocket = "\"" + socketPath + "\"";
    for (size_t at = text.find(systemSocket); at != std::string::npos; at = text.find(systemSocket, at + 1)) {
        text.replace(at, systemSocket.size(), labSocket);
    }
    text += std::string("\npcm_type.vizirora { lib \"") + VIZIRORA_PCM_MODULE + "\" }\n";
    text += std::string("ctl_type.vizirora { lib \"") + VIZIRORA_CTL_MODULE + "\" }\n";
    return text;
}

class DaemonAlsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(target.start()) << target.errors();
        const std::string copy = daemon.copyProgram(VIZIRORA_HOST_BINARY);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        ASSERT_TRUE(daemon.start(copy, {}));
        ASSERT_NE(daemon.waitOut("add node:", 20s), std::string::npos) << daemon.out() << daemon.err();
        configPath = daemon.writeFile("asound.conf", alsaConfig(socketPath));
    }

    // aplay or amixer with the lab's ALSA configuration, to its end; a
    // sanitised build's plugins need their runtime in the program.
    int run(const std::string& program, const std::vector<std::string>& args, std::string& output)
    {
        const char* asanOptions = getenv("ASAN_OPTIONS");
        const std::string savedAsanOptions = asanOptions == nullptr ? "" : asanOptions;
        setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1);
        if (std::string(VIZIRORA_SANITIZER_PRELOAD).size() != 0) {
            // What the program itself leaks at its exit is none of ours.
            setenv("LD_PRELOAD", VIZIRORA_SANITIZER_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
        }
        lab::DaemonProcess process(net, 0);
        const bool started = process.start(program, args);
        unsetenv("LD_PRELOAD");
        unsetenv("ALSA_CONFIG_PATH");
        if (asanOptions != nullptr) {
            setenv("ASAN_OPTIONS", savedAsanOptions.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        if (!started) return -2;
        const int status = process.wait(60s);
        output = process.out() + process.err();
        return status;
    }

    // The node's volume as the bridge shows it.
    uint32_t nodeVolume()
    {
        BridgeClient client;
        std::string error;
        std::vector<BridgeNodeInfo> nodes;
        if (!client.connect(socketPath, error) || !client.list(nodes, error) || nodes.size() != 1) return 0;
        return nodes[0].volume;
    }

    lab::Lab net{lab::Options{2}};
    lab::DaemonProcess daemon{net, 0};
    const std::string capture = daemon.dir() + "/capture";
    const std::string socketPath = daemon.dir() + "/bridge.sock";
    // DSD only in MSB-first words, as ALSA has them, so that the daemon
    // passes them on unchanged.
    lab::TargetProcess target{net, 1,
                              "[target]\nName=Den\nOutputText=Shelf\n[output1]\nPort=19701\nName=Line Out\n"
                              "FormatDSDlsb=0\nCapture=" + capture + "\n"};
    std::string configPath;
};

TEST_F(DaemonAlsa, AplayPlaysBitExactThroughTheDaemonToTheTarget)
{
    const struct {
        const char* what;
        std::vector<std::string> format;  // aplay's words for a raw file
        uint32_t bytesPerSecond;
        uint8_t silence;
    } cases[] = {
        {"16-bit 44.1 kHz stereo", {"-f", "S16_LE", "-r", "44100", "-c", "2"}, 44100 * 4, 0x00},
        {"24-bit 96 kHz stereo", {"-f", "S24_3LE", "-r", "96000", "-c", "2"}, 96000 * 6, 0x00},
        {"DSD64 MSB-first 32-bit words", {"-f", "DSD_U32_LE", "-r", "88200", "-c", "2"}, 88200 * 8, 0x96},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = readBytes(capture).size();
        // Half a second, to its last byte: the drain and the daemon's end of
        // the stream lose nothing.
        const Bytes sound = audio(c.bytesPerSecond / 2, c.silence, seed++);
        const std::string path = daemon.dir() + "/audio.raw";
        writeBytes(path, sound);
        std::vector<std::string> args = {"-t", "raw", "-D", "vizirora:\"Den:Line Out\""};
        args.insert(args.end(), c.format.begin(), c.format.end());
        args.push_back(path);
        std::string output;
        ASSERT_EQ(run(VIZIRORA_APLAY, args, output), 0) << output << daemon.out();
        // The stream ends when aplay closes; the target has it all by then
        // or soon after.
        Bytes got;
        for (int i = 0; i < 100; ++i) {
            const Bytes all = readBytes(capture);
            got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
            if (audioAfterSilence(got, sound, c.silence)) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(audioAfterSilence(got, sound, c.silence)) << output;
    }
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
}

TEST_F(DaemonAlsa, AmixerReachesTheTargetsVolume)
{
    // The target starts at 0 dB.
    ASSERT_EQ(nodeVolume(), 10001u);
    std::string output;
    ASSERT_EQ(run(VIZIRORA_AMIXER, {"-D", "vizirora:\"Den:Line Out\"", "--", "sset", "Master", "-20dB"}, output), 0)
        << output;
    // amixer writes 6668 (-19.998 dB); the daemon hands the target -1999
    // hundredths of a dB and writes back what the target took: 6669.
    uint32_t volume = 0;
    for (int i = 0; i < 200 && (volume = nodeVolume()) != 6669u; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(volume, 6669u);
}

}  // namespace
