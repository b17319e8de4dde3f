#pragma once
// Whether the process that wrote a file is still the one running: a PID
// alone names another process once it is reused, so the writer also
// records its start time (in clock ticks since boot, field 22 of
// /proc/PID/stat), which no later process with that PID shares.
// Plain C++ and /proc: used by the daemon and inside ALSA applications.

#include <cstdint>
#include <string_view>

// The start time of process pid; false when there is no such process (or
// its stat cannot be read or parsed).
bool processStartTime(long pid, uint64_t& start);

// The start time from the text of a /proc/PID/stat file; false when the
// text is not one.
bool parseStartTime(std::string_view stat, uint64_t& start);

// Process pid is alive and started at start.
bool writerAlive(long pid, uint64_t start);
