// The PCM plugin through ALSA's own API, in this process, against a node
// that a FakeDaemon serves: constraints, the bytes the daemon reads, pause,
// drain, delay, underrun recovery, poll wake-ups, mmap access and close.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/BridgeHeldBytes.h"
#include "tests/alsa/AlsaLab.h"
#include "tests/alsa/BridgeProxy.h"

namespace {

using namespace std::chrono_literals;

// Bits of the header's masks used below.
constexpr uint64_t RATE_44100 = 1u << 1, RATE_48000 = 1u << 2, RATE_96000 = 1u << 4;
constexpr uint64_t FORMAT_S16 = 1u << 1, FORMAT_S24 = 1u << 3, FORMAT_F32 = 1u << 11;

std::vector<uint8_t> pattern(size_t bytes, unsigned seed = 1)
{
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x9E3779B9u * seed;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

class PcmTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pcm != nullptr) snd_pcm_close(pcm);
        if (config != nullptr) snd_config_delete(config);
    }

    void attach(const FakePublish& publish = FakePublish(), const FakeFollow& follow = FakeFollow())
    {
        ASSERT_TRUE(lab.attach(publish)) << lab.bridge.driver.lastError();
        lab.daemon->follow(follow);
    }

    int open(const std::string& device, int mode = 0)
    {
        if (config == nullptr) {
            snd_config_top(&config);
            snd_input_t* in = nullptr;
            snd_input_buffer_open(&in, lab.configText.data(), static_cast<ssize_t>(lab.configText.size()));
            const int err = snd_config_load(config, in);
            snd_input_close(in);
            if (err < 0) return err;
        }
        return snd_pcm_open_lconf(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, mode, config);
    }

    // Sets the hardware and software parameters (hw_params prepares).
    int setup(snd_pcm_format_t format, unsigned rate, unsigned channels, snd_pcm_uframes_t period,
              unsigned periods, snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED)
    {
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        int err = snd_pcm_hw_params_any(pcm, hw);
        if (err > 0) err = 0;
        if (err == 0) err = snd_pcm_hw_params_set_access(pcm, hw, access);
        if (err == 0) err = snd_pcm_hw_params_set_format(pcm, hw, format);
        if (err == 0) err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
        if (err == 0) err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
        if (err == 0) err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
        if (err == 0) err = snd_pcm_hw_params_set_periods(pcm, hw, periods, 0);
        if (err == 0) err = snd_pcm_hw_params(pcm, hw);
        if (err < 0) return err;
        // As aplay does: the stream starts once the buffer is full.
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_uframes_t buffer = 0, periodSize = 0;
        snd_pcm_get_params(pcm, &buffer, &periodSize);
        err = snd_pcm_sw_params_current(pcm, sw);
        if (err == 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
        if (err == 0) err = snd_pcm_sw_params(pcm, sw);
        return err;
    }

    // Writes all of data in blocking mode, starting the stream by itself.
    void writeAll(const std::vector<uint8_t>& data, unsigned frameBytes)
    {
        snd_pcm_uframes_t done = 0;
        const snd_pcm_uframes_t frames = data.size() / frameBytes;
        while (done < frames) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data() + done * frameBytes, frames - done);
            ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
            done += static_cast<snd_pcm_uframes_t>(n);
        }
    }

    // A node read one period per tick and a blocking PCM on it, 16-bit in
    // four periods.
    void openFollowed16(int tickUs, unsigned rate, unsigned channels, snd_pcm_uframes_t period)
    {
        FakeFollow follow;
        follow.tickUs = tickUs;
        attach(FakePublish(), follow);
        ASSERT_EQ(open(lab.device()), 0);
        ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, rate, channels, period, 4), 0);
    }

    BridgeHeader* header() { return lab.daemon->header(); }

    AlsaLab lab;
    snd_config_t* config = nullptr;
    snd_pcm_t* pcm = nullptr;
};

