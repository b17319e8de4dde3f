#pragma once
// The application settings the bridge manager keeps for the whole run, the
// keys of the settings file they come from, and the readers that fill them
// (and the CPU ranges) from the loaded file. Reading the values and starting
// logging are apart, so the settings checker (host/SettingsCheck.h) reads
// exactly what the daemon reads without touching logging. Everything here
// runs once on the main thread before any other thread exists.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/FileInf.h"
#include "base/IPAddress.h"
#include "driver/BridgeDriver.h"
#include "host/syncConfig.h"

// Keys of the settings file. The global group's own keys:
constexpr const char* DEBUG_KEY = "Debug";
constexpr const char* INTERFACE_KEY = "Interface";
constexpr const char* SINGLE_MODE_KEY = "singleMode";
constexpr const char* PERIOD_MIN_KEY = "periodMin";
constexpr const char* PERIOD_SIZE_MAX_KEY = "periodSizeMax";
constexpr const char* PERIOD_MAX_KEY = "periodMax";
constexpr const char* PERIOD_SIZE_MIN_KEY = "periodSizeMin";
constexpr const char* SYNC_BUFFER_COUNT_KEY = "syncBufferCount";
constexpr const char* ALSA_UNDERRUN_KEY = "alsaUnderrun";
constexpr const char* UNINIT_MEM_DET_KEY = "unInitMemDet";
constexpr const char* DISCONNECT_DELAY_KEY = "disConnectDelay";
constexpr const char* CPU_SEND_KEY = "CpuSend";
constexpr const char* CPU_OTHER_KEY = "CpuOther";
// Profile keys, read from the global group and from every target's group:
constexpr const char* THRED_MODE_KEY = "ThredMode";
constexpr const char* INFO_CYCLE_KEY = "InfoCycle";
constexpr const char* TARGET_PROFILE_LIMIT_TIME_KEY = "TargetProfileLimitTime";
constexpr const char* FLEX_CYCLE_KEY = "FlexCycle";
constexpr const char* CYCLE_TIME_KEY = "CycleTime";
constexpr const char* CYCLE_MIN_TIME_KEY = "CycleMinTime";
constexpr const char* LATENCY_BUFFER_KEY = "LatencyBuffer";
constexpr const char* KERNEL_PACING_KEY = "KernelPacing";
constexpr const char* KERNEL_PACING_TRUST_KEY = "KernelPacingTrust";

// Words of the values. A switch is on only for "enable"; "disable" is the
// documented way to say off, though any other text reads the same.
constexpr const char* SETTING_ENABLE = "enable";
constexpr const char* SETTING_DISABLE = "disable";
constexpr const char* DEBUG_STDOUT = "stdout";
constexpr const char* DEBUG_DEBUG = "debug";
constexpr const char* FLEX_RANDOM = "random";
constexpr const char* FLEX_MAX = "max";

// The group whose keys the daemon reads as its own; every other group is a
// target's profile, named "Target Name:Output Name".
constexpr const char* GLOBAL_GROUP = "global";

// Every key the daemon reads, in the order it reads them, the driver's keys
// (driver/BridgeDriver.h) included. A global key is read from the global group
// only; a profile key from the global group and every target's group.
enum class SettingKey {
    Debug,
    Interface,
    SingleMode,
    PeriodMin,
    PeriodSizeMax,
    PeriodMax,
    PeriodSizeMin,
    SyncBufferCount,
    AlsaUnderrun,
    UnInitMemDet,
    DisConnectDelay,
    CpuSend,
    CpuOther,
    Bridge,
    BridgeSocket,
    BridgeGroup,
    BridgeAlsaList,
    ThredMode,
    InfoCycle,
    TargetProfileLimitTime,
    FlexCycle,
    CycleTime,
    CycleMinTime,
    LatencyBuffer,
    KernelPacing,
    KernelPacingTrust,
};

struct SettingKeyInfo {
    SettingKey id;
    const char* name;
    bool profile;  // also read per target
};

