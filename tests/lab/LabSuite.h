#pragma once
// The fixture of a test suite whose tests share one lab: the namespaces are
// made before the suite's first test and removed after its last, so each
// test pays only for what it starts inside them. A suite that needs more
// set-up defines its own SetUpTestSuite and calls this one first.
//
//   class FindTest : public lab::LabSuite<3> { ... net_->run(1, ...) ... };

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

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

// A lab suite whose software targets are started once, after the lab, and
// serve every test of the suite; they are stopped before the lab goes, and
// each must end cleanly then. Each test starts with every target running and
// sees only the records written since it began (newRecords).
//
//   class FindTargets : public lab::TargetSuite<> {
//   protected:
//       static void SetUpTestSuite()
//       {
//           ASSERT_NO_FATAL_FAILURE(TargetSuite::SetUpTestSuite());
//           study_ = &keepTarget(1, STUDY);
//           ASSERT_TRUE(study_->start()) << study_->errors();
//       }
//       static inline lab::TargetProcess* study_ = nullptr;
//   };
template <int Nodes = 2, int Mtu = 1500, bool Ipv4 = false>
class TargetSuite : public LabSuite<Nodes, Mtu, Ipv4> {
    using Suite = LabSuite<Nodes, Mtu, Ipv4>;

protected:
    static void TearDownTestSuite()
    {
        for (const auto& t : targets_) {
            if (t->running()) {
                EXPECT_EQ(t->stop(), 0) << t->errors();
            }
        }
        targets_.clear();
        Suite::TearDownTestSuite();
    }

    void SetUp() override
    {
        ASSERT_NE(Suite::net_, nullptr);
        for (const auto& t : targets_) ASSERT_TRUE(t->running()) << t->errors();
        markRecords();
    }

    // A target in `node` that the suite owns until its end, not yet started:
    // start it with the arguments it needs. Only while the lab is there.
    static TargetProcess& keepTarget(size_t node, const std::string& settings)
    {
        targets_.push_back(std::make_unique<TargetProcess>(*Suite::net_, node, settings));
        return *targets_.back();
    }

    // From now on newRecords() starts afresh.
    void markRecords()
    {
        marks_.clear();
        for (const auto& t : targets_) marks_.push_back(t->records().size());
    }

    // What `target` (one of the suite's) recorded since the test began or
    // since markRecords(), in order; with a message, only that message's.
    std::vector<TARGET::TargetRecord> newRecords(const TargetProcess& target) const
    {
        std::vector<TARGET::TargetRecord> all = target.records();
        const size_t from = markOf(target);
        if (from >= all.size()) return {};
        return std::vector<TARGET::TargetRecord>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    std::vector<TARGET::TargetRecord> newRecords(const TargetProcess& target, uint16_t message) const
    {
        std::vector<TARGET::TargetRecord> out;
        for (const auto& r : newRecords(target)) {
            if (r.message == message) out.push_back(r);
        }
        return out;
    }

private:
    size_t markOf(const TargetProcess& target) const
    {
        for (size_t i = 0; i < targets_.size() && i < marks_.size(); ++i) {
            if (targets_[i].get() == &target) return marks_[i];
        }
        ADD_FAILURE() << "not a target of this suite";
        return 0;
    }

    static inline std::vector<std::unique_ptr<TargetProcess>> targets_;
    std::vector<size_t> marks_;
};

}  // namespace lab
