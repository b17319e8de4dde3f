#pragma once
// The fixture of the in-process target tests: the target served from a
// thread of the test process in node 1 of a two-node lab, and a plain client
// in node 0. One lab per test suite; every test serves its own settings.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "target/TargetConfig.h"
#include "target/TargetServer.h"
#include "tests/lab/LabSuite.h"
#include "tests/lab/NetLab.h"
#include "tests/target/TargetClient.h"

namespace targettest {

class ServedTargetTest : public lab::LabSuite<> {
protected:
    void TearDown() override { halt(); }

    // Serves these settings on node 1's lab interface (stopping what ran
    // before) and opens a fresh client in node 0.
    void serve(const std::string& settings)
    {
        halt();
        TARGET::TargetConfig config;
        std::string error;
        ASSERT_TRUE(TARGET::TargetConfig::fromString(settings, config, error)) << error;
        server_ = std::make_unique<TARGET::TargetServer>(config);
        bool opened = false;
        ASSERT_TRUE(net_->run(1, [&] { opened = server_->open("lab1", ""); }));
        ASSERT_TRUE(opened) << server_->error();
        runOk_ = false;
        thread_ = std::thread([this] { runOk_ = server_->run(); });
        client = TargetClient();
        bool ok = false;
        net_->run(0, [&] { ok = client.open(); });
        ASSERT_TRUE(ok);
    }

    void halt()
    {
        if (!server_) return;
        server_->stop();
        if (thread_.joinable()) thread_.join();
        EXPECT_TRUE(runOk_) << server_->error();
        server_.reset();
    }

    // The target's address on port as the client in node 0 reaches it.
    ZEFRA::IPAddress targetAt(uint16_t port) const
    {
        return address((*net_)[1].link_local, (*net_)[0].ifindex, port);
    }

    // The target's discovery port, where it answers queries.
    ZEFRA::IPAddress target() const { return targetAt(TARGET::DISCOVERY_PORT); }

    // Asks the target at its discovery port and expects an answer with
    // answerId; its options and payload are then in client.answer.
    void ask(VELANTO::MessageID request, VELANTO::MessageID answerId, uint16_t o0 = 0, uint16_t o1 = 0,
             uint16_t o2 = 0, uint16_t o3 = 0)
    {
        client.build(request, VELANTO::STATUS_NONE, o0, o1, o2, o3);
        ASSERT_TRUE(client.exchange(target()));
        ASSERT_TRUE(client.answer->valid());
        ASSERT_EQ(client.answer->getMessage(), answerId);
    }

    TargetClient client;
    std::unique_ptr<TARGET::TargetServer> server_;

private:
    std::thread thread_;
    bool runOk_ = false;
};

// A settings text the target must refuse, naming `part` in its reason.
inline void expectRefused(const std::string& settings, const std::string& part)
{
    SCOPED_TRACE(settings);
    TARGET::TargetConfig config;
    std::string error;
    EXPECT_FALSE(TARGET::TargetConfig::fromString(settings, config, error));
    EXPECT_NE(error.find(part), std::string::npos) << error;
}

}  // namespace targettest
