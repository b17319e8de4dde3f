#pragma once
// A node for the ALSA plugins to play into: a user-space bridge on a
// private socket, a FakeDaemon attached to it, and an ALSA configuration of
// its own (the shipped snippet plus where this build's modules are), so that
// neither the system's ALSA configuration nor its plugin folder is used.

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/bridge/BridgeLab.h"
#include "tests/bridge/FakeDaemon.h"

struct AlsaLab {
    BridgeLab bridge;
    std::unique_ptr<FakeDaemon> daemon;
    std::string configPath;
    std::string configText;

    AlsaLab() : configPath(bridge.directory + "/asound.conf")
    {
        std::ifstream shipped(VIZIRORA_ALSA_CONF);
        std::stringstream text;
        text << shipped.rdbuf();
        // The shipped definitions with this lab's socket as their default,
        // so that devices are named as users name them ("vizirora:3").
        configText = text.str();
        const std::string systemSocket = "\"/run/vizirora/bridge.sock\"";
        const std::string labSocket = "\"" + bridge.socketPath + "\"";
        for (size_t at = configText.find(systemSocket); at != std::string::npos;
             at = configText.find(systemSocket, at + labSocket.size())) {
            configText.replace(at, systemSocket.size(), labSocket);
        }
        configText += std::string("\npcm_type.vizirora { lib \"") + VIZIRORA_PCM_MODULE + "\" }\n";
        configText += std::string("ctl_type.vizirora { lib \"") + VIZIRORA_CTL_MODULE + "\" }\n";
        std::ofstream(configPath) << configText;
    }
    ~AlsaLab()
    {
        daemon.reset();
        unlink(configPath.c_str());
    }

    // Starts the bridge and attaches one node with publish.
    bool attach(const FakePublish& publish = FakePublish(), uint32_t ringBytes = 65536)
    {
        if (!bridge.start()) return false;
        daemon = std::make_unique<FakeDaemon>(bridge.driver);
        return daemon->attach(ringBytes, publish);
    }

    std::string device(const std::string& node) const { return "vizirora:\"" + node + "\""; }
    std::string device() const { return device(std::to_string(daemon->node())); }
};

inline bool contentsEqual(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t& firstDiff)
{
    const size_t n = std::min(got.size(), want.size());
    for (firstDiff = 0; firstDiff < n; ++firstDiff) {
        if (got[firstDiff] != want[firstDiff]) return false;
    }
    return got.size() == want.size();
}
