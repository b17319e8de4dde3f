// The client library's driver half against a daemon that reads the ring on
// a thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "bridge/BridgeClient.h"
#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (by sleeping, this is the test's side) until done() or 10 s.
template <class Done>
bool eventually(Done done)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class BridgeClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lab.start()) << lab.driver.lastError(); }

    // A node with publish, opened to play.
    void attach(uint32_t ring, const FakePublish& publish = FakePublish())
    {
        node.close();
        daemon = std::make_unique<FakeDaemon>(lab.driver);
        ASSERT_TRUE(daemon->attach(ring, publish));
        if (!client.isConnected()) {
            ASSERT_TRUE(client.connect(lab.socketPath, error)) << error;
        }
        ASSERT_TRUE(node.open(client, daemon->node(), true, error)) << error;
    }

    std::vector<uint8_t> pattern(size_t bytes, unsigned seed = 1)
    {
        std::vector<uint8_t> data(bytes);
        uint32_t x = seed;
        for (uint8_t& b : data) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return data;
    }

    void TearDown() override
    {
        node.close();
        daemon.reset();
    }

    BridgeLab lab;
    std::unique_ptr<FakeDaemon> daemon;
    BridgeClient client;
    BridgeNode node;
    std::string error;
};

TEST_F(BridgeClientTest, ConfigureChoosesAPeriodWithinThePublishedLimits)
{
    struct Case {
        const char* what;
        uint32_t ring;
        uint32_t sizeMin, sizeMax, countMin, countMax;
        StreamFormat format;
        uint32_t periodFrames, periods;
        uint32_t period, count;  // expected; 0: refused
        const char* message;     // part of the refusal
    };
    const Case cases[] = {
        {"20 ms of 16-bit stereo", 32768, 6, 38400, 4, 32, {SampleFormat::S16, 48000, 2}, 0, 0, 3840, 4, ""},
        {"fewer periods to fit", 8192, 6, 38400, 2, 32, {SampleFormat::S16, 48000, 2}, 0, 0, 3840, 2, ""},
        {"largest period", 32768, 6, 1002, 4, 32, {SampleFormat::S16, 48000, 2}, 0, 0, 1000, 4, ""},
        {"smallest whole frames", 32768, 7, 100, 4, 32, {SampleFormat::S24, 8000, 2}, 0, 0, 96, 4, ""},
        {"asked", 32768, 6, 38400, 4, 32, {SampleFormat::S16, 48000, 2}, 100, 8, 400, 8, ""},
        {"period too small", 32768, 512, 38400, 4, 32, {SampleFormat::S16, 48000, 2}, 100, 0, 0, 0,
         "a period of 100 frames is outside node"},
        {"too many periods", 32768, 6, 38400, 4, 32, {SampleFormat::S16, 48000, 2}, 0, 40, 0, 0,
         "40 periods is outside node"},
        {"no whole frame fits", 32768, 5, 7, 4, 32, {SampleFormat::S16, 48000, 2}, 0, 0, 0, 0,
         "fit no period of 4-byte frames"},
        {"ring too small", 4096, 6, 38400, 4, 32, {SampleFormat::S16, 48000, 2}, 0, 0, 0, 0,
         "ring of 4096 bytes cannot hold 4 periods"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePublish publish;
        publish.periodSizeMin = c.sizeMin;
        publish.periodSizeMax = c.sizeMax;
        publish.periodMin = c.countMin;
        publish.periodMax = c.countMax;
        publish.rateMask |= 1;  // 8 kHz
        attach(c.ring, publish);
        error.clear();
        const bool ok = node.configure(c.format, c.periodFrames, c.periods, 1000, error);
        const BridgeHeader* h = daemon->header();
        if (c.period == 0) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_EQ(bridgeLoad(h->driverFlags), DRIVER_FLAG_MEMORY_OPEN);  // no stream opened
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(node.periodBytes(), c.period);
        EXPECT_EQ(bridgeLoad(h->bufferBytes), c.period * c.count);
        EXPECT_EQ(bridgeLoad(h->periodCount), c.count);
        EXPECT_EQ(bridgeLoad(h->driverFlags), DRIVER_FLAG_MEMORY_OPEN | DRIVER_FLAG_STREAM_OPEN);
    }
}

TEST_F(BridgeClientTest, SelectionBitsForPcmAndDsd)
{
    const struct {
        StreamFormat format;
        uint64_t formatSel, rateSel, channelSel;
    } cases[] = {
        {{SampleFormat::S16, 44100, 2}, 1u << 1, 1u << 1, 1u << 1},
        {{SampleFormat::F32, 48000, 1}, 1u << 11, 1u << 2, 1u << 0},
        // DSD64 is 2,822,400 bit/s: 88,200 words of 32 bits, rate bit 3.
        {{SampleFormat::DSD_LSB_LE, 88200, 2}, 1u << 24, 1u << 3, 1u << 1},
        {{SampleFormat::DSD_MSB_BE, 88200, 2}, 1u << 27, 1u << 3, 1u << 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sampleFormatInfo(c.format.sample).name);
        attach(65536);
        ASSERT_TRUE(node.configure(c.format, 0, 0, 1000, error)) << error;
        const BridgeHeader* h = daemon->header();
        EXPECT_EQ(bridgeLoad(h->formatSel), c.formatSel);
        EXPECT_EQ(bridgeLoad(h->rateSel), c.rateSel);
        EXPECT_EQ(bridgeLoad(h->channelSel), c.channelSel);
        EXPECT_EQ(node.periodBytes() % (4 * c.format.channels), 0u);
    }
}

// The daemon reads slower than the player writes: every byte it reads is
// the byte written for that place in the stream, none was overwritten
// before it was read.
TEST_F(BridgeClientTest, WritesNeverOverwriteUnreadBytes)
{
    attach(65536);
    FakeFollow follow;
    follow.tickUs = 200;
    daemon->follow(follow);
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 64, 4, 2000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    const std::vector<uint8_t> audio = pattern(96 * 1024);
    // Prefill, then start and write the rest in uneven pieces of whole frames.
    size_t done = node.writeSome(audio.data(), audio.size());
    EXPECT_EQ(done, node.bufferBytes() - node.frameBytes());
    EXPECT_EQ(node.writeSome(audio.data() + done, audio.size() - done), 0u);  // full
    node.start();
    for (size_t piece = 4; done < audio.size(); piece = piece % 700 + 52) {
        const size_t bytes = std::min(piece, audio.size() - done);
        ASSERT_TRUE(node.write(audio.data() + done, bytes, 10000, nullptr, error)) << error;
        EXPECT_LT(node.pendingBytes(), node.bufferBytes());
        done += bytes;
    }
    ASSERT_TRUE(node.drain(10000, nullptr, error)) << error;
    daemon->stopFollowing();
    const std::vector<uint8_t> read = daemon->received();
    ASSERT_EQ(read.size(), audio.size());
    EXPECT_TRUE(read == audio);
    EXPECT_EQ(node.underruns(), 0u);

    // The write records as the daemon's replay reads them.
    const BridgeHeader* h = daemon->header();
    EXPECT_EQ(bridgeLoad(h->writeBytes), audio.size());
    EXPECT_EQ(bridgeLoad(h->writePos), audio.size() % node.bufferBytes());
    const uint32_t count = bridgeLoad(h->writeCount);
    ASSERT_GE(count, 32u);
    for (uint32_t c = count - 32; c < count; ++c) {
        const uint32_t size = bridgeLoad(h->writeSizes[c % 32]);
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, node.bufferBytes());
        EXPECT_EQ(size % 4, 0u);
    }
}