TEST_F(PcmTest, EveryFormatArrivesBitExactWithItsSelections)
{
    const struct {
        const char* what;
        snd_pcm_format_t format;
        unsigned rate, channels, frameBytes;
        uint64_t formatSel, rateSel;
        unsigned nodeFrameBytes;  // in the node's ring
    } cases[] = {
        {"16-bit 44.1 kHz stereo", SND_PCM_FORMAT_S16_LE, 44100, 2, 4, FORMAT_S16, RATE_44100, 4},
        {"24-bit 96 kHz stereo", SND_PCM_FORMAT_S24_3LE, 96000, 2, 6, FORMAT_S24, RATE_96000, 6},
        {"float 48 kHz mono", SND_PCM_FORMAT_FLOAT_LE, 48000, 1, 4, FORMAT_F32, RATE_48000, 4},
        // 24 bits in 32: the node carries the low three bytes of each word.
        {"24 bits in 32 at 96 kHz stereo", SND_PCM_FORMAT_S24_LE, 96000, 2, 8, FORMAT_S24, RATE_96000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePublish publish;
        publish.rateMask |= RATE_96000;
        FakeFollow follow;
        follow.tickUs = 200;
        attach(publish, follow);
        ASSERT_EQ(open(lab.device()), 0);
        ASSERT_EQ(setup(c.format, c.rate, c.channels, 256, 4), 0);
        EXPECT_EQ(bridgeLoad(header()->formatSel), c.formatSel);
        EXPECT_EQ(bridgeLoad(header()->rateSel), c.rateSel);
        EXPECT_EQ(bridgeLoad(header()->channelSel), uint64_t(1) << (c.channels - 1));
        // The node's ring has a spare period beyond ALSA's buffer.
        EXPECT_EQ(bridgeLoad(header()->bufferBytes), 5 * 256 * c.nodeFrameBytes);
        EXPECT_EQ(bridgeLoad(header()->periodCount), 5u);

        // Not a whole number of periods: the last write is a short one.
        const std::vector<uint8_t> data = pattern(c.frameBytes * 5000);
        writeAll(data, c.frameBytes);
        ASSERT_EQ(snd_pcm_drain(pcm), 0);
        // Each sample's low bytes, in order; a top byte the node has no room
        // for is dropped (the pattern fills it with noise, so a packing that
        // kept it or shifted the samples shows).
        const unsigned sampleBytes = c.frameBytes / c.channels, kept = c.nodeFrameBytes / c.channels;
        std::vector<uint8_t> expected;
        for (size_t at = 0; at < data.size(); at += sampleBytes) {
            expected.insert(expected.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + kept));
        }
        size_t diff = 0;
        EXPECT_TRUE(contentsEqual(lab.daemon->received(), expected, diff))
            << "received " << lab.daemon->received().size() << " of " << expected.size()
            << ", first difference at " << diff;
        snd_pcm_close(pcm);
        pcm = nullptr;
        lab.daemon.reset();
        lab.bridge.driver.closeControl();
    }
}

TEST_F(PcmTest, OffersExactlyWhatTheNodePublishes)
{
    FakePublish publish;
    publish.formatMask = FORMAT_S16 | FORMAT_F32 | (1u << 9) | (0xFull << 24);  // with 64-bit and DSD
    publish.rateMask = RATE_44100 | RATE_96000;
    publish.channelMask = 0x2;  // stereo only
    publish.periodSizeMin = 512;
    publish.periodSizeMax = 8192;
    publish.periodMin = 2;
    publish.periodMax = 8;
    attach(publish);
    ASSERT_EQ(open(lab.device()), 0);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);

    snd_pcm_format_mask_t* formats;
    snd_pcm_format_mask_alloca(&formats);
    snd_pcm_hw_params_get_format_mask(hw, formats);
    std::vector<snd_pcm_format_t> offered;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        if (snd_pcm_format_mask_test(formats, static_cast<snd_pcm_format_t>(f))) {
            offered.push_back(static_cast<snd_pcm_format_t>(f));
        }
    }
    // 64-bit integers and the LSB-first DSD words have no ALSA format.
    EXPECT_EQ(offered, (std::vector<snd_pcm_format_t>{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE,
                                                      SND_PCM_FORMAT_DSD_U32_LE, SND_PCM_FORMAT_DSD_U32_BE}));

    const struct {
        const char* what;
        int (*test)(snd_pcm_t*, snd_pcm_hw_params_t*);
        bool accepted;
    } cases[] = {
        {"rate 44100", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_rate(p, h, 44100, 0); }, true},
        {"rate 96000", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_rate(p, h, 96000, 0); }, true},
        {"rate 48000", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_rate(p, h, 48000, 0); }, false},
        {"rate 22050", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_rate(p, h, 22050, 0); }, false},
        {"2 channels", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_channels(p, h, 2); }, true},
        {"1 channel", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_channels(p, h, 1); }, false},
        {"S32", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_format(p, h, SND_PCM_FORMAT_S32_LE); }, false},
        {"non-interleaved access", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_access(p, h, SND_PCM_ACCESS_RW_NONINTERLEAVED); }, false},
        {"mmap access", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_access(p, h, SND_PCM_ACCESS_MMAP_INTERLEAVED); }, true},
        // The node's 2..8 periods less the spare one.
        {"8 periods", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_periods(p, h, 8, 0); }, false},
        {"7 periods", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_periods(p, h, 7, 0); }, true},
        {"1 period", [](snd_pcm_t* p, snd_pcm_hw_params_t* h) { return snd_pcm_hw_params_test_periods(p, h, 1, 0); }, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.test(pcm, hw) == 0, c.accepted) << c.what;
    }

    // Period bytes: 512 .. 8192 are 128 .. 2048 frames of 16-bit stereo.
    ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
    ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 2), 0);
    snd_pcm_uframes_t low = 0, high = 0;
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_min(hw, &low, nullptr), 0);
    ASSERT_EQ(snd_pcm_hw_params_get_period_size_max(hw, &high, nullptr), 0);
    EXPECT_EQ(low, 128u);
    EXPECT_EQ(high, 2048u);
    // The largest buffer ALSA offers, in the fewest periods, opens, and the
    // node's stream (with its spare period) fits the ring.
    snd_pcm_uframes_t buffer = 0;
    ASSERT_GE(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    ASSERT_GE(snd_pcm_hw_params_set_buffer_size_last(pcm, hw, &buffer), 0);
    ASSERT_GE(snd_pcm_hw_params_set_periods_first(pcm, hw, nullptr, nullptr), 0);
    ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0);
    EXPECT_LE(bridgeLoad(header()->bufferBytes), lab.daemon->ringBytes());
    EXPECT_LE(bridgeLoad(header()->periodCount), 8u);
    EXPECT_GE(bridgeLoad(header()->periodCount), 2u);
    EXPECT_EQ(bridgeLoad(header()->bufferBytes) % (bridgeLoad(header()->periodCount) * 4), 0u);
}

