// vizirora-host entry. The run and find modes arrive with the discovery and
// streaming layers; until then only the kill word works.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long BR_REQUEST_KILL = 0x78FF;
constexpr unsigned long BR_KILL = 5;

bool _main(int argc, char** argv, bool)
{
    if (argc > 1 && std::strcmp(argv[1], "kill") == 0) {
        // Stops a running daemon through the driver; without a driver there is
        // nothing to stop and that is not an error.
        const int fd = open("/dev/velanto-alsa", O_RDWR);
        if (fd >= 0) {
            ioctl(fd, BR_REQUEST_KILL, BR_KILL);
            close(fd);
        }
        return true;
    }
    std::fputs("vizirora-host: this build has no run or find mode yet\n", stderr);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    return _main(argc, argv, false) ? 0 : -1;
}
