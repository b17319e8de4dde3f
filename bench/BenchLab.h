#pragma once
// What every lab benchmark needs before it starts: root (network
// namespaces, packet sockets, real-time priorities), a private network for
// the whole process, and the lab's nodes.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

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

// How often what occurs in text (a program's log): a line count when what
// appears once per line.
inline size_t countLines(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace bench
