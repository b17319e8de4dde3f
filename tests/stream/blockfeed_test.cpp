#include "stream/BlockFeed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/UDPV6.h"
#include "stream/Sync.h"
#include "tests/support/LogCapture.h"

using namespace VELANTO;
using Bytes = std::vector<uint8_t>;
using Drain = BlockFeed::Drain;
using testsupport::LogCapture;

namespace {

constexpr uint8_t SILENCE = 0x5A;

// Nothing is sent: the transport stays closed.
ZEFRA::UDPV6& transport()
{
    static ZEFRA::UDPV6 socket;
    return socket;
}

// A session whose source hands out the scripted blocks: bytes, a block
// without storage (no bytes), and the end once none is left.
class ScriptedSource : public Sync {
public:
    struct Block {
        std::optional<Bytes> bytes;  // none: a block without storage
    };

    ScriptedSource(uint32_t sessionState, bool playing) : Sync(transport(), nullptr)
    {
        state.store(sessionState);
        playFlag.store(playing);
    }
    ~ScriptedSource() { state.store(STATE_IDLE); }
    void setState(uint32_t s) { state.store(s); }

    bool getNewStream(_velanto_stream& out) override
    {
        ++asked;
        if (blocks.empty()) return false;
        current = blocks.front();
        blocks.pop_front();
        out.data = current.bytes ? current.bytes->data() : nullptr;
        out.size = current.bytes ? current.bytes->size() : 0;
        return true;
    }

    std::deque<Block> blocks;
    Block current;
    int asked = 0;
};

Bytes fillOnce(BlockFeed& feed, uint32_t n, BlockFeed::Fill expect = BlockFeed::Fill::Ok)
{
    Bytes out(n, 0);
    EXPECT_EQ(feed.fill(out.data(), n), expect);
    return out;
}

}  // namespace

TEST(BlockFeed, PacketsTakeTheBlocksAcrossTheirBorders)
{
    ScriptedSource source(Sync::STATE_STREAMING, true);
    source.blocks = {{Bytes{1, 2, 3, 4, 5}}, {Bytes{6, 7, 8}}, {Bytes{9, 10, 11, 12}}};
    BlockFeed feed(source);
    feed.setSilence(SILENCE);
    EXPECT_EQ(fillOnce(feed, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(fillOnce(feed, 6), (Bytes{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(fillOnce(feed, 2), (Bytes{11, 12}));
    EXPECT_EQ(source.asked, 3);
    EXPECT_EQ(feed.drain(), Drain::Streaming);
}

// What a packet gets once the current block is used up.
TEST(BlockFeed, WhenNoBlockComes)
{
    const struct {
        const char* name;
        uint32_t state;
        bool playing;
        bool sourceHasBlock;
        BlockFeed::Fill fill;
        Drain drain;
        const char* line;  // the info line it logs, if any
    } cases[] = {
        {"paused", Sync::STATE_STREAMING, false, true, BlockFeed::Fill::Ok, Drain::Streaming, nullptr},
        {"paused while disconnecting", Sync::STATE_DISCONNECTING, false, true, BlockFeed::Fill::Ok,
         Drain::SourceEnded, "buffer disconnect"},
        {"the source gives nothing", Sync::STATE_STREAMING, true, false, BlockFeed::Fill::Timeout,
         Drain::Streaming, nullptr},
        {"the source ended while disconnecting", Sync::STATE_DISCONNECTING, true, false, BlockFeed::Fill::Ok,
         Drain::SourceEnded, "buffer Final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedSource source(c.state, c.playing);
        source.blocks = {{Bytes{1, 2}}};
        if (!c.sourceHasBlock) source.blocks.clear();
        BlockFeed feed(source);
        feed.setSilence(SILENCE);
        const Bytes got = fillOnce(feed, 4, c.fill);
        if (c.fill == BlockFeed::Fill::Ok) {
            EXPECT_EQ(got, Bytes(4, SILENCE));
        }
        EXPECT_EQ(feed.drain(), c.drain);
        if (c.line != nullptr) {
            EXPECT_TRUE(LogCapture::has(testsupport::INFO_PRIORITY, c.line)) << c.line;
        }
        if (c.fill == BlockFeed::Fill::Timeout) {
            EXPECT_TRUE(LogCapture::has(testsupport::WARNING_PRIORITY, "buffer timeout"));
        }
    }
}

TEST(BlockFeed, AfterTheEndTheRestOfTheBlockThenSilence)
{
    ScriptedSource source(Sync::STATE_STREAMING, true);
    source.blocks = {{Bytes{1, 2, 3, 4, 5, 6}}, {Bytes{7, 8}}};
    BlockFeed feed(source);
    feed.setSilence(SILENCE);
    EXPECT_EQ(fillOnce(feed, 2), (Bytes{1, 2}));
    // The host asks for the goodbye and the source has nothing more.
    source.blocks.clear();
    source.setState(Sync::STATE_DISCONNECTING);
    EXPECT_EQ(fillOnce(feed, 6), (Bytes{3, 4, 5, 6, SILENCE, SILENCE}));
    EXPECT_EQ(feed.drain(), Drain::SourceEnded);
    const int asked = source.asked;
    // Once ended the source is not asked again, even if it had more.
    source.blocks = {{Bytes{9, 9}}};
    EXPECT_EQ(fillOnce(feed, 3), Bytes(3, SILENCE));
    EXPECT_EQ(source.asked, asked);
}

TEST(BlockFeed, BlocksWithoutStorageAreSkippedWithALimitedError)
{
    LogCapture log;
    ScriptedSource source(Sync::STATE_STREAMING, true);
    source.blocks = {{std::nullopt}, {std::nullopt}, {Bytes{4, 5}}};
    BlockFeed feed(source);
    EXPECT_EQ(fillOnce(feed, 2), (Bytes{4, 5}));
    EXPECT_EQ(LogCapture::lines(testsupport::ERROR_PRIORITY, "buffer falt").size(), 1u);
}

// The end's phases follow each other only in order; a step that does not
// fit the phase leaves it.
TEST(BlockFeed, EndPhasesStepInOrder)
{
    ScriptedSource source(Sync::STATE_DISCONNECTING, true);
    BlockFeed feed(source);
    // Streaming: no step applies.
    feed.noteListed();
    feed.noteInfoRequest();
    feed.noteReport();
    EXPECT_EQ(feed.drain(), Drain::Streaming);
    EXPECT_FALSE(feed.endWantsReport());

    fillOnce(feed, 1);  // the source has nothing: its end
    ASSERT_EQ(feed.drain(), Drain::SourceEnded);
    EXPECT_TRUE(feed.endWantsReport());
    feed.noteInfoRequest();  // too early: the packet after the end has not gone
    feed.noteReport();
    EXPECT_EQ(feed.drain(), Drain::SourceEnded);
    feed.noteListed();
    EXPECT_EQ(feed.drain(), Drain::EndListed);
    EXPECT_TRUE(feed.endWantsReport());
    feed.noteReport();  // a report asked for before the end does not count
    EXPECT_EQ(feed.drain(), Drain::EndListed);
    feed.noteInfoRequest();
    EXPECT_EQ(feed.drain(), Drain::EndAsked);
    EXPECT_FALSE(feed.endWantsReport());
    feed.noteListed();
    EXPECT_EQ(feed.drain(), Drain::EndAsked);
    feed.noteReport();
    EXPECT_EQ(feed.drain(), Drain::EndReported);
    EXPECT_FALSE(feed.endWantsReport());
}
