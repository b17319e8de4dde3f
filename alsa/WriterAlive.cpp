#include "alsa/WriterAlive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

// From the first byte to the end, however far the file grows.
struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

bool holdAsWriter(int fd)
{
    struct flock lock = wholeFile(F_WRLCK);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool fileWriterAlive(const std::string& path)
{
    // Only a regular file is opened: opening a FIFO or a device could wait
    // or do something.
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // Asked as a reader, so that only a write lock answers: anyone who can
    // read the file can take a read lock, only its writer a write lock.
    // The descriptor is new, so whatever lock is found is another's.
    struct flock lock = wholeFile(F_RDLCK);
    const bool asked = fcntl(fd, F_OFD_GETLK, &lock) == 0;
    close(fd);
    return asked && lock.l_type == F_WRLCK;
}

bool parseStartTime(std::string_view stat, uint64_t& start)
{
    // The command (field 2) is in parentheses and may hold anything, ')'
    // and spaces included: the fields after it start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stat.substr(close + 1);
    // Field 3 is the first after the command; 22 is the 20th of those.
    for (int field = 3;; ++field) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return false;
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.find('\n'));
        const std::string_view word = rest.substr(0, end);
        if (field == 22) {
            if (word.empty() || word.size() > 20) return false;
            uint64_t value = 0;
            for (const char c : word) {
                if (c < '0' || c > '9') return false;
                const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
                if (next / 10 != value) return false;
                value = next;
            }
            start = value;
            return true;
        }
        if (end == std::string_view::npos || rest[end] == '\n') return false;
        rest.remove_prefix(end);
    }
}

bool processStartTime(long pid, uint64_t& start)
{
    if (pid <= 0) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    size_t used = 0;
    while (used < sizeof(buffer)) {
        const ssize_t n = read(fd, buffer + used, sizeof(buffer) - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    return parseStartTime(std::string_view(buffer, used), start);
}

bool writerAlive(long pid, uint64_t start)
{
    uint64_t now = 0;
    return processStartTime(pid, now) && now == start;
}