TEST_F(PcmTest, AnUnpublishedFormatOrRateCannotBeSet)
{
    attach();  // 16, 24, float; 44.1, 48, 88.2 kHz; 1 or 2 channels
    ASSERT_EQ(open(lab.device()), 0);
    EXPECT_LT(setup(SND_PCM_FORMAT_S32_LE, 44100, 2, 256, 4), 0);
    EXPECT_LT(setup(SND_PCM_FORMAT_S16_LE, 32000, 2, 256, 4), 0);
    EXPECT_LT(setup(SND_PCM_FORMAT_S16_LE, 44100, 6, 256, 4), 0);
    // Nothing was opened on the node.
    EXPECT_EQ(bridgeLoad(header()->driverFlags), DRIVER_FLAG_MEMORY_OPEN);
    EXPECT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
}

TEST_F(PcmTest, DelayCountsWhatTheDaemonHasNotReadAndDrainWaitsForIt)
{
    FakeFollow follow;
    follow.tickUs = 2000;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 48000, 2, 256, 4), 0);
    // start_threshold at the buffer: nothing runs until the ring is full.
    const std::vector<uint8_t> data = pattern(4 * 600);
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 600), 600);
    snd_pcm_sframes_t delay = -1;
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);

    // A drain before the start plays what is there and returns once all of
    // it was read.
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_EQ(lab.daemon->received(), data);
    EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);
}

TEST_F(PcmTest, AWholeBufferReadBetweenTwoLooksIsSeen)
{
    FakeFollow follow;
    follow.tickUs = 200;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    const std::vector<uint8_t> data = pattern(4 * 1024, 2);
    writeAll(data, 4);  // the buffer is full and the stream starts
    for (int i = 0; i < 2000 && lab.daemon->received().size() < data.size(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lab.daemon->received(), data);
    // The daemon's position is back where it was in the buffer; all of the
    // buffer is free all the same.
    EXPECT_EQ(snd_pcm_avail(pcm), 1024);
    snd_pcm_sframes_t delay = -1;
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 0);
}

TEST_F(PcmTest, PauseStopsTheDaemonAndResumeLosesNothing)
{
    FakeFollow follow;
    follow.tickUs = 1000;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    const std::vector<uint8_t> data = pattern(4 * 8192, 3);
    writeAll(std::vector<uint8_t>(data.begin(), data.begin() + 4 * 2048), 4);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);

    ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED);
    EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);
    std::this_thread::sleep_for(20ms);  // the reader's last tick ends
    const size_t before = lab.daemon->received().size();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(lab.daemon->received().size(), before) << "the daemon read while paused";

    ASSERT_EQ(snd_pcm_pause(pcm, 0), 0);
    EXPECT_NE(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);
    writeAll(std::vector<uint8_t>(data.begin() + 4 * 2048, data.end()), 4);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_EQ(lab.daemon->received(), data);
}

TEST_F(PcmTest, AnUnderrunIsReportedAndAPrepareRecoversFromIt)
{
    FakeFollow follow;
    follow.tickUs = 3000;
    follow.onlyWritten = false;  // reads on past what was written, as the daemon does
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 64, 4), 0);
    const std::vector<uint8_t> first = pattern(4 * 128, 4);
    writeAll(first, 4);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    snd_pcm_sframes_t avail = 0;
    for (int i = 0; i < 20000 && avail >= 0; ++i) {
        avail = snd_pcm_avail_update(pcm);
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(avail, -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    const std::vector<uint8_t> second = pattern(4 * 1024, 5);
    EXPECT_EQ(snd_pcm_writei(pcm, second.data(), 1024), -EPIPE);

    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);
    writeAll(second, 4);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    // Both writes arrived whole and in order, with the daemon's stale reads
    // between them.
    const std::vector<uint8_t> got = lab.daemon->received();
    ASSERT_GE(got.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_NE(std::search(got.begin() + static_cast<std::ptrdiff_t>(first.size()), got.end(), second.begin(),
                          second.end()),
              got.end());
}

TEST_F(PcmTest, ANonBlockingWriterSleepsInPollUntilTheDaemonReads)
{
    FakeFollow follow;
    follow.tickUs = 3000;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device(), SND_PCM_NONBLOCK), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    ASSERT_GT(count, 0);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)), count);

    const std::vector<uint8_t> data = pattern(4 * 256 * 24, 6);
    size_t frames = 0, wakeups = 0;
    while (frames < data.size() / 4) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data() + frames * 4, data.size() / 4 - frames);
        if (n > 0) {
            frames += static_cast<size_t>(n);
            continue;
        }
        ASSERT_EQ(n, -EAGAIN);
        ASSERT_GT(poll(fds.data(), fds.size(), 5000), 0) << "no wake-up";
        ++wakeups;
        unsigned short revents = 0;
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
        EXPECT_EQ(revents & POLLERR, 0);
    }
    // One period read per daemon tick, each notified: a spinning poll would
    // wake thousands of times for these 20 periods, a sleeping one about
    // once per period.
    EXPECT_LE(wakeups, 200u);
    EXPECT_GE(wakeups, 10u);
    snd_pcm_nonblock(pcm, 0);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_EQ(lab.daemon->received(), data);
}