inline constexpr SettingKeyInfo SETTING_KEYS[] = {
    {SettingKey::Debug, DEBUG_KEY, false},
    {SettingKey::Interface, INTERFACE_KEY, false},
    {SettingKey::SingleMode, SINGLE_MODE_KEY, false},
    {SettingKey::PeriodMin, PERIOD_MIN_KEY, false},
    {SettingKey::PeriodSizeMax, PERIOD_SIZE_MAX_KEY, false},
    {SettingKey::PeriodMax, PERIOD_MAX_KEY, false},
    {SettingKey::PeriodSizeMin, PERIOD_SIZE_MIN_KEY, false},
    {SettingKey::SyncBufferCount, SYNC_BUFFER_COUNT_KEY, false},
    {SettingKey::AlsaUnderrun, ALSA_UNDERRUN_KEY, false},
    {SettingKey::UnInitMemDet, UNINIT_MEM_DET_KEY, false},
    {SettingKey::DisConnectDelay, DISCONNECT_DELAY_KEY, false},
    {SettingKey::CpuSend, CPU_SEND_KEY, false},
    {SettingKey::CpuOther, CPU_OTHER_KEY, false},
    {SettingKey::Bridge, BRIDGE_KEY, false},
    {SettingKey::BridgeSocket, BRIDGE_SOCKET_KEY, false},
    {SettingKey::BridgeGroup, BRIDGE_GROUP_KEY, false},
    {SettingKey::BridgeAlsaList, BRIDGE_ALSA_LIST_KEY, false},
    {SettingKey::ThredMode, THRED_MODE_KEY, true},
    {SettingKey::InfoCycle, INFO_CYCLE_KEY, true},
    {SettingKey::TargetProfileLimitTime, TARGET_PROFILE_LIMIT_TIME_KEY, true},
    {SettingKey::FlexCycle, FLEX_CYCLE_KEY, true},
    {SettingKey::CycleTime, CYCLE_TIME_KEY, true},
    {SettingKey::CycleMinTime, CYCLE_MIN_TIME_KEY, true},
    {SettingKey::LatencyBuffer, LATENCY_BUFFER_KEY, true},
    {SettingKey::KernelPacing, KERNEL_PACING_KEY, true},
    {SettingKey::KernelPacingTrust, KERNEL_PACING_TRUST_KEY, true},
};

// How "Debug" starts logging: Disable logs notices to syslog; Enable adds
// informational lines; Stdout also prints them; Debug prints debug lines too.
enum class DebugMode { Disable, Enable, Stdout, Debug };

// The period limits, read-ahead and switches are the nodes' (NodeSettings).
struct BridgeSettings : NodeSettings {
    DebugMode debug = DebugMode::Disable;  // "Debug"
    std::vector<std::string> interfaces;   // "Interface", in order, empty names kept
    // "singleMode": the target's address, the wanted output number in the
    // port position and optionally an interface; all zero when unset.
    ZEFRA::IPAddress singleTarget;
    // Group name → profile; the global profile lives under "".
    std::map<std::string, AlsaProfile> profiles{{std::string(), AlsaProfile()}};

    // Reads the profile keys of inf's selected group into profiles[name]. A
    // key the group leaves out takes the global profile's value; for the
    // global profile itself (name "") it takes the built-in default.
    void readProfile(const ZEFRA::FileInf& inf, const std::string& name);
};

// Why the daemon refuses to start on its settings.
enum class SettingsRefusal {
    None,
    SingleModeAddress,  // "singleMode" is no address (with an output number)
    SingleModeOutput,   // "singleMode" names output 0
};

// Reads every setting from a loaded settings file without logging anything
// or starting logging, in this order: "Debug", "Interface", "singleMode", the
// period limits, "syncBufferCount", the three switches, "CpuSend" and
// "CpuOther" (then cpu.resetUserCpu()), and last the profiles of the global
// group and of every other group (inf's selection is left on the last one).
// A refused "singleMode" ends the reading there: everything read before it
// stays, nothing after it is read.
SettingsRefusal readBridgeSettingsValues(ZEFRA::FileInf& inf, OccupiedCPU& cpu, BridgeSettings& settings);

// The daemon's reading: readBridgeSettingsValues, then logging started as
// "Debug" says and every value read logged. path only names the file in the
// log. A refused "singleMode" is written to err ("singleMode error1 : " or
// "singleMode error2 : ", the value, a newline) and gives false.
bool readBridgeSettings(ZEFRA::FileInf& inf, const std::string& path, OccupiedCPU& cpu, BridgeSettings& settings,
                        FILE* err = stderr);

// Without a settings file: logging is initialised (facility 16, port 19640,
// no console) but its level stays where it is, so nothing is logged.
void initializeLogWithoutSettings();
