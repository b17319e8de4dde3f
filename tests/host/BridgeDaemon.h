#pragma once
// One stream's lab for the end-to-end tests: a software target in node 1
// of a lab, at real-time priority (it stands for a device of its own on
// the network), capturing what it receives; the daemon in node 0 on a
// user-space bridge of its own (a copy of the program with its settings
// beside it: debug log, the bridge's socket in its directory, the caller's
// group); and the test's bridge client on that socket. Also the player's
// input file and the wait for the stream's end, which every such test
// needs. Both processes are stopped with the object, by their PIDs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/BridgeClient.h"
#include "tests/host/DaemonProcess.h"
#include "tests/lab/NetLab.h"
#include "tests/lab/TargetProcess.h"

namespace lab {

// What the player plays: its format arguments (none: a WAV file), the
// rate, channels and bits per sample as written, and the one byte value
// the test audio leaves out, so that silence inserted on the way shows.
struct PlayedFormat {
    const char* name;
    std::vector<std::string> args;
    uint32_t rate;
    uint32_t channels;
    uint32_t bits;
    uint8_t silence;

    size_t bytes(double seconds) const { return static_cast<size_t>(seconds * rate) * channels * (bits / 8); }
};
inline void PrintTo(const PlayedFormat& f, std::ostream* os) { *os << f.name; }

// 24-bit stereo at 96 kHz from a WAV file; DSD64 stereo in 32-bit words.
inline const PlayedFormat PCM_96K_24{"Pcm96k24", {}, 96000, 2, 24, 0x00};
inline const PlayedFormat DSD64{
    "Dsd64", {"--format", "dsd-lsb-le", "--rate", "2822400", "--channels", "2"}, 2822400 / 32, 2, 32, 0x69};

class BridgeDaemon {
public:
    // targetSettings: the target's settings, ending inside the group of
    // the output that streams; its capture file is added to that group.
    BridgeDaemon(const Lab& net, const std::string& targetSettings);

    // Starts the target, then the copy of program, waits until the daemon
    // added a node for the target, connects the client and lists the nodes:
    // exactly one.
    ::testing::AssertionResult start(const std::string& program);

    // The audio as the player's input in the daemon's directory: a WAV file
    // (rate, channels, bits per sample as written) when raw is false, the
    // bytes as they are otherwise. The file's path.
    std::string writePlayerInput(const std::vector<uint8_t>& audio, bool raw, uint32_t rate, uint32_t channels,
                                 uint32_t bits);
    // The same for a format of the table above.
    std::string writePlayerInput(const std::vector<uint8_t>& audio, const PlayedFormat& f)
    {
        return writePlayerInput(audio, !f.args.empty(), f.rate, f.channels, f.bits);
    }
    // The player's arguments up to its input file: the socket, play, the node.
    std::vector<std::string> playArgs(const std::string& file) const;

    // Waits up to timeout until the node is idle again (its stream ended);
    // false when it is not.
    bool waitNodeIdle(std::chrono::milliseconds timeout);

    DaemonProcess daemon;
    const std::string capture;
    TargetProcess target;
    BridgeClient client;
    std::string socketPath;
    std::vector<BridgeNodeInfo> nodes;
};

}  // namespace lab
