#pragma once
// What every lab benchmark needs before it starts: root (network
// namespaces, packet sockets, real-time priorities), a private network for
// the whole process, and the lab's nodes.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "tests/lab/NetLab.h"

namespace bench {

// nullptr, with the reason on standard error, when any of it is missing.
inline std::unique_ptr<lab::Lab> openLab(const char* benchmark, const char* rootFor, const lab::Options& options)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s needs root (%s)\n", benchmark, rootFor);
        return nullptr;
    }
    if (!lab::privateNetwork()) return nullptr;
    auto net = std::make_unique<lab::Lab>(options);
    if (!net->ok()) {
        std::fprintf(stderr, "lab: %s\n", net->error().c_str());
        return nullptr;
    }
    return net;
}

}  // namespace bench