// The daemon reads on whether or not there is audio. When it has passed
// everything written, the player counts an underrun and its next bytes go
// where the daemon reads next.
TEST_F(BridgeClientTest, AfterAnUnderrunWritingGoesOnWhereTheDaemonReads)
{
    attach(65536);
    daemon->follow(FakeFollow());
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 64, 4, 2000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    daemon->stopFollowing();
    const uint32_t period = node.periodBytes();
    const std::vector<uint8_t> first = pattern(period, 1);
    ASSERT_EQ(node.writeSome(first.data(), first.size()), first.size());

    // The daemon read one period of audio and one of whatever was there.
    BridgeHeader* h = daemon->header();
    bridgeStore(h->readPos, 2 * period);
    const std::vector<uint8_t> second = pattern(period, 2);
    ASSERT_EQ(node.writeSome(second.data(), second.size()), second.size());
    EXPECT_EQ(node.underruns(), 1u);
    EXPECT_EQ(node.pendingBytes(), period);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), daemon->mapping() + 2 * period));
    EXPECT_EQ(bridgeLoad(h->writePos), 3 * period);
    EXPECT_EQ(bridgeLoad(h->writeCount), 2u);
    EXPECT_EQ(bridgeLoad(h->writeBytes), 2 * period);

    // Reading on normally is no underrun.
    bridgeStore(h->readPos, 3 * period);
    ASSERT_EQ(node.writeSome(first.data(), first.size()), first.size());
    EXPECT_EQ(node.underruns(), 1u);
    EXPECT_EQ(node.pendingBytes(), period);
}

