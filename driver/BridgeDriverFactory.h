#pragma once
// Chooses the driver behind the seam from the settings (driver/BridgeDriver.h
// lists the keys): "kernel" the kernel driver's devices, "user" the
// user-space bridge, "auto" the kernel driver when its control device is
// there and the user-space bridge otherwise.

#include <memory>

#include "driver/BridgeDriver.h"
#include "driver/KernelBridgeDriver.h"

// Kernel or User: what "auto" stands for on this machine now (the kernel
// driver when controlDevice is a character device); the other two kinds as
// given.
BridgeDriverConfig::Kind resolveBridgeKind(const BridgeDriverConfig& config,
                                           const char* controlDevice = KERNEL_BRIDGE_CONTROL_DEVICE);

std::unique_ptr<BridgeDriver> createBridgeDriver(const BridgeDriverConfig& config);
