#pragma once
// A PipeWire daemon of the test's own, as a process in a lab node: its
// runtime, configuration and state folders are in the process's temporary
// folder, and the environment of this process points every PipeWire
// program it starts afterwards (pw-cli, pw-cat, vizirora-pipewire) there,
// so no session of the machine is seen or touched.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/DaemonProcess.h"

namespace lab {

// A PipeWire daemon of its own: the native protocol on a socket in the
// test's folder, the audio converter and adapter that streams use, links,
// and the dummy driver that runs any graph without a device. The graph
// takes the rate of a stream at 44.1 or 96 kHz, as a user keeping the
// music's rate would have it.
inline const char* const PIPEWIRE_CONF = R"(
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 44100 48000 96000 ]
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-access }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
)";

// Starts program (the pipewire daemon) in process with PIPEWIRE_CONF and
// waits for its socket. False with error when it does not come.
inline bool startPipeWire(DaemonProcess& process, const std::string& program, std::string& error)
{
    const std::string home = process.dir();
    for (const char* folder : {"/run", "/config", "/state"}) {
        if (::mkdir((home + folder).c_str(), 0700) != 0) {
            error = "cannot make " + home + folder;
            return false;
        }
    }
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", (home + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    const std::string conf = process.writeFile("pipewire.conf", PIPEWIRE_CONF);
    if (!process.start(program, {"-c", conf})) {
        error = "cannot start " + program;
        return false;
    }
    const std::string socket = home + "/run/pipewire-0";
    for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::access(socket.c_str(), F_OK) != 0) {
        error = "PipeWire did not make its socket: " + process.err();
        return false;
    }
    return true;
}

// The id of the node named name in `pw-cli ls Node` output; -1 when absent.
inline int pipeWireNodeId(const std::string& listing, const std::string& name)
{
    const size_t at = listing.find("node.name = \"" + name + "\"");
    if (at == std::string::npos) return -1;
    // Each object's block opens with "<tab>id N, type ...".
    const size_t id = listing.rfind("\tid ", at);
    return id == std::string::npos ? -1 : std::atoi(listing.c_str() + id + 4);
}

// What a session manager does before it links a node: one port per
// channel in the graph's own float format (48 kHz stereo here) on the
// node's side toward the graph. direction: "Input" for a sink, "Output"
// for a player.
inline std::vector<std::string> dspPortArgs(int id, const char* direction)
{
    return {"set-param", std::to_string(id), "PortConfig",
            std::string("{ direction: ") + direction +
                ", mode: dsp, format: { mediaType: audio, mediaSubtype: raw, format: F32P, rate: 48000, "
                "channels: 2, position: [ FL, FR ] } }"};
}

}  // namespace lab
