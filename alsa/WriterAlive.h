#pragma once
// Whether the daemon that wrote a node list file still runs, asked by ALSA
// applications while they list devices. Plain C++ and the OS: used by the
// daemon and inside ALSA applications.
//
// The file itself tells: its writer holds an open file description write
// lock over the whole file for as long as the file is the current list
// (holdAsWriter), and the kernel drops that lock with the writer's last
// descriptor, however the writer ends. Such a lock is seen the same from
// every PID and mount namespace and by every user that can open the file,
// and it belongs to no PID that could be reused.
//
// The older way, kept for files written before it: the writer's PID and
// its start time (clock ticks since boot, field 22 of /proc/PID/stat),
// which no later process with that PID shares. It only works where /proc
// shows the writer's PID namespace.

#include <cstdint>
#include <string>
#include <string_view>

// Takes the writer's lock on fd's file, which must be open for writing.
// Never waits: false when the lock cannot be had (someone else holds one,
// or the file system has no such locks).
bool holdAsWriter(int fd);

// Whether some writer holds its lock on the file at path. A missing file,
// one that is not a regular file or cannot be opened for reading, is not.
// Never waits, takes no lock, and neither creates nor changes the file.
bool fileWriterAlive(const std::string& path);

// The start time of process pid; false when there is no such process (or
// its stat cannot be read or parsed).
bool processStartTime(long pid, uint64_t& start);

// The start time from the text of a /proc/PID/stat file; false when the
// text is not one.
bool parseStartTime(std::string_view stat, uint64_t& start);

// Process pid is alive and started at start.
bool writerAlive(long pid, uint64_t start);
