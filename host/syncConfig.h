#pragma once
// The host's share of the settings that travels into every node: the CPU
// ranges with the pool of send CPUs (OccupiedCPU) and a target's transfer
// settings (AlsaProfile).

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/Clock.h"

// The two CPU ranges of the settings, "CpuSend" and "CpuOther", and the
// hand-out of send CPUs to streaming sessions. Every session takes one CPU of
// the send range when it connects and gives it back when it ends; the CPU
// held by the fewest sessions is handed out, looking only at every second CPU
// of the range (first, first + 2, ...).
//
// Threads: commitCpuSend and releaseCpuSend run on the main thread and on
// node-deletion threads at once; the user counts are guarded by the lock.
// The range values are written only while the settings are read, before any
// other thread exists, and are read without the lock afterwards.
class OccupiedCPU {
public:
    // Both ranges unset (-1, -1), nothing to hand out.
    OccupiedCPU() = default;
    OccupiedCPU(const OccupiedCPU&) = delete;
    OccupiedCPU& operator=(const OccupiedCPU&) = delete;

    // Range values as the settings gave them; -1 while unset.
    int getCpuSend() const { return sendFirst; }
    int getRengSend() const { return sendCount; }
    int getCpuOther() const { return otherFirst; }
    int getRengOther() const { return otherCount; }
    void setSend(int first, int count)
    {
        sendFirst = first;
        sendCount = count;
    }
    void setOther(int first, int count)
    {
        otherFirst = first;
        otherCount = count;
    }

    // One zero count per CPU of the send range; without a usable send range
    // (no first CPU, or a count below 1) nothing is handed out afterwards.
    void resetUserCpu();
    // The CPU for a new session, -1 when there is none to hand out.
    int commitCpuSend();
    // Gives back a CPU commitCpuSend returned; -1 and CPUs outside the send
    // range change nothing.
    void releaseCpuSend(int cpu);

    // A copy of the per-CPU session counts, one per CPU of the send range.
    std::vector<int> userCounts() const;

private:
    int sendFirst = -1;
    int sendCount = -1;
    int otherFirst = -1;
    int otherCount = -1;
    std::vector<int> users;
    mutable std::mutex lock;
};

// One target's transfer settings; the global profile is the one every target
// without a profile of its own uses, and the one a target's profile takes
// every field from that its group leaves out. Times are Clock values.
struct AlsaProfile {
    ZEFRA::Clock TargetProfileLimitTime = 0;  // 0: no profile search
    // The cycle kind: maximum → variable up to the maximum; random → random
    // between CycleMinTime and CycleTime; flexible alone → variable; none →
    // fixed.
    bool flexible = false;
    bool random = false;
    bool maximum = false;
    ZEFRA::Clock CycleTime = ZEFRA::CLOCK_MILLISECOND;
    ZEFRA::Clock CycleMinTime = 0;
    ZEFRA::Clock LatencyBuffer = 0;
    uint32_t ThredMode = 1;
    ZEFRA::Clock InfoCycle = 100 * ZEFRA::CLOCK_MILLISECOND;
    // Cycles per wake-up of the worker when the kernel paces the packets
    // (VELANTO::Sync::setKernelPacing); 0: off, the worker paces each cycle.
    unsigned KernelPacing = 0;
    // Pacing by the kernel even where the interface's own queueing
    // discipline does not show that it honours launch times.
    bool KernelPacingTrust = false;

    // The cycle kind's name in the dump: "random", "Fix", "VarMax" or "Var".
    const char* flexName() const;
    // Logs the seven "Setting: " lines of the profile at notice level, times
    // in µs, and an eighth for kernel pacing only when it is on.
    void dump() const;
};

// What every node takes from the settings file besides its profile: the
// limits the driver may open a stream within, how far the session reads
// ahead, and the three switches. The manager keeps one (BridgeSettings) and
// hands a copy to each node it adds.
struct NodeSettings {
    uint32_t periodMax = 32;        // "periodMax": periods of a stream's ring
    uint32_t periodMin = 4;         // "periodMin"
    uint32_t periodSizeMax = 38400; // "periodSizeMax": bytes of a period
    uint32_t periodSizeMin = 6;     // "periodSizeMin"
    uint64_t syncBufferCount = 8;   // "syncBufferCount": blocks read ahead
    // "alsaUnderrun": a stopped stream pauses the session.
    bool alsaUnderrun = true;
    // "unInitMemDet": replay of the write records, muting repeats and
    // uninitialised memory.
    bool unInitMemDet = false;
    // "disConnectDelay": a closed stream's session ends without waiting.
    bool disConnectDelay = false;
};
