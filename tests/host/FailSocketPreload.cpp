// Loaded into the daemon with LD_PRELOAD by the test of a failed transport
// set-up: with VIZIRORA_FAIL_CALL=socket every IPv6 datagram socket cannot
// be created, with VIZIRORA_FAIL_CALL=bind no IPv6 address can be bound.
// Everything else goes to the real calls.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* call)
{
    const char* which = std::getenv("VIZIRORA_FAIL_CALL");
    return which != nullptr && std::strcmp(which, call) == 0;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    using Call = int (*)(int, int, int);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "socket"));
    if (domain == AF_INET6 && (type & 0xF) == SOCK_DGRAM && failing("socket")) {
        errno = EACCES;
        return -1;
    }
    return real(domain, type, protocol);
}

extern "C" int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    using Call = int (*)(int, const struct sockaddr*, socklen_t);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "bind"));
    if (address != nullptr && address->sa_family == AF_INET6 && failing("bind")) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return real(fd, address, length);
}
