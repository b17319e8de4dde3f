#pragma once
// A test program that touches the network includes this header: before its
// first test, while no other thread exists yet, the main thread moves into a
// private network namespace. Where that is not permitted the program stops at
// once, since carrying on would send on the machine's own interfaces.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/lab/NetLab.h"

namespace lab {

class PrivateNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!privateNetwork()) std::abort();
    }
};

// An inline variable: registered once per program however many of its files
// include this, and never dropped the way an unreferenced object of a static
// library would be.
inline ::testing::Environment* const private_network_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

} // namespace lab
