#pragma once
// The application settings the bridge manager keeps for the whole run, and
// the reader that fills them (and the CPU ranges) from the loaded settings
// file. The reader also starts logging, since the "Debug" key decides how.
// Everything here runs once on the main thread before any other thread
// exists.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/FileInf.h"
#include "base/IPAddress.h"
#include "host/syncConfig.h"

struct BridgeSettings {
    std::vector<std::string> interfaces;  // "Interface", in order, empty names kept
    // "singleMode": the target's address, the wanted output number in the
    // port position and optionally an interface; all zero when unset.
    ZEFRA::IPAddress singleTarget;
    uint32_t periodMax = 32;
    uint32_t periodMin = 4;
    uint32_t periodSizeMax = 38400;
    uint32_t periodSizeMin = 6;
    uint64_t syncBufferCount = 8;
    bool alsaUnderrun = true;
    bool unInitMemDet = false;
    bool disConnectDelay = false;
    // Group name → profile; the global profile lives under "".
    std::map<std::string, AlsaProfile> profiles{{std::string(), AlsaProfile()}};

    // Reads the profile keys of inf's selected group into profiles[name]. A
    // key the group leaves out takes the global profile's value; for the
    // global profile itself (name "") it takes the built-in default.
    void readProfile(const ZEFRA::FileInf& inf, const std::string& name);
};

// Reads every setting from a loaded settings file, in this order: "Debug"
// (starts logging), "Interface", "singleMode", the period limits,
// "syncBufferCount", the three switches, "CpuSend" and "CpuOther" (then
// cpu.resetUserCpu()), and last the profiles of the global group and of every
// other group. Each value read is logged. path only names the file in the
// log. A "singleMode" that is no address, or names output 0, is written to
// err and ends the reading with false; everything read before it stays.
bool readBridgeSettings(ZEFRA::FileInf& inf, const std::string& path, OccupiedCPU& cpu, BridgeSettings& settings,
                        FILE* err = stderr);

// Without a settings file: logging is initialised (facility 16, port 19640,
// no console) but its level stays where it is, so nothing is logged.
void initializeLogWithoutSettings();
