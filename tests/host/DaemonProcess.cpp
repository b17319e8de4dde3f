/*
 * Runs a program as a child in one lab node's namespace, its output captured into files of a
 * temporary directory that the constructor creates and the destructor removes. pid_ and status_
 * carry the run's state: start sets pid_, and reap, called from running, wait and kill, stores the
 * exit status and resets pid_ to -1. out, err and waitOut re-read the capture files on each call.
 */
#include "tests/host/DaemonProcess.h"

#include "tests/lab/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace lab {

namespace {

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

DaemonProcess::DaemonProcess(const Lab& lab, size_t node) : lab_(lab), node_(node)
{
    // mkdtemp fills in the XXXXXX in place; when it fails dir_ stays empty, so start refuses and
    // the destructor removes nothing.
    char pattern[] = "/tmp/vzdaemon-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    outPath_ = dir_ + "/stdout.txt";
    errPath_ = dir_ + "/stderr.txt";
}

DaemonProcess::~DaemonProcess()
{
    kill();
    // The program may leave files of its own there (a bridge socket).
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string DaemonProcess::writeFile(const std::string& name, const std::string& text)
{
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return path;
}

std::string DaemonProcess::copyProgram(const std::string& program)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string path = dir_ + "/" + name;
    std::ifstream in(program, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out || ::chmod(path.c_str(), 0755) != 0) return std::string();
    return path;
}

bool DaemonProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    // running() also reaps a child that already ended, so a finished run does not block a new
    // start.
    if (dir_.empty() || running()) return false;
    status_ = -1;
    // Truncated on each start, so out and err show only the latest run.
    const int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string failure;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = outFd >= 0 && errFd >= 0 ? spawnInNamespace(lab_[node_].ns, argv, outFd, errFd, failure, emptyRun_) : -1;
    // The parent's copies are closed whether or not the spawn worked.
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    if (pid < 0) return false;
    pid_ = pid;
    return true;
}

int DaemonProcess::run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout)
{
    if (!start(program, args)) return -1;
    if (wait(timeout) < 0) kill();
    return status_;
}

bool DaemonProcess::reap(int options)
{
    if (pid_ <= 0) return true;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, options);
    // With WNOHANG, 0 means the child still runs; a waitpid error drops the PID without touching
    // status_.
    if (r == 0) return false;
    if (r == pid_) status_ = lab::exitStatus(raw);
    pid_ = -1;
    return true;
}

bool DaemonProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

bool DaemonProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int DaemonProcess::wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (reap(WNOHANG)) return status_;
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int DaemonProcess::kill()
{
    if (pid_ <= 0) return status_;
    // A child that already ended is only reaped; otherwise SIGKILL, then a blocking waitpid.
    if (reap(WNOHANG)) return status_;
    ::kill(pid_, SIGKILL);
    reap(0);
    return status_;
}

std::string DaemonProcess::out() const { return readText(outPath_); }
std::string DaemonProcess::err() const { return readText(errPath_); }

size_t DaemonProcess::waitOut(const std::string& text, std::chrono::milliseconds timeout, size_t from) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::string now = out();
        // E.g. "add node:" found at offset 100 returns 109, which the next call can pass as from.
        const size_t at = now.size() > from ? now.find(text, from) : std::string::npos;
        if (at != std::string::npos) return at + text.size();
        if (std::chrono::steady_clock::now() >= until) return std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace lab
