#pragma once
// A second link in a two-node lab, for tests of what the code does with more
// than one interface. Runs lab commands, so root and the lab's own network
// namespaces are needed, as for every lab test.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tests/lab/NetLab.h"

namespace testsupport {

// Whether the link of this name (in the calling thread's namespace) is up and
// running.
inline bool linkRunning(const std::string& name)
{
    const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING) != 0;
    ::close(s);
    return up;
}

// A second veth link between nodes 0 and 1: "lx0" fe80::2:1 in node 0, "lx1"
// fe80::2:2 in node 1; their indexes go to index0 / index1.
inline bool addSecondLink(const lab::Lab& net, uint32_t& index0, uint32_t& index1)
{
    if (lab::command({"ip", "link", "add", "lx0", "netns", net[0].ns, "type", "veth", "peer", "name", "lx1",
                      "netns", net[1].ns}) != 0)
        return false;
    const char* names[2] = {"lx0", "lx1"};
    const char* addresses[2] = {"fe80::2:1/64", "fe80::2:2/64"};
    uint32_t* indexes[2] = {&index0, &index1};
    for (size_t i = 0; i < 2; ++i) {
        if (net.ip(i, {"link", "set", names[i], "addrgenmode", "none"}) != 0) return false;
        if (net.ip(i, {"address", "add", addresses[i], "dev", names[i], "nodad"}) != 0) return false;
        if (net.ip(i, {"link", "set", names[i], "up"}) != 0) return false;
    }
    for (size_t i = 0; i < 2; ++i) {
        bool running = false;
        net.run(i, [&] {
            *indexes[i] = if_nametoindex(names[i]);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(running = linkRunning(names[i])) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        if (!running || *indexes[i] == 0) return false;
    }
    return true;
}

}  // namespace testsupport
