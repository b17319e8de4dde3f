/*
 * Runs the target program as a child inside one node of a Lab and watches it through files in a
 * private temporary directory. The constructor writes the settings file; start then spawns the
 * program with its standard error going to a file and its standard output going to a pipe. start
 * then reads that pipe until the first line, which must begin with "ready". stop and reap end and
 * collect the child and close the pipe. records() and errors() re-read the files on each call, so
 * they can be used while the child is still running.
 */
#include "tests/lab/TargetProcess.h"

#include "tests/lab/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VIZIRORA_TARGET_BINARY
#error "VIZIRORA_TARGET_BINARY must name the vizirora-target program"
#endif

namespace lab {

namespace {

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TargetProcess::TargetProcess(const Lab& lab, size_t node, const std::string& settings) : lab_(lab), node_(node)
{
    char pattern[] = "/tmp/vztarget-XXXXXX";
    // When mkdtemp fails, dir_ stays empty and usable_ stays false, so start refuses to run and
    // the destructor removes nothing.
    if (mkdtemp(pattern) == nullptr) {
        failure_ = "cannot create a temporary directory";
        return;
    }
    dir_ = pattern;
    settingsPath_ = dir_ + "/target.inf";
    recordPath_ = dir_ + "/record.tsv";
    stderrPath_ = dir_ + "/stderr.txt";
    usable_ = writeText(settingsPath_, settings);
    if (!usable_) failure_ = "cannot write " + settingsPath_;
}

TargetProcess::~TargetProcess()
{
    stop();
    if (dir_.empty()) return;
    // rmdir succeeds only once the directory is empty, which is why the three files go first.
    for (const auto& path : {settingsPath_, recordPath_, stderrPath_}) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
}

bool TargetProcess::start(std::chrono::milliseconds timeout)
{
    return start({settingsPath_, "--interface", lab_[node_].ifname, "--record", recordPath_}, timeout);
}

bool TargetProcess::start(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    // Each start begins with fresh state: the ready line, the failure text and the exit status of
    // any earlier run are cleared.
    if (!usable_ || running()) return false;
    failure_.clear();
    ready_.clear();
    status_ = -1;

    // Truncated, so errors() shows only this run's standard error. O_CLOEXEC keeps this descriptor
    // and the pipe out of other programs the test starts.
    const int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out[2] = {-1, -1};
    if (errFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        failure_ = "cannot prepare the program's output";
        if (errFd >= 0) ::close(errFd);
        return false;
    }
    std::vector<std::string> argv{VIZIRORA_TARGET_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawnInNamespace(lab_[node_].ns, argv, out[1], errFd, failure_);
    ::close(errFd);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return false;
    }
    pid_ = pid;
    stdout_ = out[0];

    // Read standard output until the ready line, the end, or the time limit.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (true) {
        const size_t eol = text.find('\n');
        if (eol != std::string::npos) {
            ready_ = text.substr(0, eol);
            // Only the first line counts: "ready fe80::1:2" is accepted, while any other first
            // line fails the start.
            if (ready_.rfind("ready", 0) == 0) return true;
            failure_ = "unexpected output: " + ready_;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure_ = "not ready in time";
            break;
        }
        pollfd p{stdout_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll that timed out loops back so that the time check above ends the wait.
        if (n <= 0) continue;
        char bytes[256];
        const ssize_t got = ::read(stdout_, bytes, sizeof(bytes));
        if (got <= 0) {
            // It closed its output: it is ending on its own, and its exit
            // status says why. Only one that hangs on is stopped.
            failure_ = "ended before it was ready";
            // Reaping the child here keeps its real exit status for exitStatus(); stop()
            // afterwards then finds nothing to stop.
            while (!reap(WNOHANG) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        text.append(bytes, static_cast<size_t>(got));
    }
    stop();
    return false;
}

bool TargetProcess::reap(int options)
{
    if (pid_ <= 0) return true;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, options);
    // 0 means the child is still running. Any other result clears pid_, but status_ is set only
    // when this child was actually collected.
    if (r == 0) return false;
    if (r == pid_) status_ = lab::exitStatus(raw);
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    return true;
}

int TargetProcess::stop(std::chrono::milliseconds timeout)
{
    // Nothing running: the status of the last run, or -1 when it never ran.
    if (pid_ <= 0) return status_;
    if (reap(WNOHANG)) return status_;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (reap(WNOHANG)) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    // After SIGKILL the wait blocks, since the child cannot ignore that signal.
    reap(0);
    return status_;
}

std::string TargetProcess::errors() const
{
    std::string text = stderrPath_.empty() ? std::string() : readText(stderrPath_);
    if (!failure_.empty()) text += (text.empty() ? "" : "\n") + std::string("fixture: ") + failure_;
    return text;
}

std::vector<TARGET::TargetRecord> TargetProcess::records() const
{
    std::vector<TARGET::TargetRecord> result;
    std::ifstream f(recordPath_);
    std::string line;
    // A line still being written has no newline yet and is left for later.
    while (std::getline(f, line)) {
        // getline hits end-of-file only on a last line without its newline, and such a line is
        // dropped. Lines that fromLine rejects are also skipped.
        if (f.eof()) break;
        TARGET::TargetRecord r;
        if (TARGET::TargetRecord::fromLine(line, r)) result.push_back(r);
    }
    return result;
}

bool TargetProcess::waitRecords(size_t n, std::chrono::milliseconds timeout) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Each check re-reads the whole record file, every 5 ms until the deadline.
    while (records().size() < n) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lab
