// Built twice, against zefra and against zefra_nolog, for the silent-build
// check: starts console logging and logs one marker line. The logging build
// prints the marker; the silent build prints nothing, and its object holds no
// log text at all. Exit status 0 when the set-up calls reported success.

#include <sys/stat.h>
#include <unistd.h>

#include "base/Log.h"
#include "tests/lab/NetLab.h"

int main()
{
    // The set-up opens a socket on '::1': keep it in a namespace of its own.
    if (!lab::privateNetwork()) return 2;
    if (!VELANTO::SysLogVelanto::initialize(16, 19640, true)) return 1;
    if (!VELANTO::SysLogVelanto::changeLevel(ZEFRA::SysLog::LEVEL_INFORMATIONAL, 19640)) return 1;

    // Used by log statements only: the silent build must not warn about it.
    const int probe_value = 42;
    VZLOG(3, "silent-build probe marker q7x " << probe_value);
    VZLOG(7, "silent-build probe above the threshold " << probe_value);

#ifndef VIZIRORA_NOLOG
    // The printer drops what is still queued when it stops at exit: wait
    // (standard output is a file here) until the line is out.
    struct stat out{};
    for (int i = 0; i < 6000 && fstat(1, &out) == 0 && out.st_size == 0; ++i) usleep(10000);
#endif
    return 0;
}