// A player that drains without blocking polls until the drain is over,
// as on a card: its poll sleeps while the daemon still has frames to read
// (no wake-up says "room" then), wakes once they are all read, and finds
// the PCM set up again without another drain call.
TEST_F(PcmTest, ANonBlockingDrainSleepsInPollUntilTheLastFrameIsRead)
{
    FakeFollow follow;
    follow.tickUs = 3000;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device(), SND_PCM_NONBLOCK), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    ASSERT_GT(count, 0);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)), count);

    // A full buffer: four periods for the daemon to read, one per tick.
    const std::vector<uint8_t> data = pattern(4 * 256 * 4, 9);
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 256 * 4), 256 * 4);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    const int drainResult = snd_pcm_drain(pcm);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_DRAINING) << drainResult;
    ASSERT_EQ(drainResult, -EAGAIN);

    size_t wakeups = 0;
    unsigned short revents = 0;
    while (revents == 0) {
        ASSERT_GT(poll(fds.data(), fds.size(), 5000), 0) << "no wake-up at the end of the drain";
        ++wakeups;
        ASSERT_LT(wakeups, 1000u) << "poll returns at once while the daemon still reads";
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
        // Room alone is no reason to wake a draining player.
        if (revents == 0) continue;
        EXPECT_EQ(revents, POLLOUT);
        EXPECT_EQ(lab.daemon->received(), data) << "woken before the last frame was read";
    }
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
    EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS, 0u);
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    // Set up again: the next track prepares and plays.
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 256), 256);
}

// What the daemon holds of the node's audio (read from the ring, not yet
// sent), counted here in the daemon's stead and shared with the bridge for
// as long as the object lives.
struct DaemonHolds {
    DaemonHolds(AlsaLab& alsaLab, uint64_t bytes) : lab(alsaLab)
    {
        held.reset(bytes);
        lab.bridge.driver.shareHeld(lab.daemon->node(), &held);
    }
    ~DaemonHolds() { lab.bridge.driver.unshareHeld(lab.daemon->node(), &held); }

    AlsaLab& lab;
    BridgeHeldBytes held;
};

// A drain ends once the daemon has read the last frame, as a card's ends
// once the device has taken it, even while the daemon still holds ten
// seconds it read ahead (a player such as MPD drains at every format change
// and must not wait for that): blocking, or without blocking, as a poll
// that wakes then and finds the PCM set up.
TEST_F(PcmTest, ADrainEndsOnceTheLastFrameIsReadWhateverTheDaemonStillHolds)
{
    attach();
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        const size_t before = lab.daemon->received().size();
        ASSERT_EQ(open(lab.device(), blocking ? 0 : SND_PCM_NONBLOCK), 0);
        ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
        DaemonHolds holds(lab, 44100 * 10 * 4);
        const std::vector<uint8_t> data = pattern(4 * 256 * 4, 5);
        ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 256 * 4), 256 * 4);
        if (blocking) {
            // The amount is there to see once the stream has started (a
            // blocking start waits for that; a non-blocking one goes on).
            snd_pcm_sframes_t delay = 0;
            ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
            EXPECT_GE(delay, 44100 * 10) << "the delay does not count what the daemon holds";
        }
        const auto begin = std::chrono::steady_clock::now();
        if (blocking) {
            EXPECT_EQ(snd_pcm_drain(pcm), 0);
        } else {
            const int first = snd_pcm_drain(pcm);
            EXPECT_TRUE(first == -EAGAIN || first == 0) << first;
            std::vector<pollfd> fds(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm)));
            ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size())),
                      static_cast<int>(fds.size()));
            unsigned short revents = 0;
            for (size_t wakeups = 0; first != 0 && revents == 0; ++wakeups) {
                ASSERT_GT(poll(fds.data(), fds.size(), 10000), 0) << "no wake-up when the last frame was read";
                ASSERT_LT(wakeups, 1000u) << "poll returns at once while the daemon still reads";
                ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
            }
            EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
        }
        const auto took = std::chrono::steady_clock::now() - begin;
        const std::vector<uint8_t> all = lab.daemon->received();
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), data);
        // Far less than the ten seconds held: the drain did not wait for them.
        EXPECT_LT(took, 5s);
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

