#pragma once
// The two volume scales a node translates between: the driver's, 1
// (-60.00 dB) .. 10,001 (0 dB), and the target's, hundredths of a dB from
// -6000 (-60.00 dB) to 0. Values beyond either end are taken as that end.
// Both sides of the seam use it: the daemon toward the target, the
// applications (the player, the mixers) toward the user.

#include <cstdint>

#include "driver/BridgeHeader.h"

namespace BridgeVolume {

inline uint32_t toDriver(int hundredthsDb)
{
    if (hundredthsDb >= 0) return BRIDGE_VOLUME_MAX;
    if (hundredthsDb <= -6000) return BRIDGE_VOLUME_MIN;
    return static_cast<uint32_t>((hundredthsDb + 6000) * 10000 / 6000 + 1);
}

inline int toTarget(uint32_t driverVolume)
{
    if (driverVolume >= 10000) return 0;
    if (driverVolume == 0) return -6000;
    return (static_cast<int>(driverVolume) - 10001) * 6000 / 10000;
}

}  // namespace BridgeVolume
