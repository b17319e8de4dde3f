/*
 * Assembles a lab with the daemon in node 0 and a capturing target in node 1, then talks to the
 * daemon over the bridge socket. start brings the target up first, then the daemon with its
 * generated settings, waits for it to report a node, and lists the nodes through the client.
 * playArgs and waitNodeIdle rely on that list and on the socket path, so they need a successful
 * start.
 */
#include "tests/host/BridgeDaemon.h"

#include <unistd.h>

#include <thread>

#include "tests/lab/RealTime.h"
#include "tests/support/Files.h"
#include "tests/support/WavFile.h"

namespace lab {

namespace {
// The node's host status once no stream runs on it.
constexpr uint32_t NODE_IDLE = 3;
}  // namespace

// Members are built in declaration order, so daemon's directory exists before capture and the
// target's settings are derived from it.
BridgeDaemon::BridgeDaemon(const Lab& net, const std::string& targetSettings)
    : daemon(net, 0),
      capture(daemon.dir() + "/stream.capture"),
      target(net, 1, targetSettings + "Capture=" + capture + "\n")
{
}

::testing::AssertionResult BridgeDaemon::start(const std::string& program)
{
    // Either target failure ends the start before the daemon runs.
    if (!target.start()) return ::testing::AssertionFailure() << "target: " << target.errors();
    if (!realTimeProcess(target.pid())) return ::testing::AssertionFailure() << "target not at real-time priority";

    socketPath = daemon.dir() + "/bridge.sock";
    const std::string copy = daemon.copyProgram(program);
    // Written beside the copy; the bridge group is this process's effective group id.
    daemon.writeFile("vizirora_setting.inf", "Debug=debug\nBridge=user\nBridgeSocket=" + socketPath +
                                                 "\nBridgeGroup=" + std::to_string(getegid()) + "\n");
    if (copy.empty() || !daemon.start(copy, {})) return ::testing::AssertionFailure() << "the daemon did not start";
    if (daemon.waitOut("add node:", std::chrono::seconds(20)) == std::string::npos) {
        return ::testing::AssertionFailure() << "no node added: " << daemon.out() << daemon.err();
    }
    std::string error;
    if (!client.connect(socketPath, error) || !client.list(nodes, error)) {
        return ::testing::AssertionFailure() << "bridge: " << error;
    }
    // playArgs and waitNodeIdle use nodes.front(), so anything but one node fails here.
    if (nodes.size() != 1) return ::testing::AssertionFailure() << nodes.size() << " nodes for one target";
    return ::testing::AssertionSuccess();
}

std::string BridgeDaemon::writePlayerInput(const std::vector<uint8_t>& audio, bool raw, uint32_t rate,
                                           uint32_t channels, uint32_t bits)
{
    const std::string file = daemon.writeFile(raw ? "audio.raw" : "audio.wav", "");
    testsupport::writeBytes(file, raw ? audio : testsupport::wavFile(audio, rate, channels, bits));
    return file;
}

std::vector<std::string> BridgeDaemon::playArgs(const std::string& file) const
{
    return {"--socket", socketPath, "play", std::to_string(nodes.front().node), file};
}

bool BridgeDaemon::waitNodeIdle(std::chrono::milliseconds timeout)
{
    const auto idle = [&] {
        std::vector<BridgeNodeInfo> now;
        std::string error;
        // A failed listing only counts as not yet idle, so the loop keeps polling.
        return client.list(now, error) && now.size() == 1 && now.front().hostStatus == NODE_IDLE;
    };
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace lab
