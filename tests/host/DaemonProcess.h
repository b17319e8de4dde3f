#pragma once
// A program of this project (the daemon, its player) run as a real process
// inside one node of a lab, with its standard output and standard error
// going to files of a private temporary directory that goes with the
// object. The child enters the node's namespace before it executes the
// program, so nothing it sends can leave the lab. The destructor stops it
// (SIGKILL), by its PID only; it also gets SIGKILL when the thread that
// started it ends.
//
// The program can be copied into the directory first (copyProgram), so that
// what it finds beside itself (its settings file) is the test's.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/lab/NetLab.h"

namespace lab {

class DaemonProcess {
public:
    // node: the lab node whose namespace the program runs in.
    DaemonProcess(const Lab& lab, size_t node);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The temporary directory, and a file in it written with text.
    const std::string& dir() const { return dir_; }
    std::string writeFile(const std::string& name, const std::string& text);
    // Copies program into the directory (mode 0755); the copy's path, or
    // empty on failure.
    std::string copyProgram(const std::string& program);

    // Starts program with args (argv[0] is the program's path). False when
    // it could not be started; it may still end at once on its own.
    bool start(const std::string& program, const std::vector<std::string>& args);
    // Runs it to its end: start, then wait up to timeout (then SIGKILL).
    // The exit status, as exitStatus().
    int run(const std::string& program, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The next start runs the program with an empty /run of its own (see
    // lab::spawnInNamespace): its default runtime paths are then free.
    void emptyRun(bool on) { emptyRun_ = on; }

    bool running();
    bool signal(int sig) const;
    // Waits for the end up to timeout; the exit status, or -1 when it still
    // runs.
    int wait(std::chrono::milliseconds timeout);
    // SIGKILL when running; the exit status.
    int kill();
    // Exit code, 128 + signal when a signal ended it, -1 while it runs or
    // before it ran.
    int exitStatus() const { return status_; }
    pid_t pid() const { return pid_; }

    // What it wrote so far.
    std::string out() const;
    std::string err() const;
    // Waits until its standard output holds text (searched from byte from
    // on); the position just after the match, or npos on timeout.
    size_t waitOut(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const;

private:
    bool reap(int options);

    const Lab& lab_;
    size_t node_;
    std::string dir_;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool emptyRun_ = false;
};

}  // namespace lab
