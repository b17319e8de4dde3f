#include "host/syncConfig.h"

#include "base/Log.h"

void OccupiedCPU::resetUserCpu()
{
    std::lock_guard<std::mutex> guard(lock);
    users.clear();
    // A count without a first CPU would hand out numbers counted from -1.
    if (sendFirst >= 0 && sendCount > 0) users.assign(static_cast<size_t>(sendCount), 0);
}

int OccupiedCPU::commitCpuSend()
{
    std::lock_guard<std::mutex> guard(lock);
    if (users.empty()) return -1;
    size_t best = 0;
    for (size_t offset = 2; offset < users.size(); offset += 2) {
        if (users[offset] < users[best]) best = offset;
    }
    ++users[best];
    return sendFirst + static_cast<int>(best);
}

void OccupiedCPU::releaseCpuSend(int cpu)
{
    std::lock_guard<std::mutex> guard(lock);
    const int64_t offset = static_cast<int64_t>(cpu) - sendFirst;
    if (offset < 0 || offset >= static_cast<int64_t>(users.size())) return;
    // Never below zero: a CPU given back once too often must not make its
    // count look better than the others for ever after.
    if (users[static_cast<size_t>(offset)] > 0) --users[static_cast<size_t>(offset)];
}

std::vector<int> OccupiedCPU::userCounts() const
{
    std::lock_guard<std::mutex> guard(lock);
    return users;
}

const char* AlsaProfile::flexName() const
{
    if (random) return "random";
    if (!flexible) return "Fix";
    if (maximum) return "VarMax";
    return "Var";
}

void AlsaProfile::dump() const
{
    const uint64_t us = ZEFRA::CLOCK_MICROSECOND;
    VZLOG(5, "Setting: syncWorkerMode            : " << ThredMode);
    VZLOG(5, "Setting: syncInfoCycle             : " << InfoCycle / us);
    VZLOG(5, "Setting: InfTargetProfileLimitTime : " << TargetProfileLimitTime / us);
    VZLOG(5, "Setting: InfFlexCycle              : " << flexName());
    VZLOG(5, "Setting: InfCycleTime              : " << CycleTime / us);
    VZLOG(5, "Setting: InfCycleMinTime           : " << CycleMinTime / us);
    VZLOG(5, "Setting: InfLatencyBuffer          : " << LatencyBuffer / us);
    // Off is left out, so that a profile without it logs as it always did.
    if (KernelPacing != 0) VZLOG(5, "Setting: KernelPacing " << KernelPacing << (KernelPacingTrust ? " trust" : ""));
}
