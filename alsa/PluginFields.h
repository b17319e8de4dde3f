#pragma once
// What the plugins make of their ALSA definition and of a node's name, kept
// apart from ALSA's configuration tree (alsa/PluginArgs.h walks the tree and
// hands every field over here) so that the reading needs no libasound and
// can be checked on its own. The texts come from configuration files any
// user may write.
//
// Fields: node (a number or "Target Name:Output Name"), socket (a path);
// comment, type and hint are ALSA's own and passed over. A node name is a
// node number when it is one to three decimal digits, else the target's
// and the output's names on either side of its first colon.

#include <string>

#include "driver/BridgeDriver.h"

struct PluginArgs {
    std::string node;
    std::string socketPath = BRIDGE_SOCKET_DEFAULT;
};

// One field of the definition as ALSA reads it.
struct PluginField {
    enum Kind { INTEGER, STRING, OTHER };
    std::string id;
    Kind kind = OTHER;
    long number = 0;   // INTEGER
    std::string text;  // STRING
};

// Takes one field into args. False with ALSA's error message for an
// unknown field or a field of the wrong kind.
inline bool takePluginField(const PluginField& field, PluginArgs& args, std::string& error)
{
    if (field.id == "comment" || field.id == "type" || field.id == "hint") return true;
    if (field.id == "node") {
        if (field.kind == PluginField::INTEGER) {
            args.node = std::to_string(field.number);
        } else if (field.kind == PluginField::STRING) {
            args.node = field.text;
        } else {
            error = "vizirora: node must be a number or \"Target Name:Output Name\"";
            return false;
        }
        return true;
    }
    if (field.id == "socket") {
        if (field.kind != PluginField::STRING) {
            error = "vizirora: socket must be a path";
            return false;
        }
        args.socketPath = field.text;
        return true;
    }
    error = "vizirora: unknown field " + field.id;
    return false;
}

// After the last field: false with the message when no node was given.
inline bool pluginArgsComplete(const PluginArgs& args, std::string& error)
{
    if (!args.node.empty()) return true;
    error = "vizirora: no node given";
    return false;
}

struct NodeName {
    bool isNumber = false;
    int number = -1;     // isNumber
    std::string target;  // else
    std::string output;
};

// False with the user's message for a text that is neither.
inline bool parseNodeName(const std::string& text, NodeName& name, std::string& error)
{
    name = NodeName();
    if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos) {
        name.isNumber = true;
        name.number = 0;
        for (char c : text) name.number = name.number * 10 + (c - '0');
        return true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "node \"" + text + "\" is neither a number nor \"Target Name:Output Name\"";
        return false;
    }
    name.target = text.substr(0, colon);
    name.output = text.substr(colon + 1);
    return true;
}
