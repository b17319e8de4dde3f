#include "base/Journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ZEFRA {

namespace {

// One decimal number of the value, up to stop; no sign, no blanks, no
// overflow.
bool number(const char*& at, char stop, uint64_t& value)
{
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(at, &end, 10);
    if (errno != 0 || *end != stop) return false;
    value = n;
    at = end;
    return true;
}

// The one thing this system takes from the environment, on purpose: systemd
// says only there which stream is its journal, and writing there in the
// journal's own form needs no setting of the user's. Everything else comes
// from the settings file and the command line.
const char* journalStream() { return std::getenv("JOURNAL_STREAM"); }

}  // namespace

bool journalStreamIs(int fd, const char* value)
{
    if (value == nullptr || fd < 0) return false;
    // Often asked while an error is being reported: errno stays as it was.
    const int saved = errno;
    uint64_t device = 0;
    uint64_t inode = 0;
    const char* at = value;
    struct stat st {};
    const bool is = number(at, ':', device) && number(++at, '\0', inode) && ::fstat(fd, &st) == 0 &&
                    static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
    errno = saved;
    return is;
}

bool journalStreamIs(int fd) { return journalStreamIs(fd, journalStream()); }

int journalDescriptor()
{
    const char* value = journalStream();
    if (journalStreamIs(2, value)) return 2;
    if (journalStreamIs(1, value)) return 1;
    return -1;
}

}  // namespace ZEFRA