// The delay counts, beside the ring, what the daemon holds, exactly; the
// bridge is asked at most about once a period (players ask far more often),
// so a later amount shows only once the last answer is a period old.
TEST_F(PcmTest, DelayCountsWhatTheDaemonHoldsAskedAtMostOnceAPeriod)
{
    // Mono, periods of 100 ms; the stream waits for a full buffer.
    ASSERT_NO_FATAL_FAILURE(openFollowed16(2000, 48000, 1, 4800));
    DaemonHolds holds(lab, 4800 * 2);
    const std::vector<uint8_t> data = pattern(2 * 600);
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 600), 600);
    snd_pcm_sframes_t delay = -1;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600 + 4800);

    // Within the period the last answer stands; a machine too busy to ask
    // twice within 100 ms shows the new amount, which the next step checks.
    holds.held.in.store(holds.held.in.load() + 2400 * 2);
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    if (std::chrono::steady_clock::now() - asked < 50ms) {
        EXPECT_EQ(delay, 600 + 4800) << "asked again within the period";
    }
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600 + 4800 + 2400);

    // A bridge whose count went away answers 0: the ring alone.
    lab.bridge.driver.unshareHeld(lab.daemon->node(), &holds.held);
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600);
}

// An older bridge turns the question of what the daemon holds down
// (-EINVAL): the plugin asks once, then counts the ring alone for good,
// also for the next stream, keeps its connection and plays as before.
TEST_F(PcmTest, AnOlderBridgeIsAskedWhatTheDaemonHoldsOnceAndTheDelayIsTheRingAlone)
{
    FakeFollow follow;
    follow.tickUs = 2000;
    attach(FakePublish(), follow);
    BridgeProxy older(lab.bridge.socketPath, lab.bridge.directory + "/older.sock");
    ASSERT_TRUE(older.listening());
    ASSERT_EQ(open("vizirora:NODE=" + std::to_string(lab.daemon->node()) + ",SOCKET=\"" + older.path() + "\""), 0);
    // Mono, periods of 100 ms; the stream waits for a full buffer.
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 48000, 1, 4800, 4), 0);
    // The bridge behind the older one would add this period to the delay.
    DaemonHolds holds(lab, 4800 * 2);
    const std::vector<uint8_t> data = pattern(2 * 4800 * 8, 13);
    snd_pcm_uframes_t written = 600;
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), written), 600);
    snd_pcm_sframes_t delay = -1;
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600);
    EXPECT_EQ(older.refusedHeld(), 1u) << "the delay did not ask the bridge";

    // Each of these comes more than a period after the last: a bridge that
    // counts would be asked every time.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(snd_pcm_writei(pcm, data.data() + written * 2, 100), 100);
        written += 100;
        ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
        EXPECT_EQ(delay, static_cast<snd_pcm_sframes_t>(written));
    }
    EXPECT_EQ(older.refusedHeld(), 1u) << "asked again after the refusal";
    EXPECT_EQ(older.clients(), 1u) << "the refusal cost the plugin its connection";

    writeAll(std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(written * 2), data.end()), 2);
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_LE(delay, 4 * 4800) << "more than the buffer: something beside the ring counted";
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_EQ(lab.daemon->received(), data);

    // The next stream (another rate) on the same connection does not ask
    // either.
    const size_t before = lab.daemon->received().size();
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 1, 4410, 4), 0);
    ASSERT_EQ(snd_pcm_writei(pcm, data.data(), 600), 600);
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 600);
    EXPECT_EQ(older.refusedHeld(), 1u) << "the next stream asked again";
    EXPECT_EQ(older.clients(), 1u);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    const std::vector<uint8_t> all = lab.daemon->received();
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              std::vector<uint8_t>(data.begin(), data.begin() + 2 * 600));
    snd_pcm_close(pcm);
    pcm = nullptr;
}

