#pragma once
// One PipeWire sink (media class Audio/Sink) per node of the user-space
// bridge, kept in step with the bridge's node list.
//
// The bridge has no event for a node list change, so the list is read
// every LIST_INTERVAL_MS; a sink appears within one interval of its node
// and goes with it. A lost bridge connection (the daemon stopped) removes
// every sink and is retried with a back-off from RETRY_MIN_MS doubling to
// RETRY_MAX_MS.
//
// A sink holds no node while nothing plays into it: when the graph starts
// the sink streaming, the node is opened to play in the format the graph
// negotiated, and when the graph pauses the sink the rest of the audio is
// drained and the node closed, so the target is free for other hosts.
// PipeWire changes the graph's rate only across such a pause (it suspends
// the sink and negotiates its format again, in the new rate), so the node
// is always opened in the rate the graph runs at.
//
// Volume: a node with volume control is the sink's hardware volume. The
// sink's channelVolumes carry the node's volume (the largest channel's
// when they differ) and its softVolumes stay at 1.0, so the graph applies
// nothing on top of the target. A node without volume control leaves
// volume to the graph. Mute writes silence.
//
// Threads: the sinks (their stream events, process calls, pacing and the
// writes into the nodes' rings) run on the PipeWire main loop thread of
// run(). The node list is read on a thread of its own, over its own bridge
// connection, with the back-off: a list request the bridge answers late
// holds up no sink. It hands a list on only when it changed, or when the
// connection came or went, through an event source of the main loop; the
// loop thread then adds and removes the sinks. The mixer's volume changes
// go to the bridge from the loop thread, on a third connection.

#include <memory>
#include <string>

class PipeWireSinks {
public:
    static constexpr int LIST_INTERVAL_MS = 200;
    static constexpr int RETRY_MIN_MS = 250;
    static constexpr int RETRY_MAX_MS = 2000;

    explicit PipeWireSinks(const std::string& socketPath);
    ~PipeWireSinks();
    PipeWireSinks(const PipeWireSinks&) = delete;
    PipeWireSinks& operator=(const PipeWireSinks&) = delete;

    // Connects to PipeWire and serves until SIGINT or SIGTERM (status 0) or
    // PipeWire goes away (status 1, error set).
    int run(std::string& error);

    struct State;

private:
    std::unique_ptr<State> state;
};
