#pragma once
// vizirora-ctl as a process inside a lab node, for the end-to-end tests: the
// program is forked, enters the node's namespace before it executes, and its
// standard output and standard error are collected. A private temporary
// directory holds the files a test hands it.

#include <string>
#include <vector>

#include "tests/lab/NetLab.h"

namespace testctl {

std::string readFile(const std::string& path);

// A private temporary directory, removed with what was put into it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // A path in the directory, removed with it.
    std::string file(const std::string& name);

private:
    std::string path_;
    std::vector<std::string> files_;
};

struct CtlRun {
    int status = -1;  // exit code; 128 + signal; -1 not run
    std::string out;
    std::string err;
};

// Runs program with args inside node's namespace, the way TargetProcess
// starts the target: everything prepared before the fork, the child enters
// the namespace before it executes anything, and is ended by its PID only
// (after 60 s at the latest). A sanitizer report on standard error fails the
// calling test.
CtlRun runCtl(const std::string& program, const lab::Lab& net, size_t node, const std::vector<std::string>& args);

// Status, standard output and standard error, for a failure message.
std::string describe(const CtlRun& r);

}  // namespace testctl
