#pragma once
// The user-space bridge's nodes as ALSA devices, in a file of plain
// definitions in a folder ALSA reads by itself (BridgeAlsaList,
// driver/BridgeDriver.h), so that aplay -L lists every node and its name
// plays without the user configuring anything. The text comes from
// alsa/NodeDevices.h; each entry is listed only while the daemon that
// wrote it runs, so the file a crash leaves behind lists nothing.
//
// That is told by a lock (alsa/WriterAlive.h): the object keeps the current
// file open, holding the writer's lock on it, from its writing until it is
// replaced, removed or the object goes; the kernel drops the lock when the
// process ends however it ends. The file is replaced whole (a temporary
// file in the same folder, locked before it has a byte, then a rename; mode
// 0644), and only when its text changes; the previous file's lock is
// dropped only after the rename, so the path never shows an unlocked list
// while the daemon runs. At remove the file goes first, then its lock.
// The descriptor is closed on exec; a child forked without exec would share
// it, and keep the file listed for as long as it lives. A missing folder is
// created (0755) where the daemon may. Nothing here ever fails the daemon:
// a file that cannot be written is logged once, until it can be again.
//
// Threads: any; calls are serialised.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alsa/NodeDevices.h"

class NodeListFile {
public:
    // path empty: nothing is ever written. socketPath is the bridge the
    // devices play through.
    NodeListFile(std::string path, std::string socketPath);

    // Writes the devices of these nodes unless the file already says
    // exactly that. False when it could not be written.
    bool update(const std::vector<NamedNode>& nodes);
    // Removes the file written (at a clean stop); the next update writes it
    // again.
    void remove();
    // Leaves a file written behind, its lock dropped: it lists nothing.
    ~NodeListFile();

    const std::string& path() const { return filePath; }

private:
    bool write(const std::string& text);
    void release();

    std::mutex lock;
    const std::string filePath;
    const std::string socketPath;
    pid_t pid = 0;  // the writer, and its start time (alsa/WriterAlive.h)
    uint64_t start = 0;
    std::string written;  // the text in the file
    int held = -1;  // the file's descriptor, which holds its lock
    bool present = false;  // a file of ours is there
    bool failing = false;  // the last write failed and was logged
};
