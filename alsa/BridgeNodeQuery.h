#pragma once
// The bridge's nodes and their target and output names, asked for by code
// that runs inside any ALSA application while ALSA reads its
// configuration: it must never make that application wait long, fail or
// print anything, whatever is at the socket (nothing, a daemon that hangs,
// refuses this user or answers garbage).
//
// One connection, non-blocking throughout, with one deadline for the whole
// exchange: HELLO, LIST, then a read-only open of each node for the names
// in its header, read with pread (nothing is mapped). Every size, count,
// node number and name from the other side is bounded before use, and
// every descriptor that arrives is closed.

#include <string>
#include <vector>

#include "alsa/NodeDevices.h"

// Longest wait the caller may ask for.
constexpr int BRIDGE_QUERY_TIMEOUT_MAX_MS = 2000;

// True with nodes filled when the bridge gave a well-formed answer within
// timeoutMs (clamped to 1 .. BRIDGE_QUERY_TIMEOUT_MAX_MS); false with
// nodes empty otherwise. A node that goes away between the list and its
// open is left out.
bool queryBridgeNodes(const std::string& socketPath, int timeoutMs, std::vector<NamedNode>& nodes);