// While the daemon still ends an earlier stream (it plays out what it read
// ahead) the prepare returns at once, as a card's does: a player that
// reopens for the next track's format goes on. A non-blocking player's
// writes are held until the daemon has connected, then wake it from poll
// and play first; a blocking player's first write waits for the start as
// for room. Either way the frames arrive bit-exact and in order, also 24
// bits in 32, which the held frames keep until they enter the ring.
TEST_F(PcmTest, APrepareDoesNotWaitForTheDaemonAndTheFramesWrittenMeanwhilePlayBitExact)
{
    const struct {
        const char* what;
        bool nonBlocking;
        snd_pcm_format_t format;
        unsigned frameBytes, nodeFrameBytes;
    } cases[] = {
        {"non-blocking 16-bit", true, SND_PCM_FORMAT_S16_LE, 4, 4},
        {"non-blocking 24 bits in 32", true, SND_PCM_FORMAT_S24_LE, 8, 6},
        {"blocking 16-bit", false, SND_PCM_FORMAT_S16_LE, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(lab.attach(FakePublish())) << lab.bridge.driver.lastError();
        // The daemon still shows the last player's stream.
        bridgeStore(header()->hostStatus, HOST_STATUS_OPEN | HOST_STATUS_CONNECTED);
        ASSERT_EQ(open(lab.device(), c.nonBlocking ? SND_PCM_NONBLOCK : 0), 0);
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(setup(c.format, 44100, 2, 256, 4), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
            << "the prepare waited for the daemon";
        EXPECT_EQ(bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_OPEN, 0u)
            << "a new stream asked for while the daemon still follows the last one";

        const std::vector<uint8_t> data = pattern(c.frameBytes * 256 * 12, 21);
        const size_t frames = data.size() / c.frameBytes;
        // The daemon lets go of the last stream and follows the new one.
        const auto daemonCatchesUp = [this] {
            bridgeStore(header()->hostStatus, HOST_STATUS_OPEN);
            lab.daemon->wakeup();
            FakeFollow follow;
            follow.tickUs = 500;
            lab.daemon->follow(follow);
        };
        if (c.nonBlocking) {
            // A whole buffer is taken, and nothing counts as played.
            ASSERT_EQ(snd_pcm_writei(pcm, data.data(), frames), 256 * 4);
            EXPECT_EQ(snd_pcm_writei(pcm, data.data() + 256 * 4 * c.frameBytes, frames - 256 * 4), -EAGAIN);
            snd_pcm_sframes_t delay = 0;
            ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
            EXPECT_EQ(delay, 256 * 4);
            std::vector<pollfd> fds(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm)));
            ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size())),
                      static_cast<int>(fds.size()));
            // No room until the daemon comes: a poll sleeps.
            unsigned short revents = 0;
            if (poll(fds.data(), fds.size(), 100) > 0) {
                ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
            }
            EXPECT_EQ(revents, 0);
            daemonCatchesUp();
            size_t done = 256 * 4;
            while (done < frames) {
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data.data() + done * c.frameBytes, frames - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                ASSERT_EQ(n, -EAGAIN);
                ASSERT_GT(poll(fds.data(), fds.size(), 5000), 0) << "no wake-up once the daemon came";
                ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
                ASSERT_EQ(revents & POLLERR, 0);
            }
            snd_pcm_nonblock(pcm, 0);
        } else {
            std::thread daemon([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                daemonCatchesUp();
            });
            writeAll(data, c.frameBytes);
            daemon.join();
        }
        ASSERT_EQ(snd_pcm_drain(pcm), 0);
        const unsigned sampleBytes = c.frameBytes / 2, kept = c.nodeFrameBytes / 2;
        std::vector<uint8_t> expected;
        for (size_t at = 0; at < data.size(); at += sampleBytes) {
            expected.insert(expected.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + kept));
        }
        size_t diff = 0;
        EXPECT_TRUE(contentsEqual(lab.daemon->received(), expected, diff))
            << "received " << lab.daemon->received().size() << " of " << expected.size()
            << ", first difference at " << diff;
        snd_pcm_close(pcm);
        pcm = nullptr;
        lab.daemon.reset();
        lab.bridge.driver.closeControl();
    }
}