// A daemon that reads only what was written and has read all of it must be
// seen to have done so: the ring is never filled to the byte, where readPos
// would be back where it was.
TEST_F(BridgeClientTest, ReadingEverythingWrittenFreesTheRing)
{
    attach(65536);
    daemon->follow(FakeFollow());
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 64, 4, 2000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    daemon->stopFollowing();
    const std::vector<uint8_t> audio = pattern(node.bufferBytes() * 2);
    BridgeHeader* h = daemon->header();
    uint32_t read = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t took = node.writeSome(audio.data(), audio.size());
        EXPECT_EQ(took, node.bufferBytes() - node.frameBytes());
        read = static_cast<uint32_t>((read + took) % node.bufferBytes());
        bridgeStore(h->readPos, read);
        EXPECT_EQ(bridgeLoad(h->writePos), read);
    }
    EXPECT_EQ(node.underruns(), 0u);
}

// readPos is the daemon's word, not proof: a position outside the stream's
// ring frees nothing.
TEST_F(BridgeClientTest, ABogusReadPositionFreesNoSpace)
{
    attach(65536);
    daemon->follow(FakeFollow());
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 64, 4, 2000, error)) << error;
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    daemon->stopFollowing();
    const std::vector<uint8_t> audio = pattern(node.bufferBytes() * 2);
    const uint32_t full = node.bufferBytes() - node.frameBytes();
    ASSERT_EQ(node.writeSome(audio.data(), audio.size()), full);
    for (uint32_t bogus : {node.bufferBytes(), 0xFFFFFFF0u, 65536u + 368u}) {
        bridgeStore(daemon->header()->readPos, bogus);
        EXPECT_EQ(node.writeSome(audio.data(), audio.size()), 0u);
        EXPECT_EQ(node.pendingBytes(), full);
    }
}

TEST_F(BridgeClientTest, StartPauseResumeAndCloseAsTheDriverDoes)
{
    attach(65536);
    daemon->follow(FakeFollow());
    const BridgeHeader* h = daemon->header();
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0x2u);
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 64, 4, 2000, error)) << error;
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0x6u);
    ASSERT_TRUE(node.waitConnected(5000, error)) << error;
    EXPECT_EQ(bridgeLoad(h->hostStatus), 7u);

    const auto hostStatus = [&] { return bridgeLoad(h->hostStatus); };
    node.start();
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0xEu);
    EXPECT_TRUE(eventually([&] { return hostStatus() == 15; }));
    node.pause();
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0x6u);
    EXPECT_TRUE(eventually([&] { return hostStatus() == 7; }));
    node.resume();
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0xEu);
    EXPECT_TRUE(eventually([&] { return hostStatus() == 15; }));
    node.close();
    EXPECT_EQ(bridgeLoad(h->driverFlags), 0u);
    EXPECT_TRUE(eventually([&] { return hostStatus() == 3; }));
    EXPECT_FALSE(node.isOpen());
    node.close();  // nothing more
}

TEST_F(BridgeClientTest, ConnectionWaits)
{
    // The daemon could not reach the target.
    attach(65536);
    FakeFollow failing;
    failing.connectFails = true;
    daemon->follow(failing);
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 0, 0, 2000, error)) << error;
    EXPECT_FALSE(node.waitConnected(1000, error));
    EXPECT_NE(error.find("could not connect to its target (hostStatus 0x80000007)"), std::string::npos) << error;

    // A stream the daemon still shows connected must end first.
    attach(65536);
    BridgeHeader* h = daemon->header();
    bridgeStore(h->hostStatus, 7u);
    EXPECT_FALSE(node.configure({SampleFormat::S16, 48000, 2}, 0, 0, 200, error));
    EXPECT_NE(error.find("still shows an earlier stream"), std::string::npos) << error;
    std::thread daemonSide([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bridgeStore(h->hostStatus, 3u);
        daemon->wakeup();
    });
    EXPECT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 0, 0, 10000, error)) << error;
    daemonSide.join();
}

// What a header's failReason tells the user. The texts are what a user
// reads, so they are spelled out here rather than taken from the code.
struct FailureCase {
    uint32_t reason;
    const char* text;  // after "node N: "; null: the daemon named no reason
};
const FailureCase FAILURES[] = {
    {BRIDGE_FAIL_NONE, nullptr},
    {BRIDGE_FAIL_PRIORITY,
     "the daemon could not start the stream: real-time priority was refused (the daemon needs CAP_SYS_NICE or "
     "LimitRTPRIO)"},
    {BRIDGE_FAIL_CPU,
     "the daemon could not start the stream: its stream worker could not be placed on its CPU (see the daemon's "
     "CpuSend setting)"},
    {BRIDGE_FAIL_REFUSED, "the target refused the stream"},
    {BRIDGE_FAIL_BUSY, "the target is busy with another host"},
    {BRIDGE_FAIL_NO_ANSWER, "the target did not answer"},
    {BRIDGE_FAIL_FORMAT, "the target does not accept the stream's format"},
    {BRIDGE_FAIL_OTHER, "the daemon could not start the stream"},
    // A newer daemon's code this client does not know.
    {0x40, "the daemon could not start the stream"},
};

