#pragma once
// The arguments both plugin types take from their ALSA definition:
//   node    a node number, or "Target Name:Output Name"
//   socket  the bridge socket (default the bridge's own default)

#include <alsa/asoundlib.h>

#include <string>

#include "host/BridgeDriver.h"

struct PluginArgs {
    std::string node;
    std::string socketPath = BRIDGE_SOCKET_DEFAULT;
};

// False (with ALSA's error message written) on an unknown field, a field of
// the wrong kind or no node.
inline bool parsePluginArgs(snd_config_t* conf, PluginArgs& args)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(item, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        long number = 0;
        const char* text = nullptr;
        if (key == "node") {
            if (snd_config_get_integer(item, &number) == 0) {
                args.node = std::to_string(number);
            } else if (snd_config_get_string(item, &text) == 0) {
                args.node = text;
            } else {
                SNDERR("vizirora: node must be a number or \"Target Name:Output Name\"");
                return false;
            }
        } else if (key == "socket") {
            if (snd_config_get_string(item, &text) < 0) {
                SNDERR("vizirora: socket must be a path");
                return false;
            }
            args.socketPath = text;
        } else {
            SNDERR("vizirora: unknown field %s", id);
            return false;
        }
    }
    if (args.node.empty()) {
        SNDERR("vizirora: no node given");
        return false;
    }
    return true;
}