// Every way out of every state a player puts a PCM in: the node's run bit
// says what ALSA's state says, and whatever came before, a drop, a prepare
// and the next writes play exactly those writes and nothing older. A
// change of hw_params on the open PCM (where ALSA allows it) reopens the
// node's stream in the new format.
TEST_F(PcmTest, EveryActionFromEveryStateLeavesTheNodeInStepAndTheNextPlayExact)
{
    FakePublish publish;
    publish.rateMask |= RATE_96000;
    FakeFollow follow;
    follow.tickUs = 20000;  // a period in 20 ms: a state lasts while the test looks
    attach(publish, follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    unsigned frameBytes = 4;

    enum class From { SETUP, PREPARED, RUNNING, PAUSED, DRAINING };
    enum class Action { DROP, PREPARE, DRAIN, PAUSE, RESUME, NEW_HW_PARAMS };
    const From states[] = {From::SETUP, From::PREPARED, From::RUNNING, From::PAUSED, From::DRAINING};
    const Action actions[] = {Action::DROP,  Action::PREPARE, Action::DRAIN,
                              Action::PAUSE, Action::RESUME,  Action::NEW_HW_PARAMS};
    const auto runs = [this] { return (bridgeLoad(header()->driverFlags) & DRIVER_FLAG_STREAM_RUNS) != 0; };
    unsigned seed = 30;
    bool wide = false;
    for (From from : states) {
        for (Action action : actions) {
            SCOPED_TRACE("state " + std::to_string(int(from)) + " action " + std::to_string(int(action)));
            // Into the state, with frames the daemon has not all read.
            ASSERT_EQ(snd_pcm_drop(pcm), 0);
            ASSERT_EQ(snd_pcm_prepare(pcm), 0);
            const std::vector<uint8_t> old = pattern(frameBytes * 1024, ++seed);
            if (from == From::SETUP) {
                ASSERT_EQ(snd_pcm_drop(pcm), 0);
            } else if (from == From::PREPARED) {
                ASSERT_EQ(snd_pcm_writei(pcm, old.data(), 512), 512);
            } else {
                ASSERT_EQ(snd_pcm_writei(pcm, old.data(), 1024), 1024);  // the start threshold
                if (from == From::PAUSED) {
                    ASSERT_EQ(snd_pcm_pause(pcm, 1), 0);
                }
                if (from == From::DRAINING) {
                    snd_pcm_nonblock(pcm, 1);
                    ASSERT_EQ(snd_pcm_drain(pcm), -EAGAIN);
                    snd_pcm_nonblock(pcm, 0);
                }
            }
            const snd_pcm_state_t expectedState[] = {SND_PCM_STATE_SETUP, SND_PCM_STATE_PREPARED,
                                                     SND_PCM_STATE_RUNNING, SND_PCM_STATE_PAUSED,
                                                     SND_PCM_STATE_DRAINING};
            ASSERT_EQ(snd_pcm_state(pcm), expectedState[int(from)]);
            EXPECT_EQ(runs(), from == From::RUNNING || from == From::DRAINING);

            const bool wasRunning = runs();
            int result = 0;
            switch (action) {
            case Action::DROP:
                EXPECT_EQ(snd_pcm_drop(pcm), 0);
                EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SETUP);
                EXPECT_FALSE(runs());
                break;
            case Action::PREPARE:
                EXPECT_EQ(snd_pcm_prepare(pcm), 0);
                EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
                EXPECT_FALSE(runs());
                break;
            case Action::DRAIN:
                result = snd_pcm_drain(pcm);
                if (from == From::PREPARED || from == From::RUNNING || from == From::DRAINING) {
                    // Everything written plays, also what never started.
                    EXPECT_EQ(result, 0);
                    const std::vector<uint8_t> got = lab.daemon->received();
                    const size_t wrote = (from == From::PREPARED ? 512 : 1024) * frameBytes;
                    ASSERT_GE(got.size(), wrote);
                    EXPECT_TRUE(std::equal(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(wrote),
                                           got.end() - static_cast<std::ptrdiff_t>(wrote)));
                }
                EXPECT_NE(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
                EXPECT_FALSE(runs() && snd_pcm_state(pcm) != SND_PCM_STATE_PAUSED);
                break;
            case Action::PAUSE:
            case Action::RESUME:
                result = snd_pcm_pause(pcm, action == Action::PAUSE ? 1 : 0);
                if (result == 0 && action == Action::PAUSE) {
                    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED);
                    EXPECT_FALSE(runs());
                } else if (result == 0) {
                    EXPECT_EQ(from, From::PAUSED) << "resumed what was not paused";
                    EXPECT_TRUE(runs());
                } else {
                    EXPECT_EQ(runs(), wasRunning) << "a refused pause changed the node";
                }
                if (from == From::RUNNING && action == Action::PAUSE) {
                    EXPECT_EQ(result, 0);
                }
                if (from == From::PAUSED && action == Action::RESUME) {
                    EXPECT_EQ(result, 0);
                }
                break;
            case Action::NEW_HW_PARAMS:
                wide = !wide;
                result = setup(wide ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S16_LE, wide ? 96000 : 44100, 2, 256,
                               4);
                if (from == From::SETUP || from == From::PREPARED) {
                    EXPECT_EQ(result, 0);
                }
                if (result == 0) {
                    // The selection follows once the daemon has let go of
                    // the last stream; the next play below shows it.
                    frameBytes = wide ? 6 : 4;
                    EXPECT_FALSE(runs());
                } else {
                    wide = !wide;
                }
                break;
            }

            // Then the next play: exactly its own frames.
            ASSERT_EQ(snd_pcm_drop(pcm), 0);
            EXPECT_FALSE(runs());
            ASSERT_EQ(snd_pcm_prepare(pcm), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a tick in flight ends
            const size_t before = lab.daemon->received().size();
            const std::vector<uint8_t> next = pattern(frameBytes * 1500, ++seed);
            writeAll(next, frameBytes);
            ASSERT_EQ(snd_pcm_drain(pcm), 0);
            const std::vector<uint8_t> got = lab.daemon->received();
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), next);
            EXPECT_EQ(bridgeLoad(header()->formatSel), wide ? FORMAT_S24 : FORMAT_S16);
            EXPECT_EQ(bridgeLoad(header()->rateSel), wide ? RATE_96000 : RATE_44100);
        }
    }
}

