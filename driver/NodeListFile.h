#pragma once
// The user-space bridge's nodes as ALSA devices, in a file of plain
// definitions in a folder ALSA reads by itself (BridgeAlsaList,
// driver/BridgeDriver.h), so that aplay -L lists every node and its name
// plays without the user configuring anything. The text comes from
// alsa/NodeDevices.h; each entry is listed only while the daemon that
// wrote it runs, so the file a crash leaves behind lists nothing.
//
// The file is replaced whole (a temporary file in the same folder, then a
// rename; mode 0644), and only when its text changes. A missing folder is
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

    const std::string& path() const { return filePath; }

private:
    bool write(const std::string& text);

    std::mutex lock;
    const std::string filePath;
    const std::string socketPath;
    pid_t pid = 0;  // the writer, and its start time (alsa/WriterAlive.h)
    uint64_t start = 0;
    std::string written;  // the text in the file
    bool present = false;  // a file of ours is there
    bool failing = false;  // the last write failed and was logged
};
