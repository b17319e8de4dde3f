#pragma once
// One ALSA device per bridge node, as configuration text that ALSA parses:
// pcm.NAME and ctl.NAME of type vizirora, the PCM with a hint so that
// device lists (aplay -L, snd_device_name_hint) show it.
//
// Target and output names come from the network and are untrusted: they
// only ever reach the text inside quoted strings, where the quote and the
// backslash are escaped and every other byte that is not printable ASCII
// is written as an octal escape (but the newline, which ALSA's reader would
// drop when escaped and keeps inside quotes as it is), so no name can end a
// string, open a compound or include a file.
// The device name itself is built from [a-z0-9_] only and is bounded, and
// descriptions carry no control characters nor '|' (the separator of
// ALSA's name hints) and only valid UTF-8.
//
// Names are stable: the same nodes give the same names whatever order they
// are listed in. Two nodes whose names map to the same text are told apart
// by a suffix (_2, _3, ...) in the order of their node numbers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct NamedNode {
    int node = -1;
    std::string target;
    std::string output;
};

struct NodeDevice {
    int node = -1;
    std::string name;         // "vizirora_kitchen_line_out"
    std::string description;  // "Kitchen: Line Out", cleaned
    std::string nodeArg;      // the plugin's node field: "Kitchen:Line Out", or the number
};

// Longest device name; ALSA's name hints format "pcm.NAME" into 128 bytes.
constexpr size_t NODE_DEVICE_NAME_MAX = 64;
// Longest piece of a name (target or output) that is used.
constexpr size_t NODE_NAME_TEXT_MAX = 63;

// A double-quoted ALSA configuration string holding exactly text's bytes
// (NUL bytes are left out).
std::string alsaQuoted(std::string_view text);

// text as a description: valid UTF-8, no control characters, no '|',
// at most NODE_NAME_TEXT_MAX bytes (never cutting a character).
std::string cleanDescription(std::string_view text);

// The devices for these nodes, ordered by node number; a node number seen
// twice, or outside 1 .. 254, is left out.
std::vector<NodeDevice> nodeDevices(const std::vector<NamedNode>& nodes);

// Configuration text defining pcm.NAME and ctl.NAME for every device,
// playing through the bridge at socketPath; show is the PCM's hint.show
// value as configuration text ("on", or a compound that evaluates to it).
std::string nodeDevicesConfig(const std::vector<NodeDevice>& devices, const std::string& socketPath,
                              std::string_view show = "on");

// The ALSA function that tells, given a node list file's path, whether the
// daemon that wrote it still runs ("on") or not ("off");
// libasound_module_conf_vizirora.so provides it under this name, and the
// installed snippet names the library.
constexpr const char* NODE_ALIVE_FUNC = "vizirora_node_alive";

// The whole node list file at listPath (absolute, as every application
// sees it), written by the daemon with process id pid that started at start
// (alsa/WriterAlive.h), named in its heading: the devices, each listed only
// while the daemon holds its lock on that file, so that a file a crash left
// behind lists nothing.
std::string nodeListFileText(const std::vector<NodeDevice>& devices, const std::string& socketPath,
                             const std::string& listPath, long pid, uint64_t start);
