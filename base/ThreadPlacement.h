#pragma once
// The start of every long-lived service thread: give it a name tools can
// list, pin it to its cores when the settings give some, and ask for its
// scheduling class, logging each step under the thread's role with the
// lines operators grep for:
//   "<role> Thread CPU set <first>,<count>"  /  "<role> Thread CPU set error <first>,<count>"
//   "<role> Thread Priority set <CLASS>"     /  "<role> Thread Priority set Error"
// The stream worker is not placed here: a refusal ends its stream, and its
// lines say so in their own words.

#include "base/ThreadPriority.h"

namespace ZEFRA {

struct ThreadPlacement {
    const char* name = nullptr;  // at most 15 characters; nullptr keeps the thread's name
    const char* role = "";       // "Buffer", "Notify", "Loop"
    int cpuFirst = -1;           // -1, or a count below 1: the thread is not pinned
    int cpuCount = 0;
    ThreadPriority::Priority priority = ThreadPriority::NORMAL;
};

// Places the calling thread. Returns whether the scheduling class was
// granted; a refused pinning is logged and otherwise ignored (the thread
// runs wherever the kernel puts it).
bool placeThisThread(const ThreadPlacement& placement);

// "CRITICAL", "HIGH", "NORMAL", "IDLE" ("?" for anything else).
const char* priorityName(ThreadPriority::Priority priority);

}  // namespace ZEFRA
