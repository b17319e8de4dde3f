#pragma once
// The arguments both plugin types take from their ALSA definition:
//   node    a node number, or "Target Name:Output Name"
//   socket  the bridge socket (default the bridge's own default)

#include <alsa/asoundlib.h>

#include <string>

#include "alsa/PluginFields.h"

// False (with ALSA's error message written) on an unknown field, a field of
// the wrong kind or no node.
inline bool parsePluginArgs(snd_config_t* conf, PluginArgs& args)
{
    std::string error;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* item = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(item, &id) < 0) continue;
        PluginField field;
        field.id = id;
        const char* text = nullptr;
        if (snd_config_get_integer(item, &field.number) == 0) {
            field.kind = PluginField::INTEGER;
        } else if (snd_config_get_string(item, &text) == 0) {
            field.kind = PluginField::STRING;
            field.text = text;
        }
        if (!takePluginField(field, args, error)) {
            SNDERR("%s", error.c_str());
            return false;
        }
    }
    if (!pluginArgsComplete(args, error)) {
        SNDERR("%s", error.c_str());
        return false;
    }
    return true;
}
