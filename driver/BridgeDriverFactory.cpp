#include "driver/BridgeDriverFactory.h"

#include <sys/stat.h>

#include "driver/UserBridgeDriver.h"
#include "driver/KernelBridgeDriver.h"

BridgeDriverConfig::Kind resolveBridgeKind(const BridgeDriverConfig& config, const char* controlDevice)
{
    if (config.kind != BridgeDriverConfig::Kind::Auto) return config.kind;
    // Only a device node counts as the driver: a stray plain file at that
    // path would make every start fail on a driver that is not there.
    struct stat device {};
    const bool present = stat(controlDevice, &device) == 0 && S_ISCHR(device.st_mode);
    return present ? BridgeDriverConfig::Kind::Kernel : BridgeDriverConfig::Kind::User;
}

std::unique_ptr<BridgeDriver> createBridgeDriver(const BridgeDriverConfig& config)
{
    if (resolveBridgeKind(config) == BridgeDriverConfig::Kind::User) return std::make_unique<UserBridgeDriver>(config);
    return std::make_unique<KernelBridgeDriver>();
}