TEST_F(PcmTest, MmapAccessWritesThroughTheSameRing)
{
    FakeFollow follow;
    follow.tickUs = 300;
    attach(FakePublish(), follow);
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
    const std::vector<uint8_t> data = pattern(4 * 3000, 7);
    size_t done = 0;
    while (done < 3000) {
        const snd_pcm_sframes_t n = snd_pcm_mmap_writei(pcm, data.data() + done * 4, 3000 - done);
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        done += static_cast<size_t>(n);
    }
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_EQ(lab.daemon->received(), data);
}

TEST_F(PcmTest, CloseEndsTheStreamAndASecondPlayerIsBusy)
{
    attach();
    ASSERT_EQ(open(lab.device()), 0);
    snd_pcm_t* second = nullptr;
    EXPECT_EQ(snd_pcm_open_lconf(&second, lab.device().c_str(), SND_PCM_STREAM_PLAYBACK, 0, config), -EBUSY);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    EXPECT_EQ(bridgeLoad(header()->driverFlags), DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN);
    // The prepare does not wait for the daemon; it connects soon after.
    for (int i = 0; i < 500 && bridgeLoad(header()->hostStatus) != (HOST_STATUS_OPEN | HOST_STATUS_CONNECTED); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(bridgeLoad(header()->hostStatus), HOST_STATUS_OPEN | HOST_STATUS_CONNECTED);

    ASSERT_EQ(snd_pcm_close(pcm), 0);
    pcm = nullptr;
    EXPECT_EQ(bridgeLoad(header()->driverFlags), 0u);
    // The node is free again.
    ASSERT_EQ(open(lab.device()), 0);
}

TEST_F(PcmTest, NodesAreFoundByNumberOrByTargetAndOutputName)
{
    attach();
    const struct {
        std::string node;
        int result;
    } cases[] = {
        {std::to_string(lab.daemon->node()), 0},
        {"Target One:Line Out", 0},
        {"Target One:Other Out", -ENODEV},
        {"77", -ENODEV},
        {"no colon", -ENODEV},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(lab.device(c.node)), c.result) << c.node;
        if (pcm != nullptr) snd_pcm_close(pcm);
        pcm = nullptr;
    }
    // The socket argument, by name or by place.
    EXPECT_EQ(open("vizirora:NODE=1,SOCKET=\"" + lab.bridge.directory + "/none.sock\""), -ENODEV);
    ASSERT_EQ(open("vizirora:" + std::to_string(lab.daemon->node()) + "," + lab.bridge.socketPath), 0);
    snd_pcm_close(pcm);
    pcm = nullptr;
    EXPECT_EQ(snd_pcm_open_lconf(&pcm, lab.device().c_str(), SND_PCM_STREAM_CAPTURE, 0, config), -ENOTSUP);
    pcm = nullptr;
}

TEST_F(PcmTest, RewindTakesBackUnreadFramesAndForwardPlaysSilence)
{
    ASSERT_NO_FATAL_FAILURE(openFollowed16(300, 44100, 2, 256));
    const std::vector<uint8_t> a = pattern(4 * 600, 8), b = pattern(4 * 200, 9), c = pattern(4 * 100, 10);
    ASSERT_EQ(snd_pcm_writei(pcm, a.data(), 600), 600);
    ASSERT_EQ(snd_pcm_rewind(pcm, 100), 100);
    ASSERT_EQ(snd_pcm_writei(pcm, b.data(), 200), 200);
    ASSERT_EQ(snd_pcm_forward(pcm, 50), 50);
    ASSERT_EQ(snd_pcm_writei(pcm, c.data(), 100), 100);
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(pcm, &delay), 0);
    EXPECT_EQ(delay, 500 + 200 + 50 + 100);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);

    std::vector<uint8_t> want(a.begin(), a.begin() + 4 * 500);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), 4 * 50, 0);
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(lab.daemon->received(), want);
    // The write records add up to what the daemon has to read.
    EXPECT_EQ(bridgeLoad(header()->writeBytes), want.size());
}

}  // namespace

TEST_F(PcmTest, ADropThenPrepareDiscardsWhatTheDaemonHadNotRead)
{
    attach();
    ASSERT_EQ(open(lab.device()), 0);
    ASSERT_EQ(setup(SND_PCM_FORMAT_S16_LE, 44100, 2, 256, 4), 0);
    // Less than the start threshold: written, never started, never read.
    const std::vector<uint8_t> dropped = pattern(4 * 512, 6);
    writeAll(dropped, 4);
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    ASSERT_EQ(snd_pcm_drop(pcm), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);

    // A player that seeks does this; only what comes after may play.
    const std::vector<uint8_t> kept = pattern(4 * 4096, 7);
    writeAll(kept, 4);
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    std::this_thread::sleep_for(30ms);  // a reader that would go on has ticked
    EXPECT_EQ(lab.daemon->received(), kept);
    // The daemon reads what writeBytes counts: the dropped bytes are not
    // counted, or it would take as many bytes beyond the new ones.
    EXPECT_EQ(bridgeLoad(header()->writeBytes), kept.size());
}
