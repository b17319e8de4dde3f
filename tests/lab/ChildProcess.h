#pragma once
// Programs run as processes inside a lab node: the fork, the move into the
// node's namespace and the exec that the process fixtures share.

#include <sys/types.h>

#include <string>
#include <vector>

namespace lab {

// Starts argv[0] (a path; no PATH search, no shell) with the given arguments
// inside the network namespace `ns` (one made by `ip netns`), its standard
// output on outFd and its standard error on errFd. The child dies with the
// test process, starts with no blocked signal, and keeps no other descriptor
// of the test. Returns its pid, or -1 with the reason in failure. The caller
// keeps outFd and errFd and closes them once the child has started.
// With emptyRun, the child also gets a mount namespace of its own in which
// /run is an empty tmpfs: what the program finds or creates at its default
// runtime paths is then its own, never the machine's nor another test's.
pid_t spawnInNamespace(const std::string& ns, const std::vector<std::string>& argv, int outFd, int errFd,
                       std::string& failure, bool emptyRun = false);

// A wait status as a shell reports it: the exit code, or 128 + the signal
// that ended the process; -1 for anything else.
int exitStatus(int raw);

}  // namespace lab
