#pragma once
// A user-space bridge on a socket in a private temporary directory, served
// by a UserBridgeDriver as the daemon would open it; removed with the
// object.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "driver/UserBridgeDriver.h"

struct BridgeLab {
    std::string directory;
    std::string socketPath;
    UserBridgeDriver driver;

    // group: the bridge's group setting; by default this process's group,
    // so that the test may use the bridge even without root.
    explicit BridgeLab(const std::string& group = std::to_string(getegid()))
        : directory(makeDirectory()), socketPath(directory + "/bridge.sock"), driver(config(socketPath, group))
    {
    }
    ~BridgeLab()
    {
        driver.closeControl();
        unlink(socketPath.c_str());
        rmdir(directory.c_str());
    }

    static std::string makeDirectory()
    {
        char name[] = "/tmp/vizirora-bridge-XXXXXX";
        const char* made = mkdtemp(name);
        return made == nullptr ? std::string("/tmp") : std::string(made);
    }

    static BridgeDriverConfig config(const std::string& socketPath, const std::string& group)
    {
        BridgeDriverConfig c;
        c.kind = BridgeDriverConfig::Kind::User;
        c.socketPath = socketPath;
        c.group = group;
        return c;
    }

    // openControl and the start-up request, as the daemon starts.
    bool start() { return driver.openControl() && driver.controlRequest(BR_REQUEST_STARTUP, 0) == 0; }
};
