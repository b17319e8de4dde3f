/*
 * Runs a program inside a lab node's network namespace and collects its exit status, standard
 * output and standard error for end-to-end tests. Output goes through two files in a TempDir, and
 * they are read back once the child has ended. TempDir removes the files it handed out, then the
 * directory, when it goes out of scope.
 */
#include "tests/ctl/CtlProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testctl {

// Whole file as bytes. If the file cannot be opened, nothing is inserted and the result is empty.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/vzctl-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
    // removes no directory.
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir()
{
    // Files are unlinked first because rmdir removes only an empty directory.
    for (const auto& f : files_) ::unlink(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
}

std::string TempDir::file(const std::string& name)
{
    files_.push_back(path_ + "/" + name);
    return files_.back();
}

CtlRun runCtl(const std::string& program, const lab::Lab& net, size_t node, const std::vector<std::string>& args)
{
    CtlRun run;
    TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    // Everything is opened and argv is built before the fork, so the child does no allocation
    // between fork and exec. O_CLOEXEC keeps these descriptors out of the executed program; the
    // dup2 copies on 1 and 2 do not inherit the flag.
    const int nsFd = ::open(("/run/netns/" + net[node].ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    if (nsFd >= 0 && outFd >= 0 && errFd >= 0) pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // The namespace is entered before exec, so the program never runs in the test's own
        // network. Exit code 126 marks a failed setns.
        if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Closes every inherited descriptor from 3 up. Where close_range is unavailable, the loop
        // closes them one by one up to 1023.
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    for (const int fd : {nsFd, outFd, errFd})
        if (fd >= 0) ::close(fd);
    // No child was started: status stays -1 and out and err stay empty.
    if (pid < 0) return run;
    int raw = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 5 ms. After 60 s the child is killed and reaped, which gives status 128 + 9 =
    // 137.
    while (::waitpid(pid, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exit code as it is, 128 plus the signal number for a signalled child, otherwise -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    // In the sanitizer build a report must not pass for an ordinary failure.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error:"), std::string::npos) << run.err;
    return run;
}

std::string describe(const CtlRun& r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

}  // namespace testctl
