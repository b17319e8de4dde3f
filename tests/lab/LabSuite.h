#pragma once
// The fixture of a test suite whose tests share one lab: the namespaces are
// made before the suite's first test and removed after its last, so each
// test pays only for what it starts inside them. A suite that needs more
// set-up defines its own SetUpTestSuite and calls this one first.
//
//   class FindTest : public lab::LabSuite<3> { ... net_->run(1, ...) ... };

#include <gtest/gtest.h>

#include <memory>

#include "tests/lab/NetLab.h"

namespace lab {

template <int Nodes = 2, int Mtu = 1500, bool Ipv4 = false>
class LabSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(privateNetwork());
        owner_ = std::make_unique<Lab>(Options{Nodes, Mtu, Ipv4});
        net_ = owner_.get();
        ASSERT_TRUE(net_->ok()) << net_->error();
    }
    static void TearDownTestSuite()
    {
        net_ = nullptr;
        owner_.reset();
    }

    static const Lab& net() { return *net_; }

    // The suite's lab while the suite runs; nullptr outside it.
    static inline Lab* net_ = nullptr;

private:
    static inline std::unique_ptr<Lab> owner_;
};

}  // namespace lab
