/*
 * Builds the user-space bridge driver when the config asks for Kind::User, otherwise the kernel
 * driver.
 */
#include "bridge/BridgeDriverFactory.h"

#include "bridge/UserBridgeDriver.h"
#include "host/KernelBridgeDriver.h"

std::unique_ptr<BridgeDriver> createBridgeDriver(const BridgeDriverConfig& config)
{
    if (config.kind == BridgeDriverConfig::Kind::User) return std::make_unique<UserBridgeDriver>(config);
    return std::make_unique<KernelBridgeDriver>();
}
