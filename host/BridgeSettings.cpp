#include "host/BridgeSettings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <limits>

#include "base/Log.h"
#include "base/SysLogVelanto.h"
#include "base/ThreadPriority.h"
#include "stream/Sync.h"

namespace {

constexpr ZEFRA::SysLog::SysLogFacility LOG_FACILITY = 16;
constexpr uint16_t LOG_PORT = 19640;

// A count or size: kept only when it is a positive 32-bit signed number.
// Larger numbers are refused rather than cut to their low 32 bits, which
// would turn e.g. 4294967297 into 1.
bool positiveNumber(const ZEFRA::FileInf& inf, const char* key, uint32_t& value)
{
    const int64_t number = inf.get64(key);
    if (number <= 0 || number > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// One CPU number of "CpuSend" / "CpuOther": "0", or a positive decimal below
// the highest core a thread can be pinned to. Anything else gives nothing,
// so a huge number can neither overflow the range arithmetic nor size the
// per-CPU table of the pool.
bool cpuNumber(const std::string& text, int& cpu)
{
    if (text == "0") {
        cpu = 0;
        return true;
    }
    const intmax_t number = std::strtoimax(text.c_str(), nullptr, 10);
    if (number <= 0 || number >= ZEFRA::ThreadPriority::MASK_BITS) return false;
    cpu = static_cast<int>(number);
    return true;
}

// "N" or "A-B" (split at the first '-') into first CPU and count; parts
// that give no number leave their value as it was. The count of "A-B" is
// counted from the first CPU, so without a first CPU (an empty or invalid
// A, as in "-1") it stays unchanged too: the range remains unset instead of
// reaching from CPU -1.
void cpuRange(const std::string& text, int& first, int& count)
{
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (cpuNumber(text, first)) count = 1;
        return;
    }
    cpuNumber(text.substr(0, dash), first);
    int last = 0;
    if (first >= 0 && cpuNumber(text.substr(dash + 1), last)) count = last - first + 1;
}

// A time given in µs. The file cannot give a negative time: those read as 0,
// and counts beyond the clock's range stop at its last whole microsecond.
ZEFRA::Clock microseconds(int64_t us)
{
    constexpr uint64_t limit = std::numeric_limits<ZEFRA::Clock>::max() / ZEFRA::CLOCK_MICROSECOND;
    if (us <= 0) return 0;
    if (static_cast<uint64_t>(us) > limit) return limit * ZEFRA::CLOCK_MICROSECOND;
    return static_cast<uint64_t>(us) * ZEFRA::CLOCK_MICROSECOND;
}

// "KernelPacing": cycles per wake-up, up to the most the session takes; more
// reads as that most, where the session would cut it anyway. 0 is a value
// (off), so a target can turn off what the global profile turns on; a
// negative number or a text that does not start with digits gives nothing.
bool pacingCycles(const ZEFRA::FileInf& inf, unsigned& cycles)
{
    const std::string text = inf.get(KERNEL_PACING_KEY);
    const size_t digit = !text.empty() && text[0] == '+' ? 1 : 0;
    if (digit >= text.size() || text[digit] < '0' || text[digit] > '9') return false;
    const int64_t number = inf.get64(KERNEL_PACING_KEY);
    cycles = static_cast<unsigned>(std::min<int64_t>(number, VELANTO::Sync::KERNEL_PACING_MAX));
    return true;
}

[[maybe_unused]] const char* enableText(bool on) { return on ? "enable" : "disable"; }

DebugMode debugMode(const std::string& text)
{
    if (text == SETTING_ENABLE) return DebugMode::Enable;
    if (text == DEBUG_STDOUT) return DebugMode::Stdout;
    if (text == DEBUG_DEBUG) return DebugMode::Debug;
    return DebugMode::Disable;
}

void startLogging(DebugMode mode)
{
    using VELANTO::SysLogVelanto;
    switch (mode) {
    case DebugMode::Enable:
        SysLogVelanto::initialize(LOG_FACILITY, LOG_PORT, false);
        SysLogVelanto::changeLevel(ZEFRA::SysLog::LEVEL_INFORMATIONAL, LOG_PORT);
        VZLOG(5, "debug : enable");
        break;
    case DebugMode::Stdout:
        SysLogVelanto::initialize(LOG_FACILITY, LOG_PORT, true);
        SysLogVelanto::changeLevel(ZEFRA::SysLog::LEVEL_INFORMATIONAL, LOG_PORT);
        VZLOG(5, "debug : stdout");
        break;
    case DebugMode::Debug:
        SysLogVelanto::initialize(LOG_FACILITY, LOG_PORT, true);
        SysLogVelanto::changeLevel(ZEFRA::SysLog::LEVEL_DEBUG, LOG_PORT);
        VZLOG(5, "debug : stdout");
        break;
    case DebugMode::Disable:
        SysLogVelanto::initialize(LOG_FACILITY, LOG_PORT, false);
        SysLogVelanto::changeLevel(ZEFRA::SysLog::LEVEL_NOTICE, LOG_PORT);
        VZLOG(5, "debug : disable");
        break;
    }
}

void refuseSingleMode(FILE* err, const char* what, const std::string& value)
{
    std::fputs(what, err);
    std::fputs(value.c_str(), err);
    std::fputs("\n", err);
    std::fflush(err);
}

}  // namespace

void BridgeSettings::readProfile(const ZEFRA::FileInf& inf, const std::string& name)
{
    // Starting from the inherited values, only the keys the group gives
    // change anything.
    AlsaProfile profile = name.empty() ? AlsaProfile() : profiles[std::string()];

    const std::string thredMode = inf.get(THRED_MODE_KEY);
    if (!thredMode.empty()) profile.ThredMode = static_cast<uint32_t>(std::strtol(thredMode.c_str(), nullptr, 10));
    if (!inf.get(INFO_CYCLE_KEY).empty()) profile.InfoCycle = microseconds(inf.get64(INFO_CYCLE_KEY));
    if (!inf.get(TARGET_PROFILE_LIMIT_TIME_KEY).empty()) {
        profile.TargetProfileLimitTime = microseconds(inf.get64(TARGET_PROFILE_LIMIT_TIME_KEY));
    }

    const std::string flex = inf.get(FLEX_CYCLE_KEY);
    if (!flex.empty()) {
        profile.flexible = flex == SETTING_ENABLE || flex == FLEX_RANDOM || flex == FLEX_MAX;
        profile.random = flex == FLEX_RANDOM;
        profile.maximum = flex == FLEX_MAX;
    }

    // For these three a 0 (or a text that is no number) means "not given".
    const auto time = [&inf](const char* key, ZEFRA::Clock& field) {
        const ZEFRA::Clock value = microseconds(inf.get64(key));
        if (value != 0) field = value;
    };
    time(CYCLE_TIME_KEY, profile.CycleTime);
    time(CYCLE_MIN_TIME_KEY, profile.CycleMinTime);
    time(LATENCY_BUFFER_KEY, profile.LatencyBuffer);

    pacingCycles(inf, profile.KernelPacing);
    const std::string trust = inf.get(KERNEL_PACING_TRUST_KEY);
    if (!trust.empty()) profile.KernelPacingTrust = trust == SETTING_ENABLE;

    profiles[name] = profile;
}

namespace {

// The groups read as target profiles, in the order they are read.
bool isTargetGroup(const std::string& name)
{
    // "" cannot come from a file ('[]' is the global group), but would
    // overwrite the global profile if it ever did.
    return name != GLOBAL_GROUP && !name.empty();
}

}  // namespace

SettingsRefusal readBridgeSettingsValues(ZEFRA::FileInf& inf, OccupiedCPU& cpu, BridgeSettings& settings)
{
    inf.set_current_group(GLOBAL_GROUP);

    settings.debug = debugMode(inf.get(DEBUG_KEY));

    const std::string interfaceList = inf.get(INTERFACE_KEY);
    if (!interfaceList.empty()) {
        settings.interfaces.clear();
        const std::string list = interfaceList + ",";
        size_t start = 0;
        for (size_t comma = list.find(','); comma != std::string::npos; comma = list.find(',', start)) {
            settings.interfaces.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
    }

    const std::string single = inf.get(SINGLE_MODE_KEY);
    if (!single.empty()) {
        ZEFRA::IPAddress target;
        if (!target.set_full_str(single)) return SettingsRefusal::SingleModeAddress;
        if (target.getPort() == 0) return SettingsRefusal::SingleModeOutput;
        settings.singleTarget = target;
    }

    positiveNumber(inf, PERIOD_MIN_KEY, settings.periodMin);
    positiveNumber(inf, PERIOD_SIZE_MAX_KEY, settings.periodSizeMax);
    positiveNumber(inf, PERIOD_MAX_KEY, settings.periodMax);
    positiveNumber(inf, PERIOD_SIZE_MIN_KEY, settings.periodSizeMin);

    uint32_t count = 0;
    if (positiveNumber(inf, SYNC_BUFFER_COUNT_KEY, count)) settings.syncBufferCount = count;

    settings.alsaUnderrun = inf.get(ALSA_UNDERRUN_KEY) == SETTING_ENABLE;
    settings.unInitMemDet = inf.get(UNINIT_MEM_DET_KEY) == SETTING_ENABLE;
    settings.disConnectDelay = inf.get(DISCONNECT_DELAY_KEY) == SETTING_ENABLE;

    int sendFirst = cpu.getCpuSend(), sendCount = cpu.getRengSend();
    int otherFirst = cpu.getCpuOther(), otherCount = cpu.getRengOther();
    const std::string cpuSend = inf.get(CPU_SEND_KEY);
    if (!cpuSend.empty()) cpuRange(cpuSend, sendFirst, sendCount);
    const std::string cpuOther = inf.get(CPU_OTHER_KEY);
    if (!cpuOther.empty()) cpuRange(cpuOther, otherFirst, otherCount);
    cpu.setSend(sendFirst, sendCount);
    cpu.setOther(otherFirst, otherCount);
    cpu.resetUserCpu();

    settings.readProfile(inf, std::string());
    for (const auto& group : inf.get_groups()) {
        if (!isTargetGroup(group.first)) continue;
        inf.set_current_group(group.first);
        settings.readProfile(inf, group.first);
    }
    return SettingsRefusal::None;
}

bool readBridgeSettings(ZEFRA::FileInf& inf, const std::string& path, OccupiedCPU& cpu, BridgeSettings& settings,
                        FILE* err)
{
    const SettingsRefusal refusal = readBridgeSettingsValues(inf, cpu, settings);

    startLogging(settings.debug);
    VZLOG(7, "debug : debug");
    VZLOG(6, "Load Setting : " << path);

    if (refusal != SettingsRefusal::None) {
        inf.set_current_group(GLOBAL_GROUP);
        const bool address = refusal == SettingsRefusal::SingleModeAddress;
        refuseSingleMode(err, address ? "singleMode error1 : " : "singleMode error2 : ", inf.get(SINGLE_MODE_KEY));
        return false;
    }

    VZLOG(5, "Setting: singleMode  : " << settings.singleTarget.get_full_str());
    VZLOG(5, "Setting: periodSizeMin  : " << settings.periodSizeMin);
    VZLOG(5, "Setting: periodSizeMax  : " << settings.periodSizeMax);
    VZLOG(5, "Setting: periodMin      : " << settings.periodMin);
    VZLOG(5, "Setting: periodMax      : " << settings.periodMax);
    VZLOG(5, "Setting: syncBufferCount: " << settings.syncBufferCount);
    VZLOG(5, "Setting: alsaUnderrun   : " << enableText(settings.alsaUnderrun));
    VZLOG(5, "Setting: unInitMemDet   : " << enableText(settings.unInitMemDet));
    VZLOG(5, "Setting: disConnectDelay   : " << enableText(settings.disConnectDelay));
    VZLOG(5, "Setting: InfCpuSend      : " << cpu.getCpuSend());
    VZLOG(5, "Setting: InfRengSend     : " << cpu.getRengSend());
    VZLOG(5, "Setting: InfCpuOther     : " << cpu.getCpuOther());
    VZLOG(5, "Setting: InfRengOther    : " << cpu.getRengOther());

    for (const auto& group : inf.get_groups()) {
        if (isTargetGroup(group.first)) VZLOG(6, "Load Setting : " << group.first);
    }
    for (const auto& entry : settings.profiles) {
        VZLOG(5, "Setting: Target Name : " << (entry.first.empty() ? std::string("globale") : entry.first));
        entry.second.dump();
    }
    return true;
}

void initializeLogWithoutSettings() { VELANTO::SysLogVelanto::initialize(LOG_FACILITY, LOG_PORT, false); }
