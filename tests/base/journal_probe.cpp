// Run by journal_test as a child process, the way the daemon logs: starts
// the facility (console output on or off; the journal is found by the
// facility itself from JOURNAL_STREAM), logs COUNT lines "line I" at levels
// 3, 4, 5, 6, 7, 3, ... and returns from main at once, so whatever the
// printer has not printed yet is still queued when the process ends.
//
// usage: journal_probe CONSOLE(0|1) THRESHOLD COUNT [stall]
// With "stall" another thread holds the standard output's lock while the
// lines are logged, so the printer cannot print any of them before the last
// one is queued.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/Log.h"

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const bool console = std::strcmp(argv[1], "1") == 0;
    const int threshold = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const bool stall = argc > 4 && std::strcmp(argv[4], "stall") == 0;

    // Port 0: no syslog socket, only the printer's outputs.
    if (!VELANTO::SysLogVelanto::initialize(16, 0, console)) return 1;
    VELANTO::SysLogVelanto::velanto_log = threshold;

    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread holder;
    if (stall) {
        holder = std::thread([&] {
            flockfile(stdout);
            {
                std::lock_guard<std::mutex> l(lock);
                held = true;
            }
            changed.notify_all();
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return release; });
            funlockfile(stdout);
        });
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return held; });
    }

    for (int i = 0; i < count; ++i) {
        const int level = 3 + i % 5;
        VZLOG(level, "line " << i);
    }

    if (stall) {
        {
            std::lock_guard<std::mutex> l(lock);
            release = true;
        }
        changed.notify_all();
        holder.join();
    }
    return 0;
}
