#pragma once
// Puts every thread of a process under SCHED_RR, so that a software target
// or a player keeps its pace while a test or benchmark loads the machine:
// the threads it starts later inherit the class.

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

namespace lab {

// False when the process's thread list cannot be read or one thread refused.
inline bool realTimeProcess(pid_t pid, int priority = 20)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool all = true;
    sched_param param{};
    param.sched_priority = priority;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        all = sched_setscheduler(static_cast<pid_t>(std::atoi(e->d_name)), SCHED_RR, &param) == 0 && all;
    }
    closedir(dir);
    return all;
}

}  // namespace lab
