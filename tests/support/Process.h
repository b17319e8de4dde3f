// Running a program from a test and collecting what it wrote, for tests of
// the programs as a user runs them.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct Outcome {
    int status = -1;     // exit code; -1 when it did not run or ended by a signal
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched in PATH) with extra "NAME=value" environment
// entries (ahead of the test's own, so they win), without the variables
// named in unset, and with standard input from /dev/null (a program that
// asks a question fails instead of waiting); waits for it.
inline Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                   const std::vector<std::string>& unset = {})
{
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool dropped = false;
        for (const std::string& name : unset) dropped = dropped || entry.rfind(name + "=", 0) == 0;
        if (!dropped) envText.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    Outcome outcome;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) outcome.output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int raw = 0;
    if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    return outcome;
}

// Whether a program of that name is found in PATH.
inline bool inPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace testsupport
