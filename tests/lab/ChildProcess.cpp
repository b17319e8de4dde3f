#include "tests/lab/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lab {

pid_t spawnInNamespace(const std::string& ns, const std::vector<std::string>& argv, int outFd, int errFd,
                       std::string& failure, bool emptyRun)
{
    if (argv.empty()) {
        failure = "no program to run";
        return -1;
    }
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are allowed in a threaded parent.
    const std::string netns = "/run/netns/" + ns;
    const int nsFd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
        failure = "cannot open " + netns;
        return -1;
    }
    std::vector<std::string> args(argv);
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        // Private propagation first, so that the new /run never shows
        // outside this child.
        if (emptyRun && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)) {
            ::_exit(125);
        }
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // The test's own signal mask does not go with it, nor any of its
        // descriptors (sockets, namespaces).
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
    if (pid < 0) failure = "cannot fork";
    return pid;
}

int exitStatus(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace lab