TEST_F(BridgeClientTest, ANodeDroppedAfterAFailedStartStillTellsWhy)
{
    for (const FailureCase& c : FAILURES) {
        attach(65536);
        const std::string name = "node " + std::to_string(daemon->node());
        FakeFollow failing;
        failing.connectFails = true;
        failing.failReason = c.reason;
        failing.dropOnFailure = true;
        daemon->follow(failing);
        ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 0, 0, 2000, error)) << error;
        EXPECT_FALSE(node.waitConnected(5000, error));
        EXPECT_EQ(error, c.text != nullptr ? name + ": " + c.text : name + " was removed by the daemon");
        // The bridge has let go of the node; this side's mapping still holds
        // what the daemon left in it.
        EXPECT_EQ(node.failReason(), c.reason);
        EXPECT_EQ(node.info().failReason, c.reason);
        EXPECT_EQ(node.info().hostStatus, 0u);
        daemon->stopFollowing();
    }
}

TEST_F(BridgeClientTest, ANodeThatKeepsFailingNamesTheReasonWhenTheWaitEnds)
{
    attach(65536);
    FakeFollow failing;
    failing.connectFails = true;
    failing.failReason = BRIDGE_FAIL_NO_ANSWER;
    daemon->follow(failing);
    ASSERT_TRUE(node.configure({SampleFormat::S16, 48000, 2}, 0, 0, 2000, error)) << error;
    EXPECT_FALSE(node.waitConnected(1000, error));
    EXPECT_EQ(error, "node " + std::to_string(daemon->node()) + ": the target did not answer");
}

TEST_F(BridgeClientTest, VolumeShownAndChanged)
{
    FakePublish publish;
    publish.volume = 5001;
    attach(65536, publish);
    EXPECT_EQ(node.info().volume, 5001u);
    ASSERT_TRUE(client.setVolume(daemon->node(), 7000, error)) << error;
    EXPECT_EQ(bridgeLoad(daemon->header()->volume), 7000u);
    EXPECT_EQ(node.info().volume, 7000u);
    EXPECT_FALSE(client.setVolume(daemon->node(), 10002, error));
    EXPECT_NE(error.find("out of range"), std::string::npos) << error;
    EXPECT_FALSE(client.setVolume(99, 5000, error));
    EXPECT_NE(error.find("no such node"), std::string::npos) << error;

    attach(65536);  // volume 0: the target has no volume control
    EXPECT_FALSE(client.setVolume(daemon->node(), 5000, error));
    EXPECT_NE(error.find("no volume control"), std::string::npos) << error;
    EXPECT_EQ(bridgeLoad(daemon->header()->volume), 0u);
}

// Each failure names its kind beside its message, so that a caller (the
// ALSA plugin) can act on it without reading the text.
TEST_F(BridgeClientTest, FailuresComeWithACodeBesideTheirMessage)
{
    attach(65536);
    const int attached = daemon->node();
    struct Case {
        const char* name;
        std::function<bool(BridgeClient&, std::string&)> request;
        BridgeError code;
        std::string text;  // part of the message
    };
    const std::string nowhere = lab.directory + "/none.sock";
    const Case cases[] = {
        {"nothing listens", [&](BridgeClient& c, std::string& e) { return c.connect(nowhere, e); },
         BridgeError::NO_BRIDGE, "no bridge is listening at " + nowhere},
        {"no such node", [&](BridgeClient& c, std::string& e) {
             BridgeNode other;
             return other.open(c, 99, true, e);
         },
         BridgeError::NO_NODE, "cannot open node 99: no such node"},
        {"a second player", [&](BridgeClient& c, std::string& e) {
             BridgeNode other;
             return other.open(c, attached, true, e);
         },
         BridgeError::BUSY, "another program is playing into it"},
        {"a volume out of range", [&](BridgeClient& c, std::string& e) { return c.setVolume(attached, 10002, e); },
         BridgeError::FAILED, "out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeClient other;
        std::string text;
        ASSERT_TRUE(other.connect(lab.socketPath, text)) << text;
        EXPECT_EQ(other.failure(), BridgeError::NONE);
        EXPECT_FALSE(c.request(other, text));
        EXPECT_EQ(other.failure(), c.code);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

}  // namespace
