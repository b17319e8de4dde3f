#include "tests/host/DaemonProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

int decodeStatus(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

DaemonProcess::DaemonProcess(const Lab& lab, size_t node) : lab_(lab), node_(node)
{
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
    if (dir_.empty() || running()) return false;
    status_ = -1;
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are allowed in a threaded parent.
    const std::string netns = "/run/netns/" + lab_[node_].ns;
    const int nsFd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return false;
    const int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0 || errFd < 0) {
        ::close(nsFd);
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        return false;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // The test's own signal mask and dispositions do not go with it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(nsFd);
    ::close(outFd);
    ::close(errFd);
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
    if (r == 0) return false;
    if (r == pid_) status_ = decodeStatus(raw);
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
        const size_t at = now.size() > from ? now.find(text, from) : std::string::npos;
        if (at != std::string::npos) return at + text.size();
        if (std::chrono::steady_clock::now() >= until) return std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace lab
