#include "tests/lab/NetLab.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lab {

namespace {

bool bringUp(const char* name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

thread_local bool inside = false;

}  // namespace

bool privateNetwork()
{
    if (inside) return true;
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "netlab: cannot create a network namespace: %s (run as root)\n", std::strerror(errno));
        return false;
    }
    if (!bringUp("lo")) {
        std::fprintf(stderr, "netlab: cannot bring up loopback: %s\n", std::strerror(errno));
        return false;
    }
    inside = true;
    return true;
}

}  // namespace lab
