/*
 * Checks how a bridge driver is chosen and built: with the default config, resolveBridgeKind gives
 * Kernel only for a device path that is a character device, and User for a missing path, a regular
 * file or a folder, while an explicit Kernel or User comes back as set. Drivers from
 * createBridgeDriver describe themselves by socket path or as kernel, and a user driver whose
 * socket folder is missing fails openControl with an error naming that folder.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/BridgeDriverFactory.h"

namespace {

using Kind = BridgeDriverConfig::Kind;

TEST(BridgeDriverFactory, AutoTakesTheKernelDriverOnlyWhenItsDeviceIsThere)
{
    // mkstemp makes a real regular file, so the cases include a path that exists yet is still not
    // a device and must give User.
    char file[] = "/tmp/bridgefactory_testXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // (device path, what "auto" becomes): only a character device counts;
    // /dev/null stands in for the driver's control device.
    const struct {
        const char* device;
        Kind kind;
    } cases[] = {
        {"/nonexistent/velanto-alsa", Kind::User},
        {"/dev/null", Kind::Kernel},
        {file, Kind::User},
        {"/tmp", Kind::User},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        BridgeDriverConfig config;
        EXPECT_EQ(resolveBridgeKind(config, c.device), c.kind);
        // An explicit choice is never second-guessed.
        config.kind = Kind::Kernel;
        EXPECT_EQ(resolveBridgeKind(config, c.device), Kind::Kernel);
        config.kind = Kind::User;
        EXPECT_EQ(resolveBridgeKind(config, c.device), Kind::User);
    }
    unlink(file);
}

TEST(BridgeDriverFactory, TheDriverMadeSaysWhatItIsAndWhyItCannotOpen)
{
    BridgeDriverConfig config;
    config.kind = Kind::User;
    config.socketPath = "/nonexistent-folder/bridge.sock";
    config.group = "0";
    const auto user = createBridgeDriver(config);
    EXPECT_NE(user->describe().find("/nonexistent-folder/bridge.sock"), std::string::npos) << user->describe();
    EXPECT_FALSE(user->openControl());
    EXPECT_NE(user->lastError().find("/nonexistent-folder does not exist"), std::string::npos) << user->lastError();

    config.kind = Kind::Kernel;
    const auto kernel = createBridgeDriver(config);
    EXPECT_NE(kernel->describe().find("kernel"), std::string::npos) << kernel->describe();
}

}  // namespace
