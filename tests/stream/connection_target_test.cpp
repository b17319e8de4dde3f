// sendAck against the software target as a real process in a lab node: the
// target's fault switches give the silent, refusing and "not supported"
// peers, and its record file counts what the host really sent.

#include <gtest/gtest.h>

#include <string>

#include "stream/Connection.h"
#include "stream/ConnectionBuffer.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/TargetProcess.h"

using namespace VELANTO;
using ZEFRA::IPAddress;

namespace {

IPAddress at(const lab::Node& node, uint32_t scope, uint16_t port)
{
    IPAddress a;
    EXPECT_TRUE(a.set_V6_str(node.link_local));
    a.if_index = scope;
    a.setPort(port);
    return a;
}

class ConnectionTarget : public lab::LabSuite<> {
protected:
    struct Outcome {
        bool result = false;
        bool answered = false;
        std::string text;
    };

    // One sendAck from node 0: request sent to port `to`, answers expected
    // from port `peerPort` of the target.
    Outcome exchange(MessageID request, MessageID answerId, uint16_t option0, uint16_t to, uint16_t peerPort)
    {
        Outcome out;
        const lab::Lab& net = *net_;
        EXPECT_TRUE(net.run(0, [&] {
            Connection c;
            IPAddress local;
            if (!c.open(local)) return;
            ConnectionBuffer req(c.getSocket());
            ConnectionBuffer ans(c.getSocket());
            req.set(request, STATUS_NONE, option0, 0, 0, 0);
            req.update();
            req.setTo(at(net[1], net[0].ifindex, to));
            out.result = c.sendAck(req, at(net[1], net[0].ifindex, peerPort), answerId, ans,
                                   50 * ZEFRA::CLOCK_MILLISECOND);
            out.answered = !ans.empty();
            if (out.answered) ans.get_str(out.text);
        }));
        return out;
    }
};

TEST_F(ConnectionTarget, FaultSwitchesGiveTheThreeEmptyAnswers)
{
    const struct {
        const char* fault;  // settings line
        size_t sends;       // OUTPUT_REQ the target receives
        const char* action;
    } cases[] = {
        {"Silent=OUTPUT", 3, "silent"},
        {"Refuse=OUTPUT", 1, "refused"},
        {"Echo=OUTPUT", 1, "echoed"},
    };
    for (const auto& c : cases) {
        lab::TargetProcess target(*net_, 1, std::string("[target]\nOutputText=hello\n") + c.fault + "\n");
        ASSERT_TRUE(target.start()) << target.errors();
        const Outcome o = exchange(OUTPUT_REQ, OUTPUT_ANS, 0, DISCOVERY_PORT, DISCOVERY_PORT);
        EXPECT_TRUE(o.result) << c.fault;
        EXPECT_FALSE(o.answered) << c.fault;
        target.waitRecords(c.sends, std::chrono::milliseconds(500));
        EXPECT_EQ(target.stop(), 0);
        const auto records = target.records();
        ASSERT_EQ(records.size(), c.sends) << c.fault;
        for (const auto& r : records) {
            EXPECT_EQ(r.message, OUTPUT_REQ);
            EXPECT_EQ(r.action, c.action) << c.fault;
        }
    }
}

TEST_F(ConnectionTarget, AnswerArrivesFromThePeer)
{
    lab::TargetProcess target(*net_, 1, "[target]\nOutputText=hello there\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const Outcome o = exchange(OUTPUT_REQ, OUTPUT_ANS, 0, DISCOVERY_PORT, DISCOVERY_PORT);
    EXPECT_TRUE(o.result);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ(o.text, "hello there");
    EXPECT_EQ(target.stop(), 0);
    EXPECT_EQ(target.records().size(), 1u);
}

TEST_F(ConnectionTarget, AnswerFromAnotherPortOfThePeerIsIgnored)
{
    // The request goes to the output's port and the target answers from
    // there, but the exchange expects its peer at the discovery port: the
    // answers must not count, so every send is used up.
    lab::TargetProcess target(*net_, 1, "[target]\n[output1]\nPort=19701\nItems=volume\n");
    ASSERT_TRUE(target.start()) << target.errors();
    const Outcome o = exchange(CONTROL_ITEM_REQ, CONTROL_ITEM_ANS, 0, 19701, DISCOVERY_PORT);
    EXPECT_TRUE(o.result);
    EXPECT_FALSE(o.answered);
    target.waitRecords(3, std::chrono::milliseconds(500));
    EXPECT_EQ(target.stop(), 0);
    const auto records = target.records();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) EXPECT_EQ(r.action, "answered");

    // The same request with the right peer is answered at once.
    lab::TargetProcess again(*net_, 1, "[target]\n[output1]\nPort=19701\nItems=volume\n");
    ASSERT_TRUE(again.start()) << again.errors();
    const Outcome ok = exchange(CONTROL_ITEM_REQ, CONTROL_ITEM_ANS, 0, 19701, 19701);
    EXPECT_TRUE(ok.result);
    EXPECT_TRUE(ok.answered);
    EXPECT_EQ(again.stop(), 0);
}

}  // namespace
