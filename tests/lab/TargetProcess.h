#pragma once
// The software target (vizirora-target) as a real process inside one node of
// a lab, for tests that need a peer which is not part of the test process.
//
//   lab::Lab net;
//   lab::TargetProcess target(net, 1, "[target]\nName=Den\n");
//   ASSERT_TRUE(target.start()) << target.errors();   // serves on lab1
//   ... talk to net[1].link_local port 19642 from node 0 ...
//   EXPECT_EQ(target.stop(), 0);
//   for (const auto& r : target.records()) ...
//
// The settings text is written into a private temporary directory together
// with the record file and the program's standard error; the directory goes
// with the object. The program is only ever run inside the node's namespace:
// the child process enters it before it executes the program. The destructor
// stops it (SIGTERM, then SIGKILL), by its PID only. The child also gets
// SIGKILL when the thread that started it ends, so a crashed test leaves no
// target behind: start it from a thread that lives as long as it should.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "target/TargetRecord.h"
#include "tests/lab/NetLab.h"

namespace lab {

class TargetProcess {
public:
    TargetProcess(const Lab& lab, size_t node, const std::string& settings);
    ~TargetProcess();
    TargetProcess(const TargetProcess&) = delete;
    TargetProcess& operator=(const TargetProcess&) = delete;

    // Runs "vizirora-target SETTINGS --interface <the node's lab interface>
    // --record RECORD" and waits until it reports ready. False when it does
    // not (it exited: see exitStatus() and errors(); or the time ran out, and
    // it was stopped).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same with exactly these arguments after the program name.
    bool start(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // SIGTERM, and SIGKILL when it has not ended within timeout; then the
    // exit status (see exitStatus). Nothing to stop: the status it ended with.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code, 128 + signal when a signal ended it, -1 while it runs
    // or before it ran.
    int exitStatus() const { return status_; }
    // "ready <address>" as printed, without the newline.
    const std::string& readyLine() const { return ready_; }
    // What it wrote to standard error so far, and the fixture's own failures.
    std::string errors() const;

    // Every record line written so far (the header skipped).
    std::vector<TARGET::TargetRecord> records() const;
    // Waits until at least n records are there; false on timeout.
    bool waitRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    const std::string& settingsPath() const { return settingsPath_; }
    const std::string& recordPath() const { return recordPath_; }

private:
    // Reaps the child when it has ended; true when it has.
    bool reap(int options);

    const Lab& lab_;
    size_t node_;
    std::string dir_;
    std::string settingsPath_;
    std::string recordPath_;
    std::string stderrPath_;
    std::string ready_;
    std::string failure_;
    bool usable_ = false;  // the settings file was written
    pid_t pid_ = -1;
    int status_ = -1;
    int stdout_ = -1;
};

}  // namespace lab
