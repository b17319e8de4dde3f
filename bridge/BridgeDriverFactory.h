#pragma once
// Chooses the driver behind the seam from the settings: the kernel driver's
// devices unless "Bridge=user" asks for the user-space bridge
// (host/BridgeDriver.h lists the keys).

#include <memory>

#include "host/BridgeDriver.h"

std::unique_ptr<BridgeDriver> createBridgeDriver(const BridgeDriverConfig& config);
