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

// One thread's name, time on a CPU in ns (exact rather than in ticks) and
// the times it was put on a CPU, which for a thread that sleeps between
// its turns counts its wake-ups (schedstat's first and third fields).
struct ThreadCpu {
    std::string name;
    uint64_t ns = 0;
    uint64_t runs = 0;
};

// Each thread of a process, by thread id.
inline std::map<pid_t, ThreadCpu> threadCpuNs(pid_t pid)
{
    std::map<pid_t, ThreadCpu> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return out;
    while (const dirent* e = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (tid <= 0) continue;
        std::string name;
        std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), name);
        uint64_t ns = 0, waited = 0, runs = 0;
        if (std::ifstream(dir + "/" + e->d_name + "/schedstat") >> ns >> waited >> runs) out[tid] = {name, ns, runs};
    }
    ::closedir(tasks);
    return out;
}

// What each thread of a process spent between two threadCpuNs snapshots,
// in ms per second of the window and runs (wake-ups) per second, as
// "name ms/s (runs/s)", the largest first; threads under 0.05 ms/s are
// left out.
inline std::string threadShares(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                                double seconds)
{
    std::multimap<double, std::pair<std::string, double>, std::greater<>> shares;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const ThreadCpu from = was == before.end() ? ThreadCpu{} : was->second;
        const double ms = static_cast<double>(t.ns - from.ns) / 1e6 / seconds;
        const double runs = static_cast<double>(t.runs - from.runs) / seconds;
        if (ms >= 0.05) shares.emplace(ms, std::make_pair(t.name, runs));
    }
    std::string text;
    char item[96];
    for (const auto& [ms, who] : shares) {
        std::snprintf(item, sizeof(item), "%s%s %.1f (%.0f/s)", text.empty() ? "" : ", ", who.first.c_str(), ms,
                      who.second);
        text += item;
    }
    return text;
}

}  // namespace bench
