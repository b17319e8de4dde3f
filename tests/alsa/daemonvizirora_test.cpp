// aplay through the plugin into the real daemon: the daemon runs as a
// process in a private lab with its own user-space bridge, a software
// target on another lab node captures what it receives.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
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

#include "bridge/BridgeClient.h"
#include "stream/Send.h"
#include "target/TargetRecord.h"
#include "tests/alsa/LabAlsaConfig.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/PrivateNetworkEnvironment.h"
#include "tests/lab/TargetProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

namespace {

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

using testsupport::readBytes;

using testsupport::writeBytes;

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

using testsupport::readText;

// The number after "key=" in text; -1 when absent.
long long field(const std::string& text, const std::string& key)
{
    const size_t at = text.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// A 16-bit PCM WAV file of these interleaved little-endian samples.
Bytes wavFile(const Bytes& samples, uint32_t rate, uint16_t channels)
{
    const auto size = static_cast<uint32_t>(samples.size());
    uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                          1, 0,  // integer PCM
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    const auto le = [&header](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    le(4, 36 + size, 4);
    le(22, channels, 2);
    le(24, rate, 4);
    le(28, rate * channels * 2, 4);
    le(32, channels * 2u, 2);
    le(40, size, 4);
    Bytes out(sizeof(header) + samples.size());
    std::copy(std::begin(header), std::end(header), out.begin());
    std::copy(samples.begin(), samples.end(), out.begin() + sizeof(header));
    return out;
}

// The target's buffer as its playback clock has it, replayed from the
// arrival times in its record (filled by every packet taken, drained at the
// stream's byte rate once the target level was first reached), watched only
// while the capture is taking bytes [from, to): the steady part of a stream
// whose silent lead-in and tail are not judged. A buffer that runs dry
// right after a pause in the arrivals longer than pauseUs was emptied by a
// sender the machine did not run; one that runs dry while packets keep
// coming was fed too slowly.
struct SteadyLevel {
    bool playing = false;  // the target level was reached
    unsigned packets = 0;  // packets of the steady part
    unsigned underruns = 0;
    unsigned whileFed = 0;
    double lowest = 0;
};

SteadyLevel steadyLevel(const std::vector<TARGET::TargetRecord>& records, double rate, double target, uint64_t from,
                        uint64_t to, uint64_t pauseUs)
{
    SteadyLevel r;
    bool playing = false;
    double level = 0;
    uint64_t last = 0;
    uint64_t offset = 0;  // capture bytes before this packet
    bool previousSteady = false;
    for (const auto& p : records) {
        if (p.message != VELANTO::SYNCHRO_DATA ||
            (p.action != TARGET::ACTION_CAPTURED && p.action != TARGET::ACTION_REPORTED)) {
            continue;
        }
        // A packet whose predecessor already carried the sound: the interval
        // between the two is the steady part's.
        const bool steady = previousSteady && offset < to;
        if (playing) {
            const bool had = level > 0;
            level -= rate * static_cast<double>(p.timeUs - last) / 1e6;
            if (level <= 0) level = 0;
            if (steady) {
                if (r.packets == 0 || level < r.lowest) r.lowest = level;
                ++r.packets;
                if (had && level == 0) {
                    ++r.underruns;
                    if (p.timeUs - last < pauseUs) ++r.whileFed;
                }
            }
        }
        last = p.timeUs;
        level += p.payload;
        if (!playing && level >= target) playing = true;
        offset += p.payload;
        previousSteady = offset > from;
    }
    r.playing = playing;
    return r;
}

class DaemonAlsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(target.start()) << target.errors();
        // The target's clock does not wait for a scheduler: on a busy
        // machine it must not be the one kept waiting. Where a real-time
        // class is not permitted it runs as it is.
        sched_param param{};
        param.sched_priority = 10;
        ::sched_setscheduler(target.pid(), SCHED_RR, &param);
        const std::string copy = daemon.copyProgram(VIZIRORA_HOST_BINARY);
        daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                     "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
        ASSERT_TRUE(daemon.start(copy, {}));
        ASSERT_NE(daemon.waitOut("add node:", 20s), std::string::npos) << daemon.out() << daemon.err();
        configPath = daemon.writeFile(
            "asound.conf", labAlsaConfig(VIZIRORA_ALSA_CONF, socketPath, VIZIRORA_PCM_MODULE, VIZIRORA_CTL_MODULE));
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

    // Waits up to five seconds for the capture to hold silence, then
    // exactly sound (of no zero byte); start: where the sound begins in it.
    ::testing::AssertionResult captureHolds(const Bytes& sound, uint64_t& start)
    {
        Bytes got;
        for (int i = 0; i < 100 && !audioAfterSilence(got = readBytes(capture), sound, 0x00); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        start = static_cast<uint64_t>(
            std::find_if(got.begin(), got.end(), [](uint8_t b) { return b != 0x00; }) - got.begin());
        return audioAfterSilence(got, sound, 0x00);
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
    // passes them on unchanged. A buffer of 40 ms: a short stall of the
    // machine does not empty it, a sender slower than the stream's rate
    // does within seconds.
    lab::TargetProcess target{net, 1,
                              "[target]\nName=Den\nOutputText=Shelf\n[output1]\nPort=19701\nName=Line Out\n"
                              "FormatDSDlsb=0\nTargetLevel=400\nCapture=" + capture + "\n"};
    std::string configPath;
};

TEST_F(DaemonAlsa, AplayPlaysBitExactThroughTheDaemonToTheTarget)
{
    const struct {
        const char* what;
        std::vector<std::string> format;  // aplay's words for a raw file
        uint32_t bytesPerSecond;
        uint8_t silence;
        bool loose24 = false;  // 24 bits in 32: the target gets the low three bytes of each word
    } cases[] = {
        {"16-bit 44.1 kHz stereo", {"-f", "S16_LE", "-r", "44100", "-c", "2"}, 44100 * 4, 0x00},
        {"24-bit 96 kHz stereo", {"-f", "S24_3LE", "-r", "96000", "-c", "2"}, 96000 * 6, 0x00},
        {"24 bits in 32 at 96 kHz stereo", {"-f", "S24_LE", "-r", "96000", "-c", "2"}, 96000 * 8, 0x00, true},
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
        Bytes expected;
        for (size_t at = 0; at < sound.size(); ++at) {
            if (!c.loose24 || at % 4 != 3) expected.push_back(sound[at]);
        }
        // The stream ends when aplay closes; the target has it all by then
        // or soon after.
        Bytes got;
        for (int i = 0; i < 100; ++i) {
            const Bytes all = readBytes(capture);
            got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
            if (audioAfterSilence(got, expected, c.silence)) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(audioAfterSilence(got, expected, c.silence)) << output;
    }
    ASSERT_TRUE(daemon.signal(SIGINT));
    EXPECT_EQ(daemon.wait(20s), 0);
}

// The daemon queues periods ahead of playback (eight here), taking one
// from the ring as one goes out: it takes the buffer's last period about
// a buffer's time after the start and then waits for the next write with
// eight periods still to play. An application that writes that next period
// later than this, but well before those have gone out, is in time: the
// sound must go on without a break.
TEST_F(DaemonAlsa, AWriteAfterTheReadAheadCaughtUpIsStillInTime)
{
    constexpr uint32_t PERIOD_FRAMES = 9600;  // 38400 bytes: the node's largest period
    constexpr uint32_t PERIODS = 4;           // 870 ms in the buffer, 1.7 s queued
    const Bytes sound = audio(44100 * 4 * 2, 0x00, 11);
    const size_t first = size_t(PERIOD_FRAMES) * 4 * PERIODS;
    const std::string fifo = daemon.dir() + "/feed";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An aplay that gives up early fails the test, not the process.
    signal(SIGPIPE, SIG_IGN);
    // aplay fills its buffer, starts, and then waits 1.3 s for its input.
    std::thread feeder([&] {
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0; ++i) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const auto put = [fd](const uint8_t* data, size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(fd, data, n);
                if (w <= 0) return;
                data += w;
                n -= static_cast<size_t>(w);
            }
        };
        put(sound.data(), first);
        std::this_thread::sleep_for(1300ms);
        put(sound.data() + first, sound.size() - first);
        ::close(fd);
    });
    std::string output;
    const int status = run(VIZIRORA_APLAY,
                           {"-t", "raw", "-f", "S16_LE", "-r", "44100", "-c", "2", "--period-size=" +
                            std::to_string(PERIOD_FRAMES), "--buffer-size=" + std::to_string(PERIOD_FRAMES * PERIODS),
                            "-D", "vizirora:\"Den:Line Out\"", fifo},
                           output);
    feeder.join();
    ASSERT_EQ(status, 0) << output << daemon.out();
    Bytes got;
    for (int i = 0; i < 100 && !audioAfterSilence(got = readBytes(capture), sound, 0x00); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(audioAfterSilence(got, sound, 0x00)) << output;
}

TEST_F(DaemonAlsa, AplayPlaysALongWavSteadilyAndBitExact)
{
    // 32 s of 16-bit 44.1 kHz stereo without a silent byte: long enough for
    // the ring, the daemon's queue and the target's buffer to settle into
    // their steady state many times over.
    constexpr uint32_t RATE = 44100;
    constexpr uint32_t BYTES_PER_SECOND = RATE * 4;
    const Bytes sound = audio(size_t(BYTES_PER_SECOND) * 32, 0x00, 7);
    const std::string path = daemon.dir() + "/long.wav";
    writeBytes(path, wavFile(sound, RATE, 2));
    std::string output;
    ASSERT_EQ(run(VIZIRORA_APLAY, {"-D", "vizirora:\"Den:Line Out\"", path}, output), 0) << output << daemon.out();

    // Every byte, once, in order, with nothing between.
    uint64_t from = 0;
    ASSERT_TRUE(captureHolds(sound, from)) << output;

    // The stream ends when aplay has closed; no hole was given up in it.
    std::vector<std::string> events;
    for (int i = 0; i < 200; ++i) {
        events.clear();
        std::istringstream in(readText(capture + ".streams"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) events.push_back(line);
        }
        if (!events.empty() && events.back().rfind("end ", 0) == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(events.front().rfind("start ", 0), 0u) << events.front();
    EXPECT_EQ(events.back().rfind("end ", 0), 0u) << events.back();
    for (const std::string& e : events) EXPECT_NE(e.rfind("gap ", 0), 0u) << e;
    EXPECT_EQ(field(events.front(), "rate"), BYTES_PER_SECOND) << events.front();

    // The target's buffer never ran dry while the sound came.
    const double target40ms = BYTES_PER_SECOND * 0.04;
    EXPECT_EQ(field(events.front(), "target"), static_cast<long long>(target40ms)) << events.front();
    const SteadyLevel level =
        steadyLevel(this->target.records(), BYTES_PER_SECOND, target40ms, from, from + sound.size(), 20000);
    EXPECT_TRUE(level.playing);
    // The sound came in datagrams of at most 1500 bytes, all of them watched.
    EXPECT_GE(level.packets, sound.size() / 1500);
    EXPECT_EQ(level.whileFed, 0u) << "lowest " << level.lowest << " of " << target40ms << ", " << level.underruns
                                  << " underruns in all over " << level.packets << " packets";
}

// A player's delay counts what the daemon holds ahead of the target (its
// read-ahead, at least 50 ms of it while the ring has audio to give), not
// only what the ring still holds.
TEST_F(DaemonAlsa, DelayCountsTheDaemonsReadAhead)
{
    constexpr unsigned RATE = 44100;
    snd_config_t* config = nullptr;
    snd_config_top(&config);
    const std::string text = readText(configPath);
    snd_input_t* in = nullptr;
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(snd_config_load(config, in), 0);
    snd_input_close(in);
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open_lconf(&pcm, "vizirora:\"Den:Line Out\"", SND_PCM_STREAM_PLAYBACK, 0, config), 0);
    // Half a second in periods of 50 ms.
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, RATE, 0, 500000), 0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    const Bytes sound = audio(buffer * 4, 0x00, 29);
    ASSERT_EQ(snd_pcm_writei(pcm, sound.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);

    const auto frames = [](std::chrono::milliseconds ms) { return static_cast<snd_pcm_sframes_t>(RATE * ms.count() / 1000); };
    int looked = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(30ms);
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        snd_pcm_sframes_t delay = 0;
        ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
        ASSERT_GE(avail, 0);
        // Written and still in the ring: all the delay a ring-only count has.
        const snd_pcm_sframes_t inRing = static_cast<snd_pcm_sframes_t>(buffer) - avail;
        if (inRing < static_cast<snd_pcm_sframes_t>(period)) break;  // the daemon's queue is emptying
        ++looked;
        EXPECT_GE(delay - inRing, frames(40ms)) << "delay " << delay << ", in the ring " << inRing;
        EXPECT_LE(delay - inRing, frames(3000ms)) << "delay " << delay << ", in the ring " << inRing;
    }
    EXPECT_GT(looked, 0);
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    snd_config_delete(config);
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

// The volumes the target was told to take, in hundredths of a dB, in order.
std::vector<int> volumesWritten(const lab::TargetProcess& target)
{
    std::vector<int> out;
    for (const auto& r : target.records()) {
        if (r.name == "CONTROL_VALUE_REQ" && (r.option[0] & 0x8000) != 0) out.push_back(int16_t(r.option[1]));
    }
    return out;
}

TEST_F(DaemonAlsa, AmixerMuteLowersTheTargetAndUnmuteRestoresItsVolume)
{
    const std::string device = "vizirora:\"Den:Line Out\"";
    std::string output;
    ASSERT_EQ(run(VIZIRORA_AMIXER, {"-D", device, "--", "sset", "Master", "-20dB"}, output), 0) << output;
    uint32_t volume = 0;
    for (int i = 0; i < 200 && (volume = nodeVolume()) != 6669u; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(volume, 6669u);

    // Each step as the target sees it: the last volume it was told to take.
    const struct {
        const char* command;
        int targetDb100;
        uint32_t nodeVolume;
        const char* amixerShows;
    } steps[] = {
        {"mute", -6000, BRIDGE_VOLUME_MIN, "[off]"},
        {"unmute", -1999, 6669, "[on]"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_EQ(run(VIZIRORA_AMIXER, {"-D", device, "sset", "Master", step.command}, output), 0) << output;
        std::vector<int> told;
        for (int i = 0; i < 250; ++i) {
            told = volumesWritten(target);
            if (!told.empty() && told.back() == step.targetDb100 && nodeVolume() == step.nodeVolume) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), step.targetDb100);
        EXPECT_EQ(nodeVolume(), step.nodeVolume);
        // A later amixer sees the switch and, while muted, the kept volume.
        ASSERT_EQ(run(VIZIRORA_AMIXER, {"-D", device, "sget", "Master"}, output), 0) << output;
        EXPECT_NE(output.find(step.amixerShows), std::string::npos) << output;
        EXPECT_NE(output.find("Playback 6669 "), std::string::npos) << output;
    }
}

}  // namespace
