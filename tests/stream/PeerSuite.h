#pragma once
// The fixture of the suites that run one Find in lab node 0 against a
// scripted peer in node 1 (tests/support/ScriptedPeer.h) that plays Target:
// Target::handle(Peer&, const Msg&) answers every request. Each test starts
// with a peer and an open Find; a case that needs another target calls
// fresh(), sets target_ up, then SetUp() again.
//
//   class TransferTest : public PeerSuite<TransferTarget> { ... };

#include <gtest/gtest.h>

#include <memory>

#include "stream/Find.h"
#include "tests/lab/LabSuite.h"
#include "tests/support/ScriptedPeer.h"

template <class Target>
class PeerSuite : public lab::LabSuite<> {
protected:
    void SetUp() override
    {
        ASSERT_NE(net_, nullptr);
        peer_ = std::make_unique<peertest::Peer>(
            *net_, [this](peertest::Peer& p, const peertest::Msg& m) { target_.handle(p, m); });
        ASSERT_TRUE(peer_->ok());
        find_ = std::make_unique<VELANTO::Find>(VELANTO::Find::Setting("host"));
        bool opened = false;
        ASSERT_TRUE(net_->run(0, [&] { opened = find_->open(); }));
        ASSERT_TRUE(opened);
    }

    // A new target as Target starts (set it up, then SetUp()).
    void fresh()
    {
        if (peer_) peer_->stop();
        target_ = Target();
    }

    // The target's address as node 0 reaches it.
    ZEFRA::IPAddress targetAddress() const
    {
        ZEFRA::IPAddress a;
        EXPECT_TRUE(a.set_V6_str((*net_)[1].link_local));
        a.if_index = (*net_)[0].ifindex;
        a.setPort(peer_->port());
        return a;
    }

    Target target_;
    std::unique_ptr<peertest::Peer> peer_;
    std::unique_ptr<VELANTO::Find> find_;
};
