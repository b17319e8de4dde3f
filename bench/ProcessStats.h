#pragma once
// CPU time of another process, for the benchmarks that run the daemon or the
// software target as processes.

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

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

// Each thread of a process: its name and its time on a CPU in ns
// (schedstat, exact rather than in ticks), by thread id.
inline std::map<pid_t, std::pair<std::string, uint64_t>> threadCpuNs(pid_t pid)
{
    std::map<pid_t, std::pair<std::string, uint64_t>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return out;
    while (const dirent* e = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (tid <= 0) continue;
        std::string name;
        std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), name);
        uint64_t ns = 0;
        if (std::ifstream(dir + "/" + e->d_name + "/schedstat") >> ns) out[tid] = {name, ns};
    }
    ::closedir(tasks);
    return out;
}

// What each thread of a process spent between two threadCpuNs snapshots,
// in ms per second of the window, as "name ms/s" pairs, the largest first;
// threads under 0.05 ms/s are left out.
inline std::string threadShares(const std::map<pid_t, std::pair<std::string, uint64_t>>& before,
                                const std::map<pid_t, std::pair<std::string, uint64_t>>& after, double seconds)
{
    std::multimap<double, std::string, std::greater<>> shares;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const uint64_t from = was == before.end() ? 0 : was->second.second;
        const double ms = static_cast<double>(t.second - from) / 1e6 / seconds;
        if (ms >= 0.05) shares.emplace(ms, t.first);
    }
    std::string text;
    char item[64];
    for (const auto& [ms, name] : shares) {
        std::snprintf(item, sizeof(item), "%s%s %.1f", text.empty() ? "" : ", ", name.c_str(), ms);
        text += item;
    }
    return text;
}

}  // namespace bench
