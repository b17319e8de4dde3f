#pragma once
// CPU time of another process, for the benchmarks that run the daemon or the
// software target as processes.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// utime + stime of a process, in ns (the kernel counts in clock ticks); 0
// when its stat line cannot be read.
inline uint64_t processCpuNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold spaces; the fields after it are plain.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long tick = sysconf(_SC_CLK_TCK);
    return (utime + stime) * (1000000000ull / static_cast<uint64_t>(tick > 0 ? tick : 100));
}

}  // namespace bench
